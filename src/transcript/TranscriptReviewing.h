#pragma once
// The rewrite reviewer a reviewed dictation asks for sentence rewrites, and
// the vocabulary with which a reviewer and its transport report failure.
// The system supplies no reviewer; whoever builds the dictation controller
// may hand one in.
//
// The review's context travels with the call instead of being bound to the
// calling thread: a reviewer that hops threads or suspends still knows which
// dictation's trace and which review operation it works for, and nothing of
// it leaks into other work on the main thread.
//
// Threading: `review` is called on the main thread and must not block; the
// completion may be called from any thread, at most once. `isCurrent` may be
// called from any thread.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "reporting/DictationFeedback.h"
#include "reporting/DictationFeedbackErrorCase.h"
#include "transcript/ProtectedCorrection.h"
#include "transcript/ScopedTranscriptReview.h"
#include "transcript/SpeculativeTranscriptRecoveryState.h"

namespace rz {

class TranscriptRewriteError : public std::runtime_error, public DictationFeedbackErrorCase {
 public:
  enum class Case { httpStatus, notConfigured, invalidInput, invalidOutput, routeUnverified };

  static TranscriptRewriteError httpStatus(int status) { return TranscriptRewriteError(Case::httpStatus, status); }
  static TranscriptRewriteError notConfigured() { return TranscriptRewriteError(Case::notConfigured, 0); }
  static TranscriptRewriteError invalidInput() { return TranscriptRewriteError(Case::invalidInput, 0); }
  static TranscriptRewriteError invalidOutput() { return TranscriptRewriteError(Case::invalidOutput, 0); }
  static TranscriptRewriteError routeUnverified() { return TranscriptRewriteError(Case::routeUnverified, 0); }

  Case errorCase() const { return case_; }
  int status() const { return status_; }  // httpStatus only
  // The user-facing description (also `what()`).
  static std::string description(Case errorCase, int status);
  std::string feedbackErrorCode() const override;

 private:
  TranscriptRewriteError(Case errorCase, int status)
      : std::runtime_error(description(errorCase, status)), case_(errorCase), status_(status) {}
  Case case_;
  int status_;
};

// What a review works for: the dictation's feedback trace (may be null) and
// the review operation's id (the generation, upper-case UUID text).
using TranscriptReviewContext = DictationFeedbackContext;

class TranscriptReviewing {
 public:
  // Exactly one of the two is set: the review, or what the reviewer threw.
  using Completion = std::function<void(std::optional<ScopedTranscriptReview>, std::exception_ptr)>;

  virtual ~TranscriptReviewing() = default;
  // Reviews the request's window under `protections`. `isCurrent` answers
  // false once the asking review finished recording or is gone, so a
  // reviewer may give up early (by completing with an error or not at all).
  virtual void review(const SpeculativeTranscriptRewriteRequest& request,
                      const std::vector<ProtectedCorrection>& protections, std::function<bool()> isCurrent,
                      TranscriptReviewContext context, Completion completion) = 0;
};

}  // namespace rz
