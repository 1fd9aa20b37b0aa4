// The draft mirror's pure text and history helpers: the last-word rule, the
// tail of the raw draft beyond the accepted words, the shown text with its
// display-only sentence capitalisation, and the bounds of the history and
// redo lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "speechstream/DraftWireTypes.h"
#include "transport/DraftText.h"

namespace rz {
namespace {

// The tests compare this text whole, both to count the lines compose writes and to check the
// single event, so any change of wording there has to be made here too. It is a constant with
// flags and carries none of the dictated words.
constexpr const char* kCapitalizedLine =
    "[ServerDictation] phase=sentence_tail_capitalized displayOnly=true acceptedTextChanged=false";

// --- The last word ------------------------------------------------------------

struct WordDeletionCase {
  const char* name;
  std::string text;
  std::string expected;
};

TEST(DraftWordDeletionTest, RemovesTheLastPieceHoldingALetterNumberOrMark) {
  // In "one two ..." the last piece holds no letter, so it is passed over, "two" goes as the last
  // word, and the white space before it goes too, leaving "one". An emoji or an ill-formed byte
  // counts like punctuation, which is why "ok \xff" ends up empty. The literal "\xfe" "ab cd" has
  // to stay split: a hex escape takes every hex digit that follows, so a joined "\xfeab" would
  // swallow the letters.
  const std::vector<WordDeletionCase> cases = {
      {"full stop goes with the word", "send it to Bob.", "send it to"},
      {"comma before stays", "Hello, world!", "Hello,"},
      {"punctuation-only pieces after the word go", "one two ...", "one"},
      {"a number is a word", "Call 911", "Call"},
      {"line break splits", "first line\nsecond", "first line"},
      {"single word", "word", ""},
      {"no letter at all", "!!! ???", ""},
      {"empty", "", ""},
      {"zero width space splits", "alpha\u200B" "beta", "alpha"},
      {"trailing spaces and zero width spaces before the word go", "one\u200B \t\u3000two", "one"},
      {"a lone combining mark is a word", "one \u0301", "one"},
      {"emoji is not a word", "see you \U0001F44B", "see"},
      {"other scripts", "Привет мир", "Привет"},
      {"leading space stays", "  solo word", "  solo"},
      {"CR LF and tabs split", "a\tb\r\nc", "a\tb"},
      {"hyphenated word is one piece", "send e-mail now?!", "send e-mail"},
      {"non-breaking space splits", "ten\u00A0euros", "ten"},
      {"ill-formed bytes are no word", "ok \xff", ""},
      {"ill-formed bytes stay before the last word", "\xfe" "ab cd", "\xfe" "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DraftWordDeletion::applying(c.text), c.expected) << c.name;
  }
}

// --- The covered tail ---------------------------------------------------------

struct CoveredTailCase {
  const char* name;
  std::string text;
  std::string prefix;
  // No value means the prefix cannot be used; an empty string means it matched and nothing follows
  // it.
  std::optional<std::string> expected;
};

TEST(DraftCoveredTailTest, GivesTheTailOnlyAtAWordBoundary) {
  const std::vector<CoveredTailCase> cases = {
      {"space after the prefix", "the cat sat", "the cat", " sat"},
      {"prefix ends inside a word", "the category", "the cat", std::nullopt},
      {"whole text", "the cat", "the cat", ""},
      {"empty prefix", "abc", "", "abc"},
      {"not a prefix", "the dog", "the cat", std::nullopt},
      {"line break after the prefix", "the cat\nsat", "the cat", "\nsat"},
      {"non-breaking space after the prefix", "the cat\u00A0sat", "the cat", "\u00A0sat"},
      {"zero width space is not white space", "the cat\u200Bsat", "the cat", std::nullopt},
      {"combining mark after the prefix", "cafe\u0301 au lait", "cafe", std::nullopt},
      {"accented prefix", "café au lait", "café", " au lait"},
      {"prefix longer than the text", "abc", "abcd", std::nullopt},
      {"both empty", "", "", ""},
      {"ill-formed byte after the prefix", "ab\xff", "ab", std::nullopt},
      {"punctuation after the prefix", "the cat, sat", "the cat", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DraftText::coveredTail(c.text, c.prefix), c.expected) << c.name;
  }
}

// --- The shown text -----------------------------------------------------------

struct ComposeCase {
  const char* name;
  std::string acceptedRaw;
  std::string acceptedText;
  std::string visibleRaw;
  // No value when the visible raw words do not continue the accepted raw words at a word boundary,
  // as with "hello worlds" after "hello world".
  std::optional<std::string> expected;
  // True when a letter of the tail really changes. A tail that already starts in upper case,
  // starts with a digit or has no upper-case form must not report the line.
  bool capitalizes;
};

class DraftComposeTest : public ::testing::Test {
 protected:
  test::CapturedDiagnostics diagnostics;
};

TEST_F(DraftComposeTest, JoinsTheAcceptedTextWithTheTailAndCapitalisesASentenceStart) {
  // In the first case the raw words beyond "hello world" are " and more". The accepted text ends
  // with a full stop, so they are shown as " And more". Closing quotes and brackets after the stop
  // are looked through, and so are opening marks before the tail's first letter. Capitalising uses
  // the full upper-case form, which can be longer: one sharp s becomes "SS", so the shown text
  // need not match the raw words in length. White space around the accepted text is trimmed before
  // joining.
  const std::vector<ComposeCase> cases = {
      {"after a full stop", "hello world", "Hello world.", "hello world and more", "Hello world. And more", true},
      {"no sentence end", "hello world", "Hello world", "hello world and more", "Hello world and more", false},
      {"after curly closing quote", "he said stop", "He said \u201Cstop.\u201D", "he said stop then go",
       "He said \u201Cstop.\u201D Then go", true},
      {"raw words do not extend the accepted raw", "hello world", "Hello world.", "hello worlds", std::nullopt,
       false},
      {"nothing beyond the accepted raw", "hello world", "  Hello world.\n", "hello world", "Hello world.", false},
      {"only white space beyond", "hello world", "Hello world.", "hello world   ", "Hello world.", false},
      {"question mark in brackets", "is it really", "Is it (really?)", "is it really yes", "Is it (really?) Yes",
       true},
      {"exclamation in straight quotes, inverted mark opens the tail", "she said go", "She said 'go!'",
       "she said go \u00BFqu\u00E9?", "She said 'go!' \u00BFQu\u00E9?", true},
      {"opening curly quote before the tail's letter", "ok", "Ok.", "ok \u201Cmaybe\u201D",
       "Ok. \u201CMaybe\u201D", true},
      {"sharp s lengthens", "done", "Done.", "done \u00DFig", "Done. SSig", true},
      {"ligature lengthens", "done", "Done!", "done \uFB01ne", "Done! FIne", true},
      {"decomposed accent stays on its letter", "oui", "Oui.", "oui e\u0301te\u0301",
       "Oui. E\u0301te\u0301", true},
      {"already upper case", "hello", "Hello.", "hello And", "Hello. And", false},
      {"digit first", "hello", "Hello.", "hello 3 apples", "Hello. 3 apples", false},
      {"comma is no sentence end", "hello", "Hello,", "hello there", "Hello, there", false},
      {"ellipsis character is no sentence end", "hello", "Hello\u2026", "hello there", "Hello\u2026 there",
       false},
      {"empty accepted text", "", "", "hello there", "hello there", false},
      {"accepted text of closers only", "", "\u201D) ", "hello there", "\u201D) hello there", false},
      {"lower-case letter without an upper case", "hi", "Hi.", "hi \u0138at", "Hi. \u0138at", false},
  };
  for (const auto& c : cases) {
    // The capture lasts for the whole loop and collects lines from earlier cases, so each case is
    // judged by the difference.
    const std::size_t before = diagnostics.messages(kCapitalizedLine).size();
    ServerDictationCheckpoint checkpoint;
    checkpoint.accepted = {c.acceptedRaw, c.acceptedText, {}};
    checkpoint.visible_raw = c.visibleRaw;
    EXPECT_EQ(DraftText::compose(checkpoint), c.expected) << c.name;
    // An exact count catches a line written twice as well as one missing or one written without a
    // capitalised letter.
    EXPECT_EQ(diagnostics.messages(kCapitalizedLine).size() - before, c.capitalizes ? 1u : 0u) << c.name;
  }
}

TEST_F(DraftComposeTest, CapitalisationLineIsExactlyTheFixedText) {
  ServerDictationCheckpoint checkpoint;
  checkpoint.accepted = {"a", "A.", {}};
  checkpoint.visible_raw = "a b";
  ASSERT_EQ(DraftText::compose(checkpoint), "A. B");
  // Asking by the tag instead of the full text lets the size check notice a second event under the
  // same tag with other wording.
  const auto events = diagnostics.events("[ServerDictation]");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, kCapitalizedLine);
  EXPECT_EQ(events[0].level, DiagnosticLevel::notice);
  EXPECT_TRUE(events[0].metadata.empty());
}

// --- History and redo bounds --------------------------------------------------

std::string uuidNumbered(std::size_t i) {
  // Room for the 36 characters of a UUID and the closing zero. The number fills the last group as
  // 12 hex digits, so index 10 ends in "00000000000a" and each id has the same length.
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zx", i);
  return text;
}

// The two kinds of list share their bounds; each is trimmed by its own call.
struct RedoLists {
  using Entry = DictationRedoEntry;
  static Entry make(std::size_t i, std::string text) { return {uuidNumbered(i), std::move(text), {}}; }
  static std::string idOf(const Entry& e) { return e.id; }
  static void trim(std::vector<Entry>& list) { DraftText::trimRedo(list); }
};

struct HistoryLists {
  using Entry = DictationHistoryEntry;
  // Ids start at 1 while indexes start at 0, so the entry at index 4 has id 5.
  static Entry make(std::size_t i, std::string text) { return {i + 1, std::move(text), {}, std::nullopt}; }
  // Turned into text so that the shared checks can compare ids of both kinds as strings.
  static std::string idOf(const Entry& e) { return std::to_string(e.id); }
  static void trim(std::vector<Entry>& list) { DraftText::trimHistoryEntries(list); }
};

// A list kind has to supply Entry, make, idOf and trim. The helpers are public and static, so the
// redo-only tests further down can call them without a fixture object.
template <typename Lists>
class DraftListBoundsTest : public ::testing::Test {
 public:
  using Entry = typename Lists::Entry;

  // Index 0 is the oldest entry and the last one the newest, the order in which the trim calls
  // drop them.
  static std::vector<Entry> list(std::size_t count, std::size_t textBytes = 4) {
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < count; ++i) entries.push_back(Lists::make(i, std::string(textBytes, 'x')));
    return entries;
  }

  // Eight entries whose encoding is exactly `bytes` long.
  static std::vector<Entry> listEncodedIn(std::size_t bytes) {
    // Eight entries stay far below the count bound, so the byte bound alone decides in the cases
    // built from this list.
    auto entries = list(8, 1000);
    const std::size_t size = encodeDraft(entries).size();
    // `bytes` must not be smaller than the size measured first, or the unsigned subtraction would
    // wrap to a huge length. Each added letter is expected to lengthen the encoding by one byte,
    // which the next check confirms.
    entries.back().text.append(bytes - size, 'y');
    EXPECT_EQ(encodeDraft(entries).size(), bytes);
    return entries;
  }

  static std::vector<std::string> ids(const std::vector<Entry>& entries) {
    std::vector<std::string> result;
    for (const auto& e : entries) result.push_back(Lists::idOf(e));
    return result;
  }
  // The ids of `entries` from index `from` on.
  static std::vector<std::string> idsFrom(const std::vector<Entry>& entries, std::size_t from) {
    auto all = ids(entries);
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }
};

using ListKinds = ::testing::Types<RedoLists, HistoryLists>;
// Runs the typed test below once for the redo list and once for the history list.
TYPED_TEST_SUITE(DraftListBoundsTest, ListKinds);

// What survives is an unbroken run ending at the newest entry. An entry that cannot be encoded
// therefore takes everything older with it: with the bad one at index 4 of 10, the first kept is
// index 5.
TYPED_TEST(DraftListBoundsTest, TrimDropsTheOldestEntriesUntilBothBoundsHold) {
  using Test = DraftListBoundsTest<TypeParam>;
  const std::string bad = "bad \xff text";
  struct Case {
    const char* name;
    std::vector<typename Test::Entry> entries;
    std::size_t keptFrom;  // index of the first entry kept
  };
  auto badInMiddle = Test::list(10);
  badInMiddle[4].text = bad;
  auto badLast = Test::list(3);
  badLast[2].text = bad;
  auto badBeyondCount = Test::list(100);
  // This entry is already dropped by the count: of 100 entries the last 64 stay, from index 36, so
  // the bad one at index 10 makes no difference.
  badBeyondCount[10].text = bad;
  auto badInProtection = Test::list(5);
  // "\xc3" opens a two-byte UTF-8 character that never ends. Entry 1 fails through its protection
  // although its own text is fine.
  badInProtection[1].protections.push_back({"p", 0, {"ok", "\xc3"}, {}});
  auto oneHuge = Test::list(3);
  // Too large even alone, so nothing is kept; the smaller, older entries do not take the newest
  // one's place.
  oneHuge[2].text = std::string(70'000, 'z');
  auto hugeOldest = Test::list(3);
  hugeOldest[0].text = std::string(70'000, 'z');

  std::vector<Case> cases;
  cases.push_back({"empty", {}, 0});
  cases.push_back({"64 small entries", Test::list(64), 0});
  cases.push_back({"65 small entries", Test::list(65), 1});
  cases.push_back({"200 small entries", Test::list(200), 136});
  cases.push_back({"exactly 65,536 bytes", Test::listEncodedIn(65'536), 0});
  cases.push_back({"65,537 bytes", Test::listEncodedIn(65'537), 1});
  cases.push_back({"unencodable entry in the middle", badInMiddle, 5});
  cases.push_back({"unencodable newest entry", badLast, 3});
  cases.push_back({"unencodable entry beyond the count bound", badBeyondCount, 36});
  cases.push_back({"unencodable protection", badInProtection, 2});
  cases.push_back({"newest entry alone too large", oneHuge, 3});
  cases.push_back({"oldest entry too large", hugeOldest, 1});

  for (auto& c : cases) {
    const auto expected = Test::idsFrom(c.entries, c.keptFrom);
    // Trimming works in place, so it gets a copy and the case keeps the full list for comparing
    // contents.
    auto entries = c.entries;
    TypeParam::trim(entries);
    EXPECT_EQ(Test::ids(entries), expected) << c.name;
    // What is kept is kept whole.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i], c.entries[c.keptFrom + i]) << c.name;
    }
  }
}

TEST(DraftRedoFitsTest, HoldsForAtMost64EntriesEncodedInAtMost65536Bytes) {
  using Test = DraftListBoundsTest<RedoLists>;
  auto bad = Test::list(3);
  bad[1].text = "\xed\xa0\x80";  // an encoded surrogate is not UTF-8
  struct Case {
    const char* name;
    std::vector<DictationRedoEntry> entries;
    bool fits;
  };
  // The 65 entries have empty texts, which keeps them well under the byte bound, so their refusal
  // comes from the count. One byte over 65,536 is refused as well.
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"64 entries", Test::list(64), true},
      {"65 tiny entries", Test::list(65, 0), false},
      {"exactly 65,536 bytes", Test::listEncodedIn(65'536), true},
      {"65,537 bytes", Test::listEncodedIn(65'537), false},
      {"unencodable", bad, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DraftText::redoFits(c.entries), c.fits) << c.name;
  }
}

TEST(DraftRedoFitsTest, SlashesCountUnescaped) {
  // 65,536 bytes with "/" written as one byte; escaped it would not fit.
  using Test = DraftListBoundsTest<RedoLists>;
  auto entries = Test::listEncodedIn(65'536);
  std::string& text = entries.back().text;
  // Swaps 100 one-byte letters for slashes without changing the text's length. Written as "\/"
  // they would add 100 bytes and make 65,636.
  std::fill(text.end() - 100, text.end(), '/');
  ASSERT_EQ(encodeDraft(entries).size(), 65'536u);
  EXPECT_TRUE(DraftText::redoFits(entries));
  const auto kept = entries;
  // Trimming has to measure as redoFits does: a list that fits must come back unchanged.
  DraftText::trimRedo(entries);
  EXPECT_EQ(entries, kept);
}

}  // namespace
}  // namespace rz
