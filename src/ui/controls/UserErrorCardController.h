#pragma once
// The floating error card: a non-activating panel at the bottom centre of a
// screen that tells the user a dictation went wrong (title, the message in a
// scrolling area, a close button). Its larger update form (icon, large title,
// message, one action button) is built the same way; nothing presents it yet.
// Only approved texts reach the card: any other message is replaced by the
// dictation fallback. The controller owns at most one card.
//
// Thread: main thread only, like the window system.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/views.h"
#include "ui/controls/BundleTemplateImageView.h"

namespace rz {

namespace platform {
class DisplaySettings;
class PanelRecorder;
}  // namespace platform

struct UserErrorCardLayout {
  // The card for a visible screen frame and a content height: at most 440
  // wide and 116 to 320 high (never higher than the screen allows), centred,
  // 12 points above the bottom of the visible frame.
  static platform::Rect frame(platform::Rect visibleFrame, double measuredTextHeight);
};

// The message, wrapped to the width of its area.
class CardMessageLabel final : public platform::View {
 public:
  static std::shared_ptr<CardMessageLabel> make(std::string text, double fontSize, bool centred);
  const std::string& text() const { return text_; }
  bool selectable = true;
  // The size the text takes when wrapped to `width`, rounded up.
  platform::Size cellSize(double width) const;
  void paint(platform::GraphicsContext& context) const override;

 private:
  CardMessageLabel(std::string text, double fontSize, bool centred);
  std::string text_;
  double fontSize_;
  bool centred_;
};

// The area the message scrolls in. The scroller overlays the text and shows
// only when the text is taller than the area.
class CardScrollArea final : public platform::View {
 public:
  static std::shared_ptr<CardScrollArea> make(platform::Rect frame);
  bool hasVerticalScroller = false;
  // The document point at the area's bottom left (0 at the document's bottom).
  platform::Point documentVisibleOrigin;
  void setDocumentView(std::shared_ptr<platform::View> document, double measuredHeight);
  const std::shared_ptr<platform::View>& documentView() const { return document_; }

 private:
  explicit CardScrollArea(platform::Rect frame) : View(frame, "messageArea") {}
  std::shared_ptr<platform::View> document_;
};

class UserErrorCardController {
 public:
  static constexpr const char* kDictationFallback = "Something went wrong with dictation. Please try again.";
  static constexpr const char* kUpdateMessage = "Click the button below.";
  static constexpr const char* kUpdateAction = "Restart to update";
  static constexpr const char* kUpdateIconResource = "RirerezuduNotificationTemplate@2x.png";

  // Panels are made with `panels` (so the desktop draws them) and the glass
  // follows `display`'s system version; both must outlive the controller.
  // `updateIcon` is the update form's icon, none when the bundle has none.
  UserErrorCardController(platform::PanelRecorder& panels, const platform::DisplaySettings& display,
                          std::optional<BundleImage> updateIcon);
  ~UserErrorCardController();
  UserErrorCardController(const UserErrorCardController&) = delete;
  UserErrorCardController& operator=(const UserErrorCardController&) = delete;

  // Called after the user closed the card.
  std::function<void()> onDismiss;
  // A presentation or a removal: whether the panel is visible and whether the
  // visible frame contains it.
  std::function<void(bool visible, bool contained)> onPresentation;
  // The card on screen, stored by its presenter.
  std::shared_ptr<platform::Window> panel;
  // The action button's handler.
  std::function<void()> onAction;

  // A new card for the screen's visible frame, not on screen and not stored.
  // The action title makes the update form.
  std::shared_ptr<platform::Window> makePanel(const std::string& message, platform::Rect visibleFrame,
                                              const std::string& titleText,
                                              const std::optional<std::string>& actionTitle);
  // Orders out, closes and forgets the card, then reports (false, true).
  void hide();
  // The close button: as hide, then onDismiss (also with no card).
  void dismiss();
  // The action button: onAction; the card stays.
  void performAction();

 private:
  platform::PanelRecorder& panels_;
  const platform::DisplaySettings& display_;
  const std::optional<BundleImage> updateIcon_;
};

}  // namespace rz
