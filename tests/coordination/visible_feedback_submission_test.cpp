// The feedback submitted from the control bubble: a spoken message goes to
// the crash-reporting service, a category report is kept locally with the
// dictation's trace and the retained logs; refusals send and store nothing;
// submitting again in one feedback mode replaces its report; the log flush
// and the final trace wait never hold the caller.
#include "coordination/VisibleFeedbackSubmission.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "coordination/FeedbackReporting.h"
#include "foundation/Diagnostics.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "reporting/DictationFeedbackStore.h"
#include "support/handed_time.h"
#include "support/temp_home.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Rejection = SentryFeedbackSubmissionResult::Rejection;

// Drives VisibleFeedbackSubmission between a fake sending service and a fake owner, then looks at
// what each was handed. Without a category the visible text goes to the service, which answers
// before submit returns. With a category the report passes through the owner's log flush, the read
// of the retained logs and the save, in that order. The owner queues flush callbacks until a test
// releases them, so a waiting report can be examined. The in-flight flag lives in the reporting
// object that the owner and the submission share, and the tests read it there.
struct Submitter final : SentryFeedbackSubmitting {
  void submitFeedback(const std::string& message, const std::optional<std::string>& associatedEventID,
                      const std::string& feedbackEventID,
                      std::function<void(SentryFeedbackSubmissionResult)> completion) override {
    // Recorded before the outcome is decided, so a message the service rejects still counts as
    // sent.
    messages.push_back(message);
    SentryFeedbackSubmissionResult result;
    result.rejection = rejection;
    if (!rejection) {
      result.associatedEventID = associatedEventID;
      result.feedbackEventID = feedbackEventID;
    }
    // Answers inside the call, which is why the first test can read its result as soon as submit
    // returns.
    completion(result);
  }
  std::optional<Rejection> rejection;
  std::vector<std::string> messages;
};

// The owner's side, with the reporting it hands the submission: the
// feedback mode opened on `trace` with "Dear Sam" on screen.
struct Host final : VisibleFeedbackSubmissionHost {
  // Opening the mode also puts feedback_opened on the trace, so that event comes before anything a
  // test appends.
  Host() { reporting.reportOn(trace, "Dear Sam"); }
  bool historyVisible() override { return history; }
  std::optional<DictationFeedbackCategory> selectedCategory() override { return category; }
  std::string visibleFeedbackText() override { return text; }
  bool speakingFeedback() override { return speaking; }
  // Keeps the callback instead of running it; the report stays pending until flushAnswers.
  void afterLogFlush(std::function<void()> then) override { flushes.push_back(std::move(then)); }
  void readRetainedDiagnostics(
      std::function<void(std::map<std::string, std::string>, std::vector<std::string>)> then) override {
    // One log is read and one is not: the second list names the failed reads, which the saved line
    // counts as diagnosticReadFailures=1.
    then({{"diagnostic.log", "line"}}, {"diagnostic.1.log"});
  }
  bool saveReport(const DictationFeedbackReport& report) override {
    // A failed save returns before anything is recorded, so neither the list nor the local store
    // receives the report.
    if (saveFails) return false;
    stored.push_back(report);
    if (store) store->save(report);
    return true;
  }

  // The log answers its flush.
  void flushAnswers() {
    // The list is taken over before the callbacks run, so one that asks for another flush adds to
    // a fresh list and does not disturb the loop.
    auto pending = std::move(flushes);
    flushes.clear();
    for (auto& then : pending) then();
  }

  bool history = false;
  std::optional<DictationFeedbackCategory> category;
  std::string text;
  bool speaking = false;
  std::shared_ptr<DictationFeedbackTrace> trace = std::make_shared<DictationFeedbackTrace>(1 << 20);
  bool saveFails = false;
  std::vector<std::function<void()>> flushes;
  std::vector<DictationFeedbackReport> stored;
  // When set, every saved report also reaches the local feedback store.
  DictationFeedbackStore* store = nullptr;
  Submitter service;
  // Keeps a pointer to the service, which is declared first and therefore destroyed after it.
  FeedbackReporting reporting{{nullptr, &service, &Diagnostics::shared(), &platform::MainLoop::shared()},
                              platform::systemClock()};
};

std::string upperCased(std::string text) {
  // toupper is undefined for negative values other than EOF, so a char is made unsigned first. The
  // tests need this because the store writes report ids in upper case.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The reports table as (id, category, explanation) rows in insertion order.
std::vector<std::vector<std::string>> storedReports(const DictationFeedbackStore& store) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  // Reads the database file through a connection of its own, read-only, so the check sees what was
  // really written and cannot alter it.
  EXPECT_EQ(sqlite3_open_v2((store.directory() / "reports.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id, category, payload FROM reports ORDER BY rowid", -1, &statement, nullptr),
            SQLITE_OK);
  // A failed prepare leaves the statement null; the loop is then skipped and the rows come back
  // empty, after the expectation above has already failed.
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    const auto text = [&](int column) {
      // Copied out by byte count, since a blob has no promised terminating zero and SQLite's
      // pointer does not survive the next step.
      return std::string(static_cast<const char*>(sqlite3_column_blob(statement, column)),
                         static_cast<size_t>(sqlite3_column_bytes(statement, column)));
    };
    rows.push_back({text(0), text(1), nlohmann::json::parse(text(2))["explanation"].get<std::string>()});
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

TEST(VisibleFeedbackSubmission, ASpokenMessageIsSentAndEveryRefusalSendsNothing) {
  const struct {
    const char* name;
    std::function<void(Host&)> setUp;
    std::optional<bool> answer;
    bool sent;
    // The word count ignores how words are parted: " the second  word was wrong " gives
    // reviewedWords=5 despite its double and outer spaces, and three words parted by U+00A0 and
    // U+3000 give 3.
    std::vector<std::string> lines;  // besides "[UserFeedback] action=submitted", in order
  } cases[] = {
      {"spoken feedback", [](Host& h) { h.text = " the second  word was wrong "; }, true, true,
       {"[SentryFeedbackDispatch] status=delivered associatedEvent=false feedbackEvent=true "
        "feedbackDraftDelivered=true reviewedWords=5 originalRestore=on_feedback_close"}},
      {"the service refuses it",
       [](Host& h) {
         h.text = "too long";
         h.service.rejection = Rejection::payloadTooLarge;
       },
       false, true,
       {"[FeedbackDelivery] phase=failed action=submitted",
        "[SentryFeedbackDispatch] status=rejected reason=payload_too_large speechCleared=false"}},
      {"words parted by no-break and ideographic spaces", [](Host& h) { h.text = "the\u00A0second\u3000word"; },
       true, true,
       {"[SentryFeedbackDispatch] status=delivered associatedEvent=false feedbackEvent=true "
        "feedbackDraftDelivered=true reviewedWords=3 originalRestore=on_feedback_close"}},
      {"nothing spoken", [](Host& h) { h.text = " \n\t"; }, false, false,
       {"[UserFeedback] action=rejected reason=empty_message route=dictation_action_bar state=recording"}},
      {"only no-break and ideographic spaces", [](Host& h) { h.text = "\u00A0\u3000\u2029 "; }, false, false,
       {"[UserFeedback] action=rejected reason=empty_message route=dictation_action_bar state=recording"}},
      {"the history on screen",
       [](Host& h) {
         h.text = "words";
         h.history = true;
       },
       false, false, {}},
      {"a submission already on its way",
       [](Host& h) {
         h.text = "words";
         h.reporting.setSubmissionInFlight(true);
       },
       false, false, {}},
      {"not in feedback and no category",
       [](Host& h) {
         h.text = "words";
         h.speaking = false;
       },
       false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedDiagnostics diagnostics;
    Host host;
    // Set before the row's own set-up so that a row can turn it off again, as the last one does.
    host.speaking = true;
    c.setUp(host);
    // Read after the set-up because one row starts with a submission under way. That row's refusal
    // must leave the flag set, while a submission that ran must have cleared its own.
    const bool wasInFlight = host.reporting.submissionInFlight();
    VisibleFeedbackSubmission submission(host.reporting, host, platform::systemClock());
    std::optional<bool> answer;

    submission.submit([&](bool result) { answer = result; });

    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(host.service.messages.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      // The service gets the text exactly as shown, outer and double spaces included.
      EXPECT_EQ(host.service.messages[0], host.text);
    }
    auto lines = diagnostics.messages("[SentryFeedbackDispatch]");
    for (const auto& prefix : {"[FeedbackDelivery]", "[UserFeedback] action=rejected"}) {
      for (auto& line : diagnostics.messages(prefix)) lines.push_back(line);
    }
    std::vector<std::string> expected = c.lines;
    // Gathering by prefix loses the order between prefixes, so both sides are sorted: the
    // comparison covers which lines were written and how often, not their sequence.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    // The message the service rejects logs this line too, because it did go out; the refusals made
    // before sending do not.
    EXPECT_EQ(diagnostics.messages("[UserFeedback] action=submitted").size(), c.sent ? 1u : 0u);
    EXPECT_EQ(host.reporting.submissionInFlight(), wasInFlight) << "the flag spans exactly one submission";
    // No row picks a category, so nothing may reach the local save, whatever the service answered.
    EXPECT_TRUE(host.stored.empty());
  }
}

TEST(VisibleFeedbackSubmission, ACategoryReportWaitsForItsDictationAndTheLogWithoutHoldingTheCaller) {
  platform::MainLoop::shared().bindToCurrentThread();
  test::HandedVirtualTime time;
  test::CapturedDiagnostics diagnostics;
  Host host;
  host.category = DictationFeedbackCategory::firstWordsWrong;
  // No terminal_callback is on the trace, so the dictation counts as unfinished and the wait runs
  // to its full limit.
  host.trace->append("recording_started", {});
  VisibleFeedbackSubmission submission(host.reporting, host, time.clock());
  std::optional<bool> answer;

  submission.submit([&](bool result) { answer = result; });
  EXPECT_TRUE(host.reporting.submissionInFlight());
  // The reported dictation has not ended: the report waits up to 10 s.
  time.scheduler().advance(9950ms, [&] { time.drain(); });
  // At 9950 ms the flush has not been asked for; the next 50 ms complete the 10000 and bring it.
  EXPECT_TRUE(host.flushes.empty());
  time.scheduler().advance(50ms, [&] { time.drain(); });
  // The log is asked to flush; nothing is read or stored before it answers.
  ASSERT_EQ(host.flushes.size(), 1u);
  EXPECT_FALSE(answer);
  EXPECT_TRUE(host.stored.empty());
  host.flushAnswers();

  EXPECT_EQ(answer, true);
  EXPECT_FALSE(host.reporting.submissionInFlight());
  ASSERT_EQ(host.stored.size(), 1u);
  const auto& report = host.stored[0];
  EXPECT_EQ(report.id, host.reporting.reportID());
  EXPECT_EQ(report.category, DictationFeedbackCategory::firstWordsWrong);
  EXPECT_EQ(report.explanation, "") << "a category with nothing spoken is still a report";
  // This is the text the mode was opened on, not the feedback text, which is empty here.
  EXPECT_EQ(report.originalVisibleText, "Dear Sam");
  EXPECT_EQ(report.diagnostics, (std::map<std::string, std::string>{{"diagnostic.log", "line"}}));
  // The opening of the feedback mode, the recording, the submission.
  ASSERT_EQ(report.trace.events.size(), 3u);
  EXPECT_EQ(report.trace.events[0].kind, "feedback_opened");
  EXPECT_EQ(report.trace.events[2].kind, "feedback_submitted");
  EXPECT_EQ(diagnostics.messages("[LocalFeedback]"),
            (std::vector<std::string>{"[LocalFeedback] phase=saved category=first_words_wrong events=3 "
                                      "droppedEvents=0 originalTerminalObserved=false diagnosticReadFailures=1"}));
}

TEST(VisibleFeedbackSubmission, SubmittingAgainInOneFeedbackModeReplacesItsReport) {
  platform::MainLoop::shared().bindToCurrentThread();
  test::CapturedDiagnostics diagnostics;
  test::TempDir dir;
  DictationFeedbackStore store(dir.path() / "Feedback");
  Host host;
  host.store = &store;
  const std::string firstID = host.reporting.reportID();
  host.category = DictationFeedbackCategory::badPunctuation;
  // Marks the dictation as ended, so the report need not wait for it. This test runs on the real
  // clock: with a wait still pending, no flush would be queued when submitOnce releases them, and
  // the answer would stay empty.
  host.trace->append("terminal_callback", {});
  VisibleFeedbackSubmission submission(host.reporting, host, platform::systemClock());
  // The order matters: running the loop brings the submission to its flush request, and answering
  // the flush completes it. The callback writes to a local by reference, so the submission has to
  // finish before this lambda returns.
  const auto submitOnce = [&] {
    std::optional<bool> answer;
    submission.submit([&](bool result) { answer = result; });
    platform::MainLoop::shared().runUntilIdle();
    host.flushAnswers();
    return answer;
  };

  host.text = "the comma";
  EXPECT_EQ(submitOnce(), true);
  // Category and text both change while the mode stays open, so the report id is the only thing
  // tying this submission to the first.
  host.category = DictationFeedbackCategory::other;
  host.text = "the full stop";
  EXPECT_EQ(submitOnce(), true);
  // The mode closed and opened again: a report of its own.
  host.reporting.reportOn(host.trace, "Dear Sam");
  // Read again after reopening, because reportOn gives the mode a new id; the last two submissions
  // go under it.
  const std::string secondID = host.reporting.reportID();
  host.text = "a new one";
  EXPECT_EQ(submitOnce(), true);
  host.saveFails = true;
  EXPECT_EQ(submitOnce(), false);

  // Three successful saves leave two rows: "the comma" gave way to "the full stop" under the first
  // id, and "a new one" has the second. The fourth submission failed to save and leaves that last
  // row as it was.
  EXPECT_EQ(storedReports(store),
            (std::vector<std::vector<std::string>>{
                {upperCased(firstID), "other", "the full stop"},
                {upperCased(secondID), "other", "a new one"}}))
      << "the second submission of a mode replaces the first";
  EXPECT_EQ(diagnostics.messages("[FeedbackDelivery] phase=failed action=capture").size(), 1u);
  // A failed save must release the flag as well, or no later submission could start.
  EXPECT_FALSE(host.reporting.submissionInFlight());
}

}  // namespace
}  // namespace rz
