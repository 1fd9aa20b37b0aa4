#pragma once
// Floating panels with their window-server settings, and drawing into a
// graphics context, as the simulated desktop records them: a panel keeps its
// settings and a journal of what was done to it; a recording context keeps
// every drawing operation, so drawn geometry can be compared in tests.
//
// Thread safety: main thread only, like the window system they stand in for.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/views.h"

namespace rz::platform {

struct PanelSettings {
  uint64_t styleMask = 0;
  int backing = 2;  // buffered
  bool defer = false;
  bool opaque = true;
  bool clearBackground = false;
  bool hasShadow = true;
  bool ignoresMouseEvents = false;
  bool hidesOnDeactivate = true;
  int level = 0;
  uint64_t collectionBehavior = 0;
  Rect contentRect;
  bool operator==(const PanelSettings&) const = default;
};

class RecordedPanel {
 public:
  explicit RecordedPanel(PanelSettings settings) : settings_(settings) {}
  const PanelSettings& settings() const { return settings_; }
  // Bottom-left origin points.
  void setFrameOrigin(Point origin);
  void orderFrontRegardless();
  void orderOut();
  Point frameOrigin() const { return origin_; }
  bool isVisible() const { return visible_; }
  // "origin x,y", "orderFrontRegardless", "orderOut".
  const std::vector<std::string>& journal() const { return journal_; }

 private:
  PanelSettings settings_;
  Point origin_;
  bool visible_ = false;
  std::vector<std::string> journal_;
};

// Makes panels and remembers every one it made.
class PanelRecorder {
 public:
  std::shared_ptr<RecordedPanel> makePanel(PanelSettings settings);
  const std::vector<std::shared_ptr<RecordedPanel>>& panels() const { return panels_; }

 private:
  std::vector<std::shared_ptr<RecordedPanel>> panels_;
};

enum class LineCap { butt, round };

struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;  // sRGB
  bool operator==(const Color&) const = default;
};

// A drawing operation, as recorded.
struct DrawingOperation {
  enum class Kind { clear, saveState, restoreState, strokeArc };
  Kind kind = Kind::clear;
  Rect rect;                    // clear
  Point center;                 // strokeArc
  double radius = 0;
  double startAngle = 0, endAngle = 0;  // radians
  bool clockwise = false;
  double lineWidth = 0;
  LineCap cap = LineCap::butt;
  Color color;
};

class GraphicsContext {
 public:
  virtual ~GraphicsContext() = default;
  virtual void clear(Rect rect) = 0;
  virtual void saveState() = 0;
  virtual void restoreState() = 0;
  virtual void setStrokeColor(Color color) = 0;
  virtual void setLineWidth(double width) = 0;
  virtual void setLineCap(LineCap cap) = 0;
  // One arc as its own path, stroked with the current settings.
  virtual void strokeArc(Point center, double radius, double startAngle, double endAngle, bool clockwise) = 0;
};

class RecordingGraphicsContext final : public GraphicsContext {
 public:
  void clear(Rect rect) override;
  void saveState() override;
  void restoreState() override;
  void setStrokeColor(Color color) override { color_ = color; }
  void setLineWidth(double width) override { lineWidth_ = width; }
  void setLineCap(LineCap cap) override { cap_ = cap; }
  void strokeArc(Point center, double radius, double startAngle, double endAngle, bool clockwise) override;
  const std::vector<DrawingOperation>& operations() const { return operations_; }
  std::vector<DrawingOperation> arcs() const;

 private:
  std::vector<DrawingOperation> operations_;
  Color color_;
  double lineWidth_ = 1;
  LineCap cap_ = LineCap::butt;
};

}  // namespace rz::platform
