// The spool's files on disk: what a start finds there (sealed batches and
// leftovers converted or set aside), the files lent to the archive's
// checkpoints, and the uploads of closed files to the collector.
#include "eventhistory/SpooledEventHistory.h"

#include <algorithm>
#include <fstream>

#include "eventhistory/HistoryUploadTransport.h"
#include "eventhistory/HistoryUploadWire.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "foundation/RotatingHistoryFiles.h"
#include "platform/coro.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/random.h"

namespace rz {
namespace fs = std::filesystem;

namespace {

constexpr auto kFirstTick = std::chrono::seconds(30);

constexpr auto kCompressionRetry = std::chrono::seconds(60);

std::optional<std::string> readSmallFile(const fs::path& path, std::size_t limit) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (!error && size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Sized for the file as found, one byte more to see it grew, and grown
  // only if it did: a claim reads a file of kilobytes against a limit of a
  // megabyte, and a buffer of the limit's size would be cleared whole.
  std::size_t capacity = std::min<std::size_t>(error ? limit : static_cast<std::size_t>(size), limit) + 1;
  std::string bytes;
  std::size_t filled = 0;
  for (;;) {
    bytes.resize(capacity);
    in.read(bytes.data() + filled, static_cast<std::streamsize>(capacity - filled));
    if (in.bad()) return std::nullopt;
    filled += static_cast<std::size_t>(in.gcount());
    if (filled < capacity || capacity > limit) break;
    capacity = std::min(capacity * 2, limit + 1);
  }
  bytes.resize(filled);
  if (bytes.size() > limit) return std::nullopt;
  return bytes;
}

std::string upperCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Uniform over 0...5 s, both ends included, in milliseconds.
platform::Duration jitter() {
  auto bytes = platform::randomBytes(4);
  uint32_t value = 0;
  for (auto byte : bytes) value = (value << 8) | byte;
  return std::chrono::milliseconds(value % 5'001);
}

// The collector's answer to one file: `nullopt` when the upload threw.
platform::Task<void> uploadFile(std::weak_ptr<SpooledEventHistory> weak, std::shared_ptr<HistoryUploadTransport> transport,
                                fs::path file, std::string endpoint,
                                std::function<void(std::optional<HistoryUploadReply>)> apply) {
  std::optional<HistoryUploadReply> reply;
  try {
    reply = co_await transport->sendFile(file, endpoint);
  } catch (...) {
    reply.reset();
  }
  apply(std::move(reply));
}

}  // namespace

// ---- Spool start-up

void SpooledEventHistory::startSpool() {
  files_ = std::make_unique<RotatingHistoryFiles>(settings_.directory, settings_.identity.channel,
                                                  settings_.rotationThreshold, scheduler_.clock(), *settings_.files);
  if (prepareSpool() && files_->available() && files_->bytes() > files_->headerBytes()) {
    // What the previous run wrote and never closed becomes a batch of its own.
    try {
      files_->synchronize();
      files_->rotate();
    } catch (...) {
    }
  }
  armTimer(kFirstTick);
}

bool SpooledEventHistory::prepareSpool() {
  if (!files_->available()) {
    if (const auto& outage = files_->outage()) {
      using Place = RotatingHistoryFiles::Outage::Place;
      tellOutage(outage->place == Place::folder     ? "folder"
                 : outage->place == Place::lockFile ? "lock_file"
                                                    : "active_file",
                 outage->error);
    }
    loseSpool();
    return false;
  }
  ownsSpool_ = true;
  if (files_->setAside()) {
    // The lines of a damaged or unusable active file never reach the
    // collector: a loss of one file, told once here and once as a gap event.
    fileReceipt(kDamagedActiveFileReason, 1);
    addLoss(kDamagedActiveFileReason, "files", 1);
  }
  return convertPending() && convertSealedBatches();
}

// Said once per launch, the only time the spool is opened: without it a
// support log shows records going to the local log alone and not why.
void SpooledEventHistory::tellOutage(const char* place, std::error_code error) {
  std::vector<std::pair<std::string, std::string>> detail = {{"place", place}};
  if (error) detail.emplace_back("errno", std::to_string(error.value()));
  writeReceipt(localSink_ ? localSink_ : settings_.externalLog.get(), DiagnosticLevel::warning, kOutageReason, 1,
               "files", false, detail);
}

bool SpooledEventHistory::convertPending() {
  const fs::path pending = settings_.directory / LegacyHistorySpool::kPendingFileName;
  const fs::path identityFile = settings_.directory / LegacyHistorySpool::kIdentityFileName;
  std::error_code error;
  if (!fs::exists(pending, error)) return true;
  std::optional<UnifiedEventHistoryIdentity> identity;
  if (auto text = readSmallFile(identityFile, LegacyHistorySpool::kMaxIdentityBytes)) {
    identity = LegacyHistorySpool::pendingIdentity(*text, settings_.identity.channel);
  }
  std::optional<std::vector<UnifiedHistoryEvent>> events;
  if (identity) {
    if (auto text = readSmallFile(pending, LegacyHistorySpool::kMaxPendingBytes)) {
      events = LegacyHistorySpool::pendingEvents(*text);
    }
  }
  try {
    if (!events) {
      quarantine(pending);
      quarantine(identityFile);
      return true;
    }
    for (const auto& event : *events) files_->append(historyFileEntry(*identity, event));
    files_->synchronize();
    fs::remove(pending);
  } catch (...) {
    loseSpool();
    return false;
  }
  fs::remove(identityFile, error);
  return true;
}

bool SpooledEventHistory::convertSealedBatches() {
  std::vector<fs::path> batches;
  std::error_code error;
  for (fs::directory_iterator it(settings_.directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 8 && name.ends_with(".json.gz")) batches.push_back(it->path());
  }
  std::sort(batches.begin(), batches.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& file : batches) {
    if (!LegacyHistorySpool::isSealedBatchName(file.filename().string())) continue;
    try {
      std::optional<UnifiedHistoryBatch> batch;
      if (auto bytes = readSmallFile(file, LegacyHistorySpool::kMaxSealedBatchBytes)) {
        try {
          batch = LegacyHistorySpool::sealedBatch(HistoryGzipReader::decompress(*bytes), settings_.identity.channel);
        } catch (const HistoryGzip::Failure&) {
        }
      }
      if (!batch) {
        quarantine(file);
        continue;
      }
      const UnifiedEventHistoryIdentity identity{batch->version, batch->build, batch->channel};
      for (const auto& event : batch->events) files_->append(historyFileEntry(identity, event));
      files_->synchronize();
      fs::remove(file);
    } catch (...) {
      loseSpool();
      return false;
    }
  }
  return true;
}

void SpooledEventHistory::quarantine(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error)) return;
  fs::path aside = file;
  aside += ".invalid-" + upperCased(platform::makeUUID());
  fs::rename(file, aside);  // throws: the caller gives up the spool
  fileReceipt("legacy_file_quarantined", 1);
}

void SpooledEventHistory::loseSpool() {
  ownsSpool_ = false;
  {
    std::lock_guard guard(admissionLock());
    unavailable_ = true;
  }
  if (availabilityHandler_) availabilityHandler_(false);
}

// ---- Archive links

void SpooledEventHistory::reserveArchiveCheckpoint(const std::string& id) {
  std::weak_ptr<SpooledEventHistory> weak = weak_from_this();
  post([weak, id] {
    auto self = weak.lock();
    if (!self || !isUUIDText(id)) return;
    const auto now = self->wallNow();
    if (auto claimed = self->archiveClaimedFiles_.find(id); claimed != self->archiveClaimedFiles_.end()) {
      self->archiveReservations_[id] = {claimed->second.batchID, now};
      return;
    }
    if (self->archiveReservations_.count(id)) return;
    if (self->archiveReservations_.size() + self->archiveClaimedFiles_.size() >= kMaxArchiveLinks) {
      self->fileReceipt("archive_link_limit", 1);
      return;
    }
    if (!self->files_ || !self->files_->available() || !self->files_->header()) return;
    self->archiveReservations_[id] = {self->files_->header()->batchID, now};
  });
}

void SpooledEventHistory::claimArchiveCheckpoint(const std::string& id,
                                                 std::function<void(std::optional<ArchiveFile>)> done) {
  std::weak_ptr<SpooledEventHistory> weak = weak_from_this();
  // What the timeline emitted before the claim belongs in the file handed over.
  DiagnosticTimeline::afterPendingEvents([weak, id, done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) return done(std::nullopt);
    self->post([weak, id, done = std::move(done)] {
      auto self = weak.lock();
      done(self ? self->claimOnQueue(id) : std::nullopt);
    });
  });
  // Those events may be gathering here: they go now, not when the window ends.
  std::lock_guard guard(admissionLock());
  closeBatchLocked();
}

std::optional<UnifiedEventHistory::ArchiveFile> SpooledEventHistory::claimOnQueue(const std::string& id) {
  std::string batchID;
  if (auto reserved = archiveReservations_.find(id); reserved != archiveReservations_.end()) {
    batchID = reserved->second.batchID;
  } else if (auto claimed = archiveClaimedFiles_.find(id); claimed != archiveClaimedFiles_.end()) {
    batchID = claimed->second.batchID;
  } else {
    return std::nullopt;
  }
  auto refuse = [&] {
    archiveReservations_.erase(id);
    return std::nullopt;
  };
  if (inFlight_ || !files_) return refuse();
  const auto now = wallNow();
  archiveReservations_[id] = {batchID, now};
  persistQueuedGap();
  if (files_->available() && files_->bytes() > files_->headerBytes()) {
    try {
      files_->synchronize();
      files_->rotate();
    } catch (...) {
      return refuse();
    }
  }
  std::optional<RotatingHistoryFiles::Upload> upload;
  try {
    upload = files_->upload(batchID);
  } catch (...) {
    return refuse();
  }
  if (!upload) {
    archiveClaimedFiles_.erase(id);
    return refuse();
  }
  std::error_code error;
  const auto size = fs::file_size(upload->file, error);
  if (error || size > kMaxArchiveFileBytes) return refuse();
  auto bytes = readSmallFile(upload->file, kMaxArchiveFileBytes);
  if (!bytes) return refuse();
  archiveClaimedFiles_[id] = {batchID, upload->file, now};
  return ArchiveFile{batchID, platform::base64Encode(std::span<const uint8_t>(
                                  reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()))};
}

void SpooledEventHistory::acknowledgeArchiveCheckpoint(const std::string& id, const std::string& fileID,
                                                       std::function<void()> done) {
  std::weak_ptr<SpooledEventHistory> weak = weak_from_this();
  post([weak, id, fileID, done = std::move(done)] {
    auto self = weak.lock();
    if (self) {
      self->archiveReservations_.erase(id);
      auto claimed = self->archiveClaimedFiles_.find(id);
      if (claimed != self->archiveClaimedFiles_.end() && claimed->second.batchID == fileID) {
        const auto file = claimed->second.file;
        self->archiveClaimedFiles_.erase(claimed);
        auto names = [&](const auto& links) {
          return std::any_of(links.begin(), links.end(),
                             [&](const auto& link) { return link.second.batchID == fileID; });
        };
        if (!names(self->archiveReservations_) && !names(self->archiveClaimedFiles_) && self->files_) {
          try {
            self->files_->acknowledge(file);
          } catch (...) {
            self->fileReceipt("file_cleanup_failed", 1);
          }
        }
      }
    }
    if (done) done();
  });
}

bool SpooledEventHistory::archiveLinksHold() {
  const auto oldest = wallNow() - kArchiveLinkLifetime;
  std::erase_if(archiveReservations_, [&](const auto& link) { return link.second.since < oldest; });
  std::erase_if(archiveClaimedFiles_, [&](const auto& link) { return link.second.since < oldest; });
  return !archiveReservations_.empty();
}


// ---- Uploads

void SpooledEventHistory::tick() {
  if (!ownsSpool_) return;
  persistQueuedGap();
  tickFile(nullptr, nullptr);
}

void SpooledEventHistory::tickFile(std::shared_ptr<HistoryUploadTransport> preferred,
                                   std::function<void()> completion) {
  auto finish = [&] {
    if (completion) completion();
  };
  // A reserved link waits for the file it names, which pruning could take.
  if (inFlight_ || !ownsSpool_ || archiveLinksHold()) return finish();
  const auto pruned = files_->prune(wallNow());
  for (const auto& [reason, count] : pruned) {
    fileReceipt(reason, count);
    addLoss(reason, "files", count);
  }
  if (!pruned.empty()) {
    std::erase_if(archiveClaimedFiles_, [](const auto& link) { return !platform::files::exists(link.second.file); });
  }
  persistQueuedGap();
  if (isBusy()) return finish();
  const auto now = wallNow();
  if (now < nextAttempt_) return finish();

  std::optional<RotatingHistoryFiles::Upload> upload;
  try {
    upload = files_->nextUpload();
  } catch (...) {
    fileReceipt("file_compression_failed", 1);
    nextAttempt_ = now + kCompressionRetry;
    auto closed = files_->closedFiles();
    if (!closed.empty()) noteRefusal(closed.front().filename().string(), closed.front(), kUncompressibleReason);
    return finish();
  }
  if (!upload) return finish();

  auto transport = preferred ? preferred : settings_.transport;
  {
    // The busy state may have begun since the check above; checked again
    // where a beginning busy state looks for the transport to suspend.
    std::lock_guard guard(admissionLock());
    if (isBusy()) return finish();
    activeFileTransport_ = transport;
  }
  inFlight_ = true;
  fileReceipt("file_upload_started", 1);
  std::weak_ptr<SpooledEventHistory> weak = weak_from_this();
  auto apply = [weak, batchID = upload->batchID, file = upload->file,
                completion = std::move(completion)](std::optional<HistoryUploadReply> reply) mutable {
    auto self = weak.lock();
    if (!self) {
      if (completion) completion();
      return;
    }
    self->applyOutcome(batchID, file, reply, std::move(completion));
  };
  platform::spawnOn(platform::executorOf(queue_),
                    uploadFile(weak, transport, upload->file, settings_.endpoint, std::move(apply)));
}

void SpooledEventHistory::applyOutcome(const std::string& batchID, const fs::path& file,
                                       const std::optional<HistoryUploadReply>& reply,
                                       std::function<void()> completion) {
  inFlight_ = false;
  {
    std::lock_guard guard(admissionLock());
    activeFileTransport_.reset();
  }
  std::optional<HistoryUploadReceipt> answer;
  if (reply && reply->status == 200) answer = HistoryUploadReceipt::decode(reply->data);
  if (answer && answer->accepted && answer->batchID == batchID) {
    try {
      files_->acknowledge(file);
    } catch (...) {
      fileReceipt("file_cleanup_failed", 1);
    }
    std::erase_if(archiveClaimedFiles_, [&](const auto& link) { return link.second.batchID == batchID; });
    refusals_.erase(batchID);
    ++deliveredBatches_;
    failures_ = 0;
    nextAttempt_ = wallNow();
    fileReceipt("file_upload_acknowledged", deliveredBatches_);
  } else {
    ++failedBatches_;
    failures_ = std::min(failures_ + 1, 6);
    const auto backOff = std::chrono::seconds(std::min<int64_t>(10LL << failures_, 600));
    nextAttempt_ = wallNow() + backOff + jitter();
    fileReceipt("file_upload_retry", failedBatches_);
    const bool refusedOutright = reply && reply->status >= 400 && reply->status < 500 && reply->status != 429;
    if (refusedOutright) {
      fs::path closed = file;
      closed.replace_extension();  // "<id>.closed.jsonl"
      noteRefusal(batchID, closed, kRejectedFileReason);
    }
  }
  if (completion) completion();
}

void SpooledEventHistory::noteRefusal(const std::string& key, const fs::path& closedFile, const std::string& reason) {
  if (++refusals_[key] < kRefusalsBeforeSetAside) return;
  refusals_.erase(key);
  // Set aside under a name the rotating files no longer list, so the files
  // behind it go on uploading; the loss is reported like a pruned file.
  std::error_code error;
  fs::path aside = closedFile;
  aside += ".invalid-" + upperCased(platform::makeUUID());
  fs::rename(closedFile, aside, error);
  if (files_) files_->folderChanged();
  if (error) return;
  fs::path compressed = closedFile;
  compressed += ".gz";
  fs::remove(compressed, error);
  fileReceipt(reason, 1);
  addLoss(reason, "files", 1);
  nextAttempt_ = wallNow();
}


}  // namespace rz
