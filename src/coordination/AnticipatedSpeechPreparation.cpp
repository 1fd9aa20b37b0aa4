/*
 * Keeps one prepared generation between the start of a gesture and its outcome. begin obtains it
 * and arms a timer; finish and the timer both end it through complete, which picks between handing
 * it on and cancelling it.
 */
#include "coordination/AnticipatedSpeechPreparation.h"

#include <chrono>
#include <utility>

#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"

namespace rz {

AnticipatedSpeechPreparation::AnticipatedSpeechPreparation(int64_t expirationMilliseconds,
                                                           Prepare prepare, Cancel cancel,
                                                           PreserveForTarget preserveForTarget,
                                                           HandOff handOff, platform::Scheduler& scheduler,
                                                           platform::TaskRunner& mainThread)
    : expirationMilliseconds_(expirationMilliseconds),
      prepare_(std::move(prepare)),
      cancel_(std::move(cancel)),
      preserveForTarget_(std::move(preserveForTarget)),
      handOff_(std::move(handOff)),
      scheduler_(scheduler),
      mainThread_(mainThread) {}

// Destroying lifetime_ also expires the weak pointer in a timer closure that is still scheduled,
// so the closure returns before it reads any member.
AnticipatedSpeechPreparation::~AnticipatedSpeechPreparation() { cancelAndClearTask(expiry_); }

void AnticipatedSpeechPreparation::begin(const std::string& trigger) {
  const auto previous = generation_;
  // The new generation is in place before the old one is cancelled, so generation() already gives
  // the new one inside cancel_. If nothing could be prepared, the old one is still cancelled and
  // no timer is armed.
  generation_ = prepare_ ? prepare_() : std::nullopt;
  if (previous && cancel_) cancel_(*previous, "replaced");
  cancelAndClearTask(expiry_);
  Diagnostics::shared().recordWithRemoteReceipt("[SpeechAnticipation] phase=started trigger=" + trigger +
                                                " owned=" + (generation_ ? "true" : "false") + " capture=false");
  if (generation_) armExpiry(*generation_);
}

void AnticipatedSpeechPreparation::armExpiry(uint64_t generation) {
  TaskHandle task;
  expiry_ = task;
  std::weak_ptr<int> alive = lifetime_;
  // The timer is not kept: a cancelled handle makes it end without effect.
  scheduler_.schedule(
      std::chrono::milliseconds(expirationMilliseconds_), mainThread_,
      [this, alive, task, generation] {
        // Must stay first, because the checks after it read members of the object.
        if (alive.expired() || task.isCancelled()) return;
        // A timer armed for generation 6 does nothing once 7 is held.
        if (generation_ != generation) return;
        // The target is asked for when the time runs out, so one that appeared after the dismissal
        // still receives the generation.
        complete(preserveForTarget_ && preserveForTarget_(), "expired");
      },
      platform::TimerClock::continuous);
}

void AnticipatedSpeechPreparation::finish(bool accepted, const std::string& reason) {
  if (!generation_) return;
  if (accepted || (preserveForTarget_ && preserveForTarget_())) {
    complete(true, reason);
    return;
  }
  Diagnostics::shared().recordWithRemoteReceipt("[SpeechAnticipation] phase=retained_after_dismissal reason=" +
                                                reason + " capture=false");
}

void AnticipatedSpeechPreparation::complete(bool preserve, const std::string& reason) {
  cancelAndClearTask(expiry_);
  if (!generation_) return;
  const uint64_t generation = *generation_;
  // Cleared before the callbacks run, so a callback that calls complete again finds nothing to
  // end.
  generation_.reset();
  if (preserve) {
    if (handOff_) handOff_(generation);
  } else if (cancel_) {
    cancel_(generation, reason);
  }
  Diagnostics::shared().recordWithRemoteReceipt("[SpeechAnticipation] phase=ended preparation=" +
                                                std::to_string(generation) + " preserved=" +
                                                (preserve ? "true" : "false") + " reason=" + reason);
}

}  // namespace rz
