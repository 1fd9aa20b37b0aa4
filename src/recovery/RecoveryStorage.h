#pragma once
// What the application sees of recovery storage: the launch clean-ups of
// durable journals and abandoned recovery recordings, the recording folders,
// the backup batch configuration and the recovery factory.
//
// The encrypted journal and recording formats and the batch upload are not
// built yet: the factory cannot build a recovery (it throws
// `RecoveryUnavailable`), and nothing re-transcribes a restored recording.
//
// Threading: the clean-ups block and belong on a background thread; the rest
// is safe anywhere unless noted.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rz {

class DurableDictationJournal {
 public:
  struct RemovalCounts {
    int64_t removed = 0;
    int64_t failed = 0;
    bool operator==(const RemovalCounts&) const = default;
  };
  // Removes the "*.journal" files of a real folder (not a symbolic link):
  // each symbolic link, and each regular file owned by this user that no
  // other process holds locked. A missing folder gives (0, 0). Never throws.
  static RemovalCounts removePendingFiles(const std::filesystem::path& directory);
};

class EncryptedRecoveryRecordingWriter {
 public:
  // Task-test folder plus "recovery", else ~/Library/Caches/Rirerezudu/Recovery.
  static std::filesystem::path defaultDirectory();
  // Task-test folder plus "legacy-recovery", else
  // ~/Library/Caches/DezodUdividozor/Recovery.
  static std::filesystem::path legacyDirectory();
};

class EncryptedRecoveryRecordingStore {
 public:
  // Removes every ".vtrec" regular file in the folder whose exclusive lock
  // can be taken without waiting (no live writer holds it) and answers how
  // many went. A missing folder gives 0; a folder that cannot be listed (or
  // is not a real folder) throws std::filesystem::filesystem_error.
  static int64_t cleanupAbandonedRecordings(const std::filesystem::path& directory);
};

// The backup batch upload's configuration: an account session token.
struct BackupBatchConfiguration {
  std::string sessionToken;
  // None when the token is not a valid account session token.
  static std::optional<BackupBatchConfiguration> make(const std::string& sessionToken);
};

// What a session's supplemental recovery is built for.
struct SupplementalRecoveryContext {
  uint64_t sessionID = 0;
  std::string provider;
};

// The primary-speech batch recovery of one session.
class SupplementalDictationRecovering {
 public:
  virtual ~SupplementalDictationRecovering() = default;
  virtual bool ownsPresentation() const = 0;
  virtual void stopMonitoring() = 0;
  virtual void cancel() = 0;
};

// Thrown when a recovery cannot be built or run.
class RecoveryUnavailable : public std::runtime_error {
 public:
  RecoveryUnavailable() : std::runtime_error("dictation recovery is not available") {}
};

class DictationRecoveryFactory {
 public:
  using ReloadConfiguration = std::function<std::optional<BackupBatchConfiguration>()>;
  using TextCompletion =
      std::function<void(std::optional<std::string> text, std::exception_ptr error)>;

  // Builds the supplemental recovery of one dictation. Throws
  // RecoveryUnavailable.
  static std::shared_ptr<SupplementalDictationRecovering> make(
      const SupplementalRecoveryContext& context,
      const std::optional<BackupBatchConfiguration>& configuration,
      const std::filesystem::path& recordingDirectory, ReloadConfiguration reloadConfiguration);

  // Re-transcribes restored recording bytes through the backup batch upload;
  // completes on the main loop (today with RecoveryUnavailable).
  static void transcribeInterruptedRecording(std::vector<uint8_t> audio, TextCompletion completion);
};

}  // namespace rz
