// Restoring the saved editor before a paste: each check failing once leaves
// the target untouched; the focus route (linked autocomplete included); the
// selection put back, refused when out of range, unconfirmed when the host
// normalises it; cancellation; and the paste retry's ownership check. Also
// the window identity under a point, from the window list.

#include <gtest/gtest.h>

#include <filesystem>

#include "accessibility/SavedEditorRestoration.h"
#include "accessibility/editor_desktop.h"
#include "platform/coro.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using namespace std::chrono_literals;
using platform::Point;
using platform::Rect;
using Action = SavedDictationDestinationAction;
using Route = SavedEditorFocusRoute;
using test::kEditor;
using test::kOther;
using test::kSpotlight;

// One desktop with an editor; a table row builds a fresh one.
struct World {
  // The editor is the frontmost application, but focus sits on a button in the same window as the
  // field. A restore therefore has real work to do, while its checks on process and window pass
  // unless a fixture breaks them.
  World() {
    test::addEditorOtherAndSpotlight(desktop_);
    desktop_.addWindow({.number = 9, .ownerPid = kOther, .frame = {{950, 100}, {300, 300}}});
    // The caret is behind the last character of "abcd". A selection that was never put back reads
    // {4, 0}, which differs from the {1, 2} that most tests ask for.
    field_ = add({.pid = kEditor, .role = "AXTextArea", .frame = Rect{{120, 140}, {400, 300}}, .windowNumber = 7,
                  .selectedTextRange = ax::TextRange{4, 0}, .selectedTextRangeSettable = true, .value = "abcd",
                  .settable = {"AXValue", "AXFocused"}});
    other_ = add({.pid = kEditor, .role = "AXButton", .frame = Rect{{700, 600}, {50, 20}}, .windowNumber = 7});
    desktop_.setFocusedElement(other_);
    // The identity is read while the desktop is intact and plays the part of the captured window.
    // Fixtures run later, so whatever they change is compared with this value.
    window_ = *AccessibilitySupport::owningWindowIdentity(desktop_.accessibility(), field_);
    desktop_.journal().clear();
  }
  ax::Element add(ax::ElementDescription description) { return desktop_.addElement(std::move(description)); }
  AXFacilities desktop() { return {desktop_.accessibility(), desktop_.workspace(), desktop_.screens(), desktop_.windows(), world_.clock(), world_.mainThread()}; }

  // Runs one restore to its end and returns the report. An empty pid, window or selection means
  // that it was not captured.
  SavedEditorFocusRestorationReport restore(ax::Element element, std::optional<int32_t> pid,
                                            std::optional<uint64_t> window, std::optional<ax::TextRange> selection,
                                            platform::CancellationToken token = {},
                                            std::optional<TrackpadWindowIdentity> windowServer = std::nullopt) {
    std::optional<SavedEditorFocusRestorationReport> out;
    // The closure and the variables it refers to are locals of this function, so the coroutine
    // must finish before the return. Draining and then advancing one second gives it the time; a
    // restore that needed longer would be left with dangling references.
    auto body = [&]() -> platform::Task<void> {
      out = co_await SavedEditorRestoration::restoreSavedEditorForInsertion(
          {desktop(), desktop_.events(), desktop_.pointer(), platform::Runtime::scheduler(), {}}, element, pid, window, selection, windowServer, true,
          token);
    };
    platform::spawnOnMain(body());
    world_.drain();
    world_.advance(1s);
    EXPECT_TRUE(out);
    return out.value_or(SavedEditorFocusRestorationReport{});
  }
  // Counts writes to every element, focus writes included.
  std::size_t writes() { return desktop_.journal().entries("accessibilityWrite").size(); }

  test::TestWorld world_;
  platform::SimulatedDesktop& desktop_ = world_.desktop();
  ax::Element field_, other_;
  uint64_t window_ = 0;
};

// The inherited World serves single scenarios; the table tests build a fresh World per row and
// leave this one alone.
class SavedEditorRestorationTest : public ::testing::Test, public World {};

TEST_F(SavedEditorRestorationTest, EachFailedCheckKeepsTheTranscriptAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(World&)> fixture;
    std::optional<int32_t> pid;
    // The order of these flags is the order of both arrays compared below. A new check has to be
    // added at the same position in all three.
    bool processRunning, pidMatches, frontmost, roleReadable, enabled, editable, sameWindow;
  };
  // A row may clear more than one flag, because the checks depend on each other. Without a
  // captured pid, the running, matching and frontmost checks all fail, though the field itself is
  // still readable. With kOther as the pid, frontmost stays true, since the element's own
  // application is in front. When the application has quit or hangs, enabled still reads true: an
  // attribute that cannot be read does not count as disabled.
  const Case cases[] = {
      {"application quit", [](auto& t) { t.desktop_.workspace().application(kEditor)->terminate(); }, kEditor,
       false, false, false, false, true, false, false},
      {"no captured process", nullptr, std::nullopt, false, false, false, true, true, true, true},
      {"captured process differs", nullptr, kOther, true, false, true, true, true, true, true},
      {"background application", [](auto& t) { t.desktop_.setFrontmost(kOther); }, kEditor,
       true, true, false, true, true, true, true},
      {"role unreadable",
       [](auto& t) { t.desktop_.updateElement(t.field_, [](auto& d) { d.errors["AXRole"] = ax::kCannotComplete; }); },
       kEditor, true, true, true, false, true, false, true},
      {"disabled", [](auto& t) { t.desktop_.updateElement(t.field_, [](auto& d) { d.attributes["AXEnabled"] = false; }); },
       kEditor, true, true, true, true, false, false, true},
      {"no longer editable",
       [](auto& t) {
         // Role, settable attributes and the settable selection are all taken away, so that
         // nothing is left that would let the element pass as editable. The role is still readable
         // and the element still enabled.
         t.desktop_.updateElement(t.field_, [](auto& d) {
           d.role = "AXGroup";
           d.settable.clear();
           d.selectedTextRangeSettable = false;
         });
       },
       kEditor, true, true, true, true, true, false, true},
      {"application hangs", [](auto& t) { t.desktop_.setApplicationBehaviour(kEditor, {.hung = true}); }, kEditor,
       true, true, true, false, true, false, false},
      {"moved to another window",
       [](auto& t) {
         // The new window belongs to the same application, so process, role and editability still
         // hold and the window comparison alone fails.
         t.desktop_.addWindow({.number = 8, .ownerPid = kEditor, .frame = {{100, 100}, {800, 600}}});
         t.desktop_.updateElement(t.field_, [](auto& d) { d.windowNumber = 8; });
       },
       kEditor, true, true, true, true, true, true, false},
  };
  for (const auto& c : cases) {
    World t;
    if (c.fixture) c.fixture(t);
    // Entries caused by the fixture are dropped, so the write count covers the restore alone.
    t.desktop_.journal().clear();
    // The range {1, 2} fits the text, so a missing selection write is due to the failed check and
    // not to the range.
    auto report = t.restore(t.field_, c.pid, t.window_, ax::TextRange{1, 2});
    EXPECT_EQ(report.action, Action::preserveTranscript) << c.name;
    EXPECT_EQ(report.route, Route::unavailable) << c.name;
    EXPECT_FALSE(report.confirmed()) << c.name;
    EXPECT_EQ((std::array{report.processRunning, report.pidMatches, report.frontmost, report.roleReadable,
                          report.enabled, report.editable, report.sameWindow}),
              (std::array{c.processRunning, c.pidMatches, c.frontmost, c.roleReadable, c.enabled, c.editable,
                          c.sameWindow}))
        << c.name;
    // No focus report exists, because the focus stage is not entered after a failed check.
    EXPECT_FALSE(report.focusReport) << c.name;
    EXPECT_EQ(t.writes(), 0u) << c.name;
    // selectionRestoreConfirmed is true here although nothing was restored: a selection that was
    // not requested counts as settled. On its own it does not mean success, and confirmed() is
    // still false.
    EXPECT_NE(report.diagnosticDescription().find(
                  "selectionSetterError=not_attempted selectionAfterRestore=unavailable selectionRestoreConfirmed=true "
                  "focusStage=not_attempted finalFocus={unavailable} autocomplete={unavailable}"),
              std::string::npos)
        << c.name;
  }
}

TEST_F(SavedEditorRestorationTest, RoutesAndSelection) {
  struct Case {
    const char* name;
    std::function<void(World&)> fixture;
    std::optional<ax::TextRange> selection;
    Route route;
    bool owned, requested;
    std::optional<int32_t> setterError;
    std::optional<ax::TextRange> after;
    bool confirmed;
  };
  // A setter error of 0 means success, and an empty one that no selection write was requested. The
  // range {3, 2} would end at 5, past the 4 characters, and is refused like the negative one. A
  // host that collapses {1, 2} leaves a caret at 1 + 2 = 3, so {3, 0} reads back. Whenever
  // something other than the requested range reads back, the code is kFailure, whatever the write
  // itself returned. A field that already has focus keeps the user's current selection, so nothing
  // is requested.
  const Case cases[] = {
      {"focus committed, selection put back", nullptr, ax::TextRange{1, 2}, Route::systemFocus, false, true, 0,
       ax::TextRange{1, 2}, true},
      {"no captured selection", nullptr, std::nullopt, Route::systemFocus, false, false, std::nullopt, std::nullopt, true},
      {"already focused keeps its live selection", [](auto& t) { t.desktop_.setFocusedElement(t.field_); },
       ax::TextRange{1, 2}, Route::systemFocus, true, false, std::nullopt, std::nullopt, true},
      {"captured selection past the text", nullptr, ax::TextRange{3, 2}, Route::systemFocus, false, true,
       ax::kIllegalArgument, ax::TextRange{4, 0}, false},
      {"negative captured selection", nullptr, ax::TextRange{-1, 2}, Route::systemFocus, false, true,
       ax::kIllegalArgument, ax::TextRange{4, 0}, false},
      {"host normalises the selection",
       [](auto& t) { t.desktop_.updateElement(t.field_, [](auto& d) { d.behaviour.collapsesSelectionWrites = true; }); },
       ax::TextRange{1, 2}, Route::systemFocus, false, true, ax::kFailure, ax::TextRange{3, 0}, false},
      {"selection write refused: the read-back decides the code",
       [](auto& t) { t.desktop_.updateElement(t.field_, [](auto& d) { d.selectedTextRangeSettable = false; }); },
       ax::TextRange{1, 2}, Route::systemFocus, false, true, ax::kFailure, ax::TextRange{4, 0}, false},
      {"slow selection: the write's own error when nothing reads back",
       [](auto& t) {
         // The error affects the read-back as well as the write. With nothing to compare, the
         // write's own error is reported and selectionAfterRestore stays empty.
         t.desktop_.updateElement(t.field_, [](auto& d) { d.errors["AXSelectedTextRange"] = ax::kCannotComplete; });
       },
       ax::TextRange{1, 2}, Route::systemFocus, false, true, ax::kCannotComplete, std::nullopt, false},
      {"focus never confirmed",
       [](auto& t) { t.desktop_.updateElement(t.field_, [](auto& d) { d.behaviour.ignoresFocusWrite = true; }); },
       ax::TextRange{1, 2}, Route::unavailable, false, false, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    World t;
    if (c.fixture) c.fixture(t);
    auto report = t.restore(t.field_, kEditor, t.window_, c.selection);
    // The action says what the checks decided, not how it went: it is restoreSavedEditor even in
    // the row where focus is never confirmed.
    EXPECT_EQ(report.action, Action::restoreSavedEditor) << c.name;
    EXPECT_EQ(report.route, c.route) << c.name;
    EXPECT_EQ(report.ownedBeforeRestore, c.owned) << c.name;
    EXPECT_EQ(report.selectionRestoreRequested, c.requested) << c.name;
    EXPECT_EQ(report.selectionSetterError, c.setterError) << c.name;
    EXPECT_EQ(report.selectionAfterRestore, c.after) << c.name;
    EXPECT_EQ(report.confirmed(), c.confirmed) << c.name;
    // Once the checks pass, both reports are filled in, also when the focus attempt fails.
    EXPECT_TRUE(report.focusReport && report.autocompleteEvidence) << c.name;
    // A range that does not fit must be refused before it reaches the application. The entries are
    // filtered by attribute because the focus write is expected in these rows.
    if (c.setterError == ax::kIllegalArgument) {
      for (const auto& write : t.desktop_.journal().entries("accessibilityWrite")) {
        EXPECT_NE(write.field("attribute"), "AXSelectedTextRange") << c.name;
      }
    }
  }
}

TEST_F(SavedEditorRestorationTest, DescriptionLinkedAutocompleteAndCancellation) {
  auto report = restore(field_, kEditor, window_, ax::TextRange{1, 2});
  // This part is built separately because the full description nests it inside finalFocus.
  const std::string focus =
      "targetPID=501 frontmostPID=501 systemFocusedPID=501 axFocused=true relationship=exact "
      "applicationFocusedExact=true collapsedWebSink=false systemSearchOwnsKeyboard=false systemConfirmed=true";
  // The whole text is compared, so renaming, adding or reordering a field in the description fails
  // this test.
  EXPECT_EQ(report.diagnosticDescription(),
            "action=restoreSavedEditor route=system_focus processRunning=true pidMatches=true frontmost=true "
            "roleReadable=true enabled=true editable=true sameWindow=true ownedBeforeRestore=false "
            "selectionRestoreRequested=true selectionSetterError=0 selectionAfterRestore=location=1,length=2 "
            "selectionRestoreConfirmed=true focusStage=direct finalFocus={" + focus + "} autocomplete={"
            "targetIsComboBox=false targetIsFrontmost=true sameProcess=true expanded=false hasPopup=false "
            "hasLinkedPopup=false focusedIsWebArea=false sameWindow=true activeContainsFocus=false "
            "ownsContainsFocus=false linkedContainsFocus=false shownMenuContainsFocus=false}");

  // A combo box whose popup holds the keyboard passes though its focus stage failed.
  auto combo = add({.pid = kEditor, .role = "AXComboBox", .frame = Rect{{300, 500}, {200, 24}}, .windowNumber = 7,
                    .selectedTextRange = ax::TextRange{0, 0}, .selectedTextRangeSettable = true, .value = "",
                    .settable = {"AXSelectedText", "AXFocused"}});
  auto list = add({.pid = kEditor, .role = "AXList", .frame = Rect{{300, 524}, {200, 100}}, .windowNumber = 7});
  // AXOwns links the list to the combo box, and ignoring focus writes rules out the direct route.
  // What remains as a reason to succeed is that link.
  desktop_.updateElement(combo, [&](ax::ElementDescription& d) {
    d.attributes["AXOwns"] = std::vector<ax::Element>{list};
    d.behaviour.ignoresFocusWrite = true;
  });
  // The keyboard is in the list before the restore starts, not in the combo box.
  desktop_.setFocusedElement(list);
  auto linked = restore(combo, kEditor, window_, ax::TextRange{0, 0});
  // The report is dereferenced next, so the test must stop here if it is empty.
  ASSERT_TRUE(linked.focusReport) << linked.diagnosticDescription();
  EXPECT_EQ(linked.focusReport->stage, ActivationFocusStage::failed);
  EXPECT_EQ(linked.route, Route::linkedAutocomplete);
  // Focus inside the linked list already counts as ownership by the combo box, even though the
  // combo box itself is not focused.
  EXPECT_TRUE(linked.ownedBeforeRestore);
  EXPECT_TRUE(linked.confirmed());

  // Cancelled: route unavailable and no selection write.
  platform::CancellationSource source;
  // The token is cancelled before the restore starts.
  source.cancel();
  // Focus goes back to the button, so the field does not already own the keyboard and a focus
  // write would be needed.
  desktop_.setFocusedElement(other_);
  desktop_.journal().clear();
  auto cancelled = restore(field_, kEditor, window_, ax::TextRange{1, 2}, source.token());
  EXPECT_EQ(cancelled.route, Route::unavailable);
  EXPECT_FALSE(cancelled.selectionRestoreRequested);
  EXPECT_FALSE(cancelled.confirmed());
  // The count covers all attributes, so the focus write has to be absent as well as the selection
  // write.
  EXPECT_EQ(writes(), 0u);
}

TEST_F(SavedEditorRestorationTest, SystemSearchPanelNeedsItsCapturedWindow) {
  desktop_.addWindow({.number = 6, .ownerPid = kSpotlight, .frame = {{400, 200}, {600, 60}}});
  auto search = add({.pid = kSpotlight, .role = "AXTextField", .subrole = "AXSearchField",
                     .frame = Rect{{410, 210}, {580, 40}}, .windowNumber = 6,
                     .attributes = {{"AXIdentifier", std::string("SpotlightSearchField")}, {"AXEnabled", true}},
                     .settable = {"AXValue", "AXFocused"}});
  desktop_.setFocusedElement(search);
  auto window = AccessibilitySupport::owningWindowIdentity(desktop_.accessibility(), search);
  // For the panel, the window read through accessibility is not enough: without an identity from
  // the window list, sameWindow is false even though the right window was passed.
  EXPECT_FALSE(restore(search, kSpotlight, window, std::nullopt).sameWindow);
  // The point lies inside the panel, which spans 400 to 1000 across and 200 to 260 down, so the
  // lookup returns the panel's own window.
  auto identity = TrackpadWindowIdentityPolicy::identity(desktop(), Point{500, 220});
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, (TrackpadWindowIdentity{kSpotlight, 6, true}));
  auto report = restore(search, kSpotlight, window, std::nullopt, {}, identity);
  EXPECT_TRUE(report.sameWindow);
  EXPECT_EQ(report.route, Route::systemFocus);
  EXPECT_TRUE(report.confirmed());
  // The process matches, but window 7 is not the panel's window 6, so a wrong number fails just as
  // a missing identity does.
  EXPECT_FALSE(restore(search, kSpotlight, window, std::nullopt, {}, TrackpadWindowIdentity{kSpotlight, 7, true}).sameWindow);
}

TEST_F(SavedEditorRestorationTest, WindowIdentityUnderAPoint) {
  // The first point lies in the editor's window. The second lies in window 9, which spans 950 to
  // 1250 across and 100 to 400 down. The third is in no window and gives an empty result, not a
  // default identity.
  EXPECT_EQ(TrackpadWindowIdentityPolicy::identity(desktop(), Point{300, 300}), (TrackpadWindowIdentity{kEditor, 7, false}));
  EXPECT_EQ(TrackpadWindowIdentityPolicy::identity(desktop(), Point{1000, 150}), (TrackpadWindowIdentity{kOther, 9, false}));
  EXPECT_EQ(TrackpadWindowIdentityPolicy::identity(desktop(), Point{50, 50}), std::nullopt);
  // A window that covers the point answers for it.
  desktop_.addWindow({.number = 11, .ownerPid = kOther, .frame = {{250, 250}, {100, 100}}});
  // The same point answered with window 7 above. Window 11 spans 250 to 350 both ways and was
  // added later, so it is in front there.
  EXPECT_EQ(TrackpadWindowIdentityPolicy::identity(desktop(), Point{300, 300}), (TrackpadWindowIdentity{kOther, 11, false}));
}

TEST_F(SavedEditorRestorationTest, PasteRetryOwnership) {
  struct Case {
    const char* name;
    std::function<void(World&)> fixture;
    std::optional<int32_t> pid;
    bool withWindow;
    bool expected;
  };
  // Focus is on the button and not on the field in the first row, which still passes: ownership is
  // decided by the focused window, not by the focused element. Process and window must both have
  // been captured. A window that has closed, or an application that does not answer, counts as not
  // owned, so a paste is not repeated on a guess.
  const Case cases[] = {
      {"captured window focused", nullptr, kEditor, true, true},
      {"no captured process", nullptr, std::nullopt, true, false},
      {"no captured window", nullptr, kEditor, false, false},
      {"another application frontmost", [](auto& t) { t.desktop_.setFrontmost(kOther); }, kEditor, true, false},
      {"another window of the application focused",
       [](auto& t) { t.desktop_.addWindow({.number = 8, .ownerPid = kEditor, .frame = {{0, 0}, {50, 50}}}); }, kEditor,
       true, false},
      {"the window closed", [](auto& t) { t.desktop_.closeWindow(7); }, kEditor, true, false},
      {"the application hangs", [](auto& t) { t.desktop_.setApplicationBehaviour(kEditor, {.hung = true}); }, kEditor,
       true, false},
  };
  for (const auto& c : cases) {
    World t;
    if (c.fixture) c.fixture(t);
    // This check is a plain call that returns at once, so no coroutine has to be started and the
    // clock is not advanced.
    EXPECT_EQ(SavedEditorRestoration::savedEditorPasteRetryOwnsWindow(
                  t.desktop(), t.field_, c.pid, c.withWindow ? std::optional<uint64_t>(t.window_) : std::nullopt),
              c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace rz
