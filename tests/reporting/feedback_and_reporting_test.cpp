// The crash-reporting layer without a service key, support references and
// the bounded feedback trace.

#include <gtest/gtest.h>

#include <thread>

#include "foundation/Diagnostics.h"
#include "foundation/captured_diagnostics.h"
#include "platform/main_loop.h"
#include "reporting/DictationFeedback.h"
#include "reporting/SentryDiagnosticReporter.h"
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
  EXPECT_EQ(ordinary.parent_path().parent_path(), std::filesystem::path(std::getenv("HOME")) / "Library/Caches");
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
  DictationFeedbackTrace trace(40, nullptr);
  trace.append("recording_started", {{"session", "1"}});  // 17 + 8 bytes
  trace.append("partial", {{"text", "far too long for what is left"}});
  trace.append("final", {{"t", "ok"}});  // 5 + 3 bytes
  auto snapshot = trace.snapshot();
  EXPECT_EQ(snapshot.events.size(), 2u);
  EXPECT_EQ(snapshot.droppedEventCount, 1);
  EXPECT_EQ(snapshot.bytes, 33);
  EXPECT_EQ(snapshot.id, trace.id());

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
