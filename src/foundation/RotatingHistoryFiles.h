#pragma once
// The crash-safe on-disk queue behind the event history: an append-only JSON
// Lines file ("active.jsonl") that is sealed into "<batch id>.closed.jsonl"
// when it reaches a size threshold, compressed to "<...>.gz" when the batch is
// about to be uploaded, deleted when the upload is acknowledged, and pruned by
// age, total size and file count.
//
// Ownership: one process at a time owns a folder through an exclusive,
// non-blocking flock on "writer.lock", held for the object's life. A store
// that cannot take the lock (or cannot restore its active file) is
// unavailable and stays so; the event history then treats the folder as a
// spool owned elsewhere.
//
// The active file stays open from the store's start (or a rotation) to the
// next rotation; appends are plain writes at its end, with no open, seek or
// close of their own, and a burst of staged lines is one write.
//
// Durability: every line ends in a line feed, so a crash mid-append leaves at
// worst a torn last line, which the next owner cuts off. Plain appends are not
// fsynced; a rotation flushes the file and the folder, so a closed batch and
// its successor survive power loss. Each new active file is written whole
// under a temporary name and moved into place, then flushed, then its
// folder; one that cannot be made to last leaves the store unavailable. An
// active file a power loss caught before that flush, left empty, holds no
// line and is made again at the next start.
//
// What the store finds in the active file's place at opening:
// - A file it cannot read as its own (no header line, a header of another
//   schema, channel or batch id, no line end in its last 64 KiB, larger than
//   the cap), or anything it cannot open or read there at all (a folder, a
//   link, a file it may not write): never rewritten, never followed, but set
//   aside as it stands as "active.jsonl.invalid-<UUID>", never read again,
//   and a new batch begins, so one unusable file does not keep the history
//   off at every later start. `setAside()` names it for the caller to count
//   and tell. Only a shortage of the process or the disk (descriptors,
//   memory, space) is not blamed on the file: the store stays unavailable
//   and the file stays for the next start.
// - A file of its own: only its first and last 64 KiB are read (the header,
//   and the end of its last whole line), never the whole file; a torn last
//   line is cut off and appending continues after the line before it.
// A crash while a new active file was being written leaves its hidden
// temporary (".active.jsonl.tmp-<8 hex digits>") beside it. The next owner
// removes such leftovers, and an earlier build's "active.jsonl.tmp", once as
// it opens the store; no later call looks for them.
// When the place cannot be used at all (the folder cannot be made, the lock
// file cannot be opened, the unusable file cannot be moved aside), `outage()`
// says which place and the system's error, for the caller to tell.
//
// Thread safety: none of its own. Every call comes from the event history's
// serial queue.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/files.h"

namespace rz {

// The history failure error: every refusal of the store's own (store
// unavailable, oversize line, bad header, bad batch id, failed deflate).
// File-system failures come as std::system_error instead.
struct HistoryGzip {
  class Failure : public std::exception {
   public:
    enum class Case { compression };
    explicit Failure(Case which = Case::compression) : case_(which) {}
    Case which() const { return case_; }
    const char* what() const noexcept override { return "HistoryGzip.Failure.compression"; }

   private:
    Case case_;
  };
};

// The first line of every history file.
struct HistoryFileHeader {
  static constexpr int kSchema = 2;
  int schema = kSchema;
  std::string batchID;  // lower-case UUID; names the closed batch
  std::string channel;

  std::string encoded() const;  // compact JSON, no line feed
  // Every key required; throws on anything else.
  static HistoryFileHeader decode(const std::string& text);
};

// Every further line: one history event with the build that wrote it,
// written with its keys (and the event's) in the order they were set.
struct HistoryFileEntry {
  std::string version;
  std::string build;
  nlohmann::ordered_json event;  // the event history's encoded event object

  std::string encoded() const;  // compact JSON, no line feed
  // Every key required; throws on anything else.
  static HistoryFileEntry decode(const std::string& text);
};

// Strict canonical UUID text: 8-4-4-4-12 hexadecimal digits, either case.
bool isUUIDText(std::string_view text);

class RotatingHistoryFiles final {
 public:
  static constexpr const char* kActiveFileName = "active.jsonl";
  static constexpr const char* kLockFileName = "writer.lock";
  static constexpr const char* kClosedSuffix = ".closed.jsonl";
  static constexpr const char* kCompressedSuffix = ".closed.jsonl.gz";
  static constexpr const char* kTemporarySuffix = ".closed.jsonl.gz.tmp";
  // A closed batch set aside for good: "<batch id>.closed.jsonl.invalid-<UUID>".
  static constexpr const char* kSetAsideMarker = ".closed.jsonl.invalid-";
  // A damaged active file set aside at opening: "active.jsonl.invalid-<UUID>".
  static constexpr const char* kSetAsideActivePrefix = "active.jsonl.invalid-";
  // What an earlier build's rewrite of the active file could leave behind.
  static constexpr const char* kStaleRewriteFileName = "active.jsonl.tmp";
  static constexpr uint64_t kMaxThreshold = 33'554'432;     // 32 MiB
  static constexpr uint64_t kMaxLineBytes = 65'536;         // line feed included
  static constexpr uint64_t kMaxActiveBytes = 33'619'968;   // 32 MiB + 64 KiB
  static constexpr std::size_t kChunkBytes = 65'536;
  // Staged lines are written once they hold this much.
  static constexpr std::size_t kMaxStagedBytes = 262'144;
  static constexpr std::chrono::seconds kBacklogLimit{604'800};  // 7 days
  static constexpr uint64_t kStorageLimitBytes = 67'108'864;     // 64 MiB
  static constexpr std::size_t kRetainedClosedFiles = 512;

  // Prepares the folder (0700), takes the lock and restores or creates the
  // active file. Never throws: the outcome is `available()`. A threshold
  // outside 1...kMaxThreshold is a programming error and ends the process.
  // `prune()` reads the time on `clock`, which outlives the files. The
  // active file is made, written, flushed and rotated through `files`.
  RotatingHistoryFiles(std::filesystem::path directory, std::string channel, uint64_t threshold,
                       const platform::Clock& clock, platform::FileSystem& files = platform::posixFileSystem());
  ~RotatingHistoryFiles();
  RotatingHistoryFiles(const RotatingHistoryFiles&) = delete;
  RotatingHistoryFiles& operator=(const RotatingHistoryFiles&) = delete;

  // Adds one line; rotates when the file reaches the threshold. Throws
  // HistoryGzip::Failure when unavailable or when the line (line feed
  // included) exceeds kMaxLineBytes; nothing is written then. A rotation
  // error is thrown too, but the line is already stored in the batch.
  void append(const HistoryFileEntry& entry);
  // Adds one line to those waiting for `writeStaged`, with the checks of
  // `append` (a refused line throws and leaves the others staged). The line
  // that takes the file to its threshold is written with the lines before
  // it and rotates the file, as `append` would. A burst of lines then costs
  // one write.
  void stage(const HistoryFileEntry& entry);
  // The same for a line already encoded (`HistoryFileEntry::encoded`'s
  // bytes, no line feed), so a caller that encodes its entries once need
  // not make a JSON document for each.
  void stageLine(std::string_view line);
  // Writes the staged lines at the file's end with one write, or none of
  // them: a failed or partial write is cut back and thrown. Either way they
  // are no longer staged.
  void writeStaged();
  std::size_t staged() const { return stagedLines_; }
  // Flushes the active file (staged lines written first) to stable storage.
  // Does not consult `available`.
  void synchronize();
  // Closes the current batch early when it holds at least one entry.
  void sealActive();
  // Moves the active file (staged lines written first) to its closed name
  // and starts a new batch. A
  // failed move leaves everything as it was; a failed new active file makes
  // the store unavailable for good.
  void rotate();

  // The closed batch files, oldest first (by modification date). Right
  // after `prune()` (as the upload step asks) this is what pruning listed
  // and left, not a second listing of the folder.
  std::vector<std::filesystem::path> closedFiles() const;

  struct Upload {
    std::filesystem::path file;  // the ".gz" file
    std::string batchID;
  };
  // The oldest closed batch, compressed. Nothing when unavailable, without an
  // active file or without a closed file.
  std::optional<Upload> nextUpload();
  // The named batch, compressed. Throws HistoryGzip::Failure when `batchID`
  // is not a UUID.
  std::optional<Upload> upload(const std::string& batchID);
  // gzip (deflate level 5, window bits 31) of `source` into `destination`,
  // through "<destination>.tmp", which never outlives the call. The store's
  // own uploads compress through one deflate state kept for its life and
  // reset between files (the same bytes out), rather than one made and
  // freed for each file.
  static void compressFile(const std::filesystem::path& source,
                           const std::filesystem::path& destination);
  // Deletes an uploaded batch: the closed file, then its ".gz" file. When the
  // closed file cannot be deleted the ".gz" file is left for pruning.
  void acknowledge(const std::filesystem::path& compressedFile);
  // Removes closed batches (and their ".gz" files) older than 7 days, beyond
  // 64 MiB in total (oldest first) and beyond the newest 512; clears
  // orphaned ".gz" and ".tmp" files. Batches and active files set aside (a
  // folder or a link that stood in the active file's place among them) obey
  // the same three limits among themselves and are not counted again. Returns
  // removed batches per reason: "backlog_expired", "storage_limit",
  // "file_count_limit". Lists the folder once, and keeps the closed files
  // it left for the next `closedFiles()` or `nextUpload()`; the store's own
  // changes to the folder drop them, and so must `folderChanged()`.
  std::map<std::string, int> prune(platform::WallTime now);
  // The same, at the clock's wall time now.
  std::map<std::string, int> prune() { return prune(clock_.wallNow()); }

  // Says that the caller itself renamed or removed files in the folder, so
  // what the last pruning listed is no longer to be trusted.
  void folderChanged() { listed_.reset(); }

  const std::filesystem::path& activeURL() const { return activeURL_; }
  const std::filesystem::path& directory() const { return directory_; }
  const std::string& channel() const { return channel_; }
  uint64_t threshold() const { return threshold_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t headerBytes() const { return headerBytes_; }
  const std::optional<HistoryFileHeader>& header() const { return header_; }
  bool available() const { return available_; }
  int rotations() const { return rotations_; }
  // The damaged or unusable active file this opening set aside, if it found one.
  const std::optional<std::filesystem::path>& setAside() const { return setAside_; }

  // Why the opening left the store unavailable: the place it could not use
  // and the system's error (none for a refusal of the store's own). Nothing
  // when the store is available, or when another owner holds the lock: the
  // folder is in use then, not broken.
  struct Outage {
    enum class Place { folder, lockFile, activeFile };
    Place place;
    std::error_code error;
  };
  const std::optional<Outage>& outage() const { return outage_; }

 private:
  enum class Found { whole, empty, damaged };
  struct Listed {
    std::filesystem::path path;
    std::optional<platform::WallTime> modified;
    std::optional<uint64_t> size;  // when listed as a plain file
  };
  struct Deflater;
  std::vector<Listed> listClosed() const;
  // The closed files among `entries`, oldest first.
  std::vector<Listed> closedAmong(const std::vector<platform::files::DirectoryEntry>& entries) const;
  void pruneSetAside(platform::WallTime now, const std::vector<platform::files::DirectoryEntry>& entries);
  static void compressWith(Deflater& deflater, const std::filesystem::path& source,
                           const std::filesystem::path& destination);
  void restoreActive();
  // Reads the active file's header and end; on `whole` the store's counts
  // describe it, a torn last line cut off. A file it cannot open or read is
  // `damaged`, unless the error is a shortage, which is thrown like every
  // other file-system error.
  Found readActive();
  void removeLeftovers();
  void setAsideActive();
  void createActive();
  void openActive();

  std::filesystem::path directory_;
  std::filesystem::path activeURL_;
  std::string channel_;
  uint64_t threshold_;
  const platform::Clock& clock_;
  platform::FileSystem& files_;
  std::optional<platform::files::FileLock> lock_;
  platform::files::File active_;  // appends to the active file
  std::string staged_;            // lines not yet written, each with its line feed
  std::size_t stagedLines_ = 0;
  uint64_t bytes_ = 0;
  uint64_t headerBytes_ = 0;
  std::optional<HistoryFileHeader> header_;
  bool available_ = false;
  int rotations_ = 0;
  std::optional<std::filesystem::path> setAside_;
  std::optional<Outage> outage_;
  // What the last pruning listed and left, for the one reader after it.
  mutable std::optional<std::vector<Listed>> listed_;
  std::unique_ptr<Deflater> deflater_;  // made at the first compression
};

}  // namespace rz
