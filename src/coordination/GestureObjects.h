#pragma once
// The gesture objects the coordinator builds on first use and keeps for the
// life of the process: the mouse-hold activation, the two speculative speech
// preparations (one for the hold, one for a trackpad double tap's first
// tap), the first tap's microphone prewarm lease, and the answer to "what
// would a hold here act on" (`developmentMouseHoldTarget`).
//
// A hold target snapshots the flow when it is made (dictation state, the
// field or opaque window, its process, the Space and application sequences)
// and every later check compares against that snapshot, so a change of
// state or Space, a pending insertion or focus commitment, or the target's
// application leaving the front invalidates it. After a hold that started a
// recording on the same field, releasing the mouse puts the field's
// selection back, but only for the activation the hold itself started.
//
// Every callback handed out holds the flow weakly and this object weakly:
// once either is gone it answers false (no generation for a preparation)
// and does nothing else.
//
// Threads: main thread only; the lease's callbacks run from its expiry on
// the main thread too.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessibility/AccessibilitySupport.h"
#include "coordination/DictationCoordination.h"
#include "gestures/GestureTypes.h"
#include "gestures/MouseHoldSelection.h"
#include "platform/clock.h"

namespace rz {

class GestureFlowState;
class MouseHoldActivation;
class PointerDestinations;
class ProductionFirstTapMicrophonePrewarmLease;

// Keyboard focus already sits in the field: it is the active focus target,
// or focus is in an autocomplete surface that belongs to it.
bool fieldHasExistingFocus(const AXFacilities& desktop, const AXElement& element);

class GestureObjects {
 public:
  // Remembers the field's selection for the after-release step; none when
  // there is nothing to put back.
  using SelectionCapture = std::function<std::optional<MouseHoldSelection::Restorer>(const AXElement&)>;

  static constexpr int64_t kSpeechAnticipationExpirationMilliseconds = 5000;
  static constexpr int kFirstTapPrewarmExpirationMilliseconds = 800;
  static constexpr const char* kAnticipatedHoldTrigger = "mouse_hold_100ms";

  // `desktop`, `pointerDestinations`, `scheduler` (the hold's, the
  // prewarm's and the anticipation's timers) and `mainThread` (where those
  // timers fire) must outlive this object. Empty
  // `selectionCapture`: the target model's capture over `desktop`.
  GestureObjects(AXFacilities desktop, std::weak_ptr<GestureFlowState> flow,
                 const PointerDestinations& pointerDestinations, platform::Scheduler& scheduler,
                 platform::TaskRunner& mainThread, SelectionCapture selectionCapture = {});
  ~GestureObjects();
  GestureObjects(const GestureObjects&) = delete;
  GestureObjects& operator=(const GestureObjects&) = delete;

  // How the hold is made on first use (the session's taps and readings);
  // unset: a hold that sees no input.
  void setMouseHoldFactory(std::function<std::shared_ptr<MouseHoldActivation>()> factory) {
    mouseHoldFactory_ = std::move(factory);
  }

  // ---- The lazily built objects: created on first use, never replaced.
  MouseHoldActivation& developmentMouseHold();
  AnticipatedSpeechPreparation& mouseSpeechAnticipation();
  AnticipatedSpeechPreparation& firstTapSpeechAnticipation();
  ProductionFirstTapMicrophonePrewarmLease& productionFirstTapMicrophonePrewarm();
  // A new preparation over the product dictation, expiring after 5 s; a
  // remembered destination or opaque target keeps its provider on dismissal.
  std::shared_ptr<AnticipatedSpeechPreparation> makeSpeechAnticipation() const;

  // What a hold at the Quartz point would act on; none (with the rejection
  // logged, except for a hold away from the recording field) otherwise.
  std::optional<MouseHoldTarget> developmentMouseHoldTarget(platform::Point quartzPoint, bool requiresExistingFocus);

  // ---- Field-input observation stopped, in the pieces termination
  // interleaves with the other observers; each leaves objects never built
  // alone.
  void stopMouseHold();
  void completeAnticipations(const std::string& reason);
  void stopMicrophonePrewarm(const std::string& reason);

  // The objects built so far (none before their first use).
  const std::shared_ptr<MouseHoldActivation>& createdMouseHold() const { return mouseHold_; }
  const std::shared_ptr<AnticipatedSpeechPreparation>& createdMouseSpeechAnticipation() const {
    return mouseSpeechAnticipation_;
  }
  const std::shared_ptr<AnticipatedSpeechPreparation>& createdFirstTapSpeechAnticipation() const {
    return firstTapSpeechAnticipation_;
  }
  const std::shared_ptr<ProductionFirstTapMicrophonePrewarmLease>& createdMicrophonePrewarm() const {
    return microphonePrewarm_;
  }

 private:
  struct HoldSnapshot;
  MouseHoldTarget recordingTarget() const;
  MouseHoldTarget holdTarget(std::shared_ptr<const HoldSnapshot> snapshot) const;

  AXFacilities desktop_;
  std::weak_ptr<GestureFlowState> flow_;
  const PointerDestinations& pointerDestinations_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  SelectionCapture selectionCapture_;
  std::function<std::shared_ptr<MouseHoldActivation>()> mouseHoldFactory_;
  // Callbacks given out check this before touching the object.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
  std::shared_ptr<MouseHoldActivation> mouseHold_;
  std::shared_ptr<AnticipatedSpeechPreparation> mouseSpeechAnticipation_;
  std::shared_ptr<AnticipatedSpeechPreparation> firstTapSpeechAnticipation_;
  std::shared_ptr<ProductionFirstTapMicrophonePrewarmLease> microphonePrewarm_;
};

}  // namespace rz
