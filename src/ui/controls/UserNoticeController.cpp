/*
 * Keeps the latest approved notice and presents failures to the user, either on the floating card
 * or in a modal alert. Both ways record the message first, so onChange listeners hear of it before
 * anything is shown. Closing the card leads back through its onDismiss to clear, which forgets the
 * notice.
 */
#include "ui/controls/UserNoticeController.h"

#include "foundation/Diagnostics.h"
#include "foundation/UserFacingFailure.h"
#include "platform/alerts.h"
#include "platform/bundle.h"
#include "platform/cursor.h"
#include "platform/main_loop.h"
#include "ui/controls/UserErrorCardController.h"

namespace rz {

UserNoticeController::UserNoticeController(const platform::Pointer& pointer, const platform::Screens& screens,
                                           platform::PanelRecorder& panels, const platform::DisplaySettings& display)
    : pointer_(pointer), screens_(screens), panels_(panels), display_(display) {}
// Defined here because the header only declares the card controller, and unique_ptr needs the
// complete type to delete it.
UserNoticeController::~UserNoticeController() = default;

void UserNoticeController::record(const std::string& text) {
  RZ_ASSERT_MAIN_THREAD();
  latestMessage_ = UserFacingFailure::approved(text, UserFacingFailure::general);
  if (auto changed = onChange) changed();
}

void UserNoticeController::presentDictationError(const std::string& text) {
  RZ_ASSERT_MAIN_THREAD();
  // Approved before record is called, because record would replace an unknown text with the
  // general fallback instead of the dictation one.
  auto message = UserFacingFailure::approved(text, UserFacingFailure::dictation);
  record(message);

  const auto pointer = pointer_.location();
  std::optional<platform::Screen> screen;
  for (const auto& candidate : screens_.screens()) {
    if (candidate.frame.contains(pointer)) {
      screen = candidate;
      break;
    }
  }
  if (!screen) screen = screens_.mainScreen();
  // With no screen at all the notice stays recorded, but no card appears.
  if (!screen) return;

  auto& card = dictationErrorCard();
  // The old card has to go before `panel` is overwritten, since hide closes only the window stored
  // there.
  card.hide();
  card.onAction = nullptr;
  auto shown = card.makePanel(message, screen->visibleFrame, kDictationErrorTitle, std::nullopt);
  // makePanel does not store the card; without this line the close button and clear would find
  // nothing to hide.
  card.panel = shown;
  shown->orderFrontRegardless();
  if (auto presented = card.onPresentation) {
    presented(shown->isVisible(), screen->visibleFrame.contains(shown->frame));
  }
}

void UserNoticeController::presentError(const std::string& title, const std::string& message) {
  RZ_ASSERT_MAIN_THREAD();
  auto approved = UserFacingFailure::approved(message, UserFacingFailure::general);
  record(approved);
  platform::activateIgnoringOtherApps();
  platform::runModalAlert(platform::AlertStyle::warning, title, approved, {"OK"});
}

void UserNoticeController::clear() {
  RZ_ASSERT_MAIN_THREAD();
  // Runs even without a notice. When the close button led here, the card is already hidden and
  // this does nothing.
  if (dictationErrorCard_) dictationErrorCard_->hide();
  if (!latestMessage_) return;
  latestMessage_.reset();
  if (auto changed = onChange) changed();
}

UserErrorCardController& UserNoticeController::dictationErrorCard() {
  if (!dictationErrorCard_) {
    dictationErrorCard_ = std::make_unique<UserErrorCardController>(
        panels_, display_,
        loadBundleTemplateImage(platform::Bundle::main(), UserErrorCardController::kUpdateIconResource, {56, 56}));
    // The card lives and dies with this controller, so its callbacks may
    // refer to it directly.
    dictationErrorCard_->onDismiss = [this] { clear(); };
    dictationErrorCard_->onPresentation = [](bool visible, bool contained) {
      Diagnostics::shared().record(std::string("[DictationErrorCard] visible=") +
                                       (visible ? "true" : "false") +
                                       " contained=" + (contained ? "true" : "false") +
                                       " modal=false",
                                   DiagnosticLevel::notice, {});
    };
  }
  return *dictationErrorCard_;
}

}  // namespace rz
