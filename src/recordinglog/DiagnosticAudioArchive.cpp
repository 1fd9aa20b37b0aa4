/*
 * Spools captured PCM as encrypted records and hands finished captures, one at a time, to the
 * environment for upload as WAV files. A capture's append and finish run under its own lock and
 * post batches to the serial queue, which seals and writes them beside a JSON sidecar. Ending a
 * capture marks that sidecar complete and drains the spool. A drain picks a due sidecar, and a
 * coroutine on the second queue rebuilds the WAV, uploads it, deletes the files and posts back for
 * the next. Archive state belongs to the serial queue, and the folder's lock must be held before
 * spool files change.
 */
#include "recordinglog/DiagnosticAudioArchive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/RotatingHistoryFiles.h"
#include "platform/cancellation.h"
#include "platform/coro.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/folder_walk.h"
#include "platform/random.h"
#include "platform/sha256_stream.h"
#include "recordinglog/ArchiveWire.h"
#include "recordinglog/CentralEvidenceEnvironment.h"
#include "recordinglog/ParkedPoll.h"
#include "recordinglog/UploadSuspension.h"
#include "services/InternetDateTime.h"

namespace rz {
namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;


// The lambda takes an unsigned char because tolower is undefined for the negative values a plain
// char can hold.
std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Lowest byte first, with bits above the given width dropped: 540 in 4 bytes gives 1c 02 00 00.
void putLittleEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Loops because write may take only part of the bytes. An interrupted call is tried again; a
// result of zero counts as failure, so the loop cannot spin without progress. On false, part of
// the bytes may already be in the file.
bool writeAll(int handle, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto wrote = ::write(handle, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

// ---- Sidecar

std::string DiagnosticAudioMetadata::encoded() const {
  return json{{"recording", recording},
              {"file", file},
              {"captureSession", captureSession},
              {"started", InternetDateTime::referenceDateSeconds(started)},
              {"sampleRate", sampleRate},
              {"bytes", bytes},
              {"complete", complete},
              {"failed", failed}}
      .dump();
}

// Throws on text that is not JSON, on a missing member and on one of the wrong type, so a caller
// never gets a half-filled sidecar. Unknown members are ignored.
DiagnosticAudioMetadata DiagnosticAudioMetadata::decode(std::string_view text) {
  const auto object = json::parse(text.begin(), text.end());
  if (!object.is_object()) throw std::invalid_argument("a sidecar is a JSON object");
  auto member = [&](const char* key, bool (json::*is)() const) -> const json& {
    if (!object.contains(key) || !(object.at(key).*is)()) throw std::invalid_argument(key);
    return object.at(key);
  };
  DiagnosticAudioMetadata metadata;
  metadata.recording = member("recording", &json::is_string).get<std::string>();
  metadata.file = member("file", &json::is_string).get<std::string>();
  metadata.captureSession = member("captureSession", &json::is_string).get<std::string>();
  metadata.started = InternetDateTime::fromReferenceDateSeconds(member("started", &json::is_number).get<double>());
  // Integer members must be written as integers: 16000 passes, 16000.0 is refused. The start date
  // may be either, since it is read as a double.
  metadata.sampleRate = member("sampleRate", &json::is_number_integer).get<int64_t>();
  metadata.bytes = member("bytes", &json::is_number_integer).get<int64_t>();
  metadata.complete = member("complete", &json::is_boolean).get<bool>();
  metadata.failed = member("failed", &json::is_boolean).get<bool>();
  return metadata;
}

// ---- Archive

struct DiagnosticAudioArchive::State {
  // Held as long as the archive lives; it is what makes this process the only one to write, send
  // or delete here.
  std::optional<platform::files::FileLock> lease;
  bool prepared = false;
  // Keyed by sidecar file name and kept in memory only, so after a restart each waiting capture is
  // due at once.
  std::map<std::string, platform::WallTime> nextAttempt;
  // True from the moment a drain starts an upload until uploadEnded runs on the queue; it keeps
  // uploads to one at a time.
  bool uploading = false;
  bool suspended = false;
  bool timerStarted = false;
  // The last drain listed the spool and found no sidecar: nothing a later
  // drain could expire or send until a capture of this process saves one.
  bool spoolEmpty = false;
  // While the timer waits for a sidecar.
  ParkedPoll pollBeat;
  platform::TimerHandle timer;
  // Set while an upload runs, so that a suspension or the destructor can cancel it.
  std::optional<platform::CancellationSource> uploadCancel;
};

std::shared_ptr<DiagnosticAudioArchive> DiagnosticAudioArchive::make(
    fs::path directory, std::shared_ptr<DiagnosticAudioEnvironment> environment, platform::Scheduler& scheduler) {
  return std::shared_ptr<DiagnosticAudioArchive>(
      new DiagnosticAudioArchive(std::move(directory), std::move(environment), scheduler));
}

DiagnosticAudioArchive::DiagnosticAudioArchive(fs::path directory, std::shared_ptr<DiagnosticAudioEnvironment> environment,
                                               platform::Scheduler& scheduler)
    : directory_(std::move(directory)),
      environment_(std::move(environment)),
      scheduler_(scheduler),
      queue_("com.rirerezudu-app.diagnostic-audio", platform::QualityOfService::utility),
      uploadQueue_("com.rirerezudu-app.diagnostic-audio.upload", platform::QualityOfService::utility),
      state_(std::make_unique<State>()) {}

platform::WallTime DiagnosticAudioArchive::now() const { return scheduler_.clock().wallNow(); }

// The upload task owns copies of what it needs and may end after this; its callback holds a weak
// pointer and then does nothing.
DiagnosticAudioArchive::~DiagnosticAudioArchive() {
  state_->timer.cancel();
  if (state_->uploadCancel) state_->uploadCancel->cancel();
}

// Returns null for a recording that is not a UUID or when there is no token, so the caller must be
// ready to go without a capture. Nothing touches the disk until the first chunk is written.
std::shared_ptr<DiagnosticAudioArchive::Capture> DiagnosticAudioArchive::begin(const std::string& recording,
                                                                              int64_t sampleRate) {
  if (!isUUIDText(recording)) return nullptr;
  const auto token = environment_->token();
  if (!token) return nullptr;
  DiagnosticAudioMetadata metadata;
  metadata.recording = recording;
  metadata.file = lowerCased(platform::makeUUID());
  // The sidecar keeps a hash of the session, not the token; the upload compares it with the token
  // of its own time.
  metadata.captureSession = ArchiveWire::sessionHash(*token);
  metadata.started = now();
  metadata.sampleRate = sampleRate;
  return std::shared_ptr<Capture>(new Capture(shared_from_this(), std::move(metadata)));
}

// Does its work once and throws if the spool cannot be used. The flag is set first, so a folder or
// lock that could not be had stays refused for this object's life: later calls find no lease and
// throw without trying again.
void DiagnosticAudioArchive::prepare() {
  auto& state = *state_;
  if (state.prepared) {
    if (state.lease && state.lease->held()) return;
    throw DiagnosticAudioFailure();
  }
  state.prepared = true;
  // Never made behind a link: the spool holds evidence of the user's voice.
  if (platform::files::createDirectoriesWithoutLinks(directory_, 0700)) throw DiagnosticAudioFailure();
  // Tries once instead of waiting, because a wait for another process would block the serial queue
  // and the captures behind it.
  platform::files::FileLock lock(directory_ / "writer.lock", platform::files::FileLock::Wait::tryOnce, 0600);
  if (!lock.held()) throw DiagnosticAudioFailure();
  state.lease.emplace(std::move(lock));
  std::error_code error;
  // WAV files left by an interrupted upload hold unencrypted audio, so they go before anything
  // else happens. The lock is already held, so none of them can belong to a running upload. Only
  // names with a UUID before the suffix are touched.
  for (const auto& entry : platform::files::listDirectory(directory_, error)) {
    const std::string suffix = ".upload.wav";
    if (entry.name.size() > suffix.size() && entry.name.ends_with(suffix) &&
        isUUIDText(entry.name.substr(0, entry.name.size() - suffix.size()))) {
      if (platform::files::removeItem(directory_ / entry.name)) throw DiagnosticAudioFailure();
    }
  }
  if (error) throw DiagnosticAudioFailure();
}

// Runs on the queue and throws if the spool or the write fails. It also restarts a parked timer,
// since there is now a sidecar for a later drain to find.
void DiagnosticAudioArchive::save(const DiagnosticAudioMetadata& metadata) {
  prepare();
  wakeTimer();
  const auto file = directory_ / (metadata.file + ".json");
  // A rewrite lost to a power loss leaves the previous sidecar: the capture
  // reads as unfinished and waits out its retention, as after a crash.
  if (platform::files::atomicWrite(file, metadata.encoded(), 0600, platform::files::Durability::wholeFile))
    throw DiagnosticAudioFailure();
  if (platform::files::setMode(file, 0600)) throw DiagnosticAudioFailure();
}

void DiagnosticAudioArchive::resume() {
  std::weak_ptr<DiagnosticAudioArchive> weak = weak_from_this();
  queue_.post([weak] {
    auto self = weak.lock();
    if (!self) return;
    try {
      self->prepare();
    } catch (...) {
      return self->environment_->health("audio_spool_unavailable");
    }
    // A second resume must not start a second chain of timers, as each firing arms the next.
    if (self->state_->timerStarted) return;
    self->state_->timerStarted = true;
    self->armTimer(std::chrono::seconds(2));
  });
}

// Only this process writes in a spool whose lock it holds, so once a drain
// finds no sidecar the timer waits for the next one saved instead of waking
// an idle helper every 30 s to list an empty folder; it comes back on the
// beat it would have kept.
void DiagnosticAudioArchive::armTimer(platform::Duration delay) {
  std::weak_ptr<DiagnosticAudioArchive> weak = weak_from_this();
  // The moment this beat is due, taken before scheduling and handed to the parked poll, so a late
  // firing or a long drain does not shift the beat.
  const platform::Duration due = scheduler_.clock().uptime() + delay;
  state_->timer = scheduler_.schedule(delay, queue_, [weak, due] {
    auto self = weak.lock();
    if (!self) return;
    self->drain();
    if (self->state_->spoolEmpty)
      self->state_->pollBeat.park(due, kPollInterval);
    else
      self->armTimer(kPollInterval);
  });
}

void DiagnosticAudioArchive::wakeTimer() {
  if (const auto delay = state_->pollBeat.wake(scheduler_.clock().uptime(), kPollInterval)) armTimer(*delay);
}

void DiagnosticAudioArchive::setSuspended(bool suspended) {
  std::weak_ptr<DiagnosticAudioArchive> weak = weak_from_this();
  queue_.post([weak, suspended] {
    auto self = weak.lock();
    if (self && applySuspension(suspended, self->state_->suspended, self->state_->uploadCancel)) self->drain();
  });
}

bool DiagnosticAudioArchive::waitUntilIdle(std::chrono::milliseconds limit) {
  return waitUntilQueueIdle(queue_, [this] { return state_->uploading; }, limit);
}

// ---- Capture

DiagnosticAudioArchive::Capture::Capture(std::shared_ptr<DiagnosticAudioArchive> owner, DiagnosticAudioMetadata metadata)
    : owner_(std::move(owner)), metadata_(std::move(metadata)) {}

// Cheap for the calling thread: it copies the chunk into the batch and leaves sealing and writing
// to the queue. Chunks after the close are dropped silently.
void DiagnosticAudioArchive::Capture::append(std::string_view pcm) {
  if (pcm.empty()) return;
  std::lock_guard guard(lock_);
  if (closed_) return;
  const auto n = static_cast<int64_t>(pcm.size());
  // Waiting bytes are those accepted but not yet settled by write, including the batch still
  // filling. Reaching the limit exactly is allowed; one byte more ends the capture, so a stalled
  // disk cannot grow memory without bound.
  if (pcm.size() > kMaximumChunkBytes || pendingBytes_ + n > kMaximumWaitingBytes) {
    closed_ = true;
    submitBatchLocked();  // what was accepted before is still written
    batch_.release();
    owner_->queue_.post([self = shared_from_this()] { self->overflow(); });
    return;
  }
  pendingBytes_ += n;
  batch_.append({reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()});
  // The first chunk goes out alone, so the sidecar and audio file exist early; later chunks gather
  // until the batch reaches its size.
  if (!submitted_ || static_cast<int64_t>(batch_.filling().byteCount()) >= kWriteBatchBytes) submitBatchLocked();
}

// Closing under the lock makes a second finish, or one after an overflow, do nothing. The last
// batch is posted before the end, and the serial queue keeps that order, so the file is closed
// only after its last write.
void DiagnosticAudioArchive::Capture::finish(bool failed) {
  std::lock_guard guard(lock_);
  if (closed_) return;
  closed_ = true;
  submitBatchLocked();
  batch_.release();
  owner_->queue_.post([self = shared_from_this(), failed] { self->end(failed); });
}

// The caller holds lock_. Posting inside it keeps batches in the order their chunks were accepted,
// which the record numbers rely on. The job owns the capture, keeping it alive until the batch is
// written.
void DiagnosticAudioArchive::Capture::submitBatchLocked() {
  if (batch_.filling().empty()) return;
  submitted_ = true;
  owner_->queue_.post(
      [self = shared_from_this(), chunks = batch_.take()]() mutable { self->write(std::move(chunks)); });
}

// One record per chunk, as ever; a batch's records reach the file in one
// write, sealed with one key set-up and one draw of nonces into a buffer the
// capture keeps between batches. A chunk that fails drops itself and every
// later one.
void DiagnosticAudioArchive::Capture::write(ChunkBatch chunks) {
  const auto total = static_cast<int64_t>(chunks.byteCount());
  // Must run on each way out of write: without it the waiting count would never fall and a healthy
  // capture would overflow. The buffers go back for reuse only while the capture is open.
  auto settle = [&] {
    std::lock_guard guard(lock_);
    pendingBytes_ -= total;
    if (!closed_) batch_.giveBack(std::move(chunks));
  };
  if (metadata_.failed) return settle();
  std::string& records = records_;
  records.clear();
  int64_t sealed = 0;
  bool failed = false;
  try {
    records.reserve(static_cast<std::size_t>(total) +
                    chunks.count() * (4 + platform::kAESGCMNonceBytes + platform::kAESGCMTagBytes));
    std::optional<platform::AESGCMSealer> sealer;
    for (std::size_t i = 0; i < chunks.count(); ++i) {
      const auto bytes = chunks[i];
      const std::string_view chunk(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      const auto n = static_cast<int64_t>(chunk.size());
      // Counts the chunks sealed earlier in this batch too, as metadata_.bytes moves only after
      // the write succeeds.
      if (metadata_.bytes + sealed + n > kMaximumCaptureBytes) throw DiagnosticAudioFailure();
      if (handle_ < 0) {
        // The sidecar is saved before the audio file is made, since a drain finds audio only
        // through its sidecar; the other order could leave a file that never expires after a
        // crash.
        owner_->save(metadata_);
        const auto path = owner_->directory_ / (metadata_.file + ".encrypted");
        handle_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
        if (handle_ < 0) throw DiagnosticAudioFailure();
      }
      if (!secret_) secret_ = owner_->environment_->key();
      if (!sealer) sealer.emplace(*secret_, chunks.count());
      const std::size_t mark = records.size();
      // The length covers nonce, ciphertext and tag but not itself: a 3200-byte chunk gives 3200 +
      // 12 + 16 = 3228, and takes 3232 bytes in the file.
      putLittleEndian(records, chunk.size() + platform::kAESGCMNonceBytes + platform::kAESGCMTagBytes, 4);
      try {
        // File name and record number are authenticated with the chunk, so a record moved,
        // repeated or taken from another capture fails to open. makeWAV rebuilds the same text,
        // counting from 0.
        sealer->sealAppending(records, chunk, metadata_.file + ":" + std::to_string(chunks_));
      } catch (...) {
        records.resize(mark);  // no length without its box
        throw;
      }
      ++chunks_;
      sealed += n;
    }
  } catch (...) {
    failed = true;
  }
  // Chunks sealed before a failing one are still written, so a failure costs only the audio from
  // that chunk on.
  if (!records.empty()) {
    if (writeAll(handle_, records)) {
      // Two counts move together: plain PCM bytes, which the WAV header needs, and encrypted file
      // bytes, which a later cut back needs.
      metadata_.bytes += sealed;
      fileBytes_ += static_cast<int64_t>(records.size());
    } else {
      // A write cut short (a full disk) leaves part of the batch behind its
      // last whole record: cut back to the records the sidecar counts, so
      // the capture stays readable and is still uploaded, marked
      // incomplete, once a WAV of it can be made.
      (void)::ftruncate(handle_, static_cast<off_t>(fileBytes_));
      failed = true;
    }
  }
  if (failed) {
    metadata_.failed = true;
    owner_->environment_->health("audio_capture_gap");
  }
  settle();
}

void DiagnosticAudioArchive::Capture::closeHandle() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
  // Swapping with an empty string gives the memory back, where clear would keep the capacity.
  std::string().swap(records_);
}

// Runs after the batches accepted before the limit was hit. The capture is saved as failed but
// complete, so a drain can still send what was kept.
void DiagnosticAudioArchive::Capture::overflow() {
  metadata_.failed = true;
  metadata_.complete = true;
  closeHandle();
  try {
    owner_->save(metadata_);
  } catch (...) {
  }
  owner_->environment_->health("audio_capture_gap");
  owner_->drain();
}

void DiagnosticAudioArchive::Capture::end(bool failed) {
  std::string().swap(records_);  // nothing is written after the end
  if (handle_ >= 0) {
    // Audio is synced before the sidecar says complete, so a complete sidecar does not run ahead
    // of its data. If the sync or close fails, the saved sidecar stays incomplete and the capture
    // waits out its retention.
    const bool synced = ::fsync(handle_) == 0;
    const bool closed = ::close(handle_) == 0;
    handle_ = -1;
    if (!synced || !closed) return owner_->environment_->health("audio_finalize_failed");
  }
  metadata_.failed = failed || metadata_.failed;
  metadata_.complete = true;
  try {
    owner_->save(metadata_);
  } catch (...) {
    return owner_->environment_->health("audio_finalize_failed");
  }
  owner_->drain();
}

// ---- WAV

std::string DiagnosticAudioArchive::wavHeader(int64_t sampleRate, int64_t bytes) {
  std::string header = "RIFF";
  putLittleEndian(header, static_cast<uint64_t>(bytes + 36), 4);
  header += "WAVEfmt ";
  putLittleEndian(header, 16, 4);
  putLittleEndian(header, 1, 2);
  putLittleEndian(header, 1, 2);
  putLittleEndian(header, static_cast<uint64_t>(sampleRate), 4);
  putLittleEndian(header, static_cast<uint64_t>(sampleRate * 2), 4);
  putLittleEndian(header, 2, 2);
  putLittleEndian(header, 16, 2);
  header += "data";
  putLittleEndian(header, static_cast<uint64_t>(bytes), 4);
  return header;
}

// Decrypts the records into a new WAV and returns the SHA-256 of the whole file, header included,
// in hex. Throws on damage, cancellation or a failed write, and may then leave a partial WAV for
// the caller to remove.
std::string DiagnosticAudioArchive::makeWAV(const fs::path& chunkFile, const DiagnosticAudioMetadata& metadata,
                                            const fs::path& wav, const std::array<uint8_t, 32>& key,
                                            const std::function<bool()>& cancelled) {
  // Sidecars this archive writes always fit the header's 32-bit fields.
  if (metadata.bytes < 0 || metadata.bytes > kMaximumCaptureBytes || metadata.sampleRate <= 0 ||
      metadata.sampleRate > 0x7fffffff)
    throw DiagnosticAudioFailure();
  std::ifstream in(chunkFile, std::ios::binary);
  if (!in) throw DiagnosticAudioFailure();
  const std::string header = wavHeader(metadata.sampleRate, metadata.bytes);
  platform::files::removeItem(wav);
  // O_EXCL insists on a new file, so the old one is removed just above; together with O_NOFOLLOW,
  // plain audio is never written through a link.
  const int out = ::open(wav.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) throw DiagnosticAudioFailure();
  struct Closer {
    int handle;
    ~Closer() { ::close(handle); }
  } closer{out};
  // A capture may be close to 94 MB: the WAV goes to storage record by
  // record while it is hashed, and only one record is ever in memory.
  platform::SHA256Stream digest;
  if (!writeAll(out, header)) throw DiagnosticAudioFailure();
  digest.update(header);
  int64_t total = 0;
  // One cipher set-up and one box and plaintext buffer for the capture's
  // few hundred records.
  platform::AESGCMOpener opener(key);
  std::string box;
  std::string plaintext;
  std::string associated;
  for (int64_t index = 0;; ++index) {
    char prefix[4];
    in.read(prefix, 4);
    // No bytes at a record boundary is the normal end; one to three mean a record cut short.
    if (in.gcount() == 0) break;
    if (in.gcount() < 4) throw DiagnosticAudioFailure();
    if (cancelled && cancelled()) throw platform::CancellationError();
    uint32_t length = 0;
    // Rebuilds the little-endian length from its top byte down: 1c 02 00 00 gives 0x21c, or 540, a
    // box with 512 bytes of audio.
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<uint8_t>(prefix[i]);
    // 28 is a 12-byte nonce plus a 16-byte tag, the box of an empty chunk. The upper bound is
    // checked before resizing, so a damaged length cannot ask for gigabytes.
    if (length < 28 || length > kMaximumBoxBytes) throw DiagnosticAudioFailure();
    box.resize(length);
    in.read(box.data(), length);
    if (static_cast<uint32_t>(in.gcount()) != length) throw DiagnosticAudioFailure();
    associated.assign(metadata.file).append(":").append(std::to_string(index));
    plaintext.clear();
    opener.openAppending(plaintext, box, associated);
    total += static_cast<int64_t>(plaintext.size());
    if (total > metadata.bytes) throw DiagnosticAudioFailure();
    if (!writeAll(out, plaintext)) throw DiagnosticAudioFailure();
    digest.update(plaintext);
  }
  // Each record proves only itself, so a file that lost whole records at its end is caught here.
  // The header has already promised this many bytes.
  if (total != metadata.bytes) throw DiagnosticAudioFailure();
  // The upload reads the body back from storage.
  if (::fsync(out) != 0) throw DiagnosticAudioFailure();
  return platform::lowerHex(digest.finish());
}

// ---- Drain and upload

namespace {

// Everything the upload needs, copied, so the coroutine touches no archive state from its own
// queue.
struct AudioJob {
  std::shared_ptr<DiagnosticAudioEnvironment> environment;
  DiagnosticAudioMetadata metadata;
  std::string token;
  fs::path chunkFile, sidecar, wav;
  platform::CancellationToken cancel;
};

// Takes the job by value so that it lives in the coroutine's frame across the waits. Each path
// must reach ended, or the archive would count an upload in flight for good.
platform::Task<void> uploadCapture(AudioJob job, std::function<void()> ended) {
  auto& env = *job.environment;
  // Asked again after each long step, because the user may sign out or change account meanwhile.
  auto sameToken = [&] { return env.token() == job.token; };
  bool retry = false;
  try {
    bool go = true;
    // A capture made under another session needs leave from the service first. A refusal keeps the
    // files and reports no retry; the delay set by the drain still applies.
    if (ArchiveWire::sessionHash(job.token) != job.metadata.captureSession)
      go = co_await env.authorize(job.metadata.captureSession, job.token, job.cancel);
    if (go && sameToken() && !job.cancel.isCancelled()) {
      std::optional<std::string> digest;
      try {
        digest = DiagnosticAudioArchive::makeWAV(job.chunkFile, job.metadata, job.wav, env.key(),
                                                 [cancel = job.cancel] { return cancel.isCancelled(); });
      } catch (...) {
        retry = true;
      }
      if (digest && sameToken() && !job.cancel.isCancelled()) {
        const bool accepted = co_await env.upload(job.wav, job.metadata, *digest, job.token, job.cancel);
        if (!accepted || !sameToken()) {
          // The audio file goes first: a sidecar left alone is still found and expires, while
          // audio without a sidecar would be missed by each drain.
          retry = true;
        } else if (platform::files::removeItem(job.chunkFile) || platform::files::removeItem(job.sidecar)) {
          retry = true;
        } else {
          env.health("audio_uploaded");
        }
      }
    }
  } catch (...) {
    retry = true;
  }
  if (retry) env.health("audio_retry_pending");
  // The WAV is unencrypted, so it is removed on success and failure alike; a retry builds it
  // again.
  platform::files::removeItem(job.wav);
  ended();
}

}  // namespace

// Runs on the queue. One pass expires old captures and starts at most one upload; uploadEnded
// calls it again, so a backlog is worked off without waiting for the timer.
void DiagnosticAudioArchive::drain() {
  auto& state = *state_;
  state.spoolEmpty = false;
  if (state.uploading || state.suspended) return;
  // Only the spool's owner uploads or deletes its captures: another process
  // on the same folder would send and remove them a second time.
  try {
    prepare();
  } catch (...) {
    return;
  }
  std::error_code error;
  auto listing = platform::files::listDirectory(directory_, error);
  if (error) return;
  // A name never tried counts as due since the earliest time, so fresh captures sort ahead of
  // those waiting after an attempt.
  auto due = [&](const std::string& name) {
    auto found = state.nextAttempt.find(name);
    return found == state.nextAttempt.end() ? platform::WallTime::min() : found->second;
  };
  auto sidecars = std::count_if(listing.begin(), listing.end(),
                                [](const auto& entry) { return fs::path(entry.name).extension() == ".json"; });
  std::stable_sort(listing.begin(), listing.end(),
                   [&](const auto& a, const auto& b) { return due(a.name) < due(b.name); });
  const auto at = now();
  for (const auto& entry : listing) {
    const fs::path sidecar = directory_ / entry.name;
    if (sidecar.extension() != ".json") continue;
    if (due(entry.name) > at) continue;
    const std::string stem = sidecar.stem().string();
    std::optional<DiagnosticAudioMetadata> metadata;
    std::error_code readError;
    if (auto bytes = platform::files::readFile(sidecar, readError, 1 << 16)) {
      try {
        metadata = DiagnosticAudioMetadata::decode(*bytes);
      } catch (...) {
      }
    }
    // The sidecar must name its own file with a UUID, because that name builds the paths deleted
    // and uploaded below.
    if (!metadata || !isUUIDText(metadata->file) || entry.name != metadata->file + ".json") {
      // A damaged sidecar ages out by its file's date, with the audio beside
      // it, so nothing outlives the seven-day promise.
      if (isUUIDText(stem) && entry.modified && at - *entry.modified > kRetention) {
        platform::files::removeItem(directory_ / (stem + ".encrypted"));
        platform::files::removeItem(sidecar);
        environment_->health("audio_expired");
        --sidecars;
      }
      continue;
    }
    if (at - metadata->started > kRetention) {
      platform::files::removeItem(directory_ / (metadata->file + ".encrypted"));
      platform::files::removeItem(sidecar);
      environment_->health("audio_expired");
      --sidecars;
      continue;
    }
    const auto token = environment_->token();
    // Goes on instead of returning, so old captures further down the list still expire while
    // signed out.
    if (!token) continue;
    if (!metadata->complete || metadata->bytes <= 0) continue;

    // Set before the attempt, so if it fails the drain that follows moves on to the next capture
    // instead of repeating this one.
    state.nextAttempt[entry.name] = at + kRetryDelay;
    state.uploading = true;
    platform::CancellationSource cancel;
    state.uploadCancel = cancel;
    AudioJob job{environment_,
                 *metadata,
                 *token,
                 directory_ / (metadata->file + ".encrypted"),
                 sidecar,
                 directory_ / (metadata->file + ".upload.wav"),
                 cancel.token()};
    std::weak_ptr<DiagnosticAudioArchive> weak = weak_from_this();
    platform::spawnOn(platform::executorOf(uploadQueue_), uploadCapture(std::move(job), [weak] {
                        // The callback runs on the upload queue, so it hops to the serial queue
                        // before touching state. Weak pointers keep a slow upload from holding the
                        // archive alive.
                        if (auto self = weak.lock()) self->queue_.post([weak] {
                            if (auto self = weak.lock()) self->uploadEnded();
                          });
                      }));
    return;
  }
  // Reached only when no upload was started. Captures that wait, are unfinished or are damaged
  // still count, so with two sidecars of which one expired the timer keeps running.
  state.spoolEmpty = sidecars == 0;
}

void DiagnosticAudioArchive::uploadEnded() {
  // Cleared before draining, since a drain returns at once while this is set.
  state_->uploading = false;
  state_->uploadCancel.reset();
  drain();
}

}  // namespace rz
