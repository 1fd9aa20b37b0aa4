#include "platform/system_log.h"

#include <paths.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace rz::platform {

namespace {

struct LogState {
  std::mutex mutex;
  std::shared_ptr<const SystemLog::Capture> capture;
  std::once_flag opened;
  // openlog keeps the pointer it is given, so the ident lives as long as the process.
  std::string ident;
};

LogState& logState() {
  static auto* state = new LogState;  // never destroyed: logging may run until exit
  return *state;
}

int priorityOf(SystemLogType type) {
  switch (type) {
    case SystemLogType::debug: return LOG_DEBUG;
    case SystemLogType::info: return LOG_INFO;
    case SystemLogType::defaultType: return LOG_NOTICE;
    case SystemLogType::error: return LOG_ERR;
    case SystemLogType::fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

// Where no system logger listens (a container, a build machine), every call
// would open a socket and fail to connect it; so the socket's presence is
// looked at again at most once a second, and calls meanwhile are skipped.
bool loggerListening() {
  static std::atomic<int64_t> nextLook{0};
  static std::atomic<bool> present{true};
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (now >= nextLook.load(std::memory_order_relaxed)) {
    present.store(::access(_PATH_LOG, F_OK) == 0, std::memory_order_relaxed);
    nextLook.store(now + 1000, std::memory_order_relaxed);
  }
  return present.load(std::memory_order_relaxed);
}

}  // namespace

SystemLog::SystemLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

// Debug and info messages are off, as in the target platform's default log
// configuration; the other types are always kept.
bool SystemLog::isEnabled(SystemLogType type) const {
  return type != SystemLogType::debug && type != SystemLogType::info;
}

void SystemLog::log(SystemLogType type, const std::string& message) const {
  auto& s = logState();
  std::shared_ptr<const Capture> capture;
  {
    std::lock_guard lock(s.mutex);
    capture = s.capture;
  }
  // The capture sees every call, enabled or not, so tests can check the type
  // chosen; it runs outside the lock so it may log in turn.
  if (capture) {
    (*capture)(subsystem_, category_, type, message);
    return;
  }
  if (!isEnabled(type) || !loggerListening()) return;
  std::call_once(s.opened, [&] {
    s.ident = subsystem_;
    ::openlog(s.ident.c_str(), LOG_PID, LOG_USER);
  });
  // The message is an argument, never the format: it may hold '%'.
  ::syslog(priorityOf(type), "%s: %s", category_.c_str(), message.c_str());
}

void SystemLog::setCaptureForTesting(Capture capture) {
  auto& s = logState();
  std::lock_guard lock(s.mutex);
  s.capture = capture ? std::make_shared<const Capture>(std::move(capture)) : nullptr;
}

}  // namespace rz::platform
