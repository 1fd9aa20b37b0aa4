#pragma once
// Errors that name themselves in a dictation's feedback trace by the case of
// their vocabulary ("notConfigured", "httpStatus(503)") rather than by a
// platform domain and code. The vocabularies live above the trace (the
// rewrite reviewer's, the spoken corrections'), so they derive from this.
//
// Any thread.

#include <string>

namespace rz {

class DictationFeedbackErrorCase {
 public:
  virtual ~DictationFeedbackErrorCase() = default;
  // The case's name, followed by its value in parentheses when it carries one.
  virtual std::string feedbackErrorCode() const = 0;
};

}  // namespace rz
