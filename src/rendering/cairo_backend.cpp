// The drawing module: Cairo, Pango and libpng behind the platform's
// `DrawingBackend` (platform/drawing_backend.h says why it is a module).
// Built as a shared module that links none of this project's libraries;
// only `rz_drawing_backend` is exported.

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/drawing_backend.h"

namespace rz::rendering {

using namespace rz::platform;

namespace {

// ---------------------------------------------------------------------------
// Fonts: every font the designs name maps to one installed family (see
// platform/text_layout.h).

constexpr const char* kFamilies[] = {"DejaVu Sans", "DejaVu Sans Mono"};
constexpr FontWeight kWeights[] = {FontWeight::regular, FontWeight::medium, FontWeight::semibold, FontWeight::bold};

const char* familyOf(const Font& font) { return kFamilies[font.monospaced ? 1 : 0]; }

PangoWeight pangoWeightOf(const Font& font) {
  switch (font.weight) {
    case FontWeight::regular: return PANGO_WEIGHT_NORMAL;
    case FontWeight::medium: return PANGO_WEIGHT_MEDIUM;
    case FontWeight::semibold: return PANGO_WEIGHT_SEMIBOLD;
    case FontWeight::bold: return PANGO_WEIGHT_BOLD;
  }
  return PANGO_WEIGHT_NORMAL;
}

double clampedSize(double size) { return std::isfinite(size) ? std::max(size, 0.1) : 0.1; }

// Every text is laid out at one size and scaled to the size asked for.
// Pango loads a font set for each new size (fontconfig's sort and match,
// each on a thread of its own), and the designs ask for sizes that vary per
// frame: a fitted line's scale, a collapsing panel. With unhinted metrics
// and unrounded glyph positions a layout is linear in its size, so the
// scaled layout is what the asked size would have laid out, to a hundredth
// of a point on a long line.
constexpr double kLayoutSize = kTextReferenceSize;

// How much the layout at `kLayoutSize` is scaled to draw or measure `font`.
double scaleOf(const Font& font) { return clampedSize(font.pointSize) / kLayoutSize; }

// The face fontconfig gives a family at a weight: its file, its index in
// the file and whether it is emboldened; empty when none is found or the
// face is variable (each weight is then an instance of its own).
std::string faceOf(const char* family, PangoWeight weight) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) return {};
  std::string face;
  FcChar8* file = nullptr;
  int index = 0;
  FcBool embolden = FcFalse, variable = FcFalse;
  FcPatternGetInteger(match, FC_INDEX, 0, &index);
  FcPatternGetBool(match, FC_EMBOLDEN, 0, &embolden);
  FcPatternGetBool(match, FC_VARIABLE, 0, &variable);
  if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && !variable) {
    face = reinterpret_cast<const char*>(file) + ("#" + std::to_string(index)) + (embolden ? "+embolden" : "");
  }
  FcPatternDestroy(match);
  return face;
}

// The backend's one Pango context, shared by its measurements and every
// canvas, with the lock that keeps its calls one at a time. Its matrix stays
// the identity: a canvas's transformation is Cairo's alone, so no drawing
// loads fonts of its own.
struct SharedText {
  std::mutex lock;
  PangoContext* context = nullptr;
  // The weight each design weight is asked for in: the lightest weight that
  // draws the same face. Pango loads fonts per weight asked for, and the
  // family has fewer faces than the designs have weights (medium draws the
  // Book face, semibold the Bold one).
  PangoWeight weights[2][4] = {};

  void chooseWeights() {
    for (int family = 0; family < 2; ++family) {
      std::string faces[4];
      for (int i = 0; i < 4; ++i) {
        const Font font{kLayoutSize, kWeights[i], family == 1};
        faces[i] = faceOf(kFamilies[family], pangoWeightOf(font));
        weights[family][i] = pangoWeightOf(font);
        for (int lighter = 0; lighter < i; ++lighter) {
          if (!faces[i].empty() && faces[lighter] == faces[i]) {
            weights[family][i] = weights[family][lighter];
            break;
          }
        }
      }
    }
  }

  PangoWeight weightOf(const Font& font) const {
    return weights[font.monospaced ? 1 : 0][static_cast<int>(font.weight) & 3];
  }
};

// A new description of the font's family and weight at the layout size.
PangoFontDescription* describe(const SharedText& shared, const Font& font) {
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, familyOf(font));
  pango_font_description_set_weight(description, shared.weightOf(font));
  pango_font_description_set_absolute_size(description, kLayoutSize * PANGO_SCALE);
  return description;
}

// Unhinted metrics, 72 dots per inch (one point, one pixel), unrounded
// glyph positions.
void configure(PangoContext* context) {
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  pango_cairo_context_set_resolution(context, 72);
  pango_context_set_round_glyph_positions(context, FALSE);
  // One language whatever the locale: Latin text is laid out as English
  // anyway, and an empty line (measured in the context's language) then
  // takes the fonts its text would take rather than loading its own.
  pango_context_set_language(context, pango_language_from_string("en"));
}

// The folders the font package of the design family lands in, most likely
// first.
constexpr const char* kDesignFontFolders[] = {
    "/usr/share/fonts/truetype/dejavu",       // Debian, Ubuntu
    "/usr/share/fonts/dejavu-sans-fonts",     // Fedora
    "/usr/share/fonts/TTF",                   // Arch
    "/usr/share/fonts/dejavu",
};

// Fontconfig knowing only the design family's folder, made current before
// Pango sets fontconfig up. The system's own set-up parses every rule file
// of the machine and reads the caches of every font folder, each time the
// drawing starts (a fair share of a short run's CPU); none of its rules
// change how the design family draws (the context's options decide hinting
// and antialiasing), and without other fonts a measurement no longer depends
// on what else a machine installs. The folder's cache, when the system made
// one, is read rather than the fonts scanned. Nothing is changed when the
// folder is missing or when the environment names a configuration of its
// own: fontconfig then sets itself up as it always does.
void useDesignFontsOnly() {
  if (std::getenv("FONTCONFIG_FILE") != nullptr || std::getenv("FONTCONFIG_PATH") != nullptr) return;
  for (const char* folder : kDesignFontFolders) {
    const std::string regular = std::string(folder) + "/DejaVuSans.ttf";
    if (::access(regular.c_str(), R_OK) != 0) continue;
    FcConfig* config = FcConfigCreate();
    if (config == nullptr) return;
    const std::string description = std::string("<?xml version=\"1.0\"?><fontconfig><dir>") + folder +
                                    "</dir><cachedir>/var/cache/fontconfig</cachedir></fontconfig>";
    const bool made =
        FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(description.c_str()), FcFalse) &&
        FcConfigBuildFonts(config);
    // Only a configuration that found the family replaces the system's.
    FcFontSet* fonts = made ? FcConfigGetFonts(config, FcSetSystem) : nullptr;
    if (fonts != nullptr && fonts->nfont > 0) FcConfigSetCurrent(config);
    FcConfigDestroy(config);  // the current configuration holds its own reference
    return;
  }
}

// One layout of `text` (invalid UTF-8 replaced) in `font` at the layout
// size (`scaleOf` the font scales it).
PangoLayout* makeLayout(const SharedText& shared, std::string_view text, const Font& font) {
  PangoLayout* layout = pango_layout_new(shared.context);
  PangoFontDescription* description = describe(shared, font);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
  // Invalid UTF-8 is drawn with replacement characters rather than refused.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  pango_layout_set_text(layout, valid, -1);
  g_free(valid);
  return layout;
}

// ---------------------------------------------------------------------------
// The Cairo graphics context over an image

class CairoCanvas final : public Canvas {
 public:
  // `origin` is the point at the image's bottom-left corner.
  CairoCanvas(uint32_t* pixels, int width, int height, Point origin, SharedText& text) : text_(text) {
    surface_ = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels), CAIRO_FORMAT_ARGB32,
                                                   width, height, width * 4);
    cr_ = cairo_create(surface_);
    cairo_translate(cr_, -origin.x, origin.y + height);
    cairo_scale(cr_, 1, -1);
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_GOOD);
  }
  ~CairoCanvas() override {
    cairo_destroy(cr_);
    cairo_surface_flush(surface_);
    cairo_surface_destroy(surface_);
  }
  CairoCanvas(const CairoCanvas&) = delete;
  CairoCanvas& operator=(const CairoCanvas&) = delete;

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
    std::lock_guard guard(text_.lock);
    PangoLayout* layout = makeLayout(text_, text, font);
    const double scale = scaleOf(font);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    const double height = static_cast<double>(logical.height) / PANGO_SCALE * scale;
    cairo_save(cr_);
    // The coordinates grow upward; Pango lays lines out downward from the
    // line box's top.
    cairo_translate(cr_, origin.x, origin.y + height);
    cairo_scale(cr_, scale, -scale);
    cairo_move_to(cr_, 0, 0);
    if (state_.shadow) {
      cairo_save(cr_);
      cairo_translate(cr_, state_.shadow->offset.x / scale, -state_.shadow->offset.y / scale);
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

  void drawParagraph(const std::string& text, const Font& font, Color color, Rect box,
                     std::optional<std::size_t> caretByte) override {
    std::lock_guard guard(text_.lock);
    PangoLayout* layout = makeLayout(text_, text, font);
    const double scale = scaleOf(font);
    pango_layout_set_width(layout, static_cast<int>(std::max(1.0, box.size.width) / scale * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    cairo_save(cr_);
    cairo_rectangle(cr_, box.origin.x, box.origin.y, box.size.width, box.size.height);
    cairo_clip(cr_);
    cairo_translate(cr_, box.origin.x, box.maxY());
    cairo_scale(cr_, 1, -1);
    cairo_save(cr_);
    cairo_scale(cr_, scale, scale);
    cairo_move_to(cr_, 0, 0);
    source(color);
    pango_cairo_show_layout(cr_, layout);
    cairo_restore(cr_);
    if (caretByte) {
      PangoRectangle strong;
      pango_layout_get_cursor_pos(layout, static_cast<int>(std::min(*caretByte, std::strlen(pango_layout_get_text(layout)))),
                                  &strong, nullptr);
      const double unit = scale / PANGO_SCALE;
      const double x = strong.x * unit, y = strong.y * unit, h = strong.height * unit;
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

  SharedText& text_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  State state_;
  std::vector<State> saved_;
  std::vector<double> layerAlphas_;
};

// ---------------------------------------------------------------------------
// PNG

// Whether every pixel is opaque: a screen always is (its desktop picture
// covers it), and its frames then need no alpha channel.
bool allOpaque(const uint32_t* pixels, std::size_t count) {
  uint32_t alphas = 0xff000000u;
  for (std::size_t i = 0; i < count; ++i) alphas &= pixels[i];
  return alphas == 0xff000000u;
}

// RGB rows of opaque pixels, whose premultiplied colour is their colour.
void opaqueRow(const uint32_t* in, int width, unsigned char* out) {
  for (int x = 0; x < width; ++x, out += 3) {
    const uint32_t p = in[x];
    out[0] = static_cast<unsigned char>(p >> 16);
    out[1] = static_cast<unsigned char>(p >> 8);
    out[2] = static_cast<unsigned char>(p);
  }
}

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

// ---------------------------------------------------------------------------
// The backend

class CairoBackend final : public DrawingBackend {
 public:
  CairoBackend() {
    useDesignFontsOnly();
    fontMap_ = pango_cairo_font_map_new();
    text_.context = pango_font_map_create_context(fontMap_);
    configure(text_.context);
    text_.chooseWeights();
    // Both faces of the panels' family are loaded now, with the first
    // measurement: Pango starts threads for each font it loads, and a
    // dictation's first bubble would otherwise start them as it shows.
    for (const FontWeight weight : {FontWeight::regular, FontWeight::bold}) {
      PangoLayout* layout = makeLayout(text_, "a", Font{kLayoutSize, weight, false});
      pango_layout_get_extents(layout, nullptr, nullptr);
      g_object_unref(layout);
    }
  }

  std::unique_ptr<Canvas> makeCanvas(uint32_t* pixels, int width, int height, Point origin) override {
    return std::make_unique<CairoCanvas>(pixels, width, height, origin, text_);
  }

  TextMetrics measure(std::string_view text, const Font& font) override {
    std::lock_guard guard(text_.lock);
    PangoLayout* layout = makeLayout(text_, text, font);
    const double unit = scaleOf(font) / PANGO_SCALE;
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    const double baseline = pango_layout_iter_get_baseline(iter) * unit;
    pango_layout_iter_free(iter);
    TextMetrics metrics;
    metrics.width = logical.width * unit;
    metrics.height = logical.height * unit;
    metrics.ascender = baseline;
    metrics.descender = std::max(0.0, metrics.height - baseline);
    g_object_unref(layout);
    return metrics;
  }

  TextClusters clusters(std::string_view text, const Font& font) override {
    TextClusters out;
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    out.text = valid;
    g_free(valid);
    std::lock_guard guard(text_.lock);
    PangoLayout* layout = makeLayout(text_, out.text, font);
    const char* utf8 = pango_layout_get_text(layout);
    int attributeCount = 0;
    const PangoLogAttr* attributes = pango_layout_get_log_attrs_readonly(layout, &attributeCount);
    const char* p = utf8;
    for (int i = 0; i < attributeCount - 1; ++i) {
      if (attributes[i].is_cursor_position) out.starts.push_back(static_cast<std::size_t>(p - utf8));
      p = g_utf8_next_char(p);
    }
    out.starts.push_back(std::strlen(utf8));
    g_object_unref(layout);
    return out;
  }

  std::string encodePNG(const uint32_t* pixels, int width, int height) override {
    std::string bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return bytes;
    png_infop info = png_create_info_struct(png);
    std::vector<unsigned char> row(std::size_t(width) * 4);
    // libpng reports its errors by longjmp: nothing with a destructor is made
    // between here and the end of the encoding.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      return {};
    }
    png_set_write_fn(png, &bytes, appendBytes, flushNothing);
    const bool opaque = allOpaque(pixels, std::size_t(width) * height);
    // Frames are written only when a scenario asks for them, one per visible
    // change: speed matters more than size. A screen is flat colour, long
    // runs of the same pixel, which the fastest deflate level finds in the
    // unfiltered rows about as well as in filtered ones: a demo screen took
    // 6.2 ms unfiltered against 7.1 ms with the row-above filter (43 kB
    // against 34 kB); deflate's run-length strategy, which only looks one
    // byte back, missed the three-byte pixels' runs (120 kB, 9.9 ms with the
    // row-above filter). An opaque image leaves out the alpha channel, a
    // quarter of the bytes to compress.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
      const uint32_t* in = pixels + std::size_t(y) * width;
      if (opaque) {
        opaqueRow(in, width, row.data());
      } else {
        straightRow(in, width, row.data());
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return bytes;
  }

 private:
  // One font map and context for measuring and drawing, kept for the process.
  PangoFontMap* fontMap_ = nullptr;
  SharedText text_;
};

}  // namespace

}  // namespace rz::rendering

extern "C" __attribute__((visibility("default"))) rz::platform::DrawingBackend* rz_drawing_backend() {
  static auto* const backend = new rz::rendering::CairoBackend;  // lives as long as the process
  return backend;
}
