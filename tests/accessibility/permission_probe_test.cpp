// The Accessibility permission probe and the relaunch decision that follows
// a grant the system has not taken in.

#include <gtest/gtest.h>

#include "accessibility/AccessibilityPermissionRecoveryState.h"
#include "accessibility/AccessibilitySupport.h"
#include "platform/desktop.h"

namespace rz {
namespace {

using Readiness = AccessibilitySupport::PermissionReadiness;
using Action = AccessibilityPermissionRecoveryState::Action;

// Holds the simulated desktop for the tests that use one. GoogleTest builds a new fixture object
// for each test, so trust, elements and read errors set in one test cannot reach the next.
class PermissionProbe : public ::testing::Test {
 protected:
  platform::SimulatedDesktop desktop_;
};

// The whole probe value is compared, so each row pins the trust flag, the stored error and the
// readiness together. Without trust the error stays empty, because no element read is made. With
// trust, kAPIDisabled alone leads to waitingForSystem here, while kNoValue and kCannotComplete
// still count as operational.
TEST_F(PermissionProbe, ReadinessFollowsTrustAndTheElementRead) {
  struct Case {
    const char* name;
    bool trusted;
    int32_t readError;  // kSuccess: reads work
    bool pointerReadable;
    AccessibilitySupport::PermissionProbe expected;
  };
  const Case cases[] = {
      {"untrusted", false, platform::ax::kSuccess, true, {false, std::nullopt, Readiness::notTrusted}},
      {"api disabled", true, platform::ax::kAPIDisabled, true, {true, platform::ax::kAPIDisabled, Readiness::waitingForSystem}},
      {"nothing under pointer", true, platform::ax::kSuccess, true, {true, platform::ax::kNoValue, Readiness::operational}},
      {"cannot complete", true, platform::ax::kCannotComplete, true, {true, platform::ax::kCannotComplete, Readiness::operational}},
      {"focused fallback, disabled", true, platform::ax::kAPIDisabled, false,
       {true, platform::ax::kAPIDisabled, Readiness::waitingForSystem}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own desktop instead of the fixture's, so a read error or unreadable
    // pointer from one row cannot change the next.
    platform::SimulatedDesktop desktop;
    desktop.accessibility().setTrusted(c.trusted);
    desktop.accessibility().setElementReadError(c.readError);
    desktop.pointer().setLocationReadable(c.pointerReadable);
    EXPECT_EQ(AccessibilitySupport::permissionProbe(desktop.accessibility(), false), c.expected);
  }
}

TEST_F(PermissionProbe, AnOperationalReadReportsTheElementsError) {
  desktop_.accessibility().setTrusted(true);
  // Put an element where the pointer starts.
  auto pointer = desktop_.accessibility().currentPointerQuartzLocation();
  // Stops the test here if there is no location, since the next line dereferences it.
  ASSERT_TRUE(pointer);
  // The origin lies 5 points before the pointer on both axes and the size is 10, so the pointer
  // sits in the middle. A pointer at (100, 100) gives a frame from (95, 95) to (105, 105).
  desktop_.addElement({.pid = 7, .role = "AXWindow", .frame = platform::Rect{{pointer->x - 5, pointer->y - 5}, {10, 10}}});
  auto probe = AccessibilitySupport::permissionProbe(desktop_.accessibility(), false);
  EXPECT_EQ(probe.readiness, Readiness::operational);
  EXPECT_EQ(probe.error, platform::ax::kSuccess);
  EXPECT_EQ(probe.diagnosticDescription(), "trusted=true readiness=operational probeError=0");
  // A default probe has no error, and the text says not_run instead of a number, which keeps it
  // apart from probeError=0, a read that succeeded.
  EXPECT_EQ(AccessibilitySupport::PermissionProbe{}.diagnosticDescription(),
            "trusted=false readiness=not_trusted probeError=not_run");
}

// With a requirement of 3 the count goes 1, 2, back to 0 on notTrusted, then 1, 2, 3, and only
// that last probe asks for the relaunch.
TEST(AccessibilityPermissionRecovery, RelaunchesOnceAfterTheRequiredWaitingProbes) {
  AccessibilityPermissionRecoveryState state;
  EXPECT_EQ(state.observe(Readiness::waitingForSystem, false, 3), Action::none);
  EXPECT_EQ(state.observe(Readiness::waitingForSystem, false, 3), Action::none);
  // Any other answer starts the count again.
  EXPECT_EQ(state.observe(Readiness::notTrusted, false, 3), Action::none);
  EXPECT_EQ(state.consecutiveWaitingProbes, 0);
  EXPECT_EQ(state.observe(Readiness::waitingForSystem, false, 3), Action::none);
  EXPECT_EQ(state.observe(Readiness::waitingForSystem, false, 3), Action::none);
  EXPECT_EQ(state.observe(Readiness::waitingForSystem, false, 3), Action::relaunch);
  // The call that returns relaunch also sets this flag. The flag is what holds back the next
  // waiting probe, although the count has already met the requirement.
  EXPECT_TRUE(state.relaunchScheduled);
  // Scheduled: never twice.
  EXPECT_EQ(state.observe(Readiness::waitingForSystem, false, 3), Action::none);
}

// Zero and negative requirements behave like a requirement of one: a waiting probe is still what
// triggers the relaunch.
TEST(AccessibilityPermissionRecovery, ANonPositiveRequirementRelaunchesOnTheFirstWaitingProbe) {
  for (int required : {0, -1}) {
    AccessibilityPermissionRecoveryState state;
    EXPECT_EQ(state.observe(Readiness::waitingForSystem, false, required), Action::relaunch) << required;
  }
}

TEST(AccessibilityPermissionRecovery, ARecoveryRelaunchWaitsUntilItHasBeenOperational) {
  AccessibilityPermissionRecoveryState state;
  state.relaunchScheduled = true;  // carried over by the relaunch
  // The requirement of 1 is met by the first probe, so five answers of none show that the recovery
  // state holds the relaunch back, not the count.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(state.observe(Readiness::waitingForSystem, true, 1), Action::none);
  EXPECT_EQ(state.observe(Readiness::operational, true, 1), Action::none);
  // One operational probe does two things: it clears the scheduled flag and records that the
  // relaunch worked. Both must happen before the next waiting probe can ask for a relaunch.
  EXPECT_FALSE(state.relaunchScheduled);
  EXPECT_TRUE(state.recoveryRelaunchBecameOperational);
  // After it worked once, a later loss of readiness may relaunch again.
  EXPECT_EQ(state.observe(Readiness::waitingForSystem, true, 1), Action::relaunch);
}

// Runs whole probe sequences with a requirement of 2, checking the action after every step, so a
// wrong count shows up at the step where it happens.
TEST(AccessibilityPermissionRecovery, SequencesOfProbes) {
  constexpr auto W = Readiness::waitingForSystem, O = Readiness::operational, N = Readiness::notTrusted;
  constexpr auto none = Action::none, relaunch = Action::relaunch;
  struct Case {
    const char* name;
    bool recoveryRelaunch;
    std::vector<std::pair<Readiness, Action>> steps;
  };
  // In the third row the waiting probes before O do not count towards the run: after O it still
  // takes two more, none and then relaunch. In the fourth, the second O clears the scheduled flag,
  // so a new run of two relaunches again.
  const Case cases[] = {
      {"two waiting in a row relaunch, the third does not", false, {{W, none}, {W, relaunch}, {W, none}}},
      {"an operational probe between breaks the run", false, {{W, none}, {O, none}, {W, none}, {N, none}, {W, none}}},
      {"recovery relaunch: waiting ignored until operational once", true,
       {{W, none}, {W, none}, {W, none}, {O, none}, {W, none}, {W, relaunch}, {W, none}}},
      {"recovery relaunch: operational again re-arms", true,
       {{O, none}, {W, none}, {W, relaunch}, {O, none}, {W, none}, {W, relaunch}}},
  };
  for (const auto& c : cases) {
    // Here relaunchScheduled keeps its default even in the recovery rows, so their early waiting
    // probes are held back by the recoveryRelaunch argument and not by that flag.
    AccessibilityPermissionRecoveryState state;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(state.observe(c.steps[i].first, c.recoveryRelaunch, 2), c.steps[i].second) << c.name << " step " << i;
    }
  }
  // Raw names must match exactly, including case; any other spelling yields an empty optional and
  // not a default readiness.
  EXPECT_EQ(permissionReadinessFromRaw("waiting_for_system"), Readiness::waitingForSystem);
  EXPECT_EQ(permissionReadinessFromRaw("Operational"), std::nullopt);
}

TEST(Geometry, QuartzAndAppKitCoordinatesFlipAgainstThePrimaryScreen) {
  platform::SimulatedDesktop desktop;
  auto& screens = desktop.screens();
  // The two rectangles differ in height, 900 and 875. The results below come from the first one.
  screens.setScreens({{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}}});
  EXPECT_EQ(AccessibilitySupport::appKitPoint(screens, {100, 0}), (platform::Point{100, 900}));
  // A frame is named by its top-left corner in Quartz and its bottom-left in AppKit, so the height
  // is subtracted too: 900 - 20 - 40 = 840. A point only needs 900 - y.
  EXPECT_EQ(AccessibilitySupport::appKitFrame(screens, {{10, 20}, {30, 40}}), (platform::Rect{{10, 840}, {30, 40}}));
  screens.setScreens({});
  // With no screen there is no height to flip against, so the result is empty.
  EXPECT_FALSE(AccessibilitySupport::appKitPoint(screens, {1, 1}));
}

}  // namespace
}  // namespace rz
