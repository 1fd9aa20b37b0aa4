/*
 * Answers microphone access requests from a scripted status and, while that status is undecided, a
 * scripted user answer. A request is settled at once or parked in a list until the script answers
 * the whole list in one go. The status, the answer and the list share one mutex, which is released
 * before the journal is written or a completion runs.
 */
#include "platform/microphone_authorization.h"

#include <optional>

#include "platform/side_effects.h"

namespace rz::platform {

std::string microphoneAuthorizationLogName(MicrophoneAuthorizationStatus status) {
  switch (status) {
    case MicrophoneAuthorizationStatus::notDetermined: return "not_determined";
    case MicrophoneAuthorizationStatus::restricted: return "restricted";
    case MicrophoneAuthorizationStatus::denied: return "denied";
    case MicrophoneAuthorizationStatus::authorized: return "authorized";
  }
  return "unknown";
}

MicrophoneAuthorization::MicrophoneAuthorization(SideEffectJournal& journal) : journal_(journal) { reset(); }

MicrophoneAuthorizationStatus MicrophoneAuthorization::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void MicrophoneAuthorization::requestAccess(std::function<void(bool)> completion) {
  std::optional<bool> immediate;
  bool noPrompt = false;
  std::string before;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read before the switch, which may change the status: an undecided request with the answer
    // deny is journalled as "not_determined" and "denied", and the next one finds "denied".
    before = microphoneAuthorizationLogName(status_);
    switch (status_) {
      case MicrophoneAuthorizationStatus::authorized: immediate = true; break;
      case MicrophoneAuthorizationStatus::denied:
      case MicrophoneAuthorizationStatus::restricted: immediate = false; break;
      case MicrophoneAuthorizationStatus::notDetermined:
        if (answer_ == RequestAnswer::pending) {
          // `immediate` stays empty on this path, so the moved-from completion is not called
          // below.
          pending_.push_back(std::move(completion));
        } else if (answer_ == RequestAnswer::noPrompt) {
          immediate = false;
          noPrompt = true;
        } else {
          immediate = answer_ == RequestAnswer::grant;
          status_ = *immediate ? MicrophoneAuthorizationStatus::authorized
                               : MicrophoneAuthorizationStatus::denied;
        }
        break;
    }
  }
  journal_.record(
      "microphone.accessRequested",
      {{"statusBefore", before},
       {"answer", noPrompt ? "no_prompt" : !immediate ? "pending" : (*immediate ? "granted" : "denied")}});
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
    // Swapping the list out lets a completion make a new request without disturbing this loop;
    // that request already finds the new status. The status changes even when nobody was waiting.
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
  status_ = MicrophoneAuthorizationStatus::authorized;
  answer_ = RequestAnswer::grant;
  // Requests still waiting are dropped without their completions being called.
  pending_.clear();
}

}  // namespace rz::platform
