// The feedback flow: its recording-transition record and what closing the
// spoken feedback does to the work the update admission counts as busy.
#include "coordination/FeedbackFlow.h"

#include <gtest/gtest.h>

#include "foundation/Diagnostics.h"
#include "foundation/captured_diagnostics.h"

namespace rz {
namespace {

TEST(FeedbackFlowRecords, RecordingTransitionRawValues) {
  using T = FeedbackFlow::RecordingTransition;
  const std::pair<T, const char*> table[] = {
      {T::none, "none"},
      {T::finalizingOriginal, "finalizing_original"},
      {T::cancellingFeedbackEntry, "cancelling_feedback_entry"},
      {T::startingFeedback, "starting_feedback"},
      {T::recordingFeedback, "recording_feedback"},
      {T::restartingOriginal, "restarting_original"},
  };
  for (const auto& [value, raw] : table) {
    EXPECT_STREQ(FeedbackFlow::rawText(value), raw);
    EXPECT_EQ(FeedbackFlow::recordingTransitionFromRaw(raw), value);
  }
  EXPECT_FALSE(FeedbackFlow::recordingTransitionFromRaw("None"));
  EXPECT_FALSE(FeedbackFlow::recordingTransitionFromRaw(""));
}

TEST(FeedbackFlow, ClosingTheSpokenFeedbackEndsItsBusyWork) {
  test::CapturedDiagnostics diagnostics;
  int changes = 0;
  FeedbackFlow::Dependencies dependencies;
  dependencies.feedbackDictation = DictationController::make({});
  dependencies.menu = std::make_shared<DictationFeedbackPanel>();
  dependencies.spokenFeedbackWindow = std::make_shared<DictationFeedbackPanel>();
  dependencies.failureWindow = std::make_shared<DictationFeedbackPanel>();
  dependencies.diagnostics = &Diagnostics::shared();
  dependencies.busyWorkChanged = [&] { ++changes; };
  FeedbackFlow feedback(dependencies);
  EXPECT_FALSE(feedback.isBusy());
  EXPECT_EQ(feedback.localFeedbackReportID().size(), 36u);

  feedback.dictation()->setState(DictationController::State::recording);
  EXPECT_TRUE(feedback.isBusy()) << "a feedback recording is busy work";
  feedback.closeOtherFeedback(false);
  EXPECT_EQ(feedback.dictation()->state(), DictationController::State::idle);
  EXPECT_FALSE(feedback.isBusy());
  EXPECT_EQ(changes, 1) << "the admission hears of the change once";
}

}  // namespace
}  // namespace rz
