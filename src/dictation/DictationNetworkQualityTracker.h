#pragma once
// Watches one dictation session at a time and decides when the user is to be
// told that the network is in the way, and when that warning may go again.
// Evidence: the machine's path, the time from capture start to the opening
// of the speech connection (slow connection), a watchdog over continuous
// speech that no visible transcript progress answers (stall), the socket
// probe's answers and the transports' failures. Verdicts go out through
// `onStateChange`; an unchanged warning is published once.
//
// Times are read on the scheduler's clock; timers sleep on its continuous
// clock and run on the main loop; each re-checks its generation, the session and
// the flags it guards after waking, and does nothing once the tracker is
// gone.
//
// Threading: main thread only; callbacks run synchronously on it. The probe
// members are virtual so a test can stand in for the tracker.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/NetworkQualitySignals.h"
#include "platform/clock.h"

namespace rz {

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
  // The quietest input level that counts as speech for the stall watchdog.
  static constexpr double kVoicedLevel = 0.18;

  // `scheduler` and `mainThread` (whose runner the timers fire on)
  // outlive the tracker.
  DictationNetworkQualityTracker(platform::Scheduler& scheduler, platform::TaskRunner& mainThread,
                                 int slowWarningMilliseconds, int streamingStallWarningMilliseconds,
                                 int voicedGapToleranceMilliseconds)
      : scheduler_(scheduler),
        mainThread_(mainThread),
        slowWarningMilliseconds_(slowWarningMilliseconds),
        streamingStallWarningMilliseconds_(streamingStallWarningMilliseconds),
        voicedGapToleranceMilliseconds_(voicedGapToleranceMilliseconds) {}
  virtual ~DictationNetworkQualityTracker();
  DictationNetworkQualityTracker(const DictationNetworkQualityTracker&) = delete;
  DictationNetworkQualityTracker& operator=(const DictationNetworkQualityTracker&) = delete;

  int slowWarningMilliseconds() const { return slowWarningMilliseconds_; }
  int streamingStallWarningMilliseconds() const { return streamingStallWarningMilliseconds_; }
  int voicedGapToleranceMilliseconds() const { return voicedGapToleranceMilliseconds_; }

  std::function<void(const DictationNetworkQualityState&)> onStateChange;
  // Asks the owner to probe the open connection; when unset, a stall is
  // published at once.
  std::function<void(uint64_t sessionID)> onStreamingStall;

  const std::optional<uint64_t>& activeSessionID() const { return activeSessionID_; }
  const NetworkPathSnapshot& currentPath() const { return currentPath_; }

  // A previous session ends as replaced.
  void beginSession(uint64_t sessionID, const NetworkPathSnapshot& path);
  // Ends `sessionID` when it is the active one, telling the owner of the
  // recovery of an active warning.
  void endSession(uint64_t sessionID, const std::string& reason) {
    if (activeSessionID_ == sessionID) endSession(reason, true);
  }
  void endSession(const std::string& reason, bool notifyRecovery);
  void markCaptureStarted(uint64_t sessionID);
  // `elapsedMilliseconds` and `source` are only logged.
  void markConnectionOpened(uint64_t sessionID, int64_t elapsedMilliseconds, const std::string& source,
                            bool defersRecoveryUntilVisibleProgress);
  void observeAudioLevel(uint64_t sessionID, double level);
  // The owner shows more transcript: the stream is alive. True when this
  // clears an active warning.
  virtual bool markVisibleTranscriptProgress(uint64_t sessionID, int64_t characterDelta, int64_t wordDelta);

  virtual bool needsSocketProbe(uint64_t sessionID) const;
  virtual void markSocketResponsive(uint64_t sessionID, int64_t roundTripMilliseconds);
  virtual void markSocketProbeFailed(uint64_t sessionID, const std::string& domain, int64_t code);
  virtual void pathChanged(const NetworkPathSnapshot& path);
  virtual void transportFailed(uint64_t sessionID, const NetworkFailureSignal& signal);
  // A failure known only by its stage's name (see networkTransportStageNamed);
  // a terminal that never came is the provider's, anything else is unknown.
  void transportFailed(uint64_t sessionID, const std::string& stage);

 private:
  bool owns(uint64_t sessionID) const { return activeSessionID_ == sessionID; }
  void publish(const NetworkQualityAssessment& assessment, const std::string& phase);
  void recoverIfNeeded(uint64_t sessionID, const std::string& phase);
  void scheduleSlowWarning(uint64_t sessionID);
  void resetStreamingStallWindow();
  void streamingStallFired(uint64_t sessionID, uint64_t generation);
  int64_t continuousVoiceElapsedMilliseconds() const;
  NetworkQualityAssessment trackerAssessment(NetworkQualityReason reasonOnUsablePath,
                                             NetworkEvidenceConfidence confidenceOnUsablePath) const;
  // Runs `task` on the main loop after `milliseconds` unless cancelled or
  // the tracker is gone.
  platform::TimerHandle after(int milliseconds, std::function<void()> task);

  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  const int slowWarningMilliseconds_;
  const int streamingStallWarningMilliseconds_;
  const int voicedGapToleranceMilliseconds_;
  std::optional<uint64_t> activeSessionID_;
  NetworkPathSnapshot currentPath_;
  bool captureStarted_ = false;
  bool connectionOpened_ = false;
  platform::TimerHandle slowWarningTask_;
  platform::TimerHandle streamingStallTask_;
  platform::TimerHandle voicedGapTask_;
  // Bumped by every window reset: a stall or gap timer of an older window
  // does nothing.
  uint64_t windowGeneration_ = 0;
  std::optional<double> continuousVoiceStartedAt_;  // system uptime, seconds
  bool streamingStallAwaitingProbe_ = false;
  std::optional<NetworkQualityAssessment> currentAssessment_;
  // Timers hold this weakly: one that wakes after the tracker is gone ends.
  const std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace rz
