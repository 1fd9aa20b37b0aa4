#pragma once
// The hand-off between the original dictation and a spoken-feedback
// recording: starting the dedicated feedback recording once the original
// has ended, resuming the original after a cancelled feedback entry, putting
// it back after the feedback recording failed to start, and the feedback
// session's deliverable text.
//
// The feedback recording itself does not run yet, so no transition reaches
// these: each start and resume does nothing, and a final text is delivered
// as spoken. The feedback flow's live-reaction work replaces this object.
//
// Threads: main thread only.

#include <optional>
#include <string>

#include "coordination/FeedbackFlow.h"

namespace rz {

class FeedbackRecordingHandOff {
 public:
  explicit FeedbackRecordingHandOff(const FeedbackFlow& feedback) : feedback_(feedback) {}

  void beginDedicatedFeedbackRecording(const std::optional<std::string>&) {}
  void resumeOriginalAfterCancelledEntry(const std::optional<std::string>&) {}
  void restoreOriginalAfterFeedbackStartupFailure() {}
  std::string terminalTranscript(const std::string& text) const { return text; }
  std::string originalTranscript() const { return feedback_.productSession().preservedOriginalTranscript; }

 private:
  const FeedbackFlow& feedback_;
};

}  // namespace rz
