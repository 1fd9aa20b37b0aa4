#pragma once
// A local recording review whose host records all it is told, a scripted
// reviewer whose answers the test gives (in any order, from any thread), and
// helpers that speak turns into the review and read the draft's history as
// the review packages it.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "recordinglog/LocalRecordingLog.h"
#include "reporting/DictationFeedback.h"
#include "support/test_world.h"
#include "transport/DictationRecordingReview.h"

namespace rz::test {

class ScriptedReviewer final : public TranscriptReviewing {
 public:
  struct Call {
    SpeculativeTranscriptRewriteRequest request;
    std::vector<ProtectedCorrection> protections;
    std::function<bool()> isCurrent;
    TranscriptReviewContext context;
    Completion completion;
  };
  std::vector<Call> calls;
  // Runs inside `review`, e.g. to throw or answer at once.
  std::function<void(Call&)> onCall;

  void review(const SpeculativeTranscriptRewriteRequest& request, const std::vector<ProtectedCorrection>& protections,
              std::function<bool()> isCurrent, TranscriptReviewContext context, Completion completion) override {
    calls.push_back({request, protections, std::move(isCurrent), std::move(context), std::move(completion)});
    if (onCall) onCall(calls.back());
  }

  static ScopedTranscriptReview reviewOf(const std::string& text, std::vector<ProtectedCorrection> protections = {}) {
    return ScopedTranscriptReview{TranscriptRewriteResponse{text, std::nullopt, "generation", "scripted"},
                                  std::move(protections)};
  }
  void answer(std::size_t call, const std::string& text, std::vector<ProtectedCorrection> protections = {}) {
    calls.at(call).completion(reviewOf(text, std::move(protections)), nullptr);
  }
  template <typename Error>
  void fail(std::size_t call, Error error) {
    calls.at(call).completion(std::nullopt, std::make_exception_ptr(error));
  }
};

struct ReviewRecord {
  struct Publication {
    std::string text;
    std::optional<LocalRecordingTrace::PresentationOrigin> origin;
    bool operator==(const Publication&) const = default;
  };
  std::vector<Publication> published;
  std::vector<std::optional<CorrectionUndoOffer>> undoOffers;
  std::vector<std::optional<DraftRedoOffer>> redoOffers;
  std::vector<uint64_t> started, finished, failed, retired;
  std::vector<bool> finishedRecording;
  bool acceptOffers = true;

  // The last offer made, or none when the last word was a withdrawal.
  std::optional<CorrectionUndoOffer> lastUndo() const {
    return undoOffers.empty() ? std::nullopt : undoOffers.back();
  }
  std::optional<DraftRedoOffer> lastRedo() const { return redoOffers.empty() ? std::nullopt : redoOffers.back(); }
};

// A local review's host that writes down everything it is told; what only a
// service's draft tells fails the test. `onStarted` and `onFinished`, when
// set, run after the call is written down (e.g. to end the review there).
class RecordingReviewHost final : public DictationRecordingReviewHost {
 public:
  explicit RecordingReviewHost(std::shared_ptr<ReviewRecord> record) : record_(std::move(record)) {}

  bool offerUndo(const std::optional<CorrectionUndoOffer>& offer) override {
    record_->undoOffers.push_back(offer);
    return offer.has_value() && record_->acceptOffers;
  }
  bool offerRedo(const std::optional<DraftRedoOffer>& offer) override {
    record_->redoOffers.push_back(offer);
    return offer.has_value() && record_->acceptOffers;
  }
  void publishDraft(const std::string& text) override {
    record_->published.push_back({text, LocalRecordingTrace::presentationOrigin()});
  }
  void publishUserEdit(const std::string&) override { ADD_FAILURE() << "a local review published a user edit"; }
  void reviewStarted(const SpeculativeTranscriptRewriteRequest& request) override {
    record_->started.push_back(request.id);
    if (onStarted) onStarted();
  }
  void reviewFinished(const SpeculativeTranscriptRewriteRequest& request, const SpeculativeTranscriptRecoveryState&,
                      bool recording) override {
    record_->finished.push_back(request.id);
    record_->finishedRecording.push_back(recording);
    if (onFinished) onFinished();
  }
  void reviewFailed(const SpeculativeTranscriptRewriteRequest& request) override {
    record_->failed.push_back(request.id);
  }
  void reviewRetired(uint64_t requestID) override { record_->retired.push_back(requestID); }
  void resyncNeeded() override { ADD_FAILURE() << "a local review asked for a connection"; }
  void serverPhase(const std::string&) override { ADD_FAILURE() << "a local review told a service phase"; }
  void serverCheckpoint(const ServerDictationCheckpoint&) override {
    ADD_FAILURE() << "a local review told a service checkpoint";
  }

  std::function<void()> onStarted;
  std::function<void()> onFinished;

 private:
  std::shared_ptr<ReviewRecord> record_;
};

// The draft's history as a review packages it for a recording that
// continues it: the earlier drafts' texts (oldest first), the current draft
// and the redo entries (the last is redone next).
struct PackagedHistory {
  std::vector<std::string> earlier;
  std::string current;
  std::vector<DictationRedoEntry> redo;
  bool operator==(const PackagedHistory&) const = default;
};

inline PackagedHistory packagedHistory(const DictationRecordingReview& review) {
  const auto continuation = review.feedbackContinuation(std::nullopt);
  if (!continuation || !continuation->history) {
    ADD_FAILURE() << "the review packaged no history";
    return {};
  }
  PackagedHistory packaged;
  for (const auto& entry : continuation->history->entries) packaged.earlier.push_back(entry.text);
  packaged.current = continuation->history->current;
  packaged.redo = continuation->history->redo.value_or(std::vector<DictationRedoEntry>{});
  return packaged;
}

class LocalReviewFixture : public ::testing::Test {
 protected:
  static constexpr uint64_t kSession = 41;

  void SetUp() override { review = makeReview(kSession); }

  // A review whose host writes into `record`; the host is kept in `hosts`
  // for the fixture's life.
  std::shared_ptr<DictationRecordingReview> makeReview(uint64_t session, bool withReviewer = true) {
    host = std::make_shared<RecordingReviewHost>(record);
    hosts.push_back(host);
    return DictationRecordingReview::make(withReviewer ? reviewer : nullptr, /*serverOwned=*/false, session, trace,
                                          host, world.scheduler(), world.mainThread());
  }

  void run() { world.drain(); }

  static DictationRecordingReview::ProviderEvent event(const std::string& type, const std::string& transcript,
                                                       std::optional<std::string> turn = std::nullopt) {
    DictationRecordingReview::ProviderEvent e;
    e.eventType = type;
    e.transcript = transcript;
    e.turnText = std::move(turn);
    if (type == "speechComplete") e.completedTranscript = transcript;
    return e;
  }
  // One turn of speech: start, a live update and its completion, with the
  // provider's cumulative text `transcript` and the turn's own text `turn`.
  static void speak(DictationRecordingReview& r, const std::string& transcript, const std::string& turn) {
    r.consume(event("speechStart", ""));
    r.consume(event("transcript", transcript, turn));
    r.consume(event("speechComplete", transcript, turn));
  }

  // What the trace holds, without when each event was appended.
  std::vector<DictationFeedbackTraceEvent> traceEvents() {
    std::vector<DictationFeedbackTraceEvent> events;
    for (const auto& event : trace->snapshot().events) events.push_back({event.kind, event.fields});
    return events;
  }

  CapturedDiagnostics diagnostics;
  TestWorld world;
  std::shared_ptr<ScriptedReviewer> reviewer = std::make_shared<ScriptedReviewer>();
  std::shared_ptr<DictationFeedbackTrace> trace = std::make_shared<DictationFeedbackTrace>(1 << 22, nullptr);
  std::shared_ptr<ReviewRecord> record = std::make_shared<ReviewRecord>();
  std::shared_ptr<RecordingReviewHost> host;  // the last review's
  std::vector<std::shared_ptr<RecordingReviewHost>> hosts;
  std::shared_ptr<DictationRecordingReview> review;
};

}  // namespace rz::test
