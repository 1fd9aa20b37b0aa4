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

std::error_code errnoCode(int value) { return {value, std::generic_category()}; }

[[noreturn]] void refuse(int code, const std::string& what) {
  throw CredentialStorageError(errnoCode(code), what);
}

// Only this user may have written or be able to read what we trust.
void requirePrivate(const struct stat& st, const char* what) {
  if (st.st_uid != ::geteuid()) refuse(EPERM, std::string(what) + " is not owned by this user");
  if ((st.st_mode & 077) != 0) {
    refuse(EPERM, std::string(what) + " grants group or other permissions");
  }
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

OwnerOnlyFileCredentialStorage::OwnerOnlyFileCredentialStorage(std::filesystem::path directory,
                                                               std::string fileName)
    : directory_(std::move(directory)), fileName_(std::move(fileName)) {}

std::optional<std::string> OwnerOnlyFileCredentialStorage::load(uint64_t maxBytes) const {
  struct stat folder {};
  if (::lstat(directory_.c_str(), &folder) != 0) {
    if (errno == ENOENT) return std::nullopt;
    refuse(errno, "credential folder cannot be inspected");
  }
  if (!S_ISDIR(folder.st_mode)) refuse(ENOTDIR, "credential folder is not a directory");
  requirePrivate(folder, "credential folder");

  const auto file = fileURL();
  struct stat expected {};
  if (::lstat(file.c_str(), &expected) != 0) {
    if (errno == ENOENT) return std::nullopt;
    refuse(errno, "credential file cannot be inspected");
  }
  if (!S_ISREG(expected.st_mode)) refuse(EINVAL, "credential file is not a regular file");
  requirePrivate(expected, "credential file");

  // O_NOFOLLOW and the identity check below close the window in which the
  // checked file could be swapped for a link or another file; O_NONBLOCK
  // keeps a swapped-in FIFO from hanging the read.
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    refuse(errno, "credential file cannot be opened");
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) refuse(errno, "credential file cannot be inspected");
  if (opened.st_dev != expected.st_dev || opened.st_ino != expected.st_ino ||
      !S_ISREG(opened.st_mode)) {
    refuse(EAGAIN, "credential file changed while it was opened");
  }
  requirePrivate(opened, "credential file");
  if (static_cast<uint64_t>(opened.st_size) > maxBytes) {
    refuse(EFBIG, "credential file is too large");
  }

  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      refuse(errno, "credential file cannot be read");
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    // The file may have grown since fstat.
    if (bytes.size() > maxBytes) refuse(EFBIG, "credential file is too large");
  }
  // A credential should not linger in the page cache once it is in memory.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);

  if (!isUTF8(bytes)) refuse(EILSEQ, "credential file is not UTF-8 text");
  return bytes;
}

void OwnerOnlyFileCredentialStorage::save(const std::string& text) const {
  if (auto ec = platform::files::createDirectories(directory_, 0700)) {
    throw CredentialStorageError(ec, "credential folder cannot be created");
  }
  struct stat folder {};
  if (::lstat(directory_.c_str(), &folder) != 0) {
    refuse(errno, "credential folder cannot be inspected");
  }
  // Never write a credential through a link or into someone else's folder.
  if (!S_ISDIR(folder.st_mode)) refuse(ENOTDIR, "credential folder is not a directory");
  if (folder.st_uid != ::geteuid()) refuse(EPERM, "credential folder is not owned by this user");
  if ((folder.st_mode & 0777) != 0700) {
    if (auto ec = platform::files::setMode(directory_, 0700)) {
      throw CredentialStorageError(ec, "credential folder cannot be made private");
    }
  }
  if (auto ec = platform::files::atomicWrite(fileURL(), text, 0600)) {
    throw CredentialStorageError(ec, "credential file cannot be written");
  }
}

}  // namespace rz
