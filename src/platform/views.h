#pragma once
// A small simulated window system standing in for the target platform's
// panels, views and screens: enough geometry, visibility and hit testing for
// the floating UI and its observers, scriptable from tests. Coordinates are
// bottom-left origin points, as on the target platform.
//
// Thread safety: main thread only, like the window system it stands in for.

#include <functional>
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

// A view in a window's tree. Frames are in the superview's coordinates.
class View : public std::enable_shared_from_this<View> {
 public:
  static std::shared_ptr<View> make(Rect frame, std::string identifier = {});
  virtual ~View() = default;

  const std::string& identifier() const { return identifier_; }
  Rect frame;
  bool hidden = false;
  double alpha = 1.0;
  bool enabled = true;  // meaningful for controls (buttons)

  Rect bounds() const { return {{0, 0}, frame.size}; }
  View* superview() const { return superview_; }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  void addSubview(std::shared_ptr<View> view);  // on top of existing subviews
  void removeFromSuperview();
  Window* window() const;
  bool isDescendantOf(const View& other) const;  // true for the view itself

  // Converts a point in this view's coordinates to `other`'s (both in the
  // same window; nullptr means window coordinates).
  Point convert(Point point, const View* other) const;
  // The deepest visible view at `point` (in the superview's coordinates),
  // topmost subviews first; nothing when the point is outside. Hidden views
  // and their subviews are skipped.
  View* hitTest(Point point);

 protected:
  View(Rect frame, std::string identifier) : frame(frame), identifier_(std::move(identifier)) {}

 private:
  friend class Window;
  std::string identifier_;
  View* superview_ = nullptr;
  Window* window_ = nullptr;  // set on the content view only
  std::vector<std::shared_ptr<View>> subviews_;
};

// A floating panel (non-activating window). `orderFront` makes it visible.
class Window {
 public:
  explicit Window(Rect frame, std::string identifier = {});
  ~Window();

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

 private:
  std::string identifier_;
  bool visible_ = false;
  bool closed_ = false;
  std::shared_ptr<View> contentView_;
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
