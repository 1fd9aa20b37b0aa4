#include "coordination/LastDictationRecovery.h"

#include "foundation/Diagnostics.h"
#include "platform/pasteboard.h"
#include "platform/text.h"

namespace rz {

// Offering the last dictation again arrives with the insertion flow; until
// then no dictation is inserted, so there is never a candidate.
void LastDictationRecovery::useLastDictation() {}

void LastDictationRecovery::copyRecoverableTranscript(platform::Pasteboard& pasteboard) {
  if (!recoverableTranscript_) return;
  pasteboard.clearContents();
  pasteboard.setString(*recoverableTranscript_);
  Diagnostics::shared().record("[TranscriptRecovery] copied characters=" +
                               std::to_string(platform::characterCount(*recoverableTranscript_)));
  recoverableTranscript_.reset();
}

}  // namespace rz
