#pragma once
// The two small formats around a history upload: the collector's receipt
// for a file and the one-shot gzip reader for the sealed batches an earlier
// spool layout left behind.
//
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace rz {

// The collector's answer to an accepted upload.
struct HistoryUploadReceipt {
  std::string batchID;
  bool accepted = false;

  bool operator==(const HistoryUploadReceipt&) const = default;

  // Both keys required with their JSON types; other keys are ignored.
  static std::optional<HistoryUploadReceipt> decode(std::string_view json);
  std::string encoded() const;
};

struct HistoryGzipReader {
  static constexpr std::size_t kMaxInputBytes = 270'336;
  static constexpr std::size_t kMaxOutputBytes = 262'144;

  // One gzip member (no zlib or raw deflate stream, nothing after it) that
  // inflates to at most kMaxOutputBytes. Throws HistoryGzip::Failure for
  // every kind of failure.
  static std::string decompress(std::string_view gzip);
};

}  // namespace rz
