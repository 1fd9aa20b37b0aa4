#include "platform/regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace rz::platform {

struct Regex::Impl {
  // RegexPattern is immutable once compiled and may hand out matchers to
  // several threads at once; each call makes a matcher of its own.
  std::unique_ptr<icu::RegexPattern> pattern;

  std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& text) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(text, status));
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

std::optional<Regex> Regex::compile(const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
  if (U_FAILURE(status) || !compiled) return std::nullopt;
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::move(compiled);
  Regex regex;
  regex.impl_ = std::move(impl);
  return regex;
}

bool Regex::search(const std::string& text) const {
  // The matcher keeps a reference to the text, so it must outlive the matcher.
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  auto m = impl_->matcher(input);
  return m && m->find();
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
  if (!m) return text;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString result = m->replaceAll(icu::UnicodeString::fromUTF8(templateText), status);
  if (U_FAILURE(status)) return text;
  return toUTF8(result);
}

}  // namespace rz::platform
