#pragma once
// The local copy of the draft that the dictation service owns during a
// server-owned dictation: the accepted (reviewed) words, the raw words
// recognised beyond them, the undo and redo history and the review state.
//
// The mirror is bound to every `ServerDictationConnection` a dictation opens
// and fed, in order, with the service's "draft." frames and a "draft.source"
// copy of every provider event. From them it keeps the text to show
// (`presentation`) and publishes it, offers undo and redo, hands every new
// checkpoint to its owner for safe keeping and reports review phases,
// evidence and trace events. The user's undo, redo and word deletion are
// applied locally at once and confirmed by the service one edit at a time
// (the outbox); draft controls go out one at a time through a sender task.
// At the end the final text is handed over exactly once.
//
// Fencing: `generation` numbers the bindings; the frame handler, the sender
// task and the observation forwarder carry the generation they were made
// for and drop their work once it is stale. Command numbers count the local
// edits of a binding: the edits in `outbox` carry `command` - |outbox| + 1 up
// to `command`, and `command == appliedCommand` means none is outstanding.
// Every counter the service can drive is checked before arithmetic: a value
// that would wrap is refused as a malformed event, never trusted.
//
// Threading: main thread only. Work that outlives a call (the sender task,
// the before-finish hook, the forwarder) holds the mirror weakly, so the
// mirror is shared (`make`). Releasing it cancels nothing: the owner calls
// `cancel()` to end the bound connection.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/task.h"
#include "speechstream/DraftWireTypes.h"
#include "speechstream/TranscriptAccumulator.h"
#include "transport/DraftHistoryOffers.h"
#include "transport/DraftText.h"
#include "transcript/CorrectionUndo.h"
#include "transcript/ProtectedCorrection.h"
#include "transcript/SpeculativeTranscriptDelivery.h"

namespace rz {

class ServerDictationConnection;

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

// One control frame waiting to be sent.
struct QueuedControl {
  std::string text;  // the whole frame, serialised
  std::optional<std::string> evidenceEpoch;  // "draft.evidence" only: its epoch
};

class ServerDictationMirror final : public std::enable_shared_from_this<ServerDictationMirror> {
 public:
  using Fields = std::map<std::string, std::string>;
  using LocalEvent = std::function<void(const std::string& name, const Fields& fields)>;
  // Given an offer, shows it and answers whether it is shown; given none,
  // withdraws what is shown.
  using OfferUndo = DraftHistoryOffers::OfferUndo;
  using OfferRedo = DraftHistoryOffers::OfferRedo;
  using Publish = std::function<void(const std::string&)>;

  static constexpr std::size_t kMaximumFrameBytes = 1'048'576;
  static constexpr std::size_t kMaximumHistoryEntries = DraftHistoryOffers::kMaximumEntries;
  static constexpr std::size_t kMaximumHistoryBytes = DraftHistoryOffers::kMaximumBytes;
  static constexpr std::size_t kMaximumProtections = DraftHistoryOffers::kMaximumProtections;
  static constexpr std::size_t kMaximumOutbox = 64;
  static constexpr std::size_t kMaximumControls = 64;
  static constexpr std::size_t kMaximumEvidenceBytes = 16'384;
  static constexpr platform::Duration kFinishWait = std::chrono::seconds(9);
  static constexpr platform::Duration kFinishPoll = std::chrono::milliseconds(5);

  // Main thread. Every field takes its initial value; `offerUndo` and
  // `offerRedo` may be null. Offers are stamped on `scheduler`'s clock and
  // the finish waits both read and sleep on `scheduler`; the connection's
  // reports come back on `mainThread`. Both outlive the mirror.
  static std::shared_ptr<ServerDictationMirror> make(uint64_t sessionID, OfferUndo offerUndo,
                                                     OfferRedo offerRedo, Publish publish,
                                                     platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
  ~ServerDictationMirror();
  ServerDictationMirror(const ServerDictationMirror&) = delete;
  ServerDictationMirror& operator=(const ServerDictationMirror&) = delete;

  // Owner callbacks, set after construction; each may stay null.
  LocalEvent onLocalEvent;  // trace events
  std::function<void(const std::string&)> onPhase;  // review phases
  std::function<void(const std::string&)> onEvidence;  // review evidence
  std::function<void(const ServerDictationCheckpoint&)> onCheckpoint;  // every new checkpoint
  std::function<void(const std::string&)> onUserPublish;  // texts made by user edits
  std::function<void()> onResyncNeeded;  // asks the owner for a new connection

  // --- Inbound frames --------------------------------------------------------

  // One draft frame, in arrival order, from the current binding's handler.
  // Throws SpeechStreamSessionError (malformedEvent, invalidHandshake,
  // eventBackpressure), nlohmann's parse error, DraftDecodingError or
  // DraftEncodingError; what the frame changed before the failing step stays.
  void receive(const std::string& text);
  // The same for a frame with the value the connection's reader made or read
  // from it (parsed here only when it has none).
  void receive(const ReceivedMessage& frame);
  // Offers (or withdraws) undo and redo for `history`.
  void advertiseHistory(const std::optional<DictationHistoryCheckpoint>& history, bool available);
  // Drops the binding so the owner reconnects and the outbox is re-sent.
  void requestEditResynchronization();
  bool hasAccepted() const;
  bool wordDeletionBeforeStateFitsHistory() const;

  // --- Binding and controls --------------------------------------------------

  // Attaches the mirror to a new connection of the dictation. Throws the
  // connection's bind error (eventBackpressure for an oversized checkpoint);
  // the mirror's own resets stay done.
  void bind(const std::shared_ptr<ServerDictationConnection>& connection);
  // Queues one control frame (a JSON object) for the bound connection.
  void enqueue(const nlohmann::json& control);
  // Turns one pending edit into its control, sent under `command`.
  void sendUndo(const PendingUndo& edit, uint64_t command);
  // The on-device recogniser's provisional text, sent as evidence while the
  // service has accepted nothing. `raw` is not used.
  void consume(const std::string& raw, const std::string& apple, int64_t elapsedMilliseconds);
  // Drops the raw part of every draft after a user edit became a new audio
  // branch, and cuts the connection so the owner's recovery replays audio.
  void startAudioBranch(int64_t position);

  // --- Undo, redo and word deletion ------------------------------------------

  bool undoCorrection(uint64_t id, double now);
  bool redoLastChange(const std::string& id);
  bool deleteLastWord();
  bool canDeleteLastWord() const;

  // --- Recovery, finish and delivery -----------------------------------------

  // Takes over a kept checkpoint; the next binding hands it to the service.
  void restore(const ServerDictationCheckpoint& checkpoint);
  // Waits (up to 9 s, polling every 5 ms) for the service to complete the
  // draft handed back after a recovery. Throws missingSpeechComplete, or
  // CancellationError when `cancel` fires during the wait.
  platform::Task<void> waitForRecoveredDraft(platform::CancellationToken cancel = {});
  void beginFinish();
  std::optional<std::string> availableTextForExplicitFinish(const std::string& openingText) const;
  std::optional<std::string> commitRecognizedTextForExplicitFinish();
  std::optional<SpeculativeTranscriptDelivery> delivery(bool recoveryPending);
  void cancel();

  // --- State, for owners and tests --------------------------------------------

  const std::string& presentation() const { return presentation_; }
  uint64_t revision() const { return revision_; }
  const std::optional<ServerDictationCheckpoint>& checkpoint() const { return checkpoint_; }
  const std::optional<ServerDictationCheckpoint>& confirmed() const { return confirmed_; }
  bool recoveryPending() const { return recoveryPending_; }
  // The review's count of reviews in flight is 1 while this is true.
  bool pending() const { return pending_; }
  bool restoredDraftIsAuthoritative() const { return restoredDraftIsAuthoritative_; }
  uint64_t sessionID() const { return sessionID_; }
  const std::shared_ptr<ServerDictationConnection>& connection() const { return connection_; }
  const std::optional<std::string>& epoch() const { return epoch_; }
  uint64_t generation() const { return generation_; }
  uint64_t remoteRevision() const { return remoteRevision_; }
  const std::vector<PendingUndo>& outbox() const { return outbox_; }
  std::optional<bool> editReceiptsSupported() const { return editReceiptsSupported_; }
  std::optional<bool> wordEditsSupported() const { return wordEditsSupported_; }
  bool redoSupported() const { return redoSupported_; }
  const std::optional<std::pair<ServerDictationCheckpoint, std::vector<std::string>>>& legacyRestore() const {
    return legacyRestore_;
  }
  const std::set<std::string>& restoredEditIDsWithoutWireIdentity() const {
    return restoredEditIDsWithoutWireIdentity_;
  }
  uint64_t command() const { return command_; }
  uint64_t appliedCommand() const { return appliedCommand_; }
  bool recording() const { return recording_; }
  bool cancelled() const { return cancelled_; }
  bool delivered() const { return delivered_; }
  bool explicitFinishCommitted() const { return explicitFinishCommitted_; }
  bool terminal() const { return terminal_; }
  const std::optional<std::pair<CorrectionUndoOffer, ServerDictationOffer>>& legacyUndo() const { return undo_; }
  // The history entries, the offers shown and the binding's redo entries.
  const DraftHistoryOffers& history() const { return history_; }
  const std::vector<QueuedControl>& controls() const { return controls_; }
  bool senderRunning() const { return sender_.has_value(); }
  const std::optional<std::pair<std::string, int64_t>>& latestEvidence() const { return latestEvidence_; }
  const std::string& lastEvidence() const { return lastEvidence_; }
  const std::optional<ServerDictationAccepted>& serverAcceptedForEvidence() const {
    return serverAcceptedForEvidence_;
  }
  const SpeechStreamTranscriptAccumulator& rawAccumulator() const { return rawAccumulator_; }

 private:
  ServerDictationMirror(uint64_t sessionID, OfferUndo offerUndo, OfferRedo offerRedo, Publish publish,
                        platform::Scheduler& scheduler, platform::TaskRunner& mainThread);

  // Calls `onLocalEvent` when set.
  void emit(const std::string& name, const Fields& fields = {}) const;
  // Calls `publish` with `presentation_` while the origin is bound.
  void publishPresentation(LocalRecordingSource source, const std::string& reason,
                           const std::optional<std::string>& revision);

  // Inbound frame paths.
  void establishEpoch(const nlohmann::json& frame, bool& stop);
  void receiveSource(const nlohmann::json& frame, const ParsedMessage* eventValue);
  void receiveEditAcknowledgement(const nlohmann::json& frame);
  void receiveSnapshot(const nlohmann::json& frame, bool establishedEpoch);
  void receiveReview(const std::string& text, const nlohmann::json& frame);
  void receiveReviewEvidence(const std::string& text, const nlohmann::json& frame);
  void receiveCompletion();
  void receiveHistory(const nlohmann::json& frame);
  void handleCorrectionOffer(const ServerDictationSnapshot& snapshot, const ServerDictationAccepted& old);

  // Controls.
  void cancelSender();
  static platform::Task<void> runSender(std::weak_ptr<ServerDictationMirror> mirror, uint64_t generation,
                                        std::shared_ptr<ServerDictationConnection> connection,
                                        platform::CancellationToken token);
  static platform::Task<void> beforeFinish(std::weak_ptr<ServerDictationMirror> mirror);
  // The service of the previous binding cannot take the queued edits as edits.
  bool outboxNeedsUnsupportedCapability() const;

  // Edits.
  void commitEdit(PendingUndo edit, ServerDictationCheckpoint next);
  std::vector<ProtectedCorrection> acceptedProtections() const;
  std::string revisionText(const char* prefix) const;
  void publishUserEdit(const std::string& reason, const std::string& revision);

  // 1-6
  std::string presentation_;
  uint64_t revision_ = 0;
  std::optional<ServerDictationCheckpoint> checkpoint_;
  bool recoveryPending_ = false;
  bool pending_ = false;
  bool restoredDraftIsAuthoritative_ = false;
  // 11-14 (the callbacks 7-10 are public above)
  const Publish publish_;
  DraftHistoryOffers history_;
  const uint64_t sessionID_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  // 15-26
  std::shared_ptr<ServerDictationConnection> connection_;
  std::optional<std::string> epoch_;
  uint64_t generation_ = 0;
  uint64_t remoteRevision_ = 0;
  std::vector<PendingUndo> outbox_;
  std::optional<bool> editReceiptsSupported_;
  std::optional<bool> wordEditsSupported_;
  std::optional<std::pair<ServerDictationCheckpoint, std::vector<std::string>>> legacyRestore_;
  std::set<std::string> restoredEditIDsWithoutWireIdentity_;
  std::optional<ServerDictationCheckpoint> confirmed_;
  // 29-35
  uint64_t command_ = 0;
  uint64_t appliedCommand_ = 0;
  bool recording_ = true;
  bool cancelled_ = false;
  bool delivered_ = false;
  bool explicitFinishCommitted_ = false;
  bool terminal_ = false;
  // 36-51
  std::optional<std::pair<CorrectionUndoOffer, ServerDictationOffer>> undo_;
  std::optional<uint64_t> lastOfferID_;
  bool redoSupported_ = false;
  std::vector<QueuedControl> controls_;
  std::optional<platform::CancellationSource> sender_;
  std::optional<std::pair<std::string, int64_t>> latestEvidence_;
  std::string lastEvidence_;
  bool acceptedReviewWaiting_ = false;
  std::optional<ServerDictationAccepted> serverAcceptedForEvidence_;
  SpeechStreamTranscriptAccumulator rawAccumulator_{SpeechStreamMode::endpointing};
};

}  // namespace rz
