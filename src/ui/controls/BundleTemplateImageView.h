#pragma once
// A template image of the bundle's resources and the view that shows it.
// The bundle's templates are drawn by our build (bundle/make_icons.cpp): the
// microphone glyph in black on transparency. A template's colours do not
// count, only its shape, which the view draws in its tint.
//
// Thread: main thread only, like every view.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/bundle.h"
#include "platform/views.h"

namespace rz {

// An image of the bundle's resources (name and where it was found).
struct BundleImage {
  std::string name;
  std::filesystem::path path;
  platform::Size size;
  bool isTemplate = false;
};

// The PNG resource `fileName` of the bundle as a template of `size` points;
// none when missing or not a PNG image.
std::optional<BundleImage> loadBundleTemplateImage(const platform::Bundle& bundle, const std::string& fileName,
                                                   platform::Size size);

class BundleTemplateImageView final : public platform::View {
 public:
  static std::shared_ptr<BundleTemplateImageView> make(platform::Rect frame, std::string identifier);
  std::optional<BundleImage> image;
  platform::Color contentTint = platform::Color::black();
  // Drawn as large as fits, centred (scaled proportionally).
  void paint(platform::GraphicsContext& context) const override;

 private:
  BundleTemplateImageView(platform::Rect frame, std::string identifier) : View(frame, std::move(identifier)) {}
};

}  // namespace rz
