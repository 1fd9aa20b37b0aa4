#pragma once
// A small stand-in for the parent desktop app: starts the built helper in
// helper mode with a link secret, writes lines to its standard input and
// reads the JSON lines it writes, each wait bounded by a time-out.
//
// Single-threaded: every member runs on the test's thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/sanitizer_room.h"

namespace rz::test {

class TestParent {
 public:
  // 48 bytes: over the 32-byte minimum.
  static constexpr const char* kDefaultSecret = "test-parent-secret-0123456789abcdef0123456789abc";
  static constexpr std::chrono::milliseconds kDefaultTimeout{10'000 * kSanitizerSlowdown};

  struct Options {
    std::string secret = kDefaultSecret;
    std::filesystem::path executable = builtHelperExecutable();
    std::vector<std::string> arguments;
    // Over the test's own environment (the temporary HOME and TMPDIR).
    std::map<std::string, std::optional<std::string>> environment;
  };

  TestParent();
  explicit TestParent(Options options);

  const std::string& secret() const { return options_.secret; }
  ChildProcess& child() { return child_; }
  int pid() const { return child_.pid(); }

  // Writes `line` and a line feed.
  void sendLine(const std::string& line);
  // Writes bytes as they are (partial lines, several lines, no line feed).
  void sendRaw(const std::string& bytes);
  // A surface request carrying `envelope`, with this parent's secret.
  void sendRequest(const std::string& surface, const nlohmann::json& envelope);
  // Closes the helper's standard input.
  void closePipe() { child_.closeStdin(); }

  // The next complete line, or nothing when none arrives in time.
  std::optional<std::string> nextLine(std::chrono::milliseconds timeout = kDefaultTimeout);
  // The next line as JSON (a line that is not JSON fails the test and gives nothing).
  std::optional<nlohmann::json> nextObject(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Reads until an object satisfies `match`; the objects read before it are
  // appended to `skipped` when given.
  std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                        std::chrono::milliseconds timeout = kDefaultTimeout,
                                        std::vector<nlohmann::json>* skipped = nullptr);
  // Reads until the "actionResult" of `requestID` (on any surface).
  std::optional<nlohmann::json> waitForResult(const std::string& requestID,
                                              std::chrono::milliseconds timeout = kDefaultTimeout,
                                              std::vector<nlohmann::json>* skipped = nullptr);
  // Sends a "ready" action on the settings surface under `requestID` and reads
  // up to its result: what came before it is what the earlier lines produced.
  std::vector<nlohmann::json> objectsBeforeSentinel(const std::string& requestID);

  // Skips every whole line collected so far, unread, and lets go of it (a
  // flood's answers, which would otherwise be kept until the end).
  void skipOutputSoFar();

  // Waits for the helper's exit; the status, or nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Everything the helper wrote to standard error so far.
  const std::string& standardError() const { return child_.standardError(); }

  static nlohmann::json actionEnvelope(const std::string& action, const std::string& requestID,
                                       nlohmann::json extra = nlohmann::json::object());
  static bool isNativeMessage(const nlohmann::json& object, const std::string& type);

 private:
  Options options_;
  ChildProcess child_;
  std::size_t consumed_ = 0;  // bytes of standard output already handed out
};

// The helper's diagnostic log file under the test's HOME, and its messages.
std::filesystem::path helperLogFile();
std::vector<std::string> helperLogMessages();
// Waits (bounded) for a log message that starts with `prefix`.
bool waitForLogMessage(const std::string& prefix, std::chrono::milliseconds timeout = TestParent::kDefaultTimeout);

}  // namespace rz::test
