#pragma once
// Pixels: the drawing layer renders with Cairo (text laid out by Pango) a
// view, a panel, or a whole screen of the simulated desktop (its background
// and menu bar, the other applications' windows with their text fields, and
// the desktop's own panels on top) into an image, which can be written as a
// PNG file. Cairo, Pango and libpng stay inside the drawing module
// (drawing_backend.h), loaded on the first render.
//
// Images are 1 pixel per point; their rows run top to bottom, while the
// drawing coordinates are AppKit's (y up): pixel (x, y) of a screen image
// covers the point (x, height - 1 - y) of that screen.
//
// Thread safety: rendering reads views and panels, so it runs on the main
// thread; a `Bitmap` is a plain value usable from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/drawing.h"
#include "platform/views.h"
#include "platform/windows.h"

namespace rz::platform {

class SimulatedDesktop;

// A rectangle of an image's pixels, row 0 at the top.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  PixelRect united(const PixelRect& other) const;
};

class Bitmap {
 public:
  Bitmap() = default;
  Bitmap(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }
  // Straight (not premultiplied) colour of a pixel, row 0 at the top;
  // transparent black outside the image.
  Color pixel(int x, int y) const;
  // Premultiplied ARGB, 32 bits a pixel, rows top to bottom.
  const std::vector<uint32_t>& data() const { return data_; }
  std::vector<uint32_t>& data() { return data_; }
  // Whether this image and `other` have the same size and the same pixels
  // inside `region` (clipped to the image): a comparison of what may have
  // changed, at the cost of the region's bytes.
  bool samePixelsIn(const Bitmap& other, const PixelRect& region) const;
  // Writes a PNG file; false with the reason when it cannot.
  [[nodiscard]] bool writePNG(const std::string& path, std::string& error) const;
  // The PNG file's bytes.
  std::string encodePNG() const;

 private:
  int width_ = 0, height_ = 0;
  std::vector<uint32_t> data_;
};

// A view and its subviews in an image of its frame's size.
Bitmap renderView(const View& view);
// A panel's content on a transparent background, the size of its frame.
Bitmap renderPanel(const Window& panel);
// The screen at `index` of the desktop's screens (an empty image when there
// is none).
Bitmap renderScreen(SimulatedDesktop& desktop, std::size_t index = 0);

// What a screen shows under this process's panels: the screens' geometry
// and the other applications' windows with their text. Two equal scenes
// draw the same backdrop, so a backdrop can be kept and drawn again only
// when its scene changed.
struct ScreenScene {
  std::vector<Screen> screens;
  std::vector<SceneWindow> windows;
  bool operator==(const ScreenScene&) const;
};
ScreenScene screenScene(SimulatedDesktop& desktop);
// The screen at `index` without this process's panels (an empty image when
// there is none).
Bitmap renderScreenBackdrop(const ScreenScene& scene, std::size_t index = 0);
// This process's visible panels drawn over a backdrop of the screen at
// `index`; answers the pixels they cover (everything they drew lies inside).
PixelRect drawPanelsOver(Bitmap& backdrop, SimulatedDesktop& desktop, const ScreenScene& scene,
                         std::size_t index = 0);

// What a screen render drew, for the record kept beside written frames:
// each visible panel with its frame, and the text drawn in it.
struct DrawnPanel {
  std::string identifier;
  Rect frame;
  double alpha = 1;
  std::vector<std::string> texts;
};
std::vector<DrawnPanel> describeVisiblePanels(SimulatedDesktop& desktop);

}  // namespace rz::platform
