#pragma once
// The simulated microphone privacy gate: the authorization status of audio
// capture and the request that asks the user for access.
//
// Tests script it directly; a whole-process run from the scenario file
// (scenario.h). At start the status is authorized and a request that asks
// the user is granted ("pending" requests are never answered until scripted).
// Every request is journalled as "microphone.accessRequested" with the
// status it found ("statusBefore") and the answer given ("answer": "granted",
// "denied", "pending" or "no_prompt").
//
// Thread safety: every member may be called from any thread. Completions run
// on the thread that answers: the requesting thread for an immediate answer,
// the thread calling `answerPendingRequests` otherwise.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/side_effects.h"

namespace rz::platform {

enum class MicrophoneAuthorizationStatus { notDetermined, restricted, denied, authorized };

// The log word of a status: "not_determined", "restricted", "denied",
// "authorized".
std::string microphoneAuthorizationLogName(MicrophoneAuthorizationStatus status);

class MicrophoneAuthorization {
 public:
  // noPrompt: the system shows no prompt; the request answers false at once
  // and the status stays notDetermined.
  enum class RequestAnswer { grant, deny, pending, noPrompt };

  // Each simulated desktop (desktop.h) has one, journalling into its journal.
  explicit MicrophoneAuthorization(SideEffectJournal& journal = SideEffectJournal::shared());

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
  // Back to the initial state.
  void reset();

 private:
  SideEffectJournal& journal_;
  mutable std::mutex mutex_;
  MicrophoneAuthorizationStatus status_ = MicrophoneAuthorizationStatus::authorized;
  RequestAnswer answer_ = RequestAnswer::grant;
  std::vector<std::function<void(bool)>> pending_;
};

}  // namespace rz::platform
