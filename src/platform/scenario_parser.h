#pragma once
// The reading of a scenario file, shared by the files that hold it: the JSON
// checks that name the place of a fault, the parsed world, and the parser
// that turns a document into the steps that build the desktop.
//
// Threading: whichever thread applies the scenario (the main thread).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "platform/scenario.h"

namespace rz::platform::scenario::detail {

using json = nlohmann::json;

struct Failure {
  std::string place;
  std::string reason;
};

[[noreturn]] void fail(const std::string& place, const std::string& reason);

std::string at(const std::string& place, const std::string& key);
std::string at(const std::string& place, std::size_t index);

// The object at `place`, with no key outside `keys`.
const json& object(const json& value, const std::string& place, std::initializer_list<const char*> keys);
const json* member(const json& object, const char* key);
const json& array(const json& value, const std::string& place);
std::string text(const json& value, const std::string& place);
bool boolean(const json& value, const std::string& place);
int64_t integer(const json& value, const std::string& place, int64_t minimum, int64_t maximum);
double number(const json& value, const std::string& place, double minimum, double maximum);
Duration milliseconds(const json& value, const std::string& place);
std::vector<double> numbers(const json& value, const std::string& place, std::size_t count);
Rect rect(const json& value, const std::string& place);
Point point(const json& value, const std::string& place);
MicrophoneAuthorizationStatus authorization(const json& value, const std::string& place);
NetworkPath networkPath(const json& value, const std::string& place);
std::filesystem::path resolve(const std::filesystem::path& folder, const std::string& path);

template <typename T>
T oneOf(const json& value, const std::string& place, std::initializer_list<std::pair<const char*, T>> choices) {
  const std::string word = text(value, place);
  std::string allowed;
  for (const auto& [name, choice] : choices) {
    if (word == name) return choice;
    allowed += allowed.empty() ? name : std::string(", ") + name;
  }
  fail(place, "expected one of " + allowed);
}

// ---- The parsed world, checked whole before any of it is applied.

struct ElementEntry {
  std::string id;
  ax::ElementDescription description;
  std::optional<std::string> parent;
};

struct WindowEntry {
  WindowInfo info;
  std::vector<ElementEntry> elements;
};

struct ApplicationEntry {
  SimulatedApplication application;
  bool frontmost = false;
  std::optional<std::string> focused;
  std::optional<Duration> hangsFor;
  std::vector<WindowEntry> windows;
};

// Element handles by the file's ids, filled as the world is applied.
using Handles = std::map<std::string, ax::Element>;
using Step = std::function<void(SimulatedDesktop&, Handles&)>;

// What a watcher outside the process cannot ask the desktop itself: every
// described element's value and the pasteboard's items, as they are at that
// moment. Written whole (a reader polling for the file never sees half of
// it); binary representations travel as base64.
void writeReport(SimulatedDesktop& desktop, const Handles& handles, const std::filesystem::path& path);

class Parser {
 public:
  explicit Parser(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::vector<Step> parse(const json& root);

 private:
  void parseApplications(const json& value, const std::string& place);
  TerminateBehavior terminateBehaviour(const json& value, const std::string& place);
  void parseWindows(const json& value, const std::string& place, ApplicationEntry& application);
  ElementEntry parseElement(const json& item, const std::string& where, const WindowInfo& window);
  void parseCursorRegions(const json& value, const std::string& place);
  void parseScreens(const json& value, const std::string& place);
  void parsePasteboard(const json& value, const std::string& place);
  void parseAccessibility(const json& value, const std::string& place);
  void parseMicrophone(const json& value, const std::string& place);
  void parseAudioDevices(const json& value, const std::string& place);
  void parseOutputVolume(const json& value, const std::string& place);
  static OnDeviceSpeechFailure speechFailure(const json& value, const std::string& place);
  void parseOnDeviceSpeech(const json& value, const std::string& place);
  void parseTrackpads(const json& value, const std::string& place);
  void parseTimeline(const json& value, const std::string& place);
  void checkReferences();
  void parseDisplay(const json& value, const std::string& place);
  void parseScreenFrames(const json& value, const std::string& place);
  void checkJournal();

  struct Reference {
    std::string id;
    std::string place;
    int32_t pid;
  };

  std::filesystem::path folder_;
  std::vector<Step> steps_;
  std::vector<ApplicationEntry> applications_;
  std::set<int32_t> pids_;
  std::set<uint32_t> windowNumbers_;
  std::map<std::string, int32_t> elementPids_;
  std::vector<Reference> focusReferences_;
  std::vector<Reference> timelineFocus_;
  std::vector<SimulatedDesktop::TimelineStep> timeline_;
  std::shared_ptr<Handles> handles_ = std::make_shared<Handles>();
  std::shared_ptr<std::vector<SimulatedMultitouch::DeviceId>> trackpadIds_ =
      std::make_shared<std::vector<SimulatedMultitouch::DeviceId>>();
  std::size_t trackpadCount_ = 0;
  std::optional<std::string> frontmostPlace_;
  std::optional<std::filesystem::path> journalPath_;
};

}  // namespace rz::platform::scenario::detail
