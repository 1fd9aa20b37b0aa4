// Text from the dictation service, of any shape, through what the
// completion path runs on the main thread: the filler cleaner, then the
// insertion formatter with the caret between two sentences of a note.
//
// BM_CleanAndFormat/<shape>: 100,000 characters of one shape. Every shape
// should take well under 50 ms; none may grow faster than its length.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>

#include "insertion/TranscriptInsertionFormatter.h"
#include "transcript/TranscriptCleaner.h"

namespace {

constexpr std::size_t kLength = 100000;

std::string repeated(const std::string& piece) {
  std::string text;
  text.reserve(kLength + piece.size());
  while (text.size() < kLength) text += piece;
  text.resize(kLength);
  return text;
}

// Words, fillers, punctuation, quotes and spaces in a fixed random order.
std::string mixture() {
  static const char* parts[] = {"we", "Um", "uh,", "meet", "at", "caf\xC3\xA9", "dot", "com", ".", ",", "...",
                                "\"", "\xE2\x80\x94", "(", ")", "  ", "slash", "A.", "ummm", "er"};
  std::string text;
  uint32_t state = 12345;
  while (text.size() < kLength) {
    state = state * 1664525u + 1013904223u;
    text += parts[(state >> 16) % 20];
    if ((state >> 8) % 3) text += ' ';
  }
  text.resize(kLength);
  return text;
}

struct Shape {
  const char* name;
  std::string text;
};

const std::array<Shape, 16>& shapes() {
  static const std::array<Shape, 16> made = {{
      {"spelled_list", repeated("a. ")},
      {"spelled_list_capitals", repeated("A. ")},
      {"dotted_labels", repeated("a.")},
      {"unpunctuated_fillers", repeated("um ")},
      {"fillers_with_commas", repeated("um, so ")},
      {"prose", repeated("We should meet at the station, um, and bring some snacks. ")},
      {"spaces", "a" + std::string(kLength - 2, ' ') + "b"},
      {"punctuation", "a" + std::string(kLength - 1, '!')},
      {"spoken_dots", repeated("a dot ")},
      {"quotes", repeated("\" um ")},
      {"mixture", mixture()},
      {"fillers_after_commas", repeated("Hello,um")},
      {"fillers_after_semicolons", repeated("Hello;,Um")},
      {"fillers_between_commas", repeated("Hello,um,")},
      {"fillers_between_semicolons_and_commas", repeated("Hello;,Um,")},
      {"filler_lines", repeated("um\n")},
  }};
  return made;
}

void BM_CleanAndFormat(benchmark::State& state) {
  const Shape& shape = shapes()[static_cast<std::size_t>(state.range(0))];
  const rz::TranscriptInsertionBoundaryContext caret{"Dear team, thanks. ", "", " Best, Ana", false,
                                                     rz::TranscriptInsertionBoundaryContext::Source::fullValue};
  for (auto _ : state) {
    const auto cleaned = rz::TranscriptCleaner::cleaning(shape.text, true);
    auto plan = rz::TranscriptInsertionFormatter::prepare(cleaned.text, caret, false, rz::TranscriptDestination::prose);
    benchmark::DoNotOptimize(plan);
  }
  state.SetLabel(shape.name);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(shape.text.size()));
}
BENCHMARK(BM_CleanAndFormat)->DenseRange(0, 15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
