// The raw trackpad monitor on the simulated multitouch framework: frames go
// through the real process-wide callback on the framework thread; timers run
// on the virtual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "gestures/RawTrackpadMonitor.h"
#include "gestures/trackpad_fixture.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using testing::oneFingerTap;
using testing::Sim;
using testing::TrackpadWorld;
using Lines = std::vector<std::string>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// GoogleTest builds a new object for each test, so every test starts with its own desktop, queues
// and empty stores.
class TrackpadMonitorTest : public ::testing::Test, public TrackpadWorld {};

TEST_F(TrackpadMonitorTest, DoubleTapOverAnEditorIsDeliveredAfterTheDeferral) {
  const auto device = plugTrackpad();
  auto monitor = makeMonitor();
  ASSERT_TRUE(monitor->start());
  // A successful start is not enough for health: a valid frame has to arrive from the device
  // first.
  EXPECT_FALSE(monitor->hasHealthyDevice());

  deliver(device, oneFingerTap(1.0, 1));
  EXPECT_EQ(takeEvents(), (Lines{"transportHealthy slot=1", "firstTap(fingerCount: 1, durationMilliseconds: 100) slot=1 window=7"}));
  EXPECT_TRUE(monitor->hasHealthyDevice());

  // The first tap lifted at 1.1 and this one lands at 1.4, which gives the 300 ms interval
  // expected below. Path 2 differs from path 1, hence the `false` for a reused path.
  deliver(device, oneFingerTap(1.4, 2, 0.52f));
  EXPECT_TRUE(takeEvents().empty());
  // Checks both sides of the 60 ms deferral: nothing at 59 ms, delivery one millisecond later.
  advance(59ms);
  EXPECT_TRUE(takeEvents().empty());
  advance(1ms);
  auto events = takeRawEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].decision, (TrackpadTapDecision::DoubleTap{1, 300, false}));
  ASSERT_TRUE(events[0].context.has_value());
  EXPECT_EQ(events[0].context->quartzPoint, (platform::Point{100, 100}));
  EXPECT_EQ(events[0].context->windowOwnerPID, kEditor);
  EXPECT_EQ(events[0].context->windowNumber, 7);

  // Nothing has taken the lines since `start`, so this is the whole log. Six frames were
  // delivered, yet the first callback and the first contact are logged once each.
  EXPECT_EQ(takeLines(), (Lines{"[TrackpadDevice] event=inventory surfaces=1 trackpads=1",
                                "[TrackpadDevice] event=device_registered slot=1 kind=built_in",
                                "[TrackpadDevice] event=first_callback slot=1",
                                "[TrackpadDevice] event=first_contact slot=1",
                                "[TrackpadDevice] event=double_tap slot=1"}));
  monitor->stop();
}

// Runs three tap pairs, each interrupted inside the 60 ms deferral: by a click with pressure, by
// one with pressure 0, and by a reset. Only the first produces a veto event, only the second still
// yields the double tap, and the third yields nothing.
TEST_F(TrackpadMonitorTest, AClickInTheDeferralVetoesAndAResetDropsSilently) {
  const auto device = plugTrackpad();
  auto monitor = makeMonitor();
  ASSERT_TRUE(monitor->start());
  deliver(device, oneFingerTap(1.0, 1));
  deliver(device, oneFingerTap(1.4, 2));
  // Discards the health and first-tap events, so that what follows can only come from the pending
  // double tap.
  takeEvents();
  advance(30ms);
  monitor->notePrimaryMouseDown(0.01f);  // not above the threshold: nothing
  EXPECT_TRUE(takeEvents().empty());
  monitor->notePrimaryMouseDown(1.0f);
  auto vetoes = takeRawEvents();
  ASSERT_EQ(vetoes.size(), 1u);
  EXPECT_EQ(vetoes[0].decision, (TrackpadTapDecision::RejectedPhysicalClick{1}));
  EXPECT_FALSE(vetoes[0].context.has_value());
  EXPECT_EQ(vetoes[0].deviceSlot, 1u);
  // Only 30 ms of the deferral were left, so waiting 100 ms shows that the veto cancelled the
  // double tap and did not just precede it.
  advance(100ms);
  EXPECT_TRUE(takeEvents().empty());

  // A click with pressure 0 leaves the double tap alone.
  deliver(device, oneFingerTap(3.0, 3));
  // Lands 200 ms after the lift at 3.1, the interval expected in the double tap below.
  deliver(device, oneFingerTap(3.3, 4));
  takeEvents();
  monitor->notePrimaryMouseDown(0.0f);
  advance(60ms);
  EXPECT_EQ(takeEvents(), (Lines{"doubleTap(fingerCount: 1, intervalMilliseconds: 200, reusedPathIdentifier: false) slot=1 window=7"}));

  deliver(device, oneFingerTap(5.0, 5));
  deliver(device, oneFingerTap(5.3, 6));
  takeEvents();
  advance(20ms);
  monitor->resetRecognition();
  advance(100ms);
  EXPECT_TRUE(takeEvents().empty());
  monitor->stop();
}

// A tap is still reported when its surroundings can't be read. The context is then present with
// its optional fields empty, so a consumer has to test each field and not just the context.
TEST_F(TrackpadMonitorTest, ContextWithoutPointerOrWindow) {
  const auto device = plugTrackpad();
  auto monitor = makeMonitor();
  ASSERT_TRUE(monitor->start());
  desktop.pointer().setLocationReadable(false);
  deliver(device, oneFingerTap(1.0, 1));
  auto events = takeRawEvents();
  // The first event is the health report and the second is the tap, which is the one that carries
  // the context.
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[1].context.has_value());
  EXPECT_FALSE(events[1].context->quartzPoint.has_value());
  EXPECT_FALSE(events[1].context->windowNumber.has_value());
  desktop.pointer().setLocationReadable(true);
  // x = 1000 lies beyond the window's right edge at 800, so the point is readable but no owner is
  // found.
  desktop.pointer().setLocation({1000, 100});  // outside every window
  deliver(device, oneFingerTap(2.0, 2));
  events = takeRawEvents();
  // The transport was already reported healthy, so this time the tap's event comes alone.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].context->quartzPoint.has_value());
  EXPECT_FALSE(events[0].context->windowOwnerPID.has_value());
  monitor->stop();
}

struct FrameCase {
  const char* name;
  Sim::Frame frame;
  std::string invalidReason;  // empty: processed
};

// Changes the announced count and leaves the records alone, so that the two can disagree. The
// frame is taken by value, and the caller's copy stays as it was.
Sim::Frame withCount(Sim::Frame f, int32_t count) {
  f.count = count;
  return f;
}
Sim::Frame withoutRecords(Sim::Frame f) {
  f.nullRecords = true;
  return f;
}

// Pins the limits a frame has to meet: 0 to 10 records, a finite timestamp that is not negative,
// finite positions from -0.25 to 1.25 inclusive, and states up to 7. Positions are checked for
// finiteness even in records whose state is otherwise skipped, and one bad record rejects the
// whole frame.
TEST_F(TrackpadMonitorTest, FrameValidation) {
  // The values are path, state, x and y. All ten records share path 1, so the case also shows that
  // repeated paths do not make a frame invalid.
  std::vector<platform::TouchRecord> ten(10, platform::TouchRecord{1, 4, 0.5f, 0.5f});
  std::vector<platform::TouchRecord> eleven(11, platform::TouchRecord{1, 4, 0.5f, 0.5f});
  const std::vector<FrameCase> cases = {
      {"ten records", Sim::raw(1, ten), ""},
      {"eleven records", Sim::raw(1, eleven), "unsupported_touch_count observedTouchCount=11 supportedTouchCountMax=10"},
      {"negative count", withCount(Sim::raw(1, {}), -1),
       "unsupported_touch_count observedTouchCount=-1 supportedTouchCountMax=10"},
      {"timestamp -0.0", Sim::raw(-0.0, {{1, 4, 0.5f, 0.5f}}), ""},
      {"timestamp -1", Sim::raw(-1, {{1, 4, 0.5f, 0.5f}}), "invalid_callback_timestamp"},
      {"timestamp NaN", Sim::raw(std::nan(""), {}), "invalid_callback_timestamp"},
      {"timestamp infinite", Sim::raw(INFINITY, {}), "invalid_callback_timestamp"},
      {"records announced, none given", withoutRecords(Sim::raw(1, {{1, 4, 0.5f, 0.5f}})), "missing_touch_bytes"},
      {"no records, count 0", withoutRecords(Sim::raw(1, {})), ""},
      {"x at 1.25", Sim::raw(1, {{1, 4, 1.25f, 0.5f}}), ""},
      {"y at -0.25", Sim::raw(1, {{1, 4, 0.5f, -0.25f}}), ""},
      {"x at 1.2501", Sim::raw(1, {{1, 4, 1.2501f, 0.5f}}), "normalized_position_out_of_range"},
      {"NaN y in a skipped record", Sim::raw(1, {{1, 1, 0.5f, kNaN}}), "nonfinite_normalized_position"},
      {"infinite x", Sim::raw(1, {{1, 4, -INFINITY, 0.5f}}), "nonfinite_normalized_position"},
      {"state 7 skipped", Sim::raw(1, {{1, 7, 0.5f, 0.5f}}), ""},
      {"state 8", Sim::raw(1, {{1, 8, 0.5f, 0.5f}}), "unsupported_contact_state"},
      {"negative state", Sim::raw(1, {{1, -1, 0.5f, 0.5f}}), "unsupported_contact_state"},
      {"bad second record", Sim::raw(1, {{1, 4, 0.5f, 0.5f}, {2, 9, 0.5f, 0.5f}}), "unsupported_contact_state"},
  };
  for (const auto& c : cases) {
    // `services` grows with each plug and does not shrink, so the ids run 5000, 5001 and so on
    // without a clash. Each case needs its own device, because an invalid frame ends the use of
    // the one it came from.
    const auto trackpad = plugTrackpad(5000 + services.size());
    auto monitor = makeMonitor(false);
    ASSERT_TRUE(monitor->start()) << c.name;
    // Drops the inventory and registration lines, so `lines[0]` is the first line the frame itself
    // causes.
    takeLines();
    takeEvents();
    deliver(trackpad, {c.frame});
    const auto lines = takeLines();
    const auto events = takeEvents();
    // A valid frame may log a first contact or not, depending on its states, so only the first
    // line is fixed. An invalid frame must log exactly one line: its rejection comes before any
    // `first_callback` line.
    if (c.invalidReason.empty()) {
      ASSERT_FALSE(lines.empty()) << c.name;
      EXPECT_EQ(lines[0], "[TrackpadDevice] event=first_callback slot=1") << c.name;
      for (const auto& line : lines) EXPECT_EQ(line.find("device_invalid"), std::string::npos) << c.name;
      EXPECT_EQ(events, (Lines{"transportHealthy slot=1"})) << c.name;
    } else {
      EXPECT_EQ(lines, (Lines{"[TrackpadDevice] event=device_invalid slot=1 reason=" + c.invalidReason})) << c.name;
      EXPECT_EQ(events, (Lines{"transportInvalid(" + c.invalidReason + ") slot=1"})) << c.name;
      EXPECT_FALSE(monitor->hasHealthyDevice());
    }
    // The next case starts another monitor, which would be refused while this one is still
    // running.
    monitor->stop();
    desktop.multitouch().unplug(trackpad);
  }
}

// The stand-in keeps the framework's promise that the record pointer holds
// `count` whole records: a short buffer would be read past its end.
TEST_F(TrackpadMonitorTest, AFrameShorterThanItsCountIsRefusedBeforeItReachesTheMonitor) {
  const auto device = plugTrackpad();
  auto monitor = makeMonitor(false);
  ASSERT_TRUE(monitor->start());
  takeLines();
  // One record announced as two, and three announced as ten. Both counts are within the monitor's
  // own limit of 10, so the monitor could not tell that they are wrong.
  const std::vector<Sim::Frame> shortFrames = {
      withCount(Sim::raw(1, {{1, 4, 0.5f, 0.5f}}), 2),
      withCount(Sim::raw(1, std::vector<platform::TouchRecord>(3)), 10),
  };
  for (const auto& frame : shortFrames) {
    // The check has to hold on both ways in: delivery to a registered device, and a direct call of
    // the callback with a reference.
    EXPECT_THROW(desktop.multitouch().deliver(device, {frame}), std::invalid_argument) << frame.count;
    EXPECT_THROW(desktop.multitouch().deliverWithCallback(desktop.multitouch().reference(device),
                                                          &trackpadContactCallback, {frame}),
                 std::invalid_argument)
        << frame.count;
  }
  desktop.multitouch().waitIdle();
  EXPECT_TRUE(takeLines().empty());
  EXPECT_TRUE(takeEvents().empty());
  // Whole records, more bytes than the count, and no records at all still
  // reach the monitor.
  deliver(device, {withCount(Sim::raw(1, {{1, 4, 0.5f, 0.5f}, {2, 4, 0.5f, 0.5f}}), 1),
                   withCount(Sim::raw(1.01, {}), 2)});
  // The first frame has two records but announces one, which is enough and makes the transport
  // healthy. The second announces two and has none, which the monitor itself rejects.
  EXPECT_EQ(takeEvents(), (Lines{"transportHealthy slot=1", "transportInvalid(missing_touch_bytes) slot=1"}));
  monitor->stop();
}

TEST_F(TrackpadMonitorTest, LiftFlagFollowsTheRecordStates) {
  const auto device = plugTrackpad();
  auto monitor = makeMonitor(false);
  ASSERT_TRUE(monitor->start());
  // Same path twice: only an explicit lift between the taps makes a double tap.
  deliver(device, {Sim::frame(1.0, {{1}}), Sim::frame(1.05, {{1}}), Sim::raw(1.1, {{1, 1, 0.5f, 0.5f}})});
  // The record in state 1 ended the first tap but did not count as a lift. Path 1 coming back at
  // 1.3 is therefore taken as the same contact continuing, and the pair is rejected at once,
  // without a deferral.
  deliver(device, {Sim::frame(1.3, {{1}}), Sim::frame(1.35, {{1}}), Sim::liftFrame(1.4, {{1}})});
  EXPECT_EQ(takeEvents(), (Lines{"transportHealthy slot=1", "firstTap(fingerCount: 1, durationMilliseconds: 100) slot=1 window=7",
                                 "rejectedContactContinuation(fingerCount: 1) slot=1 window=7"}));
  // Here state 5 in the last frame counts as a lift. The same path may then return 200 ms later as
  // a second tap, and the result is marked as reusing the path.
  deliver(device, {Sim::frame(2.0, {{1}}), Sim::frame(2.05, {{1}}), Sim::raw(2.1, {{1, 5, 0.5f, 0.5f}})});
  deliver(device, {Sim::frame(2.3, {{1}}), Sim::frame(2.35, {{1}}), Sim::liftFrame(2.4)});
  advance(60ms);
  EXPECT_EQ(takeEvents(), (Lines{"firstTap(fingerCount: 1, durationMilliseconds: 100) slot=1 window=7",
                                 "doubleTap(fingerCount: 1, intervalMilliseconds: 200, reusedPathIdentifier: true) slot=1 window=7"}));
  monitor->stop();
}

// Health belongs to the transport as a whole. Losing one of two healthy trackpads is logged but
// raises no event, and the invalid event comes only when the last one fails, with that device's
// slot.
TEST_F(TrackpadMonitorTest, OnlyTheLastHealthyTrackpadReportsTheTransportInvalid) {
  const auto first = plugTrackpad(1001);
  const auto second = plugTrackpad(1002, false);
  auto monitor = makeMonitor(false);
  ASSERT_TRUE(monitor->start());
  // An empty lift frame is valid, so it is enough to make a device healthy without starting a tap.
  deliver(first, {Sim::liftFrame(1)});
  deliver(second, {Sim::liftFrame(1)});
  takeEvents();
  takeLines();
  deliver(first, {Sim::raw(2, {{1, 12, 0.5f, 0.5f}})});
  EXPECT_EQ(takeLines(), (Lines{"[TrackpadDevice] event=device_invalid slot=1 reason=unsupported_contact_state"}));
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_TRUE(monitor->hasHealthyDevice());
  deliver(second, {Sim::raw(2, {{1, 4, 2.0f, 0.5f}})});
  EXPECT_EQ(takeEvents(), (Lines{"transportInvalid(normalized_position_out_of_range) slot=2"}));
  EXPECT_FALSE(monitor->hasHealthyDevice());
  monitor->stop();
}

TEST_F(TrackpadMonitorTest, RetiredDeviceFramesAreLoggedOncePerStart) {
  const auto device = plugTrackpad();
  auto monitor = makeMonitor();
  ASSERT_TRUE(monitor->start());
  // Taken while the device is plugged in, so that later frames can name a device the monitor has
  // already dropped.
  const auto reference = desktop.multitouch().reference(device);
  desktop.multitouch().unplug(device);
  // One discovery period, in which the monitor notices the unplugging and retires the device.
  advance(3s);
  takeLines();
  for (int i = 0; i < 3; ++i) {
    // Calls the callback directly, as a late frame would. Six calls in the loop give one line: the
    // three with the old reference share it, and the null references add none.
    desktop.multitouch().deliverWithCallback(reference, &trackpadContactCallback, oneFingerTap(1.0 + i, 1));
    desktop.multitouch().deliverWithCallback(nullptr, &trackpadContactCallback, {Sim::liftFrame(1)});
  }
  desktop.multitouch().waitIdle();
  EXPECT_EQ(takeLines(), (Lines{"[TrackpadDevice] event=ignored reason=retired_device"}));
  monitor->stop();
  // The restart allows the line to be logged once more. The device is still unplugged, so the
  // reference from the earlier run remains a retired one.
  ASSERT_TRUE(monitor->start());
  takeLines();
  desktop.multitouch().deliverWithCallback(reference, &trackpadContactCallback, oneFingerTap(9, 1));
  desktop.multitouch().waitIdle();
  EXPECT_EQ(takeLines(), (Lines{"[TrackpadDevice] event=ignored reason=retired_device"}));
  EXPECT_TRUE(takeEvents().empty());
  monitor->stop();
}

// ---- Lifecycle, journal and lines compared whole.

TEST_F(TrackpadMonitorTest, StartTwiceAndOneMonitorAtATime) {
  plugTrackpad();
  const auto service = std::to_string(services[0]);
  auto monitor = makeMonitor();
  ASSERT_TRUE(monitor->start());
  ASSERT_TRUE(monitor->start());
  EXPECT_EQ(desktop.multitouch().journal(), (Lines{"register " + service, "start " + service + " status=0"}));
  auto other = makeMonitor();
  EXPECT_FALSE(other->start());
  monitor->stop();
  monitor->stop();
  EXPECT_EQ(desktop.multitouch().journal(), (Lines{"register " + service, "start " + service + " status=0",
                                                   "unregister " + service, "stop " + service}));
  EXPECT_TRUE(other->start());
  other->stop();
  auto never = makeMonitor();
  // Stopping a monitor that was not started must not keep it from starting later.
  never->stop();
  EXPECT_TRUE(never->start());
  never->stop();
}

TEST_F(TrackpadMonitorTest, NoFrameworkOrAMissingEntryPointFailsStart) {
  plugTrackpad();
  desktop.multitouch().setAvailable(false);
  auto monitor = makeMonitor();
  // Without the framework there is nothing to retry, so `start` itself fails. A failing device
  // list is treated differently: there `start` succeeds and discovery tries again.
  EXPECT_FALSE(monitor->start());
  desktop.multitouch().setAvailable(true);
  for (const char* symbol : {"MTDeviceCreateList", "MTDeviceGetService", "MTDeviceStart", "MTDeviceStop",
                             "MTRegisterContactFrameCallback", "MTUnregisterContactFrameCallback"}) {
    // A separate framework for each symbol, so that removals neither add up nor touch the
    // desktop's own framework. Each of the six is required: lacking any one, `make` returns null.
    platform::SimulatedMultitouch framework;
    framework.removeEntryPoint(symbol);
    EXPECT_EQ(TrackpadMultitouchAPI::make(framework, desktop.deviceRegistry()), nullptr) << symbol;
  }
  EXPECT_TRUE(takeLines().empty());
  EXPECT_TRUE(desktop.multitouch().journal().empty());
  // The failed monitor does not hold the process's slot.
  auto other = makeMonitor();
  EXPECT_TRUE(other->start());
  other->stop();
}

// Discovery logs changes, not attempts. Start and two periods make three failed listings but one
// line, and an unchanged inventory is silent too. A success in between allows the next failure to
// be logged again.
TEST_F(TrackpadMonitorTest, FailingDiscoveryAndAChangedInventory) {
  plugTrackpad();
  desktop.multitouch().setListFails(true);
  auto monitor = makeMonitor();
  ASSERT_TRUE(monitor->start());
  advance(3s);
  advance(3s);
  EXPECT_EQ(takeLines(), (Lines{"[TrackpadDevice] event=discovery_failed"}));
  desktop.multitouch().setListFails(false);
  advance(3s);
  advance(3s);
  EXPECT_EQ(takeLines(), (Lines{"[TrackpadDevice] event=inventory surfaces=1 trackpads=1",
                                "[TrackpadDevice] event=device_registered slot=1 kind=built_in"}));
  desktop.multitouch().setListFails(true);
  advance(3s);
  desktop.multitouch().setListFails(false);
  plugTrackpad(1002, false);
  advance(3s);
  // The first trackpad is not registered again after the failed listing: it keeps slot 1, and only
  // the new one gets a line, under slot 2.
  EXPECT_EQ(takeLines(), (Lines{"[TrackpadDevice] event=discovery_failed",
                                "[TrackpadDevice] event=inventory surfaces=2 trackpads=2",
                                "[TrackpadDevice] event=device_registered slot=2 kind=external"}));
  monitor->stop();
}

// Every listed entry counts as a surface, but only one with readable properties, a readable id and
// a trackpad usage pair is used. The others are passed over without a line and must not stop
// discovery from reaching the good device, which is last.
TEST_F(TrackpadMonitorTest, MiceAndUnreadableDevicesAreSkipped) {
  plug(testing::mouseProperties(), 2001);
  const auto unreadable = plugTrackpad(2002);
  // `services.back()` is the device just plugged, so each update has to come directly after its
  // own plug.
  desktop.deviceRegistry().update(services.back(), [](auto& entry) { entry.propertiesFail = true; });
  plugTrackpad(2003);
  desktop.deviceRegistry().update(services.back(), [](auto& entry) { entry.entryIDFails = true; });
  plug({{"DeviceUsagePairs", testing::PV::of("mistyped")}, {"Product", testing::PV::of(7)}}, 2004);
  desktop.multitouch().plug({.service = 0});
  desktop.multitouch().addNullListEntry();
  const auto good = plugTrackpad(2005);
  (void)unreadable;
  auto monitor = makeMonitor();
  ASSERT_TRUE(monitor->start());
  // The seven surfaces are the mouse, two trackpads with failing reads, the mistyped device, the
  // one with service 0, the null entry and the good trackpad.
  EXPECT_EQ(takeLines(), (Lines{"[TrackpadDevice] event=inventory surfaces=7 trackpads=1",
                                "[TrackpadDevice] event=device_registered slot=1 kind=built_in"}));
  const auto service = std::to_string(services.back());
  EXPECT_EQ(desktop.multitouch().journal(), (Lines{"register " + service, "start " + service + " status=0"}));
  (void)good;
  monitor->stop();
}

TEST_F(TrackpadMonitorTest, RefusedAndInvalidatedDevicesComeBackUnderTheNextSlot) {
  const auto device = plugTrackpad();
  const auto service = std::to_string(services[0]);
  // Makes the next start of this device return 5. Any framework status other than 0 would not pass
  // as the `status=0` of a good start, and the monitor has to undo its registration.
  desktop.multitouch().queueStartStatus(device, 5);
  auto monitor = makeMonitor();
  ASSERT_TRUE(monitor->start());
  // The callback is registered before the device is started, so a refused start is followed by
  // unregister and stop. `start` on the monitor still returns true, since the next period tries
  // again.
  EXPECT_EQ(desktop.multitouch().journal(), (Lines{"register " + service, "start " + service + " status=5",
                                                   "unregister " + service, "stop " + service}));
  advance(3s);
  EXPECT_EQ(takeLines(), (Lines{"[TrackpadDevice] event=inventory surfaces=1 trackpads=1",
                                "[TrackpadDevice] event=device_start_failed slot=1",
                                "[TrackpadDevice] event=device_registered slot=2 kind=built_in"}));

  deliver(device, oneFingerTap(1.0, 1));
  deliver(device, {Sim::raw(1.2, {{1, 4, kNaN, 0.5f}})});
  advance(3s);
  // A fresh bank: the next tap is a first tap, not the second of a pair.
  deliver(device, oneFingerTap(1.3, 2));
  // Slots are not reused: the refused attempt used up 1, and the invalid frame ended 2. The last
  // tap comes 200 ms after the lift at 1.1, close enough to pair elsewhere in these tests, so a
  // first tap here shows that no state crossed over to slot 3.
  EXPECT_EQ(takeEvents(), (Lines{"transportHealthy slot=2", "firstTap(fingerCount: 1, durationMilliseconds: 100) slot=2 window=7",
                                 "transportInvalid(nonfinite_normalized_position) slot=2", "transportHealthy slot=3",
                                 "firstTap(fingerCount: 1, durationMilliseconds: 100) slot=3 window=7"}));
  EXPECT_EQ(takeLines(), (Lines{"[TrackpadDevice] event=first_callback slot=2", "[TrackpadDevice] event=first_contact slot=2",
                                "[TrackpadDevice] event=device_invalid slot=2 reason=nonfinite_normalized_position",
                                "[TrackpadDevice] event=device_removed slot=2",
                                "[TrackpadDevice] event=device_registered slot=3 kind=built_in",
                                "[TrackpadDevice] event=first_callback slot=3", "[TrackpadDevice] event=first_contact slot=3"}));
  monitor->stop();
}

TEST_F(TrackpadMonitorTest, AVanishedDeviceIsReleasedWithinOnePeriod) {
  const auto device = plugTrackpad();
  const auto service = std::to_string(services[0]);
  auto monitor = makeMonitor();
  ASSERT_TRUE(monitor->start());
  // Removes the entries from `start`, leaving only the release to be compared.
  desktop.multitouch().clearJournal();
  desktop.multitouch().unplug(device);
  // Discovery runs every 3000 ms, so a device that vanishes just after a run is held for up to a
  // full period. Nothing may be released at 2999 ms, and both release steps must follow at 3000.
  advance(2999ms);
  EXPECT_TRUE(desktop.multitouch().journal().empty());
  advance(1ms);
  EXPECT_EQ(desktop.multitouch().journal(), (Lines{"unregister " + service, "stop " + service}));
  EXPECT_EQ(takeLines(), (Lines{"[TrackpadDevice] event=inventory surfaces=1 trackpads=1",
                                "[TrackpadDevice] event=device_registered slot=1 kind=built_in",
                                "[TrackpadDevice] event=inventory surfaces=0 trackpads=0",
                                "[TrackpadDevice] event=device_removed slot=1"}));
  monitor->stop();
}

TEST_F(TrackpadMonitorTest, StoppingFromOnDecisionOnTheFrameworkThread) {
  const auto device = plugTrackpad();
  auto monitor = makeMonitor();
  // The handler is stored in the monitor, so a shared pointer captured in it would form a cycle
  // and keep the monitor alive.
  std::weak_ptr<RawTrackpadMonitor> weak = monitor;
  std::atomic<int> delivered{0};
  // As the coordinator quarantines the transport on an invalid frame.
  monitor->onDecision = [weak, &delivered](const TrackpadTapEvent& event) {
    ++delivered;
    if (event.decision.is<TrackpadTapDecision::TransportInvalid>()) {
      // This runs inside the framework's callback, so a `stop` that waited for that callback to
      // finish would hang here.
      if (auto self = weak.lock()) self->stop();
    }
  };
  ASSERT_TRUE(monitor->start());
  deliver(device, {Sim::liftFrame(1), Sim::raw(2, {{1, 4, kNaN, 0.5f}}), Sim::liftFrame(3)});
  EXPECT_EQ(delivered.load(), 2);  // healthy, then invalid; the third frame reaches nothing
  EXPECT_FALSE(monitor->hasHealthyDevice());
  // Calls the callback directly, past the registration that `stop` has undone, to show that the
  // monitor is no longer reachable that way either.
  desktop.multitouch().deliverWithCallback(desktop.multitouch().reference(device), &trackpadContactCallback,
                                           oneFingerTap(4, 1));
  desktop.multitouch().waitIdle();
  EXPECT_EQ(delivered.load(), 2);
  // Another monitor may take over at once.
  auto next = makeMonitor();
  EXPECT_TRUE(next->start());
  next->stop();
}

// The delay is 250 ms doubled for each attempt after the first, with a ceiling of 30 s. Attempt 7
// gives 250 * 64 = 16000, and attempt 8 would give 32000 and is cut to 30000. Zero and negative
// attempts count as the first, and 1000 checks that a huge attempt does not overflow.
TEST(TrackpadTransportRecovery, RetryDelayTable) {
  const std::vector<std::pair<int64_t, int64_t>> table = {{-3, 250}, {0, 250},    {1, 250},    {2, 500},
                                                          {3, 1000}, {4, 2000},   {5, 4000},   {6, 8000},
                                                          {7, 16000}, {8, 30000}, {9, 30000}, {1000, 30000}};
  for (auto [attempt, delay] : table) {
    EXPECT_EQ(TrackpadTransportRecoveryPolicy::delayMilliseconds(attempt), delay) << attempt;
  }
}

// ---- Real threads.

TEST_F(TrackpadMonitorTest, FramesRacingRefreshClicksResetsAndRestartsDoNotDeadlock) {
  const auto device = plugTrackpad();
  auto monitor = makeMonitor();
  std::weak_ptr<RawTrackpadMonitor> weak = monitor;
  std::atomic<int> reentered{0};
  // Calls back into the monitor from its own handler, which would deadlock if the monitor held a
  // lock it needs again while reporting. The reset goes first and drops a pending double tap, so
  // the click after it has little left to veto.
  monitor->onDecision = [weak, &reentered](const TrackpadTapEvent&) {
    if (auto self = weak.lock()) {
      self->resetRecognition();
      self->notePrimaryMouseDown(1.0f);
      (void)self->hasHealthyDevice();
      ++reentered;
    }
  };
  ASSERT_TRUE(monitor->start());
  std::atomic<bool> done{false};
  std::thread frames([&] {
    double t = 1;
    while (!done) {
      desktop.multitouch().deliver(device, oneFingerTap(t, 1));
      // A valid frame with two contacts and no lift, so the next tap arrives while contacts are
      // still open. It lies between the lift at t + 0.1 and the next start at t + 0.5, which keeps
      // the timestamps rising.
      desktop.multitouch().deliver(device, {Sim::raw(t + 0.2, {{1, 4, 0.5f, 0.5f}, {2, 3, 0.4f, 0.4f}})});
      t += 0.5;
      // Lets the framework catch up on each round, so that frames don't pile up without limit
      // while the other threads work.
      desktop.multitouch().waitIdle();
    }
  });
  std::thread clock([&] {
    // 100 seconds of virtual time, about 33 discovery periods, so refreshes and expiring deferrals
    // run alongside the frames and restarts.
    for (int i = 0; i < 200; ++i) advance(500ms);
  });
  for (int i = 0; i < 200; ++i) {
    // Alternates clicks without and with pressure, to cover both the ignored path and the one that
    // can veto. Every twentieth round also restarts the monitor, ten times in all.
    monitor->notePrimaryMouseDown(i % 2 ? 1.0f : 0.0f);
    monitor->resetRecognition();
    if (i % 20 == 0) {
      monitor->stop();
      monitor->start();
    }
  }
  // The clock thread ends by itself, so it is joined first while frames keep coming. The frame
  // thread runs until `done` is set, and joining it before that would block for good.
  clock.join();
  done = true;
  frames.join();
  monitor->stop();
  // Guards against an empty run: without a single call of the handler, the absence of a deadlock
  // would prove nothing.
  EXPECT_GT(reentered.load(), 0);

  // After stop, frames reach nothing.
  reentered = 0;
  desktop.multitouch().deliverWithCallback(desktop.multitouch().reference(device), &trackpadContactCallback,
                                           oneFingerTap(500, 1));
  desktop.multitouch().waitIdle();
  // Longer than the 60 ms deferral, so a double tap that was still pending would show up here as
  // well.
  advance(100ms);
  EXPECT_EQ(reentered.load(), 0);
}

}  // namespace
}  // namespace rz
