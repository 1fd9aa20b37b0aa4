// The user's undo, redo and last-word deletion. Each edit is applied to the
// local draft at once (the state before it goes into the draft history), the
// new text is shown, and the edit joins the outbox, from which the service
// confirms the edits one at a time.
//
// Every refusal returns false before anything changes. The one counter an
// edit advances that the service can drive is the history serial: a serial
// at its maximum (a service value, or a restored checkpoint carrying one)
// refuses the edit rather than wrapping history ids back to 0.

#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"
#include "platform/random.h"
#include "recordinglog/LocalRecordingLog.h"
#include "transcript/HybridTranscriptComposer.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

namespace {

constexpr uint64_t kLastSerial = std::numeric_limits<uint64_t>::max();

// Whether a protection lies wholly within the first `words` words.
bool endsWithin(const ProtectedCorrection& protection, std::size_t words) {
  // startWord comes from the service unchecked; widen so no value wraps.
  const __int128 end = static_cast<__int128>(protection.startWord) + static_cast<__int128>(protection.words.size());
  return end <= static_cast<__int128>(words);
}

}  // namespace

// --- Undo ----------------------------------------------------------------------

bool ServerDictationMirror::undoCorrection(uint64_t id, double /*now*/) {
  RZ_ASSERT_MAIN_THREAD();
  const bool historyPath = history_.historyOffer().has_value() && checkpoint_.has_value() &&
                           checkpoint_->history.has_value() && !checkpoint_->history->entries.empty();
  if (historyPath) {
    if (!recording_ || cancelled_) return false;
    if (rawAccumulator_.hasUnresolvedTurns()) return false;
    const DictationHistoryCheckpoint& history = *checkpoint_->history;
    if (outbox_.size() >= kMaximumOutbox) return false;
    if (history_.historyOffer()->correction.id != id || history.entries.back().id != id) return false;
    if (history.serial == kLastSerial) return false;

    const DictationHistoryEntry undone = history.entries.back();
    const std::vector<ProtectedCorrection> protectionsBefore = acceptedProtections();

    // With nothing in flight, the draft the service holds is the one to fall
    // back to should this edit be refused.
    if (outbox_.empty()) confirmed_ = checkpoint_;
    ++command_;
    const std::string editID = platform::makeUUID();

    std::vector<DictationRedoEntry> redo = history.redo.value_or(std::vector<DictationRedoEntry>{});
    std::optional<DictationRedoEntry> savedRedo;
    DictationRedoEntry current{editID, presentation_, protectionsBefore};
    if (redoSupported_ && DraftText::redoFits({current})) {
      redo.push_back(current);
      DraftText::trimRedo(redo);
      savedRedo = std::move(current);
    } else {
      redo.clear();
    }

    ServerDictationCheckpoint next;
    next.accepted.raw = checkpoint_->visible_raw;
    next.accepted.text = undone.text;
    next.accepted.protections = undone.protections;
    next.visible_raw = checkpoint_->visible_raw;
    next.history = DictationHistoryCheckpoint{
        history.serial + 1, undone.text,
        std::vector<DictationHistoryEntry>(history.entries.begin(), history.entries.end() - 1), std::move(redo)};

    PendingUndo edit;
    edit.id = editID;
    edit.entry = undone.id;
    edit.raw = checkpoint_->visible_raw;
    edit.result = next;
    edit.entryEditID = undone.edit_id;
    edit.savedRedo = std::move(savedRedo);
    commitEdit(std::move(edit), std::move(next));
    return true;
  }

  // A service offer without history.
  if (!recording_ || cancelled_ || command_ != appliedCommand_ || !epoch_.has_value()) return false;
  if (!undo_.has_value() || undo_->first.correction.id != id || !checkpoint_.has_value()) return false;
  const ServerDictationOffer& offer = undo_->second;
  std::string restored;
  if (!offer.corrected.empty()) {
    auto prefixRestored = undo_->first.correction.restoringPrefix(presentation_);
    if (!prefixRestored) return false;
    restored = std::move(*prefixRestored);
  } else {
    const auto acceptedTail = DraftText::coveredTail(checkpoint_->accepted.raw, offer.raw);
    const auto visibleTail = DraftText::coveredTail(checkpoint_->visible_raw, offer.raw);
    if (!acceptedTail || !visibleTail) return false;
    restored = HybridTranscriptComposer::joined(offer.before, *visibleTail);
  }

  ++command_;
  ++revision_;
  ServerDictationCheckpoint next = *checkpoint_;
  next.accepted = ServerDictationAccepted{offer.raw, offer.before, offer.protections};
  presentation_ = DraftText::compose(next).value_or(restored);
  checkpoint_ = next;
  if (onCheckpoint) onCheckpoint(next);

  undo_.reset();
  (void)history_.showUndo(std::nullopt);

  const std::string revision = revisionText("undo:");
  emit("undo", {{"text", presentation_}, {"correction", std::to_string(id)}, {"presentation_revision", revision}});
  publishUserEdit("user_undo", revision);
  enqueue(nlohmann::json{{"type", "draft.undo"}, {"epoch", *epoch_}, {"command", command_}, {"offer", id}});
  Diagnostics::shared().recordWithRemoteReceipt("[ServerDictation] phase=undo_local command=" +
                                                std::to_string(command_) + " awaitingServer=true");
  return true;
}

// --- Redo ----------------------------------------------------------------------

bool ServerDictationMirror::redoLastChange(const std::string& id) {
  RZ_ASSERT_MAIN_THREAD();
  if (!recording_ || cancelled_ || !redoSupported_) return false;
  if (recoveryPending_ || rawAccumulator_.hasUnresolvedTurns()) return false;
  if (outbox_.size() >= kMaximumOutbox) return false;
  if (!history_.redoOffer().has_value() || history_.redoOffer()->id != id) return false;
  if (!checkpoint_.has_value() || !checkpoint_->history.has_value()) return false;
  const DictationHistoryCheckpoint& history = *checkpoint_->history;
  if (!history.redo.has_value() || history.redo->empty() || history.redo->back().id != id) return false;
  if (history.serial == kLastSerial) return false;

  // The state before the redo must fit as a redo entry of its own. Checked
  // before `confirmed` moves, so a refusal leaves everything as it was.
  const std::string editID = platform::makeUUID();
  const std::vector<ProtectedCorrection> protectionsBefore = acceptedProtections();
  DictationRedoEntry before{editID, presentation_, protectionsBefore};
  if (!DraftText::redoFits({before})) return false;

  // The service's draft to fall back to, taken before the first edit in flight.
  if (outbox_.empty()) confirmed_ = checkpoint_;

  std::vector<DictationRedoEntry> redo = *history.redo;
  const DictationRedoEntry target = redo.back();
  redo.pop_back();
  std::vector<DictationHistoryEntry> entries = history.entries;
  entries.push_back(DictationHistoryEntry{history.serial + 1, presentation_, protectionsBefore, editID});
  DraftText::trimHistoryEntries(entries);

  ServerDictationCheckpoint next;
  next.accepted.raw = checkpoint_->visible_raw;
  next.accepted.text = target.text;
  next.accepted.protections = target.protections;
  next.visible_raw = checkpoint_->visible_raw;
  next.history = DictationHistoryCheckpoint{history.serial + 1, target.text, std::move(entries), std::move(redo)};

  PendingUndo edit;
  edit.id = editID;
  edit.raw = checkpoint_->visible_raw;
  edit.result = next;
  edit.redoEntryID = target.id;
  edit.redoBefore = std::move(before);
  ++command_;  // nothing observes the counter between making the draft current and this
  commitEdit(std::move(edit), std::move(next));
  return true;
}

// --- Word deletion -------------------------------------------------------------

bool ServerDictationMirror::canDeleteLastWord() const {
  if (!recording_ || cancelled_) return false;
  if (recoveryPending_ || rawAccumulator_.hasUnresolvedTurns()) return false;
  if (wordEditsSupported_ != true) return false;
  if (outbox_.size() >= kMaximumOutbox) return false;
  if (!checkpoint_.has_value()) return false;
  if (checkpoint_->history.has_value() && checkpoint_->history->serial == kLastSerial) return false;
  if (!wordDeletionBeforeStateFitsHistory()) return false;
  return DraftWordDeletion::applying(presentation_) != presentation_;
}

bool ServerDictationMirror::deleteLastWord() {
  RZ_ASSERT_MAIN_THREAD();
  if (!canDeleteLastWord()) return false;
  const std::string nextText = DraftWordDeletion::applying(presentation_);
  const std::vector<ProtectedCorrection> protectionsBefore = acceptedProtections();

  // The service's draft to fall back to, taken before the first edit in flight.
  if (outbox_.empty()) confirmed_ = checkpoint_;
  const std::string editID = platform::makeUUID();

  const std::optional<DictationHistoryCheckpoint>& history = checkpoint_->history;
  const uint64_t serial = history ? history->serial + 1 : 1;
  std::vector<DictationHistoryEntry> entries = history ? history->entries : std::vector<DictationHistoryEntry>{};
  entries.push_back(DictationHistoryEntry{serial, presentation_, protectionsBefore, editID});
  DraftText::trimHistoryEntries(entries);

  // A protection reaching into the deleted word no longer describes the text.
  const std::size_t wordsLeft = HybridTranscriptComposer::lexicalWords(nextText).size();
  std::vector<ProtectedCorrection> kept;
  for (const auto& protection : protectionsBefore) {
    if (endsWithin(protection, wordsLeft)) kept.push_back(protection);
  }

  ServerDictationCheckpoint next;
  next.accepted = ServerDictationAccepted{checkpoint_->visible_raw, nextText, std::move(kept)};
  next.visible_raw = checkpoint_->visible_raw;
  // A deletion ends any redo.
  next.history = DictationHistoryCheckpoint{serial, nextText, std::move(entries), std::vector<DictationRedoEntry>{}};

  PendingUndo edit;
  edit.id = editID;
  edit.raw = checkpoint_->visible_raw;
  edit.result = next;
  edit.deleteBefore = presentation_;
  edit.deleteProtections = protectionsBefore;
  ++command_;  // as for redo: nothing observes it before the draft is current
  commitEdit(std::move(edit), std::move(next));
  return true;
}

// --- Shared steps --------------------------------------------------------------

// Makes `next` the current draft, queues `edit` and announces it. The three
// edits announce in slightly different orders (the trace and the review's
// persistence depend on them), so the kind picks its order here; `confirmed`
// and the command counter were already moved by the caller.
void ServerDictationMirror::commitEdit(PendingUndo edit, ServerDictationCheckpoint next) {
  const bool isRedo = edit.isRedo();
  const bool isWordDeletion = edit.isWordDeletion();
  const bool isUndo = !isRedo && !isWordDeletion;
  const std::string editID = edit.id;

  // The edited draft is shown at once, before the service has seen it.
  const std::optional<DictationHistoryCheckpoint> newHistory = next.history;
  presentation_ = next.accepted.text;
  checkpoint_ = std::move(next);
  ++revision_;
  restoredDraftIsAuthoritative_ = true;

  const char* prefix = isUndo ? "undo:" : isRedo ? "redo:" : "word_delete:";
  const std::string revision = revisionText(prefix);
  if (isUndo) {
    emit("undo", {{"text", presentation_},
                  {"correction", std::to_string(edit.entry)},
                  {"presentation_revision", revision}});
  }
  const std::string correction = isRedo ? *edit.redoEntryID : std::string();

  // Queued before the edit is announced, so whoever hears of it already
  // finds it pending.
  outbox_.push_back(std::move(edit));

  if (isUndo) {
    emit("undo_sync", {{"phase", "queued"}, {"command", editID}});
    if (onCheckpoint) onCheckpoint(*checkpoint_);
    publishUserEdit("user_undo", revision);
  } else if (isRedo) {
    if (onCheckpoint) onCheckpoint(*checkpoint_);
    emit("redo", {{"text", presentation_}, {"correction", correction}, {"presentation_revision", revision}});
    emit("redo_sync", {{"phase", "queued"}, {"command", editID}});
    publishUserEdit("user_redo", revision);
  } else {
    if (onCheckpoint) onCheckpoint(*checkpoint_);
    emit("word_delete", {{"text", presentation_}, {"command", editID}});
    publishUserEdit("user_word_delete", revision);
  }

  // Only the edit at the front is in flight; the others follow its
  // acknowledgement. A copy, since sending may resynchronise the binding.
  if (outbox_.size() == 1) {
    const PendingUndo first = outbox_.front();
    sendUndo(first, command_);
  }
  // The undo and redo offers follow the new history.
  advertiseHistory(newHistory, true);

  const std::size_t depth = newHistory ? newHistory->entries.size() : 0;
  if (isUndo) {
    Diagnostics::shared().recordWithRemoteReceipt("[DraftHistory] phase=undo_requested command=" +
                                                  std::to_string(command_) + " depth=" + std::to_string(depth));
  } else if (isRedo) {
    const std::size_t redoDepth = newHistory && newHistory->redo ? newHistory->redo->size() : 0;
    Diagnostics::shared().recordWithRemoteReceipt("[DraftHistory] phase=redo_requested command=" +
                                                  std::to_string(command_) + " depth=" + std::to_string(depth) +
                                                  " redoDepth=" + std::to_string(redoDepth));
  } else {
    Diagnostics::shared().recordWithRemoteReceipt(
        "[DraftWordDelete] phase=local command=" + std::to_string(command_) +
        " words=" + std::to_string(HybridTranscriptComposer::displayTokens(presentation_).size()));
  }
}

std::vector<ProtectedCorrection> ServerDictationMirror::acceptedProtections() const {
  return checkpoint_ ? checkpoint_->accepted.protections : std::vector<ProtectedCorrection>{};
}

std::string ServerDictationMirror::revisionText(const char* prefix) const {
  return std::string(prefix) + std::to_string(generation_) + ":" + std::to_string(command_);
}

void ServerDictationMirror::publishUserEdit(const std::string& reason, const std::string& revision) {
  LocalRecordingTrace::PresentationOriginScope origin(
      LocalRecordingTrace::PresentationOrigin{LocalRecordingSource::user, reason, revision});
  if (onUserPublish) {
    onUserPublish(presentation_);
  } else if (publish_) {
    publish_(presentation_);
  }
}

}  // namespace rz
