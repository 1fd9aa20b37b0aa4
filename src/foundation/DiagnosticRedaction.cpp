// Redaction of a record's text before it is written anywhere: the
// patterns that hide credentials, each behind a cheap screen that says
// whether it can match at all, so a record without a credential word pays
// for no pattern.
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/Diagnostics.h"
#include "platform/regex.h"

namespace rz {

namespace {

// A record's text as the patterns can see it, for screening: the text
// itself for the case-sensitive patterns, and for the case-insensitive ones
// the text case-folded as their matching folds it. In the folded view an
// ASCII letter is lower-cased, a character outside ASCII becomes the ASCII
// letters its full case folding holds ("\u00DF" gives "ss", "\u017F" gives
// "s", the Kelvin sign "k") with kOther for the rest of its folding, and
// kOther alone when its folding holds no ASCII letter.
class ScreenedText {
 public:
  static constexpr char kOther = '\x80';
  static constexpr const char* kCredentialPrefix = Diagnostics::kSpeechProviderKeyPrefix;

  // The words of the folded view the screens below are built on; every
  // name a case-insensitive pattern looks for contains one of them.
  enum Word : unsigned { kToken = 1, kAuthorization = 2, kKey = 4, kPassword = 8, kSecret = 16, kBearer = 32 };

  explicit ScreenedText(std::string_view text);

  std::string_view text() const { return text_; }
  std::string_view folded() const { return folded_; }
  // Whether the folded view holds `word`, looked for once per text rather
  // than by every screen that needs it.
  bool holds(Word word) const { return (words_ & word) != 0; }

  // Whether the text holds a word one of the screens below needs: each
  // screen's words contain one of these.
  bool mayHoldCredential() const {
    if (words_ != 0) return true;
    for (const std::string_view word : {std::string_view(kCredentialPrefix), std::string_view("kv_session_"),
                                        std::string_view("sk-"), std::string_view("eyJ")}) {
      if (text_.find(word) != std::string_view::npos) return true;
    }
    return false;
  }

 private:
  std::string_view text_;
  std::string folded_;
  unsigned words_ = 0;
};

// The characters outside ASCII whose full case folding holds an ASCII
// letter, with the folded view of each; built once from the Unicode data
// and never destroyed, since records are made during static destruction too.
const std::vector<std::pair<UChar32, std::string>>& foldingOntoASCII() {
  static const auto* table = new std::vector<std::pair<UChar32, std::string>>([] {
    std::vector<std::pair<UChar32, std::string>> made;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet folding;
    folding.applyIntPropertyValue(UCHAR_CHANGES_WHEN_CASEFOLDED, 1, status);
    if (U_FAILURE(status)) return made;
    for (int32_t r = 0; r < folding.getRangeCount(); ++r) {
      for (UChar32 c = std::max<UChar32>(folding.getRangeStart(r), 0x80); c <= folding.getRangeEnd(r); ++c) {
        UChar source[2];
        int32_t length = 0;
        U16_APPEND_UNSAFE(source, length, c);
        UChar folded[8];
        UErrorCode foldStatus = U_ZERO_ERROR;
        const int32_t foldedLength = u_strFoldCase(folded, 8, source, length, U_FOLD_CASE_DEFAULT, &foldStatus);
        if (U_FAILURE(foldStatus)) continue;
        std::string view;
        bool holdsASCII = false;
        for (int32_t i = 0; i < foldedLength;) {
          UChar32 scalar;
          U16_NEXT(folded, i, foldedLength, scalar);
          holdsASCII = holdsASCII || scalar < 0x80;
          view += scalar < 0x80 ? static_cast<char>(scalar) : ScreenedText::kOther;
        }
        if (holdsASCII) made.emplace_back(c, std::move(view));
      }
    }
    return made;
  }());
  return *table;
}

ScreenedText::ScreenedText(std::string_view text) : text_(text) {
  folded_.reserve(text.size());
  // The folding table is built on the first character outside ASCII: most
  // records hold none, and building it walks ICU's case data (milliseconds
  // and a few hundred kilobytes of pages at the first record of a start).
  const std::vector<std::pair<UChar32, std::string>>* table = nullptr;
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const auto byte = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
    if (byte < 0x80) {
      folded_ += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
      ++i;
      continue;
    }
    UChar32 scalar;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, scalar);
    if (!table) table = &foldingOntoASCII();
    const auto found = std::lower_bound(table->begin(), table->end(), scalar,
                                        [](const auto& entry, UChar32 c) { return entry.first < c; });
    if (found != table->end() && found->first == scalar) {
      folded_ += found->second;
    } else {
      folded_ += kOther;
    }
  }
  const std::pair<std::string_view, Word> words[] = {{"token", kToken},       {"authorization", kAuthorization},
                                                     {"key", kKey},           {"password", kPassword},
                                                     {"secret", kSecret},     {"bearer", kBearer}};
  for (const auto& [word, bit] : words) {
    if (folded_.find(word) != std::string::npos) words_ |= bit;
  }
}

bool isSpaceForScreening(char c) {
  // Any ASCII control or space, and anything outside ASCII: "\s" takes the
  // Unicode white space, and the screen may only err towards matching.
  return static_cast<unsigned char>(c) <= 0x20 || c == ScreenedText::kOther;
}

// Whether `word` occurs in `text` followed, after at most one quotation
// mark or apostrophe (when `quote`) and any white space, by one of `then`
// (or by anything when `then` is empty).
bool hasWordThen(std::string_view text, std::string_view word, bool quote, std::string_view then) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    std::size_t next = at + word.size();
    if (then.empty()) return true;
    if (quote && next < text.size() && (text[next] == '"' || text[next] == '\'')) ++next;
    while (next < text.size() && isSpaceForScreening(text[next])) ++next;
    if (next < text.size() && then.find(text[next]) != std::string_view::npos) return true;
  }
  return false;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// One character of a token value, [A-Za-z0-9._~+/=-], as it may look folded.
bool mayBeTokenCharacter(char c);

// Whether the folded view holds `name` as the named-field pattern needs it:
// an optional quotation mark, white space, ":" or "=", white space, an
// optional quotation mark and then a value's first character ("bearer" and
// its white space, when they come, begin with one). A value already
// replaced ("[REDACTED]") or absent then runs no pattern. A character
// outside ASCII where the pattern takes white space may be white space or
// the value, so it passes.
bool hasNamedValue(std::string_view folded, std::string_view name) {
  for (std::size_t at = folded.find(name); at != std::string_view::npos; at = folded.find(name, at + 1)) {
    std::size_t next = at + name.size();
    if (next < folded.size() && (folded[next] == '"' || folded[next] == '\'')) ++next;
    while (next < folded.size() && isSpaceForScreening(folded[next])) ++next;
    if (next >= folded.size() || (folded[next] != ':' && folded[next] != '=')) continue;
    ++next;
    bool passes = false;
    for (; next < folded.size() && isSpaceForScreening(folded[next]); ++next) {
      if (folded[next] == ScreenedText::kOther) passes = true;
    }
    if (next < folded.size() && (folded[next] == '"' || folded[next] == '\'')) ++next;
    if (passes || (next < folded.size() && mayBeTokenCharacter(folded[next]))) return true;
  }
  return false;
}

// Whether "bearer" occurs in the folded view followed by white space and
// then a value whose characters satisfy `value` up to the one `ends` accepts.
// Characters outside ASCII may be white space or not, so they are taken as
// either.
template <typename Value, typename Ends>
bool hasBearerValue(std::string_view folded, Value value, Ends ends) {
  constexpr std::string_view kWord = "bearer";
  for (std::size_t at = folded.find(kWord); at != std::string_view::npos; at = folded.find(kWord, at + 1)) {
    std::size_t next = at + kWord.size();
    if (next >= folded.size() || !isSpaceForScreening(folded[next])) continue;
    for (; next < folded.size() && isSpaceForScreening(folded[next]); ++next) {
      if (folded[next] == ScreenedText::kOther && ends(folded[next])) return true;
    }
    for (; next < folded.size(); ++next) {
      if (ends(folded[next])) return true;
      if (!value(folded[next])) break;
    }
  }
  return false;
}

// One character of a token value, [A-Za-z0-9._~+/=-], as it may look folded.
bool mayBeTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("._~+/=-").find(c) != std::string_view::npos ||
         c == ScreenedText::kOther;
}

// A pattern is compiled on the first text its screen lets through: most
// processes never meet a credential, and compiling the patterns brings in the
// regular expression engine's tables (milliseconds, and memory held for the
// process) at whichever record first names a "key" or a "token".
class RedactionRule {
 public:
  RedactionRule(std::string source, std::string replacement, bool (*mayMatch)(const ScreenedText&))
      : source_(std::move(source)), replacement_(std::move(replacement)), mayMatch_(mayMatch) {}

  // False only when the pattern cannot match: each screen names what every
  // match of its pattern holds.
  bool mayMatch(const ScreenedText& text) const { return mayMatch_(text); }
  const std::string& replacement() const { return replacement_; }
  // Nothing when the pattern did not compile. Any thread.
  const platform::Regex* pattern() const {
    std::call_once(compiled_, [this] { pattern_ = platform::Regex::compile(source_); });
    return pattern_ ? &*pattern_ : nullptr;
  }

 private:
  std::string source_;
  std::string replacement_;
  bool (*mayMatch_)(const ScreenedText&);
  mutable std::once_flag compiled_;
  mutable std::optional<platform::Regex> pattern_;  // written once, under compiled_
};

// Made once for the process and never destroyed (records are made during
// static destruction too); a compiled pattern is immutable and safe to
// share between threads.
const std::deque<RedactionRule>& redactionRules() {
  static const auto* rules = new std::deque<RedactionRule>([] {
    using Screen = bool (*)(const ScreenedText&);
    const std::tuple<std::string, std::string, Screen> sources[] = {
        {std::string(Diagnostics::kSpeechProviderKeyPrefix) + "[A-Za-z0-9_-]+", "[REDACTED_PROVIDER_KEY]",
         [](const ScreenedText& t) { return contains(t.text(), Diagnostics::kSpeechProviderKeyPrefix); }},
        {R"re((?i)([A-Z0-9_]*API_KEY\s*=\s*)[^\s]+)re", "$1[REDACTED]",
         [](const ScreenedText& t) { return t.holds(ScreenedText::kKey) && hasWordThen(t.folded(), "api_key", false, "="); }},
        {R"re((?i)((?:access[_-]?token|refresh[_-]?token|authorization|api[_-]?key|password|secret)["']?\s*[:=]\s*["']?(?:bearer\s+)?)[A-Za-z0-9._~+/=-]+)re",
         "$1[REDACTED]",
         [](const ScreenedText& t) {
           // The names of the pattern, each optional separator spelled out,
           // with the word each holds.
           using W = ScreenedText::Word;
           const std::pair<std::string_view, W> names[] = {
               {"accesstoken", W::kToken},   {"access_token", W::kToken},      {"access-token", W::kToken},
               {"refreshtoken", W::kToken},  {"refresh_token", W::kToken},     {"refresh-token", W::kToken},
               {"authorization", W::kAuthorization}, {"apikey", W::kKey},      {"api_key", W::kKey},
               {"api-key", W::kKey},         {"password", W::kPassword},       {"secret", W::kSecret}};
           for (const auto& [name, word] : names) {
             if (t.holds(word) && hasNamedValue(t.folded(), name)) return true;
           }
           return false;
         }},
        {R"re((?i)\bBearer\s+[A-Za-z0-9._~+/=-]+)re", "Bearer [REDACTED]",
         [](const ScreenedText& t) {
           return t.holds(ScreenedText::kBearer) &&
                  hasBearerValue(t.folded(), [](char) { return false; }, mayBeTokenCharacter);
         }},
        // No upper bound on the length: a long session token must not leave
        // its tail behind.
        {R"re(kv_session_[A-Za-z0-9_-]{20,})re", "[REDACTED_SESSION]",
         [](const ScreenedText& t) { return contains(t.text(), "kv_session_"); }},
        // Credential shapes no named field announces. Secret keys of the
        // common "sk-" form (project keys included):
        {R"re((?<![A-Za-z0-9_-])sk-[A-Za-z0-9_-]{20,})re", "[REDACTED_PROVIDER_KEY]",
         [](const ScreenedText& t) { return contains(t.text(), "sk-"); }},
        // JSON Web Tokens: a base64url JSON header, a payload and a signature
        // (possibly empty).
        {R"re((?<![A-Za-z0-9_-])eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*)re",
         "[REDACTED_PROVIDER_KEY]", [](const ScreenedText& t) { return contains(t.text(), "eyJ"); }},
        // A bearer value with a colon: the patterns above stop at the colon
        // and leave the rest (whatever stands after "Bearer", redacted or
        // not, up to the next space, quote or separator goes).
        {R"re((?i)\bBearer\s+[^\s"',;]*:[^\s"',;]*)re", "Bearer [REDACTED_PROVIDER_KEY]",
         [](const ScreenedText& t) {
           return t.holds(ScreenedText::kBearer) && hasBearerValue(
               t.folded(),
               [](char c) {
                 return c == ScreenedText::kOther ||
                        (static_cast<unsigned char>(c) > 0x20 && std::string_view("\"',;").find(c) == std::string_view::npos);
               },
               [](char c) { return c == ':'; });
         }},
    };
    std::deque<RedactionRule> made;
    for (const auto& [pattern, replacement, screen] : sources) made.emplace_back(pattern, replacement, screen);
    return made;
  }());
  return *rules;
}

}  // namespace

std::string Diagnostics::redact(const std::string& text) {
  // Each pattern runs only where its screen finds what it needs, so most
  // records, whatever their script, run none. A pattern that changed the
  // text has the text screened again for the ones after it, since a
  // replacement may bring in what a later pattern looks for ("Bearer").
  std::optional<std::string> result;
  std::optional<ScreenedText> screened(std::in_place, text);
  // Most records hold none of the words any screen looks for.
  if (!screened->mayHoldCredential()) return text;
  for (const auto& rule : redactionRules()) {
    if (!rule.mayMatch(*screened)) continue;
    const auto* pattern = rule.pattern();
    if (!pattern) continue;
    const std::string& current = result ? *result : text;
    std::string replaced = pattern->replaceAll(current, rule.replacement());
    if (replaced == current) continue;
    screened.reset();
    result = std::move(replaced);
    screened.emplace(*result);
  }
  return result ? std::move(*result) : text;
}

}  // namespace rz
