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
#include "gestures/trackpad_fixture.h"
#include "platform/clock.h"
#include "platform/cursor.h"
#include "platform/desktop.h"
#include "platform/event_stream.h"
#include "platform/main_loop.h"
#include "platform/settings_store.h"
#include "services/AppUpdateAdmission.h"
#include "accessibility/Detection.h"
#include "coordination/ContextObservation.h"
#include "coordination/FloatingInterfaceRules.h"
#include "coordination/GestureActivation.h"
#include "coordination/RecordingDestinationReturn.h"
#include "coordination/TargetPreparation.h"
#include "coordination/TargetTracking.h"
#include "coordination/TrackpadActivation.h"
#include "coordination/TranscriptPresentation.h"
#include "platform/bundle.h"
#include "shell/AppController.h"
#include "shell/StatusMenu.h"
#include "shell/assembled_editor.h"
#include "support/build_paths.h"
#include "support/quiet_dictation.h"
#include "support/test_world.h"
#include "shell/StandaloneMenuBarItem.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/CursorMessageCapsuleController.h"
#include "ui/controls/CursorMessagePresentationMemory.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using platform::SessionEvent;

// The expected log lines below spell these process numbers out as 501 and 502, so a change here
// must be carried into those strings too.
constexpr int32_t kEditor = 501;
constexpr int32_t kBrowser = 502;
// The field, in AppKit coordinates, as the destination remembers it.
const platform::Rect kFieldFrame{{120, 500}, {400, 40}};

// One simulated desktop serves all the cases of a test, while the controller and the diagnostics
// are made anew for each case that loops through a table. State left on the desktop (the
// application in front, the cursor shape, a plugged device) therefore carries over unless the case
// sets it again.
class AppControllerContextTest : public ::testing::Test {
 public:
  void SetUp() override {
    world.mainThread().bindToCurrentThread();
    desktop.accessibility().setTrusted(true);
    desktop.addApplication({kEditor, "com.example.editor", "Editor", platform::TerminateBehavior::obey(), {}});
    desktop.addApplication({kBrowser, "com.example.browser", "Browser", platform::TerminateBehavior::obey(), {}});
    // Read before the field is added, because quartzFrame() subtracts from it; with the initial 0
    // the field would get a negative y.
    screenHeight = desktop.screens().screens().front().frame.size.height;
    // Quartz frames: the browser's window on the right half, the editor's
    // on the left.
    desktop.addWindow({.number = 7, .ownerPid = kEditor, .frame = {{0, 0}, {700, 700}}, .title = "Draft"});
    // The browser's window spans x 800 to 1200 and the editor's 0 to 700, so the two never overlap
    // and a point belongs to one of them at most.
    desktop.addWindow({.number = 8, .ownerPid = kBrowser, .frame = {{800, 0}, {400, 700}}, .title = "Page"});
    // The window number and the process tie the field to the editor's window. The frame is given
    // in Quartz coordinates here, while the remembered destination in prepare() holds the same
    // rectangle in AppKit coordinates.
    field = desktop.addElement({.pid = kEditor,
                                .role = "AXTextArea",
                                .frame = quartzFrame(kFieldFrame),
                                .windowNumber = 7,
                                .value = "",
                                .settable = {"AXFocused", "AXValue", "AXSelectedTextRange"}});
    desktop.setFrontmost(kEditor);
    desktop.setFocusedElement(field);
    // The cursor over the field has to be an I-beam from the start: an arrow there is enough to
    // drop an idle prepared field, as one of the rows below shows.
    desktop.pointer().setSystemCursor(platform::Cursor::iBeam());
    AppUpdateAdmission::shared().requiresUpdate = false;
    // The product dictation's capture begins after the built bundle's cue.
    platform::Bundle::overrideMainForTesting(platform::Bundle::at(rz::test::builtBundle()));
  }
  // The override belongs to the process, not to the fixture, so it is taken back before the next
  // test runs.
  void TearDown() override { platform::Bundle::overrideMainForTesting(std::nullopt); }

  // Flips the rectangle vertically. Quartz counts y downwards from the top, so the top edge in
  // AppKit, maxY, becomes the new origin. On a screen 1000 points high, the field at y 500 with
  // height 40 lands at 1000 - 540 = 460; x and size stay as they are.
  platform::Rect quartzFrame(platform::Rect appKit) const {
    return {{appKit.origin.x, screenHeight - appKit.maxY()}, appKit.size};
  }
  // A point has no height, so y is simply mirrored. Applying it twice gives the first point back.
  platform::Point quartz(platform::Point appKit) const { return {appKit.x, screenHeight - appKit.y}; }

  // Builds a controller on the shared desktop and then switches on the observers the tests depend
  // on: Space changes, application changes and key presses. Trackpad and status menu are left out;
  // the tests that need them configure them on the result.
  std::shared_ptr<AppController> make(const std::function<void(AppController::Arguments&)>& adjust = {}) {
    AppController::Arguments arguments;
    // The listening cue of the bundle loads on a pool thread that reads the
    // clock its dictation was given, which must outlive the load: the
    // process's scheduler does, standing for the world's while it lives.
    arguments.scheduler = &platform::Runtime::scheduler();
    arguments.mainThread = &world.mainThread();
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.serverOwnedDictation = true;
    arguments.desktop = &desktop;
    // A product dictation that records without a network.
    arguments.dictationController = test::makeQuietDictation(desktop, platform::Runtime::scheduler());
    // Runs after the defaults are filled in and before the controller is made, so a test can
    // replace any argument, as the hint test does with its store and capsule.
    if (adjust) adjust(arguments);
    auto controller = AppController::make(arguments);
    controller->configureCallbacks();
    auto& context = controller->context();
    context.configureSpaceTransitionObservability();
    context.configureApplicationTransitionObservability();
    // Captured weakly so that the key observer neither keeps the controller alive nor reaches it
    // after its end. Cases create one controller after another, and an old one must not go on
    // reacting to the desktop.
    std::weak_ptr<AppController> weak = controller;
    context.configureFieldInputObservability(
        CursorMessagePreDispatchKeyDownObserver::TapOperations::live(desktop.events()),
        [weak](const CursorMessagePreDispatchKeyDownSignal& signal) {
          auto self = weak.lock();
          if (!self) return;
          // A key press is passed on as an ordinary keyboard event. Any other kind of signal is
          // handled as a loss of observation, together with its reason.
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
    // Puts the destination in place directly, without a detection, so no hint is set going by it.
    // The hint test calls handleDetection() instead, because there the preparation itself is what
    // starts the wait.
    EditableDestination destination;
    destination.target = field;
    // This is the process that shows up as targetPID or sourcePID in the log lines, and the one an
    // application coming forward is compared with.
    destination.capturedProcessIdentifier = kEditor;
    destination.frame = kFieldFrame;
    controller.targets().setDestination(destination);
    controller.gestures().setInteractionPhase(phase);
  }

  void run() { world.drain(); }
  // An ASSERT in a helper returns from the helper alone; the test carries on after it, with the
  // failure recorded.
  void startRecording(AppController& controller) { ASSERT_TRUE(test::startProductRecording(controller, &world)); }
  // Takes the point in AppKit coordinates like the rest of the tests and converts it for the
  // event. It drains the main thread before returning, so a caller can check the reaction on the
  // next line. Tag 0 stands for a press by the user.
  void post(uint32_t type, platform::Point appKit, int64_t tag = 0) {
    SessionEvent event;
    event.type = type;
    event.location = quartz(appKit);
    event.userData = tag;
    desktop.sessionEvents().post(event);
    run();
  }
  std::size_t count(const std::string& prefix) { return diagnostics->messages(prefix).size(); }
  // Gives an empty string when nothing matched, so a missing line shows up as a failed comparison
  // instead of a read from an empty list.
  std::string last(const std::string& prefix) {
    const auto lines = diagnostics->messages(prefix);
    return lines.empty() ? std::string() : lines.back();
  }

  // Held by pointer so that a case can start with an empty log. Being declared before the world,
  // it is also destroyed after it, and still exists while the world is taken down.
  std::unique_ptr<test::CapturedDiagnostics> diagnostics = std::make_unique<test::CapturedDiagnostics>();
  test::TestWorld world;
  // Refers into the world, so it has to stay declared after it.
  platform::SimulatedDesktop& desktop = world.desktop();
  AXElement field;
  double screenHeight = 0;
  // The controller a row's change reaches.
  std::shared_ptr<AppController> controllerUnderTest;
};

// Runs one change per row against a fresh controller and compares what became of the destination
// and the log. While idle, a change of context clears the destination unless the field's own
// application comes forward or the pointer stays on the field; while recording, the destination is
// kept in all the rows.
TEST_F(AppControllerContextTest, EachContextChangeClearsKeepsOrDetachesAsTheDictationStands) {
  // The centre is {320, 520} and the field's right edge is at x 520. The pointer rows build on
  // that: x 521 is kept, x 523 is beyond the margin and clears, and x 570 is kept because a
  // recording is running.
  const platform::Point inField = kFieldFrame.center();
  const struct {
    const char* name;
    State state;
    // Applied before the controller is made, so the row's own change is the first transition the
    // controller counts; that is why the expected lines say sequence=1.
    int32_t frontmostBefore;
    // Receives the fixture, so a row can work on the desktop or post events without capturing
    // anything from the test.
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
         // The pointer stays at the centre of the field here, so it is the shape of the cursor
         // alone that clears the destination.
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
    // The old capture is destroyed before the new one is created. A plain assignment would build
    // the new one first and have both alive for a moment.
    diagnostics.reset();
    diagnostics = std::make_unique<test::CapturedDiagnostics>();
    // Undoes the arrow an earlier row may have left on the shared desktop, which would otherwise
    // clear the field for the wrong reason.
    desktop.pointer().setSystemCursor(platform::Cursor::iBeam());
    desktop.setFrontmost(c.frontmostBefore);
    auto controller = make();
    prepare(*controller, c.state == State::idle ? GestureInteractionPhase::targetPrepared
                                                : GestureInteractionPhase::recording);
    // The recording starts after the destination is in place, so that it has a field and a process
    // to belong to.
    if (c.state == State::recording) startRecording(*controller);
    // Settles whatever the start has queued, so that the checks below see the effect of the row's
    // change and not of the preparation.
    run();

    c.change(*this);
    run();

    EXPECT_EQ(controller->targets().destination().has_value(), c.targetKept);
    if (c.line) {
      // Cuts the tag off the expected line at its first space, for example "[SpaceTransition]".
      // With " sequence=" added, the search finds the latest transition line and passes over other
      // lines with the same tag.
      const std::string prefix = std::string(c.line).substr(0, std::string(c.line).find(' '));
      EXPECT_EQ(last(prefix + " sequence="), c.line);
    }
    if (c.furtherLine) {
      EXPECT_EQ(count(c.furtherLine), 1u) << c.furtherLine;
    }
    // A recording is never stopped by its context.
    EXPECT_EQ(controller->dictation()->state(), c.state);
    // Ends the recording inside its own row; the next controller works on the same desktop and
    // must not meet one still running.
    controller->dictation()->discard("test");
  }
}

// Both rows post the same press at the same place, and just the tag in the event differs. An
// untagged press cancels the activation and forgets the destination; the tagged one is logged as
// ignored and leaves the phase, the generation and the destination alone.
TEST_F(AppControllerContextTest, APressElsewhereAbandonsACommittedActivationUnlessItIsOurOwnClick) {
  // Well outside the field, which covers x 120 to 520 and y 500 to 540, so the press cannot count
  // as one on the target.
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
    // Taken before the press: a cancellation has to raise the generation, and an ignored click
    // must not.
    const uint64_t generation = controller->gestures().activationGeneration();

    post(SessionEvent::kLeftMouseDown, onEditorWindow, c.tag);

    EXPECT_EQ(count("[Activation] state=cancelled reason=target_changed"), c.cancelled ? 1u : 0u);
    EXPECT_EQ(count("[PointerObservation] ignored synthetic activation-focus click"), c.cancelled ? 0u : 1u);
    EXPECT_EQ(controller->gestures().interactionPhase(), c.cancelled ? GestureInteractionPhase::hidden
                                                                     : GestureInteractionPhase::activationCommitted);
    EXPECT_EQ(controller->gestures().activationGeneration() > generation, c.cancelled);
    EXPECT_EQ(controller->targets().destination().has_value(), !c.cancelled);
    // Completes the click after the checks, so the release has no part in what they see.
    post(SessionEvent::kLeftMouseUp, onEditorWindow);
  }
}

// A click is settled in one of three ways. If another application is already in front, the bubbles
// are detached at once. Otherwise the decision is put off for 450 ms: a switch of application
// within that time detaches them immediately, and without one the recording's presentation is
// kept, with the reason logged.
TEST_F(AppControllerContextTest, AClickOutsideTheBubblesWhileRecordingIsJudgedByTheApplicationInFront) {
  const struct {
    const char* name;
    // The process that owns the clicked window, handed to the handler as it is; no value is logged
    // as clickedWindowPID=none.
    std::optional<int32_t> clickedWindow;
    int32_t frontmostAtClick;
    // Called once the click has been handled and before the clock moves, so it falls at the very
    // start of the wait.
    std::function<void(AppControllerContextTest&)> within450ms;  // or none
    // Compared as a whole list, so a surplus line or a changed order fails as well as a missing
    // line.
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
         // This is a copy, so the change takes effect through setDestination() below. The
         // dictation itself goes on recording; what changes is the destination's process, from 501
         // to 502. The waiting correlation began with 501, no longer matches and is resolved as
         // stale.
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
    desktop.setFrontmost(c.frontmostAtClick);
    auto controller = make();
    // Lets a row's change reach the controller, which does not exist yet when the table is
    // written.
    controllerUnderTest = controller;
    prepare(*controller, GestureInteractionPhase::recording);
    startRecording(*controller);
    auto& destinationReturn = controller->destinationReturn();

    // The handler is called directly and told the window's owner, so the result depends on the
    // row's value and not on which simulated window lies at that point.
    controller->floatingInterface().handleOutsideInteraction("mouse_leftMouseDown", {1000, 300}, 0,
                                                             c.clickedWindow);
    run();
    if (c.within450ms) c.within450ms(*this);
    // Stops 1 ms short of the 450 ms. The callback drains the main thread, so that work falling
    // due on the clock is also carried out there.
    world.scheduler().advance(449ms, [this] { run(); });
    // True when the task still exists at 449 ms, which means that the correlation is still waiting
    // and nothing has been decided yet.
    const bool resolvedEarly = destinationReturn.recordingOutsideInteractionTask().has_value();
    world.scheduler().advance(1ms, [this] { run(); });

    EXPECT_EQ(diagnostics->messages("[RecordingAppSwitchCorrelation]"), c.lines);
    EXPECT_EQ(destinationReturn.destinationReturnPresentationIsActive(), c.detached);
    // Whichever way the click was settled, no task may be left behind that could act later on.
    EXPECT_FALSE(destinationReturn.recordingOutsideInteractionTask());
    // Picks the rows that have to wait the full time. A detachment at once writes a single line,
    // and one caused by an application switch ends the wait early, so neither has a task left at
    // 449 ms. The size is tested first, which keeps both indexes valid.
    if (c.lines.size() == 2 && c.lines[0].find("deferred") != std::string::npos &&
        c.lines[1].find("workspace_notification") == std::string::npos) {
      EXPECT_TRUE(resolvedEarly) << "the correlation waits the whole 450 ms";
    }
    if (c.detached) {
      // While detached, the bubble names the application to go back to, which is the field's and
      // not the one in front.
      EXPECT_EQ(controller->bubble()->placement().destinationReturnApplicationName(), std::optional<std::string>("Editor"));
      EXPECT_EQ(count("[RecordingDestinationTransition] action=detached targetPID=501 activatedPID=502 "), 1u);
    }
    EXPECT_EQ(controller->dictation()->state(), State::recording);
    controller->dictation()->discard("test");
    // Lets go of the second reference; otherwise this controller would still be alive, and
    // observing the desktop, while the next row builds its own.
    controllerUnderTest.reset();
  }
}

// Switches from the editor to the browser, then to a third application and back to the editor,
// with one recording running throughout. The bubbles must leave the field once and return to
// exactly the position they had.
TEST_F(AppControllerContextTest, TheBubblesGoBackToTheFieldWhenItsApplicationReturns) {
  auto controller = make();
  prepare(*controller, GestureInteractionPhase::recording);
  startRecording(*controller);
  const auto& bubble = *controller->bubble();
  // Kept as a value from before the first switch; the later positions are read anew from the
  // placement and compared with it.
  const platform::Point onField = bubble.placement().dictationAnchorFrame().center();
  auto& destinationReturn = controller->destinationReturn();

  desktop.setFrontmost(kBrowser);
  run();
  ASSERT_TRUE(destinationReturn.destinationReturnPresentationIsActive());
  EXPECT_EQ(destinationReturn.destinationReturnFieldControlCenter(), onField);
  const platform::Point detached = bubble.placement().dictationAnchorFrame().center();
  EXPECT_NE(detached, onField);
  // A second detach keeps the field position the first one remembered.
  desktop.addApplication({503, "com.example.mail", "Mail", platform::TerminateBehavior::obey(), {}});
  // By now the bubbles stand away from the field. Remembering their present position at this
  // second switch would make them return to the wrong place.
  desktop.setFrontmost(503);
  run();
  EXPECT_EQ(destinationReturn.destinationReturnFieldControlCenter(), onField);

  desktop.setFrontmost(kEditor);
  run();

  EXPECT_FALSE(destinationReturn.destinationReturnPresentationIsActive());
  // Exact equality is meant: the bubbles go back to the remembered point, not just somewhere near
  // the field.
  EXPECT_EQ(bubble.placement().dictationAnchorFrame().center(), onField);
  EXPECT_EQ(count("[RecordingDestinationTransition] action=attached reason=source_application_frontmost "
                  "controls=field_local transcript=cursor_attached"),
            1u);
  // The browser was transition 1, the third application 2, and the return is 3. The transition
  // itself is logged as preserved; the attaching has its own line, checked above.
  EXPECT_EQ(last("[AppContextTransition] sequence=3"),
            "[AppContextTransition] sequence=3 action=preserved bubbleWasVisible=true bubbleWindowWasVisible=true "
            "cursorMessageWasVisible=false targetPID=501 activatedPID=501 activatedBundle=com.example.editor "
            "idleOverlay=visible bubbleVisibleAfter=true dictationState=recording");
  EXPECT_EQ(controller->dictation()->state(), State::recording);
  controller->dictation()->discard("test");
}

// The three lines follow one another when a hint succeeds: waiting, pointer confirmed at rest,
// shown. The rows below list as many of them as their case gets to, followed by the line that ends
// it, if there is one.
const std::string kHintWaiting =
    "[CursorMessageCapsule] state=waiting_for_stationary message=dictation_one_finger_double_tap dwellMs=400 "
    "reason=verified_editable";
const std::string kHintConfirmed =
    "[CursorMessageCapsule] state=stationary_confirmed message=dictation_one_finger_double_tap stationaryMs=400";
// Says first_presentation, which holds because each case gets a presentation memory of its own.
const std::string kHintShown =
    "[CursorMessageCapsule] state=shown message=dictation_one_finger_double_tap reason=verified_editable "
    "identityKind=bundle_identifier eligibility=first_presentation clickThrough=true reveal=character_by_character "
    "growth=character_width brandIcon=template holdMs=1000 collapseMs=240 "
    "receiptRevision=application_inactivity_refresh_v5";

// Prepares the field through a real detection and follows the hint on the virtual clock. The
// pointer must rest for 400 ms; a movement starts that time again, while a dictation or an
// accepted gesture gives the hint up, and a recent hint elsewhere suppresses it at the end of the
// wait.
TEST_F(AppControllerContextTest, TheHintWaitsForThePointerToRestOnThePreparedField) {
  using namespace std::chrono;
  const platform::Point inField = kFieldFrame.center();
  const struct {
    const char* name;
    std::function<void(AppControllerContextTest&, AppController&)> atDwellMiddle;  // 200 ms in; or none
    // Counted from the preparation. The moving pointer gives 600 ms: it moves at 200 ms and then
    // has to rest for a full 400 ms.
    std::optional<milliseconds> shownAfter;  // from the preparation; none: never
    std::vector<std::string> lines;
    // With 100 s gone and 200 s reported as remaining, the cooldown comes to about 300 s. The
    // suppression is logged after the dwell, so the pointer is confirmed at rest first.
    bool inCooldown = false;  // a hint completed 100 s before, elsewhere
  } cases[] = {
      {"a pointer at rest", nullptr, 400ms, {kHintWaiting, kHintConfirmed, kHintShown}},
      {"a pointer moving within the field", [inField](auto& t, auto&) {
         // Goes from x 320 to 350, still inside the field, so the destination is kept and only the
         // resting time begins again. No second waiting line is expected for it.
         t.post(SessionEvent::kMouseMoved, {inField.x + 30, inField.y});
       },
       600ms, {kHintWaiting, kHintConfirmed, kHintShown}},
      {"a dictation starting meanwhile", [](auto& t, auto& controller) {
         controller.dictation()->start(DictationAttempt::startedWithoutGesture());
         t.run();
       },
       std::nullopt, {kHintWaiting}},
      {"a gesture accepted meanwhile", [](auto&, auto& controller) {
         // A committed gesture writes a cancellation line with its reason, whereas the dictation
         // started in the row before leaves the waiting line as the last one.
         controller.gestures().commitActivationPresentation(false);
       },
       std::nullopt,
       {kHintWaiting,
        "[CursorMessageCapsule] state=stationary_cancelled message=dictation_one_finger_double_tap "
        "reason=gesture_activation_committed"}},
      {"the cooldown of a hint completed elsewhere", nullptr, std::nullopt,
       {kHintWaiting, kHintConfirmed,
        "[CursorMessageCapsule] state=suppressed message=dictation_one_finger_double_tap reason=global_cooldown "
        "remainingSeconds=200 receiptClaimed=false receiptRevision=application_inactivity_refresh_v5"},
       true},
  };
  // Static, so the numbers go on rising if the test is repeated in the same process and no
  // settings suite is used twice.
  static int domains = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.reset();
    diagnostics = std::make_unique<test::CapturedDiagnostics>();
    const auto advance = [&](milliseconds by) { world.scheduler().advance(by, [this] { run(); }); };
    // A memory of its own, so that no earlier hint counts.
    auto& defaults = platform::UserDefaults::suite("com.rirerezudu.test.context-hint-" + std::to_string(++domains));
    // Works on the world's clock, so the 100 s the test advances count towards the cooldown.
    auto store = CursorMessageApplicationPresentationStore::makeStandard(defaults, world.clock());
    // Shared with the controller, so the test can ask the very same capsule whether it is visible.
    // It is timed by the world's scheduler, which advance() moves.
    auto capsule = std::make_shared<CursorMessageCapsuleController>(
        CursorMessageCapsuleEnvironment{&desktop.panels(), &desktop.display(), &desktop.screens()}, 20,
        BundleImage{"RirerezuduMenuBarTemplate@2x", "/nowhere/icon.png", {18, 18}, true}, world.scheduler(),
        world.mainThread());
    auto controller = make([&](AppController::Arguments& arguments) {
      arguments.cursorMessageApplicationPresentationStore = store;
      arguments.cursorMessageCapsule = capsule;
    });
    if (c.inCooldown) {
      // Recorded for the browser although the field belongs to the editor, to show that the
      // cooldown applies across applications.
      store->recordCompletedPresentation(CursorMessagePresentation::gestureHint(), "com.example.browser", kBrowser);
      advance(100s);
    }
    desktop.pointer().setLocation(inField);
    // The detection carries its point in Quartz coordinates, while the simulated pointer was
    // placed with the AppKit one; both mean the centre of the field.
    controller->targetPreparation().handleDetection(Detection{.element = field,
                                                              .screenPoint = quartz(inField),
                                                              .evidence = "hover",
                                                              .role = "AXTextArea",
                                                              .appName = "Editor"});
    run();
    ASSERT_TRUE(controller->targets().destination()) << "the field is prepared";

    advance(200ms);
    if (c.atDwellMiddle) c.atDwellMiddle(*this, *controller);
    if (c.shownAfter) {
      // Brings the clock to 1 ms before the expected moment: after the 200 ms already spent, that
      // is 199 ms more for a hint due at 400 and 399 ms more for one due at 600.
      advance(*c.shownAfter - 200ms - 1ms);
      EXPECT_FALSE(capsule->isVisible()) << "not before the pointer has rested 400 ms";
      advance(1ms);
      EXPECT_TRUE(capsule->isVisible());
    } else {
      // Reaches 2200 ms after the preparation, far beyond both moments at which a hint appears in
      // the other rows.
      advance(2s);
      EXPECT_FALSE(capsule->isVisible());
    }
    EXPECT_EQ(diagnostics->messages("[CursorMessageCapsule] state="), c.lines);
    controller->dictation()->discard("test");
  }
}

// Detaches the bubbles, leaves a click undecided and then ends the recording in two ways. Either
// way the remembered field position, the application's name and the pending task must go, while
// the bubble stays where it is.
TEST_F(AppControllerContextTest, TheEndOfTheRecordingDropsTheDetachedStateWhereTheBubblesStand) {
  const State endings[] = {State::finishing, State::idle};
  for (const State ending : endings) {
    SCOPED_TRACE(static_cast<int>(ending));
    auto controller = make();
    prepare(*controller, GestureInteractionPhase::recording);
    startRecording(*controller);
    auto& destinationReturn = controller->destinationReturn();
    const auto& bubble = *controller->bubble();
    const platform::Point onField = bubble.placement().dictationAnchorFrame().center();
    desktop.setFrontmost(kBrowser);
    run();
    ASSERT_TRUE(destinationReturn.destinationReturnPresentationIsActive());
    ASSERT_EQ(bubble.placement().destinationReturnApplicationName(), std::optional<std::string>("Editor"));
    // A copy of the frame as it was while detached, for the comparison after the recording has
    // ended.
    const platform::Rect detachedFrame = bubble.panel()->frame;
    // A click correlation still running when the recording ends.
    controller->floatingInterface().handleOutsideInteraction("mouse_leftMouseDown", {1000, 300}, 0, kBrowser);
    run();

    // The user stops the recording, or it is discarded.
    if (ending == State::finishing) {
      controller->dictation()->finishRecording(false);
    } else {
      controller->dictation()->discard("test");
    }
    // The state changes within the call itself; the drain that follows lets the rest of the
    // controller react to it.
    ASSERT_EQ(controller->dictation()->state(), ending);
    run();

    EXPECT_FALSE(destinationReturn.destinationReturnPresentationIsActive());
    EXPECT_FALSE(destinationReturn.destinationReturnFieldControlCenter());
    EXPECT_FALSE(destinationReturn.destinationReturnTranscriptAnchor());
    EXPECT_FALSE(destinationReturn.recordingOutsideInteractionTask());
    EXPECT_FALSE(bubble.placement().destinationReturnApplicationName()) << "the bubble no longer names the application";
    // Left at the bottom centre of the screen, not moved back to the field.
    EXPECT_NE(bubble.placement().dictationAnchorFrame().center(), onField);
    EXPECT_EQ(bubble.panel()->frame.origin.x, detachedFrame.origin.x);
    EXPECT_EQ(count("[RecordingDestinationTransition] action=attached"), 0u);
    // The field's application coming back no longer re-attaches anything.
    desktop.setFrontmost(kEditor);
    run();
    // Still none after the editor has come forward: with the detached state gone, its return is an
    // ordinary application change.
    EXPECT_EQ(count("[RecordingDestinationTransition] action=attached"), 0u);
    controller->dictation()->discard("test");
    run();
    // The next round switches from the editor to the browser, so the editor has to be in front
    // when it starts.
    desktop.setFrontmost(kEditor);
  }
}

// Delivers two taps and then one press before the double tap is accepted. A left press rejects it
// whatever its tag, unlike the activation test above, where the tag makes the click ignored; a
// right press does not.
TEST_F(AppControllerContextTest, APhysicalLeftClickRejectsTheTrackpadsDoubleTapInProgress) {
  using rz::testing::oneFingerTap;
  const struct {
    const char* name;
    uint32_t press;
    int64_t tag;
    std::size_t rejections;
  } cases[] = {
      {"a left press", SessionEvent::kLeftMouseDown, 0, 1},
      // The program's own focus click is a press of the left button all the same.
      {"the program's own activation-focus click", SessionEvent::kLeftMouseDown,
       ContextObservation::kActivationFocusClickTag, 1},
      {"a right press", SessionEvent::kRightMouseDown, 0, 0},
  };
  // Raised before use, giving 2001, 2002 and 2003, so that each case plugs in a device with an
  // identity of its own.
  uint64_t registryID = 2000;
  std::vector<platform::RegistryEntry> services;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.reset();
    diagnostics = std::make_unique<test::CapturedDiagnostics>();
    auto service = desktop.deviceRegistry().add({.id = ++registryID,
                                                 .classes = {"AppleMultitouchDevice"},
                                                 .properties = platform::PropertyValue::dict(
                                                     rz::testing::trackpadProperties())});
    services.push_back(service);
    const auto device = desktop.multitouch().plug({.service = service});
    auto controller = make();
    // make() does not set the trackpad up, so it is done here, after the device is plugged in and
    // before the first tap.
    controller->trackpad().configureTrackpadGesture();
    ASSERT_TRUE(controller->trackpad().monitor());
    // Two taps: the double tap waits its 60 ms for a click that vetoes it.
    desktop.multitouch().deliver(device, oneFingerTap(1.0, 1));
    desktop.multitouch().deliver(device, oneFingerTap(1.4, 2));
    // The deliveries have to be finished before the main thread is drained; otherwise the press
    // could arrive ahead of the taps it should reject.
    desktop.multitouch().waitIdle();
    run();

    // The virtual clock has not been moved since the taps, so the double tap is still within its
    // waiting time when the press comes.
    post(c.press, {600, 100}, c.tag);

    EXPECT_EQ(count("[TrackpadGesture] tap=rejected reason=physical_click fingerCount=1"), c.rejections);
    // The monitor is stopped while its device is still there, and the device is then removed so
    // that the next case meets just its own.
    controller->trackpad().stop();
    desktop.multitouch().unplug(device);
  }
}

// Reads the titles of the opened menu with and without a recoverable transcript, then chooses the
// entry. Choosing it must replace the pasteboard's text, write one line and withdraw the offer.
TEST_F(AppControllerContextTest, TheMenuOffersTheLastDictationOnlyWhileItCanBeRecovered) {
  const struct {
    const char* name;
    std::optional<std::string> recoverable;
  } cases[] = {
      {"no dictation to recover", std::nullopt},
      {"a dictation whose paste could not be verified", "héllo wörld"},
  };
  const std::string copyTitle = "Copy recovered transcript";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.reset();
    diagnostics = std::make_unique<test::CapturedDiagnostics>();
    // A known text to start from, so that an untouched pasteboard can be told from one that was
    // written to.
    desktop.pasteboard().setString("the user's own");
    auto controller = make();
    controller->statusMenu().configure();
    auto& item = *controller->statusMenu().item()->statusItem();
    if (c.recoverable) controller->transcript().setRecoverableTranscript(*c.recoverable);
    const auto titles = [&] {
      // The menu is closed and opened again for each reading, so the titles reflect the present
      // state and not that of an earlier opening.
      desktop.statusBar().closeMenu(item);
      EXPECT_TRUE(desktop.statusBar().openMenu(item));
      std::vector<std::string> all;
      for (const auto& entry : item.menu()->items()) all.push_back(entry.title);
      return all;
    };
    const auto offered = [&] {
      const auto all = titles();
      return std::count(all.begin(), all.end(), copyTitle);
    };

    ASSERT_EQ(offered(), c.recoverable ? 1 : 0);
    if (!c.recoverable) {
      // Without the entry nothing can be chosen, and the user's own text must still be on the
      // pasteboard afterwards.
      EXPECT_FALSE(desktop.statusBar().chooseItem(item, copyTitle));
      EXPECT_EQ(desktop.pasteboard().string(), "the user's own");
      continue;
    }
    EXPECT_TRUE(desktop.statusBar().chooseItem(item, copyTitle));
    EXPECT_EQ(desktop.pasteboard().string(), *c.recoverable);
    // The text has 11 characters but takes 13 bytes in UTF-8, since é and ö need two each; the
    // expected 11 shows that the log counts characters.
    EXPECT_EQ(diagnostics->messages("[TranscriptRecovery]"),
              std::vector<std::string>{"[TranscriptRecovery] copied characters=11"});
    // offered() opens the menu anew, so this sees the state after the copy: the transcript has
    // been handed over and can no longer be recovered.
    EXPECT_EQ(offered(), 0) << "offered once";
  }
}

}  // namespace
}  // namespace rz
