/*
 * Connects the menu bar item with the components its menu reports on and acts on. The item calls
 * back into this object, and each answer is read from the surroundings at the moment of the call,
 * so no copy here can go stale.
 */
#include "shell/StatusMenu.h"

#include "coordination/LastDictationRecovery.h"
#include "foundation/Diagnostics.h"
#include "platform/accessibility.h"
#include "platform/application.h"
#include "platform/main_loop.h"
#include "ui/controls/UserNoticeController.h"

namespace rz {

StatusMenu::StatusMenu(Surroundings surroundings) : surroundings_(surroundings) {}

void StatusMenu::configure() {
  // Stored before it is configured, so a call back into this object during the set-up already
  // finds the item.
  item_ = StandaloneMenuBarItem::make(surroundings_.statusBar, *this);
  item_->configureMenuBar();
}

void StatusMenu::noticeChanged() {
  if (item_) item_->updateToolTip(surroundings_.notices.latestMessage());
}

void StatusMenu::showRecording(bool recording) {
  // An item can lack its status item, so both are checked before the icon is touched.
  if (!item_ || !item_->statusItem()) return;
  std::optional<platform::Image> image;
  if (recording) {
    image = platform::Image{"waveform.circle.fill", {}, 18, 18, true};
  } else {
    image = StandaloneMenuBarItem::productMenuBarIcon();
  }
  item_->statusItem()->setImage(std::move(image));
}

BetaServiceConnectionStatus StatusMenu::accountStatus() { return BetaServiceStatusCache::shared().status(); }

bool StatusMenu::isAccessibilityTrusted() { return surroundings_.accessibility.isProcessTrustedWithOptions(false); }

std::optional<std::string> StatusMenu::latestNotice() { return surroundings_.notices.latestMessage(); }

bool StatusMenu::hasRecoverableTranscript() { return surroundings_.lastDictation.recoverableTranscript().has_value(); }

void StatusMenu::quit() {
  RZ_ASSERT_MAIN_THREAD();
  platform::Application::shared().terminate();
}

void StatusMenu::copyRecoveredTranscript() {
  RZ_ASSERT_MAIN_THREAD();
  surroundings_.lastDictation.copyRecoverableTranscript(surroundings_.pasteboard);
}

}  // namespace rz
