/*
 * Compiles patterns in ICU syntax and runs them over UTF-8 or UTF-16 text to search, match,
 * replace and remove. Tables pin down the syntax and the replacement templates. The later tests
 * share one compiled pattern between threads and bound the time a bad match may take.
 */
#include "platform/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace rz::platform {
namespace {

TEST(Regex, SearchAndWholeMatchInICUSyntax) {
  // A search may succeed anywhere, while a whole match must cover the entire text: "a\s+b" does
  // both on its text, "\bcat\b" only the first. The single dot matches one code point of four
  // UTF-8 bytes, so characters are counted, not bytes.
  const struct {
    const char* pattern;
    const char* text;
    bool found;
    bool whole;
  } cases[] = {
      {"(?i)hello", "Say HELLO there", true, false},
      {"hello", "Say HELLO there", false, false},
      {"\\bcat\\b", "the cat sat", true, false},
      {"\\bcat\\b", "concatenate", false, false},
      {"a\\s+b", "a \t\n b", true, true},
      {"/\\.build/task-tests/[a-f0-9]{32}$", "/x/.build/task-tests/0123456789abcdef0123456789abcdef",
       true, false},
      {"/\\.build/task-tests/[a-f0-9]{32}$", "/x/.build/task-tests/0123456789abcdef0123456789abcdef/",
       false, false},
      // UTF-8 text: whole code points, Unicode case folding and word boundaries.
      {"(?i)\\bÉCOLE\\b", "une école ici", true, false},
      {"^.{4}$", "café", true, true},
      {"^.$", "\xF0\x9F\x8E\xA4", true, true},
      {"\\s", "no\xC2\xA0" "break", true, false},  // U+00A0 is white space to ICU
  };
  for (const auto& c : cases) {
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(re->search(c.text), c.found) << c.pattern << " in " << c.text;
    EXPECT_EQ(re->matchesWhole(c.text), c.whole) << c.pattern << " on " << c.text;
  }
}

TEST(Regex, ReplaceAllWithGroupReferences) {
  // In a template $1 stands for a group and a backslash makes the next character literal. The
  // template \$$1 is thus a plain dollar sign followed by group 1, and "cost 5" becomes "cost $5".
  const struct {
    const char* pattern;
    const char* text;
    const char* templ;
    const char* expected;
  } cases[] = {
      {"(?i)\\b(new) line\\b", "New Line and new line", "$1-line", "New-line and new-line"},
      {"\\s+", "a  b\t\tc", " ", "a b c"},
      {"(\\w+)@(\\w+)", "me@host", "$2 at $1", "host at me"},
      {"é", "été", "e", "ete"},
      {"(\\d+)", "cost 5", "\\$$1", "cost $5"},
      {"x", "no match here", "y", "no match here"},
      {"(a)", "abc", "$7", "abc"},  // a group the pattern lacks leaves the text as is
  };
  for (const auto& c : cases) {
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(re->replaceAll(c.text, c.templ), c.expected) << c.pattern;
  }
}

TEST(Regex, BadPatternsDoNotCompile) {
  for (const char* pattern : {"(", "[a-", "a{2,1}", "(?<name", "*x", "\\"}) {
    // A bad pattern gives an empty optional instead of an exception, so callers must test the
    // result before using it.
    EXPECT_FALSE(Regex::compile(pattern).has_value()) << pattern;
  }
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
  auto re = Regex::compile("(?i)\\bword(\\d)\\b");
  ASSERT_TRUE(re);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Case is ignored, so WORD7 matches and group 1 is 7. Workers only count mismatches, hence
        // the atomic; the check follows once all have joined.
        if (re->replaceAll("a WORD7 b", "<$1>") != "a <7> b") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// A pattern that backtracks exponentially on a text stops at the work
// limit, as if nothing (further) matched, instead of holding its thread.
TEST(Regex, AMatchThatRunsAwayStopsAtTheWorkLimit) {
  // Either alternative can take each a, so 40 of them can be split in at least 2^40 ways, and the
  // final "!" makes every one fail.
  const auto runaway = Regex::compile("^(a|a?)+$");
  ASSERT_TRUE(runaway);
  const std::string text = std::string(40, 'a') + "!";
  // Copying char by char gives valid UTF-16 only because the text is ASCII.
  const std::u16string units(text.begin(), text.end());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runaway->search(text));
  EXPECT_FALSE(runaway->matchesWhole(text));
  EXPECT_FALSE(runaway->search(units));
  EXPECT_FALSE(runaway->matchAt(units, 0));
  EXPECT_TRUE(runaway->matches(units).empty());
  // When the limit is hit, the text comes back unchanged, so a caller cannot tell this from a
  // pattern that did not match.
  EXPECT_EQ(runaway->replaceAll(text, "x"), text);
  EXPECT_EQ(runaway->removingMatches(units), units);
  // The bound covers all seven calls above together.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // What it matched before running away stays found.
  const auto list = Regex::compile("(?:b|(a|a?)+!)");
  ASSERT_TRUE(list);
  const std::string listed = "b b " + std::string(40, 'a');
  // Both letters b are found first. The run of a's then lacks its "!", and the search gives up
  // there but keeps the two.
  EXPECT_EQ(list->matches(std::u16string(listed.begin(), listed.end())).size(), 2u);
  // An ordinary linear search over a long text is far inside the limit.
  const std::string longText = std::string(1000000, 'x') + "needle";
  // The pattern fails at once at each of the million x's, so the work grows only with the length.
  EXPECT_TRUE(Regex::compile("\\s*need(le)")->search(longText));
  EXPECT_EQ(Regex::compile("\\s+")->replaceAll(std::string(500000, ' ') + "a" + std::string(500000, ' '), ""), "a");
}

}  // namespace
}  // namespace rz::platform
