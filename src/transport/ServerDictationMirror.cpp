#include "transport/ServerDictationMirror.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/Diagnostics.h"
#include "foundation/RotatingHistoryFiles.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "recordinglog/LocalRecordingLog.h"
#include "speechstream/ParsedMessage.h"
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/SpeechStreamProtocol.h"
#include "transcript/HybridTranscriptComposer.h"
#include "transport/ServerDictationConnection.h"

namespace rz {

using Json = nlohmann::json;

// --- Construction and shared pieces ------------------------------------------

std::shared_ptr<ServerDictationMirror> ServerDictationMirror::make(uint64_t sessionID, OfferUndo offerUndo,
                                                                   OfferRedo offerRedo, Publish publish,
                                                                   platform::Scheduler& scheduler,
                                                                   platform::TaskRunner& mainThread) {
  RZ_ASSERT_MAIN_THREAD();
  return std::shared_ptr<ServerDictationMirror>(new ServerDictationMirror(
      sessionID, std::move(offerUndo), std::move(offerRedo), std::move(publish), scheduler, mainThread));
}

ServerDictationMirror::ServerDictationMirror(uint64_t sessionID, OfferUndo offerUndo, OfferRedo offerRedo,
                                             Publish publish, platform::Scheduler& scheduler,
                                             platform::TaskRunner& mainThread)
    : publish_(std::move(publish)),
      history_(std::move(offerUndo), std::move(offerRedo)),
      sessionID_(sessionID),
      scheduler_(scheduler),
      mainThread_(mainThread) {}

ServerDictationMirror::~ServerDictationMirror() = default;

void ServerDictationMirror::emit(const std::string& name, const Fields& fields) const {
  if (onLocalEvent) onLocalEvent(name, fields);
}

void ServerDictationMirror::publishPresentation(LocalRecordingSource source, const std::string& reason,
                                                const std::optional<std::string>& revision) {
  LocalRecordingTrace::PresentationOriginScope origin(LocalRecordingTrace::PresentationOrigin{source, reason, revision});
  if (publish_) publish_(presentation_);
}

// --- Inbound frames ----------------------------------------------------------

namespace {

[[noreturn]] void refuseFrame() { throw SpeechStreamSessionError::malformedEvent(); }

std::string decimal(uint64_t value) { return std::to_string(value); }
std::string flag(bool value) { return value ? "true" : "false"; }

// Capabilities are announced as the JSON integer 1; 1.0, true or "1" are not
// that integer.
bool isIntegerOne(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>() == 1;
  if (value.is_number_integer()) return value.get<int64_t>() == 1;
  return false;
}

// The number the service gives to the first of the last `count` local
// commands, or absent when `count` exceeds `command` (a state the invariant
// rules out; a service that drives us there is not trusted).
std::optional<uint64_t> firstCommandOf(uint64_t command, std::size_t count) {
  if (count > command) return std::nullopt;
  return command - count + 1;
}

}  // namespace

void ServerDictationMirror::receive(const std::string& text) { receive(ReceivedMessage{text, nullptr}); }

void ServerDictationMirror::receive(const ReceivedMessage& message) {
  RZ_ASSERT_MAIN_THREAD();
  if (cancelled_ || explicitFinishCommitted_) return;
  const std::string& text = message.text;
  if (text.size() > kMaximumFrameBytes) refuseFrame();
  // The value the connection's reader made or read, held to the draft
  // records' nesting bound; parsed here only when there is none.
  const auto parsed = parseDraftFrame(message);
  const Json& frame = parsed->value;
  if (!frame.is_object()) refuseFrame();
  const auto type = frame.find("type");
  if (type == frame.end() || !type->is_string()) refuseFrame();
  const auto& kind = type->get_ref<const std::string&>();

  if (kind == "draft.source") {
    receiveSource(frame, parsed->event.get());
    return;
  }

  const auto frameEpoch = frame.find("epoch");
  if (frameEpoch == frame.end() || !frameEpoch->is_string() ||
      !isUUIDText(frameEpoch->get_ref<const std::string&>())) {
    refuseFrame();
  }
  bool establishedEpoch = false;
  if (!epoch_) {
    bool stop = false;
    establishEpoch(frame, stop);
    if (stop) return;
    establishedEpoch = true;
  } else if (*epoch_ != frameEpoch->get_ref<const std::string&>()) {
    refuseFrame();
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
    receiveCompletion();
  } else {
    refuseFrame();
  }
}

void ServerDictationMirror::establishEpoch(const Json& frame, bool& stop) {
  stop = false;
  epoch_ = frame.at("epoch").get<std::string>();

  const auto editVersion = frame.find("edit_version");
  if (editVersion != frame.end() && !isIntegerOne(*editVersion)) {
    throw SpeechStreamSessionError::invalidHandshake();
  }
  editReceiptsSupported_ = editVersion != frame.end();

  const auto wordEditVersion = frame.find("word_edit_version");
  wordEditsSupported_ = wordEditVersion != frame.end() && isIntegerOne(*wordEditVersion);

  const auto redoVersion = frame.find("redo_version");
  if (redoVersion != frame.end() && !isIntegerOne(*redoVersion)) {
    throw SpeechStreamSessionError::invalidHandshake();
  }
  redoSupported_ = redoVersion != frame.end();

  // A service that cannot take the queued edits as edits gets them folded
  // into the begin checkpoint of a fresh binding instead.
  if (!outbox_.empty() && !legacyRestore_ && outboxNeedsUnsupportedCapability()) {
    requestEditResynchronization();
    stop = true;
    return;
  }

  if (latestEvidence_) {
    const auto [evidence, elapsed] = *latestEvidence_;
    consume(evidence, evidence, elapsed);
  }
}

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
  const auto observation = rawAccumulator_.consume(event, acceptFinal->get<bool>());
  const auto transcript = rawAccumulator_.transcript();
  const auto primary = rawValue(LocalRecordingSource::primaryRecognizer);

  emit("recognition_revision", {{"text", transcript},
                                {"source", primary},
                                {"observation_path", "ordered_stream"},
                                {"generation", decimal(generation_)},
                                {"presentation_revision",
                                 "raw:" + decimal(generation_) + ":" + decimal(revision_ + 1)}});
  if (observation.checkpoint) {
    emit("recognition_checkpoint", {{"text", observation.checkpoint->reviewableCompletedTranscript},
                                    {"turn", std::to_string(observation.checkpoint->turnID)},
                                    {"source", primary},
                                    {"generation", decimal(generation_)}});
  }

  const bool unresolved = rawAccumulator_.hasUnresolvedTurns();
  // The text an undo would restore no longer matches once speech moves on.
  if (history_.historyEnabled() && outbox_.empty() && (unresolved || observation.checkpoint)) history_.withdrawUndo();

  // New speech ends redo, unless the service is still taking over a draft.
  bool speechEndsRedo = false;
  if (!recoveryPending_) {
    if (event.type == "speechStart") {
      speechEndsRedo = true;
    } else {
      const auto fresh = DraftText::coveredTail(transcript, checkpoint_ ? checkpoint_->visible_raw : std::string());
      speechEndsRedo = fresh && !fresh->empty();
    }
  }
  if (speechEndsRedo) {
    if (checkpoint_ && checkpoint_->history && checkpoint_->history->redo) checkpoint_->history->redo->clear();
    history_.withdrawRedo();
  } else if (unresolved) {
    history_.withdrawRedo();
  }

  // Outstanding edits or a draft still being taken over: the service's next
  // snapshot decides what is shown.
  if (recoveryPending_ || command_ != appliedCommand_ || !checkpoint_) return;
  // Composed in place: the checkpoint, with its history, is not copied per
  // event; it keeps its raw text when the new one does not compose.
  std::string previousRaw = std::exchange(checkpoint_->visible_raw, transcript);
  std::optional<std::string> text;
  try {
    text = DraftText::compose(*checkpoint_);
  } catch (...) {
    checkpoint_->visible_raw = std::move(previousRaw);
    throw;
  }
  if (!text) {
    checkpoint_->visible_raw = std::move(previousRaw);
    return;
  }
  if (*text != presentation_) {
    presentation_ = std::move(*text);
    ++revision_;
    if (recording_ && !presentation_.empty()) {
      publishPresentation(hasAccepted() ? LocalRecordingSource::mixed : LocalRecordingSource::primaryRecognizer,
                          "primary_update", "raw:" + decimal(generation_) + ":" + decimal(revision_));
    }
  }
  if (observation.checkpoint && onCheckpoint && checkpoint_) onCheckpoint(*checkpoint_);
}

void ServerDictationMirror::receiveEditAcknowledgement(const Json& frame) {
  const auto editID = frame.find("edit_id");
  const auto status = frame.find("status");
  if (editID == frame.end() || !editID->is_string() || status == frame.end() || !status->is_string()) return;
  // While a legacy restore is pending the outbox entries carry no command
  // numbers on this binding; the legacy snapshot settles them.
  if (legacyRestore_ || outbox_.empty()) return;
  const auto& id = editID->get_ref<const std::string&>();
  if (id != outbox_.front().id) return;
  const auto& outcome = status->get_ref<const std::string&>();
  const std::string syncEvent = outbox_.front().redoEntryID ? "redo_sync" : "undo_sync";

  if (outcome == "applied") {
    const auto remaining = outbox_.size() - 1;
    std::optional<uint64_t> next;
    if (remaining > 0) {
      next = firstCommandOf(command_, remaining);
      if (!next) refuseFrame();
    }
    confirmed_ = outbox_.front().result;
    outbox_.erase(outbox_.begin());
    if (next) sendUndo(outbox_.front(), *next);
    emit(syncEvent, {{"phase", "acknowledged"}, {"command", id}, {"count", std::to_string(remaining)}});
    return;
  }

  if (outcome == "rejected" && outbox_.front().isRedo()) {
    // New speech overtook the redo: the service dropped it and every edit
    // queued after it.
    const auto rejected = firstCommandOf(command_, outbox_.size());
    const auto reported = frame.find("command");
    if (!rejected || reported == frame.end() || !reported->is_number_unsigned() ||
        reported->get<uint64_t>() != *rejected) {
      refuseFrame();
    }
    const auto count = outbox_.size();
    outbox_.clear();
    command_ = *rejected;
    history_.withdrawUndo();
    history_.withdrawRedo();
    emit("redo_sync", {{"phase", "superseded_by_speech"}, {"command", id}, {"count", std::to_string(count)}});
    return;
  }

  emit(syncEvent, {{"phase", "rejected"}, {"command", id}});
  requestEditResynchronization();
}

void ServerDictationMirror::receiveSnapshot(const Json& frame, bool establishedEpoch) {
  ServerDictationSnapshot snapshot;
  from_json(frame, snapshot);
  const auto& accepted = snapshot.checkpoint.accepted;
  const auto& tail = snapshot.checkpoint.visible_tail;
  const auto raw = HybridTranscriptComposer::joined(accepted.raw, tail);
  const auto base = HybridTranscriptComposer::joined(accepted.text, tail);

  bool firstEditSent = false;
  if (legacyRestore_) {
    const auto& [legacy, ids] = *legacyRestore_;
    bool matches = snapshot.command == 0 && accepted == legacy.accepted &&
                   platform::canonicallyEquivalent(raw, legacy.visible_raw) && outbox_.size() >= ids.size();
    for (std::size_t i = 0; matches && i < ids.size(); ++i) matches = outbox_[i].id == ids[i];
    if (!matches) refuseFrame();
    const auto restored = std::move(*legacyRestore_);
    legacyRestore_.reset();
    outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(restored.second.size()));
    confirmed_ = restored.first;
    for (const auto& id : restored.second) emit("undo_sync", {{"phase", "acknowledged"}, {"command", id}});
    command_ = outbox_.size();
    appliedCommand_ = 0;
    if (!outbox_.empty()) {
      if (editReceiptsSupported_ != true) {
        requestEditResynchronization();
        return;
      }
      sendUndo(outbox_.front(), 1);
      firstEditSent = true;
    }
  }

  if (snapshot.revision <= remoteRevision_ || snapshot.command > command_ ||
      accepted.protections.size() > kMaximumProtections) {
    refuseFrame();
  }

  emit("server_snapshot", {{"text", accepted.text},
                           {"raw", raw},
                           {"revision", decimal(snapshot.revision)},
                           {"command", decimal(snapshot.command)},
                           {"epoch", snapshot.epoch},
                           {"stale", flag(snapshot.command != command_)},
                           {"accepted_text", accepted.text},
                           {"raw_tail", tail},
                           {"presentation_revision",
                            "remote:" + decimal(generation_) + ":" + decimal(snapshot.revision)},
                           {"pending", flag(snapshot.pending)},
                           {"recovery_pending", flag(snapshot.recovery_pending)}});

  remoteRevision_ = snapshot.revision;
  serverAcceptedForEvidence_ = accepted;

  if (snapshot.history && !history_.historyEnabled()) {
    Json enable = {{"type", "draft.history.enable"}, {"epoch", *epoch_}};
    if (redoSupported_) enable["redo"] = parseDraftJSON(encodeDraft(history_.bindingRedo()));
    history_.enable();
    enqueue(enable);
  }

  if (establishedEpoch && !firstEditSent && !legacyRestore_ && !outbox_.empty()) sendUndo(outbox_.front(), 1);

  std::optional<DictationHistoryCheckpoint> history;
  if (snapshot.history) {
    history = history_.decode(*snapshot.history, base);
    if (establishedEpoch && redoSupported_) history->redo = history_.bindingRedo();
  }

  if (snapshot.command < command_) {
    emit("source_decision", {{"source", rawValue(LocalRecordingSource::correction)},
                             {"decision", "ignored"},
                             {"reason", "command_fenced"},
                             {"generation", decimal(generation_)}});
    return;
  }

  const auto oldAccepted = checkpoint_ ? checkpoint_->accepted : ServerDictationAccepted{};
  const bool wasShowing = !presentation_.empty();
  appliedCommand_ = snapshot.command;
  ServerDictationCheckpoint next{accepted, raw, history};
  checkpoint_ = next;
  if (outbox_.empty()) confirmed_ = next;
  if (restoredDraftIsAuthoritative_ && accepted.raw.empty()) {
    // A restored draft with nothing accepted yet is taken over only once the
    // service has speech of its own for it.
    recoveryPending_ = snapshot.recovery_pending && !raw.empty();
  } else {
    recoveryPending_ = snapshot.recovery_pending;
  }
  pending_ = snapshot.pending;
  presentation_ = DraftText::compose(next).value_or("");
  ++revision_;
  if (onCheckpoint) onCheckpoint(next);

  if (recording_ && (!presentation_.empty() || wasShowing)) {
    publishPresentation(LocalRecordingSource::mixed, "snapshot_applied",
                        "remote:" + decimal(generation_) + ":" + decimal(snapshot.revision));
    if (presentation_.empty()) {
      Diagnostics::shared().recordWithRemoteReceipt("[ServerDictation] phase=accepted_draft_cleared revision=" +
                                                    decimal(snapshot.revision));
    }
  }

  if (snapshot.history) {
    advertiseHistory(history, snapshot.history->available);
  } else if (!snapshot.offer) {
    undo_.reset();
    (void)history_.showUndo(std::nullopt);
  } else if (recording_ && snapshot.offer->id != lastOfferID_) {
    handleCorrectionOffer(snapshot, oldAccepted);
  }

  enqueue(Json{{"type", "draft.applied"},
               {"epoch", *epoch_},
               {"revision", snapshot.revision},
               {"offer", undo_ ? Json(undo_->first.correction.id) : Json(nullptr)}});

  if (acceptedReviewWaiting_) {
    acceptedReviewWaiting_ = false;
    if (!snapshot.pending && !snapshot.recovery_pending && tail.empty() && onPhase) onPhase("accepted");
  }

  if (!recording_ && outbox_.empty()) enqueue(Json{{"type", "draft.stop"}, {"epoch", *epoch_}});
}

void ServerDictationMirror::handleCorrectionOffer(const ServerDictationSnapshot& snapshot,
                                                  const ServerDictationAccepted& old) {
  const auto& accepted = snapshot.checkpoint.accepted;
  const auto offerID = snapshot.offer->id;
  lastOfferID_ = offerID;
  const auto covered = DraftText::coveredTail(accepted.raw, old.raw);
  if (!covered) refuseFrame();
  const auto before = HybridTranscriptComposer::joined(old.text, *covered);
  CorrectionUndoOffer offer{CorrectionUndo{offerID, before, accepted.text}, sessionID_, scheduler_.clock().uptimeSeconds()};
  ServerDictationOffer serverOffer{offerID, before, accepted.text, accepted.raw, old.protections};
  if (history_.showUndo(offer)) {
    undo_.emplace(std::move(offer), std::move(serverOffer));
  } else {
    undo_.reset();
  }
}

void ServerDictationMirror::receiveReview(const std::string& text, const Json& frame) {
  if (onEvidence) onEvidence(text);
  const auto phase = frame.find("phase");
  if (phase == frame.end() || !phase->is_string()) refuseFrame();
  const auto& name = phase->get_ref<const std::string&>();
  if (name != "started" && name != "accepted" && name != "failed") refuseFrame();
  // A review of a draft that local edits have since changed says nothing
  // about what is shown.
  if (appliedCommand_ != command_) return;
  pending_ = name == "started";
  if (name == "accepted") {
    acceptedReviewWaiting_ = true;
  } else if (onPhase) {
    onPhase(name);
  }
}

void ServerDictationMirror::receiveReviewEvidence(const std::string& text, const Json& frame) {
  const auto phase = frame.find("phase");
  const auto input = frame.find("input");
  if (phase == frame.end() || *phase != "input" || input == frame.end() || !input->is_object()) {
    if (onEvidence) onEvidence(text);
    return;
  }
  // The evidence names what the review started from, which only this side
  // still knows once the service has moved on.
  Json augmented = frame;
  auto& body = augmented["input"];
  body["previously_reviewed_text"] = serverAcceptedForEvidence_ ? serverAcceptedForEvidence_->text : "";
  body["protected_corrections"] = Json::array();
  if (serverAcceptedForEvidence_) {
    for (const auto& protection : serverAcceptedForEvidence_->protections) {
      body["protected_corrections"].push_back(protection);
    }
  }
  std::string serialised;
  try {
    serialised = augmented.dump();
  } catch (const Json::type_error&) {
    throw DraftEncodingError("review evidence is not well-formed UTF-8");
  }
  if (onEvidence) onEvidence(serialised);
}

void ServerDictationMirror::receiveCompletion() {
  pending_ = false;
  terminal_ = true;
  emit("server_completed");
}

void ServerDictationMirror::receiveHistory(const Json& value) {
  DraftHistoryFrame frame;
  from_json(value, frame);
  std::string baseline;
  if (checkpoint_) {
    const auto& accepted = serverAcceptedForEvidence_ ? *serverAcceptedForEvidence_ : checkpoint_->accepted;
    const auto live = DraftText::coveredTail(rawAccumulator_.transcript(), accepted.raw);
    baseline = HybridTranscriptComposer::joined(accepted.text, live.value_or(""));
  } else {
    baseline = presentation_;
  }
  auto history = history_.decode(frame.history, baseline);
  // A history of a state before or after local edits belongs to a draft that
  // is not the one shown.
  if (frame.command != command_ || frame.command != appliedCommand_) return;
  if (checkpoint_) {
    checkpoint_->history = history;
    if (onCheckpoint) onCheckpoint(*checkpoint_);
  }
  advertiseHistory(history, frame.history.available);
}

void ServerDictationMirror::advertiseHistory(const std::optional<DictationHistoryCheckpoint>& history,
                                             bool available) {
  history_.setLastAvailable(available);
  undo_.reset();
  const bool unresolved = rawAccumulator_.hasUnresolvedTurns();

  if (recording_ && !cancelled_ && available && !unresolved && history && !history->entries.empty()) {
    const auto& last = history->entries.back();
    history_.offerUndo(
        CorrectionUndoOffer{CorrectionUndo{last.id, last.text, presentation_}, sessionID_, scheduler_.clock().uptimeSeconds()});
  } else {
    history_.withdrawUndo();
  }

  if (redoSupported_ && recording_ && !cancelled_ && !recoveryPending_ && !unresolved &&
      outbox_.size() < kMaximumOutbox && history && history->redo && !history->redo->empty()) {
    history_.offerRedo(DraftRedoOffer{history->redo->back().id, sessionID_});
  } else {
    history_.withdrawRedo();
  }
}

void ServerDictationMirror::requestEditResynchronization() {
  if (!connection_) return;
  ++generation_;
  cancelSender();
  controls_.clear();
  const auto connection = std::move(connection_);
  connection_.reset();
  connection->cancel();
  epoch_.reset();
  if (onResyncNeeded) onResyncNeeded();
}

bool ServerDictationMirror::hasAccepted() const {
  return restoredDraftIsAuthoritative_ || (checkpoint_ && !checkpoint_->accepted.raw.empty());
}

bool ServerDictationMirror::wordDeletionBeforeStateFitsHistory() const {
  if (!checkpoint_ || checkpoint_->visible_raw.size() > kMaximumHistoryBytes) return false;
  const std::vector<DictationHistoryEntry> before{DictationHistoryEntry{
      std::numeric_limits<uint64_t>::max(), presentation_, checkpoint_->accepted.protections,
      std::string("00000000-0000-0000-0000-000000000000")}};
  try {
    return encodeDraft(before).size() <= kMaximumHistoryBytes;
  } catch (const DraftEncodingError&) {
    return false;
  }
}

}  // namespace rz
