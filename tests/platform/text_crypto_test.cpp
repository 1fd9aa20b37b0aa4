/*
 * Pins down two parts of the platform layer by example: splitting and comparing Unicode text by
 * user-perceived characters, and hashing and sealing bytes with SHA-256 and AES-GCM. Most tests
 * are tables of inputs and expected results walked by one loop, with the row's text or name
 * attached to a failure. The text tests check the segmentation functions against literal offsets
 * and then against each other. The crypto tests start from known digests and a known box, then use
 * the one-shot seal and open calls as the reference for the sealer and opener that handle a run of
 * boxes and append to a string.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/text.h"

namespace rz::platform {
namespace {

TEST(TextTest, TrimsUnicodeWhiteSpaceAndNewlinesAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  hello world \n", "hello world"},
      {"\t\r\n\v\f", ""},
      {"\u00A0\u2003\u2028\u2029\u0085word\u3000", "word"},  // no-break, em, line/paragraph separators, NEL, ideographic
      {"\u200Bword", "\u200Bword"},  // zero-width space is a format character, not white space
      {"a  b", "a  b"},
      {"", ""},
      {" \xFF\xFE ", "\xFF\xFE"},  // ill-formed bytes are kept, never misread as space
  };
  for (const Case& c : cases) EXPECT_EQ(trimmingWhitespaceAndNewlines(c.in), c.out) << c.in;
  // White space counts wherever it stands, here at the end and on the next line in the middle,
  // unlike trimming, which looks at the ends.
  EXPECT_TRUE(containsWhitespaceOrNewline("com.example\n"));
  EXPECT_TRUE(containsWhitespaceOrNewline("a\u00A0b"));
  EXPECT_FALSE(containsWhitespaceOrNewline("com.example-app.Editor"));
}

// Marks, skin tones and joiners extend the character before them, and regional indicators pair up,
// so four of them count as two flags. An ill-formed byte still counts as one character.
TEST(TextTest, CountsUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::size_t count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"e\u0301", 1},  // e + combining acute
      {"\U0001F44B\U0001F3FD", 1},  // waving hand with skin tone
      {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},  // two flags
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},  // family ZWJ sequence
      {"\r\n", 1},
      {"\xFF", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(characterCount(c.text), c.count) << c.text;
}

TEST(TextTest, CharacterBoundariesAreByteOffsetsOfUserPerceivedCharacters) {
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::string text;
    std::size_t limit;
    std::vector<std::size_t> boundaries;
  } cases[] = {
      {"", kAll, {0}},
      {"abc", kAll, {0, 1, 2, 3}},
      {"e\u0301x", kAll, {0, 3, 4}},  // e + combining acute is one character
      {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", kAll, {0, 8, 16}},  // two flags
      {"a\xFF\xFE" "b", kAll, {0, 1, 2, 3, 4}},  // each bad byte on its own
      {"\u00DFabc", 1, {0, 2}},  // only the first character walked
      {"ab", 5, {0, 1, 2}},  // fewer characters than the limit
      {"abc", 0, {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(characterBoundaries(c.text, c.limit), c.boundaries) << c.text;
}

// ASCII text is segmented as the segmenter segments it: every pair and
// triple of ASCII characters (controls, CR and LF among them) against the
// same text followed by a letter beyond ASCII, which only the segmenter reads
// and which starts a character of its own.
TEST(TextTest, ASCIICharactersAreTheSegmentersCharacters) {
  const std::string beyond = "\u00E9";
  const std::u16string beyond16 = u"\u00E9";
  std::vector<std::string> texts;
  for (int a = 0; a < 128; ++a) {
    // The strings are built from a list of characters, not from a C string, so a NUL stays in the
    // text as a character to segment.
    for (int b = 0; b < 128; ++b) texts.push_back({char(a), char(b)});
  }
  for (const char* text : {"\r\n\r\n", "\r\r\n", "\n\r\n\r", "a\r\nb", "Double tap with one finger"}) {
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const std::string extended = text + beyond;
    auto expected = characterBoundaries(extended);
    // Drops the end of the added letter, leaving its start, which is where the ASCII text ends.
    // For "ab" the extended offsets {0, 1, 2, 4} become {0, 1, 2}.
    expected.pop_back();
    ASSERT_EQ(characterBoundaries(text), expected);
    ASSERT_EQ(characterCount(text) + 1, characterCount(extended));
    // One character walked gives two offsets. No text here is empty, so expected holds at least
    // two; for "\r\n" they are {0, 2}.
    ASSERT_EQ(characterBoundaries(text, 1), std::vector<std::size_t>(expected.begin(), expected.begin() + 2));
    const std::u16string text16 = utf16(text), extended16 = text16 + beyond16;
    // An ASCII character is one byte in UTF-8 and one unit in UTF-16, so the same offsets hold for
    // both forms.
    ASSERT_EQ(characterBoundaries(text16), expected);
    // Covers the inner offsets, where a cut may fall inside a character: offset 1 of "\r\n" is no
    // boundary, and "\r" must get the same answer as a prefix of both texts.
    for (std::size_t offset = 1; offset < text16.size(); ++offset) {
      ASSERT_EQ(isCharacterBoundary(text16, offset), isCharacterBoundary(extended16, offset)) << offset;
      ASSERT_EQ(hasCharacterPrefix(text, text.substr(0, offset)), hasCharacterPrefix(extended, text.substr(0, offset)))
          << offset;
    }
  }
}

TEST(TextTest, ComparesByCharactersUnderCanonicalEquivalence) {
  // The two spellings differ in bytes, a composed letter against a letter plus a combining mark,
  // yet compare as equal.
  EXPECT_TRUE(canonicallyEquivalent("caf\u00E9", "cafe\u0301"));
  EXPECT_FALSE(canonicallyEquivalent("cafe", "caf\u00E9"));
  EXPECT_TRUE(hasCharacterPrefix("hello world", "hello"));
  EXPECT_TRUE(hasCharacterPrefix("caf\u00E9 au lait", "cafe\u0301"));
  EXPECT_FALSE(hasCharacterPrefix("cafe\u0301", "cafe"));  // the prefix would end inside "é"
  EXPECT_FALSE(hasCharacterPrefix("hello", "help"));
  EXPECT_TRUE(hasCharacterPrefix("anything", ""));
  EXPECT_EQ(lowercased("SLOWER Than REAL \u00C9T\u00C9"), "slower than real \u00E9t\u00E9");
}

TEST(CryptoTest, Sha256MatchesKnownDigests) {
  // The second argument counts digest bytes, not hex digits: 8 bytes print as 16 digits, and 32
  // print the whole digest.
  EXPECT_EQ(lowerHexPrefix(sha256(""), 8), "e3b0c44298fc1c14");
  EXPECT_EQ(lowerHexPrefix(sha256("abc"), 32),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoTest, AESGCMBoxesOpenOnlyWhenWhole) {
  // The published GCM vector with a zero key and nonce: 16 zero bytes seal
  // to cea7403d... with tag d0d1c8a7...
  const AESKey256 zero{};
  // A box is a 12-byte nonce, then the ciphertext, then a 16-byte tag. This one begins with the
  // zero nonce, and the loop appends the other two parts, two hex digits to a byte, for 44 bytes
  // in all.
  std::string box(12, '\0');
  for (const char* hex : {"cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"}) {
    for (int i = 0; i < 32; i += 2) box.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  EXPECT_EQ(aesGCMOpen(zero, box), std::string(16, '\0'));

  const auto key = aesGenerateKey();
  const std::string text = "a transcript the user dictated";
  const auto sealed = aesGCMSeal(key, text);
  // The overhead is fixed at 28 bytes, 12 of nonce and 16 of tag, so 28 is also the size of a box
  // holding empty text.
  EXPECT_EQ(sealed.size(), text.size() + 28);
  EXPECT_NE(aesGCMSeal(key, text).substr(0, 12), sealed.substr(0, 12)) << "a fresh nonce each time";
  EXPECT_EQ(aesGCMOpen(key, sealed), text);
  EXPECT_EQ(aesGCMOpen(key, aesGCMSeal(key, "")), "");
  // Associated data is authenticated but not stored in the box, so the opening side has to supply
  // the same string again.
  EXPECT_EQ(aesGCMOpen(key, aesGCMSeal(key, text, "bound"), "bound"), text);

  struct Case {
    const char* name;
    std::string box;
    AESKey256 key;
    std::string associated;
    CryptoBoxError::Kind kind;
  };
  auto flipped = sealed;
  // Index 14 lies past the 12-byte nonce, so the change hits the third byte of the ciphertext.
  flipped[14] ^= 0x01;
  // The two kinds split at 28 bytes. Cutting one byte off the 58-byte box leaves 57, still long
  // enough to be tried, so it fails authentication; 27 bytes cannot hold a nonce and a tag and are
  // refused for their size.
  const std::vector<Case> cases = {
      {"a flipped ciphertext byte", flipped, key, "", CryptoBoxError::Kind::authenticationFailure},
      {"another key", sealed, aesGenerateKey(), "", CryptoBoxError::Kind::authenticationFailure},
      {"other associated data", sealed, key, "bound", CryptoBoxError::Kind::authenticationFailure},
      {"the tag cut off", sealed.substr(0, sealed.size() - 1), key, "", CryptoBoxError::Kind::authenticationFailure},
      {"27 bytes", sealed.substr(0, 27), key, "", CryptoBoxError::Kind::invalidSize},
      {"empty", "", key, "", CryptoBoxError::Kind::invalidSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      aesGCMOpen(c.key, c.box, c.associated);
      ADD_FAILURE() << "the box opened";
    } catch (const CryptoBoxError& error) {
      EXPECT_EQ(error.kind(), c.kind);
    }
  }
}

TEST(CryptoTest, ASealerRunMakesBoxesThatOpenAloneEachWithItsOwnNonce) {
  struct Case {
    const char* name;
    std::size_t reserved;  // the boxes the run announces
    std::size_t sealed;    // the boxes it makes
  };
  const std::vector<Case> cases = {
      {"as many as announced", 3, 3},
      {"more than announced draws again", 2, 7},
      {"none announced", 0, 2},
      {"fewer than announced", 5, 1},
  };
  const auto key = aesGenerateKey();
  std::set<std::string> nonces;
  std::size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The announced count is a hint, not a cap: a run may seal more boxes than it reserved, or
    // fewer.
    AESGCMSealer sealer(key, c.reserved);
    std::string out = "kept";
    std::vector<std::pair<std::size_t, std::string>> boxes;  // where each starts, its plaintext
    for (std::size_t i = 0; i < c.sealed; ++i) {
      const std::string text(i * 5, static_cast<char>('a' + i));  // the first one empty
      // The start must be noted before sealing, since sealing makes the string longer.
      boxes.emplace_back(out.size(), text);
      sealer.sealAppending(out, text, "box " + std::to_string(i));
    }
    EXPECT_EQ(out.substr(0, 4), "kept") << "appended, never overwritten";
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const auto& [at, text] = boxes[i];
      // Boxes lie back to back with no separator, so one ends where the next starts, and the last
      // ends with the output.
      const std::size_t end = i + 1 < boxes.size() ? boxes[i + 1].first : out.size();
      const std::string box = out.substr(at, end - at);
      ASSERT_EQ(box.size(), text.size() + 28);
      EXPECT_EQ(aesGCMOpen(key, box, "box " + std::to_string(i)), text) << "opens as a box sealed alone";
      // The box's position is bound in as associated data, so a box does not open under its
      // neighbour's number.
      EXPECT_THROW(aesGCMOpen(key, box, "box " + std::to_string(i + 1)), CryptoBoxError);
      nonces.insert(box.substr(0, 12));
      ++total;
    }
  }
  // A set drops duplicates, so a repeated nonce would make it smaller than the 13 boxes sealed by
  // the four rows. All rows share one key, under which a repeated nonce would break GCM's
  // guarantees.
  EXPECT_EQ(nonces.size(), total) << "no nonce is used twice, within a run or across runs";
}

TEST(CryptoTest, AnOpenerRunOpensEachBoxAsAloneAndARefusedOneLeavesNoTrace) {
  // One run through a single opener, in this order: a refusal must leave the
  // output as it was and must not spoil the opener for the boxes after it.
  const auto key = aesGenerateKey();
  const std::string plain = aesGCMSeal(key, "first record", "0");
  const std::string empty = aesGCMSeal(key, "", "1");
  const std::string bound = aesGCMSeal(key, std::string(5000, 'x'), "2");
  auto flipped = bound;
  // Index 20 is inside the ciphertext, past the nonce.
  flipped[20] ^= 0x01;
  struct Case {
    const char* name;
    std::string box;
    std::string associated;
    std::optional<std::string> opened;  // none: refused
    CryptoBoxError::Kind kind = CryptoBoxError::Kind::authenticationFailure;
  };
  // The order of the rows matters: each refusal is followed, at once or later, by a box that must
  // still open, and the last row repeats the first to show that the opener carries nothing over.
  const std::vector<Case> cases = {
      {"a short record", plain, "0", "first record"},
      {"other associated data", plain, "1", std::nullopt},
      {"an empty record after a refusal", empty, "1", ""},
      {"a flipped byte in a long record", flipped, "2", std::nullopt},
      {"the same long record whole", bound, "2", std::string(5000, 'x')},
      {"27 bytes", plain.substr(0, 27), "0", std::nullopt, CryptoBoxError::Kind::invalidSize},
      {"another key's box", aesGCMSeal(aesGenerateKey(), "theirs", "3"), "3", std::nullopt},
      {"the first record again", plain, "0", "first record"},
  };
  AESGCMOpener opener(key);
  std::string out = "kept";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh for each row, because the output keeps growing as boxes open.
    const std::string before = out;
    if (c.opened) {
      opener.openAppending(out, c.box, c.associated);
      EXPECT_EQ(out, before + *c.opened) << "appended after what was there";
      continue;
    }
    try {
      opener.openAppending(out, c.box, c.associated);
      ADD_FAILURE() << "the box opened";
    } catch (const CryptoBoxError& error) {
      EXPECT_EQ(error.kind(), c.kind);
    }
    // The long record with a flipped byte matters most here: its 5000 bytes may not show up in the
    // output when the tag does not match.
    EXPECT_EQ(out, before) << "nothing of a refused box stays";
  }
}

}  // namespace
}  // namespace rz::platform
