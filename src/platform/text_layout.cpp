#include "platform/text_layout.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cmath>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/text_layout_internal.h"

namespace rz::platform {

std::string Font::family() const { return monospaced ? "DejaVu Sans Mono" : "DejaVu Sans"; }

int Font::pangoWeight() const {
  switch (weight) {
    case FontWeight::regular: return PANGO_WEIGHT_NORMAL;
    case FontWeight::medium: return PANGO_WEIGHT_MEDIUM;
    case FontWeight::semibold: return PANGO_WEIGHT_SEMIBOLD;
    case FontWeight::bold: return PANGO_WEIGHT_BOLD;
  }
  return PANGO_WEIGHT_NORMAL;
}

namespace text_internal {

double clampedSize(double size) { return std::isfinite(size) ? std::max(size, 0.1) : 0.1; }

PangoFontDescription* describe(const Font& font) {
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, font.family().c_str());
  pango_font_description_set_weight(description, static_cast<PangoWeight>(font.pangoWeight()));
  pango_font_description_set_absolute_size(description, clampedSize(font.pointSize) * PANGO_SCALE);
  return description;
}

void configure(PangoContext* context) {
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  pango_cairo_context_set_resolution(context, 72);
  pango_context_set_round_glyph_positions(context, FALSE);
}

PangoLayout* makeLayout(PangoContext* context, std::string_view text, const Font& font) {
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* description = describe(font);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
  // Invalid UTF-8 is drawn with replacement characters rather than refused.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  pango_layout_set_text(layout, valid, -1);
  g_free(valid);
  return layout;
}

}  // namespace text_internal

namespace {

using namespace text_internal;

struct Key {
  std::string text;
  Font font;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& key) const {
    std::size_t h = std::hash<std::string>()(key.text);
    h ^= std::hash<double>()(key.font.pointSize) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= static_cast<std::size_t>(key.font.weight) * 31 + (key.font.monospaced ? 7 : 0);
    return h;
  }
};

// One Pango context for measuring, and the latest results (bounded: the
// least recently used go first).
class Measurer {
 public:
  static Measurer& shared() {
    static auto* const measurer = new Measurer;  // reachable at exit
    return *measurer;
  }

  TextMetrics measure(std::string_view text, const Font& font) {
    asked_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard guard(lock_);
    // Long texts (whole captions) are measured each time: the kept results
    // are for words and short lines, which layouts measure again and again.
    if (text.size() > kLongestKept) return measureUncached(text, font);
    Key key{std::string(text), font};
    if (auto it = cache_.find(key); it != cache_.end()) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      recent_.splice(recent_.begin(), recent_, it->second.second);
      return it->second.first;
    }
    const TextMetrics metrics = measureUncached(text, font);
    recent_.push_front(key);
    cache_.emplace(std::move(key), std::make_pair(metrics, recent_.begin()));
    if (cache_.size() > kCapacity) {
      cache_.erase(recent_.back());
      recent_.pop_back();
    }
    return metrics;
  }

  // Byte offsets of each grapheme cluster's start, and the text's length.
  std::vector<std::size_t> clusterStarts(std::string_view text, const Font& font) {
    std::lock_guard guard(lock_);
    PangoLayout* layout = makeLayout(context_, text, font);
    const char* utf8 = pango_layout_get_text(layout);
    int attributeCount = 0;
    const PangoLogAttr* attributes = pango_layout_get_log_attrs_readonly(layout, &attributeCount);
    std::vector<std::size_t> starts;
    const char* p = utf8;
    for (int i = 0; i < attributeCount - 1; ++i) {
      if (attributes[i].is_cursor_position) starts.push_back(static_cast<std::size_t>(p - utf8));
      p = g_utf8_next_char(p);
    }
    starts.push_back(std::strlen(utf8));
    g_object_unref(layout);
    return starts;
  }

  std::size_t hits() const { return hits_.load(std::memory_order_relaxed); }
  static std::size_t asked() { return asked_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kCapacity = 8192;
  static constexpr std::size_t kLongestKept = 256;

  Measurer() {
    fontMap_ = pango_cairo_font_map_new();
    context_ = pango_font_map_create_context(fontMap_);
    configure(context_);
  }

  TextMetrics measureUncached(std::string_view text, const Font& font) {
    PangoLayout* layout = makeLayout(context_, text, font);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    const double baseline = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
    pango_layout_iter_free(iter);
    TextMetrics metrics;
    metrics.width = static_cast<double>(logical.width) / PANGO_SCALE;
    metrics.height = static_cast<double>(logical.height) / PANGO_SCALE;
    metrics.ascender = baseline;
    metrics.descender = std::max(0.0, metrics.height - baseline);
    g_object_unref(layout);
    return metrics;
  }

  std::mutex lock_;
  PangoFontMap* fontMap_ = nullptr;
  PangoContext* context_ = nullptr;
  std::unordered_map<Key, std::pair<TextMetrics, std::list<Key>::iterator>, KeyHash> cache_;
  std::list<Key> recent_;
  std::atomic<std::size_t> hits_{0};
  // Outside the measurer, so reading it sets up no fonts.
  static inline std::atomic<std::size_t> asked_{0};
};

}  // namespace

TextMetrics measureText(std::string_view text, const Font& font) { return Measurer::shared().measure(text, font); }

std::vector<double> prefixWidths(std::string_view text, const Font& font) {
  const std::string valid = [&] {
    gchar* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string copy(made);
    g_free(made);
    return copy;
  }();
  const auto starts = Measurer::shared().clusterStarts(valid, font);
  std::vector<double> widths;
  widths.reserve(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    widths.push_back(i == 0 ? 0.0 : measureText(std::string_view(valid).substr(0, starts[i]), font).width);
  }
  return widths;
}

std::size_t cachedMeasurementHits() { return Measurer::shared().hits(); }

std::size_t measurementsAsked() { return Measurer::asked(); }

}  // namespace rz::platform
