/*
 * Carries a draft's local edits and review evidence to the service over one connection at a time.
 * `attach` binds a connection, and the first frame given to `acceptEpoch` fixes the epoch and
 * capabilities that `sendEdit` and `offerEvidence` depend on. Both build JSON frames and pass them
 * to `send`, which queues them for a single sender coroutine that writes them in order. A sender
 * left over from an earlier binding stops because the generation has moved on or the binding is
 * closed.
 */
#include "transport/DraftWireBinding.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "foundation/RotatingHistoryFiles.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "speechstream/SpeechStreamErrors.h"
#include "transport/ServerDictationConnection.h"

namespace rz {

using Json = nlohmann::json;

namespace {

[[noreturn]] void refuseFrame() { throw SpeechStreamSessionError::malformedEvent(); }

// Capabilities are announced as the JSON integer 1; 1.0, true or "1" are not
// that integer.
bool isIntegerOne(const Json& value) {
  // In nlohmann::json, is_number_integer is true for unsigned values as well, so the unsigned case
  // is tested first.
  if (value.is_number_unsigned()) return value.get<uint64_t>() == 1;
  if (value.is_number_integer()) return value.get<int64_t>() == 1;
  return false;
}

// The protections as the JSON array a control carries; absent when one of
// their texts has no JSON form (ill-formed UTF-8).
std::optional<Json> encodedProtections(const std::vector<ProtectedCorrection>& protections) {
  Json array = Json::array();
  for (const auto& protection : protections) array.push_back(protection);
  // dump runs only for its UTF-8 check, since a JSON string takes any bytes until it is written
  // out. Unchecked, the failure would surface in `send`, which cancels the connection.
  try {
    (void)array.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return array;
}

}  // namespace

std::shared_ptr<DraftWireBinding> DraftWireBinding::make() {
  RZ_ASSERT_MAIN_THREAD();
  // `send` uses weak_from_this, which needs the object to be owned by a shared_ptr.
  return std::shared_ptr<DraftWireBinding>(new DraftWireBinding());
}

DraftWireBinding::~DraftWireBinding() = default;

// --- Binding -------------------------------------------------------------------

uint64_t DraftWireBinding::attach(const std::shared_ptr<ServerDictationConnection>& connection) {
  RZ_ASSERT_MAIN_THREAD();
  if (connection_) connection_->cancel();
  cancelSender();
  controls_.clear();
  // Cleared so that the same evidence can go out again on the new connection; `latestEvidence_`
  // stays for `replayEvidence`.
  lastEvidence_.clear();
  connection_ = connection;
  epoch_.reset();
  remoteRevision_ = 0;
  return ++generation_;
}

bool DraftWireBinding::detach() {
  if (!connection_) return false;
  ++generation_;
  cancelSender();
  controls_.clear();
  // The member is emptied before the cancel, so whatever the cancel sets off finds the binding
  // already detached.
  const auto connection = std::move(connection_);
  connection_.reset();
  connection->cancel();
  epoch_.reset();
  return true;
}

// Unlike `detach`, this also forgets the latest evidence, so words heard before the branch cannot
// be replayed after it.
void DraftWireBinding::branch() {
  ++generation_;
  cancelSender();
  controls_.clear();
  if (connection_) connection_->cancel();
  connection_.reset();
  epoch_.reset();
  latestEvidence_.reset();
  lastEvidence_.clear();
}

// Final: `attach` does not clear `closed_`. The generation stays as it is, and a running sender
// stops on `closed_` instead.
void DraftWireBinding::close() {
  closed_ = true;
  cancelSender();
  controls_.clear();
  if (connection_) connection_->cancel();
  connection_.reset();
}

// True only for the frame that sets the epoch; later frames must repeat it exactly. An
// `edit_version` or `redo_version` of 2 fails the handshake, while a `word_edit_version` of 2 only
// leaves word edits off.
bool DraftWireBinding::acceptEpoch(const Json& frame) {
  const auto frameEpoch = frame.find("epoch");
  if (frameEpoch == frame.end() || !frameEpoch->is_string() ||
      !isUUIDText(frameEpoch->get_ref<const std::string&>())) {
    refuseFrame();
  }
  if (epoch_) {
    if (*epoch_ != frameEpoch->get_ref<const std::string&>()) refuseFrame();
    return false;
  }
  epoch_ = frameEpoch->get<std::string>();

  const auto editVersion = frame.find("edit_version");
  if (editVersion != frame.end() && !isIntegerOne(*editVersion)) {
    throw SpeechStreamSessionError::invalidHandshake();
  }
  capabilities_.editReceipts = editVersion != frame.end();

  const auto wordEditVersion = frame.find("word_edit_version");
  capabilities_.wordEdits = wordEditVersion != frame.end() && isIntegerOne(*wordEditVersion);

  const auto redoVersion = frame.find("redo_version");
  if (redoVersion != frame.end() && !isIntegerOne(*redoVersion)) {
    throw SpeechStreamSessionError::invalidHandshake();
  }
  capabilities_.redo = redoVersion != frame.end();
  return true;
}

// --- Controls --------------------------------------------------------------------

void DraftWireBinding::send(const Json& control) {
  RZ_ASSERT_MAIN_THREAD();
  if (closed_ || !connection_) {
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
  // Newer evidence replaces evidence waiting at the back, even in a full queue. An undo followed
  // by evidence A becomes the undo followed by B, but evidence A followed by an undo gets B
  // appended, so edits keep their place. The first test matters: two edits both lack an evidence
  // epoch, would compare equal, and the newer would overwrite the older.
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

// The running task sees the cancelled token only when it next resumes; the reset lets `send` start
// another at once.
void DraftWireBinding::cancelSender() {
  if (sender_) sender_->cancel();
  sender_.reset();
}

platform::Task<void> DraftWireBinding::runSender(std::weak_ptr<DraftWireBinding> weak, uint64_t generation,
                                                 std::shared_ptr<ServerDictationConnection> connection,
                                                 platform::CancellationToken token) {
  // Never send from inside the call that queued the control: the frame
  // handler that queued it runs to completion first.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  while (true) {
    std::string text;
    {
      // The strong reference ends with this block, so a send in progress does not keep the binding
      // alive. Every condition is checked again on each pass because it may have changed during
      // the wait.
      auto binding = weak.lock();
      if (!binding || binding->generation_ != generation || binding->closed_) break;
      if (binding->controls_.empty()) break;
      if (token.isCancelled()) {
        connection->cancel();
        co_return;
      }
      // Taken off the queue before the wait, because `send` may add to or replace the back of the
      // queue meanwhile.
      text = std::move(binding->controls_.front().text);
      binding->controls_.erase(binding->controls_.begin());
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
  auto binding = weak.lock();
  // The generation and token tests keep an old task from clearing its successor's sender. Nothing
  // suspends between finding the queue empty and this reset, so a control queued later finds no
  // sender and starts one.
  if (binding && binding->generation_ == generation && !token.isCancelled()) binding->sender_.reset();
}

// `sent` means handed to `send`, not received by the service. Redo is tested first, then word
// deletion, and what remains is an undo. An edit kind the service has not announced asks for
// resynchronization, but an undo without redo support still goes, just without `redo_state`.
DraftWireBinding::EditSend DraftWireBinding::sendEdit(const PendingUndo& edit, uint64_t command, bool nameEntry) {
  RZ_ASSERT_MAIN_THREAD();
  if (!epoch_) return EditSend::waitingForEpoch;
  if (capabilities_.editReceipts == false) return EditSend::needsResynchronization;
  Json frame = {{"epoch", *epoch_}, {"command", command}, {"edit_id", edit.id}};
  if (edit.isRedo()) {
    if (!capabilities_.redo) return EditSend::needsResynchronization;
    auto protections = encodedProtections(edit.redoBefore->protections);
    if (!protections) return EditSend::unencodable;
    frame["type"] = "draft.history.redo";
    frame["entry"] = *edit.redoEntryID;
    frame["raw"] = edit.raw;
    frame["before"] = {{"text", edit.redoBefore->text}, {"protections", std::move(*protections)}};
    send(frame);
    return EditSend::sent;
  }
  if (edit.deleteBefore) {
    if (capabilities_.wordEdits != true) return EditSend::needsResynchronization;
    auto protections = encodedProtections(edit.deleteProtections.value_or(std::vector<ProtectedCorrection>{}));
    if (!protections) return EditSend::unencodable;
    frame["type"] = "draft.word.delete";
    frame["before"] = *edit.deleteBefore;
    frame["text"] = edit.result.accepted.text;
    frame["raw"] = edit.raw;
    frame["protections"] = std::move(*protections);
    send(frame);
    return EditSend::sent;
  }
  frame["type"] = "draft.history.undo";
  frame["entry"] = edit.entry;
  frame["raw"] = edit.raw;
  if (capabilities_.redo && edit.savedRedo) {
    try {
      (void)encodeDraft(*edit.savedRedo);
      frame["redo_state"] = *edit.savedRedo;
    } catch (const DraftEncodingError&) {
      // The undo still goes; the service keeps its own redo state.
    }
  }
  if (capabilities_.wordEdits == true && edit.entryEditID && nameEntry) frame["entry_edit_id"] = *edit.entryEditID;
  send(frame);
  return EditSend::sent;
}

// --- Evidence ----------------------------------------------------------------------

void DraftWireBinding::offerEvidence(const std::string& text, int64_t elapsedMilliseconds, bool wanted) {
  RZ_ASSERT_MAIN_THREAD();
  if (closed_) return;
  // Kept even when unwanted, too long or ahead of the epoch, so that `replayEvidence` can offer it
  // later.
  if (!text.empty()) latestEvidence_.emplace(text, elapsedMilliseconds);
  if (!wanted || !epoch_ || text.empty() || text == lastEvidence_ || text.size() > kMaximumEvidenceBytes) return;
  lastEvidence_ = text;
  send(Json{{"type", "draft.evidence"}, {"epoch", *epoch_}, {"text", text}, {"audio_ms", elapsedMilliseconds}});
}

void DraftWireBinding::replayEvidence(bool wanted) {
  if (!latestEvidence_) return;
  // These are copies on purpose: `offerEvidence` takes the text by reference and rebuilds
  // `latestEvidence_` from it.
  const auto [evidence, elapsed] = *latestEvidence_;
  offerEvidence(evidence, elapsed, wanted);
}

}  // namespace rz
