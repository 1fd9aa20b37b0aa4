/*
 * Shows a short gesture hint at the pointer once it has rested long enough, and takes it away as
 * soon as the user types. Scheduling arms the key-down observer, stores the hint in `pending_` and
 * starts a timer; further movement restarts it, and when it elapses the hint passes the
 * eligibility checks and moves to `active_`. The capsule's callbacks then record or release the
 * application's claim. A sequence number makes old timers harmless, and the interaction generation
 * drops hints whose interaction has ended. The observer has to be armed for as long as a hint
 * waits or shows.
 */
#include "coordination/CursorMessagePresentation.h"

#include <cmath>

#include "coordination/PreDispatchKeyDownObserver.h"
#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"
#include "ui/controls/CursorMessageCapsuleController.h"
#include "ui/controls/CursorMessagePresentationMemory.h"

namespace rz {

namespace {

constexpr const char* kRevision = " receiptRevision=application_inactivity_refresh_v5";

void note(const std::string& line) { Diagnostics::shared().record("[CursorMessageCapsule] state=" + line); }

std::string flag(bool value) { return value ? "true" : "false"; }

// Rounds up, so a wait that has not quite ended isn't logged as zero: 0.2 gives "1" and 12.0 gives
// "12".
std::string wholeSecondsUp(double seconds) { return std::to_string(static_cast<long long>(std::ceil(seconds))); }

}  // namespace

const CursorMessage& CursorMessagePresentation::gestureHint() {
  static const CursorMessage hint{"Double tap with one finger", "dictation_one_finger_double_tap"};
  return hint;
}

CursorMessagePresentation::CursorMessagePresentation(CursorMessagePresentationHost& host,
                                                     platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
    : host_(host), scheduler_(scheduler), mainThread_(mainThread) {}

// Cancelling the timer may not catch a callback that is already queued, and the capsule may still
// hold callbacks; both check this flag before they use the object.
CursorMessagePresentation::~CursorMessagePresentation() {
  *alive_ = false;
  dwellTimer_.cancel();
}

void CursorMessagePresentation::endObservation() {
  if (auto* observer = host_.keyDownObserver()) observer->disarm();
}

// A hint may wait or show only while key presses can be seen, since typing has to dismiss it.
// Secure event input hides keystrokes from event taps, so it rules the hint out just as a missing
// observer does. On refusal the observer is disarmed and the reason logged.
bool CursorMessagePresentation::armObserver(const CursorMessage& message) {
  const bool secure = host_.secureEventInputEnabled();
  auto* observer = host_.keyDownObserver();
  if (!secure && observer && observer->beginObservation()) return true;
  endObservation();
  note("suppressed message=" + message.diagnosticID + " reason=" +
       (secure ? "secure_event_input" : "pre_dispatch_key_observer_unavailable") + " receiptClaimed=false");
  return false;
}

// Replaces any running wait. The callback carries the number it was started with: if wait 7 has
// fired but not yet run when wait 8 begins, its 7 no longer matches and dwellElapsed ignores it.
void CursorMessagePresentation::startDwell() {
  cancelAndClearTask(stationaryPresentationTask_);
  dwellTimer_.cancel();
  const uint64_t sequence = ++stationarySequence_;
  stationaryPresentationTask_ = TaskHandle();
  std::weak_ptr<bool> alive = alive_;
  dwellTimer_ = scheduler_.schedule(
      kDwell, mainThread_,
      [this, alive, sequence] {
        if (auto live = alive.lock(); live && *live) dwellElapsed(sequence);
      },
      platform::TimerClock::continuous);
}

void CursorMessagePresentation::scheduleAfterStationaryDwell(
    const CursorMessage& message, const std::optional<std::string>& applicationBundleIdentifier,
    std::optional<int32_t> processIdentifier, platform::Point pointer, const std::string& reason, bool reportsWaiting) {
  RZ_ASSERT_MAIN_THREAD();
  if (!armObserver(message)) return;
  // The interaction generation is stored with the hint so that dwellElapsed can tell whether the
  // interaction was reset in the meantime.
  pending_ = PendingCursorMessagePresentation{message,  applicationBundleIdentifier, processIdentifier,
                                              pointer,  reason,                      host_.interactionGeneration()};
  if (reportsWaiting) {
    note("waiting_for_stationary message=" + message.diagnosticID + " dwellMs=400 reason=" + reason);
  }
  startDwell();
}

// Called on each move that stays within the target. It does nothing unless a hint is waiting, so
// movement alone can't bring one up. The point and the generation are renewed, because the hint is
// to appear where the pointer finally rests.
void CursorMessagePresentation::restartPendingDwell(platform::Point pointer) {
  RZ_ASSERT_MAIN_THREAD();
  if (!pending_) return;
  if (!armObserver(pending_->message)) return;
  pending_->pointer = pointer;
  pending_->interactionGeneration = host_.interactionGeneration();
  startDwell();
}

void CursorMessagePresentation::dwellElapsed(uint64_t sequence) {
  if (!stationaryPresentationTask_ || stationaryPresentationTask_->isCancelled() ||
      sequence != stationarySequence_ || !pending_) {
    return;
  }
  // The hint is copied and the waiting state cleared before anything else runs, so from here on
  // the hint counts as no longer waiting.
  const auto waiting = *pending_;
  stationaryPresentationTask_.reset();
  pending_.reset();
  // The wait gave the user time to move on. If the interaction has changed or its target is gone,
  // the hint is dropped, and the observer armed for it is released.
  if (waiting.interactionGeneration != host_.interactionGeneration() || !host_.targetStillPrepared()) {
    endObservation();
    return;
  }
  note("stationary_confirmed message=" + waiting.message.diagnosticID + " stationaryMs=400");
  presentIfEligible(waiting.message, waiting.applicationBundleIdentifier, waiting.processIdentifier, waiting.pointer,
                    waiting.reason);
}

// Ends an attempt that the presentation store turned down. It also removes a capsule still on
// screen from an earlier hint, so `active_` and the display stay in step.
void CursorMessagePresentation::refuse(const std::string& line) {
  auto& capsule = host_.capsule();
  capsule.hide(true);
  active_.reset();
  endObservation();
  note(line);
}

void CursorMessagePresentation::presentIfEligible(const CursorMessage& message,
                                                  const std::optional<std::string>& applicationBundleIdentifier,
                                                  std::optional<int32_t> processIdentifier, platform::Point pointer,
                                                  const std::string& reason) {
  RZ_ASSERT_MAIN_THREAD();
  const std::string id = message.diagnosticID;
  const bool secure = host_.secureEventInputEnabled();
  auto* observer = host_.keyDownObserver();
  // Checked again although scheduling armed the observer, because the tap or secure input may have
  // changed during the wait.
  const bool ready = observer && observer->confirmReady();
  if (!ready || secure) {
    endObservation();
    note("suppressed message=" + id + " reason=" +
         (secure ? "secure_event_input" : "pre_dispatch_key_observer_unavailable") + " receiptClaimed=false");
    return;
  }
  auto& capsule = host_.capsule();
  if (!capsule.hasBrandIconImage()) {
    note("suppressed message=" + id + " reason=brand_icon_missing receiptClaimed=false");
    endObservation();
    return;
  }
  auto& store = host_.presentationStore();
  // The general cooldown is asked before the claim, and the claim comes last of all checks. A hint
  // suppressed for another reason therefore doesn't use up the application's one showing.
  if (const auto remaining = store.globalCooldownStatus()) {
    refuse("suppressed message=" + id + " reason=global_cooldown remainingSeconds=" + wholeSecondsUp(*remaining) +
           " receiptClaimed=false" + kRevision);
    return;
  }
  const auto claim = store.claimFirstPresentation(message, applicationBundleIdentifier, processIdentifier);
  if (!claim.claimed) {
    refuse("suppressed message=" + id + " reason=already_shown_for_application identityKind=" +
           rawText(claim.identityKind) +
           " inactivityRemainingSeconds=" + wholeSecondsUp(claim.inactivityRemainingSeconds.value_or(0)) + kRevision);
    return;
  }

  const PendingCursorMessagePresentation presented{message, applicationBundleIdentifier, processIdentifier,
                                                   pointer, reason,                      host_.interactionGeneration()};
  // Set before the capsule is shown, because the callbacks compare `active_` with their own copy.
  // A late callback from an earlier hint then leaves the newer one in place.
  active_ = presented;
  std::weak_ptr<bool> alive = alive_;
  auto live = [alive] {
    auto flagged = alive.lock();
    return flagged && *flagged;
  };
  // Runs when the hint has been shown in full; only now is the presentation recorded as completed.
  // The observer stays armed through the collapse that follows and is released by the hidden
  // callback.
  auto completed = [this, live, presented] {
    if (!live()) return;
    if (active_ == presented) active_.reset();
    host_.presentationStore().recordCompletedPresentation(presented.message, presented.applicationBundleIdentifier,
                                                           presented.processIdentifier);
    note("completed message=" + presented.message.diagnosticID +
         " characterCount=" + std::to_string(host_.capsule().messageCharacterCount()) +
         " holdMs=1000 cooldownSeconds=300" + kRevision);
  };
  auto interrupted = [this, live, presented] {
    if (!live()) return;
    endObservation();
    // Read before the state is reset so that the log tells how far the text had come. Giving back
    // the claim afterwards keeps a hint cut short from counting as shown for that application.
    const int revealed = host_.capsule().revealedCharacterCount();
    if (active_ == presented) active_.reset();
    const bool released = host_.presentationStore().releaseIncompletePresentation(
        presented.message, presented.applicationBundleIdentifier, presented.processIdentifier);
    note("interrupted message=" + presented.message.diagnosticID + " revealedCharacterCount=" +
         std::to_string(revealed) + " receiptReleased=" + flag(released) + kRevision);
  };
  // The log line needs no member, so it is written even when the presentation is gone; the
  // observer is released only while it still exists.
  auto hidden = [this, live, id] {
    if (live()) endObservation();
    note("hidden message=" + id + " reason=completed_lifecycle collapseMs=240 collapseFrames=8");
  };
  capsule.show(message, pointer, std::move(completed), std::move(interrupted), std::move(hidden));
  note("shown message=" + id + " reason=" + reason + " identityKind=" + rawText(claim.identityKind) +
       " eligibility=" + rawText(claim.eligibility) + " clickThrough=" + flag(capsule.isClickThrough()) +
       " reveal=character_by_character growth=character_width brandIcon=template holdMs=1000 collapseMs=240" +
       kRevision);
}

// Ends the wait and tells whether a hint was pending. Raising the sequence number also disarms a
// callback that is already queued. The capsule and the observer are left to the callers, which
// treat them differently.
bool CursorMessagePresentation::retireWaiting() {
  const bool wasPending = pending_.has_value();
  ++stationarySequence_;
  cancelAndClearTask(stationaryPresentationTask_);
  dwellTimer_.cancel();
  pending_.reset();
  return wasPending;
}

void CursorMessagePresentation::cancelStationaryPresentation(const std::string& reason) {
  if (retireWaiting()) {
    Diagnostics::shared().recordWithRemoteReceipt(
        "[CursorMessageCapsule] state=stationary_cancelled message=dictation_one_finger_double_tap reason=" +
        reason);
  }
}

bool CursorMessagePresentation::handleObservedKeyDown() {
  RZ_ASSERT_MAIN_THREAD();
  auto& capsule = host_.capsule();
  // Phase, pending state and revealed count are read before anything is dismissed, so that the log
  // shows what the key press interrupted. With nothing waiting and nothing shown, the key press is
  // not counted as having taken a hint away.
  const auto phase = capsule.lifecyclePhase();
  const bool wasPending = pending_.has_value();
  const bool shown = phase != CursorMessageCapsuleLifecyclePhase::hidden;
  if (!wasPending && !shown) return false;
  const int revealed = capsule.revealedCharacterCount();
  retireWaiting();
  if (shown) {
    capsule.hide(true);
    active_.reset();
  }
  endObservation();
  note(std::string("text_entry_dismissed message=dictation_one_finger_double_tap phase=") + rawText(phase) +
       " revealedCharacterCount=" + std::to_string(revealed) + " pendingDwellCancelled=" + flag(wasPending) +
       " capsuleDismissed=" + flag(shown) + " targetPreserved=true");
  return true;
}

void CursorMessagePresentation::handleObservationLoss(const std::string& reason) {
  RZ_ASSERT_MAIN_THREAD();
  auto& capsule = host_.capsule();
  auto* observer = host_.keyDownObserver();
  const bool wasPending = pending_.has_value();
  const bool shown = capsule.lifecyclePhase() != CursorMessageCapsuleLifecyclePhase::hidden;
  // Has to be read before endObservation disarms the observer. With no hint affected, the loss is
  // logged only if the observer had been ready, which keeps an idle observer's loss out of the
  // log.
  const bool wasArmed = observer && observer->isReady();
  endObservation();
  if (!wasPending && !shown) {
    if (wasArmed) {
      Diagnostics::shared().record("[FieldInput] keyDownObserver=disabled reason=" + reason +
                                   " cursorEducationWasActive=false");
    }
    return;
  }
  // From here a hint was waiting or showing. It can't stay, since typing would no longer dismiss
  // it, but the prepared target is left untouched.
  retireWaiting();
  if (shown) {
    capsule.hide(true);
    active_.reset();
  }
  note("suppressed message=dictation_one_finger_double_tap reason=pre_dispatch_key_observer_disabled observerReason=" +
       reason + " pendingDwellCancelled=" + flag(wasPending) + " capsuleDismissed=" + flag(shown) +
       " targetPreserved=true");
}

}  // namespace rz
