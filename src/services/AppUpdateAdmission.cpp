/*
 * Turns changes of the update flags into posted evaluations and lets an evaluation commit a
 * restart. The update events set their flags first and then call `reevaluate()`, which drops calls
 * that have nothing to decide and posts otherwise. `evaluate()` reads the flags as they stand when
 * it runs, not as they were when it was posted. A commitment blocks further evaluations until
 * `handoffFailed()` lifts it.
 */
#include "services/AppUpdateAdmission.h"

#include <cstdlib>

#include "foundation/Diagnostics.h"
#include "foundation/HandedServices.h"
#include "platform/main_loop.h"

namespace rz {

ProcessServices AppUpdateAdmission::attach(ProcessServices services) {
  return servicesOf<AppUpdateAdmission>().attach(std::move(services));
}

bool AppUpdateAdmission::startupCheckRequested(const std::optional<std::string>& value) {
  return value && *value == "1";
}

std::shared_ptr<AppUpdateAdmission> AppUpdateAdmission::sharedPointer() {
  // Lives for the process; leaked so no evaluation outlives it at exit.
  static const auto* const admission = new std::shared_ptr<AppUpdateAdmission>([] {
    const char* value = std::getenv(kStartupCheckVariable);
    return make(startupCheckRequested(value ? std::optional<std::string>(value) : std::nullopt));
  }());
  return *admission;
}

AppUpdateAdmission& AppUpdateAdmission::shared() { return *sharedPointer(); }

std::shared_ptr<AppUpdateAdmission> AppUpdateAdmission::make(bool startupCheckPending) {
  return std::make_shared<AppUpdateAdmission>(startupCheckPending);
}

AppUpdateAdmission::AppUpdateAdmission(bool startupCheckPending)
    : startupCheckPending(startupCheckPending) {}

void AppUpdateAdmission::reevaluate() {
  RZ_ASSERT_MAIN_THREAD();
  if (!prepared && !requiresUpdate) return;
  if (restartCommitted || evaluation_) return;
  // The bool is never read: the pointer's identity marks the current task, so one whose flag is no
  // longer in `evaluation_` does nothing.
  auto flag = std::make_shared<bool>(false);
  evaluation_ = flag;
  servicesOf<AppUpdateAdmission>().post([weak = weak_from_this(), flag] {
    auto self = weak.lock();
    if (!self || self->evaluation_ != flag) return;
    self->evaluate();
  });
}

void AppUpdateAdmission::evaluate() {
  RZ_ASSERT_MAIN_THREAD();
  // Cleared ahead of the early returns; otherwise a busy evaluation would leave `reevaluate()`
  // refusing to post again.
  evaluation_.reset();
  if (restartCommitted) return;
  if (!isBusy || isBusy()) return;  // the next reevaluate() tries again

  // Comes before the `prepared` check, so a required update is announced even while nothing is
  // ready to install.
  if (requiresUpdate && !requiredNoticeShown) {
    requiredNoticeShown = true;
    if (showRequiredUpdate) showRequiredUpdate();
  }
  if (!prepared) return;
  std::string trigger;
  if (requiresUpdate) {
    trigger = "required_update";
  } else if (completedDictationWithPreparedUpdate) {
    trigger = "dictation_completed";
  } else {
    return;
  }
  // Set before `restart()` runs, so a callback that reports failure at once through
  // `handoffFailed()` has its reset kept.
  restartCommitted = true;
  Diagnostics::shared().record("[UpdateHandoff] state=committed activeWork=false trigger=" + trigger);
  if (restart) restart();
}

void AppUpdateAdmission::dictationCompleted() {
  RZ_ASSERT_MAIN_THREAD();
  // Copies `prepared` instead of setting true: a dictation that ends before the update is prepared
  // does not count, and an optional update then waits for the next one.
  completedDictationWithPreparedUpdate = prepared;
  Diagnostics::shared().record(std::string("[UpdateHandoff] state=dictation_completed prepared=") +
      (prepared ? "true" : "false"));
  reevaluate();
}

void AppUpdateAdmission::handoffFailed() {
  RZ_ASSERT_MAIN_THREAD();
  // `requiresUpdate` and `requiredNoticeShown` survive, so a required update can commit again
  // after the next `updatePrepared()` without a second notice.
  restartCommitted = false;
  prepared = false;
  completedDictationWithPreparedUpdate = false;
  Diagnostics::shared().record(std::string("[UpdateHandoff] state=failed admissionRestored=") +
      (requiresUpdate ? "false" : "true"));
}

void AppUpdateAdmission::updateRequired() {
  requiresUpdate = true;
  reevaluate();
}

void AppUpdateAdmission::updatePrepared() {
  if (!prepared && !requiresUpdate) Diagnostics::shared().record("[UpdateHandoff] state=waiting reason=next_dictation");
  prepared = true;
  reevaluate();
}

void AppUpdateAdmission::startupCheckFinished() {
  startupCheckPending = false;
  reevaluate();
}

}  // namespace rz
