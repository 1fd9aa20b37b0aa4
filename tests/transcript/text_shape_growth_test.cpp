// Service text of any shape is normalised, cleaned of fillers and formatted
// for insertion in time linear in its length. A search over shapes, each one
// unit repeated (fillers, punctuation, line breaks, quotation marks,
// brackets, dashes, spoken web addresses, several scripts, combining marks,
// emoji), measures the whole path at two lengths four times apart: linear
// work grows about fourfold, work that rereads the text for each piece
// sixteenfold. Costs are the best of a few runs on the thread's CPU clock,
// so a loaded machine does not make linear work look like more, and a shape
// that still looks superlinear is measured again before it fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "insertion/TranscriptInsertionFormatter.h"
#include "support/thread_cpu_clock.h"
#include "transcript/TranscriptArtifactFilter.h"
#include "transcript/TranscriptCleaner.h"

namespace rz {
namespace {

using std::chrono::nanoseconds;

// Bytes of the shorter text; the longer one is four times as long.
constexpr std::size_t kLength = 8000;
// Linear work grows fourfold, somewhat more once the longer text's buffers
// no longer fit the caches; work that grows with the square of the text
// grows sixteenfold.
constexpr double kGrowthBound = 8.0;
// Below this a cost is all fixed overhead and clock noise, not growth.
constexpr nanoseconds kNoiseFloor = std::chrono::microseconds(250);

const std::vector<std::string>& atoms() {
  static const std::vector<std::string> made = {
      "um", "Um", "uh", "ummm", "er", "erm", "ah", "UM", "Hello", "hello", "I", "well", "so", "in fact", "John",
      "a", "A", "3", " ", "  ", "\t", "\n", "\r\n", ",", ";", ":", ".", "!", "?", "...", "\u2026", "(", ")", "[",
      "]", "{", "}", "\"", "'", "\u201C", "\u201D", "\u2018", "\u2019", "`", "-", "\u2013", "\u2014", "/", "@",
      "_", "dot", "slash", "colon", "com", "www", "\u4F60\u597D", "\u3002", "\u0645\u0631\u062D\u0628\u0627",
      "\u060C", "e\u0301", "\u0301", "\u0915\u094D\u0937", "\U0001F600", "\U0001F1FA\U0001F1F8",
      "\U0001F469\u200D\U0001F4BB", "\U0001F44D\U0001F3FD", "\u00DF", "\u017F", "\u212A", "\u00A0", "\u2028",
      "\U000F0000", "\U000F0001"};
  return made;
}

// The units searched: the shapes once found slow, every atom before a
// space, and seeded random units of two to four atoms.
std::vector<std::string> units() {
  std::vector<std::string> made = {"Hello,um",  "Hello;,Um", "um\n",        "Hello,um,", "Hello;,Um,", "um ",
                                   "um, so ",   "a. ",       "A. ",         "a.",        "\" um ",     "Um. ",
                                   "(um) ",     "x \u2014 um \u2014 ", "a dot ", "e\u0301um\n"};
  for (const auto& atom : atoms()) made.push_back(atom + " ");
  std::mt19937 random(8211);
  std::uniform_int_distribution<std::size_t> pick(0, atoms().size() - 1);
  std::uniform_int_distribution<int> count(2, 4);
  std::uniform_int_distribution<int> space(0, 2);
  for (int i = 0; i < 48; ++i) {
    std::string unit;
    for (int n = count(random); n > 0; --n) {
      unit += atoms()[pick(random)];
      if (space(random) == 0) unit += ' ';
    }
    made.push_back(unit);
  }
  return made;
}

std::string repeated(const std::string& unit, std::size_t length) {
  std::string text;
  text.reserve(length + unit.size());
  while (text.size() < length) text += unit;
  return text;
}

// The path service text takes to the caret: the provider normaliser, the
// filler cleaner and the insertion formatter between two sentences.
std::size_t shaped(const std::string& text) {
  static const TranscriptInsertionBoundaryContext caret{"Dear team, thanks. ", "", " Best, Ana", false,
                                                        TranscriptInsertionBoundaryContext::Source::fullValue};
  const std::string normalised = TranscriptArtifactFilter::cleanProviderText(text);
  const auto cleaned = TranscriptCleaner::cleaning(text, true);
  const auto plan = TranscriptInsertionFormatter::prepare(cleaned.text, caret, false, TranscriptDestination::prose);
  return normalised.size() + cleaned.text.size() + (plan ? plan->text.size() : 0);
}

struct Growth {
  std::string unit;
  double ratio = 0;
  nanoseconds large{};
  std::size_t largeBytes = 0;
};

Growth growthOf(const std::string& unit, int rounds, std::size_t length = kLength) {
  const std::string small = repeated(unit, length);
  const std::string large = repeated(unit, 4 * length);
  nanoseconds bestSmall = nanoseconds::max();
  nanoseconds bestLarge = nanoseconds::max();
  // A first run at the longer length lets the allocator settle its pools.
  volatile std::size_t sink = shaped(large);
  for (int round = 0; round < rounds; ++round) {
    auto start = test::threadCPUTime();
    sink = sink + shaped(small);
    bestSmall = std::min(bestSmall, test::threadCPUTime() - start);
    start = test::threadCPUTime();
    sink = sink + shaped(large);
    bestLarge = std::min(bestLarge, test::threadCPUTime() - start);
  }
  const double ratio = static_cast<double>(bestLarge.count()) / static_cast<double>(std::max(bestSmall, kNoiseFloor).count());
  return {unit, ratio, bestLarge, large.size()};
}

std::string printable(const std::string& unit) {
  std::string out;
  for (const unsigned char c : unit) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TEST(TextShapeGrowthTest, NoShapeGrowsFasterThanItsLength) {
  std::vector<Growth> suspects;
  Growth worst;
  for (const auto& unit : units()) {
    const Growth growth = growthOf(unit, 2);
    if (growth.ratio > worst.ratio) worst = growth;
    if (growth.ratio > kGrowthBound) suspects.push_back(growth);
  }
  // A suspect is measured again, longer: one preempted run is no growth.
  // Then once more a step further up: a jump between two lengths (the
  // allocator turning to fresh mappings for the longer text's buffers) does
  // not repeat there, where work that grows with the square of the text
  // grows sixteenfold again.
  std::vector<Growth> confirmed;
  for (const auto& suspect : suspects) {
    Growth again = growthOf(suspect.unit, 5);
    if (again.ratio > kGrowthBound) {
      const Growth third = growthOf(suspect.unit, 5);
      if (third.ratio < again.ratio) again = third;
    }
    if (again.ratio > kGrowthBound) {
      const Growth further = growthOf(suspect.unit, 3, 4 * kLength);
      if (further.ratio < again.ratio) again = further;
    }
    if (again.ratio > kGrowthBound) confirmed.push_back(again);
  }
  RecordProperty("worstShape", printable(worst.unit));
  RecordProperty("worstGrowth", std::to_string(worst.ratio));
  std::printf("worst growth for four times the text: %.2f, \"%s\" repeated\n", worst.ratio, printable(worst.unit).c_str());
  for (const auto& shape : confirmed) {
    ADD_FAILURE() << "\"" << printable(shape.unit) << "\" repeated grows " << shape.ratio << " times for four times the text ("
                  << std::chrono::duration<double, std::milli>(shape.large).count() << " ms at " << shape.largeBytes
                  << " bytes)";
  }
}

}  // namespace
}  // namespace rz
