// How a transcript is shown for the kind of field it goes to.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(TranscriptDestination, NamesReadBack) {
  for (const auto destination : {TranscriptDestination::prose, TranscriptDestination::search}) {
    EXPECT_EQ(transcriptDestinationNamed(transcriptDestinationName(destination)), destination);
  }
  EXPECT_EQ(transcriptDestinationName(TranscriptDestination::search), "search");
  for (const char* unknown : {"", "Prose", "searching", "prose "}) EXPECT_FALSE(transcriptDestinationNamed(unknown));
}

}  // namespace
}  // namespace rz
