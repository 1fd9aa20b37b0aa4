#include "platform/scenario_parser.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "platform/event_stream.h"

// A scenario's timeline: what happens on the desktop, and when.

namespace rz::platform::scenario::detail {

namespace {

// A button of the user's mouse: the first click of a series, sent by the
// desktop's mouse.
InputEvent userMouse(SimulatedDesktop& desktop, InputEvent::Type type, Point at) {
  auto event = InputEvent::mouse(type, at);
  event.clickState = 1;
  event.senderRegistryEntryID = desktop.sessionEvents().defaultMouse();
  return event;
}

// Whether a growing text file (another program's log) holds a line with one
// of `lines` that no later line with `withdrawnBy` took back. Each look reads only
// the whole lines added since the last; a file not there yet holds nothing.
// Threading: the desktop's runner.
class LineWatch {
 public:
  // `newOnly`: only lines written after the first look count.
  LineWatch(std::filesystem::path file, std::vector<std::string> lines, std::vector<std::string> withdrawnBy,
            bool newOnly)
      : file_(std::move(file)), lines_(std::move(lines)), withdrawnBy_(std::move(withdrawnBy)), skipOld_(newOnly) {}

  bool holds() {
    std::error_code error;
    const auto size = std::filesystem::file_size(file_, error);
    if (skipOld_) {
      skipOld_ = false;
      consumed_ = error ? 0 : size;
      return false;
    }
    if (error) return seen_;
    // A file written anew is read from its start.
    if (size < consumed_) consumed_ = 0;
    std::ifstream in(file_, std::ios::binary);
    if (!in.seekg(static_cast<std::streamoff>(consumed_))) return seen_;
    const std::string fresh{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t start = 0;
    for (std::size_t stop; (stop = fresh.find('\n', start)) != std::string::npos; start = stop + 1) {
      const std::string_view text(fresh.data() + start, stop - start);
      const auto holds = [&text](const std::string& part) { return text.find(part) != std::string_view::npos; };
      if (std::any_of(lines_.begin(), lines_.end(), holds)) {
        seen_ = true;
      } else if (std::any_of(withdrawnBy_.begin(), withdrawnBy_.end(), holds)) {
        seen_ = false;
      }
    }
    consumed_ += start;
    return seen_;
  }

 private:
  std::filesystem::path file_;
  std::vector<std::string> lines_;
  std::vector<std::string> withdrawnBy_;
  std::uintmax_t consumed_ = 0;  // bytes of whole lines already read
  bool seen_ = false;
  bool skipOld_;
};

// The step's action, left out once `unless` holds (and `skipped` says so).
std::function<void(SimulatedDesktop&)> leftOutUnless(std::shared_ptr<LineWatch> unless, std::shared_ptr<bool> skipped,
                                                     std::function<void(SimulatedDesktop&)> action) {
  return [unless = std::move(unless), skipped = std::move(skipped), action = std::move(action)](SimulatedDesktop& d) {
    *skipped = unless->holds();
    if (!*skipped) action(d);
  };
}

}  // namespace

void Parser::parseTimeline(const json& value, const std::string& place) {
  for (std::size_t i = 0; i < array(value, place).size(); ++i) {
    const auto where = at(place, i);
    const auto& item = object(value[i], where, {"atMs", "pointer", "click", "mouse", "durationMs", "key", "focus",
                                                "closeWindow", "frontmost", "pasteboard", "networkPath",
                                                "microphone", "report", "trackpad", "waitFor"});
    auto atMs = member(item, "atMs");
    if (!atMs) fail(at(where, "atMs"), "missing");
    const Duration when = milliseconds(*atMs, at(where, "atMs"));
    const auto* duration = member(item, "durationMs");
    const auto* waitFor = member(item, "waitFor");
    if (item.size() != 2u + (duration ? 1u : 0u) + (waitFor ? 1u : 0u)) {
      fail(where, "expected \"atMs\" and exactly one action");
    }
    SimulatedDesktop::TimelineStep step;
    step.at = when;
    // A step the user need not do any more ("unless" its line is there) is
    // left out whole, a mouse hold's release with its press.
    std::shared_ptr<LineWatch> unless;
    auto skipped = std::make_shared<bool>(false);
    if (waitFor) {
      // The step waits for a line in a file the run writes (the process's
      // own log), for at most "withinMs".
      const auto place = at(where, "waitFor");
      object(*waitFor, place, {"file", "line", "withdrawnBy", "unless", "newOnly", "withinMs"});
      const auto* file = member(*waitFor, "file");
      const auto* line = member(*waitFor, "line");
      const auto* within = member(*waitFor, "withinMs");
      if (!file) fail(at(place, "file"), "missing");
      if (!line) fail(at(place, "line"), "missing");
      if (!within) fail(at(place, "withinMs"), "missing");
      const auto path = resolve(folder_, text(*file, at(place, "file")));
      // A list of texts, none empty.
      const auto texts = [&](const json& list, const std::string& listPlace) {
        std::vector<std::string> parts;
        for (std::size_t w = 0; w < array(list, listPlace).size(); ++w) {
          parts.push_back(text(list[w], at(listPlace, w)));
          if (parts.back().empty()) fail(at(listPlace, w), "empty");
        }
        return parts;
      };
      // As the journal and standard error name them.
      const auto quoted = [](const std::vector<std::string>& parts) {
        std::string told;
        for (const auto& part : parts) told += (told.empty() ? "\"" : " or \"") + part + "\"";
        return told;
      };
      // One line, or a list of which any will do (a user who acts on either
      // of two things the process may show).
      const auto linePlace = at(place, "line");
      std::vector<std::string> wanted =
          line->is_array() ? texts(*line, linePlace) : std::vector<std::string>{text(*line, linePlace)};
      if (wanted.empty() || wanted.front().empty()) fail(linePlace, "empty");
      std::vector<std::string> withdrawnBy;
      if (const auto* taken = member(*waitFor, "withdrawnBy")) withdrawnBy = texts(*taken, at(place, "withdrawnBy"));
      const auto withdrawnText = quoted(withdrawnBy);
      if (const auto* skip = member(*waitFor, "unless")) {
        const auto line = text(*skip, at(place, "unless"));
        if (line.empty()) fail(at(place, "unless"), "empty");
        unless = std::make_shared<LineWatch>(path, std::vector<std::string>{line}, std::vector<std::string>{}, false);
      }
      const auto* newOnly = member(*waitFor, "newOnly");
      const bool fresh = newOnly && boolean(*newOnly, at(place, "newOnly"));
      step.waitLimit = std::chrono::milliseconds(integer(*within, at(place, "withinMs"), 1, 3'600'000));
      step.waitingFor = place + ": a " + (fresh ? "new " : "") + "line with " + quoted(wanted) + " in " + path.string() +
                        (withdrawnText.empty() ? "" : " not followed by one with " + withdrawnText);
      step.ready = [watch = std::make_shared<LineWatch>(path, wanted, withdrawnBy, fresh), unless] {
        return (unless && unless->holds()) || watch->holds();
      };
    }
    std::string key;
    for (const auto& entry : item.items()) {
      if (entry.key() != "atMs" && entry.key() != "durationMs" && entry.key() != "waitFor") key = entry.key();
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
        if (unless) step.action = leftOutUnless(unless, skipped, std::move(step.action));
        timeline_.push_back(std::move(step));
        step = {};
        step.at = when + held;
        step.action = [post, skipped](SimulatedDesktop& d) {
          if (!*skipped) post(d, InputEvent::Type::leftMouseUp);
        };
        unless = nullptr;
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
      const auto path = static_cast<int32_t>(2 * i + 1);
      step.action = [when, path, ids = trackpadIds_](SimulatedDesktop& d) {
        if (ids->empty()) return;
        const double start = std::chrono::duration<double>(when + d.timelineDelay()).count();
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
    if (unless) step.action = leftOutUnless(unless, skipped, std::move(step.action));
    timeline_.push_back(std::move(step));
  }
  steps_.push_back([timeline = timeline_, handles = handles_](SimulatedDesktop& desktop, Handles& applied) {
    *handles = applied;
    for (auto step : timeline) desktop.addTimelineStep(std::move(step));
  });
}

}  // namespace rz::platform::scenario::detail
