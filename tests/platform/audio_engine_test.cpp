#include "platform/audio_engine.h"

#include <gtest/gtest.h>

#include <thread>

namespace rz::platform {
namespace {

TEST(AudioEngineTest, ObserversRunOnThePostingThreadUntilRemoved) {
  audio::AudioHardware hardware;
  AudioEngine engine(hardware);
  AudioEngine other(hardware);
  std::thread::id ranOn;
  int calls = 0;
  const auto token = engine.addConfigurationChangeObserver([&] {
    ranOn = std::this_thread::get_id();
    ++calls;
  });

  std::thread poster([&engine] { engine.postConfigurationChange(); });
  const auto posterID = poster.get_id();
  poster.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ranOn, posterID);

  other.postConfigurationChange();  // another engine's change is not ours
  EXPECT_EQ(calls, 1);

  engine.removeObserver(token);
  engine.removeObserver(token);  // twice is harmless
  engine.postConfigurationChange();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(engine.observerCount(), 0u);
}

TEST(AudioEngineTest, AnObserverMayRemoveItselfWhileBeingTold) {
  audio::AudioHardware hardware;
  AudioEngine engine(hardware);
  int calls = 0;
  AudioEngine::ObserverToken token = 0;
  token = engine.addConfigurationChangeObserver([&] {
    ++calls;
    engine.removeObserver(token);
  });
  engine.postConfigurationChange();
  engine.postConfigurationChange();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace rz::platform
