// What a scenario's control file and a test do as the user: press a drawn
// control by its name, click at a point, type keys posted or from the
// keyboard itself; and the control file's other commands.
#include "platform/desktop.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "platform/bundle.h"
#include "platform/control_file.h"
#include "platform/controls.h"
#include "platform/desktop_state.h"
#include "platform/files.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "platform/user_input.h"

namespace rz::platform {

namespace {

std::optional<int32_t> parsePid(const std::string& text) {
  try {
    std::size_t used = 0;
    const long value = std::stol(text, &used);
    if (used != text.size() || value < 1 || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
// "X Y", bottom-left points.
std::optional<Point> parsePoint(const std::string& text) {
  std::istringstream in(text);
  Point point;
  std::string rest;
  if (!(in >> point.x >> point.y) || (in >> rest) || !std::isfinite(point.x) || !std::isfinite(point.y)) {
    return std::nullopt;
  }
  return point;
}

// "[hardware] KEYCODE [command] [shift] [option] [control]": the key goes
// down and up, posted by this process or, with "hardware", from the
// keyboard itself (no posting process). False for anything else.
bool typeKey(SimulatedDesktop& desktop, const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  const bool hardware = !words.empty() && words.front() == "hardware";
  if (hardware) words.erase(words.begin());
  if (words.empty()) return false;
  int code = -1;
  const auto [end, error] = std::from_chars(words[0].data(), words[0].data() + words[0].size(), code);
  if (error != std::errc() || end != words[0].data() + words[0].size() || code < 0 || code > 0xFFFF) return false;
  EventFlags flags;
  for (std::size_t i = 1; i < words.size(); ++i) {
    bool* flag = words[i] == "command" ? &flags.command
                 : words[i] == "shift" ? &flags.shift
                 : words[i] == "option" ? &flags.option
                 : words[i] == "control" ? &flags.control
                                         : nullptr;
    if (!flag) return false;
    *flag = true;
  }
  for (const bool down : {true, false}) {
    const auto event = InputEvent::key(static_cast<uint16_t>(code), down, flags);
    if (hardware) {
      postHardwareEvent(desktop, event);
    } else {
      desktop.events().post(event);
    }
  }
  return true;
}

// Whether `view` answers to `name`: a button's title, its identifier or its
// accessibility label.
bool named(const View& view, const std::string& name) {
  if (name.empty()) return false;
  if (view.identifier() == name || view.accessibilityLabel == name) return true;
  const auto* button = dynamic_cast<const Button*>(&view);
  return button && button->title == name;
}

// The panels that take clicks, front-most first.
std::vector<Window*> clickablePanels(PanelRecorder& panels) {
  std::vector<Window*> found;
  auto panelList = panels.visiblePanelsBackToFront();
  for (auto panel = panelList.rbegin(); panel != panelList.rend(); ++panel) {
    if ((*panel)->ignoresMouseEvents || (*panel)->alpha <= 0 || !(*panel)->contentView()) continue;
    found.push_back(*panel);
  }
  return found;
}

// Whether the view takes the user's press: a push button clicks (when it
// is enabled and shown), a drawn control of the process does as it does.
bool takesPress(View& view, const EventFlags& modifiers) {
  if (auto* button = dynamic_cast<Button*>(&view)) {
    button->performClick();
    return true;
  }
  auto* pressable = dynamic_cast<PressableView*>(&view);
  return pressable && pressable->takePress(modifiers);
}

// The press of the mouse button at `local` (the panel's coordinates) goes
// to the deepest view hit there, then up its superviews until one takes
// it; none above `ceiling` when one is given. Whether a view took it.
bool pressAt(Window& panel, Point local, const View* ceiling, const EventFlags& modifiers,
             std::string* why = nullptr) {
  View* hit = panel.contentView()->hitTest(local);
  if (ceiling && (!hit || !hit->isDescendantOf(*ceiling))) {
    if (why) *why = "covered by \"" + (hit ? hit->identifier() : std::string()) + "\" at its middle";
    return false;
  }
  for (View* view = hit; view; view = view->superview()) {
    if (takesPress(*view, modifiers)) return true;
    if (view == ceiling) break;
  }
  if (why) *why = "takes no press";
  return false;
}

}  // namespace

bool pressPanelControl(SimulatedDesktop& desktop, const std::string& name, std::string* why,
                       const EventFlags& modifiers) {
  if (why) *why = "no shown, enabled control of that name";
  for (Window* panel : clickablePanels(desktop.panels())) {
    std::vector<View*> pending{panel->contentView()};
    std::vector<View*> matches;
    while (!pending.empty()) {
      View* view = pending.back();
      pending.pop_back();
      if (view->hidden) continue;
      if (named(*view, name) && view->enabled) matches.push_back(view);
      // Later subviews are drawn on top: they come first.
      for (const auto& child : view->subviews()) pending.push_back(child.get());
    }
    for (View* view : matches) {
      // The pointer goes to the control's middle and presses there: a
      // control covered by another view at that spot takes no press.
      const Point local = view->convertRect(view->bounds(), nullptr).center();
      desktop.pointer().setLocation({panel->frame.origin.x + local.x, panel->frame.origin.y + local.y});
      if (pressAt(*panel, local, view, modifiers, why)) return true;
    }
  }
  return false;
}

void postHardwareEvent(SimulatedDesktop& desktop, const InputEvent& event) {
  desktop.events().postFromHardware(event);
}

bool clickAt(SimulatedDesktop& desktop, Point point, const EventFlags& modifiers) {
  for (Window* panel : clickablePanels(desktop.panels())) {
    const Rect frame = panel->frame;
    if (point.x < frame.origin.x || point.y < frame.origin.y || point.x >= frame.origin.x + frame.size.width ||
        point.y >= frame.origin.y + frame.size.height) {
      continue;
    }
    // A panel of this process takes the click itself: the other
    // applications never see it.
    desktop.pointer().setLocation(point);
    pressAt(*panel, {point.x - frame.origin.x, point.y - frame.origin.y}, nullptr, modifiers);
    return true;
  }
  for (const auto type : {InputEvent::Type::leftMouseDown, InputEvent::Type::leftMouseUp}) {
    auto event = InputEvent::mouse(type, point);
    event.flags = modifiers;
    event.clickState = 1;
    event.senderRegistryEntryID = desktop.sessionEvents().defaultMouse();
    postHardwareEvent(desktop, event);
  }
  return false;
}

bool SimulatedDesktop::quitApplication(int32_t pid) {
  std::optional<std::string> bundle;
  {
    std::lock_guard guard(state_->lock);
    auto found = std::find_if(state_->applications.begin(), state_->applications.end(), [pid](const auto& app) {
      return app.handle->processIdentifier() == pid && !app.state->terminated && !app.state->isSelf;
    });
    if (found == state_->applications.end()) return false;
    found->state->terminated = true;
    bundle = found->handle->bundleIdentifier();
    state_->invalidateApplication(pid);
  }
  state_->journal.record("applicationTerminated", {{"pid", std::to_string(pid)}, {"bundleIdentifier", bundle.value_or("")}});
  return true;
}

void SimulatedDesktop::setControlCommand(std::string verb, std::function<bool(const std::string&)> handler) {
  std::lock_guard guard(state_->lock);
  state_->controlCommands[std::move(verb)] = std::move(handler);
}

std::filesystem::path SimulatedDesktop::codeSignatureTool() const {
  std::lock_guard guard(state_->lock);
  return state_->codeSignatureTool;
}

void SimulatedDesktop::setCodeSignatureTool(std::filesystem::path tool) {
  std::lock_guard guard(state_->lock);
  state_->codeSignatureTool = std::move(tool);
}

void SimulatedDesktop::watchControlFile(std::filesystem::path control) {
  auto run = [this](const std::string& command) {
    const auto space = command.find(' ');
    const std::string verb = command.substr(0, space);
    const std::string argument = space == std::string::npos ? std::string() : command.substr(space + 1);
    if (verb == "quit") {
      auto pid = parsePid(argument);
      return pid && quitApplication(*pid);
    }
    // Built in beside launch and quit: what a user does with the pointer
    // and the keyboard, on the panels or anywhere.
    if (verb == "click-button") return pressPanelControl(*this, argument);
    if (verb == "pointer" || verb == "click") {
      auto point = parsePoint(argument);
      if (!point) return false;
      if (verb == "click") {
        clickAt(*this, *point);
        return true;
      }
      postHardwareEvent(*this, InputEvent::mouse(InputEvent::Type::mouseMoved, *point));
      return true;
    }
    if (verb == "key") return typeKey(*this, argument);
    if (verb == "launch") {
      const auto gap = argument.find(' ');
      auto pid = parsePid(argument.substr(0, gap));
      if (!pid || gap == std::string::npos) return false;
      const std::filesystem::path bundle = argument.substr(gap + 1);
      if (workspace().application(*pid)) return false;
      SimulatedApplication application;
      application.pid = *pid;
      application.localizedName = bundle.stem().string();
      application.bundleIdentifier = Bundle::at(bundle).identifier();
      application.bundleURL = bundle;
      addApplication(std::move(application));
      return true;
    }
    std::function<bool(const std::string&)> handler;
    {
      std::lock_guard guard(state_->lock);
      auto found = state_->controlCommands.find(verb);
      if (found != state_->controlCommands.end()) handler = found->second;
    }
    return handler && handler(argument);
  };
  pollControlFile(std::move(control), alive_, [this, run](const std::string& command) {
    const bool ok = run(command);
    state_->journal.record("controlCommand", {{"command", command}, {"ok", ok ? "true" : "false"}});
  });
}

}  // namespace rz::platform
