#pragma once
// A small simulated window system standing in for the target platform's
// panels, views and screens: enough geometry, visibility and hit testing for
// the floating UI and its observers, scriptable from tests. Coordinates are
// bottom-left origin points, as on the target platform.
//
// Thread safety: main thread only, like the window system it stands in for.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rz::platform {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  Point origin;
  Size size;
  bool operator==(const Rect&) const = default;
  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  bool contains(Point p) const;     // half-open, like NSPointInRect
  bool contains(const Rect& r) const;
  Point center() const { return {origin.x + size.width / 2, origin.y + size.height / 2}; }
};

class Window;
class GraphicsContext;
class PanelRecorder;

struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;  // sRGB, 0 to 1
  bool operator==(const Color&) const = default;
  Color withAlpha(double a) const { return {red, green, blue, a}; }
  static Color black(double alpha = 1) { return {0, 0, 0, alpha}; }
  static Color white(double alpha = 1) { return {1, 1, 1, alpha}; }
  static Color clear() { return {0, 0, 0, 0}; }
  // 0 to 255 channels, as the designs give them.
  static Color rgb255(double r, double g, double b, double alpha = 1) { return {r / 255, g / 255, b / 255, alpha}; }
};

// A layer's drop shadow; an opacity of 0 draws none.
struct Shadow {
  Color color = Color::black();
  double opacity = 0;
  double radius = 3;
  Point offset{0, -3};
  bool operator==(const Shadow&) const = default;
};

// An appearance by name ("NSAppearanceNameAqua", "NSAppearanceNameDarkAqua",
// the vibrant and high-contrast variants, or anything else).
struct Appearance {
  std::string name;
  bool operator==(const Appearance&) const = default;
  static Appearance aqua() { return {"NSAppearanceNameAqua"}; }
  static Appearance darkAqua() { return {"NSAppearanceNameDarkAqua"}; }
  // The closest of `candidates` by family (light or dark); nothing when the
  // appearance belongs to neither or no candidate is of its family.
  std::optional<std::string> bestMatch(const std::vector<std::string>& candidates) const;
};

// A layer animation as registered under its key: the animated key path, its
// kind and parameters, and when it began on the runtime's uptime clock.
// While it runs the drawing samples it; a completed animation that is
// removed on completion is gone from its layer.
struct Animation {
  enum class Kind { keyframe, basic, spring };
  Kind kind = Kind::keyframe;
  std::string keyPath;  // "transform.scale", "shadowRadius", "opacity", "position", "bounds"
  std::vector<double> values;
  std::vector<double> keyTimes;  // 0 to 1, one per value (keyframe)
  std::vector<std::string> timingFunctions;  // one per segment: "easeOut", "easeInEaseOut", "linear"
  double duration = 0.25;  // seconds
  double repeatCount = 0;  // 0: once
  bool removedOnCompletion = true;
  // Spring parameters.
  double mass = 1, stiffness = 100, damping = 10;
  double beginTime = 0;  // uptime seconds, set when added
  bool operator==(const Animation&) const = default;
  double totalDuration() const { return duration * (repeatCount > 1 ? repeatCount : 1); }
  // The animated value at `elapsed` seconds after its beginning (keyframe
  // and basic kinds; a spring answers its last value).
  double valueAt(double elapsed) const;
};

// A view in a window's tree. Frames are in the superview's coordinates.
// Every view is layer-backed: background, corner radius, border, shadow,
// a scale about its centre and keyed animations are drawn by the drawing
// layer (render.h); subclasses draw their own content in `paint`.
class View : public std::enable_shared_from_this<View> {
 public:
  static std::shared_ptr<View> make(Rect frame, std::string identifier = {});
  virtual ~View() = default;

  const std::string& identifier() const { return identifier_; }
  Rect frame;
  bool hidden = false;
  double alpha = 1.0;
  bool enabled = true;  // meaningful for controls (buttons)

  // Layer.
  std::optional<Color> backgroundColor;
  double cornerRadius = 0;
  double borderWidth = 0;
  Color borderColor = Color::black();
  Shadow shadow;
  double scale = 1.0;  // the layer's transform, about its centre
  bool masksToBounds = false;

  // Accessibility.
  std::string toolTip;
  std::string accessibilityLabel;
  std::string accessibilityRole;
  bool isAccessibilityElement = false;

  Rect bounds() const { return {{0, 0}, frame.size}; }
  View* superview() const { return superview_; }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  void addSubview(std::shared_ptr<View> view);  // on top of existing subviews
  // Below `sibling` (a subview of this view); on top when it is not one.
  void addSubviewBelow(std::shared_ptr<View> view, const View* sibling);
  void removeFromSuperview();
  Window* window() const;
  bool isDescendantOf(const View& other) const;  // true for the view itself
  // Hidden itself or below a hidden view.
  bool isHiddenOrHasHiddenAncestor() const;

  // Converts a point in this view's coordinates to `other`'s (both in the
  // same window; nullptr means window coordinates).
  Point convert(Point point, const View* other) const;
  Rect convertRect(Rect rect, const View* other) const;
  // The deepest visible view at `point` (in the superview's coordinates),
  // topmost subviews first; nothing when the point is outside. Hidden views
  // and their subviews are skipped, and so are views that take no clicks.
  virtual View* hitTest(Point point);
  // False for views every click passes through.
  virtual bool acceptsHits() const { return true; }

  // The appearance set on this view (none: inherited), and the one in
  // effect: the nearest set one up the tree, then the window's desktop's.
  const std::optional<Appearance>& appearance() const { return appearance_; }
  void setAppearance(std::optional<Appearance> appearance);
  Appearance effectiveAppearance() const;

  // Layer animations by key.
  void addAnimation(const std::string& key, Animation animation);
  // The animation under `key` while it is attached (a completed one that is
  // removed on completion is not).
  const Animation* animation(const std::string& key) const;
  void removeAnimation(const std::string& key);
  void removeAllAnimations();
  std::vector<std::string> animationKeys() const;
  // The value the animation under `key` draws now, read on the clock that
  // dated its start; none while no such animation is attached.
  std::optional<double> animatedValue(const std::string& key) const;
  // The scale drawn now: the running "transform.scale" animation's value,
  // or the model's.
  double presentationScale() const;

  // The content changed: the window it is in is drawn again (frame writers
  // and recorders hear of it).
  void setNeedsDisplay();

  // The view's window changed (it, or an ancestor, moved in or out of a
  // window's tree); called for every view of the moved subtree.
  virtual void viewDidMoveToWindow() {}

  // Drawing hooks, in this view's bounds with y growing upward: behind the
  // layer's background, then over it (under the subviews).
  virtual void paintBackground(GraphicsContext&) const {}
  virtual void paint(GraphicsContext&) const {}

 protected:
  View(Rect frame, std::string identifier) : frame(frame), identifier_(std::move(identifier)) {}

 private:
  friend class Window;
  void pruneAnimations() const;
  void notifyMovedToWindow();
  std::string identifier_;
  View* superview_ = nullptr;
  Window* window_ = nullptr;  // set on the content view only
  std::vector<std::shared_ptr<View>> subviews_;
  std::optional<Appearance> appearance_;
  mutable std::map<std::string, Animation> animations_;
};

// A panel's window-server settings, as it was created and configured.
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

// A floating panel (non-activating window). `orderFront` makes it visible.
// A panel made by a recorder (drawing.h) belongs to that recorder's
// desktop: it is drawn with the desktop's screen and its changes are heard
// there; its journal keeps the latest frame and ordering calls.
class Window {
 public:
  explicit Window(Rect frame, std::string identifier = {});
  Window(PanelSettings settings, std::string identifier);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& identifier() const { return identifier_; }
  Rect frame;
  double alpha = 1.0;
  bool ignoresMouseEvents = false;
  bool isVisible() const { return visible_; }
  void orderFront();  // without activating the application
  void orderOut();
  void close();
  bool isClosed() const { return closed_; }

  View* contentView() const { return contentView_.get(); }
  void setContentView(std::shared_ptr<View> view);

  // Panel settings and the recorded calls.
  const PanelSettings& settings() const { return settings_; }
  int level() const { return settings_.level; }
  uint32_t windowNumber() const { return number_; }
  double backingScaleFactor() const { return 1.0; }
  // Bottom-left origin points.
  void setFrameOrigin(Point origin);
  void setFrame(Rect frame, bool display);
  void setAlphaValue(double value);
  void setIgnoresMouseEvents(bool ignores);
  void orderFrontRegardless();
  Point frameOrigin() const { return frame.origin; }
  // "origin x,y", "frame x,y,w,h", "orderFrontRegardless", "orderOut"; the
  // newest `kJournalLimit`.
  static constexpr std::size_t kJournalLimit = 512;
  const std::vector<std::string>& journal() const { return journal_; }
  // Something drawn in the panel changed.
  void noteDisplayChange();
  PanelRecorder* recorder() const { return recorder_; }

 private:
  friend class PanelRecorder;
  void record(std::string entry);
  std::string identifier_;
  PanelSettings settings_;
  uint32_t number_ = 0;
  bool visible_ = false;
  bool closed_ = false;
  std::shared_ptr<View> contentView_;
  std::vector<std::string> journal_;
  PanelRecorder* recorder_ = nullptr;
};

struct Screen {
  Rect frame;
  Rect visibleFrame;
  bool operator==(const Screen&) const = default;
};

// The screens of the desktop, in order; the first is the main
// screen. A new desktop has one 1440x900 screen with a 25-point menu bar.
// Unlike the panels above, safe to use from any thread.
class Screens {
 public:
  virtual ~Screens() = default;

  virtual std::vector<Screen> screens() const = 0;
  std::optional<Screen> mainScreen() const;
  virtual void setScreens(std::vector<Screen> screens) = 0;
};

namespace desktop {
// This process's own panels currently ordered in (visible), front-most last.
std::vector<Window*> visibleWindows();
}  // namespace desktop

}  // namespace rz::platform
