#pragma once
// The final text of a dictation as handed to the dictation controller, and
// which composition produced it. Callers use the text only.
//
// A plain value; any thread.

#include <cstdint>
#include <string>

#include "recordinglog/LocalRecordingLog.h"

namespace rz {

struct SpeculativeTranscriptDelivery {
  enum class Disposition {
    acceptedRewrite,          // a rewrite, no tail words after it
    acceptedRewriteWithTail,  // a rewrite followed by live words
    scribeWithFastTail,       // not produced by the recovery state
    scribeOnly,               // not produced by the recovery state
    fastProviderOnly,         // no rewrite: the live transcript itself
    recoveredDraft,           // not produced by the recovery state
    empty,                    // no rewrite and no live words
  };

  std::string text;
  LocalRecordingSource source = LocalRecordingSource::unknown;
  uint64_t revision = 0;
  Disposition disposition = Disposition::empty;

  friend bool operator==(const SpeculativeTranscriptDelivery&, const SpeculativeTranscriptDelivery&) = default;
};

}  // namespace rz
