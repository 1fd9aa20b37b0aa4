// The classification of a draft change and the restoration of a corrected
// prefix, plus the joining of two text pieces they rely on.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "transcript/CorrectionUndo.h"
#include "transcript/HybridTranscriptComposer.h"

namespace rz {
namespace {

using Kind = CorrectionUndo::ChangeKind;

// Checks with tables how a draft change is classified, how a correction is undone at the start of
// a draft, and how two pieces of text are joined. Classification compares a text before and after,
// while restoration looks for the corrected text at the front of a draft, puts the earlier text in
// its place and keeps the rest. The tests share no state, so a new case is one more row in the
// table concerned.
TEST(CorrectionUndoKindTest, RawValuesRoundTripAndNothingElseNamesAKind) {
  const std::vector<std::pair<Kind, std::string>> kinds = {
      {Kind::unchanged, "unchanged"},
      {Kind::punctuationOnly, "punctuation_only"},
      {Kind::capitalizationOnly, "capitalization_only"},
      {Kind::punctuationAndCapitalization, "punctuation_and_capitalization"},
      {Kind::content, "content"},
  };
  for (const auto& [kind, raw] : kinds) {
    EXPECT_EQ(CorrectionUndo::rawValue(kind), raw);
    EXPECT_EQ(CorrectionUndo::changeKindNamed(raw), kind) << raw;
  }
  for (const std::string unknown : {"", "Content", "punctuationOnly", "content "}) {
    EXPECT_EQ(CorrectionUndo::changeKindNamed(unknown), std::nullopt) << unknown;
  }
  // The explicit length of 8 keeps the zero byte after the seven letters. Without it the string
  // would end at that byte and be the valid name "content".
  EXPECT_EQ(CorrectionUndo::changeKindNamed(std::string("content\0", 8)), std::nullopt);
}

struct ChangeCase {
  const char* before;
  const char* after;
  Kind expected;
};

// Word boundaries count as content, but what marks them does not: "hello.world" to "hello world"
// keeps the boundary and is punctuation only, while "helloworld" to "hello world" adds one and is
// content. A content change outranks the others, as when "Hello World" becomes "hello, worlds".
TEST(CorrectionUndoKindTest, ClassifiesAChange) {
  const std::vector<ChangeCase> cases = {
      {"Hello world", "Hello world", Kind::unchanged},
      {"caf\u00E9", "cafe\u0301", Kind::unchanged},  // canonically equivalent
      {"", "", Kind::unchanged},
      {"Hello world", "Hello, world.", Kind::punctuationOnly},
      {"hello world", "hello world ", Kind::punctuationOnly},  // white space at the end
      {" hello world", "hello world", Kind::punctuationOnly},  // and at the start
      {"hello world", "hello  world", Kind::punctuationOnly},
      {"hello world", "hello\nworld", Kind::punctuationOnly},
      {"e-mail", "e mail", Kind::punctuationOnly},  // the space sits where the hyphen was
      {"hello.world", "hello world", Kind::punctuationOnly},
      {"", "...", Kind::punctuationOnly},
      {"\u201Cquoted\u201D", "quoted", Kind::punctuationOnly},
      {"hello world", "Hello world", Kind::capitalizationOnly},
      {"Stra\u00DFe", "STRASSE", Kind::capitalizationOnly},  // folding lengthens "ß"
      {"\u00C9T\u00C9", "\u00E9t\u00E9", Kind::capitalizationOnly},
      {"hello world", "Hello, world", Kind::punctuationAndCapitalization},
      {"Hello world.", "hello world", Kind::punctuationAndCapitalization},
      {"hello world", "helloworld", Kind::content},
      {"helloworld", "hello world", Kind::content},
      {"meet at 5", "meet at five", Kind::content},
      {"costs 5", "costs $5", Kind::content},  // symbols are content
      {"costs 5", "costs 5%", Kind::content},  // percent signs mean something
      {"rate 5", "rate 5\u2030", Kind::content},
      {"hello", "hello \U0001F44B", Kind::content},
      {"", "a", Kind::content},
      {"Hello World", "hello, worlds", Kind::content},
  };
  for (const auto& c : cases) {
    // Comparing the raw names makes a failure print readable words instead of enum values.
    EXPECT_EQ(CorrectionUndo::rawValue(CorrectionUndo::changeKind(c.before, c.after)),
              CorrectionUndo::rawValue(c.expected))
        << "before \"" << c.before << "\" after \"" << c.after << "\"";
  }
}

// An expected value of nullopt means that the draft does not begin with the corrected text, which
// differs from a restoration that leaves an empty string.
struct RestoreCase {
  const char* name;
  std::string corrected;
  std::string before;
  std::string draft;
  std::optional<std::string> expected;
};

// The prefix is matched without regard to case or punctuation, and the closing marks and spaces
// after it are dropped. In "We meet at 5. Bring snacks" the match ends at "5", the full stop and
// space go, and "We meet at five" is joined to "Bring snacks" with one space.
TEST(CorrectionUndoRestoreTest, ReplacesTheCorrectedPrefixAndKeepsWhatFollows) {
  const std::string at5 = "We meet at 5";
  const std::string atFive = "We meet at five";
  // For straight quotes, "She said "go" holds one quote before the next, so that one closes and
  // goes; "She said" holds none, so the next opens and stays. The apostrophe in "don't" has
  // letters on both sides and is left out of the count. A match must also end on a whole
  // character: "Stras" would stop halfway through the "ss" that "ß" folds to, so nothing is
  // restored.
  const std::vector<RestoreCase> cases = {
      // The corrected prefix with the punctuation and spaces that end it.
      {"full stop goes with the prefix", at5, atFive, "We meet at 5. Bring snacks", "We meet at five Bring snacks"},
      {"draft is the corrected text", at5, atFive, at5, atFive},
      {"trailing spaces", at5, atFive, "We meet at 5   ", atFive},
      {"several closing marks and a line break", at5, atFive, "We meet at 5!!\nLater", "We meet at five Later"},
      {"case and punctuation may differ inside the prefix", "we meet at 5", atFive, "We meet, at 5 then",
       "We meet at five then"},
      {"closing bracket goes", "call (Bob", "call Rob", "call (Bob) now", "call Rob now"},
      {"opening bracket stays", "She said", "He said", "She said (quietly) go", "He said (quietly) go"},
      {"opening curly quote stays", "She said", "He said", "She said \u201Cgo\u201D",
       "He said \u201Cgo\u201D"},
      {"closing curly quote goes", "She said \u201Cgo", "She said \u201Crun", "She said \u201Cgo\u201D and left",
       "She said \u201Crun and left"},
      // Straight quotes: closing when an odd number of them came before.
      {"closing straight quote goes", "She said \"go", "She said \"run", "She said \"go\" and left",
       "She said \"run and left"},
      {"opening straight quote stays", "She said", "He said", "She said \"go\"", "He said \"go\""},
      {"apostrophe inside a word is not a quote", "don't stop", "do not stop", "don't stop 'now'",
       "do not stop 'now'"},
      {"closing single quote goes", "they said 'ok", "they said 'fine", "they said 'ok' and don't",
       "they said 'fine and don't"},
      {"apostrophe as the draft's first scalar counts", "'ok", "'fine", "'ok' then", "'fine then"},
      // Folding may change the number of content characters.
      {"sharp s against double s", "Stra\u00DFe", "Weg", "STRASSE ist lang", "Weg ist lang"},
      {"double s against sharp s", "STRASSE", "Weg", "Stra\u00DFe ist lang", "Weg ist lang"},
      {"canonically equivalent prefix", "caf\u00E9", "bar", "cafe\u0301 ouvert", "bar ouvert"},
      {"empty before", at5, "", "We meet at 5. Bring snacks", "Bring snacks"},
      // Nothing to restore.
      {"prefix ends inside a number", at5, atFive, "We meet at 50 people", std::nullopt},
      {"prefix ends inside a folded letter", "Stras", "Weg", "Stra\u00DFe", std::nullopt},
      {"draft shorter than the correction", at5, atFive, "We meet", std::nullopt},
      {"draft changed inside the prefix", at5, atFive, "We met at 5 ok", std::nullopt},
      {"spacing changed inside the prefix", at5, atFive, "Wemeet at 5 ok", std::nullopt},
      {"empty correction", "", atFive, "We meet at 5", std::nullopt},
      {"punctuation-only correction", "...", atFive, "... We meet", std::nullopt},
      {"empty draft", at5, atFive, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The earlier text comes before the corrected one here, the reverse of the order in
    // RestoreCase. Both are strings, so the compiler would not notice a swap.
    CorrectionUndo undo{1, c.before, c.corrected};
    EXPECT_EQ(undo.restoringPrefix(c.draft), c.expected) << c.name;
  }
}

TEST(CorrectionUndoRestoreTest, IllFormedDraftBytesNeitherCrashNorMatchText) {
  CorrectionUndo undo{1, "fine", "ok"};
  // The bytes 0xFF and 0xFE never occur in valid UTF-8. After the prefix they are carried over
  // unchanged.
  EXPECT_EQ(undo.restoringPrefix("ok \xff\xfe rest"), "fine \xff\xfe rest");
  // Inside the word the same kind of byte breaks the match, so it is not skipped as punctuation
  // would be. The escape ends before "k", which is not a hexadecimal digit.
  EXPECT_EQ(undo.restoringPrefix("o\xffk"), std::nullopt);
}

struct JoinCase {
  std::string first;
  std::string second;
  std::string expected;
};

// The single space is added only when both pieces still hold text after trimming: "a\t" with an
// empty piece gives "a", and two pieces of white space give an empty string. Trimming reaches
// beyond ASCII, to the ideographic space U+3000, the line separator U+2028, the no-break space
// U+00A0 and the next-line control U+0085.
TEST(HybridTranscriptComposerJoinTest, TrimsBothAndJoinsWithOneSpace) {
  const std::vector<JoinCase> cases = {
      {"  a ", " b\n", "a b"},
      {"", " b ", "b"},
      {"a\t", "", "a"},
      {" \n", "\r\n ", ""},
      {"\u3000a", "b\u2028", "a b"},
      {"a b", "c  d", "a b c  d"},  // inner spacing is kept
      {"a\u200B", "b", "a\u200B b"},  // zero width space is no white space
      {"\u00A0x\u0085", "y", "x y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HybridTranscriptComposer::joined(c.first, c.second), c.expected)
        << "\"" << c.first << "\" + \"" << c.second << "\"";
  }
}

}  // namespace
}  // namespace rz
