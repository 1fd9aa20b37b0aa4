// Pasting into a field Accessibility cannot see, on a simulated desktop with
// a canvas application that draws its own text field (its hit test fails,
// it shows the I-beam over the field, a click places its caret, it reads the
// pasteboard 30 ms after Command-V): capture refusals, every validation word,
// the explicit vetoes, the click and the paste with their tags and the
// pointer put back, cancellation during the click's wait, refusals that
// leave the clipboard as the user had it, the refused Return, and the lease.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/FocusCommitment.h"
#include "foundation/captured_diagnostics.h"
#include "insertion/OpaqueIBeamPasteboardLease.h"
#include "insertion/OpaqueIBeamRuntime.h"
#include "platform/coro.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "support/test_world.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using namespace std::chrono_literals;
using platform::Point;
using platform::PropertyValue;
using platform::Rect;
using Validation = OpaqueIBeamTargetValidation;

// Follows one saved point through capture, validation, the focusing click, the paste and the
// restoring of the clipboard. A case usually captures a target on an undisturbed OpaqueWorld,
// changes one thing on the desktop or in the target, and runs the next step against it. Outcomes
// are read from the return value, the desktop's journal of posted events and pointer warps, the
// clipboard and the captured log lines. Capture must come before the change, because the later
// steps compare the desktop with what the target recorded.
constexpr int32_t kCanvas = 601;
constexpr int32_t kNoBundle = 602;
constexpr int32_t kOther = 777;
constexpr uint32_t kCanvasWindow = 11;
constexpr Rect kCanvasFrame{{100, 100}, {800, 600}};
constexpr Rect kFieldFrame{{200, 200}, {400, 30}};
// Inside the field and 100 points from its left edge. With characters 10 points wide, a click here
// puts the caret after the tenth.
constexpr Point kSaved{300, 215};
// Half a point from kSaved: near enough to pass the one-point pointer check, yet different enough
// to tell "put back where it was" from "left at the saved point".
constexpr Point kRest{300.5, 215};  // where the user's pointer rests, within tolerance
constexpr int64_t kCursorTag = FocusCommitment::kSyntheticEventTag;

// The general pasteboard, able to run something right after the transcript
// was staged (a window moving in front of the field at that moment).
class StagingHookPasteboard final : public PasteboardAccess {
 public:
  explicit StagingHookPasteboard(platform::Pasteboard& pasteboard) : inner_(pasteboard) {}
  // One-shot and empty by default. It lets a test change the desktop between the check before
  // staging and the check after it.
  std::function<void()> afterStaging;
  int64_t changeCount() const override { return inner_.changeCount(); }
  std::optional<std::vector<platform::PasteboardItem>> pasteboardItems() const override {
    return inner_.pasteboardItems();
  }
  int64_t clearContents() override { return inner_.clearContents(); }
  bool setString(const std::string& text, const std::string& type) override {
    const bool written = inner_.setString(text, type);
    // The slot is emptied before the hook runs, so a later setString does not run it again. The
    // write has already happened by then, which is what places the hook after staging.
    if (auto hook = std::exchange(afterStaging, {})) hook();
    return written;
  }
  bool writeObjects(const std::vector<platform::PasteboardItem>& items) override { return inner_.writeObjects(items); }

 private:
  GeneralPasteboardAccess inner_;
};

// The canvas world; one at a time, since it installs the virtual clock and
// the logging facade for its lifetime.
class OpaqueWorld {
 public:
  OpaqueWorld() {
    time.mainThread().bindToCurrentThread();
    desktop.accessibility().setTrusted(true);
    desktop.addApplication({kCanvas, "com.example.canvas", "Canvas", platform::TerminateBehavior::obey(), {}});
    // Has no bundle identifier, for the cases where that alone must cause a refusal.
    desktop.addApplication({kNoBundle, std::nullopt, "Loose", platform::TerminateBehavior::obey(), {}});
    desktop.addApplication({kOther, "com.example.other", "Other", platform::TerminateBehavior::obey(), {}});
    desktop.addWindow({.number = kCanvasWindow, .ownerPid = kCanvas, .frame = kCanvasFrame, .title = "Canvas"});
    ax::ElementBehaviour drawn;
    drawn.clickCaretCharacterWidth = 10;
    drawn.pasteReadDelay = 30ms;
    // The element exists so that the simulated clicks and pastes have somewhere to land, but its
    // hit test is made to fail. The code under test therefore finds no field at the point through
    // Accessibility.
    field = desktop.addElement({.pid = kCanvas,
                                .role = "AXTextArea",
                                .frame = kFieldFrame,
                                .windowNumber = kCanvasWindow,
                                .selectedTextRange = ax::TextRange{0, 0},
                                .value = "0123456789abcdefghij",
                                .errors = {{"AXElementAtPosition", ax::kCannotComplete}},
                                .behaviour = drawn});
    // The cursor shown wherever no region applies. Clearing the regions thus turns the I-beam over
    // the field into an arrow.
    desktop.pointer().setSystemCursor(platform::Cursor::arrow());
    desktop.pointer().addCursorRegion({kFieldFrame, platform::Cursor::iBeam(), kCanvasWindow});
    desktop.setFrontmost(kCanvas);
    desktop.pointer().warp(kRest);
    // Stands for the user's own clipboard; later checks look for this text to see that it survived
    // or was given back.
    desktop.pasteboard().setString("mine");
    // Comes last so that the warp to kRest above is forgotten and warps() reports only what
    // happens after setup.
    desktop.journal().clear();
  }

  // Builds a new bundle over the same desktop at each call, so a test can alter its copy, such as
  // by removing the pasteboard, and leave the world as it was.
  OpaqueIBeamDesktop facilities() {
    return {InsertionDesktop{{desktop.accessibility(), desktop.workspace(), desktop.screens(), desktop.windows(), time.clock(), time.mainThread()},
                             desktop.events(),
                             time.scheduler(),
                             time.mainThread(),
                             pasteboard,
                             nullptr},
            desktop.windowInfoList(),
            desktop.pointer()};
  }
  // A failed capture is recorded as a test failure and a default target returned, since a fatal
  // assertion cannot be used in a function that returns a value.
  OpaqueIBeamTarget captured() {
    auto target = OpaqueIBeamRuntime::capture(facilities(), kSaved);
    EXPECT_TRUE(target);
    return target.value_or(OpaqueIBeamTarget{});
  }
  // Drains the main loop as part of the advance, so that a coroutine woken by a timer has run on
  // by the time the test looks.
  void advance(platform::Duration by) { time.scheduler().advance(by, [this] { time.drain(); }); }

  // Starts the focus and returns while it is suspended in its wait after the click, or once it has
  // ended if it was refused. Don't call it again while a focus is suspended: that would replace
  // the closure the coroutine still reads from.
  void startFocus(const OpaqueIBeamTarget& target, platform::CancellationToken token = {}) {
    focused.reset();
    // The closure is kept in a member because a coroutine made from a lambda reaches its captures
    // through the lambda object. A temporary would be destroyed at the first suspension, leaving
    // target and token dangling.
    body = [this, target, token]() -> platform::Task<void> {
      // Assigned only when the focus ends, so an empty value means it is still waiting, while
      // false means it was refused or cancelled.
      focused = co_await OpaqueIBeamRuntime::focusSavedPoint(facilities(), target, "a1", token);
    };
    platform::spawnOnMain(body());
    time.drain();
  }

  std::optional<Point> pointerAt() { return desktop.accessibility().currentPointerQuartzLocation(); }
  // Answers nothing unless the pasteboard holds exactly one item, so an emptied clipboard cannot
  // pass for the expected text.
  std::optional<std::string> clipboard() {
    auto items = desktop.pasteboard().items();
    return items.size() == 1 ? items.front().string() : std::nullopt;
  }
  // Needs the field to exist still, since the description is read without a check; don't use it
  // after closing the canvas window.
  std::optional<std::string> fieldValue() { return desktop.accessibility().describe(field)->value; }
  std::vector<platform::SideEffect> posted(platform::InputEvent::Type type) {
    std::vector<platform::SideEffect> matching;
    for (auto& entry : desktop.journal().entries("eventPosted")) {
      if (entry.field("type") == platform::rawText(type)) matching.push_back(entry);
    }
    return matching;
  }
  // Quartz points of the warps, in order.
  std::vector<Point> warps() {
    std::vector<Point> points;
    for (auto& entry : desktop.journal().entries("pointerWarped")) {
      points.push_back({std::stod(entry.field("x")), std::stod(entry.field("y"))});
    }
    return points;
  }
  // Replaces the window list's entries as `edit` says, for every later read.
  void editWindowList(std::function<void(std::optional<PropertyValue>&)> edit) {
    desktop.windowInfoList().setEditor(std::move(edit));
  }

  // Before the world, so the desktop goes while its records are still captured.
  test::CapturedDiagnostics diagnostics;
  // Declared ahead of desktop and pasteboard, which are initialised from it; members are built in
  // declaration order.
  test::TestWorld time;
  platform::SimulatedDesktop& desktop = time.desktop();
  std::shared_ptr<StagingHookPasteboard> pasteboard = std::make_shared<StagingHookPasteboard>(desktop.pasteboard());
  ax::Element field;
  std::optional<bool> focused;
  std::function<platform::Task<void>()> body;
};

// A test on one canvas world.
class OpaqueIBeamTest : public ::testing::Test, public OpaqueWorld {};

// ---- Capture.

TEST(OpaqueIBeam, CapturesTheFrontApplicationsOrdinaryWindowUnderThePointAndRefusesEverythingElse) {
  const OpaqueIBeamWindowSnapshot canvasWindow{kCanvasWindow, kCanvas, kCanvasFrame};
  struct Case {
    const char* name;
    std::function<void(platform::SimulatedDesktop&)> arrange;
    Point point;
    // Compared whole, so the window's number, its owner and its frame must all match.
    std::optional<OpaqueIBeamWindowSnapshot> window;  // none: no target
  };
  // The saved point is (300, 215). The blocking window spans x 250 to 450 and y 150 to 350 and so
  // covers it; the one "elsewhere" starts at x 700 and does not. The canvas ends at (900, 700),
  // which leaves (1000, 800) over no window. No application here has pid 4242.
  const Case cases[] = {
      {"the canvas", [](auto&) {}, kSaved, canvasWindow},
      {"this process frontmost over its own window",
       [](auto& d) {
         // Gives this process a window that covers the point, so the refusal can only come from
         // the owner being the program itself.
         d.addWindow({.number = 90, .ownerPid = platform::process::pid(), .frame = kCanvasFrame});
         d.setFrontmost(platform::process::pid());
       },
       kSaved, std::nullopt},
      {"a frontmost application without a bundle identifier",
       [](auto& d) {
         // The window is there and its owner is frontmost, which leaves the missing bundle
         // identifier as the reason to refuse.
         d.addWindow({.number = 91, .ownerPid = kNoBundle, .frame = kCanvasFrame});
         d.setFrontmost(kNoBundle);
       },
       kSaved, std::nullopt},
      {"another owner's window in front at the point",
       [](auto& d) { d.addWindow({.number = 92, .ownerPid = kOther, .frame = {{250, 150}, {200, 200}}}); }, kSaved,
       std::nullopt},
      {"another owner's window in front elsewhere",
       [](auto& d) { d.addWindow({.number = 92, .ownerPid = kOther, .frame = {{700, 150}, {100, 100}}}); }, kSaved,
       canvasWindow},
      {"this program's floating panel over the field is passed over",
       [](auto& d) {
         // The panel covers the point, but at level 101 it is not an ordinary window, so the
         // search goes on to the canvas behind it.
         d.addWindow({.number = 93, .ownerPid = platform::process::pid(), .frame = {{250, 150}, {200, 200}},
                      .level = 101});
       },
       kSaved, canvasWindow},
      {"a window not on screen is passed over",
       [](auto& d) {
         // Covers the whole canvas frame and would block the capture if windows off screen were
         // counted.
         d.addWindow({.number = 94, .ownerPid = kOther, .frame = kCanvasFrame, .onScreen = false});
       },
       kSaved, canvasWindow},
      {"no window under the point", [](auto&) {}, Point{1000, 800}, std::nullopt},
      {"no frontmost application", [](auto& d) { d.setFrontmost(4242); }, kSaved, std::nullopt},
      {"an unreadable window list",
       [](auto& d) { d.windowInfoList().setEditor([](std::optional<PropertyValue>& list) { list.reset(); }); },
       kSaved, std::nullopt},
  };
  for (const auto& c : cases) {
    // Made inside the loop so that each world is gone before the next installs its clock and
    // logging.
    OpaqueWorld world;
    c.arrange(world.desktop);
    // Moves the clock on after setup, so a time stamp taken earlier than the capture itself would
    // not match below.
    world.time.scheduler().advance(7s);
    const auto target = OpaqueIBeamRuntime::capture(world.facilities(), c.point);
    ASSERT_EQ(target.has_value(), c.window.has_value()) << c.name;
    // A refused row has no target whose fields could be compared.
    if (!target) continue;
    EXPECT_EQ(target->window, *c.window) << c.name;
    EXPECT_EQ(target->processIdentifier, kCanvas) << c.name;
    EXPECT_EQ(target->bundleIdentifier, "com.example.canvas") << c.name;
    EXPECT_EQ(target->quartzPoint, c.point) << c.name;
    EXPECT_EQ(target->capturedAtUptime, world.time.clock().systemUptimeSeconds()) << c.name;
  }
}

TEST_F(OpaqueIBeamTest, TheWindowSearchPassesOverEntriesItCannotReadAndGivesUpOnAListThatIsNone) {
  // A second canvas window lies in front of the first at the saved point;
  // each edit spoils that front entry, so the search must fall through to
  // the window behind it (or find nothing when the whole list is spoilt).
  desktop.addWindow({.number = 12, .ownerPid = kCanvas, .frame = {{150, 150}, {400, 300}}});
  // The list runs from front to back, so the first entry is window 12. The editor damages that one
  // entry and leaves the canvas entry behind it intact.
  const auto front = [](std::function<void(PropertyValue&)> spoil) {
    return [spoil](std::optional<PropertyValue>& list) { spoil(list->array.front()); };
  };
  // Sets one number inside the nested bounds dictionary and leaves its other three values as they
  // were.
  const auto bounds = [](const char* key, double value) {
    return [key, value](PropertyValue& entry) {
      entry.dictionary["kCGWindowBounds"].dictionary[key] = PropertyValue::of(value);
    };
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(std::optional<PropertyValue>&)> edit;
    std::optional<uint32_t> window;
  };
  // A spoilt entry is skipped, not treated as a window that blocks the point. Text in place of a
  // number is not converted: "0" and "601" would be the right layer and owner if parsed, yet both
  // entries are passed over.
  const Case cases[] = {
      {"as listed", [](auto&) {}, 12},
      {"no layer", front([](PropertyValue& e) { e.dictionary.erase("kCGWindowLayer"); }), kCanvasWindow},
      {"layer as text", front([](PropertyValue& e) { e.dictionary["kCGWindowLayer"] = PropertyValue::of("0"); }),
       kCanvasWindow},
      {"a panel's layer", front([](PropertyValue& e) { e.dictionary["kCGWindowLayer"] = PropertyValue::of(3.0); }),
       kCanvasWindow},
      {"no number", front([](PropertyValue& e) { e.dictionary.erase("kCGWindowNumber"); }), kCanvasWindow},
      {"owner as text",
       front([](PropertyValue& e) { e.dictionary["kCGWindowOwnerPID"] = PropertyValue::of("601"); }), kCanvasWindow},
      {"owner not a number",
       front([&](PropertyValue& e) { e.dictionary["kCGWindowOwnerPID"] = PropertyValue::of(nan); }), kCanvasWindow},
      {"bounds as text",
       front([](PropertyValue& e) { e.dictionary["kCGWindowBounds"] = PropertyValue::of("{}"); }), kCanvasWindow},
      {"bounds without a width",
       front([](PropertyValue& e) { e.dictionary["kCGWindowBounds"].dictionary.erase("Width"); }), kCanvasWindow},
      {"an origin that is not a number", front(bounds("X", nan)), kCanvasWindow},
      {"an infinite width", front(bounds("Width", inf)), kCanvasWindow},
      {"an entry that is no dictionary", front([](PropertyValue& e) { e = PropertyValue::of(12.0); }), kCanvasWindow},
      {"a list that is a dictionary", [](auto& list) { list = PropertyValue::dict({}); }, std::nullopt},
      {"no list", [](auto& list) { list.reset(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    editWindowList(c.edit);
    // Calls the search directly rather than through capture, so the checks on the frontmost
    // application play no part in the answer.
    const auto window = OpaqueIBeamRuntime::frontmostOrdinaryWindow(desktop.windowInfoList(), kSaved);
    ASSERT_EQ(window.has_value(), c.window.has_value()) << c.name;
    if (window) {
      EXPECT_EQ(window->windowID, *c.window) << c.name;
    }
  }
}

// ---- Validation.

TEST(OpaqueIBeam, EveryChangeSinceCaptureHasItsOwnValidationWord) {
  // Each row changes one condition after the capture and names the word expected from both
  // validations. Where the early one already fails, the late one gives the same word; the pointer,
  // the cursor and the Accessibility veto are seen only by the late one.
  struct Case {
    const char* name;
    std::function<void(OpaqueWorld&, OpaqueIBeamTarget&)> change;
    Validation early;  // application and window checks only
    Validation late;
  };
  // The pointer may be up to and including one point away: 1 passes and 1.001 fails. The diagonal
  // row moves 0.8 on both axes, which is about 1.13 in a straight line, so the limit applies to
  // distance and not to each axis.
  const auto pointerTo = [](Point p) { return [p](OpaqueWorld& t, auto&) { t.desktop.pointer().warp(p); }; };
  // A saved point that is not a number lies inside no window, so even the early validation refuses
  // it, as windowUnavailable, before the pointer is compared.
  const Case cases[] = {
      {"nothing", [](auto&, auto&) {}, Validation::ready, Validation::ready},
      {"another application frontmost", [](auto& t, auto&) { t.desktop.setFrontmost(kOther); },
       Validation::frontmostProcessChanged, Validation::frontmostProcessChanged},
      {"no frontmost application", [](auto& t, auto&) { t.desktop.setFrontmost(4242); },
       Validation::frontmostProcessChanged, Validation::frontmostProcessChanged},
      {"another bundle identifier", [](auto&, auto& target) { target.bundleIdentifier = "com.example.canvas2"; },
       Validation::bundleChanged, Validation::bundleChanged},
      {"a frontmost application without one",
       [](auto& t, auto& target) {
         // The target's pid changes together with the frontmost application. Changing only one of
         // them would give frontmostProcessChanged and the bundle check would not be reached.
         target.processIdentifier = kNoBundle;
         t.desktop.setFrontmost(kNoBundle);
       },
       Validation::bundleChanged, Validation::bundleChanged},
      {"the window closed", [](auto& t, auto&) { t.desktop.closeWindow(kCanvasWindow); },
       Validation::windowUnavailable, Validation::windowUnavailable},
      {"an unreadable window list",
       [](auto& t, auto&) { t.editWindowList([](std::optional<PropertyValue>& list) { list.reset(); }); },
       Validation::windowUnavailable, Validation::windowUnavailable},
      {"another application's window in front",
       [](auto& t, auto&) {
         t.desktop.addWindow({.number = 20, .ownerPid = kOther, .frame = {{250, 150}, {200, 200}}});
       },
       Validation::windowChanged, Validation::windowChanged},
      {"another window of the same application in front",
       [](auto& t, auto&) {
         // The owner is still right, so this row shows that the window itself must be the captured
         // one, not just a window of the same application.
         t.desktop.addWindow({.number = 21, .ownerPid = kCanvas, .frame = {{250, 150}, {200, 200}}});
       },
       Validation::windowChanged, Validation::windowChanged},
      {"the window's owner changed",
       [](auto& t, auto&) {
         // Here the window number stays the same and only the owner differs, which also counts as
         // another window.
         t.editWindowList([](std::optional<PropertyValue>& list) {
           list->array.front().dictionary["kCGWindowOwnerPID"] = PropertyValue::of(double(kOther));
         });
       },
       Validation::windowChanged, Validation::windowChanged},
      {"the window half a point wider",
       [](auto& t, auto&) {
         // At 800.5 wide the window still covers the saved point, so it is found and its frame is
         // what fails.
         t.editWindowList([](std::optional<PropertyValue>& list) {
           list->array.front().dictionary["kCGWindowBounds"].dictionary["Width"] = PropertyValue::of(800.5);
         });
       },
       Validation::windowGeometryChanged, Validation::windowGeometryChanged},
      {"the window one point lower",
       [](auto& t, auto&) {
         // The field's point stays inside the window, which now starts at y 101, so again the
         // frame is the only difference.
         t.editWindowList([](std::optional<PropertyValue>& list) {
           list->array.front().dictionary["kCGWindowBounds"].dictionary["Y"] = PropertyValue::of(101.0);
         });
       },
       Validation::windowGeometryChanged, Validation::windowGeometryChanged},
      {"the pointer exactly one point away", pointerTo({kSaved.x + 1, kSaved.y}), Validation::ready,
       Validation::ready},
      {"the pointer just past one point", pointerTo({kSaved.x + 1.001, kSaved.y}), Validation::ready,
       Validation::pointerMoved},
      {"the pointer diagonally past one point", pointerTo({kSaved.x + 0.8, kSaved.y + 0.8}), Validation::ready,
       Validation::pointerMoved},
      {"an unreadable pointer", [](auto& t, auto&) { t.desktop.pointer().setLocationReadable(false); },
       Validation::ready, Validation::pointerMoved},
      {"a saved point that is not a number",
       [](auto&, auto& target) { target.quartzPoint.x = std::numeric_limits<double>::quiet_NaN(); },
       Validation::windowUnavailable, Validation::windowUnavailable},
      {"the cursor now an arrow", [](auto& t, auto&) { t.desktop.pointer().clearCursorRegions(); }, Validation::ready,
       Validation::cursorChanged},
      {"no cursor shown",
       [](auto& t, auto&) {
         // Both have to go, because clearing the regions alone would still leave the system arrow
         // showing.
         t.desktop.pointer().clearCursorRegions();
         t.desktop.pointer().setSystemCursor(std::nullopt);
       },
       Validation::ready, Validation::cursorChanged},
      {"a secure field now answers at the point",
       [](auto& t, auto&) {
         // Clearing the errors lets the hit test answer, and the subrole makes that answer a
         // secure field. The last row clears the errors alone and stays ready: an ordinary field
         // that answers late is no reason to stop.
         t.desktop.updateElement(t.field, [](ax::ElementDescription& d) {
           d.errors.clear();
           d.subrole = "AXSecureTextField";
         });
       },
       Validation::ready, Validation::accessibilityVeto},
      {"the application's focused element is read-only",
       [](auto& t, auto&) {
         // The label lies well away from the saved point, at y 600, so a hit test there cannot
         // find it. The veto has to come from asking the application for its focused element.
         auto label = t.desktop.addElement({.pid = kCanvas, .role = "AXTextArea", .frame = Rect{{120, 600}, {50, 20}},
                                             .windowNumber = kCanvasWindow,
                                             .attributes = {{"AXIsEditable", false}}});
         t.desktop.setFocusedElement(label);
       },
       Validation::ready, Validation::accessibilityVeto},
      {"an ordinary field now answers at the point",
       [](auto& t, auto&) { t.desktop.updateElement(t.field, [](ax::ElementDescription& d) { d.errors.clear(); }); },
       Validation::ready, Validation::ready},
  };
  for (const auto& c : cases) {
    OpaqueWorld world;
    auto target = world.captured();
    c.change(world, target);
    // Compared as raw text so that a failure prints the validation word.
    EXPECT_EQ(rawText(OpaqueIBeamRuntime::validation(world.facilities(), target)), std::string(rawText(c.early)))
        << c.name;
    EXPECT_EQ(rawText(OpaqueIBeamRuntime::lateValidation(world.facilities(), target)), std::string(rawText(c.late)))
        << c.name;
  }
}

// Calls the two veto checks directly for combinations of what is under the point and what has
// focus. They differ in one respect: an ordinary field that answers the hit test stops the early
// check but not the late one.
TEST(OpaqueIBeam, TheVetoesRefuseSecureOrReadOnlyContentAndTheEarlyOneAlsoAnAnsweringHitTest) {
  struct Case {
    const char* name;
    int32_t hitError;  // the field's hit test; kSuccess: it answers
    std::optional<std::string> fieldSubrole;
    bool focusReadOnlyLabel;  // the application's focused element is read-only
    // Without a pid the focused element is not consulted, so a read-only focus goes unnoticed in
    // that row.
    bool passPID;
    // The reason expected from each check; empty means no veto.
    std::optional<std::string> early, late;
  };
  const std::string retry = "Accessibility pointer retry succeeded";
  const std::string readOnly = "Accessibility-explicit read-only target";
  // The rows with two reasons fix their order. A secure field under the point wins in both checks.
  // Over a read-only focus, an answering ordinary field gives the retry reason early, while the
  // late check ignores that answer and reports the read-only focus.
  const Case cases[] = {
      {"opaque, nothing focused", ax::kCannotComplete, {}, false, true, {}, {}},
      {"Accessibility switched off for the point", ax::kAPIDisabled, {}, false, true, {}, {}},
      {"an ordinary field answers", ax::kSuccess, {}, false, true, retry, {}},
      {"a secure field answers", ax::kSuccess, "AXSecureTextField", false, true, "secure text target",
       "secure text target"},
      {"opaque, read-only focus", ax::kCannotComplete, {}, true, true, readOnly, readOnly},
      {"opaque, read-only focus, no process given", ax::kCannotComplete, {}, true, false, {}, {}},
      {"an ordinary field answers over a read-only focus", ax::kSuccess, {}, true, true, retry, readOnly},
      {"a secure field answers over a read-only focus", ax::kSuccess, "AXSecureTextField", true, true,
       "secure text target", "secure text target"},
  };
  for (const auto& c : cases) {
    OpaqueWorld world;
    world.desktop.updateElement(world.field, [&](ax::ElementDescription& d) {
      d.errors.clear();
      // A hit test that answers is modelled by having no error entry, so kSuccess is not written
      // into the map.
      if (c.hitError != ax::kSuccess) d.errors["AXElementAtPosition"] = c.hitError;
      d.subrole = c.fieldSubrole;
    });
    if (c.focusReadOnlyLabel) {
      // Kept away from the saved point, so it can influence the result only as the focused
      // element.
      world.desktop.setFocusedElement(world.desktop.addElement(
          {.pid = kCanvas, .role = "AXStaticText", .frame = Rect{{120, 600}, {50, 20}}, .windowNumber = kCanvasWindow,
           .attributes = {{"AXIsEditable", false}}}));
    }
    const auto pid = c.passPID ? std::optional<int32_t>(kCanvas) : std::nullopt;
    auto& accessibility = world.desktop.accessibility();
    EXPECT_EQ(AccessibilitySupport::opaqueIBeamExplicitVeto(accessibility, kSaved, pid), c.early) << c.name;
    EXPECT_EQ(AccessibilitySupport::opaqueIBeamLateExplicitVeto(accessibility, kSaved, pid), c.late) << c.name;
  }
}

// ---- Focus, paste and send.

TEST_F(OpaqueIBeamTest, ClicksAtTheSavedPointPastesTaggedKeysAtThatCaretAndNeverSends) {
  const auto target = captured();
  startFocus(target);
  EXPECT_FALSE(focused);  // waiting for the click to land
  // The wait after the click lasts 50 ms: still pending at 49, finished at 50.
  advance(49ms);
  EXPECT_FALSE(focused);
  advance(1ms);
  ASSERT_EQ(focused, true);

  // Warped to the saved point for the click, then back to where the user had it.
  EXPECT_EQ(warps(), (std::vector<Point>{kSaved, kRest}));
  EXPECT_EQ(pointerAt(), kRest);
  const auto downs = posted(platform::InputEvent::Type::leftMouseDown);
  const auto ups = posted(platform::InputEvent::Type::leftMouseUp);
  ASSERT_EQ(downs.size(), 1u);
  ASSERT_EQ(ups.size(), 1u);
  for (const auto& click : {downs[0], ups[0]}) {
    EXPECT_EQ(click.field("userData"), std::to_string(kCursorTag));
    EXPECT_EQ(click.field("sourceState"), "hid_system");
    EXPECT_EQ(std::stod(click.field("x")), kSaved.x);
    // Events are journalled with y measured from the bottom of the screen, while the saved point
    // is measured from the top. On this screen 215 therefore becomes 900 - 215 = 685.
    EXPECT_EQ(std::stod(click.field("y")), 900 - kSaved.y);  // bottom-left points
  }
  EXPECT_EQ(diagnostics.messages("[OpaqueIBeamFocus]"),
            std::vector<std::string>{"[OpaqueIBeamFocus] id=a1 clickPosted=true validation=ready"});

  // The pointer is back at kRest by now, half a point from the saved point, and the paste must
  // still accept it.
  auto transaction = OpaqueIBeamRuntime::postPaste(facilities(), "hello", target, "a1");
  ASSERT_TRUE(transaction);
  const auto keys = desktop.journal().entries("eventPosted");
  // Guards the step back of two entries from the end just below.
  ASSERT_GE(keys.size(), 2u);
  // The journal still holds the mouse down and up of the click, so the paste's key events are its
  // last two entries.
  const std::vector<platform::SideEffect> pasteKeys(keys.end() - 2, keys.end());
  EXPECT_EQ(pasteKeys[0].field("type"), "keyDown");
  EXPECT_EQ(pasteKeys[1].field("type"), "keyUp");
  for (const auto& key : pasteKeys) {
    EXPECT_EQ(key.field("keyCode"), "9");
    EXPECT_EQ(key.field("flags"), "command");
    EXPECT_EQ(key.field("sourceState"), "hid_system");
    EXPECT_EQ(key.field("userData"), std::to_string(0x4B4553544B4559));
  }
  EXPECT_EQ(diagnostics.messages("[OpaqueIBeamPaste]"),
            std::vector<std::string>{
                "[OpaqueIBeamPaste] id=a1 eventsPosted=true route=frontmost_hid targetPID=601 windowID=11"});
  EXPECT_EQ(clipboard(), "hello");  // the canvas has not read it yet
  // Reaches the canvas's 30 ms read delay. The caret was set by the click at (300 - 200) / 10 =
  // 10, so "hello" goes in between "9" and "a".
  advance(30ms);
  // The click put the caret after the tenth character.
  EXPECT_EQ(fieldValue(), "0123456789helloabcdefghij");

  OpaqueIBeamPasteboardLease lease;
  lease.hold(transaction);
  // The clipboard is given back 250 ms after the paste in all, well after the canvas has read it.
  // Restoring before the read would have made it paste "mine".
  advance(220ms);
  EXPECT_EQ(lease.restoreIfOwned(transaction.get()), PasteboardRestoration::restored);
  EXPECT_EQ(clipboard(), "mine");

  // Forgets the click and the paste, so that an empty journal below speaks for postReturn alone.
  desktop.journal().clear();
  for (auto shortcut : {KeyboardSubmitter::Shortcut::returnKey, KeyboardSubmitter::Shortcut::commandReturn}) {
    // Refused for both shortcuts even though this paste succeeded: nothing has verified that the
    // text arrived, as the logged reason says.
    EXPECT_FALSE(OpaqueIBeamRuntime::postReturn(shortcut, target, "a1"));
  }
  EXPECT_TRUE(desktop.journal().entries("eventPosted").empty());
  const auto refusals = diagnostics.events("[OpaqueIBeamSubmit]");
  ASSERT_EQ(refusals.size(), 2u);
  for (const auto& refusal : refusals) {
    EXPECT_EQ(refusal.message, "[OpaqueIBeamSubmit] id=a1 eventsPosted=false reason=insertion_unverified");
    EXPECT_EQ(refusal.level, DiagnosticLevel::warning);
  }
}

// Each row interferes either before the click or in the middle of the wait, and states the one log
// line, the clicks and the warps that must result. The last row differs from the rest: there only
// the return of the pointer fails, and the focus still succeeds.
TEST(OpaqueIBeam, AFocusThatCannotClickOrFindsTheTargetGoneAnswersFalseWithThePointerBack) {
  struct Case {
    const char* name;
    // Both hooks may be empty, which is why they are tested before being called.
    std::function<void(OpaqueWorld&)> before;  // before the focus starts
    std::function<void(OpaqueWorld&)> during;  // 20 ms into the wait
    std::string line;
    DiagnosticLevel level;
    std::size_t clicks;  // mouse downs posted
    // Empty when the refusal comes before the pointer is moved, and two warps once it has been,
    // even if no click could be made. A single warp means that the way back failed.
    std::vector<Point> warps;
  };
  const Case cases[] = {
      {"the cursor changed before", [](auto& t) { t.desktop.pointer().clearCursorRegions(); }, {},
       "[OpaqueIBeamFocus] id=a1 clickPosted=false validation=cursor_changed", DiagnosticLevel::warning, 0, {}},
      {"events cannot be made", [](auto& t) { t.desktop.events().setCreationAvailable(false); }, {},
       "[OpaqueIBeamFocus] id=a1 clickPosted=false validation=ready reason=event_creation_failed",
       DiagnosticLevel::warning, 0, {kSaved, kRest}},
      {"the window closed during the wait", {}, [](auto& t) { t.desktop.closeWindow(kCanvasWindow); },
       "[OpaqueIBeamFocus] id=a1 clickPosted=true validation=window_unavailable", DiagnosticLevel::notice, 1,
       {kSaved, kRest}},
      {"another window came in front during the wait", {},
       [](auto& t) { t.desktop.addWindow({.number = 30, .ownerPid = kOther, .frame = {{250, 150}, {200, 200}}}); },
       "[OpaqueIBeamFocus] id=a1 clickPosted=true validation=window_changed", DiagnosticLevel::notice, 1,
       {kSaved, kRest}},
      {"the pointer warp back fails", {},
       [](auto& t) { t.desktop.pointer().setWarpAvailable(false); },
       "[OpaqueIBeamFocus] id=a1 clickPosted=true validation=ready", DiagnosticLevel::notice, 1, {kSaved}},
  };
  for (const auto& c : cases) {
    OpaqueWorld world;
    const auto target = world.captured();
    if (c.before) c.before(world);
    world.startFocus(target);
    world.advance(20ms);
    if (c.during) c.during(world);
    world.advance(100ms);
    // The expected answer is derived from the log line. The event_creation_failed line also
    // contains validation=ready but goes on with a reason, so it does not end that way and counts
    // as false.
    EXPECT_EQ(world.focused, c.line.ends_with("validation=ready")) << c.name;
    EXPECT_EQ(world.posted(platform::InputEvent::Type::leftMouseDown).size(), c.clicks) << c.name;
    EXPECT_EQ(world.warps(), c.warps) << c.name;
    // With one warp the pointer was not brought back, so its resting place is not checked in that
    // row.
    if (c.warps.size() != 1) {
      EXPECT_EQ(world.pointerAt(), kRest) << c.name;
    }
    const auto lines = world.diagnostics.events("[OpaqueIBeamFocus]");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].message, c.line) << c.name;
    EXPECT_EQ(lines[0].level, c.level) << c.name;
  }
}

// Cancels at the start, in the middle and in the last millisecond of the 50 ms wait. The click is
// already out by then, so what remains is to put the pointer back, answer false and log nothing.
TEST(OpaqueIBeam, CancellingDuringTheWaitAfterTheClickAnswersFalseSilentlyWithThePointerBack) {
  for (auto cancelAfter : {0ms, 25ms, 49ms}) {
    OpaqueWorld world;
    const auto target = world.captured();
    platform::CancellationSource cancellation;
    world.startFocus(target, cancellation.token());
    world.advance(cancelAfter);
    cancellation.cancel();
    // Virtual time stands still here, so the focus must end because of the cancellation and not
    // because the wait ran out.
    world.time.drain();
    EXPECT_EQ(world.focused, false) << cancelAfter.count();
    EXPECT_EQ(world.posted(platform::InputEvent::Type::leftMouseDown).size(), 1u) << cancelAfter.count();
    EXPECT_EQ(world.warps(), (std::vector<Point>{kSaved, kRest})) << cancelAfter.count();
    EXPECT_EQ(world.pointerAt(), kRest) << cancelAfter.count();
    EXPECT_TRUE(world.diagnostics.messages("[OpaqueIBeamFocus]").empty()) << cancelAfter.count();
    // Goes past the moment at which the wait would have ended, to show that no leftover timer
    // moves the pointer a second time.
    world.advance(100ms);
    EXPECT_EQ(world.warps().size(), 2u) << cancelAfter.count();
  }
}

// Covers a refusal before staging, at staging and after it. The stage in the log line tells which,
// and only the last has a staged transcript to take back, hence its restoration word.
TEST(OpaqueIBeam, APasteThatIsRefusedPostsNoKeyAndLeavesTheUsersClipboard) {
  struct Case {
    const char* name;
    std::function<void(OpaqueWorld&)> arrange;
    std::string line;  // after "[OpaqueIBeamPaste] id=a2 "
  };
  // Spoils the height of each listed window, so that the search has no readable frame left and
  // finds no window at all.
  const auto nanBounds = [](std::optional<PropertyValue>& list) {
    for (auto& entry : list->array) {
      entry.dictionary["kCGWindowBounds"].dictionary["Height"] = PropertyValue::of(std::nan(""));
    }
  };
  const Case cases[] = {
      {"the window moved", [](auto& t) {
         // Moved to x 90 the window still covers the saved point, so it is found and refused for
         // its frame, not reported as unavailable.
         t.editWindowList([](std::optional<PropertyValue>& list) {
           list->array.front().dictionary["kCGWindowBounds"].dictionary["X"] = PropertyValue::of(90.0);
         });
       },
       "eventsPosted=false stage=before_clipboard validation=window_geometry_changed"},
      {"an unreadable window list",
       [](auto& t) { t.editWindowList([](std::optional<PropertyValue>& list) { list.reset(); }); },
       "eventsPosted=false stage=before_clipboard validation=window_unavailable"},
      {"window frames that are not numbers", [&](auto& t) { t.editWindowList(nanBounds); },
       "eventsPosted=false stage=before_clipboard validation=window_unavailable"},
      {"the pointer moved", [](auto& t) { t.desktop.pointer().warp({kSaved.x, kSaved.y + 5}); },
       "eventsPosted=false stage=before_clipboard validation=pointer_moved"},
      {"events cannot be made", [](auto& t) { t.desktop.events().setCreationAvailable(false); },
       "eventsPosted=false stage=before_clipboard reason=event_creation_failed"},
      {"the transcript cannot be staged", [](auto& t) { t.desktop.pasteboard().failWrites(1); },
       "eventsPosted=false stage=clipboard reason=stage_failed"},
      {"another window comes in front once the transcript is staged",
       [](auto& t) {
         // The window appears after the first validation has passed, so only the second one, made
         // between staging and the key events, can catch it. Capturing the world by reference is
         // sound because postPaste runs the hook while that world is alive.
         t.pasteboard->afterStaging = [&t] {
           t.desktop.addWindow({.number = 40, .ownerPid = kOther, .frame = {{250, 150}, {200, 200}}});
         };
       },
       "eventsPosted=false stage=after_clipboard validation=window_changed restoration=restored"},
      {"the cursor changes once the transcript is staged",
       [](auto& t) { t.pasteboard->afterStaging = [&t] { t.desktop.pointer().clearCursorRegions(); }; },
       "eventsPosted=false stage=after_clipboard validation=cursor_changed restoration=restored"},
  };
  for (const auto& c : cases) {
    OpaqueWorld world;
    const auto target = world.captured();
    c.arrange(world);
    EXPECT_FALSE(OpaqueIBeamRuntime::postPaste(world.facilities(), "hello", target, "a2")) << c.name;
    EXPECT_TRUE(world.desktop.journal().entries("eventPosted").empty()) << c.name;
    // Looked at straight after the call, so the clipboard must have been restored before postPaste
    // returned and not by a later timer.
    EXPECT_EQ(world.clipboard(), "mine") << c.name;
    // Longer than the canvas's 30 ms read delay, so a stray Command-V would have changed the field
    // by the next check.
    world.advance(100ms);
    EXPECT_EQ(world.fieldValue(), "0123456789abcdefghij") << c.name;
    const auto lines = world.diagnostics.events("[OpaqueIBeamPaste]");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].message, "[OpaqueIBeamPaste] id=a2 " + c.line) << c.name;
    EXPECT_EQ(lines[0].level, DiagnosticLevel::warning) << c.name;
  }
}

TEST_F(OpaqueIBeamTest, WithoutAPasteboardNothingIsStagedOrPosted) {
  const auto target = captured();
  auto withoutPasteboard = facilities();
  // Only this copy loses its pasteboard. The outcome is logged as stage_failed, the same as for a
  // write that fails.
  withoutPasteboard.insertion.pasteboard = nullptr;
  EXPECT_FALSE(OpaqueIBeamRuntime::postPaste(withoutPasteboard, "hello", target, "a3"));
  EXPECT_TRUE(desktop.journal().entries("eventPosted").empty());
  EXPECT_EQ(diagnostics.messages("[OpaqueIBeamPaste]"),
            std::vector<std::string>{
                "[OpaqueIBeamPaste] id=a3 eventsPosted=false stage=clipboard reason=stage_failed"});
}

// ---- The lease over real transactions.

TEST_F(OpaqueIBeamTest, TheLeaseRestoresOnlyTheTransactionItHoldsAndOnlyOnce) {
  OpaqueIBeamPasteboardLease lease;
  // A stranger's transaction: an earlier paste's, already given back.
  auto stranger = PasteboardTransaction::begin("earlier", pasteboard);
  ASSERT_TRUE(stranger);
  // This must come before the next transaction begins: a transaction gives back what it found, and
  // "first" should find "mine" and not "earlier".
  EXPECT_EQ(stranger->restoreIfOwned(), PasteboardRestoration::restored);

  auto held = PasteboardTransaction::begin("first", pasteboard);
  ASSERT_TRUE(held);
  lease.hold(held);
  // The mismatch is refused without side effects: the lease still holds its transaction and the
  // staged text stays on the clipboard.
  EXPECT_EQ(lease.restoreIfOwned(stranger.get()), std::nullopt);
  EXPECT_EQ(lease.transaction(), held);
  EXPECT_EQ(clipboard(), "first");

  EXPECT_EQ(lease.restoreIfOwned(held.get()), PasteboardRestoration::restored);
  EXPECT_EQ(clipboard(), "mine");
  EXPECT_FALSE(lease.transaction());
  // The test's own pointer keeps the transaction alive, so this is a valid address that the
  // emptied lease no longer matches.
  EXPECT_EQ(lease.restoreIfOwned(held.get()), std::nullopt);
  EXPECT_EQ(lease.restoreIfOwned(nullptr), std::nullopt);

  // At termination the lease gives back whatever it holds, and a copy the
  // user made after the paste is left in place.
  auto last = PasteboardTransaction::begin("third", pasteboard);
  ASSERT_TRUE(last);
  lease.hold(last);
  // Changes the pasteboard after staging, so the transaction no longer owns its contents. The null
  // restore below still ends the lease, but leaves the newer text alone.
  desktop.pasteboard().setString("copied later");
  EXPECT_EQ(lease.restoreIfOwned(nullptr), PasteboardRestoration::preservedNewerClipboard);
  EXPECT_EQ(clipboard(), "copied later");
  EXPECT_FALSE(lease.transaction());
}

}  // namespace
}  // namespace rz
