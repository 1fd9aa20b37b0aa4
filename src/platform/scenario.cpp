/*
 * Turns scenario text and environment variables into changes to a simulated desktop. JSON text is
 * parsed, then checked as a whole into a list of steps, and the steps run in order only when both
 * phases succeed, so a refusal leaves the desktop as it was. Exceptions from either phase become a
 * Refusal that carries the file, the place and the reason. At process start the file is applied
 * before the variables, so a variable overrides what the file set.
 */
#include "platform/scenario.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/files.h"
#include "platform/scenario_parser.h"

namespace rz::platform::scenario {

using namespace detail;

namespace {

// Scenario files are small; anything bigger is a mistake, not a desktop.
constexpr uint64_t kMaxScenarioBytes = 4ull << 20;

std::string lineAndColumn(const std::string& text, std::size_t byte) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::string Refusal::message() const { return file + ": " + place + ": " + reason; }

std::optional<Refusal> apply(SimulatedDesktop& desktop, const std::string& file, const std::string& text) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error& error) {
    // parse_error derives from json::exception, so it has to be caught before the general handler
    // to keep its position.
    return Refusal{file, lineAndColumn(text, error.byte), "malformed JSON"};
  } catch (const json::exception&) {
    // The reader stops on a number it cannot hold without saying where.
    return Refusal{file, "document", "malformed JSON (a number out of range)"};
  }
  std::vector<Step> steps;
  try {
    steps = Parser(std::filesystem::path(file).parent_path()).parse(root);
  } catch (const Failure& failure) {
    return Refusal{file, failure.place, failure.reason};
  }
  // One Handles is passed to every step of the run, so what an earlier step stores there is still
  // present for a later one.
  Handles handles;
  for (const auto& step : steps) step(desktop, handles);
  return std::nullopt;
}

std::optional<Refusal> loadFile(SimulatedDesktop& desktop, const std::string& path) {
  std::error_code error;
  auto bytes = files::readFile(path, error, kMaxScenarioBytes);
  if (!bytes) return Refusal{path, "file", "unreadable (" + error.message() + ")"};
  return apply(desktop, path, *bytes);
}

void applyEnvironment(SimulatedDesktop& desktop, const std::function<const char*(const char*)>& lookup) {
  auto get = [&](const char* name) -> std::optional<std::string> {
    const char* value = lookup ? lookup(name) : std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  // Unset leaves the scenario's setting alone; a variable that is set to anything but "1", even to
  // nothing, turns the setting off.
  if (auto trusted = get("RIREREZUDU_SIM_AX_TRUSTED")) desktop.accessibility().setTrusted(*trusted == "1");
  if (auto grant = get("RIREREZUDU_SIM_AX_GRANT_ON_PROMPT")) desktop.accessibility().setGrantOnPrompt(*grant == "1");
  if (auto error = get("RIREREZUDU_SIM_AX_ELEMENT_ERROR")) {
    char* end = nullptr;
    long value = std::strtol(error->c_str(), &end, 10);
    // The whole string has to be a number that fits 32 bits: "-25211" is taken, while "-25211x"
    // and an empty value change nothing.
    if (!error->empty() && *end == '\0' && value >= INT32_MIN && value <= INT32_MAX) {
      desktop.accessibility().setElementReadError(static_cast<int32_t>(value));
    }
  }
  std::optional<audio::AudioObjectID> outputDevice;
  if (auto device = get("RIREREZUDU_SIM_OUTPUT_DEVICE"); device && !device->empty()) {
    char* end = nullptr;
    unsigned long value = std::strtoul(device->c_str(), &end, 10);
    // Zero doubles as strtoul's answer for text without digits, and it is refused as an id either
    // way.
    if (*end == '\0' && value != 0 && value <= UINT32_MAX) outputDevice = static_cast<audio::AudioObjectID>(value);
  }
  std::optional<float> outputVolume;
  if (auto volume = get("RIREREZUDU_SIM_OUTPUT_VOLUME"); volume && !volume->empty()) {
    char* end = nullptr;
    float value = std::strtof(volume->c_str(), &end);
    if (*end == '\0') outputVolume = value;
  }
  if (outputDevice || outputVolume) {
    auto& output = desktop.outputVolume();
    auto current = output.defaultOutputDevice().value;
    const audio::AudioObjectID id = outputDevice.value_or(current);
    // Whichever half is not given comes from the present default device, read before setDevices
    // replaces the list. With device 80 given and device 73 at volume 0.3, the result is device 80
    // at 0.3; 0.5 stands in when no volume can be read.
    const float volume = outputVolume.value_or(output.currentVolume(current).value_or(0.5f));
    output.setDevices({audio::OutputDevice{id, volume, true, true}});
    output.setDefaultOutputDeviceID(id);
  }
  if (auto status = get("RIREREZUDU_SIM_MICROPHONE")) {
    auto& gate = desktop.microphoneAuthorization();
    if (*status == "denied") gate.setStatus(MicrophoneAuthorizationStatus::denied);
    else if (*status == "notDetermined") gate.setStatus(MicrophoneAuthorizationStatus::notDetermined);
    else if (*status == "restricted") gate.setStatus(MicrophoneAuthorizationStatus::restricted);
    else if (*status == "authorized") gate.setStatus(MicrophoneAuthorizationStatus::authorized);
  }
  if (auto answer = get("RIREREZUDU_SIM_MICROPHONE_REQUEST")) {
    auto& gate = desktop.microphoneAuthorization();
    using Answer = MicrophoneAuthorization::RequestAnswer;
    if (*answer == "deny") gate.setRequestAnswer(Answer::deny);
    else if (*answer == "pending") gate.setRequestAnswer(Answer::pending);
    else if (*answer == "grant") gate.setRequestAnswer(Answer::grant);
  }
  if (auto path = get("RIREREZUDU_SIM_NETWORK_PATH")) {
    // Starts from a default path, so interfaces named by the scenario file are not carried over.
    NetworkPath value;
    if (*path == "unsatisfied") {
      value.status = NetworkPathStatus::unsatisfied;
      value.interfaces.clear();
      desktop.network().setCurrentPath(value);
    } else if (*path == "requiresConnection") {
      value.status = NetworkPathStatus::requiresConnection;
      desktop.network().setCurrentPath(value);
    } else if (*path == "satisfied") {
      desktop.network().setCurrentPath(value);
    }
  }
  if (auto control = get("RIREREZUDU_SIM_STATUS_BAR_CONTROL"); control && !control->empty()) {
    desktop.statusBar().setControlFile(*control);
  }
}

std::optional<Refusal> loadForProcess(SimulatedDesktop& desktop) {
  const char* path = std::getenv(kEnvironmentVariable);
  if (path != nullptr && *path != '\0') {
    // A refused file returns here, before any of the older variables is applied.
    if (auto refusal = loadFile(desktop, path)) return refusal;
  }
  applyEnvironment(desktop);
  return std::nullopt;
}

}  // namespace rz::platform::scenario
