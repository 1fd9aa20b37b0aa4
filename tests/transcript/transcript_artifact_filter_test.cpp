// Provider text normalisation, the artifact checks on rewritten sentences
// and the word helpers with the composition of two transcripts.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/text.h"
#include "transcript/HybridTranscriptComposer.h"
#include "transcript/TranscriptArtifactFilter.h"
#include "transcript/TranscriptText.h"
#include "transcript_text_generator.h"

namespace rz {
namespace {

using Filter = TranscriptArtifactFilter;

// Fixes the exact output of the text rules in tables of cases, then holds cleanProviderText to its
// general rules on seeded random text and very long input. The refusal cases turn on the same span
// ordinals that the quotedSpanEvidence cases spell out. The compose cases take raw text and expect
// it normalised, so a change to the cleaning rules can fail them as well.
TEST(CleanProviderTextTest, NormalisesProviderArtifacts) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Quotation marks are judged by their number: an odd total loses them all, while an even total
  // stays even in the wrong order. Three full stops become a space, so four leave one behind. Long
  // dashes become spaces; a hyphen between words stays, but a last word that ends in one is
  // dropped whole.
  const std::vector<Case> cases = {
      {"Well... I think", "Well I think"},
      {"Wait.... what", "Wait . what"},
      {"A \u2013 B \u2014 C\u2026", "A B C"},
      {"\u201CHello there", "Hello there"},
      {"say \"go\" \u201Cnow", "say go now"},
      {"\u201D odd \u201C pair", "\u201D odd \u201C pair"},
      {"I was going to-", "I was going"},
      {"co-op", "co-op"},
      {"well-known idea", "well-known idea"},
      {"stop - -", "stop"},
      {"- -- \u2010", ""},
      {"a - b", "a - b"},
      {"  line\none\t\ttwo \u00A0 three\u2028four  ", "line one two three four"},
      {"", ""},
      {"\u2026", ""},
      // Dropping a stray mark brings the full stops together; they become a
      // space as any ellipsis does.
      {"end..\".", "end"},
      // Dropping a cut-off last word takes one mark of a pair along; the
      // stray mark left goes as any odd mark does.
      {"she said \"well-known and \"co-", "she said well-known and"},
      {"a \"b \"-", "a b"},
      {"a \"b\" \"c\"-", "a \"b\""},
      // A dot with an accent is not a full stop.
      {"..\u0301.", "..\u0301."},
      // Ill-formed UTF-8 reads as U+FFFD per bad sequence.
      {"bad \xFF byte", "bad \uFFFD byte"},
      {"cut \xE2\x80", "cut \uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(Filter::cleanProviderText(c.input), c.expected) << c.input;
}

TEST(CleanProviderTextTest, IsIdempotentAndLeavesSingleSpacesOnly) {
  std::mt19937 random(20261212);
  for (int round = 0; round < 3000; ++round) {
    const std::string input = testing_text::generatedTranscript(random, 1 + round % 40);
    const std::string once = Filter::cleanProviderText(input);
    // A text that has already been cleaned must pass through a second time unchanged.
    ASSERT_EQ(Filter::cleanProviderText(once), once) << input;
    ASSERT_EQ(platform::wellFormedUTF8(once), once) << input;
    EXPECT_EQ(once.find("  "), std::string::npos) << input;
    if (!once.empty()) {
      EXPECT_NE(once.front(), ' ') << input;
      EXPECT_NE(once.back(), ' ') << input;
    }
    for (const auto& token : HybridTranscriptComposer::displayTokens(once))
      EXPECT_EQ(platform::containsWhitespaceOrNewline(token), false) << input;
    for (const char* other : {"\n", "\t", "\u00A0", "\u2028", "\r"}) EXPECT_EQ(once.find(other), std::string::npos);
  }
}

// Short texts made of the very characters the cleaning acts on, so that its
// steps meet one another: marks next to ellipses, dashes and cut-off words.
TEST(CleanProviderTextTest, IsIdempotentOnTextsOfMarksDotsAndDashes) {
  // The order of steps matters for these pieces: in the row ending in a stray mark between full
  // stops above, removing the mark makes three stops meet. Looking for ellipses just once, before
  // that removal, would leave work for a second call.
  const char* pieces[] = {"a", "b ", " ", "\"", "\u201C", "\u201D", "-", ".", "\u2014", "\u2026", "co-", "\u2010"};
  std::mt19937 random(20261217);
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    const int length = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) input += pieces[random() % std::size(pieces)];
    const std::string once = Filter::cleanProviderText(input);
    ASSERT_EQ(Filter::cleanProviderText(once), once) << input;
  }
}

TEST(CleanProviderTextTest, AnswersHostileInput) {
  const std::string megabyte(1 << 20, 'a');
  EXPECT_EQ(Filter::cleanProviderText(megabyte).size(), megabyte.size());
  std::string quotes;
  // The number of marks has to be odd, because an even number is left in place.
  for (int i = 0; i < 5001; ++i) quotes += "\u201C x ";
  EXPECT_EQ(Filter::cleanProviderText(quotes).find("\u201C"), std::string::npos);
  std::string dashes;
  // The em dashes turn into spaces, which leaves lone hyphens up to the end of the text, and such
  // a run is stripped.
  for (int i = 0; i < 5000; ++i) dashes += "- \u2014 ";
  EXPECT_EQ(Filter::cleanProviderText(dashes), "");
}

TEST(QuotedSpanEvidenceTest, ScansPairsAndCountsEarlierOccurrences) {
  using Evidence = std::vector<QuotedSpanEvidence>;
  struct Case {
    const char* text;
    std::optional<Evidence> expected;
  };
  // No marks gives an empty list; marks that cannot be paired give nullopt. The ordinal counts the
  // inner text in what precedes the span, with quotation marks taken out and without overlaps:
  // gogogo holds gogo once, not twice. In the row starting "a aa", the last span follows "a aa a
  // aa ", which holds a six times. An empty inner text counts the characters before it.
  const std::vector<Case> cases = {
      {"no marks here", Evidence{}},
      {"\u201D first", std::nullopt},
      {"\u201Cmixed\"", std::nullopt},
      {"\"open only", std::nullopt},
      {"say \"go\" then \"go\"", Evidence{{"\"go\"", 0}, {"\"go\"", 1}}},
      {"go go \u201Cgo\u201D", Evidence{{"\u201Cgo\u201D", 2}}},
      {"gogogo \"gogo\"", Evidence{{"\"gogo\"", 1}}},
      {"abc \"\"", Evidence{{"\"\"", 4}}},
      // Canonically equivalent text counts; a base letter inside an
      // accented one does not.
      {"cafe\u0301 \"caf\u00E9\"", Evidence{{"\"caf\u00E9\"", 1}}},
      {"e\u0301 \"e\"", Evidence{{"\"e\"", 0}}},
      // Several spans counted together: inner texts that end inside one
      // another, overlapping hits, and earlier inner texts in later prefixes.
      {"a aa \"a\" \"aa\" \"a\"", Evidence{{"\"a\"", 3}, {"\"aa\"", 1}, {"\"a\"", 6}}},
      {"ba a \"ba\" \"a\"", Evidence{{"\"ba\"", 1}, {"\"a\"", 3}}},
      {"aaaa \"aa\" \"aaa\"", Evidence{{"\"aa\"", 2}, {"\"aaa\"", 1}}},
      {"abcab \"ab\" \"cab\" \"b\"", Evidence{{"\"ab\"", 2}, {"\"cab\"", 1}, {"\"b\"", 4}}},
      {"q\u0301 q \"q\" \"q\u0301\"", Evidence{{"\"q\"", 1}, {"\"q\u0301\"", 1}}},
      {"x \"\" y \"x\" \"\"", Evidence{{"\"\"", 2}, {"\"x\"", 1}, {"\"\"", 7}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Filter::quotedSpanEvidence(c.text), c.expected) << c.text;
}

TEST(QuotationBalanceTest, StraightCountAndCurlyDepth) {
  // Curly marks must not close before they open and must end at depth zero, so equal numbers are
  // not enough. Straight marks have no direction and need an even count.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"", true},
      {"\u201D then \u201C", false},
      {"\u201Cone\u201D \u201Ctwo\u201D", true},
      {"\u201Cnested \u201Cdeep\u201D\u201D", true},
      {"\"odd", false},
      {"\"a\" \u201Cb", false},
  };
  for (const auto& [text, balanced] : cases) EXPECT_EQ(Filter::hasBalancedQuotationMarks(text), balanced) << text;
}

TEST(MarkedTokensTest, TokensWithDanglingMarksKeepDuplicates) {
  // A token keeps its punctuation, so the comma stays on "e-mail,", and a dash standing alone is a
  // token too.
  EXPECT_EQ(Filter::markedTokens("co-op and e-mail, co-op \u2014 fine"),
            (std::vector<std::string>{"co-op", "e-mail,", "co-op", "\u2014"}));
  EXPECT_EQ(Filter::markedTokenCounts("co-op and e-mail co-op"),
            (std::map<std::string, int64_t>{{"co-op", 2}, {"e-mail", 1}}));
  EXPECT_TRUE(Filter::markedTokens("plain words").empty());
}

TEST(ForbiddenCharactersTest, RefusesWhatTheSourceDidNotHave) {
  struct Case {
    const char* source;
    const char* candidate;
    // When false, the source's quotes must survive; when true they may be dropped, but not added,
    // restyled or moved to another occurrence of the words.
    bool allowRemovingQuotes;
    bool refused;
  };
  // With removal allowed, a remaining span must match a source span in text and ordinal. Keeping
  // just the second quoted go passes, since its ordinal 1 exists in the source; a quoted go after
  // two plain ones has ordinal 2 and is refused. Marks that cannot be paired give no evidence, so
  // the broken text is then refused even against itself.
  const std::vector<Case> cases = {
      {"I think", "I think...", false, true},
      {"I think", "I think\u2026", true, true},
      {"send the email", "Send the e-mail.", false, true},
      {"a well-known co-op", "A well-known shop.", false, false},
      {"a co-op", "A co-op and co-op.", false, true},
      {"say \"go\" now", "Say \"go\" now.", false, false},
      {"say \"go\" now", "Say go now.", false, true},
      {"say \"go\" now", "Say go now.", true, false},
      {"say now", "Say \"now\".", true, true},
      {"say \"go\" now", "Say \u201Cgo\u201D now.", true, true},
      {"say \"go\" and \"go\"", "Say \"go\" and \"go\" and \"go\".", true, true},
      {"say \"go\" and \"go\"", "And \"go\".", true, false},
      {"say \"go\" and \"go\"", "Say go and \"go\".", true, false},
      {"say \"go\"", "Say go, go, \"go\".", true, true},
      {"say \"cafe\u0301\"", "Say \"caf\u00E9\".", true, false},
      {"\u201D broken", "\u201D broken", false, false},
      {"\u201D broken", "\u201D broken", true, true},
      {"fine", "\"unclosed", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Filter::introducesForbiddenGPTCharacters(c.source, c.candidate, c.allowRemovingQuotes), c.refused)
        << c.source << " -> " << c.candidate;
}

TEST(ForbiddenCharactersTest, AnswersThousandsOfQuotedSpans) {
  std::string source;
  // Seven inner texts take turns. The last i is 2999, which leaves 3 modulo 7, and (2999 - 3) / 7
  // = 428.
  for (int i = 0; i < 3000; ++i) source += "word \"quoted " + std::to_string(i % 7) + "\" ";
  const auto evidence = Filter::quotedSpanEvidence(source);
  ASSERT_TRUE(evidence);
  ASSERT_EQ(evidence->size(), 3000u);
  // The unquoted prefix holds the earlier spans' inner texts too: "quoted 3"
  // was said 428 times before the last span.
  EXPECT_EQ(evidence->back().occurrenceOrdinal, 428);
  EXPECT_FALSE(Filter::introducesForbiddenGPTCharacters(source, source, false));
  EXPECT_TRUE(Filter::introducesForbiddenGPTCharacters(source, source + " \"extra\"", true));
}

TEST(WordHelpersTest, LexicalWordsAndJoining) {
  // Punctuation goes from inside a word as well as from its ends, and a token with nothing left
  // gives nullopt; lexicalWords skips such tokens, like the lone comma.
  EXPECT_EQ(HybridTranscriptComposer::normalizedLexicalWord("Caf\u00E9!"), "caf\u00E9");
  EXPECT_EQ(HybridTranscriptComposer::normalizedLexicalWord("Don't,"), "dont");
  EXPECT_EQ(HybridTranscriptComposer::normalizedLexicalWord("\u2026"), std::nullopt);
  EXPECT_EQ(HybridTranscriptComposer::lexicalWords("Hello , world"), (std::vector<std::string>{"hello", "world"}));
  // Both functions need the same signature for their addresses to fit one initializer list. Each
  // side is trimmed at its ends, and a space is added between them just when neither is empty.
  for (const auto joined : {&HybridTranscriptComposer::joined, &TranscriptText::joined}) {
    EXPECT_EQ(joined("  a  ", ""), "a");
    EXPECT_EQ(joined("", " b"), "b");
    EXPECT_EQ(joined("a\n", "\tb"), "a b");
    EXPECT_EQ(joined("a  b", "c"), "a  b c");
  }
}

TEST(ComposeTest, PositionalAlignmentOfScribeAndFastWords) {
  struct Case {
    const char* scribe;
    const char* fast;
    std::optional<int64_t> visible;
    HybridTranscriptSnapshot expected;
  };
  // A visible count of -4 acts as 0, and 99 as 2, the scribe's number of words. The result takes
  // that many scribe words, then the fast text after as many of its own: with 2, "one two" is
  // followed by "c d e" from "a b c d e". The rows without a count give the whole scribe text and
  // an empty tail. In the last row the em dash becomes a space first, hence two fast words.
  const std::vector<Case> cases = {
      {"one two three four", "uno dos", std::nullopt,
       {"one two three four", "", "one two three four", 2, 4, 2, false}},
      {"one two three", "a b c d e", 0, {"one two three", "a b c d e", "a b c d e", 0, 3, 5, true}},
      {"one two three", "a b c d e", 2, {"one two three", "c d e", "one two c d e", 2, 3, 5, true}},
      {"one two", "a b c", -4, {"one two", "a b c", "a b c", 0, 2, 3, true}},
      {"one two", "a b c", 99, {"one two", "c", "one two c", 2, 2, 3, true}},
      {"Well... one", "a\u2014b", std::nullopt, {"Well one", "", "Well one", 2, 2, 2, true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HybridTranscriptComposer::compose(c.scribe, c.fast, c.visible), c.expected) << c.scribe;
}

}  // namespace
}  // namespace rz
