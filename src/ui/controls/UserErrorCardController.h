#pragma once
// The floating error card: a non-activating panel near the top of the screen
// under the pointer, with a title, a message, an optional action button and a
// close control. At most one card shows at a time; presenting a new one
// replaces it.
//
// Thread safety: main thread only, like the window system.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/cursor.h"
#include "platform/views.h"

namespace rz {

// A text view of the card.
class CardLabel final : public platform::View {
 public:
  static std::shared_ptr<CardLabel> make(platform::Rect frame, std::string identifier,
                                         std::string text);
  const std::string& text() const { return text_; }

 private:
  CardLabel(platform::Rect frame, std::string identifier, std::string text)
      : View(frame, std::move(identifier)), text_(std::move(text)) {}
  std::string text_;
};

// A push button of the card.
class CardButton final : public platform::View {
 public:
  static std::shared_ptr<CardButton> make(platform::Rect frame, std::string identifier,
                                          std::string title, std::function<void()> action);
  const std::string& title() const { return title_; }
  // What a click does. The action may close the panel holding the button.
  void performClick();

 private:
  CardButton(platform::Rect frame, std::string identifier, std::string title,
             std::function<void()> action)
      : View(frame, std::move(identifier)), title_(std::move(title)), action_(std::move(action)) {}
  std::string title_;
  std::function<void()> action_;
};

class UserErrorCardController {
 public:
  static constexpr platform::Size kCardSize{380, 132};
  // Gap between the top of the visible frame and the card.
  static constexpr double kTopInset = 24;

  // The card finds its screen from the desktop's pointer and screens, which
  // must outlive it.
  UserErrorCardController(const platform::Pointer& pointer, const platform::Screens& screens)
      : pointer_(pointer), screens_(screens) {}
  ~UserErrorCardController();
  UserErrorCardController(const UserErrorCardController&) = delete;
  UserErrorCardController& operator=(const UserErrorCardController&) = delete;

  // The card panel that is showing, or nothing.
  std::shared_ptr<platform::Window> panel;
  // Run by the card's action button.
  std::function<void()> onAction;
  // Run after the user closed the card with its close control.
  std::function<void()> onDismiss;
  // Every presentation and every hiding: whether the panel is visible and
  // whether the screen's visible frame contains it.
  std::function<void(bool visible, bool contained)> onPresentation;

  // Shows `message` on the screen under the pointer (else the main screen;
  // with no screen nothing is shown), replacing any card that is showing.
  void present(const std::string& message, const std::string& titleText);
  // Orders out, closes and forgets the panel, then reports visible false and
  // contained true. Does nothing when no panel is showing.
  void hide();
  // Builds, without showing it, a card panel centred near the top of
  // `visibleFrame`; the action button exists only with an action title. Its
  // buttons call back into this controller, which must outlive the panel.
  std::shared_ptr<platform::Window> makePanel(const std::string& message,
                                              platform::Rect visibleFrame,
                                              const std::string& titleText,
                                              const std::optional<std::string>& actionTitle);

 private:
  const platform::Pointer& pointer_;
  const platform::Screens& screens_;
};

}  // namespace rz
