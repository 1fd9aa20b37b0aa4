// Binding the mirror to a connection, the outbound draft controls and their
// sender, the before-finish hook, on-device evidence and the audio branch.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/coro.h"
#include "platform/main_loop.h"
#include "speechstream/SpeechStreamErrors.h"
#include "transport/ServerDictationConnection.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

using Json = nlohmann::json;

namespace {

// The protections as the JSON array a control carries; absent when one of
// their texts has no JSON form (ill-formed UTF-8).
std::optional<Json> encodedProtections(const std::vector<ProtectedCorrection>& protections) {
  Json array = Json::array();
  for (const auto& protection : protections) array.push_back(protection);
  try {
    (void)array.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return array;
}

}  // namespace

// --- Binding -----------------------------------------------------------------

bool ServerDictationMirror::outboxNeedsUnsupportedCapability() const {
  if (editReceiptsSupported_ == false) return true;
  for (const auto& edit : outbox_) {
    if (wordEditsSupported_ == false && edit.deleteBefore) return true;
    if (!redoSupported_ && edit.redoEntryID) return true;
  }
  return false;
}

void ServerDictationMirror::bind(const std::shared_ptr<ServerDictationConnection>& connection) {
  RZ_ASSERT_MAIN_THREAD();
  if (connection_) connection_->cancel();
  cancelSender();
  controls_.clear();
  lastEvidence_.clear();
  const uint64_t bound = ++generation_;
  emit("reconnect", {{"generation", std::to_string(bound)},
                     {"text", presentation_},
                     {"raw", checkpoint_ ? checkpoint_->visible_raw : std::string()}});
  rawAccumulator_ = SpeechStreamTranscriptAccumulator(connection->mode());

  connection_ = connection;
  epoch_.reset();
  remoteRevision_ = 0;
  serverAcceptedForEvidence_.reset();
  if (checkpoint_) serverAcceptedForEvidence_ = checkpoint_->accepted;

  // The previous service could not take the queued edits as edits: the
  // begin checkpoint carries them folded in instead.
  legacyRestore_.reset();
  if (outboxNeedsUnsupportedCapability() && !outbox_.empty() && checkpoint_) {
    std::vector<std::string> ids;
    for (const auto& edit : outbox_) ids.push_back(edit.id);
    legacyRestore_.emplace(*checkpoint_, std::move(ids));
  }

  command_ = legacyRestore_ ? 0 : outbox_.size();
  appliedCommand_ = 0;
  pending_ = false;
  terminal_ = false;
  lastOfferID_.reset();
  undo_.reset();
  history_.rebind();
  recoveryPending_ = checkpoint_.has_value();

  if (!outbox_.empty()) {
    advertiseHistory(checkpoint_ ? checkpoint_->history : std::nullopt, /*available=*/true);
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

  std::optional<ServerDictationCheckpoint> begin;
  if (legacyRestore_) {
    begin = legacyRestore_->first;
  } else {
    begin = outbox_.empty() ? checkpoint_ : confirmed_;
  }
  history_.setBindingRedo(begin && begin->history && begin->history->redo ? *begin->history->redo
                                                                           : std::vector<DictationRedoEntry>{});

  // The service is not told local edit ids at begin, so a later undo of such
  // an entry must not name it either.
  restoredEditIDsWithoutWireIdentity_.clear();
  if (begin && begin->history) {
    for (auto& entry : begin->history->entries) {
      if (entry.edit_id) restoredEditIDsWithoutWireIdentity_.insert(*entry.edit_id);
      entry.edit_id.reset();
    }
  }
  for (auto& edit : outbox_) {
    if (edit.entryEditID && restoredEditIDsWithoutWireIdentity_.count(*edit.entryEditID)) edit.entryEditID.reset();
  }

  const bool finishing = !recording_ && outbox_.empty();
  ServerDictationConnection::BeforeFinish hook = [weak] { return beforeFinish(weak); };
  ServerDictationConnection::DraftHandler handler = [weak, bound](const ReceivedMessage& frame) {
    auto mirror = weak.lock();
    if (!mirror || mirror->cancelled_ || mirror->generation_ != bound) return;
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
  auto settled = [](const ServerDictationMirror& mirror) {
    return mirror.outbox_.empty() && mirror.command_ == mirror.appliedCommand_;
  };
  while (true) {
    {
      auto mirror = weak.lock();
      if (!mirror) throw platform::CancellationError();
      if (mirror->cancelled_ || settled(*mirror)) {
        if (!mirror->cancelled_) co_return;
        break;
      }
    }
    if (clock.uptime() >= deadline) break;
    if (co_await platform::sleepFor(*scheduler, kFinishPoll) == platform::SleepResult::cancelled)
      throw platform::CancellationError();
  }
  throw SpeechStreamSessionError::missingSpeechComplete();
}

// --- Controls ------------------------------------------------------------------

void ServerDictationMirror::enqueue(const Json& control) {
  RZ_ASSERT_MAIN_THREAD();
  if (cancelled_ || !connection_) {
    if (connection_) connection_->cancel();
    return;
  }
  std::string text;
  try {
    text = control.dump();
  } catch (const Json::exception&) {
    connection_->cancel();
    return;
  }
  std::optional<std::string> evidenceEpoch;
  if (control.is_object()) {
    auto type = control.find("type");
    auto epoch = control.find("epoch");
    if (type != control.end() && type->is_string() && *type == "draft.evidence" && epoch != control.end() &&
        epoch->is_string())
      evidenceEpoch = epoch->get<std::string>();
  }
  if (evidenceEpoch && !controls_.empty() && controls_.back().evidenceEpoch == evidenceEpoch) {
    controls_.back() = QueuedControl{std::move(text), std::move(evidenceEpoch)};
  } else if (controls_.size() >= kMaximumControls) {
    connection_->cancel();
    return;
  } else {
    controls_.push_back(QueuedControl{std::move(text), std::move(evidenceEpoch)});
  }
  if (!sender_) {
    sender_.emplace();
    platform::spawnOnMain(runSender(weak_from_this(), generation_, connection_, sender_->token()));
  }
}

void ServerDictationMirror::cancelSender() {
  if (sender_) sender_->cancel();
  sender_.reset();
}

platform::Task<void> ServerDictationMirror::runSender(std::weak_ptr<ServerDictationMirror> weak, uint64_t generation,
                                                      std::shared_ptr<ServerDictationConnection> connection,
                                                      platform::CancellationToken token) {
  // Never send from inside the call that queued the control: the frame
  // handler that queued it runs to completion first.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  while (true) {
    std::string text;
    {
      auto mirror = weak.lock();
      if (!mirror || mirror->generation_ != generation || mirror->cancelled_) break;
      if (mirror->controls_.empty()) break;
      if (token.isCancelled()) {
        connection->cancel();
        co_return;
      }
      text = std::move(mirror->controls_.front().text);
      mirror->controls_.erase(mirror->controls_.begin());
    }
    bool sent = true;
    try {
      co_await connection->sendText(std::move(text));
    } catch (...) {
      sent = false;
    }
    if (!sent) {
      connection->cancel();
      break;
    }
  }
  // A cancelled task was already replaced; a failed one makes room for the
  // next control to start a new sender.
  auto mirror = weak.lock();
  if (mirror && mirror->generation_ == generation && !token.isCancelled()) mirror->sender_.reset();
}

void ServerDictationMirror::sendUndo(const PendingUndo& edit, uint64_t command) {
  RZ_ASSERT_MAIN_THREAD();
  if (!epoch_) return;
  if (editReceiptsSupported_ == false) {
    requestEditResynchronization();
    return;
  }
  Json frame = {{"epoch", *epoch_}, {"command", command}, {"edit_id", edit.id}};
  if (edit.isRedo()) {
    if (!redoSupported_) {
      requestEditResynchronization();
      return;
    }
    auto protections = encodedProtections(edit.redoBefore->protections);
    if (!protections) return;
    frame["type"] = "draft.history.redo";
    frame["entry"] = *edit.redoEntryID;
    frame["raw"] = edit.raw;
    frame["before"] = {{"text", edit.redoBefore->text}, {"protections", std::move(*protections)}};
    enqueue(frame);
    emit("redo_sync", {{"phase", "transmitted"}, {"command", edit.id}});
    return;
  }
  if (edit.deleteBefore) {
    if (wordEditsSupported_ != true) {
      requestEditResynchronization();
      return;
    }
    auto protections = encodedProtections(edit.deleteProtections.value_or(std::vector<ProtectedCorrection>{}));
    if (!protections) return;
    frame["type"] = "draft.word.delete";
    frame["before"] = *edit.deleteBefore;
    frame["text"] = edit.result.accepted.text;
    frame["raw"] = edit.raw;
    frame["protections"] = std::move(*protections);
    enqueue(frame);
    emit("word_delete_sync", {{"phase", "transmitted"}, {"command", edit.id}});
    return;
  }
  frame["type"] = "draft.history.undo";
  frame["entry"] = edit.entry;
  frame["raw"] = edit.raw;
  if (redoSupported_ && edit.savedRedo) {
    try {
      (void)encodeDraft(*edit.savedRedo);
      frame["redo_state"] = *edit.savedRedo;
    } catch (const DraftEncodingError&) {
      // The undo still goes; the service keeps its own redo state.
    }
  }
  if (wordEditsSupported_ == true && edit.entryEditID &&
      !restoredEditIDsWithoutWireIdentity_.count(*edit.entryEditID))
    frame["entry_edit_id"] = *edit.entryEditID;
  enqueue(frame);
  emit("undo_sync", {{"phase", "transmitted"}, {"command", edit.id}});
}

// --- Evidence ------------------------------------------------------------------

void ServerDictationMirror::consume(const std::string&, const std::string& apple, int64_t elapsedMilliseconds) {
  RZ_ASSERT_MAIN_THREAD();
  if (cancelled_) return;
  if (!apple.empty()) latestEvidence_.emplace(apple, elapsedMilliseconds);
  const bool serviceAcceptedNothing = !checkpoint_ || checkpoint_->accepted.raw.empty();
  if (!recording_ || restoredDraftIsAuthoritative_ || !serviceAcceptedNothing || !epoch_ || apple.empty() ||
      apple == lastEvidence_ || apple.size() > kMaximumEvidenceBytes)
    return;
  lastEvidence_ = apple;
  enqueue(Json{{"type", "draft.evidence"}, {"epoch", *epoch_}, {"text", apple}, {"audio_ms", elapsedMilliseconds}});
}

// --- Audio branch --------------------------------------------------------------

void ServerDictationMirror::startAudioBranch(int64_t) {
  RZ_ASSERT_MAIN_THREAD();
  for (auto* kept : {&checkpoint_, &confirmed_}) {
    if (!*kept) continue;
    (*kept)->accepted.raw.clear();
    (*kept)->visible_raw.clear();
  }
  for (auto& edit : outbox_) {
    edit.raw.clear();
    edit.result.accepted.raw.clear();
    edit.result.visible_raw.clear();
  }
  rawAccumulator_ = SpeechStreamTranscriptAccumulator(SpeechStreamMode::endpointing);
  ++generation_;
  cancelSender();
  controls_.clear();
  if (connection_) connection_->cancel();
  connection_.reset();
  epoch_.reset();
  latestEvidence_.reset();
  lastEvidence_.clear();
  restoredDraftIsAuthoritative_ = true;
}

}  // namespace rz
