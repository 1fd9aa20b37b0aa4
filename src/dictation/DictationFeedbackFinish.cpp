/*
 * Ends a running dictation on behalf of the feedback panel and rescues audio that never became a
 * transcript. `begin` raises the active flag and stops the inputs through the host; `settle`
 * spawns a main-thread coroutine that polls the host, salvages what is left and lowers the flag.
 * `begin` does not start that wait, so the caller must follow it with `settle`, or the hold stays
 * active.
 */
#include "dictation/DictationFeedbackFinish.h"

#include <utility>

#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"
#include "speechstream/SpeechStreamSession.h"

namespace rz {

namespace {

constexpr platform::Duration kSettlePoll = std::chrono::milliseconds(25);

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

DictationFeedbackFinish::DictationFeedbackFinish(Host& host, std::weak_ptr<void> owner,
                                                 platform::Scheduler& scheduler)
    : host_(host), owner_(std::move(owner)), scheduler_(scheduler) {}

void DictationFeedbackFinish::begin() {
  if (active_) return;
  active_ = true;
  host_.keepDraftForRestart();
  host_.stopMicrophone();
  host_.stopSession();
  Diagnostics::shared().record("[FeedbackCapture] action=finish_requested microphoneStopped=true insertion=false");
}

void DictationFeedbackFinish::settle(std::chrono::milliseconds timeout, std::function<void()> completion) {
  // `self` is touched only while `weakOwner` locks: the owner keeps it.
  auto wait = [](DictationFeedbackFinish* self, std::weak_ptr<void> weakOwner, platform::Scheduler& scheduler,
                 platform::Duration deadline, std::function<void()> completion) -> platform::Task<void> {
    while (true) {
      auto owner = weakOwner.lock();
      if (!owner || !self->host_.sessionSettling() || scheduler.clock().continuous() >= deadline) break;
      // The strong reference is dropped before each sleep, so the wait does not keep the owner
      // alive while suspended and ends at the first poll after it is gone.
      owner.reset();
      co_await platform::sleepFor(scheduler, kSettlePoll, {}, platform::TimerClock::continuous);
    }
    auto owner = weakOwner.lock();
    if (!owner) co_return;
    Host& host = self->host_;
    if (!host.sessionIdle()) {
      // The session did not settle, or it ended with a kept recording.
      host.endSpeechInput();
      std::shared_ptr<SpeechStreamRecoveryJournal> journal;
      if (auto session = host.speechStream()) {
        // The owner is let go across this await too; if it dies meanwhile, the coroutine ends
        // without touching `self` and `completion` is not called.
        owner.reset();
        journal = co_await session->detachRecordingForFeedback();
        owner = weakOwner.lock();
        if (!owner) co_return;
        host.releaseSpeechStream();
      }
      auto recording = host.takeUnfinishedRecording();
      // Either argument may be null; with both null there is nothing to keep, yet the cleanup
      // still runs.
      if (journal || recording) host.keepFeedbackAudio(std::move(journal), std::move(recording));
      host.cleanUp();
    }
    // The flag falls before `completion` runs, so that callback may call `begin` again at once.
    self->active_ = false;
    Diagnostics::shared().record("[FeedbackCapture] action=finish_settled microphoneStopped=true restartReady=" +
                                 boolText(host.sessionIdle()));
    if (completion) completion();
  };
  platform::spawnOnMain(wait(this, owner_, scheduler_, scheduler_.clock().continuous() + timeout,
                             std::move(completion)));
}

}  // namespace rz
