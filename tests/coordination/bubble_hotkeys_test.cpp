// The coordinator's side of the bubble hotkeys: when a matched key may act,
// and the action re-checked a moment later against the dictation, its
// session and the front application.

#include "coordination/BubbleHotkeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/event_stream.h"
#include "platform/main_loop.h"

namespace rz {
namespace {

using A = BubbleHotkeyAction;
using State = DictationController::State;
using platform::SessionEvent;

// The host answers its queries from public fields, so a test can change the dictation, the session
// or the front application between a key press and the deferred action. The defaults describe the
// one situation in which a key acts: recording, nothing else running, the bubble offering the
// action, and process 501 both as destination and in front.
class ScriptedHost final : public BubbleHotkeyHost {
 public:
  bool destinationWorkRunning() const override { return workRunning; }
  std::optional<int32_t> destinationProcessID() const override { return destination; }
  std::optional<int32_t> frontmostProcessID() const override { return frontmost; }
  State dictationState() const override { return state; }
  uint64_t dictationSessionID() const override { return session; }
  bool bubbleCanPerformHotkey(A) const override { return offers; }
  // The action is noted before the answer is given, so `performed` shows that the bubble was asked
  // even when `performs` is false and it declined.
  bool bubblePerformHotkey(A action) override {
    performed.push_back(action);
    return performs;
  }

  bool workRunning = false;
  std::optional<int32_t> destination = 501;
  std::optional<int32_t> frontmost = 501;
  State state = State::recording;
  uint64_t session = 7;
  bool offers = true;
  bool performs = true;
  std::vector<A> performed;
};

class BubbleHotkeysTest : public testing::Test {
 protected:
  // With the loop bound to the test's thread, work posted to it waits for `runUntilIdle`, which
  // gives a test its gap between the press and the action.
  void SetUp() override { platform::MainLoop::shared().bindToCurrentThread(); }

  std::shared_ptr<ActionHotkeyMonitor> monitor() {
    return BubbleHotkeys::makeMonitor(
        host, ActionHotkeyMonitor::TapOperations::session(desktop.sessionEvents(), platform::MainLoop::shared()), {},
        platform::MainLoop::shared());
  }
  // A hardware key press; true when the application received its key-down.
  bool press(int64_t code) {
    auto& stream = desktop.sessionEvents();
    // Arrivals stay in the stream between presses, so without this an earlier key could be
    // mistaken for this one.
    stream.clearArrived();
    SessionEvent event;
    event.type = SessionEvent::kKeyDown;
    event.keyCode = static_cast<uint16_t>(code);
    stream.post(event);
    // Read before the key-up is posted, so the answer speaks for the key-down alone.
    const bool reached = !stream.arrived().empty();
    event.type = SessionEvent::kKeyUp;
    stream.post(event);
    return reached;
  }

  test::CapturedDiagnostics diagnostics;
  platform::SimulatedDesktop desktop;
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
};

TEST_F(BubbleHotkeysTest, AKeyActsOnlyInTheDestinationsApplicationWithNothingElseInFlight) {
  // The acting row passes all the conditions, and each other row upsets them in its own way. The
  // last row matters because two empty optionals compare equal: comparing destination and front
  // application alone would let the key act with no destination.
  struct Row {
    const char* name;
    bool workRunning;
    bool offers;
    std::optional<int32_t> destination;
    std::optional<int32_t> frontmost;
    bool acts;
  } rows[] = {
      {"destination in front", false, true, 501, 501, true},
      {"focus return or paste running", true, true, 501, 501, false},
      {"the bubble does not offer it", false, false, 501, 501, false},
      {"another application in front", false, true, 501, 777, false},
      {"no destination at all", false, true, std::nullopt, 501, false},
      {"no destination and nothing in front", false, true, std::nullopt, std::nullopt, false},
  };
  for (const auto& row : rows) {
    *host = ScriptedHost{};
    host->workRunning = row.workRunning;
    host->offers = row.offers;
    host->destination = row.destination;
    host->frontmost = row.frontmost;
    auto hotkeys = monitor();
    ASSERT_TRUE(hotkeys->install());
    BubbleHotkeys::follow(*hotkeys, State::recording);
    // A key that acts is swallowed, hence the negation. With 777 in front of destination 501,
    // `acts` is false, the press returns true and nothing is performed.
    EXPECT_EQ(press(36), !row.acts) << row.name << ": a key that does not act reaches the application";
    // The action is posted, not run while the key is judged, so the count below means something
    // only once the loop has been drained.
    platform::MainLoop::shared().runUntilIdle();
    EXPECT_EQ(host->performed.size(), row.acts ? 1u : 0u) << row.name;
    hotkeys->stop();
  }
}

TEST_F(BubbleHotkeysTest, TheActionRunsLaterOnlyForTheSameDictationAndApplication) {
  struct Row {
    const char* name;
    // Applied after the key was swallowed and before the loop runs, so it is the second check that
    // has to notice the change.
    void (*meanwhile)(ScriptedHost&);
    bool bubbleActs;
    bool dispatched;
  } rows[] = {
      {"nothing changed", [](ScriptedHost&) {}, true, true},
      {"the bubble had nothing to send", [](ScriptedHost&) {}, false, false},
      {"the dictation moved on", [](ScriptedHost& h) { h.state = State::finishing; }, true, false},
      {"a new session", [](ScriptedHost& h) { h.session = 8; }, true, false},
      {"another application came forward", [](ScriptedHost& h) { h.frontmost = 777; }, true, false},
  };
  for (const auto& row : rows) {
    *host = ScriptedHost{};
    host->performs = row.bubbleActs;
    auto hotkeys = monitor();
    ASSERT_TRUE(hotkeys->install());
    BubbleHotkeys::follow(*hotkeys, State::recording);
    // The captured diagnostics live as long as the fixture and collect the lines of earlier rows,
    // so each row compares the growth and not the total.
    const auto before = diagnostics.messages("[ActionHotkey] action=").size();
    EXPECT_FALSE(press(53)) << row.name;
    EXPECT_TRUE(hotkeys->actionInFlight) << row.name;
    EXPECT_TRUE(host->performed.empty()) << row.name << ": not while the key is being judged";
    row.meanwhile(*host);
    platform::MainLoop::shared().runUntilIdle();
    // The bubble is asked in two cases: the action was dispatched, or the bubble declined it. "The
    // bubble had nothing to send" therefore expects `close` in `performed` but no dispatched line,
    // while "a new session" has `bubbleActs` true and `dispatched` false, so the bubble must not
    // be asked at all.
    const bool asked = row.dispatched || !row.bubbleActs;
    EXPECT_EQ(host->performed, asked ? std::vector<A>{A::close} : std::vector<A>{}) << row.name;
    const auto lines = diagnostics.messages("[ActionHotkey] action=");
    EXPECT_EQ(lines.size() - before, row.dispatched ? 1u : 0u) << row.name;
    if (row.dispatched) {
      EXPECT_EQ(lines.back(), "[ActionHotkey] action=close phase=dispatched");
    }
    EXPECT_FALSE(hotkeys->actionInFlight) << row.name << ": cleared whatever happened";
    hotkeys->stop();
  }
}

TEST_F(BubbleHotkeysTest, HotkeysListenInEveryDictationStateButIdle) {
  auto hotkeys = monitor();
  ASSERT_TRUE(hotkeys->install());
  for (auto state : {State::recording, State::finishing, State::recovering, State::recoveryAvailable}) {
    BubbleHotkeys::follow(*hotkeys, state);
    EXPECT_TRUE(hotkeys->active);
    EXPECT_TRUE(hotkeys->tapEnabled());
  }
  // Idle switches the tap off without uninstalling the monitor, so `stop` is still called
  // afterwards.
  BubbleHotkeys::follow(*hotkeys, State::idle);
  EXPECT_FALSE(hotkeys->active);
  EXPECT_FALSE(hotkeys->tapEnabled());
  hotkeys->stop();
}

}  // namespace
}  // namespace rz
