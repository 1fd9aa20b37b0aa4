#include "foundation/PersistentDiagnosticLog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <tuple>
#include <type_traits>
#include <mutex>
#include <utility>
#include <set>
#include <string_view>
#include <vector>

#include "foundation/DiagnosticLogHold.h"
#include "foundation/PersistentDiagnosticLogWriter.h"

#include "foundation/TaskTestRuntime.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/serial_queue.h"
#include "platform/system_log.h"

namespace rz {


namespace {

constexpr const char* kQueueLabel = "com.rirerezudu-app.Rirerezudu.diagnostics-file";

}  // namespace

std::filesystem::path PersistentDiagnosticLog::defaultDirectory() {
  if (auto taskTest = TaskTestRuntime::directory()) return *taskTest / "logs";
  return platform::paths::logs() / directoryName(platform::Bundle::main().identifier());
}

std::string PersistentDiagnosticLog::directoryName(
    const std::optional<std::string>& bundleIdentifier) {
  if (!bundleIdentifier) return "DezodUdividozor";
  if (bundleIdentifier->find(".ReleaseTest") != std::string::npos) return "RirerezuduReleaseTest";
  if (bundleIdentifier->find(".UpdateCanary") != std::string::npos) return "RirerezuduUpdateCanary";
  return "DezodUdividozor";
}

// By folder and bounds: a second object for a folder shares the first's
// writer while it lives.
std::shared_ptr<PersistentDiagnosticLog::Writer> PersistentDiagnosticLog::sharedWriter(
    const std::filesystem::path& directory, uint64_t maxFileBytes, int retainedArchives) {
  using Key = std::tuple<std::string, uint64_t, int>;
  static auto* const mutex = new std::mutex;  // never destroyed: logs may be made until exit
  static auto* const writers = new std::map<Key, std::weak_ptr<Writer>>;
  std::lock_guard lock(*mutex);
  std::erase_if(*writers, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = (*writers)[Key(directory.lexically_normal().string(), maxFileBytes, retainedArchives)];
  if (auto writer = slot.lock()) return writer;
  auto writer = std::make_shared<Writer>(
      std::make_shared<platform::SerialQueue>(kQueueLabel, platform::QualityOfService::standard),
      platform::systemScheduler(), kGatheringWindow, directory, maxFileBytes, retainedArchives);
  slot = writer;
  return writer;
}

PersistentDiagnosticLog::PersistentDiagnosticLog(std::filesystem::path directory,
                                                 uint64_t maxFileBytes, int retainedArchives)
    : directory_(std::move(directory)),
      file_(directory_ / kFileName),
      lockFile_(directory_ / kLockFileName),
      writer_(sharedWriter(directory_, maxFileBytes, retainedArchives)) {}

PersistentDiagnosticLog::PersistentDiagnosticLog(std::shared_ptr<platform::SerialQueue> queue,
                                                 std::filesystem::path directory,
                                                 uint64_t maxFileBytes, int retainedArchives)
    : PersistentDiagnosticLog(std::move(queue), platform::systemScheduler(), platform::Duration::zero(),
                              std::move(directory), maxFileBytes, retainedArchives) {}

PersistentDiagnosticLog::PersistentDiagnosticLog(std::shared_ptr<platform::SerialQueue> queue,
                                                 platform::Scheduler& scheduler, platform::Duration window,
                                                 std::filesystem::path directory, uint64_t maxFileBytes,
                                                 int retainedArchives, platform::FileSystem& files)
    : directory_(std::move(directory)),
      file_(directory_ / kFileName),
      lockFile_(directory_ / kLockFileName),
      writer_(std::make_shared<Writer>(std::move(queue), scheduler, window, directory_, maxFileBytes,
                                       retainedArchives, files)) {}

namespace {

// The holds of the process, and the logs whose batch waits for them to end
// (with what hands that batch to its queue).
struct Holds {
  std::mutex mutex;
  int count = 0;
  std::vector<std::pair<const void*, std::function<void()>>> waiting;
};

Holds& holds() {
  static auto* made = new Holds;  // never destroyed: logs may append until exit
  return *made;
}

// True when a hold lasts: `handOver` then runs when the last one ends.
bool heldBack(const void* log, const std::function<void()>& handOver) {
  auto& h = holds();
  std::lock_guard lock(h.mutex);
  if (h.count == 0) return false;
  h.waiting.emplace_back(log, handOver);
  return true;
}

// Takes `log`'s waiting hand-over, if any (its flush or its end).
std::function<void()> takeWaiting(const void* log) {
  auto& h = holds();
  std::lock_guard lock(h.mutex);
  for (auto it = h.waiting.begin(); it != h.waiting.end(); ++it) {
    if (it->first != log) continue;
    auto handOver = std::move(it->second);
    h.waiting.erase(it);
    return handOver;
  }
  return nullptr;
}

}  // namespace

DiagnosticLogHold::DiagnosticLogHold() {
  auto& h = holds();
  std::lock_guard lock(h.mutex);
  ++h.count;
}

DiagnosticLogHold::~DiagnosticLogHold() {
  decltype(Holds::waiting) released;
  {
    auto& h = holds();
    std::lock_guard lock(h.mutex);
    if (--h.count == 0) released.swap(h.waiting);
  }
  for (const auto& [log, handOver] : released) handOver();
}

// The records of this object are written before it goes: their slots count
// in its backlog. The writer goes with the last object that shares it.
PersistentDiagnosticLog::~PersistentDiagnosticLog() { writer_->flush(); }

void PersistentDiagnosticLog::append(const DiagnosticEvent& event) {
  backlog_->fetch_add(1, std::memory_order_relaxed);
  writer_->append(event, *backlog_);
}

void PersistentDiagnosticLog::append(DiagnosticEvent&& event) {
  backlog_->fetch_add(1, std::memory_order_relaxed);
  writer_->append(std::move(event), *backlog_);
}

void PersistentDiagnosticLog::flush() { writer_->flush(); }

void PersistentDiagnosticLog::writeGathered() { writer_->writeGathered(); }

PersistentDiagnosticLog::Writer::~Writer() {
  // Queued jobs refer to this object; let them finish before it goes. Records
  // still held are written first. A window's timer that fired has posted its
  // job by the time the cancel returns, and the drain waits for it.
  flush();
  {
    std::lock_guard<std::mutex> lock(batchMutex_);
    gathering_.cancel();
  }
  queue_->drain();
}

// Records waiting for the queue gather in one batch with one queue job, so a
// burst wakes the queue once instead of once per record, and records made
// within the window share one lock, one look at the files and one write.
// A flush writes the batch itself, so it never waits for the window.
void PersistentDiagnosticLog::Writer::append(const DiagnosticEvent& event, std::atomic<std::size_t>& backlog) {
  gather(event, backlog);
}

void PersistentDiagnosticLog::Writer::append(DiagnosticEvent&& event, std::atomic<std::size_t>& backlog) {
  gather(std::move(event), backlog);
}

template <typename Record>
void PersistentDiagnosticLog::Writer::gather(Record&& event, std::atomic<std::size_t>& backlog) {
  bool post = false;
  bool now = false;
  {
    std::lock_guard<std::mutex> lock(batchMutex_);
    // A slot left by an earlier batch keeps its texts' room: a copied record
    // goes into it without allocating. A moved one trades places with the
    // slot's old record, which its caller frees after the lock: the log's
    // thread frees nothing the appending threads allocated (which made every
    // append take the allocator's slow path).
    if (batchCount_ < batch_.size()) {
      if constexpr (std::is_const_v<std::remove_reference_t<Record>>) {
        batch_[batchCount_].event = event;
      } else {
        std::swap(batch_[batchCount_].event, event);
      }
      batch_[batchCount_].backlog = &backlog;
    } else {
      batch_.push_back({std::forward<Record>(event), &backlog});
    }
    ++batchCount_;
    post = !batchPosted_;
    batchPosted_ = true;
    if (windowOpen_ && batchCount_ >= kMostRecordsPerWindow) {
      // The window's job, fired or not, is called off; this one writes.
      windowOpen_ = false;
      gathering_.cancel();
      now = true;
    }
  }
  if (now) queue_->post([this] { writeBatch(); });
  if (!post) return;
  if (heldBack(this, [this] { handOver(); })) return;
  handOver();
}

void PersistentDiagnosticLog::Writer::handOver() {
  if (window_ <= platform::Duration::zero()) {
    queue_->post([this] { writeBatch(); });
    return;
  }
  // Only the newest window's timer is kept, for the end of the log to call
  // off: the one before it served a batch already taken (by its own job or a
  // flush), so it is called off here rather than left to fire later.
  std::unique_lock<std::mutex> lock(batchMutex_);
  // A batch written by `writeGathered` while a hold kept it back leaves
  // nothing to wait for.
  if (!batchPosted_) return;
  gathering_.cancel();
  if (batchCount_ >= kMostRecordsPerWindow) {
    // A hold's end hands over a full batch: no window left to wait for.
    lock.unlock();
    queue_->post([this] { writeBatch(); });
    return;
  }
  gathering_ = scheduler_.schedule(window_, *queue_, [this] { writeBatch(); });
  windowOpen_ = true;
}

void PersistentDiagnosticLog::Writer::writeGathered() {
  std::lock_guard<std::mutex> writing(writeMutex_);
  {
    std::lock_guard<std::mutex> lock(batchMutex_);
    if (batchCount_ == 0) return;
    // The window's job, fired or not, finds the batch taken.
    if (windowOpen_) gathering_.cancel();
  }
  writeTaken();
}

void PersistentDiagnosticLog::Writer::writeBatch() {
  std::lock_guard<std::mutex> writing(writeMutex_);
  writeTaken();
}

void PersistentDiagnosticLog::Writer::writeTaken() {
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(batchMutex_);
    writing_.swap(batch_);
    count = std::exchange(batchCount_, 0);
    batchPosted_ = false;
    windowOpen_ = false;
  }
  text_.assign(1, '\n');
  lineEnds_.clear();
  lineBacklogs_.clear();
  failureLine_ = false;
  if (failure_ && count > 0) {
    // Records forwarded from the parent app carry its session; the notice
    // takes this process's.
    const auto own = std::find_if(writing_.begin(), writing_.begin() + static_cast<std::ptrdiff_t>(count),
                                  [](const Slot& slot) { return slot.event.processID == platform::process::pid(); });
    try {
      encoder_.append(writeFailureRecord(own != writing_.begin() + static_cast<std::ptrdiff_t>(count) ? own->event
                                                                                                       : writing_[0].event));
      text_.push_back('\n');
      lineEnds_.push_back(text_.size());
      lineBacklogs_.push_back(nullptr);
      failureLine_ = true;
    } catch (const std::exception&) {
      text_.resize(kTextStart);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    try {
      encoder_.append(writing_[i].event);
      text_.push_back('\n');
      lineEnds_.push_back(text_.size());
      lineBacklogs_.push_back(writing_[i].backlog);
    } catch (const std::exception&) {
      text_.resize(lineEnds_.empty() ? kTextStart : lineEnds_.back());
      if (lineEnds_.size() < lineBacklogs_.size()) lineBacklogs_.pop_back();
      writing_[i].backlog->fetch_sub(1, std::memory_order_relaxed);
    }
  }
  // The slots stay for the next batch, but a burst does not keep its room.
  if (writing_.size() > kKeptSlots) {
    writing_.resize(kKeptSlots);
    writing_.shrink_to_fit();
  }
  appendAll();
}

void PersistentDiagnosticLog::Writer::flush() {
  if (auto handOver = takeWaiting(this)) handOver();
  // Once the process's pool has ended the queue's jobs never run and the
  // sync runs here: the records still waiting are written by this call.
  queue_->sync([this] { writeBatch(); });
}

// Runs under writeMutex_ only. The records of a batch are written as few
// writes as the rotation allows, each after the checks a single record gets;
// a record is never split from its line feed, and the live file rotates
// before the first record that would take it past its size, as it would one
// record at a time. A write that meets a changed folder or file opens
// everything afresh once and tries again; a second failure drops what it
// held, and the next write starts from the checks again.
void PersistentDiagnosticLog::Writer::appendAll() {
  std::size_t next = 0;
  while (next < lineEnds_.size()) {
    std::size_t taken = 1;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!opened_ && !open()) break;
      const Outcome outcome = appendLines(next, taken);
      if (outcome == Outcome::written) break;
      opened_.reset();
      if (outcome == Outcome::dropped) break;
    }
    for (std::size_t i = next; i < next + taken; ++i) {
      if (lineBacklogs_[i] != nullptr) lineBacklogs_[i]->fetch_sub(1, std::memory_order_relaxed);
    }
    next += taken;
  }
  lineEnds_.clear();
  lineBacklogs_.clear();
  // A burst's text does not keep its room either.
  if (text_.capacity() > kKeptTextBytes) {
    text_.clear();
    text_.shrink_to_fit();
  }
  text_.clear();
}

// Creates and checks the folder and the lock file. False drops the record.
bool PersistentDiagnosticLog::Writer::open() {
  opened_.reset();
  auto opened = std::make_unique<Opened>();
  std::error_code error;
  opened->folder = files::Directory::create(directory_, 0700, error);
  opened->folder.flushThrough(files_);
  if (error == std::errc::too_many_symbolic_link_levels) {
    refuse(directory_, "it is, or lies behind, a symbolic link");
    return false;
  }
  if (error || opened->folder.status(opened->folderStatus)) return false;
  if (!opened->folderStatus.ownedByThisUser()) {
    refuse(directory_, "it belongs to another user");
    return false;
  }
  if (opened->folderStatus.mode != 0700) {
    if (opened->folder.setMode(0700)) return false;
    opened->folderStatus.mode = 0700;
  }

  opened->lock = opened->folder.openFile(kLockFileName, files::File::Access::readWrite, error,
                                         files::File::Create{0600, false});
  if (error == std::errc::too_many_symbolic_link_levels) {
    refuse(lockFile_, "it is a symbolic link");
    return false;
  }
  if (error || opened->lock.status(opened->lockStatus)) return false;
  if (opened->lockStatus.type != files::ItemStatus::Type::regular) return false;
  if (!opened->lockStatus.ownedByThisUser()) {
    refuse(lockFile_, "it belongs to another user");
    return false;
  }
  opened_ = std::move(opened);
  tightenArchives();
  return true;
}

PersistentDiagnosticLog::Writer::Outcome PersistentDiagnosticLog::Writer::appendLines(std::size_t from, std::size_t& taken) {
  Opened& opened = *opened_;
  const auto lineStart = [this](std::size_t index) { return index == 0 ? kTextStart : lineEnds_[index - 1]; };
  const auto lineSize = [&](std::size_t index) { return lineEnds_[index] - lineStart(index); };
  const std::string_view line(text_.data() + lineStart(from), lineSize(from));
  taken = 1;
  // The one look-up by path per write: the folder at the path is still the
  // one held open (not removed, renamed, replaced by a link, or out of reach).
  files::ItemStatus folderNow;
  if (files::statusOf(directory_, folderNow) || !folderNow.sameItem(opened.folderStatus)) {
    return Outcome::stale;
  }
  if (folderNow.owner != opened.folderStatus.owner) return Outcome::stale;
  if (folderNow.mode != 0700 && opened.folder.setMode(0700)) return Outcome::dropped;

  // Held from before the size check until after the write, so a rotation by
  // another writer never splits a line and two writers never rotate at once.
  if (opened.lock.lock(files::FileLock::Wait::block)) return Outcome::dropped;
  struct Unlock {
    files::File& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{opened.lock};
  files::ItemStatus lockNow;
  if (opened.folder.statusOf(kLockFileName, lockNow) || !lockNow.sameItem(opened.lockStatus)) {
    // Another lock file now: this lock excludes no one.
    return Outcome::stale;
  }

  // The live file as it is now: absent, or a regular file of this user.
  const std::string& liveName = liveName_;
  files::ItemStatus liveNow;
  bool liveExists = false;
  auto lookAtLive = [&]() -> std::optional<Outcome> {
    std::error_code error = opened.folder.statusOf(liveName, liveNow);
    liveExists = !error;
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;
    if (error) return Outcome::dropped;
    if (liveNow.type == files::ItemStatus::Type::symbolicLink) {
      refuse(file_, "it is a symbolic link");
      return Outcome::dropped;
    }
    if (liveNow.type != files::ItemStatus::Type::regular) return Outcome::dropped;
    if (!liveNow.ownedByThisUser()) {
      refuse(file_, "it belongs to another user");
      return Outcome::dropped;
    }
    return std::nullopt;
  };
  if (auto failed = lookAtLive()) return *failed;
  if (!liveExists || !opened.liveStatus.sameItem(liveNow)) {
    opened.live = files::File();
    opened.knownEnd.reset();
  }
  if (pendingCut_) {
    uint64_t cutSize = liveExists ? liveNow.size : 0;
    if (const auto error = finishPendingCut(liveNow, cutSize)) {
      // The rest of the batch would be glued to the torn piece: it is
      // dropped, and told with the failure.
      taken = lineEnds_.size() - from;
      noteWriteFailure(error, taken - (failureLine_ && from == 0 ? 1 : 0));
      return Outcome::dropped;
    }
    liveNow.size = cutSize;
  }

  // A write cut short (a full disk, a crash) leaves a line without its line
  // feed; the next record must not be glued to it. A file of the length this
  // log left behind ends with its own line feed.
  bool endsTorn = false;
  if (liveExists && liveNow.size > 0 && opened.knownEnd != liveNow.size) {
    std::error_code error;
    files::File reader;
    if (!opened.live.isOpen()) reader = opened.folder.openFile(liveName, files::File::Access::read, error);
    const files::File& source = opened.live.isOpen() ? opened.live : reader;
    files::ItemStatus sourceStatus;
    std::string last;
    if (error || source.status(sourceStatus) || !sourceStatus.sameItem(liveNow) ||
        source.readAt(liveNow.size - 1, 1, last)) {
      return Outcome::dropped;
    }
    endsTorn = last != "\n";
  }

  if ((liveExists ? liveNow.size : 0) + line.size() + (endsTorn ? 1 : 0) > maxFileBytes_) {
    opened.live = files::File();
    opened.knownEnd.reset();
    if (!rotateIfNeeded(line.size() + (endsTorn ? 1 : 0))) return Outcome::dropped;
    // The live file is normally gone now; a delete that failed leaves it.
    if (auto failed = lookAtLive()) return *failed;
    if (!liveExists) endsTorn = false;
  }
  const uint64_t size = liveExists ? liveNow.size : 0;
  // The records after the first that still fit, each judged as it would be
  // on its own (after this write the file ends with its own line feed).
  uint64_t bytes = line.size() + (endsTorn ? 1 : 0);
  std::size_t end = from + 1;
  while (end < lineEnds_.size() && size + bytes + lineSize(end) <= maxFileBytes_) {
    bytes += lineSize(end);
    ++end;
  }

  if (!opened.live.isOpen()) {
    std::error_code error;
    opened.live = opened.folder.openFile(liveName, files::File::Access::append, error,
                                         files::File::Create{0600, false});
    if (error == std::errc::too_many_symbolic_link_levels) refuse(file_, "it is a symbolic link");
    if (error || opened.live.status(opened.liveStatus)) return Outcome::dropped;
    if (opened.liveStatus.type != files::ItemStatus::Type::regular) return Outcome::dropped;
    if (!opened.liveStatus.ownedByThisUser()) {
      refuse(file_, "it belongs to another user");
      return Outcome::dropped;
    }
    liveNow.mode = opened.liveStatus.mode;
  }
  if (liveNow.mode != 0600) {
    if (opened.live.setMode(0600)) return Outcome::dropped;
    opened.liveStatus.mode = 0600;
  }

  taken = end - from;
  opened.knownEnd.reset();
  // The lines lie one after another in the batch's text, each after a line
  // feed (the text's first byte, or the line before's own): one write takes
  // them all, with the line feed a torn end needs.
  const std::size_t first = lineStart(from) - (endsTorn ? 1 : 0);
  const bool tellsFailure = failureLine_ && from == 0;
  if (const auto error = opened.live.writeAll(std::string_view(text_).substr(first, lineEnds_[end - 1] - first))) {
    // Still under the lock: nobody else has written after these bytes.
    undoTornWrite(size);
    noteWriteFailure(error, taken - (tellsFailure ? 1 : 0));
    return Outcome::dropped;
  }
  opened.knownEnd = size + bytes;
  if (tellsFailure) failure_.reset();
  return Outcome::written;
}

}  // namespace rz
