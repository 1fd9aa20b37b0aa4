#pragma once
// Digests, AES-256-GCM boxes, Ed25519 signatures and byte encodings
// through OpenSSL. Pure functions; any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rz::platform {

using SHA256Digest = std::array<uint8_t, 32>;

SHA256Digest sha256(std::string_view bytes);

// The first `byteCount` bytes of `digest`, each as two lower-case hex digits.
std::string lowerHexPrefix(const SHA256Digest& digest, std::size_t byteCount);

// Every byte as two lower-case hexadecimal digits, no separators.
std::string lowerHex(std::span<const uint8_t> bytes);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(std::span<const uint8_t> bytes);
// Strict standard base64: the length is a multiple of four, padding only at
// the end, no white space or other characters. None for anything else.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

// ---- AES-256-GCM sealed boxes in the combined form: a fresh random 12-byte
// nonce, the ciphertext, the 16-byte tag. A box is therefore at least 28
// bytes long.

using AESKey256 = std::array<uint8_t, 32>;

inline constexpr std::size_t kAESGCMNonceBytes = 12;
inline constexpr std::size_t kAESGCMTagBytes = 16;

// A box that cannot be opened: shorter than nonce and tag together
// (`invalidSize`), or its tag does not verify under the key and associated
// data (`authenticationFailure`): altered, truncated or sealed under another key.
class CryptoBoxError : public std::runtime_error {
 public:
  enum class Kind { invalidSize, authenticationFailure };
  explicit CryptoBoxError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A new key from the secure random generator.
AESKey256 aesGenerateKey();
// Seals `plaintext` under `key` with a fresh random nonce; `associatedData`
// is authenticated but not stored in the box.
std::string aesGCMSeal(const AESKey256& key, std::string_view plaintext, std::string_view associatedData = {});
// Opens a combined box; throws CryptoBoxError.
std::string aesGCMOpen(const AESKey256& key, std::string_view box, std::string_view associatedData = {});

// Seals a run of boxes under one key, each exactly as aesGCMSeal seals it
// (its own fresh random nonce), with the key set up once and the nonces of
// the run drawn from the generator in one call rather than one call a box.
// Made for one run on one thread and dropped after it: the nonces it drew
// die with it, so none is ever handed out twice.
class AESGCMSealer {
 public:
  // `boxes` is how many seals the run expects; further ones draw again.
  AESGCMSealer(const AESKey256& key, std::size_t boxes);
  ~AESGCMSealer();
  AESGCMSealer(const AESGCMSealer&) = delete;
  AESGCMSealer& operator=(const AESGCMSealer&) = delete;

  // Appends the combined box of `plaintext` to `out`; throws on a failure of
  // the cipher or the generator, leaving `out` as it was.
  void sealAppending(std::string& out, std::string_view plaintext, std::string_view associatedData = {});

 private:
  struct Cipher;
  std::unique_ptr<Cipher> cipher_;
  std::vector<uint8_t> nonces_;
  std::size_t used_ = 0;
};

// Opens a run of boxes under one key, each exactly as aesGCMOpen opens it,
// with the key set up once: a reader of many short records (a log's page,
// an audio spool's chunks) otherwise pays the key schedule and a fresh
// cipher context for every record. Made for one run on one thread.
class AESGCMOpener {
 public:
  explicit AESGCMOpener(const AESKey256& key);
  ~AESGCMOpener();
  AESGCMOpener(const AESGCMOpener&) = delete;
  AESGCMOpener& operator=(const AESGCMOpener&) = delete;

  // Appends the plaintext of the combined `box` to `out`. Throws
  // CryptoBoxError, leaving `out` as it was (nothing of an unauthenticated
  // text stays in it); the opener still opens the boxes after a refused one.
  void openAppending(std::string& out, std::string_view box, std::string_view associatedData = {});

 private:
  struct Cipher;
  std::unique_ptr<Cipher> cipher_;
};

// ---- Ed25519 (RFC 8032, pure: no prehash, no context).
//
// Keys are held in their raw forms: the 32-byte private seed and the 32-byte
// public key. Signatures are 64 bytes.

using Ed25519PrivateKey = std::array<uint8_t, 32>;
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// A key the library refuses: raw bytes of the wrong length, or a failure of
// the library itself. The message names what failed, never key material.
class CryptoKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new private key from the secure random generator.
Ed25519PrivateKey ed25519GeneratePrivateKey();
// Rebuilds a private key from its raw bytes; throws CryptoKeyError unless
// they are exactly 32 bytes.
Ed25519PrivateKey ed25519PrivateKey(std::span<const uint8_t> rawBytes);
Ed25519PublicKey ed25519PublicKey(const Ed25519PrivateKey& privateKey);
Ed25519Signature ed25519Sign(const Ed25519PrivateKey& privateKey, std::string_view message);
// False for a signature that does not verify, and for a public key or a
// signature of the wrong length.
bool ed25519Verify(std::span<const uint8_t> publicKey, std::string_view message,
                   std::span<const uint8_t> signature);

}  // namespace rz::platform
