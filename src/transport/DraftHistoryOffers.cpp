/*
 * Turns history frames into full texts and keeps the undo and redo offers in step with what the
 * owner displays. Decoding rebuilds the entries a frame carries, resolves its listed ids through a
 * cache kept between frames, then cuts the cache down to that list, so frames must be decoded in
 * the order they arrive. An offer goes to the owner's callback first, and the answer decides
 * whether it is stored. Rebinding empties the cache and the offers.
 */
#include "transport/DraftHistoryOffers.h"

#include <limits>
#include <set>

#include "foundation/RotatingHistoryFiles.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

namespace {

[[noreturn]] void refuseFrame() { throw SpeechStreamSessionError::malformedEvent(); }

}  // namespace

DraftHistoryOffers::DraftHistoryOffers(OfferUndo offerUndo, OfferRedo offerRedo)
    : offerUndo_(std::move(offerUndo)), offerRedo_(std::move(offerRedo)) {}

DictationHistoryCheckpoint DraftHistoryOffers::decode(const ServerDictationSnapshot::History& history,
                                                      const std::string& baseline) {
  // Every local edit takes the next serial; the largest one could never be
  // followed.
  if (history.serial == std::numeric_limits<uint64_t>::max()) refuseFrame();
  if (history.ids.size() > kMaximumEntries || history.entries.size() > kMaximumEntries) {
    refuseFrame();
  }
  const std::set<uint64_t> distinct(history.ids.begin(), history.ids.end());
  if (distinct.size() != history.ids.size()) refuseFrame();

  // Carried entries enter the cache before the ids are resolved, so an id may name an entry of
  // this frame or an earlier one. With 3 and 4 cached, ids 4 and 5 plus a text for 5 succeed and
  // leave 4 and 5 cached; a later frame listing 3 without its text is refused.
  for (const auto& entry : history.entries) {
    auto text = entry.rebuilt(baseline);
    if (!text || entry.protections.size() > kMaximumProtections) refuseFrame();
    remoteHistory_[entry.id] = DictationHistoryEntry{entry.id, std::move(*text), entry.protections, entry.edit_id};
  }

  DictationHistoryCheckpoint result;
  result.serial = history.serial;
  for (const auto id : history.ids) {
    const auto cached = remoteHistory_.find(id);
    if (cached == remoteHistory_.end() || id > history.serial) refuseFrame();
    result.entries.push_back(cached->second);
  }
  // Measured on the rebuilt texts, because a small frame can refer to large cached entries.
  if (encodeDraft(result.entries).size() > kMaximumBytes) {
    throw SpeechStreamSessionError::eventBackpressure();
  }
  // Only what this history lists may be referred to later without its text.
  remoteHistory_.clear();
  for (const auto& entry : result.entries) remoteHistory_.emplace(entry.id, entry);

  // By now the cache is already replaced, so a refusal from here on leaves the new list in it.
  auto current = history.current.rebuilt(baseline);
  if (!current) refuseFrame();
  result.current = std::move(*current);

  if (history.redo) {
    const auto& redo = *history.redo;
    if (redo.size() > kMaximumEntries) refuseFrame();
    std::set<std::string> redoIDs;
    for (const auto& entry : redo) {
      if (!isUUIDText(entry.id) || !redoIDs.insert(entry.id).second ||
          entry.protections.size() > kMaximumProtections) {
        refuseFrame();
      }
    }
    if (encodeDraft(redo).size() > kMaximumBytes) refuseFrame();
    result.redo = redo;
  }
  return result;
}

bool DraftHistoryOffers::showUndo(const std::optional<CorrectionUndoOffer>& offer) const {
  return offerUndo_ && offerUndo_(offer);
}

bool DraftHistoryOffers::showRedo(const std::optional<DraftRedoOffer>& offer) const {
  return offerRedo_ && offerRedo_(offer);
}

void DraftHistoryOffers::offerUndo(CorrectionUndoOffer offer) {
  // The owner is asked before the move, while the previous offer is still stored. A refusal drops
  // that previous offer too.
  if (showUndo(offer)) {
    historyOffer_ = std::move(offer);
  } else {
    historyOffer_.reset();
  }
}

void DraftHistoryOffers::offerRedo(DraftRedoOffer offer) {
  if (showRedo(offer)) {
    redoOffer_ = std::move(offer);
  } else {
    redoOffer_.reset();
  }
}

void DraftHistoryOffers::withdrawUndo() {
  // Cleared before the callback, so an owner that looks at the stored offer during the withdrawal
  // finds none.
  historyOffer_.reset();
  (void)showUndo(std::nullopt);
}

void DraftHistoryOffers::withdrawRedo() {
  redoOffer_.reset();
  (void)showRedo(std::nullopt);
}

void DraftHistoryOffers::forgetOffers() {
  historyOffer_.reset();
  redoOffer_.reset();
}

void DraftHistoryOffers::rebind() {
  lastHistoryAvailable_ = false;
  historyEnabled_ = false;
  forgetOffers();
  remoteHistory_.clear();
  (void)showUndo(std::nullopt);
  (void)showRedo(std::nullopt);
}

}  // namespace rz
