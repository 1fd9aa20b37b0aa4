/*
 * Runs a timed lease on a prepared microphone, started by a one-finger first tap while dictation
 * is idle. Beginning ends any earlier lease, prepares the microphone and arms an expiry timer;
 * after that the lease closes by expiry, by a verdict or by a stop. Each start and each close
 * raises a generation number, and the timer carries the number it was armed with, so a timer left
 * over from a closed lease does nothing. Questions and actions about the microphone go through the
 * callbacks.
 */
#include "gestures/ProductionFirstTapMicrophonePrewarmLease.h"

#include <chrono>

#include "platform/main_loop.h"

namespace rz {

namespace {
constexpr const char* kPrefix = "[MicrophonePrewarm] trigger=first_tap ";
}  // namespace

// An empty callback is replaced by one that answers false or does nothing, so the methods can call
// each without a check. With no idle callback, for example, begin() stops at its skip branch.
ProductionFirstTapMicrophonePrewarmLease::ProductionFirstTapMicrophonePrewarmLease(
    int expirationMilliseconds, std::function<bool()> dictationIsIdle, std::function<bool()> microphoneIsPrepared,
    std::function<bool()> prepareMicrophone, std::function<bool(const std::string&)> releaseMicrophone,
    std::function<void(const std::string&)> recordDiagnostic, platform::Scheduler& scheduler,
    platform::TaskRunner& mainThread)
    : expirationMilliseconds_(expirationMilliseconds),
      dictationIsIdle_(dictationIsIdle ? std::move(dictationIsIdle) : [] { return false; }),
      microphoneIsPrepared_(microphoneIsPrepared ? std::move(microphoneIsPrepared) : [] { return false; }),
      prepareMicrophone_(prepareMicrophone ? std::move(prepareMicrophone) : [] { return false; }),
      releaseMicrophone_(releaseMicrophone ? std::move(releaseMicrophone)
                                           : [](const std::string&) { return false; }),
      recordDiagnostic_(recordDiagnostic ? std::move(recordDiagnostic) : [](const std::string&) {}),
      scheduler_(scheduler),
      mainThread_(mainThread),
      self_(std::make_shared<ProductionFirstTapMicrophonePrewarmLease*>(this)) {}

ProductionFirstTapMicrophonePrewarmLease::~ProductionFirstTapMicrophonePrewarmLease() { expirationTask_.cancel(); }

void ProductionFirstTapMicrophonePrewarmLease::begin(int fingerCount, int durationMilliseconds) {
  finish(false, "replaced_by_new_first_tap");
  if (fingerCount != 1 || !dictationIsIdle_()) {
    recordDiagnostic_(std::string(kPrefix) +
                      "phase=skipped reason=unsupported_finger_count_or_dictation_not_idle fingerCount=" +
                      std::to_string(fingerCount));
    return;
  }
  // A refused preparation leaves the lease inactive, with no timer and no generation change.
  if (!prepareMicrophone_()) return;
  ++generation_;
  isActive_ = true;
  recordDiagnostic_(std::string(kPrefix) + "phase=lease_started durationMilliseconds=" +
                    std::to_string(durationMilliseconds) +
                    " expiresInMilliseconds=" + std::to_string(expirationMilliseconds_));
  // Copied by value, so the timer compares its own number with the current one. If this lease is 1
  // and finish() raises the counter to 2, a late timer carrying 1 is ignored.
  const uint64_t generation = generation_;
  std::weak_ptr<ProductionFirstTapMicrophonePrewarmLease*> weak = self_;
  expirationTask_ = scheduler_.schedule(
      std::chrono::milliseconds(expirationMilliseconds_), mainThread_,
      [weak, generation] {
        if (auto self = weak.lock()) (*self)->expire(generation);
      },
      platform::TimerClock::continuous);
}

void ProductionFirstTapMicrophonePrewarmLease::endLease() {
  expirationTask_.cancel();
  expirationTask_ = {};
  isActive_ = false;
  ++generation_;
}

void ProductionFirstTapMicrophonePrewarmLease::expire(uint64_t generation) {
  // All three tests guard against an expiry that was already posted when the lease ended.
  if (expirationTask_.cancelled() || generation != generation_ || !isActive_) return;
  expirationTask_ = {};
  isActive_ = false;
  ++generation_;
  if (dictationIsIdle_()) {
    // The release is attempted only while the microphone is still prepared; otherwise released is
    // logged as false.
    const bool released = microphoneIsPrepared_() && releaseMicrophone_("production first tap expired");
    recordDiagnostic_(std::string(kPrefix) + "phase=lease_expired action=microphone_released released=" +
                      (released ? "true" : "false") + " providerPreparationPreserved=true");
  } else {
    recordDiagnostic_(std::string(kPrefix) + "phase=lease_expired action=dictation_lifecycle_owns");
  }
}

void ProductionFirstTapMicrophonePrewarmLease::finish(bool activationAccepted, const std::string& reason) {
  // A prepared microphone is enough to go on, even with no active lease.
  if (!isActive_ && !microphoneIsPrepared_()) return;
  endLease();
  if (activationAccepted) {
    // The microphone stays prepared here, because the dictation takes it over.
    recordDiagnostic_(std::string(kPrefix) + "phase=handed_off reason=" + reason);
    return;
  }
  if (microphoneIsPrepared_()) releaseMicrophone_("production first tap ended: " + reason);
}

void ProductionFirstTapMicrophonePrewarmLease::stop(const std::string& reason) {
  endLease();
  if (microphoneIsPrepared_()) releaseMicrophone_(reason);
}

}  // namespace rz
