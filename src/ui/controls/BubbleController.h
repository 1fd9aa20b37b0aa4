#pragma once
// The control bubble: the floating microphone and action bar of a dictation.
// The panel exists on the simulated window system from construction but
// stays hidden: the bubble's drawing and interaction come with the control
// bubble itself. Its state (activity, completion progress, send
// presentation, history controls) is real so that the coordinator's busy
// checks and logs read true values.
//
// Thread safety: main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessibility/DestinationSendPresentation.h"
#include "platform/clock.h"
#include "platform/views.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/bubble/SpeechBubbleTypes.h"

namespace rz {

class BubbleController {
 public:
  BubbleController(bool developmentInteractionLabEnabled, platform::Duration completionTimeout);
  ~BubbleController();
  BubbleController(const BubbleController&) = delete;
  BubbleController& operator=(const BubbleController&) = delete;

  // --- Callbacks set by the coordinator ----------------------------------
  std::function<void()> onDeleteWord;
  std::function<void()> onThumbsDownFeedback;
  std::function<void()> onCompletionTimeout;
  std::function<void()> onClick;
  std::function<void()> onDiscard;
  std::function<void(SubmissionShortcut)> onSend;
  std::function<void()> onSubmitFeedback;
  std::function<void()> onFeedbackSubmissionFailure;
  std::function<void()> onUseLastDictation;
  std::function<void()> onDevelopmentHistoryBack;
  std::function<void()> onDevelopmentHistoryForward;
  std::function<void()> onCorrectionUndo;
  std::function<void()> onRedo;
  std::function<void(bool)> onVisibilityChanged;
  std::function<void(bool)> onFeedbackSubmissionPendingChange;
  std::function<std::optional<bool>(const DevelopmentStreamingBubbleLabConfiguration&)>
      dictationSpeechSideForConfiguration;
  std::function<void(platform::Point)> onActionBarResizeBoundaryTranslation;  // a vector
  std::function<void(std::optional<platform::Rect>)> onDevelopmentDictationPrimaryFrameChange;
  std::function<std::optional<double>()> feedbackMenuCenterXProvider;
  std::function<void(bool)> onFeedbackModeChange;
  std::function<void(std::optional<BubbleActionHoverPrompt>)> onActionHoverPromptChange;

  // --- Fields --------------------------------------------------------------
  const std::shared_ptr<platform::Window>& panel() const { return panel_; }
  bool developmentInteractionLabEnabled() const { return labEnabled_; }
  platform::Duration completionTimeout() const { return completionTimeout_; }
  std::optional<platform::Point> feedbackModePrimaryAnchor;
  platform::Rect dictationAnchorFrame;
  bool usesCategoryFeedbackMenu = false;
  bool localFeedbackCategorySelected = false;
  bool isFeedbackModePresented = false;
  bool isFeedbackSubmissionPending = false;
  bool retainsFeedbackModeAcrossRecordingBoundary = false;
  const DevelopmentStreamingBubbleLabConfiguration& configuration() const { return configuration_; }

  BubbleActivityState activityState() const { return activityState_; }
  // Also clears hover prompts and transient presentation.
  void setActivityState(BubbleActivityState state);

  // Starts the completion-progress dots for `action` and arms the completion
  // time-out (on the runtime scheduler); when it fires with the progress
  // still shown, the progress ends and `onCompletionTimeout` runs.
  void beginCompletionProgress(DevelopmentBubbleCompletionAction action);
  std::optional<DevelopmentBubbleCompletionAction> completionProgressAction() const { return progress_; }

  DestinationSendPresentation destinationSendPresentation() const { return sendPresentation_; }
  // The word the Send control shows for the current destination, if any.
  std::optional<std::string> sendLabel() const { return visibleLabel(sendPresentation_); }
  // Logs "[SendPresentation] mode=<raw>" when it changes.
  void setDestinationSendPresentation(DestinationSendPresentation presentation);

  struct HistoryControls {
    int count = 0;
    std::optional<int> selectedPosition;
    bool canGoBackAgain = false;
    bool canGoForward = false;
    bool operator==(const HistoryControls&) const = default;
  };
  void setDevelopmentTranscriptHistory(int count, std::optional<int> selectedPosition, bool canGoBackAgain,
                                       bool canGoForward);
  const HistoryControls& developmentTranscriptHistory() const { return history_; }

  void translateForSpeechBubbleDrag(platform::Point by);
  void setDraftHasVisibleWords(bool hasWords) { draftHasVisibleWords_ = hasWords; }
  bool draftHasVisibleWords() const { return draftHasVisibleWords_; }
  void feedbackClicked();
  void updateAppearance();
  void realignPresentedFeedbackMenu();
  // Orders the bubble out unless its feedback menu is open or it is
  // starting, recording or finishing (then logs a deferred hide).
  void hide();

 private:
  void cancelCompletionTimeout();

  bool labEnabled_;
  platform::Duration completionTimeout_;
  DevelopmentStreamingBubbleLabConfiguration configuration_;
  std::shared_ptr<platform::Window> panel_;
  BubbleActivityState activityState_ = BubbleActivityState::idle;
  std::optional<DevelopmentBubbleCompletionAction> progress_;
  std::shared_ptr<bool> timeoutAlive_;
  DestinationSendPresentation sendPresentation_ = DestinationSendPresentation::hidden;
  HistoryControls history_;
  bool draftHasVisibleWords_ = false;
};

}  // namespace rz
