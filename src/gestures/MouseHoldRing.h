#pragma once
// The hold's progress ring: a 40-point view that strokes two growing arcs,
// in a small floating panel centred on the pointer.
//
// Thread safety: main thread only.

#include <memory>

#include "gestures/MouseHoldActivation.h"
#include "platform/drawing.h"

namespace rz {

class MouseHoldRingView {
 public:
  static constexpr double kSize = 40;
  platform::Rect frame{{0, 0}, {kSize, kSize}};
  double progress = 0;
  bool needsDisplay = false;

  platform::Rect bounds() const { return {{0, 0}, frame.size}; }
  // Draws into `context`; nothing without one.
  void draw(platform::GraphicsContext* context) const;
};

class MouseHoldRingPresenter final : public MouseHoldPresentation {
 public:
  // Both must outlive the presenter.
  MouseHoldRingPresenter(const platform::Screens& screens, platform::PanelRecorder& panels)
      : screens_(screens), panels_(panels) {}

  // Progress 0 to 1 at a Quartz point; nothing without a screen.
  void show(double progress, platform::Point quartzPoint) override;
  void hide() override;

  const std::shared_ptr<platform::RecordedPanel>& panel() const { return panel_; }
  const MouseHoldRingView& ring() const { return ring_; }

 private:
  const platform::Screens& screens_;
  platform::PanelRecorder& panels_;
  std::shared_ptr<platform::RecordedPanel> panel_;
  MouseHoldRingView ring_;
};

}  // namespace rz
