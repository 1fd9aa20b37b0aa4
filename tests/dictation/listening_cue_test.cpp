// The listening cue: the cue the build writes into the bundle decodes; one
// load and one "prepared" line however often it is prepared; a missing or
// undecodable cue gives nothing and says so; a caller that waits before the
// load ends gets the cue when it does.

#include "support/build_paths.h"
#include "dictation/ListeningCuePreparation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "foundation/captured_diagnostics.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/sound.h"
#include "support/bundle_fixture.h"
#include "support/latch.h"
#include "support/temp_home.h"

namespace rz {
namespace {

// Set during static initialisation, so builtBundle() has to work before any test or fixture runs.
const std::filesystem::path kBuiltCue = rz::test::builtBundle() / "Contents/Resources/ListeningCue.wav";

// Each test gets its own sound system and captured log, but the main bundle and the main loop are
// shared by the whole process.
class ListeningCueTest : public ::testing::Test {
 protected:
  // The override outlives the fixture, so it is taken back here; otherwise the next test would
  // look for its cue in this one's bundle.
  void TearDown() override { platform::Bundle::overrideMainForTesting(std::nullopt); }

  // Awaits the preparation's value on the main loop.
  std::shared_ptr<const PreparedListeningCue> await(ListeningCuePreparation& preparation) {
    // A flag apart from the cue, because null is a valid answer and couldn't be told from no
    // answer yet.
    bool done = false;
    std::shared_ptr<const PreparedListeningCue> cue;
    preparation.value([&](std::shared_ptr<const PreparedListeningCue> value) {
      cue = std::move(value);
      done = true;
    });
    // The callback writes to this function's locals by reference, so the loop is turned until it
    // has run.
    EXPECT_TRUE(platform::MainLoop::shared().runUntil([&] { return done; }));
    return cue;
  }
  // A bundle of the test's own whose Resources hold `cue` (none: nothing).
  void useBundleWithCue(const std::optional<std::string>& cue) {
    const auto layout = test::makeBundle(test::currentTmp(), "Cue Test.app", platform::PlistDictionary{});
    const auto resources = layout.bundlePath / "Contents/Resources";
    std::filesystem::create_directories(resources);
    // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
    // before anything loads them. Without a cue the Resources folder exists but stays empty.
    if (cue) std::ofstream(resources / "ListeningCue.wav", std::ios::binary) << *cue;
    platform::Bundle::overrideMainForTesting(platform::Bundle::at(layout.bundlePath));
  }

  test::CapturedDiagnostics diagnostics_;
  // Declared before sounds_, which is built from it; members are constructed in the order of their
  // declaration.
  platform::SideEffectJournal journal_;
  platform::SoundSystem sounds_{journal_};
};

TEST_F(ListeningCueTest, TheBuiltBundlesCueDecodesAndPlays) {
  auto sound = sounds_.loadFile(kBuiltCue);
  ASSERT_TRUE(sound) << kBuiltCue;
  EXPECT_EQ(sound->audio().format, platform::AudioFormat::int16Interleaved(48000, 1));
  // Together with the upper bound this asks for more than 2400 and fewer than 24000 frames at
  // 48000 a second: long enough to hear, short enough not to hold up a dictation.
  EXPECT_GT(sound->duration(), 0.05);
  EXPECT_LT(sound->duration(), 0.5);
  EXPECT_TRUE(sound->play());
}

TEST_F(ListeningCueTest, PreparedTwiceLoadsOnceAndLogsOnce) {
  platform::Bundle::overrideMainForTesting(platform::Bundle::at(rz::test::builtBundle()));
  // Atomic because the loader runs off the main thread while the test reads the count on it.
  std::atomic<int> loads{0};
  const auto bundled = ListeningCuePreparation::bundledLoader(sounds_);
  // Wraps the bundled loader to count the calls made by the preparation; loadCount() below counts
  // what reached the sound system, so a repeat at either level would show.
  ListeningCuePreparation preparation([&] {
    ++loads;
    return bundled();
  }, platform::Runtime::clock(), platform::MainLoop::shared());
  preparation.prepare();
  preparation.prepare();
  const auto first = await(preparation);
  const auto second = await(preparation);
  ASSERT_TRUE(first);
  // Compares pointers: both callers share one object, not two equal ones.
  EXPECT_EQ(first, second);  // every caller gets the same sound
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(sounds_.loadCount(), 1u);
  const auto lines = diagnostics_.events("[ListeningCue]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with("[ListeningCue] phase=prepared elapsedMs="));
  EXPECT_TRUE(lines[0].message.ends_with(" bundled=true"));
  EXPECT_EQ(lines[0].metadata.at("bundled"), "true");
  // Rebuilds the message from the metadata, so the elapsed time in the text and in the field must
  // be the same string, whatever it was.
  EXPECT_EQ(lines[0].message, "[ListeningCue] phase=prepared elapsedMs=" + lines[0].metadata.at("elapsedMs") +
                                  " bundled=true");
}

TEST_F(ListeningCueTest, AMissingOrUndecodableCueGivesNothing) {
  // The second cue is given with its length, 12 bytes: a RIFF header of another type that contains
  // zero bytes. Without the length the string would end at the first zero, after 5 bytes.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"missing", std::nullopt},
      {"not a WAV", std::string("RIFF\x04\0\0\0AVI ", 12)},
      {"truncated", std::string("RIFF")},
  };
  for (const auto& [name, cue] : cases) {
    SCOPED_TRACE(name);
    useBundleWithCue(cue);
    // A preparation loads only once, so each case needs a new one to read its own bundle.
    ListeningCuePreparation preparation(ListeningCuePreparation::bundledLoader(sounds_), platform::Runtime::clock(), platform::MainLoop::shared());
    preparation.prepare();
    EXPECT_FALSE(await(preparation));
    ASSERT_TRUE(platform::MainLoop::shared().runUntil(
        [&] { return !diagnostics_.messages("[ListeningCue]").empty(); }));
    const auto lines = diagnostics_.events("[ListeningCue]");
    EXPECT_TRUE(lines.back().message.ends_with(" bundled=false"));
    EXPECT_EQ(lines.back().metadata.at("bundled"), "false");
    // The cases use the same bundle name, so the folder goes before the next one is built and no
    // cue is left over from this case.
    std::filesystem::remove_all(test::currentTmp() / "Cue Test.app");
  }
  // One line for each case, three in all: a failed load is reported as often as a successful one,
  // once.
  EXPECT_EQ(diagnostics_.messages("[ListeningCue]").size(), cases.size());
}

TEST_F(ListeningCueTest, AnEarlyWaiterGetsTheCueWhenTheLoadEnds) {
  platform::Bundle::overrideMainForTesting(platform::Bundle::at(rz::test::builtBundle()));
  test::Latch release;
  const auto bundled = ListeningCuePreparation::bundledLoader(sounds_);
  ListeningCuePreparation preparation([&] {
    // Holds the load on its own thread, which leaves the main loop free to turn below and show
    // that the waiter is still waiting.
    release.wait();
    return bundled();
  }, platform::Runtime::clock(), platform::MainLoop::shared());
  bool done = false;
  std::shared_ptr<const PreparedListeningCue> cue;
  preparation.prepare();
  preparation.value([&](std::shared_ptr<const PreparedListeningCue> value) {
    cue = std::move(value);
    done = true;
  });
  // Lets everything the main loop can do happen first, so that the false flag means the load is
  // pending and not that the callback had no chance to run.
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_FALSE(done);
  // Has to come before the wait below, since the value can't arrive while the loader is held.
  release.release();
  ASSERT_TRUE(platform::MainLoop::shared().runUntil([&] { return done; }));
  ASSERT_TRUE(cue);
  EXPECT_TRUE(cue->sound->play());
}

// At launch the preparation is asked for in the middle of the launch's steps;
// the load waits for the main thread's next turn so it does not run beside them.
TEST_F(ListeningCueTest, TheLoadStartsAtTheMainThreadsNextTurn) {
  std::atomic<int> loads{0};
  ListeningCuePreparation preparation([&]() -> std::shared_ptr<const PreparedListeningCue> {
    ++loads;
    return nullptr;
  }, platform::Runtime::clock(), platform::MainLoop::shared());
  preparation.prepare();
  // The task exists as soon as prepare() returns, though the load hasn't begun.
  EXPECT_TRUE(preparation.hasTask());
  // Real time passes without a turn of the main loop. A load started directly by prepare() would
  // have run by now and raised the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(loads.load(), 0);
  // Waiting turns the main loop, which lets the load begin. The loader returns null, so the value
  // is null although the load ran.
  EXPECT_FALSE(await(preparation));
  EXPECT_EQ(loads.load(), 1);
}

// Asking for the value neither starts a load nor leaves the caller waiting: it is answered with
// null.
TEST_F(ListeningCueTest, WithoutAPrepareThereIsNoCue) {
  ListeningCuePreparation preparation([] { return nullptr; }, platform::Runtime::clock(), platform::MainLoop::shared());
  EXPECT_FALSE(preparation.hasTask());
  EXPECT_FALSE(await(preparation));
}

}  // namespace
}  // namespace rz
