// The key-down observer of the cursor message: its sequences of arming,
// system disables and stops on fake tap primitives, with the counters and the
// once-only log lines, and the same observer on the simulated desktop's taps.
#include "coordination/PreDispatchKeyDownObserver.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/events.h"

namespace rz {
namespace {

using Observer = CursorMessagePreDispatchKeyDownObserver;
using Signal = CursorMessagePreDispatchKeyDownSignal;
using Counters = Observer::ObservationCounters;
using platform::EventSystem;

// One tap the way the system keeps it: enabled or not, and whether it exists.
struct FakeTaps {
  // When set, create answers nothing and changes no other field, so created stays 0 and userInfo
  // stays null.
  bool refuseCreation = false;
  int created = 0;
  int invalidated = 0;
  bool enabled = false;
  bool exists = false;
  // The pointer the observer gave to create. The sequences hand it back to receiveFromTap, a
  // static function that has no other way to find its observer. Invalidating the tap leaves it in
  // place, so events can still be delivered after a stop.
  void* userInfo = nullptr;

  // The callbacks capture this, so the FakeTaps object must keep its address and outlive the
  // observer, whose destructor still calls invalidate. Declare it before the observer.
  Observer::TapOperations operations() {
    Observer::TapOperations ops;
    ops.create = [this](void* info) -> std::optional<Observer::Tap> {
      if (refuseCreation) return std::nullopt;
      ++created;
      exists = true;
      userInfo = info;
      return 77;
    };
    ops.setEnabled = [this](Observer::Tap tap, bool on) {
      // create hands out 77, so a request made with another handle fails here.
      EXPECT_EQ(tap, 77u);
      enabled = on;
    };
    // Both flags are needed: if something enabled the tap after it was invalidated, it would still
    // read as off.
    ops.isEnabled = [this](Observer::Tap) { return exists && enabled; };
    ops.invalidate = [this](Observer::Tap) {
      ++invalidated;
      exists = false;
      enabled = false;
    };
    return ops;
  }
};

enum class Step {
  install,
  begin,
  disarm,
  stop,
  key,
  keyUp,
  timeout,       // the system disables the tap, then notifies
  userInput,     // the same for user input
  staleTimeout,  // a notification while the tap is still enabled
};

struct Sequence {
  const char* name;
  bool refuseCreation;
  std::vector<Step> steps;
  // One entry per install or begin; other steps add none. In the stop row {true, true, false}
  // stands for the install, the first begin, and the begin after the stop.
  std::vector<bool> answers;  // of install and begin, in order
  std::vector<Signal> signals;
  Counters counters;
  std::vector<std::string> logLines;  // "[FieldInput]" lines, in order
  bool readyAtEnd;
};

TEST(PreDispatchKeyDownObserver, SequencesOnFakeTaps) {
  const auto timeoutSignal = Signal::tapDisabled("timeout");
  const auto userInputSignal = Signal::tapDisabled("user_input");
  const auto key = Signal::keyDown();
  // A successful install already counts one disable request, because the tap has to start
  // disabled. In the disarmed row, install makes it 1 and disarm 2; the two notifications that
  // follow raise disabledNotifications and the suppressed count to 2 but request nothing, so the
  // log line still says disableRequests=2. A disable by the system is likewise not counted as a
  // request.
  const std::vector<Sequence> sequences = {
      {"install twice creates one disabled tap", false, {Step::install, Step::install}, {true, true}, {},
       {.disableRequests = 1}, {}, false},
      {"arming before install fails", false, {Step::begin}, {false}, {}, {}, {}, false},
      {"a refused tap leaves nothing to arm", true, {Step::install, Step::begin}, {false, false}, {}, {}, {}, false},
      {"a second begin only re-confirms", false, {Step::install, Step::begin, Step::begin}, {true, true, true}, {},
       {.enableRequests = 1, .disableRequests = 1}, {}, true},
      {"keys pass, other types do nothing", false, {Step::install, Step::begin, Step::key, Step::keyUp, Step::key},
       {true, true}, {key, key}, {.enableRequests = 1, .disableRequests = 1}, {}, true},
      {"timeout while armed is signalled, the next one suppressed",
       false,
       {Step::install, Step::begin, Step::timeout, Step::timeout},
       {true, true},
       {timeoutSignal},
       {.enableRequests = 1, .disableRequests = 1, .disabledNotifications = 2, .suppressedDisabledNotifications = 1},
       {"[FieldInput] keyDownObserver=disabled_by_quartz reason=timeout disableRequests=1 disabledNotifications=1",
        "[FieldInput] keyDownObserver=disabled_notification_ignored alreadyDisarmed=true disableRequests=1"},
       false},
      {"re-arming after user input uses the same tap",
       false,
       {Step::install, Step::begin, Step::userInput, Step::begin, Step::key},
       {true, true, true},
       {userInputSignal, key},
       {.enableRequests = 2, .disableRequests = 1, .disabledNotifications = 1},
       {"[FieldInput] keyDownObserver=disabled_by_quartz reason=user_input disableRequests=1 disabledNotifications=1"},
       true},
      {"stale notifications are counted and logged once",
       false,
       {Step::install, Step::begin, Step::staleTimeout, Step::staleTimeout},
       {true, true},
       {},
       {.enableRequests = 1, .disableRequests = 1, .disabledNotifications = 2, .staleDisabledNotifications = 2},
       {"[FieldInput] keyDownObserver=stale_disabled_notification_ignored liveTapEnabled=true"},
       true},
      {"notifications for a disarmed tap are suppressed",
       false,
       {Step::install, Step::begin, Step::disarm, Step::timeout, Step::userInput},
       {true, true},
       {},
       {.enableRequests = 1, .disableRequests = 2, .disabledNotifications = 2, .suppressedDisabledNotifications = 2},
       {"[FieldInput] keyDownObserver=disabled_notification_ignored alreadyDisarmed=true disableRequests=2"},
       false},
      {"disarm without an observation requests nothing", false, {Step::install, Step::disarm, Step::disarm},
       {true}, {}, {.disableRequests = 1}, {}, false},
      {"stop on an armed observer disables before removing, later events do nothing",
       false,
       {Step::install, Step::begin, Step::stop, Step::key, Step::timeout, Step::begin},
       {true, true, false},
       {},
       {.enableRequests = 1, .disableRequests = 2},
       {},
       false},
  };

  for (const auto& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    test::CapturedDiagnostics diagnostics;
    FakeTaps taps;
    taps.refuseCreation = sequence.refuseCreation;
    std::vector<Signal> signals;
    std::vector<bool> answers;
    // Declared after taps, signals and answers, so it is destroyed first, while the objects its
    // callbacks write to still exist.
    Observer observer(taps.operations(), [&](const Signal& s) { signals.push_back(s); });
    // Events reach the observer the way the tap delivers them: by the user
    // information it was created with.
    auto deliver = [&](uint32_t type) { Observer::receiveFromTap(type, taps.userInfo); };
    for (Step step : sequence.steps) {
      switch (step) {
        case Step::install: answers.push_back(observer.install()); break;
        case Step::begin: answers.push_back(observer.beginObservation()); break;
        case Step::disarm: observer.disarm(); break;
        case Step::stop: observer.stop(); break;
        case Step::key: deliver(EventSystem::kEventTypeKeyDown); break;
        case Step::keyUp: deliver(EventSystem::kEventTypeKeyUp); break;
        case Step::timeout:
          // The flag drops before the notification goes out, so the observer finds the tap really
          // off. That is the one difference from staleTimeout, which delivers the same event type
          // and leaves the flag alone.
          taps.enabled = false;
          deliver(EventSystem::kEventTypeTapDisabledByTimeout);
          break;
        case Step::userInput:
          taps.enabled = false;
          deliver(EventSystem::kEventTypeTapDisabledByUserInput);
          break;
        case Step::staleTimeout: deliver(EventSystem::kEventTypeTapDisabledByTimeout); break;
      }
    }
    EXPECT_EQ(answers, sequence.answers);
    EXPECT_EQ(signals, sequence.signals);
    EXPECT_EQ(observer.counters(), sequence.counters);
    EXPECT_EQ(diagnostics.messages("[FieldInput]"), sequence.logLines);
    EXPECT_EQ(observer.isReady(), sequence.readyAtEnd);
    // A repeated install or a re-arming must reuse the tap; the refused row ends with 0.
    EXPECT_LE(taps.created, 1);
  }
}

TEST(PreDispatchKeyDownObserver, StopRemovesTheTapOnceAndTheDestructorStops) {
  FakeTaps taps;
  {
    // The owner's callback is empty, which is enough here because this test delivers no events.
    Observer observer(taps.operations(), {});
    ASSERT_TRUE(observer.install());
    ASSERT_TRUE(observer.beginObservation());
    observer.stop();
    // The repeated stop must find nothing left to remove, so invalidated stays at 1.
    observer.stop();
    EXPECT_EQ(taps.invalidated, 1);
    EXPECT_FALSE(observer.isInstalled());
  }
  // Lives outside the inner block so that its count can be read after the observer's destructor
  // has run.
  FakeTaps second;
  {
    Observer observer(second.operations(), {});
    ASSERT_TRUE(observer.install());
  }
  EXPECT_EQ(second.invalidated, 1) << "a destroyed observer leaves no tap behind";
}

TEST(PreDispatchKeyDownObserver, OnTheDesktopsTaps) {
  test::CapturedDiagnostics diagnostics;
  platform::SimulatedDesktop desktop;
  auto& events = desktop.events();

  // Creation fails for the first observer alone; the switch is turned back before the second one
  // installs.
  events.setObservingTapCreationFails(true);
  Observer refused(Observer::TapOperations::live(events), {});
  EXPECT_FALSE(refused.install());
  events.setObservingTapCreationFails(false);

  std::vector<Signal> signals;
  Observer observer(Observer::TapOperations::live(events), [&](const Signal& s) { signals.push_back(s); });
  ASSERT_TRUE(observer.install());
  events.post(platform::InputEvent::key(0, true, {}, "a"));
  EXPECT_TRUE(signals.empty()) << "the tap is created disabled";

  ASSERT_TRUE(observer.beginObservation());
  events.post(platform::InputEvent::key(0, true, {}, "a"));
  events.post(platform::InputEvent::key(0, false, {}, "a"));
  events.post(platform::InputEvent::mouse(platform::InputEvent::Type::leftMouseDown, {10, 10}));
  // Three events were posted since arming: a key-down, its key-up and a mouse press. One signal is
  // expected, and the earlier key-down, posted before arming, must not turn up late.
  EXPECT_EQ(signals, std::vector<Signal>{Signal::keyDown()}) << "key-down only, once";

  ASSERT_TRUE(observer.tap());
  // Copied out now, because the handle is still needed after stop to query the tap and to send it
  // a late notification.
  const uint64_t tap = *observer.tap();

  // With the tap still enabled this notification is stale, so the count stays at 1. The next call
  // really disables the tap and brings the second signal.
  events.disableObservingTapBySystem(tap, /*byTimeout=*/false, /*stillEnabled=*/true);
  EXPECT_EQ(signals.size(), 1u) << "a stale notification never reaches the owner";
  events.disableObservingTapBySystem(tap, /*byTimeout=*/true);
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals.back(), Signal::tapDisabled("timeout"));
  events.post(platform::InputEvent::key(0, true, {}, "a"));
  EXPECT_EQ(signals.size(), 2u) << "a disabled tap sees nothing";

  // Arming again after the system's disable gives stop an armed tap to switch off.
  EXPECT_TRUE(observer.beginObservation());
  observer.stop();
  EXPECT_FALSE(events.isObservingTapEnabled(tap));
  events.post(platform::InputEvent::key(0, true, {}, "a"));
  events.disableObservingTapBySystem(tap, true);
  EXPECT_EQ(signals.size(), 2u) << "nothing reaches a stopped observer";
  // Two successful begins give 2 enable requests. The disable requests are one from install and
  // one from stop; neither system notification adds to them.
  EXPECT_EQ(observer.counters().enableRequests, 2);
  EXPECT_EQ(observer.counters().disableRequests, 2);
}

}  // namespace
}  // namespace rz
