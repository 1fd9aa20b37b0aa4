#pragma once
// What the operating system can tell about the audio side when the
// microphone fails to start or an onboarding voice test begins: the chain of
// native errors behind a failure, the system version, the default input
// device and its transport, and the audio entries the system log holds for
// this process over the last 30 seconds. Everything goes out as "OnboardingSystem"
// timeline events; only codes, counts, flags, versions and error domains are
// kept, never a log message's text.
//
// The system log is read by a log tool run as a child process, bounded in
// time (terminate at 2.0 s, kill at 2.5 s), output
// (65,536 bytes) and lines examined (32). The time limits run on the
// scheduler handed to the timeline. One query runs at a time across the
// process; a request meanwhile only reports "query_busy".
//
// Thread safety: every function here may be called from any thread. The
// query itself runs on the timeline's system evidence queue and blocks that
// queue (not the caller) while the tool runs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/native_error.h"

namespace rz::platform::audio {
class AudioHardware;
}

namespace rz {

class DiagnosticHistorySink;

// The log tool's standard output for one query, at most kLimit bytes.
class BoundedSystemLogCapture {
 public:
  static constexpr std::size_t kLimit = 65536;

  // Keeps the longest prefix of the chunk that fits; the rest is discarded.
  void append(const char* data, std::size_t size);
  std::string data() const;

 private:
  mutable std::mutex lock_;
  std::string data_;
};

// The subsystems whose entries are audio evidence: an entry counts when its
// subsystem begins with one of these.
inline constexpr std::array<std::string_view, 3> kAudioSubsystemPrefixes{
    "com.apple.audio", "com.apple.coreaudio", "com.apple.avfoundation"};

// The log tool a query runs, and the key of each entry's message text.
struct SystemLogTool {
  std::string executable;
  std::vector<std::string> arguments;
  std::string messageKey;
  // The key of each entry's subsystem, for a tool that cannot limit its
  // answer to the audio subsystems itself: its entries of other subsystems
  // (the helper's own records among them) are passed over unexamined, as
  // if the tool had not written them. Empty: the tool's arguments limit
  // the entries.
  std::string subsystemKey = {};
};

namespace DiagnosticTimeline {

inline constexpr const char* kOnboardingSystemCategory = "OnboardingSystem";
inline constexpr std::size_t kSystemLogLinesExamined = 32;

// Emits "native_error" for the error and up to three underlying errors
// (depths 0 to 3), then requests system evidence. Nothing without a history.
void error(const platform::NativeError& error, const std::string& operation,
           const std::optional<std::string>& workflow,
           const std::shared_ptr<DiagnosticHistorySink>& history);
// The same for a thrown error, in its native form (platform::nativeError).
void error(std::exception_ptr thrown, const std::string& operation,
           const std::optional<std::string>& workflow,
           const std::shared_ptr<DiagnosticHistorySink>& history);

// Starts a system evidence query and returns at once; while one runs, only
// emits "system_log_coverage" with reason "query_busy".
void systemEvidence(const std::optional<std::string>& workflow,
                    const std::shared_ptr<DiagnosticHistorySink>& history);

// The system journal of this machine read for the given process: entries of
// the last 30 seconds as JSON lines, each entry's text under "MESSAGE". The
// journal matches whole values only, so the audio subsystems are picked out
// of its answer by each entry's syslog identifier.
SystemLogTool defaultSystemLogTool(int32_t processIdentifier);
// Replaces the log tool for later queries; nullopt restores the default.
void setSystemLogTool(std::optional<SystemLogTool> tool);
// The audio hardware whose default input the evidence describes (the
// desktop's, wired at start; it must outlive every query). None: the
// evidence reports no input device.
void setAudioHardware(const platform::audio::AudioHardware* hardware);

}  // namespace DiagnosticTimeline
}  // namespace rz
