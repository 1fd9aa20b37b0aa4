// The reports the user gives about a dictation: each opening of the
// feedback mode a report of its own, and a thumbs-down kept locally and sent
// to the loopback crash-reporting service, each a delivery of its own while
// it runs.
#include "coordination/FeedbackReporting.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>

#include <nlohmann/json.hpp>

#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "foundation/captured_diagnostics.h"
#include "platform/main_loop.h"
#include "reporting/DictationFeedbackStore.h"
#include "reporting/SentryDiagnosticReporter.h"
#include "speechstream/connection_test_support.h"
#include "support/crash_reporting_service.h"
#include "support/temp_home.h"

namespace rz {
namespace {

// Each reporting is a report of its own from the start: a fresh UUID (each
// opening of the feedback mode makes another, feedback_mode_alignment_test).
TEST(FeedbackReporting, EachReportingIsAReportOfItsOwn) {
  test::CapturedDiagnostics diagnostics;
  // The store and the submitter may be null here because no thumbs-down is pressed: the test reads
  // nothing but the report ids.
  const FeedbackReporting::Dependencies dependencies{nullptr, nullptr, &Diagnostics::shared(),
                                                     &platform::MainLoop::shared()};
  FeedbackReporting first(dependencies, platform::systemClock());
  FeedbackReporting second(dependencies, platform::systemClock());
  // A UUID written out has 32 hexadecimal digits and 4 hyphens, which makes 36 characters. The
  // length alone is checked, not the layout.
  EXPECT_EQ(first.reportID().size(), 36u);
  EXPECT_NE(first.reportID(), second.reportID());
}

}  // namespace
}  // namespace rz

namespace rz {
namespace {

// Works on its own copy of the text. The cast to unsigned char is needed because toupper is
// undefined for negative values other than EOF, and a plain char may be signed.
std::string upperCasedForTest(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Puts a real reporting between a store in a temporary folder and a service on the loopback. A
// test builds the store and the submitter, hands them to reporting(), and lets pressAndWait() run
// the loop until the delivery's answer has come back; the log, the database row and the received
// envelopes then show what happened.
class ThumbsDownTest : public test::LoopbackTest {
 protected:
  // Both pointers are passed on raw, so the caller owns the store and the submitter and declares
  // them ahead of the reporting, which makes them outlive it. Either may be null. Signals take
  // their time from the virtual clock, not the system's.
  std::unique_ptr<FeedbackReporting> reporting(DictationFeedbackStore* store, SentryFeedbackSubmitting* submitter) {
    return std::make_unique<FeedbackReporting>(
        FeedbackReporting::Dependencies{store, submitter, &Diagnostics::shared(), &platform::MainLoop::shared()},
        signalTime_.clock());
  }
  // Returns what has been captured since the test began, so a test that presses more than once has
  // to compare against an earlier count.
  std::vector<std::string> userFeedbackLines() { return diagnostics.messages("[UserFeedback]"); }
  // Presses the thumbs-down on `trace` and runs the loop until its delivery
  // has ended.
  std::optional<bool> pressAndWait(FeedbackReporting& feedback, const std::shared_ptr<DictationFeedbackTrace>& trace) {
    // The answer lives in shared memory that the callback holds too. If the wait gives up and the
    // callback still comes later, it writes to a live object instead of a stack frame that is
    // gone.
    auto answer = std::make_shared<std::optional<bool>>();
    feedback.recordThumbsDown(trace, [answer](bool result) { *answer = result; });
    // An ASSERT cannot be used in a function that returns a value. When the wait fails, the
    // returned optional is empty and equals neither true nor false, so the caller's own comparison
    // fails as well.
    EXPECT_TRUE(loop().runUntil([&] { return answer->has_value(); }));
    return *answer;
  }
  // One row of the signals table, in its column order.
  std::vector<std::string> signalRow(const DictationFeedbackStore& store) {
    std::vector<std::string> row;
    sqlite3* db = nullptr;
    // A second connection, opened read-only, does not create a missing database: a store that
    // wrote no file shows up as a failure here and not as an empty table.
    EXPECT_EQ(sqlite3_open_v2((store.directory() / "reports.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id, submitted_at, recording_id, channel FROM feedback_signals", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    // The statement stays null when preparing it fails. The row then comes back empty and the
    // caller's comparison fails, without a step on a null statement. A single step reads the first
    // row alone.
    if (statement && sqlite3_step(statement) == SQLITE_ROW) {
      // SQLite owns the column text and drops it when the statement is finalized, so each value is
      // copied into a string before that.
      for (int i = 0; i < 4; ++i) row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)));
    }
    // The statement goes before the connection, since sqlite3_close refuses to close while one is
    // still open. Finalizing a null statement does nothing.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return row;
  }

  // The reporting's own clock, far from the log's: a line stamped with the
  // signal's time stands out. 2024-05-01T09:30:12.345Z.
  platform::VirtualScheduler signalTime_;
  // Has to stay in step with the milliseconds set in SetUp: 19,844 days of 86,400 seconds are
  // 1,714,521,600, the start of 2024-05-01, and the remaining 34,212 seconds and 345 milliseconds
  // give 09:30:12.345.
  const char* const signalStamp_ = "2024-05-01T09:30:12.345Z";
  void SetUp() override { signalTime_.setWallTime(platform::WallTime(std::chrono::milliseconds(1714555812345LL))); }
  test::TempDir dir_;
  test::CrashReportingService service_{authority, "77", "thumbkey"};
};

TEST_F(ThumbsDownTest, ASignalIsStoredAndSentNamingTheDictation) {
  auto trace = std::make_shared<DictationFeedbackTrace>(33'554'432, nullptr);
  DictationFeedbackStore store(dir_.path() / "Feedback");
  SentryDiagnosticReporter reporter(nullptr, service_.dsn());
  auto feedback = reporting(&store, &reporter);
  // A dictation attempt is under way: the signal's lines stay out of it.
  Diagnostics::shared().beginWorkflow("a1b2c3d4", std::nullopt);
  EXPECT_EQ(pressAndWait(*feedback, trace), true);
  // The finished task has already left the table by the time the wait that follows its callback
  // returns.
  EXPECT_TRUE(feedback->deliveryTasks().empty());

  const auto lines = userFeedbackLines();
  // Stops the test on a wrong count, because the lines and events are indexed below.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& event : diagnostics.events("[UserFeedback]")) {
    EXPECT_FALSE(event.metadata.contains("workflowID")) << event.message;
  }
  EXPECT_EQ(diagnostics.events("[UserFeedback]")[0].timestamp, signalStamp_) << "recorded when the user pressed";
  const std::string traceID = trace->id();  // lower case
  // Also guards the substr below, which throws when it starts past the end of the line.
  ASSERT_EQ(lines[0].find("[UserFeedback] phase=recorded id="), 0u) << lines[0];
  const std::string signalID = lines[0].substr(std::string("[UserFeedback] phase=recorded id=").size(), 36);
  const std::string tail = "id=" + signalID + " trace=" + traceID;
  EXPECT_EQ(lines, (std::vector<std::string>{"[UserFeedback] phase=recorded " + tail,
                                             "[UserFeedback] phase=saved " + tail,
                                             "[UserFeedback] phase=delivered " + tail}));

  // The log writes ids in lower case, while the database row and the sent message carry them in
  // upper case, so ids taken from the log are raised before they are compared.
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
  // The search pins the order and the separators of the three fields but leaves the channel's
  // value open.
  EXPECT_NE(message.find("; feedback_id=" + upper(signalID) + "; recording_id=" + upper(traceID) + "; channel="),
            std::string::npos)
      << message;
  EXPECT_FALSE(payload["contexts"]["feedback"].contains("associated_event_id"));
}

TEST_F(ThumbsDownTest, AFailedWriteOrARefusedDeliveryIsLoggedAndTheOtherStillCounts) {
  const auto trace = std::make_shared<DictationFeedbackTrace>(33'554'432, nullptr);
  // The test changes this flag between cases while the service's script reads it by reference;
  // being atomic, it can be read on whichever thread runs the script.
  std::atomic<bool> refuse = false;
  service_.script([&](const test::HTTPSTestRequest&) {
    // An empty optional leaves the reply to the service itself, which accepts the envelope; a 500
    // stands for the refusal.
    return refuse ? std::optional(test::HTTPSTestReply::with(500)) : std::nullopt;
  });
  SentryDiagnosticReporter reporter(nullptr, service_.dsn());
  // The answer is false just when both ways fail: one success, in the store or at the service, is
  // enough for true. The fourth combination, both succeeding, is the test above.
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
    // Each case has a folder of its own, so a file or database left by one case cannot decide the
    // next.
    const auto folder = dir_.path() / c.name;
    // A file where the store's folder should be: the write fails.
    if (c.writeFails) std::ofstream(folder) << "not a folder";
    DictationFeedbackStore store(folder);
    refuse = c.deliveryRefused;
    auto feedback = reporting(&store, &reporter);
    // The log and the service are shared by all three cases, so each counts from where the last
    // one stopped: the events of the second case start at index 3, those of the third at 6.
    const auto before = diagnostics.events("[UserFeedback]").size();
    const auto requests = service_.requests().size();
    EXPECT_EQ(pressAndWait(*feedback, trace), c.answer);
    const auto events = diagnostics.events("[UserFeedback]");
    // From the count taken before, offset 0 is the recorded event, 1 the store's outcome and 2 the
    // delivery's.
    ASSERT_EQ(events.size(), before + 3);
    EXPECT_TRUE(events[before + 1].message.starts_with(c.writeFails ? "[UserFeedback] phase=write_failed "
                                                                    : "[UserFeedback] phase=saved "));
    // The two failures weigh differently in the log: a failed write is an error, while a refused
    // delivery stays a notice.
    EXPECT_EQ(events[before + 1].level, c.writeFails ? DiagnosticLevel::error : DiagnosticLevel::notice);
    EXPECT_TRUE(events[before + 2].message.starts_with(c.deliveryRefused ? "[UserFeedback] phase=delivery_failed "
                                                                         : "[UserFeedback] phase=delivered "));
    EXPECT_EQ(events[before + 2].level, DiagnosticLevel::notice);
    EXPECT_EQ(service_.requests().size(), requests + 1) << "the delivery is tried whatever the write did";
    EXPECT_TRUE(feedback->deliveryTasks().empty());
  }

  // Without a dictation trace there is nothing to name.
  auto feedback = reporting(nullptr, &reporter);
  const auto before = userFeedbackLines().size();
  // The callback still runs and says false, though nothing is logged and no task is left behind.
  // The helper copes with an answer given at once as well as one that comes through the loop.
  EXPECT_EQ(pressAndWait(*feedback, nullptr), false);
  EXPECT_EQ(userFeedbackLines().size(), before);
  EXPECT_TRUE(feedback->deliveryTasks().empty());
}

TEST_F(ThumbsDownTest, EachPressIsADeliveryOfItsOwnThatKeepsTheCoordinatorBusyUntilItEnds) {
  const auto trace = std::make_shared<DictationFeedbackTrace>(33'554'432, nullptr);
  DictationFeedbackStore store(dir_.path() / "Feedback");
  SentryDiagnosticReporter reporter(nullptr, service_.dsn());
  auto feedback = reporting(&store, &reporter);
  int ended = 0;
  feedback->recordThumbsDown(trace, [&](bool) { ++ended; });
  feedback->recordThumbsDown(trace, [&](bool) { ++ended; });
  // Both are under way, by their own signal ids, until each has tried the
  // store and the service.
  ASSERT_EQ(feedback->deliveryTasks().size(), 2u);
  std::vector<std::string> pending;
  // Taken before the loop runs, as the entries are gone once the deliveries have ended.
  for (const auto& [id, task] : feedback->deliveryTasks()) pending.push_back(id);
  ASSERT_TRUE(loop().runUntil([&] { return ended == 2; }));
  EXPECT_TRUE(feedback->deliveryTasks().empty());

  std::vector<std::string> recorded;
  for (const auto& line : diagnostics.messages("[UserFeedback] phase=recorded id=")) {
    recorded.push_back(upperCasedForTest(line.substr(std::string("[UserFeedback] phase=recorded id=").size(), 36)));
  }
  // The pending ids were read in the table's own order, which is ascending, so the logged ones are
  // sorted to line up with them.
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, pending);
  EXPECT_NE(recorded[0], recorded[1]);
  EXPECT_EQ(service_.acceptedEnvelopes().size(), 2u);

  // A delivery that ends after its reporting has gone ends quietly.
  feedback->recordThumbsDown(trace, {});
  feedback.reset();
  // Three presses with three lines each, recorded, saved and delivered, make nine, six of which
  // were there before this press. The last delivery therefore still reaches the store and the
  // service, both of which outlive the reporting.
  ASSERT_TRUE(loop().runUntil([&] { return userFeedbackLines().size() == 9; }));
}

}  // namespace
}  // namespace rz
