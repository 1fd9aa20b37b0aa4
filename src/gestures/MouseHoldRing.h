#pragma once
// The hold's progress ring: a 40-point view that strokes two growing arcs,
// the content of a small floating panel centred on the pointer.
//
// Thread safety: main thread only.

#include <memory>

#include "gestures/MouseHoldActivation.h"
#include "platform/drawing.h"
#include "platform/views.h"

namespace rz {

class MouseHoldRingView final : public platform::View {
 public:
  static constexpr double kSize = 40;
  static std::shared_ptr<MouseHoldRingView> make();

  double progress = 0;

  // Draws into `context`; nothing without one.
  void draw(platform::GraphicsContext* context) const;
  void paint(platform::GraphicsContext& context) const override { draw(&context); }

 private:
  MouseHoldRingView() : View({{0, 0}, {kSize, kSize}}, "mouseHoldRing") {}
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
  const MouseHoldRingView& ring() const { return *ring_; }

 private:
  const platform::Screens& screens_;
  platform::PanelRecorder& panels_;
  std::shared_ptr<platform::RecordedPanel> panel_;
  const std::shared_ptr<MouseHoldRingView> ring_ = MouseHoldRingView::make();
};

}  // namespace rz
