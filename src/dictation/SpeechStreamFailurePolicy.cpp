#include "dictation/SpeechStreamFailurePolicy.h"

namespace rz {

std::string speechStreamFailureActionName(SpeechStreamFailureAction action) {
  switch (action) {
    case SpeechStreamFailureAction::ignore: return "ignore";
    case SpeechStreamFailureAction::failExplicitFinish: return "failExplicitFinish";
    case SpeechStreamFailureAction::preserveForUpdate: return "preserveForUpdate";
    case SpeechStreamFailureAction::takeOverLive: return "takeOverLive";
    case SpeechStreamFailureAction::batchAlreadyOwns: return "batchAlreadyOwns";
    case SpeechStreamFailureAction::takeOverFinishing: return "takeOverFinishing";
    case SpeechStreamFailureAction::failBatchOwnedWithoutCapture: return "failBatchOwnedWithoutCapture";
    case SpeechStreamFailureAction::offerRetainedAudio: return "offerRetainedAudio";
    case SpeechStreamFailureAction::fail: return "fail";
    case SpeechStreamFailureAction::failRequiringUpdate: return "failRequiringUpdate";
  }
  return "ignore";
}

namespace {

SpeechStreamFailureDecision classify(const SpeechStreamFailureFacts& facts) {
  using State = SpeechStreamFailureFacts::State;
  using Action = SpeechStreamFailureAction;
  const auto early = [](Action action) { return SpeechStreamFailureDecision{action, false}; };
  const auto general = [&facts](Action action) {
    return SpeechStreamFailureDecision{action, facts.state == State::recording};
  };
  const bool streamState = facts.state == State::requestingPermission || facts.state == State::recording ||
                           facts.state == State::finishing || facts.state == State::recovering;
  if (facts.state == State::finishing) {
    if (facts.historyFinishSnapshot) return early(Action::ignore);
    if (facts.explicitFinishPending) return early(Action::failExplicitFinish);
  }
  if (facts.updateRequired) {
    if (!facts.speechStreamProvider || !streamState) return early(Action::ignore);
    if (facts.state == State::recording && facts.supplementalRecovery && facts.supplementalCaptureAvailable)
      return early(Action::preserveForUpdate);
    // With audio to keep, the general path keeps it; otherwise the update
    // gate is all that is left.
    if (!(facts.supplementalRecovery && facts.supplementalCaptureAvailable) && !facts.retainedAudioForRetry)
      return early(Action::failRequiringUpdate);
  }
  if (facts.supplementalRecovery) {
    if (facts.supplementalCaptureAvailable) {
      // A stream refused while the microphone is still starting has nothing
      // recorded yet: the recording about to begin is kept whole instead,
      // rather than finishing an empty one the user never got to speak into.
      if (facts.state == State::recording || facts.state == State::requestingPermission)
        return general(Action::takeOverLive);
      if (facts.supplementalOwnsPresentation) return general(Action::batchAlreadyOwns);
      return general(Action::takeOverFinishing);
    }
    if (facts.supplementalOwnsPresentation) return general(Action::failBatchOwnedWithoutCapture);
  }
  if (!facts.speechStreamProvider || !streamState) return general(Action::ignore);
  return general(facts.retainedAudioForRetry ? Action::offerRetainedAudio : Action::fail);
}

}  // namespace

SpeechStreamFailureDecision classifySpeechStreamFailure(const SpeechStreamFailureFacts& facts) {
  auto decision = classify(facts);
  // Only an update requirement this session acts on closes the gate; a stop
  // that ends as failed, or a failure left alone, does not.
  decision.requiresUpdate = facts.updateRequired && decision.action != SpeechStreamFailureAction::ignore &&
                            decision.action != SpeechStreamFailureAction::failExplicitFinish;
  return decision;
}

}  // namespace rz
