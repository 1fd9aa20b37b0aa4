// Text from the dictation service, of any shape, through what the
// completion path runs on the main thread: the filler cleaner, then the
// insertion formatter with the caret between two sentences of a note.
//
// BM_CleanAndFormat/<shape>: 100,000 characters of one shape, or of a long
// run of plain prose followed by fillers beside neighbours outside ASCII.
// Every shape should take well under 50 ms; none may grow faster than its
// length.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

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

// A web address's host of `labels` bytes with one letter outside ASCII after
// its top-level domain: the address's cheap checks answer for ASCII text
// alone, so this one reaches the address expression, which fails at the end.
std::string addressWithAccentAfter() {
  std::string text = "www.";
  text.reserve(kLength + 8);
  while (text.size() < kLength - 5) text += "a.";
  return text + "com\xC3\xA9";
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

// Half the text plain prose, then `piece` repeated to the length.
std::string afterProse(const std::string& piece) {
  std::string text;
  text.reserve(kLength + piece.size());
  while (text.size() < kLength / 2) text += "We should meet at the station and bring some snacks. ";
  while (text.size() < kLength) text += piece;
  return text;
}

// A sentence, half the text a run of ", " opening the next one, then
// `piece` repeated to the length: the filler expression is tried at every
// comma of the run, twice over, since the sentence is read on its own too.
std::string afterCommaRun(const std::string& piece) {
  std::string text = "Hello.";
  text.reserve(kLength + piece.size());
  while (text.size() < kLength / 2) text += ", ";
  while (text.size() < kLength) text += piece;
  return text;
}

struct Shape {
  const char* name;
  std::string text;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> made = {{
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
      {"prose_then_curly_quoted_fillers", afterProse("\xE2\x80\x9Cum\xE2\x80\x9D ")},
      {"prose_then_fillers_beside_combining_marks", afterProse("\"\xCC\x81um\"\xCC\x81 ")},
      {"prose_then_fillers_beside_prepended_marks", afterProse("\xD8\x80um ")},
      {"prose_then_fillers_beside_right_to_left", afterProse("\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 um ")},
      {"prose_then_fillers_between_dashes", afterProse("\xE2\x80\x94um\xE2\x80\x94 ")},
      {"comma_run_then_comma_fillers", afterCommaRun("Hello, um, ")},
      {"filler_run", repeated("ah ")},
      {"address_with_accent_after", addressWithAccentAfter()},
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
BENCHMARK(BM_CleanAndFormat)->DenseRange(0, 23)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
