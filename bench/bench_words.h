#pragma once
// A transcript of `count` everyday words for the drawing benchmarks, the
// same words whatever the count, so frames of different lengths compare.

#include <cstddef>
#include <string>

inline std::string benchTranscript(std::size_t count) {
  static const char* vocabulary[] = {"we", "should", "meet", "at", "the", "station", "and", "bring", "some", "snacks"};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += (text.empty() ? "" : " ") + std::string(vocabulary[i % 10]);
  return text;
}
