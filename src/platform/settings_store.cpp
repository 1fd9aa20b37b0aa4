#include "platform/settings_store.h"
#include "platform/settings_reading.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace rz::platform {

namespace fs = std::filesystem;

namespace {

// A preferences file is small; a huge one is treated like an unreadable one.
constexpr uint64_t kMaxPreferencesBytes = 16ull << 20;

using Reporter = std::function<void(const std::string&)>;

struct ReporterState {
  std::mutex mutex;
  std::shared_ptr<const Reporter> reporter;
};

ReporterState& reporterState() {
  static auto* state = new ReporterState;  // never destroyed: stores live until exit
  return *state;
}

void report(const std::string& line) {
  std::shared_ptr<const Reporter> reporter;
  {
    auto& s = reporterState();
    std::lock_guard lock(s.mutex);
    reporter = s.reporter;
  }
  if (reporter) {
    (*reporter)(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// Domains are file names; a hostile one must not climb out of Preferences.
bool isValidDomain(const std::string& domain) {
  return !domain.empty() && domain != "." && domain != ".." &&
         domain.find('/') == std::string::npos && domain.find('\0') == std::string::npos;
}

// Keeps a log line one token per value whatever the domain holds.
std::string escapeForLog(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out.empty() ? "\"\"" : out;
}

// Tells a store cheaply whether its file may have changed, so that a read
// does not have to look the file up by path every time. One inotify instance
// for the process watches each folder that holds a preferences file; any
// event in a watched folder (a write, a rename into it, a change of mode, the
// folder itself going away) moves one generation on. Events are read by the
// look-up itself, before it answers, so a write another process finished
// before the look-up began is always seen. Where the folder cannot be watched
// (it does not exist yet, no inotify) every look-up looks at the file, as
// before; where it is watched the file is still looked at now and then, for
// what no folder event shows (a folder further up renamed or replaced).
//
// Any thread; the instance is re-made in a forked child, which must not read
// its parent's events.
// This thread's SettingsReading nesting, and whether its reading has read
// the folder events yet.
thread_local int readingDepth = 0;
thread_local bool drainedInReading = false;

class FolderChanges {
 public:
  struct Token {
    uint64_t generation = 0;
    bool watched = false;
  };

  static FolderChanges& shared() {
    static auto* changes = [] {
      auto* made = new FolderChanges;  // never destroyed: stores live until exit
      ::pthread_atfork([] { shared().mutex_.lock(); }, [] { shared().mutex_.unlock(); },
                       [] { shared().forgetInChild(); });
      return made;
    }();
    return *changes;
  }

  // Reads the events that wait, then watches `folder` if it is not yet.
  Token token(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    if (!started_) start();
    if (fd_ < 0) return {generation_, false};
    // Within one reading the events are read once, at its first look-up.
    if (readingDepth == 0 || !drainedInReading) {
      drain();
      drainedInReading = readingDepth > 0;
    }
    const std::string& key = folder.native();
    if (auto it = watches_.find(key); it != watches_.end()) return {generation_, true};
    const int wd = ::inotify_add_watch(fd_, key.c_str(), kMask);
    if (wd < 0) return {generation_, false};
    watches_.emplace(key, wd);
    // Whatever happened before the watch began is unknown: the caller looks.
    ++generation_;
    return {generation_, true};
  }

 private:
  static constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

  void start() {
    started_ = true;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }

  void drain() {
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      ++generation_;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        // A folder that moved away is watched no more; one that is gone
        // ends its watch by itself. The path is watched afresh next time.
        if (event->mask & IN_MOVE_SELF) ::inotify_rm_watch(fd_, event->wd);
        if (event->mask & (IN_MOVE_SELF | IN_IGNORED)) forget(event->wd);
      }
    }
  }

  void forget(int wd) {
    for (auto it = watches_.begin(); it != watches_.end();) {
      it = it->second == wd ? watches_.erase(it) : std::next(it);
    }
  }

  void forgetInChild() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    started_ = false;
    watches_.clear();
    ++generation_;
    mutex_.unlock();
  }

  std::mutex mutex_;
  bool started_ = false;
  int fd_ = -1;
  uint64_t generation_ = 0;
  std::map<std::string, int> watches_;
};

// Every store's version comes from one counter, so no two stores (nor a
// store made where an earlier one was) ever show the same change token.
uint64_t nextVersion() {
  static std::atomic<uint64_t> versions{0};
  return ++versions;
}

// A watched file is still looked at by path this often.
constexpr std::chrono::seconds kWatchedLookInterval{1};

// What identifies one version of the file: an atomic write from any process
// makes a new inode, an in-place edit changes the size or the times.
struct FileStamp {
  bool missing = true;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// Renames without replacing: an earlier kept-aside file is data too.
std::error_code renameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::error_code(errno, std::generic_category());
  // File systems without RENAME_NOREPLACE: check, then rename (the
  // preferences lock keeps our own processes from racing here).
  if (files::exists(to)) return std::make_error_code(std::errc::file_exists);
  return files::moveItem(from, to);
}

// Hands a coalescing store's held changes to the writer thread, due at
// `due`; defined with the writer below.
void holdUntil(UserDefaults::Impl& impl, std::chrono::steady_clock::time_point due);

}  // namespace

struct UserDefaults::Impl {
  std::string domain;
  bool domainValid = false;
  fs::path path;
  fs::path folder;  // the path's parent

  std::mutex mutex;
  PlistDictionary volatileValues;
  PlistDictionary fileValues;  // as last read from, or written to, the file
  // Changes the file does not hold yet (a write failed); retried with the next write.
  std::map<std::string, std::optional<PlistValue>> unsaved;
  // Values no property list can hold (a NaN, a date out of range): this process only.
  PlistDictionary memoryOnly;
  std::optional<FileStamp> stamp;  // none until the first read
  // When the file was last looked at, and the folder's change generation then.
  uint64_t lookedGeneration = 0;
  bool lookedWatched = false;
  std::chrono::steady_clock::time_point lookedAt;
  // Moves on whenever a read may answer differently (see changeToken).
  uint64_t version = nextVersion();
  bool fileMalformed = false;
  bool readProblemReported = false;
  bool lastsPastPowerLoss = true;
  // Set: changes wait this long in `unsaved` and are written together.
  std::optional<std::chrono::milliseconds> coalesceWindow;
  bool held = false;  // a write of `unsaved` is due on the writer thread

  // Problems found while locked, reported once the lock is dropped (the
  // reporter may log, and logging may read settings).
  std::vector<std::string> problems;

  // Problem lines speak the event history's contract (its category, fields
  // and values), so what failed with the preferences and why survive there:
  // `reason` and `fields` are words it holds. The domain and `rest` follow
  // for the local log, which the history leaves out.
  void problem(const std::string& what, const char* reason, const std::string& fields, const std::string& rest) {
    std::string line = "[App] source=settings " + what;
    if (reason) line += std::string(" reason=") + reason;
    problems.push_back(line + fields + " domain=" + escapeForLog(domain) + rest);
  }
  static std::string errorCode(int number) { return " errorCode=" + std::to_string(number); }

  void readProblem(const char* reason, const std::string& fields = {}, const std::string& rest = {}) {
    if (readProblemReported) return;
    readProblemReported = true;
    problem("action=load outcome=failed", reason, fields, rest);
  }

  void refresh() {
    if (!domainValid) {
      readProblem("rejected", {}, " store=memory_only");
      return;
    }
    const auto token = FolderChanges::shared().token(folder);
    const auto lookingAt = std::chrono::steady_clock::now();
    if (stamp && token.watched && lookedWatched && token.generation == lookedGeneration &&
        lookingAt - lookedAt < kWatchedLookInterval) {
      return;
    }
    lookedGeneration = token.generation;
    lookedWatched = token.watched;
    lookedAt = lookingAt;

    FileStamp now;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      now.missing = false;
      now.device = st.st_dev;
      now.inode = st.st_ino;
      now.size = st.st_size;
      now.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
      now.ctimeNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    } else if (errno != ENOENT) {
      // Cannot even look at it: treat as unreadable, and keep it (see set()).
      now.missing = false;
      int err = errno;
      if (stamp && *stamp == now) return;
      stamp = now;
      version = nextVersion();
      fileValues.clear();
      fileMalformed = true;
      readProblem("unavailable", errorCode(err));
      return;
    }
    if (stamp && *stamp == now) return;
    stamp = now;
    version = nextVersion();
    fileValues.clear();
    fileMalformed = false;
    if (now.missing) return;

    std::error_code ec;
    auto bytes = files::readFile(path, ec, kMaxPreferencesBytes);
    if (!bytes) {
      fileMalformed = true;
      if (ec == std::errc::file_too_large) {
        readProblem("sizeLimitExceeded");
      } else {
        readProblem("unavailable", errorCode(ec.value()));
      }
      return;
    }
    try {
      PlistValue root = parsePlist(*bytes);
      if (auto* dict = root.get<PlistDictionary>()) {
        fileValues = *dict;
      } else {
        fileMalformed = true;
        readProblem("invalidInput", {}, " content=not_a_dictionary");
      }
    } catch (const std::exception&) {
      fileMalformed = true;
      readProblem("invalidInput", {}, " content=malformed");
    }
  }

  PlistDictionary persisted() const {
    PlistDictionary out = fileValues;
    for (const auto& [key, value] : unsaved) {
      if (value) {
        out.insert_or_assign(key, *value);
      } else {
        out.erase(key);
      }
    }
    return out;
  }

  std::optional<PlistValue> lookup(const std::string& key) {
    refresh();
    if (auto it = volatileValues.find(key); it != volatileValues.end()) return it->second;
    if (auto it = memoryOnly.find(key); it != memoryOnly.end()) return it->second;
    if (auto it = unsaved.find(key); it != unsaved.end()) return it->second;
    if (auto it = fileValues.find(key); it != fileValues.end()) return it->second;
    return std::nullopt;
  }

  void writeFailed(const char* reason, const std::string& fields = {}, const std::string& rest = {}) {
    problem("action=write_failed", reason, fields, rest);
  }

  // Applies changes (a value, or none to remove) and writes the file once.
  bool change(std::vector<UserDefaults::Change> changes) {
    // Whatever the outcome, this process's reads may answer differently.
    // Within a reading this thread looks at the folder events again at its
    // next read, so another store of the same file sees this write.
    struct Bump {
      uint64_t& version;
      ~Bump() {
        version = nextVersion();
        drainedInReading = false;
      }
    } bump{version};
    bool representable = true;
    std::vector<UserDefaults::Change> kept;
    kept.reserve(changes.size());
    for (auto& [key, value] : changes) {
      memoryOnly.erase(key);
      if (value) {
        try {
          (void)serializePlistXML(*value);
        } catch (const std::exception&) {
          memoryOnly.insert_or_assign(key, *value);
          writeFailed("invalidInput", {}, " key=" + escapeForLog(key));
          representable = false;
          continue;
        }
      }
      kept.emplace_back(std::move(key), std::move(value));
    }
    auto keepUnsaved = [&] {
      for (auto& [key, value] : kept) unsaved.insert_or_assign(key, std::move(value));
    };
    if (kept.empty()) {
      refresh();
      return representable;
    }
    if (!domainValid) {
      refresh();
      keepUnsaved();
      return false;
    }
    if (coalesceWindow) {
      keepUnsaved();
      if (!held) {
        held = true;
        holdUntil(*this, std::chrono::steady_clock::now() + *coalesceWindow);
      }
      return representable;
    }
    return write(std::move(kept)) && representable;
  }

  // Writes the held changes, if any; false (reported) when they could not be.
  bool writeHeld() {
    held = false;
    if (unsaved.empty()) return true;
    return write({});
  }

  // Writes the file once with `kept` over what it holds and what was not
  // saved yet; false (reported, the changes kept unsaved) when it cannot.
  bool write(std::vector<UserDefaults::Change> kept) {
    auto keepUnsaved = [&] {
      for (auto& [key, value] : kept) unsaved.insert_or_assign(key, std::move(value));
    };
    if (auto ec = files::createDirectories(path.parent_path(), 0700)) {
      refresh();
      keepUnsaved();
      writeFailed("couldNotCreateDirectory", errorCode(ec.value()));
      return false;
    }
    // Serialises read-modify-write with other processes using this domain,
    // so two writers of different keys do not drop each other's change.
    files::FileLock lock(fs::path(path.string() + ".lock"), files::FileLock::Wait::block);
    refresh();

    PlistDictionary next = persisted();
    for (const auto& [key, value] : kept) {
      if (value) {
        next.insert_or_assign(key, *value);
      } else {
        next.erase(key);
      }
    }
    if (!fileMalformed && next == fileValues) {
      unsaved.clear();  // the file holds them already
      return true;
    }

    if (fileMalformed) {
      // The file we could not read may still hold the user's settings (a
      // half-edited file, a newer format). Replacing it would lose them
      // silently, so it is kept aside as "<domain>.plist.corrupt" (or with a
      // number after that name when an earlier one is kept already) before
      // the new file is written. If it cannot be kept, nothing is written.
      if (!keepMalformedFileAside()) {
        keepUnsaved();
        return false;
      }
    }

    std::string xml;
    try {
      xml = serializePlistXML(next);
    } catch (const std::exception&) {
      keepUnsaved();
      writeFailed("invalidOutput");
      return false;
    }
    // The user's settings promise a whole file, not the latest write across
    // a power loss: each change flushes the file, not the folder again. A
    // store that only has to outlive the process is not flushed at all.
    const auto durability = lastsPastPowerLoss ? files::Durability::wholeFile : files::Durability::processLife;
    if (auto ec = files::atomicWrite(path, xml, 0600, durability)) {
      keepUnsaved();
      const bool full = ec == std::errc::no_space_on_device || ec.value() == EDQUOT;
      writeFailed(full ? "storage_limit" : "storage_failed", errorCode(ec.value()));
      return false;
    }
    unsaved.clear();
    fileValues = std::move(next);
    // Our own write is no reason to read the file again.
    stamp.reset();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      FileStamp now;
      now.missing = false;
      now.device = st.st_dev;
      now.inode = st.st_ino;
      now.size = st.st_size;
      now.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
      now.ctimeNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
      stamp = now;
    }
    return true;
  }

  bool keepMalformedFileAside() {
    if (!files::exists(path)) {
      fileMalformed = false;
      return true;
    }
    std::string base = path.string() + ".corrupt";
    for (int n = 1; n <= 100; ++n) {
      fs::path target = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
      auto ec = renameNoReplace(path, target);
      if (ec == std::errc::file_exists) continue;
      if (ec) {
        problem("action=quarantined outcome=failed", "storage_failed", errorCode(ec.value()), {});
        return false;
      }
      problem("action=quarantined", nullptr, {}, " file=" + escapeForLog(target.filename().string()));
      fileMalformed = false;
      fileValues.clear();
      stamp = FileStamp{};  // the file is gone now
      return true;
    }
    problem("action=quarantined outcome=failed", "file_count_limit", {}, {});
    return false;
  }
};

namespace {

// Runs `body` under the store's lock, then reports what it found.
template <typename F>
auto locked(UserDefaults::Impl& impl, F&& body) {
  std::vector<std::string> problems;
  auto finish = [&] {
    problems.swap(impl.problems);
  };
  if constexpr (std::is_void_v<decltype(body())>) {
    {
      std::lock_guard lock(impl.mutex);
      body();
      finish();
    }
    for (const auto& line : problems) report(line);
  } else {
    decltype(body()) result;
    {
      std::lock_guard lock(impl.mutex);
      result = body();
      finish();
    }
    for (const auto& line : problems) report(line);
    return result;
  }
}

// The one thread that writes coalescing stores' held changes when they are
// due. Its own lock is never held while a store's is taken; a store that
// goes first waits for a write of it in progress, then is forgotten here.
// Any thread; made again in a forked child, which has no writer thread.
class HeldWrites {
 public:
  static HeldWrites& shared() {
    static auto* writes = [] {
      auto* made = new HeldWrites;  // never destroyed: its thread runs until exit
      ::pthread_atfork([] { shared().mutex_.lock(); }, [] { shared().mutex_.unlock(); },
                       [] { shared().forgetInChild(); });
      std::atexit([] { shared().flushAll(); });
      return made;
    }();
    return *writes;
  }

  void hold(UserDefaults::Impl& impl, std::chrono::steady_clock::time_point due) {
    std::lock_guard lock(mutex_);
    due_.insert_or_assign(&impl, due);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_all();
  }

  // Writes `impl`'s held changes now, on the calling thread, and forgets it.
  void flushNow(UserDefaults::Impl& impl) {
    {
      std::unique_lock lock(mutex_);
      settled_.wait(lock, [&] { return writing_ != &impl; });
      due_.erase(&impl);
    }
    locked(impl, [&] { impl.writeHeld(); });
  }

  void flushAll() {
    for (;;) {
      UserDefaults::Impl* next = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (due_.empty()) return;
        next = due_.begin()->first;
      }
      flushNow(*next);
    }
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = std::min_element(due_.begin(), due_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
      if (std::chrono::steady_clock::now() < first->second) {
        wake_.wait_until(lock, first->second);
        continue;
      }
      UserDefaults::Impl* impl = first->first;
      due_.erase(first);
      writing_ = impl;
      lock.unlock();
      locked(*impl, [&] { impl->writeHeld(); });
      lock.lock();
      writing_ = nullptr;
      settled_.notify_all();
    }
  }

  void forgetInChild() {
    started_ = false;
    writing_ = nullptr;
    mutex_.unlock();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  bool started_ = false;
  std::map<UserDefaults::Impl*, std::chrono::steady_clock::time_point> due_;
  UserDefaults::Impl* writing_ = nullptr;  // being written by the thread, its own lock not held
};

void holdUntil(UserDefaults::Impl& impl, std::chrono::steady_clock::time_point due) {
  HeldWrites::shared().hold(impl, due);
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<UserDefaults>> stores;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: stores are used until exit
  return *r;
}

}  // namespace

UserDefaults::UserDefaults(std::string domain) : impl_(std::make_unique<Impl>()) {
  impl_->domainValid = isValidDomain(domain);
  if (impl_->domainValid) {
    impl_->path = paths::preferences() / (domain + ".plist");
    impl_->folder = impl_->path.parent_path();
  }
  impl_->domain = std::move(domain);
}

UserDefaults::~UserDefaults() {
  if (impl_->coalesceWindow) HeldWrites::shared().flushNow(*impl_);
}

UserDefaults& UserDefaults::standard() {
  static UserDefaults* store = [] {
    const Bundle& bundle = Bundle::main();
    std::string domain = bundle.identifier().value_or(bundle.executablePath().filename().string());
    return &suite(domain);
  }();
  return *store;
}

UserDefaults& UserDefaults::suite(const std::string& domain) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.stores[domain];
  if (!slot) slot = std::make_unique<UserDefaults>(domain);
  return *slot;
}

const std::string& UserDefaults::domain() const { return impl_->domain; }

fs::path UserDefaults::filePath() const { return impl_->path; }

std::optional<PlistValue> UserDefaults::object(const std::string& key) const {
  return locked(*impl_, [&] { return impl_->lookup(key); });
}

bool UserDefaults::boolean(const std::string& key) const {
  auto v = object(key);
  const bool* b = v ? v->get<bool>() : nullptr;
  return b ? *b : false;
}

int64_t UserDefaults::integer(const std::string& key) const {
  auto v = object(key);
  const int64_t* i = v ? v->get<int64_t>() : nullptr;
  return i ? *i : 0;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  auto v = object(key);
  const std::string* s = v ? v->get<std::string>() : nullptr;
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

std::optional<PlistData> UserDefaults::data(const std::string& key) const {
  auto v = object(key);
  const PlistData* d = v ? v->get<PlistData>() : nullptr;
  return d ? std::optional<PlistData>(*d) : std::nullopt;
}

std::optional<double> UserDefaults::real(const std::string& key) const {
  auto v = object(key);
  const double* d = v ? v->get<double>() : nullptr;
  return d ? std::optional<double>(*d) : std::nullopt;
}

std::optional<WallTime> UserDefaults::date(const std::string& key) const {
  auto v = object(key);
  const PlistDate* d = v ? v->get<PlistDate>() : nullptr;
  return d ? std::optional<WallTime>(d->time) : std::nullopt;
}

uint64_t UserDefaults::changeToken() const {
  return locked(*impl_, [&] {
    impl_->refresh();
    return impl_->version;
  });
}

PlistDictionary UserDefaults::dictionaryRepresentation() const {
  return locked(*impl_, [&] {
    impl_->refresh();
    PlistDictionary out = impl_->persisted();
    for (const auto& [key, value] : impl_->memoryOnly) out.insert_or_assign(key, value);
    for (const auto& [key, value] : impl_->volatileValues) out.insert_or_assign(key, value);
    return out;
  });
}

bool UserDefaults::set(const std::string& key, PlistValue value) {
  std::vector<Change> changes;
  changes.emplace_back(key, std::move(value));
  return apply(std::move(changes));
}

bool UserDefaults::remove(const std::string& key) {
  std::vector<Change> changes;
  changes.emplace_back(key, std::nullopt);
  return apply(std::move(changes));
}

bool UserDefaults::apply(std::vector<Change> changes) {
  return locked(*impl_, [&] { return impl_->change(std::move(changes)); });
}

void UserDefaults::setWritesOutliveProcessOnly() {
  locked(*impl_, [&] { impl_->lastsPastPowerLoss = false; });
}

void UserDefaults::setWritesCoalesced(std::chrono::milliseconds window) {
  HeldWrites::shared();  // its exit hook is in place before anything is held
  locked(*impl_, [&] { impl_->coalesceWindow = window; });
}

void UserDefaults::flushHeldWrites() { HeldWrites::shared().flushAll(); }

void UserDefaults::setVolatile(const std::string& key, PlistValue value) {
  locked(*impl_, [&] {
    impl_->volatileValues.insert_or_assign(key, std::move(value));
    impl_->version = nextVersion();
  });
}

void UserDefaults::setProblemReporter(std::function<void(const std::string&)> reporter) {
  auto& s = reporterState();
  std::lock_guard lock(s.mutex);
  s.reporter = reporter ? std::make_shared<const Reporter>(std::move(reporter)) : nullptr;
}

SettingsReading::SettingsReading() {
  if (readingDepth++ == 0) drainedInReading = false;
}

SettingsReading::~SettingsReading() { --readingDepth; }

}  // namespace rz::platform
