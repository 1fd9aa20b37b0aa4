#pragma once
// The drawing libraries behind one interface. Cairo, Pango with fontconfig
// and libpng (and through them GLib, HarfBuzz, FreeType and X11: about forty
// shared libraries) live in a module of their own, src/rendering/, loaded
// with dlopen on the first measurement, drawing or PNG encoding: a helper
// that draws nothing before it is ready pays for none of them at its start,
// and a program that never draws (the audio path's driver) never maps them.
// The module sits in the bundle's Contents/Frameworks, beside the helper's
// Contents/MacOS, and is loaded by that path: the main bundle's first, then
// the bundle that holds the program's own file (a bundle of links to the
// built helper). A program outside any bundle (the build's tests and tools)
// loads the build's. No name is left to the loader's search, which sanitizer
// and preload tools change.
//
// A module that cannot be loaded is told once, through the problem reporter
// (the logging layer installs one), and not tried again: measurements then
// answer a blank line, renders an empty image, and no panel is shown.
//
// The module links none of this project's libraries (it uses only what the
// headers of the drawing layer define inline), so it holds no second copy
// of any state; nothing crosses this interface but plain values, strings,
// vectors and the objects it makes, and the module throws nothing of its own.
//
// Thread safety: `drawingBackend()` may be called from any thread (the
// module is loaded once). The backend's text calls and its canvases' text
// share one font machinery and take turns under the backend's own lock. A
// canvas is used by the thread that made it (rendering runs on the main
// thread).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drawing.h"
#include "platform/text_layout.h"
#include "platform/views.h"

namespace rz::platform {

// A graphics context drawing into the pixels of an image, with the one kind
// of drawing a screen needs beyond a view's: wrapped text with a caret.
class Canvas : public GraphicsContext {
 public:
  // Wrapped text in a rectangle (the screen's text fields), with a caret
  // after `caretByte` when given.
  virtual void drawParagraph(const std::string& text, const Font& font, Color color, Rect box,
                             std::optional<std::size_t> caretByte) = 0;
};

// Grapheme clusters of a text: the text with invalid UTF-8 replaced (as it
// is drawn), the byte offset of each cluster's start in it, then its length.
struct TextClusters {
  std::string text;
  std::vector<std::size_t> starts;
};

// The one size every text is laid out at; any other size is that layout
// scaled, so a measurement at this size scaled by size / this size is the
// measurement at that size (a power of two: the scaling is exact).
inline constexpr double kTextReferenceSize = 16;

class DrawingBackend {
 public:
  virtual ~DrawingBackend() = default;
  // A canvas over `pixels` (premultiplied ARGB, `width` × `height`, rows top
  // to bottom), whose coordinates are AppKit points with `origin` at the
  // image's bottom-left corner. Everything drawn is in the pixels once the
  // canvas is gone; the pixels outlive it.
  virtual std::unique_ptr<Canvas> makeCanvas(uint32_t* pixels, int width, int height, Point origin) = 0;
  // One line of `text` as `measureText` describes it, measured anew at
  // `kTextReferenceSize` and scaled to the font's size.
  virtual TextMetrics measure(std::string_view text, const Font& font) = 0;
  virtual TextClusters clusters(std::string_view text, const Font& font) = 0;
  // The PNG file's bytes of premultiplied ARGB pixels; empty when libpng
  // refuses them.
  virtual std::string encodePNG(const uint32_t* pixels, int width, int height) = 0;
};

// Thrown when the drawing module or a library it needs cannot be loaded;
// the message names what is missing.
class DrawingUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The backend of this process, its module loaded on the first call; throws
// DrawingUnavailable when it cannot be loaded.
DrawingBackend& drawingBackend();
// The same, or nothing when the module cannot be loaded.
DrawingBackend* availableDrawingBackend();
// Whether a drawing module has been loaded in this process (tests read it
// to tell that a path set up no drawing).
bool drawingBackendLoaded();
// Receives the one line that says the module cannot be loaded ("[NSView]
// ..."), installed by the logging layer. Default: standard error. A failure
// met before it is installed is handed to it when it is.
void setDrawingProblemReporter(std::function<void(const std::string&)> reporter);

// The module's one exported function, by this name.
inline constexpr const char* kDrawingModuleEntry = "rz_drawing_backend";
using DrawingModuleEntry = DrawingBackend* (*)();

}  // namespace rz::platform
