#include "foundation/Diagnostics.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/DiagnosticRepeatGate.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/HandedServices.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/secure_input.h"
#include "platform/drawing_backend.h"
#include "platform/settings_store.h"
#include "platform/system_log.h"

namespace rz {

namespace {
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

// A facade a test installed, lent to each call that reaches it through the
// process's own facade for the length of that call.
struct InstalledFacade {
  explicit InstalledFacade(Diagnostics* facade) : facade(facade) {}
  // The last call it was lent to has returned.
  ~InstalledFacade() { returned.set_value(); }
  Diagnostics* const facade;
  std::promise<void> returned;
};

struct Installation {
  std::mutex mutex;
  std::shared_ptr<InstalledFacade> lent;  // guarded by mutex
};

Installation& installation() {
  static Installation* const installed = new Installation;
  return *installed;
}

std::atomic<Diagnostics*> gSharedOverride{nullptr};
std::atomic<std::thread::id> gOverrideInstaller{};
std::atomic<const Diagnostics*> gProcessFacade{nullptr};

// The facade a call made on `facade` goes to instead, held for the call:
// the installed one when `facade` is the process's own and a test has
// installed one; else none, and the call stays where it was made.
std::shared_ptr<InstalledFacade> lentInstead(const Diagnostics* facade) {
  if (!gSharedOverride.load(std::memory_order_acquire) ||
      facade != gProcessFacade.load(std::memory_order_acquire)) {
    return nullptr;
  }
  Installation& installed = installation();
  std::lock_guard<std::mutex> lock(installed.mutex);
  return installed.lent;
}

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
  HandedServices& services = servicesOf<Diagnostics>();

  std::string timestamp(std::optional<platform::WallTime> occurredAt) const {
    return formatDiagnosticTimestamp(occurredAt ? *occurredAt : services.clock().wallNow());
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
  // Only the installer may destroy what it installed, so only it is handed
  // that facade itself.
  if (auto* diagnostics = gSharedOverride.load(std::memory_order_acquire);
      diagnostics && gOverrideInstaller.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    return *diagnostics;
  }
  static Diagnostics* defaultFacade = [] {
    // A settings file that cannot be read is worth one error record, from
    // whatever thread the store read it on.
    platform::UserDefaults::setProblemReporter(
        [](const std::string& line) { Diagnostics::shared().record(line, DiagnosticLevel::error); });
    // Never destroyed: records may still arrive while the process exits.
    auto* facade = new Diagnostics(std::make_shared<PersistentDiagnosticLog>(
        PersistentDiagnosticLog::defaultDirectory(), PersistentDiagnosticLog::kDefaultMaxFileBytes,
        PersistentDiagnosticLog::kDefaultRetainedArchives));
    gProcessFacade.store(facade, std::memory_order_release);
    // So is a drawing module that cannot be loaded: the helper goes on
    // without its panels. A failure met before now is told at once, through
    // the facade itself (its shared instance is still being made).
    platform::setDrawingProblemReporter(
        [facade](const std::string& line) { facade->record(line, DiagnosticLevel::error); });
    return facade;
  }();
  return *defaultFacade;
}

void Diagnostics::setSharedForTesting(Diagnostics* diagnostics) {
  std::shared_ptr<InstalledFacade> replaced;
  {
    Installation& installed = installation();
    std::lock_guard<std::mutex> lock(installed.mutex);
    replaced = std::exchange(installed.lent, diagnostics ? std::make_shared<InstalledFacade>(diagnostics) : nullptr);
    gOverrideInstaller.store(std::this_thread::get_id(), std::memory_order_release);
    gSharedOverride.store(diagnostics, std::memory_order_release);
  }
  if (!replaced) return;
  std::future<void> returned = replaced->returned.get_future();
  replaced.reset();
  returned.wait();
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

ProcessServices Diagnostics::attach(ProcessServices services) {
  return servicesOf<Diagnostics>().attach(std::move(services));
}

Diagnostics::~Diagnostics() {
  // What other threads queued still reaches the log file; a record that
  // arrives after this is dropped by the drain task, which finds no facade.
  const HandedServices& loop = impl_->services;
  if (loop.runsTasksOnCurrentThread() || !loop.hasMainThread()) drainQueued();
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

// ---------------------------------------------------------------------------
// Accessors

std::optional<std::string> Diagnostics::activeWorkflowID() const {
  if (auto lent = lentInstead(this)) return lent->facade->activeWorkflowID();
  if (!impl_->activeWorkflow) return std::nullopt;
  return impl_->activeWorkflow->id;
}

const std::optional<std::string>& Diagnostics::previousDiagnosticCategory() const {
  if (auto lent = lentInstead(this)) return lent->facade->previousDiagnosticCategory();
  return impl_->previousDiagnosticCategory;
}

PersistentDiagnosticLog& Diagnostics::persistentLog() {
  if (auto lent = lentInstead(this)) return lent->facade->persistentLog();
  return *persistentLog_;
}

std::filesystem::path Diagnostics::persistentLogFileURL() const {
  if (auto lent = lentInstead(this)) return lent->facade->persistentLogFileURL();
  return persistentLog_->fileURL();
}

std::filesystem::path Diagnostics::persistentLogDirectoryURL() const {
  if (auto lent = lentInstead(this)) return lent->facade->persistentLogDirectoryURL();
  return persistentLog_->directoryURL();
}

const std::string& Diagnostics::sessionID() const {
  if (auto lent = lentInstead(this)) return lent->facade->sessionID();
  return impl_->sessionID;
}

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
  if (auto lent = lentInstead(this)) {
    return lent->facade->recordWithRemoteReceipt(message, level, metadata, inheritActiveWorkflow, occurredAt);
  }
  HandedServices& loop = impl_->services;
  // Before any thread is the main thread (a process that has not started or
  // handed its loop yet, a test without one) there is no one to hand the
  // record to: the threads that record then take turns.
  const bool onMain = loop.runsTasksOnCurrentThread();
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
           occurredAt ? occurredAt : std::optional(loop.clock().wallNow())});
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
    // In the words the event history uses for its own full queue.
    (void)recordOnMain("[Logging] action=dropped reason=queue_overflow count=" + count + " unit=events",
                       DiagnosticLevel::warning,
                       {{"action", "dropped"}, {"reason", "queue_overflow"}, {"count", count}, {"unit", "events"}},
                       true, std::nullopt);
  }
}

void Diagnostics::addSink(std::shared_ptr<DiagnosticSink> sink) {
  if (auto lent = lentInstead(this)) return lent->facade->addSink(std::move(sink));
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
  if (auto lent = lentInstead(this)) return lent->facade->beginWorkflow(id, destinationApplicationBundle);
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
  if (auto lent = lentInstead(this)) return lent->facade->endWorkflow(id, outcome);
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

  gate.scheduleFlushIfNeeded(servicesOf<Diagnostics>(), [](int64_t count) {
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
  if (auto lent = lentInstead(this)) return lent->facade->recordHistoryText(text, kind, phase);
  auto context = historyTextContext(phase);
  if (!context) return;
  context->history->enqueueText(context->source, *persistentLog_, [text, kind] {
    return HistoryTextValues{text, std::nullopt, kind};
  });
}

std::optional<Diagnostics::EditorRecorder> Diagnostics::historyEditorRecorder(
    const std::string& phase) {
  if (auto lent = lentInstead(this)) return lent->facade->historyEditorRecorder(phase);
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
