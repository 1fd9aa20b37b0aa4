#include "foundation/Diagnostics.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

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
        // Credential shapes no named field announces. Secret keys of the
        // common "sk-" form (project keys included):
        {R"re((?<![A-Za-z0-9_-])sk-[A-Za-z0-9_-]{20,})re", "[REDACTED_PROVIDER_KEY]"},
        // JSON Web Tokens: a base64url JSON header, a payload and a signature
        // (possibly empty).
        {R"re((?<![A-Za-z0-9_-])eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*)re",
         "[REDACTED_PROVIDER_KEY]"},
        // A bearer value with a colon: the patterns above stop at the colon
        // and leave the rest (whatever stands after "Bearer", redacted or
        // not, up to the next space, quote or separator goes).
        {R"re((?i)\bBearer\s+[^\s"',;]*:[^\s"',;]*)re", "Bearer [REDACTED_PROVIDER_KEY]"},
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
  // Held by a thread recording while no thread is the main thread; recursive,
  // since a record's sinks may record again.
  std::recursive_mutex unboundRecording;
  platform::SystemLog logger{"com.rirerezudu-app.Rirerezudu", "app"};
  HistoryProvider historyProvider;
  SecureInputProvider secureInputProvider;
  std::string sessionID = platform::makeUUID();
  std::optional<DiagnosticWorkflow> activeWorkflow;
  bool recordedStructuredLogQueueReceipt = false;
  std::optional<std::string> previousDiagnosticCategory = std::string("General");

  std::vector<std::shared_ptr<DiagnosticSink>> sinks;

  std::string timestamp(std::optional<platform::WallTime> occurredAt) const {
    return formatDiagnosticTimestamp(occurredAt ? *occurredAt
                                                : platform::Runtime::clock().wallNow());
  }
};

// Records made off the main thread, waiting for it. Shared with the drain
// tasks posted to the main loop, which do nothing once the facade is gone.
struct Diagnostics::Queue {
  struct Pending {
    std::string message;
    DiagnosticLevel level;
    DiagnosticMetadata metadata;
    bool inheritActiveWorkflow;
    std::optional<platform::WallTime> occurredAt;
  };
  std::mutex lock;
  std::deque<Pending> records;  // guarded by lock
  int64_t dropped = 0;          // guarded by lock
  bool drainPosted = false;     // guarded by lock
  Diagnostics* owner = nullptr; // set and cleared on the main thread
};

struct Diagnostics::HistoryTextContext {
  std::shared_ptr<DiagnosticHistorySink> history;
  DiagnosticEvent source;
};

// ---------------------------------------------------------------------------
// The shared facade

Diagnostics& Diagnostics::shared() {
  if (auto* diagnostics = gSharedOverride.load(std::memory_order_acquire)) return *diagnostics;
  static Diagnostics* defaultFacade = [] {
    // A settings file that cannot be read is worth one error record, from
    // whatever thread the store read it on.
    platform::UserDefaults::setProblemReporter(
        [](const std::string& line) { Diagnostics::shared().record(line, DiagnosticLevel::error); });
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
    : impl_(std::make_unique<Impl>()),
      queue_(std::make_shared<Queue>()),
      persistentLog_(std::move(persistentLog)) {
  queue_->owner = this;
  impl_->historyProvider = historyProvider
                               ? std::move(historyProvider)
                               : HistoryProvider([] { return DiagnosticHistorySink::shared(); });
  impl_->secureInputProvider = secureInputProvider
                                   ? std::move(secureInputProvider)
                                   : SecureInputProvider([] { return platform::secureEventInputEnabled(); });
}

Diagnostics::~Diagnostics() {
  // What other threads queued still reaches the log file; a record that
  // arrives after this is dropped by the drain task, which finds no facade.
  platform::MainLoop& loop = platform::MainLoop::shared();
  if (loop.isMainThread() || !loop.hasMainThread()) drainQueued();
  std::lock_guard<std::mutex> lock(queue_->lock);
  queue_->owner = nullptr;
}

// ---------------------------------------------------------------------------
// Pure helpers

std::string Diagnostics::category(const std::string& message) {
  if (message.empty() || message.front() != '[') return "General";
  auto close = message.find(']');
  if (close == std::string::npos) return "General";
  return message.substr(1, close - 1);
}

namespace {

// Every pattern needs one of these words (compared without regard to ASCII
// case) in its match. Most records hold none of them, and skipping the
// patterns for those is what keeps the logging call cheap. Text with any
// byte outside ASCII always runs the patterns: case-insensitive matching
// folds some non-ASCII letters onto these words.
bool mayHoldCredential(const std::string& text) {
  // The provider prefix is lower-case letters and underscores, so it is
  // compared as it is.
  static constexpr std::string_view kWords[] = {
      Diagnostics::kSpeechProviderKeyPrefix, "api", "token", "authorization", "password",
      "secret", "bearer", "kv_session_", "sk-", "eyj"};
  // A plain local: records are made during static destruction too, after a
  // thread's thread_local objects have gone.
  std::string lowered(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return true;
    lowered[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  for (auto word : kWords) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string Diagnostics::redact(const std::string& text) {
  if (!mayHoldCredential(text)) return text;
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

std::shared_ptr<DiagnosticHistorySink> Diagnostics::availableHistory() {
  std::shared_ptr<DiagnosticHistorySink> history = impl_->historyProvider();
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
  platform::MainLoop& loop = platform::MainLoop::shared();
  // Before any thread is the main thread (a process that has not started its
  // loop yet, a test without one) there is no one to hand the record to: the
  // threads that record then take turns.
  const bool onMain = loop.isMainThread();
  if (onMain || !loop.hasMainThread()) {
    std::unique_lock<std::recursive_mutex> turn(impl_->unboundRecording, std::defer_lock);
    if (!onMain) turn.lock();
    drainQueued();
    return recordOnMain(message, level, metadata, inheritActiveWorkflow, occurredAt);
  }

  bool post = false;
  {
    std::lock_guard<std::mutex> lock(queue_->lock);
    if (queue_->records.size() >= kMaximumQueuedRecords) {
      queue_->dropped += 1;
    } else {
      // The moment it was made, not the moment it reaches the main thread.
      queue_->records.push_back(
          {message, level, metadata, inheritActiveWorkflow,
           occurredAt ? occurredAt : std::optional(platform::Runtime::clock().wallNow())});
    }
    post = !queue_->drainPosted;
    queue_->drainPosted = true;
  }
  if (post) {
    loop.post([queue = queue_] {
      Diagnostics* owner = nullptr;
      {
        std::lock_guard<std::mutex> lock(queue->lock);
        owner = queue->owner;
      }
      if (owner) owner->drainQueued();
    });
  }
  return {};
}

void Diagnostics::drainQueued() {
  std::deque<Queue::Pending> records;
  int64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(queue_->lock);
    records.swap(queue_->records);
    dropped = std::exchange(queue_->dropped, 0);
    queue_->drainPosted = false;
  }
  for (const auto& pending : records) {
    (void)recordOnMain(pending.message, pending.level, pending.metadata,
                       pending.inheritActiveWorkflow, pending.occurredAt);
  }
  if (dropped > 0) {
    const std::string count = std::to_string(dropped);
    (void)recordOnMain("[Diagnostics] reason=queue_full dropped=" + count, DiagnosticLevel::warning,
                       {{"reason", "queue_full"}, {"dropped", count}}, true, std::nullopt);
  }
}

void Diagnostics::addSink(std::shared_ptr<DiagnosticSink> sink) {
  RZ_ASSERT_MAIN_THREAD();
  if (sink) impl_->sinks.push_back(std::move(sink));
}

RemoteDiagnosticCaptureReceipt Diagnostics::recordOnMain(
    const std::string& message, DiagnosticLevel level, const DiagnosticMetadata& metadata,
    bool inheritActiveWorkflow, std::optional<platform::WallTime> occurredAt) {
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
  event.message = std::move(redactedMessage);
  event.metadata = std::move(redactedMetadata);

  if (event.category != "MainActorStall") impl_->previousDiagnosticCategory = event.category;

  bool wroteLogFile = false;
  if (auto history = availableHistory()) {
    history->append(event, *persistentLog_);
  } else {
    persistentLog_->append(event);
    wroteLogFile = true;
  }

  RemoteDiagnosticCaptureReceipt receipt;
  if (RemoteDiagnosticReporter* reporter = RemoteDiagnosticReporter::shared()) {
    receipt = reporter->capture(event, /*includeLog=*/wroteLogFile);
  }
  recordRemoteQueueReceiptIfNeeded(event, receipt);

  // By index: a sink may add records, never sinks, while it is fed.
  for (std::size_t i = 0; i < impl_->sinks.size(); ++i) {
    std::shared_ptr<DiagnosticSink> sink = impl_->sinks[i];
    sink->consume(event);
  }

  platform::SystemLogType type = systemLogType(level);
  if (impl_->logger.isEnabled(type)) impl_->logger.log(type, event.message);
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

void Diagnostics::recordRemoteQueueReceiptIfNeeded(const DiagnosticEvent& sourceEvent,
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

  // Both in the caller's order: the count of what was held back comes first.
  Diagnostics& diagnostics = Diagnostics::shared();
  if (admission.suppressed > 0) diagnostics.recordSuppression(admission.suppressed);
  diagnostics.record(message, DiagnosticLevel::notice);

  gate.scheduleFlushIfNeeded([](int64_t count) {
    if (count > 0) Diagnostics::shared().recordSuppression(count);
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
  std::shared_ptr<DiagnosticHistorySink> history = availableHistory();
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

void Diagnostics::recordTerminalDictationFailure(const std::string& provider,
                                                 const std::string& message) {
  record("[TranscriptionProvider] provider=" + provider + " phase=failure message=" + message,
         DiagnosticLevel::error);
}

}  // namespace rz
