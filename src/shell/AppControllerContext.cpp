// The context observation and the destination return over the coordinator:
// what they read of the dictation, the gestures and the bubbles.

#include "accessibility/HybridDetector.h"
#include "coordination/ContextObservation.h"
#include "coordination/RecordingDestinationReturn.h"
#include "coordination/TrackpadActivation.h"
#include "dictation/DictationProviderPreparation.h"
#include "platform/main_loop.h"
#include "shell/AppController.h"
#include "shell/AppControllerHosts.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/CursorMessageCapsuleController.h"

namespace rz {

// Lets the context observation read the dictation, gestures and bubbles, and passes its findings
// back: pointer moves, presses, and reasons to cancel or invalidate. Parts that may be absent are
// tested at each call, and their absence reads as not visible or as nothing to do.
class AppController::ContextHost final : public ContextObservationHost {
 public:
  explicit ContextHost(AppController& app) : app_(app) {}
  DictationController::State dictationState() override { return app_.dictation_->state(); }
  GestureInteractionPhase interactionPhase() override { return app_.gestures_->interactionPhase(); }
  // A bubble that has no panel counts as not visible, so the panel is tested before it is asked.
  bool controlBubbleVisible() override { return app_.bubble_->panel() && app_.bubble_->panel()->isVisible(); }
  bool cursorMessageVisible() override {
    const auto& capsule = app_.cursorMessageCapsule_;
    return capsule && capsule->panel() && capsule->panel()->isVisible();
  }
  void clearInteractionState() override { app_.interactionReset_->clearInteractionState(); }
  void cancelProviderPreparation(const std::string& reason) override {
    app_.dictation_->providerPreparation().cancelPreparation(reason);
  }
  bool holdsCursorIntentPreparation() override {
    return app_.dictation_->providerPreparation().hasAppleSpeechCursorIntentPreparation();
  }
  void invalidateDetectorContext(const std::string& reason) override {
    // Both the target preparation and its detector may be missing. In that case there is no
    // context to invalidate and the reason is dropped.
    if (app_.targetPreparation_ && app_.targetPreparation_->detector()) {
      app_.targetPreparation_->detector()->invalidateContext(reason);
    }
  }
  void pointerMoved(platform::Point appKitPoint) override {
    // Cursor messages and the speech bubble get the same point, unconverted, in AppKit
    // coordinates. A caller holding a point with a top-left origin has to convert it first.
    CursorMessagePresenter::shared().moveVisibleMessages(appKitPoint);
    if (app_.developmentTranscriptBubble_) app_.developmentTranscriptBubble_->updatePointerLocation(appKitPoint);
  }
  bool floatingInterfaceTakesPress(const std::string& source, platform::Point appKitPoint,
                                   std::optional<int32_t> clickedWindowPID) override {
    // The result tells the observation whether the floating interface took the press.
    // clickedWindowPID may be empty and is passed on that way.
    return app_.floatingInterface_->handleOutsideInteraction(source, appKitPoint, 0, clickedWindowPID);
  }
  void cancelCommittedActivation(const std::string& reason) override {
    app_.interactionReset_->abandonCommittedActivation(reason);
  }
  void notePrimaryMouseDown(float pressure) override {
    // Without a trackpad monitor the pressure is dropped; it is not stored for a monitor that
    // appears later.
    if (const auto& monitor = app_.trackpad_->monitor()) monitor->notePrimaryMouseDown(pressure);
  }

 private:
  AppController& app_;
};

// Supplies the destination return with the recording state, the current destination and the place
// of the transcript. Only the recording state itself counts as recording; the states before and
// after it do not.
class AppController::ReturnHost final : public RecordingDestinationReturnHost {
 public:
  explicit ReturnHost(AppController& app) : app_(app) {}
  bool recording() override { return app_.dictation_->state() == DictationController::State::recording; }
  std::optional<EditableDestination> destination() override { return app_.targets_->destination(); }
  std::optional<platform::Point> transcriptAnchor() override {
    const auto anchor = app_.transcript_->transcriptAnchor();
    // The exact origin stands for no anchor and becomes nullopt. Both coordinates must be zero:
    // (0, 240) on the left edge is still returned as an anchor, while (0, 0) is not.
    if (anchor.x == 0 && anchor.y == 0) return std::nullopt;
    return anchor;
  }

 private:
  AppController& app_;
};

// The host classes are defined in this source file alone, so others obtain them through these
// factories as their interface. The caller owns the result, which refers to app and must be
// destroyed before it.
std::unique_ptr<ContextObservationHost> AppController::Hosts::makeContext(AppController& app) {
  return std::make_unique<ContextHost>(app);
}

std::unique_ptr<RecordingDestinationReturnHost> AppController::Hosts::makeReturn(AppController& app) {
  return std::make_unique<ReturnHost>(app);
}

}  // namespace rz
