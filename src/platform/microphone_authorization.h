#pragma once
// The simulated microphone privacy gate: the authorization status of audio
// capture and the request that asks the user for access.
//
// Tests script it directly. A whole-process run scripts it from the
// environment, read when the gate is first used:
//   RIREREZUDU_SIM_MICROPHONE=authorized|denied|notDetermined|restricted
//     the status at start (default: authorized);
//   RIREREZUDU_SIM_MICROPHONE_REQUEST=grant|deny|pending
//     what the user answers when asked while the status is notDetermined
//     (default: grant; pending never answers).
// Every request is journalled as "microphone.accessRequested" with the
// status it found ("statusBefore") and the answer given ("answer": "granted",
// "denied" or "pending").
//
// Thread safety: every member may be called from any thread. Completions run
// on the thread that answers: the requesting thread for an immediate answer,
// the thread calling `answerPendingRequests` otherwise.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace rz::platform {

enum class MicrophoneAuthorizationStatus { notDetermined, restricted, denied, authorized };

// The log word of a status: "not_determined", "restricted", "denied",
// "authorized".
std::string microphoneAuthorizationLogName(MicrophoneAuthorizationStatus status);

class MicrophoneAuthorization {
 public:
  enum class RequestAnswer { grant, deny, pending };

  static MicrophoneAuthorization& shared();

  MicrophoneAuthorization();

  MicrophoneAuthorizationStatus status() const;

  // Asks for access. An authorized status answers true at once; denied or
  // restricted answer false at once without asking; notDetermined asks the
  // (scripted) user, whose answer also becomes the new status.
  void requestAccess(std::function<void(bool granted)> completion);

  // Scripting.
  void setStatus(MicrophoneAuthorizationStatus status);
  void setRequestAnswer(RequestAnswer answer);
  // Answers every request left pending; the answer becomes the status.
  void answerPendingRequests(bool granted);
  std::size_t pendingRequestCount() const;
  // Back to the state the environment gives.
  void reset();

 private:
  mutable std::mutex mutex_;
  MicrophoneAuthorizationStatus status_ = MicrophoneAuthorizationStatus::authorized;
  RequestAnswer answer_ = RequestAnswer::grant;
  std::vector<std::function<void(bool)>> pending_;
};

}  // namespace rz::platform
