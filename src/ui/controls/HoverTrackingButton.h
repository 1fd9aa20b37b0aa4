#pragma once
// The control bubble's button: a borderless control on the view layer that
// reports the pointer entering and leaving it, acts on the mouse-button
// press, and draws its system symbol (or its title) centred in the content
// tint.
//
// Thread safety: main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/drawing.h"
#include "platform/user_input.h"
#include "platform/views.h"

namespace rz {

class HoverTrackingButton : public platform::View, public platform::PressableView {
 public:
  static std::shared_ptr<HoverTrackingButton> make(platform::Rect frame, std::string identifier = {});

  // Called with true when the pointer enters the button, false when it
  // leaves; only on a change. The highlight hears of it first.
  std::function<void(bool)> onHoverChange;
  std::function<void(bool)> onHoverHighlightChange;
  // The pointer moved inside the button (the button's coordinates).
  std::function<void(platform::Point)> onHoverPointerMove;
  // Set by the tracking area on entry and exit, and by the bubble when a
  // hover prompt names this button's action (or stops naming it).
  bool isPointerInside = false;
  // The content tint colour's name; none draws with the label colour.
  std::optional<std::string> contentTintColor;
  // What the button shows: a system symbol, drawn at `symbolPointSize`, or
  // else its title in `titleFont`. The bar's symbols are set at 20 points;
  // the feedback control sets its own smaller one.
  std::string symbolName;
  double symbolPointSize = 20;
  std::string title;
  platform::Font titleFont = platform::Font::system(19, platform::FontWeight::medium);
  // The press's action; sent on the mouse-button press while the button is
  // enabled, shown and not held by a toolbar motion. It receives the
  // modifier keys of the event being handled (none for a programmatic
  // click), as an action reads the current event's flags.
  std::function<void(const platform::EventFlags& modifiers)> action;
  bool suppressesMotionInteraction = false;
  bool performClick(const platform::EventFlags& modifiers = {});
  // The user's press over the button: acted on under the same guards as a
  // click, and never handed on to the views behind.
  bool takePress(const platform::EventFlags& modifiers) override {
    performClick(modifiers);
    return true;
  }

  bool isHovered() const { return hovered_; }
  // Pointer events of the button's tracking area.
  void mouseEntered();
  void mouseExited();
  void mouseMoved(platform::Point location);

  // Draws the button's content into its bounds; a plain button draws
  // nothing of its own.
  virtual void draw(platform::Rect dirtyRect);
  void paint(platform::GraphicsContext& context) const override;

 protected:
  HoverTrackingButton(platform::Rect frame, std::string identifier);
  // The content tint as drawn (the label colour without one), faded while
  // the button is disabled.
  platform::Color drawingColor() const;

 private:
  void setHovered(bool hovered);
  bool hovered_ = false;
};

// Draws a system symbol of the bubbles as a simple glyph centred in `box`
// (the platform's artwork does not exist here); unknown names draw a disc.
void drawControlSymbol(platform::GraphicsContext& context, const std::string& name, platform::Rect box,
                       platform::Color color);

}  // namespace rz
