// The cached selection click: which presses it holds back, what the
// application receives for each way a held press ends, and its tap thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "gestures/CachedSelectionClick.h"
#include "hold_fixture.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using platform::Point;
using test::Arrived;
using test::HoldFixture;
using test::kPress;

constexpr uint32_t kDown = 1, kUp = 2, kMoved = 5, kDragged = 6, kKey = 10;

// A lease at the press point, then the press: held back and handed to the hold.
void cachedPress(HoldFixture& f) {
  f.hold->publishHover(kPress, 42, f.target());
  f.press();
  f.advance(1ms);
}

TEST(CachedSelectionClick, WhatTheApplicationReceives) {
  struct Row {
    const char* name;
    std::function<void(HoldFixture&)> script;
    std::vector<Arrived> app;
    int activations;
  };
  const std::vector<Row> rows = {
      {"released before a claim", [](HoldFixture& f) { f.advance(100ms); f.release(); },
       {{kDown, true}, {kUp, false}}, 0},
      {"dragged away before a claim", [](HoldFixture& f) { f.drag({kPress.x + 6, kPress.y}); },
       {{kDown, true}, {kDragged, false}}, 0},
      {"a drag of exactly 5 points is held back", [](HoldFixture& f) { f.drag({kPress.x + 3, kPress.y + 4}); f.release(); },
       {{kDown, true}, {kUp, false}}, 0},
      {"a key before a claim", [](HoldFixture& f) { f.deliver(kKey, f.event(kKey, std::nullopt)); },
       {{kDown, true}, {kKey, false}}, 0},
      {"another press, the release missed", [](HoldFixture& f) { f.press(); },
       {{kDown, true}, {kUp, true}, {kDown, false}}, 0},
      {"claimed and accepted", [](HoldFixture& f) { f.advance(520ms); f.drag({kPress.x + 30, kPress.y}); f.release(); },
       {}, 1},
      {"claimed and refused, then released",
       [](HoldFixture& f) {
         f.activationAccepted = false;
         f.advance(520ms);
         EXPECT_TRUE(f.session.app.empty());
         f.release();
       },
       {{kDown, true}, {kUp, false}}, 1},
      {"refused after the release was held back while the hold stops: still replayed",
       [](HoldFixture& f) {
         f.activationAccepted = false;
         f.duringActivate = [&f] {
           f.release();
           f.hold->stop();
         };
         f.advance(520ms);
       },
       {{kDown, true}, {kUp, true}}, 1},
      {"refused after the release was held back: replayed at once",
       [](HoldFixture& f) {
         f.activationAccepted = false;
         f.duringActivate = [&f] { f.release(); };
         f.advance(520ms);
       },
       {{kDown, true}, {kUp, true}}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HoldFixture f;
    cachedPress(f);
    EXPECT_TRUE(f.session.app.empty());  // the press was held back
    EXPECT_EQ(f.lines("[MouseHoldCachedSelection] phase=armed"),
              (std::vector<std::string>{"[MouseHoldCachedSelection] phase=armed source=existing_hover clickAXQueries=0"}));
    row.script(f);
    f.advance(1ms);
    EXPECT_EQ(f.session.app, row.app);
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "activate"), row.activations);
  }
}

TEST(CachedSelectionClick, ARefusedClickOutlastsABackedUpTapThread) {
  // The hold refuses after the release was held back, while the tap thread
  // is busy and its queue full: the click cannot go out at once, so it goes
  // out ahead of the next event instead of being lost.
  HoldFixture f;
  cachedPress(f);
  auto gate = std::make_shared<std::promise<void>>();
  auto drained = std::make_shared<std::promise<void>>();
  f.activationAccepted = false;
  f.duringActivate = [&] {
    f.release();
    auto opened = gate->get_future().share();
    auto busy = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(f.session.head->runOnTapThread([opened, busy] {
      busy->set_value();
      opened.wait();
    }));
    busy->get_future().wait();  // taken off the queue: what follows fills it
    for (std::size_t i = 0; i + 1 < CachedSelectionClick::kTapQueueLimit; ++i) {
      f.session.head->runOnTapThread([] {});
    }
    f.session.head->runOnTapThread([drained] { drained->set_value(); });
    // After the refusal, on the main thread: let the tap thread go on.
    f.world.mainThread().post([gate, drained] {
      gate->set_value();
      drained->get_future().wait();
    });
  };
  f.advance(520ms);
  EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "activate"), 1);
  EXPECT_TRUE(f.session.app.empty());
  f.deliver(kMoved, f.event(kMoved, Point{kPress.x + 40, kPress.y}));
  f.advance(1ms);
  EXPECT_EQ(f.session.app, (std::vector<Arrived>{{kDown, true}, {kUp, true}, {kMoved, false}}));
}

TEST(CachedSelectionClick, Admission) {
  struct Row {
    const char* name;
    std::function<void(MouseHoldEvent&, double& now, bool& isMouse, std::optional<uint64_t>& expected,
                       CachedSelectionClick&)>
        change;
    std::string reason;
  };
  const auto none = [](MouseHoldEvent&, double&, bool&, std::optional<uint64_t>&, CachedSelectionClick&) {};
  const std::vector<Row> rows = {
      {"eligible", none, "eligible"},
      {"0.15 s after issue", [](auto&, double& now, auto&, auto&, auto&) { now = 0.15; }, "eligible"},
      {"0.151 s after issue", [](auto&, double& now, auto&, auto&, auto&) { now = 0.151; }, "lease_expired"},
      {"before issue", [](auto&, double& now, auto&, auto&, auto&) { now = -0.01; }, "lease_expired"},
      {"0.1 point away", [](MouseHoldEvent& e, auto&, auto&, auto&, auto&) { e.location = Point{kPress.x + 0.1, kPress.y}; },
       "pointer_changed"},
      {"NaN location", [](MouseHoldEvent& e, auto&, auto&, auto&, auto&) { e.location = Point{NAN, kPress.y}; },
       "pointer_changed"},
      {"shift", [](MouseHoldEvent& e, auto&, auto&, auto&, auto&) { e.flags = 0x20000; }, "modifier"},
      {"double click", [](MouseHoldEvent& e, auto&, auto&, auto&, auto&) { e.clickState = 2; }, "multi_click"},
      {"trackpad", [](auto&, auto&, bool& isMouse, auto&, auto&) { isMouse = false; }, "device_not_mouse"},
      {"lease replaced during the check", [](auto&, auto&, auto&, std::optional<uint64_t>& id, auto&) { id = 6; },
       "lease_replaced"},
      {"no lease", [](auto&, auto&, auto&, auto&, CachedSelectionClick& c) { c.setLease(std::nullopt); },
       "no_hover_lease"},
      {"moved after issue",
       [](auto&, auto&, auto&, auto&, CachedSelectionClick& c) { c.process(kMoved, MouseHoldEvent{kMoved, kPress}, false, 0, {}); },
       "no_hover_lease"},
      {"stopping", [](auto&, auto&, auto&, auto&, CachedSelectionClick& c) { c.stop(); }, "observer_stopping"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto click = std::make_shared<CachedSelectionClick>(nullptr, nullptr, platform::systemClock(),
                                                    platform::MainLoop::shared());
    click->setLease(CachedSelectionClick::Lease{7, kPress, 0.0, 42, MouseHoldTarget{}});
    MouseHoldEvent press{kDown, kPress, 5'000'000'000, 0, 1, 0, 0};
    double now = 0.05;
    bool isMouse = true;
    std::optional<uint64_t> expected = 7;
    row.change(press, now, isMouse, expected, *click);
    const auto decision = click->process(kDown, press, isMouse, now, expected);
    EXPECT_EQ(decision.reason, row.reason);
    EXPECT_EQ(decision.suppress, row.reason == "eligible");
    EXPECT_EQ(decision.began.has_value(), row.reason == "eligible");
    EXPECT_TRUE(decision.replay.empty());
    EXPECT_FALSE(click->lease());  // a lease admits one press at most
    EXPECT_EQ(click->isPending(7), row.reason == "eligible");
  }
}

TEST(CachedSelectionClick, TagsLeaseAndPhysicalPress) {
  auto click = std::make_shared<CachedSelectionClick>(nullptr, nullptr, platform::systemClock(),
                                                    platform::MainLoop::shared());
  const CachedSelectionClick::Lease lease{7, kPress, 10.0, 42, MouseHoldTarget{}};
  click->setLease(lease);
  click->process(kDown, MouseHoldEvent{kDown, Point{1, 1}, 900, 0, 1, 0, 0}, true, 10, {});  // no lease then
  click->setLease(lease);
  EXPECT_TRUE(click->pressIsCurrent(900));
  // Tagged events change nothing, whatever they are.
  for (int64_t tag : {MouseHoldActivation::kCachedSelectionTag, MouseHoldActivation::kCursorClickTag}) {
    for (uint32_t type : {kDown, kUp, kKey, kMoved}) {
      const auto decision = click->process(type, MouseHoldEvent{type, kPress, 1000, 0, 1, tag, 0}, true, 10, 7);
      EXPECT_FALSE(decision.suppress);
      EXPECT_EQ(decision.reason, "native_event");
    }
  }
  EXPECT_TRUE(click->lease());
  EXPECT_TRUE(click->pressIsCurrent(900));
  // A drag within 5 points keeps the physical press; the first untagged event ends the lease.
  click->process(kDragged, MouseHoldEvent{kDragged, Point{4, 4}, 950, 0, 1, 0, 0}, false, 10, {});
  EXPECT_TRUE(click->pressIsCurrent(900));
  EXPECT_FALSE(click->lease());
  const auto held = click->process(kDragged, MouseHoldEvent{kDragged, Point{7, 1}, 960, 0, 1, 0, 0}, false, 10, {});
  EXPECT_FALSE(click->pressIsCurrent(900));
  EXPECT_EQ(held.holdMilliseconds, std::optional<int64_t>{0});
  // A timestamp before the last press gives no hold time; stale ids change nothing.
  const auto older = click->process(kUp, MouseHoldEvent{kUp, Point{7, 1}, 100, 0, 1, 0, 0}, false, 10, {});
  EXPECT_EQ(older.holdMilliseconds, std::nullopt);
  click->finish(12345, false);
  EXPECT_FALSE(click->claim(12345));
  // A copy that failed passes untouched and caches nothing.
  click->setLease(lease);
  const auto failed = click->process(kDown, std::nullopt, true, 10.01, 7);
  EXPECT_FALSE(failed.suppress);
  EXPECT_FALSE(click->isPending(7));
}

TEST(CachedSelectionClick, RetiredClaimsAreBounded) {
  test::CapturedDiagnostics diagnostics;
  auto click = std::make_shared<CachedSelectionClick>(nullptr, nullptr, platform::systemClock(),
                                                    platform::MainLoop::shared());
  // Eighteen claimed presses, each pushed out by the next physical press.
  for (uint64_t id = 1; id <= 18; ++id) {
    click->setLease(CachedSelectionClick::Lease{id, kPress, 10.0, 0, MouseHoldTarget{}});
    click->process(kDown, MouseHoldEvent{kDown, kPress, id * 1000, 0, 1, 0, 0}, true, 10.01, id);
    ASSERT_TRUE(click->claim(id));
  }
  click->process(kDown, MouseHoldEvent{kDown, Point{0, 0}, 99'000, 0, 1, 0, 0}, true, 10.01, {});
  // The two oldest were dropped: finishing them does nothing; the others log once each.
  const std::string abandoned = "[MouseHoldCachedSelection] outcome=abandoned reason=newer_physical_press";
  click->finish(1, false);
  click->finish(2, false);
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_TRUE(diagnostics.messages(abandoned).empty());
  click->finish(18, false);
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(diagnostics.messages(abandoned).size(), 1u);
  for (uint64_t id = 1; id <= 18; ++id) click->finish(id, false);
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(diagnostics.messages(abandoned).size(), 16u);
  EXPECT_FALSE(click->isPending(18));
}

TEST(CachedSelectionClick, TapThread) {
  HoldFixture f;
  std::thread::id checkedOn;
  f.duringLookup = [&] { checkedOn = std::this_thread::get_id(); };
  EXPECT_EQ(f.session.head->opens, 1);
  f.hold->selectionClick().start();
  f.hold->selectionClick().start();
  EXPECT_EQ(f.hold->selectionClick().threadsStarted(), 1);

  // A press held back: the device check ran off the main thread.
  cachedPress(f);
  EXPECT_NE(checkedOn, std::thread::id{});
  EXPECT_NE(checkedOn, std::this_thread::get_id());

  // A disable replays the press and re-enables the tap.
  f.session.head->deliver(0xFFFFFFFE, std::nullopt);
  f.session.settle();
  EXPECT_EQ(f.session.head->reenables, 1);
  EXPECT_EQ(f.session.app, (std::vector<Arrived>{{kDown, true}}));

  // Stop with a press cached: later presses pass, the press is served to its
  // end, and only then does the thread finish. Starting again in between
  // keeps the same thread.
  f.release();
  f.session.app.clear();
  f.hold->publishHover(kPress, 42, f.target());
  f.press();
  f.advance(1ms);
  ASSERT_TRUE(f.session.app.empty());
  f.hold->selectionClick().stop();
  EXPECT_TRUE(f.hold->selectionClick().isRunning());
  f.hold->selectionClick().start();
  f.hold->selectionClick().stop();
  EXPECT_EQ(f.hold->selectionClick().threadsStarted(), 1);
  EXPECT_FALSE(f.hold->selectionClick().claim(2));
  f.release();
  EXPECT_EQ(f.session.app, (std::vector<Arrived>{{kDown, true}, {kUp, false}}));
  for (int i = 0; i < 500 && f.hold->selectionClick().isRunning(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(f.hold->selectionClick().isRunning());
  EXPECT_EQ(f.session.head->closes, 1);
}

// An active tap whose removal takes a while, as the system's may: each
// closing waits at a gate the test opens.
class SlowClosingTap final : public CachedSelectionTap {
 public:
  bool open(uint64_t, platform::TaskRunner&, Callback) override {
    std::lock_guard guard(mutex_);
    open_ = true;
    ++opens_;
    return true;
  }
  void postAhead(const MouseHoldEvent&) override {}
  void reenable() override {}
  void close() override {
    std::unique_lock guard(mutex_);
    closing_ = true;
    changed_.notify_all();
    changed_.wait(guard, [&] { return gateOpen_; });
    open_ = false;
    closing_ = false;
  }
  void waitUntilClosing() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return closing_; });
  }
  void openGate() {
    std::lock_guard guard(mutex_);
    gateOpen_ = true;
    changed_.notify_all();
  }
  bool isOpen() {
    std::lock_guard guard(mutex_);
    return open_;
  }
  int opens() {
    std::lock_guard guard(mutex_);
    return opens_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool closing_ = false;
  bool gateOpen_ = false;
  int opens_ = 0;
};

TEST(CachedSelectionClick, AStartWhileTheTapIsClosingEndsWithTheTapOpen) {
  auto tap = std::make_shared<SlowClosingTap>();
  auto click = std::make_shared<CachedSelectionClick>(tap, nullptr, platform::systemClock(),
                                                    platform::MainLoop::shared());
  ASSERT_TRUE(click->start());
  click->stop();
  tap->waitUntilClosing();

  std::atomic<int> started{-1};
  std::thread starter([&] { started = click->start() ? 1 : 0; });
  for (int i = 0; i < 5000 && click->startsWaiting() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(click->startsWaiting(), 1) << "start() did not wait for the closing";
  EXPECT_EQ(started, -1);

  tap->openGate();
  starter.join();
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(tap->isOpen()) << "the earlier closing took the new tap with it";
  EXPECT_EQ(tap->opens(), 2);
  EXPECT_TRUE(click->isRunning());
  // The thread that closed the tap opened it again.
  EXPECT_EQ(click->threadsStarted(), 1);
  EXPECT_EQ(click->startsWaiting(), 0);

  click->stop();
  for (int i = 0; i < 5000 && click->isRunning(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(click->isRunning());
  EXPECT_FALSE(tap->isOpen());
}

TEST(CachedSelectionClick, HoldOnTheCachedRoad) {
  {  // Accepted: the lease's target activates; an application switch does not cancel it.
    HoldFixture f;
    cachedPress(f);
    f.hold->invalidateContext(true);
    f.hold->invalidateContext(false);
    f.advance(520ms);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"identify", "anticipated", "activate", "ended true activation_decided"}));
    f.release();
    EXPECT_TRUE(f.session.app.empty());
  }
  {  // A failed claim counts as refused and never reaches the lease's target.
    HoldFixture f;
    cachedPress(f);
    ASSERT_TRUE(f.hold->selectionClick().claim(1));
    f.advance(520ms);
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "activate"), 0);
    EXPECT_EQ(f.lines("[MouseHold] phase=completed"),
              (std::vector<std::string>{"[MouseHold] phase=completed activationAccepted=false"}));
    // Whoever claimed it refuses it after the release: the whole click goes out at once.
    f.release();
    f.hold->selectionClick().finish(1, false);
    f.advance(1ms);
    EXPECT_EQ(f.session.app, (std::vector<Arrived>{{kDown, true}, {kUp, true}}));
  }
  {  // A press handed over before stop() and handled after start() is refused and replayed on release.
    HoldFixture f;
    f.hold->publishHover(kPress, 42, f.target());
    f.press();
    f.session.settle();
    f.hold->stop();
    f.hold->start();
    f.advance(600ms);
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "activate"), 0);
    EXPECT_TRUE(f.lines("[MouseHoldCachedSelection] phase=armed").empty());
    f.release();
    EXPECT_EQ(f.session.app, (std::vector<Arrived>{{kDown, true}, {kUp, false}}));
  }
}

}  // namespace
}  // namespace rz
