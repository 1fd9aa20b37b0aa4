/*
 * Turns the events of a dictation session into at most one standing network warning, kept in
 * currentAssessment_. A session runs through beginSession, markCaptureStarted and
 * markConnectionOpened. A timer started with capture covers a connection that does not open; once
 * it is open, voiced audio levels arm a stall watchdog that transcript progress resets. A stall
 * goes to the owner's socket probe if one is installed, and the probe's answer then decides
 * whether it is published. Apart from beginSession, calls that carry a session number other than
 * the active one change no state.
 */
#include "dictation/DictationNetworkQualityTracker.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "foundation/Diagnostics.h"
#include "foundation/OwnedMainTimer.h"

namespace rz {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

std::string sessionPrefix(const char* category, uint64_t sessionID) {
  return std::string(category) + " session=" + std::to_string(sessionID);
}

void note(const std::string& line) { Diagnostics::shared().record(line); }

}  // namespace

DictationNetworkQualityTracker::~DictationNetworkQualityTracker() = default;

platform::TimerHandle DictationNetworkQualityTracker::after(int milliseconds, std::function<void()> task) {
  return scheduleOnMainWhileOwnerLives(scheduler_, mainThread_, lifetime_,
                                       std::chrono::milliseconds(milliseconds), std::move(task));
}

// A locally unavailable path overrides whatever the caller suspected. A slowConnection at low
// confidence, for example, comes out as localPathUnavailable at high confidence, because a dead
// path already explains the slowness.
NetworkQualityAssessment DictationNetworkQualityTracker::trackerAssessment(
    NetworkQualityReason reasonOnUsablePath, NetworkEvidenceConfidence confidenceOnUsablePath) const {
  if (currentPath_.isLocallyUnavailable())
    return NetworkQualityAssessment::warning(NetworkFailureAttribution::localNetwork, NetworkEvidenceConfidence::high,
                                             NetworkQualityReason::localPathUnavailable, currentPath_);
  return NetworkQualityAssessment::warning(NetworkFailureAttribution::transportDegraded, confidenceOnUsablePath,
                                           reasonOnUsablePath, currentPath_);
}

void DictationNetworkQualityTracker::publish(const NetworkQualityAssessment& assessment, const std::string& phase) {
  // The phase is not part of the comparison, so the same verdict reached by another route is
  // neither logged nor sent again.
  if (currentAssessment_ == assessment) return;
  // Stored before the callback runs, so an owner that calls back into the tracker from
  // onStateChange already meets the new state.
  currentAssessment_ = assessment;
  Diagnostics::shared().record(sessionPrefix("[NetworkQuality]", activeSessionID_.value_or(0)) + " phase=" + phase +
                                   " " + assessment.diagnosticDescription(),
                               DiagnosticLevel::warning);
  if (onStateChange) onStateChange(DictationNetworkQualityState::degraded(assessment));
}

void DictationNetworkQualityTracker::recoverIfNeeded(uint64_t sessionID, const std::string& phase) {
  // Without a standing warning there is nothing to take back, so callers may use this freely and
  // the owner gets no recovery without a preceding degraded state.
  if (!currentAssessment_) return;
  currentAssessment_.reset();
  note(sessionPrefix("[NetworkQuality]", sessionID) + " phase=" + phase + " action=warning_recovered " +
       currentPath_.diagnosticDescription());
  if (onStateChange) onStateChange(DictationNetworkQualityState::recovered());
}

void DictationNetworkQualityTracker::resetStreamingStallWindow() {
  streamingStallTask_.cancel();
  streamingStallTask_ = {};
  voicedGapTask_.cancel();
  voicedGapTask_ = {};
  // Backs up the two cancels: a callback of the closed window that still gets to run compares its
  // captured number with this one and returns.
  ++windowGeneration_;
  continuousVoiceStartedAt_.reset();
  // Also drops a stall that is waiting for its probe; a probe failure arriving after this reset
  // publishes nothing.
  streamingStallAwaitingProbe_ = false;
}

void DictationNetworkQualityTracker::beginSession(uint64_t sessionID, const NetworkPathSnapshot& path) {
  // Runs while the old session number is still active, so the old session's warning is taken back
  // and its end logged under its own number. With no active session it merely cancels leftover
  // timers.
  endSession("replaced", true);
  activeSessionID_ = sessionID;
  currentPath_ = path;
  captureStarted_ = connectionOpened_ = false;
  resetStreamingStallWindow();
  note(sessionPrefix("[NetworkQuality]", sessionID) + " phase=session_started " + path.diagnosticDescription());
}

void DictationNetworkQualityTracker::endSession(const std::string& reason, bool notifyRecovery) {
  slowWarningTask_.cancel();
  slowWarningTask_ = {};
  resetStreamingStallWindow();
  // Timers are cancelled before this check, so they stop even when no session is active.
  // Everything below is about a session that really ran.
  if (!activeSessionID_) return;
  const uint64_t sessionID = *activeSessionID_;
  const bool warningWasActive = currentAssessment_.has_value();
  // State is cleared before the owner is notified. The number and the warning flag were copied
  // above because the log line and the callback condition still need them.
  activeSessionID_.reset();
  captureStarted_ = connectionOpened_ = false;
  currentAssessment_.reset();
  note(sessionPrefix("[NetworkQuality]", sessionID) + " phase=session_ended reason=" + reason +
       " warningWasActive=" + boolText(warningWasActive));
  if (notifyRecovery && warningWasActive && onStateChange) onStateChange(DictationNetworkQualityState::recovered());
}

void DictationNetworkQualityTracker::pathChanged(const NetworkPathSnapshot& path) {
  if (path == currentPath_) return;
  const auto previousStatus = currentPath_.status;
  currentPath_ = path;
  // The path is kept even without a session, but beginSession replaces it with the snapshot it is
  // given.
  if (!activeSessionID_) return;
  const uint64_t sessionID = *activeSessionID_;
  note(sessionPrefix("[NetworkQuality]", sessionID) + " phase=path_changed previousStatus=" + rawText(previousStatus) +
       " " + path.diagnosticDescription());
  // Before capture a lost path is only logged; markCaptureStarted looks at currentPath_ again and
  // publishes the warning if the path is still down.
  if (!captureStarted_) return;
  if (path.isLocallyUnavailable()) {
    publish(trackerAssessment(NetworkQualityReason::localPathUnavailable, NetworkEvidenceConfidence::high),
            "path_unavailable");
  } else if (connectionOpened_ && currentAssessment_ &&
             currentAssessment_->reason == NetworkQualityReason::localPathUnavailable) {
    // A returning path lifts only the warning that a lost path caused, and only while the
    // connection is open. Before the opening the warning stays up, and markConnectionOpened
    // decides about it. Slow, stalled or failed transports need their own evidence of recovery.
    recoverIfNeeded(sessionID, "path_recovered");
  }
}

void DictationNetworkQualityTracker::markCaptureStarted(uint64_t sessionID) {
  if (!owns(sessionID)) return;
  captureStarted_ = true;
  note(sessionPrefix("[NetworkQuality]", sessionID) + " phase=capture_started " + currentPath_.diagnosticDescription());
  if (currentPath_.isLocallyUnavailable())
    publish(trackerAssessment(NetworkQualityReason::localPathUnavailable, NetworkEvidenceConfidence::high),
            "path_unavailable");
  scheduleSlowWarning(sessionID);
}

void DictationNetworkQualityTracker::scheduleSlowWarning(uint64_t sessionID) {
  slowWarningTask_.cancel();
  slowWarningTask_ = after(slowWarningMilliseconds_, [this, sessionID] {
    // The wait counts from capture start, not from beginSession. An opening that comes first
    // cancels the timer, and this check covers a callback that runs anyway.
    if (!owns(sessionID) || !captureStarted_ || connectionOpened_) return;
    publish(trackerAssessment(NetworkQualityReason::slowConnection, NetworkEvidenceConfidence::low),
            "connection_slow");
  });
}

void DictationNetworkQualityTracker::markConnectionOpened(uint64_t sessionID, int64_t elapsedMilliseconds,
                                                          const std::string& source, bool defers) {
  if (!owns(sessionID)) return;
  connectionOpened_ = true;
  slowWarningTask_.cancel();
  slowWarningTask_ = {};
  // Speech heard before this opening must not count towards a stall of the new connection, so the
  // watchdog starts over with the next voiced level.
  resetStreamingStallWindow();
  note(sessionPrefix("[NetworkQuality]", sessionID) + " phase=connection_opened elapsedMilliseconds=" +
       std::to_string(elapsedMilliseconds) + " source=" + source + " recoveryDeferred=" + boolText(defers) + " " +
       currentPath_.diagnosticDescription());
  // When recovery is deferred, an existing warning outlives the opening and is lifted later, for
  // instance by markVisibleTranscriptProgress. Otherwise the opening lifts a warning of whatever
  // reason.
  if (!defers) recoverIfNeeded(sessionID, "connection_opened");
}

int64_t DictationNetworkQualityTracker::continuousVoiceElapsedMilliseconds() const {
  if (!continuousVoiceStartedAt_) return 0;
  const double elapsed = (scheduler_.clock().systemUptimeSeconds() - *continuousVoiceStartedAt_) * 1000.0;
  // Clamped at zero and truncated: speech that began at uptime 100.0 and is read at 102.5 gives
  // 2500.
  return static_cast<int64_t>(std::max(elapsed, 0.0));
}

void DictationNetworkQualityTracker::observeAudioLevel(uint64_t sessionID, double level) {
  if (!owns(sessionID) || !captureStarted_ || !connectionOpened_) return;
  // NaN needs its own test because NaN < kVoicedLevel is false and would pass as speech. A level
  // of exactly 0.18 counts as voiced, 0.17 does not. Quiet levels do not close the window
  // themselves; they merely fail to postpone the gap timer.
  if (std::isnan(level) || level < kVoicedLevel) return;
  // Each voiced level pushes the gap timer back. When none arrives for the tolerated gap, the
  // window closes and the pending stall check goes with it, so short pauses between words do not
  // restart the count.
  voicedGapTask_.cancel();
  const uint64_t window = windowGeneration_;
  voicedGapTask_ = after(voicedGapToleranceMilliseconds_, [this, sessionID, window] {
    if (owns(sessionID) && window == windowGeneration_) resetStreamingStallWindow();
  });
  // The stall timer is armed by the first voiced level of a window and not moved by later ones, so
  // it measures from the start of the speech. It is armed again only after a window reset.
  if (continuousVoiceStartedAt_) return;
  continuousVoiceStartedAt_ = scheduler_.clock().systemUptimeSeconds();
  note(sessionPrefix("[NetworkQuality]", sessionID) + " phase=streaming_watchdog_armed thresholdMilliseconds=" +
       std::to_string(streamingStallWarningMilliseconds_));
  streamingStallTask_ = after(streamingStallWarningMilliseconds_,
                              [this, sessionID, window] { streamingStallFired(sessionID, window); });
}

void DictationNetworkQualityTracker::streamingStallFired(uint64_t sessionID, uint64_t window) {
  if (!owns(sessionID) || !captureStarted_ || !connectionOpened_ || window != windowGeneration_ ||
      !continuousVoiceStartedAt_)
    return;
  const int64_t elapsed = continuousVoiceElapsedMilliseconds();
  if (onStreamingStall) {
    // Set before the callback, so that needsSocketProbe is already true inside it and a probe
    // answered on the spot finds the stall waiting.
    streamingStallAwaitingProbe_ = true;
    note(sessionPrefix("[NetworkQuality]", sessionID) + " phase=streaming_probe_requested elapsedMilliseconds=" +
         std::to_string(elapsed));
    onStreamingStall(sessionID);
    // With a probe requested, the verdict is left to markSocketResponsive, which drops the stall,
    // or markSocketProbeFailed, which publishes it.
    return;
  }
  publish(trackerAssessment(NetworkQualityReason::streamingStalled, NetworkEvidenceConfidence::medium),
          "streaming_stalled elapsedMilliseconds=" + std::to_string(elapsed));
}

bool DictationNetworkQualityTracker::markVisibleTranscriptProgress(uint64_t sessionID, int64_t characterDelta,
                                                                  int64_t wordDelta) {
  if (!owns(sessionID) || !connectionOpened_) return false;
  // Visible text lifts a warning of any reason, not just a stall. The deltas are only logged; even
  // zero counts as progress here.
  const bool clears = currentAssessment_.has_value();
  resetStreamingStallWindow();
  note(sessionPrefix("[NetworkQuality]", sessionID) + " phase=visible_transcript_progress characterDelta=" +
       std::to_string(characterDelta) + " wordDelta=" + std::to_string(wordDelta) + " clearsWarning=" +
       boolText(clears));
  if (!clears) return false;
  recoverIfNeeded(sessionID, "visible_progress_recovered");
  return true;
}

bool DictationNetworkQualityTracker::needsSocketProbe(uint64_t sessionID) const {
  if (!owns(sessionID) || !connectionOpened_) return false;
  // True while a stall waits for its answer, and also while a stall warning is showing, since a
  // pong can then lift that warning.
  return streamingStallAwaitingProbe_ ||
         (currentAssessment_ && currentAssessment_->reason == NetworkQualityReason::streamingStalled);
}

void DictationNetworkQualityTracker::markSocketResponsive(uint64_t sessionID, int64_t roundTripMilliseconds) {
  if (!owns(sessionID) || !connectionOpened_) {
    note(sessionPrefix("[NetworkQualityProbe]", sessionID) + " phase=pong_ignored reason=stale_or_closed");
    return;
  }
  const bool clears = currentAssessment_ && currentAssessment_->reason == NetworkQualityReason::streamingStalled;
  const bool suppresses = streamingStallAwaitingProbe_;
  note(sessionPrefix("[NetworkQualityProbe]", sessionID) +
       " phase=pong roundTripMilliseconds=" + std::to_string(std::max<int64_t>(roundTripMilliseconds, 0)) +
       " clearsStreamingWarning=" + boolText(clears) + " suppressesPendingWarning=" + boolText(suppresses));
  // A pong proves only that the socket answers, so it lifts a stall warning but leaves a slow,
  // failed or lost-path warning standing. If the stall has not been published yet, closing the
  // window is enough and the owner hears nothing.
  if (clears) {
    resetStreamingStallWindow();
    recoverIfNeeded(sessionID, "socket_responsive_recovered");
  } else if (suppresses) {
    resetStreamingStallWindow();
  }
}

void DictationNetworkQualityTracker::markSocketProbeFailed(uint64_t sessionID, const std::string& domain,
                                                           int64_t code) {
  if (!owns(sessionID) || !connectionOpened_) return;
  note(sessionPrefix("[NetworkQualityProbe]", sessionID) + " phase=failed domain=" + domain +
       " code=" + std::to_string(code) + " warningReason=" +
       (currentAssessment_ ? rawText(currentAssessment_->reason) : "none"));
  // A failed probe matters only to a stall that is still waiting. Clearing the flag first makes
  // one stall yield one verdict, so a second failure report is logged and ignored.
  if (!streamingStallAwaitingProbe_) return;
  streamingStallAwaitingProbe_ = false;
  publish(trackerAssessment(NetworkQualityReason::streamingStalled, NetworkEvidenceConfidence::medium),
          "streaming_stalled probeFailed=true");
}

void DictationNetworkQualityTracker::transportFailed(uint64_t sessionID, const NetworkFailureSignal& signal) {
  if (!owns(sessionID) || !captureStarted_) return;
  slowWarningTask_.cancel();
  slowWarningTask_ = {};
  resetStreamingStallWindow();
  // Until markConnectionOpened is called again, audio levels, transcript progress and probe
  // answers are ignored for this session, while captureStarted_ stays set.
  connectionOpened_ = false;
  const auto assessment = NetworkQualityAssessment::failure(signal, currentPath_);
  if (assessment.shouldShowWarning) {
    publish(assessment, "transport_failed");
    return;
  }
  // The failure itself raises no warning, but one that was already showing is left in place.
  note(sessionPrefix("[NetworkQuality]", sessionID) + " phase=failure_ignored " + assessment.diagnosticDescription());
}

void DictationNetworkQualityTracker::transportFailed(uint64_t sessionID, const std::string& stage) {
  NetworkFailureSignal signal;
  // A stage name that is not recognised is treated as streamingReceive and therefore gets the kind
  // other.
  signal.stage = networkTransportStageNamed(stage).value_or(NetworkTransportStage::streamingReceive);
  signal.kind = signal.stage == NetworkTransportStage::providerTerminal ? NetworkFailureSignal::Kind::incompleteTerminal
                                                                         : NetworkFailureSignal::Kind::other;
  transportFailed(sessionID, signal);
}

}  // namespace rz
