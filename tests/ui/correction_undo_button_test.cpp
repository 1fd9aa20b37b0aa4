// The undo and redo button on the simulated view layer: its symbol, its
// drawing and its hover reports.

#include <gtest/gtest.h>

#include <vector>

#include "ui/controls/CorrectionUndoButton.h"

namespace rz {
namespace {

// The symbol is 18 points square, so in 44-point bounds each offset is (44 - 18) / 2 = 13. The
// frame's own origin of 10 does not enter into it.
TEST(CorrectionUndoButtonTest, DrawsItsSymbolCentredInItsTint) {
  auto undo = CorrectionUndoButton::make({{10, 10}, {44, 44}});
  EXPECT_EQ(undo->historySymbolName, "arrow.uturn.backward");
  undo->draw(undo->bounds());
  ASSERT_TRUE(undo->lastDrawing());
  EXPECT_EQ(*undo->lastDrawing(),
            (CorrectionUndoSymbolDrawing{"arrow.uturn.backward", 18, "medium", "labelColor", 13, 13, 18}));

  auto redo = CorrectionUndoButton::make({{0, 0}, {88, 44}});
  redo->historySymbolName = "arrow.uturn.forward";
  redo->contentTintColor = "controlAccentColor";
  redo->draw(redo->bounds());
  ASSERT_TRUE(redo->lastDrawing());
  EXPECT_EQ(redo->lastDrawing()->symbolName, "arrow.uturn.forward");
  EXPECT_EQ(redo->lastDrawing()->paletteColor, "controlAccentColor");
  // In bounds 88 points wide the offset becomes (88 - 18) / 2 = 35, so centring follows the actual
  // width and not a fixed 44.
  EXPECT_EQ(redo->lastDrawing()->x, 35);
}

TEST(CorrectionUndoButtonTest, DrawsNothingWithoutItsSymbol) {
  // The second argument decides whether a symbol exists. Answering false for every name makes even
  // the default symbol unavailable.
  auto button = CorrectionUndoButton::make({{0, 0}, {44, 44}}, [](const std::string&) { return false; });
  button->draw(button->bounds());
  EXPECT_FALSE(button->lastDrawing());
  auto unknown = CorrectionUndoButton::make({{0, 0}, {44, 44}});
  unknown->historySymbolName = "no.such.symbol";
  unknown->draw(unknown->bounds());
  EXPECT_FALSE(unknown->lastDrawing());
}

TEST(CorrectionUndoButtonTest, ReportsHoverChangesOnly) {
  auto button = CorrectionUndoButton::make({{0, 0}, {44, 44}});
  std::vector<bool> reports;
  button->onHoverChange = [&](bool hovered) { reports.push_back(hovered); };
  button->mouseEntered();
  // A second entry without an exit between leaves the hover state as it was, so the reports hold
  // one true and not two.
  button->mouseEntered();
  EXPECT_TRUE(button->isHovered());
  button->mouseExited();
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));
  platform::View* parent = nullptr;
  auto container = platform::View::make({{0, 0}, {200, 100}});
  container->addSubview(button);
  parent = button->superview();
  EXPECT_EQ(parent, container.get());
  // The point lies inside both views, and the hit test must answer with the button, not its
  // container.
  EXPECT_EQ(container->hitTest({20, 20}), button.get());
}

}  // namespace
}  // namespace rz
