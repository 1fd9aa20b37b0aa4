/*
 * Draws views, panels and whole simulated screens into 32-bit bitmaps through the drawing backend,
 * and gives empty images when no backend is available. A screen is built in two stages: a scene is
 * read from the desktop and painted as a backdrop of wallpaper, windows and menu bar, then the
 * visible panels are drawn over it. Because scenes can be compared and the panel stage reports the
 * pixels it covered, a caller can do the stages separately. Drawing uses points with y growing
 * upwards, while bitmap rows run from the top down, so several steps convert between the two.
 */
#include "platform/render.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/controls.h"
#include "platform/desktop.h"
#include "platform/drawing_backend.h"
#include "platform/text.h"

namespace rz::platform {

// ---------------------------------------------------------------------------
// Images

Bitmap::Bitmap(int width, int height)
    : width_(std::max(0, width)), height_(std::max(0, height)), data_(std::size_t(width_) * height_, 0) {}

// Pixels hold alpha in the top byte, then red, green and blue already multiplied by alpha, so each
// channel is divided by alpha to get the plain colour back. For 0x80400000, alpha is 128/255 and
// red is 64/128 = 0.5. Coordinates outside the image read as clear.
Color Bitmap::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return Color::clear();
  const uint32_t p = data_[std::size_t(y) * width_ + x];
  const double a = ((p >> 24) & 0xff) / 255.0;
  // A fully transparent pixel has no colour to recover, and dividing by its alpha would be a
  // division by zero.
  if (a == 0) return Color::clear();
  return {((p >> 16) & 0xff) / 255.0 / a, ((p >> 8) & 0xff) / 255.0 / a, (p & 0xff) / 255.0 / a, a};
}

// An empty rectangle adds nothing, whatever its position, so a union can be built up from a
// default one. {0, 0, 10, 10} with {5, 5, 10, 10} gives {0, 0, 15, 15}.
PixelRect PixelRect::united(const PixelRect& other) const {
  if (empty()) return other;
  if (other.empty()) return *this;
  const int left = std::min(x, other.x), top = std::min(y, other.y);
  const int right = std::max(x + width, other.x + other.width);
  const int bottom = std::max(y + height, other.y + other.height);
  return {left, top, right - left, bottom - top};
}

// The region may reach outside the image; only the part inside is compared. Images of different
// sizes count as different whatever the region.
bool Bitmap::samePixelsIn(const Bitmap& other, const PixelRect& region) const {
  if (width_ != other.width_ || height_ != other.height_) return false;
  const int left = std::max(0, region.x), top = std::max(0, region.y);
  const int right = std::min(width_, region.x + region.width);
  const int bottom = std::min(height_, region.y + region.height);
  // With no pixel inside the image there is nothing that could differ.
  if (left >= right || top >= bottom) return true;
  const std::size_t span = std::size_t(right - left) * sizeof(uint32_t);
  // A region narrower than the image is not contiguous in memory, so each row's span is compared
  // by itself.
  for (int y = top; y < bottom; ++y) {
    const std::size_t start = std::size_t(y) * width_ + left;
    if (std::memcmp(data_.data() + start, other.data_.data() + start, span) != 0) return false;
  }
  return true;
}

// The empty string stands for failure: no pixels or no backend. `writePNG` depends on that to
// report an encoding error.
std::string Bitmap::encodePNG() const {
  if (empty() || !availableDrawingBackend()) return {};
  return drawingBackend().encodePNG(data_.data(), width_, height_);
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
  // Opened only once the bytes are ready, because "wb" truncates: a failed encoding leaves an
  // existing file as it was.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Saved before `fclose`, which may overwrite errno.
  const int writeError = errno;
  // `fclose` comes first in the condition so that the file is closed even after a short write. Its
  // own failure counts too, as buffered bytes may reach the disk only then.
  if (std::fclose(file) != 0 || !written) {
    error = std::strerror(written ? errno : writeError);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Rendering

namespace {

// A canvas whose coordinates are AppKit points, `origin` at the image's
// bottom-left corner; the image holds what was drawn once it is gone.
std::unique_ptr<Canvas> canvasOver(Bitmap& image, Point origin) {
  // The canvas draws straight into the image's pixel memory, so the image must outlive it and keep
  // its buffer meanwhile.
  return drawingBackend().makeCanvas(image.data().data(), image.width(), image.height(), origin);
}

// Rounds up so that a fractional edge still gets a pixel: 100.2 becomes 101. Sizes that are not
// finite or not positive give 0, hence an empty image, and the cap of 16384 bounds the memory and
// keeps the cast to int in range.
int pixels(double points) {
  if (!std::isfinite(points) || points <= 0) return 0;
  return static_cast<int>(std::min(std::ceil(points), 16384.0));
}

// Clips to the box of whole pixels around `bounds`, in coordinates with
// `imageOrigin` at the image's bottom-left corner. A transparency layer is as
// large as the clip it begins under: without one, it is the whole image,
// cleared and composited each time. The box's edges fall between pixels, so
// it smooths nothing: whatever is drawn inside `bounds` is drawn as without
// it. Nothing is clipped when the bounds are not finite.
void clipToWholePixelsAround(GraphicsContext& context, const Rect& bounds, Point imageOrigin) {
  if (!std::isfinite(bounds.minX()) || !std::isfinite(bounds.maxX()) || !std::isfinite(bounds.minY()) ||
      !std::isfinite(bounds.maxY())) {
    return;
  }
  // Pixel edges lie at whole distances from the image's origin, not at whole coordinates, so the
  // rounding is done relative to it. With an origin of 0.5 and a left bound of 10.2, the edge is
  // 0.5 + floor(9.7) = 9.5.
  const double left = imageOrigin.x + std::floor(bounds.minX() - imageOrigin.x);
  const double right = imageOrigin.x + std::ceil(bounds.maxX() - imageOrigin.x);
  const double bottom = imageOrigin.y + std::floor(bounds.minY() - imageOrigin.y);
  const double top = imageOrigin.y + std::ceil(bounds.maxY() - imageOrigin.y);
  // The clip stays in the context's state, so the caller saves the state before and restores it
  // after.
  context.clipToPath(Path::rect({{left, bottom}, {right - left, top - bottom}}));
}

// `r` grown by `margin` on every side, its edges in order whatever the sign
// of its size.
Rect outset(const Rect& r, double margin) {
  const double left = std::min(r.minX(), r.maxX()), right = std::max(r.minX(), r.maxX());
  const double bottom = std::min(r.minY(), r.maxY()), top = std::max(r.minY(), r.maxY());
  // The margin counts twice in the size: 10 wide with a margin of 2 becomes 14 wide.
  return {{left - margin, bottom - margin}, {right - left + 2 * margin, top - bottom + 2 * margin}};
}

// The smallest rectangle holding both (each with its edges in order).
Rect unite(const Rect& a, const Rect& b) {
  const double left = std::min(a.minX(), b.minX()), right = std::max(a.maxX(), b.maxX());
  const double bottom = std::min(a.minY(), b.minY()), top = std::max(a.maxY(), b.maxY());
  return {{left, bottom}, {right - left, top - bottom}};
}

// `imageOrigin` is the point at the image's bottom-left corner.
void drawPanel(GraphicsContext& context, const Window& panel, Point imageOrigin) {
  // Being invisible is not enough to be skipped: a panel without a recorder is drawn all the same.
  if (!panel.isVisible() && panel.recorder()) return;
  context.saveState();
  // Everything a panel draws lies inside its frame: its layer need be no
  // larger.
  clipToWholePixelsAround(context, panel.frame, imageOrigin);
  // From here on the coordinates are the panel's own, with its bottom-left corner at zero. The
  // clip above is in screen coordinates, so it has to come before this.
  context.translate(panel.frame.origin.x, panel.frame.origin.y);
  // The panel is composited as one piece: at partial alpha its background does not show through
  // its own content, as it would if each part were faded separately.
  context.beginTransparencyLayer(std::clamp(panel.alpha, 0.0, 1.0));
  const auto& settings = panel.settings();
  if (settings.opaque && !settings.clearBackground) {
    context.setFillColor(Color::white());
    context.fillPath(Path::rect({{0, 0}, panel.frame.size}));
  }
  // This inner state confines the content to the exact frame. It is restored before the layer
  // ends, so saves, layer and restores stay properly nested.
  context.saveState();
  context.clipToPath(Path::rect({{0, 0}, panel.frame.size}));
  if (const View* content = panel.contentView()) drawView(context, *content);
  context.restoreState();
  context.endTransparencyLayer();
  context.restoreState();
}

}  // namespace

Bitmap renderView(const View& view) {
  Bitmap image(pixels(view.frame.size.width), pixels(view.frame.size.height));
  if (image.empty() || !availableDrawingBackend()) return {};
  // The canvas begins at the view's own origin, so the view lands in the image's corner wherever
  // it sits in its parent. The temporary canvas is gone at the end of this statement, before the
  // image is returned.
  drawView(*canvasOver(image, view.frame.origin), view);
  return image;
}

// Draws only the content view: unlike `drawPanel`, it applies neither the panel's alpha nor its
// white background, and it does not ask whether the panel is visible.
Bitmap renderPanel(const Window& panel) {
  Bitmap image(pixels(panel.frame.size.width), pixels(panel.frame.size.height));
  if (image.empty() || !availableDrawingBackend()) return {};
  {
    // The block destroys the canvas before the image is returned. Translating by the same origin
    // cancels the canvas's offset, so the panel's local zero falls on the image's corner.
    const auto context = canvasOver(image, panel.frame.origin);
    context->saveState();
    context->translate(panel.frame.origin.x, panel.frame.origin.y);
    if (const View* content = panel.contentView()) drawView(*context, *content);
    context->restoreState();
  }
  return image;
}

// The lambdas list the fields that count as a difference, so a new field that changes the picture
// must be added here too. `std::equal` gets both end iterators and thus finds lists of different
// length unequal instead of reading past the shorter one.
bool ScreenScene::operator==(const ScreenScene& other) const {
  const auto sameElement = [](const SceneElement& a, const SceneElement& b) {
    return a.role == b.role && a.frame == b.frame && a.value == b.value && a.selection == b.selection &&
           a.focused == b.focused;
  };
  const auto sameWindow = [&](const SceneWindow& a, const SceneWindow& b) {
    return a.info == b.info && a.applicationName == b.applicationName &&
           a.applicationFrontmost == b.applicationFrontmost &&
           std::equal(a.elements.begin(), a.elements.end(), b.elements.begin(), b.elements.end(), sameElement);
  };
  return screens == other.screens &&
         std::equal(windows.begin(), windows.end(), other.windows.begin(), other.windows.end(), sameWindow);
}

ScreenScene screenScene(SimulatedDesktop& desktop) {
  return {desktop.screens().screens(), desktop.sceneWindows()};
}

Bitmap renderScreenBackdrop(const ScreenScene& scene, std::size_t index) {
  const auto& screens = scene.screens;
  if (index >= screens.size()) return {};
  const Screen screen = screens[index];
  // Window and field frames measure y downwards from the top of the first screen. Its height is
  // therefore the one to flip by, even when another screen is being drawn.
  const double primaryHeight = screens.front().frame.size.height;
  Bitmap image(pixels(screen.frame.size.width), pixels(screen.frame.size.height));
  // Without the drawing module nothing is drawn: an empty image.
  if (image.empty() || !availableDrawingBackend()) return {};
  {
    const auto canvas = canvasOver(image, screen.frame.origin);
    Canvas& context = *canvas;
    const Rect f = screen.frame;
    // The desktop picture: a calm blue gradient.
    context.saveState();
    context.clipToPath(Path::rect(f));
    context.fillLinearGradient({{0, Color::rgb255(92, 128, 176)}, {1, Color::rgb255(46, 72, 112)}},
                               {f.minX(), f.maxY()}, {f.minX(), f.minY()});
    context.restoreState();
    // Flips a frame to upward y, returning its bottom edge: with a primary height of 900, a window
    // at y 100 and 200 high gets 900 - 100 - 200 = 600.
    auto appKit = [&](Rect quartz) {
      return Rect{{quartz.origin.x, primaryHeight - quartz.origin.y - quartz.size.height}, quartz.size};
    };
    const Font uiFont = Font::system(13);
    // Other applications' windows, back to front.
    const auto& windows = scene.windows;
    // The list runs front to back, so walking it in reverse lets nearer windows paint over farther
    // ones.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      const Rect w = appKit(it->info.frame);
      // A window lower than 28 points gets a title strip of just its own height.
      const double titleHeight = std::min(28.0, w.size.height);
      const std::string title = !it->info.title.empty() ? it->info.title : it->applicationName;
      const auto titleSize = measureText(title, uiFont);
      // Centres the title in its strip: with the window's top at 800, a strip of 28 and text 16
      // high, the text's bottom is 800 - 14 - 8 = 778.
      const Point titleOrigin{w.center().x - titleSize.width / 2, w.maxY() - titleHeight / 2 - titleSize.height / 2};
      // What the window draws reaches no further than its shadow, its title
      // (a glyph's ink may stand out of the line box: three lines' height
      // around it), and its fields (a field's text box may stand out of a
      // field narrower than its margins).
      const ShadowStyle shadow{{0, -4}, 12, Color::black(0.25)};
      // For this shadow the margin is 12 + 0 + 4 + 2 = 18 points on each side. Change what a
      // window draws and the reach has to follow, or the clip will cut it off.
      Rect reach = outset(w, shadow.blur + std::abs(shadow.offset.x) + std::abs(shadow.offset.y) + 2);
      reach = unite(reach, outset(Rect{titleOrigin, {titleSize.width, titleSize.height}}, 3 * titleSize.height + 2));
      for (const auto& element : it->elements) reach = unite(reach, outset(appKit(element.frame), 8));
      context.saveState();
      clipToWholePixelsAround(context, reach, f.origin);
      // The layer fades the window, its shadow and its fields together, so overlapping parts do
      // not show through one another.
      context.beginTransparencyLayer(std::clamp(it->info.alpha, 0.0, 1.0));
      context.setShadow(shadow);
      context.setFillColor(Color::rgb255(250, 250, 250));
      context.fillPath(Path::roundedRect(w, 10));
      // Only the window's body casts the shadow; left on, it would also appear under the title and
      // each field.
      context.setShadow(std::nullopt);
      context.saveState();
      // The square-cornered title strip is cut to the window's rounded outline, which would
      // otherwise be overpainted at the top corners.
      context.clipToPath(Path::roundedRect(w, 10));
      context.setFillColor(Color::rgb255(232, 232, 232));
      context.fillPath(Path::rect({{w.minX(), w.maxY() - titleHeight}, {w.size.width, titleHeight}}));
      context.restoreState();
      context.drawText(title, uiFont, Color::black(0.7), titleOrigin);
      for (const auto& element : it->elements) {
        const Rect e = appKit(element.frame);
        context.setFillColor(Color::white());
        context.fillPath(Path::rect(e));
        context.setStrokeColor(Color::black(element.focused ? 0.35 : 0.15));
        context.setLineWidth(1);
        // A line is centred on its path, so the half-point inset keeps a width of 1 inside the
        // field: for a left edge at 10 the line runs along 10.5 and covers 10 to 11.
        context.strokePath(Path::rect({{e.minX() + 0.5, e.minY() + 0.5}, {e.size.width - 1, e.size.height - 1}}));
        std::optional<std::size_t> caret;
        const std::string value = element.value.value_or("");
        // A caret needs all three: a focused field, its application in front and a known
        // selection. Otherwise `caret` stays empty.
        if (element.focused && it->applicationFrontmost && element.selection) {
          const auto units = utf16(value);
          // The selection counts UTF-16 units and is clamped to the value, as it may be negative
          // or past the end. The caret is then passed on as a UTF-8 byte offset: after "é" the
          // location 1 becomes 2.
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
      // Painted after the windows so that it covers them, slightly translucent. With the screen's
      // top at 900 and the visible frame's at 876, the bar is 24 high; when the two tops coincide
      // there is none.
      const Rect bar{{f.minX(), screen.visibleFrame.maxY()}, {f.size.width, f.maxY() - screen.visibleFrame.maxY()}};
      context.setFillColor(Color::rgb255(236, 236, 236, 0.92));
      context.fillPath(Path::rect(bar));
    }
  }
  return image;
}

// Paints over `backdrop` in place and returns the box of pixels the panels may have touched, which
// is empty when there are no panels. The scene supplies only the screen's frame; the panels are
// read from the desktop at the time of the call.
PixelRect drawPanelsOver(Bitmap& backdrop, SimulatedDesktop& desktop, const ScreenScene& scene, std::size_t index) {
  if (backdrop.empty() || index >= scene.screens.size()) return {};
  const Rect f = scene.screens[index].frame;
  PixelRect covered;
  const auto canvas = canvasOver(backdrop, f.origin);
  for (Window* panel : desktop.panels().visiblePanelsBackToFront()) {
    drawPanel(*canvas, *panel, f.origin);
    // Rows run top to bottom; a margin for the edges' smoothing.
    const Rect r = panel->frame;
    // On a screen at zero and 900 high, a panel spanning x 100 to 300 and y 50 to 150 gives left
    // 98, right 302, top 900 - 150 - 2 = 748 and bottom 900 - 50 + 2 = 852.
    const int left = static_cast<int>(std::floor(r.minX() - f.minX())) - 2;
    const int right = static_cast<int>(std::ceil(r.maxX() - f.minX())) + 2;
    const int top = backdrop.height() - static_cast<int>(std::ceil(r.maxY() - f.minY())) - 2;
    const int bottom = backdrop.height() - static_cast<int>(std::floor(r.minY() - f.minY())) + 2;
    // The box is not cut to the image and may have negative edges for a panel partly off screen,
    // so clip it before indexing pixels; `samePixelsIn` does so itself.
    covered = covered.united({left, top, right - left, bottom - top});
  }
  return covered;
}

Bitmap renderScreen(SimulatedDesktop& desktop, std::size_t index) {
  // One scene serves both stages, so the backdrop and the panels are placed by the same screen
  // frame. A bad index yields an empty image, which `drawPanelsOver` leaves alone.
  const ScreenScene scene = screenScene(desktop);
  Bitmap image = renderScreenBackdrop(scene, index);
  drawPanelsOver(image, desktop, scene, index);
  return image;
}

namespace {

void collectTexts(const View& view, std::vector<std::string>& texts) {
  // Leaves out the whole subtree, since a hidden or fully transparent parent hides its children
  // too. Written as a negation, the test also rejects an alpha that is not a number.
  if (view.hidden || !(view.alpha > 0)) return;
  if (const auto* field = dynamic_cast<const TextField*>(&view); field && !field->text.empty()) {
    texts.push_back(field->text);
  }
  if (const auto* button = dynamic_cast<const Button*>(&view); button && !button->title.empty()) {
    texts.push_back(button->title);
  }
  // Parents come before their children and siblings keep their order, so the texts follow the view
  // tree rather than positions on screen.
  for (const auto& subview : view.subviews()) collectTexts(*subview, texts);
}

}  // namespace

// Reads the panels without drawing them, so it works without a drawing backend. The result runs
// back to front, and a panel with no content view still gets an entry, with no texts.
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
