/*
 * Loads the listening cue once in the background and gives the same result to everyone who asks.
 * `prepare` posts to the main thread, which starts the background load, and the result is posted
 * back to the main thread, where waiters are answered. `value` must follow `prepare` to get a cue:
 * before it the answer is null, during the load the completion is queued, and afterwards the
 * stored result is posted.
 */
#include "dictation/ListeningCuePreparation.h"

#include <vector>

#include "foundation/Diagnostics.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "platform/sound.h"

namespace rz {

struct ListeningCuePreparation::TaskState {
  bool done = false;
  std::shared_ptr<const PreparedListeningCue> value;
  std::vector<Completion> waiters;
};

ListeningCuePreparation::Loader ListeningCuePreparation::bundledLoader(platform::SoundSystem& sounds) {
  return [&sounds]() -> std::shared_ptr<const PreparedListeningCue> {
    const auto resources = platform::Bundle::main().resourcesPath();
    if (resources.empty()) return nullptr;
    const auto path = resources / kResourceName;
    // With an error code passed in, a file system failure reads as "not a regular file" instead of
    // throwing on the background thread.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return nullptr;
    auto sound = sounds.loadFile(path);
    if (!sound) return nullptr;
    return std::make_shared<PreparedListeningCue>(PreparedListeningCue{std::move(sound)});
  };
}

ListeningCuePreparation::ListeningCuePreparation(Loader loader, const platform::Clock& clock,
                                                 platform::TaskRunner& mainThread)
    : loader_(std::move(loader)), clock_(clock), mainThread_(mainThread) {}

void ListeningCuePreparation::prepare() {
  // `state_` is never reset, so a load that ended with null also counts and is not repeated.
  if (state_) return;
  auto state = std::make_shared<TaskState>();
  state_ = state;
  // The load starts at the main thread's next turn: at launch that is after
  // the launch's remaining steps and the parent link's ready line, which
  // loading and relocating the sound-file library beside them would slow
  // (a waiter meanwhile waits as it would for the load itself).
  mainThread_.post([state, loader = loader_, clock = &clock_, mainThread = &mainThread_] {
    platform::BackgroundPool::detach(
        [state, loader, clock, mainThread] {
          const double t0 = clock->systemUptimeSeconds();
          auto value = loader ? loader() : nullptr;
          // The cast drops the fraction: 0.0125 s is logged as 12 ms.
          const auto elapsedMs =
              static_cast<int64_t>((clock->systemUptimeSeconds() - t0) * 1000);
          // Turned into text now, because `value` is moved into the second post below.
          const std::string bundled = value ? "true" : "false";
          mainThread->post([elapsedMs, bundled] {
            Diagnostics::shared().record(
                "[ListeningCue] phase=prepared elapsedMs=" + std::to_string(elapsedMs) + " bundled=" + bundled,
                DiagnosticLevel::notice, {{"elapsedMs", std::to_string(elapsedMs)}, {"bundled", bundled}});
          });
          mainThread->post([state, value = std::move(value)] {
            // Set before the waiters run, so one that calls `value` again is answered by a new
            // post and does not touch the list being walked.
            state->done = true;
            state->value = value;
            auto waiters = std::move(state->waiters);
            state->waiters.clear();
            for (auto& waiter : waiters)
              if (waiter) waiter(value);
          });
        },
        platform::QualityOfService::userInitiated);
  });
}

void ListeningCuePreparation::value(Completion completion) {
  if (!state_) {
    mainThread_.post([completion = std::move(completion)] {
      if (completion) completion(nullptr);
    });
    return;
  }
  if (!state_->done) {
    state_->waiters.push_back(std::move(completion));
    return;
  }
  mainThread_.post([completion = std::move(completion), value = state_->value] {
    if (completion) completion(value);
  });
}

}  // namespace rz
