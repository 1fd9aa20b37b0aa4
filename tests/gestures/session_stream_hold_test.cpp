// The mouse hold and its cached selection click on the desktop's session
// stream, as the running helper builds them: what the application under
// the pointer receives (the stream's sink) for each way a held-back press
// ends, which presses a hover lease admits, and what odd input does.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "foundation/captured_diagnostics.h"
#include "gestures/MouseHoldActivation.h"
#include "gestures/MouseHoldSessionTaps.h"
#include "platform/desktop.h"
#include "platform/event_stream.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz::test {
namespace {

using namespace std::chrono_literals;
using platform::Point;
using platform::SessionEvent;
using platform::SessionEventStream;

// The point the default lease is issued for. A press has to land on it: the table below shows that
// 0.1 point away is already too far.
constexpr Point kLease{400, 300};
// The click marks the events it sends itself with this value, which is how arrivals() tells a
// replay from the user's own event.
constexpr int64_t kReplayTag = MouseHoldActivation::kCachedSelectionTag;
// The second tag. Input carrying either tag passes through and leaves the lease in place.
constexpr int64_t kCursorTag = MouseHoldActivation::kCursorClickTag;

// What the application received: type and whether it is a replay.
using Arrival = std::pair<uint32_t, bool>;
using Arrivals = std::vector<Arrival>;
constexpr Arrival down(bool replayed) { return {SessionEvent::kLeftMouseDown, replayed}; }
constexpr Arrival up(bool replayed) { return {SessionEvent::kLeftMouseUp, replayed}; }

// Builds the hold on a simulated stream, with callbacks that record what happens. The member order
// matters: desktop refers into world and stream into desktop, and the sender ids are asked from
// stream, so each has to be initialised after the one it uses.
struct StreamHold {
  CapturedDiagnostics diagnostics;
  TestWorld world;
  platform::SimulatedDesktop& desktop = world.desktop();
  SessionEventStream& stream = desktop.sessionEvents();
  const int64_t mouseID = stream.defaultMouse();
  const int64_t trackpadID = stream.addSender(SessionEventStream::SenderKind::trackpad);
  const int64_t unknownID = stream.addSender(SessionEventStream::SenderKind::unknown);
  // Held by pointer so that a test can destroy the hold while the stream and the desktop live on.
  std::unique_ptr<MouseHoldActivation> hold;
  std::vector<std::string> calls;
  // Read at the moment of activation, so a row can still change the answer after the press was
  // held back.
  bool accept = true;
  bool offerTarget = true;
  // Runs inside the activation, before its answer is returned, which lets a row slip input into
  // that gap.
  std::function<void()> duringActivate;

  StreamHold() {
    // The test's thread plays the main thread; the tap callbacks run on another one.
    world.mainThread().bindToCurrentThread();
    auto inputs = MouseHoldSessionInputs::over(stream, desktop.deviceRegistry(), world.mainThread());
    hold = std::make_unique<MouseHoldActivation>(world.scheduler(), world.mainThread(), nullptr, inputs.identifySource,
                                                 inputs.sampleInput,
                                                 std::function<bool(uint64_t)>{}, inputs.eventTap,
                                                 inputs.selectionTap);
    hold->resolve = [this](Point) -> std::optional<MouseHoldTarget> {
      calls.push_back("resolve");
      if (!offerTarget) return std::nullopt;
      return target();
    };
    hold->onAnticipatedHold = [this] { calls.push_back("anticipated"); };
    hold->onAnticipationEnded = [this](bool accepted, const std::string& reason) {
      calls.push_back(std::string("ended ") + (accepted ? "true " : "false ") + reason);
    };
    // Started after the callbacks are set, so that no press can find them missing.
    hold->start();
  }
  ~StreamHold() {
    // The hold may already be gone, as in the test that resets it while a press is held back.
    if (hold) hold->stop();
    // A press still held back keeps the click's thread until its release.
    if (stream.leftButtonDown()) stream.post(event(SessionEvent::kLeftMouseUp, kLease, mouseID));
    world.drain();
    // The click's thread closes its tap on its way out; the desktop must
    // outlive that.
    waitFor([this] { return stream.tapIDs().empty(); });
  }
  // What the tap thread does on its own happens a little later, in real time.
  static bool waitFor(const std::function<bool()>& done) {
    // The tap thread is not driven by the simulated clock, so this polls in real time. After five
    // seconds it gives false instead of hanging the run.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // The target's functions point back to this object, so it must outlive leases and resolved
  // targets made from it.
  MouseHoldTarget target() {
    return MouseHoldTarget{[](Point) { return true; },
                           [this](Point) {
                             calls.push_back("activate");
                             if (duringActivate) duringActivate();
                             return accept;
                           },
                           {}};
  }
  // The lease's age counts from this call in simulated time, so a later advance() brings it closer
  // to expiry.
  void lease(Point at = kLease) { hold->publishHover(at, 501, target()); }

  SessionEvent event(uint32_t type, Point at, int64_t sender) {
    SessionEvent e;
    e.type = type;
    e.location = at;
    e.clickState = 1;
    e.senderRegistryEntryID = sender;
    return e;
  }
  // Draining after the post runs the main-thread work the event caused, so a test can check the
  // results on its next line.
  void post(SessionEvent e) {
    stream.post(std::move(e));
    world.drain();
  }
  void send(uint32_t type, Point at = kLease) { post(event(type, at, mouseID)); }
  // Moves the simulated clock first, then drains the work that the timers left for the main
  // thread.
  void advance(std::chrono::milliseconds by) {
    world.advance(by);
    world.drain();
  }
  // Returns whatever has arrived even if the wait runs out, so a shortfall shows up as a
  // difference in the caller's comparison.
  Arrivals arrivalsOnceThereAre(std::size_t count) {
    waitFor([&] { return arrivals().size() >= count; });
    return arrivals();
  }
  // Mouse moves are left out, so an empty list means that no click, drag or key got through. A tag
  // other than the replay tag counts as not replayed.
  Arrivals arrivals() {
    Arrivals list;
    for (const auto& e : stream.arrived()) {
      if (e.type == SessionEvent::kMouseMoved) continue;
      list.emplace_back(e.type, e.userData == kReplayTag);
    }
    return list;
  }
  // Needs an open tap: the list of ids is empty once the click's thread and the hold have closed
  // theirs.
  uint64_t headTap() { return stream.tapIDs().front(); }
  std::size_t count(const std::string& prefix) { return diagnostics.messages(prefix).size(); }
};

// Starts each row with an admitted press that the application has not seen, then compares the
// complete list of arrivals. When the hold gives a press up, its replay has to come before the
// event that ended it, or the application would see a release or a drag without a press.
TEST(SessionStreamHold, HowAHeldBackPressEndsAsTheApplicationSeesIt) {
  const struct {
    const char* name;
    std::function<void(StreamHold&)> after;  // what follows the admitted press
    // In the missed-release row the old press is finished with a replayed release before the new
    // press passes, so the application does not get two presses in a row.
    Arrivals expected;
  } rows[] = {
      {"released before the claim",
       [](StreamHold& h) {
         // Well short of the claim, so this is an ordinary click: the press is replayed and the
         // real release follows it untouched.
         h.advance(50ms);
         h.send(SessionEvent::kLeftMouseUp);
       },
       {down(true), up(false)}},
      {"dragged exactly 5 points, then released",
       [](StreamHold& h) {
         // The distance is the square root of 9 + 16, exactly 5, which is still within the limit.
         // The press stays held back and the drag does not arrive; the next row shows that 5.01
         // ends it.
         h.send(SessionEvent::kLeftMouseDragged, {kLease.x + 3, kLease.y + 4});
         h.send(SessionEvent::kLeftMouseUp, {kLease.x + 3, kLease.y + 4});
       },
       {down(true), up(false)}},
      {"dragged 5.01 points",
       [](StreamHold& h) { h.send(SessionEvent::kLeftMouseDragged, {kLease.x + 5.01, kLease.y}); },
       {down(true), {SessionEvent::kLeftMouseDragged, false}}},
      {"a key before the claim",
       [](StreamHold& h) { h.post(h.event(SessionEvent::kKeyDown, kLease, 0)); },
       {down(true), {SessionEvent::kKeyDown, false}}},
      {"a right press before the claim",
       [](StreamHold& h) { h.send(SessionEvent::kRightMouseDown); },
       {down(true), {SessionEvent::kRightMouseDown, false}}},
      {"another left press (the release was missed)",
       [](StreamHold& h) { h.send(SessionEvent::kLeftMouseDown, {10, 10}); },
       {down(true), up(true), down(false)}},
      {"tap disabled before the claim",
       [](StreamHold& h) {
         h.stream.disableTap(h.headTap(), true);
         // The replay is sent from the tap thread, so it has to be waited for before the arrivals
         // are compared.
         h.arrivalsOnceThereAre(1);
         EXPECT_TRUE(h.waitFor([&h] { return h.stream.isTapEnabled(h.headTap()); })) << "enabled again";
       },
       {down(true)}},
      {"claimed and accepted",
       [](StreamHold& h) {
         // Long enough for the hold to claim the press. Since the activation is accepted, the drag
         // and the release that follow are swallowed too, and the application sees nothing of the
         // click.
         h.advance(520ms);
         h.send(SessionEvent::kLeftMouseDragged, {kLease.x + 1, kLease.y});
         h.send(SessionEvent::kLeftMouseUp);
       },
       {}},
      {"claimed and refused, button still down",
       [](StreamHold& h) {
         // Set before the clock moves, because the activation runs during the advance. The refused
         // press is replayed while the button is still down, so the real release can complete it.
         h.accept = false;
         h.advance(520ms);
         h.send(SessionEvent::kLeftMouseUp);
       },
       {down(true), up(false)}},
      {"claimed, released during the activation, refused",
       [](StreamHold& h) {
         h.accept = false;
         // Posts on the stream directly, since post() would start another drain from inside the
         // activation. The real release is swallowed here because the press has not been replayed
         // yet, so both halves of the click have to be replayed afterwards.
         h.duringActivate = [&h] { h.stream.post(h.event(SessionEvent::kLeftMouseUp, kLease, h.mouseID)); };
         h.advance(520ms);
         // Sent from the tap thread at once, not held until the next input.
         h.arrivalsOnceThereAre(2);
       },
       {down(true), up(true)}},
  };
  for (const auto& row : rows) {
    StreamHold h;
    h.lease();
    h.send(SessionEvent::kLeftMouseDown);
    // Shows that the lease admitted the press. Without this check, a press that passed at once
    // could be mistaken for one given back later.
    EXPECT_TRUE(h.arrivals().empty()) << row.name << ": the press was held back";
    row.after(h);
    EXPECT_EQ(h.arrivals(), row.expected) << row.name;
  }
}

// Each row alters the press or the surroundings after the lease is issued, then checks the
// arrival, the lease and the log line.
TEST(SessionStreamHold, WhichPressesALeaseHoldsBack) {
  const struct {
    const char* name;
    std::function<void(StreamHold&, SessionEvent&)> change;
    bool heldBack;
    // Tells how far the checks got. Place, age, modifiers, click count and copying are settled
    // before the device is looked up; a press that AppKit cannot read is turned away after it.
    bool deviceChecked;
    // An untagged press uses the lease up whether or not it is held back. The two tagged rows are
    // the ones that keep it.
    bool leaseKept;
  } rows[] = {
      {"a mouse press at the point in time", [](StreamHold&, SessionEvent&) {}, true, true, false},
      {"0.1 point away", [](StreamHold&, SessionEvent& e) { e.location.x += 0.1; }, false, false, false},
      {"0.151 s after issue", [](StreamHold& h, SessionEvent&) { h.advance(151ms); }, false, false, false},
      {"0.149 s after issue", [](StreamHold& h, SessionEvent&) { h.advance(149ms); }, true, true, false},
      {"0.149 s after issue, the device check taking 2 ms",
       [](StreamHold& h, SessionEvent&) {
         h.advance(149ms);
         // The check's time counts toward the lease's age.
         h.desktop.deviceRegistry().setLookupObserver([&h](uint64_t) { h.world.scheduler().advance(2ms); });
       },
       false, true, false},
      {"with Shift", [](StreamHold&, SessionEvent& e) { e.flags = SessionEvent::kShiftFlag; }, false, false, false},
      {"second click of a double click", [](StreamHold&, SessionEvent& e) { e.clickState = 2; }, false, false, false},
      {"from a trackpad", [](StreamHold& h, SessionEvent& e) { e.senderRegistryEntryID = h.trackpadID; }, false,
       true, false},
      {"from an unknown device", [](StreamHold& h, SessionEvent& e) { e.senderRegistryEntryID = h.unknownID; },
       false, true, false},
      {"from no device", [](StreamHold&, SessionEvent& e) { e.senderRegistryEntryID = 0; }, false, true, false},
      {"after a mouse move", [](StreamHold& h, SessionEvent&) { h.send(SessionEvent::kMouseMoved); }, false, false,
       false},
      {"when AppKit cannot read it", [](StreamHold& h, SessionEvent&) { h.stream.setAppKitConversionFails(true); },
       false, true, false},
      {"when it cannot be copied", [](StreamHold& h, SessionEvent&) { h.stream.setCopiesFail(true); }, false, false,
       false},
      {"carrying user data that is no tag", [](StreamHold&, SessionEvent& e) { e.userData = 0x4B564341; }, true,
       true, false},
      {"tagged as a replay", [](StreamHold&, SessionEvent& e) { e.userData = kReplayTag; }, false, false, true},
      {"tagged as a focus click", [](StreamHold&, SessionEvent& e) { e.userData = kCursorTag; }, false, false, true},
  };
  for (const auto& row : rows) {
    StreamHold h;
    // Issued before the row's change, so that time advanced by the row makes this lease older.
    h.lease();
    auto press = h.event(SessionEvent::kLeftMouseDown, kLease, h.mouseID);
    row.change(h, press);
    const auto tag = press.userData;
    h.post(press);
    EXPECT_EQ(h.arrivals().empty(), row.heldBack) << row.name;
    if (!row.heldBack) {
      ASSERT_EQ(h.stream.arrived().back().type, SessionEvent::kLeftMouseDown) << row.name;
      // The user data is still what the row set, so the press was passed on as it came and not
      // swapped for a tagged replay.
      EXPECT_EQ(h.stream.arrived().back().userData, tag) << row.name << ": passed untouched";
    }
    EXPECT_EQ(h.hold->hoverLease().has_value(), row.leaseKept) << row.name;
    const auto edge = h.diagnostics.messages("[MouseHoldCachedSelection] edge=down");
    // Exactly one line per press, which also makes edge[0] valid below.
    ASSERT_EQ(edge.size(), 1u) << row.name << ": tagged presses are logged too";
    EXPECT_NE(edge[0].find(std::string("action=") + (row.heldBack ? "hidden" : "passed")), std::string::npos)
        << row.name;
    EXPECT_NE(edge[0].find(std::string("hardwareChecked=") + (row.deviceChecked ? "true" : "false")),
              std::string::npos)
        << row.name << ": " << edge[0];
  }
}

TEST(SessionStreamHold, ALeaseReplacedDuringTheDeviceCheckIsUsedUpWithoutHoldingThePress) {
  StreamHold h;
  h.lease();
  std::thread::id checkedOn;
  // The device check runs on the tap thread, outside the click's lock: the
  // coordinator publishes a newer lease just then.
  h.desktop.deviceRegistry().setLookupObserver([&](uint64_t) {
    checkedOn = std::this_thread::get_id();
    // The new lease has the same point and target and a fresh time, so it would admit the press by
    // itself. Only its id differs, which shows that a press is held back just for the lease it was
    // first checked against.
    h.hold->selectionClick().setLease(CachedSelectionClick::Lease{
        999, kLease, h.world.clock().systemUptimeSeconds(), 501, h.target()});
  });
  h.send(SessionEvent::kLeftMouseDown);
  // A default thread id belongs to no thread. This proves that the lookup really happened;
  // otherwise the next comparison would pass without testing anything.
  EXPECT_NE(checkedOn, std::thread::id{});
  EXPECT_NE(checkedOn, std::this_thread::get_id()) << "the tap's callback runs off the main thread";
  // The application gets the original press once, with no replay beside it.
  EXPECT_EQ(h.arrivals(), (Arrivals{down(false)}));
  EXPECT_FALSE(h.hold->hoverLease()) << "the newer lease was used up";
  EXPECT_EQ(h.count("[MouseHoldCachedSelection] phase=armed"), 0u);
}

// Sends the same key with and without a tag, first against a lease and then against a watched
// press.
TEST(SessionStreamHold, TaggedInputKeepsTheLeaseAndTheWatchedPressUntaggedInputEndsThem) {
  StreamHold h;
  h.lease();
  auto tagged = h.event(SessionEvent::kKeyDown, kLease, 0);
  tagged.userData = kCursorTag;
  h.post(tagged);
  EXPECT_TRUE(h.hold->hoverLease());
  h.post(h.event(SessionEvent::kKeyDown, kLease, 0));
  EXPECT_FALSE(h.hold->hoverLease());

  // A native press without a lease, then tagged input while it is watched:
  // the press is still the physical press when the hold looks at 100 ms.
  h.send(SessionEvent::kLeftMouseDown, {200, 200});
  auto focusKey = h.event(SessionEvent::kKeyDown, {200, 200}, 0);
  focusKey.userData = kCursorTag;
  h.post(focusKey);
  // Takes the clock past the look at 100 ms but well short of the claim, so the target has been
  // resolved and the hold announced without being activated.
  h.advance(140ms);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"resolve", "anticipated"}));

  // Untagged modifier change: the press is over.
  h.post(h.event(SessionEvent::kFlagsChanged, {200, 200}, 0));
  // The log names the reason new_press although the input was a modifier change.
  EXPECT_EQ(h.diagnostics.messages("[MouseHold] phase=ended").back(), "[MouseHold] phase=ended reason=new_press");
}

// Without a lease the press reaches the application at once and the hold only watches it. The
// reason logged at the end shows which check stopped it.
TEST(SessionStreamHold, TheNativeRoadOnTheStream) {
  const struct {
    const char* name;
    std::function<void(StreamHold&, SessionEvent&)> change;
    // Lets the same failure happen at two stages: an unreadable pointer ends the hold as
    // pointer_moved while it is watched, but as pointer_unavailable once it is armed.
    std::function<void(StreamHold&)> armed;  // 200 ms after the press
    std::string ended;
  } rows[] = {
      {"a mouse press held", [](StreamHold&, SessionEvent&) {}, [](StreamHold&) {}, "elapsed"},
      {"a trackpad press", [](StreamHold& h, SessionEvent& e) { e.senderRegistryEntryID = h.trackpadID; },
       [](StreamHold&) {}, "fallback_device_trackpad"},
      {"a press from no device", [](StreamHold&, SessionEvent& e) { e.senderRegistryEntryID = 0; },
       [](StreamHold&) {}, "fallback_device_unknown"},
      {"no pointer while watched", [](StreamHold& h, SessionEvent&) { h.desktop.pointer().setLocationReadable(false); },
       [](StreamHold&) {}, "pointer_moved"},
      {"no pointer once armed", [](StreamHold&, SessionEvent&) {},
       [](StreamHold& h) { h.desktop.pointer().setLocationReadable(false); }, "pointer_unavailable"},
  };
  for (const auto& row : rows) {
    StreamHold h;
    auto press = h.event(SessionEvent::kLeftMouseDown, {200, 200}, h.mouseID);
    row.change(h, press);
    h.post(press);
    EXPECT_EQ(h.arrivals(), (Arrivals{down(false)})) << row.name << ": the application got its press";
    h.advance(200ms);
    row.armed(h);
    // Together with the 200 ms above this makes 600 ms, enough for an undisturbed hold to run its
    // full time and end as "elapsed".
    h.advance(400ms);
    EXPECT_EQ(h.diagnostics.messages("[MouseHold] phase=ended").back(), "[MouseHold] phase=ended reason=" + row.ended)
        << row.name;
  }
}

TEST(SessionStreamHold, OddInputNeitherCrashesNorLosesOrDoublesAClick) {
  {
    // Events of types nobody taps, NaN locations, a release stamped before
    // its press, a stale id and repeated disables.
    StreamHold h;
    h.post(h.event(29, kLease, 0));
    // No lease has been published yet, so this press and its release go straight to the
    // application and the odd location must not stop them.
    h.post(h.event(SessionEvent::kLeftMouseDown, {NAN, 10}, h.mouseID));
    auto early = h.event(SessionEvent::kLeftMouseUp, {NAN, 10}, h.mouseID);
    early.timestamp = 1;
    h.post(early);
    h.hold->selectionClick().finish(123456, true);
    h.lease();
    h.send(SessionEvent::kLeftMouseDown);
    // The first disable makes the click give the held-back press up; the second finds nothing held
    // and must not replay it again.
    h.stream.disableTap(h.headTap(), true);
    h.stream.disableTap(h.headTap(), false);
    // Four arrivals: the untapped event, the odd press and release, and the replayed press.
    // Waiting for them keeps the release below from overtaking the replay.
    h.arrivalsOnceThereAre(4);
    h.send(SessionEvent::kLeftMouseUp);
    EXPECT_EQ(h.arrivals(), (Arrivals{{29, false}, down(false), up(false), down(true), up(false)}));
    EXPECT_TRUE(h.waitFor([&h] { return h.stream.isTapEnabled(h.headTap()); }));
  }
  {
    // The hold goes away while a press is held back: the click's thread
    // still gives the application its click.
    StreamHold h;
    h.lease();
    h.send(SessionEvent::kLeftMouseDown);
    // Destroying the hold does not take the held-back press with it: the release sent next still
    // brings out the replay, then passes itself.
    h.hold.reset();
    h.send(SessionEvent::kLeftMouseUp);
    EXPECT_EQ(h.arrivals(), (Arrivals{down(true), up(false)}));
  }
  {
    // Stopped with a press held back: new presses pass, the release
    // replays the press, then the thread ends.
    StreamHold h;
    h.lease();
    h.send(SessionEvent::kLeftMouseDown);
    h.hold->stop();
    h.send(SessionEvent::kLeftMouseUp);
    EXPECT_EQ(h.arrivals(), (Arrivals{down(true), up(false)}));
    // The thread ends in its own time after the release, so both its state and the closing of the
    // taps are waited for.
    EXPECT_TRUE(h.waitFor([&h] { return !h.hold->selectionClick().isRunning(); }));
    EXPECT_TRUE(h.waitFor([&h] { return h.stream.tapIDs().empty(); })) << "both taps are gone";
  }
}

}  // namespace
}  // namespace rz::test
