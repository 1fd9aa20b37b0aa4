#include "recovery/RecoveryStorage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/HandedServices.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recovery/DurableDictationJournalFile.h"
#include "platform/clock.h"
#include "platform/folder_walk.h"
#include "platform/paths.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

enum class Removal { removed, failed, left };

// A journal a live writer (or a read lease) still holds is left alone: this
// process can take its lock only once nobody holds it. Another user's file,
// or anything that is not a regular file once opened, is counted as failed:
// it is in our folder and we could not clear it.
Removal removeUnlockedJournal(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Removal::failed;
  struct stat info {};
  Removal outcome = Removal::failed;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
      outcome = Removal::left;
    else
      outcome = ::unlink(path.c_str()) == 0 ? Removal::removed : Removal::failed;
  }
  ::close(fd);
  return outcome;
}

}  // namespace

DurableDictationJournal::RemovalCounts DurableDictationJournal::removePendingFiles(const fs::path& directory) {
  RemovalCounts counts;
  struct stat folder {};
  if (::lstat(directory.c_str(), &folder) != 0) {
    if (errno != ENOENT) counts.failed = 1;
    return counts;
  }
  // A file or a link where the folder should be, or on the way to it, is a
  // failure, not an empty folder.
  if (!S_ISDIR(folder.st_mode) || platform::files::folderReachedWithoutLinks(directory)) {
    counts.failed = 1;
    return counts;
  }
  std::error_code error;
  fs::directory_iterator it(directory, error);
  if (error) {
    counts.failed = 1;
    return counts;
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    // Hidden entries are not ours to clear, whatever their name.
    if (name.starts_with(".") || path.extension() != ".journal") continue;
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) {
      ++counts.failed;
      continue;
    }
    Removal outcome = Removal::left;
    if (S_ISLNK(entry.st_mode))
      outcome = ::unlink(path.c_str()) == 0 ? Removal::removed : Removal::failed;
    else if (S_ISREG(entry.st_mode))
      outcome = removeUnlockedJournal(path);
    if (outcome == Removal::removed) ++counts.removed;
    if (outcome == Removal::failed) ++counts.failed;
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
      DurableJournalKeys::production(LocalRecordingLog::directory()),
      servicesOf<DurableDictationJournalStore>(), platform::posixFileSystem());
  return store;
}

ProcessServices DurableDictationJournalStore::attach(ProcessServices services) {
  return servicesOf<DurableDictationJournalStore>().attach(std::move(services));
}

void SupplementalDictationRecovering::finish(TranscriptCompletion completion, platform::TaskRunner& mainThread) {
  mainThread.post([completion = std::move(completion)] {
    if (completion) completion(std::nullopt, std::make_exception_ptr(RecoveryUnavailable()));
  });
}

std::string SupplementalDictationRecovering::failureMessage(std::exception_ptr) const {
  return "The saved recording could not be transcribed. Retry or Discard.";
}

}  // namespace rz
