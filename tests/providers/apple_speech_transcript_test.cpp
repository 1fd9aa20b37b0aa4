// The on-device transcript: phrases accumulated from volatile and final
// results, the audio time ranges of a result's runs and its own range, and
// the word count of its log line.

#include "providers/AppleSpeechTranscript.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"

namespace rz {
namespace {

using platform::TranscriberResult;

// Tables of cases drive small conversions of a transcriber's output, with no session or main loop
// involved. The accumulator keeps state: one is made for each case and fed its steps in order, and
// its transcript is the final phrases so far followed by the current volatile one. The other
// functions depend on their argument alone, and resultWithRuns builds the input for both time
// range tests. Those two differ in one rule: run times are rounded to the nearest millisecond,
// while a result's own range is cut off.
TEST(AppleSpeechTranscriptAccumulatorTest, FinalPhrasesStayAndTheVolatileOneIsReplaced) {
  struct Step {
    std::string text;
    bool isFinal;
    std::string transcript;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"volatile, revised, finalised, then a new volatile",
       {{"hello", false, "hello"},
        {"hello wor", false, "hello wor"},
        {"hello world", true, "hello world"},
        {"how", false, "hello world how"}}},
      {"a final of only spaces clears the volatile phrase and adds nothing",
       {{"one", true, "one"}, {"tw", false, "one tw"}, {"   ", true, "one"}, {"three", false, "one three"}}},
      {"a volatile of only spaces empties the volatile phrase",
       {{"one", true, "one"}, {"two", false, "one two"}, {" \n ", false, "one"}}},
      {"texts are trimmed of white space and line breaks",
       {{"\n  Grüße ", true, "Grüße"}, {"\u00a0und\t", false, "Grüße und"}}},
      {"nothing yet", {{"", false, ""}}},
  };
  for (const auto& c : cases) {
    AppleSpeechTranscriptAccumulator accumulator;
    for (const auto& step : c.steps) {
      // The text returned by consume and the one read afterwards must agree, so a caller may use
      // either.
      EXPECT_EQ(accumulator.consume(step.text, step.isFinal), step.transcript) << c.name << " at '" << step.text << "'";
      EXPECT_EQ(accumulator.transcript(), step.transcript) << c.name;
    }
  }
}

// An empty entry makes a run without a time range. The text of the runs is the same throughout
// because just their times matter here.
TranscriberResult resultWithRuns(std::vector<std::optional<std::pair<double, double>>> ranges) {
  TranscriberResult result;
  for (const auto& range : ranges) {
    TranscriberResult::Run run{"w", std::nullopt};
    if (range) run.timeRange = TranscriberResult::TimeRange{range->first, range->second};
    result.runs.push_back(run);
  }
  return result;
}

TEST(AppleSpeechAudioTimeRangesTest, RunsBecomeDistinctSortedMillisecondRanges) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<std::optional<std::pair<double, double>>> runs;
    std::vector<AppleSpeechAudioTimeRange> expected;
  };
  // Halves tell the rounding modes apart: 0.5 ms and 2.5 ms become 1 and 3, where rounding to even
  // would give 0 and 2. In the last row 1e300 is finite, but its milliseconds do not fit a 64-bit
  // count, so it is dropped with the negative, reversed and non-finite ranges. A range of zero
  // length at zero is kept.
  const Case cases[] = {
      {"rounded to milliseconds", {std::pair{1.2344, 1.5}}, {{1234, 1500}}},
      {"halves away from zero", {std::pair{0.0005, 0.0025}}, {{1, 3}}},
      {"adjacent equal ranges once", {std::pair{0.1, 0.2}, std::pair{0.1, 0.2}}, {{100, 200}}},
      {"sorted by start then end",
       {std::pair{2.0, 3.0}, std::pair{1.0, 4.0}, std::pair{1.0, 2.0}},
       {{1000, 2000}, {1000, 4000}, {2000, 3000}}},
      {"runs without a range are skipped", {std::nullopt, std::pair{0.5, 0.6}, std::nullopt}, {{500, 600}}},
      {"unusable ranges are skipped",
       {std::pair{-0.1, 0.2}, std::pair{0.3, 0.2}, std::pair{nan, 1.0}, std::pair{0.0, inf}, std::pair{1e300, 1e300},
        std::pair{0.0, 0.0}},
       {{0, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appleSpeechAudioTimeRanges(resultWithRuns(c.runs)), c.expected) << c.name;
  }
}

TEST(AppleSpeechObservationTest, AResultsOwnRangeDropsTheFractionAndSkipsWhatIsUnusable) {
  struct Case {
    const char* name;
    double start, end;
    std::optional<std::pair<int64_t, int64_t>> expected;
  };
  // 1.2346 s is 1234.6 ms and becomes 1234, where rounding would give 1235; 1.9999 s stays at 1999
  // rather than reaching 2000.
  const Case cases[] = {
      {"fraction dropped, not rounded", 1.2346, 1.9999, std::pair<int64_t, int64_t>{1234, 1999}},
      {"a negative start", -0.5, 1.0, std::nullopt},
      {"an end before its start", 2.0, 1.0, std::nullopt},
      {"not finite", 0.0, std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& c : cases) {
    // The run's range is usable in each case, so a missing observation can be due to nothing but
    // the result's own range.
    auto result = resultWithRuns({std::pair{0.25, 0.5}});
    result.range = {c.start, c.end};
    result.isFinal = true;
    const auto observation = appleSpeechObservation(result);
    // Stops the test on a mismatch, so past the next line both optionals hold a value and may be
    // dereferenced.
    ASSERT_EQ(observation.has_value(), c.expected.has_value()) << c.name;
    if (!observation) continue;
    EXPECT_EQ(*observation, (AppleSpeechObservation{c.expected->first, c.expected->second, true, {{250, 500}}}))
        << c.name;
  }
}

TEST(AppleSpeechWordCountTest, WordsAreRunsOfCharactersThatAreNotWhiteSpace) {
  struct Case {
    std::string text;
    std::size_t characters, words;
  };
  // Characters are what a reader sees, not bytes or code points. In the first row 2 + 5 + 3 + 5 +
  // 1 gives 16, and the three spaces in the middle separate two words without adding an empty one.
  // A line break separates words as a space does.
  const Case cases[] = {
      {"  hello   world ", 16, 2},
      {"", 0, 0},
      {" \n\t ", 4, 0},
      {"Cafe\xcc\x81 ist\nzu", 11, 3},            // e + combining acute is one character
      {"\xf0\x9f\x91\x8b\xf0\x9f\x8f\xbd hi", 4, 2},  // waving hand with a skin tone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::characterCount(c.text), c.characters) << c.text;
    EXPECT_EQ(appleSpeechWordCount(c.text), c.words) << c.text;
  }
}

}  // namespace
}  // namespace rz
