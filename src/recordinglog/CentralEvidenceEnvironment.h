#pragma once
// What the central evidence uploader reaches outside itself: the account
// session, the archive service (checkpoint and owner check), the event
// history's files linked to recordings, and where its reports go. The
// process fills it in `CentralEvidenceCollection`; tests fill it with the
// loopback archive.
//
// Threading: `session` is called from any thread and answers at once; the
// coroutines run in the uploader's upload task and resume on its executor;
// `health` and `queueHealth` are called on the uploader's queue and must not
// block it. Pulls in Asio through the coroutine types: include it only where
// the environment is built or used.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancellation.h"
#include "platform/task.h"
#include "recordinglog/ArchiveWire.h"

namespace rz {

struct EvidenceReply {
  int status = 0;
  std::string body;
};

class CentralEvidenceEnvironment {
 public:
  virtual ~CentralEvidenceEnvironment() = default;
  // The signed-in account's session token; none while signed out.
  virtual std::optional<std::string> session() = 0;
  // Sends one encoded checkpoint batch, written with `heading`'s members.
  // Throws EvidenceUploadFailure (retryAfter) when the service asks for a
  // later try, another error when the exchange fails; otherwise any status
  // is answered.
  [[nodiscard]] virtual platform::Task<EvidenceReply> checkpoint(std::string body,
                                                                 ArchiveWire::CheckpointHeading heading,
                                                                 std::string token,
                                                                 platform::CancellationToken cancel) = 0;
  // Whether the capture session hash belongs to the signed-in account: true,
  // false on the service's refusal; throws otherwise.
  [[nodiscard]] virtual platform::Task<bool> authorizeSession(std::string captureSessionHash, std::string token,
                                                              platform::CancellationToken cancel) = 0;
  // The event-history file linked to the recording, if any.
  [[nodiscard]] virtual platform::Task<std::optional<ArchiveDiagnosticsFile>> collectDiagnostics(
      std::string recording) = 0;
  // Gives up the recording's link and, with the attached file's batch id,
  // the file.
  [[nodiscard]] virtual platform::Task<void> acknowledgeDiagnostics(std::string recording, std::string fileID) = 0;
  virtual void health(std::string_view word) = 0;
  virtual void queueHealth(std::map<std::string, std::string> report) = 0;
  // The latest verified ownership transfer; this build has no source of one.
  virtual std::optional<OwnershipTransferReceipt> ownershipTransfer() { return std::nullopt; }
};

}  // namespace rz

namespace rz {

struct DiagnosticAudioMetadata;

// What the diagnostic audio archive reaches outside itself. `token` answers
// at once from any thread; `key` may throw; the coroutines run in the
// archive's upload task; `health` is called on the archive's queue or in
// the upload task.
class DiagnosticAudioEnvironment {
 public:
  virtual ~DiagnosticAudioEnvironment() = default;
  virtual std::optional<std::string> token() = 0;
  virtual std::array<uint8_t, 32> key() = 0;
  // The owner check in the audio archive's form: anything unproven is false.
  [[nodiscard]] virtual platform::Task<bool> authorize(std::string captureSessionHash, std::string token,
                                                       platform::CancellationToken cancel) = 0;
  // Posts the WAV; whether the service echoed the recording, file and digest.
  [[nodiscard]] virtual platform::Task<bool> upload(std::filesystem::path wav, DiagnosticAudioMetadata metadata,
                                                    std::string digest, std::string token,
                                                    platform::CancellationToken cancel) = 0;
  virtual void health(std::string_view word) = 0;
};

}  // namespace rz
