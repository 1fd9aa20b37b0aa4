#include "services/OwnerOnlyFileCredentialStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace rz {

namespace {

using Kind = SecureCredentialStorageError::Kind;

std::error_code errnoCode(int value) { return {value, std::generic_category()}; }

[[noreturn]] void refuse(Kind kind, int code, const std::string& what) {
  throw SecureCredentialStorageError(kind, errnoCode(code), what);
}

[[noreturn]] void fail(int code, const std::string& what) { throw CredentialStorageError(errnoCode(code), what); }

// The privacy test of one item, examined with lstat so a symbolic link is
// judged as itself. Answers the item's status, or nothing when it is absent;
// throws `kind` when it exists and is not this user's private item of the
// expected type.
std::optional<struct stat> privateItem(const std::filesystem::path& path, bool folder) {
  const Kind kind = folder ? Kind::insecureContainer : Kind::insecureCredentialFile;
  const std::string name = folder ? "credential folder" : "credential file";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    refuse(kind, errno, name + " cannot be inspected");
  }
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    refuse(kind, folder ? ENOTDIR : EINVAL, name + (folder ? " is not a directory" : " is not a regular file"));
  }
  if (st.st_uid != ::getuid()) refuse(kind, EPERM, name + " is not owned by this user");
  if ((st.st_mode & 077) != 0) refuse(kind, EPERM, name + " grants group or other permissions");
  return st;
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

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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
  if (!privateItem(directory(), true)) return std::nullopt;
  const auto expected = privateItem(fileURL_, false);
  if (!expected) return std::nullopt;

  // O_NOFOLLOW and the identity check below close the window in which the
  // checked file could be swapped for a link or another file; O_NONBLOCK
  // keeps a swapped-in FIFO from hanging the read.
  Descriptor fd(::open(fileURL_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) refuse(Kind::insecureCredentialFile, ELOOP, "credential file is a symbolic link");
    fail(errno, "credential file cannot be opened");
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) fail(errno, "credential file cannot be inspected");
  if (opened.st_dev != expected->st_dev || opened.st_ino != expected->st_ino || !S_ISREG(opened.st_mode)) {
    // Replaced between the check and the open: not refused, only not read
    // this time.
    fail(EAGAIN, "credential file changed while it was opened");
  }
  if (opened.st_uid != ::getuid() || (opened.st_mode & 077) != 0) {
    refuse(Kind::insecureCredentialFile, EPERM, "credential file is not private");
  }
  if (static_cast<uint64_t>(opened.st_size) > maxBytes) fail(EFBIG, "credential file is too large");

  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "credential file cannot be read");
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    // The file may have grown since fstat.
    if (bytes.size() > maxBytes) fail(EFBIG, "credential file is too large");
  }
  // Read without caching: a credential should not linger in the page cache
  // once it is in memory.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);

  if (!isUTF8(bytes)) refuse(Kind::invalidCredentialEncoding, EILSEQ, "credential file is not UTF-8 text");
  return bytes;
}

void OwnerOnlyFileCredentialStorage::save(const std::string& text) const {
  const auto folder = directory();
  if (!privateItem(folder, true)) {
    if (auto ec = platform::files::createDirectories(folder, 0700)) {
      throw CredentialStorageError(ec, "credential folder cannot be created");
    }
    // A folder that now fails the test refuses from the test itself.
    if (!privateItem(folder, true)) refuse(Kind::insecureContainer, ENOENT, "credential folder is missing");
  }
  // An existing file must already be private; a refused one is left as it is.
  (void)privateItem(fileURL_, false);
  if (auto ec = platform::files::atomicWrite(fileURL_, text, 0600)) {
    throw CredentialStorageError(ec, "credential file cannot be written");
  }
  if (auto ec = platform::files::setMode(fileURL_, 0600)) {
    throw CredentialStorageError(ec, "credential file's mode cannot be set");
  }
  if (!privateItem(fileURL_, false)) {
    refuse(Kind::insecureCredentialFile, ENOENT, "credential file is missing after it was written");
  }
}

void OwnerOnlyFileCredentialStorage::remove() const {
  if (!privateItem(directory(), true)) return;
  if (!privateItem(fileURL_, false)) return;
  if (::unlink(fileURL_.c_str()) != 0 && errno != ENOENT) fail(errno, "credential file cannot be removed");
}

}  // namespace rz
