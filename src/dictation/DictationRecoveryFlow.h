#pragma once
// The rules the saved recording's recovery shares: the attempt limit, when a
// saved recording is usable and how a batch failure is described; and the
// recovery lanes' one log call.
//
// Threading: any (pure functions, and the log call, which is safe from any
// thread).

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "foundation/DiagnosticEvent.h"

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

// A recovery lane's log line, at notice unless told otherwise. The lanes
// bring it into their own files with `using recovery_log::record;`.
namespace recovery_log {
void record(const std::string& line, DiagnosticLevel level = DiagnosticLevel::notice);
}  // namespace recovery_log

}  // namespace rz
