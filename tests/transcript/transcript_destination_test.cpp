// How a transcript is shown for the kind of field it goes to.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sanitizer_room.h"
#include "support/thread_cpu_clock.h"
#include "transcript/TranscriptDestination.h"

namespace rz {
namespace {

TEST(TranscriptDestination, ASearchTextLosesOnlyItsTrailingSentencePunctuation) {
  struct Case {
    std::string text;
    std::string search;
  };
  for (const auto& c : std::vector<Case>{
           {"weather in paris?", "weather in paris"},
           {"  what is this?!\u2026 \n", "what is this"},
           {"Hello. .", "Hello"},
           {"what is 2+2?", "what is 2+2"},
           {"route 66;", "route 66"},
           {"caf\xC3\xA9.", "caf\xC3\xA9"},
           {"\u00ABQuote\u00BB.", "\u00ABQuote\u00BB"},
           // Nothing removed: the text keeps its white space.
           {"  plain words \n", "  plain words \n"},
           // Other punctuation is part of the query.
           {"(see above)", "(see above)"},
           {"word -", "word -"},
           // A full stop carrying a combining mark is another character.
           {"word.\u0301", "word.\u0301"},
           // Nothing but punctuation would be left to search for.
           {"...", "..."},
           {" ?! ", " ?! "},
           {"\u2014 ?", "\u2014 ?"},
           {"", ""},
           // Ill-formed bytes are neither punctuation nor dropped.
           {"bad \xFF\xFE.", "bad \xFF\xFE"},
           {"\xFF.", "\xFF."},
       }) {
    EXPECT_EQ(transcriptPresentation(TranscriptDestination::search, c.text), c.search) << c.text;
    EXPECT_EQ(transcriptPresentation(TranscriptDestination::prose, c.text), c.text) << c.text;
  }
}

// A query is presented as it is spoken; a long run of punctuation at its end
// costs no more than reading it once.
TEST(TranscriptDestination, ALongPunctuationRunIsRemovedInLinearTime) {
  const std::size_t length = 500000;
  struct Case {
    std::string text;
    std::string search;
  };
  for (const auto& c : std::vector<Case>{
           {"query" + std::string(length, '?'), "query"},
           {"query" + std::string(length, ' ') + "!", "query"},
           [&] {
             std::string text = "query";
             while (text.size() < length) text += " .";
             return Case{text, "query"};
           }(),
           {std::string(length, '.'), std::string(length, '.')},
           {std::string(length, ' ') + "x" + std::string(length, ';'), "x"},
       }) {
    const auto start = test::threadCPUTime();
    const auto presented = transcriptPresentation(TranscriptDestination::search, c.text);
    const auto elapsed = test::threadCPUTime() - start;
    EXPECT_EQ(presented, c.search) << c.text.substr(0, 12);
    // Rebuilding the text at each removed character takes seconds here.
    EXPECT_LT(elapsed, std::chrono::milliseconds(300) * test::kSanitizerSlowdown) << c.text.substr(0, 12);
  }
}

TEST(TranscriptDestination, NamesReadBack) {
  for (const auto destination : {TranscriptDestination::prose, TranscriptDestination::search}) {
    EXPECT_EQ(transcriptDestinationNamed(transcriptDestinationName(destination)), destination);
  }
  EXPECT_EQ(transcriptDestinationName(TranscriptDestination::search), "search");
  for (const char* unknown : {"", "Prose", "searching", "prose "}) EXPECT_FALSE(transcriptDestinationNamed(unknown));
}

}  // namespace
}  // namespace rz
