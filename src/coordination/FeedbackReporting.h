#pragma once
// The reports the user gives about a dictation, apart from how its
// recording is handed between the original and the spoken feedback: the
// dictation the open feedback mode reports on (a new report id at each
// opening), whether a visible submission is on its way (every control is
// refused meanwhile), and the thumbs-down signals, each kept in the local
// feedback store and sent to the crash-reporting service as a delivery of
// its own.
//
// Threads: main thread only. A signal's store write runs on the background
// pool; its delivery goes on on the main thread.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "coordination/TaskHandle.h"
#include "platform/clock.h"
#include "reporting/DictationFeedback.h"

namespace rz {

class Diagnostics;

class FeedbackReporting {
 public:
  struct Dependencies {
    DictationFeedbackStore* localStore = nullptr;         // process-wide, not owned; none: nothing is kept
    SentryFeedbackSubmitting* sentrySubmitter = nullptr;  // process-wide, not owned; none: nothing is sent
    Diagnostics* diagnostics = nullptr;                   // required, not owned
    // Where a thumbs-down's delivery goes on once its signal is written.
    platform::TaskRunner* mainThread = nullptr;           // required, not owned
  };

  // `clock` (which dates the thumbs-down signals) outlives the reporting.
  FeedbackReporting(Dependencies dependencies, const platform::Clock& clock);
  FeedbackReporting(const FeedbackReporting&) = delete;
  FeedbackReporting& operator=(const FeedbackReporting&) = delete;

  // The feedback mode opened on the dictation of `trace` (none: no
  // dictation) showing `visibleText`: a report of its own begins.
  void reportOn(std::shared_ptr<DictationFeedbackTrace> trace, std::string visibleText);
  const std::shared_ptr<DictationFeedbackTrace>& reportedTrace() const { return reportedTrace_; }
  const std::string& reportedVisibleText() const { return reportedVisibleText_; }
  // A new UUID per reporting and per opening of the feedback mode.
  const std::string& reportID() const { return reportID_; }

  bool submissionInFlight() const { return submissionInFlight_; }
  void setSubmissionInFlight(bool inFlight) { submissionInFlight_ = inFlight; }
  // While a visible feedback submission is delivered every control the user
  // presses is refused; answers whether `control` was, after logging it.
  bool rejectControlDuringSubmission(const std::string& control) const;

  // A thumbs-down on the dictation of `trace`: kept in the local feedback
  // store (written on the background pool) and sent to the crash-reporting
  // service, each step logged as "[UserFeedback] phase=…". Its delivery is
  // listed in deliveryTasks() from the press until both have been tried;
  // `done` (main thread) then hears whether the signal was saved or
  // delivered. Without a trace there is nothing to name: `done` hears false
  // at once.
  void recordThumbsDown(const std::shared_ptr<DictationFeedbackTrace>& trace, std::function<void(bool)> done);
  // The thumbs-down deliveries under way, by signal id.
  const std::map<std::string, TaskHandle>& deliveryTasks() const { return deliveryTasks_; }

  DictationFeedbackStore* localStore() const { return localStore_; }
  SentryFeedbackSubmitting* sentrySubmitter() const { return sentrySubmitter_; }

 private:
  DictationFeedbackStore* const localStore_;
  SentryFeedbackSubmitting* const sentrySubmitter_;
  Diagnostics& diagnostics_;
  platform::TaskRunner& mainThread_;
  const platform::Clock& clock_;

  std::shared_ptr<DictationFeedbackTrace> reportedTrace_;
  std::string reportedVisibleText_;
  std::string reportID_;
  bool submissionInFlight_ = false;
  std::map<std::string, TaskHandle> deliveryTasks_;
  // Goes with the reporting: a delivery that ends later leaves its task
  // list alone.
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rz
