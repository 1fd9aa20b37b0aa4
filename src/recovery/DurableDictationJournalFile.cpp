/*
 * Keeps a dictation on storage as a file of encrypted records, and reads such files back after an
 * interruption. A new journal is filled under a staging name, locked and renamed; later records
 * are sealed with the journal's id and their index, then flushed one by one. Posted appends,
 * deletions and scans share one serial queue, while a lock guards the handle, the sequence and the
 * deleted flag against direct calls. Reading takes the file lock, checks the header and age,
 * replays records up to the first bad one, and hands the lock to the restored journal. Expiry
 * timers remove files at their age limit.
 */
#include "recovery/DurableDictationJournalFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/folder_walk.h"
#include "platform/random.h"
#include "platform/serial_queue.h"
#include "platform/text.h"
#include "recordinglog/LocalRecordingLog.h"

namespace rz {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

using Kind = JournalError::Kind;

[[noreturn]] void fail(Kind kind) { throw JournalError(kind); }

// Reads `errno`, so it has to be called straight after the failing system call.
[[noreturn]] void failSystem(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void writeEvery(platform::FileSystem& files, int fd, std::string_view bytes) {
  if (const auto error = platform::writeAll(files, fd, bytes)) throw std::system_error(error, "cannot write the journal");
}

// Up to `count` bytes; fewer only at the end of the file.
std::string readUpTo(int fd, std::size_t count) {
  std::string out(count, '\0');
  std::size_t got = 0;
  // One read may return less than was asked for, so it repeats until `count` is reached; callers
  // recognise a torn file by the short result.
  while (got < count) {
    const ssize_t n = ::read(fd, out.data() + got, count - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failSystem("cannot read the journal");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Big-endian: 300 is written as the bytes 00 00 01 2C, which `getBE` turns back into 300.
void putU32BE(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The caller makes sure that `offset + bytes` lies within `in`. The cast to an unsigned byte keeps
// values from 0x80 up from being sign-extended over the bits already gathered.
uint64_t getBE(std::string_view in, std::size_t offset, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<uint8_t>(in[offset + i]);
  return value;
}

// Gives the shortest text that reads back as the same double, with a point as the decimal sign in
// any locale, so the header's creation time parses as a JSON number without loss.
std::string printNumber(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Checks the shape alone: 36 characters, dashes at 8, 13, 18 and 23, and hex digits of either case
// elsewhere.
bool isUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Ties a box to its journal and its place: the third record of journal X is sealed under "X:2". A
// record moved, left out or copied from another journal therefore fails to authenticate on
// reading.
std::string recordAAD(const std::string& id, int64_t index) { return id + ":" + std::to_string(index); }

// The global utility queue expiry jobs run on.
platform::SerialQueue& expiryQueue() {
  // Allocated once and not destroyed, so jobs still waiting at process exit don't meet a destroyed
  // queue.
  static auto* queue = new platform::SerialQueue("com.rirerezudu.durable-recovery.expiry", platform::QualityOfService::utility);
  return *queue;
}

// The result is ignored, so a file that is already gone is no error.
void removeFile(const fs::path& path) { ::unlink(path.c_str()); }

// Owns the descriptor until `release`. Closing it also gives up the file lock taken on it, which
// is why a journal that is to stay locked must take the descriptor over.
struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int out = fd;
    fd = -1;
    return out;
  }
};

// A record that stops the read where it stands: what came before it is
// kept, as after a torn write.
struct BadRecord {};

}  // namespace

// The kind decides more than the message: `readOne` leaves the file in place for `unavailable` and
// removes it for the other two.
JournalError::JournalError(Kind kind)
    : std::runtime_error(kind == Kind::unavailable ? "journal unavailable"
                         : kind == Kind::invalid   ? "journal invalid"
                                                   : "journal expired"),
      kind_(kind) {}

DurableJournalKeys DurableJournalKeys::production(const fs::path& recordingFolder) {
  DurableJournalKeys keys;
  keys.ownerKey = [recordingFolder](bool createIfMissing) {
    try {
      // Whatever goes wrong with the owner key, a damaged key included, becomes `unavailable`, so
      // a scan keeps journals it cannot open at the moment.
      return LocalRecordingLog::ownerKey(createIfMissing, recordingFolder);
    } catch (...) {
      throw JournalError(Kind::unavailable);
    }
  };
  keys.save = [](const std::string&, const std::string&) {};
  // There is no per-journal key store here. A journal without the header that needs its key from
  // `load` is reported unavailable and its file stays.
  keys.load = [](const std::string&) -> std::string { throw JournalError(Kind::unavailable); };
  keys.forget = [](const std::string&) {};
  return keys;
}

double DurableDictationJournalFile::referenceSeconds(Clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count() -
         double(platform::kReferenceDateOffsetSeconds);
}

// Inverse of `referenceSeconds`, cut to the clock's tick. A value that is not finite must be
// refused before it gets here, as the record reader does.
Clock::time_point DurableDictationJournalFile::fromReferenceSeconds(double seconds) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(seconds + double(platform::kReferenceDateOffsetSeconds))));
}

// Jobs run one after another, so records land in the order they were posted and a scan through
// `pending` doesn't overlap a posted append or delete.
platform::SerialQueue& DurableDictationJournalFile::queue() {
  static auto* queue = new platform::SerialQueue("com.rirerezudu.durable-recovery");
  return *queue;
}

DurableDictationJournalFile::DurableDictationJournalFile(Made made, platform::Scheduler& scheduler)
    : DurableDictationJournal(made.capturesActivity, made.created),
      id_(std::move(made.id)),
      url_(std::move(made.url)),
      keys_(std::move(made.keys)),
      key_(made.key),
      scheduler_(scheduler),
      files_(*made.files),
      handle_(made.handle),
      readLease_(made.readLease),
      sequence_(made.sequence) {}

// Closing the descriptors also drops their file locks; from then on a scan can take the journal if
// its file still exists.
DurableDictationJournalFile::~DurableDictationJournalFile() {
  if (handle_ >= 0) ::close(handle_);
  if (readLease_ >= 0) ::close(readLease_);
}

std::shared_ptr<DurableDictationJournalFile> DurableDictationJournalFile::create(const fs::path& directory,
                                                                                 const DurableJournalKeys& keys,
                                                                                 Clock::time_point now,
                                                                                 bool capturesActivity,
                                                                                 platform::Scheduler& scheduler,
                                                                                 platform::FileSystem& files) {
  Made made;
  made.files = &files;
  made.id = platform::makeUUID();
  made.created = now;
  made.capturesActivity = capturesActivity;
  made.keys = keys;
  if (keys.ownerKey) {
    // Fetched before the folder or any file is made, so a failure here leaves nothing behind.
    made.key = keys.ownerKey(true);
    // Owner-key journals have nothing in the legacy store to forget.
    made.keys.forget = [](const std::string&) {};
  } else {
    made.key = platform::aesGenerateKey();
  }
  made.url = directory / (made.id + ".journal");

  // Made through no link at any level: a journal behind one would be written
  // wherever the link points.
  if (const auto error = platform::files::createDirectoriesWithoutLinks(directory, 0700))
    throw std::system_error(error, "cannot create the journal folder");
  ::chmod(directory.c_str(), 0700);

  std::string contents;
  if (keys.ownerKey) {
    // The creation time is sealed under the id, which is also the file name's stem: a journal
    // renamed to another id no longer opens. On storage come the magic, a four-byte length and
    // this box, then the records.
    const std::string box = platform::aesGCMSeal(made.key, printNumber(referenceSeconds(now)), made.id);
    contents = std::string(fileMagic);
    putU32BE(contents, static_cast<uint32_t>(box.size()));
    contents += box;
  } else {
    // Without an owner key the file gets no header. Its key and creation time go to the key store
    // under the id, and the records start at byte 0.
    const nlohmann::json secret = {{"key", platform::base64Encode(made.key)}, {"created", referenceSeconds(now)}};
    if (keys.save) keys.save(made.id, secret.dump());
  }

  // Made under a name no reader looks at, locked, filled and flushed, then
  // renamed into place: a reader never meets a journal that is not yet
  // locked by its writer.
  const fs::path staging = directory / ("." + made.id + ".journal-new");
  std::error_code opened;
  // `O_EXCL` refuses a name that already exists. The extension ".journal-new" is not ".journal",
  // which makes `readPending` pass the staging file by.
  Closer file{files.open(staging, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600, opened)};
  // Each failure from here on has to leave through this: it removes the staging file and forgets
  // the secret saved above, which would otherwise outlive a journal that was never made.
  auto giveUp = [&](Kind kind) {
    (void)files.remove(staging);
    if (made.keys.forget) made.keys.forget(made.id);
    fail(kind);
  };
  if (file.fd < 0) giveUp(Kind::unavailable);
  if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) giveUp(Kind::unavailable);
  try {
    writeEvery(files, file.fd, contents);
  } catch (...) {
    giveUp(Kind::unavailable);
  }
  // The flush comes before the rename, so the final name doesn't appear before the header has been
  // flushed.
  if (files.sync(file.fd) || files.rename(staging, made.url)) giveUp(Kind::unavailable);
  // Taken from the closer, whose destructor would otherwise close the file and drop the writer's
  // lock on return.
  made.handle = file.release();
  // Owned by a shared pointer from the start, because the enqueue methods call `shared_from_this`.
  auto journal = std::shared_ptr<DurableDictationJournalFile>(new DurableDictationJournalFile(std::move(made), scheduler));
  journal->scheduleExpiry();
  return journal;
}

// The index the next record is sealed under, which equals the number of records written or read
// back so far.
int64_t DurableDictationJournalFile::sequence() const {
  std::lock_guard guard(lock_);
  return sequence_;
}

bool DurableDictationJournalFile::writable() const {
  std::lock_guard guard(lock_);
  return handle_ >= 0 && !deleted_;
}

// Holds the lock from the checks to the count, so two callers cannot seal under one index or mix
// their bytes. A deleted journal throws; one without a handle throws or returns quietly, as
// `requiresWritableHandle` says.
void DurableDictationJournalFile::append(uint8_t type, std::span<const uint8_t> payload, bool requiresWritableHandle) {
  std::lock_guard guard(lock_);
  if (deleted_) fail(Kind::unavailable);
  if (handle_ < 0) {
    if (requiresWritableHandle) fail(Kind::unavailable);
    return;
  }
  const auto age = scheduler_.clock().wallNow() - created();
  // The limit itself counts as expired, the same boundary `readOne` uses.
  if (age >= std::chrono::seconds(kLifetimeSeconds)) fail(Kind::expired);
  std::string plaintext(1, static_cast<char>(type));
  plaintext.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  const std::string box = platform::aesGCMSeal(key_, plaintext, recordAAD(id_, sequence_));
  // Checked before any byte is written: an oversized record leaves the file and the handle as they
  // were, and the next record takes the same index.
  if (box.size() > kMaximumBox) fail(Kind::invalid);
  std::string length;
  putU32BE(length, static_cast<uint32_t>(box.size()));
  try {
    writeEvery(files_, handle_, length);
    writeEvery(files_, handle_, box);
    if (const auto error = files_.sync(handle_)) throw std::system_error(error, "cannot flush the journal");
  } catch (...) {
    // A journal that failed once writes nothing more; what is on storage
    // stays readable, a partial record at its end reads as a torn tail.
    (void)files_.close(handle_);
    // Keeps the destructor from closing the descriptor again, and sends later appends into the
    // branch for a missing handle.
    handle_ = -1;
    throw;
  }
  // Counted after the flush. The reader numbers records by what it finds, so counting a record
  // that was not completed would make all later ones fail to authenticate.
  ++sequence_;
}

void DurableDictationJournalFile::enqueue(uint8_t type, std::vector<uint8_t> data) {
  // The job keeps the journal alive until the record is written. After a failed write the handle
  // is gone and further appends return quietly, so one storage failure is not logged again for
  // every chunk that follows.
  queue().post([self = shared_from_this(), type, data = std::move(data)] {
    try {
      self->append(type, data, false);
    } catch (...) {
      Diagnostics::shared().record("[DurableRecovery] phase=write_failed retainedInMemory=true",
                                   DiagnosticLevel::error);
    }
  });
}

// Builds the record on the caller's thread and queues it whole or not at all: a checkpoint that is
// no JSON object, or text that is not valid UTF-8 and makes `dump` throw, drops it without a
// report.
void DurableDictationJournalFile::enqueueAccepted(const std::string& raw, const std::string& text,
                                                  const std::optional<std::string>& serverCheckpoint) {
  std::string json;
  try {
    nlohmann::json accepted = {{"raw", raw}, {"text", text}};
    if (serverCheckpoint) {
      auto checkpoint = nlohmann::json::parse(*serverCheckpoint);
      if (!checkpoint.is_object()) return;
      accepted["serverCheckpoint"] = std::move(checkpoint);
    }
    json = accepted.dump();
  } catch (...) {
    return;
  }
  enqueue(acceptedText, std::vector<uint8_t>(json.begin(), json.end()));
}

void DurableDictationJournalFile::markApplicationClosing(Clock::time_point at) {
  const auto payload = timedPayload({}, at);
  // Waits for its turn behind the records already posted, so they are handled before this one and
  // the attempt is over on return. A failure is swallowed.
  queue().sync([&] {
    try {
      append(applicationClosing, payload, false);
    } catch (...) {
    }
  });
}

void DurableDictationJournalFile::enqueueFeedbackArchive(std::function<void(bool written)> completion) {
  queue().post([self = shared_from_this(), completion = std::move(completion)] {
    bool written = true;
    try {
      // Asks for a writable handle, since the quiet return of `append` would otherwise be reported
      // as written. The completion runs on the journal queue, after the lock is released.
      self->append(feedbackArchive, {}, true);
    } catch (...) {
      written = false;
      Diagnostics::shared().record("[DurableRecovery] phase=feedback_archive_failed retainedInMemory=true",
                                   DiagnosticLevel::error);
    }
    if (completion) completion(written);
  });
}

void DurableDictationJournalFile::enqueueDelete() {
  // The name goes at once, so later scans no longer find the journal. Appends queued earlier still
  // go to the unlinked file through the open handle, and the descriptors are closed behind them.
  removeFile(url_);
  queue().post([self = shared_from_this()] {
    std::lock_guard guard(self->lock_);
    // Appends that come later now throw `unavailable`, even those that would accept a missing
    // handle.
    self->deleted_ = true;
    if (self->handle_ >= 0) ::close(self->handle_);
    if (self->readLease_ >= 0) ::close(self->readLease_);
    self->handle_ = self->readLease_ = -1;
    if (self->keys_.forget) self->keys_.forget(self->id_);
    removeFile(self->url_);
  });
}

void DurableDictationJournalFile::claimAutomaticRecovery() {
  std::lock_guard guard(lock_);
  // The unlink is the claim: of two claimants one succeeds, and the other gets an exception before
  // any of its state has changed. The read lease is closed last, so the lock holds until the name
  // is gone.
  if (::unlink(url_.c_str()) != 0) failSystem("cannot remove the journal");
  deleted_ = true;
  if (keys_.forget) keys_.forget(id_);
  if (readLease_ >= 0) ::close(readLease_);
  readLease_ = -1;
}

void DurableDictationJournalFile::scheduleExpiry() const {
  const auto age = scheduler_.clock().wallNow() - created();
  // A journal read back 10 seconds before its limit gets a delay of 10 seconds; one already past
  // it gets zero instead of a negative delay.
  const auto delay = std::max<platform::Duration>(
      platform::Duration::zero(),
      std::chrono::duration_cast<platform::Duration>(std::chrono::seconds(kLifetimeSeconds) - age));
  // Holds copies, not the journal: the file goes at its age even when the
  // journal object is long gone.
  scheduler_.schedule(
      delay, expiryQueue(),
      [forget = keys_.forget, id = id_, url = url_] {
        if (forget) forget(id);
        removeFile(url);
      },
      platform::TimerClock::continuous);
}

// ---- Reading back

std::vector<RestoredDurableDictation> DurableDictationJournalFile::pending(const fs::path& directory,
                                                                           const DurableJournalKeys& keys,
                                                                           Clock::time_point now,
                                                                           bool interruptedOnly,
                                                                           platform::Scheduler& scheduler) {
  std::vector<RestoredDurableDictation> out;
  queue().sync([&] { out = readPending(directory, keys, now, interruptedOnly, scheduler); });
  return out;
}

// Goes through the journals by file name and returns at most one, because `readOne` restores
// nothing further once it is told that one was restored. Staging files and names that are not a
// UUID are passed over and left in place.
std::vector<RestoredDurableDictation> DurableDictationJournalFile::readPending(const fs::path& directory,
                                                                               const DurableJournalKeys& keys,
                                                                               Clock::time_point now,
                                                                               bool interruptedOnly,
                                                                               platform::Scheduler& scheduler) {
  std::vector<fs::path> entries;
  // A folder reached through a link reads as an empty one.
  std::error_code error = platform::files::folderReachedWithoutLinks(directory);
  if (!error)
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
      entries.push_back(it->path());
  // A listing that failed halfway counts as an empty folder, not as a partial one.
  if (error) entries.clear();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<RestoredDurableDictation> restored;
  for (const auto& path : entries) {
    if (path.extension() != ".journal") continue;
    const std::string id = path.stem().string();
    if (!isUUIDText(id)) continue;
    auto one = readOne(path, id, keys, now, interruptedOnly, !restored.empty(), scheduler);
    if (one) restored.push_back(std::move(*one));
  }
  std::stable_sort(restored.begin(), restored.end(), [](const auto& a, const auto& b) {
    return a.journal->created() < b.journal->created();
  });
  return restored;
}

// An empty result covers several outcomes, steered by exceptions: `invalid` and `expired` remove
// the file, while `unavailable` and unexpected errors leave it for a later scan. Archived
// journals, and those passed over after a restored one, also give an empty result.
std::optional<RestoredDurableDictation> DurableDictationJournalFile::readOne(const fs::path& path,
                                                                             const std::string& id,
                                                                             const DurableJournalKeys& keys,
                                                                             Clock::time_point now,
                                                                             bool interruptedOnly,
                                                                             bool alreadyRestored,
                                                                             platform::Scheduler& scheduler) {
  // Opened without following a link and checked on the descriptor, so what
  // is read is the regular file of this user that was named.
  Closer file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) return std::nullopt;
  struct stat info {};
  // `O_NONBLOCK` above keeps the open from waiting on a FIFO, which is then turned away here.
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
  // The lock belongs to the open file, not to the process, so a journal still being written is
  // refused even when its writer is in this same process.
  if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;

  // A copy, because `forget` is replaced below for journals with a header; the restored journal
  // carries this copy on.
  DurableJournalKeys copy = keys;
  auto removeBroken = [&] {
    if (copy.forget) copy.forget(id);
    removeFile(path);
    return std::nullopt;
  };
  Made made;
  made.id = id;
  made.url = path;
  try {
    bool hasHeader = false;
    if (keys.ownerKey) {
      const std::string magic = readUpTo(file.fd, fileMagic.size());
      if (magic == fileMagic) {
        hasHeader = true;
        // Reading must not create an owner key: a new one could not open a journal sealed earlier.
        made.key = keys.ownerKey(false);
        copy.forget = [](const std::string&) {};
        const std::string length = readUpTo(file.fd, 4);
        if (length.size() < 4) fail(Kind::invalid);
        const auto headerLength = static_cast<uint32_t>(getBE(length, 0, 4));
        // Bounded before the read, because `readUpTo` allocates the full count first and a damaged
        // length could ask for almost 4 GiB.
        if (headerLength < 29 || headerLength > 1023) fail(Kind::invalid);
        const std::string box = readUpTo(file.fd, headerLength);
        std::string plaintext;
        try {
          plaintext = platform::aesGCMOpen(made.key, box, id);
        } catch (const std::exception&) {
          // The box may belong to another key and need not be damaged, so the file is kept.
          fail(Kind::unavailable);
        }
        const auto created = nlohmann::json::parse(plaintext);
        if (!created.is_number()) return std::nullopt;
        made.created = fromReferenceSeconds(created.get<double>());
      } else {
        // Without the magic, the bytes just read belong to the first record, so reading starts
        // over from the beginning.
        if (::lseek(file.fd, 0, SEEK_SET) != 0) return std::nullopt;
        if (interruptedOnly) return std::nullopt;
      }
    }
    if (!hasHeader) {
      if (!copy.load) fail(Kind::unavailable);
      const auto secret = nlohmann::json::parse(copy.load(id));
      const auto key = platform::base64Decode(secret.at("key").get<std::string>());
      if (!key || key->size() != made.key.size()) fail(Kind::expired);
      std::copy(key->begin(), key->end(), made.key.begin());
      made.created = fromReferenceSeconds(secret.at("created").get<double>());
    }
    // A creation time in the future is treated like an expired one, and both lead to removal.
    if (made.created > now || now - made.created >= std::chrono::seconds(kLifetimeSeconds)) fail(Kind::expired);
    made.keys = copy;

    if (alreadyRestored && !interruptedOnly) {
      // Its records are not read. The temporary journal goes at the end of this statement, but the
      // timer holds its own copies and still removes the file in time.
      std::shared_ptr<DurableDictationJournalFile>(new DurableDictationJournalFile(made, scheduler))->scheduleExpiry();
      return std::nullopt;
    }

    RestoredDurableDictation result;
    // Starts at the creation time, so a journal whose records carry no stamp is judged by its age.
    result.lastActivity = made.created;
    int64_t audioBytes = 0;
    int64_t records = 0;
    // `ended` is taken back when the tail is torn; `everEnded` remembers that an end of audio was
    // read at all.
    bool ended = false, everEnded = false, archived = false, torn = false;
    // Each record is checked in full before any of it reaches `result`, so a bad one leaves no
    // trace. `records` is both the count and the index the next box must authenticate under.
    for (;;) {
      const std::string length = readUpTo(file.fd, 4);
      if (length.empty()) break;
      // No bytes at a record boundary is a normal end; one to three bytes are a length cut off
      // while being written.
      if (length.size() < 4) {
        torn = true;
        break;
      }
      try {
        const auto boxLength = static_cast<uint32_t>(getBE(length, 0, 4));
        if (boxLength < 29 || boxLength > kMaximumBox) throw BadRecord{};
        const std::string box = readUpTo(file.fd, boxLength);
        if (box.size() < boxLength) {
          torn = true;
          break;
        }
        std::string plaintext;
        try {
          plaintext = platform::aesGCMOpen(made.key, box, recordAAD(id, records));
        } catch (const platform::CryptoBoxError&) {
          throw BadRecord{};
        }
        if (plaintext.empty()) throw BadRecord{};
        const auto type = static_cast<uint8_t>(plaintext[0]);
        std::string_view payload = std::string_view(plaintext).substr(1);
        std::optional<Clock::time_point> stamp;
        if (type == timedAudioChunk || type == applicationClosing) {
          if (payload.size() < 8) throw BadRecord{};
          const double seconds = std::bit_cast<double>(getBE(payload, 0, 8));
          // Converting an infinite or NaN value to clock ticks would be undefined.
          if (!std::isfinite(seconds)) throw BadRecord{};
          stamp = fromReferenceSeconds(seconds);
          if (*stamp < made.created) throw BadRecord{};
          payload.remove_prefix(8);
        }
        switch (type) {
          case audioChunk:
          case timedAudioChunk:
            // Audio after the end of audio is refused, and so is an odd number of bytes.
            if (ended || payload.size() % 2 != 0) throw BadRecord{};
            if (audioBytes + static_cast<int64_t>(payload.size()) > kMaximumAudioBytes) throw BadRecord{};
            break;
          case checkpointText:
          case endOfAudio:
            break;
          case acceptedText: {
            // Parsing without exceptions matters: a parse error thrown here would reach the outer
            // handler and lose the records already read, whereas `BadRecord` keeps them.
            const auto json = nlohmann::json::parse(payload, nullptr, false);
            if (!json.is_object() || !json.contains("raw") || !json.contains("text") || !json["raw"].is_string() ||
                !json["text"].is_string())
              throw BadRecord{};
            break;
          }
          case feedbackArchive:
          case applicationClosing:
            if (!payload.empty()) throw BadRecord{};
            break;
          default:
            throw BadRecord{};
        }
        // The record is whole and valid: take it.
        if (stamp) result.lastActivity = *stamp;
        switch (type) {
          case audioChunk:
          case timedAudioChunk:
            audioBytes += static_cast<int64_t>(payload.size());
            result.audio.emplace_back(payload.begin(), payload.end());
            break;
          case checkpointText:
            // A later checkpoint replaces an earlier one, as a later accepted text does below.
            result.prefix = platform::wellFormedUTF8(payload);
            break;
          case endOfAudio:
            ended = everEnded = true;
            break;
          case acceptedText: {
            const auto json = nlohmann::json::parse(payload);
            DurableDictationJournal::Accepted accepted{json["raw"].get<std::string>(), json["text"].get<std::string>(),
                                                       std::nullopt};
            const nlohmann::json* checkpoint = nullptr;
            // "serverCheckpoint" wins over "server", and a null value counts as absent.
            if (json.contains("serverCheckpoint") && !json["serverCheckpoint"].is_null())
              checkpoint = &json["serverCheckpoint"];
            else if (json.contains("server") && !json["server"].is_null())
              checkpoint = &json["server"];
            if (checkpoint) accepted.serverCheckpoint = checkpoint->dump();
            result.accepted = std::move(accepted);
            break;
          }
          case feedbackArchive:
            archived = true;
            break;
          default:
            break;
        }
        ++records;
      } catch (const BadRecord&) {
        // Kept as far as it authenticated, like a torn tail.
        torn = true;
        break;
      }
    }
    // An end followed by a broken tail no longer proves a complete journal, so it is reported as
    // interrupted.
    if (torn) ended = false;
    // A journal without audio is removed, even if it holds text.
    if (result.audio.empty()) fail(Kind::invalid);
    made.sequence = records;
    // An archived journal is not offered for recovery; its file stays until it expires.
    if (archived) {
      std::shared_ptr<DurableDictationJournalFile>(new DurableDictationJournalFile(made, scheduler))->scheduleExpiry();
      return std::nullopt;
    }
    // When only interrupted dictations are wanted, a journal that saw its end of audio, has its
    // last activity in the future or has been idle for `kIdleSeconds` or longer is removed, not
    // just skipped.
    if (interruptedOnly &&
        (everEnded || now < result.lastActivity || now - result.lastActivity >= std::chrono::seconds(kIdleSeconds)))
      return removeBroken();
    if (alreadyRestored) return std::nullopt;
    // The lock moves to the journal, so no other scan can take the file while the restored journal
    // holds its lease.
    made.readLease = file.release();
    auto journal = std::shared_ptr<DurableDictationJournalFile>(new DurableDictationJournalFile(std::move(made), scheduler));
    journal->scheduleExpiry();
    result.journal = journal;
    result.interrupted = !ended;
    return result;
  } catch (const JournalError& failure) {
    if (failure.kind() == Kind::unavailable) return std::nullopt;
    return removeBroken();
  } catch (...) {
    // File system, reading and JSON failures: the file stays.
    return std::nullopt;
  }
}

// Lists a journal's records without changing the file. It takes no lock, so a journal still being
// written may show a torn end. Records read before a problem stay in the result beside the
// `failure` text.
DurableDictationJournalFile::Inspection DurableDictationJournalFile::inspect(const fs::path& file,
                                                                             const platform::AESKey256& ownerKey) {
  Inspection out;
  Closer fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (fd.fd < 0) {
    out.failure = std::string("cannot open: ") + std::strerror(errno);
    return out;
  }
  const std::string id = file.stem().string();
  try {
    if (readUpTo(fd.fd, fileMagic.size()) != fileMagic) {
      out.failure = "no \"KDRFILE1\" header (older layout, its key is not here)";
      return out;
    }
    const std::string length = readUpTo(fd.fd, 4);
    // A short length becomes 0 and so fails the range check below.
    const uint32_t headerLength = length.size() == 4 ? static_cast<uint32_t>(getBE(length, 0, 4)) : 0;
    if (headerLength < 29 || headerLength > 1023) {
      out.failure = "header length out of range";
      return out;
    }
    try {
      out.created = nlohmann::json::parse(platform::aesGCMOpen(ownerKey, readUpTo(fd.fd, headerLength), id)).get<double>();
    } catch (const std::exception&) {
      out.failure = "header does not authenticate under this key";
      return out;
    }
    for (;;) {
      const std::string boxLength = readUpTo(fd.fd, 4);
      // The end of the file at a record boundary is the one return that sets no failure.
      if (boxLength.empty()) return out;
      const std::string where = "record " + std::to_string(out.records.size()) + ": ";
      if (boxLength.size() < 4) {
        out.failure = where + "torn length";
        return out;
      }
      const auto n = static_cast<uint32_t>(getBE(boxLength, 0, 4));
      if (n < 29 || n > kMaximumBox) {
        out.failure = where + "length " + std::to_string(n) + " out of range";
        return out;
      }
      const std::string box = readUpTo(fd.fd, n);
      if (box.size() < n) {
        out.failure = where + "torn box";
        return out;
      }
      std::string plaintext;
      try {
        plaintext = platform::aesGCMOpen(ownerKey, box, recordAAD(id, static_cast<int64_t>(out.records.size())));
      } catch (const std::exception&) {
        out.failure = where + "does not authenticate";
        return out;
      }
      // Keeps the type byte and the payload's size, not its content; a plaintext of 5 bytes is
      // listed with size 4.
      out.records.emplace_back(static_cast<uint8_t>(plaintext[0]), plaintext.size() - 1);
    }
  } catch (const std::exception& error) {
    out.failure = error.what();
  }
  return out;
}

// ---- Store

std::shared_ptr<DurableDictationJournal> DurableDictationJournalFileStore::create(const fs::path& directory,
                                                                                  const std::optional<Keys>&,
                                                                                  Clock::time_point now,
                                                                                  bool capturesActivity) {
  // The keys passed by the caller are ignored in favour of the store's own, here and in `pending`.
  return DurableDictationJournalFile::create(directory, keys_, now, capturesActivity, scheduler_, files_);
}

std::vector<RestoredDurableDictation> DurableDictationJournalFileStore::pending(const fs::path& directory,
                                                                                const std::optional<Keys>&,
                                                                                Clock::time_point now,
                                                                                bool interruptedOnly) {
  return DurableDictationJournalFile::pending(directory, keys_, now, interruptedOnly, scheduler_);
}

}  // namespace rz
