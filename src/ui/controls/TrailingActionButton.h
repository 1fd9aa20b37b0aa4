#pragma once
// The control bubble's Send button: a hover-tracking button whose title can
// carry a glyph after it (the return key of a terminal's "Enter") or an
// image to its right (the drawn glyph of a titled action: Search, Post,
// Reply, Comment, Go), laid out by its cell as one centred group.
//
// Thread safety: main thread only.

#include <memory>
#include <optional>
#include <string>

#include "platform/drawing.h"
#include "ui/controls/HoverTrackingButton.h"

namespace rz {

// The glyphs the titled Send actions draw themselves (the system has no
// artwork for them), each a stroked outline.
enum class ActionGlyph { returnKey, search, post, reply, comment, addAndReturn };

// The glyph's outline in an image of `side` × `side` points, in y-down
// coordinates from the image's top-left corner; and the width of its stroke.
platform::Path actionGlyphPath(ActionGlyph glyph, double side);
double actionGlyphLineWidth(ActionGlyph glyph, double side);

// How the cell places title and image. With the trailing layout they form
// one group centred in the button: the title first, 12 × `layoutScale`
// points of room, then the image, raised by `iconOpticalLift` points.
struct TrailingActionButtonCell {
  bool usesTrailingActionLayout = false;
  double iconOpticalLift = 0;
  double layoutScale = 1;

  struct Placement {
    double titleX = 0;
    double imageX = 0;
  };
  // The title's and the image's left edges in `bounds` for a title
  // `titleWidth` wide (rounded up here) and an image `imageWidth` wide
  // (0 without image).
  Placement place(platform::Rect bounds, double titleWidth, double imageWidth) const;
};

class TrailingActionButton final : public HoverTrackingButton {
 public:
  static std::shared_ptr<TrailingActionButton> make(platform::Rect frame, std::string identifier = {});

  // A drawn glyph image: template, tinted with the button's content tint.
  struct Image {
    ActionGlyph glyph = ActionGlyph::search;
    double side = 23;
    std::string accessibilityDescription;
    bool operator==(const Image&) const = default;
  };

  TrailingActionButtonCell cell;
  // The glyph set after the title as a text attachment: 20 × 20 points,
  // centred on the font's glyph box and raised by 1 point.
  std::optional<ActionGlyph> titleAttachment;
  // The image beside the title (to its right).
  std::optional<Image> image;

  void paint(platform::GraphicsContext& context) const override;

 private:
  TrailingActionButton(platform::Rect frame, std::string identifier)
      : HoverTrackingButton(frame, std::move(identifier)) {}
};

}  // namespace rz
