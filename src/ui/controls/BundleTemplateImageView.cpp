/*
 * Describes a bundle resource as a template image once its first bytes prove to be a PNG's, and
 * paints a microphone in the view's tint. The picture data is not decoded here: a set image only
 * switches painting on, and the shape comes from the path code in paint.
 */
#include "ui/controls/BundleTemplateImageView.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "platform/drawing.h"

namespace rz {

using platform::Point;

std::optional<BundleImage> loadBundleTemplateImage(const platform::Bundle& bundle, const std::string& fileName,
                                                   platform::Size size) {
  const auto path = bundle.resourcesPath() / fileName;
  // With an error code, a path that cannot be examined counts as no file instead of throwing.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  // A PNG starts with its eight-byte signature; anything else is not an image.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  unsigned char signature[8] = {};
  const size_t read = std::fread(signature, 1, sizeof signature, file);
  std::fclose(file);
  static const unsigned char kPNG[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (read != sizeof signature || std::memcmp(signature, kPNG, sizeof kPNG) != 0) return std::nullopt;
  auto name = fileName;
  if (name.ends_with(".png")) name.resize(name.size() - 4);
  return BundleImage{name, path, size, true};
}

std::shared_ptr<BundleTemplateImageView> BundleTemplateImageView::make(platform::Rect frame, std::string identifier) {
  return std::shared_ptr<BundleTemplateImageView>(new BundleTemplateImageView(frame, std::move(identifier)));
}

void BundleTemplateImageView::paint(platform::GraphicsContext& context) const {
  if (!image) return;
  const auto b = bounds();
  // A 40 by 24 view gives s = 24, x0 = 8 and y0 = 0, so the glyph keeps its proportions.
  const double s = std::min(b.size.width, b.size.height);
  if (s <= 0) return;
  const double x0 = b.minX() + (b.size.width - s) / 2, y0 = b.minY() + (b.size.height - s) / 2;
  // The glyph's coordinates run 0 to 1 from the image's top left.
  auto at = [&](double u, double v) { return Point{x0 + u * s, y0 + (1 - v) * s}; };
  context.saveState();
  context.setFillColor(contentTint);
  context.setStrokeColor(contentTint);
  context.setLineWidth(0.075 * s);
  context.setLineCap(platform::LineCap::round);
  // The rectangle grows upwards from its origin, from v = 0.56 to 0.12; a radius of half its width
  // rounds the ends fully.
  context.fillPath(platform::Path::roundedRect({at(0.35, 0.56), {0.30 * s, 0.44 * s}}, 0.15 * s));
  platform::Path cradle;
  // The half circle reaches down to v = 0.44 + 0.26 = 0.70, where the stem begins.
  cradle.arc(at(0.5, 0.44), 0.26 * s, std::numbers::pi, 2 * std::numbers::pi, false);
  context.strokePath(cradle);
  context.strokePath(platform::Path::line(at(0.5, 0.70), at(0.5, 0.86)));
  context.strokePath(platform::Path::line(at(0.33, 0.86), at(0.67, 0.86)));
  context.restoreState();
}

}  // namespace rz
