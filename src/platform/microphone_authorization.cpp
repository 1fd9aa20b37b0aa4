#include "platform/microphone_authorization.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/side_effects.h"

namespace rz::platform {

namespace {

constexpr const char* kStatusVariable = "RIREREZUDU_SIM_MICROPHONE";
constexpr const char* kRequestVariable = "RIREREZUDU_SIM_MICROPHONE_REQUEST";

MicrophoneAuthorizationStatus statusFromEnvironment() {
  const char* value = std::getenv(kStatusVariable);
  const std::string_view text = value ? value : "";
  if (text == "denied") return MicrophoneAuthorizationStatus::denied;
  if (text == "notDetermined") return MicrophoneAuthorizationStatus::notDetermined;
  if (text == "restricted") return MicrophoneAuthorizationStatus::restricted;
  return MicrophoneAuthorizationStatus::authorized;
}

MicrophoneAuthorization::RequestAnswer answerFromEnvironment() {
  const char* value = std::getenv(kRequestVariable);
  const std::string_view text = value ? value : "";
  if (text == "deny") return MicrophoneAuthorization::RequestAnswer::deny;
  if (text == "pending") return MicrophoneAuthorization::RequestAnswer::pending;
  return MicrophoneAuthorization::RequestAnswer::grant;
}

}  // namespace

std::string microphoneAuthorizationLogName(MicrophoneAuthorizationStatus status) {
  switch (status) {
    case MicrophoneAuthorizationStatus::notDetermined: return "not_determined";
    case MicrophoneAuthorizationStatus::restricted: return "restricted";
    case MicrophoneAuthorizationStatus::denied: return "denied";
    case MicrophoneAuthorizationStatus::authorized: return "authorized";
  }
  return "unknown";
}

MicrophoneAuthorization& MicrophoneAuthorization::shared() {
  static MicrophoneAuthorization* const authorization = new MicrophoneAuthorization;
  return *authorization;
}

MicrophoneAuthorization::MicrophoneAuthorization() { reset(); }

MicrophoneAuthorizationStatus MicrophoneAuthorization::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void MicrophoneAuthorization::requestAccess(std::function<void(bool)> completion) {
  std::optional<bool> immediate;
  std::string before;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    before = microphoneAuthorizationLogName(status_);
    switch (status_) {
      case MicrophoneAuthorizationStatus::authorized: immediate = true; break;
      case MicrophoneAuthorizationStatus::denied:
      case MicrophoneAuthorizationStatus::restricted: immediate = false; break;
      case MicrophoneAuthorizationStatus::notDetermined:
        if (answer_ == RequestAnswer::pending) {
          pending_.push_back(std::move(completion));
        } else {
          immediate = answer_ == RequestAnswer::grant;
          status_ = *immediate ? MicrophoneAuthorizationStatus::authorized
                               : MicrophoneAuthorizationStatus::denied;
        }
        break;
    }
  }
  SideEffectJournal::shared().record(
      "microphone.accessRequested",
      {{"statusBefore", before},
       {"answer", !immediate ? "pending" : (*immediate ? "granted" : "denied")}});
  if (immediate && completion) completion(*immediate);
}

void MicrophoneAuthorization::setStatus(MicrophoneAuthorizationStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

void MicrophoneAuthorization::setRequestAnswer(RequestAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = answer;
}

void MicrophoneAuthorization::answerPendingRequests(bool granted) {
  std::vector<std::function<void(bool)>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting.swap(pending_);
    status_ = granted ? MicrophoneAuthorizationStatus::authorized : MicrophoneAuthorizationStatus::denied;
  }
  for (auto& completion : waiting)
    if (completion) completion(granted);
}

std::size_t MicrophoneAuthorization::pendingRequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

void MicrophoneAuthorization::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = statusFromEnvironment();
  answer_ = answerFromEnvironment();
  pending_.clear();
}

}  // namespace rz::platform
