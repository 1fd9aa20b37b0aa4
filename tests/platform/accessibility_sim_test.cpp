// The simulated Accessibility trust check and element reads, and the
// simulated network path monitor.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/accessibility.h"
#include "platform/main_loop.h"
#include "platform/network_path.h"
#include "platform/side_effects.h"

namespace rz::platform {
namespace {

class SimulatedAccessibility : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("RIREREZUDU_SIM_AX_TRUSTED");
    unsetenv("RIREREZUDU_SIM_AX_ELEMENT_ERROR");
    unsetenv("RIREREZUDU_SIM_AX_GRANT_ON_PROMPT");
    ax::resetForTesting();
    SideEffectJournal::shared().clear();
  }
};

TEST_F(SimulatedAccessibility, OnlyAnUntrustedProcessAskingWithPromptShowsThePrompt) {
  EXPECT_FALSE(ax::isProcessTrustedWithOptions(false));
  EXPECT_TRUE(SideEffectJournal::shared().entries("accessibilityPrompt").empty());

  EXPECT_FALSE(ax::isProcessTrustedWithOptions(true));
  auto prompts = SideEffectJournal::shared().entries("accessibilityPrompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].field("trusted"), "false");

  ax::setTrusted(true);
  EXPECT_TRUE(ax::isProcessTrustedWithOptions(true));
  EXPECT_EQ(SideEffectJournal::shared().entries("accessibilityPrompt").size(), 1u);
}

TEST_F(SimulatedAccessibility, APromptThatGrantsTrustsTheProcessAtOnce) {
  ax::setGrantOnPrompt(true);
  EXPECT_FALSE(ax::isProcessTrustedWithOptions(false));
  EXPECT_TRUE(ax::isProcessTrustedWithOptions(true));
  EXPECT_EQ(SideEffectJournal::shared().entries("accessibilityPrompt").at(0).field("trusted"), "true");
  EXPECT_TRUE(ax::isProcessTrusted());
}

TEST_F(SimulatedAccessibility, ElementReadsAnswerErrorCodes) {
  // Untrusted: the API refuses.
  EXPECT_EQ(ax::elementAtPosition({10, 10}).error, ax::kAPIDisabled);

  ax::setTrusted(true);
  EXPECT_EQ(ax::elementAtPosition({10, 10}).error, ax::kNoValue);
  EXPECT_EQ(ax::focusedElement().error, ax::kNoValue);

  auto below = ax::addElement({.pid = 42, .role = "AXTextArea", .frame = Rect{{0, 0}, {100, 100}}});
  auto above = ax::addElement({.pid = 43, .role = "AXButton", .frame = Rect{{50, 50}, {10, 10}}});
  EXPECT_EQ(ax::elementAtPosition({10, 10}).element, below);
  EXPECT_EQ(ax::elementAtPosition({55, 55}).element, above);  // topmost wins
  EXPECT_EQ(ax::elementAtPosition({55, 55}).error, ax::kSuccess);

  ax::setElementReadError(ax::kCannotComplete);
  auto read = ax::elementAtPosition({10, 10});
  EXPECT_FALSE(read.element);
  EXPECT_EQ(read.error, ax::kCannotComplete);
}

TEST_F(SimulatedAccessibility, TheEnvironmentScriptsAWholeProcess) {
  setenv("RIREREZUDU_SIM_AX_TRUSTED", "1", 1);
  setenv("RIREREZUDU_SIM_AX_ELEMENT_ERROR", "-25211", 1);
  ax::resetForTesting();
  EXPECT_TRUE(ax::isProcessTrusted());
  EXPECT_EQ(ax::focusedElement().error, ax::kAPIDisabled);

  setenv("RIREREZUDU_SIM_AX_TRUSTED", "0", 1);
  setenv("RIREREZUDU_SIM_AX_ELEMENT_ERROR", "not a number", 1);
  ax::resetForTesting();
  EXPECT_FALSE(ax::isProcessTrusted());
  ax::setTrusted(true);
  EXPECT_EQ(ax::focusedElement().error, ax::kNoValue);  // the bad value was ignored
}

TEST_F(SimulatedAccessibility, SelectedRangeWritesOnlyWhereSettable) {
  ax::setTrusted(true);
  auto fixed = ax::addElement({.pid = 1, .role = "AXStaticText", .selectedTextRange = std::pair<int64_t, int64_t>{0, 0}});
  auto field = ax::addElement(
      {.pid = 1, .role = "AXTextField", .selectedTextRange = std::pair<int64_t, int64_t>{0, 0}, .selectedTextRangeSettable = true});
  EXPECT_EQ(ax::setSelectedTextRange(fixed, {1, 2}), ax::kAttributeUnsupported);
  EXPECT_EQ(ax::setSelectedTextRange(field, {1, 2}), ax::kSuccess);
  EXPECT_EQ(ax::describe(field)->selectedTextRange, (std::pair<int64_t, int64_t>{1, 2}));
  EXPECT_EQ(ax::setSelectedTextRange(ax::Element{999, 1}, {0, 0}), ax::kInvalidUIElement);
}

TEST(SimulatedNetworkPath, AStartedMonitorReportsTheCurrentPathThenEveryChangeUntilCancelled) {
  NetworkPathMonitor::resetForTesting();
  MainLoop::shared().bindToCurrentThread();
  std::vector<NetworkPath> seen;
  NetworkPathMonitor monitor;
  monitor.setUpdateHandler([&](const NetworkPath& path) { seen.push_back(path); });

  NetworkPathMonitor::setCurrentPath({NetworkPathStatus::unsatisfied, {}, false, false});
  MainLoop::shared().runUntilIdle();
  EXPECT_TRUE(seen.empty());  // not started yet

  monitor.start(MainLoop::shared());
  monitor.start(MainLoop::shared());  // a second start does nothing
  MainLoop::shared().runUntilIdle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, NetworkPathStatus::unsatisfied);

  NetworkPath wifi{NetworkPathStatus::satisfied, {NetworkInterfaceKind::wifi}, true, false};
  NetworkPathMonitor::setCurrentPath(wifi);
  MainLoop::shared().runUntilIdle();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], wifi);

  monitor.cancel();
  NetworkPathMonitor::setCurrentPath({});
  MainLoop::shared().runUntilIdle();
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace rz::platform
