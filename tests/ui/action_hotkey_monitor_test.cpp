// The control bubble's hotkeys: which key press runs which action, the
// stored set with its repairs and the older single shortcut, and the monitor
// at the head of the desktop's session event stream, fed scripted key
// events: what it passes, what it swallows and which actions it starts.

#include "ui/controls/ActionHotkeyMonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/event_stream.h"
#include "platform/events.h"
#include "platform/main_loop.h"
#include "platform/settings_store.h"

namespace rz {
namespace {

using platform::SessionEvent;
using A = BubbleHotkeyAction;
using H = ActionHotkey;

// Return and the keypad's Enter have different key codes, 36 and 76, and the rows below expect
// both to match the enter shortcuts. The letter A has code 0, so a zero key code is a real key
// press and must not be taken to mean that no key was given.
constexpr int64_t kReturn = 36, kKeypadEnter = 76, kSpace = 49, kLeft = 123, kRight = 124, kDelete = 51,
                  kEscape = 53, kLetterA = 0;
// Each flag is a single bit, so a chord is the OR of its flags: command with shift is 0x100000 |
// 0x20000 = 0x120000.
constexpr uint64_t kShift = 0x20000, kControl = 0x40000, kOption = 0x80000, kCommand = 0x100000;
// These bits do not all count as modifiers. Caps lock and the numeric pad flag are ignored in
// matching, while the function flag blocks plain Return but not the arrows.
constexpr uint64_t kCapsLock = 0x10000, kNumericPad = 0x200000, kFunction = 0x800000;

// Each row asks ActionHotkeys::action for one key code and flag word. Modifiers must match
// exactly, neither missing nor extra, and an empty braced set stands for the default hotkeys.
TEST(ActionHotkeys, EachKeyPressMatchesAtMostOneAction) {
  // Only three actions change here. Redo, delete word and close keep their defaults, and with undo
  // off the left arrow belongs to no action.
  ActionHotkeys modified;
  modified.send = H::commandEnter;
  modified.paste = H::shiftEnter;
  modified.undo = H::off;
  // The clash covers the whole set. Paste and close share Space, and although send still has
  // Return to itself, the last two rows expect neither key to match.
  ActionHotkeys clash;
  clash.paste = H::space;
  clash.close = H::space;
  struct Row {
    const char* name;
    ActionHotkeys hotkeys;
    int64_t keyCode;
    uint64_t flags;
    // An empty value means that the press belongs to no action.
    std::optional<A> expected;
  } rows[] = {
      {"return sends", {}, kReturn, 0, A::send},
      {"keypad enter sends", {}, kKeypadEnter, 0, A::send},
      {"space pastes", {}, kSpace, 0, A::paste},
      {"left undoes", {}, kLeft, 0, A::undo},
      {"right redoes", {}, kRight, 0, A::redo},
      {"delete deletes a word", {}, kDelete, 0, A::deleteWord},
      {"escape closes", {}, kEscape, 0, A::close},
      {"another key", {}, kLetterA, 0, std::nullopt},
      {"caps lock never prevents a match", {}, kReturn, kCapsLock, A::send},
      {"nor the numeric pad flag", {}, kKeypadEnter, kNumericPad, A::send},
      {"the function flag prevents plain return", {}, kReturn, kFunction, std::nullopt},
      {"arrows ignore the function flag", {}, kLeft, kFunction | kNumericPad, A::undo},
      {"but not a modifier", {}, kRight, kShift, std::nullopt},
      {"shift space is not space", {}, kSpace, kShift, std::nullopt},
      {"command return matches command enter only", modified, kReturn, kCommand, A::send},
      {"plain return no longer sends", modified, kReturn, 0, std::nullopt},
      {"command shift return matches nothing", modified, kReturn, kCommand | kShift, std::nullopt},
      {"shift enter on the keypad", modified, kKeypadEnter, kShift, A::paste},
      {"option return is not assigned", modified, kReturn, kOption, std::nullopt},
      {"control return is not assigned", modified, kReturn, kControl, std::nullopt},
      {"an action that is off never matches", modified, kLeft, 0, std::nullopt},
      {"an invalid set matches nothing", clash, kSpace, 0, std::nullopt},
      {"not even its unshared keys", clash, kReturn, 0, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.hotkeys.action(row.keyCode, row.flags), row.expected) << row.name;
  }
}

// Every load reads its own store, so each row starts from nothing stored.
TEST(ActionHotkeys, LoadRepairsOlderRecordsAndMigratesTheSingleShortcut) {
  // Undo, redo, delete word and close already have the expected values by default, so only send
  // and paste need setting.
  ActionHotkeys repaired;  // the four-key form with its two missing keys added
  repaired.send = H::commandEnter;
  repaired.paste = H::enter;
  // Paste on enter would collide with the default send on enter, so the migrated set is valid only
  // with send off.
  ActionHotkeys legacyEnter;
  legacyEnter.paste = H::enter;
  legacyEnter.send = H::off;
  // Shift enter differs from plain enter, so send can keep its default here.
  ActionHotkeys legacyShiftEnter;
  legacyShiftEnter.paste = H::shiftEnter;
  // A five-key record that already names redo must keep its own choice. A repair fills in missing
  // keys and never overwrites stored ones.
  ActionHotkeys redoKept = repaired;
  redoKept.redo = H::optionEnter;
  // The expected order is the stored record, repaired if need be, then the older shortcut, then
  // the defaults. A repair can itself create a clash: with undo stored as rightArrow, the added
  // redo would also be rightArrow, so the whole record is dropped.
  struct Row {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> legacy;
    ActionHotkeys expected;
  } rows[] = {
      {"nothing stored", std::nullopt, std::nullopt, {}},
      {"four keys get delete and redo",
       R"({"send":"commandEnter","paste":"enter","undo":"leftArrow","close":"escape"})", std::nullopt, repaired},
      {"five keys with delete get redo",
       R"({"send":"commandEnter","paste":"enter","undo":"leftArrow","close":"escape","deleteWord":"backspace"})",
       std::nullopt, repaired},
      {"five keys with redo keep it",
       R"({"send":"commandEnter","paste":"enter","undo":"leftArrow","close":"escape","redo":"optionEnter"})",
       std::nullopt, redoKept},
      {"a repair that clashes falls back to the older shortcut",
       R"({"send":"commandEnter","paste":"enter","undo":"rightArrow","close":"escape"})", "shiftEnter",
       legacyShiftEnter},
      {"a repair that clashes falls back to the defaults",
       R"({"send":"commandEnter","paste":"enter","undo":"rightArrow","close":"escape"})", std::nullopt, {}},
      {"another key set is not repaired", R"({"send":"commandEnter","paste":"enter","undo":"leftArrow"})",
       std::nullopt, {}},
      {"an unknown value is not repaired",
       R"({"send":"tab","paste":"enter","undo":"leftArrow","close":"escape"})", std::nullopt, {}},
      {"unreadable data", "{not json", "enter", legacyEnter},
      {"an invalid six-key record", R"({"send":"enter","paste":"enter","undo":"leftArrow","redo":"rightArrow","deleteWord":"backspace","close":"escape"})",
       std::nullopt, {}},
      {"the older enter shortcut turns plain send off", std::nullopt, "enter", legacyEnter},
      {"the older shift enter keeps return for send", std::nullopt, "shiftEnter", legacyShiftEnter},
      {"an older shortcut that was never offered", std::nullopt, "space", {}},
  };
  // The counter gives each row a suite name of its own, so a set loaded for one row cannot answer
  // for the next.
  int suite = 0;
  for (const auto& row : rows) {
    auto& defaults = platform::UserDefaults::suite("com.example.hotkey-load-" + std::to_string(++suite));
    // Both keys are removed first, in case a suite of this name still holds values from an earlier
    // run.
    defaults.remove(ActionHotkeys::kDefaultsKey);
    defaults.remove(ActionHotkeys::kLegacyAddTextShortcutKey);
    // The set is stored as raw bytes of JSON text, while the older shortcut is a plain string, so
    // the two keys need different property list types.
    if (row.stored) defaults.set(ActionHotkeys::kDefaultsKey, platform::PlistValue(platform::PlistData(row.stored->begin(), row.stored->end())));
    if (row.legacy) defaults.set(ActionHotkeys::kLegacyAddTextShortcutKey, platform::PlistValue(*row.legacy));
    EXPECT_EQ(ActionHotkeys::load(defaults), row.expected) << row.name;
    // Loading never writes: a repaired record stays as it was stored.
    const auto data = defaults.data(ActionHotkeys::kDefaultsKey);
    // The stored bytes are compared, not the decoded set, so even a rewrite with the same meaning
    // would fail. A row that stored nothing must still find nothing.
    EXPECT_EQ(data ? std::optional<std::string>(std::string(data->begin(), data->end())) : std::nullopt, row.stored)
        << row.name;
  }
}

// The monitor at the head of a desktop's session stream. Hardware keys are
// posted to the stream as the keyboard would (no source process); keys
// posted through the event system come from this process.
class HotkeyFeed : public testing::Test {
 protected:
  // The tests run the shared main loop from their own thread, so it has to be bound to that thread
  // before a monitor is built on it.
  void SetUp() override { platform::MainLoop::shared().bindToCurrentThread(); }

  // Both callbacks read the fixture's members when they are called. A test can therefore change
  // the offered actions after the monitor is installed, and the next key press follows the new
  // list.
  std::shared_ptr<ActionHotkeyMonitor> makeMonitor(ActionHotkeys hotkeys = {}) {
    return std::make_shared<ActionHotkeyMonitor>(
        hotkeys, ActionHotkeyMonitor::TapOperations::session(desktop.sessionEvents(), platform::MainLoop::shared()),
        [this](A action) { return offered.empty() || std::find(offered.begin(), offered.end(), action) != offered.end(); },
        [this](A action) { performed.push_back(action); });
  }

  // Posts one hardware key event; true when it reached the application.
  bool key(uint32_t type, int64_t code, uint64_t flags = 0, bool repeat = false) {
    // The arrivals are cleared before posting, so a non-empty list afterwards can only mean that
    // this very event got through the tap.
    auto& stream = desktop.sessionEvents();
    stream.clearArrived();
    SessionEvent event;
    event.type = type;
    event.keyCode = static_cast<uint16_t>(code);
    event.flags = flags;
    event.autorepeat = repeat;
    stream.post(event);
    return !stream.arrived().empty();
  }
  bool down(int64_t code, uint64_t flags = 0) { return key(SessionEvent::kKeyDown, code, flags); }
  bool repeat(int64_t code) { return key(SessionEvent::kKeyDown, code, 0, true); }
  bool up(int64_t code) { return key(SessionEvent::kKeyUp, code); }

  test::CapturedDiagnostics diagnostics;
  platform::SimulatedDesktop desktop;
  std::vector<A> offered;  // empty: every action is offered
  // Started actions are recorded in order, so a test can tell a swallowed key that ran something
  // from one that did not.
  std::vector<A> performed;
};

// Swallowing a key and starting its action are separate outcomes. A press can be swallowed without
// running anything, and its key-up must be swallowed as well.
TEST_F(HotkeyFeed, AHeldHotkeyRunsOneActionAndNoneOfItsKeyEventsReachTheApplication) {
  auto monitor = makeMonitor();
  ASSERT_TRUE(monitor->install());
  EXPECT_EQ(desktop.sessionEvents().tapIDs().size(), 1u);
  EXPECT_FALSE(monitor->tapEnabled()) << "installed disabled";
  EXPECT_TRUE(down(kReturn)) << "no dictation: the tap is off";
  EXPECT_TRUE(up(kReturn));

  // The tap's state is worked out from fields such as this one, so updateEnabled has to follow the
  // change.
  monitor->active = true;
  monitor->updateEnabled();
  ASSERT_TRUE(monitor->tapEnabled());
  struct Step {
    const char* name;
    std::function<bool()> post;
    bool reaches;
  } steps[] = {
      {"the press runs send", [&] { return down(kReturn); }, false},
      {"its repeats are swallowed", [&] { return repeat(kReturn); }, false},
      {"again", [&] { return repeat(kReturn); }, false},
      {"a key that is no hotkey passes", [&] { return down(kLetterA); }, true},
      {"its key-up too", [&] { return up(kLetterA); }, true},
      {"another hotkey while send is in flight is swallowed", [&] { return down(kEscape); }, false},
      {"the key-up of send is swallowed", [&] { return up(kReturn); }, false},
      {"and of escape", [&] { return up(kEscape); }, false},
  };
  // The steps share one monitor and must run in this order, since each depends on the keys held
  // and the action started before it. The lambdas post nothing until they are called here.
  for (const auto& step : steps) EXPECT_EQ(step.post(), step.reaches) << step.name;
  EXPECT_EQ(performed, std::vector<A>{A::send}) << "one action for one press, none while one is in flight";

  // While this flag is set, a hotkey press is swallowed but starts nothing, as Escape was above.
  // Clearing it by hand marks send as finished, so Left can run undo.
  monitor->actionInFlight = false;
  EXPECT_FALSE(down(kLeft, kFunction));
  EXPECT_FALSE(up(kLeft));
  EXPECT_EQ(performed, (std::vector<A>{A::send, A::undo}));
  // Consumed keys are those whose press was swallowed and whose key-up is still owed. Every
  // swallowed press has had its key-up by now, so none may remain.
  EXPECT_TRUE(monitor->consumedKeys().empty());
}

TEST_F(HotkeyFeed, KeysFromAProcessAndActionsTheBubbleDoesNotOfferPassUnchanged) {
  auto monitor = makeMonitor();
  ASSERT_TRUE(monitor->install());
  monitor->active = true;
  monitor->updateEnabled();
  offered = {A::close};

  // A press that was let through leaves no key-up owed, so the key-up passes too and the
  // application sees a complete pair.
  EXPECT_TRUE(down(kReturn)) << "send is not offered now";
  EXPECT_TRUE(up(kReturn));
  // This process's own Return, as its send and paste keys are posted.
  desktop.sessionEvents().clearArrived();
  // Escape is the one action offered here, so only the events' source process can explain why both
  // pass. They bypass the key helper, which is why the arrivals had to be cleared separately.
  desktop.events().post(platform::InputEvent::key(kEscape, true));
  desktop.events().post(platform::InputEvent::key(kEscape, false));
  EXPECT_EQ(desktop.sessionEvents().arrived().size(), 2u) << "a process's keys are never swallowed";
  EXPECT_TRUE(performed.empty());

  EXPECT_FALSE(down(kEscape)) << "the user's Escape closes";
  EXPECT_FALSE(up(kEscape));
  EXPECT_EQ(performed, std::vector<A>{A::close});
}

TEST_F(HotkeyFeed, TheTapListensOnlyWhileItHasWork) {
  ActionHotkeys allOff{H::off, H::off, H::off, H::off, H::off, H::off};
  // Undo moves to enter, which send already has by default, so the set is invalid.
  ActionHotkeys clash;
  clash.undo = H::enter;
  struct Row {
    const char* name;
    bool active;
    ActionHotkeys hotkeys;
    bool enabled;
  } rows[] = {
      {"idle", false, {}, false},
      {"a dictation with the defaults", true, {}, true},
      {"every action off", true, allOff, false},
      {"a set that reuses a key", true, clash, false},
  };
  auto monitor = makeMonitor();
  monitor->active = true;
  monitor->updateEnabled();
  EXPECT_FALSE(monitor->tapEnabled()) << "nothing happens without a tap";
  ASSERT_TRUE(monitor->install());
  ASSERT_TRUE(monitor->install()) << "a second install keeps the tap";
  EXPECT_EQ(desktop.sessionEvents().tapIDs().size(), 1u);
  // One monitor goes through all rows. The last two therefore also show that replacing the hotkeys
  // during a dictation turns a running tap off.
  for (const auto& row : rows) {
    monitor->active = row.active;
    monitor->hotkeys = row.hotkeys;
    monitor->updateEnabled();
    EXPECT_EQ(monitor->tapEnabled(), row.enabled) << row.name;
  }

  // A press held across the end of the dictation: the tap stays on for its
  // key-up, then goes off.
  monitor->hotkeys = {};
  monitor->active = true;
  monitor->updateEnabled();
  EXPECT_FALSE(down(kSpace));
  // The dictation ends while Space is still down. Turning the tap off now would let a key-up
  // through whose press the application never saw.
  monitor->active = false;
  monitor->updateEnabled();
  EXPECT_TRUE(monitor->tapEnabled());
  EXPECT_TRUE(down(kLetterA)) << "while only a key-up is owed, other keys pass";
  // Handling this key-up settles the last owed key and turns the tap off by itself, with no
  // further call to updateEnabled.
  EXPECT_FALSE(up(kSpace));
  EXPECT_FALSE(monitor->tapEnabled());
  EXPECT_TRUE(down(kSpace));
  EXPECT_TRUE(up(kSpace));
  EXPECT_EQ(performed, std::vector<A>{A::paste});

  monitor->stop();
  EXPECT_TRUE(desktop.sessionEvents().tapIDs().empty());
  EXPECT_FALSE(monitor->isInstalled());
  EXPECT_FALSE(monitor->active);
}

// A key-up that passes while the tap is disabled is never seen by the monitor. If the key stayed
// on the consumed list, the monitor would go on waiting for a key-up that had already gone by.
TEST_F(HotkeyFeed, NoKeyStaysSwallowedWhenItsKeyUpCanBeLost) {
  struct Row {
    const char* name;
    bool byTimeout;
    bool stillActive;
  } rows[] = {
      {"time-out during a dictation", true, true},
      {"user input after the dictation", false, false},
  };
  for (const auto& row : rows) {
    performed.clear();
    auto monitor = makeMonitor();
    ASSERT_TRUE(monitor->install()) << row.name;
    monitor->active = true;
    monitor->updateEnabled();
    EXPECT_FALSE(down(kDelete)) << row.name;
    // This lets the next Delete press of the first row start a second action instead of being
    // swallowed as one made during an action.
    monitor->actionInFlight = false;
    monitor->active = row.stillActive;
    monitor->updateEnabled();
    // Each round ends with stop, which removes its tap, so the front entry belongs to this round's
    // monitor.
    const auto tap = desktop.sessionEvents().tapIDs().front();
    desktop.sessionEvents().disableTap(tap, row.byTimeout);
    // The loop runs before the checks so that anything the monitor put off to the main loop has
    // happened.
    platform::MainLoop::shared().runUntilIdle();
    EXPECT_TRUE(monitor->consumedKeys().empty()) << row.name;
    EXPECT_EQ(monitor->tapEnabled(), row.stillActive) << row.name << ": on again only while it has work";
    // The key-up went by while the tap was off; the next press is the user's.
    if (row.stillActive) {
      EXPECT_FALSE(down(kDelete)) << row.name << ": a new press is a new action";
      EXPECT_FALSE(up(kDelete));
      EXPECT_EQ(performed, (std::vector<A>{A::deleteWord, A::deleteWord})) << row.name;
    } else {
      EXPECT_TRUE(down(kDelete)) << row.name << ": Delete works again in every application";
      EXPECT_TRUE(up(kDelete));
    }
    monitor->stop();
  }
  // Each row disables its tap once, so two records are expected. The first belongs to the time-out
  // and must be a warning.
  const auto lines = diagnostics.events("[ActionHotkey] event=tap_disabled");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, DiagnosticLevel::warning);

  // Stopping forgets a key whose key-up is still owed.
  auto monitor = makeMonitor();
  ASSERT_TRUE(monitor->install());
  monitor->active = true;
  monitor->updateEnabled();
  // This press leaves both an owed key-up and an action in flight, so the checks after stop cover
  // the clearing of both.
  EXPECT_FALSE(down(kRight));
  monitor->stop();
  EXPECT_TRUE(monitor->consumedKeys().empty());
  EXPECT_FALSE(monitor->actionInFlight);
  EXPECT_TRUE(up(kRight));
}

TEST_F(HotkeyFeed, ARefusedTapLeavesTheMonitorWithoutOne) {
  // The refusal must be set before install, which is when the tap is asked for. Setting active
  // afterwards must then do no harm, and keys reach the application as usual.
  desktop.sessionEvents().setTapCreationRefused(platform::SessionEventStream::Option::active, true);
  auto monitor = makeMonitor();
  EXPECT_FALSE(monitor->install());
  EXPECT_FALSE(monitor->isInstalled());
  monitor->active = true;
  monitor->updateEnabled();
  EXPECT_TRUE(down(kReturn));
  EXPECT_TRUE(performed.empty());
}

}  // namespace
}  // namespace rz
