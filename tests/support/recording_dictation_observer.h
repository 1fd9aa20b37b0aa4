#pragma once
// A dictation controller's observer whose every method is a function a test
// sets; an unset function gives the neutral answer. For the tests of the
// controller itself; a test of an owner reads what the owner made of the
// calls instead. `RecordingDictationObservers` makes one per controller on
// first use and keeps them for as long as it lives (a fixture's lifetime).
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
  using Neutral = DictationControllerObserver;

 public:
  std::function<void(State)> onStateChange;
  // The state with the attempt it carries; when set, it is called instead
  // of `onStateChange`.
  std::function<void(State, const DictationAttempt*)> onStateReport;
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
  // The id of the attempt each final transcript, failure and recovery offer
  // ended, and each state report belonged to (empty: none), in order.
  std::vector<std::string> finalAttemptIDs;
  std::vector<std::string> failureAttemptIDs;
  std::vector<std::string> recoveryAttemptIDs;
  std::vector<std::string> stateAttemptIDs;

  void dictationStateChanged(State state, const DictationAttempt* attempt) override {
    stateAttemptIDs.push_back(attempt ? attempt->id() : std::string());
    if (onStateReport) {
      onStateReport(state, attempt);
      return;
    }
    onStateChange ? onStateChange(state) : Neutral::dictationStateChanged(state, attempt);
  }
  void finalTranscript(const std::string& text, const DictationAttempt& attempt) override {
    finalAttemptIDs.push_back(attempt.id());
    onTranscript ? onTranscript(text) : Neutral::finalTranscript(text, attempt);
  }
  void partialTranscript(const std::string& text) override {
    onPartialTranscript ? onPartialTranscript(text) : Neutral::partialTranscript(text);
  }
  void automaticTurnCompleted(const DictationController::AutomaticTurnCompletion& turn) override {
    onAutomaticTurnCompleted ? onAutomaticTurnCompleted(turn) : Neutral::automaticTurnCompleted(turn);
  }
  bool correctionUndoOffered(const CorrectionUndoOffer* offer) override {
    return onCorrectionUndoOffer ? onCorrectionUndoOffer(offer) : Neutral::correctionUndoOffered(offer);
  }
  bool redoOffered(const DraftRedoOffer* offer) override {
    return onRedoOffer ? onRedoOffer(offer) : Neutral::redoOffered(offer);
  }
  void speechBubbleProcessing(const SpeechBubbleProcessingEvent& event) override {
    onSpeechBubbleProcessingEvent ? onSpeechBubbleProcessingEvent(event) : Neutral::speechBubbleProcessing(event);
  }
  void audioLevel(double level) override { onAudioLevel ? onAudioLevel(level) : Neutral::audioLevel(level); }
  void dictationFailed(const std::string& message, const DictationAttempt& attempt) override {
    failureAttemptIDs.push_back(attempt.id());
    onFailure ? onFailure(message) : Neutral::dictationFailed(message, attempt);
  }
  void recoveryAvailable(const std::string& message, const DictationAttempt& attempt) override {
    recoveryAttemptIDs.push_back(attempt.id());
    onRecoveryAvailable ? onRecoveryAvailable(message) : Neutral::recoveryAvailable(message, attempt);
  }
  void automaticRecoveryAttempted(const AutomaticRecoveryAttempt& attempt) override {
    onAutomaticRecoveryAttempt ? onAutomaticRecoveryAttempt(attempt) : Neutral::automaticRecoveryAttempted(attempt);
  }
  void recoveryStageChanged(AlternateSpeechBatchTranscriptionStage stage) override {
    onRecoveryStageChange ? onRecoveryStageChange(stage) : Neutral::recoveryStageChanged(stage);
  }
  void networkQualityChanged(const DictationNetworkQualityState& state) override {
    onNetworkQualityChange ? onNetworkQualityChange(state) : Neutral::networkQualityChanged(state);
  }
  void prepareAudioCapture(std::function<void(bool)> mayBegin) override {
    onPrepareAudioCapture ? onPrepareAudioCapture(std::move(mayBegin))
                          : Neutral::prepareAudioCapture(std::move(mayBegin));
  }
  std::optional<std::string> destinationApplication() override {
    return destinationApplicationID ? destinationApplicationID() : Neutral::destinationApplication();
  }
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
