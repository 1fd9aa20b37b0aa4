#include "platform/drawing.h"

namespace rz::platform {

void RecordedPanel::setFrameOrigin(Point origin) {
  origin_ = origin;
  journal_.push_back("origin " + std::to_string(origin.x) + "," + std::to_string(origin.y));
}

void RecordedPanel::orderFrontRegardless() {
  visible_ = true;
  journal_.push_back("orderFrontRegardless");
}

void RecordedPanel::orderOut() {
  visible_ = false;
  journal_.push_back("orderOut");
}

std::shared_ptr<RecordedPanel> PanelRecorder::makePanel(PanelSettings settings) {
  panels_.push_back(std::make_shared<RecordedPanel>(settings));
  return panels_.back();
}

void RecordingGraphicsContext::clear(Rect rect) {
  DrawingOperation op;
  op.kind = DrawingOperation::Kind::clear;
  op.rect = rect;
  operations_.push_back(op);
}

void RecordingGraphicsContext::saveState() {
  DrawingOperation op;
  op.kind = DrawingOperation::Kind::saveState;
  operations_.push_back(op);
}

void RecordingGraphicsContext::restoreState() {
  DrawingOperation op;
  op.kind = DrawingOperation::Kind::restoreState;
  operations_.push_back(op);
}

void RecordingGraphicsContext::strokeArc(Point center, double radius, double startAngle, double endAngle,
                                         bool clockwise) {
  DrawingOperation op;
  op.kind = DrawingOperation::Kind::strokeArc;
  op.center = center;
  op.radius = radius;
  op.startAngle = startAngle;
  op.endAngle = endAngle;
  op.clockwise = clockwise;
  op.lineWidth = lineWidth_;
  op.cap = cap_;
  op.color = color_;
  operations_.push_back(op);
}

std::vector<DrawingOperation> RecordingGraphicsContext::arcs() const {
  std::vector<DrawingOperation> out;
  for (const auto& op : operations_) {
    if (op.kind == DrawingOperation::Kind::strokeArc) out.push_back(op);
  }
  return out;
}

}  // namespace rz::platform
