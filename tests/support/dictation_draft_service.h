#pragma once
// The loopback dictation service's own draft of each request, so the
// client's draft mirror is exercised against a peer that keeps state, not
// only against hand-fed frames.
//
// Per request the service keeps a draft: an epoch (a fresh UUID), the
// accepted part {raw, text, protections}, the visible tail (raw words beyond
// the accepted raw), a revision, the last applied command, and a history
// (serial, undo entries with ids, texts, protections and edit ids, a redo
// list). It answers the draft protocol the way the client expects:
// - the inner "draft.begin" adopts its checkpoint (or starts empty) and is
//   answered with a first "draft.snapshot" carrying the capabilities;
// - every snapshot carries the history (the client turns history on only
//   once it saw one) in delta form against its own baseline,
//   joined(accepted text, tail), with real deltas (common prefix and suffix
//   in Unicode scalars) and only the entries not yet sent on the request,
//   "ids" listing all of them;
// - "draft.history.enable" is recorded and its redo list adopted;
// - "draft.history.undo", "draft.history.redo" and "draft.word.delete" are
//   applied to the service's own draft the way the client applies them
//   locally (the new accepted raw is the whole raw, the undo and redo stacks
//   move the same way), then answered with "draft.edit.ack" "applied" and a
//   snapshot of the new command and revision; an edit that does not fit the
//   service's draft is answered "rejected";
// - "draft.applied", "draft.evidence" and the legacy "draft.undo" are
//   recorded only; "draft.stop" is answered once with "draft.completed".
// A request's "connection.cancel" closes its draft: nothing more is sent for
// it and held edits are dropped.
//
// What the client sends that does not fit the service's draft (a wrong epoch
// or command number, a word deletion whose text differs from the service's
// own result, …) is written to `problems()`, so a test can assert that the
// two sides never disagreed.
//
// Texts: the service's draft text is joined(accepted text, tail) and its
// word deletion follows the client's last-word rule, computed here on its
// own. It does not capitalise a tail after a sentence end the way the
// client's display does, so scripts keep accepted texts that a tail follows
// free of a final ".", "?" or "!".
//
// Test-driven operations (`speak`, `revise`, `review`, `send`,
// `releaseAcknowledgements`) may be called from any thread. The service's
// socket belongs to its connection thread, so they run there, in call
// order, after the next frame the client sends on that request (the
// client's own controls and byte acknowledgements, or a `kWake` text the
// test sends). An operation for a request whose draft has not begun waits
// for the begin frame.
//
// `install` adds the draft to a service script, keeping the script's own
// request handler (it runs after the draft's). Install the speech sessions
// (support/dictation_speech_session.h) as well for "session.ready" and
// "provider.completed".
//
// Threading: the handlers run on the service's connection threads; every
// member may be called from any thread. One lock guards the drafts; it is
// never held while a frame is sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "speechstream/DraftWireTypes.h"
#include "support/dictation_service.h"

namespace rz::test {

struct DictationDraftServiceOptions {
  // The capabilities every snapshot announces; absent leaves the key out.
  std::optional<nlohmann::json> editVersion = 1;
  std::optional<nlohmann::json> wordEditVersion = 1;
  std::optional<nlohmann::json> redoVersion = 1;
  // Snapshots carry the history (without it the client can only take
  // correction offers).
  bool history = true;
};

// The service's draft of one request, as the accessors copy it out.
struct ServiceDraft {
  std::string epoch;
  ServerDictationAccepted accepted;
  std::string tail;  // the raw words beyond the accepted raw
  uint64_t revision = 0;  // of the last snapshot sent
  uint64_t command = 0;  // the last client command applied
  // serial, entries (oldest first), redo (last is redone next); `current` is
  // the draft text as of the last snapshot.
  DictationHistoryCheckpoint history;
  bool historyEnabled = false;  // "draft.history.enable" arrived
  bool pending = false;  // a review is under way
  bool recoveryPending = false;
  bool completed = false;  // "draft.completed" was sent
  bool closed = false;  // the request was cancelled
  bool historySent = true;  // the snapshots carry the history
  // The "draft.begin" frame that started the draft.
  std::optional<nlohmann::json> begin;
  // Every "draft." control the client sent on the request, in order.
  std::vector<nlohmann::json> controls;
  // Every draft frame the service sent on the request, in order.
  std::vector<nlohmann::json> sent;
  // The raw transcript of the speech the service recognised on the request.
  std::string transcript;

  // joined(accepted text, tail): the text the client should show.
  std::string text() const;
  // joined(accepted raw, tail).
  std::string raw() const;
  // The draft as the client's checkpoint should hold it once it applied the
  // last snapshot: the accepted part, the raw, the history when sent (with
  // a redo list, empty rather than absent).
  ServerDictationCheckpoint checkpoint() const;
};

class DictationDraftService {
 public:
  // A client text the service ignores, sent by a test to have the queued
  // operations run.
  static constexpr const char* kWake = R"({"type":"test.wake"})";

  explicit DictationDraftService(DictationDraftServiceOptions options = {});

  // Runs the draft in every request `script` serves.
  void install(DictationServiceScript& script);

  // --- Test-driven operations (run after the request's next frame) ---------

  // The service recognises speech: segment `segment` now reads `text`
  // ("speech.started" for a new segment, then "speech.completed" when final,
  // else "transcript.updated"). The raw transcript is the segments' texts
  // joined in the order they began; the tail follows it beyond the accepted
  // raw, and new speech ends redo. A snapshot follows.
  void speak(const std::string& requestID, int segment, const std::string& text, bool final);
  // The service accepts or corrects text: the previous draft text becomes a
  // history entry, redo ends, the accepted part and the tail are replaced,
  // and a snapshot (with `offer` when given) goes out.
  void revise(const std::string& requestID, const std::string& acceptedRaw, const std::string& acceptedText,
              const std::string& tail, std::optional<uint64_t> offer = std::nullopt,
              std::vector<ProtectedCorrection> protections = {});
  // A "draft.review" of `phase`; "started" sets the pending flag the
  // following snapshots carry, the other phases clear it.
  void review(const std::string& requestID, const std::string& phase);
  // Any inner text, unchanged.
  void send(const std::string& requestID, const std::string& inner);

  // While held, edit controls are kept unanswered (neither applied nor
  // acknowledged), so the client's edits stay in flight.
  void holdAcknowledgements(bool hold);
  // Stops holding; the held edits are applied and acknowledged after the
  // request's next frame.
  void releaseAcknowledgements();
  // The next `count` edit controls are answered "rejected" and not applied.
  void rejectNext(int count = 1);

  // --- What the service holds and saw ----------------------------------------

  std::optional<ServiceDraft> draft(const std::string& requestID) const;
  // The draft text ("" before the draft began).
  std::string text(const std::string& requestID) const;
  uint64_t revision(const std::string& requestID) const;
  uint64_t command(const std::string& requestID) const;
  std::vector<nlohmann::json> controls(const std::string& requestID) const;
  // The "type" of each control, in order.
  std::vector<std::string> controlTypes(const std::string& requestID) const;
  // Edit controls held unanswered right now.
  std::size_t heldEdits(const std::string& requestID) const;
  // Operations still waiting for a frame.
  std::size_t waitingOperations(const std::string& requestID) const;
  // Where the client's frames did not fit the service's draft.
  std::vector<std::string> problems() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace rz::test
