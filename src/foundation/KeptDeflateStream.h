#pragma once
// A zlib deflate stream set up once and reset for each input. Setting a
// stream up allocates and clears its working state (up to a few hundred
// kilobytes), which costs more than compressing a small input, and made and
// freed for every input the allocator may hand it back to the system and
// fault it in again. Reset, it writes the same bytes a fresh one would.
//
// Thread: whichever thread owns it; it has no lock of its own.

#include <zlib.h>

namespace rz {

class KeptDeflateStream {
 public:
  // deflateInit2's level, window bits (31: gzip) and memory level.
  KeptDeflateStream(int level, int windowBits, int memoryLevel)
      : level_(level), windowBits_(windowBits), memoryLevel_(memoryLevel) {}
  KeptDeflateStream(const KeptDeflateStream&) = delete;
  KeptDeflateStream& operator=(const KeptDeflateStream&) = delete;
  ~KeptDeflateStream() {
    if (started_) deflateEnd(&stream_);
  }

  // The stream as a fresh one, whatever an earlier input (finished or given
  // up halfway) left in it; nullptr when zlib cannot set one up.
  z_stream* begin() {
    if (started_ && deflateReset(&stream_) != Z_OK) {
      deflateEnd(&stream_);
      started_ = false;
    }
    if (!started_) {
      stream_ = z_stream{};
      if (deflateInit2(&stream_, level_, Z_DEFLATED, windowBits_, memoryLevel_, Z_DEFAULT_STRATEGY) != Z_OK)
        return nullptr;
      started_ = true;
    }
    return &stream_;
  }

 private:
  z_stream stream_{};
  bool started_ = false;
  const int level_;
  const int windowBits_;
  const int memoryLevel_;
};

}  // namespace rz
