#pragma once
// The system log (syslog(3) here), with the target platform's log types.
// Tests install a capture to read what was logged.
//
// Thread safety: all members may be called from any thread.

#include <functional>
#include <string>

namespace rz::platform {

enum class SystemLogType { debug, info, defaultType, error, fault };

class SystemLog {
 public:
  SystemLog(std::string subsystem, std::string category);
  bool isEnabled(SystemLogType type) const;
  // One public string argument.
  void log(SystemLogType type, const std::string& message) const;

  // Replaces syslog for every SystemLog (tests); pass {} to restore.
  using Capture = std::function<void(const std::string& subsystem, const std::string& category,
                                     SystemLogType type, const std::string& message)>;
  static void setCaptureForTesting(Capture capture);

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace rz::platform
