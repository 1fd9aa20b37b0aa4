#pragma once
// The durable dictation journal on disk: one append-only file per dictation,
// "<id>.journal", every record sealed with AES-256-GCM and flushed before the
// next, so that at most the record being written is lost.
//
// Production layout (integers big-endian):
//   "KDRFILE1" | header length u32 | header box (creation time, JSON number;
//   associated data: the id) | records
// Legacy layout: records only; the key and creation time live in the key
// set's store as {"key": base64, "created": seconds}.
// Record: box length u32 | box of (type byte | payload); associated data
// "<id>:<index>", the index counted from 0 in file order.
//
// A live writer, and a journal read back, hold an exclusive flock on the
// file; readers and the launch clean-up of every process skip locked files.
//
// Threads: record operations queue their file work on the one serial queue
// "com.rirerezudu.durable-recovery" and return; creation and `pending` block
// their caller (not the queue itself); every member may be called from any
// thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/file_system.h"
#include "recovery/RecoveryStorage.h"

namespace rz::platform {
class Scheduler;
class SerialQueue;
}

namespace rz {

class JournalError : public std::runtime_error {
 public:
  enum class Kind { unavailable, invalid, expired };
  explicit JournalError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Where a journal's key comes from. With `ownerKey` the journal is sealed
// under the owner key of the local recording log (asked with true when a
// journal is created, false when one is read back); without it each journal
// gets its own key, stored through `save` and read through `load`.
struct DurableJournalKeys {
  std::function<platform::AESKey256(bool createIfMissing)> ownerKey;
  std::function<void(const std::string& id, const std::string& secret)> save;
  std::function<std::string(const std::string& id)> load;
  // Forgets what `save` stored; never throws.
  std::function<void(const std::string& id)> forget;

  // The owner key of `recordingFolder` (the local recording log's folder);
  // per-journal keys are not stored on this system, so `load` finds none.
  static DurableJournalKeys production(const std::filesystem::path& recordingFolder);
};

class DurableDictationJournalFile final : public DurableDictationJournal,
                                          public std::enable_shared_from_this<DurableDictationJournalFile> {
 public:
  static constexpr std::string_view fileMagic = "KDRFILE1";
  static constexpr uint32_t kMaximumBox = 1'048'576;
  static constexpr int64_t kMaximumAudioBytes = 86'400'000;
  static constexpr int64_t kLifetimeSeconds = 86'400;
  static constexpr int64_t kIdleSeconds = 3'600;

  // Creates the folder (0700) and the journal file (0600) with its header,
  // locked, and arms its 24-hour expiry on `scheduler`, whose wall clock
  // also ages it. Throws JournalError or the file system's error. The
  // journal's file is made, written, flushed and removed through `files`.
  static std::shared_ptr<DurableDictationJournalFile> create(
      const std::filesystem::path& directory, const DurableJournalKeys& keys,
      std::chrono::system_clock::time_point now, bool capturesActivity, platform::Scheduler& scheduler,
      platform::FileSystem& files = platform::posixFileSystem());
  ~DurableDictationJournalFile() override;

  void enqueue(uint8_t type, std::vector<uint8_t> data) override;
  // JSON {"raw", "text", "serverCheckpoint"?}; a checkpoint that is not a
  // JSON object queues nothing.
  void enqueueAccepted(const std::string& raw, const std::string& text,
                       const std::optional<std::string>& serverCheckpoint) override;
  // Waits until the record is on storage or failed; never logs.
  void markApplicationClosing(std::chrono::system_clock::time_point at) override;
  void enqueueFeedbackArchive(std::function<void(bool written)> completion) override;
  void enqueueDelete() override;
  std::string id() const override { return id_; }
  // A journal read back: removes the file (throws the file system's error
  // and changes nothing when it cannot), then forgets its key and lets go of
  // its lease.
  void claimAutomaticRecovery() override;

  const std::filesystem::path& url() const { return url_; }
  // Records written or read so far.
  int64_t sequence() const;
  bool writable() const;

  // The journals of `directory` that can be offered again, at most one,
  // read on the journal queue (the caller waits). Removes expired and
  // broken files and arms the expiry of those it keeps.
  static std::vector<RestoredDurableDictation> pending(const std::filesystem::path& directory,
                                                       const DurableJournalKeys& keys,
                                                       std::chrono::system_clock::time_point now, bool interruptedOnly,
                                                       platform::Scheduler& scheduler);
  // The same on the caller's thread.
  static std::vector<RestoredDurableDictation> readPending(const std::filesystem::path& directory,
                                                           const DurableJournalKeys& keys,
                                                           std::chrono::system_clock::time_point now,
                                                           bool interruptedOnly, platform::Scheduler& scheduler);
  // What a journal file holds, read without changing it (for the
  // validator): the creation time, each whole record's type and payload
  // length in order, and where and why reading stopped short.
  struct Inspection {
    std::optional<double> created;  // seconds since 2001-01-01
    std::vector<std::pair<uint8_t, std::size_t>> records;
    std::optional<std::string> failure;
  };
  static Inspection inspect(const std::filesystem::path& file, const platform::AESKey256& ownerKey);

  // The one queue every journal of the process writes through.
  static platform::SerialQueue& queue();

  // Seconds since 2001-01-01 00:00:00 UTC.
  static double referenceSeconds(std::chrono::system_clock::time_point time);
  static std::chrono::system_clock::time_point fromReferenceSeconds(double seconds);

 private:
  struct Made {
    std::string id;
    std::filesystem::path url;
    DurableJournalKeys keys;
    platform::AESKey256 key{};
    std::chrono::system_clock::time_point created;
    bool capturesActivity = false;
    int handle = -1;
    int readLease = -1;
    int64_t sequence = 0;
    platform::FileSystem* files = &platform::posixFileSystem();
  };
  DurableDictationJournalFile(Made made, platform::Scheduler& scheduler);
  // Under the lock; throws JournalError or std::system_error.
  void append(uint8_t type, std::span<const uint8_t> payload, bool requiresWritableHandle);
  void scheduleExpiry() const;
  static std::optional<RestoredDurableDictation> readOne(const std::filesystem::path& path, const std::string& id,
                                                         const DurableJournalKeys& keys,
                                                         std::chrono::system_clock::time_point now,
                                                         bool interruptedOnly, bool alreadyRestored,
                                                         platform::Scheduler& scheduler);

  const std::string id_;
  const std::filesystem::path url_;
  const DurableJournalKeys keys_;
  const platform::AESKey256 key_;
  platform::Scheduler& scheduler_;
  platform::FileSystem& files_;

  mutable std::mutex lock_;
  int handle_ = -1;
  int readLease_ = -1;
  int64_t sequence_ = 0;
  bool deleted_ = false;
};

// The journal store of the file format, for the dictation controller.
class DurableDictationJournalFileStore final : public DurableDictationJournalStore {
 public:
  DurableDictationJournalFileStore(DurableJournalKeys keys, platform::Scheduler& scheduler,
                                   platform::FileSystem& files = platform::posixFileSystem())
      : keys_(std::move(keys)), scheduler_(scheduler), files_(files) {}
  std::shared_ptr<DurableDictationJournal> create(const std::filesystem::path& directory,
                                                  const std::optional<Keys>& keys,
                                                  std::chrono::system_clock::time_point now,
                                                  bool capturesActivity) override;
  std::vector<RestoredDurableDictation> pending(const std::filesystem::path& directory,
                                                const std::optional<Keys>& keys,
                                                std::chrono::system_clock::time_point now,
                                                bool interruptedOnly) override;

 private:
  const DurableJournalKeys keys_;
  platform::Scheduler& scheduler_;
  platform::FileSystem& files_;
};

}  // namespace rz
