// The assembled coordinator's view of the context around a prepared field
// and a recording: Space changes, applications coming to the front, pointer
// moves and presses, each with its reaction and its line; and a click
// outside the bubbles during a recording, correlated with the application
// switch it causes, on the virtual clock, with the bubbles detached from the
// field and attached again when its application returns.
#include <gtest/gtest.h>

#include <chrono>

#include "accessibility/AccessibilitySupport.h"
#include "coordination/CursorMessagePresentation.h"
#include "coordination/PreDispatchKeyDownObserver.h"
#include "dictation/DictationController.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/cursor.h"
#include "platform/desktop.h"
#include "platform/event_stream.h"
#include "platform/main_loop.h"
#include "services/AppUpdateAdmission.h"
#include "shell/AppController.h"
#include "ui/controls/BubbleController.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using platform::SessionEvent;

constexpr int32_t kEditor = 501;
constexpr int32_t kBrowser = 502;
// The field, in AppKit coordinates, as the destination remembers it.
const platform::Rect kFieldFrame{{120, 500}, {400, 40}};

class AppControllerContextTest : public testing::Test {
 public:
  void SetUp() override {
    platform::MainLoop::shared().bindToCurrentThread();
    desktop.setTrusted(true);
    desktop.addApplication({kEditor, "com.example.editor", "Editor", platform::TerminateBehavior::obey(), {}});
    desktop.addApplication({kBrowser, "com.example.browser", "Browser", platform::TerminateBehavior::obey(), {}});
    screenHeight = desktop.screens().screens().front().frame.size.height;
    // Quartz frames: the browser's window on the right half, the editor's
    // on the left.
    desktop.addWindow({.number = 7, .ownerPid = kEditor, .frame = {{0, 0}, {700, 700}}, .title = "Draft"});
    desktop.addWindow({.number = 8, .ownerPid = kBrowser, .frame = {{800, 0}, {400, 700}}, .title = "Page"});
    field = desktop.addElement({.pid = kEditor,
                                .role = "AXTextArea",
                                .frame = quartzFrame(kFieldFrame),
                                .windowNumber = 7,
                                .value = "",
                                .settable = {"AXFocused", "AXValue", "AXSelectedTextRange"}});
    desktop.setFrontmost(kEditor);
    desktop.setFocusedElement(field);
    desktop.pointer().setSystemCursor(platform::Cursor::iBeam());
    AppUpdateAdmission::shared().requiresUpdate = false;
  }

  platform::Rect quartzFrame(platform::Rect appKit) const {
    return {{appKit.origin.x, screenHeight - appKit.maxY()}, appKit.size};
  }
  platform::Point quartz(platform::Point appKit) const { return {appKit.x, screenHeight - appKit.y}; }

  std::shared_ptr<AppController> make() {
    AppController::Arguments arguments;
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.serverOwnedDictation = true;
    arguments.desktop = &desktop;
    auto controller = AppController::make(arguments);
    controller->configureCallbacks();
    auto& context = controller->context();
    context.configureSpaceTransitionObservability();
    context.configureApplicationTransitionObservability();
    std::weak_ptr<AppController> weak = controller;
    context.configureFieldInputObservability(
        CursorMessagePreDispatchKeyDownObserver::TapOperations::live(desktop.events()),
        [weak](const CursorMessagePreDispatchKeyDownSignal& signal) {
          auto self = weak.lock();
          if (!self) return;
          if (signal.kind == CursorMessagePreDispatchKeyDownSignal::Kind::keyDown) {
            self->context().handleObservedKeyboardEvent(SessionEvent::kKeyDown);
          } else {
            self->context().handlePreDispatchKeyDownObservationLoss(signal.reason);
          }
        });
    return controller;
  }

  // The field prepared under the pointer, as detection handling leaves it.
  void prepare(AppController& controller, GestureInteractionPhase phase = GestureInteractionPhase::targetPrepared) {
    EditableDestination destination;
    destination.target = field;
    destination.capturedProcessIdentifier = kEditor;
    destination.frame = kFieldFrame;
    controller.targets().setDestination(destination);
    controller.gestures().setInteractionPhase(phase);
  }

  void run() { platform::MainLoop::shared().runUntilIdle(); }
  void post(uint32_t type, platform::Point appKit, int64_t tag = 0) {
    SessionEvent event;
    event.type = type;
    event.location = quartz(appKit);
    event.userData = tag;
    desktop.sessionEvents().post(event);
    run();
  }
  std::size_t count(const std::string& prefix) { return diagnostics->messages(prefix).size(); }
  std::string last(const std::string& prefix) {
    const auto lines = diagnostics->messages(prefix);
    return lines.empty() ? std::string() : lines.back();
  }

  std::unique_ptr<test::CapturedDiagnostics> diagnostics = std::make_unique<test::CapturedDiagnostics>();
  platform::SimulatedDesktop desktop;
  AXElement field;
  double screenHeight = 0;
  // The controller a row's change reaches.
  std::shared_ptr<AppController> controllerUnderTest;
};

TEST_F(AppControllerContextTest, EachContextChangeClearsKeepsOrDetachesAsTheDictationStands) {
  const platform::Point inField = kFieldFrame.center();
  const struct {
    const char* name;
    State state;
    int32_t frontmostBefore;
    std::function<void(AppControllerContextTest&)> change;
    bool targetKept;
    const char* line;  // the change's own line, whole
    const char* furtherLine;  // another line it writes, by its start; or none
  } cases[] = {
      {"a Space change while idle", State::idle, kEditor, [](auto& t) { t.desktop.sessionEvents().switchSpace(); },
       false,
       "[SpaceTransition] sequence=1 action=cleared_idle_interaction cursorMessageWasVisible=false targetPID=501 "
       "frontmostPID=501 dictationState=idle",
       nullptr},
      {"a Space change while recording", State::recording, kEditor,
       [](auto& t) { t.desktop.sessionEvents().switchSpace(); }, true,
       "[SpaceTransition] sequence=1 action=preserved_active_dictation cursorMessageWasVisible=false targetPID=501 "
       "frontmostPID=501 dictationState=recording",
       nullptr},
      {"the field's own application comes forward while idle", State::idle, kBrowser,
       [](auto& t) { t.desktop.setFrontmost(kEditor); }, true,
       "[AppContextTransition] sequence=1 action=preserved bubbleWasVisible=false bubbleWindowWasVisible=false "
       "cursorMessageWasVisible=false targetPID=501 activatedPID=501 activatedBundle=com.example.editor "
       "idleOverlay=hidden bubbleVisibleAfter=false dictationState=idle",
       nullptr},
      {"another application comes forward while idle", State::idle, kEditor,
       [](auto& t) { t.desktop.setFrontmost(kBrowser); }, false,
       "[AppContextTransition] sequence=1 action=cleared_idle_interaction bubbleWasVisible=false "
       "bubbleWindowWasVisible=false cursorMessageWasVisible=false targetPID=501 activatedPID=502 "
       "activatedBundle=com.example.browser idleOverlay=hidden bubbleVisibleAfter=false dictationState=idle",
       nullptr},
      {"another application comes forward while recording", State::recording, kEditor,
       [](auto& t) { t.desktop.setFrontmost(kBrowser); }, true,
       "[AppContextTransition] sequence=1 action=detached_recording bubbleWasVisible=true "
       "bubbleWindowWasVisible=true cursorMessageWasVisible=false targetPID=501 activatedPID=502 "
       "activatedBundle=com.example.browser idleOverlay=visible bubbleVisibleAfter=true dictationState=recording",
       "[RecordingDestinationTransition] action=detached targetPID=501 activatedPID=502 screen=pointer "
       "controls=bottom_center transcript=above_controls history=present connectors=hidden"},
      // 1 point outside the frame is within the 2-point margin.
      {"the pointer rests just outside the field", State::idle, kEditor,
       [inField](auto& t) { t.post(SessionEvent::kMouseMoved, {kFieldFrame.maxX() + 1, inField.y}); }, true, nullptr,
       nullptr},
      {"the pointer leaves the field", State::idle, kEditor,
       [inField](auto& t) { t.post(SessionEvent::kMouseMoved, {kFieldFrame.maxX() + 3, inField.y}); }, false,
       nullptr, nullptr},
      {"an arrow over the field", State::idle, kEditor,
       [inField](auto& t) {
         t.desktop.pointer().setSystemCursor(platform::Cursor::arrow());
         t.post(SessionEvent::kMouseMoved, inField);
       },
       false, nullptr, nullptr},
      {"the pointer leaves the field while recording", State::recording, kEditor,
       [inField](auto& t) { t.post(SessionEvent::kMouseMoved, {kFieldFrame.maxX() + 50, inField.y}); }, true,
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.reset();
    diagnostics = std::make_unique<test::CapturedDiagnostics>();
    desktop.pointer().setSystemCursor(platform::Cursor::iBeam());
    desktop.setFrontmost(c.frontmostBefore);
    auto controller = make();
    prepare(*controller, c.state == State::idle ? GestureInteractionPhase::targetPrepared
                                                : GestureInteractionPhase::recording);
    if (c.state != State::idle) controller->dictation()->setState(c.state);
    run();

    c.change(*this);
    run();

    EXPECT_EQ(controller->targets().destination().has_value(), c.targetKept);
    if (c.line) {
      const std::string prefix = std::string(c.line).substr(0, std::string(c.line).find(' '));
      EXPECT_EQ(last(prefix + " sequence="), c.line);
    }
    if (c.furtherLine) {
      EXPECT_EQ(count(c.furtherLine), 1u) << c.furtherLine;
    }
    // A recording is never stopped by its context.
    EXPECT_EQ(controller->dictation()->state(), c.state);
    controller->dictation()->setState(State::idle);
  }
}

TEST_F(AppControllerContextTest, APressElsewhereAbandonsACommittedActivationUnlessItIsOurOwnClick) {
  const platform::Point onEditorWindow{600, 100};
  const struct {
    const char* name;
    int64_t tag;
    bool cancelled;
  } cases[] = {
      {"the user's press", 0, true},
      {"the activation-focus click the program posted", ContextObservation::kActivationFocusClickTag, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.reset();
    diagnostics = std::make_unique<test::CapturedDiagnostics>();
    auto controller = make();
    prepare(*controller, GestureInteractionPhase::activationCommitted);
    const uint64_t generation = controller->gestures().activationGeneration();

    post(SessionEvent::kLeftMouseDown, onEditorWindow, c.tag);

    EXPECT_EQ(count("[Activation] state=cancelled reason=target_changed"), c.cancelled ? 1u : 0u);
    EXPECT_EQ(count("[PointerObservation] ignored synthetic activation-focus click"), c.cancelled ? 0u : 1u);
    EXPECT_EQ(controller->gestures().interactionPhase(), c.cancelled ? GestureInteractionPhase::hidden
                                                                     : GestureInteractionPhase::activationCommitted);
    EXPECT_EQ(controller->gestures().activationGeneration() > generation, c.cancelled);
    EXPECT_EQ(controller->targets().destination().has_value(), !c.cancelled);
    post(SessionEvent::kLeftMouseUp, onEditorWindow);
  }
}

TEST_F(AppControllerContextTest, AClickOutsideTheBubblesWhileRecordingIsJudgedByTheApplicationInFront) {
  const struct {
    const char* name;
    std::optional<int32_t> clickedWindow;
    int32_t frontmostAtClick;
    std::function<void(AppControllerContextTest&)> within450ms;  // or none
    std::vector<std::string> lines;  // the correlation's lines, in order
    bool detached;
  } cases[] = {
      {"a window of the field's own application", kEditor, kEditor, nullptr,
       {"[RecordingAppSwitchCorrelation] phase=deferred sourcePID=501 frontmostPID=501 clickedWindowPID=501 delayMs=450",
        "[RecordingAppSwitchCorrelation] phase=resolved result=preserved_same_app_explicit_close_required "
        "sourcePID=501 frontmostPID=501"},
       false},
      {"another application's window that stays behind", kBrowser, kEditor, nullptr,
       {"[RecordingAppSwitchCorrelation] phase=deferred sourcePID=501 frontmostPID=501 clickedWindowPID=502 delayMs=450",
        "[RecordingAppSwitchCorrelation] phase=resolved result=preserved_click_target_app_switch sourcePID=501 "
        "frontmostPID=501 clickedWindowPID=502"},
       false},
      {"no window owner found", std::nullopt, kEditor, nullptr,
       {"[RecordingAppSwitchCorrelation] phase=deferred sourcePID=501 frontmostPID=501 clickedWindowPID=none delayMs=450",
        "[RecordingAppSwitchCorrelation] phase=resolved result=preserved_unknown_frontmost sourcePID=501 "
        "clickedWindowPID=none"},
       false},
      {"another application already in front", kBrowser, kBrowser, nullptr,
       {"[RecordingAppSwitchCorrelation] phase=resolved result=detached_app_switch transport=frontmost_snapshot "
        "sourcePID=501 frontmostPID=502 clickedWindowPID=502"},
       true},
      {"the clicked application comes forward", kBrowser, kEditor,
       [](auto& t) { t.desktop.setFrontmost(kBrowser); },
       {"[RecordingAppSwitchCorrelation] phase=deferred sourcePID=501 frontmostPID=501 clickedWindowPID=502 delayMs=450",
        "[RecordingAppSwitchCorrelation] phase=resolved result=detached_app_switch transport=workspace_notification "
        "sourcePID=501 frontmostPID=502"},
       true},
      {"the recording ends meanwhile", kEditor, kEditor,
       [](auto& t) {
         auto destination = t.controllerUnderTest->targets().destination();
         destination->capturedProcessIdentifier = kBrowser;
         t.controllerUnderTest->targets().setDestination(destination);
       },
       {"[RecordingAppSwitchCorrelation] phase=deferred sourcePID=501 frontmostPID=501 clickedWindowPID=501 delayMs=450",
        "[RecordingAppSwitchCorrelation] phase=resolved result=preserved_stale_transaction sourcePID=501"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.reset();
    diagnostics = std::make_unique<test::CapturedDiagnostics>();
    platform::ScopedVirtualTime time;
    desktop.setFrontmost(c.frontmostAtClick);
    auto controller = make();
    controllerUnderTest = controller;
    prepare(*controller, GestureInteractionPhase::recording);
    controller->dictation()->setState(State::recording);
    run();
    auto& destinationReturn = controller->destinationReturn();

    controller->floatingInterface().handleOutsideInteraction("mouse_leftMouseDown", {1000, 300}, 0,
                                                             c.clickedWindow);
    run();
    if (c.within450ms) c.within450ms(*this);
    time->advance(449ms, [this] { run(); });
    const bool resolvedEarly = destinationReturn.recordingOutsideInteractionTask().has_value();
    time->advance(1ms, [this] { run(); });

    EXPECT_EQ(diagnostics->messages("[RecordingAppSwitchCorrelation]"), c.lines);
    EXPECT_EQ(destinationReturn.destinationReturnPresentationIsActive(), c.detached);
    EXPECT_FALSE(destinationReturn.recordingOutsideInteractionTask());
    if (c.lines.size() == 2 && c.lines[0].find("deferred") != std::string::npos &&
        c.lines[1].find("workspace_notification") == std::string::npos) {
      EXPECT_TRUE(resolvedEarly) << "the correlation waits the whole 450 ms";
    }
    if (c.detached) {
      EXPECT_EQ(controller->bubble()->destinationReturnApplicationName(), std::optional<std::string>("Editor"));
      EXPECT_EQ(count("[RecordingDestinationTransition] action=detached targetPID=501 activatedPID=502 "), 1u);
    }
    EXPECT_EQ(controller->dictation()->state(), State::recording);
    controller->dictation()->setState(State::idle);
    controllerUnderTest.reset();
  }
}

TEST_F(AppControllerContextTest, TheBubblesGoBackToTheFieldWhenItsApplicationReturns) {
  auto controller = make();
  prepare(*controller, GestureInteractionPhase::recording);
  controller->dictation()->setState(State::recording);
  run();
  const auto& bubble = *controller->bubble();
  const platform::Point onField = bubble.dictationAnchorFrame().center();
  auto& destinationReturn = controller->destinationReturn();

  desktop.setFrontmost(kBrowser);
  run();
  ASSERT_TRUE(destinationReturn.destinationReturnPresentationIsActive());
  EXPECT_EQ(destinationReturn.destinationReturnFieldControlCenter(), onField);
  const platform::Point detached = bubble.dictationAnchorFrame().center();
  EXPECT_NE(detached, onField);
  // A second detach keeps the field position the first one remembered.
  desktop.addApplication({503, "com.example.mail", "Mail", platform::TerminateBehavior::obey(), {}});
  desktop.setFrontmost(503);
  run();
  EXPECT_EQ(destinationReturn.destinationReturnFieldControlCenter(), onField);

  desktop.setFrontmost(kEditor);
  run();

  EXPECT_FALSE(destinationReturn.destinationReturnPresentationIsActive());
  EXPECT_EQ(bubble.dictationAnchorFrame().center(), onField);
  EXPECT_EQ(count("[RecordingDestinationTransition] action=attached reason=source_application_frontmost "
                  "controls=field_local transcript=cursor_attached"),
            1u);
  EXPECT_EQ(last("[AppContextTransition] sequence=3"),
            "[AppContextTransition] sequence=3 action=preserved bubbleWasVisible=true bubbleWindowWasVisible=true "
            "cursorMessageWasVisible=false targetPID=501 activatedPID=501 activatedBundle=com.example.editor "
            "idleOverlay=visible bubbleVisibleAfter=true dictationState=recording");
  EXPECT_EQ(controller->dictation()->state(), State::recording);
  controller->dictation()->setState(State::idle);
}

}  // namespace
}  // namespace rz
