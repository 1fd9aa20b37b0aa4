#pragma once
// Seeded random transcripts for property tests: words, fillers, quotation
// marks, dashes, brackets, combining marks, emoji sequences, letters beyond
// the BMP, no-break spaces and line separators.

#include <random>
#include <string>
#include <vector>

namespace rz::testing_text {

inline std::string generatedTranscript(std::mt19937& random, int pieces) {
  static const std::vector<std::string> parts = {
      "I", "we", "So", "well", "Well", "go", "school", "Café", "cafe\u0301", "3.50", "Dr.", "e-mail", "co-op",
      "um", "Um", "uh", "UM", "ummm", "er", "erm", "ah", "hummus", "\u00FC\u0308", "\U0001D400bc", "\U0001F469\u200D\U0001F4BB",
      "\U0001F44D\U0001F3FD", "\"", "\u201C", "\u201D", "'", "\u2018", "\u2019", "`", "-", "\u2013", "\u2014", "\u2010",
      "...", "\u2026", ".", ",", ",,", "?", "!", ";", ":", "(", ")", "[", "]", "{", "}", "\u0301", "\u00A0", "\u2028",
      "\n", "\t", "  ", " ", "\r\n", "\U000F0000", "\U000F0002", "\xFF", "\xE2\x80",
  };
  std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
  std::uniform_int_distribution<int> space(0, 2);
  std::string text;
  for (int i = 0; i < pieces; ++i) {
    text += parts[pick(random)];
    if (space(random) > 0) text += ' ';
  }
  return text;
}

}  // namespace rz::testing_text
