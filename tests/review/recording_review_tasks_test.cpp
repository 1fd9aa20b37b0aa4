// Local review tasks: a scripted reviewer answers, fails, hangs, answers out
// of order or from another thread; only the task owning its request id acts.

#include <gtest/gtest.h>

#include <thread>

#include "platform/cancellation.h"
#include "review/review_test_support.h"

namespace rz::test {
namespace {

using Fields = std::map<std::string, std::string>;
using Origin = LocalRecordingTrace::PresentationOrigin;

// Follows one local review from a spoken turn to its accepted rewrite. speak queues the review,
// the first run turns the main loop until the scripted reviewer has been called, answer supplies
// the rewrite, and the second run lets the result be applied. The checks after that compare the
// separate traces one request leaves: the stored state, the publication, the undo history, the
// feedback trace and the diagnostics, which must agree on the same texts and revisions.
class RecordingReviewTasksTest : public LocalReviewFixture {};

TEST_F(RecordingReviewTasksTest, AcceptedReviewIsPublishedRecordedAndTraced) {
  speak(*review, "we meet at 5.", "we meet at 5.");
  EXPECT_EQ(review->pendingReviews(), 1);
  ASSERT_TRUE(reviewer->calls.empty()) << "the task starts on a later turn of the main loop";
  run();
  ASSERT_EQ(reviewer->calls.size(), 1u);
  const auto& call = reviewer->calls[0];
  EXPECT_EQ(call.request.id, 1u);
  EXPECT_EQ(call.context.trace, trace);
  // The operation id is not known beforehand, so it is copied from the call; the generation map
  // here and the trace event further down must carry the same one.
  const std::string operation = call.context.operation;
  ASSERT_EQ(operation.size(), 36u);
  EXPECT_EQ(review->generations(), (std::map<uint64_t, std::string>{{1, operation}}));
  // The request still counts as current while its answer is outstanding, which the acceptance
  // below relies on.
  EXPECT_TRUE(call.isCurrent());

  reviewer->answer(0, "We meet at five.");
  run();
  EXPECT_EQ(review->pendingReviews(), 0);
  EXPECT_TRUE(review->hasAcceptedReview());
  EXPECT_EQ(review->state().stored().currentPresentationTranscript, "We meet at five.");
  ASSERT_FALSE(record->published.empty());
  // The expected origin is built from the revision stored after the answer, so a publication made
  // with the earlier revision would not match.
  EXPECT_EQ(record->published.back(),
            (ReviewRecord::Publication{"We meet at five.",
                                       Origin{LocalRecordingSource::mixed, "accepted_review",
                                              "local:" + std::to_string(review->state().stored().revision)}}));
  EXPECT_EQ(record->started, std::vector<uint64_t>{1});
  EXPECT_EQ(record->finished, std::vector<uint64_t>{1});
  EXPECT_EQ(record->finishedRecording, std::vector<bool>{true});
  EXPECT_EQ(record->retired, std::vector<uint64_t>{1});
  EXPECT_TRUE(record->failed.empty());
  // The spoken turn and the accepted rewrite are two recorded changes.
  EXPECT_EQ(review->history().size(), 2u);
  EXPECT_EQ(review->committedDraft().text, "We meet at five.");
  ASSERT_TRUE(review->undoOffer());
  // The offer keeps the text before and after the rewrite, so undoing can bring back the spoken
  // wording.
  EXPECT_EQ(review->undoOffer()->correction, (CorrectionUndo{2, "we meet at 5.", "We meet at five."}));

  // The two revisions come from different places: "revision" is the one the request was made from,
  // "presentation_revision" the one stored once the rewrite was accepted.
  EXPECT_EQ(traceEvents(), (std::vector<DictationFeedbackTraceEvent>{
                               {"review_decision",
                                {{"request", "1"},
                                 {"operation", operation},
                                 {"revision", std::to_string(call.request.sourceRevision)},
                                 {"candidate", "We meet at five."},
                                 {"accepted", "true"},
                                 {"reason", "accepted"},
                                 {"presentation", "We meet at five."},
                                 {"presentation_revision",
                                  "local:" + std::to_string(review->state().stored().revision)}}}}));
  // The order matters too: the spoken turn is recorded at depth 1 before the review starts, and
  // the rewrite at depth 2 only after its result was accepted.
  EXPECT_EQ(diagnostics.messages("[D"), (std::vector<std::string>{
                                            "[DraftUndo] phase=recorded session=41 kind=speech depth=1",
                                            "[DictationCorrection] request=1 phase=review_started baselineRetry=0",
                                            "[DictationCorrection] request=1 phase=review_result accepted=true "
                                            "supersededBaseline=false",
                                            "[DraftUndo] phase=recorded session=41 kind=automatic depth=2",
                                        }));
}

}  // namespace
}  // namespace rz::test
