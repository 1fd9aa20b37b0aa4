/*
 * Keeps the model of a simulated desktop (applications, windows, accessibility elements, focus)
 * and builds the services that work on it. SimulatedDesktop owns a shared DesktopState and a
 * Facilities bundle whose members are given that state or its journal where they need them. Its
 * scripting methods lock the state and then call DesktopState's own methods, which take no lock
 * themselves. Windows are kept front to back by descending level, and elements in order of
 * identity; lookups and stacking depend on both orders. Closing a window or application marks its
 * elements destroyed instead of erasing them.
 */
#include "platform/desktop.h"
#include "platform/screen_frames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <unicode/unistr.h>

#include "platform/bundle.h"
#include "platform/controls.h"
#include "platform/desktop_state.h"
#include "platform/main_loop.h"
#include "platform/process.h"

namespace rz::platform {

// ---------------------------------------------------------------------------
// The model

Scheduler& DesktopState::scheduler() const {
  // Resolved at each call: the override given at construction wins, otherwise the runtime's
  // scheduler is used.
  return schedulerOverride ? *schedulerOverride : Runtime::scheduler();
}

TaskRunner& DesktopState::runner() const { return runnerOverride ? *runnerOverride : MainLoop::shared(); }

DesktopState::Application* DesktopState::application(int32_t pid) {
  for (auto& entry : applications) {
    if (entry.handle->processIdentifier() == pid) return &entry;
  }
  return nullptr;
}

// Finds destroyed records too; use liveElement where that matters. The pointer is for use under
// the lock, as adding an element may move the records.
DesktopState::ElementRecord* DesktopState::element(uint64_t identity) {
  // Identities grow with creation, so the records are sorted by them.
  auto it = std::lower_bound(elements.begin(), elements.end(), identity,
                             [](const ElementRecord& record, uint64_t id) { return record.identity < id; });
  if (it == elements.end() || it->identity != identity) return nullptr;
  return &*it;
}

// An element also counts as dead once its application has terminated, even if its own record isn't
// marked. One whose pid matches no listed application stays live.
DesktopState::ElementRecord* DesktopState::liveElement(uint64_t identity) {
  auto* record = element(identity);
  if (!record || record->destroyed) return nullptr;
  if (auto* owner = application(record->description.pid); owner && owner->state->terminated) return nullptr;
  return record;
}

WindowInfo* DesktopState::window(uint32_t number) {
  for (auto& entry : windows) {
    if (entry.number == number) return &entry;
  }
  return nullptr;
}

// Without an explicit choice the first listed application is in front, and 0 stands for an empty
// list. The chosen pid needn't belong to a listed application.
int32_t DesktopState::frontmost() const {
  if (frontmostPid) return *frontmostPid;
  return applications.empty() ? 0 : applications.front().handle->processIdentifier();
}

// Each application remembers its own focus, so switching the frontmost one switches the focused
// element with it. looseFocus serves a frontmost pid that has no application entry, and counts
// only if its element belongs to that pid. A focus on a dead element is reported as none but stays
// stored.
std::optional<uint64_t> DesktopState::focusedIdentity() {
  const int32_t pid = frontmost();
  std::optional<uint64_t> identity;
  if (auto* entry = application(pid)) {
    if (entry->state->terminated) return std::nullopt;
    identity = entry->focused;
  } else if (looseFocus) {
    auto* record = element(*looseFocus);
    if (record && record->description.pid == pid) identity = looseFocus;
  }
  if (identity && !liveElement(*identity)) return std::nullopt;
  return identity;
}

// The override wins only while its element is live; after that the frontmost application's focus
// shows through again.
std::optional<uint64_t> DesktopState::keyboardFocusIdentity() {
  if (systemFocusOverride && liveElement(*systemFocusOverride)) return systemFocusOverride;
  return focusedIdentity();
}

// The order of the checks decides which error a caller sees: missing trust hides the desktop-wide
// error, which hides an invalid element, which hides a hung application. Errors scripted for the
// element itself come last.
int32_t DesktopState::readError(const ElementRecord* record, std::string_view attribute) {
  if (!trusted) return ax::kAPIDisabled;
  if (elementReadError != ax::kSuccess) return elementReadError;
  if (!record) return ax::kInvalidUIElement;
  if (auto* owner = application(record->description.pid); owner && owner->behaviour.hung) {
    return ax::kCannotComplete;
  }
  // Almost no element is scripted to fail: the name is made a key only for
  // one that is.
  const auto& errors = record->description.errors;
  if (errors.empty()) return ax::kSuccess;
  // The "*" entry is tried first, so an element with errors for both "*" and "AXValue" fails a
  // read of AXValue with the "*" code.
  if (auto it = errors.find("*"); it != errors.end()) return it->second;
  if (auto it = errors.find(std::string(attribute)); it != errors.end()) return it->second;
  return ax::kSuccess;
}

Duration DesktopState::responseDelay(int32_t pid) {
  auto* entry = application(pid);
  return entry ? entry->behaviour.responseDelay : Duration::zero();
}

// Replaces the selection with the text and leaves the caret behind it, counting in UTF-16 units.
// With the value "hello", the selection {1, 3} and the text "xy", the value becomes "hxyo", the
// selection {3, 0} and the result 2.
int64_t DesktopState::insertText(ElementRecord& record, const std::string& text) {
  auto& d = record.description;
  auto value = icu::UnicodeString::fromUTF8(d.value.value_or(""));
  auto inserted = icu::UnicodeString::fromUTF8(text);
  switch (d.behaviour.recase) {
    case ax::ElementBehaviour::Recase::upper: inserted.toUpper(); break;
    case ax::ElementBehaviour::Recase::lower: inserted.toLower(); break;
    case ax::ElementBehaviour::Recase::none: break;
  }
  // Without a selection the text goes to the end; a missing value counts as empty.
  ax::TextRange selection = d.selectedTextRange.value_or(ax::TextRange{value.length(), 0});
  // The start is clamped first because the room left for the length depends on it: in a five-unit
  // value {7, 3} becomes {5, 0}.
  selection.first = std::clamp<int64_t>(selection.first, 0, value.length());
  selection.second = std::clamp<int64_t>(selection.second, 0, value.length() - selection.first);
  value.replace(static_cast<int32_t>(selection.first), static_cast<int32_t>(selection.second), inserted);
  std::string utf8;
  value.toUTF8String(utf8);
  d.value = std::move(utf8);
  // The length is taken after recasing, which can change it: an upper-cased "ß" is "SS", two units
  // instead of one.
  d.selectedTextRange = ax::TextRange{selection.first + inserted.length(), 0};
  notify(record.identity, d.pid, "AXValueChanged");
  notify(record.identity, d.pid, "AXSelectedTextChanged");
  return inserted.length();
}

// Compares the effective frontmost pid before and after, not the stored choice. Naming the
// application that is already in front by default therefore stores the pid but notifies nobody,
// while clearing the choice can still bring a change. setFrontmost and setFocusedElement call this
// under the state lock, so the observer runs inside it.
void DesktopState::setFrontmostPid(std::optional<int32_t> pid) {
  const int32_t before = frontmost();
  frontmostPid = pid;
  const int32_t after = frontmost();
  if (before == after) return;
  // The cast to uint32_t keeps a negative pid from sign-extending into the upper half of the
  // identity.
  notify(kApplicationBit | static_cast<uint32_t>(before), before, "AXApplicationDeactivated");
  notify(kApplicationBit | static_cast<uint32_t>(after), after, "AXApplicationActivated");
  if (frontmostObserver) frontmostObserver(after);
}

// Brings the window to the front of its level without passing higher levels. The index must be
// valid; the search then stops at the window itself at the latest.
void DesktopState::raiseWindow(std::size_t index) {
  const int32_t level = windows[index].level;
  auto front = std::find_if(windows.begin(), windows.end(),
                            [level](const WindowInfo& other) { return other.level <= level; });
  // Rotating by one keeps the order of the windows that are passed: with A on a higher level and
  // B, C, D sharing one, raising D turns A B C D into A D B C.
  std::rotate(front, windows.begin() + static_cast<std::ptrdiff_t>(index),
              windows.begin() + static_cast<std::ptrdiff_t>(index) + 1);
}

// Leaves the entry in windows alone; closeWindow and invalidateApplication erase it themselves.
// The element records stay in place, so an old identity still resolves to a record marked
// destroyed.
void DesktopState::invalidateWindow(uint32_t number) {
  for (auto& record : elements) {
    if (record.description.windowNumber == number) record.destroyed = true;
  }
  windowElements.erase(number);
}

// Removes the application's windows and retires its elements, but leaves its entry in
// applications.
void DesktopState::invalidateApplication(int32_t pid) {
  std::vector<uint32_t> closing;
  for (const auto& window : windows) {
    if (window.ownerPid == pid) closing.push_back(window.number);
  }
  for (auto number : closing) invalidateWindow(number);
  std::erase_if(windows, [pid](const WindowInfo& window) { return window.ownerPid == pid; });
  // Catches the elements that belong to no window, which the pass over the windows didn't reach.
  for (auto& record : elements) {
    if (record.description.pid == pid) record.destroyed = true;
  }
  // Resets the choice directly, so this step sends no activation notifications; frontmost() falls
  // back to the first listed application.
  if (frontmostPid == pid) frontmostPid.reset();
}

// ---------------------------------------------------------------------------
// Windows

std::vector<WindowInfo> SimulatedWindowServer::windowList(bool onScreenOnly) const {
  std::vector<WindowInfo> list;
  {
    std::lock_guard guard(state_.lock);
    for (const auto& window : state_.windows) {
      if (!onScreenOnly || window.onScreen) list.push_back(window);
    }
  }
  return list;
}

// Returns a copy made under the lock, so no pointer into the state gets out.
std::optional<WindowInfo> SimulatedWindowServer::window(uint32_t number) const {
  std::lock_guard guard(state_.lock);
  if (auto* window = state_.window(number)) return *window;
  return std::nullopt;
}

// Takes no lock of its own: windowList copies the on-screen windows under it, front first, so the
// first hit is the topmost window at the point.
std::optional<WindowInfo> SimulatedWindowServer::windowAtPoint(Point quartzPoint) const {
  for (const auto& window : windowList(true)) {
    if (window.frame.contains(quartzPoint)) return window;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The desktop

struct SimulatedDesktop::Facilities {
  // Members are built in the order of their declaration, not of this list. Keep windows ahead of
  // windowInfoList, and events and deviceRegistry ahead of sessionEvents, which receive references
  // to them.
  explicit Facilities(const std::shared_ptr<DesktopState>& state)
      : accessibility(*state),
        workspace(state),
        windows(*state),
        pasteboard(state),
        events(state),
        pointer(*state),
        screens(*state),
        outputVolume(state->journal),
        microphone(state->journal),
        statusBar(state->journal),
        sounds(state->journal),
        announcements(state->journal),
        windowInfoList(windows),
        sessionEvents(state, deviceRegistry, events) {
    // The two refer to each other, so this half of the link is made once both exist.
    events.attach(sessionEvents);
  }

  SimulatedAccessibility accessibility;
  SimulatedWorkspace workspace;
  SimulatedWindowServer windows;
  SimulatedPasteboard pasteboard;
  SimulatedEventSystem events;
  SimulatedPointer pointer;
  SimulatedScreens screens;
  audio::AudioHardware audioHardware;
  audio::OutputVolume outputVolume;
  MicrophoneAuthorization microphone;
  StatusBar statusBar;
  NetworkPaths network;
  SoundSystem sounds;
  Announcements announcements;
  OnDeviceSpeech onDeviceSpeech;
  SimulatedDeviceRegistry deviceRegistry;
  SimulatedMultitouch multitouch;
  SimulatedWindowInfoList windowInfoList;
  SimulatedSessionEventStream sessionEvents;
  DisplaySettings display;
  PanelRecorder panels{&display};
  // Null until startScreenFrames succeeds.
  std::unique_ptr<ScreenFrameWriter> frames;
};

SimulatedDesktop::SimulatedDesktop() : SimulatedDesktop(Options{}) {}

// With processWide set, the shared journal is used and options.journal is ignored. The facilities
// are built before the screens and the application list are filled in.
SimulatedDesktop::SimulatedDesktop(Options options)
    : state_(std::make_shared<DesktopState>(options.processWide ? &SideEffectJournal::shared() : options.journal,
                                            options.scheduler, options.runner)),
      facilities_(std::make_unique<Facilities>(state_)) {
  // The first screen's top edge, here 900, is what the pointer code flips y against.
  state_->screens = {Screen{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}}};
  // Read from the state's own scheduler, so an overriding one also sets this starting time.
  state_->lastInputUptime = state_->scheduler().clock().uptime();
  // This process is always running, first in the list.
  auto self = std::make_shared<RunningApplication::State>();
  self->isSelf = true;
  const auto& bundle = Bundle::main();
  std::string name = bundle.executablePath().filename().string();
  // A bundle path ending in "Foo.app" gives "Foo".
  if (name.empty()) name = bundle.bundlePath().stem().string();
  // Being first also makes this process the frontmost one until another is chosen.
  state_->applications.push_back(
      {std::make_shared<RunningApplication>(process::pid(), bundle.identifier(), name,
                                            bundle.bundlePath().empty() ? std::nullopt
                                                                        : std::optional(bundle.bundlePath()),
                                            self, state_),
       self, {}, {}});
}

SimulatedDesktop::~SimulatedDesktop() {
  *alive_ = false;
  // The frame writer reads the panels and the journal: it goes first.
  facilities_->frames.reset();
}

// The references returned by these accessors last as long as the desktop. Most lead into the
// facilities; the journal belongs to the shared state and the timeline to the desktop itself.
SimulatedAccessibility& SimulatedDesktop::accessibility() { return facilities_->accessibility; }
Workspace& SimulatedDesktop::workspace() { return facilities_->workspace; }
void SimulatedDesktop::postSystemDidWake() { facilities_->workspace.postDidWake(); }
WindowServer& SimulatedDesktop::windows() { return facilities_->windows; }
SimulatedPasteboard& SimulatedDesktop::pasteboard() { return facilities_->pasteboard; }
SimulatedEventSystem& SimulatedDesktop::events() { return facilities_->events; }
SessionEventStream& SimulatedDesktop::sessionEvents() { return facilities_->sessionEvents; }
SimulatedPointer& SimulatedDesktop::pointer() { return facilities_->pointer; }
SimulatedDeviceRegistry& SimulatedDesktop::deviceRegistry() { return facilities_->deviceRegistry; }
SimulatedMultitouch& SimulatedDesktop::multitouch() { return facilities_->multitouch; }
SimulatedWindowInfoList& SimulatedDesktop::windowInfoList() { return facilities_->windowInfoList; }
Screens& SimulatedDesktop::screens() { return facilities_->screens; }
StatusBar& SimulatedDesktop::statusBar() { return facilities_->statusBar; }
audio::AudioHardware& SimulatedDesktop::audioHardware() { return facilities_->audioHardware; }
audio::OutputVolume& SimulatedDesktop::outputVolume() { return facilities_->outputVolume; }
MicrophoneAuthorization& SimulatedDesktop::microphoneAuthorization() { return facilities_->microphone; }
SoundSystem& SimulatedDesktop::sounds() { return facilities_->sounds; }
NetworkPaths& SimulatedDesktop::network() { return facilities_->network; }
OnDeviceSpeech& SimulatedDesktop::onDeviceSpeech() { return facilities_->onDeviceSpeech; }
SideEffectJournal& SimulatedDesktop::journal() { return state_->journal; }
Announcements& SimulatedDesktop::announcements() { return facilities_->announcements; }
PanelRecorder& SimulatedDesktop::panels() { return facilities_->panels; }
DisplaySettings& SimulatedDesktop::display() { return facilities_->display; }
DesktopTimeline& SimulatedDesktop::timeline() { return timeline_; }

// Copies what is needed to draw the desktop under a single lock, so windows, focus and text all
// belong to the same moment. The result keeps the front-to-back order and leaves out off-screen
// windows.
std::vector<SceneWindow> SimulatedDesktop::sceneWindows() const {
  std::lock_guard guard(state_->lock);
  std::vector<SceneWindow> scene;
  const int32_t frontmost = state_->frontmost();
  const auto focused = state_->focusedIdentity();
  for (const auto& window : state_->windows) {
    if (!window.onScreen) continue;
    SceneWindow entry;
    entry.info = window;
    entry.applicationFrontmost = window.ownerPid == frontmost;
    for (const auto& application : state_->applications) {
      if (application.handle->processIdentifier() == window.ownerPid) {
        entry.applicationName = application.handle->localizedName();
      }
    }
    for (const auto& record : state_->elements) {
      const auto& d = record.description;
      // An element without a frame has no place in the scene.
      if (record.destroyed || d.windowNumber != window.number || !d.frame) continue;
      if (d.role != "AXTextArea" && d.role != "AXTextField" && d.role != "AXComboBox") continue;
      entry.elements.push_back(
          {d.role, *d.frame, d.value, d.selectedTextRange, focused && *focused == record.identity});
    }
    scene.push_back(std::move(entry));
  }
  return scene;
}

// A repeated call succeeds without looking at its options; the running writer stays. After a
// failure nothing is stored, so a later call can try again.
bool SimulatedDesktop::startScreenFrames(ScreenFrameOptions options, std::string& error) {
  if (facilities_->frames) return true;
  auto writer = ScreenFrameWriter::make(*this, std::move(options), state_->scheduler(), state_->runner(), error);
  if (!writer) return false;
  facilities_->frames = std::move(writer);
  return true;
}

std::size_t SimulatedDesktop::screenFramesWritten() {
  return facilities_->frames ? facilities_->frames->framesWritten() : 0;
}

// The lock is taken twice, and the handle is built in between without it.
std::shared_ptr<RunningApplication> SimulatedDesktop::addApplication(SimulatedApplication application) {
  {
    // The pid of an application that quit may be handed out again.
    std::lock_guard guard(state_->lock);
    // application() returns the first entry with a pid, so a leftover one would hide the newcomer.
    // An entry still running under that pid is kept.
    std::erase_if(state_->applications, [&](const auto& app) {
      return app.handle->processIdentifier() == application.pid && app.state->terminated;
    });
  }
  auto state = std::make_shared<RunningApplication::State>();
  state->onTerminate = application.onTerminate;
  auto handle = std::make_shared<RunningApplication>(application.pid, std::move(application.bundleIdentifier),
                                                     std::move(application.localizedName),
                                                     std::move(application.bundleURL), state, state_);
  std::lock_guard guard(state_->lock);
  // The entry and the handle share one State, so a termination recorded there is seen by
  // liveElement and focusedIdentity too.
  state_->applications.push_back({handle, state, application.behaviour, std::nullopt});
  return handle;
}

void SimulatedDesktop::setFrontmost(int32_t pid) {
  std::lock_guard guard(state_->lock);
  state_->setFrontmostPid(pid);
}

void SimulatedDesktop::setOpenURLAccepted(bool accepted) {
  std::lock_guard guard(state_->lock);
  state_->openURLAccepted = accepted;
}

// Adds the window together with an accessibility element that stands for it, tied to it by window
// number so that closing the window retires both.
void SimulatedDesktop::addWindow(WindowInfo window) {
  std::lock_guard guard(state_->lock);
  const uint64_t identity = state_->nextIdentity++;
  ax::ElementDescription description;
  description.pid = window.ownerPid;
  description.role = "AXWindow";
  description.subrole = "AXStandardWindow";
  description.frame = window.frame;
  description.windowNumber = window.number;
  // An untitled window gets no AXTitle attribute at all, rather than an empty one.
  if (!window.title.empty()) description.attributes["AXTitle"] = window.title;
  description.settable = {"AXFocused"};
  description.actions = {"AXRaise"};
  state_->elements.push_back({identity, std::move(description), false});
  state_->windowElements[window.number] = identity;
  // In front of the windows of its level, behind those of higher levels.
  auto at = std::find_if(state_->windows.begin(), state_->windows.end(),
                         [&](const WindowInfo& other) { return other.level <= window.level; });
  state_->windows.insert(at, std::move(window));
}

void SimulatedDesktop::closeWindow(uint32_t number) {
  std::lock_guard guard(state_->lock);
  state_->invalidateWindow(number);
  std::erase_if(state_->windows, [number](const WindowInfo& window) { return window.number == number; });
}

// Drawing the identity and appending the record under one lock keeps the records sorted for
// element(). Giving the description a window number makes the element end with that window.
ax::Element SimulatedDesktop::addElement(ax::ElementDescription description) {
  std::lock_guard guard(state_->lock);
  const uint64_t identity = state_->nextIdentity++;
  // Read before the description is moved into the record.
  const int32_t pid = description.pid;
  state_->elements.push_back({identity, std::move(description), false});
  return ax::Element{identity, pid};
}

// The change runs with the state lock held and reaches destroyed records as well. An unknown
// identity is ignored, and no notification is sent from here.
void SimulatedDesktop::updateElement(const ax::Element& element,
                                     const std::function<void(ax::ElementDescription&)>& change) {
  std::lock_guard guard(state_->lock);
  if (auto* record = state_->element(element.identity)) change(record->description);
}

void SimulatedDesktop::setFocusedElement(std::optional<ax::Element> element) {
  std::lock_guard guard(state_->lock);
  // Clearing affects the frontmost application's focus and the loose one, sends nothing, and
  // leaves the same application in front.
  if (!element) {
    if (auto* application = state_->application(state_->frontmost())) application->focused.reset();
    state_->looseFocus.reset();
    return;
  }
  // The owner comes to the front first, since focusedIdentity looks only at the frontmost pid. Any
  // activation notifications thus precede the focus one.
  state_->setFrontmostPid(element->pid);
  if (auto* application = state_->application(element->pid)) {
    application->focused = element->identity;
  } else {
    state_->looseFocus = element->identity;
  }
  state_->notify(element->identity, element->pid, "AXFocusedUIElementChanged");
}

// Only the identity is stored; whether the element is live is checked when keyboardFocusIdentity
// reads it.
void SimulatedDesktop::setSystemFocusOverride(std::optional<ax::Element> element) {
  std::lock_guard guard(state_->lock);
  state_->systemFocusOverride = element ? std::optional<uint64_t>(element->identity) : std::nullopt;
}

void SimulatedDesktop::setOpenApplicationOutcome(Workspace::OpenApplicationOutcome outcome) {
  std::lock_guard guard(state_->lock);
  state_->openApplicationOutcome = std::move(outcome);
}

// Replaces the whole behaviour, including the hung flag readError checks and the delay
// responseDelay returns. An unknown pid is ignored, so the application has to be added first.
void SimulatedDesktop::setApplicationBehaviour(int32_t pid, ApplicationBehaviour behaviour) {
  std::lock_guard guard(state_->lock);
  if (auto* application = state_->application(pid)) application->behaviour = behaviour;
}

}  // namespace rz::platform
