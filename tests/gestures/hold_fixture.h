/*
 * Drives a real MouseHoldActivation with a scripted owner. The constructor wires the hold's
 * callbacks to fields that a test may change at any point, and starts the hold; lookups,
 * activations and anticipation changes are recorded in calls. press(), release() and drag() stamp
 * an event with virtual time and hand it to send(), which updates the button and pointer the hold
 * samples before deliver() feeds the stream. Timers run in advance(), so a test feeds its input
 * first and then advances.
 */
#pragma once
// The mouse hold in a scripted session on virtual time: presses fed through
// both taps, the pointer and button read from the fixture, and what the hold
// logs, shows and asks of its owner.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "gestures/MouseHoldActivation.h"
#include "hold_session.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz::test {

using namespace std::chrono_literals;
using platform::Point;

constexpr Point kPress{400, 300};

class RecordingPresentation final : public MouseHoldPresentation {
 public:
  void show(double progress, Point) override { shown.push_back(progress); }
  void hide() override { ++hides; }
  std::vector<double> shown;
  int hides = 0;
};

struct HoldFixture {
  TestWorld world;
  // The world's scheduler under the name the hold tests read its timers by.
  platform::VirtualScheduler* const time = &world.scheduler();
  CapturedDiagnostics diagnostics;
  HoldSession session;
  std::shared_ptr<ScriptedListenTap> tap = session.tail;
  std::shared_ptr<RecordingPresentation> ring = std::make_shared<RecordingPresentation>();
  std::optional<Point> pointer = kPress;
  bool buttonDown = false;
  MouseHoldSource source = MouseHoldSource::mouse;
  // Like duringResolve and duringActivate, this runs inside the hold's callback before it answers,
  // so a change made here falls between the hold's question and its next look at the input.
  std::function<void()> duringLookup;
  std::vector<std::string> calls;  // what the hold asked of its owner
  bool targetValid = true;
  bool activationAccepted = true;
  bool offerTarget = true;
  std::function<void()> duringResolve;
  std::function<void()> duringActivate;
  // Declared last so that it is destroyed first: its callbacks capture this and read the fields
  // above.
  std::unique_ptr<MouseHoldActivation> hold;

  explicit HoldFixture(std::function<bool(uint64_t)> pressIsCurrent = {}) {
    hold = std::make_unique<MouseHoldActivation>(
        world.scheduler(), world.mainThread(), ring,
        [this](const MouseHoldEvent&) {
          calls.push_back("identify");
          if (duringLookup) duringLookup();
          return source;
        },
        [this] { return MouseHoldInputSample{pointer, buttonDown}; }, std::move(pressIsCurrent), tap, session.head);
    hold->resolve = [this](Point) -> std::optional<MouseHoldTarget> {
      calls.push_back("resolve");
      if (duringResolve) duringResolve();
      if (!offerTarget) return std::nullopt;
      return target();
    };
    hold->onAnticipatedHold = [this] { calls.push_back("anticipated"); };
    hold->onAnticipationEnded = [this](bool accepted, const std::string& reason) {
      calls.push_back(std::string("ended ") + (accepted ? "true " : "false ") + reason);
    };
    hold->start();
  }

  MouseHoldTarget target() {
    // The fields are read when the hold asks, not when the target is built, so a test can
    // invalidate a target it has already offered.
    return MouseHoldTarget{[this](Point) { return targetValid; },
                           [this](Point) {
                             calls.push_back("activate");
                             if (duringActivate) duringActivate();
                             return activationAccepted;
                           },
                           [this] { calls.push_back("afterRelease"); }};
  }

  MouseHoldEvent event(uint32_t type, std::optional<Point> at) {
    MouseHoldEvent e;
    e.type = type;
    e.location = at;
    // The hold ages a press from this stamp, so it must come from the same virtual clock as the
    // timers.
    e.timestamp = static_cast<uint64_t>(world.clock().systemUptime().count());
    e.clickState = 1;
    return e;
  }
  // Through the whole stream; a tap notification reaches the hold's own tap.
  void deliver(uint32_t type, const std::optional<MouseHoldEvent>& e) {
    // A fatal failure here leaves only deliver(); the calling test runs on.
    ASSERT_TRUE(tap->callback);
    if (type >= MouseHoldActivation::kTapDisabledByTimeout) {
      tap->callback(type, e);
    } else {
      session.send(type, e);
    }
  }
  void send(const MouseHoldEvent& e) {
    // Button and pointer change before delivery, so a sample taken while the event is handled
    // agrees with it. An event without a location leaves the pointer where it was.
    if (e.type == MouseHoldActivation::kLeftMouseDown) buttonDown = true;
    if (e.type == MouseHoldActivation::kLeftMouseUp) buttonDown = false;
    if (e.location) pointer = e.location;
    deliver(e.type, e);
  }
  void press(Point at = kPress) { send(event(MouseHoldActivation::kLeftMouseDown, at)); }
  void release(Point at = kPress) { send(event(MouseHoldActivation::kLeftMouseUp, at)); }
  void drag(Point at) { send(event(MouseHoldActivation::kLeftMouseDragged, at)); }
  void advance(std::chrono::milliseconds by) {
    // The second settle collects replays that the timers caused.
    session.settle();
    world.advance(by);  // first the presses handed over by the tap thread
    session.settle();
    world.drain();
  }
  std::vector<std::string> lines(const std::string& prefix) { return diagnostics.messages(prefix); }
  std::vector<std::string> ended() { return lines("[MouseHold] phase=ended"); }
};

}  // namespace rz::test
