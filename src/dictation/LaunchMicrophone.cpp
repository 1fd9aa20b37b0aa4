/*
 * Binds and prepares an audio engine for a microphone on a background thread, then brings it back
 * to the main thread, where at most one taker receives it. `start` runs the factory; `take` queues
 * its completion while the factory is still working and otherwise answers from the stored result.
 * The task state is shared between the warm-up and the background job, but its fields are read and
 * written on the main thread only, so they need no lock. Consuming the result drops the state,
 * after which neither `start` nor `take` can bring it back.
 */
#include "dictation/LaunchMicrophone.h"

#include <vector>

#include "dictation/MicrophoneInput.h"
#include "platform/audio_engine.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "platform/microphone_authorization.h"

namespace rz {

namespace {

int64_t millisecondsSince(const platform::Clock& clock, platform::Duration start) {
  const auto elapsed = clock.continuous() - start;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace

std::shared_ptr<const PreparedLaunchMicrophone> PreparedLaunchMicrophone::prepare(
    const std::string& uid, const platform::MicrophoneAuthorization& authorization,
    platform::audio::AudioHardware& hardware, const platform::Clock& clock) {
  if (authorization.status() != platform::MicrophoneAuthorizationStatus::authorized) return nullptr;
  auto engine = std::make_shared<platform::AudioEngine>(hardware);
  // This first duration covers binding and reading the input format; preparing the engine is timed
  // separately below.
  const auto inputStart = clock.continuous();
  try {
    MicrophoneInput::bind(*engine, uid);
  } catch (const MicrophoneInput::Unavailable&) {
    return nullptr;
  }
  const auto format = engine->inputFormat();
  const int64_t inputMilliseconds = millisecondsSince(clock, inputStart);
  // The negated comparison also turns away a NaN sample rate, which a test for `<= 0` would let
  // through.
  if (!(format.sampleRate > 0) || format.channelCount == 0) return nullptr;
  const auto prepareStart = clock.continuous();
  engine->prepare();
  const int64_t prepareMilliseconds = millisecondsSince(clock, prepareStart);
  auto prepared = std::make_shared<PreparedLaunchMicrophone>();
  prepared->microphoneUID = uid;
  prepared->engine = std::move(engine);
  prepared->inputMilliseconds = inputMilliseconds;
  prepared->prepareMilliseconds = prepareMilliseconds;
  return prepared;
}

// Lives on the main thread; the background thread only posts the result.
struct LaunchMicrophoneWarmup::TaskState {
  bool done = false;
  std::shared_ptr<const PreparedLaunchMicrophone> value;
  std::vector<TakeCompletion> takers;
};

void LaunchMicrophoneWarmup::start(bool /*authorized*/, PreparedLaunchMicrophoneFactory factory) {
  // The caller checked the authorization; the factory checks it again.
  if (state_ || consumed_) return;
  auto state = std::make_shared<TaskState>();
  state_ = state;
  // A weak reference keeps the job from extending the warm-up's life. If the warm-up is gone when
  // the result arrives, queued takers are still called, with null.
  std::weak_ptr<LaunchMicrophoneWarmup> weakSelf = weak_from_this();
  platform::BackgroundPool::detach(
      [state, weakSelf, mainThread = &mainThread_, factory = std::move(factory)]() mutable {
        auto value = factory ? factory() : nullptr;
        // The task's state goes along with the result, so the main thread
        // drops both last: the engine they hold unregisters from the
        // desktop's audio hardware as it goes, which only the main thread
        // may touch.
        mainThread->post([state = std::move(state), weakSelf, value = std::move(value)] {
          // Set before the takers run, so a completion that calls `take` again gets its own post
          // instead of joining the list being emptied.
          state->done = true;
          state->value = value;
          auto takers = std::move(state->takers);
          state->takers.clear();
          auto self = weakSelf.lock();
          for (auto& taker : takers) {
            // The first taker that finds the warm-up unconsumed gets the value.
            std::shared_ptr<const PreparedLaunchMicrophone> handed;
            // With three queued takers, the first sets `consumed_` and clears `state_`, so the
            // other two get null. A null result is consumed in the same way.
            if (self && !self->consumed_ && self->state_ == state) {
              self->consumed_ = true;
              self->state_.reset();
              handed = value;
            }
            if (taker) taker(handed);
          }
        });
      },
      platform::QualityOfService::userInitiated);
}

void LaunchMicrophoneWarmup::take(TakeCompletion completion) {
  if (!state_ || consumed_) {
    // Posted even though the answer is known, so a completion never runs inside `take`.
    mainThread_.post([completion = std::move(completion)] {
      if (completion) completion(nullptr);
    });
    return;
  }
  if (!state_->done) {
    state_->takers.push_back(std::move(completion));
    return;
  }
  auto value = state_->value;
  consumed_ = true;
  state_.reset();
  mainThread_.post([completion = std::move(completion), value] {
    if (completion) completion(value);
  });
}

bool SystemMicrophoneInputPrewarmDriver::isEngineRunning() const {
  return audioEngine_ && audioEngine_->isRunning();
}

void SystemMicrophoneInputPrewarmDriver::stopEngine() {
  if (audioEngine_) audioEngine_->stop();
}

}  // namespace rz
