// Press-and-hold activation on the fallback road: presses the application
// received, and how a hold ends.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "gestures/MouseHoldActivation.h"
#include "hold_fixture.h"
#include "platform/clock.h"
#include "platform/main_loop.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using platform::Point;
using test::HoldFixture;
using test::kPress;

std::string endedLine(const std::string& reason) { return "[MouseHold] phase=ended reason=" + reason; }

// A fallback hold past its feedback delay.
void armed(HoldFixture& f) {
  // At 200 ms the press has been armed (116 ms) and the feedback has begun (133 ms), but the 500
  // ms hold is still far from complete. Rows built on this therefore expect an anticipation that
  // has to be ended.
  f.press();
  f.advance(200ms);
}

// Follows one press through its whole life, checking at 90, 490 and 520 ms which callbacks have
// run. No hover lease is published, so the click lets the press through and the hold has to look
// up the device and the target itself.
TEST(MouseHold, FallbackHoldCompletesFromThePressTimestamp) {
  HoldFixture f;
  // Each bit is an event type: 1, 2 and 6 are the left button's down, up and drag, while 10 and 22
  // are what CancelReasons sends as key and scroll. A type missing from the mask would not reach
  // the hold from a real tap, though the scripted tap does not filter by it.
  EXPECT_EQ(f.tap->mask, (1ull << 1) | (1ull << 2) | (1ull << 6) | (1ull << 3) | (1ull << 25) | (1ull << 10) |
                             (1ull << 12) | (1ull << 22));
  f.press();
  f.advance(90ms);
  EXPECT_TRUE(f.calls.empty());  // no lookups for the first 100 ms
  // The distance is sqrt(9 + 16) = 5, and the tolerance includes its limit. The pointer moves
  // without an event, so it is the hold's own sampling that sees it; six points away would end the
  // hold, as CancelReasons shows.
  f.pointer = Point{kPress.x + 3, kPress.y + 4};  // exactly 5 points away: still in place
  f.advance(400ms);                                // 490 ms after the press
  EXPECT_EQ(f.calls, (std::vector<std::string>{"identify", "resolve", "anticipated"}));
  // 520 ms is enough because completion waits for a tick: 31 ticks of 1/60 s make about 516.7 ms,
  // the first tick clearly past the 500 ms duration.
  f.advance(30ms);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"identify", "resolve", "anticipated", "activate",
                                                "ended true activation_decided"}));
  EXPECT_EQ(f.lines("[MouseHoldFallback]"), (std::vector<std::string>{"[MouseHoldFallback] phase=armed inputDelivery=native"}));
  // An eligible press first ends whatever came before it, so new_press is logged even when nothing
  // was in progress. Tests that look for the real ending therefore read the last line.
  EXPECT_EQ(f.ended(), (std::vector<std::string>{endedLine("new_press"), endedLine("elapsed")}));
  EXPECT_EQ(f.lines("[MouseHold] phase=completed"),
            (std::vector<std::string>{"[MouseHold] phase=completed activationAccepted=true"}));
  EXPECT_EQ(f.lines("[MouseHold] phase=feedback_started").size(), 1u);
  ASSERT_FALSE(f.ring->shown.empty());
  // The last progress shown must be close to full but never beyond it, since the ring is drawn
  // from this value.
  EXPECT_GT(f.ring->shown.back(), 0.9);
  EXPECT_LE(f.ring->shown.back(), 1.0);
  // The timer stops with the hold.
  f.calls.clear();
  f.advance(1s);
  EXPECT_TRUE(f.calls.empty());
  // A leftover timer would keep ticking after completion even if it no longer called the owner, so
  // the scheduler is asked as well as the calls.
  EXPECT_EQ(f.time->pendingTimers(), 0u);
}

TEST(MouseHold, AFallbackHoldLogsItsStepsInOrder) {
  HoldFixture f;
  f.press();
  f.advance(520ms);
  std::vector<std::string> lines;
  // All bracketed lines are fetched in one go because separate lookups by prefix would lose the
  // order between the hold, fallback and anticipation lines.
  for (const auto& line : f.lines("[")) {
    // The click's own lines are its business, not the hold's.
    if (line.starts_with("[MouseHoldCachedSelection]")) continue;
    // The prefix has no closing bracket, so it also takes in the observation and fallback lines.
    // It would match the click's lines too, which is why they are skipped first.
    if (line.starts_with("[MouseHold") || line.starts_with("[SpeechAnticipation]")) lines.push_back(line);
  }
  // Ticks come every 1/60 s: the one at 116 ms finds the press 100 ms old
  // and arms it, and the feedback begins on the next, at 133 ms.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[MouseHoldObservation] phase=start mode=listen_only hoverProbes=false selectionGate=cached",
                       "[MouseHold] phase=ended reason=new_press",
                       "[MouseHold] phase=source source=mouse",
                       "[MouseHold] phase=armed durationMs=500 feedbackDelayMs=100 movementTolerancePoints=5",
                       "[MouseHoldFallback] phase=armed inputDelivery=native",
                       "[SpeechAnticipation] phase=triggered trigger=mouse_hold elapsedMilliseconds=133",
                       "[MouseHold] phase=feedback_started graceMs=100",
                       "[MouseHold] phase=ended reason=elapsed",
                       "[MouseHold] phase=completed activationAccepted=true",
                   }));
}

// Each script ends a hold at a different stage: waiting for the first 100 ms, during a lookup, or
// once armed. The stage decides the second expectation, because only a hold that announced an
// anticipation may report its end.
TEST(MouseHold, CancelReasons) {
  struct Row {
    const char* name;
    std::function<void(HoldFixture&)> script;
    std::string line;           // the ended line; empty for none
    std::string anticipation;   // how the anticipation ended; empty when it never began
  };
  const std::vector<Row> rows = {
      {"released within 100 ms", [](HoldFixture& f) { f.press(); f.advance(50ms); f.release(); }, "released", ""},
      {"trackpad", [](HoldFixture& f) { f.source = MouseHoldSource::trackpad; f.press(); f.advance(150ms); },
       "fallback_device_trackpad", ""},
      {"unknown device", [](HoldFixture& f) { f.source = MouseHoldSource::unknown; f.press(); f.advance(150ms); },
       "fallback_device_unknown", ""},
      {"no target", [](HoldFixture& f) { f.offerTarget = false; f.press(); f.advance(150ms); },
       "fallback_no_editable_target", ""},
      {"moved during lookup",
       [](HoldFixture& f) {
         // The pointer jumps nine points while the device is being identified, with no event to
         // announce it. The hold has to sample the input again after the lookup, or it would go on
         // with a press that has already left its place.
         f.duringLookup = [&f] { f.pointer = Point{kPress.x + 9, kPress.y}; };
         f.press();
         f.advance(150ms);
       },
       "fallback_input_changed_during_hardware_lookup", ""},
      {"released during resolution",
       [](HoldFixture& f) {
         // The button goes up without an event while the target is being resolved, so only a fresh
         // sample after the resolution can notice it.
         f.duringResolve = [&f] { f.buttonDown = false; };
         f.press();
         f.advance(150ms);
       },
       "fallback_input_changed_during_resolution", ""},
      {"the physical press is lost while it is watched",
       [](HoldFixture& f) {
         f.press();
         f.advance(30ms);
         // Sent straight to the head because f.deliver() would hand the notification to the hold's
         // own tap and end the hold as tap_disabled. Here the hold gets no event and finds on a
         // later tick that the press is no longer current.
         f.session.head->deliver(MouseHoldActivation::kTapDisabledByTimeout, std::nullopt);  // the click's tap only
         f.advance(30ms);
       },
       "fallback_press_interrupted", ""},
      {"long drag while waiting", [](HoldFixture& f) { f.press(); f.advance(30ms); f.drag({kPress.x + 20, kPress.y}); f.advance(30ms); },
       "pointer_unavailable", ""},
      {"button up without an event", [](HoldFixture& f) { armed(f); f.buttonDown = false; f.advance(20ms); },
       "button_not_down", "ended false button_not_down"},
      {"no pointer location", [](HoldFixture& f) { armed(f); f.pointer.reset(); f.advance(20ms); },
       "pointer_unavailable", "ended false pointer_unavailable"},
      {"drift of six points", [](HoldFixture& f) { armed(f); f.pointer = Point{kPress.x + 6, kPress.y}; f.advance(20ms); },
       "pointer_moved", "ended false pointer_moved"},
      {"drag away while armed", [](HoldFixture& f) { armed(f); f.drag({kPress.x, kPress.y + 8}); },
       "pointer_moved", "ended false pointer_moved"},
      {"key down", [](HoldFixture& f) { armed(f); f.deliver(10, f.event(10, std::nullopt)); }, "new_press",
       "ended false new_press"},
      {"scroll", [](HoldFixture& f) { armed(f); f.deliver(22, f.event(22, kPress)); }, "new_press",
       "ended false new_press"},
      {"tap disabled", [](HoldFixture& f) { armed(f); f.deliver(0xFFFFFFFE, std::nullopt); }, "tap_disabled",
       "ended false tap_disabled"},
      {"space change while waiting", [](HoldFixture& f) { f.press(); f.advance(50ms); f.hold->invalidateContext(false); },
       "context_changed", ""},
      {"app change once armed", [](HoldFixture& f) { armed(f); f.hold->invalidateContext(true); }, "context_changed",
       "ended false context_changed"},
      {"stop", [](HoldFixture& f) { armed(f); f.hold->stop(); }, "observer_stopped", "ended false observer_stopped"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HoldFixture f;
    row.script(f);
    const auto ended = f.ended();
    ASSERT_FALSE(ended.empty());
    // Only the last line is compared, since an accepted press logs new_press before anything else.
    EXPECT_EQ(ended.back(), endedLine(row.line));
    std::vector<std::string> endings;
    for (const auto& call : f.calls) {
      if (call.starts_with("ended ")) endings.push_back(call);
    }
    // The whole list is compared, so an anticipation that ended twice fails as well. For the key
    // and scroll rows this is the telling check: their last ended line reads new_press, just like
    // the one the press itself logged.
    EXPECT_EQ(endings, row.anticipation.empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{row.anticipation});
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "activate"), 0);
    f.calls.clear();
    // One second is well past the 500 ms duration, so a hold that was only reported as ended would
    // still activate here and show up in calls.
    f.advance(1s);  // nothing left running
    EXPECT_TRUE(f.calls.empty());
  }
}

// Each row spoils one field of an otherwise good press. The button stays down and the pointer in
// place for 700 ms, so nothing but that field can keep the hold from completing.
TEST(MouseHold, PressesThatNeverArm) {
  struct Row {
    const char* name;
    uint64_t flags;
    int64_t clickState;
    int64_t userData;
  };
  const Row rows[] = {
      {"shift", 0x20000, 1, 0},          {"control", 0x40000, 1, 0},
      {"option", 0x80000, 1, 0},         {"command", 0x100000, 1, 0},
      {"double click", 0, 2, 0},         {"cached replay", 0, 1, MouseHoldActivation::kCachedSelectionTag},
      {"focus click", 0, 1, MouseHoldActivation::kCursorClickTag},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HoldFixture f;
    auto e = f.event(MouseHoldActivation::kLeftMouseDown, kPress);
    e.flags = row.flags;
    e.clickState = row.clickState;
    e.userData = row.userData;
    f.send(e);
    f.advance(700ms);
    EXPECT_TRUE(f.calls.empty());
    // Not even new_press is logged: these presses are turned away before they can end anything,
    // unlike an eligible one.
    EXPECT_TRUE(f.ended().empty());
  }
  // A copy that failed and a press with no location are dropped as well.
  HoldFixture f;
  f.deliver(MouseHoldActivation::kLeftMouseDown, std::nullopt);
  // deliver() bypasses send(), so the button has to be set by hand. Otherwise the missing button,
  // not the missing location, could be what stops the hold.
  f.buttonDown = true;
  f.deliver(MouseHoldActivation::kLeftMouseDown, f.event(MouseHoldActivation::kLeftMouseDown, std::nullopt));
  f.advance(700ms);
  EXPECT_TRUE(f.calls.empty());
}

// Covers what can happen once the full duration has passed. An invalid target or a lost press is
// rejected before activate is called; a refusal comes from activate itself and so still counts as
// completed.
TEST(MouseHold, CompletionOutcomes) {
  struct Row {
    const char* name;
    bool valid;
    bool accepted;
    bool pressStillCurrent;
    std::vector<std::string> calls;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"accepted", true, true, true, {"anticipated", "activate", "ended true activation_decided"},
       "[MouseHold] phase=completed activationAccepted=true"},
      {"refused", true, false, true, {"anticipated", "activate", "ended false activation_decided"},
       "[MouseHold] phase=completed activationAccepted=false"},
      {"target no longer valid", false, true, true, {"anticipated", "ended false target_changed"},
       "[MouseHold] phase=rejected reason=target_changed_or_unavailable"},
      {"press ended before the final check", true, true, false,
       {"anticipated", "ended false input_changed_during_final_validation"},
       "[MouseHoldFallback] phase=rejected reason=input_changed_during_final_validation"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool current = true;
    // Replaces the hold's check for a current press with a flag the row controls. The flag is
    // declared before the fixture, so it outlives the hold that reads it.
    HoldFixture f([&current](uint64_t) { return current; });
    // Set from the start, yet the anticipation still begins: an invalid target is noticed only
    // when the hold is about to activate it.
    f.targetValid = row.valid;
    f.activationAccepted = row.accepted;
    f.press();
    f.advance(450ms);
    // At 450 ms the press is armed but not complete, so the earlier checks have passed and only
    // the final one can see the change. The next 100 ms carry the hold past its end.
    current = row.pressStillCurrent;
    f.advance(100ms);
    std::vector<std::string> calls;
    for (const auto& call : f.calls) {
      if (call != "identify" && call != "resolve") calls.push_back(call);
    }
    EXPECT_EQ(calls, row.calls);
    // The text before the first space is the tag, such as [MouseHoldFallback]. With its closing
    // bracket it selects that family alone, and the outcome must be the last line logged there.
    EXPECT_EQ(f.lines(std::string(row.line, 0, row.line.find(' '))).back(), row.line);
  }
}

// An accepted hold leaves its target's afterRelease pending. A release in place starts a 50 ms
// delay before it runs; a release elsewhere, a key or a stop drops it.
TEST(MouseHold, FollowUpAfterAnAcceptedHold) {
  struct Row {
    const char* name;
    std::function<void(HoldFixture&)> afterCompletion;
    bool runs;
    // The key row expects two lines: one when the release uses up the pending follow-up, and
    // another when the key cancels the delayed call.
    size_t pendingLines;  // a release in place consumes the follow-up, other input cancels it
  };
  const std::vector<Row> rows = {
      {"released in place", [](HoldFixture& f) { f.release({kPress.x + 5, kPress.y}); f.advance(49ms); }, false, 1},
      {"released in place, 50 ms later", [](HoldFixture& f) { f.release(); f.advance(50ms); }, true, 1},
      {"released away", [](HoldFixture& f) { f.release({kPress.x + 8, kPress.y}); f.advance(100ms); }, false, 1},
      {"key inside the 50 ms",
       [](HoldFixture& f) {
         f.release();
         f.advance(20ms);
         f.deliver(10, f.event(10, std::nullopt));
         f.advance(100ms);
       },
       false, 2},
      {"drag in place keeps it", [](HoldFixture& f) { f.drag({kPress.x + 2, kPress.y}); f.release(); f.advance(60ms); },
       true, 1},
      {"stopped before release", [](HoldFixture& f) { f.hold->stop(); f.advance(100ms); }, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HoldFixture f;
    f.press();
    // The hold completes at about 516.7 ms and the release comes at 520. The 49 ms row ends at
    // 569, already more than 50 ms after completion, so it shows that the delay counts from the
    // release.
    f.advance(520ms);
    ASSERT_EQ(std::count(f.calls.begin(), f.calls.end(), "activate"), 1);
    row.afterCompletion(f);
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "afterRelease"), row.runs ? 1 : 0);
    EXPECT_EQ(f.lines("[MouseHoldSelection] phase=release_pending outcome=consumed_or_cancelled").size(),
              row.pendingLines);
  }
}

TEST(MouseHold, TapLifecycleAndContext) {
  {  // Starting twice installs one tap; a refused tap is logged, and a later start retries.
    HoldFixture f;
    // The fixture has already started the hold, so this is the second start. It opens nothing and
    // logs nothing, which is why only three observation lines are expected below.
    f.hold->start();
    EXPECT_EQ(f.tap->opens, 1);
    f.hold->stop();
    f.hold->stop();  // harmless
    EXPECT_EQ(f.tap->closes, 1);
    f.tap->refuse = true;
    f.hold->start();
    EXPECT_FALSE(f.hold->isRunning());
    f.tap->refuse = false;
    f.hold->start();
    EXPECT_TRUE(f.hold->isRunning());
    EXPECT_EQ(f.lines("[MouseHoldObservation]"),
              (std::vector<std::string>{
                  "[MouseHoldObservation] phase=start mode=listen_only hoverProbes=false selectionGate=cached",
                  "[MouseHoldObservation] phase=start outcome=unavailable",
                  "[MouseHoldObservation] phase=start mode=listen_only hoverProbes=false selectionGate=cached"}));
  }
  {  // The click's tap refused: one warning of its own and the hold's unavailable line;
     // the hold keeps no tap of its own, and a later start needs both taps.
    HoldFixture f;
    f.hold->stop();
    // stop() returns before the click's tap thread has finished, and a start in that interval may
    // keep the old thread and its open tap. Waiting makes the next start open the tap again and
    // meet the refusal. The thread is a real one, so the wait is in real time, up to 500 sleeps of
    // 1 ms.
    for (int i = 0; i < 500 && f.hold->selectionClick().isRunning(); ++i) std::this_thread::sleep_for(1ms);
    f.session.head->refuse = true;
    f.hold->start();
    EXPECT_FALSE(f.hold->isRunning());
    EXPECT_FALSE(f.hold->selectionClick().isRunning());
    // Equal counts allow either order: the hold's tap may never have been opened again, or it may
    // have been opened and then closed once the click's tap was refused.
    EXPECT_EQ(f.tap->opens - f.tap->closes, 0) << "the hold's own tap is not kept";
    // Runs what is queued on the shared main loop, so that a warning posted there is counted.
    platform::MainLoop::shared().runUntilIdle();
    const auto warnings = f.diagnostics.events("[MouseHoldCachedSelection] phase=start");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "[MouseHoldCachedSelection] phase=start outcome=unavailable");
    EXPECT_EQ(warnings[0].level, DiagnosticLevel::warning);
    f.session.head->refuse = false;
    f.hold->start();
    EXPECT_TRUE(f.hold->isRunning());
    EXPECT_TRUE(f.session.head->isOpen());
    EXPECT_EQ(f.lines("[MouseHoldObservation]"),
              (std::vector<std::string>{
                  "[MouseHoldObservation] phase=start mode=listen_only hoverProbes=false selectionGate=cached",
                  "[MouseHoldObservation] phase=start outcome=unavailable",
                  "[MouseHoldObservation] phase=start mode=listen_only hoverProbes=false selectionGate=cached"}));
  }
  {  // A disabled tap is re-enabled at once, however often.
    HoldFixture f;
    // The two notification types are sent in turn, and each must bring its own re-enable.
    f.deliver(0xFFFFFFFF, std::nullopt);
    f.deliver(0xFFFFFFFE, std::nullopt);
    EXPECT_EQ(f.tap->reenables, 2);
    EXPECT_TRUE(f.ended().empty());  // nothing was in progress
  }
  {  // An application switch keeps a native press still waiting; a hover lease goes either way.
    HoldFixture f;
    // A lease admits only a press at its exact point, so one point of difference sends this press
    // down the fallback road.
    f.hold->publishHover({kPress.x + 1, kPress.y}, 42, f.target());  // elsewhere: the press is native
    f.press();
    f.advance(50ms);
    // The argument matters only while the press waits: with false the same call ends it, and once
    // the hold is armed true ends it too, as CancelReasons shows.
    f.hold->invalidateContext(true);
    EXPECT_FALSE(f.hold->hoverLease());
    f.advance(500ms);
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "activate"), 1);
  }
  {  // The tap's callback after its owner is gone does nothing.
    HoldFixture f;
    // Copied while the hold is alive, because closing the tap empties its own callback. Calling
    // the copy stands for an event already on its way when the owner is destroyed.
    auto callback = f.tap->callback;
    f.hold.reset();
    callback(MouseHoldActivation::kLeftMouseDown, f.event(MouseHoldActivation::kLeftMouseDown, kPress));
    f.advance(700ms);
    EXPECT_TRUE(f.calls.empty());
  }
}

}  // namespace
}  // namespace rz
