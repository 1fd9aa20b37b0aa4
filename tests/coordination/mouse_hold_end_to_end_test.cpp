// A press-and-hold in the coordinator as the application builds it, over a
// frontmost editor's field on the simulated desktop, on virtual time: the
// pointer rests until detection publishes the hover lease, the press goes
// through the session's stream to the cached selection click and the hold,
// and what reached the editor is read from the stream's application sink.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "support/accessibility_work.h"
#include "support/test_world.h"
#include "coordination/GestureObjects.h"
#include "foundation/captured_diagnostics.h"
#include "gestures/MouseHoldActivation.h"
#include "gestures/MouseHoldRing.h"
#include "platform/desktop.h"
#include "platform/event_stream.h"
#include "platform/main_loop.h"
#include "platform/render.h"
#include "shell/AppController.h"
#include "platform/clock.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
namespace ax = platform::ax;
using platform::Point;
using platform::SessionEvent;

constexpr int32_t kEditor = 501;
constexpr uint32_t kWindow = 7;
// Quartz; the screen is 900 points high, so AppKit's y is 900 - y.
constexpr platform::Rect kField{{120, 160}, {760, 40}};
constexpr Point kRest{500, 180};

class MouseHoldEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    world_.mainThread().bindToCurrentThread();
    desktop_.accessibility().setTrusted(true);
    desktop_.addApplication({kEditor, "com.example.editor", "Editor", platform::TerminateBehavior::obey(), {}});
    desktop_.addWindow({.number = kWindow, .ownerPid = kEditor, .frame = {{100, 100}, {800, 600}}, .title = "Draft"});
    field_ = desktop_.addElement({.pid = kEditor,
                                  .role = "AXTextField",
                                  .frame = kField,
                                  .windowNumber = kWindow,
                                  .selectedTextRange = ax::TextRange{5, 0},
                                  .selectedTextRangeSettable = true,
                                  .value = "Draft",
                                  .settable = {"AXFocused", "AXValue", "AXSelectedTextRange"}});
    desktop_.setFrontmost(kEditor);
    desktop_.setFocusedElement(field_);
    desktop_.pointer().addCursorRegion({kField, platform::Cursor::iBeam(), kWindow});
    // A built-in trackpad, there before the cursor runtime looks for one.
    const platform::PropertyDictionary properties{
        {"DeviceUsagePairs",
         platform::PropertyValue::list({platform::PropertyValue::dict(
             {{"DeviceUsagePage", platform::PropertyValue::of(0x0D)},
              {"DeviceUsage", platform::PropertyValue::of(0x05)}})})},
        {"MT Built-In", platform::PropertyValue::of(1)}};
    const auto service = desktop_.deviceRegistry().add({.id = 1001,
                                                        .classes = {"AppleMultitouchDevice"},
                                                        .properties = platform::PropertyValue::dict(properties)});
    trackpad_ = desktop_.multitouch().plug({.service = service});

    AppController::Arguments arguments;

    arguments.scheduler = &world_.scheduler();

    arguments.mainThread = &world_.mainThread();
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.serverOwnedDictation = true;
    arguments.desktop = &desktop_;
    // Probes run inline, so a probe's answer never races virtual time.
    arguments.runDetectorWorker = [](std::function<void()> work) { work(); };
    controller_ = AppController::make(arguments);
    controller_->configureCallbacks();
    controller_->startCursorRuntime("launch");
  }

  void TearDown() override {
    controller_->applicationWillTerminate();
    settle();
    // The cached click's thread closes its tap on its way out; the desktop
    // must outlive that.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!stream().tapIDs().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(stream().tapIDs().empty());
  }

  // Background Accessibility work and the tap thread post back to the main
  // loop, so the loop keeps running while either is out.
  static void settle() { test::settleAccessibilityWork(); }
  void advance(std::chrono::milliseconds by) {
    for (auto step = 0ms; step < by; step += 1ms) {
      settle();
      world_.scheduler().advance(1ms, settle);
    }
    settle();
  }

  MouseHoldActivation& hold() { return controller_->gestureObjects().developmentMouseHold(); }
  platform::SessionEventStream& stream() { return desktop_.sessionEvents(); }

  // The pointer comes to rest on the field; answers where the lease was
  // published, once it was.
  std::optional<Point> restUntilLease() {
    desktop_.events().post(platform::InputEvent::mouse(platform::InputEvent::Type::mouseMoved,
                                                       {kRest.x, 900 - kRest.y}));
    for (int ms = 0; ms < 2000; ++ms) {
      if (auto lease = hold().hoverLease()) return lease->point;
      advance(1ms);
    }
    return std::nullopt;
  }
  void mouse(uint32_t type, Point at) {
    SessionEvent event;
    event.type = type;
    event.location = at;
    event.clickState = 1;
    event.senderRegistryEntryID = stream().defaultMouse();
    stream().post(event);
    settle();
  }
  // The button events the editor received: type and whether the cached
  // click replayed it.
  std::vector<std::pair<uint32_t, bool>> editorButtons() {
    std::vector<std::pair<uint32_t, bool>> list;
    for (const auto& event : stream().arrived()) {
      if (event.type == SessionEvent::kMouseMoved) continue;
      list.emplace_back(event.type, event.userData == MouseHoldActivation::kCachedSelectionTag);
    }
    return list;
  }
  std::size_t count(const std::string& prefix) { return diagnostics_.messages(prefix).size(); }
  // One finger taps once in the middle of the trackpad (frames stamped on
  // the uptime clock); the framework thread has judged it on return.
  void tap(int32_t path) {
    using Touch = platform::SimulatedMultitouch;
    const double at = std::chrono::duration<double>(world_.clock().systemUptime()).count();
    const Touch::Finger finger{path, 0.5f, 0.5f};
    desktop_.multitouch().deliver(trackpad_, {Touch::frame(at, {finger}), Touch::frame(at + 0.05, {finger}),
                                              Touch::liftFrame(at + 0.1)});
    desktop_.multitouch().waitIdle();
    settle();
  }
  // Decisions hop from the trackpad's threads to the main loop in real time.
  bool waitForLine(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (count(prefix) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      settle();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  test::TestWorld world_;
  test::CapturedDiagnostics diagnostics_;
  platform::SimulatedDesktop& desktop_ = world_.desktop();
  ax::Element field_;
  platform::SimulatedMultitouch::DeviceId trackpad_{};
  std::shared_ptr<AppController> controller_;
};

TEST_F(MouseHoldEndToEnd, AHeldPressOnARestingFieldStartsDictationAndTheEditorNeverSeesIt) {
  ASSERT_EQ(count("[MouseHoldObservation] phase=start mode=listen_only"), 1u);
  const auto leasePoint = restUntilLease();
  ASSERT_TRUE(leasePoint) << "detection never published a hover lease";
  stream().clearArrived();

  mouse(SessionEvent::kLeftMouseDown, *leasePoint);
  EXPECT_EQ(count("[MouseHoldCachedSelection] phase=armed source=existing_hover"), 1u);
  EXPECT_EQ(stream().arrived().size(), 0u) << "the press was held back";

  // The feedback, anticipation and ring, comes on the first tick at or
  // after 100 ms after the press.
  const auto& ring = dynamic_cast<const MouseHoldRingPresenter&>(hold().presentation());
  advance(99ms);
  EXPECT_EQ(count("[SpeechAnticipation] phase=triggered trigger=mouse_hold"), 0u);
  EXPECT_FALSE(ring.panel() && ring.panel()->isVisible());
  advance(21ms);
  EXPECT_EQ(count("[SpeechAnticipation] phase=triggered trigger=mouse_hold"), 1u);
  EXPECT_EQ(count("[MouseHold] phase=feedback_started graceMs=100"), 1u);
  ASSERT_TRUE(ring.panel());
  EXPECT_TRUE(ring.panel()->isVisible());
  EXPECT_LT(ring.ring().progress, 0.1);

  // Ticks come every 1/60 s: the 31st is the first at or after 500 ms.
  advance(390ms);
  EXPECT_EQ(count("[MouseHold] phase=completed"), 0u);
  EXPECT_GT(ring.ring().progress, 0.9);
  EXPECT_TRUE(ring.panel()->isVisible());
  advance(10ms);
  EXPECT_FALSE(ring.panel()->isVisible()) << "the ring goes with the hold";
  EXPECT_EQ(diagnostics_.messages("[MouseHold] phase=completed"),
            (std::vector<std::string>{"[MouseHold] phase=completed activationAccepted=true"}));
  EXPECT_EQ(count("[TrackpadGesture] activation=accepted action=dictate_to_editable_field gesture=mouse_hold"), 1u);
  EXPECT_EQ(count("[Activation] transition=committed_to_starting trigger=mouse_hold"), 1u);

  mouse(SessionEvent::kLeftMouseUp, *leasePoint);
  advance(100ms);
  EXPECT_TRUE(editorButtons().empty()) << "press and release were both swallowed";
  EXPECT_EQ(desktop_.accessibility().describe(field_)->value, "Draft");
}

// The screen's pixel under the point `dy` above (negative: below) the
// ring's centre, on the ring's circle; rows of the image run top down.
platform::Color screenPixelOnRing(const platform::Bitmap& screen, const platform::Rect& ringPanel, double dy) {
  const Point centre = ringPanel.center();
  return screen.pixel(static_cast<int>(std::floor(centre.x)),
                      screen.height() - 1 - static_cast<int>(std::floor(centre.y + dy)));
}

TEST_F(MouseHoldEndToEnd, TheScreenShowsTheRingFillingWhileTheButtonIsHeld) {
  const auto leasePoint = restUntilLease();
  ASSERT_TRUE(leasePoint);
  const auto& ring = dynamic_cast<const MouseHoldRingPresenter&>(hold().presentation());
  const auto before = platform::renderScreen(desktop_);
  mouse(SessionEvent::kLeftMouseDown, *leasePoint);

  // Just after the feedback starts: only the ends of the two halves, at the
  // ring's right and left, are drawn; its top and bottom show the field.
  advance(120ms);
  ASSERT_TRUE(ring.panel() && ring.panel()->isVisible());
  const platform::Rect panel = ring.panel()->frame;
  const auto early = platform::renderScreen(desktop_);
  EXPECT_EQ(screenPixelOnRing(early, panel, 15), screenPixelOnRing(before, panel, 15));
  EXPECT_EQ(screenPixelOnRing(early, panel, -15), screenPixelOnRing(before, panel, -15));

  // Nearly full: the blue half has come over the top and the teal half
  // under the bottom.
  advance(370ms);
  ASSERT_TRUE(ring.panel()->isVisible());
  const auto late = platform::renderScreen(desktop_);
  const auto top = screenPixelOnRing(late, panel, 15);
  const auto bottom = screenPixelOnRing(late, panel, -15);
  EXPECT_GT(top.blue - top.red, 0.2) << "blue (101, 185, 255) at the top";
  EXPECT_GT(bottom.green - bottom.red, 0.2) << "teal (101, 233, 210) at the bottom";
  EXPECT_EQ(screenPixelOnRing(late, panel, 0), screenPixelOnRing(before, panel, 0)) << "the middle stays clear";

  advance(40ms);
  EXPECT_FALSE(ring.panel()->isVisible()) << "the ring goes with the hold";
  mouse(SessionEvent::kLeftMouseUp, *leasePoint);
  advance(100ms);
}

TEST_F(MouseHoldEndToEnd, AHoldWhileDictationTurnsBusyIsRefusedAndTheEditorGetsAnOrdinaryClick) {
  const auto leasePoint = restUntilLease();
  ASSERT_TRUE(leasePoint);
  stream().clearArrived();

  mouse(SessionEvent::kLeftMouseDown, *leasePoint);
  advance(50ms);
  // The dictation starts by another way while the button is down, and
  // waits on the microphone prompt.
  desktop_.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::notDetermined);
  desktop_.microphoneAuthorization().setRequestAnswer(platform::MicrophoneAuthorization::RequestAnswer::pending);
  controller_->dictation()->start(DictationAttempt::startedWithoutGesture());
  advance(500ms);
  ASSERT_EQ(controller_->dictation()->state(), DictationController::State::requestingPermission);
  EXPECT_EQ(count("[MouseHold] phase=rejected reason=target_changed_or_unavailable"), 1u);
  EXPECT_EQ(count("[TrackpadGesture] activation=accepted"), 0u);
  EXPECT_TRUE(editorButtons().empty()) << "nothing until the release";

  mouse(SessionEvent::kLeftMouseUp, *leasePoint);
  EXPECT_EQ(editorButtons(), (std::vector<std::pair<uint32_t, bool>>{{SessionEvent::kLeftMouseDown, true},
                                                                      {SessionEvent::kLeftMouseUp, false}}));
  controller_->dictation()->discard("test");
}

TEST_F(MouseHoldEndToEnd, AnApplicationSwitchKeepsAWatchedPressAndASpaceSwitchEndsIt) {
  desktop_.addApplication({kEditor + 1, "com.example.other", "Other", platform::TerminateBehavior::obey(), {}});
  // No lease: the press reaches the editor and the hold watches it.
  mouse(SessionEvent::kLeftMouseDown, kRest);
  ASSERT_EQ(editorButtons(), (std::vector<std::pair<uint32_t, bool>>{{SessionEvent::kLeftMouseDown, false}}));
  advance(40ms);
  desktop_.setFrontmost(kEditor + 1);
  advance(10ms);
  EXPECT_EQ(count("[MouseHold] phase=ended"), 0u) << "the press may have brought its application forward";
  stream().switchSpace();
  advance(10ms);
  EXPECT_EQ(diagnostics_.messages("[MouseHold] phase=ended"),
            (std::vector<std::string>{"[MouseHold] phase=ended reason=context_changed"}));
  advance(600ms);
  EXPECT_EQ(count("[MouseHold] phase=armed"), 0u);
  mouse(SessionEvent::kLeftMouseUp, kRest);
}

TEST_F(MouseHoldEndToEnd, AOneFingerDoubleTapAsksForTheMicrophoneOnTheFirstTapAndStartsAfterTheDeferral) {
  ASSERT_TRUE(restUntilLease());
  const std::string prewarm = "[MicrophonePrewarm] trigger=first_tap ";
  const std::string accepted = "[TrackpadGesture] activation=accepted action=dictate_to_editable_field";

  // The first tap asks the product dictation for its microphone under the
  // lease; the product defers it to the accepted recording, so no lease runs
  // and nothing is left to release.
  tap(1);
  ASSERT_TRUE(waitForLine("[TrackpadGesture] tap=first result=waiting"));
  EXPECT_EQ(count(prewarm + "phase=deferred reason=preserve_gesture_responsiveness setupOwner=accepted_recording"),
            1u);
  advance(150ms);
  tap(2);  // the double tap, held back for 60 ms
  advance(59ms);
  EXPECT_EQ(count(accepted), 0u) << "the double tap waits out its deferral";
  advance(2ms);
  ASSERT_TRUE(waitForLine(accepted));
  EXPECT_EQ(count(accepted + " gesture=oneFingerDoubleTap"), 1u);
  EXPECT_EQ(count("[Activation] transition=committed_to_starting trigger=trackpad_double_tap"), 1u);

  advance(1000ms);
  EXPECT_EQ(count(prewarm + "phase=lease_expired"), 0u);
  EXPECT_EQ(count(prewarm + "phase=lease_started"), 0u);
  EXPECT_EQ(count("[MouseHold] phase=armed"), 0u);
}

}  // namespace
}  // namespace rz
