#pragma once
// How a transcript is shaped for the field it goes to.

#include <string>

namespace rz {

enum class TranscriptDestination { prose, search };

// The case name, as written in logs.
std::string transcriptDestinationName(TranscriptDestination destination);

}  // namespace rz
