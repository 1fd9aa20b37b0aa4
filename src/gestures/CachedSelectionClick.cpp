/*
 * Holds back a left press that lands exactly on a leased point, so that it can be claimed before
 * the application sees it. A detached thread opens the event tap and runs its loop; `handleTap`
 * receives each event, `process` decides about it under `lock_`, and the replays and the press
 * handler follow with the lock released. The handler gets the press's id, which is then passed to
 * `claim` and `finish`. A press that is not claimed is replayed to the application when later
 * input ends the wait. `stop` lets a held press run its course before the loop ends.
 */
#include "gestures/CachedSelectionClick.h"

#include <chrono>
#include <cmath>

#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"

namespace rz {

namespace {

constexpr uint32_t kLeftDown = 1, kLeftUp = 2, kRightDown = 3, kMoved = 5, kLeftDragged = 6, kKeyDown = 10,
                   kFlagsChanged = 12, kScroll = 22, kOtherDown = 25;
constexpr uint32_t kDisabledByTimeout = 0xFFFFFFFE, kDisabledByUserInput = 0xFFFFFFFF;
constexpr uint64_t kModifierMask = 0x1E0000;
constexpr int64_t kReplayTag = 0x4B5643414348;  // "KVCACH"
constexpr int64_t kCursorTag = 0x435552534F52;

// Replayed events carry a tag so that, should they come back through the tap, they pass unjudged
// and cannot start or end another press.
bool isTagged(const MouseHoldEvent& event) { return event.userData == kReplayTag || event.userData == kCursorTag; }

double distance(platform::Point a, platform::Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

bool movedBeyondTolerance(platform::Point a, std::optional<platform::Point> b) {
  // An unknown origin counts as moved, and so does a NaN distance, which the plain comparison
  // would take for no movement. The limit itself is tolerated: from (0,0) to (3,4) is 5 and stays,
  // to (3,5) is about 5.8 and has moved.
  if (!b) return true;
  const double d = distance(a, *b);
  return std::isnan(d) || d > 5;
}

void logOnMain(platform::TaskRunner& mainThread, std::string line, DiagnosticLevel level = DiagnosticLevel::notice) {
  // Recording happens on the main thread, so a tap callback does not wait for it.
  mainThread.post([line = std::move(line), level] {
    Diagnostics::shared().record(line, level, {});
  });
}

int64_t microsecondsSince(const platform::Clock& clock, platform::Duration start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock.uptime() - start).count();
}

}  // namespace

// The tap thread's own run loop: runs posted tasks one at a time until told
// to stop. A stop asked for before the loop runs still ends its next run.
class CachedSelectionClick::Executor final : public platform::TaskRunner {
 public:
  // A full queue refuses the task; a tap waiting on it then passes its event.
  void post(std::function<void()> task) override { (void)tryPost(std::move(task)); }
  bool tryPost(std::function<void()> task) {
    {
      std::lock_guard guard(mutex_);
      // The limit covers waiting tasks only; the one being run has already left the queue.
      if (tasks_.size() >= CachedSelectionClick::kTapQueueLimit) return false;
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
  }
  bool runsTasksOnCurrentThread() const override {
    std::lock_guard guard(mutex_);
    return owner_ == std::this_thread::get_id();
  }
  void bindToCurrentThread() {
    std::lock_guard guard(mutex_);
    owner_ = std::this_thread::get_id();
  }
  void runUntilStopped() {
    std::unique_lock guard(mutex_);
    for (;;) {
      wake_.wait(guard, [&] { return stopRequested_ || !tasks_.empty(); });
      // Tasks come before the stop request, so a click queued by `finish` just before a stop is
      // still posted.
      if (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // The mutex is released while the task runs, so the task may itself post or stop the loop
        // without deadlock.
        guard.unlock();
        task();
        guard.lock();
        continue;
      }
      // The request is used up here, which lets the same executor run again when the tap is
      // reopened.
      stopRequested_ = false;
      return;
    }
  }
  void stopLoop() {
    {
      std::lock_guard guard(mutex_);
      stopRequested_ = true;
    }
    wake_.notify_one();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopRequested_ = false;
  std::thread::id owner_;
};

CachedSelectionClick::CachedSelectionClick(std::shared_ptr<CachedSelectionTap> tap,
                                           std::function<bool(const MouseHoldEvent&)> isMouse,
                                           const platform::Clock& clock, platform::TaskRunner& mainThread)
    : tap_(std::move(tap)), isMouse_(std::move(isMouse)), clock_(clock), mainThread_(mainThread) {}

CachedSelectionClick::~CachedSelectionClick() = default;

// ---- Tap thread ---------------------------------------------------------------------

bool CachedSelectionClick::start() {
  // One thread serves any number of starts: the first launches it, and the others wait for its
  // result or return at once when the tap is already open. Clearing `stopping_` also calls off a
  // stop the thread has not finished acting on.
  std::unique_lock guard(lock_);
  stopping_ = false;
  if (!running_) {
    running_ = true;
    // Set before the thread exists; otherwise the wait below could end before the thread had tried
    // to open the tap.
    opening_ = true;
    ++threadsStarted_;
    auto executor = std::make_shared<Executor>();
    // The thread keeps this object alive until its loop ends.
    std::thread([self = shared_from_this(), executor] { self->runEventLoop(executor); }).detach();
  }
  ++startsWaiting_;
  opened_.wait(guard, [&] { return !opening_; });
  --startsWaiting_;
  return tapOpen_;
}

void CachedSelectionClick::runEventLoop(std::shared_ptr<Executor> executor) {
  executor->bindToCurrentThread();
  uint64_t mask = 0;
  for (uint32_t type : {kMoved, kLeftDown, kLeftUp, kLeftDragged, kRightDown, kOtherDown, kKeyDown, kFlagsChanged,
                        kScroll}) {
    // Each event type is a bit position in the mask: type 22 sets bit 22.
    mask |= uint64_t{1} << type;
  }
  // This object owns the tap, so a strong pointer in the tap's callback could keep both alive for
  // good.
  std::weak_ptr<CachedSelectionClick> weak = weak_from_this();
  for (;;) {
    const bool opened = tap_ && tap_->open(mask, *executor,
                                           [weak](uint32_t type, const std::optional<MouseHoldEvent>& event) {
                                             // Once the object is gone, the callback answers true
                                             // and the event passes.
                                             auto self = weak.lock();
                                             return !self || self->handleTap(type, event);
                                           });
    // Written before start() hears of it, so the warning comes ahead of
    // what the hold writes about it.
    if (!opened) {
      logOnMain(mainThread_, "[MouseHoldCachedSelection] phase=start outcome=unavailable", DiagnosticLevel::warning);
    }
    std::unique_lock guard(lock_);
    opening_ = false;
    if (!opened) {
      // After a failed opening the thread ends, and the next `start` launches a new one.
      running_ = false;
      guard.unlock();
      opened_.notify_all();
      return;
    }
    tapOpen_ = true;
    // Published only once the tap is open. A `stop` that came earlier found no loop to wake, but
    // its `stopping_` is seen by the test below.
    runLoop_ = executor;
    opened_.notify_all();
    // Checked again after each wake-up: if a `start` has withdrawn the stop meanwhile, the loop
    // carries on with the tap still open.
    while (!stopping_) {
      guard.unlock();
      executor->runUntilStopped();
      guard.lock();
    }
    tapOpen_ = false;
    runLoop_.reset();
    // Until the tap is closed this thread still owns it: a start() meanwhile
    // waits, and this same thread opens the tap again, so the closing can
    // never take a newer thread's tap with it.
    opening_ = true;
    guard.unlock();
    // Closed without holding `lock_`, so `start` or `stop` may change `stopping_` meanwhile; the
    // test that follows reads the latest wish and either ends the thread or goes round to open the
    // tap again.
    tap_->close();
    guard.lock();
    if (stopping_) {
      opening_ = false;
      running_ = false;
      guard.unlock();
      opened_.notify_all();
      return;
    }
  }
}

void CachedSelectionClick::stop() {
  std::shared_ptr<Executor> loop;
  {
    std::lock_guard guard(lock_);
    // From here on `process` starts no new press, and dropping the lease withdraws the current
    // offer. The call does not wait for the thread to end.
    stopping_ = true;
    lease_.reset();
    if (down_) return;  // served to its end first
    loop = runLoop_;
  }
  if (loop) loop->stopLoop();
}

void CachedSelectionClick::stopLoopIfIdle() {
  // Carries out a stop that was put off for a held press. Callers already hold `lock_`, so it is
  // not taken here. The executor's mutex is taken inside `lock_`; the reverse does not arise,
  // because the executor runs its tasks with its mutex released.
  if (stopping_ && !down_ && runLoop_) runLoop_->stopLoop();
}

bool CachedSelectionClick::isRunning() const {
  std::lock_guard guard(lock_);
  return running_;
}

int CachedSelectionClick::threadsStarted() const {
  std::lock_guard guard(lock_);
  return threadsStarted_;
}

int CachedSelectionClick::startsWaiting() const {
  std::lock_guard guard(lock_);
  return startsWaiting_;
}

// ---- Shared state -------------------------------------------------------------------

void CachedSelectionClick::setLease(std::optional<Lease> lease) {
  std::lock_guard guard(lock_);
  lease_ = std::move(lease);
}

std::optional<CachedSelectionClick::Lease> CachedSelectionClick::lease() const {
  std::lock_guard guard(lock_);
  return lease_;
}

void CachedSelectionClick::setPressHandler(PressHandler handler) {
  std::lock_guard guard(lock_);
  pressHandler_ = std::move(handler);
}

bool CachedSelectionClick::pressIsCurrent(uint64_t eventTimestamp) const {
  std::lock_guard guard(lock_);
  // The timestamp identifies the press. The record covers presses without a lease too, and is gone
  // once the pointer has dragged too far or other input has arrived.
  return !stopping_ && physicalPress_ && physicalPress_->timestamp == eventTimestamp;
}

bool CachedSelectionClick::isPending(uint64_t id) const {
  std::lock_guard guard(lock_);
  // An empty `pressID_` equals no id, so the result is false when no press is held.
  return pressID_ == id && down_ && !claimed_ && !stopping_;
}

bool CachedSelectionClick::claim(uint64_t id) {
  std::lock_guard guard(lock_);
  // Test and claim happen under one lock, so of two competing callers one succeeds. From then on
  // `process` hides drags and the release instead of replaying the press.
  if (pressID_ != id || !down_ || claimed_ || stopping_) return false;
  claimed_ = true;
  return true;
}

void CachedSelectionClick::finish(uint64_t id, bool accepted) {
  std::lock_guard guard(lock_);
  if (pressID_ == id && down_) {
    committed_ = accepted;
    if (accepted) {
      // With the release already seen the press is over. Otherwise it stays held until `process`
      // has hidden the release too, so the application does not receive a release without its
      // press.
      if (up_) clearPress();
    } else if (up_ && runLoop_ && runLoop_->tryPost([tap = std::weak_ptr<CachedSelectionTap>(tap_),
                                                      click = std::vector<MouseHoldEvent>{*down_, *up_}]() mutable {
                 auto target = tap.lock();
                 if (!target) return;
                 for (auto& event : click) {
                   event.userData = kReplayTag;
                   target->postAhead(event);
                 }
               })) {
      // The release was already held back: the application gets the whole
      // click now, from the tap thread, rather than at some later input.
      clearPress();
    } else {
      // Pending again; a release already held back goes out with the press
      // ahead of the next event (also when the tap thread could not take the
      // click now), so the click is never dropped.
      claimed_ = false;
    }
    stopLoopIfIdle();
    return;
  }
  // The id is not the held press. If a newer press displaced it, its end is logged once and
  // forgotten; an unknown id is ignored.
  for (auto it = retiredClaims_.begin(); it != retiredClaims_.end(); ++it) {
    if (*it == id) {
      retiredClaims_.erase(it);
      logOnMain(mainThread_, "[MouseHoldCachedSelection] outcome=abandoned reason=newer_physical_press");
      return;
    }
  }
}

void CachedSelectionClick::clearPress() {
  // Ends the held press only; the lease, the physical press and the retired claims are kept
  // separately and stay as they are.
  down_.reset();
  up_.reset();
  pressID_.reset();
  claimed_ = false;
  committed_ = false;
}

// ---- Judging one event --------------------------------------------------------------

void CachedSelectionClick::trackPhysicalInput(uint32_t type, const MouseHoldEvent& event) {
  switch (type) {
    case kLeftDown:
      if (event.location) {
        physicalPress_ = PhysicalPress{event.timestamp, *event.location};
      } else {
        physicalPress_.reset();
      }
      return;
    case kLeftDragged:
      // Measured from where the press began, not from the previous drag, so many small steps add
      // up.
      if (physicalPress_ && (!event.location || movedBeyondTolerance(*event.location, physicalPress_->origin))) {
        physicalPress_.reset();
      }
      return;
    case kMoved: return;
    // Releases, other buttons, keys, scrolling and the tap's disabled notifications all end the
    // record.
    default: physicalPress_.reset(); return;
  }
}

CachedSelectionClick::Decision CachedSelectionClick::process(uint32_t type,
                                                             const std::optional<MouseHoldEvent>& maybeEvent,
                                                             bool isMouse, double now,
                                                             std::optional<uint64_t> expectedLeaseID) {
  std::lock_guard guard(lock_);
  Decision decision;
  const bool notification = type == kDisabledByTimeout || type == kDisabledByUserInput;
  // A notification carries no event of its own; an event that could not be
  // copied is judged by its type alone.
  MouseHoldEvent event = maybeEvent.value_or(MouseHoldEvent{type, std::nullopt, 0, 0, 0, 0, 0});
  // Returns before any tracking, so a replayed click changes neither the physical press nor the
  // lease.
  if (!notification && maybeEvent && isTagged(event)) {
    stopLoopIfIdle();
    return decision;
  }
  trackPhysicalInput(type, event);
  if (type == kLeftDown && maybeEvent) {
    traceID_ = std::to_string(event.timestamp);
    traceDownTime_ = event.timestamp;
  }
  decision.traceID = traceID_;
  decision.hover = hoverTrace_;
  // The timestamps are unsigned, so an event older than the press would wrap round to a huge
  // duration.
  if (traceDownTime_ && maybeEvent && event.timestamp >= *traceDownTime_) {
    decision.holdMilliseconds = static_cast<int64_t>((event.timestamp - *traceDownTime_) / 1'000'000);
  }
  // A refused press whose release was already held back goes out now.
  if (!claimed_ && down_ && up_) {
    // Press first, then release; both are posted ahead of the event now being judged.
    decision.replay.push_back(*down_);
    decision.replay.push_back(*up_);
    clearPress();
  }
  switch (type) {
    case kLeftDown: {
      if (down_) {
        if (!claimed_) {
          decision.replay.push_back(*down_);
          // The held press saw no release, so one is made up at the same place; the application
          // gets a finished click before the new press.
          MouseHoldEvent release = *down_;
          release.type = kLeftUp;
          decision.replay.push_back(release);
        } else if (!committed_ && pressID_) {
          // The claimant has not reported yet, so its id is kept for `finish` to recognise later.
          // The list is bounded and drops its oldest id first.
          retiredClaims_.push_back(*pressID_);
          if (retiredClaims_.size() > kRetiredClaimsLimit) retiredClaims_.pop_front();
        }
        clearPress();
      }
      // Taken out whatever the outcome, so one lease serves one press at most.
      const auto lease = std::exchange(lease_, std::nullopt);
      if (lease) decision.leaseAgeMilliseconds = static_cast<int64_t>((now - lease->issuedAt) * 1000);
      // The first test that fails names the reason, and the press then passes to the application.
      // The position must equal the leased point exactly; the drag tolerance does not apply here.
      if (stopping_) {
        decision.reason = "observer_stopping";
      } else if (!lease) {
        decision.reason = "no_hover_lease";
      } else if (!maybeEvent || !event.location || event.location->x != lease->point.x ||
                 event.location->y != lease->point.y) {
        decision.reason = "pointer_changed";
      } else if (expectedLeaseID && *expectedLeaseID != lease->id) {
        // `handleTap` checked the device without the lock, so another lease may have been set
        // since; that check must not count for it.
        decision.reason = "lease_replaced";
      } else if (lease->issuedAt > now || now - lease->issuedAt > kLeaseSeconds) {
        // A lease issued later than `now` is refused as well as one that is too old.
        decision.reason = "lease_expired";
      } else if ((event.flags & kModifierMask) != 0) {
        decision.reason = "modifier";
      } else if (event.clickState > 1) {
        decision.reason = "multi_click";
      } else if (!isMouse) {
        decision.reason = "device_not_mouse";
      } else {
        decision.reason = "eligible";
        down_ = event;
        // The lease's id becomes the press's id, the one `claim` and `finish` must present.
        pressID_ = lease->id;
        decision.suppress = true;
        decision.began = lease->id;
        decision.target = lease->target;
      }
      break;
    }
    // A bare move withdraws the lease but leaves a held press alone.
    case kMoved: lease_.reset(); break;
    default:
      if (!down_) {
        lease_.reset();
        break;
      }
      if (type == kLeftDragged) {
        if (claimed_) {
          decision.suppress = true;
        } else if (event.location && !movedBeyondTolerance(*event.location, down_->location)) {
          // Small jitter is hidden and the press stays pending.
          decision.suppress = true;
        } else {
          // The press goes out ahead and this drag passes, so the application sees an ordinary
          // drag from its start.
          decision.replay.push_back(*down_);
          clearPress();
        }
      } else if (type == kLeftUp) {
        if (claimed_) {
          decision.reason = "claimed_release";
          // Kept because `finish` may still refuse the press, and the application is then owed the
          // whole click.
          up_ = event;
          decision.suppress = true;
          if (committed_) clearPress();
        } else {
          decision.reason = "short_click_replay";
          // Only the press is replayed; the release itself passes after it, which completes the
          // click.
          decision.replay.push_back(*down_);
          clearPress();
        }
      } else if (!claimed_) {
        // Any other input, such as a key or a scroll, first sends an unclaimed press out so the
        // order is kept. A claimed press is unaffected.
        decision.replay.push_back(*down_);
        clearPress();
      }
      lease_.reset();
      break;
  }
  stopLoopIfIdle();
  return decision;
}

bool CachedSelectionClick::handleTap(uint32_t type, const std::optional<MouseHoldEvent>& event) {
  // Every duration here is read on the click's own clock: the device check's
  // window counts toward the lease's age, so it must pass in the same time
  // the lease was issued in.
  const auto started = clock_.uptime();
  const double uptime = clock_.systemUptimeSeconds();
  std::optional<uint64_t> expectedLeaseID;
  bool eligible = false;
  {
    std::lock_guard guard(lock_);
    if (lease_) expectedLeaseID = lease_->id;
    // Repeats the tests of `process` in advance, so the device check runs only for presses that
    // could still qualify.
    eligible = !stopping_ && type == kLeftDown && lease_ && event && event->location &&
               event->location->x == lease_->point.x && event->location->y == lease_->point.y &&
               lease_->issuedAt <= uptime && uptime - lease_->issuedAt <= kLeaseSeconds &&
               (event->flags & kModifierMask) == 0 && event->clickState <= 1 && !isTagged(*event);
  }
  const auto windowStart = clock_.uptime();
  // Called with the lock released, so other threads can use this object while the device is
  // examined.
  const bool isMouse = eligible && isMouse_ && isMouse_(*event);
  const int64_t window = microsecondsSince(clock_, windowStart);
  // The time spent on the device check is added to the reading taken at entry: 10.0 s and 2500
  // microseconds give 10.0025 s.
  const Decision decision = process(type, event, isMouse, uptime + static_cast<double>(window) / 1e6, expectedLeaseID);

  for (auto replay : decision.replay) {
    // The tag is put on a copy, just before posting.
    replay.userData = kReplayTag;
    if (tap_) tap_->postAhead(replay);
  }
  if (type == kDisabledByTimeout || type == kDisabledByUserInput) {
    bool open = false;
    {
      std::lock_guard guard(lock_);
      open = tapOpen_;
    }
    // Re-enabled only while the tap counts as open, so a notification during closing does not
    // switch it on again.
    if (open && tap_) tap_->reenable();
  }
  if (decision.began && event) {
    PressHandler handler;
    {
      std::lock_guard guard(lock_);
      // Copied out so that the handler runs without the lock and may itself call `claim` or
      // `finish`.
      handler = pressHandler_;
    }
    if (handler) handler(*decision.began, EventSnapshot{*event, decision.target});
  }
  if (type == kLeftDown || type == kLeftUp) {
    logOnMain(mainThread_, std::string("[MouseHoldCachedSelection] edge=") + (type == kLeftDown ? "down" : "up") +
              " action=" + (decision.suppress ? "hidden" : "passed") +
              " callbackMicroseconds=" + std::to_string(microsecondsSince(clock_, started)) +
              " hardwareChecked=" + (eligible ? "true" : "false") +
              " hardwareMicroseconds=" + std::to_string(eligible ? window : 0) +
              " clickAppQueries=0 clickAXQueries=0");
  }
  // True lets the event through to the application, false hides it.
  return !decision.suppress;
}

}  // namespace rz
