/*
 * Draws one history symbol centred in a hover-tracking button. Both draw and paint work out the
 * symbol from the current bounds, tint and name: draw keeps the result for lastDrawing, and paint
 * puts it into the graphics context. A symbol the lookup does not know is passed on as
 * unavailable.
 */
#include "ui/controls/CorrectionUndoButton.h"

#include <algorithm>
#include <array>

#include "platform/controls.h"

namespace rz {

namespace {

// The system symbols the bubbles draw.
bool isKnownSystemSymbol(const std::string& name) {
  static const std::array<const char*, 13> known = {
      "checkmark.circle.fill", "arrow.uturn.backward", "arrow.uturn.forward", "mic.fill",   "delete.backward",
      "checkmark",             "ellipsis",             "xmark",               "paperplane.fill", "hand.thumbsdown",
      "clock.arrow.circlepath", "chevron.left",        "chevron.right"};
  return std::any_of(known.begin(), known.end(), [&](const char* symbol) { return name == symbol; });
}

}  // namespace

CorrectionUndoButton::CorrectionUndoButton(platform::Rect frame, SymbolLookup symbols)
    : HoverTrackingButton(frame, {}), symbols_(std::move(symbols)) {}

std::shared_ptr<CorrectionUndoButton> CorrectionUndoButton::make(platform::Rect frame) {
  return make(frame, isKnownSystemSymbol);
}

std::shared_ptr<CorrectionUndoButton> CorrectionUndoButton::make(platform::Rect frame, SymbolLookup symbols) {
  // The constructor is private, which std::make_shared cannot reach, so the object is created with
  // new.
  return std::shared_ptr<CorrectionUndoButton>(new CorrectionUndoButton(frame, std::move(symbols)));
}

void CorrectionUndoButton::draw(platform::Rect) {
  const platform::Rect b = bounds();
  lastDrawing_ = correctionUndoSymbolDrawing(b.size.width, b.size.height, contentTintColor, historySymbolName,
                                             symbols_ && symbols_(historySymbolName));
}

void CorrectionUndoButton::paint(platform::GraphicsContext& context) const {
  const platform::Rect b = bounds();
  const auto drawing = correctionUndoSymbolDrawing(b.size.width, b.size.height, contentTintColor, historySymbolName,
                                                   symbols_ && symbols_(historySymbolName));
  if (!drawing) return;
  auto color = platform::labelColor(effectiveAppearance());
  // A disabled button keeps its symbol at 35 percent of the label colour's own opacity.
  if (!enabled) color = color.withAlpha(color.alpha * 0.35);
  // On a 44 by 44 button an 18-point symbol starts at 22 - 9 = 13 on both axes.
  const double side = drawing->pointSize;
  drawControlSymbol(context, drawing->symbolName,
                    {{b.center().x - side / 2, b.center().y - side / 2}, {side, side}}, color);
}

}  // namespace rz
