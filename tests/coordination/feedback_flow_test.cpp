// The feedback flow: its recording-transition record, what closing the
// spoken feedback does to the work the update admission counts as busy, and
// the original dictation restarting after feedback.
#include "coordination/FeedbackFlow.h"

#include <gtest/gtest.h>

#include "coordination/FeedbackReporting.h"
#include "coordination/TranscriptPresentation.h"
#include "foundation/Diagnostics.h"
#include "foundation/captured_diagnostics.h"
#include "platform/main_loop.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/controls/BubbleController.h"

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
  dependencies.feedbackDictation = DictationController::make(platform::Runtime::scheduler(), platform::MainLoop::shared(), {});
  dependencies.menu = std::make_shared<DictationFeedbackPanel>();
  dependencies.spokenFeedbackWindow = std::make_shared<DictationFeedbackPanel>();
  dependencies.failureWindow = std::make_shared<DictationFeedbackPanel>();
  FeedbackReporting reporting({nullptr, nullptr, &Diagnostics::shared(), &platform::MainLoop::shared()},
                              platform::systemClock());
  dependencies.reporting = &reporting;
  dependencies.diagnostics = &Diagnostics::shared();
  struct Host final : FeedbackFlowHost {
    explicit Host(int& changes) : changes(changes) {}
    void busyWorkChanged() override { ++changes; }
    TranscriptDestination verifiedTranscriptDestination() override { return TranscriptDestination::prose; }
    GestureInteractionPhase gestureInteractionPhase() override { return GestureInteractionPhase::hidden; }
    int& changes;
  } host(changes);
  FeedbackFlow feedback(dependencies, host, platform::systemClock());
  EXPECT_FALSE(feedback.isBusy());

  // The feedback recording starts as the user's gesture starts it.
  feedback.dictation()->start(DictationAttempt::startedWithoutGesture());
  ASSERT_NE(feedback.dictation()->state(), DictationController::State::idle);
  EXPECT_TRUE(feedback.isBusy()) << "a feedback recording is busy work";
  feedback.closeOtherFeedback(false);
  EXPECT_EQ(feedback.dictation()->state(), DictationController::State::idle);
  EXPECT_FALSE(feedback.isBusy());
  EXPECT_EQ(changes, 1) << "the admission hears of the change once";
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(feedback.dictation()->state(), DictationController::State::idle) << "the discarded start stays ended";
}

// The original dictation restarting after feedback: the controller says
// whether the draft kept at the last feedback finish carries over, and only
// then does the restarted provider present the whole draft itself.
class OriginalRestartTest : public ::testing::Test {
 protected:
  // The product dictation as the flow drives it: a recording whose
  // controller answers the continuation as the test scripts it.
  struct ProductDictation final : FeedbackModeDictation {
    DictationController::State state() const override { return DictationController::State::recording; }
    std::shared_ptr<DictationFeedbackTrace> feedbackTrace() const override { return nullptr; }
    void setFeedbackTraceForResumedOriginal(std::shared_ptr<DictationFeedbackTrace>) override {}
    void start(DictationAttempt) override {}
    std::optional<DictationAttempt> finish() override { return std::nullopt; }
    std::optional<DictationAttempt> discard(const std::string&) override { return std::nullopt; }
    bool prepareFeedbackDraftContinuation(const std::string& preserving) override {
      preserved.push_back(preserving);
      return continues;
    }
    bool continues = false;
    std::vector<std::string> preserved;
  };
  struct Host final : FeedbackFlowHost {
    void busyWorkChanged() override {}
    TranscriptDestination verifiedTranscriptDestination() override { return TranscriptDestination::prose; }
    GestureInteractionPhase gestureInteractionPhase() override { return GestureInteractionPhase::recording; }
  } host_;

  // A fresh product dictation and flow.
  void start(bool continues) {
    product = std::make_shared<ProductDictation>();
    product->continues = continues;
    FeedbackFlow::Dependencies dependencies;
    dependencies.feedbackDictation =
        DictationController::make(platform::Runtime::scheduler(), platform::MainLoop::shared(), {});
    dependencies.menu = std::make_shared<DictationFeedbackPanel>();
    dependencies.spokenFeedbackWindow = std::make_shared<DictationFeedbackPanel>();
    dependencies.failureWindow = std::make_shared<DictationFeedbackPanel>();
    dependencies.reporting = &reporting;
    dependencies.diagnostics = &Diagnostics::shared();
    flow = std::make_unique<FeedbackFlow>(dependencies, host_, platform::systemClock());
    flow->attachProduct({product, flow->productModeSession(), bubble, nullptr, &transcript});
  }

  test::CapturedDiagnostics diagnostics;
  FeedbackReporting reporting{{nullptr, nullptr, &Diagnostics::shared(), &platform::MainLoop::shared()},
                              platform::systemClock()};
  std::shared_ptr<ProductDictation> product;
  std::shared_ptr<BubbleController> bubble = std::make_shared<BubbleController>(
      true, std::chrono::seconds(10), platform::systemScheduler(), platform::MainLoop::shared());
  TranscriptPresentation transcript{
      DictationController::make(platform::Runtime::scheduler(), platform::MainLoop::shared(), {}),
      DevelopmentStreamingBubbleLabConfiguration::startConfiguration(), platform::Runtime::clock(), bubble};
  std::unique_ptr<FeedbackFlow> flow;
};

TEST_F(OriginalRestartTest, TheRestartedProviderPresentsTheWholeDraftOnlyWhenTheKeptDraftCarriesOver) {
  struct Case {
    const char* name;
    // How the user goes back to the original "hello world": closing the
    // feedback mode while the feedback recording runs, or abandoning the
    // entry while the original was still finishing.
    bool feedbackRecorded;
    bool continues;
    FeedbackDictationSession::Phase phase;  // once the original restarted
    std::string shown;                      // its provider then hears the draft and more
  };
  using Phase = FeedbackDictationSession::Phase;
  const Case cases[] = {
      {"feedback closed, the draft carries over", true, true, Phase::ordinary, "hello world again"},
      {"feedback closed, no matching draft", true, false, Phase::restoredOriginal, "hello world again"},
      {"entry abandoned, the draft carries over", false, true, Phase::ordinary, "hello world again"},
      {"entry abandoned, no matching draft", false, false, Phase::restoredOriginal, "hello world again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.continues);
    flow->feedbackDictationModeChanged(true);  // pauses the original
    if (c.feedbackRecorded) {
      flow->beginDedicatedFeedbackRecording(std::string("hello world"));
      EXPECT_EQ(flow->observeProductPartial("that was wrong"), "that was wrong");
      flow->feedbackDictationModeChanged(false);
    } else {
      flow->feedbackDictationModeChanged(false);
      flow->resumeOriginalAfterCancelledEntry(std::string("hello world"), true);
    }
    EXPECT_EQ(product->preserved, std::vector<std::string>{"hello world"});
    EXPECT_EQ(flow->recordingTransition(), FeedbackFlow::RecordingTransition::restartingOriginal);

    flow->originalRecordingRestarted(7);
    EXPECT_EQ(flow->productSession().phase, c.phase);
    // A provider that continues the draft hears it whole: the split shows
    // it once; a fresh provider hears only the new words after the original.
    const std::string heard = c.continues ? "hello world again" : "again";
    EXPECT_EQ(flow->observeProductPartial(heard), c.shown);
  }
}

}  // namespace
}  // namespace rz
