/*
 * Turns ordinary log records into a timeline for each send attempt. Each record reaches consume,
 * which works out the attempt key, opens a trace on a submit request, and otherwise maps the
 * record to a stage and facts for the open trace. The results go back into the same logging facade
 * as SendTimeline records, which consume ignores. A trace is closed through finishSendTrace,
 * whether by its workflow, a newer request, eviction or the deadline. Callers gathering late
 * evidence bracket it with beginSendObservation and endSendObservation, and the pending count
 * holds back a normal workflow end until the last bracket closes.
 */
#include "reporting/SendTraces.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/random.h"
#include "reporting/SendDiagnosticPolicy.h"

namespace rz {

// The constructor is private, which rules out make_shared, so the object is created with new and
// handed straight to a shared_ptr.
std::shared_ptr<SendTraces> SendTraces::install(Diagnostics& diagnostics, platform::Scheduler& scheduler,
                                               platform::TaskRunner& mainThread) {
  auto traces = std::shared_ptr<SendTraces>(new SendTraces(diagnostics, scheduler, mainThread));
  diagnostics.addSink(traces);
  return traces;
}

SendTraces::SendTraces(Diagnostics& diagnostics, platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
    : diagnostics_(diagnostics), scheduler_(scheduler), mainThread_(mainThread) {}

// Stops the timers of traces still open. A deadline task that runs anyway finds lifetime_ expired
// and returns.
SendTraces::~SendTraces() {
  for (auto& [key, open] : sendTraces_) open.deadline.cancel();
}

namespace {

// Categories that map directly to a stage. Both ReturnDispatch and TerminalSubmitBypass count as a
// dispatched Return, so the same verdict rules apply to them.
const std::map<std::string, std::string>& sendStageByCategory() {
  static const std::map<std::string, std::string> table = {
      {"RecordingDestination", "destination"}, {"PasteDispatch", "paste_dispatch"},
      {"PasteOutcome", "paste_outcome"},       {"ReturnDispatch", "return_dispatch"},
      {"SubmitOutcome", "return_outcome"},     {"SubmitRetry", "retry"},
      {"PasteboardRestore", "clipboard_restore"}, {"Beep", "error"},
      {"OpaqueIBeamOutcome", "opaque_outcome"}, {"TerminalSubmitBypass", "return_dispatch"},
  };
  return table;
}

// Message tokens copied into trace facts. Where two tokens feed one fact, the
// first of them in this list that the message carries with an admitted value
// wins.
struct SendTokenFact {
  const char* token;
  const char* fact;
};
// Order matters where a fact appears twice: eventsPosted is tried before dispatched,
// systemConfirmed before focusConfirmed, and notifications before count.
constexpr SendTokenFact kSendTokenFacts[] = {
    {"reason", "sendFailure"},
    {"notifications", "sendEventCount"},
    {"shortcut", "sendShortcut"},
    {"phase", "sendPhase"},
    {"decision", "sendDecision"},
    {"evidence", "sendEvidence"},
    {"eventsPosted", "sendDispatched"},
    {"dispatched", "sendDispatched"},
    {"systemConfirmed", "sendFocusConfirmed"},
    {"focusConfirmed", "sendFocusConfirmed"},
    {"sameProcessOwnsSystemFocus", "sendSameProcess"},
    {"sameWindow", "sendSameWindow"},
    {"frontmostMatchesOriginalProcess", "sendFrontmost"},
    {"replacedOriginalElement", "sendTargetReplaced"},
    {"originalTargetDestroyed", "sendTargetDestroyed"},
    {"notification", "sendNotification"},
    {"selectionRead", "sendSelectionReadStatus"},
    {"count", "sendEventCount"},
    {"retry", "sendRetry"},
    {"valueRead", "sendReadStatus"},
    {"relationship", "sendFocusRelation"},
    {"role", "sendRole"},
    {"route", "sendRoute"},
};

const std::string* findValue(const std::map<std::string, std::string>& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The magnitude of a decimal integer that fits 64 bits, as decimal text.
// Computed unsigned, so the most negative value has a magnitude too.
std::optional<std::string> absoluteDecimal(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  if (first == last || *first == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last) return std::nullopt;
  // For -25 the cast gives 2^64 - 25, and subtracting that from zero wraps round to 25. Negating
  // the signed value instead would overflow for the lowest 64-bit integer.
  const uint64_t magnitude =
      value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return std::to_string(magnitude);
}

}  // namespace

std::optional<std::string> SendTraces::sendTraceID(const std::string& attemptKey) const {
  RZ_ASSERT_MAIN_THREAD();
  auto open = sendTraces_.find(attemptKey);
  if (open == sendTraces_.end()) return std::nullopt;
  return open->second.trace.traceID;
}

// Cheap text checks come first, then the split into tokens, then the key lookup. A request opens a
// trace and returns; a workflow end or replacement closes one; everything else must yield a stage
// or is ignored.
void SendTraces::consume(const DiagnosticEvent& event) {
  // The traces' own records carry this category; they must not feed back in.
  if (event.category == "SendTimeline") return;
  // Only a record naming its attempt or carrying a workflow can belong to a
  // trace; most records do neither, and splitting them into words would cost
  // every record.
  if (event.message.find("id=") == std::string::npos &&
      event.message.find("attempt=") == std::string::npos && !event.metadata.count("workflowID")) {
    return;
  }
  // Only a submit request opens a trace; with none open, nothing else can
  // belong to one. While dictating, every record carries the dictation's
  // workflow, and splitting each into words would be spent on no trace.
  const bool opensTrace =
      event.category == "Submit" && event.message.find(" requested shortcut=") != std::string::npos;
  if (!opensTrace && sendTraces_.empty()) return;
  const std::map<std::string, std::string> tokens = SendDiagnosticPolicy::assignments(event.message);
  // An id token wins over an attempt token, and the workflow in the metadata is used only when the
  // message names neither.
  const std::string* keyText = findValue(tokens, "id");
  if (!keyText) keyText = findValue(tokens, "attempt");
  if (!keyText) keyText = findValue(event.metadata, "workflowID");
  if (!keyText) return;
  const std::string key = *keyText;  // a copy: records made below must not matter
  const double now = scheduler_.clock().systemUptimeSeconds();

  if (opensTrace) {
    // One key has at most one open trace, so a repeated request first closes the earlier trace
    // with its own final record.
    if (sendTraces_.count(key)) finishSendTrace(key, "superseded");
    // Makes room before inserting: with 8 traces open, the one with the earliest start is closed,
    // and equal starts are decided by the lower opening number.
    if (sendTraces_.size() >= kMaximumOpenSendTraces) {
      auto oldest = sendTraces_.begin();
      for (auto it = sendTraces_.begin(); it != sendTraces_.end(); ++it) {
        const auto& candidate = it->second;
        if (candidate.trace.startedAt < oldest->second.trace.startedAt ||
            (candidate.trace.startedAt == oldest->second.trace.startedAt &&
             candidate.opened < oldest->second.opened)) {
          oldest = it;
        }
      }
      // finishSendTrace takes the key by reference and still uses it after erasing the map entry,
      // so it must not be given the key inside that entry.
      const std::string evicted = oldest->first;
      finishSendTrace(evicted, "superseded");
    }

    OpenSendTrace open{SendDiagnosticTrace(key, now, platform::makeUUID()), {},
                             ++sendTracesOpened_};
    // Copied out for the deadline task, because open is moved into the map below.
    const std::string traceID = open.trace.traceID;
    // The deadline runs on the clock that keeps going while the machine
    // sleeps: an attempt left open across a sleep still closes.
    std::weak_ptr<char> alive = lifetime_;
    open.deadline = scheduler_.schedule(
        kSendTraceDeadline, mainThread_,
        [this, alive, key, traceID] {
          // Must come before any member is touched, since the task may run after this object is
          // gone.
          if (alive.expired()) return;
          auto current = sendTraces_.find(key);
          // The same key may have been closed and reopened meanwhile. Comparing the trace id keeps
          // an old deadline from closing the newer trace.
          if (current == sendTraces_.end() || current->second.trace.traceID != traceID) return;
          finishSendTrace(key, "deadline");
        },
        platform::TimerClock::continuous);
    // The trace has to be in the map before the requested event is emitted, because emitSendTrace
    // finds it by key.
    sendTraces_.insert_or_assign(key, std::move(open));

    const std::string* shortcut = findValue(tokens, "shortcut");
    emitSendTrace(key, "requested", {{"sendShortcut", shortcut ? *shortcut : "unknown"}});
    return;
  }

  auto open = sendTraces_.find(key);
  if (open == sendTraces_.end()) return;
  // An observation begun for an earlier trace of the same key is dropped instead of being mixed
  // into the current one.
  if (const std::string* observed = findValue(event.metadata, "sendObservedTraceID");
      observed && *observed != open->second.trace.traceID) {
    return;
  }

  if (event.category == "DiagnosticWorkflow") {
    const std::string* action = findValue(tokens, "action");
    if (action && *action == "ended") {
      // This ending can be held back by pending observations, whereas the replaced case below
      // closes at once.
      finishSendTrace(key, "complete_window");
      return;
    }
    if (action && *action == "replaced") {
      finishSendTrace(key, "superseded");
      return;
    }
  }

  std::string stage;
  DiagnosticMetadata facts;
  // Each branch must set a stage. A category that matches none of them, including a workflow
  // action other than ended or replaced, adds nothing to the trace.
  if (auto mapped = sendStageByCategory().find(event.category);
      mapped != sendStageByCategory().end()) {
    stage = mapped->second;
  } else if (event.category == "SendObservation") {
    // An observation names its own stage and brings its facts as metadata. Without a stage it is
    // ignored, and facts the policy refuses are left out.
    const std::string* named = findValue(event.metadata, "sendStage");
    if (!named) return;
    stage = *named;
    for (const auto& [factKey, value] : event.metadata) {
      if (SendDiagnosticPolicy::validated(factKey, value)) facts[factKey] = value;
    }
  } else if (event.category == "SubmitAXSignal" || event.category == "InsertAXNotification") {
    // A stopped registration wins over a notification token, and a record with neither is taken as
    // a registration.
    const std::string* registration = findValue(tokens, "registration");
    if (registration && *registration == "stopped") {
      stage = "observer_stop";
    } else if (findValue(tokens, "notification")) {
      stage = "ax_event";
    } else {
      stage = "registration";
    }
    facts["sendObserverScope"] = event.category == "SubmitAXSignal" ? "application" : "target";
  } else {
    return;
  }

  // Tracks facts set from tokens separately from facts as a whole. A token may thus replace a
  // value that came from metadata, while a later token cannot replace an earlier one.
  std::set<std::string> factsFromTokens;
  for (const auto& [token, fact] : kSendTokenFacts) {
    if (factsFromTokens.count(fact)) continue;
    const std::string* value = findValue(tokens, token);
    if (!value) continue;
    // A refused value does not claim the fact, so the next token feeding the same fact still gets
    // its chance.
    if (auto admitted = SendDiagnosticPolicy::validated(fact, *value)) {
      facts[fact] = *admitted;
      factsFromTokens.insert(fact);
    }
  }

  // Only the alias goes into the facts. If the token is not a valid identity, a sendElement that
  // came with the metadata is removed too, so that it does not stand for the wrong element.
  if (const std::string* element = findValue(tokens, "element")) {
    if (auto alias = open->second.trace.elementAlias(*element)) {
      facts["sendElement"] = *alias;
    } else {
      facts.erase("sendElement");
    }
  }

  if (stage == "registration") {
    if (const std::string* registration = findValue(tokens, "registration")) {
      // Any word other than failed or unsupported counts as success. Without a registration token
      // the fact stays unset.
      facts["sendRegistration"] =
          *registration == "failed" || *registration == "unsupported" ? *registration : "success";
    }
    // The creation error is preferred to the add error, and the sign is dropped: createError=-7 is
    // reported as 7.
    const std::string* axError = findValue(tokens, "createError");
    if (!axError) axError = findValue(tokens, "addError");
    if (axError) {
      if (auto magnitude = absoluteDecimal(*axError)) facts["sendAXError"] = *magnitude;
    }
  }

  if (stage == "clipboard_restore") {
    const std::string* outcome = findValue(tokens, "outcome");
    // A restore outcome that the policy refuses is reported as unknown, so this stage always
    // carries the fact.
    facts["sendRestore"] =
        SendDiagnosticPolicy::validated("sendRestore", outcome ? *outcome : "").value_or("unknown");
  }

  if (event.category == "OpaqueIBeamOutcome") {
    const std::string* outcome = findValue(tokens, "outcome");
    // Stated outright because SendDiagnosticTrace::event applies sendVerdict after its own rules.
    // A missing outcome counts as a failed preparation.
    facts["sendVerdict"] = outcome && *outcome == "opaque_paste_and_submit_posted_unconfirmed"
                               ? "dispatched_unobserved"
                               : "preparation_failed";
  }

  // A beep decides the verdict only while nothing else has. After draft_remains, for example, it
  // is logged as an error stage and the verdict stays.
  if (event.category == "Beep" && open->second.trace.verdict == "incomplete") {
    facts["sendVerdict"] = "preparation_failed";
  }

  emitSendTrace(key, stage, facts);
}

// Applies one event to the trace and logs the result. The map entry is not used after the record
// call, so a record that comes back through consume cannot leave it dangling.
void SendTraces::emitSendTrace(const std::string& attemptKey, const std::string& stage,
                                const DiagnosticMetadata& facts) {
  auto open = sendTraces_.find(attemptKey);
  if (open == sendTraces_.end()) return;
  std::optional<DiagnosticMetadata> metadata =
      open->second.trace.event(stage, facts, scheduler_.clock().systemUptimeSeconds(), /*final=*/false);
  if (!metadata) return;  // over the trace's event cap: counted, not logged
  (*metadata)["workflowID"] = attemptKey;
  diagnostics_.record("[SendTimeline]", DiagnosticLevel::notice, *metadata);
}

// Closes a trace and logs its final record. Only complete_window waits for pending observations:
// the wish to close is stored and endSendObservation carries it out. Every other reason closes
// immediately and discards the count.
void SendTraces::finishSendTrace(const std::string& attemptKey, const std::string& coverage) {
  if (coverage == "complete_window") {
    auto pending = pendingSendObservations_.find(attemptKey);
    if (pending != pendingSendObservations_.end() && pending->second > 0) {
      pendingSendClosures_[attemptKey] = coverage;
      return;
    }
  }
  pendingSendObservations_.erase(attemptKey);
  pendingSendClosures_.erase(attemptKey);
  auto open = sendTraces_.find(attemptKey);
  if (open == sendTraces_.end()) return;
  OpenSendTrace closing = std::move(open->second);
  // Taken out of the map before anything is logged, so a call for this key made during logging
  // finds no open trace and cannot close it twice.
  sendTraces_.erase(open);
  closing.deadline.cancel();

  DiagnosticMetadata metadata =
      closing.trace.event("final", {{"sendCoverage", coverage}}, scheduler_.clock().systemUptimeSeconds(), /*final=*/true)
          .value_or(DiagnosticMetadata{});
  metadata["workflowID"] = attemptKey;
  // Only an attempt whose send went out without a contrary observation ends
  // quietly; every other ending is worth a warning.
  const bool quiet = closing.trace.verdict == "editor_changed_unconfirmed" ||
                     closing.trace.verdict == "dispatched_unobserved";
  diagnostics_.record("[SendTimeline]", quiet ? DiagnosticLevel::notice : DiagnosticLevel::warning, metadata);
}

// Each answered id calls for one endSendObservation with the same id. Until then a workflow end is
// held back, though the deadline or a newer request can still close the trace.
std::optional<std::string> SendTraces::beginSendObservation(const std::string& attemptKey) {
  RZ_ASSERT_MAIN_THREAD();
  auto open = sendTraces_.find(attemptKey);
  if (open == sendTraces_.end()) return std::nullopt;
  pendingSendObservations_[attemptKey] += 1;
  return open->second.trace.traceID;
}

// Goes through the logging facade instead of straight to the trace. The id in the message lets
// consume find the attempt, and the trace id in the metadata lets it check that the trace is still
// the same one.
void SendTraces::recordSendObservation(const std::string& attemptKey,
                                        const std::optional<std::string>& traceID,
                                        const DiagnosticMetadata& facts) {
  RZ_ASSERT_MAIN_THREAD();
  if (!traceID) return;
  auto open = sendTraces_.find(attemptKey);
  if (open == sendTraces_.end() || open->second.trace.traceID != *traceID) return;
  DiagnosticMetadata metadata = facts;
  metadata["sendObservedTraceID"] = *traceID;
  diagnostics_.record("[SendObservation] id=" + attemptKey, DiagnosticLevel::notice, metadata);
}

// With two observations begun and the workflow already ended, the first call leaves 1 pending and
// the second leaves 0 and closes the trace. A trace id from an earlier trace changes nothing.
void SendTraces::endSendObservation(const std::string& attemptKey,
                                     const std::optional<std::string>& traceID) {
  RZ_ASSERT_MAIN_THREAD();
  if (!traceID) return;
  auto open = sendTraces_.find(attemptKey);
  if (open == sendTraces_.end() || open->second.trace.traceID != *traceID) return;
  auto pending = pendingSendObservations_.find(attemptKey);
  const int64_t before = pending == pendingSendObservations_.end() ? 1 : pending->second;
  const int64_t remaining = std::max<int64_t>(before - 1, 0);
  // Stored before the closing call below, since finishSendTrace would otherwise still see a
  // pending observation and defer again. The entry may stay at 0, which is why that method tests
  // the count and not mere presence.
  pendingSendObservations_[attemptKey] = remaining;
  if (remaining > 0) return;
  auto closure = pendingSendClosures_.find(attemptKey);
  if (closure == pendingSendClosures_.end()) return;
  // Copied because the entry is erased before the value is used.
  const std::string coverage = closure->second;
  pendingSendClosures_.erase(closure);
  finishSendTrace(attemptKey, coverage);
}

}  // namespace rz
