// The user's undo, redo and last-word deletion. Each edit is worked out on
// the draft value (the state before it goes into the draft history), the new
// text is shown at once, and the edit joins the outbox, from which the
// service confirms the edits one at a time.
//
// Every refusal returns false before anything changes.

#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"
#include "platform/random.h"
#include "recordinglog/LocalRecordingLog.h"
#include "transcript/HybridTranscriptComposer.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

// --- Undo ----------------------------------------------------------------------

bool ServerDictationMirror::undoCorrection(uint64_t id, double /*now*/) {
  RZ_ASSERT_MAIN_THREAD();
  const bool historyPath = history_.historyOffer().has_value() && draft_.checkpoint.has_value() &&
                           draft_.checkpoint->history.has_value() && !draft_.checkpoint->history->entries.empty();
  if (!historyPath) return undoOffered(id);
  if (!draft_.recording || draft_.cancelled) return false;
  if (draft_.rawAccumulator.hasUnresolvedTurns() || outbox_.full()) return false;
  if (history_.historyOffer()->correction.id != id) return false;
  auto undo = draft_.undoing(id, platform::makeUUID(), wire_->capabilities().redo);
  if (!undo) return false;

  // With nothing in flight, the draft the service holds is the one to fall
  // back to should this edit be refused.
  if (outbox_.empty()) draft_.confirmed = draft_.checkpoint;
  outbox_.advanceCommand();
  commitEdit(std::move(undo->edit), std::move(undo->next));
  return true;
}

// The service's offer of a correction, without a history.
bool ServerDictationMirror::undoOffered(uint64_t id) {
  if (!draft_.recording || draft_.cancelled || !outbox_.settled() || !wire_->epoch().has_value()) return false;
  if (!draft_.legacyUndo.has_value() || draft_.legacyUndo->first.correction.id != id) return false;
  auto undone = draft_.undoingOffer();
  if (!undone) return false;

  outbox_.advanceCommand();
  ++draft_.revision;
  draft_.presentation = std::move(undone->second);
  draft_.checkpoint = undone->first;
  tellCheckpoint(undone->first);

  draft_.legacyUndo.reset();
  (void)history_.showUndo(std::nullopt);

  const std::string revision = revisionText("undo:");
  emit("undo",
       {{"text", draft_.presentation}, {"correction", std::to_string(id)}, {"presentation_revision", revision}});
  publishUserEdit("user_undo", revision);
  wire_->send(nlohmann::json{
      {"type", "draft.undo"}, {"epoch", *wire_->epoch()}, {"command", outbox_.command()}, {"offer", id}});
  Diagnostics::shared().recordWithRemoteReceipt("[ServerDictation] phase=undo_local command=" +
                                                std::to_string(outbox_.command()) + " awaitingServer=true");
  return true;
}

// --- Redo ----------------------------------------------------------------------

bool ServerDictationMirror::redoLastChange(const std::string& id) {
  RZ_ASSERT_MAIN_THREAD();
  if (!draft_.recording || draft_.cancelled || !wire_->capabilities().redo) return false;
  if (draft_.recoveryPending || draft_.rawAccumulator.hasUnresolvedTurns() || outbox_.full()) return false;
  if (!history_.redoOffer().has_value() || history_.redoOffer()->id != id) return false;
  // Worked out before `confirmed` moves, so a refusal leaves everything as it
  // was.
  auto redo = draft_.redoing(id, platform::makeUUID());
  if (!redo) return false;

  // The service's draft to fall back to, taken before the first edit in flight.
  if (outbox_.empty()) draft_.confirmed = draft_.checkpoint;
  outbox_.advanceCommand();
  commitEdit(std::move(redo->edit), std::move(redo->next));
  return true;
}

// --- Word deletion -------------------------------------------------------------

bool ServerDictationMirror::canDeleteLastWord() const {
  if (!draft_.recording || draft_.cancelled) return false;
  if (draft_.recoveryPending || draft_.rawAccumulator.hasUnresolvedTurns()) return false;
  if (wire_->capabilities().wordEdits != true || outbox_.full()) return false;
  if (!draft_.checkpoint.has_value()) return false;
  // A serial at its maximum refuses the edit rather than wrapping history
  // ids back to 0.
  if (draft_.checkpoint->history.has_value() &&
      draft_.checkpoint->history->serial == std::numeric_limits<uint64_t>::max())
    return false;
  if (!draft_.wordDeletionBeforeStateFitsHistory()) return false;
  return DraftWordDeletion::applying(draft_.presentation) != draft_.presentation;
}

bool ServerDictationMirror::deleteLastWord() {
  RZ_ASSERT_MAIN_THREAD();
  if (!canDeleteLastWord()) return false;
  auto deletion = draft_.deletingLastWord(platform::makeUUID());
  if (!deletion) return false;

  // The service's draft to fall back to, taken before the first edit in flight.
  if (outbox_.empty()) draft_.confirmed = draft_.checkpoint;
  outbox_.advanceCommand();
  commitEdit(std::move(deletion->edit), std::move(deletion->next));
  return true;
}

// --- Shared steps --------------------------------------------------------------

// Makes `next` the current draft, queues `edit` and announces it. The three
// edits announce in slightly different orders (the trace and the review's
// persistence depend on them), so the kind picks its order here; `confirmed`
// and the command number were already moved by the caller.
void ServerDictationMirror::commitEdit(PendingUndo edit, ServerDictationCheckpoint next) {
  const bool isRedo = edit.isRedo();
  const bool isWordDeletion = edit.isWordDeletion();
  const bool isUndo = !isRedo && !isWordDeletion;
  const std::string editID = edit.id;

  // The edited draft is shown at once, before the service has seen it.
  const std::optional<DictationHistoryCheckpoint> newHistory = next.history;
  draft_.show(std::move(next));

  const char* prefix = isUndo ? "undo:" : isRedo ? "redo:" : "word_delete:";
  const std::string revision = revisionText(prefix);
  if (isUndo) {
    emit("undo", {{"text", draft_.presentation},
                  {"correction", std::to_string(edit.entry)},
                  {"presentation_revision", revision}});
  }
  const std::string correction = isRedo ? *edit.redoEntryID : std::string();

  // Queued before the edit is announced, so whoever hears of it already
  // finds it pending.
  outbox_.hold(std::move(edit));

  if (isUndo) {
    emit("undo_sync", {{"phase", "queued"}, {"command", editID}});
    tellCheckpoint(*draft_.checkpoint);
    publishUserEdit("user_undo", revision);
  } else if (isRedo) {
    tellCheckpoint(*draft_.checkpoint);
    emit("redo", {{"text", draft_.presentation}, {"correction", correction}, {"presentation_revision", revision}});
    emit("redo_sync", {{"phase", "queued"}, {"command", editID}});
    publishUserEdit("user_redo", revision);
  } else {
    tellCheckpoint(*draft_.checkpoint);
    emit("word_delete", {{"text", draft_.presentation}, {"command", editID}});
    publishUserEdit("user_word_delete", revision);
  }

  // Only the edit at the front is in flight; the others follow its
  // acknowledgement. A copy, since sending may resynchronise the binding.
  if (outbox_.size() == 1) {
    const PendingUndo first = outbox_.front();
    sendEdit(first, outbox_.command());
  }
  // The undo and redo offers follow the new history.
  advertiseHistory(newHistory, true);

  const std::size_t depth = newHistory ? newHistory->entries.size() : 0;
  if (isUndo) {
    Diagnostics::shared().recordWithRemoteReceipt("[DraftHistory] phase=undo_requested command=" +
                                                  std::to_string(outbox_.command()) +
                                                  " depth=" + std::to_string(depth));
  } else if (isRedo) {
    const std::size_t redoDepth = newHistory && newHistory->redo ? newHistory->redo->size() : 0;
    Diagnostics::shared().recordWithRemoteReceipt("[DraftHistory] phase=redo_requested command=" +
                                                  std::to_string(outbox_.command()) +
                                                  " depth=" + std::to_string(depth) +
                                                  " redoDepth=" + std::to_string(redoDepth));
  } else {
    Diagnostics::shared().recordWithRemoteReceipt(
        "[DraftWordDelete] phase=local command=" + std::to_string(outbox_.command()) +
        " words=" + std::to_string(HybridTranscriptComposer::displayTokens(draft_.presentation).size()));
  }
}

std::string ServerDictationMirror::revisionText(const char* prefix) const {
  return std::string(prefix) + std::to_string(wire_->generation()) + ":" + std::to_string(outbox_.command());
}

void ServerDictationMirror::publishUserEdit(const std::string& reason, const std::string& revision) {
  LocalRecordingTrace::PresentationOriginScope origin(
      LocalRecordingTrace::PresentationOrigin{LocalRecordingSource::user, reason, revision});
  if (auto told = host()) told->mirrorUserEdit(draft_.presentation);
}

}  // namespace rz
