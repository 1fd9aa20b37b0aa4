/*
 * Judges a press outside the floating controls by comparing two process ids, that of the
 * recording's field and that of the front application, and moves the bubbles only when they
 * differ. correlateRecordingOutsideInteraction settles clear cases at once; otherwise defer arms a
 * timer and resolveAfterCorrelation reads the state afresh when it fires. The task handle exists
 * only while such a timer is pending, and the stop helpers work on both together.
 * presentRecordingDestinationReturn and restoreRecordingFieldPresentation are a pair over one flag
 * and two remembered points, which must be set before the bubbles move and dropped once they are
 * back.
 */
#include "coordination/RecordingDestinationReturn.h"

#include "accessibility/SystemSearchOwnership.h"
#include "coordination/FloatingInterfaceRules.h"
#include "foundation/Diagnostics.h"
#include "platform/cursor.h"
#include "platform/main_loop.h"
#include "platform/workspace.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"

namespace rz {

namespace {

std::string pidText(std::optional<int32_t> pid) { return pid ? std::to_string(*pid) : std::string("none"); }

void correlationLine(const std::string& rest) {
  Diagnostics::shared().recordWithRemoteReceipt("[RecordingAppSwitchCorrelation] phase=" + rest);
}

}  // namespace

RecordingDestinationReturn::RecordingDestinationReturn(AXFacilities desktop, platform::Pointer& pointer,
                                                       std::shared_ptr<BubbleController> bubble,
                                                       std::shared_ptr<DevelopmentStreamingBubbleController> speechBubble,
                                                       RecordingDestinationReturnHost& host,
                                                       platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
    : desktop_(desktop),
      pointer_(pointer),
      bubble_(std::move(bubble)),
      speechBubble_(std::move(speechBubble)),
      host_(host),
      scheduler_(scheduler), mainThread_(mainThread) {}

// The timer callback captures `this`, so the flag goes false before the members are destroyed. A
// callback that still runs finds either a false flag or an expired pointer and returns without
// touching the object.
RecordingDestinationReturn::~RecordingDestinationReturn() {
  *alive_ = false;
  correlationTimer_.cancel();
}

// A captured id wins and spares the Accessibility read. With neither an id nor an element the
// answer is empty, which the callers treat as an unknown source, not as a changed one.
std::optional<int32_t> RecordingDestinationReturn::sourceProcess(const EditableDestination& destination) const {
  if (destination.capturedProcessIdentifier) return destination.capturedProcessIdentifier;
  if (!destination.target) return std::nullopt;
  return AccessibilitySupport::processIdentifier(desktop_.accessibility, *destination.target);
}

std::optional<int32_t> RecordingDestinationReturn::frontmostProcess() const {
  const auto front = desktop_.workspace.frontmostApplication();
  if (!front) return std::nullopt;
  return front->processIdentifier();
}

// False without asking SystemSearchOwnership unless the destination has an element and its window
// is marked as a system search window. The pid and number of that window are handed over as the
// one expected to own the keyboard.
bool RecordingDestinationReturn::systemSearchOwnsKeyboard(const EditableDestination& destination) const {
  const auto& window = destination.windowServerIdentity;
  if (!window || !window->isSystemSearchWindow || !destination.target) return false;
  return SystemSearchOwnership::ownsKeyboard(
      desktop_, *destination.target, std::nullopt,
      SystemSearchOwnership::ExpectedWindow{window->pid, static_cast<uint32_t>(window->number)});
}

void RecordingDestinationReturn::stopCorrelation() {
  cancelAndClearTask(recordingOutsideInteractionTask_);
  correlationTimer_.cancel();
}

bool RecordingDestinationReturn::cancelPendingCorrelation() {
  // Read before the stop, which may leave no handle to ask. The handle is reset when the timer
  // fires, so true means a judgement was still waiting.
  const bool pending = recordingOutsideInteractionTask_.has_value();
  stopCorrelation();
  return pending;
}

void RecordingDestinationReturn::cancelRecordingOutsideInteraction() {
  cancelTask(recordingOutsideInteractionTask_);
  correlationTimer_.cancel();
}

void RecordingDestinationReturn::resetForEndedInteraction() {
  stopCorrelation();
  forgetDetachedState();
}

void RecordingDestinationReturn::dropForEndedRecording() {
  stopCorrelation();
  // The placement is told to clear only when a detach was in effect; otherwise just the timer is
  // stopped.
  if (destinationReturnPresentationIsActive_) forgetDetachedState();
}

// Dropping the flag with the points makes a later restoreRecordingFieldPresentation return at
// once, so no stale position can be used to move the bubbles.
void RecordingDestinationReturn::forgetDetachedState() {
  destinationReturnPresentationIsActive_ = false;
  destinationReturnFieldControlCenter_.reset();
  destinationReturnTranscriptAnchor_.reset();
  // The control bubble drops the application name it showed and its
  // detached send and last-dictation buttons; it is not moved back.
  bubble_->placement().clearDestinationReturnPresentation();
}

// With the field in process 410: front application 520 detaches at once, front 410 defers, and an
// unknown front or source changes nothing. Each of these outcomes stops an earlier timer first, so
// the latest click is the one judged.
void RecordingDestinationReturn::correlateRecordingOutsideInteraction(std::optional<int32_t> clickedWindowPID) {
  RZ_ASSERT_MAIN_THREAD();
  if (!host_.recording()) return;
  const auto destination = host_.destination();
  const auto source = destination ? sourceProcess(*destination) : std::nullopt;
  const auto frontmost = frontmostProcess();
  const auto preserveUnknown = [&] {
    stopCorrelation();
    correlationLine("resolved result=preserved_unknown_frontmost sourcePID=" + pidText(source) +
                    " clickedWindowPID=" + pidText(clickedWindowPID));
  };
  const auto detach = [&] {
    stopCorrelation();
    presentRecordingDestinationReturn(frontmost);
    correlationLine("resolved result=detached_app_switch transport=frontmost_snapshot sourcePID=" + pidText(source) +
                    " frontmostPID=" + pidText(frontmost) + " clickedWindowPID=" + pidText(clickedWindowPID));
  };
  // Past this line `source` holds a value, so the comparison with clickedWindowPID below cannot
  // match merely because both are empty.
  if (!source) return preserveUnknown();
  // The search panel holds the keyboard without being frontmost: a click on
  // its own window is judged after the delay whatever is in front.
  if (destination && systemSearchOwnsKeyboard(*destination) && clickedWindowPID == source) {
    return defer(*source, frontmost, clickedWindowPID);
  }
  // Tested after the search case, because a click in the search panel is deferred even when no
  // front application is known.
  if (!frontmost) return preserveUnknown();
  if (*frontmost == *source) return defer(*source, frontmost, clickedWindowPID);
  detach();
}

void RecordingDestinationReturn::defer(int32_t sourcePID, std::optional<int32_t> frontmostPID,
                                       std::optional<int32_t> clickedWindowPID) {
  // Only one correlation waits at a time; the earlier one is stopped before its handle is
  // replaced.
  stopCorrelation();
  recordingOutsideInteractionTask_ = TaskHandle();
  const auto task = *recordingOutsideInteractionTask_;
  // The callback holds the flag weakly, so a waiting timer does not extend its life beyond the
  // owner's.
  std::weak_ptr<bool> alive = alive_;
  correlationTimer_ = scheduler_.schedule(
      kCorrelationDelay, mainThread_,
      [this, alive, task, sourcePID, clickedWindowPID] {
        const auto live = alive.lock();
        if (!live || !*live || task.isCancelled()) return;
        // Cleared before the verdict, so from here on cancelPendingCorrelation answers that
        // nothing is pending.
        recordingOutsideInteractionTask_.reset();
        resolveAfterCorrelation(sourcePID, clickedWindowPID);
      },
      platform::TimerClock::continuous);
  // The delay is written out in this text, so it has to be changed together with
  // kCorrelationDelay.
  correlationLine("deferred sourcePID=" + std::to_string(sourcePID) + " frontmostPID=" + pidText(frontmostPID) +
                  " clickedWindowPID=" + pidText(clickedWindowPID) + " delayMs=450");
}

void RecordingDestinationReturn::resolveAfterCorrelation(int32_t expectedSourcePID,
                                                         std::optional<int32_t> clickedWindowPID) {
  const auto destination = host_.destination();
  const auto source = destination ? sourceProcess(*destination) : std::nullopt;
  // An empty `source` also differs from the expected id, so a field whose process can no longer be
  // told counts as stale. The check also makes the dereference of `destination` further down
  // valid.
  if (!host_.recording() || !destination || source != expectedSourcePID) {
    correlationLine("resolved result=preserved_stale_transaction sourcePID=" + std::to_string(expectedSourcePID));
    return;
  }
  const std::string sourceText = std::to_string(expectedSourcePID);
  const auto sameApplication = [&] {
    correlationLine("resolved result=preserved_same_app_explicit_close_required sourcePID=" + sourceText +
                    " frontmostPID=" + sourceText);
  };
  const auto unknown = [&] {
    correlationLine("resolved result=preserved_unknown_frontmost sourcePID=" + sourceText +
                    " clickedWindowPID=" + pidText(clickedWindowPID));
  };
  // Read again and not carried over from the click, since the switch the click may have caused is
  // what the delay waited for.
  const auto frontmost = frontmostProcess();
  // The search panel is tested before the front application, as at the click, because another
  // application may be in front while the panel has the keyboard.
  if (systemSearchOwnsKeyboard(*destination) && clickedWindowPID == expectedSourcePID) return sameApplication();
  if (!frontmost) return unknown();
  if (*frontmost != expectedSourcePID) {
    presentRecordingDestinationReturn(frontmost);
    correlationLine("resolved result=detached_app_switch transport=correlation_timeout sourcePID=" + sourceText +
                    " frontmostPID=" + pidText(frontmost) + " clickedWindowPID=" + pidText(clickedWindowPID));
    return;
  }
  if (!clickedWindowPID) return unknown();
  if (*clickedWindowPID == expectedSourcePID) return sameApplication();
  // Reached when the click hit another process's window but the field's application kept the
  // front: source 410, front 410, click 520. The bubbles stay at the field.
  correlationLine("resolved result=preserved_click_target_app_switch sourcePID=" + sourceText +
                  " frontmostPID=" + sourceText + " clickedWindowPID=" + std::to_string(*clickedWindowPID));
}

platform::Point RecordingDestinationReturn::fieldControlCenter() const {
  if (bubble_->feedbackModePrimaryAnchor) return *bubble_->feedbackModePrimaryAnchor;
  return bubble_->placement().dictationAnchorFrame().center();
}

void RecordingDestinationReturn::presentRecordingDestinationReturn(std::optional<int32_t> activatedPID) {
  RZ_ASSERT_MAIN_THREAD();
  const auto destination = host_.destination();
  if (!destination) return;
  const auto target = sourceProcess(*destination);
  if (!target) return;
  const platform::Point pointer = pointer_.location();
  const platform::Rect visibleFrame = visibleFrameContaining(desktop_.screens.screens(), pointer);
  // A missing and an empty name are treated alike, and each falls through to the next source: the
  // captured name, the running application's name, then the fixed fallback.
  std::string name = destination->detection.appName.value_or("");
  if (name.empty()) {
    if (const auto application = desktop_.workspace.application(*target)) name = application->localizedName();
  }
  if (name.empty()) name = kFallbackApplicationName;
  if (!destinationReturnPresentationIsActive_) {
    // A second detach keeps the field positions the first one remembered.
    const platform::Point center = fieldControlCenter();
    // Taken before the placement is told to present, so it is the position at the field and not
    // the detached one.
    destinationReturnFieldControlCenter_ = center;
    const auto anchor = host_.transcriptAnchor();
    // An anchor at exactly (0, 0) counts as unset and is replaced by the control centre; (0, 35)
    // is kept as it is.
    destinationReturnTranscriptAnchor_ =
        anchor && !(anchor->x == 0 && anchor->y == 0) ? *anchor : center;
  }
  // The controls are placed first because the speech bubble is laid out from the rectangle this
  // call returns.
  const platform::Rect controls = bubble_->placement().presentDestinationReturn(name, visibleFrame, true);
  if (speechBubble_) speechBubble_->presentDestinationReturn(visibleFrame, controls, true);
  destinationReturnPresentationIsActive_ = true;
  Diagnostics::shared().recordWithRemoteReceipt(
      "[RecordingDestinationTransition] action=detached targetPID=" + std::to_string(*target) +
      " activatedPID=" + pidText(activatedPID) +
      " screen=pointer controls=bottom_center transcript=above_controls history=present connectors=hidden");
}

void RecordingDestinationReturn::restoreRecordingFieldPresentation(const std::string& reason) {
  RZ_ASSERT_MAIN_THREAD();
  // Makes the call harmless when nothing is detached, so repeated news of the application's return
  // moves the bubbles once.
  if (!destinationReturnPresentationIsActive_) return;
  // The remembered centre is used for the controls and also stands in for a missing transcript
  // anchor, so both bubbles go back to the same neighbourhood.
  const platform::Point center = destinationReturnFieldControlCenter_.value_or(fieldControlCenter());
  bubble_->placement().restoreFieldPresentation(center, true);
  if (speechBubble_) speechBubble_->restoreFieldPresentation(destinationReturnTranscriptAnchor_.value_or(center), true);
  destinationReturnPresentationIsActive_ = false;
  destinationReturnFieldControlCenter_.reset();
  destinationReturnTranscriptAnchor_.reset();
  Diagnostics::shared().recordWithRemoteReceipt("[RecordingDestinationTransition] action=attached reason=" + reason +
                                                " controls=field_local transcript=cursor_attached");
}

}  // namespace rz
