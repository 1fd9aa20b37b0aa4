#include "services/OwnerOnlyFileCredentialStorage.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/random.h"

namespace rz {

namespace {

using Kind = SecureCredentialStorageError::Kind;

std::error_code errnoCode(int value) { return {value, std::generic_category()}; }

[[noreturn]] void refuse(Kind kind, int code, const std::string& what) {
  throw SecureCredentialStorageError(kind, errnoCode(code), what);
}

[[noreturn]] void fail(int code, const std::string& what) { throw CredentialStorageError(errnoCode(code), what); }

namespace files = platform::files;

// The credential folder, reached from the user's home (or "/") without
// following a symbolic link at any level, and private to this user; every
// item in it is then reached through its descriptor, so a folder swapped
// for a link after the check cannot redirect a read or a write. Answers an
// unopened folder when it is absent and `createMode` is none.
files::Directory privateFolder(const std::filesystem::path& path, std::optional<unsigned> createMode) {
  std::error_code error;
  auto folder = files::Directory::openWithoutLinks(path, createMode, error);
  if (error == std::errc::no_such_file_or_directory && !createMode) return {};
  if (error == std::errc::too_many_symbolic_link_levels)
    refuse(Kind::insecureContainer, ELOOP, "credential folder is reached through a symbolic link");
  if (error == std::errc::not_a_directory) refuse(Kind::insecureContainer, ENOTDIR, "credential folder is not a directory");
  if (error) {
    if (createMode) throw CredentialStorageError(error, "credential folder cannot be created");
    refuse(Kind::insecureContainer, error.value(), "credential folder cannot be opened");
  }
  files::ItemStatus status;
  if (folder.status(status)) refuse(Kind::insecureContainer, errno, "credential folder cannot be inspected");
  if (!status.ownedByThisUser()) refuse(Kind::insecureContainer, EPERM, "credential folder is not owned by this user");
  if (status.mode & 077) refuse(Kind::insecureContainer, EPERM, "credential folder grants group or other permissions");
  return folder;
}

// The privacy test of the file, judged as itself (a symbolic link is not
// followed). Answers its status, or nothing when it is absent; throws when
// it exists and is not this user's private regular file.
std::optional<files::ItemStatus> privateFile(const files::Directory& folder, const std::string& name) {
  files::ItemStatus status;
  if (auto error = folder.statusOf(name, status)) {
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;
    refuse(Kind::insecureCredentialFile, error.value(), "credential file cannot be inspected");
  }
  if (status.type != files::ItemStatus::Type::regular)
    refuse(Kind::insecureCredentialFile, status.type == files::ItemStatus::Type::directory ? EISDIR : EINVAL,
           "credential file is not a regular file");
  if (!status.ownedByThisUser()) refuse(Kind::insecureCredentialFile, EPERM, "credential file is not owned by this user");
  if (status.mode & 077) refuse(Kind::insecureCredentialFile, EPERM, "credential file grants group or other permissions");
  return status;
}

bool isUTF8(const std::string& bytes) {
  if (bytes.empty()) return true;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Preflighting converts nothing but still validates every sequence;
  // overlong forms, surrogates and truncated sequences are errors.
  u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

}  // namespace

const char* SecureCredentialStorageError::description(Kind kind) {
  switch (kind) {
    case Kind::insecureContainer: return "The sign-in folder is not private to this macOS account.";
    case Kind::insecureCredentialFile: return "The sign-in file is not a private regular file.";
    case Kind::invalidCredentialEncoding: return "The sign-in file is unreadable.";
  }
  return "The sign-in file is unreadable.";
}

OwnerOnlyFileCredentialStorage::OwnerOnlyFileCredentialStorage(std::filesystem::path fileURL)
    : fileURL_(std::move(fileURL)) {}

OwnerOnlyFileCredentialStorage::OwnerOnlyFileCredentialStorage(const std::filesystem::path& directory,
                                                               const std::string& fileName)
    : fileURL_(directory / fileName) {}

std::optional<std::string> OwnerOnlyFileCredentialStorage::load(uint64_t maxBytes) const {
  const auto folder = privateFolder(directory(), std::nullopt);
  if (!folder.isOpen()) return std::nullopt;
  const std::string name = fileURL_.filename().string();
  const auto expected = privateFile(folder, name);
  if (!expected) return std::nullopt;

  // Opened without following a link and checked to be the item judged above:
  // a file swapped in between is not read.
  std::error_code error;
  auto file = folder.openFile(name, files::File::Access::read, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;
    if (error == std::errc::too_many_symbolic_link_levels)
      refuse(Kind::insecureCredentialFile, ELOOP, "credential file is a symbolic link");
    fail(error.value(), "credential file cannot be opened");
  }
  files::ItemStatus opened;
  if (auto statusError = file.status(opened)) fail(statusError.value(), "credential file cannot be inspected");
  if (!opened.sameItem(*expected) || opened.type != files::ItemStatus::Type::regular) {
    // Replaced between the check and the open: not refused, only not read
    // this time.
    fail(EAGAIN, "credential file changed while it was opened");
  }
  if (!opened.ownedByThisUser() || (opened.mode & 077) != 0) {
    refuse(Kind::insecureCredentialFile, EPERM, "credential file is not private");
  }
  if (opened.size > maxBytes) fail(EFBIG, "credential file is too large");

  std::string bytes;
  char buffer[4096];
  for (;;) {
    std::size_t got = 0;
    if (auto readError = file.read(buffer, sizeof buffer, got)) fail(readError.value(), "credential file cannot be read");
    if (got == 0) break;
    bytes.append(buffer, got);
    // The file may have grown since it was inspected.
    if (bytes.size() > maxBytes) fail(EFBIG, "credential file is too large");
  }
  // Read without caching: a credential should not linger in the page cache
  // once it is in memory.
  file.dropCachedPages();

  if (!isUTF8(bytes)) refuse(Kind::invalidCredentialEncoding, EILSEQ, "credential file is not UTF-8 text");
  return bytes;
}

void OwnerOnlyFileCredentialStorage::save(const std::string& text) const {
  const auto folder = privateFolder(directory(), 0700);
  const std::string name = fileURL_.filename().string();
  // An existing file must already be private; a refused one is left as it is.
  (void)privateFile(folder, name);
  // Written whole under a name of its own in the verified folder, flushed,
  // then renamed over the file: a reader sees the old text or the new.
  const std::string temporary = "." + name + ".tmp-" + platform::makeUUID();
  std::error_code error;
  auto file = folder.openFile(temporary, files::File::Access::write, error, files::File::Create{0600, true});
  if (error) throw CredentialStorageError(error, "credential file cannot be written");
  struct RemoveTemporary {
    const files::Directory& folder;
    const std::string& name;
    bool armed = true;
    ~RemoveTemporary() {
      if (armed) (void)folder.remove(name);
    }
  } removeTemporary{folder, temporary};
  // The umask may have taken bits from the creation mode; the file is 0600.
  if (auto ec = file.setMode(0600)) throw CredentialStorageError(ec, "credential file's mode cannot be set");
  if (auto ec = file.writeAll(text)) throw CredentialStorageError(ec, "credential file cannot be written");
  if (auto ec = file.sync()) throw CredentialStorageError(ec, "credential file cannot be written");
  if (auto ec = file.close()) throw CredentialStorageError(ec, "credential file cannot be written");
  if (auto ec = folder.rename(temporary, name)) throw CredentialStorageError(ec, "credential file cannot be written");
  removeTemporary.armed = false;
  if (auto ec = folder.sync()) throw CredentialStorageError(ec, "credential file cannot be written");
  if (!privateFile(folder, name)) {
    refuse(Kind::insecureCredentialFile, ENOENT, "credential file is missing after it was written");
  }
}

void OwnerOnlyFileCredentialStorage::remove() const {
  const auto folder = privateFolder(directory(), std::nullopt);
  if (!folder.isOpen()) return;
  const std::string name = fileURL_.filename().string();
  if (!privateFile(folder, name)) return;
  if (auto error = folder.remove(name); error && error != std::errc::no_such_file_or_directory)
    fail(error.value(), "credential file cannot be removed");
}

}  // namespace rz
