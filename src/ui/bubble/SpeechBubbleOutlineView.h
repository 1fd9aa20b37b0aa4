#pragma once
// The view that draws the speech bubble's processing outline.
//
// Thread safety: main thread only.

#include <memory>

#include "platform/views.h"

namespace rz {

// What the speech bubble asks of its outline.
class SpeechBubbleOutlinePresentation {
 public:
  virtual ~SpeechBubbleOutlinePresentation() = default;
  virtual bool isAttached() const = 0;
};

class SpeechBubbleOutlineView final : public platform::View, public SpeechBubbleOutlinePresentation {
 public:
  static std::shared_ptr<SpeechBubbleOutlineView> make(platform::Rect frame);
  bool isAttached() const override { return superview() != nullptr; }

 private:
  explicit SpeechBubbleOutlineView(platform::Rect frame) : View(frame, "speechBubbleOutline") {}
};

}  // namespace rz
