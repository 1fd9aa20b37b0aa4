#pragma once
// What the dictation does when the speech stream gives up (its recovering
// session could not reconnect, or its finish failed): a pure decision over
// what the session still holds, in the order the checks are made. The
// controller carries the decision out.
//
// Threading: any thread (no state).

#include <string>

namespace rz {

enum class SpeechStreamFailureAction {
  // The failure is not this session's to act on (a history-only stop, or
  // the speech stream is no longer the session's provider or state).
  ignore,
  // A normal stop of a reviewed dictation is pending: it ends as failed.
  failExplicitFinish,
  // An update is required and the supplemental recovery takes the recording
  // over while capture goes on; the speech stream is cancelled.
  preserveForUpdate,
  // The speech bubble hears the failure, then the supplemental recovery
  // takes over as the live backup while capture goes on.
  takeOverLive,
  // The supplemental recovery already owns the text; nothing more.
  batchAlreadyOwns,
  // The supplemental recovery takes over and capture stops: it finishes the
  // recording (with a batch transcriber) or offers it.
  takeOverFinishing,
  // The supplemental recovery owns the text but lost its capture.
  failBatchOwnedWithoutCapture,
  // The speech stream kept the audio: it is offered for a manual retry.
  offerRetainedAudio,
  // Terminal: the error's text.
  fail,
  // Terminal: the error's text, and the update gate.
  failRequiringUpdate,
};
// The case name, as written in logs and tests.
std::string speechStreamFailureActionName(SpeechStreamFailureAction action);

struct SpeechStreamFailureFacts {
  enum class State { idle, requestingPermission, recording, finishing, recovering, recoveryAvailable };
  State state = State::recording;
  bool speechStreamProvider = true;  // the session's provider is the speech stream
  bool updateRequired = false;  // the error is updateRequired
  bool historyFinishSnapshot = false;
  bool explicitFinishPending = false;
  bool supplementalRecovery = false;  // one exists
  bool supplementalCaptureAvailable = false;
  bool supplementalOwnsPresentation = false;
  bool retainedAudioForRetry = false;  // the speech stream kept audio for a retry
};

struct SpeechStreamFailureDecision {
  SpeechStreamFailureAction action = SpeechStreamFailureAction::ignore;
  // The general path was taken while recording: the speech bubble's
  // processing indicator hears of the failure first.
  bool notifiesSpeechBubble = false;
  // The failure says this build must be updated and this session acts on
  // it: the update gate closes before the action runs.
  bool requiresUpdate = false;
  bool operator==(const SpeechStreamFailureDecision&) const = default;
};

SpeechStreamFailureDecision classifySpeechStreamFailure(const SpeechStreamFailureFacts& facts);

}  // namespace rz
