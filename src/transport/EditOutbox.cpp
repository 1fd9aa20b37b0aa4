/*
 * Keeps held edits and their command numbers in step with the service. A rebind renumbers the
 * edits from 1 or folds them into the begin checkpoint. In the folded case acknowledgements are
 * ignored until the matching snapshot settles the folded edits. Otherwise each acknowledgement is
 * matched to the front edit by id, and an applied one hands its result to the caller. Frames that
 * contradict the numbering throw before any state changes.
 */
#include "transport/EditOutbox.h"

#include "platform/text.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

namespace {

[[noreturn]] void refuseFrame() { throw SpeechStreamSessionError::malformedEvent(); }

// The number the service gives to the first of the last `count` local
// commands, or absent when `count` exceeds `command` (a state the invariant
// rules out; a service that drives us there is not trusted).
std::optional<uint64_t> firstCommandOf(uint64_t command, std::size_t count) {
  if (count > command) return std::nullopt;
  // With `command` 7 and `count` 3 the last three commands are 5, 6 and 7, so this gives 5.
  return command - count + 1;
}

}  // namespace

bool EditOutbox::needsUnsupportedCapability(const DraftEditCapabilities& capabilities) const {
  // Only an explicit false counts against receipts and word edits; an unannounced value passes.
  // Redo must have been announced.
  if (capabilities.editReceipts == false) return true;
  for (const auto& edit : edits_) {
    if (capabilities.wordEdits == false && edit.deleteBefore) return true;
    if (!capabilities.redo && edit.redoEntryID) return true;
  }
  return false;
}

std::optional<ServerDictationCheckpoint> EditOutbox::rebind(
    const DraftEditCapabilities& capabilities, const std::optional<ServerDictationCheckpoint>& current,
    const std::optional<ServerDictationCheckpoint>& confirmed) {
  legacyRestore_.reset();
  if (needsUnsupportedCapability(capabilities) && !edits_.empty() && current) {
    std::vector<std::string> ids;
    for (const auto& edit : edits_) ids.push_back(edit.id);
    legacyRestore_.emplace(*current, std::move(ids));
  }
  // Folded edits are already in the begin checkpoint, so numbering starts at 0; otherwise two held
  // edits become commands 1 and 2.
  command_ = legacyRestore_ ? 0 : edits_.size();
  appliedCommand_ = 0;
  if (legacyRestore_) return legacyRestore_->first;
  return edits_.empty() ? current : confirmed;
}

void EditOutbox::forgetWireIdentities(std::optional<ServerDictationCheckpoint>& begin) {
  restoredEditIDsWithoutWireIdentity_.clear();
  if (begin && begin->history) {
    for (auto& entry : begin->history->entries) {
      if (entry.edit_id) restoredEditIDsWithoutWireIdentity_.insert(*entry.edit_id);
      entry.edit_id.reset();
    }
  }
  for (auto& edit : edits_) {
    if (edit.entryEditID && restoredEditIDsWithoutWireIdentity_.count(*edit.entryEditID)) edit.entryEditID.reset();
  }
}

std::pair<ServerDictationCheckpoint, std::vector<std::string>> EditOutbox::settleLegacyRestore(
    uint64_t command, const ServerDictationAccepted& accepted, const std::string& raw) {
  const auto& [legacy, ids] = *legacyRestore_;
  // The size check comes before the id loop, which indexes `edits_`. Edits held since the rebind
  // may follow the folded ones.
  bool matches = command == 0 && accepted == legacy.accepted &&
                 platform::canonicallyEquivalent(raw, legacy.visible_raw) && edits_.size() >= ids.size();
  for (std::size_t i = 0; matches && i < ids.size(); ++i) matches = edits_[i].id == ids[i];
  if (!matches) refuseFrame();
  auto restored = std::move(*legacyRestore_);
  legacyRestore_.reset();
  edits_.erase(edits_.begin(), edits_.begin() + static_cast<std::ptrdiff_t>(restored.second.size()));
  // Later edits are numbered afresh: three held with two folded leaves one, as command 1.
  command_ = edits_.size();
  appliedCommand_ = 0;
  return restored;
}

EditOutbox::Acknowledgement EditOutbox::acknowledge(const std::string& editID, const std::string& status,
                                                    std::optional<uint64_t> reportedCommand) {
  Acknowledgement answer;
  // While a legacy restore is pending the held edits carry no command
  // numbers on this binding; the legacy snapshot settles them.
  if (legacyRestore_ || edits_.empty() || editID != edits_.front().id) return answer;
  answer.syncEvent = edits_.front().redoEntryID ? "redo_sync" : "undo_sync";

  if (status == "applied") {
    const auto remaining = edits_.size() - 1;
    if (remaining > 0) {
      // With commands 3 to 5 held, two remain and the next is 4.
      answer.nextCommand = firstCommandOf(command_, remaining);
      if (!answer.nextCommand) refuseFrame();
    }
    answer.kind = Acknowledgement::Kind::applied;
    answer.count = remaining;
    answer.confirmed = std::move(edits_.front().result);
    edits_.erase(edits_.begin());
    return answer;
  }

  if (status == "rejected" && edits_.front().isRedo()) {
    // New speech overtook the redo: the service dropped it and every edit
    // queued after it.
    const auto rejected = firstCommandOf(command_, edits_.size());
    // A missing reported command compares unequal and is refused too.
    if (!rejected || reportedCommand != rejected) refuseFrame();
    answer.kind = Acknowledgement::Kind::supersededBySpeech;
    answer.count = edits_.size();
    edits_.clear();
    // Rewinds to the rejected redo's number: 3 when commands 3 to 5 were held.
    command_ = *rejected;
    return answer;
  }

  // A refused undo or any other status lands here; the edits stay held.
  answer.kind = Acknowledgement::Kind::rejected;
  return answer;
}

void EditOutbox::dropRaw() {
  for (auto& edit : edits_) {
    edit.raw.clear();
    edit.result.accepted.raw.clear();
    edit.result.visible_raw.clear();
  }
}

}  // namespace rz
