/*
 * Keeps one JSON entry per recording on disk and sends the recording's events to the archive
 * service in batches, moving the entry's cursor only when a receipt proves the batch stored.
 * `changed` and `resume` mark recordings dirty; `drainPass`, run for them or by the poll timer,
 * picks one and starts its upload on the upload queue. `handle` takes the outcome, stores a new
 * cursor, a retry time or a parking reason, and leaves the next upload to a later pass. `State`
 * belongs to `queue_`; the upload works on copies and posts back there. Entries past the retention
 * are removed.
 */
#include "recordinglog/CentralEvidenceUploader.h"

#include <algorithm>
#include <cmath>

#include "foundation/RotatingHistoryFiles.h"
#include "platform/cancellation.h"
#include "platform/coro.h"
#include "platform/files.h"
#include "platform/folder_walk.h"
#include "platform/random.h"
#include "recordinglog/ArchiveWire.h"
#include "recordinglog/CentralEvidenceEnvironment.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recordinglog/ParkedPoll.h"
#include "recordinglog/UploadSuspension.h"

namespace rz {
namespace fs = std::filesystem;

namespace {

// Means due at once. Passes only compare it with the current time; subtracting it could overflow.
constexpr platform::WallTime kDistantPast = platform::WallTime::min();

// A clock set back gives 0 rather than a negative age; a start 1.5 s before `at` gives 1500.
int64_t ageMilliseconds(platform::WallTime since, platform::WallTime at) {
  const auto age = std::chrono::duration<double>(at - since).count();
  return age <= 0 ? 0 : static_cast<int64_t>(age * 1000);
}

// Uniform over 0.8...1.2.
double jitterFactor() {
  // Four random bytes form one number from 0 to 4294967295: all bits clear give 0.8, all bits set
  // give 1.2.
  auto bytes = platform::randomBytes(4);
  uint32_t value = 0;
  for (auto byte : bytes) value = (value << 8) | byte;
  return 0.8 + 0.4 * (static_cast<double>(value) / 4294967295.0);
}

void throwIfCancelled(const platform::CancellationToken& cancel) {
  if (cancel.isCancelled()) throw platform::CancellationError();
}

}  // namespace

// Jobs on `queue_` read and change this without a lock. `dirty` names the recordings with
// something to send, `nextAttempt` the earliest time a pass may choose each, and `running` keeps
// uploads to one at a time.
struct CentralEvidenceUploader::State {
  std::map<std::string, CentralEvidencePending> pending;
  std::set<std::string> dirty;
  std::map<std::string, platform::WallTime> nextAttempt;
  bool running = false;
  bool preferFresh = true;
  bool suspended = false;
  bool loaded = false;
  bool timerStarted = false;
  // While the poll waits for an entry.
  ParkedPoll pollBeat;
  bool soonDrainPending = false;
  platform::TimerHandle timer;
  platform::TimerHandle soonDrain;
  std::optional<platform::CancellationSource> runningCancel;
};

// Carries one upload's outcome to `handle`: a set `entry` means success, otherwise `error` holds
// the failure.
struct CentralEvidenceUploader::Result {
  std::optional<CentralEvidencePending> entry;
  std::exception_ptr error;
};

namespace {

// Holds what the upload needs, so that the coroutine stays away from `State`. `store` is a bare
// pointer and must outlive the upload.
struct UploadJob {
  std::shared_ptr<CentralEvidenceEnvironment> environment;
  LocalRecordingLog* store = nullptr;
  CentralEvidencePending entry;
  std::string token;
  platform::CancellationToken cancel;
  std::function<void()> markDirty;  // posts the dirty mark on the uploader's queue
};

// One checkpoint batch from the cursor on; returns the entry with the cursor
// the receipt proved.
platform::Task<CentralEvidencePending> uploadCheckpoint(const UploadJob& job) {
  // `job` refers into the frame of `runUpload`, which awaits this coroutine, so it stays valid
  // across the suspensions below.
  throwIfCancelled(job.cancel);
  auto& env = *job.environment;
  const auto& recording = job.entry.recording;
  int64_t cursor = job.entry.through;
  // Each event is encoded once: the encoding measured for the budget is the
  // one the body carries.
  std::vector<std::string> events;
  int64_t bytes = 0;
  for (bool reading = true; reading;) {
    auto page = job.store->page(recording, cursor, CentralEvidenceUploader::kPageEvents);
    if (page.empty()) break;
    for (const auto& item : page) {
      auto encoded = CentralEvidenceBatch::encodedEvent(item.event);
      const auto length = static_cast<int64_t>(encoded.size());
      // The event that does not fit stays past the cursor for the next batch. With a byte limit of
      // 100 and encodings of 60, 30 and 20, the third would make 110, so two are sent and the
      // cursor stops at the second. The count test stops one short of its limit: with a limit of
      // 4, the fourth event meets 3 + 1 >= 4 and is left.
      if (bytes + length > CentralEvidenceUploader::kBatchByteLimit ||
          static_cast<int64_t>(events.size()) + 1 >= CentralEvidenceUploader::kBatchEventLimit) {
        reading = false;
        break;
      }
      events.push_back(std::move(encoded));
      cursor = item.event.sequence;
      bytes += length;
    }
    if (!reading || static_cast<int64_t>(page.size()) < CentralEvidenceUploader::kPageEvents) break;
    throwIfCancelled(job.cancel);
  }
  const bool incomplete = job.store->hasIncompleteEvidence(recording);
  // Incomplete evidence is worth a batch even without events, and the cursor then stays where it
  // was. With neither, no batch is sent and the entry goes back as it came.
  if (events.empty() && !incomplete) {
    co_await env.acknowledgeDiagnostics(recording, "");
    co_return job.entry;
  }
  auto attached = co_await env.collectDiagnostics(recording);

  CentralEvidenceBatch batch;
  batch.dictationID = recording;
  batch.incomplete = incomplete;
  batch.after = job.entry.through;
  batch.startedAt = job.entry.createdAt;
  batch.captureSessionHash = job.entry.sessionHash;
  // The attached file, most of the body beside the events, is moved along
  // rather than copied; so is the body, whose digest the receipt must name.
  batch.diagnosticsFile = std::move(attached);
  std::string body = batch.encodedWith(events);
  events = {};
  const std::string digest = ArchiveWire::digest(body);

  throwIfCancelled(job.cancel);
  // The session may have changed during the waits above. Signing out counts too, since an absent
  // session never equals the token.
  if (env.session() != job.token) throw EvidenceUploadFailure(EvidenceUploadFailure::Kind::accountChanged);
  auto reply = co_await env.checkpoint(std::move(body), batch.heading(), job.token, job.cancel);
  // From here on a reply counts only with status 200 and a receipt that decodes and is proved
  // against this recording, the new cursor and the digest. Whatever falls short throws, so the
  // cursor does not move and the events stay unsent as far as the entry knows.
  ArchiveWire::requireUploadStatus(reply.status, reply.body);
  using Kind = EvidenceUploadFailure::Kind;
  if (reply.status != 200) throw EvidenceUploadFailure(Kind::unacknowledged);
  std::optional<CentralEvidenceReceipt> receipt;
  try {
    receipt = CentralEvidenceReceipt::decode(reply.body);
  } catch (...) {
    throw EvidenceUploadFailure(Kind::unacknowledged);
  }
  if (!receipt->provesStorage(recording, cursor, digest))
    throw EvidenceUploadFailure(Kind::unacknowledged);
  // A receipt that arrives after the account changed is not credited.
  if (env.session() != job.token) throw EvidenceUploadFailure(Kind::unacknowledged);

  auto entry = job.entry;
  entry.through = cursor;
  // Remembered so that `runUpload` does not report the incompleteness again while no newer events
  // exist.
  entry.incompleteAcknowledged = incomplete;
  // The file's id is acknowledged only once the receipt has been checked; the failure path never
  // names it.
  if (batch.diagnosticsFile) co_await env.acknowledgeDiagnostics(recording, batch.diagnosticsFile->batchID);
  // Events left over by the budget, or logged meanwhile, need another batch. This mark is posted
  // before `finish` posts the result, so `handle` finds the recording dirty and keeps
  // `needsUpload` set.
  if (!job.store->page(recording, cursor, 1).empty()) job.markDirty();
  co_return entry;
}

// The upload of one entry: never throws; `finish` gets the entry to store or
// the error, after a failure has given up the recording's history link.
platform::Task<void> runUpload(UploadJob job,
                               std::function<void(std::optional<CentralEvidencePending>, std::exception_ptr)> finish) {
  std::optional<CentralEvidencePending> entry;
  std::exception_ptr error;
  try {
    bool send = true;
    // With nothing past the cursor, and nothing incomplete that is still unacknowledged, the
    // upload ends as a success without contacting the service.
    if (job.store->page(job.entry.recording, job.entry.through, 1).empty()) {
      const bool incomplete = job.store->hasIncompleteEvidence(job.entry.recording);
      if (!incomplete || job.entry.incompleteAcknowledged == true) {
        entry = job.entry;
        send = false;
      }
    }
    if (send) {
      // An entry recorded under another session is sent only after the service confirms that the
      // current account owns it; a matching hash skips that exchange. The session is read again
      // afterwards because the wait may have spanned an account change.
      if (job.entry.sessionHash != ArchiveWire::sessionHash(job.token)) {
        const bool owner = co_await job.environment->authorizeSession(job.entry.sessionHash, job.token, job.cancel);
        if (!owner) throw EvidenceUploadFailure(EvidenceUploadFailure::Kind::ownerUnverifiable);
        if (job.environment->session() != job.token)
          throw EvidenceUploadFailure(EvidenceUploadFailure::Kind::accountChanged);
      }
      entry = co_await uploadCheckpoint(job);
    }
  } catch (...) {
    error = std::current_exception();
    entry.reset();
  }
  // Done out here because C++ does not allow `co_await` inside a catch block. An error from this
  // release is swallowed so that `finish` still runs; without it `running` would stay set and no
  // pass would start another upload.
  if (error) {
    try {
      co_await job.environment->acknowledgeDiagnostics(job.entry.recording, "");
    } catch (...) {
    }
  }
  finish(std::move(entry), error);
}

// Takes its arguments by value, since the spawned coroutine may outlive the call that started it.
platform::Task<void> releaseLink(std::shared_ptr<CentralEvidenceEnvironment> environment, std::string recording) {
  try {
    co_await environment->acknowledgeDiagnostics(std::move(recording), "");
  } catch (...) {
  }
}

}  // namespace

std::shared_ptr<CentralEvidenceUploader> CentralEvidenceUploader::make(Settings settings,
                                                                       platform::Scheduler& scheduler) {
  // Jobs and timers hold weak pointers from `weak_from_this`, which are empty unless a shared
  // pointer owns the object, so a bare instance would never do its work.
  return std::shared_ptr<CentralEvidenceUploader>(new CentralEvidenceUploader(std::move(settings), scheduler));
}

CentralEvidenceUploader::CentralEvidenceUploader(Settings settings, platform::Scheduler& scheduler)
    : settings_(std::move(settings)),
      scheduler_(scheduler),
      queue_("com.rirerezudu-app.central-evidence", platform::QualityOfService::utility),
      uploadQueue_("com.rirerezudu-app.central-evidence.upload", platform::QualityOfService::utility),
      state_(std::make_unique<State>()) {}

platform::WallTime CentralEvidenceUploader::now() const { return scheduler_.clock().wallNow(); }

CentralEvidenceUploader::~CentralEvidenceUploader() {
  // The cancelled upload can stop at its next check. Its result then finds the weak pointer
  // expired and is dropped.
  state_->timer.cancel();
  state_->soonDrain.cancel();
  if (state_->runningCancel) state_->runningCancel->cancel();
}

void CentralEvidenceUploader::changed(const std::string& recording, std::optional<std::string> captureSessionHash,
                                      bool checkpoint) {
  // A recording's events before its checkpoint find its entry and stop
  // there; once the entry is known that answer needs no job. The queue
  // adds an entry before it is known and forgets it before removing it, so
  // a call answered here is one the queue would have ended the same way.
  if (!checkpoint && knows(recording)) return;
  // Read on the caller's thread, so the entry gets the session of this moment and not the one
  // present when the job runs.
  if (!captureSessionHash) {
    if (auto token = settings_.environment->session()) captureSessionHash = ArchiveWire::sessionHash(*token);
  }
  // The text becomes a file name, so anything but a UUID is turned away.
  if (!isUUIDText(recording)) return;
  std::weak_ptr<CentralEvidenceUploader> weak = weak_from_this();
  queue_.post([weak, recording, hash = std::move(captureSessionHash), checkpoint] {
    auto self = weak.lock();
    if (!self) return;
    auto& state = *self->state_;
    auto& env = *self->settings_.environment;
    self->load();
    auto found = state.pending.find(recording);
    if (found == state.pending.end()) {
      if (!hash) return env.health("capture_unavailable_signed_out");
      CentralEvidencePending entry;
      entry.recording = recording;
      entry.sessionHash = *hash;
      entry.createdAt = self->now();
      entry.needsUpload = checkpoint;
      try {
        // Written to disk before it is known in memory: if the write fails nothing is remembered,
        // and the recording's next event tries again.
        self->persist(entry);
      } catch (...) {
        return env.health("pending_write_failed");
      }
      found = state.pending.emplace(recording, entry).first;
      self->remember(recording);
      self->wakeTimer();
    }
    if (!checkpoint) return;
    // The flag reaches the disk before the upload is tried, so a process
    // that ends first still sends the recording at the next launch.
    if (!found->second.needsUpload) {
      // Changed on a copy, so memory still matches the disk if the write fails. The recording is
      // marked dirty below either way and can be sent by this process.
      auto flagged = found->second;
      flagged.needsUpload = true;
      try {
        self->persist(flagged);
        found->second = std::move(flagged);
      } catch (...) {
        env.health("pending_write_failed");
      }
    }
    state.dirty.insert(recording);
    // A recording waiting out a retry keeps its time; new checkpoints do not shorten it.
    if (!found->second.retryAt) state.nextAttempt[recording] = kDistantPast;
    self->startTimer();
    // Checkpoints close together share one pass: those at 0, 50 and 150 ms are all served by the
    // pass due at 200 ms.
    if (!state.soonDrainPending) {
      state.soonDrainPending = true;
      state.soonDrain = self->scheduler_.schedule(std::chrono::milliseconds(200), self->queue_, [weak] {
        if (auto self = weak.lock()) {
          self->state_->soonDrainPending = false;
          self->drainPass();
        }
      });
    }
  });
}

void CentralEvidenceUploader::resume() {
  std::weak_ptr<CentralEvidenceUploader> weak = weak_from_this();
  queue_.post([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->load();
    // `load` marks these itself when it reads the folder; the loop serves a `resume` that comes
    // after `changed` has already loaded them.
    for (const auto& [recording, entry] : self->state_->pending)
      if (entry.needsUpload) self->state_->dirty.insert(recording);
    self->startTimer();
    self->drainPass();
  });
}

void CentralEvidenceUploader::setSuspended(bool suspended) {
  std::weak_ptr<CentralEvidenceUploader> weak = weak_from_this();
  queue_.post([weak, suspended] {
    auto self = weak.lock();
    // Passes return at once while suspended, and dirty marks gather until one can run again.
    if (self && applySuspension(suspended, self->state_->suspended, self->state_->runningCancel)) self->drainPass();
  });
}

bool CentralEvidenceUploader::waitUntilIdle(std::chrono::milliseconds limit) {
  if (!waitUntilQueueIdle(queue_, [this] { return state_->running; }, limit)) return false;
  // A released history link is handed over on the upload queue, outside
  // any upload: idle includes that hand-over.
  uploadQueue_.drain();
  return true;
}

std::map<std::string, CentralEvidencePending> CentralEvidenceUploader::entries() {
  std::map<std::string, CentralEvidencePending> copy;
  queue_.sync([&] { copy = state_->pending; });
  return copy;
}

// `known_` mirrors the keys of `pending` under its own lock, so `changed` can ask from any thread
// without a turn on the queue.
bool CentralEvidenceUploader::knows(const std::string& recording) {
  std::lock_guard guard(knownLock_);
  return known_.count(recording) > 0;
}

void CentralEvidenceUploader::remember(const std::string& recording) {
  std::lock_guard guard(knownLock_);
  known_.insert(recording);
}

void CentralEvidenceUploader::forget(const std::string& recording) {
  std::lock_guard guard(knownLock_);
  known_.erase(recording);
}

// ---- The pending files

void CentralEvidenceUploader::load() {
  auto& state = *state_;
  if (state.loaded) return;
  // Set before anything is read, so the folder is tried once per instance even when it is refused
  // or cannot be listed.
  state.loaded = true;
  auto& env = *settings_.environment;
  // A folder reached through a link is not ours: nothing in it is read.
  if (platform::files::folderReachedWithoutLinks(settings_.directory)) return;
  std::error_code error;
  const auto listing = platform::files::listDirectory(settings_.directory, error);
  if (error) return;

  std::set<std::string> released;
  std::optional<double> verifiedAt;
  const auto token = env.session();
  if (auto transfer = env.ownershipTransfer(); transfer && token) {
    released = transfer->eligibleCaptures(ArchiveWire::sessionHash(*token), now());
    verifiedAt = transfer->verifiedAt;
  }
  for (const auto& item : listing) {
    const fs::path file = settings_.directory / item.name;
    if (file.extension() != ".json") continue;
    std::optional<CentralEvidencePending> entry;
    std::error_code readError;
    if (auto bytes = platform::files::readFile(file, readError, 1 << 20)) {
      try {
        entry = CentralEvidencePending::decode(*bytes);
      } catch (...) {
      }
    }
    // The name must repeat the recording inside, because `persist` and expiry build the path from
    // the recording.
    if (!entry || !isUUIDText(entry->recording) || item.name != entry->recording + ".json") {
      // Left as it is for whoever can still read it, and told at every launch.
      env.health("pending_unreadable");
      continue;
    }
    // A transfer reopens an entry parked over its account once: the entry stores the `verifiedAt`
    // it was reopened for, so the same transfer fails this test at the next launch. Zero attempts
    // make the entry count as fresh in `drainPass`.
    if (released.count(entry->sessionHash) && entry->ownershipTransferVerifiedAt != verifiedAt &&
        (entry->parkedReason == "owner_unverifiable" || entry->parkedReason == "authentication_required")) {
      entry->parkedReason.reset();
      entry->retryAt.reset();
      entry->authorizationHash.reset();
      entry->attempts = 0;
      entry->ownershipTransferVerifiedAt = verifiedAt;
      try {
        persist(*entry);
      } catch (...) {
        env.health("ownership_transfer_retry_persist_failed");
        continue;
      }
      env.health("ownership_transfer_retry_ready");
    }
    const auto& recording = entry->recording;
    state.pending[recording] = *entry;
    remember(recording);
    bool more = false;
    try {
      // Events may have been logged since the entry was last written, so the log is asked as well.
      // A read that fails counts as none and leaves `needsUpload` to decide.
      more = !settings_.store->page(recording, entry->through, 1).empty();
    } catch (...) {
    }
    if (entry->needsUpload || more) state.dirty.insert(recording);
    // The stored retry time carries a backoff across a restart.
    state.nextAttempt[recording] = entry->retryAt.value_or(kDistantPast);
  }
}

// Throws `std::system_error` when a step fails; the callers catch it and report a health word.
// Folder and file are limited to the owner (0700 and 0600).
void CentralEvidenceUploader::persist(const CentralEvidencePending& entry) {
  if (auto error = platform::files::createDirectoriesWithoutLinks(settings_.directory, 0700))
    throw std::system_error(error);
  const auto file = settings_.directory / (entry.recording + ".json");
  // A rewrite lost to a power loss leaves the previous entry: its cursor is
  // older, so what follows it is read and sent again, never skipped.
  if (auto error = platform::files::atomicWrite(file, entry.encoded(), 0600, platform::files::Durability::wholeFile))
    throw std::system_error(error);
  if (auto error = platform::files::setMode(file, 0600)) throw std::system_error(error);
}

// ---- Passes

void CentralEvidenceUploader::startTimer() {
  // Later calls change nothing. The first tick comes after 2 s, the following ones after
  // `pollInterval`.
  if (state_->timerStarted) return;
  state_->timerStarted = true;
  armTimer(std::chrono::seconds(2));
}

// A pass over no entry does nothing at all (nothing can expire, be released
// or be chosen), so while none is pending the poll is not armed and an idle
// helper is not woken for it; the first entry arms it again on the beat it
// would have kept.
void CentralEvidenceUploader::armTimer(platform::Duration delay) {
  std::weak_ptr<CentralEvidenceUploader> weak = weak_from_this();
  const platform::Duration due = scheduler_.clock().uptime() + delay;
  // Fires once, and each tick arms the next after its pass. `due` is the planned time rather than
  // the time the tick ran, so lateness is not carried into a parked beat.
  state_->timer = scheduler_.schedule(delay, queue_, [weak, due] {
    auto self = weak.lock();
    if (!self) return;
    self->drainPass();
    if (self->state_->pending.empty())
      self->state_->pollBeat.park(due, self->settings_.pollInterval);
    else
      self->armTimer(self->settings_.pollInterval);
  });
}

void CentralEvidenceUploader::wakeTimer() {
  if (const auto delay = state_->pollBeat.wake(scheduler_.clock().uptime(), settings_.pollInterval)) armTimer(*delay);
}

void CentralEvidenceUploader::release(const std::string& recording) {
  platform::spawnOn(platform::executorOf(uploadQueue_), releaseLink(settings_.environment, recording));
}

void CentralEvidenceUploader::drainPass() {
  auto& state = *state_;
  // Also holds off expiry during an upload, so the entry being sent cannot be removed before
  // `handle` stores its outcome.
  if (state.running || state.suspended) return;
  const auto at = now();
  auto& env = *settings_.environment;

  for (auto it = state.pending.begin(); it != state.pending.end();) {
    if (at - it->second.createdAt <= kRetention) {
      ++it;
      continue;
    }
    // Copied, as erasing the entry destroys the key it comes from.
    const auto recording = it->first;
    if (state.dirty.count(recording)) env.health("upload_expired_incomplete");
    platform::files::removeItem(settings_.directory / (recording + ".json"));
    forget(recording);
    it = state.pending.erase(it);
    state.dirty.erase(recording);
    state.nextAttempt.erase(recording);
    release(recording);
  }

  const auto token = env.session();
  if (!token) {
    // Signed out, nothing can be sent: the history links are given up, while entries and dirty
    // marks wait for a session.
    for (const auto& [recording, entry] : state.pending) release(recording);
    return;
  }
  const auto current = ArchiveWire::sessionHash(*token);

  std::vector<const CentralEvidencePending*> candidates;
  for (const auto& recording : state.dirty) {
    auto found = state.pending.find(recording);
    if (found == state.pending.end()) continue;
    const auto& entry = found->second;
    // A park over the account ends when the current session's hash differs from the one last
    // tried. Another reason keeps the entry out of passes until retention removes it.
    if (entry.parkedReason) {
      const bool accountBound =
          entry.parkedReason == "owner_unverifiable" || entry.parkedReason == "authentication_required";
      if (!accountBound || entry.authorizationHash == current) continue;
    }
    auto next = state.nextAttempt.find(recording);
    if (next != state.nextAttempt.end() && next->second > at) continue;
    candidates.push_back(&entry);
  }
  if (candidates.empty()) return;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](auto* a, auto* b) { return a->createdAt < b->createdAt; });
  const CentralEvidencePending* fresh = nullptr;
  // Finds the newest entry never tried. Say A was made at 10:00 with 2 attempts, B at 10:05 and C
  // at 10:10 with none: a pass preferring fresh takes C, the next takes the oldest, A. Alternating
  // keeps new recordings from waiting behind a failing backlog, and the backlog from starving.
  for (auto* entry : candidates)
    if (entry->attempts.value_or(0) == 0 && (!fresh || entry->createdAt >= fresh->createdAt)) fresh = entry;
  const CentralEvidencePending* chosen = state.preferFresh && fresh ? fresh : candidates.front();
  state.preferFresh = !state.preferFresh;

  auto copy = *chosen;
  copy.authorizationHash = current;
  copy.parkedReason.reset();
  const auto recording = copy.recording;
  state.nextAttempt[recording] = at + settings_.retryInterval;
  state.running = true;
  // Cleared before the upload starts, so a mark found afterwards stands for work that came during
  // it.
  state.dirty.erase(recording);

  platform::CancellationSource cancel;
  state.runningCancel = cancel;
  std::weak_ptr<CentralEvidenceUploader> weak = weak_from_this();
  UploadJob job{settings_.environment, settings_.store, copy, *token, cancel.token(),
                [weak, recording] {
                  if (auto self = weak.lock())
                    self->queue_.post([weak, recording] {
                      if (auto self = weak.lock()) self->state_->dirty.insert(recording);
                    });
                }};
  auto finish = [weak, recording, copy](std::optional<CentralEvidencePending> entry, std::exception_ptr error) {
    auto result = std::make_shared<Result>(Result{std::move(entry), error});
    if (auto self = weak.lock())
      self->queue_.post([weak, recording, copy, result] {
        if (auto self = weak.lock()) self->handle(recording, copy, result);
      });
  };
  platform::spawnOn(platform::executorOf(uploadQueue_), runUpload(std::move(job), std::move(finish)));
}

void CentralEvidenceUploader::handle(const std::string& recording, const CentralEvidencePending& copy,
                                     std::shared_ptr<Result> result) {
  auto& state = *state_;
  auto& env = *settings_.environment;
  state.running = false;
  state.runningCancel.reset();

  if (result->entry) {
    auto entry = *result->entry;
    // The entry descends from the copy taken when the upload began, so checkpoints that arrived
    // since show only in `dirty`.
    entry.needsUpload = state.dirty.count(recording) > 0;
    entry.parkedReason.reset();
    entry.retryAt.reset();
    entry.attempts = 0;
    state.nextAttempt[recording] = kDistantPast;
    try {
      persist(entry);
    } catch (...) {
      // The receipt could not be stored, so memory keeps the old cursor like the disk, and the
      // batch is due again.
      state.dirty.insert(recording);
      env.health("receipt_write_failed");
      return;
    }
    state.pending[recording] = entry;
    reportQueue("acknowledged", entry);
    return;
  }

  state.dirty.insert(recording);
  auto found = state.pending.find(recording);
  auto entry = found != state.pending.end() ? found->second : copy;
  entry.parkedReason.reset();
  entry.retryAt.reset();
  entry.authorizationHash = copy.authorizationHash;
  entry.needsUpload = true;
  const int64_t attempts = entry.attempts.value_or(0) + 1;
  entry.attempts = std::min(attempts, kMaximumAttempts);

  bool cancelled = false;
  std::optional<std::string> parking;
  double requested = 0;
  try {
    std::rethrow_exception(result->error);
  } catch (const platform::CancellationError&) {
    cancelled = true;
  } catch (const EvidenceUploadFailure& failure) {
    parking = failure.parkingReason();
    if (failure.kind() == EvidenceUploadFailure::Kind::retryAfter) requested = failure.retryAfterSeconds();
  } catch (...) {
  }
  if (parking) {
    entry.parkedReason = parking;
    env.health("upload_parked_" + *parking);
  } else if (!cancelled) {
    // The wait doubles from 30 s: attempts 1, 2 and 3 give 30, 60 and 120 s, and attempt 8 gives
    // 3840, cut to 3600. Jitter comes after the cut, so the longest wait is 4320 s unless the
    // service asked for more.
    const auto exponent = std::min<int64_t>(attempts, 8) - 1;
    const double base = std::min(30.0 * std::pow(2.0, static_cast<double>(exponent)), 3600.0) * jitterFactor();
    const double delay = std::max(base, requested);
    entry.retryAt = now() + std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(delay));
    env.health("upload_retry_pending");
  }
  // A parked or cancelled entry has no retry time and is due at once; the parking test in
  // `drainPass` is what holds the parked one back.
  state.nextAttempt[recording] = entry.retryAt.value_or(kDistantPast);
  try {
    persist(entry);
  } catch (...) {
    env.health("pending_write_failed");
  }
  // Kept even if the write failed, so this process still honours the delay or the park.
  state.pending[recording] = entry;
  reportQueue(entry.parkedReason.value_or("retry_pending"), entry);
}

void CentralEvidenceUploader::reportQueue(const std::string& outcome, const CentralEvidencePending& entry) {
  const auto& state = *state_;
  const auto at = now();
  int64_t parked = 0;
  for (const auto& [recording, item] : state.pending)
    if (item.parkedReason) ++parked;
  std::optional<platform::WallTime> oldest;
  // Parked entries are left out of the oldest age, yet a dirty one still counts in `queuePending`:
  // three dirty recordings, one of them parked, report 3 pending and 1 parked.
  for (const auto& recording : state.dirty) {
    auto found = state.pending.find(recording);
    if (found == state.pending.end() || found->second.parkedReason) continue;
    if (!oldest || found->second.createdAt < *oldest) oldest = found->second.createdAt;
  }
  settings_.environment->queueHealth({
      {"uploadOutcome", outcome},
      {"queuePending", std::to_string(state.dirty.size())},
      {"queueParked", std::to_string(parked)},
      {"queueOldestMs", std::to_string(oldest ? ageMilliseconds(*oldest, at) : 0)},
      {"uploadAgeMs", std::to_string(ageMilliseconds(entry.createdAt, at))},
      {"uploadAttempts", std::to_string(entry.attempts.value_or(0))},
      {"uploadCursor", std::to_string(entry.through)},
  });
}

}  // namespace rz
