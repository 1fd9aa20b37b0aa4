#pragma once
// The feedback the user submits from the control bubble about the dictation
// the bubble shows. With a category chosen it becomes a full report (the
// dictation's event trace and the retained diagnostic logs) kept in the
// local feedback store and sent nowhere; a spoken message without a
// category goes to the crash-reporting service as user feedback attached to
// an issue event made for it. While one submission is on its way every
// control of the bubble is refused.
//
// A report is stored under the feedback mode's report id (the reporting's,
// FeedbackReporting.h, which also names the dictation reported and holds
// the flag of a submission on its way): submitting again in the same mode
// replaces the mode's report, and each opening of the mode gets a report of
// its own. The log is flushed on its own queue before the
// retained files are read; the main thread never waits for it.
//
// Threads: main thread only; the retained files are read on the background
// pool and the answer comes back to the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "reporting/DictationFeedback.h"
#include "reporting/DictationFeedbackCategory.h"

namespace rz {

class FeedbackReporting;

// What the submission reads and drives in its owner. It outlives the
// submission.
class VisibleFeedbackSubmissionHost {
 public:
  virtual ~VisibleFeedbackSubmissionHost() = default;
  virtual bool historyVisible() = 0;
  // The speech bubble's chosen category; none without one (or without a
  // speech bubble).
  virtual std::optional<DictationFeedbackCategory> selectedCategory() = 0;
  // The feedback text the speech bubble shows; empty without one.
  virtual std::string visibleFeedbackText() = 0;
  // The product dictation's text is spoken feedback now.
  virtual bool speakingFeedback() = 0;
  // Runs `then` on the main thread once every log record written before the
  // call has reached the log's files; the caller does not wait.
  virtual void afterLogFlush(std::function<void()> then) = 0;
  // The retained diagnostic logs (read off the main thread).
  virtual void readRetainedDiagnostics(
      std::function<void(std::map<std::string, std::string> files, std::vector<std::string> failures)> then) = 0;
  // Keeps the report in the local feedback store; false when it could not.
  virtual bool saveReport(const DictationFeedbackReport& report) = 0;
};

class VisibleFeedbackSubmission {
 public:
  struct Prepared {
    std::string message;
    int reviewedWordCount = 0;
    std::optional<DictationFeedbackReport> localReport;
    std::shared_ptr<DictationFeedbackTrace> originalTrace;
  };

  // Reports are dated on `clock`; it, `reporting` and `host` outlive the
  // submission.
  VisibleFeedbackSubmission(FeedbackReporting& reporting, VisibleFeedbackSubmissionHost& host,
                            const platform::Clock& clock);
  ~VisibleFeedbackSubmission();
  VisibleFeedbackSubmission(const VisibleFeedbackSubmission&) = delete;
  VisibleFeedbackSubmission& operator=(const VisibleFeedbackSubmission&) = delete;

  // The bubble's submit: prepares and delivers; `done` (main thread) tells
  // whether the report was stored or the message delivered. Nothing
  // prepared answers false at once.
  void submit(std::function<void(bool)> done = {});
  std::optional<Prepared> prepare();
  void deliver(Prepared prepared, std::function<void(bool)> done);

 private:
  void storeReport(DictationFeedbackReport report, std::function<void(bool)> done);
  void finish(bool result, const std::function<void(bool)>& done);

  FeedbackReporting& reporting_;
  VisibleFeedbackSubmissionHost& host_;
  const platform::Clock& clock_;
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rz
