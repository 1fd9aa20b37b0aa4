// The simulated Accessibility trust check and element reads, and the
// simulated network path monitor.

#include <gtest/gtest.h>

#include <functional>

#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/scenario.h"

namespace rz::platform {
namespace {

class SimulatedAccessibility : public ::testing::Test {
 protected:
  // Must stay above the two references, which are bound by calling into it: members are
  // initialised in the order they are declared. Each test gets a fixture of its own, so trust,
  // elements and journal start afresh.
  SimulatedDesktop desktop_;
  Accessibility& ax_ = desktop_.accessibility();
  SideEffectJournal& journal_ = desktop_.journal();
};

// Follows one process through three questions: without the prompt option, with it while untrusted,
// and with it once trusted. The journal shows which of them put up a prompt.
TEST_F(SimulatedAccessibility, OnlyAnUntrustedProcessAskingWithPromptShowsThePrompt) {
  EXPECT_FALSE(ax_.isProcessTrustedWithOptions(false));
  EXPECT_TRUE(journal_.entries("accessibilityPrompt").empty());

  EXPECT_FALSE(ax_.isProcessTrustedWithOptions(true));
  auto prompts = journal_.entries("accessibilityPrompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].field("trusted"), "false");

  // With trust given, the same question answers true and adds no entry, so the count below stays
  // at one.
  desktop_.accessibility().setTrusted(true);
  EXPECT_TRUE(ax_.isProcessTrustedWithOptions(true));
  EXPECT_EQ(journal_.entries("accessibilityPrompt").size(), 1u);
}

TEST_F(SimulatedAccessibility, APromptThatGrantsTrustsTheProcessAtOnce) {
  desktop_.accessibility().setGrantOnPrompt(true);
  // The grant hangs on the prompt: a question without one still answers false, even with the grant
  // already set.
  EXPECT_FALSE(ax_.isProcessTrustedWithOptions(false));
  EXPECT_TRUE(ax_.isProcessTrustedWithOptions(true));
  // The entry records the state after the grant, hence "true" here where the refused prompt in the
  // test above left "false".
  EXPECT_EQ(journal_.entries("accessibilityPrompt").at(0).field("trusted"), "true");
  EXPECT_TRUE(ax_.isProcessTrusted());
}

TEST_F(SimulatedAccessibility, ElementReadsAnswerErrorCodes) {
  // Untrusted: the API refuses.
  EXPECT_EQ(ax_.elementAtPosition({10, 10}).error, ax::kAPIDisabled);

  // Trust alone changes the answer from kAPIDisabled to kNoValue, so a caller can tell a refusal
  // from an empty spot.
  desktop_.accessibility().setTrusted(true);
  EXPECT_EQ(ax_.elementAtPosition({10, 10}).error, ax::kNoValue);
  EXPECT_EQ(ax_.focusedElement().error, ax::kNoValue);

  // The text area spans 0 to 100 both ways and the button 50 to 60. Point (10, 10) is in the text
  // area alone; (55, 55) is in both and goes to the button, added later.
  auto below = desktop_.addElement({.pid = 42, .role = "AXTextArea", .frame = Rect{{0, 0}, {100, 100}}});
  auto above = desktop_.addElement({.pid = 43, .role = "AXButton", .frame = Rect{{50, 50}, {10, 10}}});
  EXPECT_EQ(ax_.elementAtPosition({10, 10}).element, below);
  EXPECT_EQ(ax_.elementAtPosition({55, 55}).element, above);  // topmost wins
  EXPECT_EQ(ax_.elementAtPosition({55, 55}).error, ax::kSuccess);

  // A set read error overrides the hit test: the point that found `below` a moment ago now gives
  // no element.
  desktop_.accessibility().setElementReadError(ax::kCannotComplete);
  auto read = ax_.elementAtPosition({10, 10});
  EXPECT_FALSE(read.element);
  EXPECT_EQ(read.error, ax::kCannotComplete);
}

TEST_F(SimulatedAccessibility, AHitTestPassesOverWhatIsGoneToTheElementBelow) {
  struct Row {
    const char* label;
    std::function<void(SimulatedDesktop&)> removeTheCover;
  };
  // Window 2 and process 43 belong to the cover built in the loop below; these numbers must change
  // together with those.
  const Row rows[] = {
      {"its window closed", [](SimulatedDesktop& desktop) { desktop.closeWindow(2); }},
      {"its application quit", [](SimulatedDesktop& desktop) { desktop.quitApplication(43); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row gets its own desktop, because removing the cover alters it for good.
    SimulatedDesktop desktop;
    desktop.accessibility().setTrusted(true);
    desktop.addApplication({.pid = 42, .bundleIdentifier = "com.example.below", .localizedName = "Below"});
    desktop.addApplication({.pid = 43, .bundleIdentifier = "com.example.cover", .localizedName = "Cover"});
    desktop.addWindow({.number = 1, .ownerPid = 42, .frame = {{0, 0}, {200, 200}}});
    const auto below = desktop.addElement(
        {.pid = 42, .role = "AXTextArea", .frame = Rect{{0, 0}, {100, 100}}, .windowNumber = 1});
    desktop.addWindow({.number = 2, .ownerPid = 43, .frame = {{0, 0}, {60, 60}}});
    const auto cover = desktop.addElement(
        {.pid = 43, .role = "AXButton", .frame = Rect{{0, 0}, {60, 60}}, .windowNumber = 2});
    // Shows that the cover really is on top first. Without this, the check after the removal would
    // pass even if the cover had never hidden anything.
    ASSERT_EQ(desktop.accessibility().elementAtPosition({10, 10}).element, cover);
    row.removeTheCover(desktop);
    EXPECT_EQ(desktop.accessibility().elementAtPosition({10, 10}).element, below);
    // This point is outside both windows, so it shows that passing over the cover does not make
    // every point answer `below`.
    EXPECT_EQ(desktop.accessibility().elementAtPosition({300, 300}).error, ax::kNoValue);
  }
}

TEST_F(SimulatedAccessibility, TheEnvironmentScriptsAWholeProcess) {
  std::map<std::string, std::string> environment{{"RIREREZUDU_SIM_AX_TRUSTED", "1"},
                                                 {"RIREREZUDU_SIM_AX_ELEMENT_ERROR", "-25211"}};
  // Captures the map by reference, so reassigning `environment` further down changes what the same
  // lookup answers. The pointer it returns belongs to the map's string and does not outlive that
  // entry.
  auto lookup = [&](const char* name) -> const char* {
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
  };
  scenario::applyEnvironment(desktop_, lookup);
  EXPECT_TRUE(ax_.isProcessTrusted());
  // The process is trusted at this point, so the error comes from the scripted -25211 and not from
  // a lack of trust.
  EXPECT_EQ(ax_.focusedElement().error, ax::kAPIDisabled);

  SimulatedDesktop other;
  environment = {{"RIREREZUDU_SIM_AX_TRUSTED", "0"}, {"RIREREZUDU_SIM_AX_ELEMENT_ERROR", "not a number"}};
  scenario::applyEnvironment(other, lookup);
  EXPECT_FALSE(other.accessibility().isProcessTrusted());
  // Trust is given by hand because an untrusted read answers with an error of its own, which would
  // hide whether the bad value was ignored.
  other.accessibility().setTrusted(true);
  EXPECT_EQ(other.accessibility().focusedElement().error, ax::kNoValue);  // the bad value was ignored
}

TEST_F(SimulatedAccessibility, SelectedRangeWritesOnlyWhereSettable) {
  desktop_.accessibility().setTrusted(true);
  // Leaves `selectedTextRangeSettable` at its default, the one difference in range settings from
  // `field`: having a range to read is not enough to allow a write.
  auto fixed =
      desktop_.addElement({.pid = 1, .role = "AXStaticText", .selectedTextRange = std::pair<int64_t, int64_t>{0, 0}});
  auto field = desktop_.addElement({.pid = 1,
                                    .role = "AXTextField",
                                    .selectedTextRange = std::pair<int64_t, int64_t>{0, 0},
                                    .selectedTextRangeSettable = true});
  EXPECT_EQ(ax_.setSelectedTextRange(fixed, {1, 2}), ax::kAttributeUnsupported);
  EXPECT_EQ(ax_.setSelectedTextRange(field, {1, 2}), ax::kSuccess);
  EXPECT_EQ(ax_.describe(field)->selectedTextRange, (std::pair<int64_t, int64_t>{1, 2}));
  // The desktop never handed out this element, and that is reported apart from an element that
  // exists but refuses the write.
  EXPECT_EQ(ax_.setSelectedTextRange(ax::Element{999, 1}, {0, 0}), ax::kInvalidUIElement);
}

TEST(SimulatedNetworkPath, AStartedMonitorReportsTheCurrentPathThenEveryChangeUntilCancelled) {
  // Updates reach the handler through this loop, so the test runs it until idle before each look
  // at `seen`.
  MainLoop::shared().bindToCurrentThread();
  NetworkPaths machine;
  std::vector<NetworkPath> seen;
  NetworkPathMonitor monitor(machine);
  monitor.setUpdateHandler([&](const NetworkPath& path) { seen.push_back(path); });

  // Set before the start, so the first report must be the path as it stands when the monitor
  // starts, not a replay of changes.
  machine.setCurrentPath({NetworkPathStatus::unsatisfied, {}, false, false});
  MainLoop::shared().runUntilIdle();
  EXPECT_TRUE(seen.empty());  // not started yet

  monitor.start(MainLoop::shared());
  monitor.start(MainLoop::shared());  // a second start does nothing
  MainLoop::shared().runUntilIdle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, NetworkPathStatus::unsatisfied);

  NetworkPath wifi{NetworkPathStatus::satisfied, {NetworkInterfaceKind::wifi}, true, false};
  machine.setCurrentPath(wifi);
  MainLoop::shared().runUntilIdle();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], wifi);

  monitor.cancel();
  // A change after the cancel must add nothing, so the count stays at two even once the loop has
  // run.
  machine.setCurrentPath({});
  MainLoop::shared().runUntilIdle();
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace rz::platform
