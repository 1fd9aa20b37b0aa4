#include "platform/views.h"

#include "platform/desktop_state.h"

#include <algorithm>

namespace rz::platform {

bool Rect::contains(Point p) const {
  return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
}

// Like NSContainsRect: an empty rectangle is contained nowhere.
bool Rect::contains(const Rect& r) const {
  if (r.size.width <= 0 || r.size.height <= 0) return false;
  return r.minX() >= minX() && r.maxX() <= maxX() && r.minY() >= minY() && r.maxY() <= maxY();
}

// ---------------------------------------------------------------------------
// View

std::shared_ptr<View> View::make(Rect frame, std::string identifier) {
  return std::shared_ptr<View>(new View(frame, std::move(identifier)));
}

void View::addSubview(std::shared_ptr<View> view) {
  if (!view || view.get() == this) return;
  view->removeFromSuperview();
  view->superview_ = this;
  subviews_.push_back(std::move(view));
}

void View::removeFromSuperview() {
  if (!superview_) return;
  auto keepAlive = shared_from_this();  // the superview may hold the last reference
  auto& siblings = superview_->subviews_;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [this](const auto& v) { return v.get() == this; }),
                 siblings.end());
  superview_ = nullptr;
}

Window* View::window() const {
  const View* root = this;
  while (root->superview_) root = root->superview_;
  return root->window_;
}

bool View::isDescendantOf(const View& other) const {
  for (const View* v = this; v; v = v->superview_) {
    if (v == &other) return true;
  }
  return false;
}

namespace {
// The root view's frame is in window coordinates, so every frame origin up
// the chain, the root's included, separates a view from the window.
Point toWindow(const View* view, Point p) {
  for (; view; view = view->superview()) {
    p.x += view->frame.origin.x;
    p.y += view->frame.origin.y;
  }
  return p;
}

Point fromWindow(const View* view, Point p) {
  for (; view; view = view->superview()) {
    p.x -= view->frame.origin.x;
    p.y -= view->frame.origin.y;
  }
  return p;
}
}  // namespace

Point View::convert(Point point, const View* other) const {
  return fromWindow(other, toWindow(this, point));
}

View* View::hitTest(Point point) {
  if (hidden || !frame.contains(point)) return nullptr;
  Point local{point.x - frame.origin.x, point.y - frame.origin.y};
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    if (View* hit = (*it)->hitTest(local)) return hit;
  }
  return this;
}

// ---------------------------------------------------------------------------
// Window and the desktop

namespace {

struct Desktop {
  std::vector<Window*> visible;  // front-most last

  void remove(Window* window) {
    visible.erase(std::remove(visible.begin(), visible.end(), window), visible.end());
  }
};

// Never destroyed: windows owned by objects that outlive static destruction
// (a controller released by an exit handler) still take themselves off it.
Desktop& theDesktop() {
  static Desktop* const desktop = new Desktop;
  return *desktop;
}

}  // namespace

Window::Window(Rect frame, std::string identifier)
    : frame(frame), identifier_(std::move(identifier)) {
  setContentView(View::make({{0, 0}, frame.size}));
}

Window::~Window() {
  theDesktop().remove(this);
  if (contentView_) contentView_->window_ = nullptr;
}

void Window::orderFront() {
  // A closed panel is released, as panels are on the target platform; it
  // does not come back.
  if (closed_) return;
  auto& desktop = theDesktop();
  desktop.remove(this);
  desktop.visible.push_back(this);
  visible_ = true;
}

void Window::orderOut() {
  theDesktop().remove(this);
  visible_ = false;
}

void Window::close() {
  orderOut();
  closed_ = true;
}

void Window::setContentView(std::shared_ptr<View> view) {
  if (contentView_) contentView_->window_ = nullptr;
  if (view) {
    view->removeFromSuperview();
    view->window_ = this;
  }
  contentView_ = std::move(view);
}

std::vector<Screen> SimulatedScreens::screens() const {
  std::lock_guard guard(state_.lock);
  return state_.screens;
}

std::optional<Screen> Screens::mainScreen() const {
  auto all = screens();
  if (all.empty()) return std::nullopt;
  return all.front();
}

void SimulatedScreens::setScreens(std::vector<Screen> screens) {
  std::lock_guard guard(state_.lock);
  state_.screens = std::move(screens);
}

namespace desktop {

std::vector<Window*> visibleWindows() { return theDesktop().visible; }

}  // namespace desktop

}  // namespace rz::platform
