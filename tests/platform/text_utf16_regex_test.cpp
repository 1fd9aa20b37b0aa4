// UTF-16 forms, Unicode properties and case mapping of the text layer, and
// regular expressions over UTF-16 with named groups and anchored matching.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/regex.h"
#include "platform/text.h"

namespace rz::platform {
namespace {

TEST(TextUTF16Test, ConvertsAndReplacesIllFormedInput) {
  EXPECT_EQ(utf16("a\U0001F600"), u"a\U0001F600");
  EXPECT_EQ(utf16("a\xFF" "b"), u"a\uFFFD" "b");
  EXPECT_EQ(utf8(u"x\U000F0000"), "x\U000F0000");
  EXPECT_EQ(utf8(std::u16string(1, char16_t(0xD800))), "\uFFFD");
  EXPECT_EQ(wellFormedUTF8("ok \xE2\x80 then \xC0"), "ok \uFFFD then \uFFFD");
  EXPECT_EQ(wellFormedUTF8("caf\u00E9"), "caf\u00E9");
  EXPECT_EQ(canonicallyComposed("cafe\u0301"), "caf\u00E9");
}

TEST(TextUTF16Test, CharactersAndCaseInUTF16) {
  const std::u16string text = u"e\u0301\U0001F469\u200D\U0001F4BBx";
  EXPECT_EQ(characterBoundaries(text), (std::vector<std::size_t>{0, 2, 7, 8}));
  EXPECT_TRUE(isCharacterBoundary(text, 2));
  EXPECT_FALSE(isCharacterBoundary(text, 1));
  EXPECT_FALSE(isCharacterBoundary(text, 3));
  EXPECT_EQ(uppercased(u"\u00DFo"), u"SSO");
  EXPECT_EQ(uppercased("\u00DF"), "SS");
  EXPECT_EQ(lowercased(u"\u0130"), u"i\u0307");
}

// Asked about one offset, the boundary check answers as segmenting the
// whole text does, though it reads only the offset's neighbourhood: ASCII
// beside marks that extend or prepend, a carriage return beside text beyond
// ASCII, flags, joined emoji, Hangul, conjuncts and scripts written right to
// left, each deep in a text (past the point where the segmenter first backs
// up to a safe position) and at its start.
TEST(TextUTF16Test, BoundaryAtAnOffsetAgreesWithTheWholeText) {
  const std::vector<std::u16string> pieces = {
      u"e\u0301",  u"\"\u0301", u"a\u0301b",         u"\u0600a",        u"\u0600 ",  u"\u0D4E\"",
      u"\r\n",     u"\r\u0301", u"\u00E9\r\n\u00E9", u"\n\u0301",       u"\u200Da", u"a\u200D\U0001F4BB",
      u"\U0001F1FA\U0001F1F8\U0001F1FA", u"\U0001F469\u200D\U0001F4BB", u"\u1100\u1161\u11A8a",
      u"\u0915\u094D\u0937", u"\u0645\u0631 um \u200F", u"\u05E9\u05DC\u05D5\u05DD,",
      u"\u201Cum\u201D",        u"\u2014um\u2014", u"\U0001F44D\U0001F3FD!",  u"\xD800" u"a\xDC00"};
  const std::u16string deep(40, u'x');
  for (const auto& piece : pieces) {
    for (const std::u16string& text : {piece, deep + piece + u"a", deep + piece + piece + deep}) {
      SCOPED_TRACE(testing::PrintToString(utf8(text)));
      const std::vector<std::size_t> boundaries = characterBoundaries(text);
      for (std::size_t offset = 0; offset <= text.size(); ++offset) {
        const bool expected = std::find(boundaries.begin(), boundaries.end(), offset) != boundaries.end();
        ASSERT_EQ(isCharacterBoundary(text, offset), expected) << offset;
      }
    }
  }
}

// UTF-8 text is cased with the same mapping as UTF-16 text, whichever way
// each is cased: every ASCII character alone and in a run, ASCII beside
// text beyond it, and ill-formed bytes (replaced, as everywhere).
TEST(TextUTF16Test, CasesUTF8TextAsItsUTF16Form) {
  std::string everyASCII;
  for (int c = 0; c < 0x80; ++c) everyASCII.push_back(static_cast<char>(c));
  std::vector<std::string> texts = {everyASCII,
                                    "",
                                    "3f2a9c1e-ABCD-4e5f-Bb00-0123456789aZ",
                                    "Istanbul id I\u0130\u0131",
                                    "stra\u00DFe STRASSE",
                                    "\uFB01le Final \u03A3\u039F\u03A3",
                                    "Caf\u00E9 cafe\u0301 \U0001F469\u200D\U0001F4BB ok",
                                    "ab\xFF" "Cd \xE2\x80 EF"};
  for (int c = 0; c < 0x80; ++c) texts.emplace_back(1, static_cast<char>(c));
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(uppercased(text), utf8(uppercased(utf16(text))));
    EXPECT_EQ(lowercased(text), utf8(lowercased(utf16(text))));
  }
  EXPECT_EQ(uppercased("a-z_A-Z 09"), "A-Z_A-Z 09");
  EXPECT_EQ(lowercased("a-z_A-Z 09"), "a-z_a-z 09");
}

TEST(TextUTF16Test, SplitsAtWhiteSpaceScalarsOnly) {
  EXPECT_EQ(whiteSpaceSeparatedPieces(" a\u00A0b\u2028c\t\r\n d\u200Be "),
            (std::vector<std::string_view>{"a", "b", "c", "d\u200Be"}));
  EXPECT_EQ(whiteSpaceSeparatedPieces("x\xFF y"), (std::vector<std::string_view>{"x\xFF", "y"}));
  EXPECT_TRUE(whiteSpaceSeparatedPieces(" \n ").empty());
}

TEST(TextUTF16Test, ScalarProperties) {
  EXPECT_TRUE(isWhiteSpace(U'\u00A0'));
  EXPECT_TRUE(isWhiteSpace(U'\u2028'));
  EXPECT_TRUE(isWhiteSpace(U'\n'));
  EXPECT_FALSE(isWhiteSpace(U'\u200B'));
  EXPECT_TRUE(isSpaceSeparator(U'\u3000'));
  EXPECT_FALSE(isSpaceSeparator(U'\t'));
  EXPECT_TRUE(isAlphabetic(U'\u00E9'));
  EXPECT_FALSE(isAlphabetic(U'5'));
  EXPECT_TRUE(isUppercase(U'\u00C4'));
  EXPECT_FALSE(isUppercase(U'a'));
  EXPECT_TRUE(hasNumericValue(U'\u0661'));
  EXPECT_TRUE(hasNumericValue(U'\u00BD'));
  EXPECT_FALSE(hasNumericValue(U'x'));
  EXPECT_TRUE(isLetterMarkOrNumber(U'\u0301'));
  EXPECT_FALSE(isLetterMarkOrNumber(U'$'));
  EXPECT_FALSE(isAlphabetic(0x110000));
  EXPECT_EQ(firstScalar(std::string_view("")), std::nullopt);
  EXPECT_EQ(firstScalar(std::string_view("\xFF")), U'\uFFFD');
  EXPECT_EQ(firstScalar(std::u16string_view(u"\U0001F600")), U'\U0001F600');
}

TEST(RegexUTF16Test, NamedGroupsAndOffsetsInUTF16Units) {
  const auto regex = Regex::compile("(?<word>b+)(?<tail>,)?", true);
  ASSERT_TRUE(regex);
  EXPECT_EQ(regex->groupNumber("word"), 1);
  EXPECT_EQ(regex->groupNumber("tail"), 2);
  EXPECT_EQ(regex->groupNumber("none"), -1);
  const auto matches = regex->matches(u"\U0001F600 bB, b");
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].group(1), (Regex::Range{3, 2}));
  EXPECT_EQ(matches[0].group(2), (Regex::Range{5, 1}));
  EXPECT_EQ(matches[1].group(0), (Regex::Range{7, 1}));
  EXPECT_FALSE(matches[1].group(2));
  EXPECT_EQ(regex->removingMatches(u"abb, cab"), u"a ca");
  EXPECT_TRUE(regex->search(u"xxB"));
  EXPECT_FALSE(Regex::compile("b", false)->search(u"B"));
}

TEST(RegexUTF16Test, AnchoredMatchBeginsExactlyAtTheStart) {
  const auto regex = Regex::compile("[ \\t]*(?:[.!?]+|[,;:])", false);
  ASSERT_TRUE(regex);
  const std::u16string text = u"um. so, fine";
  const auto at = regex->matchAt(text, 2);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->group(0), (Regex::Range{2, 1}));
  EXPECT_FALSE(regex->matchAt(text, 0));
  EXPECT_EQ(regex->matchAt(text, 6)->group(0), (Regex::Range{6, 1}));
  EXPECT_FALSE(regex->matchAt(text, text.size()));
  EXPECT_FALSE(regex->matchAt(text, text.size() + 5));
}

TEST(RegexUTF16Test, BoundedSearchesSeeTheTextBeforeTheirStartAndGiveUp) {
  auto word = Regex::compile("\\bkey=(\\w+)", false);
  ASSERT_TRUE(word);
  const std::u16string text = u"monkey=1 key=2 key=3";
  // Looking from inside "monkey", the boundary still sees the "n" before it.
  auto first = word->boundedSearch(text, 3, 1'000);
  ASSERT_TRUE(first.match);
  EXPECT_FALSE(first.gaveUp);
  EXPECT_EQ(first.match->group(0)->location, 9u);
  EXPECT_EQ(first.match->group(1), (Regex::Range{13, 1}));
  EXPECT_FALSE(word->boundedSearch(text, 20, 1'000).match);
  auto all = word->boundedMatches(text, 1'000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  // A pattern that backtracks exponentially gives up instead of running on.
  auto nested = Regex::compile("(a+)+b", false);
  ASSERT_TRUE(nested);
  const std::u16string hostile = std::u16string(40, u'a') + u"c";
  EXPECT_FALSE(nested->boundedMatches(hostile, 10).has_value());
  EXPECT_TRUE(nested->boundedSearch(hostile, 0, 10).gaveUp);
}

}  // namespace
}  // namespace rz::platform
