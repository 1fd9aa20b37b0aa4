#pragma once
// The draft of a server-owned dictation as the service and the user agree on
// it: the accepted words, the raw words recognised beyond them, the text
// shown for them, the review state and where the dictation stands (recording,
// finished, delivered, cancelled). Plain data with the pure steps that move
// it: a service snapshot taken, raw words followed, a kept draft restored, a
// local edit worked out and shown. Nothing here sends, publishes or waits;
// the mirror that owns the value does that around these steps.
//
// A local edit is worked out here as a `DraftEdit` (the edit for the outbox
// and the checkpoint it produces) without changing the value, so a refused
// edit leaves everything as it was; `show` then makes it current.
//
// Threading: none of its own; the owning mirror keeps it on the main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "speechstream/DraftWireTypes.h"
#include "speechstream/TranscriptAccumulator.h"
#include "transcript/CorrectionUndo.h"
#include "transcript/ProtectedCorrection.h"

namespace rz {

// One local edit sent, or waiting to be sent, to the service.
struct PendingUndo {
  std::string id;  // edit id (lower-case UUID), matched by the acknowledgement
  uint64_t entry = 0;  // undo: the history entry undone; 0 otherwise
  std::string raw;  // the raw transcript the edit was made against
  ServerDictationCheckpoint result;  // the checkpoint the edit produces
  std::optional<std::string> deleteBefore;  // word deletion: presentation before
  std::optional<std::vector<ProtectedCorrection>> deleteProtections;  // word deletion
  std::optional<std::string> entryEditID;  // undo: the undone entry's edit id
  std::optional<DictationRedoEntry> savedRedo;  // undo: the redo entry it pushed
  std::optional<std::string> redoEntryID;  // redo: the redo entry re-applied
  std::optional<DictationRedoEntry> redoBefore;  // redo: the state before it

  bool isRedo() const { return redoEntryID.has_value() && redoBefore.has_value(); }
  bool isWordDeletion() const { return !isRedo() && deleteBefore.has_value(); }
};

// A local edit worked out against the draft: what goes to the outbox and
// the checkpoint it makes current.
struct DraftEdit {
  PendingUndo edit;
  ServerDictationCheckpoint next;
};

struct DraftValue {
  // --- The text ---------------------------------------------------------------
  std::string presentation;  // what the user sees
  uint64_t revision = 0;  // counts every change of `presentation` and every cancel
  std::optional<ServerDictationCheckpoint> checkpoint;  // the current draft
  // The service's draft to fall back to while local edits are in flight.
  std::optional<ServerDictationCheckpoint> confirmed;
  // The words the service last accepted, as the review evidence names them.
  std::optional<ServerDictationAccepted> serviceAccepted;
  // The raw words of the bound connection's provider events.
  SpeechStreamTranscriptAccumulator rawAccumulator{SpeechStreamMode::endpointing};
  // A correction the service offered for undo, without a history, beside the
  // offer shown for it; and the id of the last such offer seen.
  std::optional<std::pair<CorrectionUndoOffer, ServerDictationOffer>> legacyUndo;
  std::optional<uint64_t> lastOfferID;

  // --- Where the dictation stands ------------------------------------------------
  bool recoveryPending = false;  // the service is still taking over a handed-back draft
  bool pending = false;  // a review is in flight
  // A restored or locally edited draft that the service must not replace
  // with nothing.
  bool restoredDraftIsAuthoritative = false;
  bool recording = true;
  bool cancelled = false;
  bool delivered = false;
  bool explicitFinishCommitted = false;
  bool terminal = false;  // the service completed the draft

  // --- Reading ------------------------------------------------------------------
  bool hasAccepted() const;
  std::vector<ProtectedCorrection> acceptedProtections() const;
  // Whether the text before a word deletion fits the history as an entry.
  bool wordDeletionBeforeStateFitsHistory() const;
  // The text an explicit finish may deliver; `openingText` stands in when
  // nothing was recognised and no local edit was made.
  std::optional<std::string> availableTextForExplicitFinish(const std::string& openingText,
                                                            bool noLocalEdits) const;
  // Words were recognised but the service's draft never arrived to show them.
  bool recognisedWordsNeverShown() const;

  // --- Steps --------------------------------------------------------------------
  // Takes over a kept checkpoint as the service's draft to resume.
  void restore(const ServerDictationCheckpoint& kept);
  // Shows the raw words `transcript` beyond the accepted ones; true when the
  // presentation changed. Without a composition the checkpoint keeps its raw
  // text; a throwing composition leaves it as it was.
  bool followRaw(std::string transcript);
  // Makes a service snapshot current. `editsInFlight`: local edits still
  // await the service, so `confirmed` stays.
  void takeSnapshot(ServerDictationCheckpoint next, bool recoveryPending, bool reviewPending, bool editsInFlight);
  // Makes a local edit's checkpoint current and shows its text.
  void show(ServerDictationCheckpoint next);
  // Drops the raw part of every draft: a user edit became a new audio branch.
  void dropRaw();
  void cancel();

  // --- Local edits, worked out without changing the value ------------------------
  // Undo of the history's last entry `id`; `keepRedo` when the service takes
  // redo state. Absent when the history does not end in `id` or its serial
  // cannot advance.
  std::optional<DraftEdit> undoing(uint64_t id, const std::string& editID, bool keepRedo) const;
  // Redo of the redo entry `id`; absent when it is not the next to redo, the
  // serial cannot advance or the state before it does not fit.
  std::optional<DraftEdit> redoing(const std::string& id, const std::string& editID) const;
  // Deletion of the last word; absent when there is no checkpoint.
  std::optional<DraftEdit> deletingLastWord(const std::string& editID) const;
  // The service's own undo of offer `legacyUndo`: the checkpoint and the
  // text it restores, or absent when the shown text no longer fits it.
  std::optional<std::pair<ServerDictationCheckpoint, std::string>> undoingOffer() const;
};

}  // namespace rz
