#include "platform/scenario_parser.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/event_stream.h"
#include "platform/user_input.h"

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
// of `lines` that no later line with `withdrawnBy` took back. Each look reads
// only the whole lines added since the last. The file is followed as a log
// is rotated: once the name leads to another file (the old one renamed
// aside, a new one begun), the rest of the old file is read first, then the
// new one from its start; a file cut short is read again from its start. A
// file not there yet holds nothing.
// Threading: the desktop's runner.
class LineWatch {
 public:
  // `newOnly`: only lines written after the first look count.
  LineWatch(std::filesystem::path file, std::vector<std::string> lines, std::vector<std::string> withdrawnBy,
            bool newOnly)
      : file_(std::move(file)), lines_(std::move(lines)), withdrawnBy_(std::move(withdrawnBy)), skipOld_(newOnly) {}
  ~LineWatch() { close(); }
  LineWatch(const LineWatch&) = delete;
  LineWatch& operator=(const LineWatch&) = delete;

  bool holds() {
    const bool skip = std::exchange(skipOld_, false);
    if (fd_ < 0 && !open()) return seen_;
    struct stat named {};
    const bool found = ::stat(file_.c_str(), &named) == 0;
    const bool replaced = found && (named.st_ino != inode_ || named.st_dev != device_);
    struct stat held {};
    const bool cut = ::fstat(fd_, &held) == 0 && static_cast<uint64_t>(held.st_size) < offset_;
    if (cut) {
      // Written anew in place: its lines start over.
      offset_ = 0;
      pending_.clear();
    }
    if (skip) {
      offset_ = static_cast<uint64_t>(held.st_size);
      if (!replaced) return false;
    } else {
      readLines();
    }
    if (replaced) {
      // What the old file got before it was renamed aside counts, then the
      // new file's lines from its first.
      pending_.clear();
      close();
      if (open() && !skip) readLines();
    }
    return seen_;
  }

 private:
  bool open() {
    fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat opened {};
    if (::fstat(fd_, &opened) != 0) {
      close();
      return false;
    }
    inode_ = opened.st_ino;
    device_ = opened.st_dev;
    offset_ = 0;
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The whole lines from `offset_` on; a line still being written waits.
  void readLines() {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(offset_));
      if (got <= 0) break;
      offset_ += static_cast<uint64_t>(got);
      pending_.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t stop; (stop = pending_.find('\n', start)) != std::string::npos; start = stop + 1) {
        judge(std::string_view(pending_.data() + start, stop - start));
      }
      pending_.erase(0, start);
    }
  }
  void judge(std::string_view text) {
    const auto holds = [&text](const std::string& part) { return text.find(part) != std::string_view::npos; };
    if (std::any_of(lines_.begin(), lines_.end(), holds)) {
      seen_ = true;
    } else if (std::any_of(withdrawnBy_.begin(), withdrawnBy_.end(), holds)) {
      seen_ = false;
    }
  }

  std::filesystem::path file_;
  std::vector<std::string> lines_;
  std::vector<std::string> withdrawnBy_;
  int fd_ = -1;
  ino_t inode_ = 0;
  dev_t device_ = 0;
  uint64_t offset_ = 0;   // bytes of the open file already read
  std::string pending_;   // a line not yet whole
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
                                                "microphone", "report", "trackpad", "append", "press", "waitFor"});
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
      object(*waitFor, place,
             {"file", "line", "withdrawnBy", "unless", "unlessWithdrawnBy", "newOnly", "withinMs"});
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
        // A later dictation's step leaves itself out on its own dictation's
        // line, not on the same line an earlier dictation wrote and a later
        // one took back.
        std::vector<std::string> takenBack;
        if (const auto* back = member(*waitFor, "unlessWithdrawnBy")) {
          takenBack = texts(*back, at(place, "unlessWithdrawnBy"));
        }
        unless = std::make_shared<LineWatch>(path, std::vector<std::string>{line}, std::move(takenBack), false);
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
      object(action, actionPlace, {"keyCode", "flags", "characters", "hardware"});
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
      const auto* fromKeyboard = member(action, "hardware");
      const bool hardware = fromKeyboard && boolean(*fromKeyboard, at(actionPlace, "hardware"));
      step.action = [keyCode, flags, characters, hardware](SimulatedDesktop& d) {
        for (const bool down : {true, false}) {
          const auto event = InputEvent::key(keyCode, down, flags, characters);
          if (hardware) {
            postHardwareEvent(d, event);
          } else {
            d.events().post(event);
          }
        }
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
        const double start = std::chrono::duration<double>(when + d.timeline().delay()).count();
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
    } else if (key == "press") {
      // The user presses a control of this process's panels by its name
      // (user_input.h); a control that is not there takes nothing.
      auto name = text(action, actionPlace);
      if (name.empty()) fail(actionPlace, "empty");
      step.action = [name](SimulatedDesktop& d) {
        std::string why;
        const bool pressed = pressPanelControl(d, name, &why);
        std::map<std::string, std::string> fields{{"name", name}, {"ok", pressed ? "true" : "false"}};
        if (!pressed) fields["reason"] = why;
        d.journal().record("controlPressed", std::move(fields));
      };
    } else if (key == "append") {
      // A line for another program that reads the file (a service's command
      // pipe), written whole at that moment.
      object(action, actionPlace, {"file", "line"});
      const auto* file = member(action, "file");
      const auto* line = member(action, "line");
      if (!file) fail(at(actionPlace, "file"), "missing");
      if (!line) fail(at(actionPlace, "line"), "missing");
      const auto told = text(*line, at(actionPlace, "line"));
      if (told.empty() || told.find('\n') != std::string::npos) fail(at(actionPlace, "line"), "not one line");
      step.action = [path = resolve(folder_, text(*file, at(actionPlace, "file"))), told](SimulatedDesktop& d) {
        std::ofstream out(path, std::ios::app);
        out << told << '\n';
        out.flush();
        d.journal().record("lineAppended", {{"file", path.string()}, {"line", told}, {"ok", out ? "true" : "false"}});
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
    for (auto step : timeline) desktop.timeline().add(std::move(step));
  });
}

}  // namespace rz::platform::scenario::detail
