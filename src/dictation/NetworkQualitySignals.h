#pragma once
// The values network trouble travels in: the machine's path reduced to a
// comparable snapshot, one normalised transport failure (a signal), and the
// verdict on it (an assessment) with who is to blame, how sure that is and
// whether the user is to be warned. Enumerations log by their raw words.
//
// Thread safety: plain values and pure functions; any thread.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/network_path.h"

namespace rz {

// The domain the platform reports a task's cancellation under.
inline constexpr const char* kTaskCancellationErrorDomain = "Swift.CancellationError";

enum class NetworkPathSnapshotStatus { unknown, satisfied, unsatisfied, requiresConnection };
enum class NetworkPathInterface { unavailable, wifi, wiredEthernet, cellular, loopback, other };

struct NetworkPathSnapshot {
  NetworkPathSnapshotStatus status = NetworkPathSnapshotStatus::unknown;
  NetworkPathInterface interface = NetworkPathInterface::unavailable;
  bool isExpensive = false;
  bool isConstrained = false;
  bool supportsDNS = false;
  bool supportsIPv4 = false;
  bool supportsIPv6 = false;

  static NetworkPathSnapshot unknown() { return {}; }
  static NetworkPathSnapshot of(const platform::NetworkPath& path);
  // An unknown path is never counted as unavailable.
  bool isLocallyUnavailable() const {
    return status == NetworkPathSnapshotStatus::unsatisfied || status == NetworkPathSnapshotStatus::requiresConnection;
  }
  std::string diagnosticDescription() const;
  bool operator==(const NetworkPathSnapshot&) const = default;
};

enum class NetworkTransportStage {
  credential,
  handshake,
  healthProbe,
  streamingSend,
  streamingReceive,
  finalization,
  providerTerminal,
};

enum class NetworkFailureAttribution { localNetwork, transportDegraded, remoteService, nonNetwork, unknown };
enum class NetworkEvidenceConfidence { high, medium, low };

enum class NetworkQualityReason {
  localPathUnavailable,
  slowConnection,
  streamingStalled,
  recognizerLag,
  liveTranscriptionRepair,
  offlineTranscription,
  notConnected,
  requestTimedOut,
  connectionLost,
  dnsFailure,
  hostUnavailable,
  secureConnectionFailed,
  providerError,
  serviceUnavailable,
  cancellation,
  otherTransportFailure,
  unknownFailure,
};

struct NetworkFailureSignal {
  enum class Kind {
    handshakeTimeout,
    responseTimeout,
    urlError,
    posixError,
    providerError,
    serviceError,
    incompleteTerminal,
    cancelled,
    other,
  };

  Kind kind = Kind::other;
  NetworkTransportStage stage = NetworkTransportStage::handshake;
  std::optional<int64_t> code;
  std::optional<int64_t> webSocketCloseCode;
  std::optional<std::string> serviceCategory;

  static Kind kindForDomain(std::string_view domain);
  // The signal of a thrown error at `stage`.
  static NetworkFailureSignal capture(std::exception_ptr error, NetworkTransportStage stage);
  std::string diagnosticDescription() const;
  bool operator==(const NetworkFailureSignal&) const = default;
};

struct NetworkQualityAssessment {
  NetworkFailureAttribution attribution = NetworkFailureAttribution::unknown;
  NetworkEvidenceConfidence confidence = NetworkEvidenceConfidence::low;
  NetworkQualityReason reason = NetworkQualityReason::unknownFailure;
  bool shouldShowWarning = true;
  NetworkPathSnapshot path;
  std::optional<NetworkFailureSignal> signal;

  // The verdict on `signal` seen while the machine's path was `path`.
  static NetworkQualityAssessment failure(const NetworkFailureSignal& signal, const NetworkPathSnapshot& path);
  // A warning made from evidence other than a failure (slow connection,
  // stall, a repair in progress).
  static NetworkQualityAssessment warning(NetworkFailureAttribution attribution, NetworkEvidenceConfidence confidence,
                                          NetworkQualityReason reason, const NetworkPathSnapshot& path) {
    return {attribution, confidence, reason, true, path, std::nullopt};
  }
  std::string diagnosticDescription() const;
  bool operator==(const NetworkQualityAssessment&) const = default;
};

const char* rawText(NetworkPathSnapshotStatus status);
const char* rawText(NetworkPathInterface interface);
const char* rawText(NetworkTransportStage stage);
const char* rawText(NetworkFailureAttribution attribution);
const char* rawText(NetworkEvidenceConfidence confidence);
const char* rawText(NetworkQualityReason reason);
const char* rawText(NetworkFailureSignal::Kind kind);

// The stage whose raw word, or whose camel-case name, is `text`; none for
// any other text.
std::optional<NetworkTransportStage> networkTransportStageNamed(std::string_view text);

}  // namespace rz
