/*
 * Checks how late the main thread answers a watchdog's heartbeats, and which operation a late
 * answer is blamed on. Time is virtual: advancing the scheduler fires the watchdog's timers, while
 * tasks posted to the main thread wait until the test drains them, so the gap between the two is
 * the stall. Stall records go through the shared Diagnostics into a log file in a temporary
 * directory, and the tests read them back from there. The later tests exercise the operation
 * registry on its own, then the report for work done off the main thread.
 */
#include "foundation/MainActorWatchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Diagnostics.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "support/handed_time.h"
#include "support/held_runner.h"
#include "support/temp_home.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using platform::Duration;

class MainActorWatchdogTest : public testing::Test {
 protected:
  // Code under test reaches the main loop and Diagnostics through shared instances, so both are
  // pointed at this test before anything runs.
  void SetUp() override {
    platform::MainLoop::shared().bindToCurrentThread();
    Diagnostics::setSharedForTesting(&diagnostics_);
  }
  // Draining comes first, so tasks still queued run while the shared Diagnostics is this test's.
  // The pointer is then cleared because diagnostics_ dies with the fixture.
  void TearDown() override {
    time_.drain();
    Diagnostics::setSharedForTesting(nullptr);
  }

  // The records of `category` written to the log file so far.
  std::vector<DiagnosticEvent> records(const std::string& category) {
    // Without the flush, a record just made might not be in the file yet when it is read.
    log_->flush();
    std::vector<DiagnosticEvent> found;
    std::ifstream file(log_->fileURL());
    for (std::string line; std::getline(file, line);) {
      // A line that does not decode is skipped, so it shows up as a missing record in the caller's
      // count.
      auto event = decodeDiagnosticEvent(line);
      if (event && event->category == category) found.push_back(*event);
    }
    return found;
  }
  // The log grows for the whole test. Tests that loop over rows therefore compare the count before
  // and after, not with a fixed number.
  std::vector<DiagnosticEvent> stalls() { return records("MainActorStall"); }

  Duration now() const { return time_.clock().systemUptime(); }
  // The watchdog's loop is asleep, waiting for its next heartbeat.
  bool loopAsleep() { return time_.scheduler().pendingTimers() == 1; }

  // Declaration order matters from here on: the directory must exist before the log opens in it,
  // and the log before diagnostics_ takes it. Destruction runs the other way.
  test::HandedVirtualTime time_;
  test::TempDir logDir_{"rz-watchdog-log"};
  std::shared_ptr<PersistentDiagnosticLog> log_ =
      std::make_shared<PersistentDiagnosticLog>(logDir_.path());
  Diagnostics diagnostics_{log_};
};

// The lag is rounded to the nearest millisecond before it is compared with the limits of 250 and
// 1000. So 249.4 ms becomes 249 and is not recorded, 249.6 ms becomes 250 and is a warning, and
// 999.6 ms becomes 1000 and is an error.
TEST_F(MainActorWatchdogTest, LagThresholdsAndRounding) {
  struct Row {
    Duration lag;
    std::optional<DiagnosticLevel> level;  // nothing: no record
    const char* lagMs;
  };
  const Row rows[] = {
      {0ms, std::nullopt, ""},
      {249ms, std::nullopt, ""},
      {249'400us, std::nullopt, ""},
      {249'600us, DiagnosticLevel::warning, "250"},
      {250ms, DiagnosticLevel::warning, "250"},
      {999ms, DiagnosticLevel::warning, "999"},
      {999'400us, DiagnosticLevel::warning, "999"},
      {999'600us, DiagnosticLevel::error, "1000"},
      {1000ms, DiagnosticLevel::error, "1000"},
      {7s, DiagnosticLevel::error, "7000"},
  };
  // The bracketed prefix gives this record its category, which every stall below must then name as
  // previousCategory.
  diagnostics_.record("[Alpha] before the stalls");
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "lag ns " << row.lag.count());
    const size_t before = stalls().size();
    // Taken before time moves, so the lag that recordHeartbeat works out is exactly the row's.
    const Duration sentAt = now();
    time_.scheduler().advance(row.lag);
    MainActorWatchdog::recordHeartbeat(sentAt, {{"activeOperation", "unattributed"}});
    const auto after = stalls();
    if (!row.level) {
      EXPECT_EQ(after.size(), before);
      continue;
    }
    // An ASSERT rather than an EXPECT, because back() on an empty vector would be undefined.
    ASSERT_EQ(after.size(), before + 1);
    const DiagnosticEvent& stall = after.back();
    EXPECT_EQ(stall.level, *row.level);
    EXPECT_EQ(stall.message,
              std::string("[MainActorStall] lagMs=") + row.lagMs + " fatal=false recoverable=true");
    // The whole map is compared, so an extra key fails the test just as a missing one does.
    const DiagnosticMetadata expected{
        {"stage", "recovered"},       {"heartbeatObservation", "after_recovery"},
        {"previousCategory", "Alpha"}, {"lagMs", row.lagMs},
        {"fatal", "false"},           {"recoverable", "true"},
        {"activeOperation", "unattributed"},
    };
    // Earlier stalls do not become the previous category.
    EXPECT_EQ(stall.metadata, expected);
  }
}

// A send time ahead of the clock would give a negative lag. It is clamped to 0, which lies below
// the warning limit, so nothing is logged.
TEST_F(MainActorWatchdogTest, AnswerBeforeTheHeartbeatWasSentCountsAsNoLag) {
  MainActorWatchdog::recordHeartbeat(now() + 5s, {{"activeOperation", "unattributed"}});
  EXPECT_TRUE(stalls().empty());
  EXPECT_EQ(MainActorWatchdog::lagMilliseconds(10s, 9s), 0);
}

// The caller's fields are laid over the watchdog's own, so "stage" reads "probe" in place of the
// usual "recovered". The 300 ms lag is there to get a record at all. With nothing recorded earlier
// in the test, previousCategory is "General".
TEST_F(MainActorWatchdogTest, OperationFieldsWinOnKeyClash) {
  MainActorWatchdog::recordHeartbeat(
      now() - 300ms, {{"activeOperation", "cursor_probe"}, {"operationElapsedMs", "12"}, {"stage", "probe"}});
  const auto found = stalls();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].metadata.at("stage"), "probe");
  EXPECT_EQ(found[0].metadata.at("activeOperation"), "cursor_probe");
  EXPECT_EQ(found[0].metadata.at("operationElapsedMs"), "12");
  EXPECT_EQ(found[0].metadata.at("previousCategory"), "General");
}

TEST_F(MainActorWatchdogTest, BlockInsideMeasuredOperationGivesOneWarningNamingIt) {
  MainActorWatchdog watchdog(100ms, time_.scheduler(), time_.mainThread());
  watchdog.start();
  ASSERT_TRUE(loopAsleep());

  // The operation opens at the same virtual moment as the watchdog's first sleep, so it is 100 ms
  // old when the heartbeat goes out and 400 ms old when it closes.
  MainActorOperation::measure("startup_presentation", [&] {
    time_.scheduler().advance(100ms);  // the heartbeat falls due and is sent
    // No timer is left because the loop now waits for the answer instead of sleeping. A failed
    // ASSERT here leaves only the lambda, not the test.
    ASSERT_EQ(time_.scheduler().pendingTimers(), 0u);
    time_.scheduler().advance(300ms);  // the main thread is busy before it can answer
  });
  // The operation has already closed when the answer runs, so its name has to come from what was
  // open at the send, not from what is open now.
  time_.drain();
  ASSERT_EQ(watchdog.heartbeatsAnswered(), 1u);

  // Later heartbeats answered at once add nothing.
  for (uint64_t answered = 2; answered <= 4; ++answered) {
    ASSERT_TRUE(loopAsleep());
    time_.scheduler().advance(100ms);
    time_.drain();
    ASSERT_EQ(watchdog.heartbeatsAnswered(), answered);
  }

  const auto found = stalls();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, DiagnosticLevel::warning);
  EXPECT_EQ(found[0].message, "[MainActorStall] lagMs=300 fatal=false recoverable=true");
  EXPECT_EQ(found[0].metadata.at("activeOperation"), "startup_presentation");
  // Its age when the heartbeat was sent, not when the answer came.
  EXPECT_EQ(found[0].metadata.at("operationElapsedMs"), "100");
  watchdog.stop();
}

// The heartbeat is sent 100 ms after the start and answered 300 ms later;
// the operations open and close around that, in milliseconds from the send.
TEST_F(MainActorWatchdogTest, StallNamesWhatWasOpenWhenTheHeartbeatWasSent) {
  struct Operation {
    const char* name;
    int beginMs;
    std::optional<int> endMs;  // nothing: still open at the answer
  };
  // One case: the operations to play, then the name and age the stall must carry. The age is the
  // time from begin to send, so a begin at -50 gives "50"; there is none when the stall is
  // unattributed.
  struct Row {
    const char* label;
    std::vector<Operation> operations;
    const char* named;
    std::optional<std::string> elapsedMs;
  };
  const Row rows[] = {
      {"open across the send, closed before the answer", {{"A", -50, 200}}, "A", "50"},
      {"closed before the send", {{"A", -80, -10}}, "unattributed", std::nullopt},
      {"begun after the send", {{"A", 20, std::nullopt}}, "unattributed", std::nullopt},
      {"begun after the send inside one open at it", {{"A", -60, 250}, {"B", 10, 150}}, "A", "60"},
      {"inner closed during the stall", {{"A", -90, std::nullopt}, {"B", -30, 100}}, "B", "30"},
      {"inner closed before the send", {{"A", -90, 280}, {"B", -70, -40}}, "A", "90"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The watchdog reads this shared registry, not one of the fixture's. An operation left open
    // would leak into the next row and into later tests.
    auto& registry = MainActorOperation::shared();
    MainActorWatchdog watchdog(100ms, time_.scheduler(), time_.mainThread());
    watchdog.start();
    // The first heartbeat goes out one interval after start(), so the row offsets count from here.
    const Duration sent = now() + 100ms;
    // Every begin and end in time order, the main thread not answering.
    struct Step {
      Duration at;
      size_t operation;
      bool begins;
    };
    std::vector<Step> steps;
    for (size_t i = 0; i < row.operations.size(); ++i) {
      const Operation& op = row.operations[i];
      steps.push_back({sent + std::chrono::milliseconds(op.beginMs), i, true});
      if (op.endMs) steps.push_back({sent + std::chrono::milliseconds(*op.endMs), i, false});
    }
    // Stable, so that steps at the same moment keep the order they were added in and an
    // operation's begin stays ahead of its own end.
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
    std::vector<MainActorOperation::ID> ids(row.operations.size());
    for (const Step& step : steps) {
      // Offsets have to lie between -100 and 300, or a step would move time backwards here or
      // after the loop. For the row with A at -60 to 250 and B at 10 to 150, the advances are 40,
      // 70, 140, 100 and a final 50 ms; the heartbeat is sent during the 70.
      time_.scheduler().advance(step.at - now());
      if (step.begins)
        ids[step.operation] = registry.begin(row.operations[step.operation].name);
      else
        registry.end(ids[step.operation]);
    }
    time_.scheduler().advance(sent + 300ms - now());
    // Counted before the drain, since the drain is what runs the answer and writes the record.
    const size_t before = stalls().size();
    time_.drain();
    // Answering puts the loop back to sleep; stopping it keeps that timer out of the next row.
    watchdog.stop();
    // Operations meant to be open at the answer are closed only now, after it has run, which
    // empties the shared registry for the next row.
    for (size_t i = 0; i < row.operations.size(); ++i)
      if (!row.operations[i].endMs) registry.end(ids[i]);

    const auto found = stalls();
    ASSERT_EQ(found.size(), before + 1);
    EXPECT_EQ(found.back().metadata.at("lagMs"), "300");
    EXPECT_EQ(found.back().metadata.at("activeOperation"), row.named);
    const auto elapsed = found.back().metadata.find("operationElapsedMs");
    // A missing key is turned into nullopt, so one comparison covers both a wrong age and an age
    // that should not be there.
    EXPECT_EQ(elapsed == found.back().metadata.end() ? std::nullopt : std::optional(elapsed->second),
              row.elapsedMs);
    EXPECT_EQ(registry.observation().at("activeOperation"), "unattributed");
  }
}

// One hand-off a heartbeat, to the main thread: nothing else is woken for it.
TEST_F(MainActorWatchdogTest, EachHeartbeatIsOneTaskForTheMainThread) {
  // Keeps the tasks handed to it until runAll(), so they can be counted first. It is declared
  // before the watchdog so that it outlives it.
  test::HeldRunner mainThread;
  MainActorWatchdog watchdog(100ms, time_.scheduler(), mainThread);
  watchdog.start();
  size_t handedOver = 0;
  // The callback has to answer while time is still advancing: the next sleep starts only after an
  // answer, so answering at the end would allow a single heartbeat. Answered at once, they fall at
  // 100, 200 and so on to 1000 ms, which makes ten.
  time_.scheduler().advance(1s, [&] {
    handedOver += mainThread.tasks.size();
    mainThread.runAll();
  });
  EXPECT_EQ(watchdog.heartbeatsAnswered(), 10u);
  EXPECT_EQ(handedOver, 10u);
  EXPECT_TRUE(loopAsleep());
  EXPECT_TRUE(stalls().empty());
  watchdog.stop();
}

// Sent at 100 ms and answered at 1300 ms, which is a lag of 1200 ms and past the error limit. No
// operation is open, so the age key is absent rather than zero.
TEST_F(MainActorWatchdogTest, BlockOverOneSecondIsAnError) {
  MainActorWatchdog watchdog(100ms, time_.scheduler(), time_.mainThread());
  watchdog.start();
  ASSERT_TRUE(loopAsleep());
  time_.scheduler().advance(100ms);
  ASSERT_EQ(time_.scheduler().pendingTimers(), 0u);
  time_.scheduler().advance(1200ms);
  time_.drain();
  ASSERT_EQ(watchdog.heartbeatsAnswered(), 1u);

  const auto found = stalls();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, DiagnosticLevel::error);
  EXPECT_EQ(found[0].metadata.at("lagMs"), "1200");
  EXPECT_EQ(found[0].metadata.at("activeOperation"), "unattributed");
  EXPECT_EQ(found[0].metadata.count("operationElapsedMs"), 0u);
}

// The loop sleeps again only once its heartbeat is answered. A blocked main thread therefore gets
// one late answer and one stall record, not a queue of them: here one in 2.1 s, despite the 100 ms
// interval.
TEST_F(MainActorWatchdogTest, UnansweredHeartbeatHoldsTheNextOneBack) {
  MainActorWatchdog watchdog(100ms, time_.scheduler(), time_.mainThread());
  watchdog.start();
  ASSERT_TRUE(loopAsleep());
  time_.scheduler().advance(100ms);
  // The main thread has not answered: no sleep is pending, nothing more is sent.
  time_.scheduler().advance(2s);
  EXPECT_EQ(time_.scheduler().pendingTimers(), 0u);
  EXPECT_EQ(watchdog.heartbeatsAnswered(), 0u);
  EXPECT_TRUE(stalls().empty());  // a main thread that has not answered is not reported yet

  time_.drain();
  EXPECT_EQ(watchdog.heartbeatsAnswered(), 1u);
  ASSERT_EQ(stalls().size(), 1u);
  EXPECT_EQ(stalls()[0].metadata.at("lagMs"), "2000");
  ASSERT_TRUE(loopAsleep());
  watchdog.stop();
}

// A second loop would show up as a second pending timer, and then as a second answer after 100 ms.
TEST_F(MainActorWatchdogTest, StartTwiceRunsOneLoop) {
  MainActorWatchdog watchdog(100ms, time_.scheduler(), time_.mainThread());
  watchdog.start();
  watchdog.start();
  EXPECT_EQ(time_.scheduler().pendingTimers(), 1u);

  time_.scheduler().advance(100ms);
  time_.drain();
  ASSERT_TRUE(loopAsleep());
  EXPECT_EQ(watchdog.heartbeatsAnswered(), 1u);
  watchdog.stop();
}

// stop() cancels the sleep at once instead of letting it run out. The count of answers survives a
// restart, so the first answer of the new loop makes it 2.
TEST_F(MainActorWatchdogTest, StopEndsTheLoopAndStartBeginsAnew) {
  MainActorWatchdog watchdog(100ms, time_.scheduler(), time_.mainThread());
  watchdog.start();
  ASSERT_TRUE(loopAsleep());
  time_.scheduler().advance(100ms);
  time_.drain();
  ASSERT_EQ(watchdog.heartbeatsAnswered(), 1u);
  ASSERT_TRUE(loopAsleep());

  watchdog.stop();
  EXPECT_FALSE(watchdog.isRunning());
  EXPECT_EQ(time_.scheduler().pendingTimers(), 0u);
  time_.scheduler().advance(5s);
  time_.drain();
  EXPECT_EQ(watchdog.heartbeatsAnswered(), 1u);
  EXPECT_EQ(time_.scheduler().pendingTimers(), 0u);

  watchdog.start();
  ASSERT_TRUE(loopAsleep());
  time_.scheduler().advance(100ms);
  time_.drain();
  ASSERT_EQ(watchdog.heartbeatsAnswered(), 2u);
}

TEST_F(MainActorWatchdogTest, StopWhileAwaitingTheAnswerSendsNothingMore) {
  // Held by pointer so that the watchdog can be destroyed while its heartbeat is still unanswered.
  auto watchdog = std::make_unique<MainActorWatchdog>(100ms, time_.scheduler(), time_.mainThread());
  watchdog->start();
  ASSERT_TRUE(loopAsleep());
  time_.scheduler().advance(100ms);  // sent, not answered yet
  time_.scheduler().advance(400ms);
  watchdog.reset();  // releasing stops it too
  // Runs whatever was posted before the release. A 400 ms lag would have been logged as a warning,
  // so the empty list shows that the late answer is dropped and no new sleep begins.
  time_.drain();
  EXPECT_TRUE(stalls().empty());
  EXPECT_EQ(time_.scheduler().pendingTimers(), 0u);
  time_.scheduler().advance(5s);
  time_.drain();
  EXPECT_EQ(time_.scheduler().pendingTimers(), 0u);
  EXPECT_TRUE(stalls().empty());
}

// ---------------------------------------------------------------------------
// The operation registry

class MainActorOperationTest : public MainActorWatchdogTest {
 protected:
  // Separate from the shared registry, so each test starts with nothing open. Its ages still
  // follow the virtual clock.
  MainActorOperation registry_;
  std::string active() { return registry_.observation().at("activeOperation"); }
};

TEST_F(MainActorOperationTest, EmptyRegistryIsUnattributedAlone) {
  EXPECT_EQ(registry_.observation(), (DiagnosticMetadata{{"activeOperation", "unattributed"}}));
}

TEST_F(MainActorOperationTest, InnermostOpenOperationIsReportedWithItsTruncatedAge) {
  const auto a = registry_.begin("A");
  time_.scheduler().advance(1s);
  const auto b = registry_.begin("B");
  time_.scheduler().advance(300'900us);
  EXPECT_EQ(registry_.observation(),
            (DiagnosticMetadata{{"activeOperation", "B"}, {"operationElapsedMs", "300"}}));
  registry_.end(b);
  EXPECT_EQ(registry_.observation(),
            (DiagnosticMetadata{{"activeOperation", "A"}, {"operationElapsedMs", "1300"}}));
  registry_.end(a);
  EXPECT_EQ(registry_.observation(), (DiagnosticMetadata{{"activeOperation", "unattributed"}}));
}

// An end removes the entry with that id wherever it stands, not the top of the stack. Ending A
// first leaves C innermost, and an id that is unknown or already ended changes nothing.
TEST_F(MainActorOperationTest, OutOfOrderAndUnknownEndsRemoveOnlyTheirOwnEntry) {
  const auto a = registry_.begin("A");
  const auto b = registry_.begin("B");
  const auto c = registry_.begin("C");
  registry_.end(a);
  EXPECT_EQ(active(), "C");
  registry_.end("00000000-0000-4000-8000-000000000000");
  registry_.end(a);  // already gone
  EXPECT_EQ(active(), "C");
  registry_.end(c);
  EXPECT_EQ(active(), "B");
  registry_.end(b);
  EXPECT_EQ(active(), "unattributed");
}

// Counted from the start, the hold is for 100 ms, "early" runs from 0 to 50, "across" from 50 to
// 130, and "late" begins at 130. Only entries that end at or after the held moment need keeping,
// since earlier ones cannot have been open at it.
TEST_F(MainActorOperationTest, AHoldKeepsWhatEndsFromItsMomentUntilReleased) {
  const Duration held = now() + 100ms;
  registry_.holdHistory(held);
  const auto early = registry_.begin("early");
  time_.scheduler().advance(50ms);
  registry_.end(early);  // ends before the held moment: gone at once
  const auto across = registry_.begin("across");
  time_.scheduler().advance(80ms);
  registry_.end(across);  // open at the held moment, ended after it
  const auto late = registry_.begin("late");

  EXPECT_EQ(active(), "late");
  // "late" is passed over because it began after the held moment. "across" has already ended but
  // was kept, and its age is counted up to the held moment: 100 - 50 = 50 ms.
  EXPECT_EQ(registry_.observationAt(held),
            (DiagnosticMetadata{{"activeOperation", "across"}, {"operationElapsedMs", "50"}}));
  // This asks about 40 ms, when "early" was open. It has been dropped, so history is dependable
  // only from the held moment on.
  EXPECT_EQ(registry_.observationAt(held - 60ms), (DiagnosticMetadata{{"activeOperation", "unattributed"}}));
  // This entry also ends under the hold, yet a closed entry does not count as active now, even
  // while it is kept.
  registry_.end(late);
  EXPECT_EQ(active(), "unattributed");

  // Takes the same moment that was given to holdHistory(), and lets go of the ended entries kept
  // for it.
  registry_.releaseHistory(held);
  EXPECT_EQ(registry_.observationAt(held), (DiagnosticMetadata{{"activeOperation", "unattributed"}}));
  // Without a hold an end removes its entry at once.
  const auto after = registry_.begin("after");
  registry_.end(after);
  EXPECT_EQ(registry_.observationAt(now()), (DiagnosticMetadata{{"activeOperation", "unattributed"}}));
}

// Openings are told apart by id, not by name, so ending the second leaves the first one open.
TEST_F(MainActorOperationTest, SameNameTwiceIsTwoOpenings) {
  const auto first = registry_.begin("cursor_probe");
  const auto second = registry_.begin("cursor_probe");
  EXPECT_NE(first, second);
  registry_.end(second);
  EXPECT_EQ(active(), "cursor_probe");
  registry_.end(first);
  EXPECT_EQ(active(), "unattributed");
}

TEST_F(MainActorOperationTest, MeasurePassesResultsAndErrorsThroughAndAlwaysCloses) {
  // measure() is static and works on the shared registry, so that is the one to look at here, not
  // registry_.
  auto& shared = MainActorOperation::shared();
  const int result = MainActorOperation::measure("audio_engine_prepare", [&] {
    EXPECT_EQ(shared.observation().at("activeOperation"), "audio_engine_prepare");
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(shared.observation().at("activeOperation"), "unattributed");

  // The explicit int return type keeps this on a callable that returns a value; a lambda that only
  // throws would otherwise return void. The exception must reach the caller with the operation
  // already closed.
  EXPECT_THROW(MainActorOperation::measure("audio_engine_start",
                                           []() -> int { throw std::runtime_error("engine"); }),
               std::runtime_error);
  EXPECT_EQ(shared.observation().at("activeOperation"), "unattributed");

  // Inside an outer operation the outer one is innermost again afterwards.
  MainActorOperation::measure("opaque_target_probe", [&] {
    MainActorOperation::measure("cursor_probe", [&] {
      EXPECT_EQ(shared.observation().at("activeOperation"), "cursor_probe");
    });
    EXPECT_EQ(shared.observation().at("activeOperation"), "opaque_target_probe");
  });
  EXPECT_EQ(shared.observation().at("activeOperation"), "unattributed");
}

// Four threads open and close 500 operations each on one registry, reading it in between. What a
// read returns depends on the other threads, so only the empty end state is checked.
TEST_F(MainActorOperationTest, ConcurrentBeginsAndEndsLeaveTheStackEmpty) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 500; ++i) {
        const auto id = registry_.begin("op" + std::to_string(t));
        (void)registry_.observation();
        registry_.end(id);
      }
    });
  }
  // All threads must have finished before the check, or one could still have an operation open.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(active(), "unattributed");
}

// ---------------------------------------------------------------------------
// Background UI operations

TEST_F(MainActorWatchdogTest, BackgroundOperationReportIsLoggedFromTheMainLoop) {
  // The report is posted to the main loop that SetUp bound to this thread, so the record appears
  // only once the test drains it.
  reportBackgroundUIOperation("submission_ax_probe", 37);
  EXPECT_TRUE(records("UIOperation").empty());  // posted, not logged inline
  time_.drain();

  const auto found = records("UIOperation");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, DiagnosticLevel::notice);
  EXPECT_EQ(found[0].message,
            "[UIOperation] uiOperation=submission_ax_probe execution=background elapsedMs=37");
  EXPECT_EQ(found[0].metadata, (DiagnosticMetadata{{"uiOperation", "submission_ax_probe"},
                                                   {"execution", "background"},
                                                   {"elapsedMs", "37"}}));
}

// Whole milliseconds are cut off, not rounded, so 1.999 ms gives 1. An end before the start gives
// 0 instead of a negative time.
TEST(BackgroundUIOperationElapsed, ClampsAndTruncates) {
  EXPECT_EQ(elapsedMillisecondsBetween(10s, 10s + 1999us), 1);
  EXPECT_EQ(elapsedMillisecondsBetween(10s, 10s + 250ms), 250);
  EXPECT_EQ(elapsedMillisecondsBetween(10s, 9s), 0);
}

}  // namespace
}  // namespace rz
