/*
 * Keeps a tree of views inside windows, and one process-wide list of the windows on show. A view
 * finds its window by climbing to the root, the only view whose window link is read, so
 * coordinates, appearance and redraw requests all travel up that chain. Changes to a view reach
 * the window's recorder through setNeedsDisplay() and noteDisplayChange(), which drop them while
 * the window is hidden. Animations are never stepped: their values are computed from the uptime
 * clock when somebody asks.
 */
#include "platform/views.h"

#include "platform/desktop_state.h"
#include "platform/display.h"
#include "platform/drawing.h"
#include "platform/drawing_backend.h"

#include <algorithm>
#include <cmath>

namespace rz::platform {

// The minimum edges are inside and the maximum edges outside, so a point on the border of two
// adjoining rectangles belongs to just one: x from 0 with width 10 takes 0 but not 10.
bool Rect::contains(Point p) const {
  return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
}

// Like NSContainsRect: an empty rectangle is contained nowhere.
bool Rect::contains(const Rect& r) const {
  if (r.size.width <= 0 || r.size.height <= 0) return false;
  // Shared edges count as inside here, unlike in the point test, so a non-empty rectangle contains
  // itself.
  return r.minX() >= minX() && r.maxX() <= maxX() && r.minY() >= minY() && r.maxY() <= maxY();
}

// ---------------------------------------------------------------------------
// View

std::shared_ptr<View> View::make(Rect frame, std::string identifier) {
  return std::shared_ptr<View>(new View(frame, std::move(identifier)));
}

void View::addSubview(std::shared_ptr<View> view) { addSubviewBelow(std::move(view), nullptr); }

void View::addSubviewBelow(std::shared_ptr<View> view, const View* sibling) {
  // Adding a view to itself or to one of its own descendants would close a loop in the superview
  // chain, and every walk to the root would run forever.
  if (!view || view.get() == this || isDescendantOf(*view)) return;
  view->removeFromSuperview();
  view->superview_ = this;
  // Searched only after the removal above, which may have shifted this same list. Later entries
  // are in front, so inserting before the sibling puts the view beneath it; a null or unknown
  // sibling gives end(), the front.
  auto at = std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& v) { return v.get() == sibling; });
  View* added = view.get();
  subviews_.insert(at, std::move(view));
  added->notifyMovedToWindow();
  setNeedsDisplay();
  appearanceMayHaveChanged();
}

void View::notifyMovedToWindow() {
  // The callback may drop the last other reference to this view, or change its subviews. The loop
  // therefore runs over a copy, taken after the callback so that it includes children added there.
  auto keepAlive = shared_from_this();
  viewDidMoveToWindow();
  const auto children = subviews_;
  for (const auto& child : children) child->notifyMovedToWindow();
}

void View::removeFromSuperview() {
  if (!superview_) return;
  auto keepAlive = shared_from_this();  // the superview may hold the last reference
  auto& siblings = superview_->subviews_;
  // Remembered because the redraw request must go through the old parent: once superview_ is
  // cleared, this view no longer reaches that window.
  View* old = superview_;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [this](const auto& v) { return v.get() == this; }),
                 siblings.end());
  superview_ = nullptr;
  notifyMovedToWindow();
  old->setNeedsDisplay();
  appearanceMayHaveChanged();
}

Window* View::window() const {
  const View* root = this;
  while (root->superview_) root = root->superview_;
  return root->window_;
}

// A view counts as its own descendant.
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
  // With a view at (10,5) inside a root at (100,200), the local point (1,1) becomes (111,206) in
  // the window.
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

// Goes by way of window coordinates; a null `other` leaves the result in them.
Point View::convert(Point point, const View* other) const {
  return fromWindow(other, toWindow(this, point));
}

Rect View::convertRect(Rect rect, const View* other) const {
  // The chain only adds offsets, so the size carries over unchanged; `scale` plays no part.
  return {convert(rect.origin, other), rect.size};
}

bool View::isHiddenOrHasHiddenAncestor() const {
  for (const View* v = this; v; v = v->superview_) {
    if (v->hidden) return true;
  }
  return false;
}

View* View::hitTest(Point point) {
  // `point` is in the superview's coordinates, as `frame` is. A view that fails this test hides
  // its whole subtree from hits, including subviews that reach beyond its frame.
  if (hidden || !acceptsHits() || !frame.contains(point)) return nullptr;
  Point local{point.x - frame.origin.x, point.y - frame.origin.y};
  // Backwards, because the last subview is the front-most one.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    if (View* hit = (*it)->hitTest(local)) return hit;
  }
  return this;
}


// ---------------------------------------------------------------------------
// Appearance, animations, display

std::optional<std::string> Appearance::bestMatch(const std::vector<std::string>& candidates) const {
  // Families as the target platform groups its named appearances.
  auto isDark = [](const std::string& n) { return n.find("Dark") != std::string::npos; };
  auto isLight = [](const std::string& n) {
    return n == "NSAppearanceNameAqua" || n == "NSAppearanceNameVibrantLight" ||
           n == "NSAppearanceNameAccessibilityHighContrastAqua" ||
           n == "NSAppearanceNameAccessibilityHighContrastVibrantLight";
  };
  const bool dark = isDark(name);
  // A name of neither family matches nothing, even if the candidates contain that very name.
  if (!dark && !isLight(name)) return std::nullopt;
  for (const auto& candidate : candidates) {
    if (candidate == name) return candidate;
  }
  // Without an exact match the caller's order decides: for "NSAppearanceNameVibrantLight", the
  // first light candidate wins.
  for (const auto& candidate : candidates) {
    if (dark ? isDark(candidate) : isLight(candidate)) return candidate;
  }
  return std::nullopt;
}

void View::setAppearance(std::optional<Appearance> appearance) {
  if (appearance_ == appearance) return;
  appearance_ = std::move(appearance);
  setNeedsDisplay();
  appearanceMayHaveChanged();
}

Appearance View::effectiveAppearance() const {
  const View* v = this;
  for (; v; v = v->superview_) {
    if (v->appearance_) return *v->appearance_;
    // Stops with `v` on the root instead of running on to null, since the root's window is needed
    // below when no view in the chain sets an appearance.
    if (!v->superview_) break;
  }
  if (v && v->window_ && v->window_->recorder() && v->window_->recorder()->display()) {
    return v->window_->recorder()->display()->systemAppearance();
  }
  return Appearance::aqua();
}

namespace {

// A cubic timing curve through (0,0) and (1,1) with two control points.
double cubicTiming(double x1, double y1, double x2, double y2, double x) {
  // Written as a negation so that NaN also ends here.
  if (!(x > 0)) return 0;
  if (x >= 1) return 1;
  auto bezier = [](double a, double b, double t) {
    const double u = 1 - t;
    return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
  };
  // Finds the curve parameter whose x is the given time by bisection, which works because x only
  // grows along the curve for the control points used here. Forty halvings shrink the interval to
  // about 1e-12; the y at that parameter is the progress.
  double lo = 0, hi = 1;
  for (int i = 0; i < 40; ++i) {
    const double mid = (lo + hi) / 2;
    if (bezier(x1, x2, mid) < x) lo = mid; else hi = mid;
  }
  return bezier(y1, y2, (lo + hi) / 2);
}

double timed(const std::string& function, double x) {
  if (function == "easeOut") return cubicTiming(0, 0, 0.58, 1, x);
  if (function == "easeIn") return cubicTiming(0.42, 0, 1, 1, x);
  if (function == "easeInEaseOut") return cubicTiming(0.42, 0, 0.58, 1, x);
  // "linear" and unknown names both end here.
  return std::clamp(x, 0.0, 1.0);
}

}  // namespace

double Animation::valueAt(double elapsed) const {
  if (values.empty()) return 0;
  // A spring is not simulated: it reports its final value at once. The duration test also keeps
  // the division below from dividing by zero.
  if (kind == Kind::spring || values.size() == 1 || !(duration > 0)) return values.back();
  double t = elapsed / duration;
  // Within the repeats only the fraction of the current pass counts: duration 2, three repeats and
  // 5 seconds elapsed give 2.5, then 0.5. From 6 seconds on the clamp holds the last value.
  if (repeatCount > 1 && t < repeatCount) t -= std::floor(t);
  t = std::clamp(t, 0.0, 1.0);
  std::vector<double> times = keyTimes;
  if (times.size() != values.size()) {
    times.clear();
    // Missing or mismatched key times become even spacing, so three values sit at 0, 0.5 and 1. At
    // least two values remain here, so the divisor is not zero.
    for (std::size_t i = 0; i < values.size(); ++i) times.push_back(double(i) / double(values.size() - 1));
  }
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (t <= times[i] || i + 1 == values.size()) {
      const double span = times[i] - times[i - 1];
      const double local = span > 0 ? (t - times[i - 1]) / span : 1;
      const std::string& function = i - 1 < timingFunctions.size() ? timingFunctions[i - 1] : std::string("linear");
      // For values 1, 1.2, 1 with even linear spacing, t = 0.25 is halfway through the first
      // segment and gives 1.1.
      return values[i - 1] + (values[i] - values[i - 1]) * timed(function, local);
    }
  }
  return values.back();
}

// Finished animations are dropped lazily, when a reader calls this, and without a redraw request.
// Those with removedOnCompletion unset stay until removed explicitly.
void View::pruneAnimations() const {
  if (animations_.empty()) return;
  const double now = Runtime::clock().uptimeSeconds();
  std::erase_if(animations_, [now](const auto& entry) {
    const auto& a = entry.second;
    return a.removedOnCompletion && now >= a.beginTime + a.totalDuration();
  });
}

void View::addAnimation(const std::string& key, Animation animation) {
  // The start is always now, whatever the caller set, on the same clock that the readers subtract
  // from.
  animation.beginTime = Runtime::clock().uptimeSeconds();
  animations_[key] = std::move(animation);
  setNeedsDisplay();
}

// The pointer refers into animations_, so do not keep it: a later read can prune the entry.
const Animation* View::animation(const std::string& key) const {
  pruneAnimations();
  auto it = animations_.find(key);
  return it == animations_.end() ? nullptr : &it->second;
}

void View::removeAnimation(const std::string& key) {
  if (animations_.erase(key)) setNeedsDisplay();
}

void View::removeAllAnimations() {
  if (animations_.empty()) return;
  animations_.clear();
  setNeedsDisplay();
}

std::vector<std::string> View::animationKeys() const {
  pruneAnimations();
  std::vector<std::string> keys;
  for (const auto& [key, _] : animations_) keys.push_back(key);
  return keys;
}

std::optional<double> View::animatedValue(const std::string& key) const {
  const Animation* running = animation(key);
  if (!running) return std::nullopt;
  return running->valueAt(Runtime::clock().uptimeSeconds() - running->beginTime);
}

double View::presentationScale() const {
  pruneAnimations();
  for (const auto& [key, a] : animations_) {
    if (a.keyPath != "transform.scale") continue;
    const double elapsed = Runtime::clock().uptimeSeconds() - a.beginTime;
    // A finished animation that was kept on completion does not count, and the view's own `scale`
    // applies again.
    if (elapsed < a.totalDuration()) return a.valueAt(elapsed);
  }
  return scale;
}

void View::setNeedsDisplay() {
  if (Window* w = window()) w->noteDisplayChange();
}

// ---------------------------------------------------------------------------
// Window and the desktop

namespace {

struct Desktop {
  // Plain pointers that own nothing; ~Window() takes its entry out.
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

namespace {
uint32_t nextWindowNumber() {
  static uint32_t next = 1000;
  return ++next;
}
}  // namespace

Window::Window(Rect frame, std::string identifier)
    : frame(frame), identifier_(std::move(identifier)), number_(nextWindowNumber()) {
  // The content view's frame is in window coordinates, so it starts at zero wherever the window
  // stands.
  settings_.contentRect = {{0, 0}, frame.size};
  setContentView(View::make({{0, 0}, frame.size}));
}

Window::Window(PanelSettings settings, std::string identifier)
    : frame(settings.contentRect),
      ignoresMouseEvents(settings.ignoresMouseEvents),
      identifier_(std::move(identifier)),
      settings_(settings),
      number_(nextWindowNumber()) {
  setContentView(View::make({{0, 0}, frame.size}));
}

Window::~Window() {
  theDesktop().remove(this);
  if (recorder_) recorder_->forget(this);
  // Others may still hold the content view, which must not keep a pointer to a destroyed window.
  if (contentView_) contentView_->window_ = nullptr;
}

void Window::record(std::string entry) {
  // At the limit the oldest entry makes room for the new one.
  if (journal_.size() >= kJournalLimit) journal_.erase(journal_.begin());
  journal_.push_back(std::move(entry));
}

void Window::noteDisplayChange() {
  if (recorder_ && visible_) recorder_->noteChange();
}

void Window::orderFront() {
  // A closed panel is released, as panels are on the target platform; it
  // does not come back.
  if (closed_) return;
  // Nor is a panel shown that nothing can draw: without the drawing module
  // the helper goes on without its panels (said once, when the load fails).
  if (availableDrawingBackend() == nullptr) return;
  auto& desktop = theDesktop();
  // Removing first keeps each window in the list once and moves one already shown to the front.
  desktop.remove(this);
  desktop.visible.push_back(this);
  visible_ = true;
  if (recorder_) {
    recorder_->noteOrderedFront(this);
    recorder_->noteChange();
  }
}

void Window::orderFrontRegardless() {
  // Journalled even when orderFront() then declines to show the window.
  record("orderFrontRegardless");
  orderFront();
}

void Window::orderOut() {
  record("orderOut");
  const bool was = visible_;
  theDesktop().remove(this);
  visible_ = false;
  // Tells the recorder directly, because noteDisplayChange() would ignore a window that is already
  // marked hidden.
  if (recorder_ && was) recorder_->noteChange();
}

void Window::setFrameOrigin(Point origin) {
  frame.origin = origin;
  record("origin " + std::to_string(origin.x) + "," + std::to_string(origin.y));
  noteDisplayChange();
}

void Window::setFrame(Rect newFrame, bool display) {
  frame = newFrame;
  record("frame " + std::to_string(newFrame.origin.x) + "," + std::to_string(newFrame.origin.y) + "," +
         std::to_string(newFrame.size.width) + "," + std::to_string(newFrame.size.height));
  // Only the size matters to the content view; moving the window leaves it at zero.
  if (contentView_) contentView_->frame = {{0, 0}, newFrame.size};
  if (display) noteDisplayChange();
}

void Window::setAlphaValue(double value) {
  if (alpha == value) return;
  alpha = value;
  noteDisplayChange();
}

void Window::setIgnoresMouseEvents(bool ignores) {
  ignoresMouseEvents = ignores;
  // The flag lives in two places, which change together here.
  settings_.ignoresMouseEvents = ignores;
}

void Window::close() {
  orderOut();
  closed_ = true;
}

void Window::setContentView(std::shared_ptr<View> view) {
  // Cleared before the new link is set, so installing the same view again still leaves it
  // attached.
  if (contentView_) contentView_->window_ = nullptr;
  if (view) {
    // window() reads the link of the root only, so a content view cannot stay under a superview.
    view->removeFromSuperview();
    view->window_ = this;
  }
  auto previous = std::move(contentView_);
  contentView_ = std::move(view);
  // Both trees are told only after the swap is complete, so their callbacks see the new
  // arrangement.
  if (previous) previous->notifyMovedToWindow();
  if (contentView_) contentView_->notifyMovedToWindow();
  noteDisplayChange();
  appearanceMayHaveChanged();
}

std::vector<Screen> SimulatedScreens::screens() const {
  std::lock_guard guard(state_.lock);
  return state_.screens;
}

std::optional<Screen> Screens::mainScreen() const {
  auto all = screens();
  if (all.empty()) return std::nullopt;
  // The first screen in the list is the main one.
  return all.front();
}

void SimulatedScreens::setScreens(std::vector<Screen> screens) {
  std::lock_guard guard(state_.lock);
  state_.screens = std::move(screens);
}

namespace desktop {

// Returns a copy, front-most last, so a caller may reorder or close windows while going through
// it.
std::vector<Window*> visibleWindows() { return theDesktop().visible; }

}  // namespace desktop

}  // namespace rz::platform
