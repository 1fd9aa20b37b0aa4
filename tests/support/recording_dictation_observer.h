#pragma once
// A dictation controller's observer whose every method is a function a test
// sets. An unset function passes the call on to `next` (the owner's own
// observer a test stands in front of) or, without one, gives the neutral
// answer. `RecordingDictationObservers` makes one per controller on first
// use and keeps them for as long as it lives (a fixture's lifetime).
//
// Main thread.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dictation/DictationController.h"

namespace rz::test {

class RecordingDictationObserver final : public DictationControllerObserver {
 public:
  explicit RecordingDictationObserver(DictationControllerObserver* next = nullptr)
      : next_(next ? *next : neutral_) {}

  std::function<void(State)> onStateChange;
  std::function<void(const std::string&)> onTranscript;
  std::function<void(const std::string&)> onPartialTranscript;
  std::function<void(const DictationController::AutomaticTurnCompletion&)> onAutomaticTurnCompleted;
  std::function<bool(const CorrectionUndoOffer*)> onCorrectionUndoOffer;
  std::function<bool(const DraftRedoOffer*)> onRedoOffer;
  std::function<void(const SpeechBubbleProcessingEvent&)> onSpeechBubbleProcessingEvent;
  std::function<void(double)> onAudioLevel;
  std::function<void(const std::string&)> onFailure;
  std::function<void(const std::string&)> onRecoveryAvailable;
  std::function<void(const AutomaticRecoveryAttempt&)> onAutomaticRecoveryAttempt;
  std::function<void(AlternateSpeechBatchTranscriptionStage)> onRecoveryStageChange;
  std::function<void(const DictationNetworkQualityState&)> onNetworkQualityChange;
  std::function<void(std::function<void(bool)>)> onPrepareAudioCapture;
  std::function<std::optional<std::string>()> destinationApplicationID;
  // The id of the attempt each final transcript ended, in order.
  std::vector<std::string> finalAttemptIDs;

  void dictationStateChanged(State state) override {
    onStateChange ? onStateChange(state) : next_.dictationStateChanged(state);
  }
  void finalTranscript(const std::string& text, const DictationAttempt& attempt) override {
    finalAttemptIDs.push_back(attempt.id());
    onTranscript ? onTranscript(text) : next_.finalTranscript(text, attempt);
  }
  void partialTranscript(const std::string& text) override {
    onPartialTranscript ? onPartialTranscript(text) : next_.partialTranscript(text);
  }
  void automaticTurnCompleted(const DictationController::AutomaticTurnCompletion& turn) override {
    onAutomaticTurnCompleted ? onAutomaticTurnCompleted(turn) : next_.automaticTurnCompleted(turn);
  }
  bool correctionUndoOffered(const CorrectionUndoOffer* offer) override {
    return onCorrectionUndoOffer ? onCorrectionUndoOffer(offer) : next_.correctionUndoOffered(offer);
  }
  bool redoOffered(const DraftRedoOffer* offer) override {
    return onRedoOffer ? onRedoOffer(offer) : next_.redoOffered(offer);
  }
  void speechBubbleProcessing(const SpeechBubbleProcessingEvent& event) override {
    onSpeechBubbleProcessingEvent ? onSpeechBubbleProcessingEvent(event) : next_.speechBubbleProcessing(event);
  }
  void audioLevel(double level) override { onAudioLevel ? onAudioLevel(level) : next_.audioLevel(level); }
  void dictationFailed(const std::string& message) override {
    onFailure ? onFailure(message) : next_.dictationFailed(message);
  }
  void recoveryAvailable(const std::string& message) override {
    onRecoveryAvailable ? onRecoveryAvailable(message) : next_.recoveryAvailable(message);
  }
  void automaticRecoveryAttempted(const AutomaticRecoveryAttempt& attempt) override {
    onAutomaticRecoveryAttempt ? onAutomaticRecoveryAttempt(attempt) : next_.automaticRecoveryAttempted(attempt);
  }
  void recoveryStageChanged(AlternateSpeechBatchTranscriptionStage stage) override {
    onRecoveryStageChange ? onRecoveryStageChange(stage) : next_.recoveryStageChanged(stage);
  }
  void networkQualityChanged(const DictationNetworkQualityState& state) override {
    onNetworkQualityChange ? onNetworkQualityChange(state) : next_.networkQualityChanged(state);
  }
  void prepareAudioCapture(std::function<void(bool)> mayBegin) override {
    onPrepareAudioCapture ? onPrepareAudioCapture(std::move(mayBegin)) : next_.prepareAudioCapture(std::move(mayBegin));
  }
  std::optional<std::string> destinationApplication() override {
    return destinationApplicationID ? destinationApplicationID() : next_.destinationApplication();
  }

  // Where unset functions pass their calls, for a set one that passes on too.
  DictationControllerObserver& next() const { return next_; }

 private:
  DictationControllerObserver neutral_;
  DictationControllerObserver& next_;
};

// One recording observer per controller, set on it the first time a test
// asks for it; kept until this goes, so it outlives the test's controllers
// only when declared before them.
class RecordingDictationObservers {
 public:
  RecordingDictationObserver& of(DictationController& controller) {
    // Held weakly: a later controller made where a gone one was is new.
    for (auto& [held, observer] : observers_) {
      if (held.lock().get() == &controller) return *observer;
    }
    observers_.emplace_back(controller.weak_from_this(), std::make_unique<RecordingDictationObserver>());
    controller.setObserver(observers_.back().second.get());
    return *observers_.back().second;
  }
  RecordingDictationObserver& of(const std::shared_ptr<DictationController>& controller) { return of(*controller); }

 private:
  std::deque<std::pair<std::weak_ptr<DictationController>, std::unique_ptr<RecordingDictationObserver>>> observers_;
};

}  // namespace rz::test
