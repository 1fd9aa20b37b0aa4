#include "ui/controls/CorrectionUndoButton.h"

#include <algorithm>
#include <array>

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
  return std::shared_ptr<CorrectionUndoButton>(new CorrectionUndoButton(frame, std::move(symbols)));
}

void CorrectionUndoButton::draw(platform::Rect) {
  const platform::Rect b = bounds();
  lastDrawing_ = correctionUndoSymbolDrawing(b.size.width, b.size.height, contentTintColor, historySymbolName,
                                             symbols_ && symbols_(historySymbolName));
}

}  // namespace rz
