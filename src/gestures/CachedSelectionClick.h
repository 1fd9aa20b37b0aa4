#pragma once
// Holds back a left press that lands exactly where a fresh hover lease was
// issued, so the application under the pointer does not move its caret or
// selection before a press-and-hold can start dictation. The held press is
// handed to the mouse hold; afterwards the whole click is swallowed (the
// hold activated) or the press is replayed, tagged, so the application gets
// an ordinary click. No click is lost or doubled: every held press ends
// replayed or swallowed as a whole.
//
// Thread safety: the tap callback, the device check, the replays and the
// press handler run on the tap thread, a dedicated thread with its own
// executor; `start`, `stop`, `isPending`, `claim`, `finish` and the lease are
// for the main thread. One lock guards all shared state; it is never held
// across the device check, the handler, posting or logging.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gestures/GestureTypes.h"
#include "platform/clock.h"

namespace rz {

// The active tap at the head of the session's stream.
class CachedSelectionTap {
 public:
  // Answers whether the event goes on (false drops it). `event` is none
  // when the event could not be copied, and for the tap's notifications.
  using Callback = std::function<bool(uint32_t type, const std::optional<MouseHoldEvent>& event)>;
  virtual ~CachedSelectionTap() = default;
  // Installs the tap for the types in `mask`; its callbacks run on `runner`
  // (the tap thread), each event waiting for its answer. False when refused.
  virtual bool open(uint64_t mask, platform::TaskRunner& runner, Callback callback) = 0;
  // Posts `event` at the tap's position, ahead of the event being judged.
  virtual void postAhead(const MouseHoldEvent& event) = 0;
  virtual void reenable() = 0;
  virtual void close() = 0;
};

class CachedSelectionClick : public std::enable_shared_from_this<CachedSelectionClick> {
 public:
  struct Lease {
    uint64_t id = 0;
    platform::Point point;  // Quartz
    double issuedAt = 0;    // system uptime, seconds
    int32_t processIdentifier = 0;
    std::optional<MouseHoldTarget> target;
  };
  struct EventSnapshot {
    MouseHoldEvent event;
    std::optional<MouseHoldTarget> target;
  };
  struct Decision {
    bool suppress = false;
    std::vector<MouseHoldEvent> replay;
    std::optional<uint64_t> began;
    std::optional<MouseHoldTarget> target;
    std::string traceID = "none";
    std::string reason = "native_event";
    std::optional<int64_t> holdMilliseconds;
    std::string hover = "hoverReason=not_sampled";
    std::optional<int64_t> leaseAgeMilliseconds;
  };
  using PressHandler = std::function<void(uint64_t id, const EventSnapshot& snapshot)>;

  static constexpr double kLeaseSeconds = 0.15;
  // Retired claims kept at most; the oldest goes first.
  static constexpr std::size_t kRetiredClaimsLimit = 16;
  // Tasks the tap thread holds waiting at most; a tap event that finds the
  // queue full passes untouched.
  static constexpr std::size_t kTapQueueLimit = 256;

  // `isMouse` classifies the device of an eligible press (tap thread).
  // Lease ages, and the device check's time that counts toward them, are read
  // on `clock`, which outlives the click and its tap thread; its log lines
  // are written from `mainThread`, which outlives it too.
  CachedSelectionClick(std::shared_ptr<CachedSelectionTap> tap, std::function<bool(const MouseHoldEvent&)> isMouse,
                       const platform::Clock& clock, platform::TaskRunner& mainThread);
  ~CachedSelectionClick();
  CachedSelectionClick(const CachedSelectionClick&) = delete;
  CachedSelectionClick& operator=(const CachedSelectionClick&) = delete;

  // Starts the tap thread unless it runs and clears a stop in progress;
  // waits until the tap is installed or refused and answers which.
  bool start();
  // Withdraws the lease; the thread keeps serving a cached press to its end.
  void stop();
  bool isPending(uint64_t id) const;
  bool claim(uint64_t id);
  void finish(uint64_t id, bool accepted);

  // Main thread: the lease and the handler, under the lock.
  void setLease(std::optional<Lease> lease);
  std::optional<Lease> lease() const;
  void setPressHandler(PressHandler handler);
  // Whether the physical press with this timestamp is still down and in place.
  bool pressIsCurrent(uint64_t eventTimestamp) const;

  // The state machine for one event (takes the lock itself).
  Decision process(uint32_t type, const std::optional<MouseHoldEvent>& event, bool isMouse, double now,
                   std::optional<uint64_t> expectedLeaseID);
  // The tap's callback (tap thread): whether the event goes on.
  bool handleTap(uint32_t type, const std::optional<MouseHoldEvent>& event);

  // For tests and diagnostics.
  bool isRunning() const;
  int threadsStarted() const;
  // Calls of start() waiting for the tap thread to open its tap (a closing
  // under way holds them back).
  int startsWaiting() const;

 private:
  class Executor;
  void runEventLoop(std::shared_ptr<Executor> executor);
  void clearPress();
  void stopLoopIfIdle();
  void trackPhysicalInput(uint32_t type, const MouseHoldEvent& event);

  std::shared_ptr<CachedSelectionTap> tap_;
  std::function<bool(const MouseHoldEvent&)> isMouse_;
  const platform::Clock& clock_;
  platform::TaskRunner& mainThread_;

  mutable std::mutex lock_;
  std::optional<Lease> lease_;
  std::string traceID_ = "none";
  std::optional<uint64_t> traceDownTime_;
  std::string hoverTrace_ = "hoverReason=not_sampled";
  std::optional<MouseHoldEvent> down_;
  std::optional<MouseHoldEvent> up_;
  std::optional<uint64_t> pressID_;
  struct PhysicalPress {
    uint64_t timestamp;
    platform::Point origin;
  };
  std::optional<PhysicalPress> physicalPress_;
  bool claimed_ = false;
  bool committed_ = false;
  std::deque<uint64_t> retiredClaims_;
  std::shared_ptr<Executor> runLoop_;
  bool tapOpen_ = false;
  bool opening_ = false;
  std::condition_variable opened_;
  bool stopping_ = false;
  bool running_ = false;
  int threadsStarted_ = 0;
  int startsWaiting_ = 0;
  PressHandler pressHandler_;
};

}  // namespace rz
