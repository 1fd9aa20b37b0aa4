#include "foundation/Diagnostics.h"
#include "gestures/GestureTypes.h"
#include "gestures/MouseHoldActivation.h"
#include "gestures/RawTrackpadMonitor.h"

namespace rz {

const char* rawText(GestureInteractionPhase phase) {
  switch (phase) {
    case GestureInteractionPhase::hidden: return "hidden";
    case GestureInteractionPhase::targetPrepared: return "target_prepared";
    case GestureInteractionPhase::activationCommitted: return "activation_committed";
    case GestureInteractionPhase::recording: return "recording";
  }
  return "hidden";
}

std::optional<GestureInteractionPhase> gestureInteractionPhase(std::string_view rawText) {
  for (auto phase : {GestureInteractionPhase::hidden, GestureInteractionPhase::targetPrepared,
                     GestureInteractionPhase::activationCommitted, GestureInteractionPhase::recording}) {
    if (rawText == rz::rawText(phase)) return phase;
  }
  return std::nullopt;
}

// --- Mouse hold ------------------------------------------------------------------

namespace {
class NoPresentation final : public MouseHoldPresentation {
 public:
  void show(double, platform::Point) override {}
  void hide() override {}
};
}  // namespace

MouseHoldActivation::MouseHoldActivation(std::shared_ptr<MouseHoldPresentation> presentation,
                                         std::function<std::optional<int32_t>(platform::Point)> identifySource,
                                         std::function<double()> sampleInput, std::function<bool()> pressIsCurrent)
    : presentation_(presentation ? std::move(presentation) : std::make_shared<NoPresentation>()),
      identifySource_(std::move(identifySource)),
      sampleInput_(std::move(sampleInput)),
      pressIsCurrent_(std::move(pressIsCurrent)) {}

MouseHoldActivation::~MouseHoldActivation() = default;

void MouseHoldActivation::start() { running_ = true; }

void MouseHoldActivation::stop() {
  running_ = false;
  lease_.reset();
  if (anticipating_) {
    anticipating_ = false;
    if (onAnticipationEnded) onAnticipationEnded(false, "observer_stopped");
  }
}

void MouseHoldActivation::invalidateContext(bool) { lease_.reset(); }

void MouseHoldActivation::publishHover(platform::Point point, int32_t processIdentifier, MouseHoldTarget target) {
  lease_ = HoverLease{point, platform::Runtime::clock().systemUptimeSeconds(), processIdentifier, std::move(target)};
}

}  // namespace rz
