#pragma once
// One private file in one private folder: the storage of account credentials
// and of the task-test start-up record.
//
// Reading refuses anything another user could have written or read: the
// folder must be a real directory (not a symbolic link) owned by this user
// with no group or other permission bits, and the file a regular file (not a
// symbolic link) owned by this user with no group or other permission bits.
// Writing creates the folder 0700 and replaces the file atomically with mode
// 0600; an interrupted write leaves the old file whole (the durability
// promise of `platform::files::atomicWrite`).
//
// Thread safety: the object is immutable; concurrent loads are safe, and
// concurrent saves each leave one complete file (the last rename wins).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace rz {

// A refused or failed read or write of a credential file. The message names
// the check that failed, never the file's contents.
class CredentialStorageError : public std::system_error {
 public:
  CredentialStorageError(std::error_code code, const std::string& what)
      : std::system_error(code, what) {}
};

class OwnerOnlyFileCredentialStorage {
 public:
  // Credential files are small; a larger file is refused rather than read.
  static constexpr uint64_t kDefaultMaxBytes = 1 << 20;

  OwnerOnlyFileCredentialStorage(std::filesystem::path directory, std::string fileName);

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path fileURL() const { return directory_ / fileName_; }

  // The file's text, or nothing when the folder or the file is absent.
  // Throws CredentialStorageError when a check fails, the file is larger than
  // `maxBytes` (code EFBIG), it cannot be read, or its bytes are not UTF-8
  // (code EILSEQ). Reads the bytes afresh on every call.
  std::optional<std::string> load(uint64_t maxBytes = kDefaultMaxBytes) const;

  // Writes `text` as the file's whole contents. Throws CredentialStorageError
  // when the folder cannot be made private or the file cannot be written; the
  // previous file is then left as it was.
  void save(const std::string& text) const;

 private:
  std::filesystem::path directory_;
  std::string fileName_;
};

}  // namespace rz
