#include "transcript/TranscriptArtifactFilter.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "platform/text.h"
#include "platform/text_pieces.h"
#include "transcript/TranscriptCharacters.h"

namespace rz {

using transcript_detail::Characters;

namespace {

bool isMember(std::string_view character, const std::vector<std::string>& set) {
  return std::find(set.begin(), set.end(), character) != set.end();
}

bool isQuotationMark(std::string_view character) {
  return isMember(character, TranscriptArtifactFilter::quotationMarks());
}
bool isDanglingMark(std::string_view character) {
  return isMember(character, TranscriptArtifactFilter::danglingMarks());
}

// Whether the last scalar of a token is one of the dangling marks: the
// hyphen-minus or U+2010 to U+2014, three bytes E2 80 90 to E2 80 94.
bool endsWithDanglingMarkScalar(std::string_view token) {
  if (!token.empty() && token.back() == '-') return true;
  if (token.size() < 3) return false;
  const auto* tail = reinterpret_cast<const unsigned char*>(token.data() + token.size() - 3);
  return tail[0] == 0xE2 && tail[1] == 0x80 && tail[2] >= 0x90 && tail[2] <= 0x94;
}

// Whether text[begin, end) is exactly one user-perceived character (nothing
// such as a combining mark extends it).
bool isWholeCharacter(std::string_view text, std::size_t begin, std::size_t end) {
  // Nothing in ASCII extends a character that is not a carriage return.
  if (end >= text.size() || (static_cast<unsigned char>(text[end]) < 0x80 && text[begin] != '\r')) return true;
  const std::size_t window = std::min(text.size(), end + 64) - begin;
  const auto boundaries = platform::characterBoundaries(text.substr(begin, window), 1);
  return boundaries.size() > 1 && boundaries[1] == end - begin;
}

bool isCharacterAt(std::string_view text, std::size_t at, std::string_view character) {
  return text.compare(at, character.size(), character) == 0 && isWholeCharacter(text, at, at + character.size());
}

// Ellipses (three full stops, scanned left to right, or U+2026) and en and
// em dashes each become one space. No replacement can form another. Only
// the few places holding one of them are segmented into characters.
std::string replacingEllipsesAndDashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t next = text.find_first_of(".\xE2", i);
    if (next == std::string_view::npos) break;
    out.append(text.substr(i, next - i));
    if (text[next] == '.') {
      const bool whole = isWholeCharacter(text, next, next + 1);
      if (whole && isCharacterAt(text, next + 1, ".") && isCharacterAt(text, next + 2, ".")) {
        out += ' ';
        i = next + 3;
        continue;
      }
      // A full stop whose character continues (a combining mark) stays with
      // it whole.
      std::size_t end = next + 1;
      if (!whole) {
        const auto boundaries = platform::characterBoundaries(text.substr(next), 1);
        end = next + boundaries.back();
      }
      out.append(text.substr(next, end - next));
      i = end;
      continue;
    }
    bool replaced = false;
    for (const std::string_view dash : {std::string_view("\u2026"), std::string_view("\u2013"), std::string_view("\u2014")}) {
      if (isCharacterAt(text, next, dash)) {
        out += ' ';
        i = next + dash.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += text[next];
      i = next + 1;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

bool containsEllipsis(std::string_view text) {
  return text.find("...") != std::string_view::npos || text.find("\u2026") != std::string_view::npos;
}

// Counts, for each (pattern, end) query, the non-overlapping occurrences of
// the pattern that lie whole in text[0, end), taken left to right, each
// search starting where the previous hit ended; a hit counts only when it
// begins and ends on a character start (`isStart`, one entry per byte and
// one past the end). Queries come in order of their ends.
//
// All patterns are looked for in one pass over the text (an Aho-Corasick
// automaton over their bytes), so many quoted spans cost one reading of the
// text rather than one per span. Leftmost hits are found in the order they
// end, and a pattern's hits before `end` are the same whatever lies after
// it, so each query is answered when the pass reaches its end.
std::vector<int64_t> nonOverlappingOccurrences(std::string_view text, const std::vector<bool>& isStart,
                                               const std::vector<std::pair<std::string_view, std::size_t>>& queries) {
  struct Node {
    int fail = 0;
    int pattern = -1;  // the pattern ending here
    int output = -1;   // the nearest node down the fail links where a pattern ends
    std::size_t depth = 0;
    std::vector<std::pair<unsigned char, int>> children;
  };
  std::vector<Node> nodes(1);
  std::unordered_map<uint64_t, int> edges;
  const auto child = [&](int node, unsigned char byte) {
    const auto it = edges.find((static_cast<uint64_t>(node) << 8) | byte);
    return it == edges.end() ? -1 : it->second;
  };
  std::unordered_map<std::string_view, int> patternOf;
  std::vector<int> queryPattern;
  queryPattern.reserve(queries.size());
  for (const auto& [pattern, end] : queries) {
    const auto [it, added] = patternOf.emplace(pattern, static_cast<int>(patternOf.size()));
    queryPattern.push_back(it->second);
    if (!added) continue;
    int node = 0;
    for (const char c : pattern) {
      const auto byte = static_cast<unsigned char>(c);
      int next = child(node, byte);
      if (next < 0) {
        next = static_cast<int>(nodes.size());
        nodes.push_back(Node{0, -1, -1, nodes[node].depth + 1, {}});
        nodes[node].children.emplace_back(byte, next);
        edges.emplace((static_cast<uint64_t>(node) << 8) | byte, next);
      }
      node = next;
    }
    nodes[node].pattern = it->second;
  }
  // Fail links, breadth first.
  std::deque<int> queue;
  for (const auto& [byte, next] : nodes[0].children) queue.push_back(next);
  while (!queue.empty()) {
    const int node = queue.front();
    queue.pop_front();
    for (const auto& [byte, next] : nodes[node].children) {
      int fail = nodes[node].fail;
      while (fail != 0 && child(fail, byte) < 0) fail = nodes[fail].fail;
      const int target = child(fail, byte);
      nodes[next].fail = target >= 0 && target != next ? target : 0;
      const Node& f = nodes[nodes[next].fail];
      nodes[next].output = f.pattern >= 0 ? nodes[next].fail : f.output;
      queue.push_back(next);
    }
  }

  std::vector<int64_t> counts(patternOf.size(), 0);
  std::vector<std::size_t> lastEnd(patternOf.size(), 0);
  std::vector<int64_t> answers(queries.size(), 0);
  std::size_t query = 0;
  int state = 0;
  for (std::size_t at = 0;; ++at) {
    while (query < queries.size() && queries[query].second <= at) {
      answers[query] = counts[static_cast<std::size_t>(queryPattern[query])];
      ++query;
    }
    if (query == queries.size() || at == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[at]);
    while (state != 0 && child(state, byte) < 0) state = nodes[state].fail;
    const int next = child(state, byte);
    state = next < 0 ? 0 : next;
    const std::size_t end = at + 1;
    for (int node = nodes[state].pattern >= 0 ? state : nodes[state].output; node >= 0; node = nodes[node].output) {
      const auto pattern = static_cast<std::size_t>(nodes[node].pattern);
      const std::size_t begin = end - nodes[node].depth;
      if (begin < lastEnd[pattern] || !isStart[begin] || !isStart[end]) continue;
      ++counts[pattern];
      lastEnd[pattern] = end;
    }
  }
  for (; query < queries.size(); ++query) answers[query] = counts[static_cast<std::size_t>(queryPattern[query])];
  return answers;
}

}  // namespace

bool operator==(const QuotedSpanEvidence& a, const QuotedSpanEvidence& b) {
  return a.occurrenceOrdinal == b.occurrenceOrdinal && platform::canonicallyEquivalent(a.span, b.span);
}

const std::vector<std::string>& TranscriptArtifactFilter::danglingMarks() {
  static const std::vector<std::string> marks{"-", "\u2010", "\u2011", "\u2012", "\u2013", "\u2014"};
  return marks;
}

const std::vector<std::string>& TranscriptArtifactFilter::quotationMarks() {
  static const std::vector<std::string> marks{"\"", "\u201C", "\u201D"};
  return marks;
}

namespace {

// Where the quotation marks that are characters of their own begin.
std::vector<std::size_t> quotationMarkPositions(std::string_view text) {
  std::vector<std::size_t> quotes;
  for (std::size_t at = text.find_first_of("\"\xE2"); at != std::string::npos; at = text.find_first_of("\"\xE2", at + 1)) {
    for (const auto& mark : TranscriptArtifactFilter::quotationMarks()) {
      if (isCharacterAt(text, at, mark)) {
        quotes.push_back(at);
        break;
      }
    }
  }
  return quotes;
}

}  // namespace

std::string TranscriptArtifactFilter::cleanProviderText(std::string_view input) {
  std::string text = replacingEllipsesAndDashes(platform::wellFormedUTF8(input));
  const std::vector<std::size_t> quotes = quotationMarkPositions(text);
  if (quotes.size() % 2 == 1) {
    std::string kept;
    kept.reserve(text.size());
    std::size_t from = 0;
    for (const auto at : quotes) {
      kept.append(text, from, at - from);
      from = at + (text[at] == '"' ? 1 : 3);
    }
    kept.append(text, from, std::string::npos);
    // Dropping the marks can bring full stops together (‹.."."›); they are
    // replaced as before, so cleaning a cleaned text changes nothing.
    text = replacingEllipsesAndDashes(kept);
  }
  // The tokens are joined as they are found (a long text's list of tokens
  // would be as large as the text). The output then ends after the last
  // token that does not end in a dangling mark; a token whose last scalar
  // is no such mark cannot, so only the tokens after the last of those are
  // kept aside and read character by character.
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  std::vector<std::pair<std::size_t, std::size_t>> maybeDangling;  // in `out`
  platform::forEachWhiteSpaceSeparatedPiece(text, [&](std::string_view token) {
    if (!out.empty()) out += ' ';
    const std::size_t start = out.size();
    out.append(token);
    if (endsWithDanglingMarkScalar(token)) {
      maybeDangling.emplace_back(start, out.size());
    } else {
      kept = out.size();
      maybeDangling.clear();
    }
  });
  for (auto it = maybeDangling.rbegin(); it != maybeDangling.rend(); ++it) {
    const std::string_view token(out.data() + it->first, it->second - it->first);
    if (!isDanglingMark(transcript_detail::lastCharacter(token))) {
      kept = it->second;
      break;
    }
  }
  const bool droppedTokens = kept < out.size();
  out.resize(kept);
  // A dropped token can take one mark of an even count with it (‹said
  // "well-known and "co-›): the odd count left goes as in any other text,
  // so cleaning a cleaned text changes nothing. That second cleaning finds
  // no marks left, so it is the last.
  if (droppedTokens && !quotes.empty() && quotationMarkPositions(out).size() % 2 == 1) return cleanProviderText(out);
  return out;
}

bool TranscriptArtifactFilter::hasBalancedQuotationMarks(std::string_view text) {
  const Characters characters(text);
  std::size_t straight = 0;
  for (std::size_t i = 0; i < characters.count(); ++i) straight += characters[i] == "\"" ? 1 : 0;
  if (straight % 2 == 1) return false;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < characters.count(); ++i) {
    if (characters[i] == "\u201C") {
      ++depth;
    } else if (characters[i] == "\u201D") {
      if (depth == 0) return false;
      --depth;
    }
  }
  return depth == 0;
}

std::optional<std::vector<QuotedSpanEvidence>> TranscriptArtifactFilter::quotedSpanEvidence(std::string_view text) {
  const Characters characters(text);
  // The unquoted text so far, each character in canonical composition so
  // equivalent texts compare byte for byte; `starts` marks where its
  // characters begin.
  std::string unquoted;
  std::vector<std::size_t> starts;
  struct Pending {
    std::string span;
    std::string inner;            // composed, for counting
    std::size_t prefixBytes = 0;  // of `unquoted`
    std::size_t prefixCharacters = 0;
  };
  std::vector<Pending> pending;
  std::optional<std::string_view> open;
  std::string span;
  std::string inner;
  std::size_t openBytes = 0, openCharacters = 0;
  for (std::size_t i = 0; i < characters.count(); ++i) {
    const std::string_view c = characters[i];
    if (!isQuotationMark(c)) {
      const std::string composed = platform::canonicallyComposed(c);
      starts.push_back(unquoted.size());
      unquoted += composed;
      if (open) {
        span.append(c);
        inner += composed;
      }
      continue;
    }
    if (!open) {
      if (c == "\u201D") return std::nullopt;
      open = c;
      span.assign(c);
      inner.clear();
      openBytes = unquoted.size();
      openCharacters = starts.size();
      continue;
    }
    const bool pairs = (*open == "\"" && c == "\"") || (*open == "\u201C" && c == "\u201D");
    if (!pairs) return std::nullopt;
    span.append(c);
    pending.push_back(Pending{span, inner, openBytes, openCharacters});
    open.reset();
  }
  if (open) return std::nullopt;
  starts.push_back(unquoted.size());
  std::vector<bool> isStart(unquoted.size() + 1, false);
  for (const auto s : starts) isStart[s] = true;

  // Only whole characters count: a base letter is no occurrence inside the
  // same letter with an accent.
  std::vector<std::pair<std::string_view, std::size_t>> queries;
  for (const auto& p : pending) {
    if (!p.inner.empty()) queries.emplace_back(p.inner, p.prefixBytes);
  }
  const auto occurrences = nonOverlappingOccurrences(unquoted, isStart, queries);
  std::vector<QuotedSpanEvidence> evidence;
  evidence.reserve(pending.size());
  std::size_t next = 0;
  for (const auto& p : pending) {
    const int64_t ordinal = p.inner.empty() ? static_cast<int64_t>(p.prefixCharacters) : occurrences[next++];
    evidence.push_back(QuotedSpanEvidence{p.span, ordinal});
  }
  return evidence;
}

std::vector<std::string> TranscriptArtifactFilter::markedTokens(std::string_view input) {
  const std::string text = platform::wellFormedUTF8(input);
  std::vector<std::string> marked;
  for (const auto token : transcript_detail::whitespaceTokens(text)) {
    const Characters characters(token);
    for (std::size_t i = 0; i < characters.count(); ++i) {
      if (isDanglingMark(characters[i])) {
        marked.emplace_back(token);
        break;
      }
    }
  }
  return marked;
}

std::map<std::string, int64_t> TranscriptArtifactFilter::markedTokenCounts(std::string_view text) {
  std::map<std::string, int64_t> counts;
  for (auto& token : markedTokens(text)) ++counts[std::move(token)];
  return counts;
}

bool TranscriptArtifactFilter::introducesForbiddenGPTCharacters(std::string_view source, std::string_view candidate,
                                                                 bool allowRemovingSourceQuotes) {
  if (containsEllipsis(candidate)) return true;
  const auto sourceSpans = quotedSpanEvidence(source);
  const auto candidateSpans = quotedSpanEvidence(candidate);
  if (!allowRemovingSourceQuotes) {
    if (sourceSpans.has_value() != candidateSpans.has_value()) return true;
    if (sourceSpans && *sourceSpans != *candidateSpans) return true;
  } else {
    if (!sourceSpans || !candidateSpans) return true;
    // Each candidate entry uses up one equal source entry. Which one does
    // not change the answer, so the source entries are counted per
    // (composed span, ordinal) rather than searched once per candidate.
    std::map<std::pair<std::string, int64_t>, int64_t> unused;
    for (const auto& entry : *sourceSpans) ++unused[{platform::canonicallyComposed(entry.span), entry.occurrenceOrdinal}];
    for (const auto& entry : *candidateSpans) {
      const auto it = unused.find({platform::canonicallyComposed(entry.span), entry.occurrenceOrdinal});
      if (it == unused.end() || it->second == 0) return true;
      --it->second;
    }
  }
  std::map<std::string, int64_t> remaining;
  for (const auto& token : markedTokens(source)) ++remaining[platform::canonicallyComposed(token)];
  for (const auto& token : markedTokens(candidate)) {
    const auto it = remaining.find(platform::canonicallyComposed(token));
    if (it == remaining.end() || it->second == 0) return true;
    --it->second;
  }
  return false;
}

}  // namespace rz
