/*
 * Keeps the feedback trace in step with what the owner is shown. Text passes through `present`,
 * which fits it to the destination, then goes to the event history, the current trace and last to
 * the host. `beginRecordingTrace` swaps in the trace that later calls write to, so it must run
 * before a new recording's first text or level, or those would land in the previous recording's
 * trace.
 */
#include "dictation/DictationFeedbackPublisher.h"

#include <mutex>

#include "foundation/Diagnostics.h"
#include "platform/text.h"
#include "reporting/DictationFeedback.h"

namespace rz {

namespace {

std::shared_ptr<DictationFeedbackTrace> freshTrace() {
  return std::make_shared<DictationFeedbackTrace>(DictationFeedbackPublisher::kTraceMaximumBytes, nullptr);
}

}  // namespace

DictationFeedbackPublisher::DictationFeedbackPublisher(Host& host) : host_(host), trace_(freshTrace()) {}

void DictationFeedbackPublisher::setTrace(std::shared_ptr<DictationFeedbackTrace> trace) {
  // The old trace is moved out first so that it can still be compared once the new one is in
  // place. Setting the same object again changes nothing, and an old trace without dictation input
  // leaves the earlier `previousTrace_` standing.
  std::shared_ptr<DictationFeedbackTrace> old = std::move(trace_);
  trace_ = std::move(trace);
  if (!old || old == trace_) return;
  if (old->containsDictationInput()) previousTrace_ = std::move(old);
}

void DictationFeedbackPublisher::beginRecordingTrace() {
  std::shared_ptr<DictationFeedbackTrace> next = resumedOriginal_ ? resumedOriginal_ : freshTrace();
  resumedOriginal_.reset();
  // The hold is set before the trace becomes current, so no event can reach it through `trace_`
  // ahead of the hold.
  next->holdLocalEventsUntilStart();
  setTrace(std::move(next));
  shownPartial_.clear();
}

void DictationFeedbackPublisher::publishAudioLevel(double level, uint64_t sessionID) {
  if (sessionID != host_.currentSessionID()) return;
  // The level is tested before the mark, so quiet input never sets the flag: 0.17 leaves the trace
  // alone, 0.18 marks it.
  if (level >= kSpeechEvidenceLevel && trace_ && trace_->markContainsDictationInput())
    trace_->append("speech_evidence", {{"above_threshold", "true"}});
  host_.audioLevel(level);
}

std::string DictationFeedbackPublisher::present(const std::string& text, const std::string& phase,
                                                TranscriptDestination destination) {
  return present(text, phase, destination, trace_);
}

std::string DictationFeedbackPublisher::present(const std::string& text, const std::string& phase,
                                                TranscriptDestination destination,
                                                const std::shared_ptr<DictationFeedbackTrace>& trace) {
  std::string presented = transcriptPresentation(destination, text);
  if (presented == text) return presented;
  const std::size_t before = platform::characterCount(text);
  const std::size_t after = platform::characterCount(presented);
  // The counts are characters, not bytes, and the subtraction is unsigned, so the presented text
  // must not be longer than the original. Twelve characters cut to eleven give "1".
  const std::string removed = std::to_string(before - after);
  Diagnostics::shared().record("[TranscriptPunctuation] destination=search phase=" + phase +
                               " action=removed_search_suffix removed=" + removed);
  if (trace) {
    trace->append("destination_formatting", {{"destination", "search"},
                                              {"phase", phase},
                                              {"action", "removed_search_suffix"},
                                              {"removed", removed}});
  }
  return presented;
}

void DictationFeedbackPublisher::publishObservedPartial(const std::string& text,
                                                        std::optional<LocalRecordingSource> source,
                                                        const std::string& reason) {
  const std::string presented = present(text, "partial", host_.destination());
  Diagnostics::shared().recordHistoryText(presented, HistoryTextKind::partial, "partial");
  std::optional<LocalRecordingTrace::PresentationOrigin> origin;
  if (source) origin = LocalRecordingTrace::PresentationOrigin{*source, reason, std::nullopt};
  // Without a source the origin bound by the caller, if any, stays.
  std::optional<LocalRecordingTrace::PresentationOriginScope> scope;
  // The scope lasts to the end of the method, so the origin covers the host callback as well as
  // the trace entry.
  if (origin) scope.emplace(origin);
  if (trace_) trace_->append("presentation", {{"text", presented}});
  // Stored before the host is told, so an owner that reads `shownPartial` from inside the callback
  // already gets this text.
  shownPartial_ = presented;
  host_.partialTranscript(presented);
}

void DictationFeedbackPublisher::publishObservedFinal(const std::string& text) {
  publishFinal(present(text, "final", host_.destination()), trace_);
}

void DictationFeedbackPublisher::publishFinal(const std::string& presented,
                                              const std::shared_ptr<DictationFeedbackTrace>& trace) {
  Diagnostics::shared().recordHistoryText(presented, HistoryTextKind::final, "final");
  if (trace) trace->append("terminal_callback", {{"text", presented}});
  host_.finalTranscript(presented);
}

}  // namespace rz
