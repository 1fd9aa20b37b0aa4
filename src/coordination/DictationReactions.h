#pragma once
// The dictation flow's reactions to the product dictation controller and to
// the control bubble's dictation buttons: state changes, network quality,
// the listening cue and output ducking before capture, recovery offers and
// attempts, correction undo and redo offers, failures, the completion
// time-out, and the error sound.
//
// Threads: main thread only; the controller calls back on the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/DictationController.h"

namespace rz {

struct AutomaticRecoveryAttempt;
struct CorrectionUndoOffer;
struct DictationNetworkQualityState;
struct DraftRedoOffer;
class ListeningCuePreparation;
struct PreparedListeningCue;

class DictationReactions {
 public:
  explicit DictationReactions(std::shared_ptr<ListeningCuePreparation> listeningCuePreparation);
  ~DictationReactions();
  DictationReactions(const DictationReactions&) = delete;
  DictationReactions& operator=(const DictationReactions&) = delete;

  void productDictationStateChanged(DictationController::State state);
  void networkQualityChanged(const DictationNetworkQualityState& state);
  // Listening cue and output ducking before capture; answers whether capture
  // may begin.
  void prepareAudioCapture(std::function<void(bool mayBegin)> completion);
  void presentAutomaticRecoveryAttempt(const AutomaticRecoveryAttempt& attempt);
  bool presentCorrectionUndoOffer(const CorrectionUndoOffer* offer);
  void undoOfferedCorrection();
  bool presentRedoOffer(const DraftRedoOffer* offer);
  void redoLastDraftChange();
  void presentRecoveryAvailable(const std::string& message);
  void handleDictationFailure(const std::string& message);
  void handleCompletionTimeout();
  void retryProductRecovery();
  void discardActiveDictation();
  void deleteLastDictatedWord();
  void playErrorSound(const std::string& reason, const std::optional<std::string>& attemptID = std::nullopt);

  const std::shared_ptr<ListeningCuePreparation>& listeningCuePreparation() const {
    return listeningCuePreparation_;
  }
  const std::shared_ptr<const PreparedListeningCue>& listeningCueSound() const { return listeningCueSound_; }
  bool keepsRecoveryCapsuleVisible() const { return keepsRecoveryCapsuleVisible_; }
  bool userDiscardedRecording() const { return userDiscardedRecording_; }

 private:
  const std::shared_ptr<ListeningCuePreparation> listeningCuePreparation_;
  std::shared_ptr<const PreparedListeningCue> listeningCueSound_;
  bool keepsRecoveryCapsuleVisible_ = false;
  bool userDiscardedRecording_ = false;
};

}  // namespace rz
