#pragma once
// Keeps the microphone prepared for a short while after the first tap of a
// double tap, so a second tap starts recording at once; releases it when the
// lease expires or is stopped. Taking the lease comes with the trackpad
// gesture; until then a lease never holds the microphone.
//
// Thread safety: main thread only; every callback runs on the main thread.

#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace rz {

class ProductionFirstTapMicrophonePrewarmLease {
 public:
  ProductionFirstTapMicrophonePrewarmLease(int expirationMilliseconds, std::function<bool()> dictationIsIdle,
                                           std::function<bool()> microphoneIsPrepared,
                                           std::function<void()> prepareMicrophone,
                                           std::function<void(const std::string& reason)> releaseMicrophone,
                                           std::function<void(const std::string&)> recordDiagnostic);
  ~ProductionFirstTapMicrophonePrewarmLease();
  ProductionFirstTapMicrophonePrewarmLease(const ProductionFirstTapMicrophonePrewarmLease&) = delete;
  ProductionFirstTapMicrophonePrewarmLease& operator=(const ProductionFirstTapMicrophonePrewarmLease&) = delete;

  // Cancels the expiry and, when this lease prepared the microphone,
  // releases it with `reason`.
  void stop(const std::string& reason);
  bool holdsMicrophone() const { return prepared_; }

 private:
  int expirationMilliseconds_;
  std::function<bool()> dictationIsIdle_;
  std::function<bool()> microphoneIsPrepared_;
  std::function<void()> prepareMicrophone_;
  std::function<void(const std::string&)> releaseMicrophone_;
  std::function<void(const std::string&)> recordDiagnostic_;
  platform::TimerHandle expiry_;
  bool prepared_ = false;
};

}  // namespace rz
