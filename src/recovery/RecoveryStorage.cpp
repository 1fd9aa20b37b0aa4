#include "recovery/RecoveryStorage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recordinglog/LocalRecordingLog.h"
#include "recovery/DurableDictationJournalFile.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/paths.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

// Whether this process can take the file's exclusive lock at once, i.e. no
// live writer holds it. The lock is let go again when the descriptor closes.
bool unlockedRegularFileOwnedByUser(const fs::path& path, bool requireOwner) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                (!requireOwner || info.st_uid == ::geteuid());
  if (usable) usable = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return usable;
}

bool isRealDirectory(const fs::path& directory, std::error_code& error) {
  const auto status = fs::symlink_status(directory, error);
  return !error && fs::is_directory(status);
}

}  // namespace

DurableDictationJournal::RemovalCounts DurableDictationJournal::removePendingFiles(const fs::path& directory) {
  RemovalCounts counts;
  std::error_code error;
  if (!isRealDirectory(directory, error)) return counts;
  fs::directory_iterator it(directory, error);
  if (error) return counts;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path path = it->path();
    if (path.extension() != ".journal") continue;
    std::error_code statusError;
    const auto status = fs::symlink_status(path, statusError);
    if (statusError) continue;
    bool remove = fs::is_symlink(status);
    if (!remove && fs::is_regular_file(status)) remove = unlockedRegularFileOwnedByUser(path, true);
    if (!remove) continue;
    std::error_code removeError;
    if (fs::remove(path, removeError) && !removeError)
      ++counts.removed;
    else
      ++counts.failed;
  }
  return counts;
}

std::optional<BackupBatchConfiguration> BackupBatchConfiguration::make(const std::string& sessionToken) {
  static constexpr std::string_view kPrefix = "kv_session_";
  if (!sessionToken.starts_with(kPrefix)) return std::nullopt;
  const std::size_t rest = sessionToken.size() - kPrefix.size();
  if (rest < 20 || rest > 200) return std::nullopt;
  for (std::size_t i = kPrefix.size(); i < sessionToken.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(sessionToken[i]);
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '_' || c == '-';
    if (!allowed) return std::nullopt;
  }
  return BackupBatchConfiguration{sessionToken};
}

std::shared_ptr<DurableDictationJournalStore> DurableDictationJournalStore::standard() {
  static const auto store = std::make_shared<DurableDictationJournalFileStore>(
      DurableJournalKeys::production(LocalRecordingLog::directory()), platform::Runtime::scheduler());
  return store;
}

void SupplementalDictationRecovering::finish(TranscriptCompletion completion) {
  platform::MainLoop::shared().post([completion = std::move(completion)] {
    if (completion) completion(std::nullopt, std::make_exception_ptr(RecoveryUnavailable()));
  });
}

std::string SupplementalDictationRecovering::failureMessage(std::exception_ptr) const {
  return "The saved recording could not be transcribed. Retry or Discard.";
}

}  // namespace rz
