// Stage timing of an Accessibility probe: rounding at the recording
// threshold, nesting, snapshots taken while a stage runs, the summary, and
// that calls outside a probe leave no trace.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "accessibility/AccessibilityProbeProgress.h"
#include "accessibility/AccessibilitySupport.h"
#include "platform/desktop.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Stages = std::vector<AccessibilityProbeStageDuration>;

// The recorder and the tests share the world's virtual clock, which moves when a test advances the
// scheduler, so recorded durations are exact numbers and not measurements of real time.
class ProbeStageTiming : public ::testing::Test {
 protected:
  test::TestWorld world_;
  // This member is initialised from world_.clock(), so world_ has to stay declared above it.
  AccessibilityProbeProgress progress_{world_.clock()};
  platform::Duration now() { return world_.clock().systemUptime(); }
};

TEST_F(ProbeStageTiming, DurationsRoundHalfAwayFromZeroAgainstTheThreshold) {
  struct Row {
    platform::Duration lasts;
    int64_t threshold;
    std::optional<int64_t> recorded;
  };
  // The duration is rounded to whole milliseconds first and then compared with the threshold.
  // 4500us is below 5 ms as it stands, but rounds to 5 and is kept, while 4499us rounds to 4 and
  // is dropped. With a threshold of 0 even an empty stage is recorded, as 0, and 1500us becomes 2.
  const Row rows[] = {
      {4400us, 5, std::nullopt}, {4500us, 5, 5}, {4499us, 5, std::nullopt}, {0us, 0, 0}, {1500us, 0, 2},
  };
  for (const auto& row : rows) {
    // Each row gets its own recorder, so the snapshot holds that row's stage or nothing.
    AccessibilityProbeProgress progress(world_.clock());
    const int value = progress.measure("stage", row.threshold, [&] {
      world_.scheduler().advance(row.lasts);
      return 7;
    });
    // The callable's return value passes through measure() whether or not the stage is kept.
    EXPECT_EQ(value, 7);
    auto snapshot = progress.snapshot(now());
    EXPECT_FALSE(snapshot.activeStage);
    if (row.recorded) {
      EXPECT_EQ(snapshot.stages, (Stages{{"stage", *row.recorded}})) << row.lasts.count();
    } else {
      EXPECT_TRUE(snapshot.stages.empty()) << row.lasts.count();
    }
  }
  // An end that lies before its start counts as 0, not as -1.
  EXPECT_EQ(probeStageMilliseconds(5ms, 4ms), 0);
}

TEST_F(ProbeStageTiming, AnInnerStageCompletesBeforeItsEnclosingStage) {
  // The outer stage includes the time of the inner one: 1 ms of its own plus 6 ms makes 7. Stages
  // are listed in the order in which they finish, so the inner one comes first although it started
  // later.
  progress_.measure("hit_test", 0, [&] {
    world_.scheduler().advance(1ms);
    progress_.measure("ax.hit_test", 5, [&] { world_.scheduler().advance(6ms); });
  });
  progress_.measure("editable_target_resolution", 0, [&] { world_.scheduler().advance(31ms); });
  auto snapshot = progress_.snapshot(now());
  EXPECT_EQ(snapshot.stages, (Stages{{"ax.hit_test", 6}, {"hit_test", 7}, {"editable_target_resolution", 31}}));
  EXPECT_EQ(AccessibilityProbeDiagnostics::stageSummary(snapshot.stages),
            "ax.hit_test:6,hit_test:7,editable_target_resolution:31");
}

TEST_F(ProbeStageTiming, ASnapshotWhileBlockedNamesTheInnermostRunningStage) {
  progress_.measure("worker_start", 0, [&] { world_.scheduler().advance(2ms); });
  std::optional<AccessibilityProbeProgressSnapshot> inside;
  progress_.measure("hit_test", 0, [&] {
    world_.scheduler().advance(3ms);
    progress_.measure("ax.hit_test", 5, [&] {
      world_.scheduler().advance(900ms);
      // The snapshot is taken inside the inner callable, while both stages are still open.
      inside = progress_.snapshot(now());
    });
  });
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->activeStage, "ax.hit_test");
  // The running stage is listed with its elapsed time so far, 900 ms. The enclosing hit_test is
  // open too, but is absent until it finishes.
  EXPECT_EQ(inside->stages, (Stages{{"worker_start", 2}, {"ax.hit_test", 900}}));
  // Once the worker is done nothing is running.
  auto after = progress_.snapshot(now());
  EXPECT_FALSE(after.activeStage);
  // hit_test now appears with 3 + 900 = 903 ms, after the inner stage that finished before it.
  EXPECT_EQ(after.stages, (Stages{{"worker_start", 2}, {"ax.hit_test", 900}, {"hit_test", 903}}));
}

TEST_F(ProbeStageTiming, ACleanedRecorderReportsOnlyTheNextProbesStages) {
  // The next probe keeps fewer stages than the last, one of them an
  // attribute call's joined name, one a name longer than the one it follows.
  const std::string attribute = "AXSelectedTextRange";
  progress_.measure("hit_test", 0, [&] { world_.scheduler().advance(2ms); });
  progress_.measure("editable_target_resolution", 0, [&] { world_.scheduler().advance(3ms); });
  progress_.measure("target_materialization", 0, [&] { world_.scheduler().advance(4ms); });
  progress_.clear();
  EXPECT_EQ(progress_.snapshot(now()).stages, Stages{});
  // The name is given in two parts and must come back as one string. The 6 ms are above the
  // threshold of 5, so the stage is kept.
  progress_.measure({"ax.copy_", attribute}, 5, [&] { world_.scheduler().advance(6ms); });
  progress_.measure("a_stage_named_longer_than_before", 0, [&] { world_.scheduler().advance(1ms); });
  const auto snapshot = progress_.snapshot(now());
  EXPECT_FALSE(snapshot.activeStage);
  EXPECT_EQ(snapshot.stages, (Stages{{"ax.copy_AXSelectedTextRange", 6}, {"a_stage_named_longer_than_before", 1}}));
}

TEST_F(ProbeStageTiming, SummaryOfEmptyAndSingleLists) {
  EXPECT_EQ(AccessibilityProbeDiagnostics::stageSummary({}), "");
  EXPECT_EQ(AccessibilityProbeDiagnostics::stageSummary({{"hit_test", 0}}), "hit_test:0");
}

TEST_F(ProbeStageTiming, AccessibilityCallsAreMeasuredOnlyWhileARecorderIsBound) {
  auto& desktop = world_.desktop();
  desktop.accessibility().setTrusted(true);
  platform::ax::ElementDescription description;
  description.pid = 4242;
  description.role = "AXTextArea";
  auto element = desktop.addElement(description);
  desktop.setApplicationBehaviour(4242, {});

  // Outside a probe: same outcome, no recorder anywhere.
  EXPECT_EQ(AccessibilitySupport::copyAttribute<std::string>(desktop.accessibility(), "AXRole", element),
            "AXTextArea");
  EXPECT_EQ(AccessibilityProbeTimingContext::progress(), nullptr);

  // The recorder is shared between the binding on the worker and this test, which reads it after
  // the worker has ended.
  auto bound = std::make_shared<AccessibilityProbeProgress>(world_.clock());
  std::optional<std::string> role;
  std::thread worker([&] {
    AccessibilityProbeTimingContext::Binding binding(bound);
    role = bound->measure("facts", 0, [&] {
      return AccessibilitySupport::copyAttribute<std::string>(desktop.accessibility(), "AXRole", element);
    });
  });
  // role and the recorder are written on the worker thread without a lock here, so both may be
  // read only after the join.
  worker.join();
  EXPECT_EQ(role, "AXTextArea");
  // The call was under the threshold; the worker's own stage is kept.
  EXPECT_EQ(bound->snapshot(now()).stages, (Stages{{"facts", 0}}));
  // The binding was the worker's only.
  EXPECT_EQ(AccessibilityProbeTimingContext::progress(), nullptr);
}

TEST_F(ProbeStageTiming, SlowCallsAreKeptAndNamedByAttributeWhileTheyRun) {
  auto& desktop = world_.desktop();
  desktop.accessibility().setTrusted(true);
  desktop.addApplication({.pid = 4242, .bundleIdentifier = "com.example.slow", .localizedName = "Slow"});
  platform::ax::ElementDescription description;
  description.pid = 4242;
  description.role = "AXTextArea";
  description.settable = {"AXValue"};
  auto element = desktop.addElement(description);

  // Each call into the application blocks 6 ms; while it blocks, a snapshot
  // names it.
  auto bound = std::make_shared<AccessibilityProbeProgress>(world_.clock());
  std::vector<std::optional<std::string>> namedWhileBlocked;
  // The observer runs in the middle of a call. It moves the clock by 6 ms, which lifts the call
  // over the threshold that hid it in the previous test, and then asks the recorder what is
  // running.
  desktop.accessibility().setCallObserver([&](const platform::ax::CallRecord&) {
    world_.scheduler().advance(6ms);
    namedWhileBlocked.push_back(bound->snapshot(now()).activeStage);
  });
  {
    AccessibilityProbeTimingContext::Binding binding(bound);
    bound->measure("facts", 0, [&] {
      EXPECT_EQ(AccessibilitySupport::copyAttribute<std::string>(desktop.accessibility(), "AXRole", element),
                "AXTextArea");
      EXPECT_TRUE(AccessibilitySupport::isSettable(desktop.accessibility(), "AXValue", element));
      // An attribute with no value still costs a call, so it is measured and named like the
      // successful ones.
      EXPECT_EQ(AccessibilitySupport::copyAttribute<std::string>(desktop.accessibility(), "AXSubrole", element),
                std::nullopt);
    });
  }
  // The observer holds references to locals of this test, while the desktop belongs to the fixture
  // and outlives them. Removing it here keeps a later call from reaching destroyed objects.
  desktop.accessibility().setCallObserver(nullptr);
  EXPECT_EQ(namedWhileBlocked, (std::vector<std::optional<std::string>>{"ax.copy_AXRole", "ax.settable_AXValue",
                                                                        "ax.copy_AXSubrole"}));
  // The enclosing stage is the sum of its three calls, 3 x 6 = 18 ms, and finishes last.
  EXPECT_EQ(bound->snapshot(now()).stages, (Stages{{"ax.copy_AXRole", 6},
                                                   {"ax.settable_AXValue", 6},
                                                   {"ax.copy_AXSubrole", 6},
                                                   {"facts", 18}}));
}

}  // namespace
}  // namespace rz
