#include "foundation/Diagnostics.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "eventhistory/UnifiedEventHistory.h"
#include "foundation/DiagnosticRepeatGate.h"
#include "foundation/DiagnosticTimeline.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/regex.h"
#include "platform/secure_input.h"
#include "platform/settings_store.h"
#include "platform/system_log.h"
#include "reporting/SendDiagnosticPolicy.h"
#include "reporting/SendDiagnosticTrace.h"

namespace rz {

namespace {

struct RedactionRule {
  std::optional<platform::Regex> pattern;  // nothing when it did not compile
  std::string replacement;
};

// Compiled once for the process; a compiled pattern is immutable and safe to
// share between threads.
const std::vector<RedactionRule>& redactionRules() {
  static const std::vector<RedactionRule> rules = [] {
    const std::pair<std::string, std::string> sources[] = {
        {std::string(Diagnostics::kSpeechProviderKeyPrefix) + "[A-Za-z0-9_-]+",
         "[REDACTED_PROVIDER_KEY]"},
        {R"re((?i)([A-Z0-9_]*API_KEY\s*=\s*)[^\s]+)re", "$1[REDACTED]"},
        {R"re((?i)((?:access[_-]?token|refresh[_-]?token|authorization|api[_-]?key|password|secret)["']?\s*[:=]\s*["']?(?:bearer\s+)?)[A-Za-z0-9._~+/=-]+)re",
         "$1[REDACTED]"},
        {R"re((?i)\bBearer\s+[A-Za-z0-9._~+/=-]+)re", "Bearer [REDACTED]"},
        // No upper bound on the length: a long session token must not leave
        // its tail behind.
        {R"re(kv_session_[A-Za-z0-9_-]{20,})re", "[REDACTED_SESSION]"},
    };
    std::vector<RedactionRule> compiled;
    for (const auto& [pattern, replacement] : sources) {
      compiled.push_back({platform::Regex::compile(pattern), replacement});
    }
    return compiled;
  }();
  return rules;
}

platform::SystemLogType systemLogType(DiagnosticLevel level) {
  switch (level) {
    case DiagnosticLevel::debug:
      return platform::SystemLogType::debug;
    case DiagnosticLevel::info:
      return platform::SystemLogType::info;
    case DiagnosticLevel::notice:
      return platform::SystemLogType::defaultType;
    case DiagnosticLevel::warning:
    case DiagnosticLevel::error:
      return platform::SystemLogType::error;
  }
  return platform::SystemLogType::defaultType;
}

std::atomic<Diagnostics*> gSharedOverride{nullptr};

}  // namespace

struct Diagnostics::Impl {
  platform::SystemLog logger{"com.rirerezudu-app.Rirerezudu", "app"};
  HistoryProvider historyProvider;
  SecureInputProvider secureInputProvider;
  std::string sessionID = platform::makeUUID();
  std::optional<DiagnosticWorkflow> activeWorkflow;
  bool recordedStructuredLogQueueReceipt = false;
  std::optional<std::string> previousDiagnosticCategory = std::string("General");

  // One open send trace with its deadline timer. `opened` orders traces that
  // started at the same instant, so eviction still takes the earliest request.
  struct OpenSendTrace {
    SendDiagnosticTrace trace;
    platform::TimerHandle deadline;
    uint64_t opened = 0;
  };
  std::map<std::string, OpenSendTrace> sendTraces;
  std::map<std::string, int64_t> pendingSendObservations;
  std::map<std::string, std::string> pendingSendClosures;
  uint64_t sendTracesOpened = 0;
  // Deadline tasks hold this weakly: once the facade is gone they do nothing.
  std::shared_ptr<char> lifetime = std::make_shared<char>(0);

  std::string timestamp(std::optional<platform::WallTime> occurredAt) const {
    return formatDiagnosticTimestamp(occurredAt ? *occurredAt
                                                : platform::Runtime::clock().wallNow());
  }
};

struct Diagnostics::HistoryTextContext {
  std::shared_ptr<UnifiedEventHistory> history;
  DiagnosticEvent source;
};

// ---------------------------------------------------------------------------
// The shared facade

Diagnostics& Diagnostics::shared() {
  if (auto* diagnostics = gSharedOverride.load(std::memory_order_acquire)) return *diagnostics;
  static Diagnostics* defaultFacade = [] {
    // A settings file that cannot be read is worth one error record. The
    // store may report from any thread; the facade lives on the main thread.
    platform::UserDefaults::setProblemReporter([](const std::string& line) {
      platform::MainLoop::shared().post(
          [line] { Diagnostics::shared().record(line, DiagnosticLevel::error); });
    });
    // Never destroyed: records may still arrive while the process exits.
    return new Diagnostics(std::make_shared<PersistentDiagnosticLog>(
        PersistentDiagnosticLog::defaultDirectory(), PersistentDiagnosticLog::kDefaultMaxFileBytes,
        PersistentDiagnosticLog::kDefaultRetainedArchives));
  }();
  if (auto* diagnostics = gSharedOverride.load(std::memory_order_acquire)) return *diagnostics;
  return *defaultFacade;
}

void Diagnostics::setSharedForTesting(Diagnostics* diagnostics) {
  gSharedOverride.store(diagnostics, std::memory_order_release);
}

Diagnostics::Diagnostics(std::shared_ptr<PersistentDiagnosticLog> persistentLog,
                         HistoryProvider historyProvider, SecureInputProvider secureInputProvider)
    : impl_(std::make_unique<Impl>()), persistentLog_(std::move(persistentLog)) {
  impl_->historyProvider = historyProvider
                               ? std::move(historyProvider)
                               : HistoryProvider([] { return UnifiedEventHistory::shared(); });
  impl_->secureInputProvider = secureInputProvider
                                   ? std::move(secureInputProvider)
                                   : SecureInputProvider([] { return platform::secureEventInputEnabled(); });
}

Diagnostics::~Diagnostics() {
  for (auto& [key, open] : impl_->sendTraces) open.deadline.cancel();
}

// ---------------------------------------------------------------------------
// Pure helpers

std::string Diagnostics::category(const std::string& message) {
  if (message.empty() || message.front() != '[') return "General";
  auto close = message.find(']');
  if (close == std::string::npos) return "General";
  return message.substr(1, close - 1);
}

std::string Diagnostics::redact(const std::string& text) {
  std::string result = text;
  for (const auto& rule : redactionRules()) {
    if (rule.pattern) result = rule.pattern->replaceAll(result, rule.replacement);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Accessors

std::optional<std::string> Diagnostics::activeWorkflowID() const {
  if (!impl_->activeWorkflow) return std::nullopt;
  return impl_->activeWorkflow->id;
}

const std::optional<std::string>& Diagnostics::previousDiagnosticCategory() const {
  return impl_->previousDiagnosticCategory;
}

std::filesystem::path Diagnostics::persistentLogFileURL() const { return persistentLog_->fileURL(); }

std::filesystem::path Diagnostics::persistentLogDirectoryURL() const {
  return persistentLog_->directoryURL();
}

const std::string& Diagnostics::sessionID() const { return impl_->sessionID; }

// ---------------------------------------------------------------------------
// The record pipeline

std::shared_ptr<UnifiedEventHistory> Diagnostics::availableHistory() {
  std::shared_ptr<UnifiedEventHistory> history = impl_->historyProvider();
  if (!history) return nullptr;
  std::lock_guard<std::mutex> lock(history->admissionLock());
  if (history->unavailableLocked()) return nullptr;
  return history;
}

void Diagnostics::record(const std::string& message, DiagnosticLevel level,
                         const DiagnosticMetadata& metadata, bool inheritActiveWorkflow,
                         std::optional<platform::WallTime> occurredAt) {
  (void)recordWithRemoteReceipt(message, level, metadata, inheritActiveWorkflow, occurredAt);
}

RemoteDiagnosticCaptureReceipt Diagnostics::recordWithRemoteReceipt(
    const std::string& message, DiagnosticLevel level, const DiagnosticMetadata& metadata,
    bool inheritActiveWorkflow, std::optional<platform::WallTime> occurredAt) {
  RZ_ASSERT_MAIN_THREAD();
  std::string redactedMessage = redact(message);
  DiagnosticMetadata redactedMetadata;
  for (const auto& [key, value] : metadata) redactedMetadata.emplace(key, redact(value));

  // Attached after redaction: the workflow's own values are ours, not input.
  if (inheritActiveWorkflow && impl_->activeWorkflow && !redactedMetadata.count("workflowID")) {
    redactedMetadata["workflowID"] = impl_->activeWorkflow->id;
    if (impl_->activeWorkflow->destinationApplicationBundle) {
      redactedMetadata["destinationApplicationBundle"] =
          *impl_->activeWorkflow->destinationApplicationBundle;
    }
  }

  DiagnosticEvent event;
  event.schemaVersion = 1;
  event.timestamp = impl_->timestamp(occurredAt);
  event.sessionID = impl_->sessionID;
  event.processID = platform::process::pid();
  event.level = level;
  event.category = category(redactedMessage);
  event.message = redactedMessage;
  event.metadata = std::move(redactedMetadata);

  if (event.category != "MainActorStall") impl_->previousDiagnosticCategory = event.category;

  bool wroteLogFile = false;
  if (auto history = availableHistory()) {
    history->append(event, *persistentLog_);
  } else {
    persistentLog_->append(event);
    wroteLogFile = true;
  }

  RemoteDiagnosticCaptureReceipt receipt =
      SentryDiagnosticReporter::shared().capture(event, /*includeLog=*/wroteLogFile);
  recordSentryQueueReceiptIfNeeded(event, receipt);

  // The send-trace machinery's own records carry this category; they must
  // not feed back into it.
  if (event.category != "SendTimeline") consumeSendDiagnostic(event);

  platform::SystemLogType type = systemLogType(level);
  if (impl_->logger.isEnabled(type)) impl_->logger.log(type, redactedMessage);
  return receipt;
}

void Diagnostics::appendLocalOnly(const std::string& message, const DiagnosticMetadata& metadata) {
  DiagnosticEvent event;
  event.schemaVersion = 1;
  event.timestamp = impl_->timestamp(std::nullopt);
  event.sessionID = impl_->sessionID;
  event.processID = platform::process::pid();
  event.level = DiagnosticLevel::notice;
  event.category = category(message);
  event.message = message;
  event.metadata = metadata;
  persistentLog_->append(event);
  impl_->logger.log(platform::SystemLogType::defaultType, message);
}

void Diagnostics::recordSentryQueueReceiptIfNeeded(const DiagnosticEvent& sourceEvent,
                                                   const RemoteDiagnosticCaptureReceipt& receipt) {
  if (receipt.queuedStructuredLog && !impl_->recordedStructuredLogQueueReceipt) {
    impl_->recordedStructuredLogQueueReceipt = true;
    appendLocalOnly("[SentryDispatch] kind=structured_log status=queued schema=native-v1",
                    {{"sourceCategory", sourceEvent.category}});
  }
  if (receipt.eventID) {
    appendLocalOnly("[SentryDispatch] kind=issue status=queued eventID=" + *receipt.eventID +
                        " sourceCategory=" + sourceEvent.category,
                    {{"eventID", *receipt.eventID}, {"sourceCategory", sourceEvent.category}});
  }
}

// ---------------------------------------------------------------------------
// Workflows

void Diagnostics::beginWorkflow(const std::string& id,
                                const std::optional<std::string>& destinationApplicationBundle) {
  RZ_ASSERT_MAIN_THREAD();
  if (impl_->activeWorkflow && impl_->activeWorkflow->id != id) {
    record("[DiagnosticWorkflow] id=" + impl_->activeWorkflow->id +
               " action=replaced reason=new_recording",
           DiagnosticLevel::warning);
  }
  impl_->activeWorkflow = DiagnosticWorkflow{id, destinationApplicationBundle};
  record("[DiagnosticWorkflow] id=" + id + " action=began destinationApplicationBundle=" +
             destinationApplicationBundle.value_or("unknown"),
         DiagnosticLevel::notice);
}

void Diagnostics::endWorkflow(const std::string& id, const std::string& outcome) {
  RZ_ASSERT_MAIN_THREAD();
  if (!impl_->activeWorkflow) return;
  if (impl_->activeWorkflow->id != id) {
    record("[DiagnosticWorkflow] id=" + id + " action=end_rejected reason=id_mismatch activeID=" +
               impl_->activeWorkflow->id,
           DiagnosticLevel::warning);
    return;
  }
  record("[DiagnosticWorkflow] id=" + id + " action=ended outcome=" + outcome,
         DiagnosticLevel::notice);
  DiagnosticTimeline::checkpoint();
  impl_->activeWorkflow.reset();
}

// ---------------------------------------------------------------------------
// Repeated probes

void Diagnostics::recordRepeatedProbe(const std::string& message) {
  DiagnosticRepeatGate& gate = DiagnosticRepeatGate::shared();
  DiagnosticRepeatGate::Admission admission = gate.admit(message);
  if (!admission.emit) return;

  platform::MainLoop::shared().post([message, carried = admission.suppressed] {
    Diagnostics& diagnostics = Diagnostics::shared();
    if (carried > 0) diagnostics.recordSuppression(carried);
    diagnostics.record(message, DiagnosticLevel::notice);
  });

  gate.scheduleFlushIfNeeded([](int64_t count) {
    if (count < 1) return;
    platform::MainLoop::shared().post([count] { Diagnostics::shared().recordSuppression(count); });
  });
}

void Diagnostics::recordSuppression(int64_t count) {
  std::string text = std::to_string(count);
  record("[EventHistory] reason=unchanged_probe_suppressed count=" + text +
             " unit=events gap=false",
         DiagnosticLevel::notice,
         {{"reason", "unchanged_probe_suppressed"},
          {"count", text},
          {"unit", "events"},
          {"gap", "false"}});
}

// ---------------------------------------------------------------------------
// Text capture

std::optional<Diagnostics::HistoryTextContext> Diagnostics::historyTextContext(
    const std::string& phase) {
  RZ_ASSERT_MAIN_THREAD();
  if (impl_->secureInputProvider()) return std::nullopt;
  std::shared_ptr<UnifiedEventHistory> history = availableHistory();
  if (!history) return std::nullopt;

  DiagnosticEvent source;
  source.schemaVersion = 2;
  source.timestamp = impl_->timestamp(std::nullopt);
  source.sessionID = impl_->sessionID;
  source.processID = platform::process::pid();
  source.level = DiagnosticLevel::notice;
  source.category = "TextContent";
  source.message = "[TextContent]";
  source.metadata["phase"] = phase;
  if (impl_->activeWorkflow) source.metadata["workflowID"] = impl_->activeWorkflow->id;
  return HistoryTextContext{std::move(history), std::move(source)};
}

void Diagnostics::recordHistoryText(const std::string& text, HistoryTextKind kind,
                                    const std::string& phase) {
  auto context = historyTextContext(phase);
  if (!context) return;
  context->history->enqueueText(context->source, *persistentLog_, [text, kind] {
    return HistoryTextValues{text, std::nullopt, kind};
  });
}

std::optional<Diagnostics::EditorRecorder> Diagnostics::historyEditorRecorder(
    const std::string& phase) {
  auto context = historyTextContext(phase);
  if (!context) return std::nullopt;
  // May run off the main thread: it holds what it needs, not the facade.
  return EditorRecorder(
      [history = context->history, source = context->source, log = persistentLog_](
          const std::string& text, std::optional<std::pair<int64_t, int64_t>> selection) {
        history->enqueueText(source, *log, [text, selection] {
          return HistoryTextValues{text, selection, HistoryTextKind::editor};
        });
      });
}

// ---------------------------------------------------------------------------
// Send traces

namespace {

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
  const uint64_t magnitude =
      value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return std::to_string(magnitude);
}

double sendTraceNow() { return platform::Runtime::clock().systemUptimeSeconds(); }

}  // namespace

std::optional<std::string> Diagnostics::sendTraceID(const std::string& attemptKey) const {
  RZ_ASSERT_MAIN_THREAD();
  auto open = impl_->sendTraces.find(attemptKey);
  if (open == impl_->sendTraces.end()) return std::nullopt;
  return open->second.trace.traceID;
}

void Diagnostics::consumeSendDiagnostic(const DiagnosticEvent& event) {
  const std::map<std::string, std::string> tokens = SendDiagnosticPolicy::assignments(event.message);
  const std::string* keyText = findValue(tokens, "id");
  if (!keyText) keyText = findValue(tokens, "attempt");
  if (!keyText) keyText = findValue(event.metadata, "workflowID");
  if (!keyText) return;
  const std::string key = *keyText;  // a copy: records made below must not matter
  const double now = sendTraceNow();

  if (event.category == "Submit" && event.message.find(" requested shortcut=") != std::string::npos) {
    if (impl_->sendTraces.count(key)) finishSendTrace(key, "superseded");
    if (impl_->sendTraces.size() >= kMaximumOpenSendTraces) {
      auto oldest = impl_->sendTraces.begin();
      for (auto it = impl_->sendTraces.begin(); it != impl_->sendTraces.end(); ++it) {
        const auto& candidate = it->second;
        if (candidate.trace.startedAt < oldest->second.trace.startedAt ||
            (candidate.trace.startedAt == oldest->second.trace.startedAt &&
             candidate.opened < oldest->second.opened)) {
          oldest = it;
        }
      }
      const std::string evicted = oldest->first;
      finishSendTrace(evicted, "superseded");
    }

    Impl::OpenSendTrace open{SendDiagnosticTrace(key, now, platform::makeUUID()), {},
                             ++impl_->sendTracesOpened};
    const std::string traceID = open.trace.traceID;
    // The deadline runs on the clock that keeps going while the machine
    // sleeps: an attempt left open across a sleep still closes.
    std::weak_ptr<char> alive = impl_->lifetime;
    open.deadline = platform::Runtime::scheduler().schedule(
        kSendTraceDeadline, platform::MainLoop::shared(),
        [this, alive, key, traceID] {
          if (alive.expired()) return;
          auto current = impl_->sendTraces.find(key);
          if (current == impl_->sendTraces.end() || current->second.trace.traceID != traceID) return;
          finishSendTrace(key, "deadline");
        },
        platform::TimerClock::continuous);
    impl_->sendTraces.insert_or_assign(key, std::move(open));

    const std::string* shortcut = findValue(tokens, "shortcut");
    emitSendTrace(key, "requested", {{"sendShortcut", shortcut ? *shortcut : "unknown"}});
    return;
  }

  auto open = impl_->sendTraces.find(key);
  if (open == impl_->sendTraces.end()) return;
  if (const std::string* observed = findValue(event.metadata, "sendObservedTraceID");
      observed && *observed != open->second.trace.traceID) {
    return;
  }

  if (event.category == "DiagnosticWorkflow") {
    const std::string* action = findValue(tokens, "action");
    if (action && *action == "ended") {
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
  if (auto mapped = sendStageByCategory().find(event.category);
      mapped != sendStageByCategory().end()) {
    stage = mapped->second;
  } else if (event.category == "SendObservation") {
    const std::string* named = findValue(event.metadata, "sendStage");
    if (!named) return;
    stage = *named;
    for (const auto& [factKey, value] : event.metadata) {
      if (SendDiagnosticPolicy::validated(factKey, value)) facts[factKey] = value;
    }
  } else if (event.category == "SubmitAXSignal" || event.category == "InsertAXNotification") {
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

  std::set<std::string> factsFromTokens;
  for (const auto& [token, fact] : kSendTokenFacts) {
    if (factsFromTokens.count(fact)) continue;
    const std::string* value = findValue(tokens, token);
    if (!value) continue;
    if (auto admitted = SendDiagnosticPolicy::validated(fact, *value)) {
      facts[fact] = *admitted;
      factsFromTokens.insert(fact);
    }
  }

  if (const std::string* element = findValue(tokens, "element")) {
    if (auto alias = open->second.trace.elementAlias(*element)) {
      facts["sendElement"] = *alias;
    } else {
      facts.erase("sendElement");
    }
  }

  if (stage == "registration") {
    if (const std::string* registration = findValue(tokens, "registration")) {
      facts["sendRegistration"] =
          *registration == "failed" || *registration == "unsupported" ? *registration : "success";
    }
    const std::string* axError = findValue(tokens, "createError");
    if (!axError) axError = findValue(tokens, "addError");
    if (axError) {
      if (auto magnitude = absoluteDecimal(*axError)) facts["sendAXError"] = *magnitude;
    }
  }

  if (stage == "clipboard_restore") {
    const std::string* outcome = findValue(tokens, "outcome");
    facts["sendRestore"] =
        SendDiagnosticPolicy::validated("sendRestore", outcome ? *outcome : "").value_or("unknown");
  }

  if (event.category == "OpaqueIBeamOutcome") {
    const std::string* outcome = findValue(tokens, "outcome");
    facts["sendVerdict"] = outcome && *outcome == "opaque_paste_and_submit_posted_unconfirmed"
                               ? "dispatched_unobserved"
                               : "preparation_failed";
  }

  if (event.category == "Beep" && open->second.trace.verdict == "incomplete") {
    facts["sendVerdict"] = "preparation_failed";
  }

  emitSendTrace(key, stage, facts);
}

void Diagnostics::emitSendTrace(const std::string& attemptKey, const std::string& stage,
                                const DiagnosticMetadata& facts) {
  auto open = impl_->sendTraces.find(attemptKey);
  if (open == impl_->sendTraces.end()) return;
  std::optional<DiagnosticMetadata> metadata =
      open->second.trace.event(stage, facts, sendTraceNow(), /*final=*/false);
  if (!metadata) return;  // over the trace's event cap: counted, not logged
  (*metadata)["workflowID"] = attemptKey;
  record("[SendTimeline]", DiagnosticLevel::notice, *metadata);
}

void Diagnostics::finishSendTrace(const std::string& attemptKey, const std::string& coverage) {
  if (coverage == "complete_window") {
    auto pending = impl_->pendingSendObservations.find(attemptKey);
    if (pending != impl_->pendingSendObservations.end() && pending->second > 0) {
      impl_->pendingSendClosures[attemptKey] = coverage;
      return;
    }
  }
  impl_->pendingSendObservations.erase(attemptKey);
  impl_->pendingSendClosures.erase(attemptKey);
  auto open = impl_->sendTraces.find(attemptKey);
  if (open == impl_->sendTraces.end()) return;
  Impl::OpenSendTrace closing = std::move(open->second);
  impl_->sendTraces.erase(open);
  closing.deadline.cancel();

  DiagnosticMetadata metadata =
      closing.trace.event("final", {{"sendCoverage", coverage}}, sendTraceNow(), /*final=*/true)
          .value_or(DiagnosticMetadata{});
  metadata["workflowID"] = attemptKey;
  // Only an attempt whose send went out without a contrary observation ends
  // quietly; every other ending is worth a warning.
  const bool quiet = closing.trace.verdict == "editor_changed_unconfirmed" ||
                     closing.trace.verdict == "dispatched_unobserved";
  record("[SendTimeline]", quiet ? DiagnosticLevel::notice : DiagnosticLevel::warning, metadata);
}

std::optional<std::string> Diagnostics::beginSendObservation(const std::string& attemptKey) {
  RZ_ASSERT_MAIN_THREAD();
  auto open = impl_->sendTraces.find(attemptKey);
  if (open == impl_->sendTraces.end()) return std::nullopt;
  impl_->pendingSendObservations[attemptKey] += 1;
  return open->second.trace.traceID;
}

void Diagnostics::recordSendObservation(const std::string& attemptKey,
                                        const std::optional<std::string>& traceID,
                                        const DiagnosticMetadata& facts) {
  RZ_ASSERT_MAIN_THREAD();
  if (!traceID) return;
  auto open = impl_->sendTraces.find(attemptKey);
  if (open == impl_->sendTraces.end() || open->second.trace.traceID != *traceID) return;
  DiagnosticMetadata metadata = facts;
  metadata["sendObservedTraceID"] = *traceID;
  record("[SendObservation] id=" + attemptKey, DiagnosticLevel::notice, metadata);
}

void Diagnostics::endSendObservation(const std::string& attemptKey,
                                     const std::optional<std::string>& traceID) {
  RZ_ASSERT_MAIN_THREAD();
  if (!traceID) return;
  auto open = impl_->sendTraces.find(attemptKey);
  if (open == impl_->sendTraces.end() || open->second.trace.traceID != *traceID) return;
  auto pending = impl_->pendingSendObservations.find(attemptKey);
  const int64_t before = pending == impl_->pendingSendObservations.end() ? 1 : pending->second;
  const int64_t remaining = std::max<int64_t>(before - 1, 0);
  impl_->pendingSendObservations[attemptKey] = remaining;
  if (remaining > 0) return;
  auto closure = impl_->pendingSendClosures.find(attemptKey);
  if (closure == impl_->pendingSendClosures.end()) return;
  const std::string coverage = closure->second;
  impl_->pendingSendClosures.erase(closure);
  finishSendTrace(attemptKey, coverage);
}

// ---------------------------------------------------------------------------

void Diagnostics::recordTerminalDictationFailure(const std::string& provider,
                                                 const std::string& message) {
  record("[TranscriptionProvider] provider=" + provider + " phase=failure message=" + message,
         DiagnosticLevel::error);
}

}  // namespace rz
