/*
 * Wraps OpenSSL for SHA-256, AES-256-GCM boxes and Ed25519 signatures, with hex and base64
 * helpers. A sealed box is nonce, ciphertext and tag in one string. The one-shot seal and open
 * functions build a sealer or opener for a single box, while a kept one reuses its key schedule
 * across boxes. Failed key, hash and box operations throw; base64 decoding returns nullopt and
 * signature checking returns false instead.
 */
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "platform/random.h"
#include "platform/sha256_stream.h"

namespace rz::platform {

namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The algorithms fetched once for the process: named by the legacy
// accessors, each use would look them up in the provider tables again,
// which costs more than sealing or hashing a short text. Fetched objects
// are shared by every thread.
const EVP_CIPHER* aes256GCM() {
  // Initialised once, by whichever thread comes first, and never freed. A failed fetch is
  // remembered as null, and each call then falls back to the legacy accessor.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher ? cipher : EVP_aes_256_gcm();
}

const EVP_MD* sha256Method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method ? method : EVP_sha256();
}

// Sets the cipher, then the nonce length, then the key, because the length has to be in place
// before a nonce is loaded. Sealer and opener both pass a null nonce, which prepares only the key
// schedule; they load a nonce for each box.
CipherContext gcmContext(const AESKey256& key, const uint8_t* nonce, bool encrypt) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context ||
      EVP_CipherInit_ex(context.get(), aes256GCM(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAESGCMNonceBytes), nullptr) != 1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1)
    throw std::runtime_error("AES-GCM set-up failed");
  return context;
}

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MDContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using MDContext = std::unique_ptr<EVP_MD_CTX, MDContextFree>;

PKey privateKeyObject(const Ed25519PrivateKey& privateKey) {
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey.data(),
                                        privateKey.size()));
  if (!key) throw CryptoKeyError("Ed25519 private key refused by the key library");
  return key;
}

// The standard alphabet only: '-' and '_' of the URL form are refused, and so is '=', which
// base64Decode counts separately.
bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

SHA256Digest sha256(std::string_view bytes) {
  SHA256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256Method(), nullptr) != 1 ||
      length != digest.size())
    throw std::runtime_error("SHA-256 digest failed");
  return digest;
}

struct SHA256Stream::Context {
  MDContext digest{EVP_MD_CTX_new()};
};

SHA256Stream::SHA256Stream() : context_(std::make_unique<Context>()) {
  if (!context_->digest || EVP_DigestInit_ex(context_->digest.get(), sha256Method(), nullptr) != 1)
    throw std::runtime_error("SHA-256 digest failed");
}

SHA256Stream::~SHA256Stream() = default;

// Input may be split anywhere: "ab" then "c" gives the digest of "abc".
void SHA256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->digest.get(), bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 digest failed");
}

// Closes the digest, so it is called once, after the last update.
SHA256Digest SHA256Stream::finish() {
  SHA256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->digest.get(), digest.data(), &length) != 1 || length != digest.size())
    throw std::runtime_error("SHA-256 digest failed");
  return digest;
}

CryptoBoxError::CryptoBoxError(Kind kind)
    : std::runtime_error(kind == Kind::invalidSize ? "the sealed box is shorter than its nonce and tag"
                                                   : "the sealed box failed authentication"),
      kind_(kind) {}

AESKey256 aesGenerateKey() {
  AESKey256 key{};
  const auto bytes = randomBytes(key.size());
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::string aesGCMSeal(const AESKey256& key, std::string_view plaintext, std::string_view associatedData) {
  std::string box;
  box.reserve(kAESGCMNonceBytes + plaintext.size() + kAESGCMTagBytes);
  AESGCMSealer(key, 1).sealAppending(box, plaintext, associatedData);
  return box;
}

std::string aesGCMOpen(const AESKey256& key, std::string_view box, std::string_view associatedData) {
  std::string plaintext;
  AESGCMOpener(key).openAppending(plaintext, box, associatedData);
  return plaintext;
}

// Takes over the raw context from the handle and frees it once; a copy would free it twice, hence
// no copying.
struct AESGCMSealer::Cipher {
  explicit Cipher(CipherContext made) : context(made.release()) {}
  ~Cipher() { EVP_CIPHER_CTX_free(context); }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  EVP_CIPHER_CTX* context;
};

// The box count is a hint, not a limit: it sizes the pool of random nonces drawn up front, and
// sealing beyond it draws more. With zero, the first seal draws its own nonce.
AESGCMSealer::AESGCMSealer(const AESKey256& key, std::size_t boxes)
    // The key schedule is made here once; each box then sets only its nonce.
    : cipher_(std::make_unique<Cipher>(gcmContext(key, nullptr, true))) {
  if (boxes > 0) nonces_ = randomBytes(boxes * kAESGCMNonceBytes);
}

AESGCMSealer::~AESGCMSealer() = default;

// Appends one box to out and, on failure, cuts out back to its old length. Neither view may point
// into out, since the resize can move its storage. Each call changes the nonce pool and the cipher
// context without a lock, so one sealer serves one thread at a time.
void AESGCMSealer::sealAppending(std::string& out, std::string_view plaintext, std::string_view associatedData) {
  if (plaintext.size() > static_cast<std::size_t>(INT32_MAX)) throw std::runtime_error("AES-GCM input too large");
  // Refills by the pool's previous size, at least one nonce: after a pool of 3 is used up, the
  // fourth box draws 3 more.
  if (used_ + kAESGCMNonceBytes > nonces_.size()) {
    nonces_ = randomBytes(std::max<std::size_t>(nonces_.size(), kAESGCMNonceBytes));
    used_ = 0;
  }
  const uint8_t* nonce = nonces_.data() + used_;
  // Advanced before sealing, so a nonce is spent even when the seal fails; using one twice under
  // the same key would break GCM.
  used_ += kAESGCMNonceBytes;
  EVP_CIPHER_CTX* context = cipher_->context;
  const std::size_t start = out.size();
  try {
    if (EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce) != 1)
      throw std::runtime_error("AES-GCM set-up failed");
    out.resize(start + kAESGCMNonceBytes + plaintext.size() + kAESGCMTagBytes);
    auto* box = reinterpret_cast<uint8_t*>(out.data() + start);
    std::copy_n(nonce, kAESGCMNonceBytes, box);
    int length = 0;
    // A null output marks these bytes as associated data: covered by the tag but not stored in the
    // box, so the opener has to be given the same ones. They go in before the plaintext.
    if (!associatedData.empty() &&
        EVP_EncryptUpdate(context, nullptr, &length, reinterpret_cast<const uint8_t*>(associatedData.data()),
                          static_cast<int>(associatedData.size())) != 1)
      throw std::runtime_error("AES-GCM failed");
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(context, box + kAESGCMNonceBytes, &length,
                          reinterpret_cast<const uint8_t*>(plaintext.data()), static_cast<int>(plaintext.size())) != 1)
      throw std::runtime_error("AES-GCM failed");
    uint8_t* tag = box + kAESGCMNonceBytes + plaintext.size();
    // The tag can be read only after the final step. GCM has no padding, so that step writes
    // nothing into the tag's place.
    if (EVP_EncryptFinal_ex(context, tag, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAESGCMTagBytes), tag) != 1)
      throw std::runtime_error("AES-GCM sealing failed");
  } catch (...) {
    out.resize(start);
    throw;
  }
}

struct AESGCMOpener::Cipher {
  explicit Cipher(CipherContext made) : context(made.release()) {}
  ~Cipher() { EVP_CIPHER_CTX_free(context); }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  EVP_CIPHER_CTX* context;
};

AESGCMOpener::AESGCMOpener(const AESKey256& key) : cipher_(std::make_unique<Cipher>(gcmContext(key, nullptr, false))) {}

AESGCMOpener::~AESGCMOpener() = default;

// Decrypts straight into out and checks the tag afterwards, so the text has to be wiped if the
// check fails. A wrong key, a changed box or different associated data ends in
// authenticationFailure, while a library call failing before the check throws a plain
// runtime_error.
void AESGCMOpener::openAppending(std::string& out, std::string_view box, std::string_view associatedData) {
  // The smallest box holds an empty text; this check also keeps the textBytes subtraction from
  // wrapping below zero.
  if (box.size() < kAESGCMNonceBytes + kAESGCMTagBytes) throw CryptoBoxError(CryptoBoxError::Kind::invalidSize);
  if (box.size() > static_cast<std::size_t>(INT32_MAX)) throw CryptoBoxError(CryptoBoxError::Kind::invalidSize);
  const auto* bytes = reinterpret_cast<const uint8_t*>(box.data());
  const std::size_t textBytes = box.size() - kAESGCMNonceBytes - kAESGCMTagBytes;
  EVP_CIPHER_CTX* context = cipher_->context;
  const std::size_t start = out.size();
  bool opened = false;
  try {
    // A new nonce restarts the context; the key schedule stays.
    if (EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, bytes) != 1)
      throw std::runtime_error("AES-GCM set-up failed");
    int length = 0;
    if (!associatedData.empty() &&
        EVP_DecryptUpdate(context, nullptr, &length, reinterpret_cast<const uint8_t*>(associatedData.data()),
                          static_cast<int>(associatedData.size())) != 1)
      throw std::runtime_error("AES-GCM failed");
    out.resize(start + textBytes);
    if (textBytes > 0 &&
        EVP_DecryptUpdate(context, reinterpret_cast<uint8_t*>(out.data() + start), &length,
                          bytes + kAESGCMNonceBytes, static_cast<int>(textBytes)) != 1)
      throw std::runtime_error("AES-GCM failed");
    uint8_t tag[kAESGCMTagBytes];
    std::copy_n(bytes + box.size() - kAESGCMTagBytes, kAESGCMTagBytes, tag);
    // The final step takes an output buffer, but for GCM it only gives the verdict on the tag.
    uint8_t rest[16];
    opened = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(sizeof tag), tag) == 1 &&
             EVP_DecryptFinal_ex(context, rest, &length) == 1;
  } catch (...) {
    // Wiped before shrinking, because resize can leave the old bytes in the string's buffer;
    // OPENSSL_cleanse is not optimised away as a plain fill might be.
    OPENSSL_cleanse(out.data() + start, out.size() - start);
    out.resize(start);
    throw;
  }
  if (!opened) {
    // Nothing of an unauthenticated text leaves this function.
    OPENSSL_cleanse(out.data() + start, out.size() - start);
    out.resize(start);
    throw CryptoBoxError(CryptoBoxError::Kind::authenticationFailure);
  }
}

std::string lowerHexPrefix(const SHA256Digest& digest, std::size_t byteCount) {
  // A byteCount of 4 gives 8 characters; a larger count than the digest is cut to its size, which
  // first() may not exceed.
  return lowerHex(std::span<const uint8_t>(digest).first(std::min(byteCount, digest.size())));
}

std::string lowerHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::string base64Encode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  // Four characters for each three bytes begun: 4 bytes give 4 * (6 / 3) = 8. EVP_EncodeBlock also
  // writes a closing zero, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<uint8_t>{};
  // EVP_DecodeBlock skips leading white space and does not report padding,
  // so the shape is checked here first.
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // Only the counted padding is exempt, so "T=Q=" is refused at its second character.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!isBase64Character(text[i])) return std::nullopt;
  }
  // The library yields 3 bytes for each 4 characters, with zeros for padding: "TWE=" decodes to 3
  // bytes, and the last resize leaves the 2 real ones.
  std::vector<uint8_t> out(3 * (text.size() / 4));
  const int decoded = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0 || static_cast<std::size_t>(decoded) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

// Any 32 bytes form a valid Ed25519 private key, as the scheme hashes them itself, so the random
// bytes need no check.
Ed25519PrivateKey ed25519GeneratePrivateKey() {
  const auto random = randomBytes(32);
  Ed25519PrivateKey key{};
  std::copy(random.begin(), random.end(), key.begin());
  return key;
}

Ed25519PrivateKey ed25519PrivateKey(std::span<const uint8_t> rawBytes) {
  if (rawBytes.size() != 32) {
    throw CryptoKeyError("Ed25519 private key must be 32 bytes, not " +
                         std::to_string(rawBytes.size()));
  }
  Ed25519PrivateKey key{};
  std::copy(rawBytes.begin(), rawBytes.end(), key.begin());
  privateKeyObject(key);  // the library must accept it too
  return key;
}

Ed25519PublicKey ed25519PublicKey(const Ed25519PrivateKey& privateKey) {
  const PKey key = privateKeyObject(privateKey);
  Ed25519PublicKey publicKey{};
  std::size_t length = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 ||
      length != publicKey.size())
    throw CryptoKeyError("Ed25519 public key derivation failed");
  return publicKey;
}

Ed25519Signature ed25519Sign(const Ed25519PrivateKey& privateKey, std::string_view message) {
  const PKey key = privateKeyObject(privateKey);
  MDContext context(EVP_MD_CTX_new());
  Ed25519Signature signature{};
  std::size_t length = signature.size();
  // Ed25519 has its own hashing, so no digest is named, and the whole message goes through in one
  // call.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != signature.size())
    throw CryptoKeyError("Ed25519 signing failed");
  return signature;
}

// Answers false for wrong sizes, a refused key, a library failure and a bad signature alike, so
// callers can't tell these apart.
bool ed25519Verify(std::span<const uint8_t> publicKey, std::string_view message,
                   std::span<const uint8_t> signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  MDContext context(EVP_MD_CTX_new());
  if (!key || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because an error can come back as a negative value, which would count as true.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace rz::platform
