// The coordinator's bubble hotkeys as the assembled controller installs
// them: a monitor kept only when its tap exists, listening while a
// dictation is under way, and the destination and front application it
// reads from the controller's flows.

#include <gtest/gtest.h>

#include "coordination/ContextObservation.h"
#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/event_stream.h"
#include "platform/main_loop.h"
#include "shell/AppController.h"
#include "platform/clock.h"
#include "shell/AppControllerHotkeys.h"

namespace rz {
namespace {

// Drives a real AppController against a simulated desktop to check both ends of the bubble
// hotkeys. The fixture builds the controller on the test's own thread, with one application in
// front. From it the tests make hosts, which answer questions about the controller and desktop,
// and monitors, which wrap a host and an event tap. One test follows a monitor through refusal,
// installation and removal; the other queries a host directly, with and without a controller
// behind it.
constexpr int32_t kEditor = 4101;

class AppControllerHotkeysTest : public testing::Test {
 protected:
  void SetUp() override {
    // The shared loop is bound to this thread before the controller receives it as its main
    // thread; TearDown later drains it from the same thread.
    platform::MainLoop::shared().bindToCurrentThread();
    desktop.addApplication({kEditor, "com.example.editor", "Editor", platform::TerminateBehavior::obey(), {}});
    desktop.setFrontmost(kEditor);
    AppController::Arguments arguments;
    arguments.scheduler = &platform::Runtime::scheduler();
    arguments.mainThread = &platform::MainLoop::shared();
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.serverOwnedDictation = true;
    arguments.desktop = &desktop;
    controller = AppController::make(arguments);
    controller->configureCallbacks();
  }
  void TearDown() override {
    // Runs even when a test installed no monitor or has already stopped it, so stopping must
    // tolerate having nothing to stop.
    controller->context().stopActionHotkeys();
    platform::MainLoop::shared().runUntilIdle();
  }

  std::shared_ptr<BubbleHotkeyHost> host() {
    return makeBubbleHotkeyHost(controller, desktop.accessibility(), desktop.workspace());
  }
  std::shared_ptr<ActionHotkeyMonitor> monitor() {
    return BubbleHotkeys::makeMonitor(
        host(), ActionHotkeyMonitor::TapOperations::session(desktop.sessionEvents(), platform::MainLoop::shared()), {},
        platform::MainLoop::shared());
  }

  test::CapturedDiagnostics diagnostics;
  // Declared before the controller, so it is destroyed after it; the controller was given a raw
  // pointer to this desktop.
  platform::SimulatedDesktop desktop;
  std::shared_ptr<AppController> controller;
};

TEST_F(AppControllerHotkeysTest, TheContextKeepsAMonitorOnlyWhenItsTapExists) {
  auto& context = controller->context();
  desktop.sessionEvents().setTapCreationRefused(platform::SessionEventStream::Option::active, true);
  context.installActionHotkeys(monitor(), true);
  EXPECT_FALSE(context.actionHotkeyMonitor());
  const auto unavailable = diagnostics.events("[ActionHotkey] event=unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].level, DiagnosticLevel::warning);

  desktop.sessionEvents().setTapCreationRefused(platform::SessionEventStream::Option::active, false);
  // A baseline keeps the check independent of other taps on the stream. It is read before
  // monitor() runs, so a tap made while building or installing counts as the one extra.
  const auto before = desktop.sessionEvents().tapIDs().size();
  context.installActionHotkeys(monitor(), true);
  ASSERT_TRUE(context.actionHotkeyMonitor());
  EXPECT_EQ(desktop.sessionEvents().tapIDs().size(), before + 1);
  EXPECT_TRUE(context.actionHotkeyMonitor()->active) << "a dictation was already under way";
  EXPECT_TRUE(context.actionHotkeyMonitor()->tapEnabled());
  context.stopActionHotkeys();
  EXPECT_FALSE(context.actionHotkeyMonitor());
  EXPECT_EQ(desktop.sessionEvents().tapIDs().size(), before) << "the tap goes with the monitor";
}

TEST_F(AppControllerHotkeysTest, TheHostReadsTheDestinationAndTheApplicationInFront) {
  auto reader = host();
  EXPECT_FALSE(reader->destinationProcessID()) << "no destination yet";
  EXPECT_EQ(reader->frontmostProcessID(), std::optional<int32_t>(kEditor));
  EditableDestination destination;
  destination.capturedProcessIdentifier = kEditor;
  // The host was made before this destination was set, so reading 4101 through it afterwards shows
  // a live lookup, not a value captured at construction.
  controller->targets().setDestination(destination);
  EXPECT_EQ(reader->destinationProcessID(), std::optional<int32_t>(kEditor));
  EXPECT_FALSE(reader->destinationWorkRunning());
  EXPECT_EQ(reader->dictationState(), DictationController::State::idle);
  EXPECT_FALSE(reader->bubbleCanPerformHotkey(BubbleHotkeyAction::send)) << "no recording, no Send";

  // Never assigned, so locking it yields null, just as it would after the controller's
  // destruction.
  std::weak_ptr<AppController> gone;
  {
    auto orphan = makeBubbleHotkeyHost(gone, desktop.accessibility(), desktop.workspace());
    EXPECT_TRUE(orphan->destinationWorkRunning()) << "without its coordinator no key may act";
    EXPECT_FALSE(orphan->bubblePerformHotkey(BubbleHotkeyAction::close));
  }
}

}  // namespace
}  // namespace rz
