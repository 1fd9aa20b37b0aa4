#pragma once
// The one normaliser every provider transcript passes through before it is
// shown, compared, composed or reviewed, and the artifact checks with which a
// rewritten sentence is refused when it brings in an ellipsis, unbalanced or
// moved quotation marks, or hyphenated words its source did not have.
//
// Characters are user-perceived characters compared by canonical
// equivalence; text is split at Unicode white space. Provider text is
// untrusted: ill-formed UTF-8 reads as U+FFFD per bad sequence.
//
// Pure functions over immutable tables; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

// A quoted span of a text and how often its inner text already occurred
// before it outside quotation marks.
struct QuotedSpanEvidence {
  std::string span;  // opening mark, inner text, closing mark
  int64_t occurrenceOrdinal = 0;

  // Spans compare by canonical equivalence.
  friend bool operator==(const QuotedSpanEvidence& a, const QuotedSpanEvidence& b);
};

class TranscriptArtifactFilter {
 public:
  // Hyphen-minus, hyphen, non-breaking hyphen, figure dash, en dash, em dash.
  static const std::vector<std::string>& danglingMarks();
  // Straight, left and right double quotation marks.
  static const std::vector<std::string>& quotationMarks();

  // Ellipses and en and em dashes become spaces, an odd number of quotation
  // marks is dropped altogether, trailing tokens ending in a dangling mark
  // are dropped, and the tokens are joined by single spaces.
  static std::string cleanProviderText(std::string_view text);
  static bool hasBalancedQuotationMarks(std::string_view text);
  // Absent when the quoting is malformed; empty without quotation marks.
  static std::optional<std::vector<QuotedSpanEvidence>> quotedSpanEvidence(std::string_view text);
  // The white-space separated tokens holding a dangling mark, in text order.
  static std::vector<std::string> markedTokens(std::string_view text);
  static std::map<std::string, int64_t> markedTokenCounts(std::string_view text);
  // True when `candidate` is to be refused: an ellipsis, quoted spans the
  // source lacks (or, without `allowRemovingSourceQuotes`, any change of
  // them), or a marked token the source lacks or has fewer times.
  static bool introducesForbiddenGPTCharacters(std::string_view source, std::string_view candidate,
                                               bool allowRemovingSourceQuotes);
};

}  // namespace rz
