#pragma once
// Short-lived Accessibility observers of the application that is being
// pasted into or sent to.
//
// - SubmissionApplicationChangeObserver: twelve notifications of the target
//   application while a submission wait runs; counts them and lets the wait
//   sleep until the next one or a short time-out (one waiter at a time).
// - InsertionValueChangeObserver: "AXValueChanged" on the pasted-into field
//   for a short while after a paste; diagnostics only.
//
// Registration and removal may block on the other application, so they run
// as background work (SubmissionAXWork.h); their results come back to the
// main thread before any field changes. Notifications reach the observer
// through a small link object that the registration holds and that holds the
// observer weakly, so a notification queued for an observer that is gone
// does nothing.
//
// Expected use: create, `start` (its token cancels the start), use, `stop`
// exactly once. A registration that completes after `stop` or after the
// start was cancelled is removed at once.
//
// Thread safety: main thread only (construct, call and destroy there).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/DiagnosticEvent.h"
#include "insertion/InsertionDesktop.h"
#include "platform/cancellation.h"
#include "platform/clock.h"

namespace rz {

// "success", "unsupported" (kNotificationUnsupported) or "failed".
std::string registrationWord(int32_t error);

class SubmissionApplicationChangeObserver : public std::enable_shared_from_this<SubmissionApplicationChangeObserver> {
 public:
  // In the order they are registered.
  static const std::vector<std::string>& notifications();

  struct Registration {
    std::optional<platform::ax::Observer> observer;
    AXElement application;
    int32_t create = platform::ax::kSuccess;
    std::vector<std::pair<std::string, int32_t>> results;
  };

  static std::shared_ptr<SubmissionApplicationChangeObserver> make(const InsertionDesktop& desktop,
                                                                   std::string attemptID,
                                                                   std::optional<int32_t> targetPID,
                                                                   std::string phase);

  // Registers the notifications; `done` runs on the main thread when the
  // registration has finished or was abandoned (at once when there is
  // nothing to register).
  void start(platform::CancellationToken token, std::function<void()> done = {});
  // Answers the current generation: at once when it differs from `after`,
  // else after the next notification, `stop`, or `timeoutMilliseconds`
  // (at least 1 ms) on the continuous clock. One waiter at a time.
  void wait(int64_t after, int64_t timeoutMilliseconds, std::function<void(int64_t)> resume);
  void stop();

  int64_t generation() const { return generation_; }
  int64_t notificationCount() const { return notificationCount_; }
  const std::vector<std::string>& registeredNotifications() const { return registeredNotifications_; }
  bool stopped() const { return stopped_; }
  const std::optional<std::string>& observedTraceID() const { return observedTraceID_; }

 private:
  SubmissionApplicationChangeObserver(const InsertionDesktop& desktop, std::string attemptID,
                                      std::optional<int32_t> targetPID, std::string phase);
  void record(const std::string& notification, uint64_t elementIdentity);
  void resumeWaiter();
  void removeRegistration(Registration registration);
  void recordDiagnostic(const std::string& message, DiagnosticLevel level, DiagnosticMetadata metadata) const;

  platform::Accessibility& accessibility_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::string attemptID_;
  std::optional<std::string> observedTraceID_;
  std::optional<int32_t> targetPID_;
  std::string phase_;
  bool stopped_ = false;
  std::optional<AXElement> applicationElement_;
  std::optional<platform::ax::Observer> observer_;
  std::vector<std::string> registeredNotifications_;
  std::function<void(int64_t)> waiter_;
  platform::TimerHandle timeoutTask_;
  int64_t generation_ = 0;
  int64_t notificationCount_ = 0;
};

class InsertionValueChangeObserver : public std::enable_shared_from_this<InsertionValueChangeObserver> {
 public:
  struct Registration {
    AXElement target;
    std::optional<platform::ax::Observer> observer;
    int32_t result = platform::ax::kSuccess;
  };

  static std::shared_ptr<InsertionValueChangeObserver> make(const InsertionDesktop& desktop, std::string attemptID,
                                                            AXElement target);

  // Registers "AXValueChanged" on the target; `done` runs on the main thread
  // when the registration has finished or was abandoned.
  void start(platform::CancellationToken token, std::function<void()> done = {});
  void stop();

  int64_t notificationCount() const { return notificationCount_; }
  bool stopped() const { return stopped_; }

 private:
  InsertionValueChangeObserver(const InsertionDesktop& desktop, std::string attemptID, AXElement target);
  void record(const std::string& notification);
  void removeRegistration(Registration registration);
  void recordDiagnostic(const std::string& message, DiagnosticLevel level, DiagnosticMetadata metadata) const;

  platform::Accessibility& accessibility_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::string attemptID_;
  std::optional<std::string> observedTraceID_;
  AXElement target_;
  std::optional<platform::ax::Observer> observer_;
  int64_t notificationCount_ = 0;
  bool stopped_ = false;
};

}  // namespace rz
