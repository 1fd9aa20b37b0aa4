#include "foundation/Diagnostics.h"
#include "gestures/GestureTypes.h"
#include "gestures/MouseHoldActivation.h"
#include "gestures/ProductionFirstTapMicrophonePrewarmLease.h"
#include "gestures/RawTrackpadMonitor.h"

namespace rz {

const char* rawText(GestureInteractionPhase phase) {
  switch (phase) {
    case GestureInteractionPhase::hidden: return "hidden";
    case GestureInteractionPhase::targetPrepared: return "targetPrepared";
    case GestureInteractionPhase::activationCommitted: return "activationCommitted";
    case GestureInteractionPhase::recording: return "recording";
  }
  return "hidden";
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

ProductionFirstTapMicrophonePrewarmLease::ProductionFirstTapMicrophonePrewarmLease(
    int expirationMilliseconds, std::function<bool()> dictationIsIdle, std::function<bool()> microphoneIsPrepared,
    std::function<void()> prepareMicrophone, std::function<void(const std::string&)> releaseMicrophone,
    std::function<void(const std::string&)> recordDiagnostic)
    : expirationMilliseconds_(expirationMilliseconds),
      dictationIsIdle_(std::move(dictationIsIdle)),
      microphoneIsPrepared_(std::move(microphoneIsPrepared)),
      prepareMicrophone_(std::move(prepareMicrophone)),
      releaseMicrophone_(std::move(releaseMicrophone)),
      recordDiagnostic_(std::move(recordDiagnostic)) {}

ProductionFirstTapMicrophonePrewarmLease::~ProductionFirstTapMicrophonePrewarmLease() { expiry_.cancel(); }

void ProductionFirstTapMicrophonePrewarmLease::stop(const std::string& reason) {
  expiry_.cancel();
  if (!prepared_) return;
  prepared_ = false;
  if (releaseMicrophone_) releaseMicrophone_(reason);
}

}  // namespace rz
