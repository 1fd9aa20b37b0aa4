/*
 * Puts a test's functions in front of a control bubble's observer. Each override checks its own
 * std::function at the moment of the call, then either runs it or passes the same arguments to one
 * fallback observer chosen at construction. The two are alternatives: a set function takes the
 * fallback's place for that event, and its result goes straight back to the caller. Functions can
 * therefore be set, replaced or cleared between calls, one event at a time.
 */
#pragma once
// A control bubble's observer whose every method is a function a test sets.
// An unset function passes the call on to `next` (the owner's own observer a
// test stands in front of) or, without one, gives the neutral answer.
//
// Main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ui/controls/BubbleControllerObserver.h"

namespace rz::test {

class RecordingBubbleObserver final : public BubbleControllerObserver {
 public:
  // Only a reference to `next` is kept, so that observer must outlive this one. Null binds the
  // reference to the member `neutral_`, which spares the overrides a null check.
  explicit RecordingBubbleObserver(BubbleControllerObserver* next = nullptr) : next_(next ? *next : neutral_) {}

  std::function<void()> onClick;
  // Answers whether a word was deleted.
  std::function<bool()> onDeleteWord;
  std::function<void(SubmissionShortcut)> onSend;
  std::function<void()> onDiscard;
  std::function<void()> onThumbsDownFeedback;
  std::function<void()> onUseLastDictation;
  std::function<void()> onHistoryBack;
  std::function<void()> onHistoryForward;
  // Here and in `onRedo` the result is what the caller gets, so a function that merely records the
  // id must still return a bool.
  std::function<bool(uint64_t)> onCorrectionUndo;
  std::function<bool(const std::string&)> onRedo;
  std::function<void()> onSubmitFeedback;
  std::function<void()> onFeedbackSubmissionFailure;
  std::function<void()> onCompletionTimeout;
  std::function<void(bool)> onVisibilityChanged;
  std::function<void(bool)> onFeedbackModeChange;
  std::function<void(bool)> onFeedbackSubmissionPendingChange;
  std::function<void(std::optional<BubbleActionHoverPrompt>)> onActionHoverPromptChange;
  std::function<void(platform::Point)> onActionBarResizeBoundaryTranslation;
  std::function<void(std::optional<platform::Rect>)> onPrimaryFrameChange;
  // An empty optional from a set function is the answer itself; it does not make the call fall
  // through to `next_`. The same holds for `speechSide`.
  std::function<std::optional<double>()> feedbackMenuCenterXProvider;
  std::function<std::optional<bool>(const DevelopmentStreamingBubbleLabConfiguration&)> speechSide;

  // A function that should record the click and still let the owner act has to call the owner's
  // observer itself, since only one arm runs.
  void primaryClicked() override { onClick ? onClick() : next_.primaryClicked(); }
  bool deleteWordRequested() override { return onDeleteWord ? onDeleteWord() : next_.deleteWordRequested(); }
  void sendRequested(SubmissionShortcut shortcut) override {
    onSend ? onSend(shortcut) : next_.sendRequested(shortcut);
  }
  void discardRequested() override { onDiscard ? onDiscard() : next_.discardRequested(); }
  void thumbsDownFeedback() override { onThumbsDownFeedback ? onThumbsDownFeedback() : next_.thumbsDownFeedback(); }
  void useLastDictationRequested() override {
    onUseLastDictation ? onUseLastDictation() : next_.useLastDictationRequested();
  }
  void historyBackRequested() override { onHistoryBack ? onHistoryBack() : next_.historyBackRequested(); }
  void historyForwardRequested() override { onHistoryForward ? onHistoryForward() : next_.historyForwardRequested(); }
  bool correctionUndoRequested(uint64_t id) override {
    return onCorrectionUndo ? onCorrectionUndo(id) : next_.correctionUndoRequested(id);
  }
  bool redoRequested(const std::string& id) override { return onRedo ? onRedo(id) : next_.redoRequested(id); }
  void submitFeedbackRequested() override { onSubmitFeedback ? onSubmitFeedback() : next_.submitFeedbackRequested(); }
  void feedbackSubmissionFailed() override {
    onFeedbackSubmissionFailure ? onFeedbackSubmissionFailure() : next_.feedbackSubmissionFailed();
  }
  void completionTimedOut() override { onCompletionTimeout ? onCompletionTimeout() : next_.completionTimedOut(); }
  void visibilityChanged(bool visible) override {
    onVisibilityChanged ? onVisibilityChanged(visible) : next_.visibilityChanged(visible);
  }
  void feedbackModeChanged(bool active) override {
    onFeedbackModeChange ? onFeedbackModeChange(active) : next_.feedbackModeChanged(active);
  }
  void feedbackSubmissionPendingChanged(bool pending) override {
    onFeedbackSubmissionPendingChange ? onFeedbackSubmissionPendingChange(pending)
                                      : next_.feedbackSubmissionPendingChanged(pending);
  }
  void actionHoverPromptChanged(std::optional<BubbleActionHoverPrompt> prompt) override {
    onActionHoverPromptChange ? onActionHoverPromptChange(prompt) : next_.actionHoverPromptChanged(prompt);
  }
  void actionBarResizeBoundaryTranslated(platform::Point by) override {
    onActionBarResizeBoundaryTranslation ? onActionBarResizeBoundaryTranslation(by)
                                         : next_.actionBarResizeBoundaryTranslated(by);
  }
  void dictationPrimaryFrameChanged(std::optional<platform::Rect> frame) override {
    onPrimaryFrameChange ? onPrimaryFrameChange(frame) : next_.dictationPrimaryFrameChanged(frame);
  }
  std::optional<double> feedbackMenuCenterX() override {
    return feedbackMenuCenterXProvider ? feedbackMenuCenterXProvider() : next_.feedbackMenuCenterX();
  }
  std::optional<bool> dictationSpeechSide(const DevelopmentStreamingBubbleLabConfiguration& configuration) override {
    return speechSide ? speechSide(configuration) : next_.dictationSpeechSide(configuration);
  }

 private:
  // Declared before `next_`, since members are built in declaration order and the constructor may
  // bind `next_` to it. It is a plain base object, so its methods are the base class's own
  // defaults.
  BubbleControllerObserver neutral_;
  // A reference cannot be rebound, so which observer gets the unset calls is fixed for this
  // object's life.
  BubbleControllerObserver& next_;
};

}  // namespace rz::test
