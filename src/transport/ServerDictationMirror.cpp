/*
 * Keeps the main-thread copy of one dictation draft in step with the service. An incoming frame is
 * checked and sent to the handler for its type: recognizer events feed the raw accumulator, while
 * snapshots, edit receipts, reviews and histories update what the service has accepted. `draft_`
 * holds the shown text and its checkpoint, `outbox_` the local edits with their command numbers,
 * `wire_` the epoch and revision of the current binding, and `history_` the undo and redo offers.
 * A snapshot replaces the shown text only if it is not behind the local edits. Results go to a
 * weakly held host.
 */
#include "transport/ServerDictationMirror.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "recordinglog/LocalRecordingLog.h"
#include "speechstream/ParsedMessage.h"
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/SpeechStreamProtocol.h"
#include "transcript/HybridTranscriptComposer.h"
#include "transport/PersistentDictationChannel.h"
#include "transport/ServerDictationConnection.h"

namespace rz {

using Json = nlohmann::json;

// --- Construction and shared pieces ------------------------------------------

std::shared_ptr<ServerDictationMirror> ServerDictationMirror::make(uint64_t sessionID,
                                                                   std::weak_ptr<ServerDictationMirrorHost> host,
                                                                   platform::Scheduler& scheduler) {
  RZ_ASSERT_MAIN_THREAD();
  return std::shared_ptr<ServerDictationMirror>(new ServerDictationMirror(sessionID, std::move(host), scheduler));
}

// The offers go to the host through the mirror, which outlives its history.
ServerDictationMirror::ServerDictationMirror(uint64_t sessionID, std::weak_ptr<ServerDictationMirrorHost> host,
                                             platform::Scheduler& scheduler)
    : host_(std::move(host)),
      sessionID_(sessionID),
      scheduler_(scheduler),
      wire_(DraftWireBinding::make()),
      history_(
          [this](const std::optional<CorrectionUndoOffer>& offer) {
            // A host that is gone counts as not showing the offer, so no undo is kept for
            // something nobody can see.
            const auto told = this->host();
            return told && told->mirrorOfferUndo(offer);
          },
          [this](const std::optional<DraftRedoOffer>& offer) {
            const auto told = this->host();
            return told && told->mirrorOfferRedo(offer);
          }) {}

ServerDictationMirror::~ServerDictationMirror() = default;

// The event is dropped when the host is gone; the mirror holds it weakly and must not depend on it
// being there.
void ServerDictationMirror::emit(const std::string& name, const Fields& fields) const {
  if (auto told = host()) told->mirrorTraceEvent(name, fields);
}

void ServerDictationMirror::tellCheckpoint(const ServerDictationCheckpoint& checkpoint) const {
  if (auto told = host()) told->mirrorCheckpoint(checkpoint);
}

void ServerDictationMirror::publishPresentation(LocalRecordingSource source, const std::string& reason,
                                                const std::optional<std::string>& revision) {
  // This has to stay a named local: the origin scope must still be open while the host publishes
  // on the next line.
  LocalRecordingTrace::PresentationOriginScope origin(LocalRecordingTrace::PresentationOrigin{source, reason, revision});
  if (auto told = host()) told->mirrorPublish(draft_.presentation);
}

// --- Inbound frames ----------------------------------------------------------

namespace {

// Leaves `receive` by exception. Being noreturn, it lets the callers dereference an iterator right
// after the check that refused its absence.
[[noreturn]] void refuseFrame() { throw SpeechStreamSessionError::malformedEvent(); }

std::string decimal(uint64_t value) { return std::to_string(value); }
std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// Brings no parsed value, so `parseDraftFrame` has to parse the text itself.
void ServerDictationMirror::receive(const std::string& text) { receive(ReceivedMessage{text, nullptr}); }

// Frames that arrive after a cancel or a committed finish are dropped silently, before any size or
// format check, so late traffic cannot raise an error or change the final draft.
void ServerDictationMirror::receive(const ReceivedMessage& message) {
  RZ_ASSERT_MAIN_THREAD();
  if (draft_.cancelled || draft_.explicitFinishCommitted) return;
  const std::string& text = message.text;
  // Checked before parsing, so an oversized text costs no parse.
  if (text.size() > kMaximumFrameBytes) refuseFrame();
  // The value the connection's reader made or read, held to the draft
  // records' nesting bound; parsed here only when there is none.
  const auto parsed = parseDraftFrame(message);
  // A reference into `parsed`, which must therefore live until the handlers below have returned.
  const Json& frame = parsed->value;
  if (!frame.is_object()) refuseFrame();
  const auto type = frame.find("type");
  if (type == frame.end() || !type->is_string()) refuseFrame();
  const auto& kind = type->get_ref<const std::string&>();

  // Source frames are handled before the epoch check. They cannot establish an epoch, and so never
  // start the resend or resynchronization steps below.
  if (kind == "draft.source") {
    receiveSource(frame, parsed->event.get());
    return;
  }

  // True only for the frame that establishes the epoch. `receiveSnapshot` needs to know this,
  // because the first queued edit must then be sent again on the new binding.
  const bool establishedEpoch = wire_->acceptEpoch(frame);
  if (establishedEpoch) {
    // A service that cannot take the queued edits as edits gets them folded
    // into the begin checkpoint of a fresh binding instead.
    if (!outbox_.empty() && !outbox_.legacyRestorePending() &&
        outbox_.needsUnsupportedCapability(wire_->capabilities())) {
      // The frame itself is left unhandled: it belongs to the binding that is being given up.
      requestEditResynchronization();
      return;
    }
    wire_->replayEvidence(evidenceWanted());
  }

  if (kind == "draft.edit.ack") {
    receiveEditAcknowledgement(frame);
  } else if (kind == "draft.snapshot") {
    receiveSnapshot(frame, establishedEpoch);
  } else if (kind == "draft.review") {
    receiveReview(text, frame);
  } else if (kind == "draft.review_evidence") {
    receiveReviewEvidence(text, frame);
  } else if (kind == "draft.history") {
    receiveHistory(frame);
  } else if (kind == "draft.completed") {
    // Completion leaves the shown text alone; it only ends the pending state and marks the draft
    // terminal.
    draft_.pending = false;
    draft_.terminal = true;
    emit("server_completed");
  } else {
    refuseFrame();
  }
}

// Feeds one recognizer event to the raw accumulator, traces the result, withdraws offers the new
// speech has outdated, and shows the raw text only if no edit or takeover is outstanding.
void ServerDictationMirror::receiveSource(const Json& frame, const ParsedMessage* eventValue) {
  const auto eventText = frame.find("event");
  const auto acceptFinal = frame.find("accept_final");
  if (eventText == frame.end() || !eventText->is_string() || acceptFinal == frame.end() ||
      !acceptFinal->is_boolean()) {
    refuseFrame();
  }
  // The connection's copy brings the value it wrote the event text from.
  const auto event = eventValue ? SpeechStreamEvent::decode(*eventValue)
                                : SpeechStreamEvent::decode(eventText->get_ref<const std::string&>());
  // The transcript below is read after this call, so it already includes the event.
  const auto observation = draft_.rawAccumulator.consume(event, acceptFinal->get<bool>());
  const auto transcript = draft_.rawAccumulator.transcript();
  const auto primary = rawValue(LocalRecordingSource::primaryRecognizer);

  // `followRaw` has not run yet, so the label names the next revision: with generation 2 and
  // revision 7 it is "raw:2:8". The publish further down reads the revision again after
  // `followRaw`.
  emit("recognition_revision", {{"text", transcript},
                                {"source", primary},
                                {"observation_path", "ordered_stream"},
                                {"generation", decimal(wire_->generation())},
                                {"presentation_revision",
                                 "raw:" + decimal(wire_->generation()) + ":" + decimal(draft_.revision + 1)}});
  if (observation.checkpoint) {
    emit("recognition_checkpoint", {{"text", observation.checkpoint->reviewableCompletedTranscript},
                                    {"turn", std::to_string(observation.checkpoint->turnID)},
                                    {"source", primary},
                                    {"generation", decimal(wire_->generation())}});
  }

  const bool unresolved = draft_.rawAccumulator.hasUnresolvedTurns();
  // The text an undo would restore no longer matches once speech moves on.
  if (history_.historyEnabled() && outbox_.empty() && (unresolved || observation.checkpoint)) history_.withdrawUndo();

  // New speech ends redo, unless the service is still taking over a draft.
  bool speechEndsRedo = false;
  if (!draft_.recoveryPending) {
    // A speech start ends redo even without words. Other events do so only if the transcript goes
    // beyond the checkpoint's raw text: "one two three" over "one two" leaves "three" and ends it,
    // while an equal transcript leaves an empty tail and does not.
    if (event.type == "speechStart") {
      speechEndsRedo = true;
    } else {
      const auto fresh =
          DraftText::coveredTail(transcript, draft_.checkpoint ? draft_.checkpoint->visible_raw : std::string());
      speechEndsRedo = fresh && !fresh->empty();
    }
  }
  if (speechEndsRedo) {
    auto& current = draft_.checkpoint;
    // The stored entries go too, not just the offer; otherwise `readvertiseHistory` would read
    // them from the checkpoint and offer the redo again.
    if (current && current->history && current->history->redo) current->history->redo->clear();
    history_.withdrawRedo();
  } else if (unresolved) {
    // Here only the offer is withdrawn. The entries stay in the checkpoint, so redo can come back
    // once the open turns are resolved.
    history_.withdrawRedo();
  }

  // Outstanding edits or a draft still being taken over: the service's next
  // snapshot decides what is shown.
  if (draft_.recoveryPending || !outbox_.settled() || !draft_.checkpoint) return;
  // Text that follows the recognizer is published only while recording and only if there is
  // something to show. Its source is mixed as soon as part of it is accepted text.
  if (draft_.followRaw(transcript) && draft_.recording && !draft_.presentation.empty()) {
    publishPresentation(draft_.hasAccepted() ? LocalRecordingSource::mixed : LocalRecordingSource::primaryRecognizer,
                        "primary_update", "raw:" + decimal(wire_->generation()) + ":" + decimal(draft_.revision));
  }
  // The host gets the draft checkpoint when an event completes a recognition checkpoint, not on
  // every interim change.
  if (observation.checkpoint && draft_.checkpoint) tellCheckpoint(*draft_.checkpoint);
}

// Settles the edit named by the receipt and moves the queue on. A receipt without a string id or
// status is ignored rather than refused, and a missing or non-unsigned command number is passed on
// as absent.
void ServerDictationMirror::receiveEditAcknowledgement(const Json& frame) {
  const auto editID = frame.find("edit_id");
  const auto status = frame.find("status");
  if (editID == frame.end() || !editID->is_string() || status == frame.end() || !status->is_string()) return;
  const auto reported = frame.find("command");
  std::optional<uint64_t> reportedCommand;
  if (reported != frame.end() && reported->is_number_unsigned()) reportedCommand = reported->get<uint64_t>();
  const auto& id = editID->get_ref<const std::string&>();
  auto answer = outbox_.acknowledge(id, status->get_ref<const std::string&>(), reportedCommand);

  switch (answer.kind) {
    case EditOutbox::Acknowledgement::Kind::ignored:
      return;
    case EditOutbox::Acknowledgement::Kind::applied:
      draft_.confirmed = std::move(answer.confirmed);
      // The next queued edit goes out only now, when the receipt for the one before it has been
      // applied.
      if (answer.nextCommand) sendEdit(outbox_.front(), *answer.nextCommand);
      emit(answer.syncEvent, {{"phase", "acknowledged"}, {"command", id}, {"count", std::to_string(answer.count)}});
      return;
    case EditOutbox::Acknowledgement::Kind::supersededBySpeech:
      // The speech that overtook the edit also changed the text both offers were based on.
      history_.withdrawUndo();
      history_.withdrawRedo();
      emit("redo_sync",
           {{"phase", "superseded_by_speech"}, {"command", id}, {"count", std::to_string(answer.count)}});
      return;
    case EditOutbox::Acknowledgement::Kind::rejected:
      emit(answer.syncEvent, {{"phase", "rejected"}, {"command", id}});
      // Later edits may build on the rejected one, so the draft is taken to a new connection
      // instead of sending the next edit.
      requestEditResynchronization();
      return;
  }
}

// Takes over the service's view of the draft. The order matters: settle a pending restore, refuse
// impossible numbers, record what the service accepted, resend a queued edit, drop a snapshot that
// is behind local edits, and only then change the shown text, the offers and the reply.
void ServerDictationMirror::receiveSnapshot(const Json& frame, bool establishedEpoch) {
  ServerDictationSnapshot snapshot;
  from_json(frame, snapshot);
  const auto& accepted = snapshot.checkpoint.accepted;
  const auto& tail = snapshot.checkpoint.visible_tail;
  // `raw` is what was recognized and `base` what is to be read: with accepted raw "helo", accepted
  // text "Hello" and tail "there", they join "helo" and "Hello" with "there" respectively. The
  // history is decoded against `base`.
  const auto raw = HybridTranscriptComposer::joined(accepted.raw, tail);
  const auto base = HybridTranscriptComposer::joined(accepted.text, tail);

  bool firstEditSent = false;
  // A legacy restore is settled by the snapshot itself, not by an edit receipt. Edits queued
  // behind it can be sent only if the service gives receipts; otherwise they need a new
  // connection.
  if (outbox_.legacyRestorePending()) {
    const auto restored = outbox_.settleLegacyRestore(snapshot.command, accepted, raw);
    draft_.confirmed = restored.first;
    for (const auto& id : restored.second) emit("undo_sync", {{"phase", "acknowledged"}, {"command", id}});
    if (!outbox_.empty()) {
      if (wire_->capabilities().editReceipts != true) {
        requestEditResynchronization();
        return;
      }
      sendEdit(outbox_.front(), 1);
      // Keeps the resend for a new epoch further down from sending the same edit as command 1 a
      // second time.
      firstEditSent = true;
    }
  }

  // Revisions must rise strictly: after revision 5, another 5 is refused as well as a 4. A command
  // number above the outbox's own would answer an edit that was never made here.
  if (snapshot.revision <= wire_->remoteRevision() || snapshot.command > outbox_.command() ||
      accepted.protections.size() > kMaximumProtections) {
    refuseFrame();
  }

  // Traced before the command check below, so a snapshot that is then ignored still appears, with
  // "stale" set.
  emit("server_snapshot", {{"text", accepted.text},
                           {"raw", raw},
                           {"revision", decimal(snapshot.revision)},
                           {"command", decimal(snapshot.command)},
                           {"epoch", snapshot.epoch},
                           {"stale", flag(snapshot.command != outbox_.command())},
                           {"accepted_text", accepted.text},
                           {"raw_tail", tail},
                           {"presentation_revision",
                            "remote:" + decimal(wire_->generation()) + ":" + decimal(snapshot.revision)},
                           {"pending", flag(snapshot.pending)},
                           {"recovery_pending", flag(snapshot.recovery_pending)}});

  // Recorded even if the snapshot is ignored below: its revision is used up, and review evidence
  // and history baselines need the service's latest accepted text.
  wire_->setRemoteRevision(snapshot.revision);
  draft_.serviceAccepted = accepted;

  // The first snapshot with a history switches history on, and the enable frame is sent that one
  // time while it stays on. The redo entries are read before `enable` is called.
  if (snapshot.history && !history_.historyEnabled()) {
    Json enable = {{"type", "draft.history.enable"}, {"epoch", *wire_->epoch()}};
    if (wire_->capabilities().redo) enable["redo"] = parseDraftJSON(encodeDraft(history_.bindingRedo()));
    history_.enable();
    wire_->send(enable);
  }

  if (establishedEpoch && !firstEditSent && !outbox_.legacyRestorePending() && !outbox_.empty()) sendEdit(outbox_.front(), 1);

  std::optional<DictationHistoryCheckpoint> history;
  if (snapshot.history) {
    history = history_.decode(*snapshot.history, base);
    // On a new epoch the redo entries held on this side replace those in the decoded history.
    if (establishedEpoch && wire_->capabilities().redo) history->redo = history_.bindingRedo();
  }

  // The service has not yet seen the latest local edit, for example command 2 against 3. Showing
  // this text would undo the edit on screen, so it is neither shown nor confirmed with
  // "draft.applied".
  if (snapshot.command < outbox_.command()) {
    emit("source_decision", {{"source", rawValue(LocalRecordingSource::correction)},
                             {"decision", "ignored"},
                             {"reason", "command_fenced"},
                             {"generation", decimal(wire_->generation())}});
    return;
  }

  // Both values are taken before `takeSnapshot` overwrites them: the offer needs the earlier
  // accepted text, and a draft that becomes empty must still be published to clear the display.
  const auto oldAccepted = draft_.checkpoint ? draft_.checkpoint->accepted : ServerDictationAccepted{};
  const bool wasShowing = !draft_.presentation.empty();
  outbox_.markApplied(snapshot.command);
  const ServerDictationCheckpoint next{accepted, raw, history};
  draft_.takeSnapshot(next, snapshot.recovery_pending, snapshot.pending, !outbox_.empty());
  tellCheckpoint(next);

  if (draft_.recording && (!draft_.presentation.empty() || wasShowing)) {
    publishPresentation(LocalRecordingSource::mixed, "snapshot_applied",
                        "remote:" + decimal(wire_->generation()) + ":" + decimal(snapshot.revision));
    if (draft_.presentation.empty()) {
      Diagnostics::shared().recordWithRemoteReceipt("[ServerDictation] phase=accepted_draft_cleared revision=" +
                                                    decimal(snapshot.revision));
    }
  }

  // A history takes precedence over a single correction offer. Without either, the legacy undo is
  // withdrawn; an offer whose id was handled before changes nothing, so it is not presented again.
  if (snapshot.history) {
    advertiseHistory(history, snapshot.history->available);
  } else if (!snapshot.offer) {
    draft_.legacyUndo.reset();
    (void)history_.showUndo(std::nullopt);
  } else if (draft_.recording && snapshot.offer->id != draft_.lastOfferID) {
    handleCorrectionOffer(snapshot, oldAccepted);
  }

  // Sent after the offers are settled, because it names the legacy undo actually on show, or null
  // if there is none.
  wire_->send(Json{{"type", "draft.applied"},
                   {"epoch", *wire_->epoch()},
                   {"revision", snapshot.revision},
                   {"offer", draft_.legacyUndo ? Json(draft_.legacyUndo->first.correction.id) : Json(nullptr)}});

  if (acceptedReviewWaiting_) {
    // Cleared whether or not the phase is reported: an acceptance counts only for the first
    // snapshot applied after it, and only if no work or unreviewed tail is left.
    acceptedReviewWaiting_ = false;
    if (!snapshot.pending && !snapshot.recovery_pending && tail.empty()) {
      if (auto told = host()) told->mirrorReviewPhase("accepted");
    }
  }

  // Once recording has ended, the stop waits until no edit is queued, so the edits reach the
  // service first.
  if (!draft_.recording && outbox_.empty()) wire_->send(Json{{"type", "draft.stop"}, {"epoch", *wire_->epoch()}});
}

// Builds the undo for a correction. With old raw "a b" corrected to "A B" and new raw "a b c", the
// covered tail is "c", so undo restores "A B" joined with "c": the old wording without losing the
// newer speech.
void ServerDictationMirror::handleCorrectionOffer(const ServerDictationSnapshot& snapshot,
                                                  const ServerDictationAccepted& old) {
  const auto& accepted = snapshot.checkpoint.accepted;
  const auto offerID = snapshot.offer->id;
  // Set before the host is asked, so an offer it declines is not presented again with the next
  // snapshot.
  draft_.lastOfferID = offerID;
  const auto covered = DraftText::coveredTail(accepted.raw, old.raw);
  // The new accepted raw text must continue the old one; otherwise no correct earlier text can be
  // formed.
  if (!covered) refuseFrame();
  const auto before = HybridTranscriptComposer::joined(old.text, *covered);
  CorrectionUndoOffer offer{CorrectionUndo{offerID, before, accepted.text}, sessionID_, scheduler_.clock().uptimeSeconds()};
  ServerDictationOffer serverOffer{offerID, before, accepted.text, accepted.raw, old.protections};
  // Kept only if the host shows it, since "draft.applied" reports it as being on show.
  if (history_.showUndo(offer)) {
    draft_.legacyUndo.emplace(std::move(offer), std::move(serverOffer));
  } else {
    draft_.legacyUndo.reset();
  }
}

void ServerDictationMirror::receiveReview(const std::string& text, const Json& frame) {
  // Handed over before the phase is checked, so the evidence also holds a frame that is refused
  // just below.
  if (auto told = host()) told->mirrorReviewEvidence(text);
  const auto phase = frame.find("phase");
  if (phase == frame.end() || !phase->is_string()) refuseFrame();
  const auto& name = phase->get_ref<const std::string&>();
  if (name != "started" && name != "accepted" && name != "failed") refuseFrame();
  // A review of a draft that local edits have since changed says nothing
  // about what is shown.
  if (!outbox_.settled()) return;
  draft_.pending = name == "started";
  if (name == "accepted") {
    // The acceptance is held back until `receiveSnapshot` has applied the accepted text; reported
    // now, it would come ahead of the text it is about.
    acceptedReviewWaiting_ = true;
  } else if (auto told = host()) {
    told->mirrorReviewPhase(name);
  }
}

void ServerDictationMirror::receiveReviewEvidence(const std::string& text, const Json& frame) {
  const auto phase = frame.find("phase");
  const auto input = frame.find("input");
  // Only an "input" frame with an object body is extended; other evidence goes to the host exactly
  // as received.
  if (phase == frame.end() || *phase != "input" || input == frame.end() || !input->is_object()) {
    if (auto told = host()) told->mirrorReviewEvidence(text);
    return;
  }
  // The evidence names what the review started from, which only this side
  // still knows once the service has moved on.
  Json augmented = frame;
  auto& body = augmented["input"];
  // Before the first snapshot nothing has been accepted, which gives an empty text and an empty
  // list rather than missing fields.
  body["previously_reviewed_text"] = draft_.serviceAccepted ? draft_.serviceAccepted->text : "";
  body["protected_corrections"] = Json::array();
  if (draft_.serviceAccepted) {
    for (const auto& protection : draft_.serviceAccepted->protections) {
      body["protected_corrections"].push_back(protection);
    }
  }
  std::string serialised;
  // `dump` throws this error for invalid UTF-8; it is turned into the draft's own encoding error.
  try {
    serialised = augmented.dump();
  } catch (const Json::type_error&) {
    throw DraftEncodingError("review evidence is not well-formed UTF-8");
  }
  if (auto told = host()) told->mirrorReviewEvidence(serialised);
}

// Takes a history sent outside a snapshot: decodes it against the current text, and stores and
// offers it only if its command matches both the latest and the last applied local edit.
void ServerDictationMirror::receiveHistory(const Json& value) {
  DraftHistoryFrame frame;
  from_json(value, frame);
  std::string baseline;
  if (draft_.checkpoint) {
    const auto& accepted = draft_.serviceAccepted ? *draft_.serviceAccepted : draft_.checkpoint->accepted;
    // Speech beyond the service's accepted raw text is added to the baseline. If the transcript
    // does not continue that text, nothing is added.
    const auto live = DraftText::coveredTail(draft_.rawAccumulator.transcript(), accepted.raw);
    baseline = HybridTranscriptComposer::joined(accepted.text, live.value_or(""));
  } else {
    baseline = draft_.presentation;
  }
  auto history = history_.decode(frame.history, baseline);
  // A history of a state before or after local edits belongs to a draft that
  // is not the one shown.
  if (frame.command != outbox_.command() || frame.command != outbox_.appliedCommand()) return;
  if (draft_.checkpoint) {
    // Stored in the checkpoint so that the host's copy and a later `readvertiseHistory` use the
    // same entries.
    draft_.checkpoint->history = history;
    tellCheckpoint(*draft_.checkpoint);
  }
  advertiseHistory(history, frame.history.available);
}

// Decides both offers afresh from the given history and the current state; whichever does not
// qualify is withdrawn, so no outdated offer stays up. The legacy undo is dropped because history
// replaces it.
void ServerDictationMirror::advertiseHistory(const std::optional<DictationHistoryCheckpoint>& history,
                                             bool available) {
  history_.setLastAvailable(available);
  draft_.legacyUndo.reset();
  const bool unresolved = draft_.rawAccumulator.hasUnresolvedTurns();

  if (draft_.recording && !draft_.cancelled && available && !unresolved && history && !history->entries.empty()) {
    // Undo goes back to the last entry's text from what is shown now. Open speech turns rule it
    // out, since the shown text may still change.
    const auto& last = history->entries.back();
    history_.offerUndo(
        CorrectionUndoOffer{CorrectionUndo{last.id, last.text, draft_.presentation}, sessionID_,
                            scheduler_.clock().uptimeSeconds()});
  } else {
    history_.withdrawUndo();
  }

  // Redo needs more than undo does: the service's support, a finished takeover and room in the
  // outbox.
  if (wire_->capabilities().redo && draft_.recording && !draft_.cancelled && !draft_.recoveryPending &&
      !unresolved && !outbox_.full() && history && history->redo && !history->redo->empty()) {
    history_.offerRedo(DraftRedoOffer{history->redo->back().id, sessionID_});
  } else {
    history_.withdrawRedo();
  }
}

void ServerDictationMirror::requestEditResynchronization() {
  // Without a successful detach the host is not asked for another connection.
  if (!wire_->detach()) return;
  if (auto told = host()) told->mirrorNeedsConnection();
}

// Evidence is wanted only while recording a draft of which the service has accepted nothing;
// accepted raw text or an authoritative restored draft makes it needless.
bool ServerDictationMirror::evidenceWanted() const {
  const bool serviceAcceptedNothing = !draft_.checkpoint || draft_.checkpoint->accepted.raw.empty();
  return draft_.recording && !draft_.restoredDraftIsAuthoritative && serviceAcceptedNothing;
}

void ServerDictationMirror::markWorkCompleted() {
  if (!wire_->connection()) return;
  // The marker is null when the request channel has no work marking, and then nothing is marked.
  if (const auto& marker = wire_->connection()->workCompletion()) marker->markWorkCompleted();
}

void ServerDictationMirror::markWorkDiscarded() {
  if (!wire_->connection()) return;
  if (const auto& marker = wire_->connection()->workCompletion()) marker->markWorkDiscarded();
}

// Repeats the offer decision with the stored history and the last known availability, for changes
// that bring no new history frame. Without a checkpoint both offers are withdrawn.
void ServerDictationMirror::readvertiseHistory() {
  if (!history_.historyEnabled()) return;
  std::optional<DictationHistoryCheckpoint> history;
  if (draft_.checkpoint) history = draft_.checkpoint->history;
  advertiseHistory(history, history_.lastHistoryAvailable());
}

// An authoritative restored draft counts as reviewed even before the service has accepted any raw
// text on this connection.
bool ServerDictationMirror::hasAcceptedReview() const {
  if (draft_.restoredDraftIsAuthoritative) return true;
  return draft_.checkpoint && !draft_.checkpoint->accepted.raw.empty();
}

}  // namespace rz
