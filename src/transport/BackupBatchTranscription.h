#pragma once
// The backup batch upload: a whole recording (24 kHz 16-bit mono PCM) sent
// in one HTTPS POST to the dictation service's recovery route, answered
// with the transcript of the whole recording. Each call owns its session,
// request id and reply buffer, keeps nothing afterwards and retries
// nothing; redirects are refused, so a 3xx reply is judged as the answer.
//
// Threading: `transcribe` runs on the main loop (its three log lines are
// written there); the exchange itself runs on the network thread. The
// other members are pure and safe anywhere. Include this only where
// coroutines are written (it pulls in Asio through the HTTPS client).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/task.h"
#include "recovery/RecoveryStorage.h"
#include "transport/BackupBatchTranscriptionError.h"
#include "transport/DictationRelay.h"

namespace rz {

// Where an upload goes and what build it announces.
struct BackupBatchEndpoint {
  std::string origin;
  std::optional<std::string> build;
  // The dictation service of this build's channel and the bundle's version.
  static BackupBatchEndpoint forMainBundle();
};

struct BackupBatchTranscription {
  static constexpr std::size_t kMaximumAudioBytes = 14'400'000;
  static constexpr std::size_t kMaximumReplyBytes = 262'144;
  static constexpr std::size_t kMaximumTextBytes = 131'072;
  static constexpr platform::Duration kTimeout = std::chrono::seconds(40);
  static constexpr const char* kRoute = "v3/dictation/recovery";
  // The diagnostic context of an upload no recovery scoped.
  static constexpr const char* kUnscopedContext = "session=unscoped kind=direct";

  // Empty, odd-length or over-long audio: invalidAudio.
  static void checkAudio(std::size_t bytes);
  // The POST without its per-transfer headers (request id, history
  // headers); throws invalidAudio for audio out of bounds. Logs nothing.
  static RelayURLRequest request(std::size_t audioBytes, const BackupBatchConfiguration& configuration,
                                 const BackupBatchEndpoint& endpoint);
  // Judges a complete reply: the trimmed transcript, or service(status) /
  // invalidResponse.
  static std::string response(std::string_view body, int status);
  // A short snake_case word for a failure, for log lines.
  static std::string failureCategory(const std::exception_ptr& error);

  // Sends `pcm` (moved into the request body, never copied again) and
  // returns the trimmed transcript. Throws BackupBatchTranscriptionError,
  // platform::NativeErrorException (URL loading) or
  // platform::CancellationError. `context` is the diagnostic context of
  // the three log lines, whose elapsed times are read on `clock`.
  static platform::Task<std::string> transcribe(std::string pcm, BackupBatchConfiguration configuration,
                                                BackupBatchEndpoint endpoint,
                                                std::optional<std::string> recordingID, std::string context,
                                                const platform::Clock& clock,
                                                platform::CancellationToken cancel = {});
};

}  // namespace rz
