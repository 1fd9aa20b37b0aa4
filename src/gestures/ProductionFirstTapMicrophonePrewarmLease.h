#pragma once
// Keeps the microphone prepared for a short while after the first tap of a
// possible double tap, so a second tap starts recording at once; gives it
// back when no second tap follows in time. It owns no audio: everything it
// does to the microphone goes through the callbacks it is built with.
//
// Thread safety: main thread only; every callback runs on the main thread,
// and the expiry is a main-loop timer on the continuous clock (a machine
// sleep counts toward it).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace rz {

class ProductionFirstTapMicrophonePrewarmLease {
 public:
  // Callbacks whose owner is gone should answer false; the lease then does
  // nothing. The expiry waits on `scheduler` and runs on `mainThread`, which
  // both outlive the lease.
  ProductionFirstTapMicrophonePrewarmLease(int expirationMilliseconds, std::function<bool()> dictationIsIdle,
                                           std::function<bool()> microphoneIsPrepared,
                                           std::function<bool()> prepareMicrophone,
                                           std::function<bool(const std::string& reason)> releaseMicrophone,
                                           std::function<void(const std::string&)> recordDiagnostic,
                                           platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
  ~ProductionFirstTapMicrophonePrewarmLease();
  ProductionFirstTapMicrophonePrewarmLease(const ProductionFirstTapMicrophonePrewarmLease&) = delete;
  ProductionFirstTapMicrophonePrewarmLease& operator=(const ProductionFirstTapMicrophonePrewarmLease&) = delete;

  // A first tap kept as the start of a possible double tap. Always ends the
  // earlier lease first.
  void begin(int fingerCount, int durationMilliseconds);
  // Every later verdict: accepted hands the microphone to the dictation,
  // anything else releases it.
  void finish(bool activationAccepted, const std::string& reason);
  // Ends the lease and releases a prepared microphone whatever the lease's
  // own state.
  void stop(const std::string& reason);

  bool isActive() const { return isActive_; }
  uint64_t generation() const { return generation_; }

 private:
  void endLease();
  void expire(uint64_t generation);

  int expirationMilliseconds_;
  std::function<bool()> dictationIsIdle_;
  std::function<bool()> microphoneIsPrepared_;
  std::function<bool()> prepareMicrophone_;
  std::function<bool(const std::string&)> releaseMicrophone_;
  std::function<void(const std::string&)> recordDiagnostic_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  platform::TimerHandle expirationTask_;
  uint64_t generation_ = 0;
  bool isActive_ = false;
  // The expiry holds this weakly, so a lease destroyed with a timer already
  // posted is never touched.
  std::shared_ptr<ProductionFirstTapMicrophonePrewarmLease*> self_;
};

}  // namespace rz
