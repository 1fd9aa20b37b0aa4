#pragma once
// The encrypted recovery recording file: "VTRECOV1", one sealed frame per
// audio chunk, then exactly one sealed footer with the totals. Every box is
// AES-256-GCM under a key that only the writing process holds; the
// associated data binds each box to its kind, position, length and the
// totals, so a reader detects moved, dropped, relabelled or altered records.
//
// All integers are unsigned little-endian.
//   header  "VTRECOV1"
//   frame   0x01 | sequence u64 | plaintext length u32 | sealed length u32 | box
//   footer  0x02 | chunk count u64 | plaintext bytes u64 | sealed length u32 | box of ""
//
// Stateless; any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/crypto.h"

namespace rz {

// The errors of the recording's codec, writer and lease. `what()` is the
// text a user may see.
class EncryptedRecoveryRecordingError : public std::runtime_error {
 public:
  enum class Kind {
    couldNotCreateDirectory,
    couldNotCreateFile,
    unavailable,
    sizeLimitExceeded,
    malformedHeader,
    malformedFrame,
    truncated,
    authenticationFailed,
    incomplete,
    metadataMismatch,
    trailingData,
  };
  explicit EncryptedRecoveryRecordingError(Kind kind);
  Kind kind() const { return kind_; }
  // The case's name as written above ("authenticationFailed").
  static const char* name(Kind kind);
  static const char* userText(Kind kind);

 private:
  Kind kind_;
};

struct EncryptedRecoveryRecordingSummary {
  int64_t chunkCount = 0;
  int64_t plaintextByteCount = 0;
  bool operator==(const EncryptedRecoveryRecordingSummary&) const = default;
};

namespace EncryptedRecoveryRecordingCodec {

inline constexpr std::string_view header = "VTRECOV1";
// A sealed length above this is refused whatever a damaged field says, which
// bounds the memory one record can take.
inline constexpr uint32_t kMaximumSealedLength = 1'100'000;
inline constexpr uint32_t kMaximumChunkBytes = kMaximumSealedLength - 28;

std::string frameAAD(uint64_t sequence, uint32_t plaintextLength);
std::string footerAAD(uint64_t chunkCount, uint64_t plaintextByteCount);
// A whole frame; a chunk that no reader would accept (empty, or longer than
// kMaximumChunkBytes) is refused with `unavailable`.
std::string frame(const platform::AESKey256& key, uint64_t sequence, std::span<const uint8_t> plaintext);
// The same frame appended to `out` with a sealer that serves a whole run of
// frames; `out` is left as it was when the frame is refused.
void appendFrame(platform::AESGCMSealer& sealer, std::string& out, uint64_t sequence,
                 std::span<const uint8_t> plaintext);
std::string footer(const platform::AESKey256& key, uint64_t chunkCount, uint64_t plaintextByteCount);

// Receives each frame's plaintext in file order before the next is read. A
// platform::CancellationError it throws ends the read unchanged; anything
// else it throws ends it as `authenticationFailed`.
using ChunkHandler = std::function<void(std::span<const uint8_t>)>;

// Reads and verifies the file. With `prefix`, stops once that many frames
// were read (their byte total must match) and never looks further, which is
// how a file still being written is read. Throws EncryptedRecoveryRecordingError,
// std::system_error for an open or read failure, or the handler's
// cancellation. The file is opened without following a final symbolic link.
EncryptedRecoveryRecordingSummary read(const std::filesystem::path& file, const platform::AESKey256& key,
                                       const std::optional<EncryptedRecoveryRecordingSummary>& prefix,
                                       const ChunkHandler& onChunk);

}  // namespace EncryptedRecoveryRecordingCodec

}  // namespace rz
