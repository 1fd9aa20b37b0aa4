#include "eventhistory/HistoryTextPolicy.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "eventhistory/EventHistoryContract.h"
#include "platform/crypto.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace rz {

namespace {

using json = nlohmann::json;
using platform::Regex;

// The regular-expression engine gave up on a text; the whole text is then
// redacted rather than returned half-checked.
struct EngineGaveUp {};

// Per search, in the engine's units of about ten thousand steps: far more
// than a linear pass over the largest document needs, far less than the
// quadratic work hostile text can ask of a backtracking pattern.
constexpr int32_t kStepLimit = 2'000;

const std::u16string kMarker16 = u"[REDACTED]";

// Stands for a JSON span the JSON step has judged, while the free-text
// steps run: one unit that no expression reads as a quote, a word character,
// white space or a line break.
constexpr char16_t kPlaceholder = u'\uFFFC';

Regex compiled(const char* pattern, bool caseInsensitive) {
  auto regex = Regex::compile(pattern, caseInsensitive);
  if (!regex) std::abort();  // a pattern of ours that does not compile
  return std::move(*regex);
}

// The words the key-and-value expression treats as naming a secret.
#define RZ_SECRET_KEY_WORDS                                                                      \
  "password|passphrase|passwd|pwd|authorization|access[_-]?token|refresh[_-]?token|"             \
  "session[_-]?token|api[_-]?key|client[_-]?secret|secret|cookie|set[_-]?cookie|token|audio|" \
  "raw[_-]?audio|audio[_-]?base64|audio[_-]?bytes|pcm"

// How a match ends. Plain expressions are matched by the engine whole. For
// key-and-value expressions the engine finds the key and the separator, and
// the value is measured here (a quoted string, else the rest of the line),
// from tables built once per text, so a text full of unclosed quotes costs
// one pass instead of one pass per key.
enum class Shape { plain, keyValue, urlCredentials };

struct Expression {
  std::optional<Regex> regex;
  Shape shape = Shape::plain;
  // Key-and-value: the white space after the separator that must stay
  // before the value (group 1 holds all of it).
  std::size_t minimumGap = 0;
  // Matches that begin with "basic" are replaced only when they decode to a
  // user name and password.
  bool basicCandidate = false;
};

const std::vector<Expression>& expressions() {
  static const std::vector<Expression> list = [] {
    std::vector<Expression> built;
    // A PEM private-key block, up to its end marker or the end of the text.
    built.push_back({compiled("-----BEGIN [A-Za-z ]*PRIVATE KEY-----[\\s\\S]*?"
                              "(?:-----END [A-Za-z ]*PRIVATE KEY-----|$)",
                              true)});
    // HTTP credentials.
    built.push_back({compiled("\\b(?:Bearer\\s+[A-Za-z0-9._~+/=-]+|Basic\\s+[A-Za-z0-9+/]+={0,2})", true),
                     Shape::plain, 0, true});
    // Known token prefixes: the speech vendor's and the AI vendor's API
    // keys, the product's session, stream and hand-off tokens, the code
    // host's classic and fine-grained personal tokens, the chat vendor's
    // tokens.
    built.push_back({compiled("\\b(?:alt_sk_|sk-|kv_session_|kv_stream_|kv_handoff_|ghp_|github_pat_|"
                              "xox[baprs]-)[A-Za-z0-9_-]+",
                              true)});
    // JSON Web Tokens.
    built.push_back({compiled("\\beyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\b", true)});
    // A sensitive key and its value; the key may end a longer word.
    built.push_back({compiled("[\"']?(?:" RZ_SECRET_KEY_WORDS ")[\"']?\\s*[:=](\\s*)", true),
                     Shape::keyValue, 0});
    // A secret told in a sentence.
    built.push_back({compiled("\\b(?:password|passphrase|secret|access token|authentication token)"
                              "\\s+(?:is|was)(\\s+)",
                              true),
                     Shape::keyValue, 1});
    // Credentials in a URL of any scheme: the scheme and the user
    // information go, the host and path stay. Matched by hand (see
    // urlCredentialMatches), as "[A-Za-z][A-Za-z0-9+.-]{0,31}://[^\s/@]+:[^\s/@]+@"
    // would match, without trying every letter of a long word as a scheme.
    built.push_back({std::nullopt, Shape::urlCredentials});
    // Keys that name credentials as whole words: private keys, stored
    // credentials, auth, one-time codes, PINs.
    built.push_back({compiled("[\"']?\\b(?:private[_-]?key|credentials?|auth|otp|pin)[\"']?\\s*[:=](\\s*)", true),
                     Shape::keyValue, 0});
    return built;
  }();
  return list;
}

// A JSON member whose key ends in one of the secret words: the
// key-and-value expression would have caught it in the written document.
const Regex& secretKeyTail() {
  static const Regex regex = compiled("(?:" RZ_SECRET_KEY_WORDS ")$", true);
  return regex;
}

bool isLineBreak(char16_t c) { return c == u'\r' || c == u'\n'; }

// The characters "." does not match: the line terminators.
bool isLineTerminator(char16_t c) {
  return c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' || c == u'\u0085' || c == u'\u2028' ||
         c == u'\u2029';
}

std::size_t lineEnd(std::u16string_view t, std::size_t from) {
  while (from < t.size() && !isLineBreak(t[from])) ++from;
  return from;
}

// Where a quoted string whose body starts at a position closes, for every
// position at once (a backslash escapes any character but a line
// terminator).
class QuoteEnds {
 public:
  explicit QuoteEnds(std::u16string_view text) : text_(text) {}

  std::optional<std::size_t> closing(char16_t quote, std::size_t bodyStart) {
    auto& table = quote == u'"' ? doubleQuoted_ : singleQuoted_;
    if (table.empty()) build(quote, table);
    const std::size_t at = table[bodyStart];
    if (at == kNone) return std::nullopt;
    return at;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void build(char16_t quote, std::vector<std::size_t>& table) const {
    const std::size_t n = text_.size();
    table.assign(n + 2, kNone);
    for (std::size_t i = n; i-- > 0;) {
      const char16_t c = text_[i];
      if (c == quote) {
        table[i] = i;
      } else if (c == u'\\') {
        table[i] = i + 1 < n && !isLineTerminator(text_[i + 1]) ? table[i + 2] : kNone;
      } else {
        table[i] = table[i + 1];
      }
    }
  }

  std::u16string_view text_;
  std::vector<std::size_t> doubleQuoted_;
  std::vector<std::size_t> singleQuoted_;
};

// The end of the value after a key: a closed quoted string, else the rest
// of the line. `gapStart`...`gapEnd` is the white space the engine took
// after the separator; when the text ends there, the value is made of that
// white space as the engine would backtrack into it. Nothing when there is
// no value at all.
std::optional<std::size_t> valueEnd(std::u16string_view t, std::size_t gapStart, std::size_t gapEnd,
                                    std::size_t minimumGap, QuoteEnds& quotes) {
  if (gapEnd < t.size()) {
    const char16_t c = t[gapEnd];
    if (c == u'"' || c == u'\'') {
      if (auto close = quotes.closing(c, gapEnd + 1)) return *close + 1;
    }
    return lineEnd(t, gapEnd);
  }
  for (std::size_t j = gapEnd; j > gapStart + minimumGap; --j) {
    if (!isLineBreak(t[j - 1])) return lineEnd(t, j - 1);
  }
  return std::nullopt;
}

bool isSchemeLetter(char16_t c) {
  // Case-insensitive matching folds the long s and the Kelvin sign onto
  // ASCII letters.
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'\u017F' || c == u'\u212A';
}

bool isSchemeCharacter(char16_t c) {
  return isSchemeLetter(c) || (c >= u'0' && c <= u'9') || c == u'+' || c == u'.' || c == u'-';
}

bool endsUserInformation(char16_t c) { return c == u'/' || c == u'@' || platform::isWhiteSpace(c); }

// Scheme (a letter and at most 31 more scheme characters), "://", a user
// name, a colon, a password and "@". Every "://" is looked at once, and the
// characters around it at most twice, so the scan is linear.
std::vector<Regex::Range> urlCredentialMatches(std::u16string_view t) {
  static constexpr std::size_t kMaxScheme = 32;
  std::vector<Regex::Range> ranges;
  std::size_t from = 0;
  for (std::size_t at = t.find(u"://", from); at != std::u16string_view::npos; at = t.find(u"://", from)) {
    from = at + 1;
    std::size_t start = at;
    const std::size_t earliest = std::max(ranges.empty() ? 0 : ranges.back().end(), at >= kMaxScheme ? at - kMaxScheme : 0);
    while (start > earliest && isSchemeCharacter(t[start - 1])) --start;
    while (start < at && !isSchemeLetter(t[start])) ++start;
    if (start == at) continue;
    std::size_t i = at + 3;
    if (i >= t.size() || endsUserInformation(t[i])) continue;
    ++i;
    while (i < t.size() && !endsUserInformation(t[i]) && t[i] != u':') ++i;
    if (i >= t.size() || t[i] != u':') continue;
    const std::size_t password = ++i;
    while (i < t.size() && !endsUserInformation(t[i])) ++i;
    if (i == password || i >= t.size() || t[i] != u'@') continue;
    ranges.push_back({start, i + 1 - start});
    from = i + 1;
  }
  return ranges;
}

std::vector<Regex::Range> credentialMatches(const Expression& expression, std::u16string_view t) {
  std::vector<Regex::Range> ranges;
  if (expression.shape == Shape::urlCredentials) return urlCredentialMatches(t);
  if (expression.shape == Shape::plain) {
    auto found = expression.regex->boundedMatches(t, kStepLimit);
    if (!found) throw EngineGaveUp{};
    for (const auto& match : *found) ranges.push_back(*match.group(0));
    return ranges;
  }
  QuoteEnds quotes(t);
  std::size_t from = 0;
  while (from < t.size()) {
    auto search = expression.regex->boundedSearch(t, from, kStepLimit);
    if (search.gaveUp) throw EngineGaveUp{};
    if (!search.match) break;
    const Regex::Range whole = *search.match->group(0);
    const Regex::Range gap = *search.match->group(1);
    auto end = valueEnd(t, gap.location, gap.end(), expression.minimumGap, quotes);
    if (!end) {
      from = whole.location + 1;
      continue;
    }
    ranges.push_back({whole.location, *end - whole.location});
    from = *end;
  }
  return ranges;
}

bool beginsWithBasic(std::u16string_view match) {
  static constexpr char16_t kBasic[] = u"basic";
  if (match.size() < 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    char16_t c = match[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
    if (c != kBasic[i]) return false;
  }
  return true;
}

// Whether the text after "Basic" decodes as Base64 to bytes holding a
// colon, as a user name and password do; "basic idea" does not.
bool isBasicCredential(std::u16string_view match) {
  std::string encoded = platform::trimmingWhitespaceAndNewlines(platform::utf8(match.substr(5)));
  while (platform::characterCount(encoded) % 4 != 0) encoded += '=';
  auto decoded = platform::base64Decode(encoded);
  return decoded && std::find(decoded->begin(), decoded->end(), uint8_t{':'}) != decoded->end();
}

bool replaces(const Expression& expression, std::u16string_view t, const Regex::Range& range) {
  const std::u16string_view match = t.substr(range.location, range.length);
  if (expression.basicCandidate && beginsWithBasic(match)) return isBasicCredential(match);
  return true;
}

// A text with the JSON spans the JSON step judged set aside: each stands as
// one placeholder unit at `at` until the free-text steps are done.
struct MaskedText {
  struct Span {
    std::size_t at = 0;
    std::u16string content;
  };
  std::u16string text;
  std::vector<Span> spans;  // in order of position

  // Replaces the given ranges (in order, not overlapping) by the marker; a
  // span inside a replaced range goes with it.
  void redact(const std::vector<Regex::Range>& ranges) {
    if (ranges.empty()) return;
    std::u16string out;
    out.reserve(text.size());
    std::vector<Span> kept;
    std::size_t copied = 0;
    std::size_t span = 0;
    auto keepSpansBefore = [&](std::size_t limit) {
      for (; span < spans.size() && spans[span].at < limit; ++span) {
        kept.push_back({out.size() + (spans[span].at - copied), std::move(spans[span].content)});
      }
    };
    for (const auto& range : ranges) {
      keepSpansBefore(range.location);
      out.append(text, copied, range.location - copied);
      out += kMarker16;
      copied = range.end();
      while (span < spans.size() && spans[span].at < copied) ++span;
    }
    keepSpansBefore(text.size());
    out.append(text, copied, std::u16string::npos);
    text = std::move(out);
    spans = std::move(kept);
  }

  // Everything from `from` on becomes one marker.
  void cutFrom(std::size_t from) {
    text.resize(from);
    text += kMarker16;
    std::erase_if(spans, [&](const Span& span) { return span.at >= from; });
  }

  std::string restored() const {
    std::u16string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const auto& span : spans) {
      out.append(text, copied, span.at - copied);
      out += span.content;
      copied = span.at + 1;
    }
    out.append(text, copied, std::u16string::npos);
    return platform::utf8(out);
  }
};

std::string written(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A whole JSON object or array, parsed strictly; nothing for anything else.
std::optional<json> parsedDocument(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) return std::nullopt;
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) return std::nullopt;
  return parsed;
}

std::string sanitizeText(std::string_view text, int depth);

bool isSensitiveKey(const std::string& key) {
  return EventHistoryContract::sensitiveTextKeys().contains(HistoryTextPolicy::normalizedKey(key)) ||
         secretKeyTail().search(key);
}

json sanitizeJSON(const json& value, int depth) {
  if (depth > HistoryTextPolicy::kMaxDepth) return json(HistoryTextPolicy::kMarker);
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, member] : value.items()) {
      // A key that itself holds a secret is replaced, and its value with it.
      std::string cleanKey = sanitizeText(key, depth);
      if (cleanKey != key) {
        out[cleanKey] = HistoryTextPolicy::kMarker;
      } else if (isSensitiveKey(key)) {
        out[key] = HistoryTextPolicy::kMarker;
      } else {
        out[key] = sanitizeJSON(member, depth + 1);
      }
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& element : value) out.push_back(sanitizeJSON(element, depth + 1));
    return out;
  }
  if (value.is_string()) return json(sanitizeText(value.get_ref<const std::string&>(), depth + 1));
  return value;
}

// One JSON span found in a text: its range and what the JSON step made of it
// (`changed` false: the span stays as it is).
struct JudgedSpan {
  std::size_t start = 0;
  std::size_t end = 0;  // one past the closing bracket
  bool changed = false;
  std::u16string content;
};

// The outermost JSON spans embedded in `t`, or nothing when the text holds
// more open brackets or closed spans than the scan allows.
std::optional<std::vector<JudgedSpan>> embeddedSpans(std::u16string_view t, int depth) {
  std::vector<std::size_t> open;
  std::vector<JudgedSpan> spans;
  std::size_t closed = 0;
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char16_t c = t[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == u'"') {
        inString = false;
      } else if (c == u'\\') {
        escaped = true;
      }
      continue;
    }
    if (c == u'"') {
      // Outside all brackets a quote is an ordinary character.
      if (!open.empty()) inString = true;
    } else if (c == u'{' || c == u'[') {
      if (open.size() >= HistoryTextPolicy::kMaxOpenBrackets) return std::nullopt;
      open.push_back(i);
    } else if ((c == u'}' || c == u']') && !open.empty()) {
      const std::size_t start = open.back();
      open.pop_back();
      if (++closed > HistoryTextPolicy::kMaxClosedSpans) return std::nullopt;
      auto parsed = parsedDocument(platform::utf8(t.substr(start, i + 1 - start)));
      if (!parsed) continue;
      json result = sanitizeJSON(*parsed, depth + 1);
      JudgedSpan span{start, i + 1, !(result == *parsed), {}};
      span.content = span.changed ? platform::utf16(written(result)) : std::u16string(t.substr(start, i + 1 - start));
      // Inner spans close first; the span around them supersedes them. An
      // unchanged outer span never hides a changed inner one.
      const bool hidesChange = !span.changed && std::any_of(spans.begin(), spans.end(), [&](const JudgedSpan& s) {
        return s.changed && s.start >= start;
      });
      if (hidesChange) continue;
      std::erase_if(spans, [&](const JudgedSpan& s) { return s.start >= start; });
      spans.push_back(std::move(span));
    }
  }
  return spans;
}

// The first quoted key ("...", optional white space, a colon) at or after
// `from`: its opening quote and the position after its colon. A linear scan
// that finds what the expression "(?:\\.|[^"\\])*"\s*: finds, left to right.
struct QuotedKey {
  std::size_t start = 0;
  std::size_t literalEnd = 0;  // one past the closing quote
  std::size_t end = 0;         // one past the colon
};

std::optional<QuotedKey> nextQuotedKey(std::u16string_view t, std::size_t from) {
  std::size_t s = t.find(u'"', from);
  while (s != std::u16string_view::npos) {
    std::size_t i = s + 1;
    std::optional<std::size_t> close;
    while (i < t.size()) {
      const char16_t c = t[i];
      if (c == u'"') {
        close = i;
        break;
      }
      if (c == u'\\') {
        if (i + 1 < t.size() && !isLineTerminator(t[i + 1])) {
          i += 2;
          continue;
        }
        break;  // a backslash that escapes nothing ends the string unclosed
      }
      ++i;
    }
    // A string that never closes: no later quote can open one that does,
    // because every later quote was read here as escaped.
    if (!close) {
      if (i >= t.size()) return std::nullopt;
      s = t.find(u'"', i);
      continue;
    }
    std::size_t j = *close + 1;
    while (j < t.size() && platform::isWhiteSpace(t[j])) ++j;
    if (j < t.size() && t[j] == u':') return QuotedKey{s, *close + 1, j + 1};
    // Every start up to the closing quote fails the same way; the closing
    // quote may open the next string.
    s = *close;
  }
  return std::nullopt;
}

// Where the text must be cut for a sensitive key spelled with escapes or
// non-ASCII letters, or nothing.
std::optional<std::size_t> encodedKeyCut(std::u16string_view t) {
  std::size_t from = 0;
  while (auto key = nextQuotedKey(t, from)) {
    from = key->end;
    const std::u16string_view literal = t.substr(key->start, key->literalEnd - key->start);
    json decoded = json::parse(platform::utf8(literal), nullptr, false);
    if (decoded.is_discarded() || !decoded.is_string()) continue;
    const auto& name = decoded.get_ref<const std::string&>();
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && literal.find(u'\\') == std::u16string_view::npos) continue;
    if (EventHistoryContract::sensitiveTextKeys().contains(HistoryTextPolicy::normalizedKey(name))) {
      return key->start;
    }
  }
  return std::nullopt;
}

std::string sanitizeText(std::string_view input, int depth) {
  if (depth > HistoryTextPolicy::kMaxDepth) return std::string(HistoryTextPolicy::kMarker);
  const std::string text = platform::wellFormedUTF8(input);

  // A whole JSON document is judged as JSON alone.
  if (auto parsed = parsedDocument(text)) {
    json result = sanitizeJSON(*parsed, depth + 1);
    if (result == *parsed) return text;
    return written(result);
  }

  MaskedText masked;
  masked.text = platform::utf16(text);
  auto spans = embeddedSpans(masked.text, depth);
  if (!spans) return std::string(HistoryTextPolicy::kMarker);
  if (!spans->empty()) {
    std::u16string out;
    std::size_t copied = 0;
    for (auto& span : *spans) {
      out.append(masked.text, copied, span.start - copied);
      masked.spans.push_back({out.size(), std::move(span.content)});
      out += kPlaceholder;
      copied = span.end;
    }
    out.append(masked.text, copied, std::u16string::npos);
    masked.text = std::move(out);
  }

  if (auto cut = encodedKeyCut(masked.text)) masked.cutFrom(*cut);

  for (const auto& expression : expressions()) {
    auto ranges = credentialMatches(expression, masked.text);
    std::erase_if(ranges, [&](const Regex::Range& r) { return !replaces(expression, masked.text, r); });
    masked.redact(ranges);
  }
  return masked.restored();
}

// The words some expression needs in any match (ASCII, lower case), and
// whether it needs a ":" or "=" too (the key-and-value expressions).
struct ScreenWord {
  std::string_view word;
  bool withSeparator;
};
constexpr ScreenWord kScreenWords[] = {
    {"-----begin", false}, {"bearer", false}, {"basic", false},  {"sk-", false},     {"sk_", false},
    {"kv_", false},        {"ghp_", false},   {"github_pat_", false}, {"xox", false}, {"eyj", false},
    {"pass", false},       {"secret", false}, {"token", false},  {"://", false},     {"pwd", true},
    {"auth", true},        {"api", true},     {"cookie", true},  {"audio", true},    {"pcm", true},
    {"private", true},     {"credential", true}, {"otp", true},  {"pin", true},
};

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether no step of `sanitize` can change the text. ASCII alone: the
// case-insensitive expressions fold nothing else onto the words they look
// for, and the text is well formed. No "{" or "[": no JSON to judge. No
// backslash: every quoted key is plain ASCII as written. And none of the
// words that every match of some expression holds.
bool screenedClean(std::string_view text) {
  bool separator = false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '{' || c == '[' || c == '\\') return false;
    separator = separator || c == ':' || c == '=';
  }
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char first = asciiLower(text[at]);
    for (const auto& [word, withSeparator] : kScreenWords) {
      if (word[0] != first || word.size() > text.size() - at || (withSeparator && !separator)) continue;
      std::size_t i = 1;
      while (i < word.size() && asciiLower(text[at + i]) == word[i]) ++i;
      if (i == word.size()) return false;
    }
  }
  return true;
}

std::u16string replacedCredentials(const Expression& expression, std::u16string_view t) {
  MaskedText masked;
  masked.text = std::u16string(t);
  auto ranges = credentialMatches(expression, t);
  std::erase_if(ranges, [&](const Regex::Range& r) { return !replaces(expression, t, r); });
  masked.redact(ranges);
  return masked.text;
}

}  // namespace

std::string HistoryTextPolicy::normalizedKey(std::string_view key) {
  std::string out;
  for (char c : platform::lowercased(key)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::string HistoryTextPolicy::sanitize(std::string_view text, int depth) {
  if (depth <= kMaxDepth && screenedClean(text)) return std::string(text);
  try {
    return sanitizeText(text, depth);
  } catch (const EngineGaveUp&) {
    return std::string(kMarker);
  }
}

bool HistoryTextPolicy::leavesUnchanged(std::string_view text) {
  return screenedClean(text) || sanitize(text, 0) == text;
}

std::string HistoryTextPolicy::sanitizeEmbeddedJSON(std::string_view text, int depth) {
  try {
    const std::u16string t = platform::utf16(platform::wellFormedUTF8(text));
    auto spans = embeddedSpans(t, depth);
    if (!spans) return std::string(kMarker);
    std::u16string out;
    std::size_t copied = 0;
    for (const auto& span : *spans) {
      if (!span.changed) continue;
      out.append(t, copied, span.start - copied);
      out += span.content;
      copied = span.end;
    }
    out.append(t, copied, std::u16string::npos);
    return platform::utf8(out);
  } catch (const EngineGaveUp&) {
    return std::string(kMarker);
  }
}

std::string HistoryTextPolicy::redactIncompleteEncodedKeys(std::string_view text) {
  std::u16string t = platform::utf16(platform::wellFormedUTF8(text));
  if (auto cut = encodedKeyCut(t)) {
    t.resize(*cut);
    t += kMarker16;
  }
  return platform::utf8(t);
}

std::size_t HistoryTextPolicy::expressionCount() { return expressions().size(); }

std::string HistoryTextPolicy::replaceCredentials(std::size_t expression, std::string_view text) {
  try {
    const std::u16string t = platform::utf16(platform::wellFormedUTF8(text));
    return platform::utf8(replacedCredentials(expressions().at(expression), t));
  } catch (const EngineGaveUp&) {
    return std::string(kMarker);
  }
}

std::string HistoryTextPolicy::selectedText(std::string_view input, int64_t location, int64_t length) {
  if (input.size() > kMaxDocumentBytes) return std::string(kMarker);
  const std::string text = platform::wellFormedUTF8(input);
  const std::u16string t = platform::utf16(text);
  if (location < 0 || length < 0 || static_cast<uint64_t>(location) > t.size() ||
      static_cast<uint64_t>(length) > t.size() - static_cast<uint64_t>(location)) {
    return std::string(kMarker);
  }
  const auto start = static_cast<std::size_t>(location);
  const auto end = start + static_cast<std::size_t>(length);
  const std::string selection = platform::utf8(std::u16string_view(t).substr(start, end - start));
  const std::string whole = sanitize(text, 0);
  if (whole == text) return sanitize(selection, 0);
  try {
    std::u16string current = t;
    for (const auto& expression : expressions()) {
      for (const auto& range : credentialMatches(expression, t)) {
        if (range.location >= end || start >= range.end()) continue;
        const std::u16string_view match = std::u16string_view(t).substr(range.location, range.length);
        if (!(expression.basicCandidate && beginsWithBasic(match)) || isBasicCredential(match)) {
          return std::string(kMarker);
        }
      }
      current = replacedCredentials(expression, current);
    }
    // The document also needed JSON-level or encoded-key redaction.
    if (platform::utf8(current) != whole) return std::string(kMarker);
  } catch (const EngineGaveUp&) {
    return std::string(kMarker);
  }
  return sanitize(selection, 0);
}

std::vector<std::string> HistoryTextPolicy::chunks(std::string_view input) {
  const std::string text = platform::wellFormedUTF8(input);
  std::vector<std::string> out;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (current.size() + width > kMaxChunkBytes) out.push_back(std::exchange(current, {}));
    current.append(text, i, width);
    i += width;
  }
  out.push_back(std::move(current));
  return out;
}

}  // namespace rz
