/*
 * Turns pointer events into hover callbacks that fire on a change only, passes a press to the
 * action when the guards allow it, and paints a glyph or a title in the middle of the control. The
 * private `hovered_` decides whether the callbacks fire; the public `isPointerInside` follows it
 * but can also be written from outside. Painting runs from paint, which takes its tint from
 * drawingColor, to drawControlSymbol, which keeps no state and scales the glyph to the box it is
 * given.
 */
#include "ui/controls/HoverTrackingButton.h"

#include <algorithm>
#include <cmath>

#include "platform/controls.h"
#include "platform/text_layout.h"

namespace rz {

using platform::Color;
using platform::Path;
using platform::Point;
using platform::Rect;

HoverTrackingButton::HoverTrackingButton(platform::Rect frame, std::string identifier)
    : platform::View(frame, std::move(identifier)) {}

std::shared_ptr<HoverTrackingButton> HoverTrackingButton::make(platform::Rect frame, std::string identifier) {
  return std::shared_ptr<HoverTrackingButton>(new HoverTrackingButton(frame, std::move(identifier)));
}

void HoverTrackingButton::mouseEntered() { setHovered(true); }
void HoverTrackingButton::mouseExited() { setHovered(false); }

void HoverTrackingButton::mouseMoved(platform::Point location) {
  if (onHoverPointerMove) onHoverPointerMove(location);
}

// Both flags are written before the callbacks run, so a callback that reads them sees the new
// state. A repeated entry or exit returns early and leaves an `isPointerInside` set from outside
// as it is.
void HoverTrackingButton::setHovered(bool hovered) {
  if (hovered_ == hovered) return;
  hovered_ = hovered;
  isPointerInside = hovered;
  if (onHoverHighlightChange) onHoverHighlightChange(hovered);
  if (onHoverChange) onHoverChange(hovered);
}

// Answers whether the action ran. takePress ignores the answer, so a press on a disabled button is
// swallowed, not passed on.
bool HoverTrackingButton::performClick(const platform::EventFlags& modifiers) {
  if (!enabled || suppressesMotionInteraction || isHiddenOrHasHiddenAncestor() || !action) return false;
  action(modifiers);
  return true;
}

void HoverTrackingButton::draw(platform::Rect) {}

platform::Color HoverTrackingButton::drawingColor() const {
  // The label colour stays when there is no tint and also when the tint's name is none of the four
  // below.
  Color color = platform::labelColor(effectiveAppearance());
  if (contentTintColor == std::string("systemRed")) color = Color::rgb255(255, 59, 48);
  if (contentTintColor == std::string("systemGreen")) color = Color::rgb255(52, 199, 89);
  if (contentTintColor == std::string("white")) color = Color::white();
  if (contentTintColor == std::string("black")) color = Color::black();
  // The fade multiplies the alpha, so an already translucent colour gets fainter still: 0.8
  // becomes 0.28.
  if (!enabled) color = color.withAlpha(color.alpha * 0.35);
  return color;
}

void HoverTrackingButton::paint(platform::GraphicsContext& context) const {
  const Rect b = bounds();
  const Color color = drawingColor();
  // A symbol wins over a title; with both empty nothing is drawn.
  if (!symbolName.empty()) {
    const double side = symbolPointSize;
    drawControlSymbol(context, symbolName, {{b.center().x - side / 2, b.center().y - side / 2}, {side, side}},
                      color);
  } else if (!title.empty()) {
    const auto metrics = platform::measureText(title, titleFont);
    context.drawText(title, titleFont, color,
                     {b.center().x - metrics.width / 2, b.center().y - metrics.height / 2});
  }
}

void drawControlSymbol(platform::GraphicsContext& context, const std::string& name, Rect box, Color color) {
  const double s = std::min(box.size.width, box.size.height);
  const Point c = box.center();
  // Offsets are fractions of the shorter side, measured from the centre with y growing upward. In
  // a 20-point box at(-0.35, -0.35) lies 7 points left of and 7 below the centre.
  auto at = [&](double dx, double dy) { return Point{c.x + dx * s, c.y + dy * s}; };
  context.saveState();
  context.setStrokeColor(color);
  context.setFillColor(color);
  // A 20-point glyph gets a 2.4-point line; below 12.5 points the floor of 1.5 takes over.
  context.setLineWidth(std::max(1.5, s * 0.12));
  context.setLineCap(platform::LineCap::round);
  context.setLineJoin(platform::LineJoin::round);
  if (name == "xmark") {
    context.strokePath(Path::line(at(-0.35, -0.35), at(0.35, 0.35)));
    context.strokePath(Path::line(at(-0.35, 0.35), at(0.35, -0.35)));
  } else if (name == "checkmark") {
    Path p;
    p.moveTo(at(-0.4, 0));
    p.lineTo(at(-0.12, -0.3));
    p.lineTo(at(0.42, 0.35));
    context.strokePath(p);
  } else if (name == "ellipsis") {
    for (double dx : {-0.35, 0.0, 0.35}) {
      const Point d = at(dx, 0);
      context.fillPath(Path::oval({{d.x - s * 0.08, d.y - s * 0.08}, {s * 0.16, s * 0.16}}));
    }
  } else if (name == "mic.fill") {
    context.fillPath(Path::roundedRect({at(-0.17, -0.1), {s * 0.34, s * 0.6}}, s * 0.17));
    Path cup;
    // From pi to two pi the arc runs through the bottom, which gives the open cup under the
    // capsule.
    cup.arc(at(0, 0.05), s * 0.3, M_PI, 2 * M_PI, false);
    context.strokePath(cup);
    context.strokePath(Path::line(at(0, -0.25), at(0, -0.45)));
  } else if (name == "delete.backward") {
    Path p;
    p.moveTo(at(-0.48, 0));
    p.lineTo(at(-0.18, 0.32));
    p.lineTo(at(0.45, 0.32));
    p.lineTo(at(0.45, -0.32));
    p.lineTo(at(-0.18, -0.32));
    p.close();
    context.strokePath(p);
    context.setLineWidth(std::max(1.0, s * 0.09));
    context.strokePath(Path::line(at(0.0, -0.13), at(0.24, 0.13)));
    context.strokePath(Path::line(at(0.0, 0.13), at(0.24, -0.13)));
  } else if (name == "arrow.uturn.backward" || name == "arrow.uturn.forward") {
    // `dir` mirrors every x offset. The arc's direction flag has to flip with it, or the bend
    // would bulge towards the arrow head instead of away from it.
    const double dir = name == "arrow.uturn.backward" ? 1 : -1;
    Path p;
    p.moveTo(at(-0.35 * dir, 0.2));
    p.lineTo(at(0.1 * dir, 0.2));
    p.arc(at(0.1 * dir, -0.05), s * 0.25, M_PI / 2, -M_PI / 2, dir > 0);
    p.lineTo(at(-0.2 * dir, -0.3));
    context.strokePath(p);
    Path head;
    head.moveTo(at(-0.18 * dir, 0.37));
    head.lineTo(at(-0.37 * dir, 0.2));
    head.lineTo(at(-0.18 * dir, 0.03));
    context.strokePath(head);
  } else if (name == "chevron.left" || name == "chevron.right") {
    const double dir = name == "chevron.left" ? 1 : -1;
    Path p;
    p.moveTo(at(0.15 * dir, 0.35));
    p.lineTo(at(-0.15 * dir, 0));
    p.lineTo(at(0.15 * dir, -0.35));
    context.strokePath(p);
  } else if (name == "paperplane.fill") {
    Path p;
    p.moveTo(at(-0.45, 0.05));
    p.lineTo(at(0.45, 0.4));
    p.lineTo(at(0.1, -0.45));
    p.lineTo(at(-0.05, -0.05));
    p.close();
    context.fillPath(p);
  } else if (name == "hand.thumbsdown") {
    context.strokePath(Path::roundedRect({at(-0.2, -0.1), {s * 0.45, s * 0.5}}, s * 0.1));
    context.strokePath(Path::line(at(-0.05, -0.1), at(0.05, -0.45)));
  } else {
    context.fillPath(Path::oval({at(-0.35, -0.35), {s * 0.7, s * 0.7}}));
  }
  context.restoreState();
}

}  // namespace rz
