/*
 * Draws the stock views from their current properties, taking unset text and symbol colours from
 * the effective appearance. Each view comes from a static factory, because the constructors are
 * protected. Painting changes no view state and keeps no measurements, so text is measured afresh
 * on each paint. Coordinates are relative to the view's own bounds.
 */
#include "platform/controls.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace rz::platform {

// Dark is whatever does not match aqua best, so any answer other than aqua's name selects the
// light-on-dark colours.
bool isDark(const Appearance& appearance) {
  return appearance.bestMatch({Appearance::aqua().name, Appearance::darkAqua().name}) != Appearance::aqua().name;
}

Color labelColor(const Appearance& appearance) {
  return isDark(appearance) ? Color::white(0.85) : Color::black(0.85);
}

Color secondaryLabelColor(const Appearance& appearance) {
  return isDark(appearance) ? Color::white(0.55) : Color::black(0.5);
}

Color controlAccentColor() { return Color::rgb255(0, 122, 255); }

// ---------------------------------------------------------------------------

std::shared_ptr<TextField> TextField::labelWithString(std::string text, std::string identifier) {
  // The size is measured once, with the default font; a later change of text or font leaves the
  // frame as it is.
  auto field = unsizedLabel(std::move(text), std::move(identifier));
  field->frame.size = field->intrinsicContentSize();
  return field;
}

std::shared_ptr<TextField> TextField::unsizedLabel(std::string text, std::string identifier) {
  auto field = std::shared_ptr<TextField>(new TextField({}, std::move(identifier)));
  field->text = std::move(text);
  return field;
}

Size TextField::intrinsicContentSize() const {
  const auto metrics = measureText(text, font);
  // Rounded up because paint clips to the bounds: a width of 41.2 gives 42, where 41 would cut the
  // last glyph.
  return {std::ceil(metrics.width), std::ceil(metrics.height)};
}

// In bounds 100 wide, a text 40 wide starts at 30 when centred, and at 56 when right-aligned with
// a trailing room of 4. A wider text gets a negative x: 120 centred in 100 gives -10, and paint's
// clip cuts both ends.
Rect TextField::textRect() const {
  const auto metrics = measureText(text, font);
  const Rect b = bounds();
  double x = 0;
  if (alignment == TextAlignment::center) x = (b.size.width - metrics.width) / 2;
  if (alignment == TextAlignment::right) x = b.size.width - trailingDrawingRoom - metrics.width;
  const double y = (b.size.height - metrics.height) / 2;
  return {{x, y}, {metrics.width, metrics.height}};
}

void TextField::paint(GraphicsContext& context) const {
  if (text.empty()) return;
  const Rect r = textRect();
  const Color base = textColor.value_or(labelColor(effectiveAppearance()));
  // The clip and shadow set below last until restoreState, so each way out after this line needs
  // one, the early return for plain text included.
  context.saveState();
  context.clipToPath(Path::rect(bounds()));
  // A label's layer shadow falls under its text.
  if (shadow.opacity > 0) {
    context.setShadow(ShadowStyle{shadow.offset, shadow.radius, shadow.color.withAlpha(shadow.color.alpha * shadow.opacity)});
  }
  if (runs.empty()) {
    context.drawText(text, font, base, r.origin);
    context.restoreState();
    return;
  }
  // Decorated runs: backgrounds and underlines at the measured x of each
  // run, then the text in pieces so each run keeps its own colour.
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // [start, end)
  // The first byte not yet given to a piece. For 10 bytes with runs [2, 5) and [4, 8), the second
  // run starts before 5 and is dropped whole; the pieces become [0, 2), [2, 5) and [5, 10).
  std::size_t at = 0;
  std::vector<Run> sorted = runs;
  std::sort(sorted.begin(), sorted.end(), [](const Run& a, const Run& b) { return a.start < b.start; });
  // Measures the text before the byte, so pieces and decorations share the same positions. Run
  // offsets have to fall on character boundaries, or substr cuts a character in two.
  auto xOf = [&](std::size_t byte) { return r.origin.x + textWidth(std::string_view(text).substr(0, byte), font); };
  for (const auto& run : sorted) {
    const std::size_t start = std::min(run.start, text.size());
    const std::size_t end = std::min(text.size(), start + run.length);
    if (start < at || start >= end) continue;
    if (start > at) pieces.push_back({at, start});
    pieces.push_back({start, end});
    at = end;
    if (run.background) {
      context.setFillColor(*run.background);
      // The background reaches 2 units past the run on each side. Text is drawn in a later loop,
      // so this overhang can't cover a neighbouring piece's glyphs.
      context.fillPath(Path::roundedRect({{xOf(start) - 2, r.origin.y}, {xOf(end) - xOf(start) + 4, r.size.height}}, 4));
    }
    if (run.underline) {
      context.setStrokeColor(run.underlineColor);
      context.setLineWidth(1);
      const double y = r.origin.y + measureText(text, font).descender - 1.5;
      context.strokePath(Path::line({xOf(start), y}, {xOf(end), y}));
    }
  }
  if (at < text.size()) pieces.push_back({at, text.size()});
  for (const auto& [start, end] : pieces) {
    Color color = base;
    for (const auto& run : sorted) {
      // Pieces keep only byte ranges, so the run is found again by its start.
      if (run.start == start && run.foreground) color = *run.foreground;
    }
    context.drawText(text.substr(start, end - start), font, color, {xOf(start), r.origin.y});
  }
  context.restoreState();
}

// ---------------------------------------------------------------------------

std::shared_ptr<Button> Button::make(Rect frame, std::string identifier) {
  return std::shared_ptr<Button>(new Button(frame, std::move(identifier)));
}

void Button::performClick() {
  if (!enabled || isHiddenOrHasHiddenAncestor()) return;
  if (action) action();
}

void Button::paint(GraphicsContext& context) const {
  const Rect b = bounds();
  if (bordered) {
    context.setFillColor(bezelColor.value_or(isDark(effectiveAppearance()) ? Color::white(0.18) : Color::black(0.08)));
    // The radius stops at 8, or at half the height for low buttons: 12 high gives 6 and fully
    // round ends, 30 high gives 8.
    context.fillPath(Path::roundedRect(b, std::min(b.size.height / 2, 8.0)));
  }
  if (title.empty()) return;
  const auto metrics = measureText(title, font);
  Color color = contentTintColor.value_or(labelColor(effectiveAppearance()));
  // Dims whichever colour was chosen: a label alpha of 0.85 becomes 0.34.
  if (!enabled) color.alpha *= 0.4;
  context.drawText(title, font, color,
                   {(b.size.width - metrics.width) / 2, (b.size.height - metrics.height) / 2});
}

// ---------------------------------------------------------------------------

std::shared_ptr<ImageView> ImageView::make(Rect frame, std::string identifier) {
  return std::shared_ptr<ImageView>(new ImageView(frame, std::move(identifier)));
}

void ImageView::paint(GraphicsContext& context) const {
  if (symbolName.empty()) return;
  // The system symbols are the platform's artwork: a disc in the tint
  // stands for any of them.
  const Rect b = bounds();
  // The shorter side sets the size, so the disc stays round in any frame: 20 by 30 gives 14
  // across.
  const double side = std::min(b.size.width, b.size.height) * 0.7;
  context.setFillColor(tint.value_or(labelColor(effectiveAppearance())));
  context.fillPath(Path::oval({{b.center().x - side / 2, b.center().y - side / 2}, {side, side}}));
}

// ---------------------------------------------------------------------------

std::shared_ptr<ProgressIndicator> ProgressIndicator::make(Rect frame, std::string identifier) {
  return std::shared_ptr<ProgressIndicator>(new ProgressIndicator(frame, std::move(identifier)));
}

void ProgressIndicator::startAnimation() {
  animating_ = true;
  setNeedsDisplay();
}

void ProgressIndicator::stopAnimation() {
  animating_ = false;
  setNeedsDisplay();
}

void ProgressIndicator::paint(GraphicsContext& context) const {
  if (!animating_ && !displayedWhenStopped) return;
  // Twelve spokes fading round the centre.
  const Rect b = bounds();
  const Point c = b.center();
  const double outer = std::min(b.size.width, b.size.height) / 2, inner = outer * 0.45;
  const Color base = labelColor(effectiveAppearance());
  context.setLineWidth(std::max(1.0, outer * 0.18));
  context.setLineCap(LineCap::round);
  for (int i = 0; i < 12; ++i) {
    // Spokes start at a quarter turn and step by 30 degrees. Dividing by 14 rather than 12 below
    // keeps the last one visible: spoke 11 still has 3/14, about 0.21, of the base alpha.
    const double a = std::numbers::pi / 2 - i * std::numbers::pi / 6;
    context.setStrokeColor(base.withAlpha(base.alpha * (1.0 - i / 14.0)));
    context.strokePath(Path::line({c.x + inner * std::cos(a), c.y + inner * std::sin(a)},
                                  {c.x + outer * std::cos(a), c.y + outer * std::sin(a)}));
  }
}

// ---------------------------------------------------------------------------

std::shared_ptr<GlassEffectView> GlassEffectView::make(Rect frame, std::string identifier) {
  return std::shared_ptr<GlassEffectView>(new GlassEffectView(frame, std::move(identifier)));
}

// The old content leaves the view tree before its pointer is replaced, or it would stay on as a
// subview. Null just removes the content.
void GlassEffectView::setContentView(std::shared_ptr<View> view) {
  if (contentView_) contentView_->removeFromSuperview();
  contentView_ = std::move(view);
  if (contentView_) addSubview(contentView_);
}

void GlassEffectView::paintBackground(GraphicsContext& context) const {
  const Rect b = bounds();
  const Path shape = Path::roundedRect(b, cornerRadius);
  // Frosted glass: a milky body, the tint over it, a bright rim.
  context.setFillColor(style == Style::regular ? Color{0.96, 0.96, 0.97, 0.72} : Color{0.96, 0.96, 0.97, 0.35});
  context.fillPath(shape);
  if (tintColor && tintColor->alpha > 0) {
    context.setFillColor(*tintColor);
    context.fillPath(shape);
  }
  context.setStrokeColor(Color::white(0.55));
  context.setLineWidth(1);
  // A line of width 1 is centred on its path, so the half-unit inset keeps the whole rim within
  // the bounds. The radius shrinks by the same 0.5 to follow the body's edge, stopping at zero for
  // square corners.
  const Rect rim{{0.5, 0.5}, {b.size.width - 1, b.size.height - 1}};
  context.strokePath(Path::roundedRect(rim, std::max(0.0, cornerRadius - 0.5)));
}

std::shared_ptr<VisualEffectView> VisualEffectView::make(Rect frame, std::string identifier) {
  return std::shared_ptr<VisualEffectView>(new VisualEffectView(frame, std::move(identifier)));
}

void VisualEffectView::paintBackground(GraphicsContext& context) const {
  // The HUD material is a dark smoked glass; other materials a light one.
  context.setFillColor(material == 13 ? Color{0.11, 0.11, 0.12, 0.78} : Color{0.95, 0.95, 0.96, 0.8});
  context.fillPath(Path::roundedRect(bounds(), cornerRadius));
}

}  // namespace rz::platform
