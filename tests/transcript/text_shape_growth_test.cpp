// Service text of any shape is normalised, cleaned of fillers and formatted
// for insertion in time linear in its length. A search over shapes, each one
// unit repeated (fillers, punctuation, line breaks, quotation marks,
// brackets, dashes, spoken web addresses, several scripts, combining marks,
// emoji), and over mixtures, a long run of one shape followed by a run of
// another (fillers beside every class of neighbour: quotation marks, dashes,
// combining and prepended marks, scripts written right to left), measures
// the whole path at two lengths four times apart: linear work grows about
// fourfold, work that rereads the text for each piece sixteenfold, and work
// that rereads only the stretch before the second run shows in a mixture
// alone. Three families reach what a run of repeated units cannot: one
// character grown long (a letter under a long run of marks) after many
// fillers that capitalise it, a long run of separators opening a sentence of
// comma fillers, and fillers opening a sentence right after a full stop,
// where the whole text and the sentence read alone match differently. Costs are the best of a few runs on the thread's CPU clock, so a
// loaded machine does not make linear work look like more, and a shape that
// still looks superlinear or slow is measured again before it fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "insertion/TranscriptInsertionFormatter.h"
#include "support/sanitizer_room.h"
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
// grows sixteenfold. A shape growing more than fivefold is measured again;
// it fails when it still grows more than six and a half times: on a machine
// running several times as many jobs as it has cores, linear shapes measured
// 5.4 to 6.1 times between these lengths (shared caches), where the stretch
// reread for every piece measured 7.7 to 10.7.
constexpr double kSuspectGrowth = 5.0;
constexpr double kGrowthBound = 6.5;
// A shape past that bound is measured a step further up, where work that
// grows with the square of the text grows sixteenfold again; a linear shape
// that crowded caches pushed past six and a half (6.6, once, at forty jobs
// on eight cores) stays under eight there.
constexpr double kFurtherGrowthBound = 8.0;
// The benchmark holds every shape at 100,000 bytes under 50 ms; here the
// longer text's cost, taken up to that length in proportion, stays under
// twice that, which a machine running forty jobs on eight cores reached
// (50 ms) with linear shapes. Builds with a sanitizer run several times
// slower and are not held to it.
constexpr std::size_t kBudgetBytes = 100000;
constexpr std::chrono::milliseconds kBudget{100};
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

// The long runs a transcript has before its fillers: plain prose, spaces,
// punctuation, fillers themselves, and text of scripts that are not ASCII.
const std::vector<std::string>& leads() {
  static const std::vector<std::string> made = {
      "We should meet at the station and bring some snacks. ", " ", "!", "um ", "\u4F60\u597D\u3002",
      "\u0645\u0631\u062D\u0628\u0627 ", "e\u0301 "};
  return made;
}

// Fillers beside every class of neighbour a boundary check meets.
const std::vector<std::string>& followers() {
  static const std::vector<std::string> made = {
      // Quotation marks, straight and curly.
      "\"um\" ", "'um' ", "`um` ", "\u201Cum\u201D ", "\u2018um\u2019 ", "\u201C um, \u201D ",
      // Dashes.
      "\u2014um\u2014 ", "\u2013 um \u2013 ", "-um- ",
      // Combining marks, after a quotation mark, on a filler, alone.
      "\"\u0301um\"\u0301 ", "um\u0301 ", "\u0301 um ", "e\u0301 um \u201Ce\u0301\u201D ",
      // Prepended marks (an Arabic number sign, a Malayalam dot reph).
      "\u0600um ", "\u0600 um ", "\"\u0600um\" ", "\u0D4Eum\u0D4E ",
      // Scripts written right to left, and their directional marks.
      "\u0645\u0631\u062D\u0628\u0627 um ", "\u05E9\u05DC\u05D5\u05DD, um, ", "\"um\"\u200F ",
      "\u201C\u0645um\u0645\u201D ",
      // A filler inside other scripts and emoji.
      "\u4F60um\u3002 ", "\U0001F600um\U0001F1FA\U0001F1F8 ", "\r\num\r\n"};
  return made;
}

struct Shape {
  std::string name;
  std::function<std::string(std::size_t)> text;  // the shape at about this many bytes
};

std::string printable(const std::string& unit);

// Openers of a sentence that each leave the next letter to be capitalised.
const std::vector<std::string>& capitalisingFillers() {
  static const std::vector<std::string> made = {"Um. ", "a. um. ", "um! ", "Uh? ", "um.\n"};
  return made;
}

// One character as long as asked: a base and the units that extend it.
struct LongCharacter {
  std::string base;
  std::string extender;
};
const std::vector<LongCharacter>& longCharacters() {
  static const std::vector<LongCharacter> made = {
      {"e", "\u0301"}, {"\u00DF", "\u0308"}, {"\u0915", "\u094D\u0937"}, {"\U0001F469", "\u200D\U0001F4BB"},
      {"\u1100", "\u1161"}, {"a", "\U000E0100"}};
  return made;
}

// Units repeated into a run that opens a sentence, and the sentences of
// comma fillers after it.
const std::vector<std::string>& separatorRuns() {
  static const std::vector<std::string> made = {";", ":", ",", " ", "\t", "\u00A0", "\u2028", ", ", ";\t", "\u3000"};
  return made;
}
const std::vector<std::string>& commaFillerSentences() {
  static const std::vector<std::string> made = {"Hello, um, ", "well, um, ", "So, uh, ", "I, um, "};
  return made;
}

// A full stop, then a filler the whole text does not match (a full stop
// touches it) but the sentence read alone does, then a run of its own.
const std::vector<std::string>& openedAfterStops() {
  static const std::vector<std::string> made = {"a.um ", "a.Um, ", "x.uh\n", "\u00E9.erm "};
  return made;
}
const std::vector<std::string>& sentenceRuns() {
  static const std::vector<std::string> made = {"um ", "um, ", "uh um Hello ", "um, so, "};
  return made;
}

// Every unit repeated, then every lead's long run followed by every
// follower's run of the same length, then the three families.
std::vector<Shape> shapes() {
  std::vector<Shape> made;
  for (const auto& unit : units())
    made.push_back({"\"" + printable(unit) + "\" repeated", [unit](std::size_t n) { return repeated(unit, n); }});
  for (const auto& lead : leads()) {
    for (const auto& follower : followers()) {
      made.push_back({"\"" + printable(lead) + "\" repeated, then \"" + printable(follower) + "\"",
                      [lead, follower](std::size_t n) { return repeated(lead, n / 2) + repeated(follower, n / 2); }});
    }
  }
  for (const auto& opener : capitalisingFillers()) {
    for (const auto& character : longCharacters()) {
      made.push_back({"\"" + printable(opener) + "\" repeated, then one character of \"" + character.base +
                          "\" and \"" + character.extender + "\" repeated",
                      [opener, character](std::size_t n) {
                        return repeated(opener, n / 2) + character.base + repeated(character.extender, n / 2);
                      }});
    }
  }
  for (const auto& run : separatorRuns()) {
    for (const auto& sentence : commaFillerSentences()) {
      made.push_back({"\"Hello.\" then \"" + printable(run) + "\" repeated, then \"" + sentence + "\" repeated",
                      [run, sentence](std::size_t n) {
                        return "Hello." + repeated(run, n / 2) + repeated(sentence, n / 2);
                      }});
    }
  }
  for (const auto& opened : openedAfterStops()) {
    for (const auto& rest : sentenceRuns()) {
      made.push_back({"\"" + printable(opened) + "\", then \"" + printable(rest) + "\" repeated",
                      [opened, rest](std::size_t n) { return opened + repeated(rest, n); }});
    }
  }
  return made;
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
  const Shape* shape = nullptr;
  double ratio = 0;
  nanoseconds small{};
  nanoseconds large{};
  std::size_t largeBytes = 0;

  // The longer text's cost taken up to the budget's length.
  double budgetMilliseconds() const {
    return std::chrono::duration<double, std::milli>(large).count() * static_cast<double>(kBudgetBytes) /
           static_cast<double>(std::max<std::size_t>(largeBytes, 1));
  }
  bool overBudget() const {
    return test::kSanitizerSlowdown == 1 &&
           budgetMilliseconds() >= std::chrono::duration<double, std::milli>(kBudget).count();
  }
  bool suspect() const { return ratio > kSuspectGrowth || overBudget(); }
};

Growth growthOf(const Shape& shape, int rounds, std::size_t length = kLength) {
  const std::string small = shape.text(length);
  const std::string large = shape.text(4 * length);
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
  return {&shape, ratio, bestSmall, bestLarge, large.size()};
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

// RZ_SHAPE_TABLE=<bytes> measures the search at that length and four times
// it, and prints every shape's costs: the table the performance notes keep.
std::size_t searchedLength() {
  const char* asked = std::getenv("RZ_SHAPE_TABLE");
  return asked ? std::max<std::size_t>(std::strtoul(asked, nullptr, 10), 1) : kLength;
}

TEST(TextShapeGrowthTest, NoShapeGrowsFasterThanItsLength) {
  const std::vector<Shape> searched = shapes();
  const std::size_t length = searchedLength();
  const bool table = length != kLength;
  std::vector<Growth> suspects;
  Growth worst;
  Growth slowest;
  for (const auto& shape : searched) {
    const Growth growth = growthOf(shape, table ? 3 : 2, length);
    if (table) {
      std::printf("| %s | %.2f | %.2f | %.2f |\n", shape.name.c_str(),
                  std::chrono::duration<double, std::milli>(growth.small).count(),
                  std::chrono::duration<double, std::milli>(growth.large).count(), growth.ratio);
    }
    if (growth.ratio > worst.ratio) worst = growth;
    if (growth.budgetMilliseconds() > slowest.budgetMilliseconds()) slowest = growth;
    if (growth.suspect()) suspects.push_back(growth);
  }
  // A suspect is measured again, longer: one preempted run is no growth,
  // and on a loaded machine the best of many runs is what the work costs.
  // Then once more a step further up: a jump between two lengths (the
  // allocator turning to fresh mappings for the longer text's buffers) does
  // not repeat there, where work that grows with the square of the text
  // grows sixteenfold again.
  std::vector<Growth> confirmed;
  for (const auto& suspect : suspects) {
    Growth again = growthOf(*suspect.shape, 9, length);
    if (again.suspect()) {
      const Growth third = growthOf(*suspect.shape, 9, length);
      if (third.ratio < again.ratio) again.ratio = third.ratio;
      if (third.budgetMilliseconds() < again.budgetMilliseconds()) {
        again.large = third.large;
        again.largeBytes = third.largeBytes;
      }
    }
    bool grows = again.ratio > kGrowthBound;
    if (grows) {
      const Growth further = growthOf(*suspect.shape, 5, 4 * length);
      grows = further.ratio > kFurtherGrowthBound;
      if (further.ratio < again.ratio) again.ratio = further.ratio;
    }
    if (grows || again.overBudget()) confirmed.push_back(again);
  }
  RecordProperty("worstShape", worst.shape->name);
  RecordProperty("worstGrowth", std::to_string(worst.ratio));
  std::printf("%zu shapes; worst growth for four times the text: %.2f, %s\n", searched.size(), worst.ratio,
              worst.shape->name.c_str());
  std::printf("slowest at %zu bytes: %.1f ms, %s\n", kBudgetBytes, slowest.budgetMilliseconds(),
              slowest.shape->name.c_str());
  for (const auto& shape : confirmed) {
    ADD_FAILURE() << shape.shape->name << " grows " << shape.ratio << " times for four times the text ("
                  << std::chrono::duration<double, std::milli>(shape.large).count() << " ms at " << shape.largeBytes
                  << " bytes, " << shape.budgetMilliseconds() << " ms at " << kBudgetBytes << ")";
  }
}

}  // namespace
}  // namespace rz
