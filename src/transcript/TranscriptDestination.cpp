#include "transcript/TranscriptDestination.h"

namespace rz {

std::string transcriptDestinationName(TranscriptDestination destination) {
  switch (destination) {
    case TranscriptDestination::prose: return "prose";
    case TranscriptDestination::search: return "search";
  }
  return "prose";
}

}  // namespace rz
