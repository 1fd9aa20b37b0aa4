#pragma once
// Drawing into a graphics context, and the panels of a desktop.
//
// A `GraphicsContext` is what a view's `paint` draws into, in the view's
// bounds with y growing upward (AppKit's unflipped coordinates): paths,
// strokes, fills, clips, shadows, linear gradients, text and transparency
// layers. Two implementations: the Cairo one of the drawing module
// (drawing_backend.h, behind render.h), which makes the
// pixels, and `RecordingGraphicsContext`, which keeps every operation so
// drawn geometry can be compared in tests.
//
// A `PanelRecorder` makes panels and remembers every one it made, in window
// order; the simulated desktop owns one (its panels are drawn on its
// screen), and a test may make its own.
//
// Thread safety: main thread only, like the window system they stand in for.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/text_layout.h"
#include "platform/views.h"

namespace rz::platform {

// The panel of a recorder is a window like any other.
using RecordedPanel = Window;

class DisplaySettings;

class PanelRecorder {
 public:
  PanelRecorder() = default;
  // Panels of a desktop, whose display settings give their system
  // appearance.
  explicit PanelRecorder(const DisplaySettings* display) : display_(display) {}
  ~PanelRecorder();
  PanelRecorder(const PanelRecorder&) = delete;
  PanelRecorder& operator=(const PanelRecorder&) = delete;

  std::shared_ptr<Window> makePanel(PanelSettings settings, std::string identifier = {});
  const std::vector<std::shared_ptr<Window>>& panels() const { return panels_; }
  // Visible panels from back to front: lower levels first, then in the
  // order they were last ordered in.
  std::vector<Window*> visiblePanelsBackToFront() const;

  // Called after every visible change of a panel (ordering, frame, alpha,
  // content); several changes may come before anyone draws.
  void setDisplayObserver(std::function<void()> observer) { observer_ = std::move(observer); }
  uint64_t displayGeneration() const { return generation_; }
  const DisplaySettings* display() const { return display_; }

 private:
  friend class Window;
  void noteChange();
  void noteOrderedFront(Window* window);
  void forget(Window* window);
  const DisplaySettings* display_ = nullptr;
  std::vector<std::shared_ptr<Window>> panels_;
  std::vector<Window*> order_;  // ordered-in panels, oldest first
  std::function<void()> observer_;
  uint64_t generation_ = 0;
};

enum class LineCap { butt, round };
enum class LineJoin { miter, round };
enum class TextAlignment { left, center, right };

// A path in the current coordinates.
class Path {
 public:
  struct Element {
    enum class Kind { move, line, curve, arc, close };
    Kind kind = Kind::move;
    Point point;              // move, line, curve (end)
    Point control1, control2;  // curve
    Point center;             // arc
    double radius = 0, startAngle = 0, endAngle = 0;
    bool clockwise = false;
    bool operator==(const Element&) const = default;
  };

  // Inline, so the drawing module (drawing_backend.h), which links none of
  // the platform's code, builds paths as the rest does.
  void moveTo(Point p) { elements_.push_back({Element::Kind::move, p}); }
  void lineTo(Point p) { elements_.push_back({Element::Kind::line, p}); }
  void curveTo(Point control1, Point control2, Point end) {
    Element e;
    e.kind = Element::Kind::curve;
    e.point = end;
    e.control1 = control1;
    e.control2 = control2;
    elements_.push_back(e);
  }
  // An arc about `center`, joined to the current point by a line.
  void arc(Point center, double radius, double startAngle, double endAngle, bool clockwise = false) {
    Element e;
    e.kind = Element::Kind::arc;
    e.center = center;
    e.radius = radius;
    e.startAngle = startAngle;
    e.endAngle = endAngle;
    e.clockwise = clockwise;
    elements_.push_back(e);
  }
  void close() { elements_.push_back({Element::Kind::close}); }
  bool empty() const { return elements_.empty(); }
  const std::vector<Element>& elements() const { return elements_; }
  bool operator==(const Path&) const = default;

  static Path rect(Rect r);
  // Corner radius cut to half the shorter side; 0 gives a rectangle.
  static Path roundedRect(Rect r, double radius);
  static Path oval(Rect r);
  static Path line(Point from, Point to);

 private:
  std::vector<Element> elements_;
};

struct GradientStop {
  double location = 0;
  Color color;
  bool operator==(const GradientStop&) const = default;
};

struct ShadowStyle {
  Point offset;
  double blur = 0;
  Color color;
  bool operator==(const ShadowStyle&) const = default;
};

class GraphicsContext {
 public:
  virtual ~GraphicsContext() = default;
  virtual void clear(Rect rect) = 0;
  virtual void saveState() = 0;
  virtual void restoreState() = 0;
  virtual void setStrokeColor(Color color) = 0;
  virtual void setFillColor(Color color) = 0;
  virtual void setLineWidth(double width) = 0;
  virtual void setLineCap(LineCap cap) = 0;
  virtual void setLineJoin(LineJoin join) = 0;
  // Multiplies every later drawing's alpha (within the saved state).
  virtual void setGlobalAlpha(double alpha) = 0;
  // A shadow under every later stroke and fill; none removes it.
  virtual void setShadow(std::optional<ShadowStyle> shadow) = 0;
  virtual void translate(double dx, double dy) = 0;
  virtual void scale(double sx, double sy) = 0;
  // One arc as its own path, stroked with the current settings.
  virtual void strokeArc(Point center, double radius, double startAngle, double endAngle, bool clockwise) = 0;
  virtual void strokePath(const Path& path) = 0;
  virtual void fillPath(const Path& path) = 0;
  // Intersects the clip with the path (non-zero winding).
  virtual void clipToPath(const Path& path) = 0;
  // Fills the current clip with a linear gradient from `start` to `end`,
  // extended before and after.
  virtual void fillLinearGradient(const std::vector<GradientStop>& stops, Point start, Point end) = 0;
  // One line of text whose line box has its bottom-left corner at `origin`.
  virtual void drawText(const std::string& text, const Font& font, Color color, Point origin) = 0;
  // Everything until the matching end is composited at once with `alpha`.
  virtual void beginTransparencyLayer(double alpha) = 0;
  virtual void endTransparencyLayer() = 0;
};

// A drawing operation, as recorded.
struct DrawingOperation {
  enum class Kind {
    clear,
    saveState,
    restoreState,
    strokeArc,
    strokePath,
    fillPath,
    clipPath,
    fillGradient,
    text,
    beginLayer,
    endLayer,
    translate,
    scale
  };
  Kind kind = Kind::clear;
  Rect rect;                    // clear
  Point center;                 // strokeArc
  double radius = 0;
  double startAngle = 0, endAngle = 0;  // radians
  bool clockwise = false;
  double lineWidth = 0;
  LineCap cap = LineCap::butt;
  LineJoin join = LineJoin::miter;
  Color color;                  // stroke colour for strokes, fill colour for fills, text colour
  double globalAlpha = 1;
  std::optional<ShadowStyle> shadow;
  Path path;                    // strokePath, fillPath, clipPath
  std::vector<GradientStop> stops;  // fillGradient
  Point start, end;             // fillGradient; translate and scale use `start`
  std::string text;             // text
  Font font;
  Point origin;                 // text
  double layerAlpha = 1;        // beginLayer
};

class RecordingGraphicsContext final : public GraphicsContext {
 public:
  void clear(Rect rect) override;
  void saveState() override;
  void restoreState() override;
  void setStrokeColor(Color color) override { state_.stroke = color; }
  void setFillColor(Color color) override { state_.fill = color; }
  void setLineWidth(double width) override { state_.lineWidth = width; }
  void setLineCap(LineCap cap) override { state_.cap = cap; }
  void setLineJoin(LineJoin join) override { state_.join = join; }
  void setGlobalAlpha(double alpha) override { state_.alpha = alpha; }
  void setShadow(std::optional<ShadowStyle> shadow) override { state_.shadow = shadow; }
  void translate(double dx, double dy) override;
  void scale(double sx, double sy) override;
  void strokeArc(Point center, double radius, double startAngle, double endAngle, bool clockwise) override;
  void strokePath(const Path& path) override;
  void fillPath(const Path& path) override;
  void clipToPath(const Path& path) override;
  void fillLinearGradient(const std::vector<GradientStop>& stops, Point start, Point end) override;
  void drawText(const std::string& text, const Font& font, Color color, Point origin) override;
  void beginTransparencyLayer(double alpha) override;
  void endTransparencyLayer() override;

  const std::vector<DrawingOperation>& operations() const { return operations_; }
  std::vector<DrawingOperation> arcs() const;
  std::vector<DrawingOperation> of(DrawingOperation::Kind kind) const;

 private:
  struct State {
    Color stroke, fill;
    double lineWidth = 1;
    LineCap cap = LineCap::butt;
    LineJoin join = LineJoin::miter;
    double alpha = 1;
    std::optional<ShadowStyle> shadow;
  };
  DrawingOperation operation(DrawingOperation::Kind kind) const;
  std::vector<DrawingOperation> operations_;
  State state_;
  std::vector<State> saved_;
};

}  // namespace rz::platform

namespace rz::platform {

// Draws `view` and its subviews into `context`, at the view's frame in the
// context's current coordinates: the layer (shadow, background, corner
// radius, mask, border), the view's own painting, then the subviews in
// order. Hidden views and views of alpha 0 draw nothing.
void drawView(GraphicsContext& context, const View& view);

}  // namespace rz::platform
