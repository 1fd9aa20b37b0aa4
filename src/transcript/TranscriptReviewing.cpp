/*
 * Turns a rewrite failure into two texts: an English sentence, which the constructor also hands to
 * std::runtime_error as what(), and a short code for feedback. Only the HTTP case puts its status
 * number into them, so a 503 yields the code "httpStatus(503)".
 */
#include "transcript/TranscriptReviewing.h"

namespace rz {

std::string TranscriptRewriteError::description(Case errorCase, int status) {
  switch (errorCase) {
    case Case::httpStatus: return "Transcript rewriting returned HTTP " + std::to_string(status) + ".";
    case Case::notConfigured: return "Transcript rewriting is not configured.";
    case Case::invalidInput: return "The transcript evidence was not valid.";
    case Case::invalidOutput: return "The transcript rewrite was not usable.";
    case Case::routeUnverified: return "The transcript rewrite route could not be verified.";
  }
  return "The transcript rewrite was not usable.";
}

std::string TranscriptRewriteError::feedbackErrorCode() const {
  switch (case_) {
    case Case::httpStatus: return "httpStatus(" + std::to_string(status_) + ")";
    case Case::notConfigured: return "notConfigured";
    case Case::invalidInput: return "invalidInput";
    case Case::invalidOutput: return "invalidOutput";
    case Case::routeUnverified: return "routeUnverified";
  }
  // Reached only by a value outside the enumeration, which then reads as invalid output, as in
  // description.
  return "invalidOutput";
}

}  // namespace rz
