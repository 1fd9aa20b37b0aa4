#pragma once
// The JSON Lines diagnostic log of one folder: appended on its own serial
// queue under an exclusive lock on "DezodUdividozor.lock" (shared by every
// log object and process writing the folder), rotated by size into numbered
// archives. Every write is best effort: a record that cannot be written is
// dropped without a report.
//
// Thread safety: `append` and `flush` may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/DiagnosticEvent.h"

namespace rz {

namespace platform {
class SerialQueue;
}

class PersistentDiagnosticLog {
 public:
  static constexpr const char* kFileName = "DezodUdividozor.jsonl";
  static constexpr const char* kLockFileName = "DezodUdividozor.lock";
  static constexpr uint64_t kDefaultMaxFileBytes = 2'000'000;
  static constexpr int kDefaultRetainedArchives = 15;

  // The task-test folder plus "logs" when set, else
  // ~/Library/Logs/<directoryName(main bundle identifier)>. Computed on each read.
  static std::filesystem::path defaultDirectory();
  static std::string directoryName(const std::optional<std::string>& bundleIdentifier);

  // Touches no file.
  PersistentDiagnosticLog(std::filesystem::path directory,
                          uint64_t maxFileBytes = kDefaultMaxFileBytes,
                          int retainedArchives = kDefaultRetainedArchives);
  ~PersistentDiagnosticLog();

  const std::filesystem::path& directoryURL() const { return directory_; }
  const std::filesystem::path& fileURL() const { return file_; }
  const std::filesystem::path& lockFileURL() const { return lockFile_; }

  // Copies the record into a job on the log's queue and returns at once.
  void append(const DiagnosticEvent& event);
  // Blocks until every record appended before the call has been written.
  void flush();

 private:
  void appendSynchronously(const DiagnosticEvent& event);
  bool rotateIfNeeded(uint64_t incomingBytes);

  std::filesystem::path directory_;
  std::filesystem::path file_;
  std::filesystem::path lockFile_;
  uint64_t maxFileBytes_;
  int retainedArchives_;
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace rz
