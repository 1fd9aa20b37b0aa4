#pragma once
// What a reviewer working under spoken-correction protections returns, and
// the vocabulary with which it reports that it could not.
//
// Plain values; any thread.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "reporting/DictationFeedbackErrorCase.h"
#include "transcript/ProtectedCorrection.h"

namespace rz {

// The evidence for a spoken correction was unusable, or a candidate rewrite
// would alter a protected correction. The system raises neither itself; a
// failed review records the case name as its failure reason.
enum class SpokenCorrectionError { invalidCorrectionEvidence, protectedCorrectionChanged };
// The case name, as the feedback trace writes it.
std::string caseName(SpokenCorrectionError error);

// A reviewer fails with one of the cases by throwing this.
class SpokenCorrectionFailure : public std::runtime_error, public DictationFeedbackErrorCase {
 public:
  explicit SpokenCorrectionFailure(SpokenCorrectionError error)
      : std::runtime_error(caseName(error)), error_(error) {}
  SpokenCorrectionError error() const { return error_; }
  std::string feedbackErrorCode() const override { return caseName(error_); }

 private:
  SpokenCorrectionError error_;
};

// One reviewed rewrite of a transcript.
struct TranscriptRewriteResponse {
  std::string transcript;  // the rewritten text
  std::optional<std::string> moreFluentTranscript;
  std::string generationID;  // the reviewer's identifier of this generation
  std::string provider;      // which rewrite provider produced it

  friend bool operator==(const TranscriptRewriteResponse&, const TranscriptRewriteResponse&) = default;
};

// The rewritten text together with the protections that hold for it.
struct ScopedTranscriptReview {
  TranscriptRewriteResponse response;
  std::vector<ProtectedCorrection> protections;
};

}  // namespace rz
