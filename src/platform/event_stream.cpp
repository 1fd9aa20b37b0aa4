/*
 * Passes simulated session events through an ordered list of taps, records those that survive, and
 * hands them to the application in AppKit form. An event enters through `post`, which updates the
 * desktop's pointer and button state, or through `postFromTap`, which joins the chain just after a
 * given tap; both end in `run`. Listen-only taps get a copy on their own runner, while active taps
 * are asked one at a time and may change or drop the event. `lock_` guards the taps, observers and
 * failure switches, and `state_.lock` guards the shared desktop state. Callbacks run with neither
 * lock held by this code, so they may call back into the stream.
 */
#include "platform/event_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>

#include <unistd.h>

#include "platform/desktop_state.h"

namespace rz::platform {

namespace {

// How long the poster waits for an active tap before the system disables
// it. Long enough that a loaded machine never trips it by accident.
constexpr auto kTapAnswerLimit = std::chrono::seconds(2);
// Invalidating a tap does not signal the waiting poster, so the wait in `ask` wakes this often to
// look at `valid`. An unanswered event costs about 200 such waits (2 s / 10 ms).
constexpr auto kTapAnswerPoll = std::chrono::milliseconds(10);

// Only these four modifiers cross between the two forms, here and in `appKitFlags`; any other bit
// of a session event's flags is lost on the way to AppKit form.
uint64_t quartzFlags(const EventFlags& flags) {
  return (flags.shift ? SessionEvent::kShiftFlag : 0) | (flags.control ? SessionEvent::kControlFlag : 0) |
         (flags.option ? SessionEvent::kOptionFlag : 0) | (flags.command ? SessionEvent::kCommandFlag : 0);
}

EventFlags appKitFlags(uint64_t flags) {
  EventFlags result;
  result.shift = (flags & SessionEvent::kShiftFlag) != 0;
  result.control = (flags & SessionEvent::kControlFlag) != 0;
  result.option = (flags & SessionEvent::kOptionFlag) != 0;
  result.command = (flags & SessionEvent::kCommandFlag) != 0;
  return result;
}

// Tells whether an event's own location counts. For the types listed `enter` moves the pointer
// there; for any other type the pointer stays, and `quartzEvent` uses the pointer's place instead.
bool isPointerEvent(uint32_t type) {
  switch (type) {
    case SessionEvent::kLeftMouseDown:
    case SessionEvent::kLeftMouseUp:
    case SessionEvent::kRightMouseDown:
    case SessionEvent::kRightMouseUp:
    case SessionEvent::kMouseMoved:
    case SessionEvent::kLeftMouseDragged:
    case SessionEvent::kOtherMouseDown:
    case SessionEvent::kScrollWheel: return true;
    default: return false;
  }
}

// Converts y between top-left and bottom-left origins when y is subtracted from it: with a height
// of 900, y 100 becomes 800, and 800 becomes 100 again. Without screens it is 0, so y only changes
// sign. The caller holds `state_.lock`.
double mainScreenHeight(const DesktopState& state) {
  return state.screens.empty() ? 0 : state.screens.front().frame.maxY();
}

// Builds the registry properties by which a sender's kind can be told. The unknown kind has a
// product name but no usage pairs, so a reader that looks for usages finds none.
PropertyValue senderProperties(SessionEventStream::SenderKind kind) {
  auto usage = [](int64_t page, int64_t usage) {
    return PropertyValue::list({PropertyValue::dict(
        {{"DeviceUsagePage", PropertyValue::of(page)}, {"DeviceUsage", PropertyValue::of(usage)}})});
  };
  switch (kind) {
    case SessionEventStream::SenderKind::mouse:
      return PropertyValue::dict(
          {{"DeviceUsagePairs", usage(0x01, 0x02)}, {"Product", PropertyValue::of(std::string("USB Optical Mouse"))},
           {"Transport", PropertyValue::of(std::string("USB"))}});
    case SessionEventStream::SenderKind::trackpad:
      return PropertyValue::dict({{"DeviceUsagePairs", usage(0x0D, 0x05)},
                                  {"Product", PropertyValue::of(std::string("Magic Trackpad"))}});
    case SessionEventStream::SenderKind::unknown: break;
  }
  return PropertyValue::dict({{"Product", PropertyValue::of(std::string("Virtual Pointer"))}});
}

}  // namespace

// One tap, held by shared pointer: the list, a poster's snapshot and queued tasks may each keep it
// alive after it leaves the list. Only `runner` points at something that may be gone sooner.
struct SimulatedSessionEventStream::Tap {
  uint64_t id = 0;
  Placement placement = Placement::head;
  Option option = Option::active;
  uint64_t mask = 0;
  TaskRunner* runner = nullptr;
  Callback callback;
  std::atomic<bool> enabled{true};
  // Goes from true to false once and never back. Atomic because posters and queued tasks read it
  // without `runnerLock`.
  std::atomic<bool> valid{true};
  // Its owner may free the runner as soon as the tap is invalidated, while
  // a poster on another thread still holds the tap: the runner is reached
  // only under this lock, and only while the tap is valid.
  std::mutex runnerLock;
  // Bit n of the mask selects type n, so type 5 tests the value 32. The bound comes first because
  // shifting a 64-bit value by 64 or more is undefined.
  bool wants(uint32_t type) const { return type < 64 && (mask & (uint64_t{1} << type)) != 0; }
  // Hands `task` to the runner; false once the tap is invalidated.
  bool post(std::function<void()> task) {
    std::lock_guard guard(runnerLock);
    if (!valid) return false;
    runner->post(std::move(task));
    return true;
  }
  // False for an invalidated tap without touching its runner; `ask` then falls through to `post`,
  // which refuses too, and the event goes on.
  bool onItsRunner() {
    std::lock_guard guard(runnerLock);
    return valid && runner->runsTasksOnCurrentThread();
  }
  void invalidate() {
    std::lock_guard guard(runnerLock);
    valid = false;
  }
};

SimulatedSessionEventStream::SimulatedSessionEventStream(const std::shared_ptr<DesktopState>& state,
                                                         SimulatedDeviceRegistry& registry,
                                                         SimulatedEventSystem& application)
    : state_(*state), weak_(state), registry_(registry), application_(application) {
  // The observer holds a bare `this`, so the destructor must clear it, under the same lock, before
  // the stream goes away.
  std::lock_guard guard(state_.lock);
  state_.frontmostObserver = [this](int32_t pid) { notifyFrontmost(pid); };
}

SimulatedSessionEventStream::~SimulatedSessionEventStream() {
  retire();
  std::lock_guard guard(state_.lock);
  state_.frontmostObserver = nullptr;
}

// ---- Taps ------------------------------------------------------------------------------

std::optional<uint64_t> SimulatedSessionEventStream::createTap(Placement placement, Option option, uint64_t mask,
                                                               TaskRunner& runner, Callback callback) {
  // The runner is kept by address: it must live until `invalidateTap` for this tap has returned.
  std::lock_guard guard(lock_);
  if ((option == Option::active && activeRefused_) || (option == Option::listenOnly && listenOnlyRefused_)) {
    return std::nullopt;
  }
  auto tap = std::make_shared<Tap>();
  tap->id = nextTap_++;
  tap->placement = placement;
  tap->option = option;
  tap->mask = mask;
  tap->runner = &runner;
  tap->callback = std::move(callback);
  // List order is the order events travel. The newest head tap comes first and other taps go last:
  // head A, then a non-head B, then head C gives C, A, B.
  if (placement == Placement::head) {
    taps_.insert(taps_.begin(), tap);
  } else {
    taps_.push_back(tap);
  }
  return tap->id;
}

void SimulatedSessionEventStream::setTapEnabled(uint64_t id, bool enabled) {
  std::lock_guard guard(lock_);
  for (const auto& tap : taps_) {
    if (tap->id == id) tap->enabled = enabled;
  }
}

bool SimulatedSessionEventStream::isTapEnabled(uint64_t id) const {
  std::lock_guard guard(lock_);
  for (const auto& tap : taps_) {
    if (tap->id == id) return tap->enabled;
  }
  return false;
}

void SimulatedSessionEventStream::invalidateTap(uint64_t id) {
  std::lock_guard guard(lock_);
  for (auto it = taps_.begin(); it != taps_.end(); ++it) {
    if ((*it)->id != id) continue;
    // Waits for a poster handing the tap's runner a task, so the runner is
    // not touched once this returns.
    (*it)->invalidate();
    taps_.erase(it);
    return;
  }
}

std::vector<uint64_t> SimulatedSessionEventStream::tapIDs() const {
  std::lock_guard guard(lock_);
  std::vector<uint64_t> ids;
  for (const auto& tap : taps_) ids.push_back(tap->id);
  return ids;
}

void SimulatedSessionEventStream::setTapCreationRefused(Option option, bool refused) {
  std::lock_guard guard(lock_);
  (option == Option::active ? activeRefused_ : listenOnlyRefused_) = refused;
}

// Turns the tap off and tells its callback why. The notice is posted directly, past the mask and
// the enabled flag, since the tap is already off when it arrives. The callback's answer is
// ignored, and an unknown id does nothing.
void SimulatedSessionEventStream::disableTap(uint64_t id, bool byTimeout) {
  std::shared_ptr<Tap> tap;
  {
    std::lock_guard guard(lock_);
    for (const auto& candidate : taps_) {
      if (candidate->id == id) tap = candidate;
    }
  }
  if (!tap) return;
  tap->enabled = false;
  const uint32_t type = byTimeout ? SessionEvent::kTapDisabledByTimeout : SessionEvent::kTapDisabledByUserInput;
  tap->post([tap, type] {
    // The tap may be invalidated between the posting and the running of this task.
    if (!tap->valid) return;
    SessionEvent notification;
    notification.type = type;
    tap->callback(tap->id, type, notification);
  });
}

// ---- The stream ------------------------------------------------------------------------

void SimulatedSessionEventStream::post(SessionEvent event) {
  // Zero means "no time given" and is replaced by the scheduler clock's uptime in nanoseconds.
  if (event.timestamp == 0) {
    event.timestamp = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(state_.scheduler().clock().uptime()).count());
  }
  enter(std::move(event));
}

// Desktop state changes before any tap sees the event, so the pointer and the left button follow
// it even when a tap then drops it.
void SimulatedSessionEventStream::enter(SessionEvent event) {
  {
    std::lock_guard guard(state_.lock);
    if (isPointerEvent(event.type)) {
      state_.pointer = Point{event.location.x, mainScreenHeight(state_) - event.location.y};
    }
    if (event.type == SessionEvent::kLeftMouseDown) state_.leftButtonDown = true;
    if (event.type == SessionEvent::kLeftMouseUp) state_.leftButtonDown = false;
  }
  run(std::move(event), 0);
}

// Continues with the taps behind this one, so a tap never receives what it posts itself: a tap at
// index 1 starts the run at index 2. Desktop state and a zero timestamp are left as they are, and
// an unknown id discards the event.
void SimulatedSessionEventStream::postFromTap(uint64_t id, SessionEvent event) {
  std::size_t after = 0;
  {
    std::lock_guard guard(lock_);
    auto it = std::find_if(taps_.begin(), taps_.end(), [id](const auto& tap) { return tap->id == id; });
    if (it == taps_.end()) return;
    after = static_cast<std::size_t>(it - taps_.begin()) + 1;
  }
  run(std::move(event), after);
}

void SimulatedSessionEventStream::run(SessionEvent event, std::size_t from) {
  // A snapshot, so `lock_` is free while callbacks run and may add, disable or remove taps. A
  // removed tap is noticed by its `valid` flag.
  std::vector<std::shared_ptr<Tap>> taps;
  {
    std::lock_guard guard(lock_);
    if (from < taps_.size()) taps.assign(taps_.begin() + static_cast<std::ptrdiff_t>(from), taps_.end());
  }
  for (const auto& tap : taps) {
    // Tested against the event as earlier taps left it: if one changed the type, later masks are
    // matched with the new type.
    if (!tap->valid || !tap->enabled || !tap->wants(event.type)) continue;
    if (tap->option == Option::listenOnly) {
      // The copy shows the changes of the active taps before this one and none made later. Nobody
      // waits for it, so the flags are checked again when the task runs.
      tap->post([tap, event] {
        if (tap->valid && tap->enabled) tap->callback(tap->id, event.type, event);
      });
      continue;
    }
    auto answer = ask(tap, event);
    if (!answer) return;  // dropped
    event = std::move(*answer);
  }
  {
    std::lock_guard guard(lock_);
    // Records the event as the taps left it, including types that have no AppKit form. A dropped
    // event never gets here.
    arrived_.push_back(event);
  }
  // A type the application does not read goes no further.
  if (auto delivered = appKitForm(event)) application_.arrive(*delivered);
}

// Returns the tap's answer, where nothing means drop. A tap that is removed or too slow gives the
// event back unchanged, so only a callback can drop it.
std::optional<SessionEvent> SimulatedSessionEventStream::ask(const std::shared_ptr<Tap>& tap,
                                                            const SessionEvent& event) {
  // On its own runner's thread the runner outlives the call, and the
  // callback may close its own tap: no lock is held while it runs.
  if (tap->onItsRunner()) return tap->callback(tap->id, event.type, event);
  struct Answer {
    std::mutex lock;
    std::condition_variable ready;
    bool done = false;
    std::optional<SessionEvent> event;
  };
  // Shared with the task, because the poster may give up first; a late answer then lands in memory
  // that still exists and is not read.
  auto answer = std::make_shared<Answer>();
  const bool posted = tap->post([tap, event, answer] {
    // Starts as the event itself, so a tap invalidated while the task was queued passes it on
    // instead of dropping it.
    std::optional<SessionEvent> result = event;
    if (tap->valid) result = tap->callback(tap->id, event.type, event);
    {
      std::lock_guard guard(answer->lock);
      answer->event = std::move(result);
      answer->done = true;
    }
    answer->ready.notify_all();
  });
  // A tap removed meanwhile will never answer: its event goes on.
  if (!posted) return event;
  const auto deadline = std::chrono::steady_clock::now() + kTapAnswerLimit;
  std::unique_lock guard(answer->lock);
  while (!answer->done) {
    // A tap removed meanwhile will never answer: its event goes on.
    if (!tap->valid) return event;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Released first because `disableTap` takes other locks and posts to the runner, whose
      // thread may be waiting for this one to deliver its answer.
      guard.unlock();
      disableTap(tap->id, true);
      return event;
    }
    answer->ready.wait_for(guard, kTapAnswerPoll);
  }
  return answer->event;
}

// ---- Events and sources ----------------------------------------------------------------

std::optional<SessionEvent> SimulatedSessionEventStream::copy(const SessionEvent& event) const {
  std::lock_guard guard(lock_);
  if (copiesFail_) return std::nullopt;
  return event;
}

bool SimulatedSessionEventStream::createPrivateSource() const {
  std::lock_guard guard(lock_);
  return !sourcesFail_;
}

// The failure switch affects callers of this method only; `run` uses `appKitForm` directly, so
// events still reach the application while it is set.
std::optional<InputEvent> SimulatedSessionEventStream::appKitEvent(const SessionEvent& event) const {
  {
    std::lock_guard guard(lock_);
    if (conversionFails_) return std::nullopt;
  }
  return appKitForm(event);
}

// Takes `state_.lock` for the screen height, so the caller must not hold it. Nothing is returned
// for a type `EventSystem` does not map.
std::optional<InputEvent> SimulatedSessionEventStream::appKitForm(const SessionEvent& event) const {
  auto type = EventSystem::eventType(event.type);
  if (!type) return std::nullopt;
  InputEvent result;
  result.type = *type;
  result.sourceState = event.sourceState;
  result.keyCode = event.keyCode;
  result.flags = appKitFlags(event.flags);
  result.characters = event.characters;
  result.userData = event.userData;
  result.clickState = event.clickState;
  result.senderRegistryEntryID = event.senderRegistryEntryID;
  std::lock_guard guard(state_.lock);
  result.location = Point{event.location.x, mainScreenHeight(state_) - event.location.y};
  return result;
}

// The reverse of `appKitForm`, with this process as the source. A zero timestamp is replaced by
// the present uptime.
SessionEvent SimulatedSessionEventStream::quartzEvent(const InputEvent& event, uint64_t timestamp) const {
  SessionEvent result;
  result.type = EventSystem::eventTypeNumber(event.type);
  result.flags = quartzFlags(event.flags);
  result.clickState = event.clickState;
  result.userData = event.userData;
  result.senderRegistryEntryID = event.senderRegistryEntryID;
  result.keyCode = event.keyCode;
  result.characters = event.characters;
  result.sourceState = event.sourceState;
  result.sourceProcessID = static_cast<int64_t>(::getpid());
  result.timestamp = timestamp != 0 ? timestamp
                                    : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                state_.scheduler().clock().uptime())
                                                                .count());
  std::lock_guard guard(state_.lock);
  if (isPointerEvent(result.type)) {
    result.location = Point{event.location.x, mainScreenHeight(state_) - event.location.y};
  } else {
    // Key events happen where the pointer is.
    result.location = Point{state_.pointer.x, mainScreenHeight(state_) - state_.pointer.y};
  }
  return result;
}

// Answers in the top-left coordinates of session events, whereas `state_.pointer` counts from the
// bottom.
std::optional<Point> SimulatedSessionEventStream::pointerLocation() const {
  std::lock_guard guard(state_.lock);
  if (!state_.pointerReadable) return std::nullopt;
  return Point{state_.pointer.x, mainScreenHeight(state_) - state_.pointer.y};
}

bool SimulatedSessionEventStream::leftButtonDown() const {
  std::lock_guard guard(state_.lock);
  return state_.leftButtonDown;
}

void SimulatedSessionEventStream::setCopiesFail(bool fail) {
  std::lock_guard guard(lock_);
  copiesFail_ = fail;
}

void SimulatedSessionEventStream::setSourceCreationFails(bool fail) {
  std::lock_guard guard(lock_);
  sourcesFail_ = fail;
}

void SimulatedSessionEventStream::setAppKitConversionFails(bool fail) {
  std::lock_guard guard(lock_);
  conversionFails_ = fail;
}

int64_t SimulatedSessionEventStream::addSender(SenderKind kind) {
  int64_t id = 0;
  {
    std::lock_guard guard(lock_);
    id = nextSender_++;
    // The first mouse added becomes the default; later ones do not replace it.
    if (kind == SenderKind::mouse && !defaultMouse_) defaultMouse_ = id;
  }
  registry_.add({.id = static_cast<uint64_t>(id), .classes = {"IOHIDDevice"}, .properties = senderProperties(kind)});
  return id;
}

// Adds a mouse when there is none yet. The lock is released before `addSender`, which takes it
// again and would otherwise deadlock.
int64_t SimulatedSessionEventStream::defaultMouse() {
  {
    std::lock_guard guard(lock_);
    if (defaultMouse_) return *defaultMouse_;
  }
  return addSender(SenderKind::mouse);
}

std::vector<SessionEvent> SimulatedSessionEventStream::arrived() const {
  std::lock_guard guard(lock_);
  return arrived_;
}

void SimulatedSessionEventStream::clearArrived() {
  std::lock_guard guard(lock_);
  arrived_.clear();
}

// ---- Space and front application -------------------------------------------------------

uint64_t SimulatedSessionEventStream::addActiveSpaceObserver(std::function<void()> handler) {
  std::lock_guard guard(lock_);
  // Both kinds of observer draw tokens from one counter, so a token names one observer at most and
  // `removeObserver` can try both maps.
  const uint64_t token = nextObserver_++;
  spaceObservers_.emplace(token, std::move(handler));
  return token;
}

uint64_t SimulatedSessionEventStream::addFrontmostApplicationObserver(std::function<void(int32_t)> handler) {
  std::lock_guard guard(lock_);
  const uint64_t token = nextObserver_++;
  frontmostObservers_.emplace(token, std::move(handler));
  return token;
}

void SimulatedSessionEventStream::removeObserver(uint64_t token) {
  std::lock_guard guard(lock_);
  spaceObservers_.erase(token);
  frontmostObservers_.erase(token);
}

void SimulatedSessionEventStream::switchSpace() {
  // Handlers are copied and posted, not called here, so they may add or remove observers. One
  // already posted still runs after its removal.
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard guard(lock_);
    for (const auto& [token, handler] : spaceObservers_) handlers.push_back(handler);
  }
  state_.journal.record("activeSpaceChanged", {});
  for (auto& handler : handlers) state_.runner().post(std::move(handler));
}

// Called with the desktop's lock held: only hands the news to the runner.
void SimulatedSessionEventStream::notifyFrontmost(int32_t pid) {
  std::vector<std::function<void(int32_t)>> handlers;
  {
    // Taken inside `state_.lock`, which sets the order of the two: code that holds `lock_` must
    // not take `state_.lock`, or the two could deadlock.
    std::lock_guard guard(lock_);
    for (const auto& [token, handler] : frontmostObservers_) handlers.push_back(handler);
  }
  for (auto& handler : handlers) state_.runner().post([handler, pid] { handler(pid); });
}

}  // namespace rz::platform
