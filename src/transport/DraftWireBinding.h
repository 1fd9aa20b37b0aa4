#pragma once
// What a server-owned draft says to and hears from the connection it is bound
// to: the connection itself, the epoch and edit capabilities the service
// announced on its first draft frame, the last snapshot revision seen, the
// outbound draft controls with their sender task, and the on-device evidence
// offered while the service has accepted nothing.
//
// Fencing: `generation` numbers the bindings. The sender task carries the
// generation it was started for and ends once that is stale; the owner's
// frame handler checks it the same way. Controls go out one at a time, never
// from inside the call that queued them; at most `kMaximumControls` wait (a
// newer evidence of the same epoch replaces the one waiting), and one more,
// or one with no JSON form, cuts the connection so the owner's recovery
// takes over.
//
// Threading: main thread only. The sender task holds the binding weakly, so
// the binding is shared (`make`). `close()` ends it for good.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/cancellation.h"
#include "platform/task.h"
#include "transport/EditOutbox.h"

namespace rz {

class ServerDictationConnection;

class DraftWireBinding final : public std::enable_shared_from_this<DraftWireBinding> {
 public:
  static constexpr std::size_t kMaximumControls = 64;
  static constexpr std::size_t kMaximumEvidenceBytes = 16'384;

  // What became of an edit handed to `sendEdit`.
  enum class EditSend {
    sent,  // queued as its control
    waitingForEpoch,  // nothing is bound yet; the first snapshot sends it
    needsResynchronization,  // the service cannot take it as an edit
    unencodable,  // its protections have no JSON form; nothing went out
  };

  static std::shared_ptr<DraftWireBinding> make();
  ~DraftWireBinding();
  DraftWireBinding(const DraftWireBinding&) = delete;
  DraftWireBinding& operator=(const DraftWireBinding&) = delete;

  // Attaches a new connection: the previous one is cut, waiting controls
  // dropped, the epoch forgotten. Returns the new generation.
  uint64_t attach(const std::shared_ptr<ServerDictationConnection>& connection);
  // Cuts the bound connection so the owner makes a new one; false when none
  // is bound.
  bool detach();
  // As `detach`, and the evidence offered so far is forgotten: the audio
  // that evidence described is replayed on a new branch.
  void branch();
  // Ends the binding for good: nothing is sent after this.
  void close();

  // Checks a draft frame's epoch. The first frame of a binding fixes the
  // epoch and the service's capabilities and answers true. Throws
  // malformedEvent for a missing, ill-formed or different epoch and
  // invalidHandshake for a capability version other than 1; the epoch
  // stays fixed when a capability is refused.
  bool acceptEpoch(const nlohmann::json& frame);
  void setRemoteRevision(uint64_t revision) { remoteRevision_ = revision; }

  // Queues one control frame (a JSON object) for the bound connection.
  void send(const nlohmann::json& control);
  // Turns one held edit into its control, sent under `command`;
  // `nameEntry` lets an undo name the undone entry's edit id.
  EditSend sendEdit(const PendingUndo& edit, uint64_t command, bool nameEntry);
  // The on-device recogniser's provisional text at `elapsedMilliseconds`,
  // sent as evidence when `wanted` (the service has accepted nothing) and
  // it is new. Kept either way for the next epoch.
  void offerEvidence(const std::string& text, int64_t elapsedMilliseconds, bool wanted);
  // Sends the evidence kept from an earlier epoch to the one just fixed.
  void replayEvidence(bool wanted);

  const std::shared_ptr<ServerDictationConnection>& connection() const { return connection_; }
  const std::optional<std::string>& epoch() const { return epoch_; }
  uint64_t generation() const { return generation_; }
  uint64_t remoteRevision() const { return remoteRevision_; }
  const DraftEditCapabilities& capabilities() const { return capabilities_; }

 private:
  struct QueuedControl {
    std::string text;  // the whole frame, serialised
    std::optional<std::string> evidenceEpoch;  // "draft.evidence" only: its epoch
  };

  DraftWireBinding() = default;
  void cancelSender();
  static platform::Task<void> runSender(std::weak_ptr<DraftWireBinding> binding, uint64_t generation,
                                        std::shared_ptr<ServerDictationConnection> connection,
                                        platform::CancellationToken token);

  std::shared_ptr<ServerDictationConnection> connection_;
  std::optional<std::string> epoch_;
  uint64_t generation_ = 0;
  uint64_t remoteRevision_ = 0;
  DraftEditCapabilities capabilities_;
  std::vector<QueuedControl> controls_;
  std::optional<platform::CancellationSource> sender_;
  std::optional<std::pair<std::string, int64_t>> latestEvidence_;
  std::string lastEvidence_;
  bool closed_ = false;
};

}  // namespace rz
