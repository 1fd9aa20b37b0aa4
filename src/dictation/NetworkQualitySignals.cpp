/*
 * Turns a caught error and the current network path into an assessment: who is to blame, how sure
 * that is, why, and whether to warn the user. `capture` reduces an exception to a signal of kind,
 * stage and optional codes, and `failure` passes that signal with a path snapshot through the
 * verdict rules. The functions keep no state, so equal inputs give equal assessments. The
 * `rawText` overloads supply the words from which the diagnostic descriptions are built.
 */
#include "dictation/NetworkQualitySignals.h"

#include <array>
#include <utility>

#include "platform/cancellation.h"
#include "platform/caught_error.h"
#include "platform/native_error.h"
#include "platform/transport_error.h"
#include "providers/AlternateSpeechEvent.h"
#include "services/BetaServiceError.h"

namespace rz {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

struct Verdict {
  NetworkFailureAttribution attribution;
  NetworkEvidenceConfidence confidence;
  NetworkQualityReason reason;
  bool warn;
};

using A = NetworkFailureAttribution;
using C = NetworkEvidenceConfidence;
using R = NetworkQualityReason;

// Maps a URL error code to a verdict. Codes without a rule of their own still count as degraded
// transport and warn; cancellation is the only outcome here that does not warn.
Verdict urlVerdict(int64_t code) {
  namespace url = platform::url_error;
  if (code == url::kNotConnectedToInternet || code == -1020 || code == -1018 || code == -1019)
    return {A::localNetwork, C::high, R::notConnected, true};
  // Both ends are included, so -1204, -1202 and -1200 all give `secureConnectionFailed`.
  if (code >= -1204 && code <= -1200) return {A::transportDegraded, C::medium, R::secureConnectionFailed, true};
  if (code == url::kDNSLookupFailed) return {A::transportDegraded, C::medium, R::dnsFailure, true};
  if (code == url::kNetworkConnectionLost) return {A::transportDegraded, C::medium, R::connectionLost, true};
  if (code == url::kCannotConnectToHost || code == url::kCannotFindHost)
    return {A::transportDegraded, C::medium, R::hostUnavailable, true};
  if (code == url::kTimedOut) return {A::transportDegraded, C::medium, R::requestTimedOut, true};
  if (code == url::kCancelled) return {A::nonNetwork, C::high, R::cancellation, false};
  return {A::transportDegraded, C::medium, R::otherTransportFailure, true};
}

// The rules are ordered, and the first match wins. Cancellations, provider errors and account
// refusals are decided before the path is looked at, so being offline does not change them.
// Everything after the path check is blamed on the local network when the path is down: a response
// timeout gives `localNetwork` with high confidence then, but `transportDegraded` with medium
// confidence on a working path.
Verdict verdict(const NetworkFailureSignal& signal, const NetworkPathSnapshot& path) {
  using K = NetworkFailureSignal::Kind;
  if (signal.kind == K::cancelled) return {A::nonNetwork, C::high, R::cancellation, false};
  if (signal.kind == K::providerError || signal.kind == K::incompleteTerminal)
    return {A::remoteService, C::high, R::providerError, true};
  // An account refusal is the user's account, not the network.
  if (signal.kind == K::serviceError && signal.serviceCategory && *signal.serviceCategory != "unavailable" &&
      *signal.serviceCategory != "invalid_response")
    return {A::nonNetwork, C::high, R::unknownFailure, false};
  if (path.isLocallyUnavailable()) return {A::localNetwork, C::high, R::localPathUnavailable, true};
  if (signal.kind == K::serviceError) return {A::unknown, C::low, R::serviceUnavailable, true};
  if (signal.kind == K::handshakeTimeout || signal.kind == K::responseTimeout)
    return {A::transportDegraded, C::medium, R::requestTimedOut, true};
  // A URL error without a code cannot be looked up and drops to the final `unknownFailure`,
  // whereas a POSIX error needs no code for its verdict.
  if (signal.kind == K::urlError && signal.code) return urlVerdict(*signal.code);
  if (signal.kind == K::posixError) return {A::transportDegraded, C::medium, R::otherTransportFailure, true};
  return {A::unknown, C::low, R::unknownFailure, true};
}

// The second accepted spelling of each stage; `rawText` writes "health_probe" where this table has
// "healthProbe". The lookup by name walks this table for both spellings, so a new stage must be
// added here to be found by either.
constexpr std::array<std::pair<NetworkTransportStage, const char*>, 7> kStageNames{{
    {NetworkTransportStage::credential, "credential"},
    {NetworkTransportStage::handshake, "handshake"},
    {NetworkTransportStage::healthProbe, "healthProbe"},
    {NetworkTransportStage::streamingSend, "streamingSend"},
    {NetworkTransportStage::streamingReceive, "streamingReceive"},
    {NetworkTransportStage::finalization, "finalization"},
    {NetworkTransportStage::providerTerminal, "providerTerminal"},
}};

}  // namespace

const char* rawText(NetworkPathSnapshotStatus status) {
  // Without a `default`, a compiler that warns about switches can point out an enumerator left
  // unhandled. The return after the switch covers values outside the enumeration; the overloads
  // below are built the same way.
  switch (status) {
    case NetworkPathSnapshotStatus::unknown: return "unknown";
    case NetworkPathSnapshotStatus::satisfied: return "satisfied";
    case NetworkPathSnapshotStatus::unsatisfied: return "unsatisfied";
    case NetworkPathSnapshotStatus::requiresConnection: return "requires_connection";
  }
  return "unknown";
}

const char* rawText(NetworkPathInterface interface) {
  switch (interface) {
    case NetworkPathInterface::unavailable: return "unavailable";
    case NetworkPathInterface::wifi: return "wifi";
    case NetworkPathInterface::wiredEthernet: return "wired_ethernet";
    case NetworkPathInterface::cellular: return "cellular";
    case NetworkPathInterface::loopback: return "loopback";
    case NetworkPathInterface::other: return "other";
  }
  return "unavailable";
}

const char* rawText(NetworkTransportStage stage) {
  switch (stage) {
    case NetworkTransportStage::credential: return "credential";
    case NetworkTransportStage::handshake: return "handshake";
    case NetworkTransportStage::healthProbe: return "health_probe";
    case NetworkTransportStage::streamingSend: return "streaming_send";
    case NetworkTransportStage::streamingReceive: return "streaming_receive";
    case NetworkTransportStage::finalization: return "finalization";
    case NetworkTransportStage::providerTerminal: return "provider_terminal";
  }
  // This fallback is also the text of a real stage, so an out-of-range value cannot be told from a
  // handshake in the output.
  return "handshake";
}

const char* rawText(NetworkFailureAttribution attribution) {
  switch (attribution) {
    case NetworkFailureAttribution::localNetwork: return "local_network";
    case NetworkFailureAttribution::transportDegraded: return "transport_degraded";
    case NetworkFailureAttribution::remoteService: return "remote_service";
    case NetworkFailureAttribution::nonNetwork: return "non_network";
    case NetworkFailureAttribution::unknown: return "unknown";
  }
  return "unknown";
}

const char* rawText(NetworkEvidenceConfidence confidence) {
  switch (confidence) {
    case NetworkEvidenceConfidence::high: return "high";
    case NetworkEvidenceConfidence::medium: return "medium";
    case NetworkEvidenceConfidence::low: return "low";
  }
  return "low";
}

const char* rawText(NetworkQualityReason reason) {
  // `R` is the alias from the unnamed namespace above, which is visible through the rest of this
  // source.
  switch (reason) {
    case R::localPathUnavailable: return "local_path_unavailable";
    case R::slowConnection: return "slow_connection";
    case R::streamingStalled: return "streaming_stalled";
    case R::recognizerLag: return "recognizer_lag";
    case R::liveTranscriptionRepair: return "live_transcription_repair";
    case R::offlineTranscription: return "offline_transcription";
    case R::notConnected: return "not_connected";
    case R::requestTimedOut: return "request_timed_out";
    case R::connectionLost: return "connection_lost";
    case R::dnsFailure: return "dns_failure";
    case R::hostUnavailable: return "host_unavailable";
    case R::secureConnectionFailed: return "secure_connection_failed";
    case R::providerError: return "provider_error";
    case R::serviceUnavailable: return "service_unavailable";
    case R::cancellation: return "cancellation";
    case R::otherTransportFailure: return "other_transport_failure";
    case R::unknownFailure: return "unknown_failure";
  }
  return "unknown_failure";
}

const char* rawText(NetworkFailureSignal::Kind kind) {
  using K = NetworkFailureSignal::Kind;
  switch (kind) {
    case K::handshakeTimeout: return "handshake_timeout";
    case K::responseTimeout: return "response_timeout";
    case K::urlError: return "url_error";
    case K::posixError: return "posix_error";
    case K::providerError: return "provider_error";
    case K::serviceError: return "service_error";
    case K::incompleteTerminal: return "incomplete_terminal";
    case K::cancelled: return "cancelled";
    case K::other: return "other";
  }
  return "other";
}

// The match is exact and case-sensitive: "healthProbe" and "health_probe" both give the health
// probe stage, while "HealthProbe" gives nothing.
std::optional<NetworkTransportStage> networkTransportStageNamed(std::string_view text) {
  for (const auto& [stage, name] : kStageNames)
    if (text == name || text == rawText(stage)) return stage;
  return std::nullopt;
}

NetworkPathSnapshot NetworkPathSnapshot::of(const platform::NetworkPath& path) {
  NetworkPathSnapshot snapshot;
  switch (path.status) {
    case platform::NetworkPathStatus::satisfied: snapshot.status = NetworkPathSnapshotStatus::satisfied; break;
    case platform::NetworkPathStatus::unsatisfied: snapshot.status = NetworkPathSnapshotStatus::unsatisfied; break;
    case platform::NetworkPathStatus::requiresConnection:
      snapshot.status = NetworkPathSnapshotStatus::requiresConnection;
      break;
    // A platform status without a counterpart above becomes `unknown`, so it is not mistaken for a
    // working or a failed path.
    default: snapshot.status = NetworkPathSnapshotStatus::unknown; break;
  }
  using Kind = platform::NetworkInterfaceKind;
  // The order of this table decides which single interface is reported when a path uses several. A
  // path listing cellular and then wifi is reported as wifi, whatever order the platform gives.
  constexpr std::array<std::pair<Kind, NetworkPathInterface>, 5> kPreference{{
      {Kind::wifi, NetworkPathInterface::wifi},
      {Kind::wiredEthernet, NetworkPathInterface::wiredEthernet},
      {Kind::cellular, NetworkPathInterface::cellular},
      {Kind::loopback, NetworkPathInterface::loopback},
      {Kind::other, NetworkPathInterface::other},
  }};
  // Stops at the first preferred kind the path uses. If it uses none of them, `interface` keeps
  // the value the snapshot was constructed with.
  for (const auto& [kind, interface] : kPreference) {
    bool uses = false;
    for (auto used : path.interfaces) uses = uses || used == kind;
    if (uses) {
      snapshot.interface = interface;
      break;
    }
  }
  snapshot.isExpensive = path.isExpensive;
  snapshot.isConstrained = path.isConstrained;
  snapshot.supportsDNS = path.supportsDNS;
  snapshot.supportsIPv4 = path.supportsIPv4;
  snapshot.supportsIPv6 = path.supportsIPv6;
  return snapshot;
}

// Gives space-separated key=value pairs, such as "pathStatus=satisfied interface=wifi
// expensive=false", followed by the remaining flags.
std::string NetworkPathSnapshot::diagnosticDescription() const {
  return std::string("pathStatus=") + rawText(status) + " interface=" + rawText(interface) +
         " expensive=" + boolText(isExpensive) + " constrained=" + boolText(isConstrained) +
         " dns=" + boolText(supportsDNS) + " ipv4=" + boolText(supportsIPv4) + " ipv6=" + boolText(supportsIPv6);
}

// The whole domain must match. An unfamiliar domain becomes `other`, which the verdict rates as an
// unknown failure with low confidence unless the path itself is down.
NetworkFailureSignal::Kind NetworkFailureSignal::kindForDomain(std::string_view domain) {
  if (domain == platform::kURLErrorDomain) return Kind::urlError;
  if (domain == platform::kPOSIXErrorDomain) return Kind::posixError;
  if (domain == kTaskCancellationErrorDomain) return Kind::cancelled;
  return Kind::other;
}

// Sorts the exception from the most specific evidence to the least: cancellation first, then the
// known error types, and last whatever domain and code the native form of the error has. The stage
// is stored as given and does not affect the kind.
NetworkFailureSignal NetworkFailureSignal::capture(std::exception_ptr error, NetworkTransportStage stage) {
  NetworkFailureSignal signal;
  signal.stage = stage;
  const platform::CaughtError caught(error);
  // Without an exception the signal carries only the stage; its other fields stay as constructed.
  if (!caught) return signal;
  // Tested before the types, so an error recognised as a cancellation is not blamed on the network
  // or the service.
  if (caught.isCancellation()) {
    signal.kind = Kind::cancelled;
  } else if (const auto* failure = caught.as<AlternateSpeechWebSocketConnectionError>()) {
    using Case = AlternateSpeechWebSocketConnectionError::Case;
    switch (failure->errorCase()) {
      case Case::closedBeforeOpening:
        signal.kind = Kind::other;
        // Kept apart from `code`, which the verdict would look up as a URL error code; the close
        // code only appears in the diagnostic text.
        signal.webSocketCloseCode = failure->code();
        break;
      case Case::handshakeFailed:
        // The domain carried by the failure decides the kind, so a handshake that failed with a
        // URL error goes on to the URL code rules and can end as `dnsFailure`, for example.
        signal.kind = kindForDomain(failure->domain());
        signal.code = failure->code();
        break;
      case Case::handshakeTimedOut:
        signal.kind = Kind::handshakeTimeout;
        break;
      case Case::pingTimedOut:
        // An unanswered ping shares its kind with a response timeout, so both lead to
        // `requestTimedOut` when the path is up.
        signal.kind = Kind::responseTimeout;
        break;
    }
  } else if (const auto* failure = caught.as<AlternateSpeechWebSocketReceiveFailure>()) {
    // Classifies the error inside the wrapper, since its domain and code say what went wrong with
    // the transport.
    const auto underlying = platform::nativeError(failure->underlyingError());
    signal.kind = kindForDomain(underlying.domain);
    signal.code = underlying.code;
    if (failure->postOpenCloseCode()) signal.webSocketCloseCode = *failure->postOpenCloseCode();
  } else if (const auto* failure = caught.as<BetaServiceError>()) {
    signal.kind = Kind::serviceError;
    // The verdict compares this text with "unavailable" and "invalid_response", so a change to the
    // category names changes which service errors lead to a warning.
    signal.serviceCategory = BetaServiceError::category(failure->kind());
  } else {
    const auto native = caught.native();
    signal.kind = kindForDomain(native.domain);
    // Stored even when the domain is unfamiliar and the kind is `other`, so that the code still
    // reaches the diagnostics.
    signal.code = native.code;
  }
  return signal;
}

// Optional parts appear only when set: a URL error with code -1202 during the handshake gives
// "signal=url_error stage=handshake code=-1202".
std::string NetworkFailureSignal::diagnosticDescription() const {
  std::string text = std::string("signal=") + rawText(kind) + " stage=" + rawText(stage);
  if (code) text += " code=" + std::to_string(*code);
  if (webSocketCloseCode) text += " webSocketCloseCode=" + std::to_string(*webSocketCloseCode);
  if (serviceCategory) text += " serviceCategory=" + *serviceCategory;
  return text;
}

NetworkQualityAssessment NetworkQualityAssessment::failure(const NetworkFailureSignal& signal,
                                                           const NetworkPathSnapshot& path) {
  const Verdict v = verdict(signal, path);
  // The values are matched by position, so this order must follow that of the assessment's
  // members. The path and signal go along as the evidence behind the verdict.
  return {v.attribution, v.confidence, v.reason, v.warn, path, signal};
}

std::string NetworkQualityAssessment::diagnosticDescription() const {
  std::string text = std::string("attribution=") + rawText(attribution) + " confidence=" + rawText(confidence) +
                     " reason=" + rawText(reason) + " warning=" + boolText(shouldShowWarning) + " " +
                     path.diagnosticDescription();
  // The path is part of every description, but an assessment may have no signal, and the text then
  // ends with the path.
  if (signal) text += " " + signal->diagnosticDescription();
  return text;
}

}  // namespace rz
