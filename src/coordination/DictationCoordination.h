#pragma once
// The coordinator's dictation-flow members: how a pointer position, a mouse
// hold, a trackpad double tap, a key press or a click outside the floating UI
// becomes a decision of the dictation flow, and the observers, monitors and
// detector the cursor runtime installs for them.
//
// `DictationCoordination` is a base of the application coordinator
// (`AppController`), so these members are the coordinator's own. The flow
// itself arrives with the dictation coordination subsystem; until then each
// member answers as an idle coordinator would (nothing recording, nothing
// resolved, nothing installed) so the shell around it can be built and tested.
//
// Threads: main thread only, like the coordinator. Callbacks handed to other
// objects hold the coordinator weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dictation/DictationController.h"
#include "platform/views.h"

namespace rz {

class AppController;
struct AutomaticRecoveryAttempt;
struct CorrectionUndoOffer;
struct CursorMessagePreDispatchKeyboardEvent;
struct Detection;
struct DictationNetworkQualityState;
struct DraftRedoOffer;
class HybridDetector;
struct SpeechBubbleProcessingEvent;
enum class SubmissionShortcut;

// The gesture that asked for a dictation.
enum class GestureActivationTrigger { trackpadDoubleTap, mouseHold };
const char* rawText(GestureActivationTrigger trigger);

// The identity of a text field, as far as it could be read. Every field is
// optional: a field of an application that tells little is still a field.
struct DictationFieldIdentity {
  std::optional<int32_t> processIdentifier;
  std::optional<std::string> bundleIdentifier;
  std::optional<uint32_t> windowIdentity;
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<std::string> accessibilityIdentifier;
  std::optional<std::string> domIdentifier;
  std::optional<platform::Rect> frame;

  bool operator==(const DictationFieldIdentity&) const = default;
};

// One speculative provider preparation for a gesture that is likely to start
// a dictation. A preparation has at most one live generation; completing it
// either hands the generation on (the gesture became a start) or cancels it.
class AnticipatedSpeechPreparation {
 public:
  using Prepare = std::function<std::optional<uint64_t>()>;
  using Cancel = std::function<void(uint64_t generation, const std::string& reason)>;
  using PreserveForTarget = std::function<bool()>;
  using HandOff = std::function<void(uint64_t generation)>;

  AnticipatedSpeechPreparation(int64_t expirationMilliseconds, Prepare prepare, Cancel cancel,
                               PreserveForTarget preserveForTarget, HandOff handOff);
  ~AnticipatedSpeechPreparation();
  AnticipatedSpeechPreparation(const AnticipatedSpeechPreparation&) = delete;
  AnticipatedSpeechPreparation& operator=(const AnticipatedSpeechPreparation&) = delete;

  void begin(const std::string& trigger);
  void finish(bool accepted, const std::string& reason);
  // Ends the current generation once; later calls do nothing.
  void complete(bool preserve, const std::string& reason);

  std::optional<uint64_t> generation() const { return generation_; }
  int64_t expirationMilliseconds() const { return expirationMilliseconds_; }

 private:
  int64_t expirationMilliseconds_;
  Prepare prepare_;
  Cancel cancel_;
  PreserveForTarget preserveForTarget_;
  HandOff handOff_;
  std::optional<uint64_t> generation_;
};

// Watches key-down events before they are dispatched, so the cursor
// message's education hint can step aside for typing. Its event tap arrives
// with the field-input observation; until then it is never installed.
class CursorMessagePreDispatchKeyDownObserver {
 public:
  virtual ~CursorMessagePreDispatchKeyDownObserver() = default;
  // Removes the tap; harmless when none is installed.
  virtual void stop() {}
};

class DictationCoordination {
 public:
  DictationCoordination(const DictationCoordination&) = delete;
  DictationCoordination& operator=(const DictationCoordination&) = delete;

  // Gesture entry points. Each answers whether the activation was accepted.
  bool activateMouseHold(platform::Point at, platform::Point quartzPoint);
  bool activateProductionTrackpadDoubleTap(platform::Point at, platform::Point quartzPoint,
                                           const std::string& context,
                                           GestureActivationTrigger activationTrigger);
  void handleDetection(const Detection& detection);
  bool recordingGestureDestinationMatches(platform::Point quartzPoint);
  bool pasteUsingRecordingGesture(platform::Point quartzPoint, GestureActivationTrigger trigger);

  // Observers and monitors of the cursor runtime. Each stores what it
  // installs in the coordinator, where termination removes it.
  void configureSpaceTransitionObservability();
  void configureApplicationTransitionObservability();
  void configureFieldInputObservability();
  void configureTrackpadGesture();
  void installDetector(bool startSampling);

  // Control bubble actions, through the destination gate.
  void bubbleClicked();
  void discardBubbleClicked();
  void navigateProductTranscriptHistory(int direction);

  void sendBubbleClicked(SubmissionShortcut shortcut);

  // Handlers behind the callbacks the coordinator installs on its bubbles
  // and its product dictation controller.
  void deleteLastDictatedWord();
  void recordThumbsDownFeedback();
  void handleCompletionTimeout();
  void submitVisibleFeedback();
  void useLastDictation();
  void retryProductRecovery();
  void discardActiveDictation();
  std::optional<std::string> destinationApplicationBundleIdentifier();
  void productDictationStateChanged(DictationController::State state);
  void networkQualityChanged(const DictationNetworkQualityState& state);
  // Listening cue and output ducking before capture; answers whether capture
  // may begin.
  void prepareAudioCapture(std::function<void(bool mayBegin)> completion);
  void presentAutomaticRecoveryAttempt(const AutomaticRecoveryAttempt& attempt);
  void productAudioLevel(double level);
  void productPartialTranscript(const std::string& text);
  bool presentCorrectionUndoOffer(const CorrectionUndoOffer* offer);
  void undoOfferedCorrection();
  bool presentRedoOffer(const DraftRedoOffer* offer);
  void redoLastDraftChange();
  void forwardSpeechBubbleProcessingEvent(const SpeechBubbleProcessingEvent& event);
  void deliverFinalTranscript(const std::string& text);
  void presentRecoveryAvailable(const std::string& message);
  void handleDictationFailure(const std::string& message);

  void playErrorSound(const std::string& reason,
                      const std::optional<std::string>& attemptID = std::nullopt);
  void correlateRecordingOutsideInteraction(std::optional<int32_t> clickedWindowPID);
  void handleObservedKeyboardEvent(const CursorMessagePreDispatchKeyboardEvent& event);
  void handlePreDispatchKeyDownObservationLoss(const std::string& reason);
  void setOnboardingCursorPresentation(bool active, const std::string& reason);

  // The detector the cursor runtime installs; termination stops it.
  std::shared_ptr<HybridDetector> detector;

 protected:
  explicit DictationCoordination(AppController& coordinator) : coordinator_(coordinator) {}
  ~DictationCoordination() = default;

  AppController& coordinator() { return coordinator_; }

 private:
  AppController& coordinator_;
};

}  // namespace rz
