/*
 * Tests when an update admission may ask the parent app to restart. A restart needs a prepared
 * update, no active work, and either a required update or a dictation completed since the
 * preparation. Updates and dictation events make the admission post an evaluation to the main
 * loop, so nothing restarts until a test drains that loop. The fixture stands in for the
 * surroundings: its busy flag answers the admission, and its counters record the restarts and
 * notices asked for.
 */
#include "services/AppUpdateAdmission.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/captured_diagnostics.h"
#include "platform/main_loop.h"

namespace rz {
namespace {

using platform::MainLoop;

// What happens to the admission, in order, in one scenario.
enum class Step {
  busy,             // dictation work starts (isBusy answers true)
  idle,             // ... and ends, followed by reevaluate() as the coordinator does
  downloaded,       // the parent app's updateDownloaded action
  required,         // the parent app's updateAvailable action
  completed,        // a dictation completed
  startedRecording, // a dictation started recording
  handoffFailed,    // the parent app could not restart
  drain,            // the main loop runs what was posted
};

// One row of the table. The counts are totals over the whole row, so a restart asked for before a
// failed hand-off still counts.
struct Case {
  const char* name;
  std::vector<Step> steps;
  int restarts;
  int notices;
  std::vector<std::string> log;  // every "[UpdateHandoff]" line, in order
};

// The callbacks capture the fixture, so it must outlive any evaluation that can still call them.
class AdmissionTest : public testing::Test {
 protected:
  // Evaluations are posted to the shared loop. Binding it to the test's thread lets runUntilIdle()
  // run them here, at a point the test chooses.
  void SetUp() override { MainLoop::shared().bindToCurrentThread(); }

  std::shared_ptr<AppUpdateAdmission> installed() {
    auto admission = AppUpdateAdmission::make(false);
    admission->isBusy = [this] { return busy_; };
    admission->restart = [this] { ++restarts_; };
    admission->showRequiredUpdate = [this] { ++notices_; };
    return admission;
  }

  // Only drain runs the loop. Steps listed between two drains therefore take effect before the
  // evaluation they led to, which sees the state they leave together.
  void run(AppUpdateAdmission& admission, Step step) {
    switch (step) {
      // Only the answer changes here; the admission isn't told, and finds out when it next asks
      // isBusy.
      case Step::busy: busy_ = true; break;
      // The flag drops before reevaluate(), so the evaluation can't still find the work active.
      case Step::idle: busy_ = false; admission.reevaluate(); break;
      case Step::downloaded: admission.updatePrepared(); break;
      case Step::required: admission.updateRequired(); break;
      case Step::completed: admission.dictationCompleted(); break;
      case Step::startedRecording: admission.dictationStartedRecording(); break;
      case Step::handoffFailed: admission.handoffFailed(); break;
      case Step::drain: MainLoop::shared().runUntilIdle(); break;
    }
  }

  test::CapturedDiagnostics diagnostics_;
  bool busy_ = false;
  int restarts_ = 0;
  int notices_ = 0;
};

// Whole lines, compared for equality and in order: a change to the wording of a log line has to be
// made here too.
const char* kWaiting = "[UpdateHandoff] state=waiting reason=next_dictation";
const char* kCompletedPrepared = "[UpdateHandoff] state=dictation_completed prepared=true";
const char* kCompletedUnprepared = "[UpdateHandoff] state=dictation_completed prepared=false";
const char* kCommittedDictation =
    "[UpdateHandoff] state=committed activeWork=false trigger=dictation_completed";
const char* kCommittedRequired =
    "[UpdateHandoff] state=committed activeWork=false trigger=required_update";
const char* kFailedRestored = "[UpdateHandoff] state=failed admissionRestored=true";
const char* kFailedNotRestored = "[UpdateHandoff] state=failed admissionRestored=false";

TEST_F(AdmissionTest, RestartIsCommittedOnlyWhenNothingIsBusy) {
  using enum Step;
  // Take the completion while still busy: downloaded logs the waiting line, completed logs
  // prepared=true, and the first drain commits nothing because busy is set. After idle the second
  // drain commits, giving one restart. A startedRecording in between cancels that completion, so
  // the same drain gives none until another dictation completes.
  const Case cases[] = {
      {"prepared, idle, no dictation since: waits", {downloaded, drain, idle, drain}, 0, 0,
       {kWaiting}},
      {"prepared, then a dictation completes while idle",
       {downloaded, drain, completed, drain}, 1, 0,
       {kWaiting, kCompletedPrepared, kCommittedDictation}},
      {"completion before anything was prepared does not count",
       {completed, downloaded, drain}, 0, 0, {kCompletedUnprepared, kWaiting}},
      {"completion while still busy waits for the end of the work",
       {downloaded, busy, completed, drain, idle, drain}, 1, 0,
       {kWaiting, kCompletedPrepared, kCommittedDictation}},
      {"required while recording: nothing until idle, then the notice once",
       {busy, required, drain, idle, drain, idle, drain}, 0, 1, {}},
      {"required and prepared: notice and restart in the same evaluation",
       {busy, required, downloaded, drain, idle, drain}, 1, 1, {kCommittedRequired}},
      {"a new recording after a completion makes the restart wait for it",
       {downloaded, busy, completed, drain, startedRecording, idle, drain}, 0, 0,
       {kWaiting, kCompletedPrepared}},
      {"... and it restarts once that dictation completes",
       {downloaded, busy, completed, drain, startedRecording, completed, idle, drain}, 1, 0,
       {kWaiting, kCompletedPrepared, kCompletedPrepared, kCommittedDictation}},
      {"a second download notice logs no second waiting line",
       {downloaded, downloaded, drain}, 0, 0, {kWaiting}},
      {"hand-off failed after an optional commit: restored, prepares again",
       {downloaded, completed, drain, handoffFailed, drain, completed, drain, downloaded, drain},
       1, 0,
       {kWaiting, kCompletedPrepared, kCommittedDictation, kFailedRestored, kCompletedUnprepared,
        kWaiting}},
      {"hand-off failed with a required update: not restored, notice not repeated",
       {required, downloaded, drain, handoffFailed, idle, drain, downloaded, drain}, 2, 1,
       {kCommittedRequired, kFailedNotRestored, kCommittedRequired}},
      {"nothing evaluates after a commit", {downloaded, completed, drain, completed, drain}, 1, 0,
       {kWaiting, kCompletedPrepared, kCommittedDictation, kCompletedPrepared}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per row keeps earlier rows' lines out of the comparison with this row's log.
    test::CapturedDiagnostics diagnostics;
    // One fixture serves the whole table, so its state is reset by hand. Every row ends in a
    // drain, which leaves no posted evaluation for the next.
    busy_ = false;
    restarts_ = 0;
    notices_ = 0;
    auto admission = installed();
    for (Step step : c.steps) run(*admission, step);
    EXPECT_EQ(restarts_, c.restarts);
    EXPECT_EQ(notices_, c.notices);
    // Each failed hand-off undoes one commitment.
    const auto failures = std::count(c.steps.begin(), c.steps.end(), Step::handoffFailed);
    // With one restart and one failure, 1 > 1 is false and the admission is open again. The
    // required row has two restarts and one failure, so 2 > 1 and it ends committed.
    EXPECT_EQ(admission->restartCommitted, c.restarts > failures);
    EXPECT_EQ(diagnostics.messages("[UpdateHandoff]"), c.log);
  }
}

TEST_F(AdmissionTest, EvaluationRunsLaterAndOnceForABurst) {
  auto admission = installed();
  // Setting the two conditions directly leaves the burst below as what schedules the evaluation.
  admission->prepared = true;
  admission->completedDictationWithPreparedUpdate = true;
  int busyQuestions = 0;
  // Replaces the fixture's answer to count evaluations: five reevaluate() calls must lead to one
  // question and one restart.
  admission->isBusy = [&] { ++busyQuestions; return false; };
  for (int i = 0; i < 5; ++i) admission->reevaluate();
  EXPECT_TRUE(admission->evaluationScheduled());
  EXPECT_EQ(restarts_, 0) << "never restarts inside reevaluate()";
  MainLoop::shared().runUntilIdle();
  EXPECT_EQ(busyQuestions, 1);
  EXPECT_EQ(restarts_, 1);
  EXPECT_FALSE(admission->evaluationScheduled());
}

// No callbacks are installed here. The same calls on an installed, idle admission would show the
// notice and commit.
TEST_F(AdmissionTest, InertDefaultsNeverCommit) {
  auto admission = AppUpdateAdmission::make(false);
  admission->updateRequired();
  admission->updatePrepared();
  admission->dictationCompleted();
  MainLoop::shared().runUntilIdle();
  EXPECT_FALSE(admission->restartCommitted);
  EXPECT_FALSE(admission->requiredNoticeShown);
}

TEST_F(AdmissionTest, AnAdmissionGoneBeforeItsEvaluationRunsDoesNothing) {
  auto admission = installed();
  admission->updateRequired();
  admission->updatePrepared();
  // Without a pending evaluation the zero counts below would prove nothing.
  ASSERT_TRUE(admission->evaluationScheduled());
  // Drops the test's reference while the evaluation is still queued. Had the queued work kept the
  // admission alive, the required and prepared update would restart once and show one notice.
  admission.reset();
  MainLoop::shared().runUntilIdle();
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(notices_, 0);
}

// The value must match exactly: a leading zero or space, a word, an empty string and an absent
// value all count as no request.
TEST_F(AdmissionTest, StartupCheckIsPendingOnlyForExactlyOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {"true", false}, {"", false}, {"01", false}, {" 1", false}, {std::nullopt, false}};
  for (const auto& [value, pending] : cases) {
    SCOPED_TRACE(value.value_or("<absent>"));
    EXPECT_EQ(AppUpdateAdmission::startupCheckRequested(value), pending);
  }
  auto admission = AppUpdateAdmission::make(true);
  admission->startupCheckFinished();
  EXPECT_FALSE(admission->startupCheckPending);
}

}  // namespace
}  // namespace rz
