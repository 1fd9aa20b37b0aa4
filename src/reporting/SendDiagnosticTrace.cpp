/*
 * Folds the events of one send attempt into a running verdict and builds the metadata logged for
 * each of them. The event method first updates the remembered failure, Return phase, mutations and
 * context, then applies the verdict rules, and only then checks the cap, so a refused event still
 * counts towards the outcome. Remembered context is merged into the metadata of later events,
 * while the failure, mutations and verdict are summed up in the final one. Element identities are
 * swapped for small numbers through a table held by the trace.
 */
#include "reporting/SendDiagnosticTrace.h"

#include <charconv>
#include <cmath>

#include "reporting/SendDiagnosticPolicy.h"

namespace rz {

namespace {

const std::string* find(const SendDiagnosticTrace::Metadata& facts, const char* key) {
  auto it = facts.find(key);
  return it == facts.end() ? nullptr : &it->second;
}

bool factIs(const SendDiagnosticTrace::Metadata& facts, const char* key, const char* value) {
  const std::string* fact = find(facts, key);
  return fact && *fact == value;
}

// Elapsed seconds into a bucket; a negative or non-numeric interval counts as
// the shortest.
const char* elapsedBucket(double elapsed) {
  if (!(elapsed >= 0.1)) return "under_100ms";
  if (elapsed < 0.5) return "100_to_499ms";
  if (elapsed < 2) return "500ms_to_2s";
  if (elapsed < 10) return "2_to_10s";
  return "over_10s";
}

// Drops the fraction and clamps to 0 through 60000: 1.25 s gives 1250 and 75 s gives 60000. The
// upper clamp comes before the cast because converting a double too large for int64_t is
// undefined.
int64_t elapsedMilliseconds(double elapsed) {
  const double milliseconds = elapsed * 1000;
  if (!(milliseconds > 0)) return 0;  // negative, zero or not a number
  if (milliseconds >= static_cast<double>(SendDiagnosticTrace::kMaximumElapsedMilliseconds)) {
    return SendDiagnosticTrace::kMaximumElapsedMilliseconds;
  }
  return static_cast<int64_t>(milliseconds);
}

const char* timingMeaning(const std::string& stage) {
  if (stage == "requested") return "action";
  if (stage == "paste_dispatch" || stage == "return_dispatch") return "dispatch";
  if (stage == "text_observed" || stage == "paste_outcome" || stage == "return_outcome" ||
      stage == "ax_event" || stage == "mutation") {
    return "observation_upper_bound";
  }
  return "other";
}

// Facts remembered from a context event and repeated on later events that do not bring their own
// value.
const char* const kContextKeys[] = {"sendApp",           "sendSite",           "sendRole",
                                    "sendAncestryCoverage", "sendButtonCoverage", "sendButtonState",
                                    "sendButtonSemantic", "sendButtonPress"};

}  // namespace

SendDiagnosticTrace::SendDiagnosticTrace(std::string attemptID, double now, std::string traceID)
    : traceID(std::move(traceID)), attemptID(std::move(attemptID)), startedAt(now) {}

std::optional<SendDiagnosticTrace::Metadata> SendDiagnosticTrace::event(const std::string& stage,
                                                                       const Metadata& facts,
                                                                       double now, bool final) {
  // Only a value the policy admits replaces the remembered failure; otherwise the earlier one
  // stays for the final summary.
  if (const std::string* failure = find(facts, "sendFailure")) {
    if (auto admitted = SendDiagnosticPolicy::validated("sendFailure", *failure)) {
      lastFailure = *admitted;
    }
  }

  const std::string* phase = find(facts, "sendPhase");
  // Tracks which Return the attempt is on. Other phases, and phases named at other stages, do not
  // move it.
  if (stage == "return_dispatch" && phase && (*phase == "initial" || *phase == "retry_1")) {
    latestReturnPhase = *phase;
  }

  if (const std::string* mutation = find(facts, "sendMutation");
      mutation && SendDiagnosticPolicy::mutations().count(*mutation)) {
    // A mutation without a phase is filed as the initial one, and a later mutation in the same
    // phase replaces the earlier.
    mutationByPhase[phase ? *phase : "initial"] = *mutation;
  }
  auto latest = mutationByPhase.find(latestReturnPhase);
  // Follows the current Return: with a mutation recorded only for initial, a return_dispatch of
  // phase retry_1 turns this to unavailable until retry_1 gets a mutation of its own.
  lastMutation = latest == mutationByPhase.end() ? "unavailable" : latest->second;

  if (stage == "context") {
    for (const char* key : kContextKeys) {
      const std::string* value = find(facts, key);
      if (!value) continue;
      if (auto admitted = SendDiagnosticPolicy::validated(key, *value)) context[key] = *admitted;
    }
  }

  // The verdict rules, each overriding the ones before it where it applies.
  const std::string* decision = find(facts, "sendDecision");
  if (stage == "paste_outcome" && decision) {
    verdict = *decision == "ready_to_submit" ? "incomplete" : "paste_unconfirmed";
  }
  // Applies at every stage, so it can also replace the paste verdict set just above.
  if (decision && *decision == "unsafe_ownership") verdict = "focus_blocked";
  if (stage == "return_dispatch" && factIs(facts, "sendDispatched", "false")) {
    verdict = factIs(facts, "sendRoute", "target_not_system_focused") ? "focus_blocked"
                                                                      : "dispatch_failed";
  }
  if (stage == "return_dispatch" && factIs(facts, "sendDispatched", "true")) {
    verdict = "dispatched_unobserved";
  }
  if (stage == "return_outcome" && decision) {
    if (*decision == "message_still_present") {
      verdict = "draft_remains";
    } else if (*decision == "message_changed_or_cleared") {
      verdict = "editor_changed_unconfirmed";
    } else if (*decision == "timed_out") {
      verdict = "outcome_timeout";
    }
  }
  // The verdict persists between events, so a newline_only mutation that arrives after the draft
  // was seen to remain still refines it. A match in one recorded phase is enough.
  if (verdict == "draft_remains" || verdict == "newline_draft_remains") {
    for (const auto& [recordedPhase, word] : mutationByPhase) {
      if (word == "newline_only") verdict = "newline_draft_remains";
    }
  }
  // Runs last, so a stated verdict known to the policy beats the ones derived above.
  if (const std::string* stated = find(facts, "sendVerdict");
      stated && SendDiagnosticPolicy::verdicts().count(*stated)) {
    verdict = *stated;
  }

  // The trace's state has already been updated here. Once 160 events are numbered, a further
  // non-final one only raises the dropped count, while a final one still gets number 161.
  if (!final && sequence >= kEventCap) {
    if (dropped < kMaximumDropped) ++dropped;
    return std::nullopt;
  }
  ++sequence;

  Metadata metadata;
  for (const auto& [key, value] : facts) {
    if (SendDiagnosticPolicy::validated(key, value)) metadata[key] = value;
  }
  // emplace only fills gaps, so a value brought by the event itself wins over the context. The
  // assignments below do overwrite, so a fact cannot displace the trace's own stage, id or
  // sequence.
  for (const auto& [key, value] : context) metadata.emplace(key, value);
  const double elapsed = now - startedAt;
  metadata["sendSchema"] = "send-v1";
  metadata["sendStage"] = stage;
  metadata["sendTraceID"] = traceID;
  metadata["sendSequence"] = std::to_string(sequence);
  metadata["sendElapsedBucket"] = elapsedBucket(elapsed);
  metadata["sendElapsedMs"] = std::to_string(elapsedMilliseconds(elapsed));
  metadata["sendTimingMeaning"] = timingMeaning(stage);

  if (final) {
    auto mutationOf = [this](const char* recordedPhase) {
      auto it = mutationByPhase.find(recordedPhase);
      return it == mutationByPhase.end() ? std::string("unavailable") : it->second;
    };
    const std::string* coverage = find(facts, "sendCoverage");
    const std::string endReason = coverage ? *coverage : "complete_window";
    metadata["sendVerdict"] = verdict;
    metadata["sendFailure"] = lastFailure;
    metadata["sendMutation"] = lastMutation;
    metadata["sendInitialMutation"] = mutationOf("initial");
    metadata["sendRetryMutation"] = mutationOf("retry_1");
    metadata["sendEndReason"] = endReason;
    metadata["sendDropped"] = std::to_string(dropped);
    // Dropped events take over the coverage, and sendEndReason keeps the actual ending: 3 dropped
    // events and a deadline give event_cap here and deadline there.
    metadata["sendCoverage"] = dropped > 0 ? "event_cap" : endReason;
  }
  return metadata;
}

std::optional<std::string> SendDiagnosticTrace::elementAlias(const std::string& identity) {
  std::string_view digits = identity;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The identity must fit a signed 64-bit integer.
  int64_t parsed = 0;
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over. The checks
  // above ensure that the text is not empty.
  const char* first = identity.data() + (identity.front() == '+' ? 1 : 0);
  const char* last = identity.data() + identity.size();
  auto [end, error] = std::from_chars(first, last, parsed);
  if (error != std::errc() || end != last) return std::nullopt;

  // Looked up before the limit is tested, so identities already held keep their alias when the
  // table is full.
  if (auto known = elementAliases.find(identity); known != elementAliases.end()) {
    return std::to_string(known->second);
  }
  if (elementAliases.size() >= kMaximumElementAliases) return "0";
  // Entries are not removed here, so size plus one gives each new identity the next number, from 1
  // to 64.
  const int64_t alias = static_cast<int64_t>(elementAliases.size()) + 1;
  elementAliases.emplace(identity, alias);
  return std::to_string(alias);
}

}  // namespace rz
