#include "platform/scenario.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "platform/alerts.h"
#include "platform/crypto.h"
#include "platform/desktop.h"
#include "platform/event_stream.h"
#include "platform/files.h"
#include "platform/wav_file.h"

namespace rz::platform::scenario {

namespace {

// A button of the user's mouse: the first click of a series, sent by the
// desktop's mouse.
InputEvent userMouse(SimulatedDesktop& desktop, InputEvent::Type type, Point at) {
  auto event = InputEvent::mouse(type, at);
  event.clickState = 1;
  event.senderRegistryEntryID = desktop.sessionEvents().defaultMouse();
  return event;
}

using json = nlohmann::json;

// Scenario files are small; anything bigger is a mistake, not a desktop.
constexpr uint64_t kMaxScenarioBytes = 4ull << 20;

struct Failure {
  std::string place;
  std::string reason;
};

[[noreturn]] void fail(const std::string& place, const std::string& reason) { throw Failure{place, reason}; }

std::string at(const std::string& place, const std::string& key) { return place + "/" + key; }
std::string at(const std::string& place, std::size_t index) { return place + "/" + std::to_string(index); }

// The object at `place`, with no key outside `keys`.
const json& object(const json& value, const std::string& place, std::initializer_list<const char*> keys) {
  if (!value.is_object()) fail(place.empty() ? "/" : place, "expected an object");
  for (const auto& [key, ignored] : value.items()) {
    bool known = false;
    for (const char* allowed : keys) known = known || key == allowed;
    if (!known) fail(at(place, key), "unknown key");
  }
  return value;
}

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json& array(const json& value, const std::string& place) {
  if (!value.is_array()) fail(place, "expected an array");
  return value;
}

std::string text(const json& value, const std::string& place) {
  if (!value.is_string()) fail(place, "expected a string");
  return value.get<std::string>();
}

bool boolean(const json& value, const std::string& place) {
  if (!value.is_boolean()) fail(place, "expected true or false");
  return value.get<bool>();
}

int64_t integer(const json& value, const std::string& place, int64_t minimum, int64_t maximum) {
  if (!value.is_number_integer()) fail(place, "expected an integer");
  if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    fail(place, "out of range");
  }
  const int64_t number = value.get<int64_t>();
  if (number < minimum || number > maximum) {
    fail(place, "out of range " + std::to_string(minimum) + "..." + std::to_string(maximum));
  }
  return number;
}

double number(const json& value, const std::string& place, double minimum, double maximum) {
  if (!value.is_number()) fail(place, "expected a number");
  const double result = value.get<double>();
  if (!std::isfinite(result) || result < minimum || result > maximum) fail(place, "out of range");
  return result;
}

Duration milliseconds(const json& value, const std::string& place) {
  return std::chrono::milliseconds(integer(value, place, 0, 3'600'000));
}

std::vector<double> numbers(const json& value, const std::string& place, std::size_t count) {
  array(value, place);
  if (value.size() != count) fail(place, "expected " + std::to_string(count) + " numbers");
  std::vector<double> result;
  for (std::size_t i = 0; i < count; ++i) result.push_back(number(value[i], at(place, i), -1e7, 1e7));
  return result;
}

Rect rect(const json& value, const std::string& place) {
  auto n = numbers(value, place, 4);
  if (n[2] < 0 || n[3] < 0) fail(place, "negative size");
  return Rect{{n[0], n[1]}, {n[2], n[3]}};
}

Point point(const json& value, const std::string& place) {
  auto n = numbers(value, place, 2);
  return Point{n[0], n[1]};
}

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

MicrophoneAuthorizationStatus authorization(const json& value, const std::string& place) {
  return oneOf<MicrophoneAuthorizationStatus>(value, place,
                                              {{"authorized", MicrophoneAuthorizationStatus::authorized},
                                               {"denied", MicrophoneAuthorizationStatus::denied},
                                               {"notDetermined", MicrophoneAuthorizationStatus::notDetermined},
                                               {"restricted", MicrophoneAuthorizationStatus::restricted}});
}

NetworkPath networkPath(const json& value, const std::string& place) {
  object(value, place, {"status", "interfaces", "expensive", "constrained"});
  NetworkPath path;
  if (auto status = member(value, "status")) {
    path.status = oneOf<NetworkPathStatus>(*status, at(place, "status"),
                                           {{"satisfied", NetworkPathStatus::satisfied},
                                            {"unsatisfied", NetworkPathStatus::unsatisfied},
                                            {"requiresConnection", NetworkPathStatus::requiresConnection}});
    if (path.status == NetworkPathStatus::unsatisfied) {
      path.interfaces.clear();
      path.supportsDNS = path.supportsIPv4 = path.supportsIPv6 = false;
    }
  }
  if (auto interfaces = member(value, "interfaces")) {
    const auto where = at(place, "interfaces");
    path.interfaces.clear();
    for (std::size_t i = 0; i < array(*interfaces, where).size(); ++i) {
      path.interfaces.push_back(oneOf<NetworkInterfaceKind>((*interfaces)[i], at(where, i),
                                                            {{"wifi", NetworkInterfaceKind::wifi},
                                                             {"wiredEthernet", NetworkInterfaceKind::wiredEthernet},
                                                             {"cellular", NetworkInterfaceKind::cellular},
                                                             {"loopback", NetworkInterfaceKind::loopback},
                                                             {"other", NetworkInterfaceKind::other}}));
    }
  }
  if (auto expensive = member(value, "expensive")) path.isExpensive = boolean(*expensive, at(place, "expensive"));
  if (auto constrained = member(value, "constrained")) {
    path.isConstrained = boolean(*constrained, at(place, "constrained"));
  }
  return path;
}

std::filesystem::path resolve(const std::filesystem::path& folder, const std::string& path) {
  std::filesystem::path given(path);
  return given.is_absolute() ? given : folder / given;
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
void writeReport(SimulatedDesktop& desktop, const Handles& handles, const std::filesystem::path& path) {
  json elements = json::object();
  for (const auto& [id, element] : handles) {
    std::optional<std::string> value;
    desktop.updateElement(element, [&value](ax::ElementDescription& description) { value = description.value; });
    elements[id] = value ? json(*value) : json(nullptr);
  }
  json items = json::array();
  for (const auto& item : desktop.pasteboard().items()) {
    json representations = json::array();
    for (const auto& representation : item.representations) {
      json entry = {{"type", representation.type}};
      if (representation.data) {
        const auto& bytes = *representation.data;
        // Plain text is also given readable; every type keeps its exact bytes.
        if (representation.type == "public.utf8-plain-text") {
          // Invalid UTF-8 comes out replaced rather than ending the report.
          entry["text"] = json::parse(json(bytes).dump(-1, ' ', false, json::error_handler_t::replace));
        }
        entry["base64"] = base64Encode(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      }
      representations.push_back(std::move(entry));
    }
    items.push_back(std::move(representations));
  }
  json report = {{"elements", std::move(elements)}, {"pasteboard", std::move(items)}};
  (void)files::atomicWrite(path, report.dump(2) + "\n", 0644);
}

class Parser {
 public:
  explicit Parser(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::vector<Step> parse(const json& root) {
    object(root, "", {"applications", "pointer", "pointerReadable", "cursor", "cursorRegions", "screens", "pasteboard",
                      "accessibility", "microphone", "audioDevices", "outputVolume", "openURLAccepted", "openApplication",
                      "alertAnswers",
                      "statusBar", "networkPath", "onDeviceSpeech", "trackpads", "display", "screenFrames", "timeline",
                      "control", "codeSignatureTool", "journal"});
    if (auto applications = member(root, "applications")) parseApplications(*applications, "/applications");
    if (auto pointer = member(root, "pointer")) {
      auto p = point(*pointer, "/pointer");
      steps_.push_back([p](SimulatedDesktop& desktop, Handles&) { desktop.pointer().setLocation(p); });
    }
    if (auto readable = member(root, "pointerReadable")) {
      bool value = boolean(*readable, "/pointerReadable");
      steps_.push_back([value](SimulatedDesktop& d, Handles&) { d.setPointerLocationReadable(value); });
    }
    if (auto cursor = member(root, "cursor")) {
      auto shape = oneOf<std::optional<Cursor>>(*cursor, "/cursor",
                                                {{"Arrow", Cursor::arrow()},
                                                 {"IBeam", Cursor::iBeam()},
                                                 {"IBeamVertical", Cursor::iBeamForVerticalLayout()},
                                                 {"none", std::nullopt}});
      steps_.push_back([shape](SimulatedDesktop& d, Handles&) { d.pointer().setSystemCursor(shape); });
    }
    if (auto regions = member(root, "cursorRegions")) parseCursorRegions(*regions, "/cursorRegions");
    if (auto screens = member(root, "screens")) parseScreens(*screens, "/screens");
    if (auto pasteboard = member(root, "pasteboard")) parsePasteboard(*pasteboard, "/pasteboard");
    if (auto accessibility = member(root, "accessibility")) parseAccessibility(*accessibility, "/accessibility");
    if (auto microphone = member(root, "microphone")) parseMicrophone(*microphone, "/microphone");
    if (auto devices = member(root, "audioDevices")) parseAudioDevices(*devices, "/audioDevices");
    if (auto volume = member(root, "outputVolume")) parseOutputVolume(*volume, "/outputVolume");
    if (auto accepted = member(root, "openURLAccepted")) {
      bool value = boolean(*accepted, "/openURLAccepted");
      steps_.push_back([value](SimulatedDesktop& d, Handles&) { d.setOpenURLAccepted(value); });
    }
    if (auto answers = member(root, "alertAnswers")) {
      std::vector<int> v;
      for (std::size_t i = 0; i < array(*answers, "/alertAnswers").size(); ++i) {
        v.push_back(static_cast<int>(integer((*answers)[i], at("/alertAnswers", i), 0, 16)));
      }
      steps_.push_back([v](SimulatedDesktop&, Handles&) { alerts::scriptAnswers(v); });
    }
    if (auto open = member(root, "openApplication")) {
      object(*open, "/openApplication", {"pid", "error"});
      Workspace::OpenApplicationOutcome outcome{std::nullopt, std::nullopt};
      if (auto pid = member(*open, "pid")) {
        outcome.pid = static_cast<int32_t>(integer(*pid, "/openApplication/pid", 1, INT32_MAX));
      }
      if (auto error = member(*open, "error")) outcome.error = text(*error, "/openApplication/error");
      steps_.push_back([outcome](SimulatedDesktop& d, Handles&) { d.setOpenApplicationOutcome(outcome); });
    }
    if (auto statusBar = member(root, "statusBar")) {
      object(*statusBar, "/statusBar", {"controlFile"});
      if (auto control = member(*statusBar, "controlFile")) {
        auto path = resolve(folder_, text(*control, "/statusBar/controlFile"));
        steps_.push_back([path](SimulatedDesktop& d, Handles&) { d.statusBar().setControlFile(path); });
      }
    }
    if (auto control = member(root, "control")) {
      auto path = resolve(folder_, text(*control, "/control"));
      steps_.push_back([path](SimulatedDesktop& d, Handles&) { d.watchControlFile(path); });
    }
    if (auto tool = member(root, "codeSignatureTool")) {
      auto path = resolve(folder_, text(*tool, "/codeSignatureTool"));
      steps_.push_back([path](SimulatedDesktop& d, Handles&) { d.setCodeSignatureTool(path); });
    }
    if (auto path = member(root, "networkPath")) {
      auto value = networkPath(*path, "/networkPath");
      steps_.push_back([value](SimulatedDesktop& d, Handles&) { d.network().setCurrentPath(value); });
    }
    if (auto speech = member(root, "onDeviceSpeech")) parseOnDeviceSpeech(*speech, "/onDeviceSpeech");
    if (auto trackpads = member(root, "trackpads")) parseTrackpads(*trackpads, "/trackpads");
    if (auto display = member(root, "display")) parseDisplay(*display, "/display");
    if (auto frames = member(root, "screenFrames")) parseScreenFrames(*frames, "/screenFrames");
    if (auto timeline = member(root, "timeline")) parseTimeline(*timeline, "/timeline");
    // The journal comes last: the world the file sets up is not a side
    // effect of the helper's.
    if (auto journal = member(root, "journal")) {
      journalPath_ = resolve(folder_, text(*journal, "/journal"));
    }
    checkReferences();
    checkJournal();
    return std::move(steps_);
  }

 private:
  void parseApplications(const json& value, const std::string& place) {
    for (std::size_t i = 0; i < array(value, place).size(); ++i) {
      const auto where = at(place, i);
      const auto& item = object(value[i], where,
                                {"pid", "bundleID", "bundlePath", "name", "frontmost", "focused", "terminate",
                                 "activationDelayMs", "refusesActivation", "hung", "responseDelayMs", "hangsForMs",
                                 "windows"});
      ApplicationEntry entry;
      auto pid = member(item, "pid");
      if (!pid) fail(at(where, "pid"), "missing");
      entry.application.pid = static_cast<int32_t>(integer(*pid, at(where, "pid"), 1, INT32_MAX));
      if (!pids_.insert(entry.application.pid).second) fail(at(where, "pid"), "listed twice");
      if (auto bundle = member(item, "bundleID")) {
        entry.application.bundleIdentifier = text(*bundle, at(where, "bundleID"));
      }
      if (auto name = member(item, "name")) entry.application.localizedName = text(*name, at(where, "name"));
      if (auto path = member(item, "bundlePath")) entry.application.bundleURL = text(*path, at(where, "bundlePath"));
      if (auto frontmost = member(item, "frontmost")) {
        entry.frontmost = boolean(*frontmost, at(where, "frontmost"));
        if (entry.frontmost && frontmostPlace_) fail(at(where, "frontmost"), "a second frontmost application");
        if (entry.frontmost) frontmostPlace_ = at(where, "frontmost");
      }
      if (auto focused = member(item, "focused")) {
        entry.focused = text(*focused, at(where, "focused"));
        focusReferences_.push_back({*entry.focused, at(where, "focused"), entry.application.pid});
      }
      if (auto terminate = member(item, "terminate")) {
        entry.application.onTerminate = terminateBehaviour(*terminate, at(where, "terminate"));
      }
      if (auto delay = member(item, "activationDelayMs")) {
        entry.application.behaviour.activationDelay = milliseconds(*delay, at(where, "activationDelayMs"));
      }
      if (auto refuses = member(item, "refusesActivation")) {
        entry.application.behaviour.refusesActivation = boolean(*refuses, at(where, "refusesActivation"));
      }
      if (auto hung = member(item, "hung")) entry.application.behaviour.hung = boolean(*hung, at(where, "hung"));
      if (auto delay = member(item, "responseDelayMs")) {
        entry.application.behaviour.responseDelay = milliseconds(*delay, at(where, "responseDelayMs"));
      }
      if (auto hang = member(item, "hangsForMs")) {
        entry.hangsFor = milliseconds(*hang, at(where, "hangsForMs"));
      }
      if (auto windows = member(item, "windows")) parseWindows(*windows, at(where, "windows"), entry);
      applications_.push_back(std::move(entry));
    }
    // Other applications' windows first, the frontmost's last (so in
    // front); each application's windows are listed front to back.
    std::vector<const ApplicationEntry*> order;
    for (const auto& entry : applications_) if (!entry.frontmost) order.push_back(&entry);
    for (const auto& entry : applications_) if (entry.frontmost) order.push_back(&entry);
    for (const auto& entry : applications_) {
      steps_.push_back([application = entry.application, hangsFor = entry.hangsFor](SimulatedDesktop& desktop,
                                                                                     Handles&) mutable {
        // The hang is counted from the moment the world is set up.
        if (hangsFor) application.behaviour.hangsUntil = Runtime::scheduler().clock().uptime() + *hangsFor;
        desktop.addApplication(application);
      });
    }
    for (const auto* entry : order) {
      for (auto window = entry->windows.rbegin(); window != entry->windows.rend(); ++window) {
        steps_.push_back([window = *window](SimulatedDesktop& desktop, Handles& handles) {
          desktop.addWindow(window.info);
          for (const auto& element : window.elements) {
            auto description = element.description;
            if (element.parent) description.parent = handles.at(*element.parent).identity;
            handles[element.id] = desktop.addElement(std::move(description));
          }
        });
      }
    }
    for (const auto& entry : applications_) {
      if (entry.focused) {
        steps_.push_back([id = *entry.focused](SimulatedDesktop& desktop, Handles& handles) {
          desktop.setFocusedElement(handles.at(id));
        });
      }
    }
    // Focusing brings an application forward; the frontmost one goes last.
    for (const auto& entry : applications_) {
      if (entry.frontmost) {
        steps_.push_back(
            [pid = entry.application.pid](SimulatedDesktop& desktop, Handles&) { desktop.setFrontmost(pid); });
      }
    }
    if (!frontmostPlace_ && std::any_of(applications_.begin(), applications_.end(),
                                        [](const ApplicationEntry& s) { return s.focused.has_value(); })) {
      // Focus alone must not move the front: this process stays there.
      steps_.push_back([](SimulatedDesktop& desktop, Handles&) {
        desktop.setFrontmost(desktop.workspace().runningApplications().front()->processIdentifier());
      });
    }
  }

  TerminateBehavior terminateBehaviour(const json& value, const std::string& place) {
    if (value.is_string()) {
      return oneOf<TerminateBehavior>(value, place, {{"obey", TerminateBehavior::obey()},
                                                     {"refuse", TerminateBehavior::refuse()}});
    }
    object(value, place, {"obeyAfterSeconds"});
    auto seconds = member(value, "obeyAfterSeconds");
    if (!seconds) fail(at(place, "obeyAfterSeconds"), "missing");
    const double s = number(*seconds, at(place, "obeyAfterSeconds"), 0, 3600);
    return TerminateBehavior::obeyAfter(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)));
  }

  void parseWindows(const json& value, const std::string& place, ApplicationEntry& application) {
    for (std::size_t i = 0; i < array(value, place).size(); ++i) {
      const auto where = at(place, i);
      const auto& item =
          object(value[i], where, {"number", "frame", "level", "onScreen", "title", "alpha", "elements"});
      WindowEntry window;
      auto windowNumber = member(item, "number");
      if (!windowNumber) fail(at(where, "number"), "missing");
      window.info.number = static_cast<uint32_t>(integer(*windowNumber, at(where, "number"), 1, UINT32_MAX));
      if (!windowNumbers_.insert(window.info.number).second) fail(at(where, "number"), "listed twice");
      window.info.ownerPid = application.application.pid;
      if (auto frame = member(item, "frame")) window.info.frame = rect(*frame, at(where, "frame"));
      if (auto level = member(item, "level")) {
        window.info.level = static_cast<int32_t>(integer(*level, at(where, "level"), INT32_MIN, INT32_MAX));
      }
      if (auto onScreen = member(item, "onScreen")) window.info.onScreen = boolean(*onScreen, at(where, "onScreen"));
      if (auto title = member(item, "title")) window.info.title = text(*title, at(where, "title"));
      if (auto alpha = member(item, "alpha")) window.info.alpha = number(*alpha, at(where, "alpha"), 0, 1);
      if (auto elements = member(item, "elements")) {
        for (std::size_t e = 0; e < array(*elements, at(where, "elements")).size(); ++e) {
          window.elements.push_back(parseElement((*elements)[e], at(at(where, "elements"), e), window.info));
        }
      }
      application.windows.push_back(std::move(window));
    }
  }

  ElementEntry parseElement(const json& item, const std::string& where, const WindowInfo& window) {
    object(item, where, {"id", "role", "subrole", "frame", "value", "selection", "parent", "settable", "actions",
                         "attributes", "errors", "behaviour"});
    ElementEntry entry;
    auto id = member(item, "id");
    if (!id) fail(at(where, "id"), "missing");
    entry.id = text(*id, at(where, "id"));
    if (!elementPids_.emplace(entry.id, window.ownerPid).second) fail(at(where, "id"), "listed twice");
    auto& d = entry.description;
    d.pid = window.ownerPid;
    d.windowNumber = window.number;
    auto role = member(item, "role");
    if (!role) fail(at(where, "role"), "missing");
    d.role = text(*role, at(where, "role"));
    if (auto subrole = member(item, "subrole")) d.subrole = text(*subrole, at(where, "subrole"));
    if (auto frame = member(item, "frame")) d.frame = rect(*frame, at(where, "frame"));
    if (auto value = member(item, "value")) d.value = text(*value, at(where, "value"));
    if (auto selection = member(item, "selection")) {
      const auto place = at(where, "selection");
      array(*selection, place);
      if (selection->size() != 2) fail(place, "expected [location, length]");
      d.selectedTextRange = ax::TextRange{integer((*selection)[0], at(place, 0), 0, INT32_MAX),
                                          integer((*selection)[1], at(place, 1), 0, INT32_MAX)};
    }
    if (auto parent = member(item, "parent")) {
      entry.parent = text(*parent, at(where, "parent"));
      if (!elementPids_.contains(*entry.parent) || *entry.parent == entry.id) {
        fail(at(where, "parent"), "no element \"" + *entry.parent + "\" listed before this one");
      }
    }
    if (auto settable = member(item, "settable")) {
      for (std::size_t i = 0; i < array(*settable, at(where, "settable")).size(); ++i) {
        auto name = text((*settable)[i], at(at(where, "settable"), i));
        if (name == "AXSelectedTextRange") d.selectedTextRangeSettable = true;
        d.settable.insert(name);
      }
    }
    if (auto actions = member(item, "actions")) {
      for (std::size_t i = 0; i < array(*actions, at(where, "actions")).size(); ++i) {
        d.actions.push_back(text((*actions)[i], at(at(where, "actions"), i)));
      }
    }
    if (auto attributes = member(item, "attributes")) {
      if (!attributes->is_object()) fail(at(where, "attributes"), "expected an object");
      for (const auto& [name, value] : attributes->items()) {
        const auto place = at(at(where, "attributes"), name);
        if (value.is_string()) {
          d.attributes[name] = value.get<std::string>();
        } else if (value.is_boolean()) {
          d.attributes[name] = value.get<bool>();
        } else {
          d.attributes[name] = integer(value, place, INT64_MIN, INT64_MAX);
        }
      }
    }
    if (auto errors = member(item, "errors")) {
      if (!errors->is_object()) fail(at(where, "errors"), "expected an object");
      for (const auto& [name, value] : errors->items()) {
        d.errors[name] = static_cast<int32_t>(integer(value, at(at(where, "errors"), name), INT32_MIN, INT32_MAX));
      }
    }
    if (auto behaviour = member(item, "behaviour")) {
      const auto place = at(where, "behaviour");
      object(*behaviour, place,
             {"pasteReadDelayMs", "ignoresFocusWrite", "ignoresFirstFocusWrites", "collapsesSelectionWrites", "recase",
              "secure", "ignoresPaste", "exposesOnlyCaret", "onReturn", "clickCaretCharacterWidth"});
      auto& b = d.behaviour;
      if (auto delay = member(*behaviour, "pasteReadDelayMs")) {
        b.pasteReadDelay = milliseconds(*delay, at(place, "pasteReadDelayMs"));
      }
      if (auto ignores = member(*behaviour, "ignoresFocusWrite")) {
        b.ignoresFocusWrite = boolean(*ignores, at(place, "ignoresFocusWrite"));
      }
      if (auto ignores = member(*behaviour, "ignoresFirstFocusWrites")) {
        b.ignoresFirstFocusWrites = static_cast<int>(integer(*ignores, at(place, "ignoresFirstFocusWrites"), 0, 1000));
      }
      if (auto collapses = member(*behaviour, "collapsesSelectionWrites")) {
        b.collapsesSelectionWrites = boolean(*collapses, at(place, "collapsesSelectionWrites"));
      }
      if (auto recase = member(*behaviour, "recase")) {
        b.recase = oneOf<ax::ElementBehaviour::Recase>(*recase, at(place, "recase"),
                                                       {{"none", ax::ElementBehaviour::Recase::none},
                                                        {"upper", ax::ElementBehaviour::Recase::upper},
                                                        {"lower", ax::ElementBehaviour::Recase::lower}});
      }
      if (auto ignores = member(*behaviour, "ignoresPaste")) {
        b.ignoresPaste = boolean(*ignores, at(place, "ignoresPaste"));
      }
      if (auto caret = member(*behaviour, "exposesOnlyCaret")) {
        b.exposesOnlyCaret = boolean(*caret, at(place, "exposesOnlyCaret"));
      }
      if (auto width = member(*behaviour, "clickCaretCharacterWidth")) {
        b.clickCaretCharacterWidth = number(*width, at(place, "clickCaretCharacterWidth"), 0.01, 1e4);
      }
      if (auto onReturn = member(*behaviour, "onReturn")) {
        b.onReturn = oneOf<ax::ElementBehaviour::OnReturn>(*onReturn, at(place, "onReturn"),
                                                           {{"keep", ax::ElementBehaviour::OnReturn::keep},
                                                            {"clear", ax::ElementBehaviour::OnReturn::clear},
                                                            {"replace", ax::ElementBehaviour::OnReturn::replace}});
      }
      if (auto secure = member(*behaviour, "secure")) {
        b.secure = boolean(*secure, at(place, "secure"));
        if (b.secure && !d.subrole) d.subrole = "AXSecureTextField";
      }
    }
    return entry;
  }

  // Where an application shows its own cursor: [{"frame": [x, y, w, h],
  // "cursor": "IBeam", "window": 7}], "window" optional.
  void parseCursorRegions(const json& value, const std::string& place) {
    std::vector<CursorRegion> regions;
    for (std::size_t i = 0; i < array(value, place).size(); ++i) {
      const auto where = at(place, i);
      const auto& item = object(value[i], where, {"frame", "cursor", "window"});
      auto frame = member(item, "frame");
      if (!frame) fail(at(where, "frame"), "missing");
      auto cursor = member(item, "cursor");
      if (!cursor) fail(at(where, "cursor"), "missing");
      CursorRegion region;
      region.frame = rect(*frame, at(where, "frame"));
      region.cursor = oneOf<Cursor>(*cursor, at(where, "cursor"),
                                    {{"Arrow", Cursor::arrow()},
                                     {"IBeam", Cursor::iBeam()},
                                     {"IBeamVertical", Cursor::iBeamForVerticalLayout()}});
      if (auto window = member(item, "window")) {
        const auto number = static_cast<uint32_t>(integer(*window, at(where, "window"), 1, UINT32_MAX));
        if (!windowNumbers_.contains(number)) fail(at(where, "window"), "no window " + std::to_string(number));
        region.window = number;
      }
      regions.push_back(std::move(region));
    }
    steps_.push_back([regions](SimulatedDesktop& d, Handles&) {
      for (const auto& region : regions) d.addCursorRegion(region);
    });
  }

  void parseScreens(const json& value, const std::string& place) {
    std::vector<Screen> screens;
    for (std::size_t i = 0; i < array(value, place).size(); ++i) {
      const auto where = at(place, i);
      const auto& item = object(value[i], where, {"frame", "visibleFrame"});
      auto frame = member(item, "frame");
      if (!frame) fail(at(where, "frame"), "missing");
      Screen screen;
      screen.frame = rect(*frame, at(where, "frame"));
      screen.visibleFrame = screen.frame;
      if (auto visible = member(item, "visibleFrame")) screen.visibleFrame = rect(*visible, at(where, "visibleFrame"));
      screens.push_back(screen);
    }
    steps_.push_back([screens](SimulatedDesktop& d, Handles&) { d.screens().setScreens(screens); });
  }

  void parsePasteboard(const json& value, const std::string& place) {
    std::vector<PasteboardItem> items;
    for (std::size_t i = 0; i < array(value, place).size(); ++i) {
      const auto where = at(place, i);
      const auto& item = object(value[i], where, {"type", "text", "base64"});
      auto type = member(item, "type");
      auto data = member(item, "text");
      auto encoded = member(item, "base64");
      if (!type) fail(at(where, "type"), "missing");
      if (data && encoded) fail(at(where, "base64"), "an item holds either \"text\" or \"base64\"");
      if (!data && !encoded) fail(at(where, "text"), "missing");
      if (data) {
        items.push_back({text(*type, at(where, "type")), text(*data, at(where, "text"))});
        continue;
      }
      // Binary content (an image, a rich-text archive) cannot travel in a
      // JSON string as it is.
      auto bytes = base64Decode(text(*encoded, at(where, "base64")));
      if (!bytes) fail(at(where, "base64"), "not standard base64");
      items.push_back({text(*type, at(where, "type")), std::string(bytes->begin(), bytes->end())});
    }
    steps_.push_back([items](SimulatedDesktop& d, Handles&) { d.pasteboard().setItems(items); });
  }

  void parseAccessibility(const json& value, const std::string& place) {
    object(value, place, {"trusted", "grantOnPrompt", "elementReadError", "elementReadErrors", "messagingTimeoutResult"});
    if (auto errors = member(value, "elementReadErrors")) {
      const auto where = at(place, "elementReadErrors");
      std::vector<int32_t> v;
      for (std::size_t i = 0; i < array(*errors, where).size(); ++i) {
        v.push_back(static_cast<int32_t>(integer((*errors)[i], at(where, i), INT32_MIN, INT32_MAX)));
      }
      steps_.push_back([v](SimulatedDesktop& d, Handles&) { d.setElementReadErrorSequence(v); });
    }
    if (auto result = member(value, "messagingTimeoutResult")) {
      auto v = static_cast<int32_t>(integer(*result, at(place, "messagingTimeoutResult"), INT32_MIN, INT32_MAX));
      steps_.push_back([v](SimulatedDesktop& d, Handles&) { d.setMessagingTimeoutResult(v); });
    }
    if (auto trusted = member(value, "trusted")) {
      bool v = boolean(*trusted, at(place, "trusted"));
      steps_.push_back([v](SimulatedDesktop& d, Handles&) { d.setTrusted(v); });
    }
    if (auto grant = member(value, "grantOnPrompt")) {
      bool v = boolean(*grant, at(place, "grantOnPrompt"));
      steps_.push_back([v](SimulatedDesktop& d, Handles&) { d.setGrantOnPrompt(v); });
    }
    if (auto error = member(value, "elementReadError")) {
      auto v = static_cast<int32_t>(integer(*error, at(place, "elementReadError"), INT32_MIN, INT32_MAX));
      steps_.push_back([v](SimulatedDesktop& d, Handles&) { d.setElementReadError(v); });
    }
  }

  void parseMicrophone(const json& value, const std::string& place) {
    object(value, place, {"authorization", "request", "wav"});
    if (auto wav = member(value, "wav")) {
      // Checked now, so a file that cannot be the microphone refuses the
      // whole scenario at start; read as it plays, so a recording of any
      // length can be.
      const auto name = text(*wav, at(place, "wav"));
      const auto path = resolve(folder_, name);
      std::error_code missing;
      if (!std::filesystem::is_regular_file(path, missing)) fail(at(place, "wav"), "no file \"" + name + "\"");
      std::shared_ptr<const WAVFileReader> file;
      try {
        file = WAVFileReader::open(path);
      } catch (const WAVFileError& error) {
        fail(at(place, "wav"), error.what());
      }
      steps_.push_back([file](SimulatedDesktop& d, Handles&) {
        d.audioHardware().setMicrophoneSource({audio::MicrophoneSource::Kind::wav, 440, 0.25, nullptr, file});
      });
    }
    if (auto status = member(value, "authorization")) {
      auto v = authorization(*status, at(place, "authorization"));
      steps_.push_back([v](SimulatedDesktop& d, Handles&) { d.microphoneAuthorization().setStatus(v); });
    }
    if (auto request = member(value, "request")) {
      using Answer = MicrophoneAuthorization::RequestAnswer;
      auto v = oneOf<Answer>(*request, at(place, "request"),
                             {{"grant", Answer::grant}, {"deny", Answer::deny}, {"pending", Answer::pending},
                              {"noPrompt", Answer::noPrompt}});
      steps_.push_back([v](SimulatedDesktop& d, Handles&) { d.microphoneAuthorization().setRequestAnswer(v); });
    }
  }

  void parseAudioDevices(const json& value, const std::string& place) {
    object(value, place, {"devices", "defaultInput"});
    std::optional<std::vector<audio::AudioDevice>> devices;
    std::set<uint32_t> ids;
    if (auto list = member(value, "devices")) {
      devices.emplace();
      for (std::size_t i = 0; i < array(*list, at(place, "devices")).size(); ++i) {
        const auto where = at(at(place, "devices"), i);
        const auto& item = object((*list)[i], where, {"id", "uid", "name", "transport", "hasInput", "alive",
                                                              "sampleRate", "channels"});
        audio::AudioDevice device;
        auto id = member(item, "id");
        if (!id) fail(at(where, "id"), "missing");
        device.id = static_cast<uint32_t>(integer(*id, at(where, "id"), 1, UINT32_MAX));
        if (!ids.insert(device.id).second) fail(at(where, "id"), "listed twice");
        if (auto uid = member(item, "uid")) device.uid = text(*uid, at(where, "uid"));
        if (auto name = member(item, "name")) device.name = text(*name, at(where, "name"));
        if (auto transport = member(item, "transport")) {
          device.transportType = oneOf<uint32_t>(*transport, at(where, "transport"),
                                                 {{"builtIn", audio::kTransportTypeBuiltIn},
                                                  {"usb", audio::kTransportTypeUSB},
                                                  {"bluetooth", audio::kTransportTypeBluetooth},
                                                  {"virtual", audio::kTransportTypeVirtual}});
        }
        if (auto input = member(item, "hasInput")) device.hasInput = boolean(*input, at(where, "hasInput"));
        if (auto alive = member(item, "alive")) device.alive = boolean(*alive, at(where, "alive"));
        if (auto rate = member(item, "sampleRate")) device.sampleRate = number(*rate, at(where, "sampleRate"), 8000, 768000);
        if (auto channels = member(item, "channels")) {
          device.channelCount = static_cast<uint32_t>(
              integer(*channels, at(where, "channels"), 1, AudioFormat::kMaximumChannelCount));
        }
        devices->push_back(device);
      }
    }
    std::optional<uint32_t> defaultInput;
    if (auto input = member(value, "defaultInput")) {
      defaultInput = static_cast<uint32_t>(integer(*input, at(place, "defaultInput"), 0, UINT32_MAX));
      if (*defaultInput != 0 && devices && !ids.contains(*defaultInput)) {
        fail(at(place, "defaultInput"), "no device " + std::to_string(*defaultInput));
      }
    }
    steps_.push_back([devices, defaultInput](SimulatedDesktop& d, Handles&) {
      if (devices) d.audioHardware().setDevices(*devices);
      if (defaultInput) d.audioHardware().setDefaultInputDeviceID(*defaultInput);
    });
  }

  void parseOutputVolume(const json& value, const std::string& place) {
    object(value, place, {"device", "volume"});
    audio::OutputDevice device;
    device.id = 73;
    if (auto id = member(value, "device")) {
      device.id = static_cast<uint32_t>(integer(*id, at(place, "device"), 1, UINT32_MAX));
    }
    if (auto volume = member(value, "volume")) {
      device.volume = static_cast<float>(number(*volume, at(place, "volume"), 0, 1));
    }
    steps_.push_back([device](SimulatedDesktop& d, Handles&) {
      d.outputVolume().setDevices({device});
      d.outputVolume().setDefaultOutputDeviceID(device.id);
    });
  }

  static OnDeviceSpeechFailure speechFailure(const json& value, const std::string& place) {
    using F = OnDeviceSpeechFailure;
    return oneOf<F>(value, place,
                    {{"unavailable", F::unavailable},
                     {"localeUnavailable", F::localeUnavailable},
                     {"assetInstallationFailed", F::assetInstallationFailed},
                     {"audioFormatUnavailable", F::audioFormatUnavailable},
                     {"audioBufferUnavailable", F::audioBufferUnavailable},
                     {"audioConversionFailed", F::audioConversionFailed},
                     {"audioBackpressure", F::audioBackpressure},
                     {"analysisFailed", F::analysisFailed}});
  }

  void parseOnDeviceSpeech(const json& value, const std::string& place) {
    object(value, place,
           {"available", "osMajorVersion", "locale", "analyzerSampleRate", "preparationLatencyMs", "assetsInstalled",
            "assetInstallLatencyMs", "preparationFailure", "startLatencyMs", "startFailure", "consumesAudio",
            "partials", "analysisFailsAfterFrames"});
    OnDeviceSpeech::Settings settings;
    if (auto v = member(value, "available")) settings.transcriberAvailable = boolean(*v, at(place, "available"));
    if (auto v = member(value, "osMajorVersion")) {
      settings.osMajorVersion = static_cast<int>(integer(*v, at(place, "osMajorVersion"), 1, 1000));
    }
    if (auto v = member(value, "locale")) settings.localeIdentifier = text(*v, at(place, "locale"));
    if (auto v = member(value, "analyzerSampleRate")) {
      settings.analyzerSampleRate = number(*v, at(place, "analyzerSampleRate"), 1000, 384000);
    }
    if (auto v = member(value, "preparationLatencyMs")) {
      settings.preparationLatency = milliseconds(*v, at(place, "preparationLatencyMs"));
    }
    if (auto v = member(value, "assetsInstalled")) settings.assetsInstalled = boolean(*v, at(place, "assetsInstalled"));
    if (auto v = member(value, "assetInstallLatencyMs")) {
      settings.assetInstallLatency = milliseconds(*v, at(place, "assetInstallLatencyMs"));
    }
    if (auto v = member(value, "preparationFailure")) {
      settings.preparationFailure = speechFailure(*v, at(place, "preparationFailure"));
    }
    if (auto v = member(value, "startLatencyMs")) settings.startLatency = milliseconds(*v, at(place, "startLatencyMs"));
    if (auto v = member(value, "startFailure")) settings.startFailure = speechFailure(*v, at(place, "startFailure"));
    if (auto v = member(value, "consumesAudio")) settings.consumesAudio = boolean(*v, at(place, "consumesAudio"));
    if (auto v = member(value, "partials")) {
      const auto where = at(place, "partials");
      for (std::size_t i = 0; i < array(*v, where).size(); ++i) {
        const auto itemPlace = at(where, i);
        const auto& item = object((*v)[i], itemPlace, {"afterFrames", "text"});
        auto after = member(item, "afterFrames");
        auto said = member(item, "text");
        if (!after) fail(at(itemPlace, "afterFrames"), "missing");
        if (!said) fail(at(itemPlace, "text"), "missing");
        settings.partials.push_back(
            {integer(*after, at(itemPlace, "afterFrames"), 0, INT64_MAX), text(*said, at(itemPlace, "text"))});
      }
    }
    if (auto v = member(value, "analysisFailsAfterFrames")) {
      settings.analysisFailsAfterFrames = integer(*v, at(place, "analysisFailsAfterFrames"), 0, INT64_MAX);
    }
    steps_.push_back([settings](SimulatedDesktop& d, Handles&) { d.onDeviceSpeech().configure(settings); });
  }

  // Trackpads as discovery finds them: a multitouch device whose registry
  // entry reads as a digitizer touch pad.
  void parseTrackpads(const json& value, const std::string& place) {
    std::vector<std::pair<uint64_t, bool>> pads;
    std::set<uint64_t> seen;
    for (std::size_t i = 0; i < array(value, place).size(); ++i) {
      const auto where = at(place, i);
      const auto& item = object(value[i], where, {"registryID", "builtIn"});
      auto id = member(item, "registryID");
      if (!id) fail(at(where, "registryID"), "missing");
      const auto registryID = static_cast<uint64_t>(integer(*id, at(where, "registryID"), 1, INT64_MAX));
      if (!seen.insert(registryID).second) fail(at(where, "registryID"), "a second trackpad with this id");
      bool builtIn = true;
      if (auto b = member(item, "builtIn")) builtIn = boolean(*b, at(where, "builtIn"));
      pads.emplace_back(registryID, builtIn);
    }
    trackpadCount_ = pads.size();
    steps_.push_back([pads, ids = trackpadIds_](SimulatedDesktop& d, Handles&) {
      for (const auto& [registryID, builtIn] : pads) {
        const PropertyDictionary properties{
            {"DeviceUsagePairs",
             PropertyValue::list({PropertyValue::dict(
                 {{"DeviceUsagePage", PropertyValue::of(0x0D)}, {"DeviceUsage", PropertyValue::of(0x05)}})})},
            {"MT Built-In", PropertyValue::of(builtIn ? 1 : 0)}};
        auto service = d.deviceRegistry().add(
            {.id = registryID, .classes = {"AppleMultitouchDevice"}, .properties = PropertyValue::dict(properties)});
        ids->push_back(d.multitouch().plug({.service = service}));
      }
    });
  }

  void parseTimeline(const json& value, const std::string& place) {
    for (std::size_t i = 0; i < array(value, place).size(); ++i) {
      const auto where = at(place, i);
      const auto& item = object(value[i], where, {"atMs", "pointer", "click", "mouse", "durationMs", "key", "focus",
                                                  "closeWindow", "frontmost", "pasteboard", "networkPath",
                                                  "microphone", "report", "trackpad"});
      auto atMs = member(item, "atMs");
      if (!atMs) fail(at(where, "atMs"), "missing");
      const Duration when = milliseconds(*atMs, at(where, "atMs"));
      const auto* duration = member(item, "durationMs");
      if (item.size() != (duration ? 3u : 2u)) fail(where, "expected \"atMs\" and exactly one action");
      SimulatedDesktop::TimelineStep step;
      step.at = when;
      std::string key;
      for (const auto& entry : item.items()) {
        if (entry.key() != "atMs" && entry.key() != "durationMs") key = entry.key();
      }
      if (duration && key != "mouse") fail(at(where, "durationMs"), "only a mouse hold lasts");
      const json& action = item.at(key);
      const auto actionPlace = at(where, key);
      if (key == "pointer") {
        auto p = point(action, actionPlace);
        step.action = [p](SimulatedDesktop& d) { d.events().post(InputEvent::mouse(InputEvent::Type::mouseMoved, p)); };
      } else if (key == "click") {
        auto p = point(action, actionPlace);
        step.action = [p](SimulatedDesktop& d) {
          d.events().post(userMouse(d, InputEvent::Type::leftMouseDown, p));
          d.events().post(userMouse(d, InputEvent::Type::leftMouseUp, p));
        };
      } else if (key == "mouse") {
        // Presses at the pointer, wherever it is by then.
        const auto press = oneOf<std::string>(action, actionPlace, {{"down", "down"}, {"up", "up"}, {"hold", "hold"}});
        if (press == "hold" && !duration) fail(at(where, "durationMs"), "missing");
        if (press != "hold" && duration) fail(at(where, "durationMs"), "only a mouse hold lasts");
        const Duration held = duration ? milliseconds(*duration, at(where, "durationMs")) : Duration::zero();
        auto post = [](SimulatedDesktop& d, InputEvent::Type type) {
          d.events().post(userMouse(d, type, d.pointer().location()));
        };
        if (press == "up") {
          step.action = [post](SimulatedDesktop& d) { post(d, InputEvent::Type::leftMouseUp); };
        } else {
          step.action = [post](SimulatedDesktop& d) { post(d, InputEvent::Type::leftMouseDown); };
        }
        if (press == "hold") {
          timeline_.push_back(std::move(step));
          step = {};
          step.at = when + held;
          step.action = [post](SimulatedDesktop& d) { post(d, InputEvent::Type::leftMouseUp); };
        }
      } else if (key == "key") {
        object(action, actionPlace, {"keyCode", "flags", "characters"});
        auto code = member(action, "keyCode");
        if (!code) fail(at(actionPlace, "keyCode"), "missing");
        const auto keyCode = static_cast<uint16_t>(integer(*code, at(actionPlace, "keyCode"), 0, 0xFFFF));
        EventFlags flags;
        if (auto list = member(action, "flags")) {
          for (std::size_t f = 0; f < array(*list, at(actionPlace, "flags")).size(); ++f) {
            const auto flagPlace = at(at(actionPlace, "flags"), f);
            bool* slot = oneOf<bool*>((*list)[f], flagPlace,
                                      {{"command", &flags.command}, {"shift", &flags.shift},
                                       {"option", &flags.option}, {"control", &flags.control}});
            *slot = true;
          }
        }
        std::string characters;
        if (auto chars = member(action, "characters")) characters = text(*chars, at(actionPlace, "characters"));
        step.action = [keyCode, flags, characters](SimulatedDesktop& d) {
          d.events().post(InputEvent::key(keyCode, true, flags, characters));
          d.events().post(InputEvent::key(keyCode, false, flags, characters));
        };
      } else if (key == "focus") {
        auto id = text(action, actionPlace);
        timelineFocus_.push_back({id, actionPlace, 0});
        step.action = [id, handles = handles_](SimulatedDesktop& d) { d.setFocusedElement(handles->at(id)); };
      } else if (key == "closeWindow") {
        auto number = static_cast<uint32_t>(integer(action, actionPlace, 1, UINT32_MAX));
        if (!windowNumbers_.contains(number)) fail(actionPlace, "no window " + std::to_string(number));
        step.action = [number](SimulatedDesktop& d) { d.closeWindow(number); };
      } else if (key == "frontmost") {
        auto pid = static_cast<int32_t>(integer(action, actionPlace, 1, INT32_MAX));
        if (!pids_.contains(pid)) fail(actionPlace, "no application " + std::to_string(pid));
        step.action = [pid](SimulatedDesktop& d) {
          if (auto application = d.workspace().application(pid)) application->activate();
        };
      } else if (key == "pasteboard") {
        auto content = text(action, actionPlace);
        step.action = [content](SimulatedDesktop& d) { d.pasteboard().setString(content); };
      } else if (key == "networkPath") {
        auto path = networkPath(action, actionPlace);
        step.action = [path](SimulatedDesktop& d) { d.network().setCurrentPath(path); };
      } else if (key == "trackpad") {
        oneOf<std::string>(action, actionPlace, {{"doubleTap", "doubleTap"}});
        if (trackpadCount_ == 0) fail(actionPlace, "no trackpad (see \"trackpads\")");
        // One finger taps twice in the middle of the first trackpad, 300 ms
        // apart; the frames' clock is the timeline's, in seconds. Each tap
        // is a new contact, as a finger lifted and put down again is.
        const double start = std::chrono::duration<double>(when).count();
        const auto path = static_cast<int32_t>(2 * i + 1);
        step.action = [start, path, ids = trackpadIds_](SimulatedDesktop& d) {
          if (ids->empty()) return;
          using Touch = SimulatedMultitouch;
          std::vector<Touch::Frame> frames;
          for (int tap = 0; tap < 2; ++tap) {
            const double at = start + 0.3 * tap;
            const Touch::Finger finger{path + tap, 0.5f, 0.5f};
            frames.push_back(Touch::frame(at, {finger}));
            frames.push_back(Touch::frame(at + 0.05, {finger}));
            frames.push_back(Touch::liftFrame(at + 0.1));
          }
          d.multitouch().deliver(ids->front(), std::move(frames));
        };
      } else if (key == "report") {
        auto path = resolve(folder_, text(action, actionPlace));
        step.action = [path, handles = handles_](SimulatedDesktop& d) { writeReport(d, *handles, path); };
      } else {  // microphone
        auto status = authorization(action, actionPlace);
        step.action = [status](SimulatedDesktop& d) { d.microphoneAuthorization().setStatus(status); };
      }
      timeline_.push_back(std::move(step));
    }
    steps_.push_back([timeline = timeline_, handles = handles_](SimulatedDesktop& desktop, Handles& applied) {
      *handles = applied;
      for (auto step : timeline) desktop.addTimelineStep(std::move(step));
    });
  }

  void checkReferences() {
    for (const auto& reference : focusReferences_) {
      auto it = elementPids_.find(reference.id);
      if (it == elementPids_.end()) fail(reference.place, "no element \"" + reference.id + "\"");
      if (it->second != reference.pid) {
        fail(reference.place, "element \"" + reference.id + "\" belongs to another application");
      }
    }
    for (const auto& reference : timelineFocus_) {
      if (!elementPids_.contains(reference.id)) fail(reference.place, "no element \"" + reference.id + "\"");
    }
  }

  // Opened while the file is still being checked, so that a journal that
  // cannot be written refuses the scenario like any other fault.
  void parseDisplay(const json& value, const std::string& place) {
    object(value, place, {"reduceMotion", "osMajorVersion", "appearance"});
    if (auto reduce = member(value, "reduceMotion")) {
      const bool on = boolean(*reduce, at(place, "reduceMotion"));
      steps_.push_back([on](SimulatedDesktop& d, Handles&) { d.display().setReduceMotion(on); });
    }
    if (auto version = member(value, "osMajorVersion")) {
      const int major = static_cast<int>(integer(*version, at(place, "osMajorVersion"), 1, 1000));
      steps_.push_back([major](SimulatedDesktop& d, Handles&) { d.display().setOSMajorVersion(major); });
    }
    if (auto appearance = member(value, "appearance")) {
      auto chosen = oneOf<Appearance>(*appearance, at(place, "appearance"),
                                      {{"light", Appearance::aqua()}, {"dark", Appearance::darkAqua()}});
      steps_.push_back([chosen](SimulatedDesktop& d, Handles&) { d.display().setSystemAppearance(chosen); });
    }
  }

  void parseScreenFrames(const json& value, const std::string& place) {
    object(value, place, {"folder", "minIntervalMs"});
    auto folder = member(value, "folder");
    if (!folder) fail(at(place, "folder"), "missing");
    ScreenFrameOptions options;
    options.folder = resolve(folder_, text(*folder, at(place, "folder"))).string();
    if (auto interval = member(value, "minIntervalMs")) {
      options.minimumInterval = std::chrono::milliseconds(integer(*interval, at(place, "minIntervalMs"), 0, 60000));
    }
    std::error_code ec;
    std::filesystem::create_directories(options.folder, ec);
    if (ec || !std::filesystem::is_directory(options.folder)) fail(at(place, "folder"), "cannot be made");
    steps_.push_back([options](SimulatedDesktop& d, Handles&) {
      std::string ignored;
      (void)d.startScreenFrames(options, ignored);
    });
  }

  void checkJournal() {
    if (!journalPath_) return;
    auto journal = std::make_shared<SideEffectJournal>();
    std::string error;
    if (!journal->writeTo(journalPath_->string(), error)) fail("/journal", "cannot be written (" + error + ")");
    steps_.push_back([path = *journalPath_](SimulatedDesktop& desktop, Handles&) {
      std::string ignored;
      (void)desktop.journal().writeTo(path.string(), ignored);
    });
  }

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
  if (auto trusted = get("RIREREZUDU_SIM_AX_TRUSTED")) desktop.setTrusted(*trusted == "1");
  if (auto grant = get("RIREREZUDU_SIM_AX_GRANT_ON_PROMPT")) desktop.setGrantOnPrompt(*grant == "1");
  if (auto error = get("RIREREZUDU_SIM_AX_ELEMENT_ERROR")) {
    char* end = nullptr;
    long value = std::strtol(error->c_str(), &end, 10);
    if (!error->empty() && *end == '\0' && value >= INT32_MIN && value <= INT32_MAX) {
      desktop.setElementReadError(static_cast<int32_t>(value));
    }
  }
  std::optional<audio::AudioObjectID> outputDevice;
  if (auto device = get("RIREREZUDU_SIM_OUTPUT_DEVICE"); device && !device->empty()) {
    char* end = nullptr;
    unsigned long value = std::strtoul(device->c_str(), &end, 10);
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
    if (auto refusal = loadFile(desktop, path)) return refusal;
  }
  applyEnvironment(desktop);
  return std::nullopt;
}

}  // namespace rz::platform::scenario
