/*
 * Turns the JSON description of a simulated desktop into a list of steps, closures that are run
 * later against the desktop and a map of element handles. parse walks the root's sections in a
 * fixed order, and each helper checks its section and queues steps holding copies of what it read,
 * so a fault ends the reading through fail before any step is returned. The pids, window numbers
 * and element ids gathered from the applications serve to refuse duplicates and to check
 * references made elsewhere in the document. Steps depend on their order in the list: those that
 * focus an element look up a handle that an earlier window step stored.
 */
#include "platform/scenario_parser.h"

#include <cmath>

#include "platform/alerts.h"
#include "platform/crypto.h"
#include "platform/files.h"

// The applications, windows and elements of a scenario, and the other parts
// of the desktop that are not devices.

namespace rz::platform::scenario::detail {

// Each root key is optional, and one that is left out queues no step, so that part of the desktop
// stays as it was. The place strings grow from an empty root, as in "/openApplication/pid", and
// tell the author of a file where a fault lies.
std::vector<Step> Parser::parse(const json& root) {
  // A key outside this list is a fault, so a new section needs its name here as well as a branch
  // below.
  object(root, "", {"applications", "pointer", "pointerReadable", "cursor", "cursorRegions", "screens", "pasteboard",
                    "accessibility", "microphone", "audioDevices", "outputVolume", "openURLAccepted", "openApplication",
                    "alertAnswers",
                    "statusBar", "networkPath", "onDeviceSpeech", "trackpads", "display", "screenFrames", "timeline",
                    "control", "codeSignatureTool", "journal"});
  // Read first because this fills windowNumbers_, which parseCursorRegions consults: in the other
  // order a region naming a valid window would be refused. It also puts the steps that create
  // windows and elements ahead of those of the other sections.
  if (auto applications = member(root, "applications")) parseApplications(*applications, "/applications");
  if (auto pointer = member(root, "pointer")) {
    auto p = point(*pointer, "/pointer");
    // The point is captured by value; the local is gone by the time the step runs.
    steps_.push_back([p](SimulatedDesktop& desktop, Handles&) { desktop.pointer().setLocation(p); });
  }
  if (auto readable = member(root, "pointerReadable")) {
    bool value = boolean(*readable, "/pointerReadable");
    steps_.push_back([value](SimulatedDesktop& d, Handles&) { d.pointer().setLocationReadable(value); });
  }
  if (auto cursor = member(root, "cursor")) {
    // "none" is a choice of its own and sets an empty cursor, unlike a missing key, which queues
    // nothing. The template argument is spelled out so that cursors and nullopt share one result
    // type.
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
    // array checks the kind of the value before the first index is taken, and an empty list still
    // queues a step, which scripts no answers.
    for (std::size_t i = 0; i < array(*answers, "/alertAnswers").size(); ++i) {
      v.push_back(static_cast<int>(integer((*answers)[i], at("/alertAnswers", i), 0, 16)));
    }
    // The answers go to the alerts module and not to the desktop passed in, so they are not tied
    // to that one desktop object.
    steps_.push_back([v](SimulatedDesktop&, Handles&) { alerts::scriptAnswers(v); });
  }
  if (auto open = member(root, "openApplication")) {
    object(*open, "/openApplication", {"pid", "error"});
    // Both fields start empty and are filled independently: {"pid": 70} gives a pid with no error,
    // {} gives neither, and both may be set together.
    Workspace::OpenApplicationOutcome outcome{std::nullopt, std::nullopt};
    if (auto pid = member(*open, "pid")) {
      // The bounds match the positive half of int32_t, so the cast cannot change the number.
      outcome.pid = static_cast<int32_t>(integer(*pid, "/openApplication/pid", 1, INT32_MAX));
    }
    if (auto error = member(*open, "error")) outcome.error = text(*error, "/openApplication/error");
    steps_.push_back([outcome](SimulatedDesktop& d, Handles&) { d.setOpenApplicationOutcome(outcome); });
  }
  if (auto statusBar = member(root, "statusBar")) {
    object(*statusBar, "/statusBar", {"controlFile"});
    // An empty statusBar object is accepted and queues nothing.
    if (auto control = member(*statusBar, "controlFile")) {
      // The path is resolved against folder_ now, so the step carries the finished path and needs
      // nothing from the parser.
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
    // Only the path is noted here. checkJournal tries it and queues the step once the rest of the
    // document has been accepted.
    journalPath_ = resolve(folder_, text(*journal, "/journal"));
  }
  // References wait until the whole document is read, since an application's focused id is noted
  // before its windows are parsed. Running this ahead of checkJournal means a document with a
  // broken reference fails before the journal file is touched.
  checkReferences();
  checkJournal();
  // steps_ is a member, so without the move the whole list would be copied. The sets of pids,
  // window numbers and ids are not cleared, so a Parser is good for one document: reading the same
  // applications again would fail with "listed twice".
  return std::move(steps_);
}

// Works in two passes: the first reads every entry into applications_, the second queues steps for
// all applications, then all windows with their elements, then focus, then the front. The second
// pass needs the full list, because the stacking order depends on which entry is frontmost.
void Parser::parseApplications(const json& value, const std::string& place) {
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
    // insert reports false in second when the pid is already in the set. pids_ belongs to the
    // parser, so the check spans the whole list.
    if (!pids_.insert(entry.application.pid).second) fail(at(where, "pid"), "listed twice");
    if (auto bundle = member(item, "bundleID")) {
      entry.application.bundleIdentifier = text(*bundle, at(where, "bundleID"));
    }
    if (auto name = member(item, "name")) entry.application.localizedName = text(*name, at(where, "name"));
    if (auto path = member(item, "bundlePath")) entry.application.bundleURL = text(*path, at(where, "bundlePath"));
    if (auto frontmost = member(item, "frontmost")) {
      entry.frontmost = boolean(*frontmost, at(where, "frontmost"));
      // frontmostPlace_ doubles as the mark that a frontmost application was seen. Only true
      // counts: several entries may say "frontmost": false.
      if (entry.frontmost && frontmostPlace_) fail(at(where, "frontmost"), "a second frontmost application");
      if (entry.frontmost) frontmostPlace_ = at(where, "frontmost");
    }
    if (auto focused = member(item, "focused")) {
      entry.focused = text(*focused, at(where, "focused"));
      // The element cannot be checked yet, as this application's windows are read further down.
      // The pid is kept so that checkReferences can also tell whose element it is.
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
    // Must follow the reading of the pid, which parseWindows copies into each window as its owner.
    if (auto windows = member(item, "windows")) parseWindows(*windows, at(where, "windows"), entry);
    applications_.push_back(std::move(entry));
  }
  // Other applications' windows first, the frontmost's last (so in
  // front); each application's windows are listed front to back.
  std::vector<const ApplicationEntry*> order;
  // The pointers stay valid because applications_ no longer grows from here on. They are used only
  // inside this function; the steps copy the windows they need.
  for (const auto& entry : applications_) if (!entry.frontmost) order.push_back(&entry);
  for (const auto& entry : applications_) if (entry.frontmost) order.push_back(&entry);
  for (const auto& entry : applications_) {
    // mutable lets the step write into its own captured copy of the application. The file gives a
    // length of time, while hangsUntil is a point on the scheduler's clock, so the sum can only be
    // made when the step runs.
    steps_.push_back([application = entry.application, hangsFor = entry.hangsFor](SimulatedDesktop& desktop,
                                                                                   Handles&) mutable {
      // The hang is counted from the moment the world is set up.
      if (hangsFor) application.behaviour.hangsUntil = Runtime::scheduler().clock().uptime() + *hangsFor;
      desktop.addApplication(application);
    });
  }
  // Windows are added from the back to the front. If application A is frontmost with windows 1, 2
  // and B has 3, 4, then order is B, A and the windows are added as 4, 3, 2, 1, which leaves 1 in
  // front.
  for (const auto* entry : order) {
    for (auto window = entry->windows.rbegin(); window != entry->windows.rend(); ++window) {
      steps_.push_back([window = *window](SimulatedDesktop& desktop, Handles& handles) {
        desktop.addWindow(window.info);
        for (const auto& element : window.elements) {
          // The captured window is const inside this step, so the parent is filled in on a copy.
          auto description = element.description;
          if (element.parent) description.parent = handles.at(*element.parent).identity;
          // Stored under the file's own id, which is how the focus steps below find the element
          // again.
          handles[element.id] = desktop.addElement(std::move(description));
        }
      });
    }
  }
  // Queued after the window steps, so the handles are filled by then. handles.at would throw for
  // an unknown id, but checkReferences has refused such a document already.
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
      // The process is looked up when the step runs, and front() relies on this process being the
      // first running application. Queued after the focus steps, it undoes the change of front
      // they cause.
      desktop.setFrontmost(desktop.workspace().runningApplications().front()->processIdentifier());
    });
  }
}

// Accepts two forms: a word, "obey" or "refuse", or an object such as {"obeyAfterSeconds": 1.5}.
// The string test must come first, as everything after it expects an object.
TerminateBehavior Parser::terminateBehaviour(const json& value, const std::string& place) {
  if (value.is_string()) {
    return oneOf<TerminateBehavior>(value, place, {{"obey", TerminateBehavior::obey()},
                                                   {"refuse", TerminateBehavior::refuse()}});
  }
  object(value, place, {"obeyAfterSeconds"});
  auto seconds = member(value, "obeyAfterSeconds");
  if (!seconds) fail(at(place, "obeyAfterSeconds"), "missing");
  // Fractions are allowed, from 0 up to an hour. The value goes through a floating-point duration
  // of seconds, so 0.25 becomes a quarter of a second and is not rounded to 0 before the cast.
  const double s = number(*seconds, at(place, "obeyAfterSeconds"), 0, 3600);
  return TerminateBehavior::obeyAfter(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)));
}

// Appends the windows to the application in the order listed, front to back; parseApplications
// reverses that when it queues them. Keys other than the number are optional and leave the default
// of WindowInfo in place.
void Parser::parseWindows(const json& value, const std::string& place, ApplicationEntry& application) {
  for (std::size_t i = 0; i < array(value, place).size(); ++i) {
    const auto where = at(place, i);
    const auto& item =
        object(value[i], where, {"number", "frame", "level", "onScreen", "title", "alpha", "elements"});
    WindowEntry window;
    auto windowNumber = member(item, "number");
    if (!windowNumber) fail(at(where, "number"), "missing");
    window.info.number = static_cast<uint32_t>(integer(*windowNumber, at(where, "number"), 1, UINT32_MAX));
    // windowNumbers_ is shared by all applications, so two of them cannot use the same number
    // either. parseCursorRegions relies on a number naming one window.
    if (!windowNumbers_.insert(window.info.number).second) fail(at(where, "number"), "listed twice");
    window.info.ownerPid = application.application.pid;
    if (auto frame = member(item, "frame")) window.info.frame = rect(*frame, at(where, "frame"));
    if (auto level = member(item, "level")) {
      // The full signed range is accepted, so a window may have a negative level.
      window.info.level = static_cast<int32_t>(integer(*level, at(where, "level"), INT32_MIN, INT32_MAX));
    }
    if (auto onScreen = member(item, "onScreen")) window.info.onScreen = boolean(*onScreen, at(where, "onScreen"));
    if (auto title = member(item, "title")) window.info.title = text(*title, at(where, "title"));
    if (auto alpha = member(item, "alpha")) window.info.alpha = number(*alpha, at(where, "alpha"), 0, 1);
    if (auto elements = member(item, "elements")) {
      for (std::size_t e = 0; e < array(*elements, at(where, "elements")).size(); ++e) {
        // window.info already holds its number and owner here, and parseElement copies both into
        // the element. Moving the elements above those assignments would attach them to the wrong
        // window.
        window.elements.push_back(parseElement((*elements)[e], at(at(where, "elements"), e), window.info));
      }
    }
    application.windows.push_back(std::move(window));
  }
}

// Reads one element; only "id" and "role" are required. The pid and window number come from the
// enclosing window and cannot be set in the file, so an element agrees with the window that holds
// it.
ElementEntry Parser::parseElement(const json& item, const std::string& where, const WindowInfo& window) {
  object(item, where, {"id", "role", "subrole", "frame", "value", "selection", "parent", "settable", "actions",
                       "attributes", "errors", "behaviour"});
  ElementEntry entry;
  auto id = member(item, "id");
  if (!id) fail(at(where, "id"), "missing");
  entry.id = text(*id, at(where, "id"));
  // Ids are unique across the whole document, not per window, because handles are kept in one map.
  // The pid stored with the id is what checkReferences compares against.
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
    // Checked before size(), which also counts the members of an object and would let one with two
    // keys through.
    array(*selection, place);
    if (selection->size() != 2) fail(place, "expected [location, length]");
    // For example [3, 4] covers four units from position 3, and [3, 0] is a caret at 3. Negative
    // numbers are refused for both.
    d.selectedTextRange = ax::TextRange{integer((*selection)[0], at(place, 0), 0, INT32_MAX),
                                        integer((*selection)[1], at(place, 1), 0, INT32_MAX)};
  }
  if (auto parent = member(item, "parent")) {
    entry.parent = text(*parent, at(where, "parent"));
    // The element's own id went into elementPids_ above, so contains alone would accept an element
    // as its own parent; the second test rules that out.
    if (!elementPids_.contains(*entry.parent) || *entry.parent == entry.id) {
      fail(at(where, "parent"), "no element \"" + *entry.parent + "\" listed before this one");
    }
  }
  if (auto settable = member(item, "settable")) {
    for (std::size_t i = 0; i < array(*settable, at(where, "settable")).size(); ++i) {
      auto name = text((*settable)[i], at(at(where, "settable"), i));
      // This name is recorded twice, as a flag of its own and in the settable set like the others,
      // and the two must agree.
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
    // Attribute names are free, so object with its list of allowed keys does not fit; only the
    // kind of the value is checked.
    if (!attributes->is_object()) fail(at(where, "attributes"), "expected an object");
    for (const auto& [name, value] : attributes->items()) {
      const auto place = at(at(where, "attributes"), name);
      // The JSON kind decides the type that is stored: "on" stays a string, true a bool and 5 a
      // 64-bit integer. Whatever is neither string nor boolean goes through integer, so no fourth
      // kind can be stored.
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
      // Maps a name to an error code; the whole signed range is allowed, negative codes included.
      d.errors[name] = static_cast<int32_t>(integer(value, at(at(where, "errors"), name), INT32_MIN, INT32_MAX));
    }
  }
  if (auto behaviour = member(item, "behaviour")) {
    const auto place = at(where, "behaviour");
    object(*behaviour, place,
           {"pasteReadDelayMs", "ignoresFocusWrite", "ignoresFirstFocusWrites", "collapsesSelectionWrites", "recase",
            "secure", "ignoresPaste", "exposesOnlyCaret", "onReturn", "clickCaretCharacterWidth"});
    // A reference into entry.description, so the settings below land in the element that is
    // returned.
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
      // The lower bound keeps the width above zero: 0 is refused, as is a negative width.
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
      // Needs the subrole to have been read already, since one given in the file wins. With
      // "secure": true and no subrole the element gets AXSecureTextField; with "secure": false
      // nothing is filled in.
      if (b.secure && !d.subrole) d.subrole = "AXSecureTextField";
    }
  }
  return entry;
}

// Where an application shows its own cursor: [{"frame": [x, y, w, h],
// "cursor": "IBeam", "window": 7}], "window" optional.
void Parser::parseCursorRegions(const json& value, const std::string& place) {
  // Collects the whole list first and queues a single step, which adds the regions in the order of
  // the file.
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
    // "none" is not offered here, unlike the root's "cursor": a region has to name a cursor.
    region.cursor = oneOf<Cursor>(*cursor, at(where, "cursor"),
                                  {{"Arrow", Cursor::arrow()},
                                   {"IBeam", Cursor::iBeam()},
                                   {"IBeamVertical", Cursor::iBeamForVerticalLayout()}});
    if (auto window = member(item, "window")) {
      const auto number = static_cast<uint32_t>(integer(*window, at(where, "window"), 1, UINT32_MAX));
      // Works only because parse reads the applications first. A region without "window" skips the
      // check and is tied to no window.
      if (!windowNumbers_.contains(number)) fail(at(where, "window"), "no window " + std::to_string(number));
      region.window = number;
    }
    regions.push_back(std::move(region));
  }
  steps_.push_back([regions](SimulatedDesktop& d, Handles&) {
    for (const auto& region : regions) d.pointer().addCursorRegion(region);
  });
}

// Queues one step that hands over the complete list. An empty array therefore sets an empty list
// of screens, while leaving the key out keeps the screens the desktop has.
void Parser::parseScreens(const json& value, const std::string& place) {
  std::vector<Screen> screens;
  for (std::size_t i = 0; i < array(value, place).size(); ++i) {
    const auto where = at(place, i);
    const auto& item = object(value[i], where, {"frame", "visibleFrame"});
    auto frame = member(item, "frame");
    if (!frame) fail(at(where, "frame"), "missing");
    Screen screen;
    screen.frame = rect(*frame, at(where, "frame"));
    // The visible frame starts as the full frame, so a screen described by its frame alone has no
    // part reserved.
    screen.visibleFrame = screen.frame;
    if (auto visible = member(item, "visibleFrame")) screen.visibleFrame = rect(*visible, at(where, "visibleFrame"));
    screens.push_back(screen);
  }
  steps_.push_back([screens](SimulatedDesktop& d, Handles&) { d.screens().setScreens(screens); });
}

// Reads typed items, each holding its content either as plain text or as base64, and passes them
// on together in the order listed.
void Parser::parsePasteboard(const json& value, const std::string& place) {
  std::vector<PasteboardItem> items;
  for (std::size_t i = 0; i < array(value, place).size(); ++i) {
    const auto where = at(place, i);
    const auto& item = object(value[i], where, {"type", "text", "base64"});
    auto type = member(item, "type");
    auto data = member(item, "text");
    auto encoded = member(item, "base64");
    if (!type) fail(at(where, "type"), "missing");
    // Together with the next test this demands exactly one of the two, so past them a missing
    // "text" means that encoded is set and can be dereferenced.
    if (data && encoded) fail(at(where, "base64"), "an item holds either \"text\" or \"base64\"");
    if (!data && !encoded) fail(at(where, "text"), "missing");
    if (data) {
      items.push_back({text(*type, at(where, "type")), text(*data, at(where, "text"))});
      continue;
    }
    // Binary content (an image, a rich-text archive) cannot travel in a
    // JSON string as it is.
    auto bytes = base64Decode(text(*encoded, at(where, "base64")));
    // The decoder hands back an empty optional for input it cannot decode, which must be caught
    // before bytes is dereferenced below.
    if (!bytes) fail(at(where, "base64"), "not standard base64");
    // Built from a pair of iterators, so zero bytes within the content are kept and do not end the
    // string.
    items.push_back({text(*type, at(where, "type")), std::string(bytes->begin(), bytes->end())});
  }
  steps_.push_back([items](SimulatedDesktop& d, Handles&) { d.pasteboard().setItems(items); });
}

// Every key is optional and queues its own step, so a setting that is not mentioned is left alone.
// "elementReadErrors" takes a list of codes and "elementReadError" a single one; they go to
// different setters and may both be given.
void Parser::parseAccessibility(const json& value, const std::string& place) {
  object(value, place, {"trusted", "grantOnPrompt", "elementReadError", "elementReadErrors", "messagingTimeoutResult"});
  if (auto errors = member(value, "elementReadErrors")) {
    const auto where = at(place, "elementReadErrors");
    std::vector<int32_t> v;
    for (std::size_t i = 0; i < array(*errors, where).size(); ++i) {
      v.push_back(static_cast<int32_t>(integer((*errors)[i], at(where, i), INT32_MIN, INT32_MAX)));
    }
    steps_.push_back([v](SimulatedDesktop& d, Handles&) { d.accessibility().setElementReadErrorSequence(v); });
  }
  if (auto result = member(value, "messagingTimeoutResult")) {
    auto v = static_cast<int32_t>(integer(*result, at(place, "messagingTimeoutResult"), INT32_MIN, INT32_MAX));
    steps_.push_back([v](SimulatedDesktop& d, Handles&) { d.accessibility().setMessagingTimeoutResult(v); });
  }
  if (auto trusted = member(value, "trusted")) {
    bool v = boolean(*trusted, at(place, "trusted"));
    steps_.push_back([v](SimulatedDesktop& d, Handles&) { d.accessibility().setTrusted(v); });
  }
  if (auto grant = member(value, "grantOnPrompt")) {
    bool v = boolean(*grant, at(place, "grantOnPrompt"));
    steps_.push_back([v](SimulatedDesktop& d, Handles&) { d.accessibility().setGrantOnPrompt(v); });
  }
  if (auto error = member(value, "elementReadError")) {
    auto v = static_cast<int32_t>(integer(*error, at(place, "elementReadError"), INT32_MIN, INT32_MAX));
    steps_.push_back([v](SimulatedDesktop& d, Handles&) { d.accessibility().setElementReadError(v); });
  }
}

// Looks up the ids noted during the reading. An application's focus must be an element of that
// same application: if pid 100 names an element stored with pid 200, the document is refused. For
// the timeline it is enough that the element exists.
void Parser::checkReferences() {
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

// Opens the journal once on a temporary object, so that a path that cannot be written is reported
// as a fault of the document, before the steps are handed over. Without a "journal" key it does
// nothing.
void Parser::checkJournal() {
  if (!journalPath_) return;
  auto journal = std::make_shared<SideEffectJournal>();
  std::string error;
  if (!journal->writeTo(journalPath_->string(), error)) fail("/journal", "cannot be written (" + error + ")");
  // Points the desktop's own journal at the same path. It has to stay the last step queued, or the
  // steps after it would be written down too.
  steps_.push_back([path = *journalPath_](SimulatedDesktop& desktop, Handles&) {
    // The trial above is what reports a bad path; the result of this second call is dropped on
    // purpose, as the cast to void shows.
    std::string ignored;
    (void)desktop.journal().writeTo(path.string(), ignored);
  });
}

}  // namespace rz::platform::scenario::detail
