/*
 * Turns a byte string into one gzip member and back with zlib, all in memory: compression is a
 * single call, decompression a loop over a fixed buffer.
 */
#include "support/gzip_bytes.h"

#include <zlib.h>

namespace rz::test {

std::string gzipBytes(const std::string& bytes) {
  z_stream stream{};
  deflateInit2(&stream, 5, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // Asked after the init so the bound covers the gzip wrapper too; with that much room the one
  // Z_FINISH call can end the stream.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::optional<std::string> gunzipBytes(const std::string& gzip) {
  z_stream stream{};
  if (inflateInit2(&stream, 31) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  stream.avail_in = static_cast<uInt>(gzip.size());
  std::string out;
  char buffer[65536];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  // Cut-off input never reaches Z_STREAM_END, and bytes after the first member stay in avail_in,
  // so both give nullopt.
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace rz::test
