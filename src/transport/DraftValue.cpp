/*
 * Moves a dictation draft from one state to the next. Snapshots, followed raw words and restored
 * drafts go into `checkpoint`, and `presentation` is then composed from it as the accepted text
 * plus the raw words beyond the accepted raw. Local edits take two steps: a const method builds a
 * DraftEdit from the current checkpoint and presentation, and `show` later installs its `next`.
 * The edit builders set the accepted raw to the whole visible raw, so the edited text stands alone
 * until more words are recognised.
 */
#include "transport/DraftValue.h"

#include <limits>

#include "platform/text.h"
#include "transcript/HybridTranscriptComposer.h"
#include "transport/DraftHistoryOffers.h"
#include "transport/DraftText.h"

namespace rz {

namespace {

// The one counter an edit advances that the service can drive is the
// history serial: a serial at its maximum (a service value, or a restored
// checkpoint carrying one) refuses the edit rather than wrapping history ids
// back to 0.
constexpr uint64_t kLastSerial = std::numeric_limits<uint64_t>::max();

bool hasVisibleCharacter(const std::string& text) {
  return !platform::trimmingWhitespaceAndNewlines(text).empty();
}

// Whether a protection lies wholly within the first `words` words.
bool endsWithin(const ProtectedCorrection& protection, std::size_t words) {
  // startWord comes from the service unchecked; widen so no value wraps.
  const __int128 end = static_cast<__int128>(protection.startWord) + static_cast<__int128>(protection.words.size());
  // With 2 words left, a protection at startWord 1 holding one word ends at 2 and stays; one
  // holding two words ends at 3 and goes.
  return end <= static_cast<__int128>(words);
}

}  // namespace

// A restored or locally edited draft counts even when its accepted raw is empty, which is how
// dropRaw leaves it.
bool DraftValue::hasAccepted() const {
  return restoredDraftIsAuthoritative || (checkpoint && !checkpoint->accepted.raw.empty());
}

std::vector<ProtectedCorrection> DraftValue::acceptedProtections() const {
  return checkpoint ? checkpoint->accepted.protections : std::vector<ProtectedCorrection>{};
}

// Measures the entry with the largest serial and an edit id of UUID length, so the answer does not
// hang on the serial the deletion will get. Text that cannot be encoded counts as not fitting.
bool DraftValue::wordDeletionBeforeStateFitsHistory() const {
  if (!checkpoint || checkpoint->visible_raw.size() > DraftHistoryOffers::kMaximumBytes) return false;
  const std::vector<DictationHistoryEntry> before{DictationHistoryEntry{
      std::numeric_limits<uint64_t>::max(), presentation, checkpoint->accepted.protections,
      std::string("00000000-0000-0000-0000-000000000000")}};
  try {
    return encodeDraft(before).size() <= DraftHistoryOffers::kMaximumBytes;
  } catch (const DraftEncodingError&) {
    return false;
  }
}

// The opening text is used only while nothing has been recognised, restored or edited. If the user
// deletes the only word, `show` has made the draft authoritative, so the empty presentation stays
// the candidate and the result is absent instead of the opening text coming back.
std::optional<std::string> DraftValue::availableTextForExplicitFinish(const std::string& openingText,
                                                                      bool noLocalEdits) const {
  if (cancelled || delivered) return std::nullopt;
  const bool nothingRecognised = presentation.empty() && !restoredDraftIsAuthoritative &&
                                 (!checkpoint || checkpoint->accepted.raw.empty()) && noLocalEdits;
  const std::string& candidate = nothingRecognised ? openingText : presentation;
  if (!hasVisibleCharacter(candidate)) return std::nullopt;
  return candidate;
}

// Handing over the empty presentation would drop the recognised words while
// reporting success, so the owner keeps the recording for Retry instead.
bool DraftValue::recognisedWordsNeverShown() const {
  return !checkpoint && !hasVisibleCharacter(presentation) && hasVisibleCharacter(rawAccumulator.transcript());
}

void DraftValue::restore(const ServerDictationCheckpoint& kept) {
  checkpoint = kept;
  confirmed = kept;
  serviceAccepted = kept.accepted;
  recoveryPending = true;
  // A serial above 0 means the history has already moved (a first deletion gives 1), so even an
  // empty text is then a draft to keep.
  restoredDraftIsAuthoritative = !kept.accepted.text.empty() || (kept.history && kept.history->serial != 0);
  presentation = DraftText::compose(kept).value_or(kept.accepted.text);
}

// Needs a checkpoint. With accepted raw "hello", accepted text "Hello." and transcript "hello
// there", the tail " there" becomes " There" and is joined to "Hello.". The transcript "hellos"
// ends the accepted raw inside a word, so nothing is composed and the earlier raw text is put
// back.
bool DraftValue::followRaw(std::string transcript) {
  // Composed in place: the checkpoint, with its history, is not copied per
  // event.
  std::string previousRaw = std::exchange(checkpoint->visible_raw, std::move(transcript));
  std::optional<std::string> text;
  try {
    text = DraftText::compose(*checkpoint);
  } catch (...) {
    checkpoint->visible_raw = std::move(previousRaw);
    throw;
  }
  if (!text) {
    checkpoint->visible_raw = std::move(previousRaw);
    return false;
  }
  // The new raw text stays in the checkpoint here; only the shown text is the same, so the
  // revision stands still.
  if (*text == presentation) return false;
  presentation = std::move(*text);
  ++revision;
  return true;
}

void DraftValue::takeSnapshot(ServerDictationCheckpoint next, bool serviceRecoveryPending, bool reviewPending,
                              bool editsInFlight) {
  checkpoint = std::move(next);
  // While edits are in flight, `confirmed` must keep the earlier service draft, as it is what the
  // owner falls back to.
  if (!editsInFlight) confirmed = checkpoint;
  if (restoredDraftIsAuthoritative && checkpoint->accepted.raw.empty()) {
    // A restored draft with nothing accepted yet is taken over only once the
    // service has speech of its own for it.
    recoveryPending = serviceRecoveryPending && !checkpoint->visible_raw.empty();
  } else {
    recoveryPending = serviceRecoveryPending;
  }
  pending = reviewPending;
  // When the visible raw does not extend the accepted raw this shows an empty text, whereas
  // `restore` falls back to the accepted text.
  presentation = DraftText::compose(*checkpoint).value_or("");
  ++revision;
}

void DraftValue::show(ServerDictationCheckpoint next) {
  // The text is copied out before `next` is moved from. No composition is needed for an edit's
  // checkpoint, whose accepted and visible raw are equal and so leave no tail. `confirmed` is not
  // touched.
  presentation = next.accepted.text;
  checkpoint = std::move(next);
  ++revision;
  restoredDraftIsAuthoritative = true;
}

// Both raws must be cleared together, since the visible raw has to begin with the accepted one.
// With an empty accepted raw, whatever the new audio brings is tail and follows the kept text. The
// fresh accumulator keeps words of the old audio from returning.
void DraftValue::dropRaw() {
  for (auto* kept : {&checkpoint, &confirmed}) {
    if (!*kept) continue;
    (*kept)->accepted.raw.clear();
    (*kept)->visible_raw.clear();
  }
  rawAccumulator = SpeechStreamTranscriptAccumulator(SpeechStreamMode::endpointing);
  restoredDraftIsAuthoritative = true;
}

void DraftValue::cancel() {
  ++revision;
  recording = false;
  cancelled = true;
  legacyUndo.reset();
}

// Only the newest entry can be undone. With serial 7, entries 5 and 6 and `id` 6, the result shows
// the text of entry 6, keeps entry 5 and has serial 8. The serial rises on an undo too, so id 6 is
// not handed out again.
std::optional<DraftEdit> DraftValue::undoing(uint64_t id, const std::string& editID, bool keepRedo) const {
  if (!checkpoint || !checkpoint->history || checkpoint->history->entries.empty()) return std::nullopt;
  const DictationHistoryCheckpoint& history = *checkpoint->history;
  if (history.entries.back().id != id || history.serial == kLastSerial) return std::nullopt;
  const DictationHistoryEntry& undone = history.entries.back();

  std::vector<DictationRedoEntry> redo = history.redo.value_or(std::vector<DictationRedoEntry>{});
  std::optional<DictationRedoEntry> savedRedo;
  DictationRedoEntry current{editID, presentation, acceptedProtections()};
  if (keepRedo && DraftText::redoFits({current})) {
    redo.push_back(current);
    DraftText::trimRedo(redo);
    savedRedo = std::move(current);
  } else {
    // Without the current state on top, the older redo entries would no longer lead on from the
    // undone text, so the whole stack goes.
    redo.clear();
  }

  ServerDictationCheckpoint next;
  next.accepted.raw = checkpoint->visible_raw;
  next.accepted.text = undone.text;
  next.accepted.protections = undone.protections;
  next.visible_raw = checkpoint->visible_raw;
  next.history = DictationHistoryCheckpoint{
      history.serial + 1, undone.text,
      std::vector<DictationHistoryEntry>(history.entries.begin(), history.entries.end() - 1), std::move(redo)};

  PendingUndo edit;
  edit.id = editID;
  edit.entry = undone.id;
  edit.raw = checkpoint->visible_raw;
  edit.result = next;
  edit.entryEditID = undone.edit_id;
  edit.savedRedo = std::move(savedRedo);
  // `edit.result` already holds a copy, so both parts carry the same checkpoint after the move.
  return DraftEdit{std::move(edit), std::move(next)};
}

// Mirrors `undoing`: the top redo entry becomes the text, and the present state becomes a history
// entry whose id is the new serial. With serial 8, entry 5 and redo entries a and b, redoing b
// leaves entries 5 and 9, redo entry a and serial 9.
std::optional<DraftEdit> DraftValue::redoing(const std::string& id, const std::string& editID) const {
  if (!checkpoint || !checkpoint->history) return std::nullopt;
  const DictationHistoryCheckpoint& history = *checkpoint->history;
  if (!history.redo || history.redo->empty() || history.redo->back().id != id) return std::nullopt;
  if (history.serial == kLastSerial) return std::nullopt;

  // The state before the redo must fit as a redo entry of its own.
  const std::vector<ProtectedCorrection> protectionsBefore = acceptedProtections();
  DictationRedoEntry before{editID, presentation, protectionsBefore};
  if (!DraftText::redoFits({before})) return std::nullopt;

  std::vector<DictationRedoEntry> redo = *history.redo;
  // Taken as a copy because pop_back destroys the element.
  const DictationRedoEntry target = redo.back();
  redo.pop_back();
  std::vector<DictationHistoryEntry> entries = history.entries;
  entries.push_back(DictationHistoryEntry{history.serial + 1, presentation, protectionsBefore, editID});
  DraftText::trimHistoryEntries(entries);

  ServerDictationCheckpoint next;
  next.accepted.raw = checkpoint->visible_raw;
  next.accepted.text = target.text;
  next.accepted.protections = target.protections;
  next.visible_raw = checkpoint->visible_raw;
  next.history = DictationHistoryCheckpoint{history.serial + 1, target.text, std::move(entries), std::move(redo)};

  PendingUndo edit;
  edit.id = editID;
  edit.raw = checkpoint->visible_raw;
  edit.result = next;
  edit.redoEntryID = target.id;
  edit.redoBefore = std::move(before);
  return DraftEdit{std::move(edit), std::move(next)};
}

// A draft without a history starts one at serial 1. A presentation without a word gives the empty
// text, and the state before it is still recorded.
std::optional<DraftEdit> DraftValue::deletingLastWord(const std::string& editID) const {
  if (!checkpoint) return std::nullopt;
  const std::string nextText = DraftWordDeletion::applying(presentation);
  const std::vector<ProtectedCorrection> protectionsBefore = acceptedProtections();

  const std::optional<DictationHistoryCheckpoint>& history = checkpoint->history;
  const uint64_t serial = history ? history->serial + 1 : 1;
  std::vector<DictationHistoryEntry> entries = history ? history->entries : std::vector<DictationHistoryEntry>{};
  entries.push_back(DictationHistoryEntry{serial, presentation, protectionsBefore, editID});
  DraftText::trimHistoryEntries(entries);

  // A protection reaching into the deleted word no longer describes the text.
  const std::size_t wordsLeft = HybridTranscriptComposer::lexicalWords(nextText).size();
  std::vector<ProtectedCorrection> kept;
  for (const auto& protection : protectionsBefore) {
    if (endsWithin(protection, wordsLeft)) kept.push_back(protection);
  }

  ServerDictationCheckpoint next;
  // The accepted raw covers the deleted word too; otherwise the word would count as raw tail and
  // be shown again.
  next.accepted = ServerDictationAccepted{checkpoint->visible_raw, nextText, std::move(kept)};
  next.visible_raw = checkpoint->visible_raw;
  // A deletion ends any redo.
  next.history = DictationHistoryCheckpoint{serial, nextText, std::move(entries), std::vector<DictationRedoEntry>{}};

  PendingUndo edit;
  edit.id = editID;
  edit.raw = checkpoint->visible_raw;
  edit.result = next;
  edit.deleteBefore = presentation;
  edit.deleteProtections = protectionsBefore;
  return DraftEdit{std::move(edit), std::move(next)};
}

// An offer with a corrected text is undone by restoring the prefix of the shown text. One without
// needs its raw to be covered by both the accepted and the visible raw: with offer raw "a b" and
// visible raw "a b c", the tail " c" is joined to the offer's `before`.
std::optional<std::pair<ServerDictationCheckpoint, std::string>> DraftValue::undoingOffer() const {
  if (!legacyUndo || !checkpoint) return std::nullopt;
  const ServerDictationOffer& offer = legacyUndo->second;
  std::string restored;
  if (!offer.corrected.empty()) {
    auto prefixRestored = legacyUndo->first.correction.restoringPrefix(presentation);
    if (!prefixRestored) return std::nullopt;
    restored = std::move(*prefixRestored);
  } else {
    const auto acceptedTail = DraftText::coveredTail(checkpoint->accepted.raw, offer.raw);
    const auto visibleTail = DraftText::coveredTail(checkpoint->visible_raw, offer.raw);
    if (!acceptedTail || !visibleTail) return std::nullopt;
    restored = HybridTranscriptComposer::joined(offer.before, *visibleTail);
  }
  ServerDictationCheckpoint next = *checkpoint;
  next.accepted = ServerDictationAccepted{offer.raw, offer.before, offer.protections};
  // The composed text wins. `restored` is used only on the corrected path, when the visible raw
  // does not extend the offer's raw; the other path has already checked that it does.
  std::string text = DraftText::compose(next).value_or(restored);
  return std::make_pair(std::move(next), std::move(text));
}

}  // namespace rz
