#pragma once
// The user's edits of a server-owned draft that the service has not yet
// confirmed, in the order they were made, with the command numbers that
// fence the service's answers.
//
// Command numbers count the local edits of a binding: the edits held carry
// `command` - |edits| + 1 up to `command`, and `command == appliedCommand`
// means the service has answered every one. Only the front edit is in
// flight; the next goes once it is acknowledged. A service whose previous
// binding could not take the held edits as edits gets them folded into the
// begin checkpoint instead (the legacy restore); its first snapshot must
// then name them, and settles them.
//
// The outbox holds at most `kMaximum` edits; a caller checks `full()` before
// making another. Every counter the service can drive is checked before
// arithmetic: a value that would wrap is refused as a malformed event.
//
// Threading: none of its own; the owning mirror keeps it on the main thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "speechstream/DraftWireTypes.h"
#include "transport/DraftValue.h"

namespace rz {

// What the service's edit capabilities allow; absent where it has not said.
struct DraftEditCapabilities {
  std::optional<bool> editReceipts;
  std::optional<bool> wordEdits;
  bool redo = false;
};

class EditOutbox {
 public:
  static constexpr std::size_t kMaximum = 64;

  // The answer to one acknowledgement frame.
  struct Acknowledgement {
    enum class Kind {
      ignored,  // not about the front edit, or while a legacy restore settles
      applied,  // the front edit was applied and left the outbox
      supersededBySpeech,  // a redo was overtaken: every held edit dropped
      rejected,  // the service refused the front edit
    };
    Kind kind = Kind::ignored;
    std::string syncEvent;  // "undo_sync" or "redo_sync"
    std::size_t count = 0;  // applied: the edits left; superseded: the edits dropped
    // applied: the checkpoint the service now holds, and the next edit's
    // command when another waits.
    std::optional<ServerDictationCheckpoint> confirmed;
    std::optional<uint64_t> nextCommand;
  };

  bool empty() const { return edits_.empty(); }
  std::size_t size() const { return edits_.size(); }
  bool full() const { return edits_.size() >= kMaximum; }
  const PendingUndo& front() const { return edits_.front(); }
  const std::vector<PendingUndo>& edits() const { return edits_; }
  uint64_t command() const { return command_; }
  uint64_t appliedCommand() const { return appliedCommand_; }
  // Every local command answered by the service.
  bool settled() const { return command_ == appliedCommand_; }
  // Nothing held and every command answered.
  bool drained() const { return edits_.empty() && settled(); }
  bool legacyRestorePending() const { return legacyRestore_.has_value(); }
  // Whether an undo may name the undone entry's edit id to the service.
  bool entryHasWireIdentity(const std::string& editID) const {
    return !restoredEditIDsWithoutWireIdentity_.count(editID);
  }
  // The service cannot take the held edits as edits.
  bool needsUnsupportedCapability(const DraftEditCapabilities& capabilities) const;

  // A local command that the next snapshot must answer; returns its number.
  uint64_t advanceCommand() { return ++command_; }
  // Holds an edit whose command was advanced.
  void hold(PendingUndo edit) { edits_.push_back(std::move(edit)); }
  // A snapshot answered every command up to `command`.
  void markApplied(uint64_t command) { appliedCommand_ = command; }

  // A new binding whose service last said `capabilities`: the held edits
  // are folded into `current` when that service cannot take them as edits;
  // the command numbers start again. Returns the checkpoint the binding
  // begins from (`current` with nothing held, else `confirmed`).
  std::optional<ServerDictationCheckpoint> rebind(const DraftEditCapabilities& capabilities,
                                                  const std::optional<ServerDictationCheckpoint>& current,
                                                  const std::optional<ServerDictationCheckpoint>& confirmed);
  // The local edit ids the begin checkpoint's history carries are not told
  // to the service; a later undo of such an entry must not name them either.
  void forgetWireIdentities(std::optional<ServerDictationCheckpoint>& begin);
  // The first snapshot after a legacy restore: it must carry the folded
  // draft (`accepted`, `raw`) at command 0. Returns the checkpoint and ids of
  // the settled edits. Throws malformedEvent when it does not match.
  std::pair<ServerDictationCheckpoint, std::vector<std::string>> settleLegacyRestore(
      uint64_t command, const ServerDictationAccepted& accepted, const std::string& raw);
  // One acknowledgement frame's `edit_id`, `status` and `command` (when sent).
  // Throws malformedEvent when the service's numbers break the invariant.
  Acknowledgement acknowledge(const std::string& editID, const std::string& status,
                              std::optional<uint64_t> reportedCommand);
  // Drops the raw part of every held edit: a new audio branch began.
  void dropRaw();

 private:
  std::vector<PendingUndo> edits_;
  uint64_t command_ = 0;
  uint64_t appliedCommand_ = 0;
  std::optional<std::pair<ServerDictationCheckpoint, std::vector<std::string>>> legacyRestore_;
  std::set<std::string> restoredEditIDsWithoutWireIdentity_;
};

}  // namespace rz
