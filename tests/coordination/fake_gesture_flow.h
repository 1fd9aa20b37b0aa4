/*
 * Stands in for the live dictation flow and for flaky Accessibility calls, so that gesture code
 * can be driven step by step. A test sets plain fields, the code under test reads them through the
 * const getters, and the requests it makes come back as text in one ordered log. Activations go
 * into a separate list of point pairs. State moves on its own in few places, so a test that needs
 * more sets the fields or hooks in a callback. The Accessibility half passes calls to a wrapped
 * object and steps in at hit tests and process-id reads.
 */
#pragma once
// A dictation flow of plain fields for the gesture components, and an
// Accessibility wrapper that fails what the simulated desktop cannot: a
// process-id read of one element, a hit test with a chosen error, and calls
// that take time on the virtual clock.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "coordination/GestureFlowState.h"
#include "platform/accessibility.h"

namespace rz::test {

struct FakeGestureFlow final : GestureFlowState {
  DictationController::State state = DictationController::State::idle;
  bool suppressed = false;
  bool secureInput = false;
  bool pastePending = false;
  bool focusPending = false;
  uint64_t spaceSequence = 0;
  uint64_t applicationSequence = 0;
  uint64_t generation = 0;
  bool focusCommitted = false;
  GestureInteractionPhase phase = GestureInteractionPhase::hidden;
  std::optional<EditableDestination> currentDestination;
  std::optional<OpaqueIBeamTarget> currentOpaqueTarget;
  // What the double-tap resolver answers, by call.
  std::function<std::optional<std::pair<EditableDestination, std::string>>(platform::Point, platform::Point)>
      doubleTapResolver;
  bool recordingFieldMatches = false;
  bool acceptsActivation = true;
  // What the activation does once accepted (the flow moving on).
  std::function<void()> onActivation;
  // Handed out by prepareForAnticipatedGesture without being used up: two calls in a row answer
  // the same value until the test changes it. Left empty, it stands for a preparation that yields
  // no generation.
  std::optional<uint64_t> nextPreparation;

  // Calls, as "name arguments".
  std::vector<std::string> calls;
  // Holds accepted and refused attempts alike, in call order. They do not appear in the text log,
  // so a test that compares the log exactly has to check activations here.
  std::vector<std::pair<platform::Point, platform::Point>> activations;

  DictationController::State dictationState() const override { return state; }
  bool cursorPresentationSuppressedForOnboarding() const override { return suppressed; }
  bool secureEventInputEnabled() const override { return secureInput; }
  bool pasteInsertionPending() const override { return pastePending; }
  bool activationFocusPending() const override { return focusPending; }
  uint64_t activeSpaceSequence() const override { return spaceSequence; }
  uint64_t activeApplicationSequence() const override { return applicationSequence; }
  uint64_t activationGeneration() const override { return generation; }
  bool activationTargetFocusCommitted() const override { return focusCommitted; }
  GestureInteractionPhase interactionPhase() const override { return phase; }
  std::optional<EditableDestination> destination() const override { return currentDestination; }
  std::optional<OpaqueIBeamTarget> opaqueIBeamTarget() const override { return currentOpaqueTarget; }
  // A range of {2, 5} is logged as "setSelection 2,5" even when there is no destination to receive
  // it. With a destination, the range is stored in it, so the next destination() call already
  // shows the new selection.
  void setDestinationActivationSelection(std::pair<int64_t, int64_t> range) override {
    calls.push_back("setSelection " + std::to_string(range.first) + "," + std::to_string(range.second));
    if (currentDestination) currentDestination->activationSelection = range;
  }
  std::optional<std::pair<EditableDestination, std::string>> developmentDoubleTapEditableDestination(
      platform::Point appKitPoint, platform::Point quartzPoint) override {
    // An empty std::function throws when called, so the check lets a test that never sets a
    // resolver get "no destination" instead of an exception.
    return doubleTapResolver ? doubleTapResolver(appKitPoint, quartzPoint) : std::nullopt;
  }
  // The attempt is recorded before the answer is decided. On acceptance onActivation runs before
  // the return, so by the time the caller sees true the fields can already show the next state; on
  // refusal it does not run at all.
  bool activateMouseHold(platform::Point appKitPoint, platform::Point quartzPoint) override {
    activations.emplace_back(appKitPoint, quartzPoint);
    if (acceptsActivation && onActivation) onActivation();
    return acceptsActivation;
  }
  // The point is ignored, so one flag answers for the whole screen.
  bool recordingGestureDestinationMatches(platform::Point) override { return recordingFieldMatches; }
  // Answers true whatever the state, and logs the trigger by its raw text. The point is not
  // recorded.
  bool pasteUsingRecordingGesture(platform::Point, GestureActivationTrigger trigger) override {
    calls.push_back(std::string("paste ") + rawText(trigger));
    return true;
  }
  std::optional<uint64_t> prepareForAnticipatedGesture() override {
    calls.push_back("prepare");
    return nextPreparation;
  }
  // The parameter hides the field of the same name: the log shows the generation passed in, and
  // what activationGeneration() answers stays as it was.
  void cancelAnticipatedSpeechPreparation(uint64_t generation, const std::string& reason) override {
    calls.push_back("cancel " + std::to_string(generation) + " " + reason);
  }
  void preserveAnticipatedSpeechPreparation(uint64_t generation) override {
    calls.push_back("preserve " + std::to_string(generation));
  }
  bool hasPreparedMicrophoneInputForFirstTap() const override { return microphonePrepared; }
  // Preparation succeeds if the test allows it or if the microphone is already prepared. Clearing
  // microphoneCanBePrepared later therefore does not undo an earlier success; a release does.
  bool prepareMicrophoneInputForFirstTap() override {
    calls.push_back("prepareMicrophone");
    if (microphoneCanBePrepared) microphonePrepared = true;
    return microphonePrepared;
  }
  bool releaseFirstTapMicrophonePreparation(const std::string& reason) override {
    calls.push_back("releaseMicrophone " + reason);
    // The old value is kept before the flag is cleared, so the answer says whether there was
    // anything to release. Two releases after one preparation answer true and then false, and both
    // are logged.
    const bool released = microphonePrepared;
    microphonePrepared = false;
    return released;
  }
  bool microphoneCanBePrepared = false;
  bool microphonePrepared = false;
};

// Forwards to the desktop's Accessibility, except where scripted.
class ScriptedAccessibility final : public platform::Accessibility {
 public:
  // Keeps a reference and takes no ownership, so the wrapped object must outlive this one.
  explicit ScriptedAccessibility(platform::Accessibility& inner) : inner_(inner) {}

  // Elements whose process id cannot be read.
  std::set<uint64_t> unreadablePid;
  // Every hit test answers no element and this error.
  std::optional<int32_t> hitError;
  // Runs before each hit test and process-id read (a slow application).
  std::function<void()> beforeTimedCall;

  bool isProcessTrustedWithOptions(bool prompt) override { return inner_.isProcessTrustedWithOptions(prompt); }
  platform::ax::ElementRead elementAtPosition(platform::Point point) override {
    // The callback comes first, so a scripted failure costs as much virtual time as a real answer.
    // It may also set hitError itself, and the very same hit test then fails.
    if (beforeTimedCall) beforeTimedCall();
    // Tests whether a value is present and not whether it is nonzero, so a stored 0 also answers
    // "no element".
    if (hitError) return {std::nullopt, *hitError};
    return inner_.elementAtPosition(point);
  }
  platform::ax::ElementRead focusedElement() override { return inner_.focusedElement(); }
  platform::ax::Element applicationElement(int32_t pid) const override { return inner_.applicationElement(pid); }
  std::optional<platform::Point> currentPointerQuartzLocation() override {
    return inner_.currentPointerQuartzLocation();
  }
  std::optional<platform::ax::ElementDescription> describe(const platform::ax::Element& e) override {
    return inner_.describe(e);
  }
  platform::ax::AttributeRead copyAttributeValue(const platform::ax::Element& e, const std::string& a) override {
    return inner_.copyAttributeValue(e, a);
  }
  std::pair<int32_t, bool> isAttributeSettable(const platform::ax::Element& e, const std::string& a) override {
    return inner_.isAttributeSettable(e, a);
  }
  int32_t setAttributeValue(const platform::ax::Element& e, const std::string& a,
                            const platform::ax::AttributeValue& v) override {
    return inner_.setAttributeValue(e, a, v);
  }
  platform::ax::AttributeRead copyParameterizedAttributeValue(const platform::ax::Element& e, const std::string& a,
                                                              const platform::ax::AttributeValue& p) override {
    return inner_.copyParameterizedAttributeValue(e, a, p);
  }
  int32_t performAction(const platform::ax::Element& e, const std::string& a) override {
    return inner_.performAction(e, a);
  }
  std::pair<int32_t, std::vector<std::string>> copyActionNames(const platform::ax::Element& e) override {
    return inner_.copyActionNames(e);
  }
  // The delay again comes before the scripted failure. Elements are matched by identity, so copies
  // of one element fail together, with process id 0 beside the error.
  std::pair<int32_t, int32_t> processIdentifier(const platform::ax::Element& e) override {
    if (beforeTimedCall) beforeTimedCall();
    if (unreadablePid.contains(e.identity)) return {platform::ax::kInvalidUIElement, 0};
    return inner_.processIdentifier(e);
  }
  // The timeout is only passed on. Time spent in beforeTimedCall is not measured against it here,
  // so a slow call still returns its answer.
  int32_t setMessagingTimeout(float seconds) override { return inner_.setMessagingTimeout(seconds); }
  std::pair<int32_t, std::optional<platform::ax::Observer>> createObserver(
      int32_t pid, platform::ax::ObserverCallback callback) override {
    return inner_.createObserver(pid, std::move(callback));
  }
  int32_t addNotification(const platform::ax::Observer& o, const platform::ax::Element& e, const std::string& n,
                          platform::ax::ObserverContext c) override {
    return inner_.addNotification(o, e, n, std::move(c));
  }
  int32_t removeNotification(const platform::ax::Observer& o, const platform::ax::Element& e,
                             const std::string& n) override {
    return inner_.removeNotification(o, e, n);
  }
  void addObserverToRunLoop(const platform::ax::Observer& o) override { inner_.addObserverToRunLoop(o); }
  void removeObserverFromRunLoop(const platform::ax::Observer& o) override { inner_.removeObserverFromRunLoop(o); }
  platform::ax::MultipleAttributeRead copyMultipleAttributeValues(const platform::ax::Element& e,
                                                                  const std::vector<std::string>& a) override {
    return inner_.copyMultipleAttributeValues(e, a);
  }
  std::pair<int32_t, int64_t> attributeValueCount(const platform::ax::Element& e, const std::string& a) override {
    return inner_.attributeValueCount(e, a);
  }
  platform::ax::AttributeRead copyAttributeValues(const platform::ax::Element& e, const std::string& a,
                                                  int64_t index, int64_t maxValues) override {
    return inner_.copyAttributeValues(e, a, index, maxValues);
  }
  int32_t setElementMessagingTimeout(const platform::ax::Element& e, float seconds) override {
    return inner_.setElementMessagingTimeout(e, seconds);
  }

 private:
  platform::Accessibility& inner_;
};

}  // namespace rz::test
