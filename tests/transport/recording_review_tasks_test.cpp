// Local review tasks: a scripted reviewer answers, fails, hangs, answers out
// of order or from another thread; only the task owning its request id acts.

#include <gtest/gtest.h>

#include <thread>

#include "platform/cancellation.h"
#include "transport/review_test_support.h"

namespace rz::test {
namespace {

using Fields = std::map<std::string, std::string>;
using Origin = LocalRecordingTrace::PresentationOrigin;

// The tests share one rhythm: speak() delivers a turn and queues a review, run() lets the main
// loop hand it to the scripted reviewer, answer() or fail() settles a call by its index, and
// another run() applies the outcome. What the owner was told is read from record, what was logged
// from trace and diagnostics. Tests that need a fresh start replace reviewer, trace and record
// before they make a new review.
class RecordingReviewTasksTest : public LocalReviewFixture {};

// The full path of one accepted answer, checked at each place it leaves a mark: the presentation,
// the owner's callbacks, the undo history, the trace and the diagnostics.
TEST_F(RecordingReviewTasksTest, AcceptedReviewIsPublishedRecordedAndTraced) {
  speak(*review, "we meet at 5.", "we meet at 5.");
  EXPECT_EQ(review->pendingReviews(), 1);
  ASSERT_TRUE(reviewer->calls.empty()) << "the task starts on a later turn of the main loop";
  run();
  ASSERT_EQ(reviewer->calls.size(), 1u);
  const auto& call = reviewer->calls[0];
  EXPECT_EQ(call.request.id, 1u);
  EXPECT_EQ(call.context.current, trace);
  const std::string operation = call.context.operation.value_or("");
  // The length is asserted first because value_or turns a missing operation into an empty string,
  // which would pass the lower-case check below.
  ASSERT_EQ(operation.size(), 36u);
  EXPECT_EQ(operation.find_first_of("abcdef"), std::string::npos) << "the generation is written in upper case";
  // Stays true while the review can still use an answer. Other tests see it turn false after
  // beginFinish(), a cancel or the release of the review.
  EXPECT_TRUE(call.isCurrent());

  reviewer->answer(0, "We meet at five.");
  run();
  EXPECT_EQ(review->pendingReviews(), 0);
  EXPECT_TRUE(review->hasAcceptedReview());
  EXPECT_EQ(review->presentation(), "We meet at five.");
  ASSERT_FALSE(record->published.empty());
  // The origin names the revision as it stands after the answer, so the published text can be tied
  // to the state that produced it.
  EXPECT_EQ(record->published.back(),
            (ReviewRecord::Publication{"We meet at five.",
                                       Origin{LocalRecordingSource::mixed, "accepted_review",
                                              "local:" + std::to_string(review->revision())}}));
  EXPECT_EQ(record->started, std::vector<uint64_t>{1});
  EXPECT_EQ(record->finished, std::vector<uint64_t>{1});
  EXPECT_EQ(record->finishedRecording, std::vector<bool>{true});
  EXPECT_EQ(record->retired, std::vector<uint64_t>{1});
  EXPECT_TRUE(record->failed.empty());
  // The spoken turn and the accepted rewrite are two recorded changes.
  EXPECT_EQ(packagedHistory(*review), (PackagedHistory{{"", "we meet at 5."}, "We meet at five.", {}}));
  ASSERT_TRUE(record->lastUndo());
  // The spoken turn was the first change and the rewrite the second, so the offer has id 2 and
  // leads from "We meet at five." back to "we meet at 5.".
  EXPECT_EQ(record->lastUndo()->correction, (CorrectionUndo{2, "we meet at 5.", "We meet at five."}));

  // The whole list is compared, so an additional event would fail too. The operation must equal
  // the one the reviewer was called with; it links the decision to that attempt.
  EXPECT_EQ(traceEvents(), (std::vector<DictationFeedbackTraceEvent>{
                               {"review_decision",
                                {{"request", "1"},
                                 {"operation", operation},
                                 {"revision", std::to_string(call.request.sourceRevision)},
                                 {"candidate", "We meet at five."},
                                 {"accepted", "true"},
                                 {"reason", "accepted"},
                                 {"presentation", "We meet at five."},
                                 {"presentation_revision", "local:" + std::to_string(review->revision())}}}}));
  // The prefix "[D" catches both the undo and the correction messages, which shows their order:
  // the result is logged before the rewrite is recorded as an automatic change at depth 2.
  EXPECT_EQ(diagnostics.messages("[D"), (std::vector<std::string>{
                                            "[DraftUndo] phase=recorded session=41 kind=speech depth=1",
                                            "[DictationCorrection] request=1 phase=review_started baselineRetry=0",
                                            "[DictationCorrection] request=1 phase=review_result accepted=true "
                                            "supersededBaseline=false",
                                            "[DraftUndo] phase=recorded session=41 kind=automatic depth=2",
                                        }));
}


// A failing review keeps the draft; its reason is the error's code; only a
// cancellation is recorded as cancelled, without a failure report.
TEST_F(RecordingReviewTasksTest, FailuresKeepTheDraftAndNameTheirReason) {
  // The failure is a function, not a stored error, because some cases call the completion directly
  // with arguments that fail() does not cover.
  struct Case {
    const char* name;
    std::function<void(ScriptedReviewer&)> fail;
    std::optional<std::string> reason;  // absent: recorded as cancelled
  };
  // Errors with a code of their own keep its name. A plain runtime_error and a thrown int both end
  // as "rz.error:0", so a value that is not a std::exception must be handled too. Neither answer
  // nor error counts as invalid output. The system error is expected in Apple's errno numbering,
  // where ETIMEDOUT is 60.
  const std::vector<Case> cases = {
      {"http status", [](ScriptedReviewer& r) { r.fail(0, TranscriptRewriteError::httpStatus(503)); },
       "httpStatus(503)"},
      {"not configured", [](ScriptedReviewer& r) { r.fail(0, TranscriptRewriteError::notConfigured()); },
       "notConfigured"},
      {"route", [](ScriptedReviewer& r) { r.fail(0, TranscriptRewriteError::routeUnverified()); },
       "routeUnverified"},
      {"spoken correction",
       [](ScriptedReviewer& r) { r.fail(0, SpokenCorrectionFailure(SpokenCorrectionError::protectedCorrectionChanged)); },
       "protectedCorrectionChanged"},
      {"other error", [](ScriptedReviewer& r) { r.fail(0, std::runtime_error("boom")); }, "rz.error:0"},
      {"system error",
       [](ScriptedReviewer& r) { r.fail(0, std::system_error(std::make_error_code(std::errc::timed_out))); },
       "NSPOSIXErrorDomain:60"},
      {"not an exception", [](ScriptedReviewer& r) { r.calls.at(0).completion(std::nullopt, std::make_exception_ptr(42)); },
       "rz.error:0"},
      {"no answer and no error", [](ScriptedReviewer& r) { r.calls.at(0).completion(std::nullopt, nullptr); },
       "invalidOutput"},
      {"cancellation", [](ScriptedReviewer& r) { r.fail(0, platform::CancellationError()); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before makeReview() so that the new review uses them. Each case then starts over
    // with request id 1 and an empty trace, and nothing from the previous case can satisfy its
    // checks.
    reviewer = std::make_shared<ScriptedReviewer>();
    trace = std::make_shared<DictationFeedbackTrace>(1 << 22, nullptr);
    record = std::make_shared<ReviewRecord>();
    review = makeReview(kSession);
    speak(*review, "we meet at 5.", "we meet at 5.");
    run();
    ASSERT_EQ(reviewer->calls.size(), 1u);
    // Snapshots taken after the request went out and before it fails, so any change the failure
    // makes to text, revision, continuation or publications shows up below.
    const auto presentation = review->presentation();
    const auto revision = review->revision();
    const auto continuation = review->feedbackContinuation(std::nullopt);
    const auto published = record->published;
    const auto operation = reviewer->calls[0].context.operation.value_or("");
    c.fail(*reviewer);
    run();
    EXPECT_EQ(review->presentation(), presentation);
    EXPECT_EQ(review->revision(), revision);
    EXPECT_EQ(review->feedbackContinuation(std::nullopt), continuation);
    EXPECT_EQ(record->published, published);
    EXPECT_EQ(review->pendingReviews(), 0);
    // The request gives up its slot in both outcomes, whether it failed or was cancelled.
    EXPECT_EQ(record->retired, std::vector<uint64_t>{1});
    if (c.reason) {
      EXPECT_EQ(traceEvents(), (std::vector<DictationFeedbackTraceEvent>{
                                   {"review_failed", {{"request", "1"}, {"operation", operation}, {"reason", *c.reason}}}}));
      EXPECT_EQ(record->failed, std::vector<uint64_t>{1});
    } else {
      EXPECT_EQ(traceEvents(), (std::vector<DictationFeedbackTraceEvent>{
                                   {"review_cancelled", {{"request", "1"}, {"operation", operation}}}}));
      EXPECT_TRUE(record->failed.empty());
    }
  }
}

// The exception leaves the reviewer's call itself, before any completion could run. It must end as
// an ordinary failed review with the slot freed, not escape into the main loop.
TEST_F(RecordingReviewTasksTest, AReviewerThatThrowsWhenCalledFailsTheReview) {
  reviewer->onCall = [](ScriptedReviewer::Call&) { throw std::logic_error("reviewer broke"); };
  speak(*review, "we meet at 5.", "we meet at 5.");
  run();
  EXPECT_EQ(record->failed, std::vector<uint64_t>{1});
  EXPECT_EQ(review->pendingReviews(), 0);
  EXPECT_EQ(review->presentation(), "we meet at 5.");
}

TEST_F(RecordingReviewTasksTest, OneTaskPerIdAndASecondAnswerIsIgnored) {
  speak(*review, "we meet at 5.", "we meet at 5.");
  // The same turn end again is already queued: no second request.
  review->consume(event("speechComplete", "we meet at 5.", "we meet at 5."));
  run();
  ASSERT_EQ(reviewer->calls.size(), 1u);
  reviewer->answer(0, "We meet at five.");
  // Both answers arrive before the loop runs again, so the second must be dropped although the
  // first has not been applied yet.
  reviewer->answer(0, "Something else entirely.");
  run();
  EXPECT_EQ(record->finished, std::vector<uint64_t>{1});
  EXPECT_EQ(review->presentation(), "We meet at five.");
}

// Requests 2 and 3 are in flight together, and accepting 2 moves the baseline from under 3.
// Request 3 is then asked once more on the new baseline; when request 4 overtakes that retry as
// well, it fails for good.
TEST_F(RecordingReviewTasksTest, AnswersOutOfOrderAndASupersededBaselineIsRetriedOnce) {
  speak(*review, "we meet at 5.", "we meet at 5.");
  run();
  reviewer->answer(0, "We meet at five.");
  run();
  speak(*review, "we meet at 5. bring snacks.", "bring snacks.");
  run();
  speak(*review, "we meet at 5. bring snacks. see you", "see you");
  run();
  // Calls are indexed from 0 and request ids start at 1, so id 3 is calls[2]. The retry breaks
  // this pattern: calls[3] carries id 3 again.
  ASSERT_EQ(reviewer->calls.size(), 3u);
  ASSERT_EQ(reviewer->calls[1].request.id, 2u);
  ASSERT_EQ(reviewer->calls[2].request.id, 3u);

  // Request 2 lands; 3, built on the older baseline, is then superseded and
  // asked again, rebased.
  reviewer->answer(1, "We meet at five. Bring snacks.");
  run();
  reviewer->answer(2, "We meet at five. Bring snacks. See you.");
  run();
  ASSERT_EQ(reviewer->calls.size(), 4u);
  EXPECT_EQ(reviewer->calls[3].request.id, 3u);
  // The retry must build on what was accepted in the meantime, including "Bring snacks.", or its
  // answer would be superseded in the same way.
  EXPECT_EQ(reviewer->calls[3].request.window.previouslyAcceptedTranscript, "We meet at five. Bring snacks.");
  // The request id is kept, but each attempt gets its own operation, which tells the two apart in
  // the trace.
  EXPECT_NE(reviewer->calls[3].context.operation, reviewer->calls[2].context.operation);
  EXPECT_EQ(review->pendingReviews(), 1);
  EXPECT_EQ(record->retired, (std::vector<uint64_t>{1, 2})) << "the superseded task's release leaves the retry alone";
  EXPECT_TRUE(record->failed.empty());
  EXPECT_EQ(diagnostics.messages("[DictationCorrection] request=3 phase=review_started"),
            (std::vector<std::string>{"[DictationCorrection] request=3 phase=review_started baselineRetry=0",
                                      "[DictationCorrection] request=3 phase=review_started baselineRetry=1"}));
  // A superseded answer is traced with its reason, yet the owner is told of no failure, since the
  // retry is still open.
  EXPECT_EQ(traceEvents().back().fields.at("reason"), "superseded_baseline");

  // Overtaken once more, the retry is not retried: it fails.
  speak(*review, "we meet at 5. bring snacks. see you. later.", "later.");
  run();
  ASSERT_EQ(reviewer->calls.size(), 5u);
  // Index 4 is request 4. Its acceptance moves the baseline again, before the retry at index 3
  // answers.
  reviewer->answer(4, "We meet at five. Bring snacks. See you. Later.");
  run();
  reviewer->answer(3, "We meet at five. Bring snacks. See you.");
  run();
  EXPECT_EQ(record->failed, std::vector<uint64_t>{3});
  EXPECT_EQ(review->pendingReviews(), 0);
  // Still five calls: the failed retry caused no sixth.
  EXPECT_EQ(reviewer->calls.size(), 5u);
}

// Finishing splits the effects of a late answer: the review's own text is still updated, but the
// owner gets no publication, no undo offer and no recorded change.
TEST_F(RecordingReviewTasksTest, AResultAfterBeginFinishUpdatesTheStateButPublishesNothing) {
  speak(*review, "we meet at 5.", "we meet at 5.");
  run();
  review->beginFinish();
  const auto published = record->published.size();
  const auto undoOffers = record->undoOffers;
  // False although the answer below is still applied: it tells the reviewer that the review has
  // moved on, not that the result will be dropped.
  EXPECT_FALSE(reviewer->calls[0].isCurrent());
  reviewer->answer(0, "We meet at five.");
  run();
  EXPECT_EQ(review->presentation(), "We meet at five.");
  EXPECT_EQ(record->published.size(), published);
  EXPECT_EQ(record->undoOffers, undoOffers) << "the answer is no change the user can undo";
  // The one message is from the spoken turn, recorded before finishing began.
  EXPECT_EQ(diagnostics.messages("[DraftUndo] phase=recorded").size(), 1u);
  // The finished callback still runs; its flag is how the owner learns that the result came after
  // recording ended.
  EXPECT_EQ(record->finishedRecording, std::vector<bool>{false});
  // No new review starts while finishing.
  review->consume(event("speechComplete", "we meet at 5. more.", "more."));
  run();
  EXPECT_EQ(reviewer->calls.size(), 1u);
}

TEST_F(RecordingReviewTasksTest, AnAnswerFromAnotherThreadIsAppliedOnTheMainThread) {
  speak(*review, "we meet at 5.", "we meet at 5.");
  run();
  std::thread other([this] { reviewer->answer(0, "We meet at five."); });
  // Joined before the main loop is pumped, so the completion has returned on the other thread by
  // then. The result still has to be carried over, which is why the loop runs until the finished
  // callback has been seen.
  other.join();
  ASSERT_TRUE(platform::MainLoop::shared().runUntil([this] { return !record->finished.empty(); }));
  EXPECT_EQ(review->presentation(), "We meet at five.");
}

// Each review sees its own trace and operation, also while another runs.
TEST_F(RecordingReviewTasksTest, EachReviewCarriesItsOwnContext) {
  // The second review shares the reviewer but has its own trace and no host, so a mix-up between
  // the two would show in the calls' contexts or in the wrong trace.
  auto otherTrace = std::make_shared<DictationFeedbackTrace>(1 << 20, nullptr);
  auto otherReview = DictationRecordingReview::make(reviewer, false, 99, otherTrace, {},
                                                    platform::Runtime::scheduler(), platform::MainLoop::shared());
  speak(*review, "we meet at 5.", "we meet at 5.");
  speak(*otherReview, "hello there.", "hello there.");
  run();
  ASSERT_EQ(reviewer->calls.size(), 2u);
  EXPECT_EQ(reviewer->calls[0].context.current, trace);
  EXPECT_EQ(reviewer->calls[1].context.current, otherTrace);
  ASSERT_TRUE(reviewer->calls[0].context.operation && reviewer->calls[1].context.operation);
  EXPECT_NE(reviewer->calls[0].context.operation, reviewer->calls[1].context.operation);
  // Answered in reverse order: the second review's decision must land in its own trace while the
  // first one's stays empty.
  reviewer->answer(1, "Hello there.");
  run();
  EXPECT_EQ(otherTrace->snapshot().events.at(0).fields.at("operation"), *reviewer->calls[1].context.operation);
  EXPECT_TRUE(traceEvents().empty());
  reviewer->answer(0, "We meet at five.");
  run();
  EXPECT_EQ(traceEvents().at(0).fields.at("operation"), *reviewer->calls[0].context.operation);
  EXPECT_EQ(otherTrace->snapshot().events.size(), 1u);
}

TEST_F(RecordingReviewTasksTest, HangsLateAnswersAndOwnersEndingTheReviewInCallbacks) {
  struct Case {
    const char* name;
    std::function<void(LocalReviewFixture&)> arrange;  // before the answer
  };
  // Each case leaves the review (or its absence) unable to act on the answer.
  std::shared_ptr<DictationRecordingReview>* held = &review;
  // The last case arranges nothing here: its cancel comes from the started callback, set up inside
  // the loop.
  const std::vector<Case> cases = {
      {"cancelled while hanging", [held](LocalReviewFixture&) { (*held)->cancel(); }},
      {"released while hanging", [held](LocalReviewFixture&) { held->reset(); }},
      {"cancelled when started",
       [held](LocalReviewFixture&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reviewer = std::make_shared<ScriptedReviewer>();
    trace = std::make_shared<DictationFeedbackTrace>(1 << 22, nullptr);
    record = std::make_shared<ReviewRecord>();
    review = makeReview(kSession);
    if (std::string(c.name) == "cancelled when started") {
      // The callback holds the review weakly, so it does not keep alive what it is meant to end.
      // It is set before run(), since the task starts on a later turn of the loop.
      std::weak_ptr<DictationRecordingReview> weak = review;
      host->onStarted = [weak] {
        if (auto r = weak.lock()) r->cancel();
      };
    }
    speak(*review, "we meet at 5.", "we meet at 5.");
    // Counted after the turn was spoken, so the turn's own publication is included and any later
    // one is caught.
    const auto published = record->published.size();
    run();
    c.arrange(*this);
    // In the released case the pointer is null and there is nothing left to ask.
    if (review) {
      EXPECT_EQ(review->pendingReviews(), 0);
    }
    // Loops over whatever calls were made instead of requiring one, since the cases may differ in
    // that. Completions run even after the review is gone, so they must cope without it.
    for (auto& call : reviewer->calls) {
      EXPECT_FALSE(call.isCurrent());
      call.completion(ScriptedReviewer::reviewOf("We meet at five."), nullptr);
    }
    run();
    EXPECT_EQ(record->published.size(), published);
    EXPECT_TRUE(record->finished.empty());
    EXPECT_TRUE(record->failed.empty());
    if (review) {
      EXPECT_EQ(review->presentation(), "we meet at 5.");
    }
  }
}

// The review loses the fixture's reference in the middle of its own finished callback. The work
// after the callback must not rely on the owner still holding it, and the slot has to be released
// all the same.
TEST_F(RecordingReviewTasksTest, AnOwnerReleasingTheReviewInsideACallbackStopsIt) {
  host->onFinished = [this] { review.reset(); };
  speak(*review, "we meet at 5.", "we meet at 5.");
  run();
  reviewer->answer(0, "We meet at five.");
  run();
  EXPECT_FALSE(review);
  EXPECT_EQ(record->retired, std::vector<uint64_t>{1}) << "the task still released its slot";
}

TEST_F(RecordingReviewTasksTest, WithoutAReviewerNoReviewStarts) {
  // The turn itself is still accepted and shown; just the review is left out, so nothing stays
  // pending.
  review = makeReview(kSession, /*withReviewer=*/false);
  speak(*review, "we meet at 5.", "we meet at 5.");
  run();
  EXPECT_EQ(review->pendingReviews(), 0);
  EXPECT_EQ(review->presentation(), "we meet at 5.");
}

TEST_F(RecordingReviewTasksTest, HugeAndEmptyAnswersAreRejectedWithoutHarm) {
  // The two extremes, no characters and 300,000, take the same path: the review fails and the
  // spoken text stays. The trace message shows the length, not the text.
  for (const std::string& answer : {std::string(), std::string(300'000, 'x')}) {
    SCOPED_TRACE(answer.size());
    // Set before makeReview() as in the failure cases, so request id 1 below belongs to this
    // round.
    record = std::make_shared<ReviewRecord>();
    reviewer = std::make_shared<ScriptedReviewer>();
    review = makeReview(kSession);
    speak(*review, "we meet at 5.", "we meet at 5.");
    run();
    reviewer->answer(0, answer);
    run();
    EXPECT_EQ(record->failed, std::vector<uint64_t>{1});
    EXPECT_EQ(review->presentation(), "we meet at 5.");
  }
}

TEST_F(RecordingReviewTasksTest, AnOwnerUndoingInsideACallbackEndsTheReviewsWorkCleanly) {
  speak(*review, "we meet at 5.", "we meet at 5.");
  // Both turns are spoken before the loop runs, so two requests are open when the first answer
  // arrives.
  speak(*review, "we meet at 5. bring snacks.", "bring snacks.");
  run();
  ASSERT_EQ(reviewer->calls.size(), 2u);
  // The undo re-enters the review while it is still reporting the result. The offer must therefore
  // already be there when the callback runs. A failed ASSERT here leaves only the lambda.
  host->onFinished = [this] {
    ASSERT_TRUE(record->lastUndo());
    EXPECT_TRUE(review->undoCorrection(record->lastUndo()->correction.id, 0));
  };
  reviewer->answer(0, "We meet at five.");
  run();
  EXPECT_EQ(review->pendingReviews(), 0) << "the undo retired the other review";
  // The undo takes back the rewrite of the first turn but keeps all spoken words, including the
  // second turn.
  EXPECT_EQ(review->presentation(), "we meet at 5. bring snacks.");
  // Request 2 was retired by the undo, so its late answer must change nothing; the trace ends with
  // its cancellation, not with a decision.
  reviewer->answer(1, "We meet at five. Bring snacks.");
  run();
  EXPECT_EQ(review->presentation(), "we meet at 5. bring snacks.");
  EXPECT_EQ(traceEvents().back().kind, "review_cancelled");
}

}  // namespace
}  // namespace rz::test
