// The system search panel's field: which process is the system search
// application, which element is its field, and when that field owns the
// keyboard (focus, writability, its window on screen within the frame
// tolerance, the expected window, the pointer, malformed window entries).

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "accessibility/SystemSearchOwnership.h"
#include "accessibility/editor_desktop.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/multitouch.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using platform::Point;
using platform::PropertyValue;
using platform::Rect;
using test::kEditor;
using test::kSpotlight;
using Expected = SystemSearchOwnership::ExpectedWindow;

// The entry filters and the reopened-panel cases compare against this number. The other window
// numbers used below (16, 26 and 99) must stay different from it, or a case meant to miss the
// panel would match it.
constexpr uint32_t kPanelWindow = 6;

// Process and window are parameters so that a case can place the same field in a copied
// application or in a reopened panel. The frame lies 10 points inside the panel on each side: 410
// to 990 within 400 to 1000, and 210 to 250 within 200 to 260. That leaves a margin where a point
// is in the window but not in the field.
ax::ElementDescription searchField(int32_t pid, uint32_t window) {
  return {.pid = pid, .role = "AXTextField", .subrole = "AXSearchField", .frame = Rect{{410, 210}, {580, 40}},
          .windowNumber = window,
          .attributes = {{"AXIdentifier", std::string("SpotlightSearchField")}, {"AXEnabled", true}},
          .settable = {"AXValue"}};
}

// The editor desktop with the search panel shown (window 6 at Quartz
// 400,200 600×60) and its field focused; each case scripts a fresh one.
struct PanelWorld {
  // Leaves every condition for ownership met, so a case that changes one thing shows the effect of
  // that thing alone. The field has to be added before it can be focused, because the focus is set
  // by the handle that adding it returns.
  PanelWorld() {
    test::addEditorOtherAndSpotlight(desktop);
    desktop.addWindow({.number = kPanelWindow, .ownerPid = kSpotlight, .frame = {{400, 200}, {600, 60}}});
    field = desktop.addElement(searchField(kSpotlight, kPanelWindow));
    desktop.setFocusedElement(field);
  }
  AXFacilities facilities() {
    return {desktop.accessibility(), desktop.workspace(), desktop.screens(), desktop.windows(), platform::Runtime::clock(), platform::MainLoop::shared()};
  }
  // Asks about whatever the field member holds at the time of the call, so a case that replaces
  // the element must also store the new handle there. The window list is passed explicitly, which
  // is how edits installed through editList reach the answer. Left out, the point and the expected
  // window put no further condition on it.
  bool owns(std::optional<Point> point = std::nullopt, std::optional<Expected> expected = std::nullopt) {
    return SystemSearchOwnership::ownsKeyboard(facilities(), desktop.windowInfoList(), field, point, expected);
  }
  // Edits the whole list as every read hands it out.
  void editList(std::function<void(std::optional<PropertyValue>&)> edit) {
    desktop.windowInfoList().setEditor(std::move(edit));
  }
  // Edits the panel's entry of every list handed out.
  void editPanelEntry(std::function<void(PropertyValue&)> edit) {
    // The edit is captured by copy because this lambda is stored and runs at a later read, when
    // the parameter of this call no longer exists. It dereferences the list without a check, so it
    // suits only reads that succeed; cases that remove the list go through editList directly.
    editList([edit](std::optional<PropertyValue>& list) {
      for (auto& entry : list->array) {
        // The entry is matched before it is edited, so an edit may remove or retype the window
        // number of the very entry it was given.
        if (entry.numberAt("kCGWindowNumber") == kPanelWindow) edit(entry);
      }
    });
  }
  void updateField(std::function<void(ax::ElementDescription&)> change) { desktop.updateElement(field, change); }

  platform::SimulatedDesktop desktop;
  // The element that owns() asks about. It need not be the focused one: some cases move the focus
  // and leave this handle on the field.
  ax::Element field;
};

// Both the bundle identifier and the location have to be right; a case with only one of them is
// refused, and so is a process id that no application has.
TEST(SystemSearchOwnership, TheSystemSearchProcessRunsFromItsSystemLocation) {
  struct Case {
    const char* name;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::filesystem::path> location;
    bool spotlight;
  };
  // The location is compared as a path and not as plain text. In the dot-segment case "./" drops
  // out and "CoreServices/../" cancels itself, which leaves
  // /System/Library/CoreServices/Spotlight.app, so it is accepted just like the form with a
  // trailing separator.
  for (const auto& c : std::vector<Case>{
           {"system location", "com.apple.Spotlight", "/System/Library/CoreServices/Spotlight.app", true},
           {"trailing separator", "com.apple.Spotlight", "/System/Library/CoreServices/Spotlight.app/", true},
           {"dot segments", "com.apple.Spotlight", "/System/Library/./CoreServices/../CoreServices/Spotlight.app",
            true},
           {"a copy elsewhere", "com.apple.Spotlight", "/Applications/Spotlight.app", false},
           {"no location", "com.apple.Spotlight", std::nullopt, false},
           {"another identifier", "com.example.Spotlight", "/System/Library/CoreServices/Spotlight.app", false},
           {"no identifier", std::nullopt, "/System/Library/CoreServices/Spotlight.app", false},
       }) {
    platform::SimulatedDesktop desktop;
    desktop.addApplication({.pid = 700, .bundleIdentifier = c.bundleIdentifier, .localizedName = "Search",
                            .bundleURL = c.location});
    EXPECT_EQ(SystemSearchOwnership::isSystemSpotlight(desktop.workspace(), 700), c.spotlight) << c.name;
  }
  platform::SimulatedDesktop empty;
  EXPECT_FALSE(SystemSearchOwnership::isSystemSpotlight(empty.workspace(), 700)) << "no such process";
}

// Role, subrole, identifier and owning process must all match. Each refused case spoils one of
// them and leaves the field focused, enabled and writable, so ownership is expected to follow the
// identification exactly.
TEST(SystemSearchOwnership, TheFieldIsTheSearchApplicationsIdentifiedSearchField) {
  constexpr int32_t kImpostor = 705;
  struct Case {
    const char* name;
    // Applied to the description before the element is added, so the element exists only in its
    // changed form.
    std::function<void(ax::ElementDescription&)> change;
    bool field;
  };
  for (const auto& c : std::vector<Case>{
           {"the field", [](auto&) {}, true},
           {"no identifier", [](auto& d) { d.attributes.erase("AXIdentifier"); }, false},
           {"another identifier", [](auto& d) { d.attributes["AXIdentifier"] = std::string("SearchField"); }, false},
           {"identifier mistyped", [](auto& d) { d.attributes["AXIdentifier"] = true; }, false},
           {"another subrole", [](auto& d) { d.subrole = "AXSecureTextField"; }, false},
           {"no subrole", [](auto& d) { d.subrole.reset(); }, false},
           {"another role", [](auto& d) { d.role = "AXTextArea"; }, false},
           {"role unreadable", [](auto& d) { d.errors["AXRole"] = ax::kCannotComplete; }, false},
           {"a copy of the application elsewhere", [](auto& d) { d.pid = kImpostor; }, false},
       }) {
    PanelWorld world;
    world.desktop.addApplication({.pid = kImpostor, .bundleIdentifier = "com.apple.Spotlight",
                                  .localizedName = "Spotlight",
                                  .bundleURL = std::filesystem::path("/Users/me/Spotlight.app")});
    // The copy gets a window with the same frame as the real panel, so geometry cannot be what
    // tells the two apart.
    world.desktop.addWindow({.number = 16, .ownerPid = kImpostor, .frame = {{400, 200}, {600, 60}}});
    auto description = searchField(kSpotlight, kPanelWindow);
    c.change(description);
    // The window number has to follow the process. Left at 6, the element would point to a window
    // of another process, and the case could fail for that mismatch instead of for the location of
    // the application.
    if (description.pid == kImpostor) description.windowNumber = 16;
    auto element = world.desktop.addElement(description);
    world.desktop.setFocusedElement(element);
    // The world already holds a correct, focused field. The focus and this handle both move to the
    // changed element, otherwise owns() would still be answering for the original one.
    world.field = element;
    EXPECT_EQ(SystemSearchOwnership::isSearchField(world.facilities(), element), c.field) << c.name;
    EXPECT_EQ(world.owns(), c.field) << c.name;
  }
}

// Only the window list's entry is shifted; the panel itself stays at 400,200 with size 600×60. The
// cases therefore measure how far the two descriptions of one window may drift apart.
TEST(SystemSearchOwnership, TheWindowListBoundsMatchWithinTwoPoints) {
  struct Case {
    const char* name;
    double dx, dy, dwidth, dheight;
    bool owns;
  };
  // Each measure is judged by itself and the limit of 2 is included: x may read 402 but not 402.5.
  // Deviations do not add up, so 402, 198, 602 and 58 together still match, while a height of
  // 62.01 alone spoils the match. Adding NAN makes x not a number, and such a value must count as
  // outside the tolerance.
  for (const auto& c : std::vector<Case>{
           {"same frame", 0, 0, 0, 0, true},
           {"x at +2", 2, 0, 0, 0, true},
           {"x at -2", -2, 0, 0, 0, true},
           {"x just past, +2.5", 2.5, 0, 0, 0, false},
           {"y at +2", 0, 2, 0, 0, true},
           {"y just past, -2.5", 0, -2.5, 0, 0, false},
           {"width at -2", 0, 0, -2, 0, true},
           {"width just past, +2.5", 0, 0, 2.5, 0, false},
           {"height at +2", 0, 0, 0, 2, true},
           {"height just past, -2.5", 0, 0, 0, -2.5, false},
           {"every measure at 2", 2, -2, 2, -2, true},
           {"every measure at 2 but one past", 2, -2, 2, 2.01, false},
           {"not a number", NAN, 0, 0, 0, false},
       }) {
    PanelWorld world;
    world.editPanelEntry([&](PropertyValue& entry) {
      // Taken by reference so that the additions change the entry in the list and not a copy of
      // its bounds.
      auto& bounds = entry.dictionary["kCGWindowBounds"].dictionary;
      bounds["X"].number += c.dx;
      bounds["Y"].number += c.dy;
      bounds["Width"].number += c.dwidth;
      bounds["Height"].number += c.dheight;
    });
    EXPECT_EQ(world.owns(), c.owns) << c.name;
  }
}

TEST(SystemSearchOwnership, OwnsTheKeyboardOnlyWhenFocusedEnabledWritableAndShown) {
  struct Case {
    const char* name;
    std::function<void(PanelWorld&)> script;
    bool owns;
    // Marks the cases that go through editPanelEntry. Their edits reach only the list passed in
    // explicitly, so the two forms of ownsKeyboard may differ there. A new case of that kind must
    // set this, as in the pair "false, true": not owned, entries edited.
    bool editsWindowEntries = false;
  };
  // The unreadable, mistyped and missing variants of AXEnabled are all refused, so the attribute
  // must be present and a true boolean. Writability is looser: either AXValue or AXSelectedText
  // being settable is enough.
  for (const auto& c : std::vector<Case>{
           {"focused, enabled, writable, shown", [](PanelWorld&) {}, true},
           {"another application holds the keyboard",
            [](PanelWorld& w) {
              // The panel keeps its own focus on the field.
              w.desktop.setFocusedElement(w.desktop.addElement(
                  {.pid = kEditor, .role = "AXTextArea", .frame = Rect{{120, 140}, {400, 300}}, .windowNumber = 7}));
            },
            false},
           {"its application's focus is elsewhere",
            [](PanelWorld& w) {
              auto list = w.desktop.addElement({.pid = kSpotlight, .role = "AXList",
                                                .frame = Rect{{410, 250}, {580, 8}}, .windowNumber = kPanelWindow});
              // Makes the two focus answers disagree: the application's own focus is the list,
              // while the system-wide focus is overridden to name the field. Ownership needs both
              // to name the field, so this is refused.
              w.desktop.setFocusedElement(list);
              w.desktop.setSystemFocusOverride(w.field);
            },
            false},
           {"nothing focused", [](PanelWorld& w) { w.desktop.setFocusedElement(std::nullopt); }, false},
           {"disabled", [](PanelWorld& w) { w.updateField([](auto& d) { d.attributes["AXEnabled"] = false; }); },
            false},
           {"enabled unreadable",
            [](PanelWorld& w) { w.updateField([](auto& d) { d.errors["AXEnabled"] = ax::kCannotComplete; }); }, false},
           {"enabled mistyped",
            [](PanelWorld& w) { w.updateField([](auto& d) { d.attributes["AXEnabled"] = std::string("true"); }); },
            false},
           {"enabled missing", [](PanelWorld& w) { w.updateField([](auto& d) { d.attributes.erase("AXEnabled"); }); },
            false},
           {"nothing settable", [](PanelWorld& w) { w.updateField([](auto& d) { d.settable.clear(); }); }, false},
           {"only the selected text settable",
            [](PanelWorld& w) { w.updateField([](auto& d) { d.settable = {"AXSelectedText"}; }); }, true},
           {"frame unreadable",
            [](PanelWorld& w) { w.updateField([](auto& d) { d.errors["AXSize"] = ax::kCannotComplete; }); }, false},
           {"fully transparent window",
            [](PanelWorld& w) {
              w.editPanelEntry([](PropertyValue& e) { e.dictionary["kCGWindowAlpha"] = PropertyValue::of(0.0); });
            },
            false, true},
           {"alpha missing",
            [](PanelWorld& w) { w.editPanelEntry([](PropertyValue& e) { e.dictionary.erase("kCGWindowAlpha"); }); },
            true, true},
           {"alpha not a number",
            [](PanelWorld& w) {
              // The text "0" is not converted to a number. It counts like a missing alpha, which
              // leaves the window shown; only a numeric alpha of zero hides it in these cases.
              w.editPanelEntry([](PropertyValue& e) { e.dictionary["kCGWindowAlpha"] = PropertyValue::of("0"); });
            },
            true, true},
           {"panel window closed, field destroyed", [](PanelWorld& w) { w.desktop.closeWindow(kPanelWindow); },
            false},
           {"every element read fails",
            [](PanelWorld& w) { w.desktop.accessibility().setElementReadError(ax::kCannotComplete); }, false},
       }) {
    PanelWorld world;
    c.script(world);
    EXPECT_EQ(world.owns(), c.owns) << c.name;
    // The form that reads the window server's own list agrees wherever the
    // case left the list's entries alone.
    if (!c.editsWindowEntries) {
      EXPECT_EQ(SystemSearchOwnership::ownsKeyboard(world.facilities(), world.field, std::nullopt, std::nullopt),
                c.owns)
          << c.name;
    }
  }
}

// The point and the expected window are optional extra conditions on a panel that already owns the
// keyboard. They can turn a yes into a no, and when both are given both must hold.
TEST(SystemSearchOwnership, ThePointerAndTheExpectedWindowNarrowTheAnswer) {
  struct Case {
    const char* name;
    std::optional<Point> point;  // Quartz
    std::optional<Expected> expected;
    bool reopened;  // the panel closed and came back in a new window
    bool owns;
  };
  // On a screen of height H the field's Quartz edges 250 and 210 become H-250 and H-210 in AppKit.
  // The first is the minimum and is included, the second is the maximum and is not. An expected
  // window has to agree in both process and number.
  for (const auto& c : std::vector<Case>{
           {"inside the field", Point{500, 220}, std::nullopt, false, true},
           // The test is AppKit's, half-open: the field's Quartz bottom edge
           // is its AppKit minimum, the top edge its maximum.
           {"on the field's bottom edge", Point{410, 250}, std::nullopt, false, true},
           {"on the field's top edge", Point{500, 210}, std::nullopt, false, false},
           {"outside the field, inside its window", Point{405, 205}, std::nullopt, false, false},
           {"far away", Point{10, 10}, std::nullopt, false, false},
           {"the window seen earlier", std::nullopt, Expected{kSpotlight, kPanelWindow}, false, true},
           {"another window number", std::nullopt, Expected{kSpotlight, 99}, false, false},
           {"another process", std::nullopt, Expected{kEditor, kPanelWindow}, false, false},
           {"reopened panel, earlier window", std::nullopt, Expected{kSpotlight, kPanelWindow}, true, false},
           {"reopened panel, its new window", std::nullopt, Expected{kSpotlight, 26}, true, true},
           {"reopened panel, no expectation", std::nullopt, std::nullopt, true, true},
           {"point and window both right", Point{500, 220}, Expected{kSpotlight, kPanelWindow}, false, true},
       }) {
    PanelWorld world;
    if (c.reopened) {
      // Closing the window destroys its field, so the old handle is of no use and a new field has
      // to be added, stored and focused. The new window has the old frame, which leaves its
      // number, 26 instead of 6, as the only way to tell the two panels apart.
      world.desktop.closeWindow(kPanelWindow);
      world.desktop.addWindow({.number = 26, .ownerPid = kSpotlight, .frame = {{400, 200}, {600, 60}}});
      world.field = world.desktop.addElement(searchField(kSpotlight, 26));
      world.desktop.setFocusedElement(world.field);
    }
    EXPECT_EQ(world.owns(c.point, c.expected), c.owns) << c.name;
  }
}

TEST(SystemSearchOwnership, MalformedWindowEntriesAreSkippedNeverTrusted) {
  // Each edit spoils the panel's entry; a well-formed copy appended after it
  // shows that one bad entry does not spoil the rest of the list.
  struct Case {
    const char* name;
    std::function<void(PropertyValue&)> spoil;
  };
  // Values are taken only in their proper type and shape. Text that spells the right number is not
  // converted, and an owner with 0.5 added must not be cut back to the right process id. Bounds
  // need all their members, each of them a number.
  for (const auto& c : std::vector<Case>{
           {"owner as text", [](PropertyValue& e) { e.dictionary["kCGWindowOwnerPID"] = PropertyValue::of("504"); }},
           {"owner missing", [](PropertyValue& e) { e.dictionary.erase("kCGWindowOwnerPID"); }},
           {"owner not a whole number", [](PropertyValue& e) { e.dictionary["kCGWindowOwnerPID"].number += 0.5; }},
           {"owner not a number", [](PropertyValue& e) { e.dictionary["kCGWindowOwnerPID"].number = NAN; }},
           {"number missing", [](PropertyValue& e) { e.dictionary.erase("kCGWindowNumber"); }},
           {"number as text", [](PropertyValue& e) { e.dictionary["kCGWindowNumber"] = PropertyValue::of("6"); }},
           {"bounds missing", [](PropertyValue& e) { e.dictionary.erase("kCGWindowBounds"); }},
           {"bounds without a width", [](PropertyValue& e) { e.dictionary["kCGWindowBounds"].dictionary.erase("Width"); }},
           {"bounds as a list", [](PropertyValue& e) { e.dictionary["kCGWindowBounds"] = PropertyValue::list({}); }},
           {"bounds member as text",
            [](PropertyValue& e) { e.dictionary["kCGWindowBounds"].dictionary["Y"] = PropertyValue::of("200"); }},
           {"empty dictionary", [](PropertyValue& e) { e.dictionary.clear(); }},
           {"not a dictionary", [](PropertyValue& e) { e = PropertyValue::of(6.0); }},
       }) {
    // With the panel's only entry spoiled nothing in the list vouches for the window, so the
    // answer is no, although focus and field are still in order.
    PanelWorld alone;
    alone.editPanelEntry(c.spoil);
    EXPECT_FALSE(alone.owns()) << c.name;

    PanelWorld withCopy;
    withCopy.editList([&](std::optional<PropertyValue>& list) {
      // The size is taken before the loop and entries are reached by index, because push_back may
      // move the array's storage and would leave iterators or references dangling.
      for (std::size_t i = 0, n = list->array.size(); i < n; ++i) {
        if (list->array[i].numberAt("kCGWindowNumber") != kPanelWindow) continue;
        // Copied before the spoiling, since the same entry is changed in place on the next line.
        // Appending the copy puts the bad entry ahead of the good one, so a reader that gave up at
        // the first bad entry would fail the case.
        PropertyValue good = list->array[i];
        c.spoil(list->array[i]);
        list->array.push_back(good);
        break;
      }
    });
    EXPECT_TRUE(withCopy.owns()) << c.name;
  }

  // These edits take the optional list itself, because here it is the whole read that goes wrong:
  // no value at all, a value of another kind, or a list without entries. Each of them must end in
  // a plain no.
  struct ListCase {
    const char* name;
    std::function<void(std::optional<PropertyValue>&)> edit;
  };
  for (const auto& c : std::vector<ListCase>{
           {"the read fails", [](std::optional<PropertyValue>& l) { l.reset(); }},
           {"not a list", [](std::optional<PropertyValue>& l) { l = PropertyValue::dict({}); }},
           {"an empty list", [](std::optional<PropertyValue>& l) { l->array.clear(); }},
       }) {
    PanelWorld world;
    world.editList(c.edit);
    EXPECT_FALSE(world.owns()) << c.name;
  }
}

}  // namespace
}  // namespace rz
