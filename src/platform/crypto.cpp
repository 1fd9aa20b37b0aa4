#include "platform/crypto.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace rz::platform {

SHA256Digest sha256(std::string_view bytes) {
  SHA256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    throw std::runtime_error("SHA-256 digest failed");
  return digest;
}

std::string lowerHexPrefix(const SHA256Digest& digest, std::size_t byteCount) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < byteCount && i < digest.size(); ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace rz::platform
