#pragma once
// The bookkeeping one server dictation connection keeps about its own audio:
// when each binary audio send began and finished, the last valid
// "audio.receipt" the service sent, whether that receipt names a send, and
// a summary of all this under fixed diagnostic keys.
//
// Receipts come from the network and are untrusted. The ledger never sends,
// logs, throws or fails the connection: a receipt it cannot accept only marks
// it invalid, and the values of the last accepted receipt stay in place.
// Memory is bounded whatever the length of the recording or the number of
// receipts: at most `kMaximumCheckpoints` sends are remembered.
//
// Times are system-uptime seconds supplied by the caller; durations are
// reported in whole milliseconds, truncated, clamped to 0 ... 3,600,000.
//
// Threading: a plain value with no lock of its own. The owning connection
// holds its lock around every call (its send path and its reader run in
// different tasks).

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "recordinglog/AudioDeliveryDiagnosticKeys.h"

namespace rz {

struct AudioDeliveryLedger {
  static constexpr std::size_t kMaximumCheckpoints = 128;
  static constexpr int64_t kMaximumReceivedBytes = 86'400'000;
  static constexpr int64_t kMaximumReceivedChunks = 43'200'000;
  static constexpr int64_t kMaximumMilliseconds = 3'600'000;

  // Every key `fields` can produce, in the order the summary lists them. The
  // per-recording trace copies exactly these keys out of an observation.
  static constexpr auto diagnosticKeys = kAudioDeliveryDiagnosticKeys;

  // One audio send.
  struct Checkpoint {
    int64_t bytes = 0;  // cumulative audio bytes on the connection once this send is done
    double began = 0;  // uptime when the send began
    std::optional<double> accepted;  // uptime when the send returned without error

    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
  };

  std::deque<Checkpoint> checkpoints;  // the most recent sends, oldest first
  bool supported = false;  // the connection reports audio receipts
  int64_t receivedBytes = 0;  // of the last accepted receipt
  int64_t receivedChunks = 0;
  int64_t forwardedBytes = 0;
  std::optional<double> receiptAt;  // uptime the last receipt was accepted
  std::optional<double> firstSendAt;  // uptime of the first send
  int64_t serverElapsed = 0;  // "elapsed_ms" of the last accepted receipt
  int64_t serverGap = 0;  // "max_gap_ms" of the last accepted receipt
  // From the start of the send the last new receipt names to that receipt's
  // arrival, and how long that send took locally; absent when it named none.
  std::optional<int64_t> matchedTrip;
  std::optional<int64_t> matchedSend;
  bool invalid = false;  // the last receipt offered was refused

  // Before a chunk goes to the socket; `bytes` counts it already.
  void began(int64_t bytes, double now);
  // After the send of that chunk returned without error; a count with no
  // remembered send is ignored.
  void accepted(int64_t bytes, double now);
  // One inbound "audio.receipt" object, as parsed.
  void receive(const nlohmann::json& receipt, double now);
  // The summary merged into every observation of the connection.
  std::map<std::string, std::string> fields(double now) const;

  // A duration in seconds as the summary reports it.
  static int64_t milliseconds(double seconds);

  friend bool operator==(const AudioDeliveryLedger&, const AudioDeliveryLedger&) = default;
};

}  // namespace rz
