#pragma once
// A local recording review with every callback recorded, a scripted
// reviewer whose answers the test gives (in any order, from any thread), and
// helpers that speak turns into the review.

#include <gtest/gtest.h>

#include <exception>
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
};

class LocalReviewFixture : public ::testing::Test {
 protected:
  static constexpr uint64_t kSession = 41;

  void SetUp() override { review = makeReview(kSession); }

  std::shared_ptr<DictationRecordingReview> makeReview(uint64_t session, bool withReviewer = true) {
    auto made = DictationRecordingReview::make(
        withReviewer ? reviewer : nullptr, /*serverOwned=*/false, session, trace,
        [record = record](const std::optional<CorrectionUndoOffer>& offer) {
          record->undoOffers.push_back(offer);
          return offer.has_value() && record->acceptOffers;
        },
        [record = record](const std::optional<DraftRedoOffer>& offer) {
          record->redoOffers.push_back(offer);
          return offer.has_value() && record->acceptOffers;
        },
        [record = record](const std::string& text) {
          record->published.push_back({text, LocalRecordingTrace::presentationOrigin()});
        }, world.scheduler(), world.mainThread());
    made->onReviewStarted = [record = record](const SpeculativeTranscriptRewriteRequest& r) {
      record->started.push_back(r.id);
    };
    made->onReviewFinished = [record = record](const SpeculativeTranscriptRewriteRequest& r,
                                               const SpeculativeTranscriptRecoveryState&, bool recording) {
      record->finished.push_back(r.id);
      record->finishedRecording.push_back(recording);
    };
    made->onReviewFailed = [record = record](const SpeculativeTranscriptRewriteRequest& r) {
      record->failed.push_back(r.id);
    };
    made->onReviewRetired = [record = record](uint64_t id) { record->retired.push_back(id); };
    return made;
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
  std::shared_ptr<DictationRecordingReview> review;
};

}  // namespace rz::test
