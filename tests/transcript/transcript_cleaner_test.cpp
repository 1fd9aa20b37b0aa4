// Filler removal from a final transcript and the repair of each seam.

#include <gtest/gtest.h>
#include <unicode/regex.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/text.h"
#include "transcript/FillerScan.h"
#include "transcript/TranscriptCleaner.h"
#include "transcript_text_generator.h"
#include "support/sanitizer_room.h"
#include "support/thread_cpu_clock.h"

namespace rz {
namespace {

TEST(TranscriptCleanerTest, PatternsAreTheFixedTexts) {
  const std::string filler(TranscriptCleaner::fillerPattern());
  EXPECT_EQ(filler,
            "(?<left>,[ \\t]*)?(?<![\\p{L}\\p{N}_@/.'\u2019\\\"\u201C\u201D\u2018\u2019`-])(?<filler>u+m+|u+h+|e+r+m+|"
            "e+r+|a+h+)(?![\\p{L}\\p{N}_@/'\u2019\\\"\u201C\u201D\u2018\u2019`-]|\\.(?=[\\p{L}\\p{N}]))(?<right>[ "
            "\\t]*,)?");
  EXPECT_EQ(platform::utf16(filler).size(), 151u);
  EXPECT_EQ(TranscriptCleaner::sentenceBoundaryPattern(), "[.!?\\n]");
  EXPECT_EQ(TranscriptCleaner::sentenceStartTrailingPunctuationPattern(), "[ \\t]*(?:[.!?]+|[,;:])");
}

std::unique_ptr<icu::RegexPattern> compiled(std::string_view pattern, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> made(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))), flags,
      parseError, status));
  EXPECT_TRUE(U_SUCCESS(status)) << pattern;
  return made;
}

// The cleaner reads the filler expression in a pass of its own; it must find
// exactly what the documented expression finds case-insensitively, groups
// included, over the characters case folding treats specially (capitals,
// U+0345, the Kelvin sign, long s, ligatures, dotted and dotless i), the
// characters a filler may not touch, and letters, numbers and marks outside
// the BMP on either side of a filler.
TEST(TranscriptCleanerTest, TheFillerScanMatchesTheDocumentedExpression) {
  const auto documented = compiled(TranscriptCleaner::fillerPattern(), UREGEX_CASE_INSENSITIVE);
  ASSERT_TRUE(documented);
  const std::vector<UChar32> alphabet = {
      'u', 'U', 'm', 'M', 'h', 'H', 'e', 'E', 'r', 'R', 'a', 'A', 'u', 'm', 'h', ' ', ',', 0x345, 0xDF, 0x212A,
      0x17F, 0xFB00, 'x', '9', '\t', '.', '\'', 0x2019, '"', 0x201C, '-', '_', '@', '/', '`', 0x1E9A, 0x130,
      0x131, 0x3B9, 0x1FBE, 0x2160, 0x24B6, '\n', 0x10400, 0x10428, 0xFF35, 0x201D, 0x2018, ';', 0x1D7CE,
      0x1F600, 0x301, 0xA0};
  const std::vector<const char16_t*> fillers = {u"um", u"uh", u"erm", u"er", u"ah", u"UMm", u"eRr", u"uuH", u"aahh"};
  std::mt19937 random(82);
  int matches = 0;
  for (int round = 0; round < 40000; ++round) {
    icu::UnicodeString text;
    const int length = 1 + static_cast<int>(random() % 10);
    for (int i = 0; i < length; ++i) {
      if (random() % 3 == 0) {
        text.append(icu::UnicodeString(fillers[random() % fillers.size()]));
      } else {
        text.append(alphabet[random() % alphabet.size()]);
      }
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> expected(documented->matcher(text, status));
    ASSERT_TRUE(U_SUCCESS(status));
    const std::u16string_view units(text.getBuffer(), static_cast<std::size_t>(text.length()));
    std::string shown;
    text.toUTF8String(shown);
    std::vector<transcript_detail::FillerMatch> found;
    transcript_detail::forEachFiller(units, [&](const transcript_detail::FillerMatch& match) {
      found.push_back(match);
      return true;
    });
    std::size_t next = 0;
    while (expected->find(status)) {
      ASSERT_LT(next, found.size()) << shown;
      const auto& match = found[next++];
      ++matches;
      const auto range = [&](const char16_t* group) {
        const int32_t number = documented->groupNumberFromName(icu::UnicodeString(group), status);
        return std::pair{expected->start(number, status), expected->end(number, status)};
      };
      const auto at = [](std::size_t from, std::size_t to) {
        return std::pair{static_cast<int32_t>(from), static_cast<int32_t>(to)};
      };
      const auto absent = std::pair{-1, -1};
      EXPECT_EQ(at(match.location, match.end()), std::pair(expected->start(status), expected->end(status))) << shown;
      EXPECT_EQ(at(match.fillerLocation, match.fillerLocation + match.fillerLength), range(u"filler")) << shown;
      EXPECT_EQ(match.leftLength ? at(match.location, match.location + match.leftLength) : absent, range(u"left"))
          << shown;
      EXPECT_EQ(match.rightLength ? at(match.end() - match.rightLength, match.end()) : absent, range(u"right"))
          << shown;
    }
    ASSERT_TRUE(U_SUCCESS(status));
    EXPECT_EQ(next, found.size()) << shown;
  }
  EXPECT_GT(matches, 4000);
}

struct CleanCase {
  const char* input;
  const char* expected;
  int64_t removed;
};

void expectCleaned(const std::vector<CleanCase>& cases) {
  for (const auto& c : cases) {
    const auto result = TranscriptCleaner::cleaning(c.input, true);
    EXPECT_EQ(result.text, c.expected) << c.input;
    EXPECT_EQ(result.removedFillers, c.removed) << c.input;
    EXPECT_EQ(result.removedScribePauseArtifacts, 0);
  }
}

TEST(TranscriptCleanerTest, SentenceStartsAndCapitals) {
  expectCleaned({
      {"So, um, I think, uh, we should go.", "So, I think we should go.", 2},
      {"Um, so I went.", "so I went.", 1},
      {"Um. So I went.", "So I went.", 1},
      {"Um. so I went.", "So I went.", 1},
      {"I left. Um, then I came back.", "I left. Then I came back.", 1},
      {"Hello\num, world", "Hello\nWorld", 1},
      {"Um, uh.", "", 2},
      {"Done. Um... \u00DFo what", "Done. SSo what", 1},
      {"Done. um, \"quote\" here", "Done. \"Quote\" here", 1},
      {"Done. um, 42 apples", "Done. 42 Apples", 1},
  });
}

TEST(TranscriptCleanerTest, CommasAroundTheFiller) {
  expectCleaned({
      {"I was, um, going.", "I was going.", 1},
      {"We should, um.", "We should.", 1},
      {"John, um, can you help?", "John, can you help?", 1},
      {"Well, uh, okay.", "Well, okay.", 1},
      {"Of course, um, yes.", "Of course, yes.", 1},
      {"I, um, think", "I think", 1},
      {"Hello, um\nworld", "Hello,\nworld", 1},
      {"I think um we should", "I think we should", 1},
  });
}

// What comes before the comma is judged as a whole: its leading and
// trailing commas, semicolons and colons do not count, however many words
// they make, and a name keeps its comma however long it is.
TEST(TranscriptCleanerTest, TheWordsBeforeTheCommaAreJudgedWhole) {
  expectCleaned({
      {", in fact, um, it works", ", in fact, it works", 1},
      {"; of course, uh, yes", "; of course, yes", 1},
      {"Well;;, um, go", "Well;;, go", 1},
      {"Hello,um,world", "Hello, world", 1},
      {"Abracadabrasupercalifragilistic, um, yes", "Abracadabrasupercalifragilistic, yes", 1},
      {"Well, I, um, think", "Well, I think", 1},
      {"Johnson said, um, no", "Johnson said no", 1},
  });
}

TEST(TranscriptCleanerTest, WhatIsAndIsNotAFiller) {
  expectCleaned({
      {"ummm", "", 1},
      {"uhhh", "", 1},
      {"errr", "", 1},
      {"ahh", "", 1},
      {"UM and ERR stay", "UM and ERR stay", 0},
      {"hummus umbrella e-mail um-hmm um.com 'uh'", "hummus umbrella e-mail um-hmm um.com 'uh'", 0},
      {"she said \"um\" twice", "she said \"um\" twice", 0},
      {"she said \u201C um, \u201D twice", "she said \u201C um, \u201D twice", 0},
      {"she said ` uh! ` twice", "she said ` uh! ` twice", 0},
      {"she said \u2018uh\u2019 twice", "she said \u2018uh\u2019 twice", 0},
      {"  um, hello  ", "hello", 1},
      {"Uh, fine", "fine", 1},
      {"ah\u0345 and \u0345um stay", "ah\u0345 and \u0345um stay", 0},
  });
  const auto kept = TranscriptCleaner::cleaning("  um, hello  ", false);
  EXPECT_EQ(kept, (TranscriptCleanupResult{"um, hello", 0, 0}));
}

TEST(TranscriptCleanerTest, BracketsAndDashes) {
  expectCleaned({
      {"Call me (um) later", "Call me later", 1},
      {"Call me ( um ) later", "Call me later", 1},
      {"[uh]", "", 1},
      {"I was \u2014 um \u2014 going", "I was \u2014 going", 1},
      {"wait\u2014um\u2014go", "wait\u2014go", 1},
      {"one (um, two)", "one (two)", 1},
  });
}

// Overlapping extensions: the range of a sentence-start filler stops where
// the next match begins, so no marker is cut in half.
TEST(TranscriptCleanerTest, AdjacentFillersDoNotOverlap) {
  expectCleaned({
      {"Um,, um, so", "so", 2},
      {"Um. Um. Go", "Go", 2},
      {"um um um", "", 3},
  });
}

// Characters U+F0000 to U+F0002 in the transcript are the user's, not
// markers: they stay and trigger nothing.
TEST(TranscriptCleanerTest, PrivateUseCharactersOfTheInputStayText) {
  expectCleaned({
      {"a \U000F0000 b", "a \U000F0000 b", 0},
      {"a \U000F0001, um, \U000F0002 b", "a \U000F0001 \U000F0002 b", 1},
      {"\U000F0000um go", "\U000F0000 go", 1},
      {"Um. \U000F0002 go", "\U000F0002 Go", 1},
  });
}

TEST(TranscriptCleanerTest, NeverLeavesAMarkerOrABrokenCharacter) {
  std::mt19937 random(424242);
  for (int round = 0; round < 3000; ++round) {
    const std::string input = testing_text::generatedTranscript(random, 1 + round % 50);
    const auto result = TranscriptCleaner::cleaning(input, true);
    ASSERT_EQ(platform::wellFormedUTF8(result.text), result.text) << input;
    // Markers only where the input (read as well-formed text) had them.
    const std::string wellFormed = platform::wellFormedUTF8(input);
    for (const char* marker : {"\U000F0000", "\U000F0001", "\U000F0002"}) {
      std::size_t inInput = 0, inOutput = 0;
      for (auto at = wellFormed.find(marker); at != std::string::npos; at = wellFormed.find(marker, at + 1)) ++inInput;
      for (auto at = result.text.find(marker); at != std::string::npos; at = result.text.find(marker, at + 1))
        ++inOutput;
      ASSERT_EQ(inOutput, inInput) << input;
    }
    // Every character of the output is one the input had or an upper-case
    // form: no split surrogate, no half of a cluster turned into U+FFFD.
    const std::u16string units = platform::utf16(result.text);
    std::size_t replacementsIn = 0, replacementsOut = 0;
    for (const char16_t u : platform::utf16(wellFormed)) replacementsIn += u == 0xFFFD;
    for (const char16_t u : units) replacementsOut += u == 0xFFFD;
    ASSERT_LE(replacementsOut, replacementsIn) << input;
  }
}

TEST(TranscriptCleanerTest, AnswersHostileInput) {
  std::string fillers;
  for (int i = 0; i < 60000; ++i) fillers += "um, 1 ";
  const auto result = TranscriptCleaner::cleaning(fillers, true);
  EXPECT_EQ(result.removedFillers, 60000);
  std::string starts;
  for (int i = 0; i < 20000; ++i) starts += "Um. 7 ";
  EXPECT_EQ(TranscriptCleaner::cleaning(starts, true).removedFillers, 20000);
  EXPECT_EQ(TranscriptCleaner::cleaning("bad \xFF um, byte", true).text, "bad \uFFFD byte");
  std::string quotes(100000, '"');
  EXPECT_EQ(TranscriptCleaner::cleaning(quotes + " um " + quotes, true).removedFillers, 0);
}

// Every filler of an unpunctuated run is at its sentence's start; finding
// that out must not read the run again for each one.
TEST(TranscriptCleanerTest, CleansLongRunsOfFillersInLinearTime) {
  const auto repeated = [](const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
  };
  const auto joined = [](const std::string& piece, const std::string& separator, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += (i ? separator : "") + piece;
    return text;
  };
  const struct {
    std::string input;
    std::string expected;
    int64_t removed;
  } cases[] = {
      {repeated("um ", 30000), "", 30000},
      {repeated("um, ", 30000) + "so", "so", 30000},
      {repeated("uh ", 30000) + "Wait um " + repeated("um ", 30000) + "go.", "Wait go.", 60001},
      {repeated("um ", 30000) + "x " + repeated("um. ", 3000) + "y", "x. Y", 33000},
      // After a full stop the first "um" is no filler, yet the sentence
      // holds nothing but fillers once it is read on its own.
      {"." + repeated("um ", 30000) + "so", ".um So", 29999},
      // One long word before each comma: judging it must not read it again
      // for every filler.
      {repeated("Hello,um,", 30000), joined("Hello", ", ", 30000), 30000},
      {repeated("Hello;,Um,", 30000), joined("Hello;", ", ", 30000), 30000},
      // One sentence per filler, each capitalising the next word.
      {repeated("um\n", 30000) + "so", "So", 30000},
      // Each capitalises the one long character that follows them all:
      // upper-casing it must not segment it again for every filler.
      {repeated("Um. ", 10000) + "e" + repeated("\u0301", 20000), "E" + repeated("\u0301", 20000), 10000},
      {repeated("um! ", 10000) + "\u00DF" + repeated("\u0308", 20000), "SS" + repeated("\u0308", 20000), 10000},
      // A long run of separators opens the sentence of every filler: judging
      // the words before each comma must not read the run again.
      {"Hello." + repeated(";", 100000) + " " + repeated("Hello, um, ", 20000),
       "Hello." + repeated(";", 100000) + " " + joined("Hello", " ", 20000), 20000},
      {"Hello. ," + repeated(" ", 100000) + repeated("Hello, um, ", 20000),
       "Hello. ," + repeated(" ", 100000) + joined("Hello", " ", 20000), 20000},
  };
  for (const auto& c : cases) {
    const auto start = test::threadCPUTime();
    const auto result = TranscriptCleaner::cleaning(c.input, true);
    EXPECT_LT(test::threadCPUTime() - start, std::chrono::milliseconds(1000) * test::kSanitizerSlowdown)
        << c.input.substr(0, 20);
    EXPECT_EQ(result.text, c.expected) << c.input.substr(0, 20);
    EXPECT_EQ(result.removedFillers, c.removed) << c.input.substr(0, 20);
  }
}

}  // namespace
}  // namespace rz
