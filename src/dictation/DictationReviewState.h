#pragma once
// What the review lane keeps of the recording review beside a speech-stream
// session: the audio position of the branch the user's last edit started,
// and the state of a stop that waits for the review to cover the audio.
// Everything is reset when a review begins; the two finish marks also when
// the session ends.
//
// Threading: main thread only.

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

}  // namespace rz
