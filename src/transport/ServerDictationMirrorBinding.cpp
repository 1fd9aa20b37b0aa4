// Binding the mirror to a connection, the before-finish hook, the edits and
// on-device evidence handed to the wire, and the audio branch.

#include "platform/coro.h"
#include "platform/main_loop.h"
#include "speechstream/SpeechStreamErrors.h"
#include "transport/ServerDictationConnection.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

// --- Binding -----------------------------------------------------------------

void ServerDictationMirror::bind(const std::shared_ptr<ServerDictationConnection>& connection) {
  RZ_ASSERT_MAIN_THREAD();
  // The capabilities are still those of the previous binding's service.
  const DraftEditCapabilities previous = wire_->capabilities();
  const uint64_t bound = wire_->attach(connection);
  emit("reconnect", {{"generation", std::to_string(bound)},
                     {"text", draft_.presentation},
                     {"raw", draft_.checkpoint ? draft_.checkpoint->visible_raw : std::string()}});
  draft_.rawAccumulator = SpeechStreamTranscriptAccumulator(connection->mode());
  draft_.serviceAccepted.reset();
  if (draft_.checkpoint) draft_.serviceAccepted = draft_.checkpoint->accepted;

  // The previous service could not take the queued edits as edits: the
  // begin checkpoint carries them folded in instead.
  std::optional<ServerDictationCheckpoint> begin = outbox_.rebind(previous, draft_.checkpoint, draft_.confirmed);
  draft_.pending = false;
  draft_.terminal = false;
  draft_.lastOfferID.reset();
  draft_.legacyUndo.reset();
  history_.rebind();
  draft_.recoveryPending = draft_.checkpoint.has_value();

  if (!outbox_.empty()) {
    advertiseHistory(draft_.checkpoint ? draft_.checkpoint->history : std::nullopt, /*available=*/true);
  }

  // The connection may report from any thread; the event is made on the main
  // loop, stamped with this binding's generation even once it is stale.
  std::weak_ptr<ServerDictationMirror> weak = weak_from_this();
  connection->setMainThreadObservation([weak, bound](std::map<std::string, std::string> fields) {
    auto mirror = weak.lock();
    if (!mirror) return;
    fields["generation"] = std::to_string(bound);
    mirror->emit("connection_observation", fields);
  });
  emit("connection_observation", {{"phase", "bound"}, {"generation", std::to_string(bound)}});

  history_.setBindingRedo(begin && begin->history && begin->history->redo ? *begin->history->redo
                                                                           : std::vector<DictationRedoEntry>{});
  // The service is not told local edit ids at begin, so a later undo of such
  // an entry must not name it either.
  outbox_.forgetWireIdentities(begin);

  const bool finishing = !draft_.recording && outbox_.empty();
  ServerDictationConnection::BeforeFinish hook = [weak] { return beforeFinish(weak); };
  ServerDictationConnection::DraftHandler handler = [weak, bound](const ReceivedMessage& frame) {
    auto mirror = weak.lock();
    if (!mirror || mirror->draft_.cancelled || mirror->wire_->generation() != bound) return;
    mirror->receive(frame);
  };
  connection->bind(begin, finishing, std::move(hook), std::move(handler));
}

platform::Task<void> ServerDictationMirror::beforeFinish(std::weak_ptr<ServerDictationMirror> weak) {
  platform::Scheduler* scheduler = nullptr;
  {
    auto mirror = weak.lock();
    if (!mirror) throw platform::CancellationError();
    // The scheduler outlives the mirror, so the wait may go on reading and
    // sleeping on it once the mirror is gone.
    scheduler = &mirror->scheduler_;
  }
  const platform::Clock& clock = scheduler->clock();
  const platform::Duration deadline = clock.uptime() + kFinishWait;
  auto settled = [](const ServerDictationMirror& mirror) { return mirror.outbox_.drained(); };
  while (true) {
    {
      auto mirror = weak.lock();
      if (!mirror) throw platform::CancellationError();
      if (mirror->draft_.cancelled || settled(*mirror)) {
        if (!mirror->draft_.cancelled) co_return;
        break;
      }
    }
    if (clock.uptime() >= deadline) break;
    if (co_await platform::sleepFor(*scheduler, kFinishPoll) == platform::SleepResult::cancelled)
      throw platform::CancellationError();
  }
  throw SpeechStreamSessionError::missingSpeechComplete();
}

// --- Edits on the wire ----------------------------------------------------------

void ServerDictationMirror::sendEdit(const PendingUndo& edit, uint64_t command) {
  const bool nameEntry = edit.entryEditID && outbox_.entryHasWireIdentity(*edit.entryEditID);
  switch (wire_->sendEdit(edit, command, nameEntry)) {
    case DraftWireBinding::EditSend::sent:
      if (edit.isRedo()) {
        emit("redo_sync", {{"phase", "transmitted"}, {"command", edit.id}});
      } else if (edit.deleteBefore) {
        emit("word_delete_sync", {{"phase", "transmitted"}, {"command", edit.id}});
      } else {
        emit("undo_sync", {{"phase", "transmitted"}, {"command", edit.id}});
      }
      return;
    case DraftWireBinding::EditSend::needsResynchronization:
      requestEditResynchronization();
      return;
    case DraftWireBinding::EditSend::waitingForEpoch:
    case DraftWireBinding::EditSend::unencodable:
      return;
  }
}

// --- Evidence ------------------------------------------------------------------

void ServerDictationMirror::consume(const std::string&, const std::string& apple, int64_t elapsedMilliseconds) {
  RZ_ASSERT_MAIN_THREAD();
  if (draft_.cancelled) return;
  wire_->offerEvidence(apple, elapsedMilliseconds, evidenceWanted());
}

// --- Audio branch --------------------------------------------------------------

void ServerDictationMirror::startAudioBranch(int64_t) {
  RZ_ASSERT_MAIN_THREAD();
  draft_.dropRaw();
  outbox_.dropRaw();
  wire_->branch();
}

}  // namespace rz
