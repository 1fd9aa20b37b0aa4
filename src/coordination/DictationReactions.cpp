#include "coordination/DictationReactions.h"

#include "dictation/ListeningCuePreparation.h"
#include "services/ProductUsageAnalytics.h"

namespace rz {

DictationReactions::DictationReactions(std::shared_ptr<ListeningCuePreparation> listeningCuePreparation,
                                       ProductDictationAnalytics& analytics)
    : listeningCuePreparation_(std::move(listeningCuePreparation)), analytics_(analytics) {}

DictationReactions::~DictationReactions() = default;

void DictationReactions::productDictationStateChanged(DictationController::State state) {
  // The analytics timing opens once; a repeated recording state keeps the first start.
  if (state == DictationController::State::recording) analytics_.startDictation(ProductDictationAnalytics::now());
}

// The other reactions arrive with the dictation flow; until then each is a
// no-op.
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
