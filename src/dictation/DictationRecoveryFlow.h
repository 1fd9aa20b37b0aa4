#pragma once
// The rules the saved recording's recovery shares: the attempt limit, when a
// saved recording is usable and how a batch failure is described.
//
// Threading: any (pure functions).

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace rz {

class RecoverableAudioRecording;

struct DictationRecoveryFlow {
  static constexpr int64_t kAutomaticAttemptLimit = 3;
  static constexpr double kAccessTokenMinimumValiditySeconds = 60.0;

  // A saved recording is usable when it holds audio and its file is there;
  // asked afresh at every use.
  static bool usable(const std::shared_ptr<RecoverableAudioRecording>& recording);
  // The failure detail of a batch attempt: "type=<type> domain=<domain>
  // code=<code>" of the error as the system bridges it.
  static std::string failureDetail(std::exception_ptr error);
};

}  // namespace rz
