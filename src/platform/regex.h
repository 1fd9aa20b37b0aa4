#pragma once
// Regular expressions in ICU syntax (inline flags such as "(?i)", \b, \s),
// the syntax the system's patterns are written in. UTF-8 in and out.
//
// A compiled Regex is immutable and may be used from any thread.
//
// The texts matched come from services and from other applications, and a
// backtracking engine can take exponential time on some of them. So every
// operation runs under a work limit in ICU's steps of 10,000 saved states
// (about 1.5 ms each on a current machine): `kBaseWorkLimit` steps plus one
// per `kUnitsPerWorkStep` units of the text, room for any linear pattern
// to pass over the whole text many times. One that runs out stops there as
// if nothing further matched: `search` and `matchAt` then find nothing,
// `matches` keeps what it found before, and `replaceAll` and
// `removingMatches` give the text back unchanged. The patterns of this
// system are linear; the limit is the backstop.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz::platform {

class Regex {
 public:
  static constexpr int kBaseWorkLimit = 20;
  static constexpr int kUnitsPerWorkStep = 500;

  // Nothing when the pattern does not compile.
  static std::optional<Regex> compile(const std::string& pattern);
  static std::optional<Regex> compile(const std::string& pattern, bool caseInsensitive);

  // Whether the pattern matches somewhere in `text`.
  bool search(const std::string& text) const;
  // Whether the pattern matches all of `text`.
  bool matchesWhole(const std::string& text) const;
  // Replaces every match; "$1" in `templateText` stands for group 1 and a
  // backslash makes the next character literal, as in ICU. A template naming
  // a group the pattern lacks leaves the text unchanged.
  std::string replaceAll(const std::string& text, const std::string& templateText) const;

  // UTF-16 matching: every position is a UTF-16 offset into the text
  // searched. Group 0 is the whole match; a group that took no part in the
  // match has no range.
  struct Range {
    std::size_t location = 0;
    std::size_t length = 0;
    std::size_t end() const { return location + length; }
    bool operator==(const Range&) const = default;
  };
  struct Match {
    std::vector<std::optional<Range>> groups;
    const std::optional<Range>& group(int number) const { return groups.at(static_cast<std::size_t>(number)); }
  };
  // The number of the group named `name`, or -1 when there is none.
  int groupNumber(const std::string& name) const;
  // Every non-overlapping match, left to right.
  std::vector<Match> matches(std::u16string_view text) const;
  // The same, or nothing when the engine gives up: after about `timeLimit`
  // units of work (roughly milliseconds; a pattern backtracking on hostile
  // text) or when its backtracking stack is exhausted. For callers that must
  // not take a partial answer for a whole one.
  std::optional<std::vector<Match>> boundedMatches(std::u16string_view text, int32_t timeLimit) const;
  // The first match that begins at or after `from` (the text before it
  // still counts for \b and look-behind), under the same limit.
  struct Search {
    std::optional<Match> match;
    bool gaveUp = false;
  };
  Search boundedSearch(std::u16string_view text, std::size_t from, int32_t timeLimit) const;
  // The match that begins exactly at `start`, looking no further left than
  // it; nothing when there is none there.
  std::optional<Match> matchAt(std::u16string_view text, std::size_t start) const;
  bool search(std::u16string_view text) const;
  // Every match removed.
  std::u16string removingMatches(std::u16string_view text) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace rz::platform
