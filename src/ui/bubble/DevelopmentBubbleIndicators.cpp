/*
 * Turns microphone levels into what the bubble shows and logs while it listens. consumeAudioLevel
 * feeds the live dot and then, during a live recording, the voice detector, whose transitions move
 * the feedback state from quiet to hearing to heard until the first words arrive. Each state
 * change hides or prepares the indicator before the host renders again. Session state is split:
 * resetSession clears the dot and levels, resetVoiceFeedback the detector and start time, and
 * beginSession stamps the new start, so it has to come after resetVoiceFeedback.
 */
#include "ui/bubble/DevelopmentBubbleIndicators.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "foundation/Diagnostics.h"
#include "platform/text.h"
#include "ui/bubble/DevelopmentTranscriptLayout.h"

namespace rz {

using Bucket = DevelopmentAudioLevelResponse::Bucket;
using VoiceFeedbackState = DevelopmentBubbleIndicators::VoiceFeedbackState;

namespace {

void notice(const std::string& line) {
  Diagnostics::shared().recordWithRemoteReceipt(line, DiagnosticLevel::notice);
}

const char* word(bool value) { return value ? "true" : "false"; }

const char* stateWord(VoiceFeedbackState state) {
  return state == VoiceFeedbackState::quiet ? "quiet" : state == VoiceFeedbackState::hearing ? "hearing" : "heard";
}

const char* styleWord(DevelopmentSpeechIndicatorStyle style) {
  return style == DevelopmentSpeechIndicatorStyle::rollingLetters ? "rollingLetters" : "balancedPulse";
}

// The run of three pulse dots: 8.7 + 10.5 + 9.5 points and two 7-point gaps.
constexpr double kBalancedPulseRunWidth = 42.7;

}  // namespace

DevelopmentBubbleIndicators::DevelopmentBubbleIndicators(DevelopmentBubbleIndicatorsHost& host, Environment environment,
                                                         const DevelopmentStreamingBubbleViews& views,
                                                         const DevelopmentStreamingBubbleLabConfiguration& configuration,
                                                         DevelopmentBubbleGlass& glass, bool hasOutline)
    : host_(host),
      display_(environment.display),
      views_(views),
      configuration_(configuration),
      glass_(glass),
      hasOutline_(hasOutline),
      heartbeatStrength_(configuration.listeningHeartbeatStrength),
      // The detector takes the configured threshold only when it is finite,
      // above 0.1 and at most 1.
      voiceActivityDetector_(configuration.voiceActivityThreshold),
      timers_(environment.scheduler, environment.runner) {}

// The heartbeat strength is copied here, so a setting changed in mid-session takes effect with the
// next one. The start time is the base for the elapsed milliseconds in the voice activity log.
void DevelopmentBubbleIndicators::beginSession() {
  heartbeatStrength_ = configuration_.listeningHeartbeatStrength;
  listeningBeganAt_ = timers_.now();
}

// The mode is written straight to the dot, so unlike setLiveTranscriptionMode this logs nothing.
// Emptying both buckets makes the next consumed level log again, since an empty optional differs
// from any bucket.
void DevelopmentBubbleIndicators::resetSession() {
  auto& dot = *views_.liveStatusView;
  dot.transcriptionMode = DictationLiveTranscriptionMode::streaming;
  dot.applyTranscriptionModeColor();
  dot.setAudioLevel(0, false);
  dot.setLive(false);
  balancedPulsePhase_ = 0;
  lastAudioLevel_ = 0;
  lastAudioBucket_.reset();
  lastPulseResponseBucket_.reset();
}

// ---------------------------------------------------------------------------
// Audio level and voice activity

void DevelopmentBubbleIndicators::consumeAudioLevel(double level) {
  if (!host_.showsTranscript()) return;
  // The finite test has to come first, because std::clamp would hand a NaN straight back. A level
  // of 1.4 becomes 1, and an infinite one becomes 0 rather than 1.
  lastAudioLevel_ = std::isfinite(level) ? std::clamp(level, 0.0, 1.0) : 0.0;
  auto& dot = *views_.liveStatusView;
  dot.setAudioLevel(lastAudioLevel_, dot.isLive());
  const int percent = configuration_.waveformSensitivityPercent;
  const auto bucket = DevelopmentAudioLevelResponse::bucket(lastAudioLevel_);
  // The raw level and the level after sensitivity are bucketed separately, so a changed
  // sensitivity can cause a log line even when the microphone level has not moved.
  const auto response =
      DevelopmentAudioLevelResponse::bucket(DevelopmentAudioLevelResponse::amplifiedLevel(lastAudioLevel_, percent));
  // A steady voice logs only when it crosses a bucket boundary.
  if (lastAudioBucket_ != bucket || lastPulseResponseBucket_ != response) {
    lastAudioBucket_ = bucket;
    lastPulseResponseBucket_ = response;
    notice("[DevelopmentRedPulseAudio] trace=" + host_.traceID() + " bucket=" + DevelopmentAudioLevelResponse::rawText(bucket) +
           " responseBucket=" + DevelopmentAudioLevelResponse::rawText(response) +
           " sensitivityPercent=" + std::to_string(percent) + " source=microphone_rms result=rendered");
  }
  if (!host_.showsLiveRecording()) return;
  // Once words have arrived, the detector still runs and its transitions are still logged, but
  // they no longer change the feedback state and are reported as quiet.
  const bool firstWords = host_.hasFirstTranscript();
  switch (voiceActivityDetector_.observe(lastAudioLevel_)) {
    case LocalVoiceActivityDetector::Transition::started:
      if (!firstWords) {
        setVoiceFeedbackState(VoiceFeedbackState::hearing);
        recordVoiceActivity("started", VoiceFeedbackState::hearing);
      } else {
        recordVoiceActivity("started", VoiceFeedbackState::quiet);
      }
      break;
    case LocalVoiceActivityDetector::Transition::ended:
      // The state can be quiet here although the detector was active, for instance after a direct
      // call to setVoiceFeedbackState. Such an ending is logged without jumping to heard, which is
      // reached from hearing.
      if (firstWords || voiceFeedbackState_ == VoiceFeedbackState::quiet) {
        recordVoiceActivity("ended", VoiceFeedbackState::quiet);
      } else {
        setVoiceFeedbackState(VoiceFeedbackState::heard);
        recordVoiceActivity("ended", voiceFeedbackState_);
      }
      break;
    case LocalVoiceActivityDetector::Transition::none: break;
  }
  // Runs for each level taken during a live recording, whether or not the detector reported a
  // transition.
  glass_.applyGlassAppearance();
}

// Setting the current state again does nothing, which also stops a host that repeats it from
// inside voiceFeedbackChanged from looping.
void DevelopmentBubbleIndicators::setVoiceFeedbackState(VoiceFeedbackState state) {
  if (state == voiceFeedbackState_) return;
  voiceFeedbackState_ = state;
  if (state != VoiceFeedbackState::quiet && !host_.hasFirstTranscript()) startListeningGlyphAnimation();
  if (state == VoiceFeedbackState::quiet) {
    voiceActivityAnimationTask_.cancel();
    voiceActivityAnimationTask_ = {};
    hideVoiceActivityIndicator();
  }
  // The new state is stored and the indicator updated before this call, so the host renders from
  // settled values. The log line comes after it so that visibility and revision describe the
  // finished render.
  host_.voiceFeedbackChanged();
  notice(std::string("[DevelopmentVoiceIndicator] phase=rendered state=") + stateWord(state) + " trace=" + host_.traceID() +
         " visible=" + word(!views_.voiceActivityGlyphContainer->hidden) +
         " renderRevision=" + std::to_string(host_.renderRevision()) +
         " transcriptWords=" + std::to_string(host_.shownWordCount()));
}

void DevelopmentBubbleIndicators::recordVoiceActivity(const char* phase, VoiceFeedbackState indicatorState) {
  char threshold[32];
  std::snprintf(threshold, sizeof threshold, "%.2f", voiceActivityDetector_.attackThreshold());
  // Without a start time, as between resetVoiceFeedback and the next beginSession, the elapsed
  // time is logged as 0.
  const int64_t elapsed =
      listeningBeganAt_ ? DevelopmentBubbleTimers::elapsedMilliseconds(*listeningBeganAt_, timers_.now()) : 0;
  notice(std::string("[LocalVoiceActivity] phase=") + phase + " trace=" + host_.traceID() +
         " elapsedSinceListeningMs=" + std::to_string(elapsed) + " attackThreshold=" + threshold +
         " attackSamples=" + std::to_string(LocalVoiceActivityDetector::kAttackSamples) +
         " releaseSamples=" + std::to_string(LocalVoiceActivityDetector::kReleaseSamples) +
         " indicatorState=" + stateWord(indicatorState) + " indicatorStyle=" + styleWord(configuration_.speechIndicatorStyle) +
         " indicatorVisible=" + word(!views_.voiceActivityGlyphContainer->hidden) +
         " transcriptWords=" + std::to_string(host_.shownWordCount()));
}

// Sets the state directly instead of through setVoiceFeedbackState, so the host is not asked to
// render and no state line is logged. A caller that needs a new render has to ask for it.
void DevelopmentBubbleIndicators::resetVoiceFeedback() {
  voiceActivityAnimationTask_.cancel();
  voiceActivityAnimationTask_ = {};
  voiceActivityDetector_.reset();
  listeningBeganAt_.reset();
  targetWord_.reset();
  voiceFeedbackState_ = VoiceFeedbackState::quiet;
  hideVoiceActivityIndicator();
  glass_.applyGlassAppearance();
}

// Hides the indicator but leaves the feedback state and the detector as they are;
// resetVoiceFeedback is the call that clears those.
void DevelopmentBubbleIndicators::stopForTranscript() {
  targetWord_.reset();
  hideVoiceActivityIndicator();
  glass_.applyGlassAppearance();
}

// Text and alpha are restored along with hiding, so nothing half faded or left over from an
// earlier word appears when a view is next shown.
void DevelopmentBubbleIndicators::hideVoiceActivityIndicator() {
  views_.voiceActivityGlyphContainer->hidden = true;
  for (const auto& label : views_.voiceActivityGlyphLabels) {
    label->text.clear();
    label->alpha = 1;
    label->hidden = true;
  }
  for (const auto& dot : views_.voiceActivityDots) {
    dot->alpha = 1;
    dot->hidden = true;
  }
  views_.voiceActivityGlyphContainer->setNeedsDisplay();
}

// The outline stands in for the listening indicator: with one attached (as
// the helper always builds the bubble) the indicator stays hidden.
void DevelopmentBubbleIndicators::startListeningGlyphAnimation() {
  if (hasOutline_) hideVoiceActivityIndicator();
}

// Both steps read the container's current size, so the container must have its frame before this
// is called.
void DevelopmentBubbleIndicators::layoutIndicatorContent() {
  layoutVoiceActivityGlyphLabelFrames();
  if (!views_.voiceActivityDots.empty()) applyBalancedPulseFrame(balancedPulsePhase_, false);
}

// Places one label per glyph. The text being shaped decides the origins: the target word if there
// is one, otherwise the visible labels joined in order. The font size is held to at least 0.1 so
// that the measurements never work with zero or less.
void DevelopmentBubbleIndicators::layoutVoiceActivityGlyphLabelFrames() {
  const double fontSize = std::max<double>(configuration_.transcriptFontSize, 0.1);
  const auto font = platform::Font::system(fontSize, platform::FontWeight::semibold);
  const double cell = DevelopmentSpeechIndicatorPolicy::glyphCellWidth(fontSize);
  const auto& labels = views_.voiceActivityGlyphLabels;
  std::string text;
  if (targetWord_) {
    text = *targetWord_;
  } else {
    for (const auto& label : labels) {
      if (!label->hidden) text += label->text;
    }
  }
  std::vector<double> origins;
  double offset = 0;
  const auto& container = *views_.voiceActivityGlyphContainer;
  if (!text.empty()) {
    origins = DevelopmentSpeechIndicatorPolicy::glyphOrigins(text, fontSize);
    // Text that is not left aligned is pushed to the right edge: a container 200 wide with text 60
    // wide gives offset 140. Text wider than the container starts at 0 instead of going negative.
    if (host_.transcriptAlignment() != platform::TextAlignment::left) {
      offset = std::max(0.0, container.frame.size.width - DevelopmentTranscriptAppearance::measuredWidth(text, fontSize));
    }
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto& label = *labels[i];
    label.font = font;
    label.textColor = platform::labelColor(container.effectiveAppearance());
    // Labels beyond the measured glyphs fall back to an even grid, so with a cell of 9 and no text
    // the third label sits at 18.
    const double x = offset + (i < origins.size() ? origins[i] : cell * static_cast<double>(i));
    // Each label reaches 3 points past the container's right edge: at x 150 in a width of 200 it
    // is 53 wide. The lower bound keeps a label that starts further out from getting a negative
    // width.
    label.frame = {{x, 0}, {std::max(0.0, container.frame.size.width - x + 3), container.frame.size.height}};
  }
}

// Follows the alignment of completed lines, not the host's transcript alignment used for the
// labels. When that is not left, a container 200 wide puts the run at 157.3; one narrower than the
// run gives 0.
double DevelopmentBubbleIndicators::balancedPulseRunOriginX() const {
  if (configuration_.transcriptCompletedLineAlignment == DevelopmentTranscriptCompletedLineAlignment::left) return 0;
  return std::max(0.0, views_.voiceActivityGlyphContainer->frame.size.width - kBalancedPulseRunWidth);
}

void DevelopmentBubbleIndicators::applyBalancedPulseFrame(int phase, bool) {
  const auto& dots = views_.voiceActivityDots;
  // The loop below indexes three dots and three frames, so any other number of dots is left
  // untouched.
  if (dots.size() != 3) return;
  const auto frames =
      DevelopmentBalancedPulsePolicy::frames(phase, views_.voiceActivityGlyphContainer->frame.size.height);
  const double x = balancedPulseRunOriginX();
  for (std::size_t i = 0; i < 3; ++i) {
    auto frame = frames[i];
    // The policy's frames do not know the container's width, so the run's origin is added to each.
    // Half the width as corner radius keeps a dot round as its size changes.
    frame.origin.x += x;
    dots[i]->frame = frame;
    dots[i]->cornerRadius = frame.size.width / 2;
  }
}

void DevelopmentBubbleIndicators::setLiveTranscriptionMode(DictationLiveTranscriptionMode mode) {
  auto& dot = *views_.liveStatusView;
  if (mode == dot.transcriptionMode) return;
  dot.transcriptionMode = mode;
  dot.applyTranscriptionModeColor();
  // A shown panel is not enough: the dot must also sit in a view and a window with no hidden
  // ancestor, or the change is logged as not visible.
  const bool visible = views_.panel->isVisible() && dot.superview() && dot.window() && !dot.isHiddenOrHasHiddenAncestor();
  notice(std::string("[SpeechBubbleTranscriptionStatus] trace=") + host_.traceID() + " mode=" + rawText(mode) +
         " dotColor=" + (mode == DictationLiveTranscriptionMode::streaming ? "red" : "blue") +
         " visible=" + word(visible));
}

// The live dot: live and shown while listening (or showing history) on a
// visible bubble whose outline is not showing its ready check; it plays its
// first heartbeat once per live period, in silence, before the first words.
void DevelopmentBubbleIndicators::showLivePulseIfNeeded(bool playsInitialHeartbeat) {
  auto& dot = *views_.liveStatusView;
  // Leaving by this path also ends the live period, since the dot is set not live rather than
  // merely left alone.
  if (!views_.outlineReadyImage->hidden || !views_.panel->isVisible() || !host_.showsTranscript()) {
    dot.setLive(false);
    return;
  }
  // A percentage that is not one of the offered options is ignored, and the dot keeps the
  // sensitivity it had.
  if (DevelopmentAudioLevelResponse::isSensitivityOption(configuration_.waveformSensitivityPercent)) {
    dot.sensitivityPercent = configuration_.waveformSensitivityPercent;
    dot.applyAudioResponse(false);
  }
  // The last known level goes in before the dot turns live, so it does not start from a stale one.
  dot.setAudioLevel(lastAudioLevel_, false);
  dot.setLive(true);
  if (!playsInitialHeartbeat || host_.hasFirstTranscript()) return;
  // The dot itself decides whether a heartbeat is still due and answers notApplicable if not, so
  // this method can be called repeatedly. The strength is the one copied at the start of the
  // session.
  const auto result = dot.playInitialHeartbeatIfNeeded(heartbeatStrength_, display_.reduceMotion());
  using Outcome = DevelopmentListeningHeartbeatStartResult::Outcome;
  if (result.outcome == Outcome::notApplicable) return;
  const auto strength = result.strength;
  const std::string trace = host_.traceID();
  if (result.outcome == Outcome::skipped) {
    notice("[DevelopmentListeningHeartbeat] phase=skipped trace=" + trace + " strength=" + rawText(strength) +
           " reason=reduce_motion result=static");
    return;
  }
  char scales[64];
  std::snprintf(scales, sizeof scales, " firstScale=%.2f secondScale=%.2f", result.scales[1], result.scales[3]);
  notice("[DevelopmentListeningHeartbeat] phase=started trace=" + trace + " beats=2 durationMs=720 strength=" +
         rawText(strength) + scales + " result=animated");
  heartbeatCompletionTask_.cancel();
  // 820 ms leaves 100 ms after the 720 ms animation before the dot is inspected. Cancelling the
  // previous task first keeps a single check pending, and the trace is captured by value so that
  // it can be compared with the host's current one.
  heartbeatCompletionTask_ = timers_.after(820, [this, trace, strength] {
    if (host_.traceID() != trace) return;  // a new dictation began
    auto& layer = *views_.liveStatusView->dotLayer();
    layer.removeAnimation(DevelopmentListeningHeartbeatPolicy::kAnimationKey);
    layer.removeAnimation(DevelopmentListeningHeartbeatPolicy::kShadowAnimationKey);
    // Asked after both removals, so true means that an animation is still attached under that key
    // in spite of them.
    const bool running = layer.animation(DevelopmentListeningHeartbeatPolicy::kAnimationKey) != nullptr;
    const double diameter = layer.frame.size.width;
    // Within 0.01 of 8 points the dot counts as resting, so 8.005 is resting, while 9.2 is
    // reported as audio_owned with a rounded diameter of 9.
    const char* outcome = running ? "residual_animation" : std::abs(diameter - 8) <= 0.01 ? "resting" : "audio_owned";
    notice("[DevelopmentListeningHeartbeat] phase=settled trace=" + trace + " strength=" + rawText(strength) +
           " animationRunning=" + word(running) + " diameter=" + std::to_string(std::lround(diameter)) +
           " result=" + outcome);
    // Kept as the last statement, so no captured value is read after the handle has been replaced.
    heartbeatCompletionTask_ = {};
  });
}

}  // namespace rz
