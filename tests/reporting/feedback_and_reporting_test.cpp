// The crash-reporting layer without a service key, support references and
// the bounded feedback trace.

#include <gtest/gtest.h>

#include <thread>

#include "foundation/Diagnostics.h"
#include "foundation/captured_diagnostics.h"
#include "platform/main_loop.h"
#include "reporting/DictationFeedback.h"
#include "reporting/SentryDiagnosticReporter.h"
#include "support/handed_time.h"
#include "support/temp_home.h"

namespace rz {
namespace {

TEST(SentryDiagnosticReporter, WithoutAServiceKeyCaptureDoesNothing) {
  platform::MainLoop::shared().bindToCurrentThread();
  auto& reporter = SentryDiagnosticReporter::shared();
  EXPECT_FALSE(reporter.configuredDSN());
  DiagnosticEvent event;
  event.level = DiagnosticLevel::error;
  event.message = "[Test] failure=true";
  for (bool includeLog : {false, true}) {
    auto receipt = reporter.capture(event, includeLog);
    EXPECT_FALSE(receipt.queuedStructuredLog);
    EXPECT_FALSE(receipt.eventID);
  }
  EXPECT_FALSE(reporter.startIfConfigured());
  bool flushed = false;
  reporter.flushForControlledCanary(5, [&] { flushed = true; });
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_TRUE(flushed);
}

TEST(SentryDiagnosticReporter, CacheDirectoryUnderTheGivenBaseOrTheCaches) {
  test::TempDir base;
  const auto given = SentryDiagnosticReporter::cacheDirectory(base.path());
  EXPECT_EQ(given.parent_path().parent_path(), base.path());
  EXPECT_EQ(given.filename(), "RirerezuduSentry");
  const auto ordinary = SentryDiagnosticReporter::cacheDirectory();
  EXPECT_EQ(ordinary.parent_path().parent_path(), test::currentHome() / "Library/Caches");
}

// Answers scripted receipts and notes what it captured.
class ScriptedReporter : public SentryDiagnosticReporter {
 public:
  std::vector<std::pair<std::string, bool>> captured;  // message, includeLog
  RemoteDiagnosticCaptureReceipt capture(const DiagnosticEvent& event, bool includeLog) override {
    captured.emplace_back(event.message, includeLog);
    return {false, std::string("ev-") + std::to_string(captured.size())};
  }
};

TEST(SentryDiagnosticReporter, OnceRegisteredTheLoggingCallCapturesThroughTheSharedReporter) {
  test::CapturedDiagnostics log;
  ScriptedReporter first;
  ScriptedReporter second;
  SentryDiagnosticReporter::setSharedForTesting(&first);

  Diagnostics::shared().record("[Before] registration");
  EXPECT_TRUE(first.captured.empty());

  SentryDiagnosticReporter::registerWithDiagnostics();
  Diagnostics::shared().record("[After] failure=true", DiagnosticLevel::error);
  // Whichever reporter is shared at the moment of the capture gets it.
  SentryDiagnosticReporter::setSharedForTesting(&second);
  Diagnostics::shared().record("[Later] x");

  SentryDiagnosticReporter::setSharedForTesting(nullptr);
  RemoteDiagnosticReporter::setShared(nullptr);

  ASSERT_EQ(first.captured.size(), 1u);
  EXPECT_EQ(first.captured[0].first, "[After] failure=true");
  EXPECT_TRUE(first.captured[0].second);  // no history: the facade wrote the log file
  ASSERT_EQ(second.captured.size(), 1u);
  EXPECT_EQ(second.captured[0].first, "[Later] x");
  // The receipts are written to the log file as the logging call's own records.
  EXPECT_EQ(log.messages("[SentryDispatch]"),
            (std::vector<std::string>{
                "[SentryDispatch] kind=issue status=queued eventID=ev-1 sourceCategory=After",
                "[SentryDispatch] kind=issue status=queued eventID=ev-1 sourceCategory=Later"}));
}

TEST(RemoteDiagnosticPolicy, SupportReference) {
  const std::pair<const char*, const char*> cases[] = {
      {"9f1c-2b0e-7a55-4d5b", "9F1C2B0E"},
      {"ab", "AB"},
      {"", "UNKNOWN"},
      {"--- !!!", "UNKNOWN"},
      {"évènement-42", "ÉVÈNEMEN"},
      {"a\xff" "b", "AB"},  // a stray byte is skipped
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(RemoteDiagnosticPolicy::supportReference(text), expected) << text;
}

TEST(DictationFeedbackTrace, EventsPastTheBudgetAreDroppedAndCounted) {
  // The budget counts compressed bytes plus 32 per event, so it is measured
  // rather than assumed: a trace as large as one event's cost holds exactly it.
  // One instant for every event, so equal events compress alike.
  test::HandedVirtualTime time;
  const std::string longText(4000, 'x');
  const std::string varied = [] {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += std::to_string(i * 7919 % 10007);
    return text;
  }();
  auto sizeOf = [](const std::map<std::string, std::string>& fields) {
    for (int64_t budget = 32; budget < (1 << 20); budget += 1) {
      DictationFeedbackTrace trace(budget, nullptr);
      trace.append("presentation", fields);
      if (trace.snapshot().events.size() == 1) return budget;
    }
    return int64_t{-1};
  };
  const int64_t small = sizeOf({{"text", "ok"}});
  ASSERT_GT(small, 32);
  DictationFeedbackTrace trace(small + 200, nullptr);
  trace.append("presentation", {{"text", "ok"}});
  trace.append("presentation", {{"text", varied}});  // past what is left
  trace.append("presentation", {{"text", "ok"}});    // a smaller one still fits
  auto snapshot = trace.snapshot();
  ASSERT_EQ(snapshot.events.size(), 2u);
  EXPECT_EQ(snapshot.droppedEventCount, 1);
  EXPECT_EQ(snapshot.id, trace.id());
  // A sum exactly at the budget is kept; one byte less drops it.
  DictationFeedbackTrace exact(small, nullptr);
  exact.append("presentation", {{"text", "ok"}});
  EXPECT_EQ(exact.snapshot().events.size(), 1u);
  DictationFeedbackTrace under(small - 1, nullptr);
  under.append("presentation", {{"text", "ok"}});
  EXPECT_EQ(under.snapshot().droppedEventCount, 1);
  // Compression is what keeps repetitive revisions small.
  EXPECT_LT(sizeOf({{"text", longText}}), 400);

  DictationFeedbackTrace shared(1 << 20, nullptr);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) shared.append("level", {{"v", "1"}});
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(shared.snapshot().events.size(), 1000u);
}

}  // namespace
}  // namespace rz
