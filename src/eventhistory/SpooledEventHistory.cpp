#include "eventhistory/SpooledEventHistory.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <set>

#include "eventhistory/HistoryUploadWire.h"
#include "eventhistory/HTTPSHistoryTransport.h"
#include "foundation/DiagnosticLogHold.h"
#include "foundation/DiagnosticRateGate.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "foundation/RotatingHistoryFiles.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/random.h"
#include "platform/url.h"

namespace rz {
namespace fs = std::filesystem;

namespace {

constexpr auto kTickPeriod = std::chrono::seconds(5);
constexpr auto kAutomaticCheckpointDelay = std::chrono::milliseconds(200);
// The room the staged history line keeps between records: far above a
// dictation's lines, far below the longest line a record can make.
constexpr std::size_t kKeptLineBytes = 16 * 1024;

// Event names whose record closes the active file soon after, so what led
// up to them leaves the machine without waiting for the file to fill.
bool notableEvent(const UnifiedHistoryEvent& event) {
  static const std::set<std::string> names = {
      "step_completed", "step_stalled",  "onboarding_detached", "animation_stalled",   "native_error",
      "bubble_anomaly", "media_error",   "media_stalled",       "system_log_coverage", "onboarding_completed"};
  auto found = event.fields.find("event");
  return event.level == "error" || (found != event.fields.end() && names.count(found->second) > 0);
}

bool oversized(const DiagnosticEvent& event) {
  if (event.message.size() > SpooledEventHistory::kMaxMessageBytes) return true;
  if (event.metadata.size() > SpooledEventHistory::kMaxMetadataEntries) return true;
  std::size_t bytes = 0;
  for (const auto& [key, value] : event.metadata) bytes += key.size() + value.size();
  return bytes > SpooledEventHistory::kMaxMetadataBytes;
}

std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// ---- Creation

SpooledEventHistory::SpooledEventHistory(Settings settings, platform::Scheduler& scheduler,
                                         platform::TaskRunner& mainThread)
    : settings_(std::move(settings)),
      scheduler_(scheduler),
      mainThread_(mainThread),
      queue_("com.rirerezudu.event-history", platform::QualityOfService::background),
      recorder_(settings_.appSessionID, platform::makeUUID(), scheduler.clock()) {}

SpooledEventHistory::~SpooledEventHistory() {
  // The timers post to the queue, which goes with this object.
  timer_.cancel();
  checkpointTimer_.cancel();
  {
    std::lock_guard guard(admissionLock());
    gathering_.cancel();
  }
  if (settings_.transport) settings_.transport->cancel();
}

std::shared_ptr<SpooledEventHistory> SpooledEventHistory::start(Settings settings, platform::Scheduler& scheduler,
                                                                platform::TaskRunner& mainThread) {
  std::shared_ptr<SpooledEventHistory> history(new SpooledEventHistory(std::move(settings), scheduler, mainThread));
  std::weak_ptr<SpooledEventHistory> weak = history;
  // Not owned: the scheduler outlives the history.
  history->forwardedCopies_ = std::make_unique<DiagnosticRateGate>(
      kForwardedCopiesPerInterval, kForwardedCopyInterval,
      std::shared_ptr<platform::Scheduler>(std::shared_ptr<platform::Scheduler>(), &scheduler), history->queue_,
      [weak](int64_t suppressed) {
        auto self = weak.lock();
        if (!self) return;
        self->writeReceipt(self->settings_.externalLog.get(), DiagnosticLevel::notice, "local_copy_suppressed",
                           suppressed, "events", false);
      });
  history->queue_.post([weak] {
    if (auto self = weak.lock()) self->startSpool();
  });
  return history;
}

std::shared_ptr<SpooledEventHistory> SpooledEventHistory::startForProcess(
    const platform::PlistDictionary& info, const std::string& channel,
    const std::optional<std::string>& collectorOrigin, platform::Scheduler& scheduler, platform::TaskRunner& mainThread,
    platform::FileSystem& files) {
  if (TaskTestRuntime::directory()) return nullptr;
  if (info.empty() || !isEnabled(info, channel)) return nullptr;
  auto version = platform::plistString(info, "CFBundleShortVersionString");
  auto build = platform::plistString(info, "CFBundleVersion");
  if (!version || !build || !collectorOrigin) return nullptr;
  auto parsed = platform::parseURL(*collectorOrigin);
  if (!parsed || parsed->scheme != "https" || !parsed->host) return nullptr;

  Settings settings;
  std::string session;
  if (const char* shell = std::getenv("RIREREZUDU_SHELL_SESSION_ID"); shell && isUUIDText(shell)) session = shell;
  settings.appSessionID = lowerCased(session.empty() ? platform::makeUUID() : session);
  settings.directory = PersistentDiagnosticLog::defaultDirectory() / "EventHistory" / channel;
  std::string origin = *collectorOrigin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  settings.endpoint = origin + "/v1/event-history";
  settings.identity = {*version, *build, channel};
  settings.transport = std::make_shared<HTTPSHistoryTransport>();
  settings.externalLog = std::make_shared<PersistentDiagnosticLog>(PersistentDiagnosticLog::defaultDirectory());
  settings.files = &files;
  return start(std::move(settings), scheduler, mainThread);
}

platform::WallTime SpooledEventHistory::wallNow() const { return scheduler_.clock().wallNow(); }

void SpooledEventHistory::armTimer(platform::Duration delay) {
  std::weak_ptr<SpooledEventHistory> weak = weak_from_this();
  timer_ = scheduler_.schedule(delay, queue_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->armTimer(kTickPeriod);
    self->recordGathered();
    self->tick();
  });
}

// ---- Admission

void SpooledEventHistory::append(const DiagnosticEvent& event, PersistentDiagnosticLog& local) {
  admit(event, local, false);
}

void SpooledEventHistory::admit(const DiagnosticEvent& event, PersistentDiagnosticLog& local, bool forwarded) {
  const bool editorDetail = (event.category == "FocusedEditorBridge" || event.category == "OpaqueIBeamCapture") &&
                            rank(event.level) <= rank(DiagnosticLevel::notice);
  const int64_t cap = editorDetail ? kMaxPendingEditorDetail : kMaxPending;
  const bool refusedAsOversized = oversized(event);
  // Copied before the lock, which other producers wait for.
  std::optional<Admitted> admitted;
  if (!refusedAsOversized) {
    admitted.emplace(Admitted{event, &local});
    admitted->forwarded = forwarded;
  }
  std::lock_guard guard(admissionLock());
  if (refusedAsOversized) {
    ++oversizedEvents_;
    return;
  }
  if (pending_ >= cap) {
    ++overflow_;
    return;
  }
  ++pending_;
  joinBatchLocked(std::move(*admitted));
}

void SpooledEventHistory::joinBatchLocked(Admitted&& admitted) {
  // Only the first of a batch arms a timer, and the batch costs one hop
  // when its window ends. Armed and closed under the lock, so a batch is
  // queued before any task that is posted after one of its records was
  // admitted.
  if (!openBatch_) {
    openBatch_ = std::make_shared<std::vector<Admitted>>();
    std::weak_ptr<SpooledEventHistory> weak = weak_from_this();
    gathering_ = scheduler_.scheduleWithLeeway(kGatheringWindow, kGatheringLeeway, queue_, [weak, batch = openBatch_] {
      if (auto self = weak.lock()) self->recordBatchOnQueue(*batch);
    });
  }
  openBatch_->push_back(std::move(admitted));
  if (openBatch_->size() >= kMostRecordsPerBatch) closeBatchLocked();
}

void SpooledEventHistory::closeBatchLocked() {
  if (!openBatch_) return;
  // A window that has already fired has queued the same batch; whichever
  // task comes second finds it empty.
  gathering_.cancel();
  std::weak_ptr<SpooledEventHistory> weak = weak_from_this();
  queue_.post([weak, batch = std::move(openBatch_)] {
    if (auto self = weak.lock()) self->recordBatchOnQueue(*batch);
  });
  openBatch_.reset();
}

void SpooledEventHistory::recordGathered() {
  std::shared_ptr<std::vector<Admitted>> batch;
  {
    std::lock_guard guard(admissionLock());
    gathering_.cancel();
    batch = std::move(openBatch_);
    openBatch_.reset();
  }
  if (batch) recordBatchOnQueue(*batch);
}

void SpooledEventHistory::recordBatchOnQueue(std::vector<Admitted>& batch) {
  std::vector<Admitted> records;
  int64_t overflow = 0;
  {
    std::lock_guard guard(admissionLock());
    records.swap(batch);
    if (openBatch_ && openBatch_.get() == &batch) {
      // The window's own task: records admitted from here on start a batch
      // of their own.
      gathering_.cancel();
      openBatch_.reset();
    }
    // A batch's second task finds it taken; the overflow waits for a record.
    if (records.empty()) return;
    std::swap(overflow, overflow_);
  }
  // Counted as pending until recorded, so the batch in hand stays within
  // the admission caps.
  struct Release {
    SpooledEventHistory& self;
    int64_t records = 0;
    int64_t texts = 0;
    ~Release() {
      std::lock_guard guard(self.admissionLock());
      self.pending_ -= records;
      self.pendingTextSources_ -= texts;
    }
  } release{*this};
  for (const auto& admitted : records) {
    // A delivery was never counted: its producer bounds what it hands over.
    if (!admitted.delivery) ++(admitted.textRequest ? release.texts : release.records);
  }
  // The local copies of the batch have waited out the batch's window: they
  // are written here at its end, without a window of their log's own.
  DiagnosticLogHold localCopies;
  // A batch names one log or two (the caller's and the external records');
  // a further one is written when the hold ends, after its own window.
  std::array<PersistentDiagnosticLog*, 2> logs{};
  auto noteLog = [&logs](PersistentDiagnosticLog* log) {
    for (auto*& slot : logs) {
      if (slot == log) return;
      if (!slot) {
        slot = log;
        return;
      }
    }
  };
  for (auto& admitted : records) {
    noteLog(admitted.local);
    if (admitted.delivery) {
      admitted.delivery([this, &overflow](DiagnosticEvent&& record) { recordDelivered(std::move(record), overflow); });
      continue;
    }
    if (admitted.textRequest) {
      recordTextOnQueue(admitted.record, admitted.local, admitted.values);
      continue;
    }
    recordAfterOverflow(std::move(admitted.record), admitted.local, overflow, admitted.forwarded);
  }
  writeStaged();
  for (auto* log : logs) {
    if (log) log->writeGathered();
  }
}

void SpooledEventHistory::post(std::function<void()> task) {
  // The records admitted so far run before this task; those admitted after
  // it go in a batch queued after it.
  std::lock_guard guard(admissionLock());
  closeBatchLocked();
  queue_.post(std::move(task));
}

void SpooledEventHistory::appendExternal(const DiagnosticEvent& event) {
  if (!unavailable()) {
    admit(event, *settings_.externalLog, true);
    return;
  }
  settings_.externalLog->append(event);
  captureRemotely(event);
}

void SpooledEventHistory::appendExternalGathered(std::function<void(const GatheredAppend& append)> deliver) {
  // Made before the lock, which other producers wait for.
  Admitted admitted{DiagnosticEvent{}, settings_.externalLog.get(), false, nullptr, std::move(deliver)};
  std::lock_guard guard(admissionLock());
  joinBatchLocked(std::move(admitted));
}

void SpooledEventHistory::recordDelivered(DiagnosticEvent&& record, int64_t& overflow) {
  PersistentDiagnosticLog* local = settings_.externalLog.get();
  if (unavailable()) {
    local->append(record);
    captureRemotely(record);
    return;
  }
  if (oversized(record)) {
    std::lock_guard guard(admissionLock());
    ++oversizedEvents_;
    return;
  }
  recordAfterOverflow(std::move(record), local, overflow);
}

void SpooledEventHistory::recordAfterOverflow(DiagnosticEvent&& record, PersistentDiagnosticLog* local,
                                              int64_t& overflow, bool forwarded) {
  // The record's log takes the overflow receipt too.
  localSink_ = local;
  if (overflow > 0) {
    receipt("queue_overflow", overflow);
    overflow = 0;
  }
  recordOnQueue(std::move(record), local, forwarded);
}

void SpooledEventHistory::captureRemotely(const DiagnosticEvent& record) {
  mainThread_.post([record] {
    if (auto* reporter = RemoteDiagnosticReporter::shared()) reporter->capture(record, true);
  });
}

// ---- Recording

void SpooledEventHistory::recordOnQueue(DiagnosticEvent&& record, PersistentDiagnosticLog* local, bool forwarded) {
  localSink_ = local;
  if (!ownsSpool_) {
    // Counted once here: the event is not offered to the rotating files,
    // whose refusal would count it a second time as a storage failure.
    // Its local copy is the only one kept, so it is never held back.
    receipt("spool_unavailable", 1);
    captureRemotely(record);
    recorder_.recordTaken(std::move(record), local, nullptr);
    return;
  }
  // The history line below keeps a forwarded record for the collector;
  // only its local copy is bounded.
  PersistentDiagnosticLog* copy = forwarded && !forwardedCopies_->admit() ? nullptr : local;
  // The event is encoded once, into its history line, before its local
  // copy takes its fields.
  struct Kept {
    SpooledEventHistory& self;
    bool notable = false;
  } kept{*this, false};
  recorder_.recordTaken(std::move(record), copy, [&kept](const UnifiedHistoryEvent& event) {
    // An outsized line from before gives its room back here.
    std::string& line = kept.self.line_;
    if (line.capacity() > kKeptLineBytes) std::string().swap(line);
    line.clear();
    appendHistoryLine(line, kept.self.settings_.identity, event);
    kept.notable = notableEvent(event);
  });
  const int rotations = files_->rotations();
  const std::size_t waiting = files_->staged();
  const uint64_t written = files_->bytes();
  try {
    // Written with the rest of its batch (`writeStaged`).
    files_->stageLine(line_);
  } catch (...) {
    if (files_->staged() == waiting) {
      // This line was refused; the lines before it stay.
      writeStaged();
      receipt("storage_failed", 1);
    } else if (files_->staged() == 0 && files_->bytes() == written) {
      // The write its line set off failed, taking the waiting lines along.
      receipt("storage_failed", static_cast<int64_t>(waiting) + 1);
    } else {
      // Written, then the flush or rotation after it failed.
      receipt("storage_failed", 1);
    }
    loseSpool();
    return;
  }
  if (files_->rotations() > rotations) fileReceipt("rotation_complete", files_->rotations());
  if (kept.notable) scheduleAutomaticCheckpoint();
}

void SpooledEventHistory::writeStaged() {
  if (!files_ || files_->staged() == 0) return;
  const auto lines = static_cast<int64_t>(files_->staged());
  try {
    files_->writeStaged();
  } catch (...) {
    // None of them reached the file: each is a lost event, and the spool is
    // given up as for a single line that fails.
    receipt("storage_failed", lines);
    loseSpool();
  }
}

void SpooledEventHistory::scheduleAutomaticCheckpoint() {
  if (automaticCheckpointPending_) return;
  automaticCheckpointPending_ = true;
  std::weak_ptr<SpooledEventHistory> weak = weak_from_this();
  checkpointTimer_ = scheduler_.schedule(kAutomaticCheckpointDelay, queue_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // What was admitted before the checkpoint belongs in the file it closes
    // (and a notable record among it is served by this checkpoint).
    self->recordGathered();
    self->automaticCheckpointPending_ = false;
    self->persistQueuedGap();
    if (self->files_->available() && self->files_->bytes() > self->files_->headerBytes()) {
      try {
        self->files_->synchronize();
        self->files_->rotate();
      } catch (...) {
        self->fileReceipt("storage_failed", 1);
        return;
      }
    }
    self->tick();
  });
}

void SpooledEventHistory::sealActive(bool reportFailure) {
  if (!files_ || !files_->available() || files_->bytes() <= files_->headerBytes()) return;
  try {
    files_->synchronize();
  } catch (...) {
    if (reportFailure) fileReceipt("storage_failed", 1);
    return;
  }
  try {
    files_->rotate();
  } catch (...) {
    if (reportFailure) fileReceipt("storage_failed", 1);
  }
}

// ---- Checkpoints, busy state, availability

void SpooledEventHistory::checkpoint(std::function<void()> completion) {
  checkpoint(nullptr, std::move(completion));
}

void SpooledEventHistory::checkpoint(std::shared_ptr<HistoryUploadTransport> completionTransport,
                                     std::function<void()> completion) {
  std::weak_ptr<SpooledEventHistory> weak = weak_from_this();
  post([weak, transport = std::move(completionTransport), completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) {
      if (completion) completion();
      return;
    }
    self->persistQueuedGap();
    self->sealActive(true);
    if (self->archiveLinksHold()) {
      if (completion) completion();
      return;
    }
    if (transport && self->isBusy()) {
      if (self->completionOffer_ && self->completionOffer_->second) self->completionOffer_->second();
      self->completionOffer_.emplace(std::move(transport), std::move(completion));
      return;
    }
    self->tickFile(std::move(transport), std::move(completion));
  });
}

void SpooledEventHistory::busyChanged(bool busy) {
  std::shared_ptr<HistoryUploadTransport> running;
  {
    std::lock_guard guard(admissionLock());
    running = activeFileTransport_;
  }
  if (settings_.transport) settings_.transport->setSuspended(busy);
  if (running && running != settings_.transport) running->setSuspended(busy);
  if (busy) return;
  std::weak_ptr<SpooledEventHistory> weak = weak_from_this();
  post([weak] {
    auto self = weak.lock();
    if (!self || !self->completionOffer_) return;
    auto offer = std::move(*self->completionOffer_);
    self->completionOffer_.reset();
    self->tickFile(std::move(offer.first), std::move(offer.second));
  });
}

void SpooledEventHistory::observeAvailability(std::function<void(bool)> observer) {
  std::weak_ptr<SpooledEventHistory> weak = weak_from_this();
  post([weak, observer = std::move(observer)] {
    auto self = weak.lock();
    if (!self) return;
    self->availabilityHandler_ = observer;
    if (observer) observer(self->ownsSpool_);
  });
}

void SpooledEventHistory::flush() {
  // Behind the records admitted so far, so that their copies held back are
  // in the count; a process about to end would never see the interval's.
  std::weak_ptr<SpooledEventHistory> weak = weak_from_this();
  post([weak] {
    if (auto self = weak.lock()) self->forwardedCopies_->reportNow();
  });
  queue_.drain();
}

void SpooledEventHistory::drain() {
  {
    std::lock_guard guard(admissionLock());
    closeBatchLocked();
  }
  queue_.drain();
}

bool SpooledEventHistory::uploadInFlight() {
  bool running = false;
  queue_.sync([&] { running = inFlight_; });
  return running;
}

// ---- Loss accounting and receipts

void SpooledEventHistory::addLoss(const std::string& reason, const std::string& unit, int64_t count) {
  if (count <= 0) return;
  auto& entry = queuedLoss_[reason];
  entry.first = unit;
  entry.second += count;
}

void SpooledEventHistory::persistQueuedGap() {
  int64_t overflow = 0, textSources = 0, oversizedCount = 0;
  {
    std::lock_guard guard(admissionLock());
    std::swap(overflow, overflow_);
    std::swap(textSources, overflowTextSources_);
    std::swap(oversizedCount, oversizedEvents_);
  }
  addLoss("queue_overflow", "events", overflow);
  addLoss("text_source_unavailable", "sources", textSources);
  addLoss("oversized_event", "events", oversizedCount);
  if (queuedLoss_.empty() || !ownsSpool_) return;
  // std::map orders its keys bytewise: the first is the code-unit first.
  const auto entry = queuedLoss_.begin();
  UnifiedHistoryEvent gap;
  gap.id = platform::makeUUID();
  gap.sessionID = settings_.appSessionID;
  gap.appSessionID = settings_.appSessionID;
  gap.sequence = recorder_.nextSequence();
  gap.timestampMs = std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch()).count();
  gap.category = "EventHistory";
  gap.level = "warning";
  gap.fields = {{"gap", "true"},
                {"count", std::to_string(entry->second.second)},
                {"unit", entry->second.first},
                {"reason", entry->first},
                {"writerID", recorder_.writerID()}};
  try {
    files_->append(historyFileEntry(settings_.identity, gap));
  } catch (...) {
    return;  // stays in the ledger, reported again under a new sequence
  }
  queuedLoss_.erase(entry);
  if (localSink_) localSink_->append(UnifiedHistoryPolicy::localEvent(gap));
}

void SpooledEventHistory::writeReceipt(PersistentDiagnosticLog* sink, DiagnosticLevel level, const std::string& reason,
                                       int64_t count, const std::string& unit, bool gap,
                                       const std::vector<std::pair<std::string, std::string>>& detail) {
  if (!sink) return;
  DiagnosticEvent record;
  record.schemaVersion = 2;
  record.timestamp = formatDiagnosticTimestamp(wallNow());
  record.sessionID = settings_.appSessionID;
  record.processID = 0;
  record.level = level;
  record.category = "EventHistory";
  record.message = "[EventHistory] reason=" + reason + " count=" + std::to_string(count);
  record.metadata = {{"reason", reason}, {"count", std::to_string(count)}, {"unit", unit}, {"gap", gap ? "true" : "false"}};
  for (const auto& [key, value] : detail) {
    record.message += " " + key + "=" + value;
    record.metadata[key] = value;
  }
  sink->append(record);
}

void SpooledEventHistory::receipt(const std::string& reason, int64_t count) {
  if (reason == "queue_overflow" || reason == "storage_failed" || reason == "spool_unavailable") {
    addLoss(reason, "events", count);
  }
  writeReceipt(localSink_, DiagnosticLevel::warning, reason, count, "events", true);
}

void SpooledEventHistory::fileReceipt(const std::string& reason, int64_t count) {
  static const std::set<std::string> attempts = {"file_upload_started", "file_upload_retry", "file_compression_failed",
                                                  "storage_failed", "file_cleanup_failed"};
  static const std::set<std::string> losses = {"spool_evicted", "backlog_expired", "storage_limit",
                                               "file_count_limit", kRejectedFileReason, kUncompressibleReason,
                                               kDamagedActiveFileReason};
  PersistentDiagnosticLog* sink = localSink_ ? localSink_ : settings_.externalLog.get();
  writeReceipt(sink, DiagnosticLevel::notice, reason, count, attempts.count(reason) ? "attempts" : "files",
               losses.count(reason) > 0);
}

}  // namespace rz
