#include "coordination/DestinationControl.h"

namespace rz {

// The controls act once the dictation flow arrives; until then nothing
// records, so there is no field to return to and nothing to act on.
void DestinationControl::bubbleClicked() {}
void DestinationControl::discardBubbleClicked() {}
void DestinationControl::sendBubbleClicked(SubmissionShortcut) {}
void DestinationControl::navigateProductTranscriptHistory(int) {}
void DestinationControl::correlateRecordingOutsideInteraction(std::optional<int32_t>) {}

}  // namespace rz
