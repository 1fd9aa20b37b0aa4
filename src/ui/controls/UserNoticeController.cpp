#include "ui/controls/UserNoticeController.h"

#include "foundation/Diagnostics.h"
#include "foundation/UserFacingFailure.h"
#include "platform/alerts.h"
#include "platform/main_loop.h"
#include "ui/controls/UserErrorCardController.h"

namespace rz {

UserNoticeController::UserNoticeController(const platform::Pointer& pointer, const platform::Screens& screens)
    : pointer_(pointer), screens_(screens) {}
UserNoticeController::~UserNoticeController() = default;

void UserNoticeController::record(const std::string& text) {
  RZ_ASSERT_MAIN_THREAD();
  latestMessage_ = UserFacingFailure::approved(text, UserFacingFailure::general);
  if (auto changed = onChange) changed();
}

void UserNoticeController::presentDictationError(const std::string& text) {
  RZ_ASSERT_MAIN_THREAD();
  auto message = UserFacingFailure::approved(text, UserFacingFailure::dictation);
  record(message);
  dictationErrorCard().present(message, kDictationErrorTitle);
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
  if (dictationErrorCard_) dictationErrorCard_->hide();
  if (!latestMessage_) return;
  latestMessage_.reset();
  if (auto changed = onChange) changed();
}

UserErrorCardController& UserNoticeController::dictationErrorCard() {
  if (!dictationErrorCard_) {
    dictationErrorCard_ = std::make_unique<UserErrorCardController>(pointer_, screens_);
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
