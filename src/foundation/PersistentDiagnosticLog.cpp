#include "foundation/PersistentDiagnosticLog.h"

#include <exception>

#include "foundation/TaskTestRuntime.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/serial_queue.h"

namespace rz {

namespace files = platform::files;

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

PersistentDiagnosticLog::PersistentDiagnosticLog(std::filesystem::path directory,
                                                 uint64_t maxFileBytes, int retainedArchives)
    : directory_(std::move(directory)),
      file_(directory_ / kFileName),
      lockFile_(directory_ / kLockFileName),
      maxFileBytes_(maxFileBytes),
      retainedArchives_(retainedArchives),
      queue_(std::make_unique<platform::SerialQueue>(kQueueLabel,
                                                     platform::QualityOfService::standard)) {}

PersistentDiagnosticLog::~PersistentDiagnosticLog() {
  // Queued jobs refer to this object; let them finish before it goes.
  queue_->drain();
}

void PersistentDiagnosticLog::append(const DiagnosticEvent& event) {
  queue_->post([this, event] { appendSynchronously(event); });
}

void PersistentDiagnosticLog::flush() {
  queue_->sync([] {});
}

// Runs on the log's queue only. Nothing about the folder or the live file is
// remembered between appends: another writer (this process's second log
// object, another process, the user) may have changed or removed either.
void PersistentDiagnosticLog::appendSynchronously(const DiagnosticEvent& event) {
  if (files::createDirectories(directory_, 0700)) return;
  if (files::setMode(directory_, 0700)) return;

  // Held from before the size check until after the write, so a rotation by
  // another writer never splits a line and two writers never rotate at once.
  files::FileLock lock(lockFile_, files::FileLock::Wait::block, 0600);
  if (!lock.held()) return;

  std::string line;
  try {
    line = encodeDiagnosticEvent(event);
  } catch (const std::exception&) {
    return;
  }
  line.push_back('\n');

  if (!rotateIfNeeded(line.size())) return;

  if (!files::exists(file_)) {
    if (files::atomicWrite(file_, std::string(), 0600)) return;
  }
  if (files::setMode(file_, 0600)) return;
  (void)files::append(file_, line, 0600);
}

// Runs inside appendSynchronously while the lock is held. False drops the
// pending record.
bool PersistentDiagnosticLog::rotateIfNeeded(uint64_t incomingBytes) {
  uint64_t size = files::fileSize(file_).value_or(0);
  if (size + incomingBytes <= maxFileBytes_) return true;

  if (retainedArchives_ < 1) {
    (void)files::removeItem(file_);
    return true;
  }

  auto archive = [this](int k) {
    std::filesystem::path path = file_;
    path += "." + std::to_string(k);
    return path;
  };
  for (int k = retainedArchives_; k >= 1; --k) {
    std::filesystem::path destination = archive(k);
    if (k == retainedArchives_) (void)files::removeItem(destination);
    std::filesystem::path source = k == 1 ? file_ : archive(k - 1);
    if (files::exists(source)) {
      if (files::moveItem(source, destination)) return false;
    }
  }
  return true;
}

}  // namespace rz
