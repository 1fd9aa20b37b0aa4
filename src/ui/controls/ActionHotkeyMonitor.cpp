#include "ui/controls/ActionHotkeyMonitor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/Diagnostics.h"
#include "platform/event_stream.h"
#include "platform/main_loop.h"

namespace rz {

namespace {

using platform::SessionEvent;
using platform::SessionEventStream;

// The tap judges each key on the thread that posts it, so the keys this
// process posts from its own worker threads pass without waiting for the
// main loop; what the monitor must see (hardware keys, the system's
// notices) reaches it on the main loop.
class PostingThreadRunner final : public platform::TaskRunner {
 public:
  explicit PostingThreadRunner(platform::TaskRunner& mainThread) : mainThread_(mainThread) {}
  void post(std::function<void()> task) override { mainThread_.post(std::move(task)); }
  bool runsTasksOnCurrentThread() const override { return true; }

 private:
  platform::TaskRunner& mainThread_;
};

// Runs `receiver` on the main loop and waits for its answer; an answer that
// does not come within the limit lets the event pass.
bool receiveOnMainLoop(platform::TaskRunner& mainThread, const ActionHotkeyMonitor::Receiver& receiver, uint32_t type,
                       const ActionHotkeyEvent& input) {
  if (mainThread.runsTasksOnCurrentThread()) return receiver(type, input);
  struct Answer {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<bool> swallow;
  };
  auto answer = std::make_shared<Answer>();
  mainThread.post([answer, receiver, type, input] {
    const bool swallow = receiver(type, input);
    std::lock_guard guard(answer->lock);
    answer->swallow = swallow;
    answer->ready.notify_all();
  });
  std::unique_lock guard(answer->lock);
  answer->ready.wait_for(guard, std::chrono::seconds(1), [&] { return answer->swallow.has_value(); });
  return answer->swallow.value_or(false);
}

}  // namespace

ActionHotkeyMonitor::TapOperations ActionHotkeyMonitor::TapOperations::session(platform::SessionEventStream& stream,
                                                                               platform::TaskRunner& mainThread) {
  TapOperations operations;
  operations.create = [&stream, &mainThread](Receiver receiver) {
    // The tap's callback holds its runner, so the runner lives as long as the tap.
    auto runner = std::make_shared<PostingThreadRunner>(mainThread);
    return stream.createTap(
        SessionEventStream::Placement::head, SessionEventStream::Option::active, kEventMask, *runner,
        [runner, &mainThread, receiver = std::move(receiver)](uint64_t, uint32_t type,
                                         const SessionEvent& event) -> std::optional<SessionEvent> {
          const ActionHotkeyEvent input{.keyCode = event.keyCode,
                                        .flags = event.flags,
                                        .isAutorepeat = event.autorepeat,
                                        .sourceProcessID = event.sourceProcessID};
          const bool notice = type == kTapDisabledByTimeout || type == kTapDisabledByUserInput;
          // A process's keys always pass; the monitor need not see them.
          if (!notice && input.sourceProcessID != 0) return event;
          if (receiveOnMainLoop(mainThread, receiver, type, input)) return std::nullopt;
          return event;
        });
  };
  operations.setEnabled = [&stream](Tap tap, bool enabled) { stream.setTapEnabled(tap, enabled); };
  operations.isEnabled = [&stream](Tap tap) { return stream.isTapEnabled(tap); };
  operations.invalidate = [&stream](Tap tap) { stream.invalidateTap(tap); };
  return operations;
}

ActionHotkeyMonitor::ActionHotkeyMonitor(ActionHotkeys hotkeys, TapOperations taps,
                                         std::function<bool(BubbleHotkeyAction)> canPerform,
                                         std::function<void(BubbleHotkeyAction)> perform)
    : hotkeys(hotkeys),
      taps_(std::move(taps)),
      canPerform_(std::move(canPerform)),
      perform_(std::move(perform)),
      link_(std::make_shared<Link>()) {
  link_->monitor = this;
}

ActionHotkeyMonitor::~ActionHotkeyMonitor() {
  stop();
  link_->monitor = nullptr;
}

bool ActionHotkeyMonitor::install() {
  RZ_ASSERT_MAIN_THREAD();
  if (tap_) return true;
  if (!taps_.create) return false;
  link_->monitor = this;
  std::weak_ptr<Link> link = link_;
  auto tap = taps_.create([link](uint32_t type, const ActionHotkeyEvent& input) {
    auto held = link.lock();
    if (!held || !held->monitor) return false;
    return held->monitor->receive(type, input);
  });
  if (!tap) return false;
  tap_ = *tap;
  taps_.setEnabled(*tap_, false);
  return true;
}

bool ActionHotkeyMonitor::tapEnabled() const { return tap_ && taps_.isEnabled(*tap_); }

void ActionHotkeyMonitor::setTapEnabled(bool enabled) {
  if (taps_.isEnabled(*tap_) != enabled) taps_.setEnabled(*tap_, enabled);
}

void ActionHotkeyMonitor::updateEnabled() {
  RZ_ASSERT_MAIN_THREAD();
  if (!tap_) return;
  if (active && hotkeys.isValid() && hotkeys.hasAnyKey()) {
    setTapEnabled(true);
    return;
  }
  // After the dictation the tap stays only to swallow the key-ups it owes.
  setTapEnabled(!consumedKeys_.empty());
}

void ActionHotkeyMonitor::stop() {
  RZ_ASSERT_MAIN_THREAD();
  if (tap_) {
    if (taps_.invalidate) taps_.invalidate(*tap_);
    tap_.reset();
  }
  consumedKeys_.clear();
  active = false;
  actionInFlight = false;
}

bool ActionHotkeyMonitor::receive(uint32_t type, const ActionHotkeyEvent& input) {
  RZ_ASSERT_MAIN_THREAD();
  if (type == kTapDisabledByTimeout || type == kTapDisabledByUserInput) {
    // Key-ups sent while the tap was off went to the application; waiting
    // for them would swallow those keys everywhere from now on.
    consumedKeys_.clear();
    updateEnabled();
    Diagnostics::shared().record("[ActionHotkey] event=tap_disabled", DiagnosticLevel::warning);
    return false;
  }
  const bool fromHardware = input.sourceProcessID == 0;
  if (fromHardware && consumedKeys_.contains(input.keyCode)) {
    if (type == kKeyUp) {
      consumedKeys_.erase(input.keyCode);
      updateEnabled();
    }
    return true;
  }
  if (type != kKeyDown || !fromHardware || !active || input.isAutorepeat) return false;
  const auto action = hotkeys.action(input.keyCode, input.flags);
  if (!action || !canPerform_ || !canPerform_(*action)) return false;
  consumedKeys_.insert(input.keyCode);
  if (!actionInFlight) {
    actionInFlight = true;
    if (perform_) perform_(*action);
  }
  return true;
}

}  // namespace rz
