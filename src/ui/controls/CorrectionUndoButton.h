#pragma once
// The bubble button that draws the undo symbol (and, as the control
// bubble's redo button, the redo symbol): the symbol alone, centred, in the
// tint colour; no bezel, title or background. Hover comes from
// HoverTrackingButton.
//
// Thread safety: main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transcript/CorrectionUndo.h"
#include "ui/controls/HoverTrackingButton.h"

namespace rz {

class CorrectionUndoButton : public HoverTrackingButton {
 public:
  // Whether a system symbol of that name exists.
  using SymbolLookup = std::function<bool(const std::string&)>;

  // Looks symbols up among the system symbols the bubbles use.
  static std::shared_ptr<CorrectionUndoButton> make(platform::Rect frame);
  static std::shared_ptr<CorrectionUndoButton> make(platform::Rect frame, SymbolLookup symbols);

  // The system symbol drawn; "arrow.uturn.backward" until changed.
  std::string historySymbolName = "arrow.uturn.backward";

  void draw(platform::Rect dirtyRect) override;
  // The symbol alone, 18 points per 44 of height, centred, in the tint.
  void paint(platform::GraphicsContext& context) const override;
  // What the last draw put on screen; nothing when it drew nothing.
  const std::optional<CorrectionUndoSymbolDrawing>& lastDrawing() const { return lastDrawing_; }

 private:
  CorrectionUndoButton(platform::Rect frame, SymbolLookup symbols);
  SymbolLookup symbols_;
  std::optional<CorrectionUndoSymbolDrawing> lastDrawing_;
};

}  // namespace rz
