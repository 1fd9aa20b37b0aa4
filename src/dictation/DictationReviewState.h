#pragma once
// What the controller keeps of the recording review beside a speech-stream
// session: the audio position of the branch the user's last edit started,
// and the state of a stop that waits for the review to cover the audio.
// Everything is reset when a review begins; the two finish marks also at
// clean-up.
//
// Also the decision whether an explicit stop of the alternate provider's
// automatic-turns mode completes at once: a pure function of what the
// session holds.
//
// Threading: main thread only; the decision, any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace rz {

struct DictationReviewState {
  // The audio position of the last branch started after a user edit.
  std::optional<int64_t> lastUserAudioBranch;
  // A normal stop waits for the session's final transcript.
  bool explicitFinishPending = false;
  // The review's text captured at a history-only stop; its presence marks
  // a history-only finish.
  std::optional<std::string> historyFinishSnapshot;
  // The speech-stream session's finish has returned.
  bool terminalDrainComplete = false;
};

enum class AutomaticTurnExplicitFinishAction { completeImmediately, continueExistingFinalization };
// "complete_immediately", "continue_existing_finalization".
std::string automaticTurnExplicitFinishActionName(AutomaticTurnExplicitFinishAction action);

// What an explicit stop needs to know of the alternate provider's session.
struct AutomaticTurnFinishFacts {
  bool finishing = false;  // the state is finishing
  bool currentSession = false;  // the stop is for the current session
  bool automaticTurnsMode = false;  // the active streaming mode
  bool unresolvedReplacementContinuity = false;
  bool automaticTurnInProgress = false;
  bool finalTurnIsThisSession = false;  // the final automatic turn belongs to it
  bool transportFailurePending = false;
  std::string accumulatedTranscript;
};

// Completes at once only when the final automatic turn of this session is
// already in and nothing could still change the text.
AutomaticTurnExplicitFinishAction automaticTurnExplicitFinishAction(const AutomaticTurnFinishFacts& facts);

}  // namespace rz
