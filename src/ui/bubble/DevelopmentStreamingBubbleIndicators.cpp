// The speech bubble's listening indicators, processing outline and recovery
// presentation: the live dot that follows the microphone level and plays a
// first heartbeat, the voice activity it reports, the outline states the
// dictation service's processing events map to, and the message that takes
// the transcript's place while a recording is recovered.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "foundation/Diagnostics.h"
#include "platform/text.h"
#include "ui/bubble/DevelopmentListeningIndicators.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"

namespace rz {

using Phase = DevelopmentStreamingBubbleController::PresentationPhase;
using Bucket = DevelopmentAudioLevelResponse::Bucket;

namespace {

void notice(const std::string& line) {
  Diagnostics::shared().recordWithRemoteReceipt(line, DiagnosticLevel::notice);
}

const char* word(bool value) { return value ? "true" : "false"; }

const char* stateWord(DevelopmentStreamingBubbleController::VoiceFeedbackState state) {
  using State = DevelopmentStreamingBubbleController::VoiceFeedbackState;
  return state == State::quiet ? "quiet" : state == State::hearing ? "hearing" : "heard";
}

}  // namespace

// ---------------------------------------------------------------------------
// Audio level and voice activity

void DevelopmentStreamingBubbleController::consumeAudioLevel(double level) {
  if (phase_ != Phase::listening && phase_ != Phase::history) return;
  lastAudioLevel_ = std::isfinite(level) ? std::clamp(level, 0.0, 1.0) : 0.0;
  auto& dot = *views_.liveStatusView;
  dot.setAudioLevel(lastAudioLevel_, dot.isLive);
  const int percent = configuration_.waveformSensitivityPercent;
  const auto bucket = DevelopmentAudioLevelResponse::bucket(lastAudioLevel_);
  const auto response =
      DevelopmentAudioLevelResponse::bucket(DevelopmentAudioLevelResponse::amplifiedLevel(lastAudioLevel_, percent));
  if (lastAudioBucket_ != bucket || lastPulseResponseBucket_ != response) {
    lastAudioBucket_ = bucket;
    lastPulseResponseBucket_ = response;
    notice("[DevelopmentRedPulseAudio] trace=" + activeTraceID_ + " bucket=" + DevelopmentAudioLevelResponse::rawText(bucket) +
           " responseBucket=" + DevelopmentAudioLevelResponse::rawText(response) +
           " sensitivityPercent=" + std::to_string(percent) + " source=microphone_rms result=rendered");
  }
  if (phase_ != Phase::listening) return;
  switch (voiceActivityDetector_.observe(lastAudioLevel_)) {
    case LocalVoiceActivityDetector::Transition::started:
      if (!didReceiveFirstTranscript_) voiceFeedbackState_ = VoiceFeedbackState::hearing;
      recordVoiceActivity("started");
      break;
    case LocalVoiceActivityDetector::Transition::ended:
      if (!didReceiveFirstTranscript_ && voiceFeedbackState_ != VoiceFeedbackState::quiet) {
        voiceFeedbackState_ = VoiceFeedbackState::heard;
      }
      recordVoiceActivity("ended");
      break;
    case LocalVoiceActivityDetector::Transition::none: break;
  }
  applyGlassAppearance();
}

void DevelopmentStreamingBubbleController::recordVoiceActivity(const char* phase) {
  char threshold[32];
  std::snprintf(threshold, sizeof threshold, "%.2f", voiceActivityDetector_.attackThreshold());
  notice(std::string("[LocalVoiceActivity] phase=") + phase + " trace=" + activeTraceID_ +
         " indicatorState=" + stateWord(voiceFeedbackState_) + " threshold=" + threshold +
         " active=" + word(voiceActivityDetector_.isVoiceActive()));
}

// The live dot: live and shown while listening (or showing history) on a
// visible bubble whose outline is not showing its ready check; it plays its
// first heartbeat once per dictation, before the first words.
void DevelopmentStreamingBubbleController::showLivePulseIfNeeded(bool playsInitialHeartbeat) {
  auto& dot = *views_.liveStatusView;
  const bool live = !(outline_ && !views_.outlineReadyImage->hidden) && views_.panel->isVisible() &&
                    (phase_ == Phase::listening || phase_ == Phase::history);
  if (!live) {
    dot.isLive = false;
    dot.hidden = true;
    dot.setNeedsDisplay();
    return;
  }
  const bool wasLive = dot.isLive;
  dot.sensitivityPercent = DevelopmentAudioLevelResponse::isSensitivityOption(configuration_.waveformSensitivityPercent)
                               ? configuration_.waveformSensitivityPercent
                               : 400;
  dot.setAudioLevel(lastAudioLevel_, false);
  dot.isLive = true;
  dot.hidden = false;
  if (!wasLive) {
    dot.didAttemptHeartbeatForCurrentLivePeriod = false;
    dot.didHearAudioForCurrentLivePeriod = false;
  }
  if (playsInitialHeartbeat && !didReceiveFirstTranscript_ && !dot.didAttemptHeartbeatForCurrentLivePeriod) {
    dot.didAttemptHeartbeatForCurrentLivePeriod = true;
    playFirstHeartbeat();
  }
  dot.setNeedsDisplay();
}

void DevelopmentStreamingBubbleController::playFirstHeartbeat() {
  auto& dot = *views_.liveStatusView;
  const auto strength = heartbeatStrength_;
  const double base = dot.dotDiameter();
  const auto beat = DevelopmentListeningHeartbeatPolicy::animation(strength, base, environment_.display.reduceMotion());
  if (!beat) {
    notice("[DevelopmentListeningHeartbeat] phase=skipped trace=" + activeTraceID_ + " strength=" + rawText(strength) +
           " reason=reduce_motion result=static");
    return;
  }
  ++dot.heartbeatStartCount;
  dot.dotLayer()->addAnimation(DevelopmentListeningHeartbeatPolicy::kAnimationKey, *beat);
  dot.dotLayer()->addAnimation(
      DevelopmentListeningHeartbeatPolicy::kShadowAnimationKey,
      DevelopmentListeningHeartbeatPolicy::shadowRadiusAnimation(DevelopmentListeningHeartbeatPolicy::scales(strength, base)));
  notice("[DevelopmentListeningHeartbeat] phase=started trace=" + activeTraceID_ + " strength=" + rawText(strength) +
         " result=animated");
  heartbeatCompletionTask_.cancel();
  const std::string trace = activeTraceID_;
  heartbeatCompletionTask_ = after(820, [trace, strength](DevelopmentStreamingBubbleController& self) {
    if (self.activeTraceID_ != trace) return;  // a new dictation began
    auto& layer = *self.views_.liveStatusView->dotLayer();
    layer.removeAnimation(DevelopmentListeningHeartbeatPolicy::kAnimationKey);
    layer.removeAnimation(DevelopmentListeningHeartbeatPolicy::kShadowAnimationKey);
    const bool running = layer.animation(DevelopmentListeningHeartbeatPolicy::kAnimationKey) != nullptr;
    const double diameter = layer.frame.size.width;
    const char* result = running ? "residual_animation" : std::abs(diameter - 8) <= 0.01 ? "resting" : "audio_owned";
    notice("[DevelopmentListeningHeartbeat] phase=settled trace=" + trace + " strength=" + rawText(strength) +
           " animationRunning=" + word(running) + " diameter=" + std::to_string(std::lround(diameter)) +
           " result=" + result);
    self.heartbeatCompletionTask_ = {};
  });
}

// ---------------------------------------------------------------------------
// Processing outline

void DevelopmentStreamingBubbleController::setOutlineState(SpeechBubbleOutlineState state, const std::string& status) {
  if (!outline_) return;
  const bool unchanged = state == outlineState_;
  outlineState_ = state;
  outline_->setState(state, environment_.display.reduceMotion());
  const bool ready = state == SpeechBubbleOutlineState::completing || state == SpeechBubbleOutlineState::ready;
  views_.outlineReadyImage->hidden = !ready;
  views_.outlineReadyImage->toolTip = status;
  views_.outlineReadyImage->accessibilityLabel = status;
  if (ready) views_.liveStatusView->isLive = false;
  views_.contentView->accessibilityLabel = status;
  if (unchanged) return;
  char uptime[64];
  std::snprintf(uptime, sizeof uptime, "%g", std::chrono::duration<double>(now()).count());
  notice(std::string("[SpeechBubbleOutline] state=") + rawText(state) + " trace=" + activeTraceID_ +
         " session=" + std::to_string(outlineSession_.value_or(0)) + " revision=" + std::to_string(outlineRevision_) +
         " uptime=" + uptime + " legacyDots=false");
  if (ready) announcements_.push_back(status);
}

void DevelopmentStreamingBubbleController::consumeProcessingEvent(const SpeechBubbleProcessingEvent& event) {
  using Kind = SpeechBubbleProcessingEvent::Kind;
  if (!outline_ || phase_ != Phase::listening || outlineStopped_) return;
  if (outlineSession_ && *outlineSession_ != event.session) return;
  outlineSession_ = event.session;
  switch (event.kind) {
    case Kind::started:
      setOutlineState(SpeechBubbleOutlineState::loading, "Listening");
      return;
    case Kind::working:
    case Kind::refining:
      if (event.revision < outlineRevision_) return;
      outlineRevision_ = event.revision;
      setOutlineState(SpeechBubbleOutlineState::loading, "Listening or refining. Send available text anytime.");
      return;
    case Kind::ended:
      outlineStopped_ = true;
      setOutlineState(SpeechBubbleOutlineState::off, "");
      return;
    case Kind::ready:
    case Kind::failed: {
      const bool refined = event.kind == Kind::ready && event.refined;
      if (event.revision < outlineRevision_ || outlineState_ != SpeechBubbleOutlineState::loading) return;
      outlineRevision_ = event.revision;
      if (pendingTranscriptWords_) {
        std::string text;
        for (const auto& w : *pendingTranscriptWords_) text += (text.empty() ? "" : " ") + w;
        updateTranscript(text, true, false);
      }
      if (!words_.empty()) {
        setOutlineState(SpeechBubbleOutlineState::completing, refined ? "Refined. Ready to send." : "Ready to send.");
      }
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Recovery

void DevelopmentStreamingBubbleController::showRecoveryAttempt(int number, platform::Point anchor) {
  outlineStopped_ = true;
  setOutlineState(SpeechBubbleOutlineState::off, "");
  presentRecovery("Recovering your recording\u2026 " + std::to_string(number) + "/3", anchor, false,
                  "automatic_" + std::to_string(number) + "_of_3", false);
}

void DevelopmentStreamingBubbleController::presentRecovery(const std::string& message, platform::Point anchor,
                                                           bool showsActions, const std::string& diagnosticState,
                                                           bool retryInFlight) {
  anchor_ = anchor;
  correctionClearTask_.cancel();
  latestWordStabilizationTask_.cancel();
  cancelHandoff();
  pendingLatestWordIndex_.reset();
  pendingTranscriptWords_.reset();
  pendingTranscriptIsFinal_ = false;
  voiceFeedbackState_ = VoiceFeedbackState::quiet;
  words_.clear();
  for (const auto piece : platform::whiteSpaceSeparatedPieces(message)) words_.emplace_back(piece);
  correctedIndices_.clear();
  didReceiveFirstTranscript_ = true;
  transcriptHistoryExpanded = false;
  recoveryActionsVisible_ = showsActions;
  auto& v = views_;
  v.recoveryActionsContainer->hidden = !showsActions;
  v.recoveryRetryButton->hidden = v.recoveryDiscardButton->hidden = !showsActions;
  v.recoveryRetryButton->enabled = showsActions && !retryInFlight;
  v.recoveryDiscardButton->enabled = showsActions;
  const bool spinning = !(showsActions && !retryInFlight);
  v.recoveryProgressIndicator->hidden = !spinning;
  recoveryProgressAnimating_ = spinning;
  if (spinning) {
    v.recoveryProgressIndicator->startAnimation();
  } else {
    v.recoveryProgressIndicator->stopAnimation();
  }
  v.panel->setIgnoresMouseEvents(!showsActions);
  phase_ = Phase::recovery;
  v.rowsContainer->hidden = false;
  v.voiceActivityGlyphContainer->hidden = true;
  notice("[SpeechBubbleRecovery] trace=" + activeTraceID_ + " state=" + diagnosticState +
         " actions=" + word(showsActions) + " retryInFlight=" + word(retryInFlight));
  const bool visible = v.panel->isVisible();
  render(visible && !showsActions, !visible, "recovery");
}

void DevelopmentStreamingBubbleController::resetRecoveryPresentation() {
  recoveryActionsVisible_ = false;
  recoveryProgressAnimating_ = false;
  views_.recoveryActionsContainer->hidden = true;
  views_.recoveryRetryButton->hidden = views_.recoveryDiscardButton->hidden = true;
  views_.recoveryRetryButton->enabled = views_.recoveryDiscardButton->enabled = false;
  views_.recoveryProgressIndicator->stopAnimation();
  views_.recoveryProgressIndicator->hidden = true;
  views_.panel->setIgnoresMouseEvents(true);
}

}  // namespace rz
