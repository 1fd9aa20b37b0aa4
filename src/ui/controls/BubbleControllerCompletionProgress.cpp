// The control bubble's completion progress: the progress a finishing
// dictation shows, its time-out and error line, and its dismissal once the
// paste's outcome is visible.

#include "ui/controls/BubbleController.h"

#include <algorithm>
#include <chrono>

#include "foundation/Diagnostics.h"
#include "platform/controls.h"
#include "platform/main_loop.h"
#include "ui/bubble/DevelopmentGlassTone.h"
#include "ui/bubble/DevelopmentListeningIndicators.h"
#include "ui/controls/ControlBubbleLogText.h"
#include "ui/controls/CorrectionUndoButton.h"
#include "ui/controls/HoverTrackingButton.h"
#include "ui/controls/ToolbarGlassMotion.h"

namespace rz {

using platform::Point;
using platform::Rect;
using S = BubbleActivityState;
using control_bubble_log::boolText;
using control_bubble_log::notice;
using control_bubble_log::whole;

// These strings end up in the log's stage field. The return after the switch covers a value
// outside the enumerators.
const char* rawText(CompletionProgressVisibleOutcome outcome) {
  switch (outcome) {
    case CompletionProgressVisibleOutcome::pasteConfirmed: return "paste_confirmed";
    case CompletionProgressVisibleOutcome::submissionDispatched: return "submission_dispatched";
    case CompletionProgressVisibleOutcome::submissionObserved: return "submission_observed";
  }
  return "paste_confirmed";
}

// --- Completion progress ------------------------------------------------------------

void BubbleController::beginCompletionProgress(DevelopmentBubbleCompletionAction action) {
  // Only a recording the user sees can be finished from the bubble; a
  // cancel or a close into the history has nothing to wait for.
  if (!panel_->isVisible() || activityState_ != S::recording) return;
  if (action != DevelopmentBubbleCompletionAction::done && action != DevelopmentBubbleCompletionAction::send) return;
  // A Send still moving into place is anchored where it will land.
  const Rect send = settledToolbarFrame(*views_.sendButtonSurface);
  // Surface frames are relative to the panel, so the panel's origin is added to get screen
  // coordinates: a Send at (120, 8) in a panel at (500, 40) gives (620, 48). Done, or a hidden
  // Send, uses the dictation anchor instead.
  const Rect anchor = action == DevelopmentBubbleCompletionAction::send && !views_.sendButtonSurface->hidden
                          ? Rect{{send.origin.x + panel_->frame.origin.x, send.origin.y + panel_->frame.origin.y},
                                 send.size}
                          : dictationAnchorFrame();
  progress_ = action;
  progressAnchor_ = anchor.center();
  progressStartedAt_ = scheduler_.clock().uptime();
  // An earlier timer is disarmed first, so at most one time-out can act on the progress.
  cancelCompletionTimeout();
  // Each arming gets its own flag, which the scheduled task shares. The task is not removed from
  // the scheduler when cancelled; it still fires but finds its flag false, or another flag in its
  // place, and returns.
  auto armed = std::make_shared<bool>(true);
  timeoutAlive_ = armed;
  // The weak pointer expires with the bubble, so a task that fires later returns before it touches
  // any member.
  std::weak_ptr<bool> alive = alive_;
  scheduler_.schedule(completionTimeout_, mainThread_, [this, alive, armed] {
    if (!alive.lock() || !*armed || timeoutAlive_ != armed) return;
    timeoutAlive_.reset();
    // Kind and elapsed time are copied out now, because stopCompletionProgress resets both fields
    // before the log line is written.
    const auto action = progress_.value_or(DevelopmentBubbleCompletionAction::done);
    const auto started = progressStartedAt_.value_or(scheduler_.clock().uptime());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.clock().uptime() - started).count();
    setActivityState(S::idle);
    stopCompletionProgress();
    // The owner is called after the progress has been cleared. The description in the log line is
    // taken after that call, so it includes whatever the owner changed.
    if (onCompletionTimeout) onCompletionTimeout();
    Diagnostics::shared().record(std::string("[CompletionProgress] action=timed_out kind=") + rawText(action) +
                                     " elapsedMilliseconds=" + std::to_string(elapsed) + " " +
                                     presentationDiagnosticDescription(),
                                 DiagnosticLevel::error);
  });
  // With the progress held, the finishing state keeps it and starts the dots.
  setActivityState(S::finishing);
  panel_->orderFrontRegardless();
  panel_->noteDisplayChange();
  // Dereferencing the anchor relies on the change to finishing having left the progress held.
  const Point centre = *progressAnchor_;
  notice(std::string("[CompletionProgress] action=began kind=") + rawText(action) + " anchorX=" + whole(centre.x) +
         " anchorY=" + whole(centre.y) + " " + presentationDiagnosticDescription());
}

void BubbleController::dismissCompletionProgressAfterVisibleOutcome(CompletionProgressVisibleOutcome outcome,
                                                                    const std::string&) {
  // The time-out is disarmed even when the next check returns early, so a visible outcome is never
  // followed by a time-out error from the same completion.
  cancelCompletionTimeout();
  if (activityState_ != S::finishing || !progress_) return;
  // A missing start time is logged as -1, which cannot be mistaken for a real duration.
  const long long elapsed =
      progressStartedAt_ ? std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.clock().uptime() -
                                                                                  *progressStartedAt_)
                               .count()
                         : -1;
  orderOut();
  recordBubbleTimeline();
  // The action is copied before stopCompletionProgress resets it, since the log line still needs
  // it.
  const auto action = *progress_;
  stopCompletionProgress();
  // The activity state is still finishing here, but with no action held the appearance pass picks
  // the plain ellipsis and leaves the dots stopped.
  updateAppearance();
  notice(std::string("[CompletionProgress] action=dismissed kind=") + rawText(action) + " stage=" +
         rawText(outcome) + " elapsedMilliseconds=" + std::to_string(elapsed) + " backgroundSettlementContinues=" +
         boolText(outcome == CompletionProgressVisibleOutcome::submissionDispatched) + " " +
         presentationDiagnosticDescription());
}

void BubbleController::hideWhileCompletedActionSettles() {
  if (activityState_ != S::finishing) return;
  // Without held progress there is nothing to show during the paste, so any motion and pending
  // entrance are dropped and the panel goes. With progress held the panel stays up until a visible
  // outcome or the time-out ends it.
  if (!progress_) {
    motion_->cancel();
    motion_->pendingEntrance = false;
    orderOut();
    recordBubbleTimeline();
    return;
  }
  notice(std::string("[CompletionProgress] action=retained stage=paste_dispatch kind=") + rawText(*progress_) +
         " visible=" + boolText(panel_->isVisible()));
}

void BubbleController::cancelCompletionTimeout() {
  // The flag must be set false before the pointer is released, because the scheduled task holds
  // its own reference to it.
  if (timeoutAlive_) *timeoutAlive_ = false;
  timeoutAlive_.reset();
}

// Ends the animation and clears the three progress fields together, so none outlives the others.
// It leaves the time-out alone: the dismissal cancels it beforehand, and the time-out task has
// already released its own flag.
void BubbleController::stopCompletionProgress() {
  stopCompletionProgressAnimation();
  progress_.reset();
  progressAnchor_.reset();
  progressStartedAt_.reset();
}

// --- The dots ---------------------------------------------------------------------

namespace {

constexpr double kDotCornerRadius = 5.25;  // half the largest diameter
// The three diameters and their two 7-point gaps.
constexpr double kDotRowWidth = 8.7 + 10.5 + 9.5 + 14;
// Three phases at 132 ms each make one full round in 396 ms.
constexpr auto kDotStep = std::chrono::milliseconds(132);

}  // namespace

void BubbleController::configureCompletionProgressView() {
  auto& v = views_;
  v.completionProgressView = platform::View::make({}, "completionProgress");
  v.completionProgressView->hidden = true;
  v.completionProgressView->isAccessibilityElement = true;
  v.completionProgressView->accessibilityRole = "AXProgressIndicator";
  v.completionProgressView->accessibilityLabel = "Finishing transcription";
  // As a child of the primary button, the view is hidden along with it.
  v.button->addSubview(v.completionProgressView);
  while (v.completionProgressDots.size() < 3) {
    auto dot = platform::View::make({}, "completionProgressDot");
    dot->cornerRadius = kDotCornerRadius;
    dot->shadow.opacity = 0.52;
    dot->shadow.radius = 4;
    dot->shadow.offset = {0, 0};
    dot->hidden = true;
    v.completionProgressView->addSubview(dot);
    v.completionProgressDots.push_back(dot);
  }
  // No backdrop tone is known yet, so an automatic colour starts out white.
  applyCompletionProgressForeground(std::nullopt);
}

void BubbleController::applyCompletionProgressForeground(std::optional<DevelopmentGlassBackdropTone> tone) {
  // An automatic colour takes white until the backdrop's tone is known.
  const auto configured = configuration_.actionForegroundColor;
  // Black is used when configured, or when the colour is automatic and the backdrop is light. A
  // configured white stays white on a light backdrop, and automatic on a dark one is white too.
  const bool black = configured == DevelopmentActionForegroundColor::black ||
                     (configured == DevelopmentActionForegroundColor::automatic &&
                      tone == DevelopmentGlassBackdropTone::light);
  const auto colour = black ? platform::Color::black() : platform::Color::white();
  for (const auto& dot : views_.completionProgressDots) {
    dot->backgroundColor = colour;
    dot->shadow.color = colour;
  }
}

void BubbleController::startCompletionProgressAnimation() {
  auto& view = *views_.completionProgressView;
  view.hidden = false;
  view.accessibilityLabel = progress_ == DevelopmentBubbleCompletionAction::send
                                ? "Finishing and sending transcription"
                                : "Finishing and adding transcription";
  progressPhase_ = 0;
  layoutCompletionProgressDots();
  // A restart while the dots are running resets the phase and label but adds no second chain of
  // steps, which would advance the phase twice per interval.
  if (progressAnimating_) return;
  progressAnimating_ = true;
  scheduleCompletionProgressStep(progressAnimationGeneration_);
}

// Each step schedules the next and carries the generation it started with. Stopping raises the
// counter, so a step pending from generation 4 returns once the counter is 5, even if a new
// animation has begun meanwhile.
void BubbleController::scheduleCompletionProgressStep(uint64_t generation) {
  std::weak_ptr<bool> alive = alive_;
  scheduler_.schedule(
      kDotStep, mainThread_,
      [this, alive, generation] {
        if (!alive.lock() || generation != progressAnimationGeneration_) return;
        // The steps end by themselves once the completion is over.
        if (activityState_ != S::finishing || !progress_) return;
        // The phase cycles through 0, 1, 2 and back to 0.
        progressPhase_ = (progressPhase_ + 1) % 3;
        layoutCompletionProgressDots();
        scheduleCompletionProgressStep(generation);
      },
      platform::TimerClock::continuous);
}

void BubbleController::stopCompletionProgressAnimation() {
  ++progressAnimationGeneration_;
  progressAnimating_ = false;
  // The counter and flag are updated first, so stopping also works before the progress view has
  // been created.
  if (!views_.completionProgressView) return;
  views_.completionProgressView->hidden = true;
  for (const auto& dot : views_.completionProgressDots) {
    dot->removeAllAnimations();
    dot->alpha = 1;
    dot->hidden = true;
  }
}

void BubbleController::layoutCompletionProgressDots() {
  auto& v = views_;
  v.completionProgressView->frame = v.button->bounds();
  const auto size = v.completionProgressView->frame.size;
  const auto frames = DevelopmentBalancedPulsePolicy::frames(progressPhase_, size.height);
  // Centres the 42.7-point row: a 52-point button gives an offset of 4.65. In a button narrower
  // than the row the offset stays 0 and the row begins at the left edge.
  const double offset = std::max(0.0, (size.width - kDotRowWidth) / 2);
  for (std::size_t i = 0; i < v.completionProgressDots.size() && i < frames.size(); ++i) {
    auto& dot = *v.completionProgressDots[i];
    auto frame = frames[i];
    frame.origin.x += offset;
    dot.frame = frame;
    dot.cornerRadius = kDotCornerRadius;
    dot.shadow.radius = 4;
    // Wider dots are more opaque: a width of 8.5 gives 0.74, and 10.5 gives 0.98.
    dot.alpha = 0.74 + 0.12 * (frame.size.width - 8.5);
    dot.hidden = false;
  }
  v.completionProgressView->setNeedsDisplay();
}

// The frames are in the progress view's coordinates. The list is empty while the view is missing
// or hidden.
std::vector<platform::Rect> BubbleController::completionProgressDotFramesForTesting() const {
  std::vector<platform::Rect> frames;
  if (!views_.completionProgressView || views_.completionProgressView->hidden) return frames;
  for (const auto& dot : views_.completionProgressDots)
    if (!dot->hidden) frames.push_back(dot->frame);
  return frames;
}

}  // namespace rz
