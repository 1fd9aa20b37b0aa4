#pragma once
// A second home of the joining rule of HybridTranscriptComposer::joined.
//
// Pure function; any thread.

#include <string>
#include <string_view>

namespace rz {

class TranscriptText {
 public:
  // Both texts trimmed of white space and line breaks, joined by one space
  // when both are non-empty, otherwise whichever is non-empty.
  static std::string joined(std::string_view first, std::string_view second);
};

}  // namespace rz
