// The speech bubble's recovery presentation: the message that takes the
// transcript's place while a recording is recovered, its Retry and Discard
// actions and progress, the settled words it shows, and the bubble's state
// record on the timeline.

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

namespace {

void notice(const std::string& line) {
  Diagnostics::shared().recordWithRemoteReceipt(line, DiagnosticLevel::notice);
}

const char* word(bool value) { return value ? "true" : "false"; }

}  // namespace

// ---------------------------------------------------------------------------
// Recovery

void DevelopmentStreamingBubbleController::showRecoveryAttempt(int number, platform::Point anchor) {
  // An automatic attempt offers no buttons, so the progress indicator runs. The total of 3 is
  // fixed in both texts and the number is not checked: 2 gives "2/3" on screen and
  // "automatic_2_of_3" in the log.
  outlineProgress_->stop();
  presentRecovery("Recovering your recording\u2026 " + std::to_string(number) + "/3", anchor, false,
                  "automatic_" + std::to_string(number) + "_of_3", false);
}

// Serves three situations. Without actions, only message and spinner show. With actions and no
// retry running, both buttons work and the spinner is off. With a retry in flight, the buttons
// stay visible, Retry is disabled, Discard still works and the spinner turns.
void DevelopmentStreamingBubbleController::presentRecovery(const std::string& message, platform::Point anchor,
                                                           bool showsActions, const std::string& diagnosticState,
                                                           bool retryInFlight) {
  anchor_ = anchor;
  showSettledWords(message, true);
  transcriptHistoryExpanded = false;
  recoveryActionsVisible_ = showsActions;
  auto& v = views_;
  v.recoveryActionsContainer->hidden = !showsActions;
  v.recoveryRetryButton->hidden = v.recoveryDiscardButton->hidden = !showsActions;
  v.recoveryRetryButton->enabled = showsActions && !retryInFlight;
  v.recoveryDiscardButton->enabled = showsActions;
  // Reads the panel and the Discard button, so it comes after the buttons are set. The phase is
  // still the previous one at this point.
  recordSpeechBubbleTimeline();
  const bool spinning = !(showsActions && !retryInFlight);
  v.recoveryProgressIndicator->hidden = !spinning;
  recoveryProgressAnimating_ = spinning;
  if (spinning) {
    v.recoveryProgressIndicator->startAnimation();
  } else {
    v.recoveryProgressIndicator->stopAnimation();
  }
  refreshMouseInteractivity();
  phase_ = Phase::recovery;
  v.rowsContainer->hidden = false;
  indicators_->hideVoiceActivityIndicator();
  // Sampled before render, because both flags passed to it depend on whether the panel was already
  // on screen. The log line further down asks the panel again, to report the state after
  // rendering.
  const bool visible = v.panel->isVisible();
  render(visible && !showsActions, !visible, "recovery");

  const char* alignmentWord = transcriptAlignmentWord(transcriptAlignment());
  // Measures how far the message sits from the middle, for the log only. With the middle at 150
  // and row centres at 147.5 and 151 the result is 2.5; without rows it stays 0.
  double maximumDelta = 0;
  const double middle = v.contentView->bounds().center().x;
  for (const auto& glyphs : rows_->glyphFrames()) {
    maximumDelta = std::max(maximumDelta, std::abs(glyphs.center().x - middle));
  }
  char delta[64];
  std::snprintf(delta, sizeof delta, "%.1f", maximumDelta);
  notice("[SpeechBubbleRecovery] state=" + diagnosticState + " actionsVisible=" + word(showsActions) +
         " progressAnimating=" + word(recoveryProgressAnimating_) + " alignment=" + alignmentWord +
         " maximumMessageCenterDeltaX=" + delta + " panelVisible=" + word(v.panel->isVisible()));
}

// No reveal, correction or hand-off of the live transcript is left running
// over the text, and the listening indicator goes back to quiet.
void DevelopmentStreamingBubbleController::showSettledWords(const std::string& text, bool asFirstTranscript) {
  // The message is split at white space like a transcript, so "Recovering your recording… 1/3" is
  // shown as four words.
  std::vector<std::string> words;
  for (const auto piece : platform::whiteSpaceSeparatedPieces(text)) words.emplace_back(piece);
  reveal_->showWhole(std::move(words), asFirstTranscript);
  indicators_->resetVoiceFeedback();
}

// Undoes the buttons, the spinner and their flags. The phase, the anchor and the words on show are
// left as they are, and nothing is rendered here.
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
  // Dropped before the signature is built, so this field neither appears in the record nor causes
  // a new one.
  fields.erase("visible");
  fields["bubbleSurface"] = "speech";
  fields["state"] = rawText(phase_);
  std::string signature;
  for (const auto& [key, value] : fields) signature += (signature.empty() ? "" : " ") + key + "=" + value;
  // Repeated calls with unchanged fields emit nothing, which lets callers record freely after any
  // step.
  if (signature == reported_.bubbleState) return;
  reported_.bubbleState = signature;
  // A panel on screen while the phase says hidden is a contradiction, so it is recorded under an
  // event name of its own.
  const bool anomaly = views_.panel->isVisible() && phase_ == Phase::hidden;
  DiagnosticTimeline::emit(anomaly ? "bubble_anomaly" : "bubble_state", "OnboardingBubble", fields,
                           Diagnostics::shared().activeWorkflowID(), DiagnosticHistorySink::shared());
}

}  // namespace rz
