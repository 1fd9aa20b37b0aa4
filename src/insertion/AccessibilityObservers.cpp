/*
 * Registers for accessibility notifications around an insertion or submission, logs what arrives
 * and takes the registrations down again. One observer covers a whole application and lets a
 * caller wait for the next signal; the other only counts value changes of a single element. In
 * both, start() hands the registration to SubmissionAXWork, and its completion either adopts the
 * result or undoes it if the observer has stopped meanwhile. Notifications are posted to the main
 * thread runner before they touch observer state. start(), wait() and stop() belong on the main
 * thread, and stop() must be called to release an adopted registration.
 */
#include "insertion/AccessibilityObservers.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "foundation/Diagnostics.h"
#include "insertion/SubmissionAXWork.h"
#include "platform/main_loop.h"
#include "reporting/SendTraces.h"

namespace rz {

namespace ax = platform::ax;

namespace {

// A desktop without send traces yields no ID, which log() then writes as "none".
std::optional<std::string> traceIDFor(const InsertionDesktop& desktop, const std::string& attemptID) {
  return desktop.sendTraces ? desktop.sendTraces->sendTraceID(attemptID) : std::nullopt;
}

// Widened to 64 bits first, because the absolute value of the smallest int32_t does not fit in 32
// bits. An error of -5 gives "5".
std::string absoluteError(int32_t error) { return std::to_string(std::abs(static_cast<int64_t>(error))); }

void log(const std::optional<std::string>& traceID, const std::string& message, DiagnosticLevel level,
         DiagnosticMetadata metadata) {
  metadata["sendObservedTraceID"] = traceID.value_or("none");
  Diagnostics::shared().recordWithRemoteReceipt(message, level, metadata);
}

// What a registration hands to the platform as the notification context:
// the registration keeps the link alive, the link never keeps the observer.
template <typename Observer>
struct ObserverLink {
  // Weak because the platform can hold the link as long as the registration lives; a strong
  // pointer would tie the observer's lifetime to it. The runner is a plain reference and must
  // outlive every link.
  std::weak_ptr<Observer> observer;
  platform::TaskRunner& mainThread;
};

}  // namespace

std::string registrationWord(int32_t error) {
  if (error == ax::kSuccess) return "success";
  if (error == ax::kNotificationUnsupported) return "unsupported";
  return "failed";
}

// ---------------------------------------------------------------------------
// The application observer

const std::vector<std::string>& SubmissionApplicationChangeObserver::notifications() {
  // Built once and shared, so the returned reference stays valid. start() tries each name on its
  // own, and an application may accept only some of them.
  static const std::vector<std::string> names{
      "AXValueChanged",           "AXFocusedUIElementChanged", "AXUIElementDestroyed",    "AXCreated",
      "AXSelectedTextChanged",    "AXLayoutChanged",           "AXElementBusyChanged",    "AXFocusedWindowChanged",
      "AXApplicationActivated",   "AXApplicationDeactivated",  "AXMenuOpened",            "AXMenuClosed"};
  return names;
}

// start() and stop() rely on weak_from_this() and shared_from_this(), which need an object already
// owned by a shared_ptr, so instances have to be created this way.
std::shared_ptr<SubmissionApplicationChangeObserver> SubmissionApplicationChangeObserver::make(
    const InsertionDesktop& desktop, std::string attemptID, std::optional<int32_t> targetPID, std::string phase) {
  return std::shared_ptr<SubmissionApplicationChangeObserver>(
      new SubmissionApplicationChangeObserver(desktop, std::move(attemptID), targetPID, std::move(phase)));
}

SubmissionApplicationChangeObserver::SubmissionApplicationChangeObserver(const InsertionDesktop& desktop,
                                                                         std::string attemptID,
                                                                         std::optional<int32_t> targetPID,
                                                                         std::string phase)
    : accessibility_(desktop.ax.accessibility),
      scheduler_(desktop.scheduler),
      mainThread_(desktop.mainThread),
      attemptID_(std::move(attemptID)),
      observedTraceID_(traceIDFor(desktop, attemptID_)),
      targetPID_(targetPID),
      phase_(std::move(phase)) {}

// Registers for the application's notifications and calls done, if given, once the outcome is
// settled, whether or not anything was registered. A caller therefore cannot read success from
// done. With no target process, or after stop(), done runs at once and nothing is created.
void SubmissionApplicationChangeObserver::start(platform::CancellationToken token, std::function<void()> done) {
  RZ_ASSERT_MAIN_THREAD();
  if (stopped_ || !targetPID_) {
    if (done) done();
    return;
  }
  using Link = ObserverLink<SubmissionApplicationChangeObserver>;
  auto link = std::make_shared<Link>(Link{weak_from_this(), mainThread_});
  const int32_t pid = *targetPID_;
  // The closures below hold the accessibility service by reference and not the observer, so the
  // work can finish after the observer is gone. The service itself must outlive them.
  auto& accessibility = accessibility_;
  std::function<Registration()> work = [&accessibility, pid, link] {
    Registration registration;
    auto callback = [](const AXElement& element, const std::string& notification, const ax::ObserverContext& context) {
      auto link = std::static_pointer_cast<Link>(context);
      // The identity is taken here, while the element reference is valid, and only that number
      // travels to the main thread. The weak link is locked inside the posted task, so a
      // notification for a destroyed observer is dropped.
      link->mainThread.post([link, notification, identity = AccessibilitySupport::identity(element)] {
        if (auto observer = link->observer.lock()) observer->record(notification, identity);
      });
    };
    auto [error, observer] = accessibility.createObserver(pid, callback);
    registration.create = error;
    registration.observer = observer;
    registration.application = accessibility.applicationElement(pid);
    if (observer) {
      // A refused name does not end the loop; its result is kept so that the completion can log it
      // and cleanup can skip it.
      for (const auto& name : notifications()) {
        registration.results.emplace_back(name,
                                          accessibility.addNotification(*observer, registration.application, name, link));
      }
    }
    return registration;
  };
  std::function<void(Registration)> completion = [weak = weak_from_this(), &accessibility, &clock = scheduler_.clock(),
                                                  &mainThread = mainThread_, token,
                                                  done = std::move(done)](Registration registration) {
    auto self = weak.lock();
    // stop() may have run while the registration was under way, when it had no observer_ to
    // remove. This branch then does the removal, using captured services because self may be null.
    if (!self || self->stopped_ || token.isCancelled()) {
      // Nothing may stay registered for an observer that has stopped.
      mainThread.post([&accessibility, &clock, &mainThread, registration] {
        std::function<int()> remove = [&accessibility, registration] {
          if (!registration.observer) return 0;
          for (const auto& [name, result] : registration.results) {
            if (result == ax::kSuccess) {
              accessibility.removeNotification(*registration.observer, registration.application, name);
            }
          }
          return 0;
        };
        SubmissionAXWork::run<int>("submission_cleanup", clock, mainThread, remove, [](int) {});
      });
      if (done) done();
      return;
    }
    for (const auto& [name, result] : registration.results) {
      if (result == ax::kSuccess) self->registeredNotifications_.push_back(name);
      self->recordDiagnostic("[SendObservation] id=" + self->attemptID_, DiagnosticLevel::notice,
                             {{"sendStage", "registration"},
                              {"sendObserverScope", "application"},
                              {"sendPhase", self->phase_},
                              {"sendNotification", name},
                              {"sendRegistration", registrationWord(result)},
                              {"sendAXError", absoluteError(result)}});
    }
    // If no name was accepted, the run loop is left alone and observer_ stays empty, which makes
    // stop() return early with nothing to remove.
    if (registration.observer && !self->registeredNotifications_.empty()) {
      accessibility.addObserverToRunLoop(*registration.observer);
      self->observer_ = registration.observer;
      self->applicationElement_ = registration.application;
    }
    if (done) done();
  };
  SubmissionAXWork::run<Registration>("submission_registration", scheduler_.clock(), mainThread_, work, completion);
}

// Advances the generation before waking the waiter, so that the waiter receives a number different
// from the one it passed to wait().
void SubmissionApplicationChangeObserver::record(const std::string& notification, uint64_t elementIdentity) {
  ++generation_;
  ++notificationCount_;
  recordDiagnostic("[SubmitAXSignal] id=" + attemptID_ + " phase=" + phase_ + " notification=" + notification +
                       " count=" + std::to_string(notificationCount_) + " element=" + std::to_string(elementIdentity),
                   DiagnosticLevel::notice, {});
  resumeWaiter();
}

// Calls resume with the current generation on the next notification, on timeout or on stop().
// After a timeout the number still equals the one passed in, which is how a caller tells it from a
// signal. There is room for one waiter, so wait again only after the previous resume.
void SubmissionApplicationChangeObserver::wait(int64_t after, int64_t timeoutMilliseconds,
                                               std::function<void(int64_t)> resume) {
  RZ_ASSERT_MAIN_THREAD();
  // Catches a signal that arrived between the caller's last look and this call: with after 4 and
  // the generation already 5, resume(5) runs immediately instead of waiting for a sixth.
  if (generation_ != after) {
    resume(generation_);
    return;
  }
  waiter_ = std::move(resume);
  // Zero and negative timeouts become 1 ms, so the timeout still goes through the scheduler.
  const auto delay = std::chrono::milliseconds(std::max<int64_t>(1, timeoutMilliseconds));
  timeoutTask_ = scheduler_.schedule(
      delay, mainThread_,
      [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->resumeWaiter();
      },
      platform::TimerClock::continuous);
}

void SubmissionApplicationChangeObserver::resumeWaiter() {
  if (!waiter_) return;
  // The waiter and its timer are cleared before the call, because the callback may call wait()
  // again and its new waiter and timer must not be wiped afterwards.
  auto waiter = std::move(waiter_);
  waiter_ = nullptr;
  timeoutTask_.cancel();
  timeoutTask_ = {};
  waiter(generation_);
}

// Sets stopped_ first so that a registration still in flight undoes itself on completion, then
// releases the waiter so that no caller hangs. The rest applies only to an adopted registration,
// and a second call finds observer_ empty and returns.
void SubmissionApplicationChangeObserver::stop() {
  RZ_ASSERT_MAIN_THREAD();
  stopped_ = true;
  resumeWaiter();
  if (!observer_ || !applicationElement_) return;
  accessibility_.removeObserverFromRunLoop(*observer_);
  Registration registration;
  registration.observer = observer_;
  registration.application = *applicationElement_;
  // Only accepted names were stored, so each is marked as a success, the value
  // removeRegistration() looks for before removing one.
  for (const auto& name : registeredNotifications_) registration.results.emplace_back(name, ax::kSuccess);
  observer_.reset();
  applicationElement_.reset();
  // The strong pointer keeps this object alive until the posted task has run, even if the owner
  // lets go right after stop().
  mainThread_.post([self = shared_from_this(), registration] { self->removeRegistration(registration); });
  recordDiagnostic("[SubmitAXSignal] id=" + attemptID_ + " registration=stopped notifications=" +
                       std::to_string(notificationCount_),
                   DiagnosticLevel::notice, {});
}

void SubmissionApplicationChangeObserver::removeRegistration(Registration registration) {
  auto& accessibility = accessibility_;
  // Captures the registration by value and leaves out the observer, so the removal does not depend
  // on this object still existing. The int is a dummy result that the empty completion ignores.
  std::function<int()> remove = [&accessibility, registration] {
    if (!registration.observer) return 0;
    for (const auto& [name, result] : registration.results) {
      if (result == ax::kSuccess) accessibility.removeNotification(*registration.observer, registration.application, name);
    }
    return 0;
  };
  SubmissionAXWork::run<int>("submission_cleanup", scheduler_.clock(), mainThread_, remove, [](int) {});
}

void SubmissionApplicationChangeObserver::recordDiagnostic(const std::string& message, DiagnosticLevel level,
                                                           DiagnosticMetadata metadata) const {
  log(observedTraceID_, message, level, std::move(metadata));
}

// ---------------------------------------------------------------------------
// The value-change observer

std::shared_ptr<InsertionValueChangeObserver> InsertionValueChangeObserver::make(const InsertionDesktop& desktop,
                                                                                 std::string attemptID,
                                                                                 AXElement target) {
  return std::shared_ptr<InsertionValueChangeObserver>(
      new InsertionValueChangeObserver(desktop, std::move(attemptID), target));
}

InsertionValueChangeObserver::InsertionValueChangeObserver(const InsertionDesktop& desktop, std::string attemptID,
                                                           AXElement target)
    : accessibility_(desktop.ax.accessibility),
      scheduler_(desktop.scheduler),
      mainThread_(desktop.mainThread),
      attemptID_(std::move(attemptID)),
      observedTraceID_(traceIDFor(desktop, attemptID_)),
      target_(target) {}

// Follows the same course as the application observer's start(), but for one notification on one
// element, with a single result code for the whole attempt. done, if given, runs after success,
// failure and cancellation alike.
void InsertionValueChangeObserver::start(platform::CancellationToken token, std::function<void()> done) {
  RZ_ASSERT_MAIN_THREAD();
  using Link = ObserverLink<InsertionValueChangeObserver>;
  auto link = std::make_shared<Link>(Link{weak_from_this(), mainThread_});
  auto& accessibility = accessibility_;
  std::function<Registration()> work = [&accessibility, target = target_, link] {
    Registration registration{target, std::nullopt, ax::kSuccess};
    // The process comes from the element itself. If it cannot be found, the attempt ends with an
    // invalid-element error, which the completion logs like any other result.
    auto pid = AccessibilitySupport::processIdentifier(accessibility, target);
    if (!pid) {
      registration.result = ax::kInvalidUIElement;
      return registration;
    }
    auto callback = [](const AXElement&, const std::string& notification, const ax::ObserverContext& context) {
      auto link = std::static_pointer_cast<Link>(context);
      link->mainThread.post([link, notification] {
        if (auto observer = link->observer.lock()) observer->record(notification);
      });
    };
    auto [error, observer] = accessibility.createObserver(*pid, callback);
    // The creation error is passed on as the result, so the log shows why no observer exists.
    if (!observer) {
      registration.result = error;
      return registration;
    }
    registration.observer = observer;
    registration.result = accessibility.addNotification(*observer, target, "AXValueChanged", link);
    return registration;
  };
  std::function<void(Registration)> completion = [weak = weak_from_this(), &accessibility, &clock = scheduler_.clock(),
                                                  &mainThread = mainThread_, token,
                                                  done = std::move(done)](Registration registration) {
    auto self = weak.lock();
    // Logged before the stopped check, so the outcome is recorded even for a cancelled start,
    // provided the observer still exists.
    if (self) {
      self->recordDiagnostic("[SendObservation] id=" + self->attemptID_, DiagnosticLevel::notice,
                             {{"sendStage", "registration"},
                              {"sendObserverScope", "target"},
                              {"sendNotification", "AXValueChanged"},
                              {"sendRegistration", registrationWord(registration.result)},
                              {"sendAXError", absoluteError(registration.result)}});
    }
    // A late success is undone here because stop() had nothing to remove. A failed attempt needs
    // no removal and matches neither branch, leaving observer_ empty.
    if (!self || self->stopped_ || token.isCancelled()) {
      if (registration.observer && registration.result == ax::kSuccess) {
        mainThread.post([&accessibility, &clock, &mainThread, registration] {
          std::function<int()> remove = [&accessibility, registration] {
            accessibility.removeNotification(*registration.observer, registration.target, "AXValueChanged");
            return 0;
          };
          SubmissionAXWork::run<int>("insertion_cleanup", clock, mainThread, remove, [](int) {});
        });
      }
    } else if (registration.result == ax::kSuccess && registration.observer) {
      self->observer_ = registration.observer;
      accessibility.addObserverToRunLoop(*registration.observer);
    }
    if (done) done();
  };
  SubmissionAXWork::run<Registration>("insertion_registration", scheduler_.clock(), mainThread_, work, completion);
}

void InsertionValueChangeObserver::record(const std::string& notification) {
  // A notification posted before stop() can still be delivered after it and must not change the
  // count.
  if (stopped_) return;
  ++notificationCount_;
  recordDiagnostic("[InsertAXNotification] id=" + attemptID_ + " notification=" + notification +
                       " count=" + std::to_string(notificationCount_),
                   DiagnosticLevel::notice, {});
}

// Leaves the run loop first and then posts the removal of the notification. Clearing observer_
// makes a repeated call harmless, and before adoption only stopped_ is set, which start()'s
// completion checks.
void InsertionValueChangeObserver::stop() {
  RZ_ASSERT_MAIN_THREAD();
  stopped_ = true;
  if (!observer_) return;
  accessibility_.removeObserverFromRunLoop(*observer_);
  Registration registration{target_, observer_, ax::kSuccess};
  observer_.reset();
  mainThread_.post([self = shared_from_this(), registration] { self->removeRegistration(registration); });
}

void InsertionValueChangeObserver::removeRegistration(Registration registration) {
  auto& accessibility = accessibility_;
  // As in the application observer, the closure owns a copy of the registration, so the platform
  // observer and target stay available until the removal has run.
  std::function<int()> remove = [&accessibility, registration] {
    if (registration.observer) {
      accessibility.removeNotification(*registration.observer, registration.target, "AXValueChanged");
    }
    return 0;
  };
  SubmissionAXWork::run<int>("insertion_cleanup", scheduler_.clock(), mainThread_, remove, [](int) {});
}

void InsertionValueChangeObserver::recordDiagnostic(const std::string& message, DiagnosticLevel level,
                                                    DiagnosticMetadata metadata) const {
  log(observedTraceID_, message, level, std::move(metadata));
}

}  // namespace rz
