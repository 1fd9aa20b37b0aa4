// Applications that stop answering, on the desktop's clock: the calling
// thread blocks until the hang ends or the messaging time-out passes, the
// call fails with cannot-complete, and the call log says how long it
// blocked. Also the messaging time-out setting, scripted values overriding
// the desktop's own, and a desktop with no cursor shown.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "platform/desktop.h"
#include "platform/scenario.h"
#include "platform/serial_queue.h"
#include "support/temp_home.h"
#include "support/test_world.h"

#include <fstream>

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kHung = 701;

// Moves the clock only once the call waits on it, so the wait starts at the
// instant the test set the hang from.
template <typename T>
T advanceOnceBlocked(SimulatedDesktop& desktop, VirtualScheduler& time, std::future<T>& call) {
  while (desktop.accessibility().callsWaitingOnTheClock() == 0 && call.wait_for(100us) != std::future_status::ready) {
  }
  while (call.wait_for(1ms) != std::future_status::ready) time.advance(10ms);
  return call.get();
}

class DesktopHang : public testing::Test {
 protected:
  DesktopHang() {
    desktop_.accessibility().setTrusted(true);
    desktop_.accessibility().recordCalls(true);
    desktop_.addApplication({.pid = kHung, .bundleIdentifier = "com.example.hung", .localizedName = "Hung"});
    field_ = desktop_.addElement({.pid = kHung, .role = "AXTextArea", .frame = Rect{{0, 0}, {100, 100}}});
  }
  // Advances virtual time in small steps until `call` is done.
  template <typename T>
  T advanceUntilDone(std::future<T>& call) {
    return advanceOnceBlocked(desktop_, world_.scheduler(), call);
  }

  test::TestWorld world_;
  SimulatedDesktop& desktop_ = world_.desktop();
  ax::Element field_;
};

TEST_F(DesktopHang, ACallBlocksUntilTheMessagingTimeOutThenFails) {
  EXPECT_EQ(desktop_.accessibility().setMessagingTimeout(1.0f), ax::kSuccess);
  EXPECT_EQ(desktop_.accessibility().messagingTimeout(), 1s);
  desktop_.setApplicationBehaviour(kHung, {.hangsUntil = world_.clock().uptime() + 5s});
  auto call = std::async(std::launch::async, [&] { return desktop_.accessibility().copyAttributeValue(field_, "AXRole"); });
  auto read = advanceUntilDone(call);
  EXPECT_EQ(read.error, ax::kCannotComplete);
  auto calls = desktop_.accessibility().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call, "copyAttribute");
  EXPECT_EQ(calls[0].name, "AXRole");
  EXPECT_EQ(calls[0].pid, kHung);
  EXPECT_GE(calls[0].blocked, 1s);
  // The time-out ended the wait, not the hang; the clock may move on a step
  // or two before the woken call reads it on a busy machine.
  EXPECT_LT(calls[0].blocked, 2s);
}

// The helper makes calls all day: a desktop keeps none of them unless a test
// asks, and stops (forgetting them) when it asks no more.
TEST(DesktopCallLog, CallsAreKeptOnlyWhileAsked) {
  SimulatedDesktop desktop;
  desktop.accessibility().setTrusted(true);
  desktop.addApplication({.pid = 702, .bundleIdentifier = "com.example.plain", .localizedName = "Plain"});
  const auto field = desktop.addElement({.pid = 702, .role = "AXTextArea", .frame = Rect{{0, 0}, {100, 100}}});
  for (int i = 0; i < 50; ++i) (void)desktop.accessibility().copyAttributeValue(field, "AXRole");
  EXPECT_TRUE(desktop.accessibility().calls().empty());
  desktop.accessibility().recordCalls(true);
  (void)desktop.accessibility().copyAttributeValue(field, "AXValue");
  const auto calls = desktop.accessibility().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "AXValue");
  desktop.accessibility().recordCalls(false);
  (void)desktop.accessibility().copyAttributeValue(field, "AXRole");
  EXPECT_TRUE(desktop.accessibility().calls().empty());
}

TEST_F(DesktopHang, AHangShorterThanTheTimeOutEndsTheWaitAndLaterCallsAnswer) {
  desktop_.setApplicationBehaviour(kHung, {.hangsUntil = world_.clock().uptime() + 300ms});
  auto call = std::async(std::launch::async, [&] { return desktop_.accessibility().elementAtPosition({10, 10}); });
  auto read = advanceUntilDone(call);
  EXPECT_EQ(read.error, ax::kCannotComplete);
  EXPECT_FALSE(read.element);
  EXPECT_EQ(desktop_.accessibility().calls().back().call, "hitTest");
  EXPECT_GE(desktop_.accessibility().calls().back().blocked, 300ms);
  // Past the hang the application answers at once.
  EXPECT_EQ(ax::stringValue(desktop_.accessibility().copyAttributeValue(field_, "AXRole")), "AXTextArea");
  EXPECT_EQ(desktop_.accessibility().calls().back().blocked, 0ns);
}

// Probes run on the background pool: however many of them wait on a hung
// application, the pool's other work runs meanwhile (here the clock stands
// still, so the hang would hold them for good).
TEST_F(DesktopHang, CallsWaitingOnTheBackgroundPoolLeaveItFreeForOtherWork) {
  EXPECT_EQ(desktop_.accessibility().setMessagingTimeout(1.0f), ax::kSuccess);
  desktop_.setApplicationBehaviour(kHung, {.hangsUntil = world_.clock().uptime() + 5s});
  constexpr int kProbes = 5;
  std::atomic<int> answered{0};
  for (int i = 0; i < kProbes; ++i) {
    BackgroundPool::detach([&] {
      EXPECT_EQ(desktop_.accessibility().copyAttributeValue(field_, "AXRole").error, ax::kCannotComplete);
      ++answered;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (desktop_.accessibility().callsWaitingOnTheClock() < kProbes && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(desktop_.accessibility().callsWaitingOnTheClock(), static_cast<std::size_t>(kProbes));
  SerialQueue other("com.rirerezudu.test.other");
  std::promise<void> ran;
  auto ranFuture = ran.get_future();
  other.post([&] { ran.set_value(); });
  EXPECT_EQ(ranFuture.wait_for(5s), std::future_status::ready);
  // Ends the waits: past the time-out, every call fails as it should.
  const auto ending = std::chrono::steady_clock::now() + 20s;
  while (answered.load() < kProbes && std::chrono::steady_clock::now() < ending) {
    world_.scheduler().advance(100ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(answered.load(), kProbes);
  other.drain();
}

TEST_F(DesktopHang, TheMessagingTimeOutAnswersItsScriptedResult) {
  desktop_.accessibility().setMessagingTimeoutResult(ax::kFailure);
  EXPECT_EQ(desktop_.accessibility().setMessagingTimeout(1.0f), ax::kFailure);
  EXPECT_EQ(desktop_.accessibility().messagingTimeout(), 6s) << "unchanged on failure";
  desktop_.accessibility().setMessagingTimeoutResult(ax::kSuccess);
  EXPECT_EQ(desktop_.accessibility().setMessagingTimeout(std::numeric_limits<float>::infinity()), ax::kIllegalArgument);
  EXPECT_EQ(desktop_.accessibility().setMessagingTimeout(2.5f), ax::kSuccess);
  EXPECT_EQ(desktop_.accessibility().messagingTimeout(), 2500ms);
  EXPECT_EQ(desktop_.accessibility().setMessagingTimeout(0), ax::kSuccess);
  EXPECT_EQ(desktop_.accessibility().messagingTimeout(), 6s);
}

TEST_F(DesktopHang, ScriptedValuesOverrideTheDesktopsOwnWhateverTheirType) {
  desktop_.updateElement(field_, [](ax::ElementDescription& d) {
    d.attributes["AXPosition"] = std::string("not a point");
    d.attributes["AXRole"] = int64_t{3};
  });
  auto position = desktop_.accessibility().copyAttributeValue(field_, "AXPosition");
  EXPECT_EQ(position.error, ax::kSuccess);
  EXPECT_EQ(ax::stringValue(position), "not a point");
  EXPECT_FALSE(ax::stringValue(desktop_.accessibility().copyAttributeValue(field_, "AXRole")));
  // Handles of one element copied twice are equal.
  auto first = desktop_.accessibility().elementAtPosition({10, 10}).element;
  ASSERT_TRUE(first);
  EXPECT_EQ(first, desktop_.accessibility().elementAtPosition({20, 20}).element);
  EXPECT_EQ(std::hash<uint64_t>{}(first->identity), std::hash<uint64_t>{}(field_.identity));
}

TEST_F(DesktopHang, HitTestsMayBeRedirectedOrFail) {
  auto run = desktop_.addElement({.pid = kHung, .role = "AXStaticText", .frame = Rect{{10, 10}, {20, 10}}});
  desktop_.updateElement(run, [&](ax::ElementDescription& d) { d.hitTestRedirect = field_.identity; });
  EXPECT_EQ(desktop_.accessibility().elementAtPosition({15, 15}).element, field_);
  desktop_.updateElement(run, [](ax::ElementDescription& d) { d.hitTestRedirect = 999; });
  EXPECT_EQ(desktop_.accessibility().elementAtPosition({15, 15}).error, ax::kInvalidUIElement);
  desktop_.updateElement(run, [](ax::ElementDescription& d) {
    d.hitTestRedirect.reset();
    d.errors["AXElementAtPosition"] = ax::kFailure;
  });
  EXPECT_EQ(desktop_.accessibility().elementAtPosition({15, 15}).error, ax::kFailure);
  EXPECT_EQ(desktop_.accessibility().elementAtPosition({50, 50}).element, field_);
}

TEST_F(DesktopHang, NoCursorShown) {
  auto& pointer = desktop_.pointer();
  EXPECT_EQ(pointer.systemCursor(), Cursor::arrow());
  pointer.setSystemCursor(std::nullopt);
  EXPECT_FALSE(pointer.systemCursor());
  EXPECT_EQ(pointer.currentCursor(), Cursor::arrow());
  pointer.setCurrentCursor(Cursor::iBeam());
  EXPECT_EQ(pointer.systemCursor(), Cursor::iBeam());
  EXPECT_NE(Cursor::iBeam().tiff, Cursor::iBeamForVerticalLayout().tiff);
}

TEST(DesktopHangScenario, AScenarioFileScriptsTheHangTheTimeOutResultAndNoCursor) {
  test::TestWorld world;
  auto& desktop = world.desktop();
  test::TempDir dir{"rz-hang-scenario"};
  const auto path = (dir.path() / "world.json").string();
  std::ofstream(path) << R"({"applications": [{"pid": 701, "name": "Hung", "frontmost": true, "hangsForMs": 2500,
      "windows": [{"number": 3, "frame": [0, 0, 100, 100],
                   "elements": [{"id": "field", "role": "AXTextField", "frame": [0, 0, 100, 100]}]}]}],
    "cursor": "none", "accessibility": {"trusted": true, "messagingTimeoutResult": -25204}})";
  ASSERT_EQ(scenario::loadFile(desktop, path), std::nullopt);
  desktop.accessibility().recordCalls(true);
  EXPECT_FALSE(desktop.pointer().systemCursor());
  EXPECT_EQ(desktop.accessibility().setMessagingTimeout(1.0f), ax::kCannotComplete);
  auto call = std::async(std::launch::async, [&] { return desktop.accessibility().elementAtPosition({5, 5}); });
  EXPECT_EQ(advanceOnceBlocked(desktop, world.scheduler(), call).error, ax::kCannotComplete);
  EXPECT_GE(desktop.accessibility().calls().back().blocked, 2500ms);
  std::ofstream(path) << R"({"applications": [{"pid": 701, "hangsForMs": "long"}]})";
  EXPECT_TRUE(scenario::loadFile(desktop, path)) << "a wrong type is refused";
}

}  // namespace
}  // namespace rz::platform
