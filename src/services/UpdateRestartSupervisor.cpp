#include "services/UpdateRestartSupervisor.h"

#include <cstdlib>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/TaskTestRuntime.h"
#include "platform/process.h"
#include "platform/settings_store.h"

namespace rz {

std::optional<UpdateRestartRequest> UpdateRestartSupervisor::readRequest(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  const auto size = std::filesystem::file_size(file, error);
  if (error || size > kMaxRequestBytes) return std::nullopt;
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) return std::nullopt;
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;

  auto text_ = [&](const char* key) -> std::optional<std::string> {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto flag = [&](const char* key, bool& out) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };

  UpdateRestartRequest request;
  auto id = text_("id");
  auto targetVersion = text_("targetVersion");
  auto bundlePath = text_("bundlePath");
  auto installerLog = text_("installerLog");
  auto readyPath = text_("readyPath");
  auto receiptPath = text_("receiptPath");
  if (!id || !targetVersion || !bundlePath || !installerLog || !readyPath || !receiptPath) return std::nullopt;
  auto pid = json.find("parentPID");
  if (pid == json.end() || !pid->is_number_integer()) return std::nullopt;
  const auto pidValue = pid->get<int64_t>();
  if (pidValue < std::numeric_limits<int32_t>::min() || pidValue > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  auto offset = json.find("logOffset");
  if (offset == json.end() || !offset->is_number_unsigned()) return std::nullopt;
  if (json.contains("sourceVersion") && !json["sourceVersion"].is_null()) {
    if (!json["sourceVersion"].is_string()) return std::nullopt;
    request.sourceVersion = json["sourceVersion"].get<std::string>();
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

namespace {
// Characters as the user reads them would be grapheme clusters; ids and
// versions are ASCII, and counting code points never lets a longer text pass.
size_t codePoints(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}
}  // namespace

bool UpdateRestartSupervisor::isAcceptable(const UpdateRestartRequest& request) {
  return request.parentPID >= 2 && request.bundlePath.ends_with(".app") && codePoints(request.id) < 65 &&
         codePoints(request.targetVersion) <= 64;
}

std::optional<int> UpdateRestartSupervisor::statusForArguments(const std::vector<std::string>& arguments) {
  if (arguments.size() != 3 || arguments[1] != kArgument) return std::nullopt;
  auto request = readRequest(arguments[2]);
  if (!request || !isAcceptable(*request)) return 1;
  TaskTestRuntime::defaults().setVolatile("ApplePersistenceIgnoreState", platform::PlistValue(true));
  return 0;
}

void UpdateRestartSupervisor::runIfRequested() {
  if (auto status = statusForArguments(platform::process::arguments())) std::exit(*status);
}

}  // namespace rz
