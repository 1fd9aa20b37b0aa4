// The simulated desktop as one model: an element, its window, its
// application, the focus, the pasteboard and posted events agree, and the
// host behaviours later work has to meet can be scripted.

#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kEditor = 501;
constexpr uint32_t kWindow = 7;
// "Hi 👋 team": the wave is two UTF-16 code units, so "team" starts at 6.
const std::string kGreeting = "Hi \xF0\x9F\x91\x8B team";

// SetUp adds no application of its own; most tests call openEditor() first and keep the field it
// returns, while some build their own windows. Input goes in through the pointer, posted events or
// Accessibility writes, and the tests check that windows, focus, values and journal tell the same
// story afterwards.
class DesktopTest : public testing::Test {
 protected:
  void SetUp() override {
    world_.mainThread().bindToCurrentThread();
    desktop_.accessibility().setTrusted(true);
  }

  // An editor with one window and a text field in it, as a user would have it.
  ax::Element openEditor(ax::ElementBehaviour behaviour = {}, ApplicationBehaviour application = {}) {
    // The handle is kept in the fixture because tests activate and terminate the editor through
    // it, even after it has quit.
    editor_ = desktop_.addApplication({kEditor, "com.example.editor", "Editor", TerminateBehavior::obey(), application});
    desktop_.addWindow({.number = kWindow, .ownerPid = kEditor, .frame = {{100, 100}, {800, 600}}, .title = "Draft"});
    // The field is returned unfocused with its caret at 0, so a test has to focus it before keys
    // can land, and inserted text comes before the greeting.
    return desktop_.addElement({.pid = kEditor,
                                .role = "AXTextField",
                                .frame = Rect{{120, 160}, {760, 40}},
                                .windowNumber = kWindow,
                                .selectedTextRange = ax::TextRange{0, 0},
                                .selectedTextRangeSettable = true,
                                .value = kGreeting,
                                .settable = {"AXFocused", "AXValue"},
                                .behaviour = behaviour});
  }
  // Takes the value from the desktop's description, which also holds the text of a field that
  // hides its AXValue.
  std::optional<std::string> valueOf(const ax::Element& element) {
    auto description = ax().describe(element);
    return description ? description->value : std::nullopt;
  }
  // Moves virtual time and passes drain along, so that work queued on the main loop runs as the
  // time passes.
  void advance(Duration by) { world_.scheduler().advance(by, [this] { world_.drain(); }); }
  Accessibility& ax() { return desktop_.accessibility(); }

  test::TestWorld world_;
  SimulatedDesktop& desktop_ = world_.desktop();
  std::shared_ptr<RunningApplication> editor_;
};

TEST_F(DesktopTest, TheFieldUnderThePointerItsWindowAndItsApplicationAgreeUntilTheWindowCloses) {
  auto field = openEditor();
  // The pointer is read bottom-left; the field's centre row is y 180 in Quartz.
  desktop_.pointer().setLocation({400, 900 - 180});
  // The two coordinate systems differ in the direction of y on a screen 900 high: a pointer at 720
  // from the bottom is at 900 - 720 = 180 from the top, inside the field's rows 160 to 200.
  auto quartz = ax().currentPointerQuartzLocation();
  ASSERT_EQ(quartz, (Point{400, 180}));

  auto under = ax().elementAtPosition(*quartz);
  ASSERT_EQ(under.error, ax::kSuccess);
  EXPECT_EQ(under.element, field);
  EXPECT_EQ(ax().processIdentifier(field), (std::pair<int32_t, int32_t>{ax::kSuccess, kEditor}));
  auto window = ax::elementValue(ax().copyAttributeValue(field, "AXWindow"));
  ASSERT_TRUE(window);
  EXPECT_EQ(ax::stringValue(ax().copyAttributeValue(*window, "AXTitle")), "Draft");
  EXPECT_EQ(ax().describe(*window)->windowNumber, kWindow);
  EXPECT_EQ(desktop_.windows().windowAtPoint(*quartz)->number, kWindow);
  EXPECT_EQ(desktop_.windows().windowAtPoint(*quartz)->ownerPid, kEditor);
  EXPECT_EQ(desktop_.workspace().application(kEditor)->localizedName(), "Editor");

  // The user brings the editor forward; the helper focuses the field and
  // selects "team".
  ASSERT_TRUE(editor_->activate());
  EXPECT_EQ(desktop_.workspace().frontmostApplication()->processIdentifier(), kEditor);
  // Coming forward gives the application no focused element; it takes the AXFocused write below to
  // set one.
  EXPECT_EQ(ax().focusedElement().error, ax::kNoValue);
  EXPECT_EQ(ax().setAttributeValue(field, "AXFocused", true), ax::kSuccess);
  EXPECT_EQ(ax().focusedElement().element, field);
  EXPECT_EQ(ax().copyAttributeValue(field, "AXFocused").value, ax::AttributeValue(true));
  // The range is a start and a length in UTF-16 units: "Hi " takes 0 to 2, the wave 3 and 4, the
  // space 5, so "team" is 6 to 9.
  EXPECT_EQ(ax().setSelectedTextRange(field, {6, 4}), ax::kSuccess);
  EXPECT_EQ(ax::stringValue(ax().copyAttributeValue(field, "AXSelectedText")), "team");

  // Writing the pasteboard counts; a paste reads it and counts nothing.
  auto& pasteboard = desktop_.pasteboard();
  const int64_t before = pasteboard.changeCount();
  // Clearing adds one to the count and setString without a type adds another, hence before + 2.
  pasteboard.clearContents();
  pasteboard.setString("crew");
  EXPECT_EQ(pasteboard.changeCount(), before + 2);
  desktop_.events().postPasteKeystroke();
  // The paste replaces the selected "team" instead of inserting beside it.
  EXPECT_EQ(valueOf(field), "Hi \xF0\x9F\x91\x8B crew");
  // The selection collapses to a caret after the inserted text: 6 + 4 = 10. That is also the
  // length reported below, since the wave counts as two units.
  EXPECT_EQ(ax::rangeValue(ax().copyAttributeValue(field, "AXSelectedTextRange")), (ax::TextRange{10, 0}));
  EXPECT_EQ(ax().copyAttributeValue(field, "AXNumberOfCharacters").value, ax::AttributeValue(int64_t{10}));
  EXPECT_EQ(pasteboard.changeCount(), before + 2);
  auto pastes = desktop_.journal().entries("pasteApplied");
  ASSERT_EQ(pastes.size(), 1u);
  EXPECT_EQ(pastes[0].field("pid"), std::to_string(kEditor));
  // Counts the inserted text, not the whole field.
  EXPECT_EQ(pastes[0].field("characters"), "4");
  EXPECT_EQ(desktop_.journal().entries("eventPosted").size(), 2u);  // key down and up

  // The window goes away, and every handle to what was in it with it.
  desktop_.closeWindow(kWindow);
  // Handles stay usable as arguments after the window closes, but calls on them answer that the
  // element is invalid, even the one asking for the process.
  EXPECT_EQ(ax().copyAttributeValue(field, "AXValue").error, ax::kInvalidUIElement);
  EXPECT_EQ(ax().copyAttributeValue(*window, "AXTitle").error, ax::kInvalidUIElement);
  EXPECT_EQ(ax().setSelectedTextRange(field, {0, 0}), ax::kInvalidUIElement);
  EXPECT_EQ(ax().processIdentifier(field).first, ax::kInvalidUIElement);
  EXPECT_FALSE(ax().describe(field));
  // No stale handle is involved here: the point just has nothing under it any more, so the answer
  // is "no value" and not "invalid element". The focus below is lost in the same way.
  EXPECT_EQ(ax().elementAtPosition(*quartz).error, ax::kNoValue);
  EXPECT_EQ(ax().focusedElement().error, ax::kNoValue);
  EXPECT_FALSE(desktop_.windows().window(kWindow));
  desktop_.events().postPasteKeystroke();  // lands nowhere
  // The keystroke was posted, but with no focused field there was no paste to journal, so the
  // earlier entry remains the only one.
  EXPECT_EQ(desktop_.journal().entries("pasteApplied").size(), 1u);
}

TEST_F(DesktopTest, HostsBehaveAsScripted) {
  struct Case {
    const char* name;
    ax::ElementBehaviour behaviour;
    bool focusTaken;
    // Kept apart from valueAfterPaste because a secure field takes the paste but does not show it:
    // AXValue gives nothing while the field holds the text.
    std::optional<std::string> readableValue;  // AXValue after the paste
    std::string valueAfterPaste;               // what the field holds
  };
  using Recase = ax::ElementBehaviour::Recase;
  const Case cases[] = {
      {"ordinary", {}, true, "Hi \xF0\x9F\x91\x8B crew", "Hi \xF0\x9F\x91\x8B crew"},
      {"ignores a focus write", {.ignoresFocusWrite = true}, false, "Hi \xF0\x9F\x91\x8B crew",
       "Hi \xF0\x9F\x91\x8B crew"},
      {"re-cases what it inserts", {.recase = Recase::upper}, true, "Hi \xF0\x9F\x91\x8B CREW",
       "Hi \xF0\x9F\x91\x8B CREW"},
      {"secure text field", {.secure = true}, true, std::nullopt, "Hi \xF0\x9F\x91\x8B crew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A desktop of its own for each case, so the same process and window number can be used again
    // and no focus, text or pasteboard carries over.
    SimulatedDesktop desktop;
    desktop.accessibility().setTrusted(true);
    desktop.addApplication({kEditor, "com.example.editor", "Editor"});
    desktop.addWindow({.number = kWindow, .ownerPid = kEditor, .frame = {{0, 0}, {400, 300}}});
    // "team" is selected from the start, so in each case the paste replaces it with "crew".
    auto field = desktop.addElement({.pid = kEditor, .role = "AXTextField", .windowNumber = kWindow,
                                     .selectedTextRange = ax::TextRange{6, 4}, .value = kGreeting,
                                     .settable = {"AXFocused"}, .behaviour = c.behaviour});
    auto& accessibility = desktop.accessibility();
    desktop.setFrontmost(kEditor);
    // The write reports success even for the host that ignores it; only reading the focus back, as
    // the next line does, shows whether it took effect.
    EXPECT_EQ(accessibility.setAttributeValue(field, "AXFocused", true), ax::kSuccess);
    EXPECT_EQ(accessibility.focusedElement().element == field, c.focusTaken);
    // Whatever the focus write did, the user's click puts the caret there.
    desktop.setFocusedElement(field);
    desktop.pasteboard().setString("crew");
    desktop.events().postPasteKeystroke();
    EXPECT_EQ(ax::stringValue(accessibility.copyAttributeValue(field, "AXValue")), c.readableValue);
    EXPECT_EQ(accessibility.describe(field)->value, c.valueAfterPaste);
  }
}

TEST_F(DesktopTest, AHostThatReadsThePasteboardLateInsertsWhatItHoldsThen) {
  // The host reads the pasteboard 300 ms after the keystroke, not when the keystroke arrives.
  auto field = openEditor({.pasteReadDelay = 300ms});
  desktop_.setFocusedElement(field);
  desktop_.pasteboard().setString("first");
  desktop_.events().postPasteKeystroke();
  EXPECT_EQ(valueOf(field), kGreeting) << "nothing read yet";
  advance(200ms);
  desktop_.pasteboard().setString("second");  // the helper restored the pasteboard too soon
  // 200 + 100 ms reaches the delay exactly. The pasteboard changed at 200 ms, so the host finds
  // "second" and "first" is never inserted.
  advance(100ms);
  EXPECT_EQ(valueOf(field), "second" + kGreeting);
}

TEST_F(DesktopTest, SlowHungAndFailingElementsAnswerTheirErrors) {
  auto field = openEditor();
  auto other = desktop_.addElement({.pid = kEditor, .role = "AXButton", .windowNumber = kWindow,
                                    .errors = {{"AXTitle", ax::kCannotComplete}}});
  EXPECT_EQ(ax().copyAttributeValue(other, "AXTitle").error, ax::kCannotComplete);
  EXPECT_EQ(ax().copyAttributeValue(other, "AXRole").error, ax::kSuccess) << "only the scripted attribute fails";
  // The "*" entry covers the whole element: an attribute read and an action both fail with the
  // same error.
  auto broken = desktop_.addElement({.pid = kEditor, .role = "AXGroup", .windowNumber = kWindow,
                                     .errors = {{"*", ax::kFailure}}});
  EXPECT_EQ(ax().copyAttributeValue(broken, "AXRole").error, ax::kFailure);
  EXPECT_EQ(ax().performAction(broken, "AXPress"), ax::kFailure);

  desktop_.setApplicationBehaviour(kEditor, {.responseDelay = 30ms});
  // Timed on the real clock, as nothing here advances the virtual one: the scripted delay really
  // holds up the calling thread.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ax::stringValue(ax().copyAttributeValue(field, "AXValue")), kGreeting);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms) << "a slow application takes its time";

  desktop_.setApplicationBehaviour(kEditor, {.hung = true});
  // A hung application answers the same error to a read, to a write and to a question put to the
  // application element itself, so the caller cannot tell from the code which part is stuck.
  EXPECT_EQ(ax().copyAttributeValue(field, "AXValue").error, ax::kCannotComplete);
  EXPECT_EQ(ax().setAttributeValue(field, "AXValue", std::string("x")), ax::kCannotComplete);
  EXPECT_EQ(ax().copyAttributeValue(ax().applicationElement(kEditor), "AXFocusedUIElement").error,
            ax::kCannotComplete);
}

TEST_F(DesktopTest, EventTapsSeeEveryPostedEventFirstAndMaySwallowIt) {
  auto field = openEditor();
  std::vector<InputEvent::Type> seen;
  bool swallowPaste = true;
  // The tap notes an event before deciding on it, so swallowed events still show up in seen.
  // Returning nullopt stops the event; returning it lets it go on to the host.
  auto tap = desktop_.events().addTap([&](const InputEvent& event) -> std::optional<InputEvent> {
    seen.push_back(event.type);
    // Matches the key going down as well as up, so both halves of the paste are stopped.
    if (swallowPaste && event.flags.command && event.keyCode == InputEvent::kKeyCodeV) return std::nullopt;
    return event;
  });
  // A click on the field brings its application forward and focuses it.
  desktop_.events().post(InputEvent::mouse(InputEvent::Type::leftMouseDown, {400, 900 - 180}));
  EXPECT_EQ(desktop_.workspace().frontmostApplication()->processIdentifier(), kEditor);
  EXPECT_EQ(ax().focusedElement().element, field);

  desktop_.pasteboard().setString("crew");
  desktop_.events().postPasteKeystroke();
  EXPECT_EQ(valueOf(field), kGreeting) << "the tap swallowed the paste";
  auto tagged = InputEvent::mouse(InputEvent::Type::leftMouseUp, {400, 900 - 180});
  tagged.userData = 0x435552534F52;  // the poster's tag reaches the journal
  desktop_.events().post(tagged);
  // The journal keeps the tag as a decimal string, so the hexadecimal number is converted the same
  // way before comparing.
  EXPECT_EQ(desktop_.journal().entries("eventPosted").back().field("userData"), std::to_string(0x435552534F52));
  // The lambda holds this flag by reference, so the installed tap changes its behaviour without
  // being added again.
  swallowPaste = false;
  desktop_.events().post(InputEvent::key(0, true, {}, "!"));
  EXPECT_EQ(valueOf(field), "!" + kGreeting) << "typing lands at the caret";
  desktop_.events().removeTap(tap);
  desktop_.events().postPasteKeystroke();
  // "!" moved the caret from 0 to 1, so the paste lands between it and the greeting. The text is
  // still the "crew" written before the swallowed paste.
  EXPECT_EQ(valueOf(field), "!crew" + kGreeting);
  // Five events: the click, both halves of the swallowed paste, the tagged release and the typed
  // key. The last paste is missing because the tap had been removed by then.
  EXPECT_EQ(seen, (std::vector<InputEvent::Type>{InputEvent::Type::leftMouseDown, InputEvent::Type::keyDown,
                                                 InputEvent::Type::keyUp, InputEvent::Type::leftMouseUp,
                                                 InputEvent::Type::keyDown}));
}

TEST_F(DesktopTest, WindowsStackByLevelThenByTheLastRaised) {
  desktop_.addApplication({600, "com.example.palette", "Palette"});
  desktop_.addApplication({601, "com.example.notes", "Notes"});
  // Level 3 keeps this window in front of those at the default level, although it was added first.
  desktop_.addWindow({.number = 1, .ownerPid = 600, .frame = {{0, 0}, {200, 200}}, .level = 3});
  desktop_.addWindow({.number = 2, .ownerPid = 601, .frame = {{0, 0}, {400, 400}}});
  desktop_.addWindow({.number = 3, .ownerPid = 601, .frame = {{300, 300}, {400, 400}}});
  desktop_.addWindow({.number = 4, .ownerPid = 601, .frame = {{0, 0}, {50, 50}}, .onScreen = false});
  auto numbers = [&] {
    std::vector<uint32_t> list;
    for (const auto& window : desktop_.windows().windowList()) list.push_back(window.number);
    return list;
  };
  // Front to back: the higher level first, then within the default level the window added last.
  // Window 4 is off screen and left out.
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{1, 3, 2}));
  auto palette = desktop_.addElement({.pid = 600, .role = "AXButton", .frame = Rect{{10, 10}, {20, 20}}, .windowNumber = 1});
  auto note = desktop_.addElement({.pid = 601, .role = "AXTextArea", .frame = Rect{{0, 0}, {400, 400}}, .windowNumber = 2});
  EXPECT_EQ(ax().elementAtPosition({15, 15}).element, palette) << "the floating window covers the note";
  // The point lies in window 2 (0 to 400) and in window 3 (300 to 700). Window 3 is in front and
  // has no element there, so the window itself is the answer.
  auto covering = ax().elementAtPosition({350, 350}).element;
  ASSERT_TRUE(covering);
  EXPECT_EQ(ax().describe(*covering)->role, "AXWindow") << "window 3 covers the note there";
  EXPECT_EQ(ax().describe(*covering)->windowNumber, 3u);
  // Window 1 ends at x 200 and window 3 begins at 300, so nothing covers the note here.
  EXPECT_EQ(ax().elementAtPosition({250, 100}).element, note);

  // A click raises the window under it within its level.
  desktop_.events().post(InputEvent::mouse(InputEvent::Type::leftMouseDown, {350, 900 - 350}));
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{1, 3, 2})) << "window 3 was already in front there";
  // Only window 2 lies under (250, 250). The click brings it ahead of window 3 but not of window
  // 1, whose level is higher.
  desktop_.events().post(InputEvent::mouse(InputEvent::Type::leftMouseDown, {250, 900 - 250}));
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(ax().focusedElement().element, note);
  // So does the Accessibility raise of a window.
  EXPECT_EQ(ax().performAction(*covering, "AXRaise"), ax::kSuccess);
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{1, 3, 2}));
  // Passing false includes windows that are off screen, which adds window 4.
  EXPECT_EQ(desktop_.windows().windowList(false).size(), 4u);
}

TEST_F(DesktopTest, AnApplicationThatQuitsTakesItsWindowsAndElementsAlong) {
  auto field = openEditor({}, {.activationDelay = 500ms});
  // activate() returns true once the request is accepted; with the delay set, the application
  // becomes active later, so isActive() has to be checked separately.
  ASSERT_TRUE(editor_->activate());
  EXPECT_FALSE(editor_->isActive()) << "it comes forward only after its delay";
  advance(500ms);
  EXPECT_TRUE(editor_->isActive());
  desktop_.setFocusedElement(field);

  ASSERT_TRUE(editor_->terminate());
  EXPECT_TRUE(editor_->isTerminated());
  // Asked with off-screen windows included, so an empty list means the windows are gone and not
  // just hidden.
  EXPECT_TRUE(desktop_.windows().windowList(false).empty());
  EXPECT_EQ(ax().copyAttributeValue(field, "AXValue").error, ax::kInvalidUIElement);
  EXPECT_EQ(ax().copyAttributeValue(ax().applicationElement(kEditor), "AXRole").error, ax::kInvalidUIElement);
  // The front place passes to the first application still running, so the test relies on the world
  // having at least one besides the editor.
  EXPECT_EQ(desktop_.workspace().frontmostApplication()->processIdentifier(),
            desktop_.workspace().runningApplications().front()->processIdentifier());
  // The handle outlives the application: it reports the end through isTerminated() and refuses to
  // activate.
  EXPECT_FALSE(editor_->activate());
}

}  // namespace
}  // namespace rz::platform
