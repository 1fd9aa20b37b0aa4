#pragma once
// The kind of field a dictation is headed for, chosen when the dictation
// starts and carried to its insertion, and how a transcript is shown for it.
//
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace rz {

enum class TranscriptDestination { prose, search };

// The case name, as written in logs.
std::string transcriptDestinationName(TranscriptDestination destination);
// The destination a case name names; nothing for any other text.
std::optional<TranscriptDestination> transcriptDestinationNamed(std::string_view name);

// The text as shown in the destination. Prose comes back unchanged. A search
// field takes a query, so a search text loses its trailing sentence
// punctuation (".,!?;:" and the ellipsis character, with the white space
// between them) and is then trimmed: "weather today?" searches for
// "weather today". A text that loses no punctuation keeps its surrounding
// white space, and a text that would keep no letter or number ("...") comes
// back unchanged, since an empty or bare query searches for nothing the user
// said. Ill-formed UTF-8 is read as U+FFFD, which is not punctuation, and
// is kept as it came.
std::string transcriptPresentation(TranscriptDestination destination, std::string_view text);

}  // namespace rz
