/*
 * Reads and writes the collector's upload receipt as JSON, and inflates a whole gzip batch in
 * memory with a single zlib call.
 */
#include "eventhistory/HistoryUploadWire.h"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "foundation/RotatingHistoryFiles.h"

namespace rz {

std::optional<HistoryUploadReceipt> HistoryUploadReceipt::decode(std::string_view json) {
  // With exceptions off, malformed text yields a discarded value, so it ends in nullopt instead of
  // a throw.
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto batch = parsed.find("batchID");
  auto accepted = parsed.find("accepted");
  if (batch == parsed.end() || !batch->is_string()) return std::nullopt;
  if (accepted == parsed.end() || !accepted->is_boolean()) return std::nullopt;
  return HistoryUploadReceipt{batch->get<std::string>(), accepted->get<bool>()};
}

std::string HistoryUploadReceipt::encoded() const {
  // Keeps insertion order, so batchID is written before accepted.
  nlohmann::ordered_json json;
  json["batchID"] = batchID;
  json["accepted"] = accepted;
  return json.dump();
}

std::string HistoryGzipReader::decompress(std::string_view gzip) {
  using Failure = HistoryGzip::Failure;
  if (gzip.size() > kMaxInputBytes) throw Failure();
  z_stream stream{};
  // 31 is 15 + 16: the largest window, with only a gzip wrapper accepted.
  if (inflateInit2(&stream, 31) != Z_OK) throw Failure();
  // One bigger than allowed, so an over-long result shows as a full buffer.
  std::string output(kMaxOutputBytes + 1, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  stream.avail_in = static_cast<uInt>(gzip.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  const int status = inflate(&stream, Z_FINISH);
  const uLong produced = stream.total_out;
  const uLong consumed = stream.total_in;
  // Freed before the check, whose throw would otherwise leak zlib's state.
  inflateEnd(&stream);
  // Truncated input never reaches the stream's end; 262,145 bytes of output can, so the size is
  // checked too. Trailing bytes leave consumed short.
  if (status != Z_STREAM_END || produced > kMaxOutputBytes || consumed != gzip.size()) throw Failure();
  output.resize(produced);
  return output;
}

}  // namespace rz
