#pragma once
// The control bubble's hover-tracking button: a system button on the
// simulated view layer that reports the pointer entering and leaving it.
//
// Thread safety: main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/views.h"

namespace rz {

class HoverTrackingButton : public platform::View {
 public:
  static std::shared_ptr<HoverTrackingButton> make(platform::Rect frame, std::string identifier = {});

  // Called with true when the pointer enters the button, false when it
  // leaves; only on a change.
  std::function<void(bool)> onHoverChange;
  // The content tint colour's name; none draws with the label colour.
  std::optional<std::string> contentTintColor;

  bool isHovered() const { return hovered_; }
  // Pointer events of the button's tracking area.
  void mouseEntered();
  void mouseExited();

  // Draws the button's content into its bounds; a plain button draws
  // nothing of its own.
  virtual void draw(platform::Rect dirtyRect);

 protected:
  HoverTrackingButton(platform::Rect frame, std::string identifier);

 private:
  void setHovered(bool hovered);
  bool hovered_ = false;
};

}  // namespace rz
