#pragma once
// The per-session network quality tracker as the dictation controller drives
// it: a session's start, capture and connection, probe evidence and path
// changes, and the two callbacks it answers with. It judges only what it is
// told: a locally unavailable path at capture start and a failed socket probe
// make the session degraded; an opened connection, an answered probe or the
// end of the session with recovery asked for makes it recovered again. The
// warning and stall timers come with the network-quality subsystem; until
// then a stall reaches the controller through `reportStreamingStall`.
//
// Threading: main thread only; callbacks run synchronously on it. The probe
// members are virtual so a test can stand in for the tracker.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/network_path.h"

namespace rz {

struct NetworkQualityAssessment {
  std::string reason;
  bool operator==(const NetworkQualityAssessment&) const = default;
};

struct DictationNetworkQualityState {
  enum class Kind { degraded, recovered };
  Kind kind = Kind::recovered;
  NetworkQualityAssessment assessment;  // degraded only
  static DictationNetworkQualityState degraded(NetworkQualityAssessment assessment) {
    return {Kind::degraded, std::move(assessment)};
  }
  static DictationNetworkQualityState recovered() { return {Kind::recovered, {}}; }
  bool operator==(const DictationNetworkQualityState&) const = default;
};

class DictationNetworkQualityTracker {
 public:
  // The longest round trip reported as it is; longer ones are capped.
  static constexpr int64_t kMaximumRoundTripMilliseconds = 600'000;

  DictationNetworkQualityTracker(int slowWarningMilliseconds, int streamingStallWarningMilliseconds,
                                 int voicedGapToleranceMilliseconds)
      : slowWarningMilliseconds_(slowWarningMilliseconds),
        streamingStallWarningMilliseconds_(streamingStallWarningMilliseconds),
        voicedGapToleranceMilliseconds_(voicedGapToleranceMilliseconds) {}
  virtual ~DictationNetworkQualityTracker() = default;

  int slowWarningMilliseconds() const { return slowWarningMilliseconds_; }
  int streamingStallWarningMilliseconds() const { return streamingStallWarningMilliseconds_; }
  int voicedGapToleranceMilliseconds() const { return voicedGapToleranceMilliseconds_; }

  std::function<void(const DictationNetworkQualityState&)> onStateChange;
  std::function<void(uint64_t sessionID)> onStreamingStall;
  const std::optional<uint64_t>& activeSessionID() const { return activeSessionID_; }

  // A previous session ends as replaced.
  void beginSession(uint64_t sessionID, const platform::NetworkPath& path);
  void markCaptureStarted(uint64_t sessionID);
  void markConnectionOpened(uint64_t sessionID, int64_t elapsedMilliseconds, const std::string& source,
                            bool defersRecoveryUntilVisibleProgress);
  void observeAudioLevel(uint64_t sessionID, double level);
  void endSession(const std::string& reason, bool notifyRecovery);

  // The live transcript stalled while the user spoke: a probe is wanted.
  void reportStreamingStall(uint64_t sessionID);
  virtual bool needsSocketProbe(uint64_t sessionID) const;
  virtual void markSocketResponsive(uint64_t sessionID, int64_t roundTripMilliseconds);
  virtual void markSocketProbeFailed(uint64_t sessionID, const std::string& domain, int64_t code);
  virtual void pathChanged(const platform::NetworkPath& path);
  // The provider's transport failed at `stage`. Until the network-quality
  // subsystem classifies failures, only a locally unavailable path is
  // judged to warrant a warning; any other failure is noted as ignored.
  virtual void transportFailed(uint64_t sessionID, const std::string& stage);
  // The owner shows more transcript (growth in characters and words): the
  // stream is alive. True when this clears a shown warning.
  virtual bool markVisibleTranscriptProgress(uint64_t sessionID, int64_t characterDelta, int64_t wordDelta);

 private:
  bool owns(uint64_t sessionID) const { return activeSessionID_ == sessionID; }
  void publish(const DictationNetworkQualityState& state);

  int slowWarningMilliseconds_;
  int streamingStallWarningMilliseconds_;
  int voicedGapToleranceMilliseconds_;
  std::optional<uint64_t> activeSessionID_;
  platform::NetworkPath path_;
  bool captureStarted_ = false;
  bool stalled_ = false;
  bool degraded_ = false;
  bool recoveryDeferred_ = false;
};

}  // namespace rz
