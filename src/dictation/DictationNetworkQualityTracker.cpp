#include "dictation/DictationNetworkQualityTracker.h"

#include <algorithm>

#include "foundation/Diagnostics.h"

namespace rz {

namespace {

std::string describe(const platform::NetworkPath& path) {
  return std::string("path=") + platform::rawText(path.status) + " expensive=" + (path.isExpensive ? "true" : "false") +
         " constrained=" + (path.isConstrained ? "true" : "false");
}

}  // namespace

void DictationNetworkQualityTracker::beginSession(uint64_t sessionID, const platform::NetworkPath& path) {
  if (activeSessionID_ && *activeSessionID_ != sessionID) endSession("replaced", false);
  activeSessionID_ = sessionID;
  path_ = path;
  captureStarted_ = stalled_ = degraded_ = recoveryDeferred_ = false;
}

void DictationNetworkQualityTracker::markCaptureStarted(uint64_t sessionID) {
  if (!owns(sessionID)) return;
  captureStarted_ = true;
  Diagnostics::shared().record("[NetworkQuality] session=" + std::to_string(sessionID) + " phase=capture_started " +
                               describe(path_));
  if (path_.status != platform::NetworkPathStatus::satisfied)
    publish(DictationNetworkQualityState::degraded({"local_network_unavailable"}));
}

void DictationNetworkQualityTracker::markConnectionOpened(uint64_t sessionID, int64_t, const std::string&,
                                                          bool defersRecoveryUntilVisibleProgress) {
  if (!owns(sessionID)) return;
  if (!degraded_) return;
  if (defersRecoveryUntilVisibleProgress) {
    recoveryDeferred_ = true;
    return;
  }
  publish(DictationNetworkQualityState::recovered());
}

void DictationNetworkQualityTracker::observeAudioLevel(uint64_t, double) {
  // Voiced-gap timing comes with the stall watchdog.
}

void DictationNetworkQualityTracker::endSession(const std::string&, bool notifyRecovery) {
  if (!activeSessionID_) return;
  activeSessionID_.reset();
  stalled_ = false;
  if (notifyRecovery && degraded_) publish(DictationNetworkQualityState::recovered());
  degraded_ = false;
}

void DictationNetworkQualityTracker::reportStreamingStall(uint64_t sessionID) {
  if (!owns(sessionID)) return;
  stalled_ = true;
  if (onStreamingStall) onStreamingStall(sessionID);
}

bool DictationNetworkQualityTracker::needsSocketProbe(uint64_t sessionID) const { return owns(sessionID) && stalled_; }

void DictationNetworkQualityTracker::markSocketResponsive(uint64_t sessionID, int64_t roundTripMilliseconds) {
  if (!owns(sessionID)) return;
  const int64_t roundTrip = std::clamp<int64_t>(roundTripMilliseconds, 0, kMaximumRoundTripMilliseconds);
  Diagnostics::shared().record("[NetworkQuality] session=" + std::to_string(sessionID) +
                               " phase=socket_responsive roundTripMilliseconds=" + std::to_string(roundTrip));
  stalled_ = false;
  if (degraded_) publish(DictationNetworkQualityState::recovered());
}

void DictationNetworkQualityTracker::markSocketProbeFailed(uint64_t sessionID, const std::string& domain,
                                                           int64_t code) {
  if (!owns(sessionID)) return;
  Diagnostics::shared().record("[NetworkQuality] session=" + std::to_string(sessionID) +
                               " phase=socket_probe_failed domain=" + domain + " code=" + std::to_string(code));
  if (!degraded_) publish(DictationNetworkQualityState::degraded({"socket_probe_failed"}));
}

bool DictationNetworkQualityTracker::markVisibleTranscriptProgress(uint64_t sessionID, int64_t characterDelta,
                                                                  int64_t wordDelta) {
  if (!owns(sessionID)) return false;
  const bool clears = degraded_;
  stalled_ = false;
  Diagnostics::shared().record("[NetworkQuality] session=" + std::to_string(sessionID) +
                               " phase=visible_transcript_progress characterDelta=" + std::to_string(characterDelta) +
                               " wordDelta=" + std::to_string(wordDelta) + " clearsWarning=" +
                               (clears ? "true" : "false"));
  if (clears) publish(DictationNetworkQualityState::recovered());
  return clears;
}

void DictationNetworkQualityTracker::transportFailed(uint64_t sessionID, const std::string& stage) {
  if (owns(sessionID) && path_.status != platform::NetworkPathStatus::satisfied) {
    if (!degraded_) publish(DictationNetworkQualityState::degraded({"local_network_unavailable"}));
    return;
  }
  Diagnostics::shared().record("[NetworkQuality] session=" + std::to_string(sessionID) +
                               " phase=failure_ignored stage=" + stage);
}

void DictationNetworkQualityTracker::pathChanged(const platform::NetworkPath& path) { path_ = path; }

void DictationNetworkQualityTracker::publish(const DictationNetworkQualityState& state) {
  degraded_ = state.kind == DictationNetworkQualityState::Kind::degraded;
  if (!degraded_) recoveryDeferred_ = false;
  if (onStateChange) onStateChange(state);
}

}  // namespace rz
