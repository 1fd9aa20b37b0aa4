// Send traces as a sink of the logging facade: ordinary records of a send
// attempt go in through `Diagnostics::record`, and the "[SendTimeline]"
// records come back out of the JSON Lines log.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Diagnostics.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "reporting/SendDiagnosticPolicy.h"
#include "reporting/SendTraces.h"
#include "support/handed_time.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

// A fact that must not be in the record.
const std::string kAbsent = "<absent>";

struct Step {
  enum class Kind {
    record,
    advance,
    sleepMachine,
    beginWorkflow,
    endWorkflow,
    beginObservation,
    observe,
    endObservation
  };
  Kind kind;
  std::string text;  // message, workflow id or attempt key
  DiagnosticMetadata metadata;
  platform::Duration by{};
};

Step rec(std::string message, DiagnosticMetadata metadata = {}) {
  return {Step::Kind::record, std::move(message), std::move(metadata), {}};
}
Step advance(platform::Duration by) { return {Step::Kind::advance, "", {}, by}; }
Step sleepMachine(platform::Duration by) { return {Step::Kind::sleepMachine, "", {}, by}; }
Step beginWorkflow(std::string id) { return {Step::Kind::beginWorkflow, std::move(id), {}, {}}; }
Step endWorkflow(std::string id) { return {Step::Kind::endWorkflow, std::move(id), {}, {}}; }
Step beginObservation(std::string key) {
  return {Step::Kind::beginObservation, std::move(key), {}, {}};
}
Step observe(std::string key, DiagnosticMetadata facts) {
  return {Step::Kind::observe, std::move(key), std::move(facts), {}};
}
Step endObservation(std::string key) {
  return {Step::Kind::endObservation, std::move(key), {}, {}};
}

struct Expected {
  Expected(std::string key, std::string stage, DiagnosticMetadata facts = {},
           std::optional<DiagnosticLevel> level = std::nullopt)
      : key(std::move(key)), stage(std::move(stage)), facts(std::move(facts)), level(level) {}
  std::string key;
  std::string stage;
  DiagnosticMetadata facts;  // each must match; kAbsent: must be missing
  std::optional<DiagnosticLevel> level;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  std::vector<Expected> timeline;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class SendTraceHarness {
 public:
  void run(const std::vector<Step>& steps) {
    for (const auto& step : steps) apply(step);
  }

  void apply(const Step& step) {
    Diagnostics& diagnostics = Diagnostics::shared();
    SendTraces& traces = *traces_;
    switch (step.kind) {
      case Step::Kind::record:
        diagnostics.record(step.text, DiagnosticLevel::notice, step.metadata);
        break;
      case Step::Kind::advance:
        time_.scheduler().advance(step.by, [&] { time_.drain(); });
        break;
      case Step::Kind::sleepMachine:
        time_.scheduler().sleepMachine(step.by);
        time_.drain();
        break;
      case Step::Kind::beginWorkflow:
        diagnostics.beginWorkflow(step.text, "com.apple.TextEdit");
        break;
      case Step::Kind::endWorkflow:
        diagnostics.endWorkflow(step.text, "inserted");
        break;
      case Step::Kind::beginObservation:
        observations_[step.text] = traces.beginSendObservation(step.text);
        break;
      case Step::Kind::observe:
        traces.recordSendObservation(step.text, observations_[step.text], step.metadata);
        break;
      case Step::Kind::endObservation:
        traces.endSendObservation(step.text, observations_[step.text]);
        break;
    }
  }

  std::vector<DiagnosticEvent> timeline() { return log_.events("[SendTimeline]"); }
  platform::VirtualScheduler& time() { return time_.scheduler(); }
  test::CapturedDiagnostics& log() { return log_; }
  SendTraces& traces() { return *traces_; }

 private:
  test::HandedVirtualTime time_;  // outlives the facade and its timers
  test::CapturedDiagnostics log_;
  std::shared_ptr<SendTraces> traces_ = SendTraces::install(Diagnostics::shared(), time_.scheduler(), time_.mainThread());
  std::map<std::string, std::optional<std::string>> observations_;
};

void expectTimeline(const std::vector<DiagnosticEvent>& records,
                    const std::vector<Expected>& expected, const std::string& name) {
  ASSERT_EQ(records.size(), expected.size()) << name;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const DiagnosticEvent& record = records[i];
    const Expected& want = expected[i];
    const std::string where = name + " record " + std::to_string(i + 1);
    EXPECT_EQ(record.message, "[SendTimeline]") << where;
    EXPECT_EQ(record.metadata.at("workflowID"), want.key) << where;
    EXPECT_EQ(record.metadata.at("sendStage"), want.stage) << where;
    EXPECT_EQ(record.metadata.at("sendSchema"), "send-v1") << where;
    for (const auto& [key, value] : want.facts) {
      auto found = record.metadata.find(key);
      if (value == kAbsent) {
        EXPECT_EQ(found, record.metadata.end()) << where << " has " << key;
      } else {
        ASSERT_NE(found, record.metadata.end()) << where << " lacks " << key;
        EXPECT_EQ(found->second, value) << where << " " << key;
      }
    }
    if (want.level) {
      EXPECT_EQ(record.level, *want.level) << where;
    }
  }
}

class SendTraceScenarioTest : public testing::TestWithParam<Scenario> {};

TEST_P(SendTraceScenarioTest, RecordsBecomeTheExpectedTimeline) {
  const Scenario& scenario = GetParam();
  SendTraceHarness harness;
  harness.run(scenario.steps);
  expectTimeline(harness.timeline(), scenario.timeline, scenario.name);
}

const DiagnosticLevel kNotice = DiagnosticLevel::notice;
const DiagnosticLevel kWarning = DiagnosticLevel::warning;

std::vector<Scenario> scenarios() {
  return {
      {"return_send_with_changed_editor",
       {rec("[Submit] id=a1 requested shortcut=return"),
        advance(250ms),
        rec("[RecordingDestination] id=a1 app=TextEdit"),
        rec("[PasteDispatch] attempt=a1 posted=true"),
        rec("[PasteOutcome] attempt=a1 decision=ready_to_submit evidence=exact_transcript"),
        rec("[ReturnDispatch] attempt=a1 phase=initial eventsPosted=true route=frontmost_hid "
            "systemConfirmed=true sameProcessOwnsSystemFocus=true"),
        advance(1s),
        rec("[SubmitOutcome] attempt=a1 decision=message_changed_or_cleared valueRead=success"),
        rec("[PasteboardRestore] attempt=a1 outcome=restored"),
        rec("[DiagnosticWorkflow] id=a1 action=ended outcome=inserted")},
       {{"a1", "requested", {{"sendShortcut", "return"}, {"sendSequence", "1"},
                             {"sendTimingMeaning", "action"}, {"sendElapsedMs", "0"}}, kNotice},
        {"a1", "destination", {{"sendSequence", "2"}, {"sendElapsedMs", "250"}}},
        {"a1", "paste_dispatch", {{"sendTimingMeaning", "dispatch"}}},
        {"a1", "paste_outcome",
         {{"sendDecision", "ready_to_submit"}, {"sendEvidence", "exact_transcript"},
          {"sendElapsedBucket", "100_to_499ms"}}},
        {"a1", "return_dispatch",
         {{"sendPhase", "initial"}, {"sendDispatched", "true"}, {"sendRoute", "frontmost_hid"},
          {"sendFocusConfirmed", "true"}, {"sendSameProcess", "true"}}},
        {"a1", "return_outcome",
         {{"sendDecision", "message_changed_or_cleared"}, {"sendReadStatus", "success"},
          {"sendElapsedBucket", "500ms_to_2s"}, {"sendElapsedMs", "1250"}}},
        {"a1", "clipboard_restore", {{"sendRestore", "restored"}}},
        {"a1", "final",
         {{"sendCoverage", "complete_window"}, {"sendEndReason", "complete_window"},
          {"sendVerdict", "editor_changed_unconfirmed"}, {"sendSequence", "8"},
          {"sendDropped", "0"}, {"sendFailure", "none"}},
         kNotice}}},

      {"workflow_id_metadata_ties_records_to_the_attempt",
       {beginWorkflow("w1"),
        rec("[Submit] id=w1 requested shortcut=command_return"),
        rec("[PasteDispatch] posted=true"),
        rec("[ReturnDispatch] dispatched=true"),
        endWorkflow("w1")},
       {{"w1", "requested", {{"sendShortcut", "command_return"}}},
        {"w1", "paste_dispatch", {}},
        {"w1", "return_dispatch", {{"sendDispatched", "true"}}},
        {"w1", "final", {{"sendCoverage", "complete_window"}, {"sendVerdict", "dispatched_unobserved"}},
         kNotice}}},

      {"newer_request_supersedes",
       {rec("[Submit] id=a1 requested shortcut=return"),
        rec("[Submit] id=a1 requested shortcut=command_return")},
       {{"a1", "requested", {{"sendShortcut", "return"}}},
        {"a1", "final",
         {{"sendCoverage", "superseded"}, {"sendEndReason", "superseded"},
          {"sendVerdict", "incomplete"}},
         kWarning},
        {"a1", "requested", {{"sendShortcut", "command_return"}, {"sendSequence", "1"}}}}},

      {"shortcut_outside_the_vocabulary_is_left_out",
       {rec("[Submit] id=a1 requested shortcut="),
        rec("[Submit] id=a2 requested shortcut=tab")},
       {{"a1", "requested", {{"sendShortcut", kAbsent}}},
        {"a2", "requested", {{"sendShortcut", kAbsent}}}}},

      {"records_without_an_open_trace_are_ignored",
       {rec("[PasteDispatch] id=zz posted=true"),
        rec("[Beep] reason=none"),
        rec("[Submit] id=a1 requested shortcut=return"),
        rec("[ReturnDispatch] id=a2 dispatched=true"),
        rec("[Submit] id=a1 ignored send click"),
        rec("[InsertObserve] id=a1 phase=initial"),
        rec("[SendObservation] id=a1", {{"sendMutation", "cleared"}})},
       {{"a1", "requested", {}}}},

      {"workflow_began_and_end_rejected_are_ignored",
       {beginWorkflow("w2"),
        rec("[Submit] id=a1 requested shortcut=return"),
        beginWorkflow("a1"),   // logs "replaced" for w2, then "began" for a1
        beginWorkflow("w3"),   // logs "replaced" for a1: supersedes
        rec("[Submit] id=a1 requested shortcut=return"),
        endWorkflow("a1")},    // end_rejected: w3 is active
       {{"a1", "requested", {}},
        {"a1", "final", {{"sendCoverage", "superseded"}}, kWarning},
        {"a1", "requested", {}}}},

      {"workflow_end_waits_for_a_pending_observation",
       {rec("[Submit] id=a1 requested shortcut=return"),
        rec("[ReturnDispatch] id=a1 phase=initial eventsPosted=true"),
        beginObservation("a1"),
        rec("[DiagnosticWorkflow] id=a1 action=ended outcome=inserted"),
        advance(2s),
        observe("a1", {{"sendStage", "mutation"}, {"sendPhase", "initial"},
                       {"sendMutation", "cleared"}, {"sendValueChanged", "true"},
                       {"sendSequence", "77"}, {"privateText", "hello"}}),
        endObservation("a1"),
        endObservation("a1")},
       {{"a1", "requested", {}},
        {"a1", "return_dispatch", {}},
        {"a1", "mutation",
         {{"sendMutation", "cleared"}, {"sendValueChanged", "true"}, {"sendSequence", "3"},
          {"privateText", kAbsent}, {"sendObservedTraceID", kAbsent}}},
        {"a1", "final",
         {{"sendCoverage", "complete_window"}, {"sendMutation", "cleared"},
          {"sendInitialMutation", "cleared"}, {"sendRetryMutation", "unavailable"},
          {"sendVerdict", "dispatched_unobserved"}, {"sendElapsedBucket", "2_to_10s"}},
         kNotice}}},

      {"deadline_wins_over_a_later_observation_end",
       {rec("[Submit] id=a1 requested shortcut=return"),
        beginObservation("a1"),
        rec("[DiagnosticWorkflow] id=a1 action=ended outcome=inserted"),
        advance(59s),
        rec("[Beep] id=a1"),
        advance(1s),
        endObservation("a1"),
        observe("a1", {{"sendStage", "mutation"}})},
       {{"a1", "requested", {}},
        {"a1", "error", {{"sendVerdict", "preparation_failed"}}},
        {"a1", "final",
         {{"sendCoverage", "deadline"}, {"sendEndReason", "deadline"},
          {"sendElapsedMs", "60000"}, {"sendElapsedBucket", "over_10s"},
          {"sendVerdict", "preparation_failed"}},
         kWarning}}},

      {"deadline_runs_on_the_clock_that_counts_sleep",
       {rec("[Submit] id=a1 requested shortcut=return"),
        sleepMachine(61s),
        rec("[PasteDispatch] id=a1")},
       // System uptime stood still while the machine slept.
       {{"a1", "requested", {}},
        {"a1", "final", {{"sendCoverage", "deadline"}, {"sendElapsedMs", "0"}}}}},

      {"a_request_replaced_before_its_deadline_is_not_closed_by_it",
       {rec("[Submit] id=a1 requested shortcut=return"),
        advance(30s),
        rec("[Submit] id=a1 requested shortcut=return"),
        advance(45s),
        rec("[PasteDispatch] id=a1")},
       {{"a1", "requested", {}},
        {"a1", "final", {{"sendCoverage", "superseded"}}},
        {"a1", "requested", {}},
        {"a1", "paste_dispatch", {{"sendElapsedMs", "45000"}}}}},

      {"accessibility_registration_events_and_stop",
       {rec("[Submit] id=a1 requested shortcut=return"),
        rec("[SubmitAXSignal] id=a1 registration=registered element=140551 createError=-25204"),
        rec("[InsertAXNotification] id=a1 notification=AXValueChanged element=140551"),
        rec("[InsertAXNotification] id=a1 registration=failed element=-88 addError=n/a"),
        rec("[SubmitAXSignal] id=a1 registration=unsupported createError=x addError=25208"),
        rec("[SubmitAXSignal] id=a1 createError=-9223372036854775808 element=junk"),
        rec("[SubmitAXSignal] id=a1 registration=stopped notification=AXValueChanged")},
       {{"a1", "requested", {}},
        {"a1", "registration",
         {{"sendObserverScope", "application"}, {"sendRegistration", "success"},
          {"sendAXError", "25204"}, {"sendElement", "1"}}},
        {"a1", "ax_event",
         {{"sendObserverScope", "target"}, {"sendNotification", "AXValueChanged"},
          {"sendElement", "1"}, {"sendRegistration", kAbsent}}},
        {"a1", "registration",
         {{"sendObserverScope", "target"}, {"sendRegistration", "failed"},
          {"sendAXError", kAbsent}, {"sendElement", "2"}}},
        // "createError" is present, so "addError" is not consulted.
        {"a1", "registration",
         {{"sendRegistration", "unsupported"}, {"sendAXError", kAbsent}}},
        // No registration token: no registration fact; an out-of-bound code is left out.
        {"a1", "registration",
         {{"sendRegistration", kAbsent}, {"sendAXError", kAbsent}, {"sendElement", kAbsent}}},
        {"a1", "observer_stop",
         {{"sendObserverScope", "application"}, {"sendNotification", "AXValueChanged"}}}}},

      {"beep_after_the_verdict_moved_on_adds_no_verdict",
       {rec("[Submit] id=a1 requested shortcut=return"),
        rec("[ReturnDispatch] id=a1 eventsPosted=true"),
        rec("[Beep] id=a1"),
        endWorkflow("a1"),  // no workflow is active: logs nothing
        rec("[DiagnosticWorkflow] id=a1 action=ended outcome=inserted")},
       {{"a1", "requested", {}},
        {"a1", "return_dispatch", {}},
        {"a1", "error", {{"sendVerdict", kAbsent}}},
        {"a1", "final", {{"sendVerdict", "dispatched_unobserved"}}, kNotice}}},

      {"opaque_outcomes",
       {rec("[Submit] id=a1 requested shortcut=return"),
        rec("[OpaqueIBeamOutcome] id=a1 outcome=opaque_paste_and_submit_posted_unconfirmed"),
        rec("[Submit] id=a2 requested shortcut=return"),
        rec("[OpaqueIBeamOutcome] id=a2 outcome=paste_failed"),
        rec("[DiagnosticWorkflow] id=a1 action=ended"),
        rec("[DiagnosticWorkflow] id=a2 action=replaced")},
       {{"a1", "requested", {}},
        {"a1", "opaque_outcome", {{"sendVerdict", "dispatched_unobserved"}}},
        {"a2", "requested", {}},
        {"a2", "opaque_outcome", {{"sendVerdict", "preparation_failed"}}},
        {"a1", "final", {{"sendVerdict", "dispatched_unobserved"}, {"sendCoverage", "complete_window"}},
         kNotice},
        {"a2", "final", {{"sendVerdict", "preparation_failed"}, {"sendCoverage", "superseded"}},
         kWarning}}},

      {"message_tokens_become_validated_facts",
       {rec("[Submit] id=a1 requested shortcut=return"),
        rec("[TerminalSubmitBypass] id=a1 phase=retry_1 dispatched=false "
            "route=target_not_system_focused reason=terminal_return_dispatch_failed retry=1 "
            "sameWindow=maybe frontmostMatchesOriginalProcess=false role=AXTextArea"),
        rec("[SubmitRetry] id=a1 retry=2 count=12 relationship=exact selectionRead=no_value"),
        rec("[PasteboardRestore] id=a1"),
        rec("[PasteboardRestore] id=a1 outcome=thrown_away"),
        rec("[DiagnosticWorkflow] id=a1 action=ended")},
       {{"a1", "requested", {}},
        {"a1", "return_dispatch",
         {{"sendPhase", "retry_1"}, {"sendDispatched", "false"},
          {"sendRoute", "target_not_system_focused"},
          {"sendFailure", "terminal_return_dispatch_failed"}, {"sendRetry", "1"},
          {"sendSameWindow", kAbsent}, {"sendFrontmost", "false"}, {"sendRole", "AXTextArea"}}},
        {"a1", "retry",
         {{"sendRetry", kAbsent}, {"sendEventCount", "12"}, {"sendFocusRelation", "exact"},
          {"sendSelectionReadStatus", "no_value"}}},
        {"a1", "clipboard_restore", {{"sendRestore", "unknown"}}},
        {"a1", "clipboard_restore", {{"sendRestore", "unknown"}}},
        {"a1", "final",
         {{"sendVerdict", "focus_blocked"}, {"sendFailure", "terminal_return_dispatch_failed"}},
         kWarning}}},
  };
}

INSTANTIATE_TEST_SUITE_P(Sequences, SendTraceScenarioTest, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// ---------------------------------------------------------------------------

TEST(SendTracesTest, EachRequestGetsAFreshLowerCaseTraceID) {
  SendTraceHarness harness;
  SendTraces& traces = harness.traces();
  EXPECT_FALSE(traces.sendTraceID("a1"));
  harness.apply(rec("[Submit] id=a1 requested shortcut=return"));
  auto first = traces.sendTraceID("a1");
  ASSERT_TRUE(first);
  harness.apply(rec("[Submit] id=a1 requested shortcut=return"));
  auto second = traces.sendTraceID("a1");
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);

  auto records = harness.timeline();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].metadata.at("sendTraceID"), *first);
  EXPECT_EQ(records[1].metadata.at("sendTraceID"), *first);  // the final of the first
  EXPECT_EQ(records[2].metadata.at("sendTraceID"), *second);
  EXPECT_EQ(SendDiagnosticPolicy::validated("sendTraceID", *second), *second);
}


// A request opens a trace only when a word of its record begins "id=" or
// "attempt="; words are split at any white space, ASCII or not.
TEST(SendTracesTest, OnlyAWordThatIsTheAssignmentNamesTheAttempt) {
  const struct {
    const char* message;
    bool opens;
  } cases[] = {
      {"[Submit] id=a1 requested shortcut=return", true},
      {"[Submit] attempt=a1 requested shortcut=return", true},
      {"[Submit]\tid=a1 requested shortcut=return", true},
      {"[Submit]\u00a0id=a1 requested shortcut=return", true},    // no-break space
      {"[Submit]\u3000attempt=a1 requested shortcut=return", true},  // ideographic space
      {"[Submit] requested shortcut=return id=a1", true},
      {"[Submit] request_id=a1 requested shortcut=return", false},
      {"[Submit] probeid=a1 reattempt=a1 requested shortcut=return", false},
      {"[Submit] id requested shortcut=return attempt", false},
      {"[Submit] \u00e9id=a1 requested shortcut=return", false},  // a letter, not a space, before it
  };
  for (const auto& c : cases) {
    SendTraceHarness harness;
    harness.apply(rec(c.message));
    EXPECT_EQ(harness.traces().sendTraceID("a1").has_value(), c.opens) << c.message;
  }
}
TEST(SendTracesTest, AtMostEightTracesStayOpenAndTheEarliestIsEvicted) {
  SendTraceHarness harness;
  SendTraces& traces = harness.traces();
  // k2 starts first; the rest start together a second later, in key order
  // that differs from their request order.
  harness.apply(rec("[Submit] id=k2 requested shortcut=return"));
  harness.apply(advance(1s));
  for (const char* key : {"k9", "k1", "k8", "k3", "k7", "k4", "k6"}) {
    harness.apply(rec(std::string("[Submit] id=") + key + " requested shortcut=return"));
  }
  harness.apply(rec("[Submit] id=k5 requested shortcut=return"));  // the ninth
  EXPECT_FALSE(traces.sendTraceID("k2"));
  harness.apply(rec("[Submit] id=k0 requested shortcut=return"));  // the tenth
  // Among equal start times the earlier request goes first.
  EXPECT_FALSE(traces.sendTraceID("k9"));
  for (const char* key : {"k1", "k8", "k3", "k7", "k4", "k6", "k5", "k0"}) {
    EXPECT_TRUE(traces.sendTraceID(key)) << key;
  }

  std::vector<std::pair<std::string, std::string>> finals;
  for (const auto& record : harness.timeline()) {
    if (record.metadata.at("sendStage") == "final") {
      finals.emplace_back(record.metadata.at("workflowID"), record.metadata.at("sendCoverage"));
    }
  }
  EXPECT_EQ(finals, (std::vector<std::pair<std::string, std::string>>{{"k2", "superseded"},
                                                                      {"k9", "superseded"}}));
}

TEST(SendTracesTest, ObservationsNeedTheOpenTracesID) {
  SendTraceHarness harness;
  SendTraces& traces = harness.traces();
  EXPECT_FALSE(traces.beginSendObservation("a1"));  // nothing open, nothing counted

  harness.apply(rec("[Submit] id=a1 requested shortcut=return"));
  auto stale = traces.beginSendObservation("a1");
  ASSERT_TRUE(stale);
  harness.apply(rec("[Submit] id=a1 requested shortcut=return"));
  auto current = traces.sendTraceID("a1");

  // Stamped with the replaced trace: through the API and as a raw record.
  traces.recordSendObservation("a1", stale, {{"sendStage", "mutation"}});
  harness.apply(rec("[SendObservation] id=a1",
                    {{"sendStage", "mutation"}, {"sendObservedTraceID", *stale}}));
  traces.recordSendObservation("a1", std::nullopt, {{"sendStage", "mutation"}});
  traces.endSendObservation("a1", stale);
  // The replaced trace's observation count went with it: the new trace's end
  // is not held back.
  harness.apply(rec("[DiagnosticWorkflow] id=a1 action=ended"));

  auto records = harness.timeline();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].metadata.at("sendStage"), "requested");
  EXPECT_EQ(records[3].metadata.at("sendStage"), "final");
  EXPECT_EQ(records[3].metadata.at("sendTraceID"), *current);
  // The rejected observations were never even logged.
  EXPECT_EQ(harness.log().messages("[SendObservation]").size(), 1u);
}

TEST(SendTracesTest, APendingCloseWaitsForEveryObservation) {
  SendTraceHarness harness;
  SendTraces& traces = harness.traces();
  harness.apply(rec("[Submit] id=a1 requested shortcut=return"));
  auto traceID = traces.beginSendObservation("a1");
  traces.beginSendObservation("a1");
  harness.apply(rec("[DiagnosticWorkflow] id=a1 action=ended"));
  traces.endSendObservation("a1", traceID);
  EXPECT_TRUE(traces.sendTraceID("a1"));  // one observation still out
  traces.endSendObservation("a1", traceID);
  EXPECT_FALSE(traces.sendTraceID("a1"));
  // A later end for a closed trace does nothing.
  traces.endSendObservation("a1", traceID);
  EXPECT_EQ(harness.timeline().size(), 2u);
}

TEST(SendTracesTest, EventCapLimitsRecordsButNotTheFinalOne) {
  SendTraceHarness harness;
  harness.apply(rec("[Submit] id=a1 requested shortcut=return"));
  for (int i = 0; i < 170; ++i) harness.apply(rec("[InsertAXNotification] id=a1 notification=AXValueChanged"));
  harness.apply(rec("[DiagnosticWorkflow] id=a1 action=ended"));

  auto records = harness.timeline();
  ASSERT_EQ(records.size(), 161u);
  const auto& final = records.back().metadata;
  EXPECT_EQ(final.at("sendStage"), "final");
  EXPECT_EQ(final.at("sendSequence"), "161");
  EXPECT_EQ(final.at("sendDropped"), "11");
  EXPECT_EQ(final.at("sendCoverage"), "event_cap");
  EXPECT_EQ(final.at("sendEndReason"), "complete_window");
}

TEST(SendTracesTest, ADestroyedFacadeIsNeverTouchedByItsDeadline) {
  test::HandedVirtualTime time;
  {
    test::CapturedDiagnostics log;
    (void)SendTraces::install(Diagnostics::shared(), time.scheduler(), time.mainThread());  // the facade alone keeps them
    Diagnostics::shared().record("[Submit] id=a1 requested shortcut=return");
    EXPECT_EQ(time.scheduler().pendingTimers(), 1u);
  }
  EXPECT_EQ(time.scheduler().pendingTimers(), 0u);
  time.scheduler().advance(2min, [&] { time.drain(); });
}

TEST(SendTracesTest, ClosingATraceCallsOffItsDeadline) {
  SendTraceHarness harness;
  harness.apply(rec("[Submit] id=a1 requested shortcut=return"));
  harness.apply(rec("[Submit] id=a1 requested shortcut=return"));
  EXPECT_EQ(harness.time().pendingTimers(), 1u);
  harness.apply(rec("[DiagnosticWorkflow] id=a1 action=ended"));
  EXPECT_EQ(harness.time().pendingTimers(), 0u);
}

}  // namespace
}  // namespace rz
