#include <cerrno>
#include <string>
#include <system_error>

#include "foundation/PersistentDiagnosticLogWriter.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_log.h"

namespace rz {

// Runs inside appendLines while the lock is held, the live file open.
void PersistentDiagnosticLog::Writer::undoTornWrite(uint64_t start) {
  files::File& live = opened_->live;
  files::ItemStatus now;
  if (live.status(now) || now.size <= start) return;
  if (!live.truncate(start)) return;
  pendingCut_ = PendingCut{now, start, now.size};
}

// Runs inside appendLines while the lock is held. A torn piece that others
// have written after (or that went with a rotation) can no longer be cut
// alone: the torn end's own line feed then keeps the next record whole.
std::error_code PersistentDiagnosticLog::Writer::finishPendingCut(const files::ItemStatus& liveNow, uint64_t& size) {
  Opened& opened = *opened_;
  if (size != pendingCut_->end || !liveNow.sameItem(pendingCut_->item)) {
    pendingCut_.reset();
    return {};
  }
  if (!opened.live.isOpen()) {
    std::error_code error;
    files::File live = opened.folder.openFile(liveName_, files::File::Access::append, error);
    files::ItemStatus status;
    if (!error) error = live.status(status);
    if (error) return error;
    if (!status.sameItem(liveNow)) return std::make_error_code(std::errc::resource_unavailable_try_again);
    opened.live = std::move(live);
    opened.liveStatus = status;
  }
  // The records of this write are dropped while the piece cannot be cut:
  // written after it, they would join it into one broken line.
  if (const auto error = opened.live.truncate(pendingCut_->start)) return error;
  size = pendingCut_->start;
  pendingCut_.reset();
  opened.knownEnd.reset();
  return {};
}

void PersistentDiagnosticLog::Writer::noteWriteFailure(std::error_code error, std::size_t records) {
  if (!failure_) {
    failure_ = WriteFailure{error, 0};
    const std::string message = "[Diagnostics] The diagnostic log " + file_.string() + " cannot be written: " +
                                error.message() + ". Records are dropped until it can; the log then says how many.";
    platform::SystemLog("com.rirerezudu-app.Rirerezudu", "app").log(platform::SystemLogType::error, message);
  }
  failure_->droppedRecords += records;
}

DiagnosticEvent PersistentDiagnosticLog::Writer::writeFailureRecord(const DiagnosticEvent& like) const {
  const int number = failure_->error.value();
  const bool noSpace = number == ENOSPC || number == EDQUOT;
  // Words the event history's contract holds, so the record keeps its
  // reason wherever it is read; the errno tells the rest.
  const std::string reason = noSpace ? "storage_limit" : "write_failed";
  const std::string count = std::to_string(failure_->droppedRecords);
  DiagnosticEvent event;
  event.schemaVersion = 1;
  event.timestamp = formatDiagnosticTimestamp(scheduler_.clock().wallNow());
  event.sessionID = like.sessionID;
  event.processID = platform::process::pid();
  event.level = DiagnosticLevel::warning;
  event.category = "Logging";
  event.message = "[Logging] action=dropped reason=" + reason + " count=" + count +
                  " unit=events errorCode=" + std::to_string(number);
  event.metadata = {{"action", "dropped"},
                    {"reason", reason},
                    {"count", count},
                    {"unit", "events"},
                    {"errorCode", std::to_string(number)}};
  return event;
}

// Runs inside appendLines while the lock is held. False drops the pending
// record.
bool PersistentDiagnosticLog::Writer::rotateIfNeeded(uint64_t incomingBytes) {
  const files::Directory& folder = opened_->folder;
  const std::string& liveName = liveName_;
  files::ItemStatus status;
  uint64_t size = folder.statusOf(liveName, status) ? 0 : status.size;
  if (size + incomingBytes <= maxFileBytes_) return true;

  if (retainedArchives_ < 1) {
    (void)folder.remove(liveName);
    return true;
  }

  auto archive = [&liveName](int k) { return liveName + "." + std::to_string(k); };
  for (int k = retainedArchives_; k >= 1; --k) {
    const std::string destination = archive(k);
    if (k == retainedArchives_) (void)folder.remove(destination);
    const std::string source = k == 1 ? liveName : archive(k - 1);
    if (!folder.statusOf(source, status)) {
      if (folder.rename(source, destination)) return false;
    }
  }
  return true;
}

// Archives written before the live file was kept private, or loosened since,
// become owner-only too. A link or another user's file among them is left
// untouched and reported once.
void PersistentDiagnosticLog::Writer::tightenArchives() {
  const files::Directory& folder = opened_->folder;
  for (int k = 1; k <= retainedArchives_; ++k) {
    const std::string name = file_.filename().string() + "." + std::to_string(k);
    files::ItemStatus status;
    if (folder.statusOf(name, status)) continue;
    if (status.type == files::ItemStatus::Type::regular && status.ownedByThisUser() && status.mode == 0600) {
      continue;
    }
    std::filesystem::path path = file_;
    path += "." + std::to_string(k);
    if (status.type == files::ItemStatus::Type::symbolicLink) {
      refuse(path, "it is a symbolic link");
      continue;
    }
    if (status.type != files::ItemStatus::Type::regular) continue;
    if (!status.ownedByThisUser()) {
      refuse(path, "it belongs to another user");
      continue;
    }
    std::error_code error;
    files::File archive = folder.openFile(name, files::File::Access::read, error);
    files::ItemStatus opened;
    if (error || archive.status(opened) || !opened.sameItem(status)) continue;
    (void)archive.setMode(0600);
  }
}

// One warning per refused item and process, however many records and log
// objects meet it.
void PersistentDiagnosticLog::Writer::refuse(const std::filesystem::path& path, const std::string& reason) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (!warned.insert(path.string()).second) return;
  }
  const std::string message = "[Diagnostics] Refusing the diagnostic log item " + path.string() + ": " + reason +
                              ". Records are not written to the log file until it is mended.";
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  platform::SystemLog("com.rirerezudu-app.Rirerezudu", "app").log(platform::SystemLogType::error, message);
}

}  // namespace rz
