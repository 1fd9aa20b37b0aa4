/*
 * Checks the Ed25519 and Base64 helpers against fixed answers and against input they must refuse.
 * Keys and signatures travel as byte vectors, turned from and to hex text so that they can be
 * compared with the published strings. Malformed private key bytes throw, while a bad signature or
 * public key makes verification return false.
 */
#include <gtest/gtest.h>

#include "platform/crypto.h"

namespace rz::platform {
namespace {

std::vector<uint8_t> fromHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  // Two digits make one byte, so 64 digits give a 32-byte seed; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// RFC 8032, section 7.1, test 2 (one-byte message 0x72).
TEST(Ed25519Test, MatchesThePublishedVector) {
  const auto seed = ed25519PrivateKey(fromHex("4cc0bbe6d2fb48242cf0f6ae9e468999c0b87fd57e9eccb90b6ea340e32da108"));
  EXPECT_EQ(lowerHex(ed25519PublicKey(seed)), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const auto signature = ed25519Sign(seed, "\x72");
  EXPECT_EQ(lowerHex(signature),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  const auto publicKey = ed25519PublicKey(seed);
  EXPECT_TRUE(ed25519Verify(publicKey, "\x72", signature));
  EXPECT_FALSE(ed25519Verify(publicKey, "\x73", signature));
  auto tampered = signature;
  // Flips the lowest bit, so 0x92 becomes 0x93 and the other 63 bytes stay right.
  tampered[0] ^= 1;
  EXPECT_FALSE(ed25519Verify(publicKey, "\x72", tampered));
  // One byte short of the 32-byte key, then of the 64-byte signature.
  EXPECT_FALSE(ed25519Verify(std::vector<uint8_t>(31, 0), "\x72", signature));
  EXPECT_FALSE(ed25519Verify(publicKey, "\x72", std::vector<uint8_t>(63, 0)));
}

TEST(Ed25519Test, KeysAreFreshAndRawBytesMustBeThirtyTwo) {
  EXPECT_NE(ed25519GeneratePrivateKey(), ed25519GeneratePrivateKey());
  EXPECT_THROW(ed25519PrivateKey(std::vector<uint8_t>(31, 1)), CryptoKeyError);
  EXPECT_THROW(ed25519PrivateKey(std::vector<uint8_t>(33, 1)), CryptoKeyError);
  EXPECT_THROW(ed25519PrivateKey(std::vector<uint8_t>{}), CryptoKeyError);
}

TEST(Base64Test, StandardAlphabetWithStrictDecoding) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(base64Encode(bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), bytes) << c.text;
  }
  for (const char* refused : {"Zg", "Zg=", "Z===", "====", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "Zg==Zg==", "Z=g="}) {
    EXPECT_FALSE(base64Decode(refused)) << refused;
  }
}

}  // namespace
}  // namespace rz::platform
