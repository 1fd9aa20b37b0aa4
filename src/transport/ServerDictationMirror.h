#pragma once
// The local copy of the draft that the dictation service owns during a
// server-owned dictation, composed of three parts that each own their state:
// the draft value (`DraftValue`: the text the service and the user agree on),
// the edit outbox (`EditOutbox`: the user's edits awaiting the service) and
// the wire binding (`DraftWireBinding`: the connection, its epoch and
// capabilities, the outbound controls). The mirror runs the flows that
// touch more than one of them.
//
// The mirror is bound to every `ServerDictationConnection` a dictation opens
// and fed, in order, with the service's "draft." frames and a "draft.source"
// copy of every provider event. From them it keeps the text to show and
// publishes it, offers undo and redo, hands every new checkpoint to its host
// for safe keeping and reports review phases, evidence and trace events. The
// user's undo, redo and word deletion are applied locally at once and
// confirmed by the service one edit at a time. At the end the final text is
// handed over exactly once.
//
// Threading: main thread only. Work that outlives a call (the before-finish
// hook, the frame handler, the observation forwarder) holds the mirror
// weakly, so the mirror is shared (`make`); it holds its host weakly too, and
// tells a host that is gone nothing. Releasing the mirror cancels nothing:
// the owner calls `cancel()` to end the bound connection.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/clock.h"
#include "platform/task.h"
#include "speechstream/DraftWireTypes.h"
#include "speechstream/TranscriptAccumulator.h"
#include "transport/DraftHistoryOffers.h"
#include "transport/DraftText.h"
#include "transport/DraftValue.h"
#include "transport/DraftWireBinding.h"
#include "transport/EditOutbox.h"
#include "transcript/CorrectionUndo.h"
#include "transcript/ProtectedCorrection.h"
#include "transcript/SpeculativeTranscriptDelivery.h"

namespace rz {

class ServerDictationConnection;

// What the mirror tells the one who owns it. Every call is on the main
// thread; none may release the mirror.
class ServerDictationMirrorHost {
 public:
  using Fields = std::map<std::string, std::string>;
  // A trace event of the draft's flow.
  virtual void mirrorTraceEvent(const std::string& name, const Fields& fields) = 0;
  // A review phase the service reported: "started", "accepted" or "failed".
  virtual void mirrorReviewPhase(const std::string& phase) = 0;
  // A review evidence envelope, as the service sent it or completed here.
  virtual void mirrorReviewEvidence(const std::string& envelope) = 0;
  // A new checkpoint of the draft, for safe keeping.
  virtual void mirrorCheckpoint(const ServerDictationCheckpoint& checkpoint) = 0;
  // A text a user edit made, to publish under the user's origin.
  virtual void mirrorUserEdit(const std::string& text) = 0;
  // The binding was dropped: the owner makes a new connection.
  virtual void mirrorNeedsConnection() = 0;
  // Given an offer, shows it and answers whether it is shown; given none,
  // withdraws what is shown.
  virtual bool mirrorOfferUndo(const std::optional<CorrectionUndoOffer>& offer) = 0;
  virtual bool mirrorOfferRedo(const std::optional<DraftRedoOffer>& offer) = 0;
  // The draft's text to show, under the origin bound for it
  // (LocalRecordingTrace::presentationOrigin()).
  virtual void mirrorPublish(const std::string& text) = 0;

 protected:
  ~ServerDictationMirrorHost() = default;
};

class ServerDictationMirror final : public std::enable_shared_from_this<ServerDictationMirror> {
 public:
  using Fields = ServerDictationMirrorHost::Fields;

  static constexpr std::size_t kMaximumFrameBytes = 1'048'576;
  static constexpr std::size_t kMaximumHistoryEntries = DraftHistoryOffers::kMaximumEntries;
  static constexpr std::size_t kMaximumHistoryBytes = DraftHistoryOffers::kMaximumBytes;
  static constexpr std::size_t kMaximumProtections = DraftHistoryOffers::kMaximumProtections;
  static constexpr platform::Duration kFinishWait = std::chrono::seconds(9);
  static constexpr platform::Duration kFinishPoll = std::chrono::milliseconds(5);

  // Main thread. `host` hears what the mirror tells its owner, offers and
  // texts included; a host that is gone hears nothing and shows no offer.
  // Offers are stamped on `scheduler`'s clock and the finish waits both
  // read and sleep on `scheduler`, which outlives the mirror.
  static std::shared_ptr<ServerDictationMirror> make(uint64_t sessionID, std::weak_ptr<ServerDictationMirrorHost> host,
                                                     platform::Scheduler& scheduler);
  ~ServerDictationMirror();
  ServerDictationMirror(const ServerDictationMirror&) = delete;
  ServerDictationMirror& operator=(const ServerDictationMirror&) = delete;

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

  // --- Binding ---------------------------------------------------------------

  // Attaches the mirror to a new connection of the dictation. Throws the
  // connection's bind error (eventBackpressure for an oversized checkpoint);
  // the mirror's own resets stay done.
  void bind(const std::shared_ptr<ServerDictationConnection>& connection);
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
  // The bound connection's marker hears that the dictation's work is done
  // with, kept or thrown away; nothing while no connection is bound.
  void markWorkCompleted();
  void markWorkDiscarded();

  // --- What the owner asks of the draft --------------------------------------

  // The recording's controls are ready: undo and redo are offered for the
  // kept checkpoint's history again, while the service keeps a history.
  void readvertiseHistory();
  // The service accepted a review of the draft (or the draft it took over
  // from a kept checkpoint stands as accepted).
  bool hasAcceptedReview() const;
  // A review is on its way.
  bool reviewPending() const { return draft_.pending; }

  // --- The parts, read-only ----------------------------------------------------
  // What the mirror's own tests check of each part after a frame or an edit.

  const DraftValue& draft() const { return draft_; }
  const std::string& presentation() const { return draft_.presentation; }
  uint64_t revision() const { return draft_.revision; }
  const std::optional<ServerDictationCheckpoint>& checkpoint() const { return draft_.checkpoint; }
  const DraftWireBinding& wire() const { return *wire_; }
  // The history entries, the offers shown and the binding's redo entries.
  const DraftHistoryOffers& history() const { return history_; }

 private:
  ServerDictationMirror(uint64_t sessionID, std::weak_ptr<ServerDictationMirrorHost> host,
                        platform::Scheduler& scheduler);

  // The host, while it lives.
  std::shared_ptr<ServerDictationMirrorHost> host() const { return host_.lock(); }
  void emit(const std::string& name, const Fields& fields = {}) const;
  void tellCheckpoint(const ServerDictationCheckpoint& checkpoint) const;
  // Hands the host the presentation while the origin is bound.
  void publishPresentation(LocalRecordingSource source, const std::string& reason,
                           const std::optional<std::string>& revision);

  // Inbound frame paths.
  void receiveSource(const nlohmann::json& frame, const ParsedMessage* eventValue);
  void receiveEditAcknowledgement(const nlohmann::json& frame);
  void receiveSnapshot(const nlohmann::json& frame, bool establishedEpoch);
  void receiveReview(const std::string& text, const nlohmann::json& frame);
  void receiveReviewEvidence(const std::string& text, const nlohmann::json& frame);
  void receiveHistory(const nlohmann::json& frame);
  void handleCorrectionOffer(const ServerDictationSnapshot& snapshot, const ServerDictationAccepted& old);
  // Whether on-device evidence may go to the service now.
  bool evidenceWanted() const;
  // Drops the binding so the owner reconnects and the outbox is re-sent;
  // nothing when no connection is bound.
  void requestEditResynchronization();

  // Edits.
  static platform::Task<void> beforeFinish(std::weak_ptr<ServerDictationMirror> mirror);
  void sendEdit(const PendingUndo& edit, uint64_t command);
  bool undoOffered(uint64_t id);
  void commitEdit(PendingUndo edit, ServerDictationCheckpoint next);
  std::string revisionText(const char* prefix) const;
  void publishUserEdit(const std::string& reason, const std::string& revision);

  const std::weak_ptr<ServerDictationMirrorHost> host_;
  const uint64_t sessionID_;
  platform::Scheduler& scheduler_;
  DraftValue draft_;
  EditOutbox outbox_;
  const std::shared_ptr<DraftWireBinding> wire_;
  DraftHistoryOffers history_;
  bool acceptedReviewWaiting_ = false;  // an accepted review waits for the snapshot that settles it
};

}  // namespace rz
