/*
 * Keeps a desktop's panels in window order, builds paths, records drawing calls, and draws a view
 * tree into a graphics context. The recording context keeps a current state that setters change
 * silently; each drawing call copies that state into an operation and appends it to one list.
 * drawView walks a view and its subviews recursively, bracketing each view with save and restore
 * so that its coordinates, clip and shadow do not leak into its siblings.
 */
#include "platform/drawing.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace rz::platform {

// ---------------------------------------------------------------------------
// Panels

PanelRecorder::~PanelRecorder() {
  // Callers share ownership of panels and may keep one longer than the recorder, so the back
  // pointer is cleared here rather than left dangling.
  for (const auto& panel : panels_) panel->recorder_ = nullptr;
}

std::shared_ptr<Window> PanelRecorder::makePanel(PanelSettings settings, std::string identifier) {
  auto panel = std::make_shared<Window>(settings, std::move(identifier));
  panel->recorder_ = this;
  panels_.push_back(panel);
  return panel;
}

void PanelRecorder::noteChange() {
  // Counted before the observer is called, so an observer that reads the generation sees the new
  // value.
  ++generation_;
  if (observer_) observer_();
}

void PanelRecorder::noteOrderedFront(Window* window) {
  // Taking the window out first keeps it in the list at most once; ordering it in again moves it
  // to the newest place.
  order_.erase(std::remove(order_.begin(), order_.end(), window), order_.end());
  order_.push_back(window);
}

void PanelRecorder::forget(Window* window) {
  // Drops the window from the ordering alone; panels_ still owns it.
  order_.erase(std::remove(order_.begin(), order_.end(), window), order_.end());
}

std::vector<Window*> PanelRecorder::visiblePanelsBackToFront() const {
  std::vector<Window*> visible;
  for (Window* window : order_) {
    if (window->isVisible()) visible.push_back(window);
  }
  // The sort must be stable to keep the ordering within a level: A at level 3, B at level 0 and C
  // at level 3, ordered in that sequence, come out as B, A, C.
  std::stable_sort(visible.begin(), visible.end(),
                   [](const Window* a, const Window* b) { return a->level() < b->level(); });
  return visible;
}

// ---------------------------------------------------------------------------
// Paths

Path Path::rect(Rect r) { return roundedRect(r, 0); }

Path Path::roundedRect(Rect r, double radius) {
  Path path;
  const double w = r.size.width, h = r.size.height;
  // Written as negated comparisons so that a NaN size, like a zero or negative one, also gives an
  // empty path.
  if (!(w > 0) || !(h > 0)) return path;
  // A 100 by 40 rectangle with radius 50 gets 20, half its shorter side. A radius that is not
  // finite, infinity included, counts as 0 and gives square corners.
  const double rr = std::clamp(std::isfinite(radius) ? radius : 0.0, 0.0, std::min(w, h) / 2);
  constexpr double pi = std::numbers::pi;
  if (rr <= 0) {
    path.moveTo(r.origin);
    path.lineTo({r.maxX(), r.minY()});
    path.lineTo({r.maxX(), r.maxY()});
    path.lineTo({r.minX(), r.maxY()});
    path.close();
    return path;
  }
  path.moveTo({r.minX() + rr, r.minY()});
  // With y growing upward, the corners run counterclockwise from the bottom right. Each arc is
  // joined to the current point by a line, which supplies the straight edges between corners.
  path.arc({r.maxX() - rr, r.minY() + rr}, rr, -pi / 2, 0);
  path.arc({r.maxX() - rr, r.maxY() - rr}, rr, 0, pi / 2);
  path.arc({r.minX() + rr, r.maxY() - rr}, rr, pi / 2, pi);
  path.arc({r.minX() + rr, r.minY() + rr}, rr, pi, 3 * pi / 2);
  path.close();
  return path;
}

Path Path::oval(Rect r) {
  Path path;
  if (!(r.size.width > 0) || !(r.size.height > 0)) return path;
  // An ellipse as four cubic quarters.
  constexpr double k = 0.5522847498307936;
  const double cx = r.center().x, cy = r.center().y, rx = r.size.width / 2, ry = r.size.height / 2;
  // Starts at the rightmost point and goes counterclockwise. Each control point sits k times a
  // half-axis from its end of the quarter, along the tangent there: for a height of 20, the first
  // is about 5.52 above the start.
  path.moveTo({cx + rx, cy});
  path.curveTo({cx + rx, cy + k * ry}, {cx + k * rx, cy + ry}, {cx, cy + ry});
  path.curveTo({cx - k * rx, cy + ry}, {cx - rx, cy + k * ry}, {cx - rx, cy});
  path.curveTo({cx - rx, cy - k * ry}, {cx - k * rx, cy - ry}, {cx, cy - ry});
  path.curveTo({cx + k * rx, cy - ry}, {cx + rx, cy - k * ry}, {cx + rx, cy});
  path.close();
  return path;
}

Path Path::line(Point from, Point to) {
  Path path;
  path.moveTo(from);
  path.lineTo(to);
  return path;
}

// ---------------------------------------------------------------------------
// Recording context

DrawingOperation RecordingGraphicsContext::operation(DrawingOperation::Kind kind) const {
  // The colour is left for the caller to fill in, since strokes, fills and text take it from
  // different places.
  DrawingOperation op;
  op.kind = kind;
  op.lineWidth = state_.lineWidth;
  op.cap = state_.cap;
  op.join = state_.join;
  op.globalAlpha = state_.alpha;
  op.shadow = state_.shadow;
  return op;
}

void RecordingGraphicsContext::clear(Rect rect) {
  auto op = operation(DrawingOperation::Kind::clear);
  op.rect = rect;
  operations_.push_back(op);
}

void RecordingGraphicsContext::saveState() {
  saved_.push_back(state_);
  operations_.push_back(operation(DrawingOperation::Kind::saveState));
}

void RecordingGraphicsContext::restoreState() {
  // A restore without a matching save leaves the state as it is, but the call is still recorded.
  if (!saved_.empty()) {
    state_ = saved_.back();
    saved_.pop_back();
  }
  operations_.push_back(operation(DrawingOperation::Kind::restoreState));
}

void RecordingGraphicsContext::translate(double dx, double dy) {
  auto op = operation(DrawingOperation::Kind::translate);
  // The offset is recorded, not applied: later operations keep the coordinates they were given, so
  // a reader must replay translations and scales to place them.
  op.start = {dx, dy};
  operations_.push_back(op);
}

void RecordingGraphicsContext::scale(double sx, double sy) {
  auto op = operation(DrawingOperation::Kind::scale);
  op.start = {sx, sy};
  operations_.push_back(op);
}

void RecordingGraphicsContext::strokeArc(Point center, double radius, double startAngle, double endAngle,
                                         bool clockwise) {
  auto op = operation(DrawingOperation::Kind::strokeArc);
  op.center = center;
  op.radius = radius;
  op.startAngle = startAngle;
  op.endAngle = endAngle;
  op.clockwise = clockwise;
  op.color = state_.stroke;
  operations_.push_back(op);
}

void RecordingGraphicsContext::strokePath(const Path& path) {
  auto op = operation(DrawingOperation::Kind::strokePath);
  op.path = path;
  op.color = state_.stroke;
  operations_.push_back(std::move(op));
}

void RecordingGraphicsContext::fillPath(const Path& path) {
  auto op = operation(DrawingOperation::Kind::fillPath);
  op.path = path;
  op.color = state_.fill;
  operations_.push_back(std::move(op));
}

void RecordingGraphicsContext::clipToPath(const Path& path) {
  auto op = operation(DrawingOperation::Kind::clipPath);
  op.path = path;
  operations_.push_back(std::move(op));
}

void RecordingGraphicsContext::fillLinearGradient(const std::vector<GradientStop>& stops, Point start, Point end) {
  auto op = operation(DrawingOperation::Kind::fillGradient);
  op.stops = stops;
  op.start = start;
  op.end = end;
  operations_.push_back(std::move(op));
}

void RecordingGraphicsContext::drawText(const std::string& text, const Font& font, Color color, Point origin) {
  auto op = operation(DrawingOperation::Kind::text);
  op.text = text;
  op.font = font;
  op.color = color;
  op.origin = origin;
  operations_.push_back(std::move(op));
}

void RecordingGraphicsContext::beginTransparencyLayer(double alpha) {
  auto op = operation(DrawingOperation::Kind::beginLayer);
  // Kept apart from the global alpha, which applies to single operations while this one applies to
  // the whole layer.
  op.layerAlpha = alpha;
  operations_.push_back(op);
}

void RecordingGraphicsContext::endTransparencyLayer() {
  operations_.push_back(operation(DrawingOperation::Kind::endLayer));
}

std::vector<DrawingOperation> RecordingGraphicsContext::of(DrawingOperation::Kind kind) const {
  std::vector<DrawingOperation> out;
  for (const auto& op : operations_) {
    if (op.kind == kind) out.push_back(op);
  }
  return out;
}

std::vector<DrawingOperation> RecordingGraphicsContext::arcs() const { return of(DrawingOperation::Kind::strokeArc); }

}  // namespace rz::platform

namespace rz::platform {

void drawView(GraphicsContext& context, const View& view) {
  if (view.hidden || !(view.alpha > 0)) return;
  context.saveState();
  context.translate(view.frame.origin.x, view.frame.origin.y);
  const Rect bounds = view.bounds();
  const double scale = view.presentationScale();
  // Scales about the middle of the bounds: at 0.9, bounds running from 0 to 100 cover 5 to 95,
  // with the centre staying at 50.
  if (scale != 1 && std::isfinite(scale)) {
    const Point c = bounds.center();
    context.translate(c.x, c.y);
    context.scale(scale, scale);
    context.translate(-c.x, -c.y);
  }
  const bool layered = view.alpha < 1;
  // Fading the view as one layer keeps overlapping parts from showing through each other, as they
  // would if each were faded alone.
  if (layered) context.beginTransparencyLayer(view.alpha);
  const Path shape = Path::roundedRect(bounds, view.cornerRadius);
  if (view.shadow.opacity > 0 && view.backgroundColor && view.backgroundColor->alpha > 0) {
    // The shadow is cast before the mask is set, because clipping to the shape would cut off the
    // part that falls outside it. The inner restore then removes the shadow, so the view's content
    // does not cast one too.
    context.saveState();
    context.setShadow(ShadowStyle{view.shadow.offset, view.shadow.radius,
                                  view.shadow.color.withAlpha(view.shadow.color.alpha * view.shadow.opacity)});
    context.setFillColor(*view.backgroundColor);
    context.fillPath(shape);
    context.restoreState();
  }
  context.saveState();
  if (view.masksToBounds) context.clipToPath(shape);
  view.paintBackground(context);
  if (view.backgroundColor && view.backgroundColor->alpha > 0) {
    context.setFillColor(*view.backgroundColor);
    context.fillPath(shape);
  }
  view.paint(context);
  for (const auto& subview : view.subviews()) drawView(context, *subview);
  // Lifts the mask before the border is drawn, which therefore lies over the subviews.
  context.restoreState();
  if (view.borderWidth > 0) {
    // A stroke is centred on its path, so moving the path in by half the width keeps the border
    // inside the bounds. A border of 2 on a corner radius of 8 is stroked along a radius of 7,
    // with its outer edge back at 8. If the border is as wide as the view, the inset rectangle has
    // no size and its path is empty.
    const double inset = view.borderWidth / 2;
    Rect r{{inset, inset}, {bounds.size.width - 2 * inset, bounds.size.height - 2 * inset}};
    context.setLineWidth(view.borderWidth);
    context.setStrokeColor(view.borderColor);
    context.strokePath(Path::roundedRect(r, std::max(0.0, view.cornerRadius - inset)));
  }
  // The layer was begun inside the outer save, so it has to end before that state is restored.
  if (layered) context.endTransparencyLayer();
  context.restoreState();
}

}  // namespace rz::platform
