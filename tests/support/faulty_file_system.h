#pragma once
// A file layer that fails on purpose: the real files underneath, with the
// N-th open, write, flush, rename, removal, truncation or close failing with
// a chosen errno, writes cut short, or a full disk (ENOSPC once a byte budget
// is spent). Every operation is counted by kind, so a test can run a commit
// once to learn how many writes and flushes it takes and then fail each of
// them in turn.
//
// `FileFaults` is the policy; `FaultyFileSystem` applies it to the stores
// that write through `platform::FileSystem`, and to SQLite through a VFS
// that wraps the default "unix" one (its opens, writes, flushes,
// truncations and deletions), named by `databaseVfs()`.
//
// Failures act as the system's would: a failed write writes nothing, a cut
// one writes its first bytes, a failed flush flushes nothing, a failed
// rename, removal or truncation changes nothing, and a failed close still
// releases the descriptor.
//
// Thread safety: any thread (the stores write from their own queues). The
// database VFS follows the one FaultyFileSystem alive at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_system.h"

namespace rz::test {

enum class FileOperation { open, write, sync, rename, remove, truncate, close };
const char* nameOf(FileOperation operation);

// One failure point of a step: its `nth` operation of `kind` fails with
// `error`.
struct FailurePoint {
  FileOperation kind;
  int nth;
  int error;
};
// "write #2 fails with No space left on device", for a test's trace.
std::string describe(const FailurePoint& point);
// Every operation counted (kind -> how many the step makes) failing in
// turn, with an I/O error and with a full disk.
std::vector<FailurePoint> everyFailurePoint(const std::map<FileOperation, int>& counts);

class FileFaults {
 public:
  // The `nth` operation of `kind` from now on (counting from 1) fails with
  // `error`; the others go through. Replaces an earlier fault of that kind.
  void failAt(FileOperation kind, int nth, int error);
  // Writes may add `bytes` more in total: the write that crosses the budget
  // goes in part, every later one fails with ENOSPC, as on a full disk.
  void limitSpace(uint64_t bytes);
  // No single write takes more than `bytes` (a short write, without error).
  void cutWritesTo(std::size_t bytes);
  // Forgets every fault and count.
  void clear();

  int count(FileOperation kind) const;
  // Operations failed so far.
  int failed() const;

  // For the file layers: the error the operation meets (none: it goes on).
  std::error_code admit(FileOperation kind);
  // For writes: how many of `size` bytes go, or an error.
  std::size_t admitWrite(std::size_t size, std::error_code& error);

 private:
  mutable std::mutex lock_;
  std::map<FileOperation, int> counts_;
  std::map<FileOperation, std::pair<int, int>> faults_;  // kind -> (nth, errno)
  std::optional<uint64_t> space_;
  std::size_t cut_ = 0;
  int failed_ = 0;
};

class FaultyFileSystem final : public platform::FileSystem {
 public:
  explicit FaultyFileSystem(FileFaults& faults);
  ~FaultyFileSystem() override;
  FaultyFileSystem(const FaultyFileSystem&) = delete;
  FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

  int open(const std::filesystem::path& path, int flags, unsigned mode, std::error_code& error) override;
  std::size_t write(int fd, const void* bytes, std::size_t size, std::error_code& error) override;
  std::error_code sync(int fd) override;
  std::error_code truncate(int fd, uint64_t size) override;
  std::error_code close(int fd) override;
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::error_code remove(const std::filesystem::path& path) override;
  std::string databaseVfs() const override;

 private:
  FileFaults& faults_;
};

}  // namespace rz::test
