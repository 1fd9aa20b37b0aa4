#include "platform/text_layout.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/drawing_backend.h"

namespace rz::platform {

namespace {

struct Key {
  std::string text;
  Font font;
  bool operator==(const Key&) const = default;
};

// The size a font measures at (see measureText).
double clampedSize(double size) { return std::isfinite(size) ? std::max(size, 0.1) : 0.1; }

TextMetrics scaled(const TextMetrics& metrics, double scale) {
  return {metrics.width * scale, metrics.height * scale, metrics.ascender * scale, metrics.descender * scale};
}

struct KeyHash {
  std::size_t operator()(const Key& key) const {
    std::size_t h = std::hash<std::string>()(key.text);
    h ^= std::hash<double>()(key.font.pointSize) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= static_cast<std::size_t>(key.font.weight) * 31 + (key.font.monospaced ? 7 : 0);
    return h;
  }
};

// The drawing backend's measurements, one at a time, and the latest results
// (bounded: the least recently used go first). The backend, and with it the
// fonts, is set up by the first measurement that is not kept. Results are
// kept at the backend's reference size and scaled, so a text measured at
// many sizes (a line fitted to a width) is laid out once.
class Measurer {
 public:
  static Measurer& shared() {
    static auto* const measurer = new Measurer;  // reachable at exit
    return *measurer;
  }

  TextMetrics measure(std::string_view text, const Font& font) {
    asked_.fetch_add(1, std::memory_order_relaxed);
    const Font reference{kTextReferenceSize, font.weight, font.monospaced};
    const double scale = clampedSize(font.pointSize) / kTextReferenceSize;
    std::lock_guard guard(lock_);
    DrawingBackend* backend = availableDrawingBackend();
    // Without the drawing module no panel is shown: what is measured for
    // them is never drawn, and a blank line keeps their layouts going.
    if (backend == nullptr) return {0, clampedSize(font.pointSize), 0, 0};
    // Long texts (whole captions) are measured each time: the kept results
    // are for words and short lines, which layouts measure again and again.
    if (text.size() > kLongestKept) return scaled(backend->measure(text, reference), scale);
    Key key{std::string(text), reference};
    if (auto it = cache_.find(key); it != cache_.end()) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      recent_.splice(recent_.begin(), recent_, it->second.second);
      return scaled(it->second.first, scale);
    }
    const TextMetrics metrics = backend->measure(text, reference);
    recent_.push_front(key);
    cache_.emplace(std::move(key), std::make_pair(metrics, recent_.begin()));
    if (cache_.size() > kCapacity) {
      cache_.erase(recent_.back());
      recent_.pop_back();
    }
    return scaled(metrics, scale);
  }

  TextClusters clusters(std::string_view text, const Font& font) {
    std::lock_guard guard(lock_);
    DrawingBackend* backend = availableDrawingBackend();
    // One cluster, as wide as a blank line: see `measure`.
    if (backend == nullptr) return {std::string(text), {0}};
    return backend->clusters(text, font);
  }

  std::size_t hits() const { return hits_.load(std::memory_order_relaxed); }
  static std::size_t asked() { return asked_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kCapacity = 8192;
  static constexpr std::size_t kLongestKept = 256;

  Measurer() = default;

  std::mutex lock_;
  std::unordered_map<Key, std::pair<TextMetrics, std::list<Key>::iterator>, KeyHash> cache_;
  std::list<Key> recent_;
  std::atomic<std::size_t> hits_{0};
  // Outside the measurer, so reading it sets up no fonts.
  static inline std::atomic<std::size_t> asked_{0};
};

}  // namespace

TextMetrics measureText(std::string_view text, const Font& font) { return Measurer::shared().measure(text, font); }

std::vector<double> prefixWidths(std::string_view text, const Font& font) {
  const TextClusters clusters = Measurer::shared().clusters(text, font);
  std::vector<double> widths;
  widths.reserve(clusters.starts.size());
  for (std::size_t i = 0; i < clusters.starts.size(); ++i) {
    widths.push_back(i == 0 ? 0.0 : measureText(std::string_view(clusters.text).substr(0, clusters.starts[i]), font).width);
  }
  return widths;
}

std::size_t cachedMeasurementHits() { return Measurer::shared().hits(); }

std::size_t measurementsAsked() { return Measurer::asked(); }

}  // namespace rz::platform
