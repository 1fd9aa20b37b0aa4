#pragma once
// How a fresh transcript of a whole recording goes behind text that was
// already committed: it must open with the words the committed text came
// from, and only what follows them is appended. A transcript that cannot be
// verified against the committed words is refused, so committed text is
// never rewritten.
//
// A pure value; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

// One word of a text: its comparison form and its range of user-perceived
// character positions [begin, end).
struct LexicalToken {
  std::string normalized;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const LexicalToken&) const = default;
};

struct CommittedTranscriptRecoveryPlan {
  std::string committedPrefix;
  // The provider transcript `committedPrefix` was made from, when the two
  // differ (after a user edit).
  std::optional<std::string> sourcePrefix;

  bool operator==(const CommittedTranscriptRecoveryPlan&) const = default;

  // The text to deliver for `transcript`, or none when it is blank or does
  // not open with the source's words.
  std::optional<std::string> mergingWholeRecordingBatch(std::string_view transcript) const;
  // The committed text, one space and the trimmed tail; none for a blank tail.
  std::optional<std::string> appendingRecoveredTail(std::string_view tail) const;
  // Maximal runs of letters and numbers (by each character's first scalar),
  // compared case- and diacritic-insensitively.
  static std::vector<LexicalToken> lexicalTokens(std::string_view text);
};

}  // namespace rz
