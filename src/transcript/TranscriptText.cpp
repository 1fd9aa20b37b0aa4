/*
 * Forwards to HybridTranscriptComposer::joined, so the joining rule has a single implementation.
 */
#include "transcript/TranscriptText.h"

#include "transcript/HybridTranscriptComposer.h"

namespace rz {

std::string TranscriptText::joined(std::string_view first, std::string_view second) {
  return HybridTranscriptComposer::joined(first, second);
}

}  // namespace rz
