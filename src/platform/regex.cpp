/*
 * Wraps ICU's regular expression engine: a compiled pattern is kept behind a shared pointer, and
 * each search makes its own matcher from it, already carrying a work limit scaled to the text. The
 * UTF-8 methods convert the text first, while the UTF-16 ones read the caller's buffer in place
 * and so report offsets straight into it. ICU signals failure, an exhausted limit included,
 * through a status code rather than an exception, so each method checks it and picks its own
 * fallback.
 */
#include "platform/regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace rz::platform {

struct Regex::Impl {
  // RegexPattern is immutable once compiled and may hand out matchers to
  // several threads at once; each call makes a matcher of its own.
  std::unique_ptr<icu::RegexPattern> pattern;

  // Gives null when ICU cannot make the matcher or set its limit, so callers test the result
  // before use. The matcher refers to `text` without copying it: pass a named string that outlives
  // it, not a temporary.
  std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& text) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(text, status));
    if (U_FAILURE(status)) return nullptr;
    // Integer division: a text of 10,000 units gets 20 + 10,000 / 500 = 40 steps, and one under
    // 500 units gets just the base 20.
    const int32_t steps = Regex::kBaseWorkLimit + text.length() / Regex::kUnitsPerWorkStep;
    m->setTimeLimit(steps, status);
    if (U_FAILURE(status)) return nullptr;
    return m;
  }
};

namespace {

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::optional<Regex> Regex::compile(const std::string& pattern) { return compile(pattern, false); }

std::optional<Regex> Regex::compile(const std::string& pattern, bool caseInsensitive) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
  // A syntax error in the pattern arrives as a failed status; the parse position in `parseError`
  // is dropped.
  if (U_FAILURE(status) || !compiled) return std::nullopt;
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::move(compiled);
  // The other methods dereference `impl_` unchecked, so a Regex is usable only after this
  // assignment. Copies share the one compiled pattern.
  Regex regex;
  regex.impl_ = std::move(impl);
  return regex;
}

bool Regex::search(const std::string& text) const {
  // The matcher keeps a reference to the text, so it must outlive the matcher.
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  auto m = impl_->matcher(input);
  UErrorCode status = U_ZERO_ERROR;
  // Running out of work makes `find` return false with a failed status, so it reads here as no
  // match.
  return m && m->find(status) && U_SUCCESS(status);
}

bool Regex::matchesWhole(const std::string& text) const {
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  auto m = impl_->matcher(input);
  if (!m) return false;
  UErrorCode status = U_ZERO_ERROR;
  bool matched = m->matches(status);
  return U_SUCCESS(status) && matched;
}

std::string Regex::replaceAll(const std::string& text, const std::string& templateText) const {
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  auto m = impl_->matcher(input);
  // Each failure path returns the original text, so a half-replaced result never reaches the
  // caller.
  if (!m) return text;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString result = m->replaceAll(icu::UnicodeString::fromUTF8(templateText), status);
  if (U_FAILURE(status)) return text;
  return toUTF8(result);
}

namespace {

// Reads the text in place; the view must outlive the string.
icu::UnicodeString aliasing(std::u16string_view text) {
  // The false says the buffer is not zero-terminated, which a view does not promise; the length
  // alone bounds the reading.
  return icu::UnicodeString(false, text.data(), static_cast<int32_t>(text.size()));
}

// Call this only right after a successful find or lookingAt, since it reads the matcher's current
// match. For `(a)|(b)` on "b" it gives three entries: 0..1 for the whole match, none for group 1,
// and 0..1 for group 2.
Regex::Match matchOf(icu::RegexMatcher& m) {
  Regex::Match match;
  const int32_t count = m.groupCount();
  match.groups.reserve(static_cast<std::size_t>(count) + 1);
  // `groupCount` leaves out group 0, hence the inclusive bound and the one extra slot reserved
  // above.
  for (int32_t g = 0; g <= count; ++g) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t start = m.start(g, status);
    const int32_t end = m.end(g, status);
    // ICU reports -1 as the start of a group that took no part. The empty entry keeps later groups
    // at their own numbers.
    if (U_FAILURE(status) || start < 0) {
      match.groups.emplace_back();
    } else {
      match.groups.push_back(
          Regex::Range{static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)});
    }
  }
  return match;
}

}  // namespace

int Regex::groupNumber(const std::string& name) const {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t number = impl_->pattern->groupNumberFromName(icu::UnicodeString::fromUTF8(name), status);
  return U_FAILURE(status) ? -1 : number;
}

std::vector<Regex::Match> Regex::matches(std::u16string_view text) const {
  std::vector<Match> found;
  const icu::UnicodeString input = aliasing(text);
  auto m = impl_->matcher(input);
  if (!m) return found;
  // One status serves the whole loop: the first failure ends it, and the matches gathered so far
  // are returned.
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status) && U_SUCCESS(status)) found.push_back(matchOf(*m));
  return found;
}

std::optional<std::vector<Regex::Match>> Regex::boundedMatches(std::u16string_view text,
                                                               int32_t timeLimit) const {
  std::vector<Match> found;
  const icu::UnicodeString input = aliasing(text);
  auto m = impl_->matcher(input);
  if (!m) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // Replaces the limit that `matcher` set from the text's length. ICU takes 0 as no limit at all
  // and rejects a negative value.
  m->setTimeLimit(timeLimit, status);
  if (U_FAILURE(status)) return std::nullopt;
  while (m->find(status)) {
    if (U_FAILURE(status)) return std::nullopt;
    found.push_back(matchOf(*m));
  }
  // The loop ends alike when the matches run out and when the engine gives up; only the status
  // tells the two apart.
  if (U_FAILURE(status)) return std::nullopt;
  return found;
}

Regex::Search Regex::boundedSearch(std::u16string_view text, std::size_t from, int32_t timeLimit) const {
  Search result;
  const icu::UnicodeString input = aliasing(text);
  auto m = impl_->matcher(input);
  UErrorCode status = U_ZERO_ERROR;
  if (m) m->setTimeLimit(timeLimit, status);
  // A `from` past the end is an ordinary miss, not a surrender, so `gaveUp` stays false for it.
  // `from` equal to the size is let through, as an empty match can still begin there.
  if (!m || U_FAILURE(status) || from > text.size()) {
    result.gaveUp = m == nullptr || U_FAILURE(status);
    return result;
  }
  const bool found = m->find(static_cast<int64_t>(from), status);
  if (U_FAILURE(status)) {
    result.gaveUp = true;
  } else if (found) {
    result.match = matchOf(*m);
  }
  return result;
}

std::optional<Regex::Match> Regex::matchAt(std::u16string_view text, std::size_t start) const {
  if (start > text.size()) return std::nullopt;
  const icu::UnicodeString input = aliasing(text);
  auto m = impl_->matcher(input);
  if (!m) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // With ICU's default bounds the region's start acts as the start of input: `^b` matches "ab" at
  // 1, and look-behind cannot see the "a". Offsets still count from the start of the whole text,
  // so that match has location 1.
  m->region(static_cast<int64_t>(start), static_cast<int64_t>(text.size()), status);
  if (U_FAILURE(status)) return std::nullopt;
  // `lookingAt` ties the match to the region's start but does not require it to reach the end,
  // unlike `matches`.
  const bool matched = m->lookingAt(status);
  if (U_FAILURE(status) || !matched) return std::nullopt;
  return matchOf(*m);
}

bool Regex::search(std::u16string_view text) const {
  const icu::UnicodeString input = aliasing(text);
  auto m = impl_->matcher(input);
  UErrorCode status = U_ZERO_ERROR;
  return m && m->find(status) && U_SUCCESS(status);
}

std::u16string Regex::removingMatches(std::u16string_view text) const {
  std::u16string out;
  const icu::UnicodeString input = aliasing(text);
  auto m = impl_->matcher(input);
  if (!m) return std::u16string(text);
  // `kept` is the end of the last match, and everything before it has been copied or dropped.
  // Removing `-+` from "a--b" appends "a", moves `kept` to 3, and the tail append adds "b".
  std::size_t kept = 0;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status)) {
    const auto start = static_cast<std::size_t>(m->start(status));
    const auto end = static_cast<std::size_t>(m->end(status));
    if (U_FAILURE(status)) return std::u16string(text);
    out.append(text.substr(kept, start - kept));
    kept = end;
  }
  // Without this check, giving up midway would return a text with only some of its matches
  // removed.
  if (U_FAILURE(status)) return std::u16string(text);
  out.append(text.substr(kept));
  return out;
}

}  // namespace rz::platform
