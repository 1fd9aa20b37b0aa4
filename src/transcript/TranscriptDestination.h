#pragma once
// How a transcript is shaped for the field it goes to.

#include <string>
#include <string_view>

namespace rz {

enum class TranscriptDestination { prose, search };

// The case name, as written in logs.
std::string transcriptDestinationName(TranscriptDestination destination);

// The text as shown in the destination. A search field takes a query, so its
// text is trimmed and loses trailing punctuation ("weather today?" searches
// for "weather today"); prose comes back unchanged. Ill-formed UTF-8 is read
// as U+FFFD, which is not punctuation. Pure; any thread.
std::string transcriptPresentation(TranscriptDestination destination, std::string_view text);

}  // namespace rz
