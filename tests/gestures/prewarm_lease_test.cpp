// The first-tap microphone lease on virtual continuous time: what it prepares
// and releases, and which lines it writes, for every way a lease ends.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "gestures/ProductionFirstTapMicrophonePrewarmLease.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

const std::string kStarted =
    "[MicrophonePrewarm] trigger=first_tap phase=lease_started durationMilliseconds=90 expiresInMilliseconds=800";
const std::string kExpiredReleased =
    "[MicrophonePrewarm] trigger=first_tap phase=lease_expired action=microphone_released released=true "
    "providerPreparationPreserved=true";
const std::string kExpiredOwned =
    "[MicrophonePrewarm] trigger=first_tap phase=lease_expired action=dictation_lifecycle_owns";
const std::string kSkipped =
    "[MicrophonePrewarm] trigger=first_tap phase=skipped reason=unsupported_finger_count_or_dictation_not_idle "
    "fingerCount=";

// A microphone and a dictation the lease only reaches through its callbacks;
// `events` interleaves what was done to the microphone with the lines written.
struct LeaseFixture {
  test::TestWorld world;
  bool idle = true;
  bool prepared = false;
  bool preparable = true;
  std::vector<std::string> events;
  ProductionFirstTapMicrophonePrewarmLease lease{
      800,
      [this] { return idle; },
      [this] { return prepared; },
      [this] {
        events.push_back("prepare");
        prepared = preparable;
        return prepared;
      },
      [this](const std::string& reason) {
        events.push_back("release " + reason);
        const bool released = prepared;
        prepared = false;
        return released;
      },
      [this](const std::string& line) { events.push_back(line); }, world.scheduler(), world.mainThread()};

  LeaseFixture() { world.mainThread().bindToCurrentThread(); }
  void advance(std::chrono::milliseconds by) {
    world.scheduler().advance(by, [this] { world.drain(); });
  }
  std::vector<std::string> take() { return std::exchange(events, {}); }
};

TEST(FirstTapPrewarmLease, OneContinuousClockSequence) {
  LeaseFixture f;
  // A first tap, no second: released once 800 ms have passed.
  f.lease.begin(1, 90);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"prepare", kStarted}));
  EXPECT_TRUE(f.lease.isActive());
  f.advance(799ms);
  EXPECT_TRUE(f.take().empty());
  f.advance(1ms);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"release production first tap expired", kExpiredReleased}));
  EXPECT_FALSE(f.prepared);
  EXPECT_FALSE(f.lease.isActive());

  // Dictation started by another road: the expiry leaves the microphone alone.
  f.lease.begin(1, 90);
  f.take();
  f.idle = false;
  f.advance(800ms);
  EXPECT_EQ(f.take(), (std::vector<std::string>{kExpiredOwned}));
  EXPECT_TRUE(f.prepared);
  f.idle = true;
  f.prepared = false;

  // A second first tap 300 ms later replaces the lease and starts a fresh 800 ms.
  f.lease.begin(1, 90);
  f.advance(300ms);
  f.take();
  f.lease.begin(1, 90);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"release production first tap ended: replaced_by_new_first_tap",
                                                "prepare", kStarted}));
  f.advance(500ms);  // the first lease's due time: nothing
  EXPECT_TRUE(f.take().empty());
  f.advance(300ms);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"release production first tap expired", kExpiredReleased}));

  // A first tap that may not start a lease still ends the running one, and
  // that lease's expiry stays quiet.
  f.lease.begin(1, 90);
  f.advance(300ms);
  f.take();
  f.lease.begin(3, 90);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"release production first tap ended: replaced_by_new_first_tap",
                                                kSkipped + "3"}));
  EXPECT_FALSE(f.lease.isActive());
  f.advance(800ms);
  EXPECT_TRUE(f.take().empty());

  // So does a first tap whose microphone cannot be prepared; it writes nothing.
  f.lease.begin(1, 90);
  f.advance(300ms);
  f.take();
  f.preparable = false;
  f.lease.begin(1, 90);
  EXPECT_EQ(f.take(),
            (std::vector<std::string>{"release production first tap ended: replaced_by_new_first_tap", "prepare"}));
  EXPECT_FALSE(f.lease.isActive());
  f.advance(800ms);
  EXPECT_TRUE(f.take().empty());
  f.preparable = true;

  // A machine sleep counts toward the lease.
  f.lease.begin(1, 90);
  f.take();
  f.world.scheduler().sleepMachine(2s);
  f.world.drain();
  EXPECT_EQ(f.take(), (std::vector<std::string>{"release production first tap expired", kExpiredReleased}));

  // Hand-off: the expiry already due when the double tap is accepted does nothing.
  f.lease.begin(1, 90);
  f.take();
  f.world.scheduler().advance(800ms);  // posted, not yet run
  f.lease.finish(true, "second_tap_accepted");
  f.world.drain();
  EXPECT_EQ(f.take(), (std::vector<std::string>{
                          "[MicrophonePrewarm] trigger=first_tap phase=handed_off reason=second_tap_accepted"}));
  EXPECT_TRUE(f.prepared);  // the dictation keeps it
  EXPECT_EQ(f.world.scheduler().pendingTimers(), 0u);
}

TEST(FirstTapPrewarmLease, SkippedTapsRefusedPrepareAndEndings) {
  struct Case {
    const char* name;
    int fingers;
    bool idle;
    bool preparable;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"three fingers", 3, true, true, {kSkipped + "3"}},
      {"dictating", 1, false, true, {kSkipped + "1"}},
      {"refused prepare writes nothing", 1, true, false, {"prepare"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseFixture f;
    f.idle = c.idle;
    f.preparable = c.preparable;
    f.lease.begin(c.fingers, 90);
    EXPECT_EQ(f.take(), c.expected);
    EXPECT_FALSE(f.lease.isActive());
    EXPECT_EQ(f.lease.generation(), 0u);
    f.advance(2s);
    EXPECT_TRUE(f.take().empty());
  }

  LeaseFixture f;
  // Nothing to end: nothing happens.
  f.lease.finish(false, "movement");
  EXPECT_TRUE(f.take().empty());
  // No lease but a prepared microphone: a refusal still releases it.
  f.prepared = true;
  f.lease.finish(false, "movement");
  EXPECT_EQ(f.take(), (std::vector<std::string>{"release production first tap ended: movement"}));
  // Stop releases with its reason unchanged, and the cancelled expiry stays quiet.
  f.lease.begin(1, 90);
  f.take();
  f.lease.stop("field input observability stopped");
  EXPECT_EQ(f.take(), (std::vector<std::string>{"release field input observability stopped"}));
  f.advance(1s);
  EXPECT_TRUE(f.take().empty());
}

TEST(FirstTapPrewarmLease, ExpiryAfterTheLeaseIsGoneDoesNothing) {
  test::TestWorld world;
  world.mainThread().bindToCurrentThread();
  int calls = 0;
  {
    ProductionFirstTapMicrophonePrewarmLease lease(
        800, [] { return true; }, [] { return true; }, [] { return true; },
        [&](const std::string&) { return ++calls > 0; }, [&](const std::string&) { ++calls; }, world.scheduler(),
        world.mainThread());
    lease.begin(1, 10);
    world.scheduler().advance(800ms);  // posted while the lease still lives
  }
  calls = 0;
  world.drain();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace rz
