#pragma once
// What a dictation presents, written into the recording's feedback trace
// and handed to the event history: one trace per recording, the previous
// trace kept when it captured dictation input, a resumed original
// dictation writing on into its own earlier trace, and the microphone
// levels and observed texts of the current session, presented for its
// destination and passed on to the owner through the host.
//
// Threading: main thread only. A trace's input flag is read and written
// under that trace's lock, since a feedback report snapshots it elsewhere.

#include <cstdint>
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

  // The session the publisher serves and the owner it tells; main thread,
  // only while the publisher lives.
  class Host {
   public:
    virtual ~Host() = default;
    virtual uint64_t currentSessionID() const = 0;
    // Where the session's text goes; text is presented for it.
    virtual TranscriptDestination destination() const = 0;
    virtual void audioLevel(double level) = 0;
    virtual void partialTranscript(const std::string& presented) = 0;
    virtual void finalTranscript(const std::string& presented) = 0;
  };

  // Starts with a fresh trace and no previous one. `host` outlives the
  // publisher.
  explicit DictationFeedbackPublisher(Host& host);

  const std::shared_ptr<DictationFeedbackTrace>& trace() const { return trace_; }
  // Replaces the trace; the old one becomes the previous trace when it is a
  // different object that captured dictation input.
  void setTrace(std::shared_ptr<DictationFeedbackTrace> trace);
  const std::shared_ptr<DictationFeedbackTrace>& previousTrace() const { return previousTrace_; }
  const std::shared_ptr<DictationFeedbackTrace>& traceForResumedOriginal() const { return resumedOriginal_; }
  void setTraceForResumedOriginal(std::shared_ptr<DictationFeedbackTrace> trace) {
    resumedOriginal_ = std::move(trace);
  }

  // The trace of a new dictation, begun by the start that begins it: the
  // resumed original's when one is set (taken once), otherwise a fresh one.
  // Its events before "recording_started" reach the recording log right
  // after that start, so the recording opens with it.
  void beginRecordingTrace();

  // A level of `sessionID`'s microphone: speech evidence is recorded once
  // per trace for a loud enough level, and the owner hears every level. A
  // stale session's level is dropped without reaching the owner.
  void publishAudioLevel(double level, uint64_t sessionID);
  // A text the session observed, presented for the host's destination,
  // traced and passed on; a partial is traced inside the recording's
  // presentation origin when a source is given (without one, an origin the
  // caller bound stays), and both go to the event history as dictated text.
  void publishObservedPartial(const std::string& text, std::optional<LocalRecordingSource> source,
                              const std::string& reason);
  void publishObservedFinal(const std::string& text);

  // The text as presented for the destination; a change is logged and
  // traced as destination formatting for `phase`.
  std::string present(const std::string& text, const std::string& phase, TranscriptDestination destination);
  // The same into `trace`: a session that already ended keeps its own trace
  // although a new recording may have replaced the current one.
  std::string present(const std::string& text, const std::string& phase, TranscriptDestination destination,
                      const std::shared_ptr<DictationFeedbackTrace>& trace);

  // The partial last passed on for this recording (empty before the first):
  // what the user sees, which the recording's review may not hold yet.
  const std::string& shownPartial() const { return shownPartial_; }
  // A final text already presented, traced as the terminal callback into
  // `trace` (a session that ended keeps its own) and passed on.
  void publishFinal(const std::string& presented, const std::shared_ptr<DictationFeedbackTrace>& trace);

 private:
  Host& host_;
  std::shared_ptr<DictationFeedbackTrace> trace_;
  std::shared_ptr<DictationFeedbackTrace> previousTrace_;
  std::shared_ptr<DictationFeedbackTrace> resumedOriginal_;
  std::string shownPartial_;
};

}  // namespace rz
