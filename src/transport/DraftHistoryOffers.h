#pragma once
// The undo and redo side of a server-owned draft: the service's history
// entries rebuilt into full texts (and the cache later frames refer to by
// id), whether the service has the history enabled for this binding, the
// redo entries the binding began with, and the undo and redo offers shown
// through the owner. The draft's mirror decides when an offer may be made;
// this keeps what was offered and shows or withdraws it.
//
// Threading: main thread only, as the mirror that owns it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "speechstream/DraftWireTypes.h"
#include "transcript/CorrectionUndo.h"

namespace rz {

class DraftHistoryOffers {
 public:
  // Given an offer, shows it and answers whether it is shown; given none,
  // withdraws what is shown. Either may be null: nothing is then shown.
  using OfferUndo = std::function<bool(const std::optional<CorrectionUndoOffer>&)>;
  using OfferRedo = std::function<bool(const std::optional<DraftRedoOffer>&)>;

  static constexpr std::size_t kMaximumEntries = 64;  // kept equal to the draft history limit
  static constexpr std::size_t kMaximumBytes = 65'536;
  static constexpr std::size_t kMaximumProtections = 256;

  DraftHistoryOffers(OfferUndo offerUndo, OfferRedo offerRedo);

  // The history's full texts rebuilt against `baseline`, with the entry
  // cache updated to what it lists. Throws SpeechStreamSessionError
  // (malformedEvent, eventBackpressure), DraftDecodingError or
  // DraftEncodingError; a refused history may leave new entries cached.
  DictationHistoryCheckpoint decode(const ServerDictationSnapshot::History& history, const std::string& baseline);

  // Passes `offer` (or a withdrawal) to the owner without keeping it;
  // false when the owner has no undo or redo to show.
  bool showUndo(const std::optional<CorrectionUndoOffer>& offer) const;
  bool showRedo(const std::optional<DraftRedoOffer>& offer) const;
  // Shows the history's undo or redo; kept only when the owner shows it.
  void offerUndo(CorrectionUndoOffer offer);
  void offerRedo(DraftRedoOffer offer);
  void withdrawUndo();
  void withdrawRedo();
  // Forgets the offers without telling the owner.
  void forgetOffers();

  // A new binding: nothing offered or cached, the history not yet enabled,
  // and the owner told to withdraw both offers.
  void rebind();
  void setLastAvailable(bool available) { lastHistoryAvailable_ = available; }
  void enable() { historyEnabled_ = true; }
  void setBindingRedo(std::vector<DictationRedoEntry> redo) { bindingRedo_ = std::move(redo); }

  const std::optional<CorrectionUndoOffer>& historyOffer() const { return historyOffer_; }
  const std::optional<DraftRedoOffer>& redoOffer() const { return redoOffer_; }
  bool lastHistoryAvailable() const { return lastHistoryAvailable_; }
  bool historyEnabled() const { return historyEnabled_; }
  const std::vector<DictationRedoEntry>& bindingRedo() const { return bindingRedo_; }

 private:
  const OfferUndo offerUndo_;
  const OfferRedo offerRedo_;
  std::map<uint64_t, DictationHistoryEntry> remoteHistory_;
  std::optional<CorrectionUndoOffer> historyOffer_;
  std::optional<DraftRedoOffer> redoOffer_;
  bool lastHistoryAvailable_ = false;
  bool historyEnabled_ = false;
  std::vector<DictationRedoEntry> bindingRedo_;
};

}  // namespace rz
