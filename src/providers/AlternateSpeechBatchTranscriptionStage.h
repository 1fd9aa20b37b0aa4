#pragma once
// The stage of a batch re-transcription, reported to the owner while a
// saved recording is recovered.

#include <string>

namespace rz {

enum class AlternateSpeechBatchTranscriptionStage { preparing, uploading, transcribing };

// The case name, the log word.
std::string alternateSpeechBatchTranscriptionStageName(AlternateSpeechBatchTranscriptionStage stage);

}  // namespace rz
