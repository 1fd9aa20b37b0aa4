#include "platform/render.h"

#include <cairo.h>
#include <pango/pangocairo.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/controls.h"
#include "platform/desktop.h"
#include "platform/text.h"
#include "platform/text_layout_internal.h"

namespace rz::platform {

// ---------------------------------------------------------------------------
// Images

Bitmap::Bitmap(int width, int height)
    : width_(std::max(0, width)), height_(std::max(0, height)), data_(std::size_t(width_) * height_, 0) {}

Color Bitmap::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return Color::clear();
  const uint32_t p = data_[std::size_t(y) * width_ + x];
  const double a = ((p >> 24) & 0xff) / 255.0;
  if (a == 0) return Color::clear();
  return {((p >> 16) & 0xff) / 255.0 / a, ((p >> 8) & 0xff) / 255.0 / a, (p & 0xff) / 255.0 / a, a};
}

uint64_t Bitmap::contentHash() const {
  // FNV-1a over the size and the pixels.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  mix(static_cast<uint64_t>(width_));
  mix(static_cast<uint64_t>(height_));
  for (uint32_t p : data_) mix(p);
  return h;
}

namespace {

cairo_surface_t* surfaceOver(const Bitmap& image) {
  // Cairo reads the pixels in place; the image outlives the surface.
  auto* data = reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(image.data().data()));
  return cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, image.width(), image.height(),
                                             image.width() * 4);
}

}  // namespace

namespace {

// Straight (not premultiplied) RGBA rows, rounded the way Cairo's own writer
// rounds, so a frame decodes to the colours `Bitmap::pixel` reports.
void straightRow(const uint32_t* in, int width, unsigned char* out) {
  for (int x = 0; x < width; ++x, out += 4) {
    const uint32_t p = in[x];
    const unsigned alpha = (p >> 24) & 0xff;
    if (alpha == 0) {
      std::memset(out, 0, 4);
      continue;
    }
    if (alpha == 0xff) {  // most of a screen: no division
      out[0] = static_cast<unsigned char>(p >> 16);
      out[1] = static_cast<unsigned char>(p >> 8);
      out[2] = static_cast<unsigned char>(p);
      out[3] = 0xff;
      continue;
    }
    const auto straight = [alpha](unsigned c) { return static_cast<unsigned char>((c * 255 + alpha / 2) / alpha); };
    out[0] = straight((p >> 16) & 0xff);
    out[1] = straight((p >> 8) & 0xff);
    out[2] = straight(p & 0xff);
    out[3] = static_cast<unsigned char>(alpha);
  }
}

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

void flushNothing(png_structp) {}

}  // namespace

std::string Bitmap::encodePNG() const {
  std::string bytes;
  if (empty()) return bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return bytes;
  png_infop info = png_create_info_struct(png);
  std::vector<unsigned char> row(std::size_t(width_) * 4);
  // libpng reports its errors by longjmp: nothing with a destructor is made
  // between here and the end of the encoding.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &bytes, appendBytes, flushNothing);
  // Frames are written only when a scenario asks for them, one per visible
  // change: speed matters more than size. The fastest deflate level with the
  // row-above filter encodes a screen about four times faster than the
  // default level with adaptive filters, at about three times the size.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width_), static_cast<png_uint_32>(height_), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (int y = 0; y < height_; ++y) {
    straightRow(data_.data() + std::size_t(y) * width_, width_, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

bool Bitmap::writePNG(const std::string& path, std::string& error) const {
  if (empty()) {
    error = "the image is empty";
    return false;
  }
  const std::string bytes = encodePNG();
  if (bytes.empty()) {
    error = "the image could not be encoded";
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int writeError = errno;
  if (std::fclose(file) != 0 || !written) {
    error = std::strerror(written ? errno : writeError);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The Cairo graphics context

namespace {

class CairoGraphicsContext final : public GraphicsContext {
 public:
  explicit CairoGraphicsContext(cairo_t* cr) : cr_(cr) {
    pango_ = pango_cairo_create_context(cr_);
    text_internal::configure(pango_);
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_GOOD);
  }
  ~CairoGraphicsContext() override { g_object_unref(pango_); }

  // Every view draws onto one surface, and a view's own backing starts
  // empty: clearing its bounds leaves what lies below it.
  void clear(Rect) override {}
  void saveState() override {
    cairo_save(cr_);
    saved_.push_back(state_);
  }
  void restoreState() override {
    if (saved_.empty()) return;
    cairo_restore(cr_);
    state_ = saved_.back();
    saved_.pop_back();
  }
  void setStrokeColor(Color color) override { state_.stroke = color; }
  void setFillColor(Color color) override { state_.fill = color; }
  void setLineWidth(double width) override { cairo_set_line_width(cr_, std::max(0.0, width)); }
  void setLineCap(LineCap cap) override {
    cairo_set_line_cap(cr_, cap == LineCap::round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
  }
  void setLineJoin(LineJoin join) override {
    cairo_set_line_join(cr_, join == LineJoin::round ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
  }
  void setGlobalAlpha(double alpha) override { state_.alpha = std::clamp(alpha, 0.0, 1.0); }
  void setShadow(std::optional<ShadowStyle> shadow) override { state_.shadow = shadow; }
  void translate(double dx, double dy) override { cairo_translate(cr_, dx, dy); }
  void scale(double sx, double sy) override {
    if (sx != 0 && sy != 0 && std::isfinite(sx) && std::isfinite(sy)) cairo_scale(cr_, sx, sy);
  }

  void strokeArc(Point center, double radius, double startAngle, double endAngle, bool clockwise) override {
    Path path;
    path.arc(center, radius, startAngle, endAngle, clockwise);
    strokePath(path);
  }

  void strokePath(const Path& path) override {
    if (path.empty()) return;
    if (state_.shadow) drawShadow(path, true);
    build(path);
    source(state_.stroke);
    cairo_stroke(cr_);
  }

  void fillPath(const Path& path) override {
    if (path.empty()) return;
    if (state_.shadow) drawShadow(path, false);
    build(path);
    source(state_.fill);
    cairo_fill(cr_);
  }

  void clipToPath(const Path& path) override {
    build(path);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    cairo_clip(cr_);
  }

  void fillLinearGradient(const std::vector<GradientStop>& stops, Point start, Point end) override {
    if (stops.empty()) return;
    cairo_pattern_t* pattern = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
    for (const auto& stop : stops) {
      cairo_pattern_add_color_stop_rgba(pattern, stop.location, stop.color.red, stop.color.green, stop.color.blue,
                                        stop.color.alpha * state_.alpha);
    }
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_set_source(cr_, pattern);
    cairo_paint(cr_);
    cairo_pattern_destroy(pattern);
  }

  void drawText(const std::string& text, const Font& font, Color color, Point origin) override {
    if (text.empty()) return;
    PangoLayout* layout = text_internal::makeLayout(pango_, text, font);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    const double height = static_cast<double>(logical.height) / PANGO_SCALE;
    cairo_save(cr_);
    // The coordinates grow upward; Pango lays lines out downward from the
    // line box's top.
    cairo_translate(cr_, origin.x, origin.y + height);
    cairo_scale(cr_, 1, -1);
    cairo_move_to(cr_, 0, 0);
    if (state_.shadow) {
      cairo_save(cr_);
      cairo_translate(cr_, state_.shadow->offset.x, -state_.shadow->offset.y);
      cairo_move_to(cr_, 0, 0);
      source(state_.shadow->color);
      pango_cairo_show_layout(cr_, layout);
      cairo_restore(cr_);
      cairo_move_to(cr_, 0, 0);
    }
    source(color);
    pango_cairo_show_layout(cr_, layout);
    cairo_restore(cr_);
    g_object_unref(layout);
  }

  void beginTransparencyLayer(double alpha) override {
    cairo_push_group(cr_);
    layerAlphas_.push_back(std::clamp(alpha, 0.0, 1.0));
  }

  void endTransparencyLayer() override {
    if (layerAlphas_.empty()) return;
    cairo_pop_group_to_source(cr_);
    cairo_paint_with_alpha(cr_, layerAlphas_.back() * state_.alpha);
    layerAlphas_.pop_back();
  }

  // Wrapped text in a rectangle (the screen's text fields), with a caret
  // after `caretByte` when given.
  void drawParagraph(const std::string& text, const Font& font, Color color, Rect box,
                     std::optional<std::size_t> caretByte) {
    PangoLayout* layout = text_internal::makeLayout(pango_, text, font);
    pango_layout_set_width(layout, static_cast<int>(std::max(1.0, box.size.width) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    cairo_save(cr_);
    cairo_rectangle(cr_, box.origin.x, box.origin.y, box.size.width, box.size.height);
    cairo_clip(cr_);
    cairo_translate(cr_, box.origin.x, box.maxY());
    cairo_scale(cr_, 1, -1);
    cairo_move_to(cr_, 0, 0);
    source(color);
    pango_cairo_show_layout(cr_, layout);
    if (caretByte) {
      PangoRectangle strong;
      pango_layout_get_cursor_pos(layout, static_cast<int>(std::min(*caretByte, std::strlen(pango_layout_get_text(layout)))),
                                  &strong, nullptr);
      const double x = static_cast<double>(strong.x) / PANGO_SCALE, y = static_cast<double>(strong.y) / PANGO_SCALE;
      const double h = static_cast<double>(strong.height) / PANGO_SCALE;
      cairo_new_path(cr_);
      cairo_move_to(cr_, x + 0.75, y);
      cairo_line_to(cr_, x + 0.75, y + h);
      cairo_set_line_width(cr_, 1.5);
      source(Color::black());
      cairo_stroke(cr_);
    }
    cairo_restore(cr_);
    g_object_unref(layout);
  }

 private:
  struct State {
    Color stroke = Color::black();
    Color fill = Color::black();
    double alpha = 1;
    std::optional<ShadowStyle> shadow;
  };

  void source(Color c) { cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha * state_.alpha); }

  void build(const Path& path) {
    cairo_new_path(cr_);
    for (const auto& e : path.elements()) {
      switch (e.kind) {
        case Path::Element::Kind::move: cairo_move_to(cr_, e.point.x, e.point.y); break;
        case Path::Element::Kind::line: cairo_line_to(cr_, e.point.x, e.point.y); break;
        case Path::Element::Kind::curve:
          cairo_curve_to(cr_, e.control1.x, e.control1.y, e.control2.x, e.control2.y, e.point.x, e.point.y);
          break;
        case Path::Element::Kind::arc:
          if (!(e.radius > 0) || !std::isfinite(e.radius)) break;
          if (e.clockwise) {
            cairo_arc_negative(cr_, e.center.x, e.center.y, e.radius, e.startAngle, e.endAngle);
          } else {
            cairo_arc(cr_, e.center.x, e.center.y, e.radius, e.startAngle, e.endAngle);
          }
          break;
        case Path::Element::Kind::close: cairo_close_path(cr_); break;
      }
    }
  }

  // An approximate Gaussian shadow: the shape again under itself, offset,
  // in widening faint strokes out to the blur radius.
  void drawShadow(const Path& path, bool stroked) {
    const ShadowStyle shadow = *state_.shadow;
    const double width = cairo_get_line_width(cr_);
    cairo_save(cr_);
    cairo_translate(cr_, shadow.offset.x, shadow.offset.y);
    constexpr int kSteps = 5;
    if (!stroked) {
      build(path);
      source(shadow.color.withAlpha(shadow.color.alpha * 0.5));
      cairo_fill(cr_);
    }
    for (int i = kSteps; i >= 1; --i) {
      const double spread = shadow.blur * i / kSteps;
      build(path);
      cairo_set_line_width(cr_, (stroked ? width : 0) + 2 * spread);
      source(shadow.color.withAlpha(shadow.color.alpha / kSteps));
      cairo_stroke(cr_);
    }
    cairo_restore(cr_);
    cairo_set_line_width(cr_, width);
  }

  cairo_t* cr_;
  PangoContext* pango_ = nullptr;
  State state_;
  std::vector<State> saved_;
  std::vector<double> layerAlphas_;
};

// A canvas over an image whose coordinates are AppKit points: `origin` is
// the point at the image's bottom-left corner.
struct Canvas {
  Bitmap image;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  Canvas(int width, int height, Point origin) : image(width, height) {
    surface = surfaceOver(image);
    cr = cairo_create(surface);
    cairo_translate(cr, -origin.x, origin.y + height);
    cairo_scale(cr, 1, -1);
  }
  ~Canvas() {
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
  }
  Bitmap take() {
    cairo_surface_flush(surface);
    return std::move(image);
  }
};

int pixels(double points) {
  if (!std::isfinite(points) || points <= 0) return 0;
  return static_cast<int>(std::min(std::ceil(points), 16384.0));
}

void drawPanel(CairoGraphicsContext& context, const Window& panel) {
  if (!panel.isVisible() && panel.recorder()) return;
  context.saveState();
  context.translate(panel.frame.origin.x, panel.frame.origin.y);
  context.beginTransparencyLayer(std::clamp(panel.alpha, 0.0, 1.0));
  const auto& settings = panel.settings();
  if (settings.opaque && !settings.clearBackground) {
    context.setFillColor(Color::white());
    context.fillPath(Path::rect({{0, 0}, panel.frame.size}));
  }
  context.saveState();
  context.clipToPath(Path::rect({{0, 0}, panel.frame.size}));
  if (const View* content = panel.contentView()) drawView(context, *content);
  context.restoreState();
  context.endTransparencyLayer();
  context.restoreState();
}

}  // namespace

Bitmap renderView(const View& view) {
  Canvas canvas(pixels(view.frame.size.width), pixels(view.frame.size.height), view.frame.origin);
  if (canvas.image.empty()) return {};
  {
    CairoGraphicsContext context(canvas.cr);
    drawView(context, view);
  }
  return canvas.take();
}

Bitmap renderPanel(const Window& panel) {
  Canvas canvas(pixels(panel.frame.size.width), pixels(panel.frame.size.height), panel.frame.origin);
  if (canvas.image.empty()) return {};
  {
    CairoGraphicsContext context(canvas.cr);
    context.saveState();
    context.translate(panel.frame.origin.x, panel.frame.origin.y);
    if (const View* content = panel.contentView()) drawView(context, *content);
    context.restoreState();
  }
  return canvas.take();
}

Bitmap renderScreen(SimulatedDesktop& desktop, std::size_t index) {
  const auto screens = desktop.screens().screens();
  if (index >= screens.size()) return {};
  const Screen screen = screens[index];
  const double primaryHeight = screens.front().frame.size.height;
  Canvas canvas(pixels(screen.frame.size.width), pixels(screen.frame.size.height), screen.frame.origin);
  if (canvas.image.empty()) return {};
  {
    CairoGraphicsContext context(canvas.cr);
    const Rect f = screen.frame;
    // The desktop picture: a calm blue gradient.
    context.saveState();
    context.clipToPath(Path::rect(f));
    context.fillLinearGradient({{0, Color::rgb255(92, 128, 176)}, {1, Color::rgb255(46, 72, 112)}},
                               {f.minX(), f.maxY()}, {f.minX(), f.minY()});
    context.restoreState();
    auto appKit = [&](Rect quartz) {
      return Rect{{quartz.origin.x, primaryHeight - quartz.origin.y - quartz.size.height}, quartz.size};
    };
    const Font uiFont = Font::system(13);
    // Other applications' windows, back to front.
    const auto windows = desktop.sceneWindows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      const Rect w = appKit(it->info.frame);
      context.saveState();
      context.beginTransparencyLayer(std::clamp(it->info.alpha, 0.0, 1.0));
      context.setShadow(ShadowStyle{{0, -4}, 12, Color::black(0.25)});
      context.setFillColor(Color::rgb255(250, 250, 250));
      context.fillPath(Path::roundedRect(w, 10));
      context.setShadow(std::nullopt);
      const double titleHeight = std::min(28.0, w.size.height);
      context.saveState();
      context.clipToPath(Path::roundedRect(w, 10));
      context.setFillColor(Color::rgb255(232, 232, 232));
      context.fillPath(Path::rect({{w.minX(), w.maxY() - titleHeight}, {w.size.width, titleHeight}}));
      context.restoreState();
      const std::string title = !it->info.title.empty() ? it->info.title : it->applicationName;
      const auto titleSize = measureText(title, uiFont);
      context.drawText(title, uiFont, Color::black(0.7),
                       {w.center().x - titleSize.width / 2, w.maxY() - titleHeight / 2 - titleSize.height / 2});
      for (const auto& element : it->elements) {
        const Rect e = appKit(element.frame);
        context.setFillColor(Color::white());
        context.fillPath(Path::rect(e));
        context.setStrokeColor(Color::black(element.focused ? 0.35 : 0.15));
        context.setLineWidth(1);
        context.strokePath(Path::rect({{e.minX() + 0.5, e.minY() + 0.5}, {e.size.width - 1, e.size.height - 1}}));
        std::optional<std::size_t> caret;
        const std::string value = element.value.value_or("");
        if (element.focused && it->applicationFrontmost && element.selection) {
          const auto units = utf16(value);
          const auto location = std::min<std::size_t>(units.size(), std::max<int64_t>(0, element.selection->first));
          caret = utf8(std::u16string_view(units).substr(0, location)).size();
        }
        const Rect inner{{e.minX() + 6, e.minY() + 4}, {e.size.width - 12, e.size.height - 8}};
        context.drawParagraph(value, uiFont, Color::black(0.88), inner, caret);
      }
      context.endTransparencyLayer();
      context.restoreState();
    }
    // The menu bar above the visible frame.
    if (screen.visibleFrame.maxY() < f.maxY()) {
      const Rect bar{{f.minX(), screen.visibleFrame.maxY()}, {f.size.width, f.maxY() - screen.visibleFrame.maxY()}};
      context.setFillColor(Color::rgb255(236, 236, 236, 0.92));
      context.fillPath(Path::rect(bar));
    }
    // This process's panels on top.
    for (Window* panel : desktop.panels().visiblePanelsBackToFront()) drawPanel(context, *panel);
  }
  return canvas.take();
}

namespace {

void collectTexts(const View& view, std::vector<std::string>& texts) {
  if (view.hidden || !(view.alpha > 0)) return;
  if (const auto* field = dynamic_cast<const TextField*>(&view); field && !field->text.empty()) {
    texts.push_back(field->text);
  }
  if (const auto* button = dynamic_cast<const Button*>(&view); button && !button->title.empty()) {
    texts.push_back(button->title);
  }
  for (const auto& subview : view.subviews()) collectTexts(*subview, texts);
}

}  // namespace

std::vector<DrawnPanel> describeVisiblePanels(SimulatedDesktop& desktop) {
  std::vector<DrawnPanel> out;
  for (Window* panel : desktop.panels().visiblePanelsBackToFront()) {
    DrawnPanel drawn{panel->identifier(), panel->frame, panel->alpha, {}};
    if (const View* content = panel->contentView()) collectTexts(*content, drawn.texts);
    out.push_back(std::move(drawn));
  }
  return out;
}

}  // namespace rz::platform
