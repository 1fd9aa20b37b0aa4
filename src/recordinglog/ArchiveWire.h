#pragma once
// The evidence archive's wire: the checkpoint request (a gzip body whose
// digest, taken before compression, names it in its headers), the batch it
// carries, the receipt that proves it stored, the pending entry kept on disk
// per recording, and the ownership-transfer receipt with its eligibility rule.
//
// The batch is written compact with sorted keys and ISO dates with
// milliseconds; the pending entry with dates as seconds since 2001. The
// service checks the digest of the exact bytes it receives, so spacing and
// escaping are free beyond that.
//
// Threading: pure functions and value types; any thread. Includes the HTTPS
// client's request type (and with it Asio): include only where requests are
// built.

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/https_client.h"
#include "recordinglog/LocalRecordingLog.h"

namespace rz {

// The event-history file attached to a checkpoint.
struct ArchiveDiagnosticsFile {
  std::string batchID;     // "batch_id"
  std::string gzipBase64;  // "gzip_base64": the file's gzip stream, standard base64
  bool operator==(const ArchiveDiagnosticsFile&) const = default;
};

// `tooLarge`: a body over 32 MiB, never compressed. `compression`: the
// compressor failed, or the body lacks the values the headers are made of.
class ArchiveWireFailure : public std::runtime_error {
 public:
  enum class Kind { tooLarge, compression };
  explicit ArchiveWireFailure(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Why a checkpoint or an owner check proved nothing. `retryAfter` carries
// the delay the service asked for (at most 86,400 s); the last four park the
// recording's evidence, the others are retried.
class EvidenceUploadFailure : public std::runtime_error {
 public:
  enum class Kind {
    retryAfter,
    accountChanged,
    unacknowledged,
    ownerUnverifiable,
    authenticationRequired,
    invalidPayload,
    expired,
  };
  explicit EvidenceUploadFailure(Kind kind, double retryAfterSeconds = 0);
  Kind kind() const { return kind_; }
  double retryAfterSeconds() const { return retryAfterSeconds_; }
  // The parking reason ("owner_unverifiable", ...), or none when retried.
  std::optional<std::string> parkingReason() const;

 private:
  Kind kind_;
  double retryAfterSeconds_;
};

namespace ArchiveWire {

inline constexpr std::size_t kMaximumBodyBytes = 33554432;
inline constexpr const char* kCheckpointPath = "v3/dictation/archive/checkpoint";

// POST <origin>/v3/dictation/archive/checkpoint, 30 s, the gzip of `body`
// and exactly eight headers. Throws ArchiveWireFailure, or the JSON reader's
// error (nlohmann::json::parse_error) for a body that is no JSON.
platform::HTTPSRequest checkpointRequest(std::string_view body, const std::string& token, const std::string& origin);
// The members of a checkpoint body that its request's headers repeat.
struct CheckpointHeading {
  std::string dictationID;
  std::string captureSessionHash;
  platform::WallTime startedAt;
};
// The same request for a body written with `heading`'s members (a batch's
// `encodedWith`): the headers take them from `heading`, and the body, most
// of it events and the attached file, is not read again to find them.
// Throws ArchiveWireFailure.
platform::HTTPSRequest checkpointRequest(std::string_view body, const CheckpointHeading& heading,
                                         const std::string& token, const std::string& origin);
// Deflate level 5 in a gzip wrapper, in one pass. Throws ArchiveWireFailure.
std::string gzip(std::string_view bytes);
// SHA-256 of `body` as 64 lower-case hex digits.
std::string digest(std::string_view body);
// The file id of a digest: its first 32 digits with the 13th set to "4" and
// the 17th to "8", grouped 8-4-4-4-12.
std::string fileID(std::string_view digest);
// The checkpoint and owner-check status rule: throws the failure a 400
// (payload codes), 401, 403 ("capture_owner_mismatch") or 410 stands for;
// returns for every other status, which decides nothing by itself.
void requireUploadStatus(int status, std::string_view body);
// The "Retry-After" delay of a 429 reply, when its whole text is a finite,
// non-negative decimal number; capped at 86,400 s.
std::optional<double> retryAfter(int status, const std::optional<std::string>& header);
// The capture session hash of an account token: SHA-256, URL-safe base64
// without padding (43 characters).
std::string sessionHash(std::string_view token);

}  // namespace ArchiveWire

struct CentralEvidenceBatch {
  int64_t schema = 1;
  std::string dictationID;  // lower-case UUID
  std::vector<LocalRecordingLog::Event> events;
  bool incomplete = false;
  int64_t after = 0;
  platform::WallTime startedAt;
  std::string captureSessionHash;
  std::optional<ArchiveDiagnosticsFile> diagnosticsFile;

  // One compact JSON object, keys sorted at every level, dates (the batch's
  // and each event's timestamp) as "YYYY-MM-DDTHH:MM:SS.mmmZ".
  std::string encoded() const;
  // The same document with `encodedEvents` (each `encodedEvent` of one
  // event, in order) in place of `events`: a caller that measured its events
  // encodes each of them once.
  std::string encodedWith(const std::vector<std::string>& encodedEvents) const;
  // One event as the batch writes it; its length is what the batch budget counts.
  static std::string encodedEvent(const LocalRecordingLog::Event& event);
  // The members its request's headers repeat.
  ArchiveWire::CheckpointHeading heading() const { return {dictationID, captureSessionHash, startedAt}; }
};

struct CentralEvidenceReceipt {
  int64_t schema = 0;
  std::string dictationID;
  int64_t acceptedThrough = 0;
  std::vector<std::string> stores;
  std::optional<std::string> sha256;
  std::optional<std::string> fileID;

  // Unknown keys are ignored; a required member missing or mistyped throws.
  static CentralEvidenceReceipt decode(std::string_view json);
  // Every member carries the value that proves the batch stored.
  bool provesStorage(const std::string& dictationID, int64_t acceptedThrough, const std::string& digest) const;
};

struct CentralEvidencePending {
  std::string recording;
  std::string sessionHash;
  platform::WallTime createdAt;
  int64_t through = 0;
  bool needsUpload = false;
  std::optional<std::string> parkedReason;
  std::optional<std::string> authorizationHash;
  std::optional<int64_t> attempts;
  std::optional<platform::WallTime> retryAt;
  std::optional<bool> incompleteAcknowledged;
  std::optional<double> ownershipTransferVerifiedAt;
  bool operator==(const CentralEvidencePending&) const = default;

  std::string encoded() const;
  static CentralEvidencePending decode(std::string_view json);
};

struct OwnershipTransferReceipt {
  int64_t schema = 1;
  std::string sessionHash;
  std::vector<std::string> captureHashes;
  double verifiedAt = 0;  // seconds since 1970
  bool operator==(const OwnershipTransferReceipt&) const = default;

  std::string encoded() const;
  static OwnershipTransferReceipt decode(std::string_view json);
  // The capture hashes this receipt releases to `currentSessionHash` at
  // `now`; empty unless every rule holds.
  std::set<std::string> eligibleCaptures(const std::string& currentSessionHash, platform::WallTime now) const;
};

}  // namespace rz
