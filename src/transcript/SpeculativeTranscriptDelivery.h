#pragma once
// The final text of a dictation as handed to the dictation controller.

#include <cstdint>
#include <string>

#include "recordinglog/LocalRecordingLog.h"

namespace rz {

struct SpeculativeTranscriptDelivery {
  std::string text;
  LocalRecordingSource source = LocalRecordingSource::unknown;
  uint64_t revision = 0;

  friend bool operator==(const SpeculativeTranscriptDelivery&, const SpeculativeTranscriptDelivery&) = default;
};

}  // namespace rz
