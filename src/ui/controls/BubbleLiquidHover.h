#pragma once
// The liquid hover of the control bubble: a glass lens that slides behind
// the hovered button of the action bar, stretches on its way, follows the
// pointer a little inside the button and fades out when the pointer
// leaves. Under Reduce Motion it jumps, stays put and vanishes at once.
//
// Thread safety: main thread only.

#include <memory>
#include <string>

#include "platform/views.h"
#include "ui/controls/ControlBubbleViews.h"

namespace rz {

class HoverTrackingButton;

// The lens itself; clicks pass through it.
class BubbleLiquidHoverHighlightView : public platform::View {
 public:
  static std::shared_ptr<BubbleLiquidHoverHighlightView> make(platform::Rect frame);

  const std::shared_ptr<platform::View>& lens() const { return lens_; }
  const std::shared_ptr<platform::View>& sheen() const { return sheen_; }
  platform::Rect targetFrame;

  void move(platform::Rect to, bool reduceMotion, bool followsPointer);
  void hide(bool animated);
  // Re-tints the lens for the appearance it sits on (light or dark).
  void refreshTone();
  bool acceptsHits() const override { return false; }

 private:
  explicit BubbleLiquidHoverHighlightView(platform::Rect frame);
  std::shared_ptr<platform::View> lens_;
  std::shared_ptr<platform::View> sheen_;
};

// What the lens reads of the bubble it sits in.
class BubbleLiquidHoverHost {
 public:
  virtual ~BubbleLiquidHoverHost() = default;
  // The bar's views, its undo and redo controls made (on first use).
  virtual const ControlBubbleViews& barViews() const = 0;
  // A toolbar motion runs: no control is eligible meanwhile.
  virtual bool motionRunning() const = 0;
  virtual bool reducesMotion() const = 0;
};

// The bubble's side: which control is hovered and where the lens goes.
class BubbleLiquidHover {
 public:
  explicit BubbleLiquidHover(BubbleLiquidHoverHost& host) : host_(host) {}
  BubbleLiquidHover(const BubbleLiquidHover&) = delete;
  BubbleLiquidHover& operator=(const BubbleLiquidHover&) = delete;

  // Puts the lens under the bar's buttons and listens to their hover.
  void configure();
  // After every relayout: the lens follows its control or leaves it.
  void refresh();
  // Logs "[LiquidHover] phase=cleared" when a control was hovered.
  void clear(const std::string& reason);

  const std::shared_ptr<BubbleLiquidHoverHighlightView>& highlight() const { return highlight_; }
  HoverTrackingButton* hoveredControl() const;
  platform::Rect controlFrame() const { return controlFrame_; }

 private:
  void listen(const std::shared_ptr<HoverTrackingButton>& button, const char* actionName);
  bool eligible(const HoverTrackingButton& button) const;
  platform::Rect insetFrame(const HoverTrackingButton& button) const;
  void entered(const std::shared_ptr<HoverTrackingButton>& button, const char* actionName);
  void left(const HoverTrackingButton& button);
  void moved(const HoverTrackingButton& button, platform::Point location);

  BubbleLiquidHoverHost& host_;
  std::shared_ptr<BubbleLiquidHoverHighlightView> highlight_;
  std::weak_ptr<HoverTrackingButton> hovered_;
  platform::Rect controlFrame_;
  // The buttons' hover callbacks do nothing once the lens is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rz
