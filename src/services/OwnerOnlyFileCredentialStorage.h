#pragma once
// One private file in one private folder: the storage of the account
// session token and profile, the renewal receipt, the dictation connection
// identity and the task-test start-up record. It holds text only; what the
// text means is the caller's affair.
//
// Nothing is read, written or removed unless both the folder and the file
// are private to this user: the folder a real directory reached from the
// user's home (or "/" outside it) through no symbolic link at any level, and
// the file a regular file (not a symbolic link), each owned by this user and
// closed to group and others. The file is then reached through the checked
// folder's descriptor, never by its path again. A folder or file that
// fails the test is never repaired, rewritten or removed here: every
// operation refuses it until the user fixes it. A missing folder is created
// with mode 0700 (and missing parents); the file is written atomically with
// mode 0600 (a temporary file in the same folder, flushed and renamed over
// it, so a reader sees the old or the new text, never a part; a crash of
// this process mid-write keeps the old file, and the rename survives power
// loss once the folder is flushed after it).
//
// Backups: macOS marks the folder and file as excluded from backups; Linux
// has no such mark, so that step does nothing here.
//
// Errors: refusals are `SecureCredentialStorageError` (with the user text of
// its case); failures of the file system itself (creating, reading,
// writing, setting the mode, removing) are `CredentialStorageError` carrying
// the errno. Nothing is logged here.
//
// Thread safety: the object is immutable and keeps no handle or cache;
// concurrent loads are safe, and concurrent saves each leave one complete
// file (the last rename wins). Callers serialise their own writers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace rz {

// A refused or failed read, write or removal of a credential file. The
// message names the check or step that failed, never the file's contents.
class CredentialStorageError : public std::system_error {
 public:
  CredentialStorageError(std::error_code code, const std::string& what) : std::system_error(code, what) {}
};

// A refusal: the folder or the file is not private, or the text is not
// UTF-8. The error code keeps the errno-like reason (EPERM for a foreign
// owner or open mode bits, ENOTDIR / EINVAL for a wrong file type, EILSEQ for
// bytes that are not UTF-8) for callers that log it.
class SecureCredentialStorageError : public CredentialStorageError {
 public:
  enum class Kind { insecureContainer, insecureCredentialFile, invalidCredentialEncoding };

  SecureCredentialStorageError(Kind kind, std::error_code code, const std::string& what)
      : CredentialStorageError(code, what), kind_(kind) {}

  Kind kind() const { return kind_; }
  // The sentence a user may be shown.
  static const char* description(Kind kind);
  const char* description() const { return description(kind_); }

 private:
  Kind kind_;
};

class OwnerOnlyFileCredentialStorage {
 public:
  // Credential files are small; a larger file is refused (EFBIG) rather than
  // read whole into memory.
  static constexpr uint64_t kDefaultMaxBytes = 1 << 20;

  explicit OwnerOnlyFileCredentialStorage(std::filesystem::path fileURL);
  OwnerOnlyFileCredentialStorage(const std::filesystem::path& directory, const std::string& fileName);

  const std::filesystem::path& fileURL() const { return fileURL_; }
  std::filesystem::path directory() const { return fileURL_.parent_path(); }

  // The file's text exactly as stored (no trimming), or nothing when the
  // folder or the file is absent. An empty file is an empty text.
  std::optional<std::string> load(uint64_t maxBytes = kDefaultMaxBytes) const;

  // Writes `text` as the file's whole contents (no newline added), creating
  // a missing folder. A refused existing file is left untouched; a failure
  // while writing leaves the previous contents.
  void save(const std::string& text) const;

  // Removes the file; the folder stays. Removing what is absent is no error.
  void remove() const;

 private:
  std::filesystem::path fileURL_;
};

}  // namespace rz
