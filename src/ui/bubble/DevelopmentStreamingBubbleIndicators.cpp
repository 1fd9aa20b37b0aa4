// The speech bubble's listening indicators, processing outline and recovery
// presentation: the live dot that follows the microphone level and plays a
// first heartbeat, the voice activity it reports, the outline states the
// dictation service's processing events map to, and the message that takes
// the transcript's place while a recording is recovered.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "foundation/DiagnosticSinks.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/Diagnostics.h"
#include "foundation/TimelineObservations.h"
#include "platform/announcements.h"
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

const char* styleWord(DevelopmentSpeechIndicatorStyle style) {
  return style == DevelopmentSpeechIndicatorStyle::rollingLetters ? "rollingLetters" : "balancedPulse";
}

// The run of three pulse dots: 8.7 + 10.5 + 9.5 points and two 7-point gaps.
constexpr double kBalancedPulseRunWidth = 42.7;

}  // namespace

// ---------------------------------------------------------------------------
// Audio level and voice activity

void DevelopmentStreamingBubbleController::consumeAudioLevel(double level) {
  if (phase_ != Phase::listening && phase_ != Phase::history) return;
  // A level that is not finite becomes 0, because clamping alone would let NaN through to the dot
  // and the detector. Finite levels are held to 0 through 1, so 1.7 becomes 1.0.
  lastAudioLevel_ = std::isfinite(level) ? std::clamp(level, 0.0, 1.0) : 0.0;
  auto& dot = *views_.liveStatusView;
  dot.setAudioLevel(lastAudioLevel_, dot.isLive());
  const int percent = configuration_.waveformSensitivityPercent;
  // Two buckets are tracked, one for the raw level and one for the level amplified by the
  // sensitivity setting. A change in either one logs, so a new sensitivity can produce a line even
  // while the raw level holds steady.
  const auto bucket = DevelopmentAudioLevelResponse::bucket(lastAudioLevel_);
  const auto response =
      DevelopmentAudioLevelResponse::bucket(DevelopmentAudioLevelResponse::amplifiedLevel(lastAudioLevel_, percent));
  // A steady voice logs only when it crosses a bucket boundary.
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
      // Speech moves the indicator to hearing only until the first transcript arrives. After that
      // the words are the feedback, so the start is logged as quiet and the state is left alone.
      if (!didReceiveFirstTranscript_) {
        setVoiceFeedbackState(VoiceFeedbackState::hearing);
        recordVoiceActivity("started", VoiceFeedbackState::hearing);
      } else {
        recordVoiceActivity("started", VoiceFeedbackState::quiet);
      }
      break;
    case LocalVoiceActivityDetector::Transition::ended:
      // Only a hearing or heard state from before the first transcript moves on to heard. The
      // state is set before the record is written, so the record's visibility field is read after
      // the render it causes.
      if (didReceiveFirstTranscript_ || voiceFeedbackState_ == VoiceFeedbackState::quiet) {
        recordVoiceActivity("ended", VoiceFeedbackState::quiet);
      } else {
        setVoiceFeedbackState(VoiceFeedbackState::heard);
        recordVoiceActivity("ended", voiceFeedbackState_);
      }
      break;
    case LocalVoiceActivityDetector::Transition::none: break;
  }
  // The glass is refreshed for every level handled while listening, not just for those where
  // speech starts or ends.
  applyGlassAppearance();
}

// Repeating the current state does nothing, so callers cause neither an extra render nor an extra
// log line. The new state is stored before the render, and the log comes last so that its
// visibility and revision are read after it.
void DevelopmentStreamingBubbleController::setVoiceFeedbackState(VoiceFeedbackState state) {
  if (state == voiceFeedbackState_) return;
  voiceFeedbackState_ = state;
  if (state != VoiceFeedbackState::quiet && !didReceiveFirstTranscript_) startListeningGlyphAnimation();
  // Going quiet drops the animation task before hiding the indicator, so that no pending step of
  // it acts on labels and dots that have just been cleared.
  if (state == VoiceFeedbackState::quiet) {
    voiceActivityAnimationTask_.cancel();
    voiceActivityAnimationTask_ = {};
    hideVoiceActivityIndicator();
  }
  render(false, false, "voice_feedback");
  notice(std::string("[DevelopmentVoiceIndicator] phase=rendered state=") + stateWord(state) + " trace=" + activeTraceID_ +
         " visible=" + word(!views_.voiceActivityGlyphContainer->hidden) +
         " renderRevision=" + std::to_string(renderRevision_) + " transcriptWords=" + std::to_string(words_.size()));
}

// The indicator state comes from the caller rather than from voiceFeedbackState_, which lets
// speech after the first transcript be reported as quiet. Elapsed time is 0 when no listening
// start is recorded.
void DevelopmentStreamingBubbleController::recordVoiceActivity(const char* phase, VoiceFeedbackState indicatorState) {
  char threshold[32];
  std::snprintf(threshold, sizeof threshold, "%.2f", voiceActivityDetector_.attackThreshold());
  const int64_t elapsed = listeningBeganAt_ ? elapsedMilliseconds(*listeningBeganAt_, now()) : 0;
  notice(std::string("[LocalVoiceActivity] phase=") + phase + " trace=" + activeTraceID_ +
         " elapsedSinceListeningMs=" + std::to_string(elapsed) + " attackThreshold=" + threshold +
         " attackSamples=" + std::to_string(LocalVoiceActivityDetector::kAttackSamples) +
         " releaseSamples=" + std::to_string(LocalVoiceActivityDetector::kReleaseSamples) +
         " indicatorState=" + stateWord(indicatorState) + " indicatorStyle=" + styleWord(configuration_.speechIndicatorStyle) +
         " indicatorVisible=" + word(!views_.voiceActivityGlyphContainer->hidden) +
         " transcriptWords=" + std::to_string(words_.size()));
}

// Puts the live feedback back to its state before any speech or words. It writes
// voiceFeedbackState_ directly, so unlike setVoiceFeedbackState it neither renders nor logs. It
// also clears didReceiveFirstTranscript_, so a caller that shows text straight away must set that
// flag again afterwards, as presentRecovery does. The words already in words_ are left to the
// caller.
void DevelopmentStreamingBubbleController::resetVoiceFeedback() {
  voiceActivityAnimationTask_.cancel();
  voiceActivityAnimationTask_ = {};
  cancelHandoff();
  pendingTranscriptWords_.reset();
  pendingTranscriptIsFinal_ = false;
  newestWordRenderedAt_.reset();
  voiceActivityDetector_.reset();
  didReceiveFirstTranscript_ = false;
  resolvedFirstWordCharacterCount_ = 0;
  speechIndicatorBeganAt_.reset();
  listeningBeganAt_.reset();
  speechIndicatorCharacterCapacity_ = 0;
  speechIndicatorTargetWord_.reset();
  voiceFeedbackState_ = VoiceFeedbackState::quiet;
  hideVoiceActivityIndicator();
  applyGlassAppearance();
}

// Resets the contents as well as hiding the container: alpha returns to 1 so that a faded label or
// dot does not stay faded when next shown, and the label text is emptied so that old letters
// cannot enter a later layout.
void DevelopmentStreamingBubbleController::hideVoiceActivityIndicator() {
  views_.voiceActivityGlyphContainer->hidden = true;
  for (const auto& label : voiceActivityGlyphLabels_) {
    label->text.clear();
    label->alpha = 1;
    label->hidden = true;
  }
  for (const auto& dot : voiceActivityDotViews_) {
    dot->alpha = 1;
    dot->hidden = true;
  }
  views_.voiceActivityGlyphContainer->setNeedsDisplay();
}

// The outline stands in for the listening indicator: with one attached (as
// the helper always builds the bubble) the indicator stays hidden.
void DevelopmentStreamingBubbleController::startListeningGlyphAnimation() {
  if (outline_) hideVoiceActivityIndicator();
}

// Places each glyph label at the spot its letter has in the whole word. The target word sets the
// positions when there is one, otherwise the text of the labels now showing does.
void DevelopmentStreamingBubbleController::layoutVoiceActivityGlyphLabelFrames() {
  // The floor keeps a zero or negative configured size from reaching the font and the width
  // measurements.
  const double fontSize = std::max<double>(configuration_.transcriptFontSize, 0.1);
  const auto font = platform::Font::system(fontSize, platform::FontWeight::semibold);
  const double cell = DevelopmentSpeechIndicatorPolicy::glyphCellWidth(fontSize);
  std::string text;
  if (speechIndicatorTargetWord_) {
    text = *speechIndicatorTargetWord_;
  } else {
    for (const auto& label : voiceActivityGlyphLabels_) {
      if (!label->hidden) text += label->text;
    }
  }
  std::vector<double> origins;
  double offset = 0;
  const auto& container = *views_.voiceActivityGlyphContainer;
  if (!text.empty()) {
    origins = DevelopmentSpeechIndicatorPolicy::glyphOrigins(text, fontSize);
    if (transcriptAlignment() != platform::TextAlignment::left) {
      // Any alignment but left pushes the text against the right edge. In a container 100 wide, a
      // word measuring 40 starts at 60; a word wider than the container starts at 0 rather than at
      // a negative offset.
      offset = std::max(0.0, container.frame.size.width - DevelopmentTranscriptAppearance::measuredWidth(text, fontSize));
    }
  }
  for (std::size_t i = 0; i < voiceActivityGlyphLabels_.size(); ++i) {
    auto& label = *voiceActivityGlyphLabels_[i];
    label.font = font;
    label.textColor = platform::labelColor(container.effectiveAppearance());
    // Labels beyond the measured letters fall back to evenly spaced cells, so with a cell of 10
    // and no text the third label starts at 20.
    const double x = offset + (i < origins.size() ? origins[i] : cell * static_cast<double>(i));
    // Each label runs from its own start to 3 points past the container's right edge, not just
    // across its cell. At x 95 in a container 100 wide it gets 8 points, and the lower bound keeps
    // a label starting farther out from getting a negative width.
    label.frame = {{x, 0}, {std::max(0.0, container.frame.size.width - x + 3), container.frame.size.height}};
  }
}

// Gives the left edge of the dot run. Left alignment starts at 0 and anything else ends the run at
// the right edge: a container 100 wide gives 57.3, and one narrower than the run gives 0.
double DevelopmentStreamingBubbleController::balancedPulseRunOriginX() const {
  if (configuration_.transcriptCompletedLineAlignment == DevelopmentTranscriptCompletedLineAlignment::left) return 0;
  return std::max(0.0, views_.voiceActivityGlyphContainer->frame.size.width - kBalancedPulseRunWidth);
}

// Moves the three dots to the frames the policy gives for this phase, shifted by the run's origin.
// Any other number of dots leaves the layout untouched, since the loop below indexes exactly
// three.
void DevelopmentStreamingBubbleController::applyBalancedPulseFrame(int phase, bool) {
  if (voiceActivityDotViews_.size() != 3) return;
  const auto frames =
      DevelopmentBalancedPulsePolicy::frames(phase, views_.voiceActivityGlyphContainer->frame.size.height);
  const double x = balancedPulseRunOriginX();
  for (std::size_t i = 0; i < 3; ++i) {
    auto frame = frames[i];
    frame.origin.x += x;
    voiceActivityDotViews_[i]->frame = frame;
    // The radius follows the width in each phase, so the ends stay round as a dot changes size.
    voiceActivityDotViews_[i]->cornerRadius = frame.size.width / 2;
  }
}

void DevelopmentStreamingBubbleController::setLiveTranscriptionMode(DictationLiveTranscriptionMode mode) {
  auto& dot = *views_.liveStatusView;
  if (mode == dot.transcriptionMode) return;
  dot.transcriptionMode = mode;
  dot.applyTranscriptionModeColor();
  // Used only for the log: the dot counts as visible when the panel is up, the dot sits in a
  // window and neither it nor an ancestor is hidden. The colour changes either way.
  const bool visible = views_.panel->isVisible() && dot.superview() && dot.window() && !dot.isHiddenOrHasHiddenAncestor();
  notice(std::string("[SpeechBubbleTranscriptionStatus] trace=") + activeTraceID_ + " mode=" + rawText(mode) +
         " dotColor=" + (mode == DictationLiveTranscriptionMode::streaming ? "red" : "blue") +
         " visible=" + word(visible));
}

// The live dot: live and shown while listening (or showing history) on a
// visible bubble whose outline is not showing its ready check; it plays its
// first heartbeat once per live period, in silence, before the first words.
void DevelopmentStreamingBubbleController::showLivePulseIfNeeded(bool playsInitialHeartbeat) {
  auto& dot = *views_.liveStatusView;
  // The ready check and the live dot exclude each other. setOutlineState turns the dot off when it
  // shows the check, and this test keeps a later call from turning it on again.
  if (!views_.outlineReadyImage->hidden || !views_.panel->isVisible() ||
      (phase_ != Phase::listening && phase_ != Phase::history)) {
    dot.setLive(false);
    return;
  }
  // A sensitivity that is not one of the offered options is passed over, and the dot keeps the
  // value it had.
  if (DevelopmentAudioLevelResponse::isSensitivityOption(configuration_.waveformSensitivityPercent)) {
    dot.sensitivityPercent = configuration_.waveformSensitivityPercent;
    dot.applyAudioResponse(false);
  }
  // The dot gets the last known level before it goes live, so it already holds that level at the
  // moment it is switched on.
  dot.setAudioLevel(lastAudioLevel_, false);
  dot.setLive(true);
  if (!playsInitialHeartbeat || didReceiveFirstTranscript_) return;
  const auto result = dot.playInitialHeartbeatIfNeeded(heartbeatStrength_, environment_.display.reduceMotion());
  using Outcome = DevelopmentListeningHeartbeatStartResult::Outcome;
  // No heartbeat was due, so there is nothing to log and no settling check to schedule.
  if (result.outcome == Outcome::notApplicable) return;
  const auto strength = result.strength;
  if (result.outcome == Outcome::skipped) {
    notice("[DevelopmentListeningHeartbeat] phase=skipped trace=" + activeTraceID_ + " strength=" + rawText(strength) +
           " reason=reduce_motion result=static");
    return;
  }
  char scales[64];
  std::snprintf(scales, sizeof scales, " firstScale=%.2f secondScale=%.2f", result.scales[1], result.scales[3]);
  notice("[DevelopmentListeningHeartbeat] phase=started trace=" + activeTraceID_ + " beats=2 durationMs=720 strength=" +
         rawText(strength) + scales + " result=animated");
  // Replacing the earlier task leaves a single settling check pending.
  heartbeatCompletionTask_.cancel();
  const std::string trace = activeTraceID_;
  // The check runs at 820 ms, 100 ms after the 720 ms heartbeat should be over. The trace is
  // captured by value, because activeTraceID_ may belong to another dictation by then.
  heartbeatCompletionTask_ = after(820, [trace, strength](DevelopmentStreamingBubbleController& self) {
    if (self.activeTraceID_ != trace) return;  // a new dictation began
    auto& layer = *self.views_.liveStatusView->dotLayer();
    layer.removeAnimation(DevelopmentListeningHeartbeatPolicy::kAnimationKey);
    layer.removeAnimation(DevelopmentListeningHeartbeatPolicy::kShadowAnimationKey);
    const bool running = layer.animation(DevelopmentListeningHeartbeatPolicy::kAnimationKey) != nullptr;
    const double diameter = layer.frame.size.width;
    // With no animation left, a diameter within 0.01 of 8 counts as resting, so 8.005 is resting.
    // Any other size, such as 9.5, is reported as set by the audio level.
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
  // Compared before outlineState_ is overwritten; after that the two would match every time.
  const bool unchanged = state == outlineState_;
  outlineState_ = state;
  outline_->setState(state, environment_.display.reduceMotion());
  const bool ready = state == SpeechBubbleOutlineState::completing || state == SpeechBubbleOutlineState::ready;
  views_.outlineReadyImage->hidden = !ready;
  views_.outlineReadyImage->toolTip = status;
  views_.outlineReadyImage->accessibilityLabel = status;
  // Completing and ready both show the check, so both take the dot out of its live state.
  if (ready) views_.liveStatusView->setLive(false);
  views_.contentView->accessibilityLabel = status;
  if (unchanged) return;
  char uptime[64];
  std::snprintf(uptime, sizeof uptime, "%g", std::chrono::duration<double>(now()).count());
  notice(std::string("[SpeechBubbleOutline] state=") + rawText(state) + " trace=" + activeTraceID_ +
         " session=" + std::to_string(outlineSession_.value_or(0)) + " revision=" + std::to_string(outlineRevision_) +
         " uptime=" + uptime + " legacyDots=false");
  if (ready)
    environment_.announcements.post(
        {status, platform::AnnouncementPriority::medium, views_.contentView->identifier()});
}

// Turns service events into outline states. Events count only while listening and before the
// outline is stopped. The first one accepted fixes the session, and events from other sessions are
// then dropped.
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
      // Late events must not undo newer ones: at revision 4, an event with revision 3 is dropped
      // while another with 4 is accepted.
      if (event.revision < outlineRevision_) return;
      outlineRevision_ = event.revision;
      setOutlineState(SpeechBubbleOutlineState::loading, "Listening or refining. Send available text anytime.");
      return;
    case Kind::ended:
      // Once ended, further events are ignored until restoreProcessingOutline lifts the stop.
      outlineStopped_ = true;
      setOutlineState(SpeechBubbleOutlineState::off, "");
      return;
    case Kind::ready:
    case Kind::failed: {
      const bool refined = event.kind == Kind::ready && event.refined;
      // Completion is accepted only from loading, so a second ready event after the first has
      // taken effect changes nothing. A failed event follows the same path but never reads as
      // refined.
      if (event.revision < outlineRevision_ || outlineState_ != SpeechBubbleOutlineState::loading) return;
      outlineRevision_ = event.revision;
      // Words still waiting to be shown are joined with spaces and applied as the final transcript
      // first, so that the check for words below sees them. The text is complete before
      // updateTranscript is called, so that call is free to change the pending list.
      if (pendingTranscriptWords_) {
        std::string text;
        for (const auto& w : *pendingTranscriptWords_) text += (text.empty() ? "" : " ") + w;
        updateTranscript(text, true, false);
      }
      // With no words there is nothing to send, so the outline stays in loading and a later ready
      // event can still complete it.
      if (!words_.empty()) {
        setOutlineState(SpeechBubbleOutlineState::completing, refined ? "Refined. Ready to send." : "Ready to send.");
      }
      return;
    }
  }
}

// Brings the outline back from a given event, lifting an earlier stop and adopting the event's
// session. A ready or failed event goes straight to ready, without the loading and revision checks
// or the completing state. Other kinds take the normal path, where the revision check still holds.
void DevelopmentStreamingBubbleController::restoreProcessingOutline(const SpeechBubbleProcessingEvent& event) {
  using Kind = SpeechBubbleProcessingEvent::Kind;
  if (!outline_ || phase_ != Phase::listening) return;
  outlineStopped_ = false;
  outlineSession_ = event.session;
  if (event.kind == Kind::ready || event.kind == Kind::failed) {
    outlineRevision_ = event.revision;
    const bool refined = event.kind == Kind::ready && event.refined;
    setOutlineState(SpeechBubbleOutlineState::ready, refined ? "Refined. Ready to send." : "Ready to send.");
    return;
  }
  consumeProcessingEvent(event);
}

// ---------------------------------------------------------------------------
// Recovery

void DevelopmentStreamingBubbleController::showRecoveryAttempt(int number, platform::Point anchor) {
  outlineStopped_ = true;
  setOutlineState(SpeechBubbleOutlineState::off, "");
  presentRecovery("Recovering your recording\u2026 " + std::to_string(number) + "/3", anchor, false,
                  "automatic_" + std::to_string(number) + "_of_3", false);
}

// Shows one of three forms. Without actions there is only the spinner; with actions both buttons
// are enabled and the spinner stops; with a retry in flight the spinner runs, Retry is disabled
// and Discard stays enabled.
void DevelopmentStreamingBubbleController::presentRecovery(const std::string& message, platform::Point anchor,
                                                           bool showsActions, const std::string& diagnosticState,
                                                           bool retryInFlight) {
  anchor_ = anchor;
  showSettledWords(message);
  // Must follow showSettledWords, whose reset clears this flag. Set again, it marks the message as
  // text already received, which keeps the first heartbeat from playing.
  didReceiveFirstTranscript_ = true;
  transcriptHistoryExpanded = false;
  recoveryActionsVisible_ = showsActions;
  auto& v = views_;
  v.recoveryActionsContainer->hidden = !showsActions;
  v.recoveryRetryButton->hidden = v.recoveryDiscardButton->hidden = !showsActions;
  v.recoveryRetryButton->enabled = showsActions && !retryInFlight;
  v.recoveryDiscardButton->enabled = showsActions;
  recordSpeechBubbleTimeline();
  const bool spinning = !(showsActions && !retryInFlight);
  v.recoveryProgressIndicator->hidden = !spinning;
  recoveryProgressAnimating_ = spinning;
  if (spinning) {
    v.recoveryProgressIndicator->startAnimation();
  } else {
    v.recoveryProgressIndicator->stopAnimation();
  }
  // Reads recoveryActionsVisible_, so it has to come after that is set; otherwise the panel could
  // go on ignoring clicks meant for the buttons.
  refreshMouseInteractivity();
  phase_ = Phase::recovery;
  v.rowsContainer->hidden = false;
  hideVoiceActivityIndicator();
  // Read before the render, whose arguments depend on whether the panel was already up. The log
  // line asks again to report the outcome.
  const bool visible = v.panel->isVisible();
  render(visible && !showsActions, !visible, "recovery");

  const auto alignment = transcriptAlignment();
  const char* alignmentWord = alignment == platform::TextAlignment::left     ? "left"
                              : alignment == platform::TextAlignment::center ? "center"
                              : alignment == platform::TextAlignment::right  ? "right"
                                                                             : "other";
  // Finds how far the message strays from the middle of the bubble. With the middle at 100 and
  // glyph runs centred at 98 and 103.5, it logs 3.5; with no runs it logs 0.0.
  double maximumDelta = 0;
  const double middle = v.contentView->bounds().center().x;
  for (const auto& glyphs : visibleTranscriptGlyphFrames()) {
    maximumDelta = std::max(maximumDelta, std::abs(glyphs.center().x - middle));
  }
  char delta[64];
  std::snprintf(delta, sizeof delta, "%.1f", maximumDelta);
  notice("[SpeechBubbleRecovery] state=" + diagnosticState + " actionsVisible=" + word(showsActions) +
         " progressAnimating=" + word(recoveryProgressAnimating_) + " alignment=" + alignmentWord +
         " maximumMessageCenterDeltaX=" + delta + " panelVisible=" + word(v.panel->isVisible()));
}

// A text shown whole (history, recovery): no reveal, correction or hand-off
// of the live transcript is left running over it.
void DevelopmentStreamingBubbleController::showSettledWords(const std::string& text) {
  correctionClearTask_.cancel();
  latestWordStabilizationTask_.cancel();
  cancelHandoff();
  pendingLatestWordIndex_.reset();
  pendingTranscriptWords_.reset();
  pendingTranscriptIsFinal_ = false;
  resetVoiceFeedback();
  words_.clear();
  for (const auto piece : platform::whiteSpaceSeparatedPieces(text)) words_.emplace_back(piece);
  correctedIndices_.clear();
}

// Undoes the recovery controls only: the phase, the words and the rendering stay with the caller.
// Mouse handling is refreshed last because it depends on the flag cleared here.
void DevelopmentStreamingBubbleController::resetRecoveryPresentation() {
  recoveryActionsVisible_ = false;
  views_.recoveryActionsContainer->hidden = true;
  views_.recoveryRetryButton->hidden = views_.recoveryDiscardButton->hidden = true;
  views_.recoveryProgressIndicator->hidden = true;
  views_.recoveryRetryButton->enabled = views_.recoveryDiscardButton->enabled = false;
  recoveryProgressAnimating_ = false;
  views_.recoveryProgressIndicator->stopAnimation();
  refreshMouseInteractivity();
}

// ---------------------------------------------------------------------------
// The bubble's state record

void DevelopmentStreamingBubbleController::recordSpeechBubbleTimeline() {
  auto fields = BubbleControlObservation::fields(*views_.panel, *views_.recoveryDiscardButton);
  fields.erase("visible");
  fields["bubbleSurface"] = "speech";
  fields["state"] = rawText(phase_);
  std::string signature;
  for (const auto& [key, value] : fields) signature += (signature.empty() ? "" : " ") + key + "=" + value;
  // The joined fields serve as a fingerprint of the last record, so repeated calls with nothing
  // changed emit nothing.
  if (signature == lastDiagnosticBubbleState_) return;
  lastDiagnosticBubbleState_ = signature;
  // A panel on screen while the phase says hidden is a contradiction, so it goes out under its own
  // event name.
  const bool anomaly = views_.panel->isVisible() && phase_ == Phase::hidden;
  DiagnosticTimeline::emit(anomaly ? "bubble_anomaly" : "bubble_state", "OnboardingBubble", fields,
                           Diagnostics::shared().activeWorkflowID(), DiagnosticHistorySink::shared());
}

}  // namespace rz
