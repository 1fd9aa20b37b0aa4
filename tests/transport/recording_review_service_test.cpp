// A server-owned recording review against the loopback dictation service:
// the review's mirror is bound to real requests, the service drives the
// draft, and the review's undo, redo, finish, outcome and continuation act
// on the service's draft.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/main_loop.h"
#include "reporting/DictationFeedback.h"
#include "transport/DictationRecordingReview.h"
#include "support/loopback_draft_dictation.h"

namespace rz {
namespace {

using Json = nlohmann::json;

// Shared by a test and its host: the host appends each callback in arrival order, so back() is the
// latest value. An empty optional in undoOffers or redoOffers is a withdrawn offer, while an empty
// vector means the callback never ran. Tests clear a vector before a step when they want to see
// just what that step caused.
struct ServerRecord {
  std::vector<std::string> published;
  std::vector<std::string> userEdits;
  std::vector<std::optional<CorrectionUndoOffer>> undoOffers;
  std::vector<std::optional<DraftRedoOffer>> redoOffers;
  std::vector<std::string> phases;
  std::vector<ServerDictationCheckpoint> checkpoints;
  // Sampled when a phase or checkpoint arrives, not continuously, so a review that starts and ends
  // between two callbacks does not count here.
  int maximumPending = 0;
  int resyncs = 0;
};

// Writes down what a server-owned review tells its owner, and the most
// reviews it had pending when the service's phases and checkpoints came.
class ServerReviewHost final : public DictationRecordingReviewHost {
 public:
  explicit ServerReviewHost(std::shared_ptr<ServerRecord> record) : record_(std::move(record)) {}

  // Withdrawn offers are recorded too, so a test can require that the last offer was empty. The
  // result tells the caller whether there is now something to undo.
  bool offerUndo(const std::optional<CorrectionUndoOffer>& offer) override {
    record_->undoOffers.push_back(offer);
    return offer.has_value();
  }
  bool offerRedo(const std::optional<DraftRedoOffer>& offer) override {
    record_->redoOffers.push_back(offer);
    return offer.has_value();
  }
  void publishDraft(const std::string& text) override { record_->published.push_back(text); }
  void publishUserEdit(const std::string& text) override { record_->userEdits.push_back(text); }
  // The review is made without a local reviewer, so the started, finished and failed callbacks for
  // local reviews each fail the test. ADD_FAILURE is nonfatal: the test runs on and can report
  // more.
  void reviewStarted(const SpeculativeTranscriptRewriteRequest&) override { ADD_FAILURE() << "a local review started"; }
  void reviewFinished(const SpeculativeTranscriptRewriteRequest&, const SpeculativeTranscriptRecoveryState&,
                      bool) override {
    ADD_FAILURE() << "a local review finished";
  }
  void reviewFailed(const SpeculativeTranscriptRewriteRequest&) override { ADD_FAILURE() << "a local review failed"; }
  void reviewRetired(uint64_t) override {}
  void resyncNeeded() override { ++record_->resyncs; }
  void serverPhase(const std::string& phase) override {
    record_->phases.push_back(phase);
    notePending();
  }
  void serverCheckpoint(const ServerDictationCheckpoint& checkpoint) override {
    record_->checkpoints.push_back(checkpoint);
    notePending();
  }

  // Weak, so the host does not keep the review alive. It can be set only after make() returns,
  // because make() already needs the host; a callback before that is recorded but skips the
  // pending count.
  std::weak_ptr<DictationRecordingReview> review;

 private:
  void notePending() {
    if (auto r = review.lock()) record_->maximumPending = std::max(record_->maximumPending, r->pendingReviews());
  }
  std::shared_ptr<ServerRecord> record_;
};

class RecordingReviewServiceTest : public test::LoopbackTest {
 protected:
  // Reviews are cancelled before the dictation they are bound to ends. Some tests have already
  // cancelled and ended by then, so both calls run a second time here and must tolerate it.
  void TearDown() override {
    for (auto& review : reviews)
      if (review) review->cancel();
    dictation.end();
  }

  // Makes a review with no local reviewer, links its host back to it, and keeps both in the
  // fixture until teardown. The record is a parameter so that two reviews in one test can be told
  // apart by what they reported.
  std::shared_ptr<DictationRecordingReview> makeServerReview(uint64_t session,
                                                              const std::shared_ptr<ServerRecord>& record,
                                                              const std::shared_ptr<DictationFeedbackTrace>& trace) {
    auto host = std::make_shared<ServerReviewHost>(record);
    auto review = DictationRecordingReview::make(nullptr, /*serverOwned=*/true, session, trace, host,
                                                 platform::Runtime::scheduler(), platform::MainLoop::shared());
    host->review = review;
    hosts.push_back(host);
    reviews.push_back(review);
    return review;
  }

  // Settles the frames, then both sides hold the same draft showing `expected`.
  void expectShown(const DictationRecordingReview& review, const std::string& expected) {
    // The review must be server-owned, since remote() is dereferenced unchecked. Settling comes
    // first: until the frames in flight have landed, the mirror and the service may rightly differ
    // and the text comparisons would depend on timing.
    const auto& mirror = *review.remote();
    EXPECT_TRUE(dictation.settle(mirror)) << "the mirror shows \"" << mirror.presentation() << "\", the service \""
                                          << draft()->text(dictation.live.id) << "\"";
    EXPECT_EQ(mirror.presentation(), expected);
    EXPECT_EQ(draft()->text(dictation.live.id), expected);
    const auto problems = draft()->problems();
    // The streamed message is evaluated only when the check fails, which means the list has an
    // element, so front() is not called on an empty vector.
    EXPECT_TRUE(problems.empty()) << problems.front();
  }

  // A reference to the dictation's own pointer: ownership stays there, and each call sees the
  // service held at that moment.
  std::unique_ptr<test::DictationDraftService>& draft() { return dictation.draft; }

  // Declared before the reviews and hosts, so it is destroyed after them.
  test::LoopbackDraftDictation dictation{authority};
  std::vector<std::shared_ptr<DictationRecordingReview>> reviews;
  std::vector<std::shared_ptr<ServerReviewHost>> hosts;
  std::shared_ptr<ServerRecord> record = std::make_shared<ServerRecord>();
  std::shared_ptr<DictationFeedbackTrace> trace = std::make_shared<DictationFeedbackTrace>(1 << 22, nullptr);
};

// Follows one draft through its life: on-device evidence, accepted speech, a review that starts
// and is accepted, and the revision it brings. The owner's record, the trace and the undo offers
// are then checked against that same draft.
TEST_F(RecordingReviewServiceTest, TheServicesDraftReachesTheReviewsOwnerAndTrace) {
  dictation.serve();
  auto review = makeServerReview(7, record, trace);
  ASSERT_TRUE(review->remote());
  // A fatal assertion inside a helper returns from the helper alone. The wrapper makes the test
  // stop as well, instead of going on with a request that never opened.
  ASSERT_NO_FATAL_FAILURE(dictation.open(review->remote()));
  const auto id = dictation.live.id;

  // The on-device text goes to the service as evidence while it has
  // accepted nothing; the review's local draft is not fed.
  DictationRecordingReview::ProviderEvent onDevice;
  onDevice.eventType = "transcript";
  onDevice.transcript = "hello";
  onDevice.supportingAppleTranscript = "hello the";
  onDevice.elapsedMilliseconds = 640;
  review->consume(onDevice);
  // Sending is asynchronous, so the loop runs until the service has logged the evidence frame. The
  // empty presentation checked afterwards then shows that the text was sent on but not displayed.
  ASSERT_TRUE(dictation.loop().runUntil([&] {
    const auto types = draft()->controlTypes(id);
    return std::find(types.begin(), types.end(), "draft.evidence") != types.end();
  }));
  EXPECT_EQ(review->presentation(), "");
  EXPECT_TRUE(record->published.empty());

  ASSERT_NO_FATAL_FAILURE(dictation.speak(1, "hello there"));
  expectShown(*review, "hello there");
  draft()->review(id, "started");
  ASSERT_NO_FATAL_FAILURE(dictation.wake());
  // Waiting for the count to reach 1 separates the two phases: "started" must have been applied
  // before "accepted" brings the count back to 0. This is also the 1 that maximumPending is
  // expected to hold later.
  ASSERT_TRUE(dictation.loop().runUntil([&] { return review->pendingReviews() == 1; }));
  // Kept as the exact string that is sent, because the trace is later searched for an envelope
  // field equal to it. The epoch is read from the service's current draft.
  const std::string evidence =
      Json{{"type", "draft.review_evidence"}, {"epoch", draft()->draft(id)->epoch}, {"phase", "output"}}.dump();
  draft()->send(id, evidence);
  draft()->review(id, "accepted");
  ASSERT_NO_FATAL_FAILURE(dictation.revise("hello there", "Hello there."));
  expectShown(*review, "Hello there.");
  ASSERT_TRUE(dictation.loop().runUntil([&] { return review->pendingReviews() == 0; }));

  EXPECT_EQ(record->published.back(), "Hello there.");
  ASSERT_FALSE(record->phases.empty());
  EXPECT_EQ(record->phases.front(), "started");
  ASSERT_FALSE(record->checkpoints.empty());
  EXPECT_EQ(record->checkpoints.back(), *review->remote()->checkpoint());
  EXPECT_EQ(record->maximumPending, 1);
  EXPECT_TRUE(review->hasAcceptedReview());
  EXPECT_EQ(review->availableTextForHistory("fallback"), "Hello there.");

  bool evidenceSeen = false;
  bool mirrorEvents = false;
  // An evidence event must carry the envelope as its one field. Events of any other kind count as
  // the mirror's own, and at least one of them has to be there.
  for (const auto& event : trace->snapshot().events) {
    if (event.kind == "server_review_evidence") {
      ASSERT_EQ(event.fields.size(), 1u);
      if (event.fields.at("envelope") == evidence) evidenceSeen = true;
    } else {
      mirrorEvents = true;
    }
  }
  EXPECT_TRUE(evidenceSeen);
  EXPECT_TRUE(mirrorEvents) << "the mirror's own events reach the trace unchanged";

  // Controls ready: the service's history is advertised again.
  record->undoOffers.clear();
  // The offers were cleared just before, so a nonempty list can come from this call alone. The
  // offer must describe the service's revision, from "hello there" to "Hello there.".
  review->recordingControlsDidBecomeReady();
  ASSERT_FALSE(record->undoOffers.empty());
  ASSERT_TRUE(record->undoOffers.back());
  EXPECT_EQ(record->undoOffers.back()->correction.before, "hello there");
  EXPECT_EQ(record->undoOffers.back()->correction.corrected, "Hello there.");
}

// Each change is asked for through the review and then checked on both sides: undo gives "see you
// tomorrow", redo gives "See you tomorrow." again, and finishing completes the service's draft
// with that text.
TEST_F(RecordingReviewServiceTest, UndoRedoAndFinishThroughTheReviewActOnTheServicesDraft) {
  dictation.serve();
  auto review = makeServerReview(7, record, trace);
  ASSERT_NO_FATAL_FAILURE(dictation.open(review->remote()));
  ASSERT_NO_FATAL_FAILURE(dictation.speak(1, "see you tomorrow"));
  ASSERT_NO_FATAL_FAILURE(dictation.revise("see you tomorrow", "See you tomorrow."));
  expectShown(*review, "See you tomorrow.");

  ASSERT_TRUE(review->remote()->history().historyOffer());
  const auto undoID = review->remote()->history().historyOffer()->correction.id;
  // An id that matches no offer is refused. The single user edit expected below also shows that
  // this attempt reported nothing.
  EXPECT_FALSE(review->undoCorrection(undoID + 100, 0));
  ASSERT_TRUE(review->undoCorrection(undoID, 0));
  // Checked before any frames are settled, so the owner must hear of the edit during the undo call
  // itself, not after the service has replied.
  EXPECT_EQ(record->userEdits, std::vector<std::string>{"see you tomorrow"}) << "the undo is the user's edit";
  expectShown(*review, "see you tomorrow");
  ASSERT_TRUE(review->remote()->history().redoOffer());
  ASSERT_TRUE(review->redoLastChange(review->remote()->history().redoOffer()->id));
  expectShown(*review, "See you tomorrow.");

  // Cleared so that the last entries below stem from beginFinish(), which has to withdraw both
  // offers by sending empty ones.
  record->undoOffers.clear();
  record->redoOffers.clear();
  review->beginFinish();
  ASSERT_FALSE(record->undoOffers.empty());
  EXPECT_FALSE(record->undoOffers.back());
  ASSERT_FALSE(record->redoOffers.empty());
  EXPECT_FALSE(record->redoOffers.back());
  EXPECT_FALSE(review->undoCorrection(undoID + 1, 0));
  // Finishing takes a round trip: the mirror turns terminal once the service has answered, and
  // only then is the service's completed flag worth checking.
  ASSERT_TRUE(dictation.loop().runUntil([&] { return review->remote()->draft().terminal; }));
  EXPECT_TRUE(draft()->draft(dictation.live.id)->completed);
  // The fallback is empty, so the text can come only from the review's own draft.
  EXPECT_EQ(review->availableTextForExplicitFinish(""), "See you tomorrow.");
}

// Two outcomes are marked in a row and the first one, "discarded", must win. Both are marked
// before the cancel, because the outcome is read from the service's cancel event.
TEST_F(RecordingReviewServiceTest, TheFirstOutcomeReachesTheService) {
  dictation.serve();
  auto review = makeServerReview(7, record, trace);
  ASSERT_NO_FATAL_FAILURE(dictation.open(review->remote()));
  const auto id = dictation.live.id;
  review->markWorkDiscarded();
  review->markWorkComplete();
  review->cancel();
  dictation.end();
  ASSERT_TRUE(dictation.loop().runUntil([&] { return dictation.serviceSawCancel(id); }));
  // Stays empty if the service logged no cancel for this request, which fails the comparison below
  // instead of passing unnoticed.
  std::optional<std::string> outcome;
  for (const auto& event : dictation.service->requestEvents())
    if (event.kind == test::DictationRequestEvent::Kind::cancel && event.requestID == id) outcome = event.outcome;
  EXPECT_EQ(outcome, "discarded");
}

TEST_F(RecordingReviewServiceTest, AServerContinuationIsRestoredByTheNextRecording) {
  dictation.serve();
  auto first = makeServerReview(7, record, trace);
  EXPECT_FALSE(first->feedbackContinuation(std::nullopt)) << "no service history yet";
  ASSERT_NO_FATAL_FAILURE(dictation.open(first->remote()));
  ASSERT_NO_FATAL_FAILURE(dictation.speak(1, "book a table"));
  ASSERT_NO_FATAL_FAILURE(dictation.revise("book a table", "Book a table."));
  expectShown(*first, "Book a table.");
  // Taken while the first recording is still open, as a value that outlives it. The history keeps
  // the shown text in current and the earlier ones in entries: here "Book a table." is current and
  // "book a table" is the last entry.
  const auto continuation = first->feedbackContinuation(std::nullopt);
  ASSERT_TRUE(continuation);
  ASSERT_TRUE(continuation->history);
  EXPECT_EQ(continuation->accepted.text, "Book a table.");
  EXPECT_EQ(continuation->history->current, "Book a table.");
  ASSERT_FALSE(continuation->history->entries.empty());
  EXPECT_EQ(continuation->history->entries.back().text, "book a table");
  // Saved now because dictation.live refers to the second request once that is opened.
  const auto firstID = dictation.live.id;
  first->cancel();
  dictation.end();
  // The next request starts once the service has seen the first one end.
  ASSERT_TRUE(dictation.loop().runUntil([&] { return dictation.serviceSawCancel(firstID); }));

  auto secondRecord = std::make_shared<ServerRecord>();
  auto second = makeServerReview(8, secondRecord, trace);
  // Must come before open(): the request's begin message carries the restored checkpoint, as the
  // checks on begun->begin show.
  ASSERT_TRUE(second->restoreFeedbackContinuation(*continuation));
  ASSERT_NO_FATAL_FAILURE(dictation.open(second->remote()));
  const auto begun = draft()->draft(dictation.live.id);
  ASSERT_TRUE(begun && begun->begin);
  auto sentCheckpoint = begun->begin->at("checkpoint").get<ServerDictationCheckpoint>();
  EXPECT_EQ(sentCheckpoint.accepted, continuation->accepted);
  ASSERT_TRUE(sentCheckpoint.history);
  EXPECT_EQ(sentCheckpoint.history->entries.back().text, "book a table");
  expectShown(*second, "Book a table.");

  // The first recording's drafts are reachable from the second.
  ASSERT_TRUE(second->remote()->history().historyOffer());
  // Nothing was spoken in the second recording, so the text this undo brings back can come only
  // from the history handed over by the first.
  ASSERT_TRUE(second->undoCorrection(second->remote()->history().historyOffer()->correction.id, 0));
  expectShown(*second, "book a table");
}

}  // namespace
}  // namespace rz
