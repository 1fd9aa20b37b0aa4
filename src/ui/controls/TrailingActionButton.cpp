/*
 * Draws a button's title with an optional glyph attached to it and an optional glyph image after
 * it. An outline starts on its design grid in gridPath(), is scaled to points by
 * actionGlyphPath(), flipped into the view's y-up coordinates by placed() and stroked by
 * drawGlyph(). paint() measures the title, settles the horizontal positions, through the cell when
 * its trailing layout is on, and then draws each part in one colour.
 */
#include "ui/controls/TrailingActionButton.h"

#include <cmath>
#include <numbers>

#include "platform/text_layout.h"

namespace rz {

using platform::Path;
using platform::Point;
using platform::Rect;

namespace {

// The return-key glyph is drawn on a 20-point grid, the titled actions' on a
// 24-unit one.
constexpr double kReturnKeyGrid = 20;
constexpr double kActionGrid = 24;
constexpr double kAttachmentSide = 20;

double gridOf(ActionGlyph glyph) { return glyph == ActionGlyph::returnKey ? kReturnKeyGrid : kActionGrid; }

// Starts a new subpath at the first point, so several calls on one path give strokes that are not
// joined.
void polyline(Path& path, std::initializer_list<Point> points) {
  bool first = true;
  for (const Point p : points) {
    first ? path.moveTo(p) : path.lineTo(p);
    first = false;
  }
}

// The outline on the glyph's own grid.
Path gridPath(ActionGlyph glyph) {
  Path p;
  switch (glyph) {
    // An arrowhead with its tip at (3.33, 12.5), then a stem that comes down on the right, rounds
    // a corner of radius 3.33 and runs back to that tip. The curve's handles are about 0.5523 of
    // the radius, the usual cubic fit to a quarter circle.
    case ActionGlyph::returnKey:
      polyline(p, {{7.5, 8.333333}, {3.333333, 12.5}, {7.5, 16.666667}});
      polyline(p, {{16.666667, 3.333333}, {16.666667, 9.166667}});
      p.curveTo({16.666667, 11.007616}, {15.174282, 12.5}, {13.333333, 12.5});
      p.lineTo({3.333333, 12.5});
      break;
    case ActionGlyph::search:
      // This is the arc's own starting point, centre 10 plus radius 7 at angle 0, so no stray line
      // leads into the circle.
      p.moveTo({17, 10});
      p.arc({10, 10}, 7, 0, 2 * std::numbers::pi);
      p.close();
      // The handle begins about 7.07 from the centre, right at the ring of radius 7.
      polyline(p, {{15, 15}, {21, 21}});
      break;
    case ActionGlyph::post:
      polyline(p, {{12, 19}, {12, 5}});
      // The grid is y-down, so the tip at y = 5 is the top of the arrow.
      polyline(p, {{5, 12}, {12, 5}, {19, 12}});
      break;
    case ActionGlyph::reply:
      polyline(p, {{9, 14}, {4, 9}, {9, 4}});
      polyline(p, {{20, 20}, {20, 13}});
      p.curveTo({20, 10.79}, {18.21, 9}, {16, 9});
      p.lineTo({4, 9});
      break;
    case ActionGlyph::comment:
      // Runs round the bubble from the lower left and back, then out to the tail's tip at (2, 22);
      // closing the path draws the tail's other side.
      p.moveTo({7.9, 20});
      p.curveTo({14, 23.2}, {21, 18.2}, {21, 12});
      p.curveTo({21, 7.03}, {16.97, 3}, {12, 3});
      p.curveTo({7.03, 3}, {3, 7.03}, {3, 12});
      p.curveTo({3, 13.5}, {3.35, 14.9}, {4, 16.1});
      p.lineTo({2, 22});
      p.close();
      break;
    case ActionGlyph::addAndReturn:
      polyline(p, {{5, 12}, {19, 12}});
      polyline(p, {{12, 5}, {19, 12}, {12, 19}});
      break;
  }
  return p;
}

// `path` (y-down, in points from the image's top-left) placed in `box`, a
// rectangle of the view's y-up coordinates.
Path placed(const Path& path, Rect box) {
  // For a box at y = 10 with height 20, path y = 0 lands at 30, the top edge, and y = 20 at 10,
  // the bottom.
  auto map = [&](Point p) { return Point{box.origin.x + p.x, box.origin.y + box.size.height - p.y}; };
  using K = Path::Element::Kind;
  Path out;
  for (const auto& e : path.elements()) {
    switch (e.kind) {
      case K::move: out.moveTo(map(e.point)); break;
      case K::line: out.lineTo(map(e.point)); break;
      case K::curve: out.curveTo(map(e.control1), map(e.control2), map(e.point)); break;
      // Flipping the axis turns the arc's direction.
      case K::arc: out.arc(map(e.center), e.radius, -e.startAngle, -e.endAngle, !e.clockwise); break;
      case K::close: out.close(); break;
    }
  }
  return out;
}

// The box has to be square, as its width alone sets the glyph's scale and line width. Saving and
// restoring the state keeps the stroke settings from reaching later drawing.
void drawGlyph(platform::GraphicsContext& context, ActionGlyph glyph, Rect box, platform::Color color) {
  context.saveState();
  context.setStrokeColor(color);
  context.setLineWidth(actionGlyphLineWidth(glyph, box.size.width));
  context.setLineCap(platform::LineCap::round);
  context.setLineJoin(platform::LineJoin::round);
  context.strokePath(placed(actionGlyphPath(glyph, box.size.width), box));
  context.restoreState();
}

}  // namespace

Path actionGlyphPath(ActionGlyph glyph, double side) {
  // At side 20 a titled action's glyph is scaled by 20 / 24, so grid point 12 lands at 10. One
  // factor for both axes keeps arcs circular and their angles unchanged.
  const double scale = side / gridOf(glyph);
  Path out;
  using K = Path::Element::Kind;
  const Path grid = gridPath(glyph);
  for (auto e : grid.elements()) {
    e.point = {e.point.x * scale, e.point.y * scale};
    e.control1 = {e.control1.x * scale, e.control1.y * scale};
    e.control2 = {e.control2.x * scale, e.control2.y * scale};
    e.center = {e.center.x * scale, e.center.y * scale};
    e.radius *= scale;
    switch (e.kind) {
      case K::move: out.moveTo(e.point); break;
      case K::line: out.lineTo(e.point); break;
      case K::curve: out.curveTo(e.control1, e.control2, e.point); break;
      case K::arc: out.arc(e.center, e.radius, e.startAngle, e.endAngle, e.clockwise); break;
      case K::close: out.close(); break;
    }
  }
  return out;
}

// Both branches come to a twelfth of the side, so glyphs of either grid have equal strokes at
// equal size: about 1.67 at 20 points.
double actionGlyphLineWidth(ActionGlyph glyph, double side) {
  if (glyph == ActionGlyph::returnKey) return 1.6666666666666667 * side / kReturnKeyGrid;
  return 2 * side / kActionGrid;
}

// Centres title, gap and image as one group. With the centre at 100, a title of 49.2 rounded up to
// 50, a gap of 12 and an image of 16, the group is 78 wide: the title starts at 61 and the image
// at 123.
TrailingActionButtonCell::Placement TrailingActionButtonCell::place(Rect bounds, double titleWidth,
                                                                    double imageWidth) const {
  const double title = std::ceil(titleWidth);
  const double gap = 12 * layoutScale;
  const double start = bounds.center().x - (title + gap + imageWidth) / 2;
  return {start, start + title + gap};
}

// The button is owned by a shared pointer from the start, which shared_from_this() in
// ToolbarGlassMotion::disableControls() relies on.
std::shared_ptr<TrailingActionButton> TrailingActionButton::make(Rect frame, std::string identifier) {
  return std::shared_ptr<TrailingActionButton>(new TrailingActionButton(frame, std::move(identifier)));
}

void TrailingActionButton::paint(platform::GraphicsContext& context) const {
  // A symbol, or a button with no title, attachment or image, is left to the base class.
  if (!symbolName.empty() || (title.empty() && !titleAttachment && !image)) {
    HoverTrackingButton::paint(context);
    return;
  }
  const Rect b = bounds();
  const platform::Color color = drawingColor();
  const auto metrics = platform::measureText(title, titleFont);
  const double titleWidth = metrics.width + (titleAttachment ? kAttachmentSide : 0);
  const double imageWidth = image ? image->side : 0;
  // Without the trailing layout the image follows the title directly, with no gap and no rounding.
  double titleX = b.center().x - (titleWidth + imageWidth) / 2;
  double imageX = titleX + titleWidth;
  double lift = 0;
  if (cell.usesTrailingActionLayout) {
    const auto placement = cell.place(b, titleWidth, imageWidth);
    titleX = placement.titleX;
    imageX = placement.imageX;
    // Positive values raise the image, as y grows upwards here; the title stays where it is.
    lift = cell.iconOpticalLift;
  }
  const double lineBottom = b.center().y - metrics.height / 2;
  if (!title.empty()) context.drawText(title, titleFont, color, {titleX, lineBottom});
  if (titleAttachment) {
    // Centred on the font's glyph box above the baseline, then raised by the
    // attachment's 1-point baseline offset.
    const double baseline = lineBottom + metrics.descender;
    // The descender counts as a positive distance below the baseline. With the line's bottom at
    // 14, ascender 12 and descender 4, the baseline is 18, the glyph box's centre 22 and the
    // attachment's bottom 22 - 10 + 1 = 13.
    const double bottom = baseline + (metrics.ascender - metrics.descender) / 2 - kAttachmentSide / 2 + 1;
    drawGlyph(context, *titleAttachment, {{titleX + metrics.width, bottom}, {kAttachmentSide, kAttachmentSide}},
              color);
  }
  if (image) {
    drawGlyph(context, image->glyph, {{imageX, b.center().y - image->side / 2 + lift}, {image->side, image->side}},
              color);
  }
}

}  // namespace rz
