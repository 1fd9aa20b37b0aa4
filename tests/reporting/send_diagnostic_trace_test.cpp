#include "reporting/SendDiagnosticTrace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace rz {
namespace {

using Metadata = SendDiagnosticTrace::Metadata;
const std::string kTraceID = "0b5c2a4e-8d2f-4b0e-9a51-5c1d0e7f3a92";

SendDiagnosticTrace makeTrace(double startedAt = 100) {
  return SendDiagnosticTrace("a1", startedAt, kTraceID);
}

TEST(SendDiagnosticTraceTest, StartsIncompleteWithNothingObserved) {
  SendDiagnosticTrace trace = makeTrace(42.5);
  EXPECT_EQ(trace.traceID, kTraceID);
  EXPECT_EQ(trace.attemptID, "a1");
  EXPECT_EQ(trace.startedAt, 42.5);
  EXPECT_EQ(trace.sequence, 0);
  EXPECT_EQ(trace.dropped, 0);
  EXPECT_EQ(trace.verdict, "incomplete");
  EXPECT_EQ(trace.lastMutation, "unavailable");
  EXPECT_EQ(trace.latestReturnPhase, "initial");
  EXPECT_EQ(trace.lastFailure, "none");
  EXPECT_TRUE(trace.context.empty());
  EXPECT_TRUE(trace.mutationByPhase.empty());
  EXPECT_TRUE(trace.elementAliases.empty());
}

TEST(SendDiagnosticTraceTest, EventKeepsOnlyAdmittedFactsAndAddsItsOwnKeys) {
  SendDiagnosticTrace trace = makeTrace();
  auto metadata = trace.event("paste_dispatch",
                              {{"sendApp", "notepad"},
                               {"sendRetry", "2"},
                               {"color", "red"},
                               {"sendDispatched", "true"},
                               {"sendStage", "final"},
                               {"sendSequence", "99"}},
                              100.25, false);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(*metadata, (Metadata{{"sendDispatched", "true"},
                                 {"sendSchema", "send-v1"},
                                 {"sendStage", "paste_dispatch"},
                                 {"sendTraceID", kTraceID},
                                 {"sendSequence", "1"},
                                 {"sendElapsedBucket", "100_to_499ms"},
                                 {"sendElapsedMs", "250"},
                                 {"sendTimingMeaning", "dispatch"}}));
  EXPECT_EQ(trace.event("text_observed", {}, 100.3, false)->at("sendSequence"), "2");
}

TEST(SendDiagnosticTraceTest, ElapsedTimeIsBucketedAndBounded) {
  struct Case {
    double elapsed;
    const char* bucket;
    const char* milliseconds;
  };
  const Case cases[] = {
      {0, "under_100ms", "0"},
      {-3, "under_100ms", "0"},
      {std::nan(""), "under_100ms", "0"},
      {0.0995, "under_100ms", "99"},
      {0.1, "100_to_499ms", "100"},
      {0.4999, "100_to_499ms", "499"},
      {0.5, "500ms_to_2s", "500"},
      {2, "2_to_10s", "2000"},
      {9.9999, "2_to_10s", "9999"},
      {10, "over_10s", "10000"},
      {60, "over_10s", "60000"},
      {75, "over_10s", "60000"},
      {std::numeric_limits<double>::infinity(), "over_10s", "60000"},
  };
  for (const auto& c : cases) {
    SendDiagnosticTrace trace = makeTrace(0);
    auto metadata = trace.event("retry", {}, c.elapsed, false);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->at("sendElapsedBucket"), c.bucket) << c.elapsed;
    EXPECT_EQ(metadata->at("sendElapsedMs"), c.milliseconds) << c.elapsed;
  }
}

TEST(SendDiagnosticTraceTest, TimingMeaningFollowsTheStage) {
  const std::pair<const char*, const char*> cases[] = {
      {"requested", "action"},
      {"paste_dispatch", "dispatch"},
      {"return_dispatch", "dispatch"},
      {"text_observed", "observation_upper_bound"},
      {"paste_outcome", "observation_upper_bound"},
      {"return_outcome", "observation_upper_bound"},
      {"ax_event", "observation_upper_bound"},
      {"mutation", "observation_upper_bound"},
      {"registration", "other"},
      {"clipboard_restore", "other"},
      {"final", "other"},
  };
  for (const auto& [stage, meaning] : cases) {
    SendDiagnosticTrace trace = makeTrace();
    EXPECT_EQ(trace.event(stage, {}, 100, false)->at("sendTimingMeaning"), meaning) << stage;
  }
}

// Each case feeds its events in order and checks the verdict after the last.
struct VerdictCase {
  const char* name;
  std::vector<std::pair<std::string, Metadata>> events;
  std::string verdict;
};

TEST(SendDiagnosticTraceTest, VerdictFollowsTheRulesInOrder) {
  const VerdictCase cases[] = {
      {"paste ready", {{"paste_outcome", {{"sendDecision", "ready_to_submit"}}}}, "incomplete"},
      {"paste not confirmed", {{"paste_outcome", {{"sendDecision", "not_observed"}}}},
       "paste_unconfirmed"},
      {"paste confirmed again after a doubt",
       {{"paste_outcome", {{"sendDecision", "not_observed"}}},
        {"paste_outcome", {{"sendDecision", "ready_to_submit"}}}},
       "incomplete"},
      {"unsafe ownership at any stage", {{"context", {{"sendDecision", "unsafe_ownership"}}}},
       "focus_blocked"},
      {"unsafe ownership at paste outcome", {{"paste_outcome", {{"sendDecision", "unsafe_ownership"}}}},
       "focus_blocked"},
      {"return not dispatched, no route", {{"return_dispatch", {{"sendDispatched", "false"}}}},
       "dispatch_failed"},
      {"return not dispatched, other route",
       {{"return_dispatch", {{"sendDispatched", "false"}, {"sendRoute", "frontmost_hid"}}}},
       "dispatch_failed"},
      {"return blocked by focus",
       {{"return_dispatch",
         {{"sendDispatched", "false"}, {"sendRoute", "target_not_system_focused"}}}},
       "focus_blocked"},
      {"return dispatched", {{"return_dispatch", {{"sendDispatched", "true"}}}},
       "dispatched_unobserved"},
      {"dispatch fact at another stage counts for nothing",
       {{"paste_dispatch", {{"sendDispatched", "true"}}}}, "incomplete"},
      {"draft remains",
       {{"return_dispatch", {{"sendDispatched", "true"}}},
        {"return_outcome", {{"sendDecision", "message_still_present"}}}},
       "draft_remains"},
      {"draft remains after an earlier newline",
       {{"mutation", {{"sendMutation", "newline_only"}, {"sendPhase", "paste_ready"}}},
        {"return_outcome", {{"sendDecision", "message_still_present"}}}},
       "newline_draft_remains"},
      {"newline recorded after the outcome",
       {{"return_outcome", {{"sendDecision", "message_still_present"}}},
        {"mutation", {{"sendMutation", "newline_only"}}}},
       "newline_draft_remains"},
      {"editor changed",
       {{"return_outcome", {{"sendDecision", "message_changed_or_cleared"}}}},
       "editor_changed_unconfirmed"},
      {"outcome timed out", {{"return_outcome", {{"sendDecision", "timed_out"}}}},
       "outcome_timeout"},
      {"other outcome decisions keep the verdict",
       {{"return_dispatch", {{"sendDispatched", "true"}}},
        {"return_outcome", {{"sendDecision", "continue_waiting"}}}},
       "dispatched_unobserved"},
      {"a stated verdict wins over the rules",
       {{"paste_outcome", {{"sendDecision", "ready_to_submit"}, {"sendVerdict", "cancelled"}}}},
       "cancelled"},
      {"a stated verdict outside the eleven is ignored",
       {{"return_dispatch", {{"sendDispatched", "true"}}}, {"error", {{"sendVerdict", "sent"}}}},
       "dispatched_unobserved"},
  };
  for (const auto& c : cases) {
    SendDiagnosticTrace trace = makeTrace();
    for (const auto& [stage, facts] : c.events) trace.event(stage, facts, 100, false);
    EXPECT_EQ(trace.verdict, c.verdict) << c.name;
  }
}

TEST(SendDiagnosticTraceTest, FinalEventSummarisesTheAttempt) {
  SendDiagnosticTrace trace = makeTrace();
  trace.event("context", {{"sendApp", "slack"}, {"sendSite", "nowhere"}, {"sendRole", "AXTextArea"}},
              100, false);
  trace.event("mutation", {{"sendMutation", "unchanged"}}, 100, false);  // phase "initial"
  trace.event("return_dispatch",
              {{"sendPhase", "retry_1"}, {"sendDispatched", "false"},
               {"sendFailure", "return_retry_dispatch_failed"}},
              100, false);
  trace.event("mutation", {{"sendMutation", "cleared"}, {"sendPhase", "retry_1"}}, 100, false);
  trace.event("error", {{"sendFailure", "not_a_failure_word"}}, 100, false);
  EXPECT_EQ(trace.lastMutation, "cleared");

  auto final = trace.event("final", {{"sendCoverage", "superseded"}}, 103, true);
  ASSERT_TRUE(final);
  const Metadata expected = {
      {"sendApp", "slack"},
      {"sendRole", "AXTextArea"},
      {"sendSchema", "send-v1"},
      {"sendStage", "final"},
      {"sendTraceID", kTraceID},
      {"sendSequence", "6"},
      {"sendElapsedBucket", "2_to_10s"},
      {"sendElapsedMs", "3000"},
      {"sendTimingMeaning", "other"},
      {"sendVerdict", "dispatch_failed"},
      {"sendFailure", "return_retry_dispatch_failed"},
      {"sendMutation", "cleared"},
      {"sendInitialMutation", "unchanged"},
      {"sendRetryMutation", "cleared"},
      {"sendEndReason", "superseded"},
      {"sendDropped", "0"},
      {"sendCoverage", "superseded"},
  };
  EXPECT_EQ(*final, expected);
}

TEST(SendDiagnosticTraceTest, ContextJoinsLaterEventsUnlessTheyStateTheirOwn) {
  SendDiagnosticTrace trace = makeTrace();
  // Context facts are only taken from the "context" stage.
  trace.event("destination", {{"sendApp", "mail"}}, 100, false);
  EXPECT_TRUE(trace.context.empty());
  trace.event("context", {{"sendApp", "chrome"}, {"sendSite", "github"}, {"sendButtonPress", "maybe"}},
              100, false);
  EXPECT_EQ(trace.context, (Metadata{{"sendApp", "chrome"}, {"sendSite", "github"}}));

  auto later = trace.event("ax_event", {{"sendSite", "x"}}, 100, false);
  EXPECT_EQ(later->at("sendApp"), "chrome");
  EXPECT_EQ(later->at("sendSite"), "x");
}

TEST(SendDiagnosticTraceTest, EventCapCountsDroppedEventsAndTheFinalEventStillComes) {
  SendDiagnosticTrace trace = makeTrace();
  for (int i = 1; i <= SendDiagnosticTrace::kEventCap; ++i) {
    ASSERT_TRUE(trace.event("ax_event", {}, 100, false)) << i;
  }
  // Refused, but its facts still move the verdict.
  EXPECT_FALSE(trace.event("return_dispatch", {{"sendDispatched", "true"}}, 100, false));
  EXPECT_EQ(trace.dropped, 1);
  EXPECT_EQ(trace.sequence, 160);
  EXPECT_EQ(trace.verdict, "dispatched_unobserved");

  auto final = trace.event("final", {{"sendCoverage", "complete_window"}}, 100, true);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->at("sendSequence"), "161");
  EXPECT_EQ(final->at("sendCoverage"), "event_cap");
  EXPECT_EQ(final->at("sendEndReason"), "complete_window");
  EXPECT_EQ(final->at("sendDropped"), "1");
  EXPECT_EQ(final->at("sendVerdict"), "dispatched_unobserved");

  for (int i = 0; i < 10100; ++i) trace.event("ax_event", {}, 100, false);
  EXPECT_EQ(trace.dropped, SendDiagnosticTrace::kMaximumDropped);
  EXPECT_EQ(trace.event("final", {}, 100, true)->at("sendDropped"), "10000");
}

TEST(SendDiagnosticTraceTest, FinalWithoutCoverageReadsAsCompleteWindow) {
  SendDiagnosticTrace trace = makeTrace();
  auto final = trace.event("final", {}, 100, true);
  EXPECT_EQ(final->at("sendEndReason"), "complete_window");
  EXPECT_EQ(final->at("sendCoverage"), "complete_window");
  EXPECT_EQ(final->at("sendVerdict"), "incomplete");
  EXPECT_EQ(final->at("sendMutation"), "unavailable");
  EXPECT_EQ(final->at("sendFailure"), "none");
}

TEST(SendDiagnosticTraceTest, ElementAliasesAreShortStableAndBounded) {
  SendDiagnosticTrace trace = makeTrace();
  EXPECT_EQ(trace.elementAlias("140234"), "1");
  EXPECT_EQ(trace.elementAlias("-7"), "2");
  EXPECT_EQ(trace.elementAlias("+9"), "3");
  EXPECT_EQ(trace.elementAlias("140234"), "1");
  for (const char* bad : {"", "+", "-", "12a", "0x10", " 5", "1.0", "99999999999999999999"}) {
    EXPECT_FALSE(trace.elementAlias(bad)) << bad;
  }
  EXPECT_EQ(trace.elementAliases.size(), 3u);

  for (int i = 4; i <= 64; ++i) {
    EXPECT_EQ(trace.elementAlias(std::to_string(1000 + i)), std::to_string(i));
  }
  EXPECT_EQ(trace.elementAlias("5000"), "0");  // the 65th identity
  EXPECT_EQ(trace.elementAlias("5001"), "0");
  EXPECT_EQ(trace.elementAlias("-7"), "2");
  EXPECT_EQ(trace.elementAliases.size(), 64u);
}

}  // namespace
}  // namespace rz
