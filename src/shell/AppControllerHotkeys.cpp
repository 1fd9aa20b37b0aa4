/*
 * Answers the hotkey monitor's questions about the coordinator and passes accepted actions to the
 * control bubble's action bar. Each answer locks the weak coordinator afresh, so the monitor
 * neither keeps it alive nor acts on it once it is gone. With no coordinator the answers turn to
 * refusal: destination work counts as running, and no action can be performed.
 */
#include "shell/AppControllerHotkeys.h"

#include "accessibility/AccessibilitySupport.h"
#include "platform/accessibility.h"
#include "platform/workspace.h"
#include "shell/AppController.h"
#include "shell/AppControllerHosts.h"
#include "ui/controls/BubbleController.h"

namespace rz {

namespace {

class AppControllerHotkeyHost final : public BubbleHotkeyHost {
 public:
  AppControllerHotkeyHost(std::weak_ptr<AppController> controller, platform::Accessibility& accessibility,
                          platform::Workspace& workspace)
      : controller_(std::move(controller)), accessibility_(accessibility), workspace_(workspace) {}

  // A cancelled task may still sit in its slot, so the pointer alone is not enough; it counts as
  // finished.
  bool destinationWorkRunning() const override {
    auto c = controller_.lock();
    if (!c) return true;
    const auto& focus = c->destinationGate().focusTask();
    const auto& paste = c->insertion().pasteInsertionTask();
    return (focus && !focus->isCancelled()) || (paste && !paste->isCancelled());
  }

  // The process id captured with the destination wins: with 412 captured, 412 is returned and
  // accessibility is not asked. Otherwise the target element is asked, and if that fails too, the
  // opaque target's process is used.
  std::optional<int32_t> destinationProcessID() const override {
    auto c = controller_.lock();
    if (!c) return std::nullopt;
    if (const auto& destination = c->targets().destination()) {
      if (destination->capturedProcessIdentifier) return destination->capturedProcessIdentifier;
      if (destination->target) {
        if (auto pid = AccessibilitySupport::processIdentifier(accessibility_, *destination->target)) {
          return pid;
        }
      }
    }
    if (const auto& opaque = c->targets().opaqueIBeamTarget()) return opaque->processIdentifier;
    return std::nullopt;
  }

  std::optional<int32_t> frontmostProcessID() const override {
    auto c = controller_.lock();
    if (!c) return std::nullopt;
    auto frontmost = workspace_.frontmostApplication();
    if (!frontmost) return std::nullopt;
    return frontmost->processIdentifier();
  }

  DictationController::State dictationState() const override {
    auto c = controller_.lock();
    return c ? c->dictation()->state() : DictationController::State::idle;
  }

  // Zero stands for no coordinator.
  uint64_t dictationSessionID() const override {
    auto c = controller_.lock();
    return c ? c->dictation()->currentSessionID() : 0;
  }

  bool bubbleCanPerformHotkey(BubbleHotkeyAction action) const override {
    auto c = controller_.lock();
    return c && c->bubble()->actionBar().canPerformHotkey(action);
  }

  // Returns the bar's own result, so true means that the bar reported the action as performed.
  bool bubblePerformHotkey(BubbleHotkeyAction action) override {
    auto c = controller_.lock();
    return c && c->bubble()->actionBar().performHotkey(action);
  }

 private:
  std::weak_ptr<AppController> controller_;
  platform::Accessibility& accessibility_;
  platform::Workspace& workspace_;
};

}  // namespace

std::shared_ptr<BubbleHotkeyHost> makeBubbleHotkeyHost(std::weak_ptr<AppController> controller,
                                                       platform::Accessibility& accessibility,
                                                       platform::Workspace& workspace) {
  return std::make_shared<AppControllerHotkeyHost>(std::move(controller), accessibility, workspace);
}

}  // namespace rz
