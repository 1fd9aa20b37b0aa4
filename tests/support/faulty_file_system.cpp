/*
 * Decides for each counted file operation whether it fails, and carries out the admitted ones on
 * the real files. Stores reach the policy through FaultyFileSystem's methods; SQLite reaches it
 * through plain callbacks that find it in a process-wide pointer. Both routes share one set of
 * counts and one space budget, so the third write may come from either. The constructor registers
 * the VFS and publishes the policy, and the destructor withdraws it, after which database calls
 * pass straight through. The FileFaults object must outlive the file system that refers to it.
 */
#include "support/faulty_file_system.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace rz::test {

const char* nameOf(FileOperation operation) {
  switch (operation) {
    case FileOperation::open: return "open";
    case FileOperation::write: return "write";
    case FileOperation::sync: return "sync";
    case FileOperation::rename: return "rename";
    case FileOperation::remove: return "remove";
    case FileOperation::truncate: return "truncate";
    case FileOperation::close: return "close";
  }
  return "?";
}

std::string describe(const FailurePoint& point) {
  return std::string(nameOf(point.kind)) + " #" + std::to_string(point.nth) + " fails with " +
         std::strerror(point.error);
}

// Counts of two writes and one sync give six points: write #1, write #2 and sync #1 with EIO, then
// the same three with ENOSPC. A kind counted zero times adds none.
std::vector<FailurePoint> everyFailurePoint(const std::map<FileOperation, int>& counts) {
  std::vector<FailurePoint> points;
  for (const int error : {EIO, ENOSPC})
    for (const auto& [kind, count] : counts)
      for (int n = 1; n <= count; ++n) points.push_back({kind, n, error});
  return points;
}

// ---- The policy

void FileFaults::failAt(FileOperation kind, int nth, int error) {
  std::lock_guard guard(lock_);
  // Stored as an absolute number, so admit needs only one comparison. After four writes, nth 2 is
  // kept as 6 and the sixth write fails. An nth below 1 names a number already passed and never
  // fires.
  faults_[kind] = {counts_[kind] + nth, error};
}

// Sets what is left from now on, replacing any earlier remainder. With 0, the next write that has
// bytes fails.
void FileFaults::limitSpace(uint64_t bytes) {
  std::lock_guard guard(lock_);
  space_ = bytes;
}

// A value of 0 lifts the limit.
void FileFaults::cutWritesTo(std::size_t bytes) {
  std::lock_guard guard(lock_);
  cut_ = bytes;
}

// Counts and faults go together because faults hold absolute numbers: with only the counts reset,
// a fault that had already fired would fire again.
void FileFaults::clear() {
  std::lock_guard guard(lock_);
  counts_.clear();
  faults_.clear();
  space_.reset();
  cut_ = 0;
  failed_ = 0;
}

int FileFaults::count(FileOperation kind) const {
  std::lock_guard guard(lock_);
  const auto found = counts_.find(kind);
  return found == counts_.end() ? 0 : found->second;
}

int FileFaults::failed() const {
  std::lock_guard guard(lock_);
  return failed_;
}

std::error_code FileFaults::admit(FileOperation kind) {
  std::lock_guard guard(lock_);
  // Refused operations are counted too, so later numbers do not shift when one fails.
  const int number = ++counts_[kind];
  const auto fault = faults_.find(kind);
  // Only an exact match fails, so a fault fires once; its entry stays but the count has moved past
  // it.
  if (fault == faults_.end() || fault->second.first != number) return {};
  ++failed_;
  return std::error_code(fault->second.second, std::generic_category());
}

std::size_t FileFaults::admitWrite(std::size_t size, std::error_code& error) {
  // Must come before the guard below: admit takes the same mutex, which is not recursive, and
  // would deadlock if it were already held.
  error = admit(FileOperation::write);
  if (error) return 0;
  std::lock_guard guard(lock_);
  std::size_t allowed = size;
  // The smaller limit wins. A write of 100 bytes with a cut of 40 and 25 bytes of space left goes
  // in with 25, leaving 0, and the next write with bytes gets ENOSPC. Only that refusal raises the
  // failed count, not the shortened write. An empty write passes even on a full disk.
  if (cut_ > 0 && allowed > cut_) allowed = cut_;
  if (space_) {
    if (*space_ == 0 && size > 0) {
      ++failed_;
      error = std::make_error_code(std::errc::no_space_on_device);
      return 0;
    }
    if (allowed > *space_) allowed = static_cast<std::size_t>(*space_);
    *space_ -= allowed;
  }
  return allowed;
}

// ---- The database's VFS

namespace {

// Not owned. Atomic because SQLite may call the VFS from any thread while a FaultyFileSystem is
// being made or destroyed.
std::atomic<FileFaults*> databaseFaults{nullptr};
constexpr const char* kVfsName = "rz-faulty-files";

// Looked up once and kept. It can be null, which registerDatabaseVfs checks before the shim can be
// used.
sqlite3_vfs* unixVfs() {
  static sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
  return vfs;
}

std::error_code admitDatabase(FileOperation kind) {
  FileFaults* faults = databaseFaults.load();
  return faults ? faults->admit(kind) : std::error_code();
}

// The wrapper comes first; the unix VFS's own file follows it in the same
// allocation.
struct ShimFile {
  // Must stay the first member: SQLite passes a pointer to this base, and innerOf casts it back to
  // the whole ShimFile.
  sqlite3_file base;
  sqlite3_file* inner;
};

sqlite3_file* innerOf(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->inner; }
const sqlite3_io_methods& methodsOf(sqlite3_file* file) { return *innerOf(file)->pMethods; }

// Counts the close but ignores a scripted fault, so the unix file is closed regardless and SQLite
// sees the real result. The fault still shows in the failed count.
int shimClose(sqlite3_file* file) {
  (void)admitDatabase(FileOperation::close);
  return methodsOf(file).xClose(innerOf(file));
}
int shimRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  return methodsOf(file).xRead(innerOf(file), out, amount, offset);
}
int shimWrite(sqlite3_file* file, const void* bytes, int amount, sqlite3_int64 offset) {
  FileFaults* faults = databaseFaults.load();
  if (!faults) return methodsOf(file).xWrite(innerOf(file), bytes, amount, offset);
  std::error_code error;
  const std::size_t allowed = faults->admitWrite(static_cast<std::size_t>(amount), error);
  // A spent budget and a scripted ENOSPC both become SQLITE_FULL; any other errno becomes a plain
  // write error.
  if (error) return error == std::errc::no_space_on_device ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  // xWrite returns a status and no byte count, so a shortened write has to be reported as a
  // failure. With a cut of 1000, a 4096-byte page leaves its first 1000 bytes in the file and
  // SQLite gets SQLITE_FULL.
  if (allowed < static_cast<std::size_t>(amount)) {
    // The part that fits lands, as a write(2) cut short by a full disk does.
    if (allowed > 0) (void)methodsOf(file).xWrite(innerOf(file), bytes, static_cast<int>(allowed), offset);
    return SQLITE_FULL;
  }
  return methodsOf(file).xWrite(innerOf(file), bytes, amount, offset);
}
int shimTruncate(sqlite3_file* file, sqlite3_int64 size) {
  if (admitDatabase(FileOperation::truncate)) return SQLITE_IOERR_TRUNCATE;
  return methodsOf(file).xTruncate(innerOf(file), size);
}
int shimSync(sqlite3_file* file, int flags) {
  if (admitDatabase(FileOperation::sync)) return SQLITE_IOERR_FSYNC;
  return methodsOf(file).xSync(innerOf(file), flags);
}
// Size, lock and shared-memory calls, like reads, are forwarded without being counted, so they do
// not move the numbers that faults are set on.
int shimFileSize(sqlite3_file* file, sqlite3_int64* size) { return methodsOf(file).xFileSize(innerOf(file), size); }
int shimLock(sqlite3_file* file, int level) { return methodsOf(file).xLock(innerOf(file), level); }
int shimUnlock(sqlite3_file* file, int level) { return methodsOf(file).xUnlock(innerOf(file), level); }
int shimCheckReservedLock(sqlite3_file* file, int* out) {
  return methodsOf(file).xCheckReservedLock(innerOf(file), out);
}
int shimFileControl(sqlite3_file* file, int op, void* argument) {
  return methodsOf(file).xFileControl(innerOf(file), op, argument);
}
int shimSectorSize(sqlite3_file* file) { return methodsOf(file).xSectorSize(innerOf(file)); }
int shimDeviceCharacteristics(sqlite3_file* file) { return methodsOf(file).xDeviceCharacteristics(innerOf(file)); }
int shimShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return methodsOf(file).xShmMap(innerOf(file), region, size, extend, out);
}
int shimShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return methodsOf(file).xShmLock(innerOf(file), offset, n, flags);
}
void shimShmBarrier(sqlite3_file* file) { methodsOf(file).xShmBarrier(innerOf(file)); }
int shimShmUnmap(sqlite3_file* file, int deleteFlag) { return methodsOf(file).xShmUnmap(innerOf(file), deleteFlag); }
int shimFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return methodsOf(file).xFetch(innerOf(file), offset, amount, out);
}
int shimUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  return methodsOf(file).xUnfetch(innerOf(file), offset, pointer);
}

// The entries are positional and must follow the order of sqlite3_io_methods. Version 3 tells
// SQLite that the shared-memory and fetch methods may be called; they forward without a check, so
// the unix file's table has to supply them.
const sqlite3_io_methods shimMethods = {
    3,          shimClose,     shimRead,        shimWrite,         shimTruncate, shimSync,
    shimFileSize, shimLock,    shimUnlock,      shimCheckReservedLock, shimFileControl, shimSectorSize,
    shimDeviceCharacteristics, shimShmMap, shimShmLock, shimShmBarrier, shimShmUnmap, shimFetch,
    shimUnfetch,
};

int shimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  // SQLite calls xClose after a failed open if the methods are set, so they stay null until the
  // unix file is really open. An injected failure therefore leaves nothing to close.
  shim->base.pMethods = nullptr;
  // The unix file begins right after the wrapper, in the extra room that szOsFile asks for.
  shim->inner = reinterpret_cast<sqlite3_file*>(shim + 1);
  if (admitDatabase(FileOperation::open)) return SQLITE_CANTOPEN;
  const int opened = unixVfs()->xOpen(unixVfs(), name, shim->inner, flags, outFlags);
  // The unix file's methods are what every call forwards to; a file it did
  // not open gets none, so SQLite never closes it.
  if (opened == SQLITE_OK && shim->inner->pMethods) shim->base.pMethods = &shimMethods;
  return opened;
}
// In SQLite's rollback-journal mode, deleting the journal is what commits, so a remove fault can
// hit the commit itself.
int shimDelete(sqlite3_vfs*, const char* name, int syncFolder) {
  if (admitDatabase(FileOperation::remove)) return SQLITE_IOERR_DELETE;
  return unixVfs()->xDelete(unixVfs(), name, syncFolder);
}
// Like the other forwards, this passes the unix VFS and not the shim, since the unix functions
// expect their own object.
int shimAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return unixVfs()->xAccess(unixVfs(), name, flags, out);
}
int shimFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return unixVfs()->xFullPathname(unixVfs(), name, size, out);
}
void* shimDlOpen(sqlite3_vfs*, const char* name) { return unixVfs()->xDlOpen(unixVfs(), name); }
void shimDlError(sqlite3_vfs*, int size, char* out) { unixVfs()->xDlError(unixVfs(), size, out); }
void (*shimDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return unixVfs()->xDlSym(unixVfs(), handle, symbol);
}
void shimDlClose(sqlite3_vfs*, void* handle) { unixVfs()->xDlClose(unixVfs(), handle); }
int shimRandomness(sqlite3_vfs*, int size, char* out) { return unixVfs()->xRandomness(unixVfs(), size, out); }
int shimSleep(sqlite3_vfs*, int microseconds) { return unixVfs()->xSleep(unixVfs(), microseconds); }
int shimCurrentTime(sqlite3_vfs*, double* out) { return unixVfs()->xCurrentTime(unixVfs(), out); }
int shimGetLastError(sqlite3_vfs*, int size, char* out) { return unixVfs()->xGetLastError(unixVfs(), size, out); }
int shimCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return unixVfs()->xCurrentTimeInt64(unixVfs(), out);
}

// Registered once per process, never as the default.
void registerDatabaseVfs() {
  // The static makes concurrent first callers wait for one registration. If it throws, the static
  // stays unset and the next caller tries again.
  static const bool registered = [] {
    sqlite3_vfs* real = unixVfs();
    if (!real) throw std::runtime_error("SQLite has no unix VFS");
    // Static because SQLite keeps the pointer after registration.
    static sqlite3_vfs shim{};
    // Version 2 covers xCurrentTimeInt64; the system-call members of version 3 stay null and are
    // not announced.
    shim.iVersion = 2;
    // SQLite allocates this many bytes per file, so it must cover both parts: with 8-byte
    // pointers, 16 for the wrapper plus whatever the unix VFS needs.
    shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + real->szOsFile;
    shim.mxPathname = real->mxPathname;
    shim.zName = kVfsName;
    shim.xOpen = shimOpen;
    shim.xDelete = shimDelete;
    shim.xAccess = shimAccess;
    shim.xFullPathname = shimFullPathname;
    shim.xDlOpen = shimDlOpen;
    shim.xDlError = shimDlError;
    shim.xDlSym = shimDlSym;
    shim.xDlClose = shimDlClose;
    shim.xRandomness = shimRandomness;
    shim.xSleep = shimSleep;
    shim.xCurrentTime = shimCurrentTime;
    shim.xGetLastError = shimGetLastError;
    shim.xCurrentTimeInt64 = shimCurrentTimeInt64;
    if (sqlite3_vfs_register(&shim, 0) != SQLITE_OK) throw std::runtime_error("cannot register the faulty VFS");
    return true;
  }();
  (void)registered;
}

}  // namespace

// ---- The file system

FaultyFileSystem::FaultyFileSystem(FileFaults& faults) : faults_(faults) {
  // Registration comes first because it can throw; the policy is then not left published by an
  // object that was never built.
  registerDatabaseVfs();
  databaseFaults.store(&faults_);
}

FaultyFileSystem::~FaultyFileSystem() {
  FileFaults* mine = &faults_;
  // Clears the pointer only if it still names this object's policy, so one published since by
  // another instance with its own policy stays in place.
  databaseFaults.compare_exchange_strong(mine, nullptr);
}

int FaultyFileSystem::open(const std::filesystem::path& path, int flags, unsigned mode, std::error_code& error) {
  // The assignment also resets error to success when the open is admitted. A refused open never
  // reaches the real file system, so no file is created.
  if ((error = faults_.admit(FileOperation::open))) return -1;
  return platform::posixFileSystem().open(path, flags, mode, error);
}

std::size_t FaultyFileSystem::write(int fd, const void* bytes, std::size_t size, std::error_code& error) {
  // The result may be smaller than size with no error, so callers must loop. With a cut of 4, ten
  // bytes take at least three calls, each counted as a write.
  const std::size_t allowed = faults_.admitWrite(size, error);
  if (error) return 0;
  return platform::posixFileSystem().write(fd, bytes, allowed, error);
}

std::error_code FaultyFileSystem::sync(int fd) {
  if (auto error = faults_.admit(FileOperation::sync)) return error;
  return platform::posixFileSystem().sync(fd);
}

std::error_code FaultyFileSystem::truncate(int fd, uint64_t size) {
  if (auto error = faults_.admit(FileOperation::truncate)) return error;
  return platform::posixFileSystem().truncate(fd, size);
}

std::error_code FaultyFileSystem::close(int fd) {
  const std::error_code error = faults_.admit(FileOperation::close);
  // Runs even when a fault is due, so the descriptor is not leaked. The injected error then takes
  // precedence over the real one.
  const std::error_code closed = platform::posixFileSystem().close(fd);
  return error ? error : closed;
}

std::error_code FaultyFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto error = faults_.admit(FileOperation::rename)) return error;
  return platform::posixFileSystem().rename(from, to);
}

std::error_code FaultyFileSystem::remove(const std::filesystem::path& path) {
  if (auto error = faults_.admit(FileOperation::remove)) return error;
  return platform::posixFileSystem().remove(path);
}

// Only databases opened under this name go through the shim; the shim is not the default, so
// others are neither counted nor failed.
std::string FaultyFileSystem::databaseVfs() const { return kVfsName; }

}  // namespace rz::test
