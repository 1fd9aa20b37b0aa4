#include "ui/controls/UserErrorCardController.h"

#include "platform/main_loop.h"

namespace rz {

using platform::Rect;

std::shared_ptr<CardLabel> CardLabel::make(Rect frame, std::string identifier, std::string text) {
  return std::shared_ptr<CardLabel>(new CardLabel(frame, std::move(identifier), std::move(text)));
}

std::shared_ptr<CardButton> CardButton::make(Rect frame, std::string identifier, std::string title,
                                             std::function<void()> action) {
  return std::shared_ptr<CardButton>(
      new CardButton(frame, std::move(identifier), std::move(title), std::move(action)));
}

void CardButton::performClick() {
  if (!enabled || hidden || !action_) return;
  // The action may close and release the panel that holds this button: keep
  // the button and the action alive until the action returns.
  auto self = shared_from_this();
  auto action = action_;
  action();
}

UserErrorCardController::~UserErrorCardController() {
  if (panel) {
    panel->orderOut();
    panel->close();
  }
}

void UserErrorCardController::present(const std::string& message, const std::string& titleText) {
  RZ_ASSERT_MAIN_THREAD();
  const auto pointer = pointer_.location();
  std::optional<platform::Screen> screen;
  for (const auto& candidate : screens_.screens()) {
    if (candidate.frame.contains(pointer)) {
      screen = candidate;
      break;
    }
  }
  if (!screen) screen = screens_.mainScreen();
  if (!screen) return;

  hide();
  onAction = nullptr;
  auto shown = makePanel(message, screen->visibleFrame, titleText, std::nullopt);
  panel = shown;
  shown->orderFront();
  const bool visible = shown->isVisible();
  const bool contained = screen->visibleFrame.contains(shown->frame);
  if (onPresentation) onPresentation(visible, contained);
}

void UserErrorCardController::hide() {
  RZ_ASSERT_MAIN_THREAD();
  if (!panel) return;
  auto hidden = std::move(panel);
  panel = nullptr;
  hidden->orderOut();
  hidden->close();
  if (onPresentation) onPresentation(false, true);
}

std::shared_ptr<platform::Window> UserErrorCardController::makePanel(
    const std::string& message, Rect visibleFrame, const std::string& titleText,
    const std::optional<std::string>& actionTitle) {
  const auto size = kCardSize;
  const Rect frame{{visibleFrame.minX() + (visibleFrame.size.width - size.width) / 2,
                    visibleFrame.maxY() - kTopInset - size.height},
                   size};
  auto window = std::make_shared<platform::Window>(frame, "UserErrorCard");
  auto* content = window->contentView();

  constexpr double kPadding = 16;
  constexpr double kCloseSide = 20;
  const double textWidth = size.width - 2 * kPadding - kCloseSide - 8;
  content->addSubview(CardLabel::make({{kPadding, size.height - kPadding - 20}, {textWidth, 20}},
                                      "title", titleText));
  const double messageBottom = actionTitle ? kPadding + 36 : kPadding;
  content->addSubview(CardLabel::make(
      {{kPadding, messageBottom}, {textWidth, size.height - kPadding - 28 - messageBottom}},
      "message", message));
  if (actionTitle) {
    content->addSubview(CardButton::make({{kPadding, kPadding}, {120, 28}}, "action", *actionTitle,
                                         [this] {
                                           if (auto action = onAction) action();
                                         }));
  }
  std::weak_ptr<platform::Window> weakWindow = window;
  content->addSubview(CardButton::make(
      {{size.width - kPadding - kCloseSide, size.height - kPadding - kCloseSide},
       {kCloseSide, kCloseSide}},
      "close", "Close", [this, weakWindow] {
        auto closing = weakWindow.lock();
        if (!closing) return;
        closing->orderOut();
        if (panel == closing) panel = nullptr;
        if (onPresentation) onPresentation(false, true);
        if (auto dismiss = onDismiss) dismiss();
      }));
  return window;
}

}  // namespace rz
