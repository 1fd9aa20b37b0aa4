/*
 * Follows a dictation from the moment the user finishes it until its result is visible or a
 * timeout gives up, and shows three pulsing dots meanwhile. beginCompletionProgress stores the
 * action, anchor and start time and arms the timeout; a visible outcome or the timeout then clears
 * them through stop. The dots run as a chain of scheduled steps, each arranging the next. Late
 * callbacks are recognised by shared flags and a generation number, since a scheduled task is not
 * withdrawn here. configureView must run before the animation starts.
 */
#include "ui/controls/ControlBubbleCompletionProgress.h"

#include <algorithm>
#include <chrono>

#include "foundation/Diagnostics.h"
#include "ui/bubble/DevelopmentGlassTone.h"
#include "ui/bubble/DevelopmentListeningIndicators.h"
#include "ui/controls/ControlBubbleLogText.h"

namespace rz {

using platform::Point;
using platform::Rect;
using control_bubble_log::boolText;
using control_bubble_log::notice;
using control_bubble_log::whole;

namespace {

constexpr double kDotCornerRadius = 5.25;  // half the largest diameter
// The three diameters and their two 7-point gaps.
constexpr double kDotRowWidth = 8.7 + 10.5 + 9.5 + 14;
// A full round of three phases takes 396 milliseconds.
constexpr auto kDotStep = std::chrono::milliseconds(132);

}  // namespace

const char* rawText(CompletionProgressVisibleOutcome outcome) {
  switch (outcome) {
    case CompletionProgressVisibleOutcome::pasteConfirmed: return "paste_confirmed";
    case CompletionProgressVisibleOutcome::submissionDispatched: return "submission_dispatched";
    case CompletionProgressVisibleOutcome::submissionObserved: return "submission_observed";
  }
  return "paste_confirmed";
}

ControlBubbleCompletionProgress::ControlBubbleCompletionProgress(
    ControlBubbleCompletionProgressHost& host, std::shared_ptr<platform::View>& view,
    std::vector<std::shared_ptr<platform::View>>& dots, const DevelopmentStreamingBubbleLabConfiguration& configuration,
    platform::Duration timeout, platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
    : host_(host),
      view_(view),
      dots_(dots),
      configuration_(configuration),
      timeout_(timeout),
      scheduler_(scheduler),
      mainThread_(mainThread) {}

// Scheduled tasks hold alive_ weakly, so one that runs after destruction finds it gone and returns
// before touching a member.
ControlBubbleCompletionProgress::~ControlBubbleCompletionProgress() {
  *alive_ = false;
  cancelTimeout();
}

void ControlBubbleCompletionProgress::beginCompletionProgress(DevelopmentBubbleCompletionAction action) {
  // Only a recording the user sees can be finished from the bubble; a
  // cancel or a close into the history has nothing to wait for.
  if (!host_.showsRecording()) return;
  if (action != DevelopmentBubbleCompletionAction::done && action != DevelopmentBubbleCompletionAction::send) return;
  const Rect anchor = host_.completionAnchorFrame(action);
  action_ = action;
  anchor_ = anchor.center();
  startedAt_ = scheduler_.clock().uptime();
  // A second begin replaces the first, whose timeout must not end the new progress early.
  cancelTimeout();
  // Each timeout gets its own flag. The task compares it with timeoutAlive_, so it acts only if it
  // is still the latest one and has not been cancelled.
  auto armed = std::make_shared<bool>(true);
  timeoutAlive_ = armed;
  std::weak_ptr<bool> alive = alive_;
  scheduler_.schedule(timeout_, mainThread_, [this, alive, armed] {
    if (!alive.lock() || !*armed || timeoutAlive_ != armed) return;
    timeoutAlive_.reset();
    // Action and start time are copied out before stop clears them, as the diagnostic record below
    // still needs both.
    const auto action = action_.value_or(DevelopmentBubbleCompletionAction::done);
    const auto started = startedAt_.value_or(scheduler_.clock().uptime());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.clock().uptime() - started).count();
    // The host goes idle first, then the dots and stored progress are cleared, and only then does
    // the host hear of the timeout, so it finds no progress held.
    host_.returnToIdle();
    stop();
    host_.completionTimedOut();
    Diagnostics::shared().record(std::string("[CompletionProgress] action=timed_out kind=") + rawText(action) +
                                     " elapsedMilliseconds=" + std::to_string(elapsed) + " " +
                                     host_.presentationDiagnosticDescription(),
                                 DiagnosticLevel::error);
  });
  // With the progress held, the finishing state keeps it and starts the dots.
  host_.completionBegan();
  // Reads the anchor stored above, so completionBegan must leave the progress held until it
  // returns.
  const Point centre = *anchor_;
  notice(std::string("[CompletionProgress] action=began kind=") + rawText(action) + " anchorX=" + whole(centre.x) +
         " anchorY=" + whole(centre.y) + " " + host_.presentationDiagnosticDescription());
}

void ControlBubbleCompletionProgress::dismissCompletionProgressAfterVisibleOutcome(
    CompletionProgressVisibleOutcome outcome, const std::string&) {
  // The outcome settles the wait, so the timeout goes even when the guard below finds nothing to
  // dismiss.
  cancelTimeout();
  if (!host_.isFinishing() || !action_) return;
  const long long elapsed =
      startedAt_ ? std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.clock().uptime() - *startedAt_)
                       .count()
                 : -1;
  // The host withdraws while the action is still held; stop forgets it only afterwards, hence the
  // copy on the next line.
  host_.withdrawForVisibleOutcome();
  const auto action = *action_;
  stop();
  host_.completionDismissed();
  notice(std::string("[CompletionProgress] action=dismissed kind=") + rawText(action) + " stage=" +
         rawText(outcome) + " elapsedMilliseconds=" + std::to_string(elapsed) + " backgroundSettlementContinues=" +
         boolText(outcome == CompletionProgressVisibleOutcome::submissionDispatched) + " " +
         host_.presentationDiagnosticDescription());
}

void ControlBubbleCompletionProgress::cancelTimeout() {
  // The scheduled task keeps its own reference to the flag, so it must be set to false and not
  // merely released.
  if (timeoutAlive_) *timeoutAlive_ = false;
  timeoutAlive_.reset();
}

void ControlBubbleCompletionProgress::stop() {
  stopAnimation();
  action_.reset();
  anchor_.reset();
  startedAt_.reset();
}

// --- The dots ---------------------------------------------------------------------

void ControlBubbleCompletionProgress::configureView(platform::View& button) {
  // A plain pointer: the button must outlive the animation, because layoutDots reads its bounds at
  // each step.
  button_ = &button;
  view_ = platform::View::make({}, "completionProgress");
  view_->hidden = true;
  view_->isAccessibilityElement = true;
  view_->accessibilityRole = "AXProgressIndicator";
  view_->accessibilityLabel = "Finishing transcription";
  button.addSubview(view_);
  // Tops the list up to three, so dots already in it are kept and not doubled.
  while (dots_.size() < 3) {
    auto dot = platform::View::make({}, "completionProgressDot");
    dot->cornerRadius = kDotCornerRadius;
    dot->shadow.opacity = 0.52;
    dot->shadow.radius = 4;
    dot->shadow.offset = {0, 0};
    dot->hidden = true;
    view_->addSubview(dot);
    dots_.push_back(dot);
  }
  // No tone is known yet: black stays black if configured, and an automatic colour starts white.
  applyForeground(std::nullopt);
}

void ControlBubbleCompletionProgress::applyForeground(std::optional<DevelopmentGlassBackdropTone> tone) {
  // An automatic colour takes white until the backdrop's tone is known.
  const auto configured = configuration_.actionForegroundColor;
  // Automatic on a light backdrop gives black, automatic on any other tone white; a fixed choice
  // ignores the tone.
  const bool black = configured == DevelopmentActionForegroundColor::black ||
                     (configured == DevelopmentActionForegroundColor::automatic &&
                      tone == DevelopmentGlassBackdropTone::light);
  const auto colour = black ? platform::Color::black() : platform::Color::white();
  for (const auto& dot : dots_) {
    dot->backgroundColor = colour;
    dot->shadow.color = colour;
  }
}

void ControlBubbleCompletionProgress::startAnimation() {
  auto& view = *view_;
  view.hidden = false;
  view.accessibilityLabel = action_ == DevelopmentBubbleCompletionAction::send ? "Finishing and sending transcription"
                                                                               : "Finishing and adding transcription";
  // A repeated start goes back to the first phase at once, but the check below keeps a second
  // chain of steps from running beside the first, which would double the pace.
  phase_ = 0;
  layoutDots();
  if (animating_) return;
  animating_ = true;
  scheduleStep(generation_);
}

void ControlBubbleCompletionProgress::scheduleStep(uint64_t generation) {
  std::weak_ptr<bool> alive = alive_;
  scheduler_.schedule(
      kDotStep, mainThread_,
      [this, alive, generation] {
        // stopAnimation raises the generation, so a step queued before a stop ends here even if a
        // new animation has begun since.
        if (!alive.lock() || generation != generation_) return;
        // The steps end by themselves once the completion is over.
        if (!host_.isFinishing() || !action_) return;
        // Phases run 0, 1, 2 and back to 0.
        phase_ = (phase_ + 1) % 3;
        layoutDots();
        scheduleStep(generation);
      },
      platform::TimerClock::continuous);
}

void ControlBubbleCompletionProgress::stopAnimation() {
  ++generation_;
  animating_ = false;
  // stop may be called before configureView has made the view; the generation must rise even then.
  if (!view_) return;
  view_->hidden = true;
  for (const auto& dot : dots_) {
    dot->removeAllAnimations();
    dot->alpha = 1;
    dot->hidden = true;
  }
}

void ControlBubbleCompletionProgress::layoutDots() {
  // Taken from the button at each step, so the dots follow a button that changes size while they
  // pulse.
  view_->frame = button_->bounds();
  const auto size = view_->frame.size;
  const auto frames = DevelopmentBalancedPulsePolicy::frames(phase_, size.height);
  // The row is 42.7 points wide: a 100-point button shifts it by 28.65, and one narrower than the
  // row starts it at the left edge.
  const double offset = std::max(0.0, (size.width - kDotRowWidth) / 2);
  for (std::size_t i = 0; i < dots_.size() && i < frames.size(); ++i) {
    auto& dot = *dots_[i];
    auto frame = frames[i];
    frame.origin.x += offset;
    dot.frame = frame;
    dot.cornerRadius = kDotCornerRadius;
    dot.shadow.radius = 4;
    // Larger dots are more opaque: a width of 8.7 gives about 0.76, 9.5 gives 0.86 and 10.5 gives
    // 0.98.
    dot.alpha = 0.74 + 0.12 * (frame.size.width - 8.5);
    dot.hidden = false;
  }
  view_->setNeedsDisplay();
}

std::vector<platform::Rect> ControlBubbleCompletionProgress::completionProgressDotFramesForTesting() const {
  std::vector<platform::Rect> frames;
  // Empty before the view exists and while it is hidden, so a test can tell a stopped animation
  // from a running one.
  if (!view_ || view_->hidden) return frames;
  for (const auto& dot : dots_)
    if (!dot->hidden) frames.push_back(dot->frame);
  return frames;
}

}  // namespace rz
