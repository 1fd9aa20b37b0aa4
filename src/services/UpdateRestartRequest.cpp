/*
 * Reads the two inputs the restart supervisor depends on: the request file named on its command
 * line, and the installer's log lines. invocation() recognises the argument, readRequest() turns
 * the file into a typed request or nothing, and isAcceptable() then judges its values. consume()
 * keeps state from line to line: a start line selects the installer process to follow, and outcome
 * lines count only when they carry that same process number.
 */
#include "services/UpdateRestartSupervisor.h"

#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/RotatingHistoryFiles.h"

// The supervisor's request file and the installer log's lines: what the
// supervisor reads before and while it follows an update.

namespace rz {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Characters as the user reads them would be grapheme clusters; versions are
// ASCII, and counting code points never lets a longer text pass.
size_t codePoints(const std::string& text) {
  size_t count = 0;
  // Bytes of the form 10xxxxxx continue a code point and are skipped, so a two-byte "é" counts as
  // one.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

// ---- Installer log classification

std::optional<std::string> UpdateInstallerObservation::consume(std::string_view line,
                                                               const std::optional<std::string>& installedVersion,
                                                               const std::string& targetVersion) {
  const auto tag = line.find("ShipIt[");
  if (tag == std::string_view::npos) return std::nullopt;
  // Skips the 7 characters of the tag. In "ShipIt[412:1a03] Beginning installation" the digits run
  // up to the next colon, giving 412; a line with "]" before that colon fails the digit check
  // below.
  const auto digitsStart = tag + 7;
  const auto colon = line.find(':', digitsStart);
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(digitsStart, colon - digitsStart);
  // A decimal number as the platform reads one: an optional sign, then
  // digits (leading zeros allowed); a negative one is never above 1.
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps the value small enough that the next multiplication cannot
    // overflow: 2147483647 passes and 2147483648 is refused.
    if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  }
  // The number is later probed with kill(), where zero and negative values address groups of
  // processes instead of one.
  if (negative || value <= 1) return std::nullopt;
  const auto pid = static_cast<int32_t>(value);
  auto contains = [&line](std::string_view text) { return line.find(text) != std::string_view::npos; };

  // A start line adopts its process, even in place of another one, and clears the outcome of the
  // earlier run.
  if (contains("Beginning installation") || contains("Resuming installation attempt")) {
    processID = pid;
    completed = false;
    failed = false;
    return "installation_started";
  }
  // Until a start line is seen processID is empty and equals no number, so outcome lines before it
  // are ignored.
  if (processID != pid) return std::nullopt;
  if (contains("Rirerezudu replacement committed") || contains("Installation completed successfully")) {
    // The log's word is not enough: the bundle on disk must carry the target version. An
    // unreadable version counts as a mismatch and so as a failure.
    if (installedVersion && *installedVersion == targetVersion) {
      completed = true;
      failed = false;
      return "installation_completed";
    }
    completed = false;
    failed = true;
    return "installed_version_mismatch";
  }
  if (contains("Installation error:") || contains("Too many attempts") || contains("Error aborting installation") ||
      contains("Installation cancelled")) {
    failed = true;
    return "installation_failed";
  }
  return std::nullopt;
}

// ---- Request

std::optional<UpdateRestartRequest> UpdateRestartSupervisor::readRequest(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  const auto size = fs::file_size(file, error);
  // The size is checked before reading, so a huge file is refused without being loaded into
  // memory.
  if (error || size > kMaxRequestBytes) return std::nullopt;
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which the object test then
  // rejects along with arrays and scalars.
  auto document = json::parse(text, nullptr, false);
  if (!document.is_object()) return std::nullopt;

  auto textOf = [&](const char* key) -> std::optional<std::string> {
    auto it = document.find(key);
    if (it == document.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Returns whether the key is acceptable, not its value. An absent or null key passes and leaves
  // the request's default in place; a non-Boolean one refuses the whole request.
  auto flag = [&](const char* key, bool& out) {
    auto it = document.find(key);
    if (it == document.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };

  UpdateRestartRequest request;
  auto id = textOf("id");
  auto targetVersion = textOf("targetVersion");
  auto bundlePath = textOf("bundlePath");
  auto installerLog = textOf("installerLog");
  auto readyPath = textOf("readyPath");
  auto receiptPath = textOf("receiptPath");
  if (!id || !targetVersion || !bundlePath || !installerLog || !readyPath || !receiptPath) return std::nullopt;
  if (!isUUIDText(*id)) return std::nullopt;
  auto pid = document.find("parentPID");
  if (pid == document.end() || !pid->is_number_integer()) return std::nullopt;
  // Tested while still unsigned, because a number above the int64_t range would wrap in the
  // conversion below and could look like a valid one.
  if (pid->is_number_unsigned() && pid->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return std::nullopt;
  const auto pidValue = pid->get<int64_t>();
  if (pidValue < std::numeric_limits<int32_t>::min() || pidValue > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  auto offset = document.find("logOffset");
  // The parser marks only non-negative integers as unsigned, so -1 and 12.0 are both refused.
  if (offset == document.end() || !offset->is_number_unsigned()) return std::nullopt;
  if (document.contains("sourceVersion") && !document["sourceVersion"].is_null()) {
    if (!document["sourceVersion"].is_string()) return std::nullopt;
    request.sourceVersion = document["sourceVersion"].get<std::string>();
  }
  if (!flag("automaticLaunch", request.automaticLaunch) || !flag("launchProbe", request.launchProbe))
    return std::nullopt;
  request.id = *id;
  request.parentPID = static_cast<int32_t>(pidValue);
  request.targetVersion = *targetVersion;
  request.bundlePath = *bundlePath;
  request.installerLog = *installerLog;
  request.logOffset = offset->get<uint64_t>();
  request.readyPath = *readyPath;
  request.receiptPath = *receiptPath;
  return request;
}

// Process numbers below 2 are refused here, not in readRequest(), which accepts the full 32-bit
// range. A version of exactly 64 code points passes.
bool UpdateRestartSupervisor::isAcceptable(const UpdateRestartRequest& request) {
  return request.parentPID >= 2 && request.bundlePath.ends_with(".app") && codePoints(request.targetVersion) <= 64;
}

std::optional<UpdateRestartSupervisor::Invocation> UpdateRestartSupervisor::invocation(
    const std::vector<std::string>& arguments) {
  // No result means an ordinary launch. An Invocation without a request means the supervisor was
  // asked for but its request is bad, which runIfRequested() answers by exiting instead of
  // starting the app.
  if (arguments.size() != 3 || arguments[1] != kArgument) return std::nullopt;
  auto request = readRequest(arguments[2]);
  if (request && !isAcceptable(*request)) request.reset();
  return Invocation{std::move(request)};
}

}  // namespace rz
