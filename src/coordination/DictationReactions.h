#pragma once
// The dictation flow's reactions to the product dictation controller and to
// the control bubble's dictation buttons: state changes, network quality,
// the listening cue and output ducking before capture, correction undo and
// redo offers and the completion time-out. The end of a dictation (final
// text, recovery offers and attempts, failures) and the error sound are
// DictationEnding's.
//
// Threads: main thread only; the controller calls back on the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/DictationController.h"

namespace rz {

struct CorrectionUndoOffer;
struct DictationNetworkQualityState;
struct DraftRedoOffer;
class ListeningCuePreparation;
class ProductDictationAnalytics;
struct PreparedListeningCue;

class DictationReactions {
 public:
  // `analytics` hears when a product dictation starts recording; it must
  // outlive this object.
  DictationReactions(std::shared_ptr<ListeningCuePreparation> listeningCuePreparation,
                     ProductDictationAnalytics& analytics);
  ~DictationReactions();
  DictationReactions(const DictationReactions&) = delete;
  DictationReactions& operator=(const DictationReactions&) = delete;

  void productDictationStateChanged(DictationController::State state);
  void networkQualityChanged(const DictationNetworkQualityState& state);
  // Listening cue and output ducking before capture; answers whether capture
  // may begin.
  void prepareAudioCapture(std::function<void(bool mayBegin)> completion);
  bool presentCorrectionUndoOffer(const CorrectionUndoOffer* offer);
  void undoOfferedCorrection();
  bool presentRedoOffer(const DraftRedoOffer* offer);
  void redoLastDraftChange();
  void handleCompletionTimeout();
  void retryProductRecovery();
  void discardActiveDictation();
  void deleteLastDictatedWord();

  const std::shared_ptr<ListeningCuePreparation>& listeningCuePreparation() const {
    return listeningCuePreparation_;
  }
  const std::shared_ptr<const PreparedListeningCue>& listeningCueSound() const { return listeningCueSound_; }
  bool keepsRecoveryCapsuleVisible() const { return keepsRecoveryCapsuleVisible_; }
  bool userDiscardedRecording() const { return userDiscardedRecording_; }
  // A new attempt began, or its text arrived: a discard no longer stands.
  void forgetDiscard() { userDiscardedRecording_ = false; }

 private:
  const std::shared_ptr<ListeningCuePreparation> listeningCuePreparation_;
  ProductDictationAnalytics& analytics_;
  std::shared_ptr<const PreparedListeningCue> listeningCueSound_;
  bool keepsRecoveryCapsuleVisible_ = false;
  bool userDiscardedRecording_ = false;
};

}  // namespace rz
