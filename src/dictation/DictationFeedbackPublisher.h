#pragma once
// What a dictation presents, written into the recording's feedback trace
// and handed to the event history: one trace per recording, the previous
// trace kept when it captured dictation input, a resumed original
// dictation writing on into its own earlier trace, and the level and text
// publishers that pass on to the owner what they recorded.
//
// Threading: main thread only. A trace's input flag is read and written
// under that trace's lock, since a feedback report snapshots it elsewhere.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recordinglog/LocalRecordingLog.h"
#include "transcript/TranscriptDestination.h"

namespace rz {

class DictationFeedbackTrace;

class DictationFeedbackPublisher {
 public:
  static constexpr int64_t kTraceMaximumBytes = 33'554'432;
  // A level at or above this counts as evidence that the user spoke.
  static constexpr double kSpeechEvidenceLevel = 0.18;

  // Starts with a fresh trace and no previous one.
  DictationFeedbackPublisher();

  const std::shared_ptr<DictationFeedbackTrace>& trace() const { return trace_; }
  // Replaces the trace; the old one becomes the previous trace when it is a
  // different object that captured dictation input.
  void setTrace(std::shared_ptr<DictationFeedbackTrace> trace);
  const std::shared_ptr<DictationFeedbackTrace>& previousTrace() const { return previousTrace_; }
  const std::shared_ptr<DictationFeedbackTrace>& traceForResumedOriginal() const { return resumedOriginal_; }
  void setTraceForResumedOriginal(std::shared_ptr<DictationFeedbackTrace> trace) {
    resumedOriginal_ = std::move(trace);
  }

  // The trace of a new recording: the resumed original's when one is set
  // (taken once), otherwise a fresh one.
  void beginRecordingTrace();

  // Records speech evidence once per trace for a loud enough level.
  void noteAudioLevel(double level);

  // The text as presented for the destination; a change is logged and
  // traced as destination formatting for `phase`.
  std::string present(const std::string& text, const std::string& phase, TranscriptDestination destination);
  // The same into `trace`: a session that already ended keeps its own trace
  // although a new recording may have replaced the current one.
  std::string present(const std::string& text, const std::string& phase, TranscriptDestination destination,
                      const std::shared_ptr<DictationFeedbackTrace>& trace);

  // Traces and passes on a presented partial, inside the recording's
  // presentation origin when a source is given; the partial also goes to
  // the event history as dictated text.
  void publishPartial(const std::string& presented, std::optional<LocalRecordingSource> source,
                      const std::string& reason, const std::function<void(const std::string&)>& onPartial);
  // The same for a final text, traced as the terminal callback.
  void publishFinal(const std::string& presented, const std::function<void(const std::string&)>& onFinal);
  // The partial last passed on for this recording (empty before the first):
  // what the user sees, which the recording's review may not hold yet.
  const std::string& shownPartial() const { return shownPartial_; }
  void publishFinal(const std::string& presented, const std::function<void(const std::string&)>& onFinal,
                    const std::shared_ptr<DictationFeedbackTrace>& trace);

 private:
  std::shared_ptr<DictationFeedbackTrace> trace_;
  std::shared_ptr<DictationFeedbackTrace> previousTrace_;
  std::shared_ptr<DictationFeedbackTrace> resumedOriginal_;
  std::string shownPartial_;
};

}  // namespace rz
