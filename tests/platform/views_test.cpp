/*
 * Exercises the simulated window system: rectangle containment, hit testing and coordinate
 * conversion in a view tree, the order of windows, and the screens and pointer. The view tests
 * share Scene, in which a view's place in the window is the sum of the origins along its
 * superviews. The list of visible windows is not tied to an object of the test, so the ordering
 * test empties it again before it ends.
 */
#include <gtest/gtest.h>

#include "platform/views.h"

#include "platform/desktop.h"

namespace rz::platform {
namespace {

TEST(Rect, ContainsPointsHalfOpen) {
  const Rect r{{10, 20}, {100, 50}};
  struct Case {
    Point point;
    bool inside;
  };
  // The far edges are outside: x runs from 10 up to but not including 110 and y from 20 up to 70,
  // so 109.9 is in and 110 is out.
  const Case cases[] = {
      {{10, 20}, true},   {{109.9, 69.9}, true}, {{110, 30}, false},
      {{50, 70}, false},  {{9.9, 30}, false},    {{50, 19.9}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.contains(c.point), c.inside) << c.point.x << "," << c.point.y;
  }
  EXPECT_EQ(r.center(), (Point{60, 45}));
}

TEST(Rect, ContainsRectsOnlyWhenWhollyInsideAndNotEmpty) {
  const Rect r{{0, 0}, {100, 100}};
  // An equal rectangle counts as inside, though its far corner is not a contained point. The
  // 20-wide one at x 90 reaches 110 and sticks out; the empty one is refused despite its position.
  EXPECT_TRUE(r.contains(Rect{{0, 0}, {100, 100}}));
  EXPECT_TRUE(r.contains(Rect{{10, 10}, {20, 20}}));
  EXPECT_FALSE(r.contains(Rect{{90, 90}, {20, 5}}));
  EXPECT_FALSE(r.contains(Rect{{-1, 0}, {10, 10}}));
  EXPECT_FALSE(r.contains(Rect{{10, 10}, {0, 0}}));
}

// A window whose content view holds a panel (with a button) and an overlay
// that covers the button's left half.
struct Scene {
  // View frames are relative to the superview, and the window's own origin plays no part: the
  // button sits at 50+20, 50+10, which is (70, 60) in the window.
  Window window{{{200, 100}, {400, 300}}, "panel"};
  std::shared_ptr<View> panel = View::make({{50, 50}, {200, 100}}, "panel-view");
  std::shared_ptr<View> button = View::make({{20, 10}, {60, 30}}, "button");
  std::shared_ptr<View> overlay = View::make({{60, 50}, {40, 50}}, "overlay");

  Scene() {
    window.contentView()->addSubview(panel);
    panel->addSubview(button);
    window.contentView()->addSubview(overlay);
  }
  // A point in window coordinates.
  View* hit(Point p) { return window.contentView()->hitTest(p); }
};

TEST(View, HitTestingFindsTheTopmostVisibleView) {
  Scene scene;
  // The button spans window x 70..130, y 60..90; the overlay x 60..100, y 50..100.
  EXPECT_EQ(scene.hit({120, 70}), scene.button.get());
  EXPECT_EQ(scene.hit({80, 70}), scene.overlay.get()) << "added later, so on top";
  EXPECT_EQ(scene.hit({200, 140}), scene.panel.get());
  EXPECT_EQ(scene.hit({10, 10}), scene.window.contentView());
  EXPECT_EQ(scene.hit({400, 10}), nullptr);

  scene.overlay->hidden = true;
  EXPECT_EQ(scene.hit({80, 70}), scene.button.get());

  scene.panel->hidden = true;  // hides the button with it
  EXPECT_EQ(scene.hit({120, 70}), scene.window.contentView());
  EXPECT_EQ(scene.hit({80, 70}), scene.window.contentView());
}

TEST(View, ConvertsPointsBetweenViewsOfOneWindow) {
  Scene scene;
  EXPECT_EQ(scene.button->convert({0, 0}, nullptr), (Point{70, 60}));
  // (5, 5) in the button is (75, 65) in the window; taking off the overlay's origin (60, 50)
  // leaves (15, 15).
  EXPECT_EQ(scene.button->convert({5, 5}, scene.overlay.get()), (Point{15, 15}));
  EXPECT_EQ(scene.overlay->convert({15, 15}, scene.button.get()), (Point{5, 5}));
  EXPECT_EQ(scene.panel->convert({1, 2}, scene.panel.get()), (Point{1, 2}));
  EXPECT_EQ(scene.window.contentView()->convert({3, 4}, scene.button.get()), (Point{-67, -56}));
}

TEST(View, TreeMembership) {
  Scene scene;
  EXPECT_EQ(scene.button->window(), &scene.window);
  EXPECT_TRUE(scene.button->isDescendantOf(*scene.panel));
  EXPECT_TRUE(scene.button->isDescendantOf(*scene.button));
  EXPECT_FALSE(scene.panel->isDescendantOf(*scene.button));

  // Moving a view takes it out of its old superview.
  scene.overlay->addSubview(scene.button);
  EXPECT_TRUE(scene.panel->subviews().empty());
  EXPECT_EQ(scene.button->superview(), scene.overlay.get());

  std::weak_ptr<View> watch = scene.button;
  scene.button.reset();
  // lock() gives a temporary owner that lasts to the end of the statement, so the view is not
  // destroyed inside its own member function.
  watch.lock()->removeFromSuperview();  // the superview held the last owner
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(scene.overlay->subviews().empty());

  auto loose = View::make({{0, 0}, {1, 1}});
  EXPECT_EQ(loose->window(), nullptr);
}

TEST(Window, OrderingMaintainsTheVisibleWindowsFrontMostLast) {
  Window a({{0, 0}, {10, 10}}, "a");
  auto b = std::make_unique<Window>(Rect{{0, 0}, {10, 10}}, "b");
  EXPECT_FALSE(a.isVisible());
  EXPECT_TRUE(desktop::visibleWindows().empty());

  a.orderFront();
  b->orderFront();
  EXPECT_EQ(desktop::visibleWindows(), (std::vector<Window*>{&a, b.get()}));
  // Ordering a visible window front again moves it to the end of the list and adds no second
  // entry.
  a.orderFront();
  EXPECT_EQ(desktop::visibleWindows(), (std::vector<Window*>{b.get(), &a}));

  a.orderOut();
  EXPECT_FALSE(a.isVisible());
  EXPECT_EQ(desktop::visibleWindows(), (std::vector<Window*>{b.get()}));

  b.reset();  // a destroyed window leaves the desktop
  EXPECT_TRUE(desktop::visibleWindows().empty());

  a.orderFront();
  a.close();
  EXPECT_TRUE(a.isClosed());
  EXPECT_FALSE(a.isVisible());
  a.orderFront();
  EXPECT_FALSE(a.isVisible()) << "a closed panel stays gone";
  EXPECT_TRUE(desktop::visibleWindows().empty());
}

TEST(Window, ReplacingTheContentView) {
  Window window(Rect{{0, 0}, {300, 200}});
  ASSERT_NE(window.contentView(), nullptr);
  EXPECT_EQ(window.contentView()->frame, (Rect{{0, 0}, {300, 200}}));
  auto content = View::make({{0, 0}, {300, 200}}, "content");
  auto child = View::make({{1, 1}, {2, 2}});
  content->addSubview(child);
  window.setContentView(content);
  EXPECT_EQ(window.contentView(), content.get());
  // The child was added before its parent belonged to a window, so the window has to be found
  // through a parent attached later.
  EXPECT_EQ(child->window(), &window);
}

TEST(Desktop, DefaultScreenAndPointer) {
  SimulatedDesktop simulated;
  auto& display = simulated.screens();
  // A copy of the starting screens, put back further down after the list has been replaced and
  // emptied.
  auto screens = display.screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].frame, (Rect{{0, 0}, {1440, 900}}));
  EXPECT_EQ(screens[0].visibleFrame, (Rect{{0, 0}, {1440, 875}}));

  display.setScreens({{{{0, 0}, {800, 600}}, {{0, 0}, {800, 575}}},
                      {{{800, 0}, {1024, 768}}, {{800, 0}, {1024, 768}}}});
  // The first screen in the list is the main one; with an empty list there is none.
  EXPECT_EQ(display.mainScreen()->frame.size, (Size{800, 600}));
  display.setScreens({});
  EXPECT_FALSE(display.mainScreen());
  display.setScreens(screens);

  simulated.pointer().setLocation({12, 34});
  EXPECT_EQ(simulated.pointer().location(), (Point{12, 34}));
}

}  // namespace
}  // namespace rz::platform
