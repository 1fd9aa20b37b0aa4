// The feedback flow: its recording-transition record, what closing the
// spoken feedback does to the work the update admission counts as busy, and
// a thumbs-down kept locally and sent to the loopback crash-reporting
// service, each a delivery of its own while it runs.
#include "coordination/FeedbackFlow.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>

#include <nlohmann/json.hpp>

#include "coordination/TranscriptPresentation.h"
#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "foundation/captured_diagnostics.h"
#include "platform/main_loop.h"
#include "reporting/DictationFeedbackStore.h"
#include "reporting/SentryDiagnosticReporter.h"
#include "speechstream/connection_test_support.h"
#include "support/crash_reporting_service.h"
#include "support/temp_home.h"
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
  EXPECT_EQ(feedback.localFeedbackReportID().size(), 36u);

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
    dependencies.diagnostics = &Diagnostics::shared();
    dependencies.mainThread = &platform::MainLoop::shared();
    flow = std::make_unique<FeedbackFlow>(dependencies, host_, platform::systemClock());
    flow->attachProduct({product, flow->productModeSession(), bubble, nullptr, &transcript});
  }

  test::CapturedDiagnostics diagnostics;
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

namespace rz {
namespace {

std::string upperCasedForTest(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class ThumbsDownTest : public test::LoopbackTest {
 protected:
  std::unique_ptr<FeedbackFlow> flow(DictationFeedbackStore* store, SentryFeedbackSubmitting* submitter) {
    FeedbackFlow::Dependencies dependencies;
    dependencies.feedbackDictation = DictationController::make(platform::Runtime::scheduler(), platform::MainLoop::shared(), {});
    dependencies.menu = std::make_shared<DictationFeedbackPanel>();
    dependencies.spokenFeedbackWindow = std::make_shared<DictationFeedbackPanel>();
    dependencies.failureWindow = std::make_shared<DictationFeedbackPanel>();
    dependencies.diagnostics = &Diagnostics::shared();
    dependencies.mainThread = &platform::MainLoop::shared();
    dependencies.localStore = store;
    dependencies.sentrySubmitter = submitter;
    auto feedback = std::make_unique<FeedbackFlow>(dependencies, host_, signalTime_.clock());
    FeedbackFlow::ProductSide product;
    product.dictation = product_;
    feedback->attachProduct(std::move(product));
    return feedback;
  }
  std::vector<std::string> userFeedbackLines() { return diagnostics.messages("[UserFeedback]"); }
  // Presses the thumbs-down and runs the loop until its delivery has ended.
  std::optional<bool> pressAndWait(FeedbackFlow& feedback) {
    auto answer = std::make_shared<std::optional<bool>>();
    feedback.recordThumbsDownFeedback([answer](bool result) { *answer = result; });
    EXPECT_TRUE(loop().runUntil([&] { return answer->has_value(); }));
    return *answer;
  }
  // One row of the signals table, in its column order.
  std::vector<std::string> signalRow(const DictationFeedbackStore& store) {
    std::vector<std::string> row;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((store.directory() / "reports.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id, submitted_at, recording_id, channel FROM feedback_signals", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    if (statement && sqlite3_step(statement) == SQLITE_ROW) {
      for (int i = 0; i < 4; ++i) row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return row;
  }

  struct Host final : FeedbackFlowHost {
    void busyWorkChanged() override {}
    TranscriptDestination verifiedTranscriptDestination() override { return TranscriptDestination::prose; }
    GestureInteractionPhase gestureInteractionPhase() override { return GestureInteractionPhase::hidden; }
  } host_;
  // The product dictation as the flow reads it: only its trace matters here.
  struct TracedDictation final : FeedbackModeDictation {
    DictationController::State state() const override { return DictationController::State::idle; }
    std::shared_ptr<DictationFeedbackTrace> feedbackTrace() const override { return trace; }
    void setFeedbackTraceForResumedOriginal(std::shared_ptr<DictationFeedbackTrace>) override {}
    void start(DictationAttempt) override {}
    std::optional<DictationAttempt> finish() override { return std::nullopt; }
    std::optional<DictationAttempt> discard(const std::string&) override { return std::nullopt; }
    bool prepareFeedbackDraftContinuation(const std::string&) override { return false; }
    std::shared_ptr<DictationFeedbackTrace> trace;
  };
  std::shared_ptr<TracedDictation> product_ = std::make_shared<TracedDictation>();
  // The flow's own clock, far from the log's: a line stamped with the
  // signal's time stands out. 2024-05-01T09:30:12.345Z.
  platform::VirtualScheduler signalTime_;
  const char* const signalStamp_ = "2024-05-01T09:30:12.345Z";
  void SetUp() override { signalTime_.setWallTime(platform::WallTime(std::chrono::milliseconds(1714555812345LL))); }
  test::TempDir dir_;
  test::CrashReportingService service_{authority, "77", "thumbkey"};
};

TEST_F(ThumbsDownTest, ASignalIsStoredAndSentNamingTheDictation) {
  auto trace = std::make_shared<DictationFeedbackTrace>(33'554'432, nullptr);
  product_->trace = trace;
  DictationFeedbackStore store(dir_.path() / "Feedback");
  SentryDiagnosticReporter reporter(nullptr, service_.dsn());
  auto feedback = flow(&store, &reporter);
  // A dictation attempt is under way: the signal's lines stay out of it.
  Diagnostics::shared().beginWorkflow("a1b2c3d4", std::nullopt);
  EXPECT_EQ(pressAndWait(*feedback), true);
  EXPECT_TRUE(feedback->deliveryTasks().empty());

  const auto lines = userFeedbackLines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& event : diagnostics.events("[UserFeedback]")) {
    EXPECT_FALSE(event.metadata.contains("workflowID")) << event.message;
  }
  EXPECT_EQ(diagnostics.events("[UserFeedback]")[0].timestamp, signalStamp_) << "recorded when the user pressed";
  const std::string traceID = trace->id();  // lower case
  ASSERT_EQ(lines[0].find("[UserFeedback] phase=recorded id="), 0u) << lines[0];
  const std::string signalID = lines[0].substr(std::string("[UserFeedback] phase=recorded id=").size(), 36);
  const std::string tail = "id=" + signalID + " trace=" + traceID;
  EXPECT_EQ(lines, (std::vector<std::string>{"[UserFeedback] phase=recorded " + tail,
                                             "[UserFeedback] phase=saved " + tail,
                                             "[UserFeedback] phase=delivered " + tail}));

  const auto upper = upperCasedForTest;
  EXPECT_EQ(signalRow(store), (std::vector<std::string>{upper(signalID), signalStamp_, upper(traceID),
                                                         AppBuildPolicy::channel()}));

  const auto envelopes = service_.acceptedEnvelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  const auto envelope = test::parseEnvelope(envelopes[0]);
  ASSERT_TRUE(envelope);
  const auto payload = nlohmann::json::parse(envelope->items.at(0).payload);
  const std::string message = payload["contexts"]["feedback"]["message"];
  EXPECT_EQ(message.find("Thumbs down at "), 0u);
  EXPECT_NE(message.find("; feedback_id=" + upper(signalID) + "; recording_id=" + upper(traceID) + "; channel="),
            std::string::npos)
      << message;
  EXPECT_FALSE(payload["contexts"]["feedback"].contains("associated_event_id"));
}

TEST_F(ThumbsDownTest, AFailedWriteOrARefusedDeliveryIsLoggedAndTheOtherStillCounts) {
  product_->trace = std::make_shared<DictationFeedbackTrace>(33'554'432, nullptr);
  std::atomic<bool> refuse = false;
  service_.script([&](const test::HTTPSTestRequest&) {
    return refuse ? std::optional(test::HTTPSTestReply::with(500)) : std::nullopt;
  });
  SentryDiagnosticReporter reporter(nullptr, service_.dsn());
  struct Case {
    const char* name;
    bool writeFails;
    bool deliveryRefused;
    bool answer;
  };
  const Case cases[] = {
      {"write fails, delivered", true, false, true},
      {"saved, delivery refused", false, true, true},
      {"both fail", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir_.path() / c.name;
    // A file where the store's folder should be: the write fails.
    if (c.writeFails) std::ofstream(folder) << "not a folder";
    DictationFeedbackStore store(folder);
    refuse = c.deliveryRefused;
    auto feedback = flow(&store, &reporter);
    const auto before = diagnostics.events("[UserFeedback]").size();
    const auto requests = service_.requests().size();
    EXPECT_EQ(pressAndWait(*feedback), c.answer);
    const auto events = diagnostics.events("[UserFeedback]");
    ASSERT_EQ(events.size(), before + 3);
    EXPECT_TRUE(events[before + 1].message.starts_with(c.writeFails ? "[UserFeedback] phase=write_failed "
                                                                    : "[UserFeedback] phase=saved "));
    EXPECT_EQ(events[before + 1].level, c.writeFails ? DiagnosticLevel::error : DiagnosticLevel::notice);
    EXPECT_TRUE(events[before + 2].message.starts_with(c.deliveryRefused ? "[UserFeedback] phase=delivery_failed "
                                                                         : "[UserFeedback] phase=delivered "));
    EXPECT_EQ(events[before + 2].level, DiagnosticLevel::notice);
    EXPECT_EQ(service_.requests().size(), requests + 1) << "the delivery is tried whatever the write did";
    EXPECT_TRUE(feedback->deliveryTasks().empty());
  }

  // Without a dictation trace there is nothing to name.
  auto feedback = flow(nullptr, &reporter);
  const auto before = userFeedbackLines().size();
  product_->trace = nullptr;
  EXPECT_EQ(pressAndWait(*feedback), false);
  EXPECT_EQ(userFeedbackLines().size(), before);
  EXPECT_TRUE(feedback->deliveryTasks().empty());
}

TEST_F(ThumbsDownTest, EachPressIsADeliveryOfItsOwnThatKeepsTheCoordinatorBusyUntilItEnds) {
  product_->trace = std::make_shared<DictationFeedbackTrace>(33'554'432, nullptr);
  DictationFeedbackStore store(dir_.path() / "Feedback");
  SentryDiagnosticReporter reporter(nullptr, service_.dsn());
  auto feedback = flow(&store, &reporter);
  int ended = 0;
  feedback->recordThumbsDownFeedback([&](bool) { ++ended; });
  feedback->recordThumbsDownFeedback([&](bool) { ++ended; });
  // Both are under way, by their own signal ids, until each has tried the
  // store and the service.
  ASSERT_EQ(feedback->deliveryTasks().size(), 2u);
  std::vector<std::string> pending;
  for (const auto& [id, task] : feedback->deliveryTasks()) pending.push_back(id);
  ASSERT_TRUE(loop().runUntil([&] { return ended == 2; }));
  EXPECT_TRUE(feedback->deliveryTasks().empty());

  std::vector<std::string> recorded;
  for (const auto& line : diagnostics.messages("[UserFeedback] phase=recorded id=")) {
    recorded.push_back(upperCasedForTest(line.substr(std::string("[UserFeedback] phase=recorded id=").size(), 36)));
  }
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, pending);
  EXPECT_NE(recorded[0], recorded[1]);
  EXPECT_EQ(service_.acceptedEnvelopes().size(), 2u);

  // A delivery that ends after its flow has gone ends quietly.
  feedback->recordThumbsDownFeedback();
  feedback.reset();
  ASSERT_TRUE(loop().runUntil([&] { return userFeedbackLines().size() == 9; }));
}

}  // namespace
}  // namespace rz
