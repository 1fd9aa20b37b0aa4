#pragma once
// The view layer's stock views: labels, buttons, image views, the spinning
// progress indicator, and the two glass surfaces (the newer glass effect
// view and the older visual-effect view with its HUD material). Each draws
// itself through `paint`; what it draws follows its properties only.
//
// Thread safety: main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/drawing.h"
#include "platform/text_layout.h"
#include "platform/views.h"

namespace rz::platform {

// The dynamic colours the views use, resolved for an appearance.
Color labelColor(const Appearance& appearance);
Color secondaryLabelColor(const Appearance& appearance);
bool isDark(const Appearance& appearance);
Color controlAccentColor();

// A one-line label (or wrapping, when asked). Runs decorate byte ranges of
// the text; the text is clipped to the label's bounds.
class TextField : public View {
 public:
  struct Run {
    std::size_t start = 0, length = 0;  // bytes of `text`
    std::optional<Color> foreground;
    std::optional<Color> background;
    bool underline = false;
    Color underlineColor = Color::black();
    bool operator==(const Run&) const = default;
  };

  static std::shared_ptr<TextField> labelWithString(std::string text, std::string identifier = {});
  // A label of zero size, its text not measured: for views whose layout
  // sizes their labels, so that building them sets up no fonts.
  static std::shared_ptr<TextField> unsizedLabel(std::string text, std::string identifier = {});

  std::string text;
  Font font = Font::system(13);
  // None: the label colour of the effective appearance.
  std::optional<Color> textColor;
  TextAlignment alignment = TextAlignment::left;
  // Room kept free at the trailing edge of right-aligned text.
  double trailingDrawingRoom = 0;
  std::vector<Run> runs;
  bool selectable = false;

  // One line of the text in its font.
  Size intrinsicContentSize() const;
  // Where the text's line box is drawn in the bounds (vertically centred,
  // horizontally by the alignment).
  Rect textRect() const;
  void paint(GraphicsContext& context) const override;

 protected:
  TextField(Rect frame, std::string identifier) : View(frame, std::move(identifier)) {}
};

// A push button acting on the mouse-button press.
class Button : public View {
 public:
  static std::shared_ptr<Button> make(Rect frame, std::string identifier = {});
  std::string title;
  Font font = Font::system(13);
  std::optional<Color> contentTintColor;
  std::optional<Color> bezelColor;
  bool bordered = true;
  std::string symbolName;  // a system symbol shown instead of or beside the title
  std::function<void()> action;
  // Sends the action when enabled and visible.
  void performClick();
  void paint(GraphicsContext& context) const override;

 protected:
  Button(Rect frame, std::string identifier) : View(frame, std::move(identifier)) {}
};

// An image view showing a named system symbol (drawn as a simple glyph).
class ImageView : public View {
 public:
  static std::shared_ptr<ImageView> make(Rect frame, std::string identifier = {});
  std::string symbolName;
  std::optional<Color> tint;
  void paint(GraphicsContext& context) const override;

 protected:
  ImageView(Rect frame, std::string identifier) : View(frame, std::move(identifier)) {}
};

// The indeterminate spinning indicator.
class ProgressIndicator : public View {
 public:
  static std::shared_ptr<ProgressIndicator> make(Rect frame, std::string identifier = {});
  bool isAnimating() const { return animating_; }
  void startAnimation();
  void stopAnimation();
  bool displayedWhenStopped = false;
  void paint(GraphicsContext& context) const override;

 protected:
  ProgressIndicator(Rect frame, std::string identifier) : View(frame, std::move(identifier)) {}

 private:
  bool animating_ = false;
};

// The newer glass material: a capsule of frosted glass whose tint colour
// (if any) lies over it; `contentView` is placed inside it.
class GlassEffectView : public View {
 public:
  enum class Style { regular = 0, clear = 1 };
  static std::shared_ptr<GlassEffectView> make(Rect frame, std::string identifier = {});
  Style style = Style::regular;
  std::optional<Color> tintColor;
  const std::shared_ptr<View>& contentView() const { return contentView_; }
  void setContentView(std::shared_ptr<View> view);
  void paintBackground(GraphicsContext& context) const override;

 protected:
  GlassEffectView(Rect frame, std::string identifier) : View(frame, std::move(identifier)) {}

 private:
  std::shared_ptr<View> contentView_;
};

// The older visual-effect material; material 13 is the HUD window material.
class VisualEffectView : public View {
 public:
  static std::shared_ptr<VisualEffectView> make(Rect frame, std::string identifier = {});
  int material = 0;
  int blendingMode = 0;  // 0: behind window
  int state = 0;         // 1: active
  void paintBackground(GraphicsContext& context) const override;

 protected:
  VisualEffectView(Rect frame, std::string identifier) : View(frame, std::move(identifier)) {}
};

}  // namespace rz::platform
