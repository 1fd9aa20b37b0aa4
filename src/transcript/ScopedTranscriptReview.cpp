/*
 * Turns a failure case into its text; a value outside the enumeration falls back to
 * invalidCorrectionEvidence, so callers get a name.
 */
#include "transcript/ScopedTranscriptReview.h"

namespace rz {

std::string caseName(SpokenCorrectionError error) {
  switch (error) {
    case SpokenCorrectionError::invalidCorrectionEvidence: return "invalidCorrectionEvidence";
    case SpokenCorrectionError::protectedCorrectionChanged: return "protectedCorrectionChanged";
  }
  return "invalidCorrectionEvidence";
}

}  // namespace rz
