#include "coordination/DictationReactions.h"

#include "dictation/ListeningCuePreparation.h"

namespace rz {

DictationReactions::DictationReactions(std::shared_ptr<ListeningCuePreparation> listeningCuePreparation)
    : listeningCuePreparation_(std::move(listeningCuePreparation)) {}

DictationReactions::~DictationReactions() = default;

// The reactions arrive with the dictation flow; until then no gesture starts
// a dictation, so every reaction is a no-op.
void DictationReactions::productDictationStateChanged(DictationController::State) {}
void DictationReactions::networkQualityChanged(const DictationNetworkQualityState&) {}
// Nothing to cue or duck yet: capture may begin at once.
void DictationReactions::prepareAudioCapture(std::function<void(bool)> completion) {
  if (completion) completion(true);
}
bool DictationReactions::presentCorrectionUndoOffer(const CorrectionUndoOffer*) { return false; }
void DictationReactions::undoOfferedCorrection() {}
bool DictationReactions::presentRedoOffer(const DraftRedoOffer*) { return false; }
void DictationReactions::redoLastDraftChange() {}
void DictationReactions::handleCompletionTimeout() {}
void DictationReactions::retryProductRecovery() {}
void DictationReactions::discardActiveDictation() {}
void DictationReactions::deleteLastDictatedWord() {}

}  // namespace rz
