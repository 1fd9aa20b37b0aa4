#pragma once
// A SHA-256 digest fed piece by piece, for content too large to hold whole
// (a file written record by record). Through OpenSSL, kept out of this
// header. One owner at a time; any thread.

#include <memory>
#include <string_view>

#include "platform/crypto.h"

namespace rz::platform {

class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of every byte given so far; the stream then takes no more.
  SHA256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace rz::platform
