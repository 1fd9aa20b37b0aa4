// A disk that fills partway through a run, for the demo's roads: loaded into
// the helper with LD_PRELOAD, it lets files under one folder take
// RZ_FILL_AFTER_BYTES bytes in all, then answers every further write to them
// with ENOSPC, as a full disk does (the write that reaches the limit is cut
// short there, as the kernel cuts it). The folder is RZ_FILL_FOLDER, an
// absolute path that need not exist yet. Every other file, pipe and socket is
// written as ever. No root and no mount: the roads run as any user.
//
// Test tooling only (built with the tests, never linked into the helper).
// Only calls that reach write(), pwrite() and writev() through the dynamic
// linker are seen; the helper's files are written through plain write().
//
// Thread safety: any thread; the writes it refuses or cuts are counted under
// one lock.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using WritevFn = ssize_t (*)(int, const struct iovec*, int);

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

struct Fill {
  // The folder as the kernel names its files (symbolic links resolved),
  // with a trailing slash; empty when the library was loaded without one.
  std::string folder;
  long long limit = 0;
  std::mutex lock;
  long long taken = 0;
  bool told = false;
};

// The folder's path as /proc names an open file in it: its longest existing
// ancestor resolved, the rest as given.
std::string resolved(const std::string& path) {
  std::string head = path;
  std::string tail;
  while (!head.empty() && head != "/") {
    char real[PATH_MAX];
    if (::realpath(head.c_str(), real) != nullptr) return std::string(real) + tail;
    const auto slash = head.find_last_of('/');
    if (slash == std::string::npos) break;
    tail = head.substr(slash) + tail;
    head = head.substr(0, slash);
  }
  return path;
}

Fill& fill() {
  static Fill* made = [] {
    auto* f = new Fill;  // never freed: writes may come during exit
    const char* folder = std::getenv("RZ_FILL_FOLDER");
    const char* limit = std::getenv("RZ_FILL_AFTER_BYTES");
    if (folder == nullptr || folder[0] != '/' || limit == nullptr) return f;
    char* end = nullptr;
    const long long bytes = std::strtoll(limit, &end, 10);
    if (end == limit || *end != '\0' || bytes < 0) return f;
    f->folder = resolved(folder);
    while (f->folder.size() > 1 && f->folder.back() == '/') f->folder.pop_back();
    f->folder += '/';
    f->limit = bytes;
    return f;
  }();
  return *made;
}

bool underFolder(int fd) {
  const Fill& f = fill();
  if (f.folder.empty()) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  return std::strncmp(target, f.folder.c_str(), f.folder.size()) == 0;
}

// How much of `wanted` bytes the folder still takes (0: it is full; errno is
// then ENOSPC). Said once on standard error when the folder fills.
size_t room(size_t wanted) {
  Fill& f = fill();
  std::lock_guard guard(f.lock);
  const long long left = f.limit - f.taken;
  if (left > 0) return wanted < static_cast<size_t>(left) ? wanted : static_cast<size_t>(left);
  if (!f.told) {
    f.told = true;
    const std::string said = "fill-folder: " + f.folder + " is full after " + std::to_string(f.taken) + " bytes\n";
    static const WriteFn real = next<WriteFn>("write");
    if (real != nullptr) (void)real(STDERR_FILENO, said.data(), said.size());
  }
  errno = ENOSPC;
  return 0;
}

void took(ssize_t written) {
  if (written <= 0) return;
  Fill& f = fill();
  std::lock_guard guard(f.lock);
  f.taken += written;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t count) {
  static const WriteFn real = next<WriteFn>("write");
  if (count == 0 || !underFolder(fd)) return real(fd, bytes, count);
  const size_t allowed = room(count);
  if (allowed == 0) return -1;
  const ssize_t written = real(fd, bytes, allowed);
  took(written);
  return written;
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  static const PwriteFn real = next<PwriteFn>("pwrite");
  if (count == 0 || !underFolder(fd)) return real(fd, bytes, count, offset);
  const size_t allowed = room(count);
  if (allowed == 0) return -1;
  const ssize_t written = real(fd, bytes, allowed, offset);
  took(written);
  return written;
}

// With 64-bit file offsets pwrite() is this one.
ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) { return pwrite(fd, bytes, count, offset); }

ssize_t writev(int fd, const struct iovec* pieces, int count) {
  static const WritevFn real = next<WritevFn>("writev");
  if (count <= 0 || !underFolder(fd)) return real(fd, pieces, count);
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  if (total == 0) return real(fd, pieces, count);
  size_t allowed = room(total);
  if (allowed == 0) return -1;
  // The pieces cut to what the folder still takes.
  std::vector<struct iovec> cut;
  for (int i = 0; i < count && allowed > 0; ++i) {
    struct iovec piece = pieces[i];
    if (piece.iov_len > allowed) piece.iov_len = allowed;
    allowed -= piece.iov_len;
    cut.push_back(piece);
  }
  const ssize_t written = real(fd, cut.data(), static_cast<int>(cut.size()));
  took(written);
  return written;
}

}  // extern "C"
