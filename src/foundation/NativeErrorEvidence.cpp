/*
 * Turns a native error into timeline events, then gathers evidence about the system around it. An
 * error's chain is emitted at once on the calling thread; the slower evidence runs as one task on
 * the system queue, guarded by a slot that admits a single query at a time. That task reports the
 * OS version, the input device and recent audio log records, in that order. The log tool's output
 * goes through a size-bounded capture, and just counts and status numbers taken from it reach the
 * events, not message text.
 */
#include "foundation/NativeErrorEvidence.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "foundation/DiagnosticSinks.h"
#include "foundation/DiagnosticTimeline.h"
#include "platform/audio_devices.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/background_runner.h"
#include "platform/serial_queue.h"

namespace rz {

void BoundedSystemLogCapture::append(const char* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(lock_);
  // Keeps the first kLimit bytes and discards the rest. With 10 bytes of room and 25 arriving, 10
  // are stored; later calls return here, so the caller can go on draining the child's output.
  if (data_.size() >= kLimit) return;
  data_.append(data, std::min(size, kLimit - data_.size()));
}

std::string BoundedSystemLogCapture::data() const {
  std::lock_guard<std::mutex> lock(lock_);
  return data_;
}

namespace DiagnosticTimeline {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxErrorDepth = 4;
constexpr platform::Duration kGracefulStop = 2000ms;
// Counted from the same start as kGracefulStop, so a tool that ignores the terminate request is
// killed 500 ms after it.
constexpr platform::Duration kForcedStop = 2500ms;

// Allocated once and never freed, as is the tool below, so a query still running while the process
// exits does not find them destroyed.
std::mutex& toolMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::optional<SystemLogTool>& configuredTool() {
  static std::optional<SystemLogTool>* const tool = new std::optional<SystemLogTool>;
  return *tool;
}

// Returns a copy, so replacing the tool during a query affects the next query and not the running
// one.
SystemLogTool currentTool() {
  std::lock_guard<std::mutex> lock(toolMutex());
  if (configuredTool()) return *configuredTool();
  return defaultSystemLogTool(platform::process::pid());
}

// The stop requests run on the shared background pool, not on the blocked
// evidence queue.
platform::TaskRunner& stopRunner() { return platform::backgroundPoolRunner(); }

struct ErrorPatterns {
  std::unique_ptr<icu::RegexPattern> status;
  std::unique_ptr<icu::RegexPattern> trailingNumber;
};

// Compiled on first use and kept for the process. A pattern that fails to compile stays null,
// which firstMatch treats as no match, so the log events then go out without an errorCode.
const ErrorPatterns& errorPatterns() {
  static const ErrorPatterns* const patterns = [] {
    auto compile = [](const char* text) {
      UErrorCode code = U_ZERO_ERROR;
      UParseError parseError{};
      std::unique_ptr<icu::RegexPattern> pattern(
          icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(text), 0, parseError, code));
      return U_SUCCESS(code) ? std::move(pattern) : nullptr;
    };
    auto* p = new ErrorPatterns;
    p->status = compile(R"((?i)(?:OSStatus|error|status)\s*[=:]\s*(-?\d{1,10}))");
    p->trailingNumber = compile(R"(-?\d{1,10}$)");
    return p;
  }();
  return *patterns;
}

// The first match of `pattern` in `text`, if any.
std::optional<icu::UnicodeString> firstMatch(const icu::RegexPattern* pattern,
                                             const icu::UnicodeString& text) {
  if (!pattern) return std::nullopt;
  UErrorCode code = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, code));
  // The failure check must come first: matcher may be null when code reports one.
  if (U_FAILURE(code) || !matcher->find(code) || U_FAILURE(code)) return std::nullopt;
  icu::UnicodeString match = matcher->group(code);
  if (U_FAILURE(code)) return std::nullopt;
  return match;
}

// The status number a log message carries, as text.
std::optional<std::string> statusCodeIn(const std::string& message) {
  const auto& patterns = errorPatterns();
  auto match = firstMatch(patterns.status.get(), icu::UnicodeString::fromUTF8(message));
  if (!match) return std::nullopt;
  // firstMatch returns the whole match, label included, so a second pattern anchored at the end
  // takes the number out. "OSStatus = -50, retrying" gives "OSStatus = -50", then "-50".
  auto number = firstMatch(patterns.trailingNumber.get(), *match);
  if (!number) return std::nullopt;
  std::string out;
  number->toUTF8String(out);
  return out;
}

struct OsVersion {
  int64_t major = 0, minor = 0, patch = 0;
};

// From the release part of "Linux 6.1.0-18-amd64": 6, 1, 0.
OsVersion operatingSystemVersionNumbers() {
  const std::string text = platform::process::operatingSystemVersion();
  auto space = text.find(' ');
  std::string release = space == std::string::npos ? text : text.substr(space + 1);
  int64_t parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (std::size_t part = 0; part < 3 && i < release.size(); ++part) {
    int64_t value = 0;
    bool any = false;
    // The bound keeps value from overflowing: the last step starts at 999999999 at most and ends
    // at 9999999999, which fits in 64 bits.
    while (i < release.size() && release[i] >= '0' && release[i] <= '9' && value < 1000000000) {
      value = value * 10 + (release[i] - '0');
      ++i;
      any = true;
    }
    // Parts not reached stay 0: "6.1-rc2" gives 6, 1, 0, and a release that starts with a letter
    // gives 0, 0, 0.
    if (!any) break;
    parts[part] = value;
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return {parts[0], parts[1], parts[2]};
}

// Binds the workflow and history to each event of one query. Copies go into the queued task, and
// their shared_ptr keeps the history alive until that task is done.
class Emitter {
 public:
  Emitter(std::optional<std::string> workflow, std::shared_ptr<DiagnosticHistorySink> history)
      : workflow_(std::move(workflow)), history_(std::move(history)) {}
  void operator()(const std::string& event, const Fields& fields) const {
    emit(event, kOnboardingSystemCategory, fields, workflow_, history_);
  }

 private:
  std::optional<std::string> workflow_;
  std::shared_ptr<DiagnosticHistorySink> history_;
};

std::atomic<const platform::audio::AudioHardware*> gAudioHardware{nullptr};

void reportAudioHardware(const Emitter& send) {
  // Loaded once, so the device and its transport are read from the same hardware even if another
  // is set in between.
  const auto* wired = gAudioHardware.load();
  if (!wired) {
    send("input_device_snapshot", {{"errorCode", "0"}, {"deviceAvailable", "false"}});
    return;
  }
  const auto& hardware = *wired;
  auto device = hardware.defaultInputDevice();
  const bool available =
      device.status == platform::audio::kNoError && device.value != platform::audio::kAudioObjectUnknown;
  // The status is sent even when the lookup failed. The transport is asked for only when there is
  // a device to ask about.
  send("input_device_snapshot", {{"errorCode", std::to_string(device.status)},
                                 {"deviceAvailable", available ? "true" : "false"}});
  if (!available) return;
  auto transport = hardware.transportType(device.value);
  send("input_transport", {{"errorCode", std::to_string(transport.status)},
                           {"transportCode", std::to_string(transport.value)}});
}

// Runs the log tool to its end (or its forced stop); the exit status, or the
// launch error.
struct ToolRun {
  std::optional<platform::NativeError> launchError;
  int status = 0;
};

// Blocks the calling thread until the child exits. The child is shared because a stop task may
// still hold it after this function returns.
ToolRun runTool(const SystemLogTool& tool, const std::shared_ptr<BoundedSystemLogCapture>& capture) {
  auto child = std::make_shared<platform::ChildProcess>();
  child->setReadabilityHandler(
      [capture](const char* data, std::size_t size) { capture->append(data, size); });
  if (auto failure = child->launch(tool.executable, tool.arguments)) {
    child->removeReadabilityHandler();
    return {std::move(failure), 0};
  }
  auto& scheduler = DiagnosticTimeline::scheduler();
  auto graceful = scheduler.schedule(kGracefulStop, stopRunner(), [child] {
    if (child->isRunning()) child->terminate();
  });
  auto forced = scheduler.schedule(kForcedStop, stopRunner(), [child] {
    if (child->isRunning()) child->kill();
  });
  // Both stop timers must be scheduled before this wait, since nothing else here ends a tool that
  // hangs.
  const int status = child->waitUntilExit();
  graceful.cancel();
  forced.cancel();
  // The handler is removed before the rest is read, so the two do not compete for the same output.
  // What is left then goes through the same size limit.
  child->removeReadabilityHandler();
  const std::string rest = child->readRemainingOutput();
  capture->append(rest.data(), rest.size());
  return {std::nullopt, status};
}

// A record whose subsystem is missing or not a string counts as not audio.
bool ofAudioSubsystem(const nlohmann::json& entry, const std::string& subsystemKey) {
  const auto subsystem = entry.find(subsystemKey);
  if (subsystem == entry.end() || !subsystem->is_string()) return false;
  const auto& name = subsystem->get_ref<const std::string&>();
  return std::any_of(kAudioSubsystemPrefixes.begin(), kAudioSubsystemPrefixes.end(),
                     [&name](std::string_view prefix) { return name.starts_with(prefix); });
}

// Sends one event per accepted record, numbered from 1, and closes with a coverage event holding
// the total and the tool's exit status. If the tool cannot be launched, the coverage event is the
// only one.
void reportSystemLog(const Emitter& send, const SystemLogTool& tool) {
  auto capture = std::make_shared<BoundedSystemLogCapture>();
  ToolRun run = runTool(tool, capture);
  if (run.launchError) {
    send("system_log_coverage",
         {{"available", "false"}, {"errorCode", std::to_string(run.launchError->code)}});
    return;
  }

  const std::string bytes = capture->data();
  std::size_t examined = 0;
  int64_t parsed = 0;
  std::size_t start = 0;
  while (start < bytes.size() && examined < kSystemLogLinesExamined) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    if (end > start) {
      // A line that is not valid JSON, such as a last one cut off by the capture limit, gives a
      // discarded value instead of throwing, and is_object is then false.
      auto entry = nlohmann::json::parse(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(end), nullptr,
                                         /*allow_exceptions=*/false);
      // Records of other subsystems are skipped before the count, so they use up none of the line
      // limit. A tool with no subsystem key has every record accepted.
      if (entry.is_object() && !tool.subsystemKey.empty() && !ofAudioSubsystem(entry, tool.subsystemKey)) {
        start = end + 1;
        continue;
      }
      // Unparsable lines count here but not in parsed. One audio record, one foreign record and
      // one broken line give examined 2 and parsed 1.
      ++examined;
      if (entry.is_object()) {
        ++parsed;
        Fields fields{{"count", std::to_string(parsed)}};
        auto message = entry.find(tool.messageKey);
        if (message != entry.end() && message->is_string()) {
          // A record with no status number, or whose message is not a string, is still sent and
          // counted, without an errorCode.
          if (auto code = statusCodeIn(message->get<std::string>())) fields["errorCode"] = *code;
        }
        send("system_audio_log", fields);
      }
    }
    // When the last line has no newline, end is the size of bytes, so this steps past it and ends
    // the loop.
    start = end + 1;
  }
  send("system_log_coverage", {{"count", std::to_string(parsed)},
                               {"available", run.status == 0 ? "true" : "false"},
                               {"errorCode", std::to_string(run.status)}});
}

// Only the last step waits for a child process, so the first two reports are already out if the
// tool hangs or cannot start.
void runQuery(const Emitter& send) {
  const OsVersion version = operatingSystemVersionNumbers();
  send("system_environment", {{"osMajor", std::to_string(version.major)},
                              {"osMinor", std::to_string(version.minor)},
                              {"osPatch", std::to_string(version.patch)}});
  reportAudioHardware(send);
  reportSystemLog(send, currentTool());
}

}  // namespace

// Emits the outermost error at depth 0 and then each underlying one, stopping after four: a chain
// of six gives depths 0 to 3. The evidence request follows once, whatever the chain's length.
void error(const platform::NativeError& error, const std::string& operation,
           const std::optional<std::string>& workflow,
           const std::shared_ptr<DiagnosticHistorySink>& history) {
  const platform::NativeError* level = &error;
  for (std::size_t depth = 0; level && depth < kMaxErrorDepth; ++depth) {
    emit("native_error", kOnboardingSystemCategory,
         {{"operation", operation},
          {"errorDomain", level->domain},
          {"errorCode", std::to_string(level->code)},
          {"errorDepth", std::to_string(depth)}},
         workflow, history);
    level = level->underlying.get();
  }
  systemEvidence(workflow, history);
}

void error(std::exception_ptr thrown, const std::string& operation,
           const std::optional<std::string>& workflow,
           const std::shared_ptr<DiagnosticHistorySink>& history) {
  error(platform::nativeError(std::move(thrown)), operation, workflow, history);
}

// Without a history nothing is queried. A request made while another query holds the slot is not
// queued for later: it reports "query_busy" and ends.
void systemEvidence(const std::optional<std::string>& workflow,
                    const std::shared_ptr<DiagnosticHistorySink>& history) {
  if (!history) return;
  Emitter send(workflow, history);
  if (!beginSystemQuery()) {
    send("system_log_coverage", {{"available", "false"}, {"reason", "query_busy"}});
    return;
  }
  // Whatever fails, the slot must be freed, or every later request would
  // only ever report "query_busy".
  try {
    // Captures send by value, because the task can run after this function and its reference
    // parameters are gone.
    systemQueue().post([send] {
      try {
        runQuery(send);
      } catch (...) {
      }
      // Reached after success and failure alike, since the catch above stops exceptions from
      // leaving the task.
      endSystemQuery();
    });
  } catch (...) {
    // Covers a failed post, where the task that would have freed the slot will not run.
    endSystemQuery();
  }
}

// The last two strings are the keys reportSystemLog looks up in each record, so they must stay
// among the names in --output-fields.
SystemLogTool defaultSystemLogTool(int32_t processIdentifier) {
  // The process is matched by the journal; a subsystem is a syslog
  // identifier here, which the journal matches only whole, so the audio
  // prefixes are applied to its answer. Only the two fields read are asked
  // for, so the helper's own records (mirrored under this process too)
  // take as little of the bounded capture as they can.
  return SystemLogTool{"/usr/bin/journalctl",
                       {"--no-pager", "--quiet", "--output=json", "--output-fields=SYSLOG_IDENTIFIER,MESSAGE",
                        "--since=-30s", "_PID=" + std::to_string(processIdentifier)},
                       "MESSAGE",
                       "SYSLOG_IDENTIFIER"};
}

// Passing nullopt brings back the default tool, built for this process at each query.
void setSystemLogTool(std::optional<SystemLogTool> tool) {
  std::lock_guard<std::mutex> lock(toolMutex());
  configuredTool() = std::move(tool);
}

// The pointer is not owned: the hardware must outlive its use here, including by a query that has
// already loaded it. Null makes later queries report no device.
void setAudioHardware(const platform::audio::AudioHardware* hardware) { gAudioHardware.store(hardware); }

}  // namespace DiagnosticTimeline
}  // namespace rz
