#include "ui/controls/HoverTrackingButton.h"

namespace rz {

HoverTrackingButton::HoverTrackingButton(platform::Rect frame, std::string identifier)
    : platform::View(frame, std::move(identifier)) {}

std::shared_ptr<HoverTrackingButton> HoverTrackingButton::make(platform::Rect frame, std::string identifier) {
  return std::shared_ptr<HoverTrackingButton>(new HoverTrackingButton(frame, std::move(identifier)));
}

void HoverTrackingButton::mouseEntered() { setHovered(true); }
void HoverTrackingButton::mouseExited() { setHovered(false); }

void HoverTrackingButton::setHovered(bool hovered) {
  if (hovered_ == hovered) return;
  hovered_ = hovered;
  if (onHoverChange) onHoverChange(hovered);
}

void HoverTrackingButton::draw(platform::Rect) {}

}  // namespace rz
