/*
 * Takes the feedback shown in the bubble down one of two routes and reports the outcome through a
 * single callback. Preparation picks the route: a prepared value holding a local report goes
 * through trace completion, log flush, log reading and saving, while one without it is sent
 * through the submitter. A successful preparation leaves the in-flight flag raised in the
 * reporting object, and the common finishing step lowers it, so the two must stay paired. The
 * asynchronous steps hold a weak reference to a liveness flag and check it before touching the
 * object.
 */
#include "coordination/VisibleFeedbackSubmission.h"

#include "coordination/FeedbackReporting.h"
#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "platform/bundle.h"
#include "platform/cancellation.h"
#include "platform/main_loop.h"
#include "platform/plist.h"
#include "platform/random.h"
#include "platform/text.h"
#include "reporting/DictationFeedbackReportTrace.h"
#include "reporting/SentryFeedbackEnvelope.h"

namespace rz {

namespace {

int wordCount(const std::string& text) {
  return static_cast<int>(FeedbackTranscriptBoundary::words(text).size());
}

// A missing key yields "unknown", so a report can still be built without that bundle entry.
std::string infoText(const std::string& key) {
  return platform::plistString(platform::Bundle::main().infoDictionary(), key).value_or("unknown");
}

// The cast to unsigned char matters because toupper is undefined for negative values other than
// EOF, which a plain char can hold.
std::string upperCased(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

VisibleFeedbackSubmission::VisibleFeedbackSubmission(FeedbackReporting& reporting, VisibleFeedbackSubmissionHost& host,
                                                     const platform::Clock& clock)
    : reporting_(reporting), host_(host), clock_(clock) {}

// Callbacks still pending find the flag false or expired and return before using `this`; their
// `done` is then not called.
VisibleFeedbackSubmission::~VisibleFeedbackSubmission() { *alive_ = false; }

void VisibleFeedbackSubmission::submit(std::function<void(bool)> done) {
  RZ_ASSERT_MAIN_THREAD();
  auto prepared = prepare();
  // The flag is left alone here, since a refusal may mean that another submission holds it.
  if (!prepared) {
    if (done) done(false);
    return;
  }
  deliver(std::move(*prepared), std::move(done));
}

// On success the in-flight flag stays raised, so a caller using this directly must pass the result
// to deliver(). Every refusal leaves the flag as it was found or lowers what was raised here.
std::optional<VisibleFeedbackSubmission::Prepared> VisibleFeedbackSubmission::prepare() {
  RZ_ASSERT_MAIN_THREAD();
  if (reporting_.submissionInFlight() || host_.historyVisible()) return std::nullopt;
  const auto category = host_.selectedCategory();
  const auto trace = reporting_.reportedTrace();
  // Spoken feedback passes with or without a category; otherwise both a category and a trace are
  // needed. Speaking with a category but no trace gets through here and is refused further down.
  if (!host_.speakingFeedback() && !(category && trace)) return std::nullopt;
  const std::string text = host_.visibleFeedbackText();
  if (!category) {
    if (!SentryFeedbackPayloadPolicy::reviewedMessage(text)) {
      Diagnostics::shared().record(
          "[UserFeedback] action=rejected reason=empty_message route=dictation_action_bar state=recording",
          DiagnosticLevel::warning);
      return std::nullopt;
    }
    reporting_.setSubmissionInFlight(true);
    // The empty report slot is what makes deliver() choose the remote route.
    return Prepared{text, wordCount(text), std::nullopt, trace};
  }
  reporting_.setSubmissionInFlight(true);
  if (!trace) {
    reporting_.setSubmissionInFlight(false);
    return std::nullopt;
  }
  // Appended before the snapshot below is taken, so the report's own trace includes the submission
  // event.
  trace->append("feedback_submitted", {{"category", rawText(*category)}});
  DictationFeedbackReport report;
  report.id = reporting_.reportID();
  report.submittedAt = clock_.wallNow();
  report.category = *category;
  report.explanation = text;
  report.originalVisibleText = reporting_.reportedVisibleText();
  report.channel = AppBuildPolicy::channel();
  report.appVersion = infoText("CFBundleShortVersionString");
  report.build = infoText("CFBundleVersion");
  report.trace = trace->snapshot();
  report.sourceIdentity = {{"revision", infoText("RirerezuduSourceRevision")},
                           {"fingerprint", infoText("RirerezuduDirtyStateFingerprint")}};
  return Prepared{text, wordCount(text), std::move(report), trace};
}

void VisibleFeedbackSubmission::finish(bool result, const std::function<void(bool)>& done) {
  // Lowered before the callback runs, so `done` can start another submission without being refused
  // as in flight.
  reporting_.setSubmissionInFlight(false);
  if (done) done(result);
}

void VisibleFeedbackSubmission::deliver(Prepared prepared, std::function<void(bool)> done) {
  RZ_ASSERT_MAIN_THREAD();
  std::weak_ptr<bool> alive = alive_;
  if (prepared.localReport) {
    // The report carries the dictation's final snapshot, waited for up to
    // its limit.
    DictationFeedbackReportTrace::complete(
        std::move(*prepared.localReport), prepared.originalTrace, platform::CancellationToken{},
        [this, alive, done = std::move(done)](DictationFeedbackReport report) mutable {
          // The liveness test has to come before any member access, because the trace may complete
          // after this object is gone.
          auto live = alive.lock();
          if (!live || !*live) return;
          storeReport(std::move(report), std::move(done));
        });
    return;
  }
  // Recorded before sending because the submitter needs the resulting event id to attach the
  // feedback to.
  const auto receipt = Diagnostics::shared().recordWithRemoteReceipt(
      "[UserFeedback] action=submitted route=dictation_action_bar state=recording", DiagnosticLevel::warning);
  auto* submitter = reporting_.sentrySubmitter();
  const int reviewed = prepared.reviewedWordCount;
  // Built before the submitter is checked so that a missing submitter and a real answer share the
  // same logging and finishing. The word count is captured by value because `prepared` does not
  // outlive this call.
  auto answer = [this, alive, reviewed, done = std::move(done)](SentryFeedbackSubmissionResult result) {
    auto live = alive.lock();
    if (!live || !*live) return;
    if (!result.delivered()) {
      Diagnostics::shared().record("[FeedbackDelivery] phase=failed action=submitted", DiagnosticLevel::error, {},
                                   false);
      // The rejection is dereferenced directly, so an undelivered result has to carry one.
      Diagnostics::shared().record(std::string("[SentryFeedbackDispatch] status=rejected reason=") +
                                       rawText(*result.rejection) + " speechCleared=false",
                                   DiagnosticLevel::warning);
      return finish(false, done);
    }
    Diagnostics::shared().record(
        std::string("[SentryFeedbackDispatch] status=delivered associatedEvent=") +
        (result.associatedEventID ? "true" : "false") +
        " feedbackEvent=" + (result.feedbackEventID.empty() ? "false" : "true") +
        " feedbackDraftDelivered=true reviewedWords=" + std::to_string(reviewed) +
        " originalRestore=on_feedback_close");
    finish(true, done);
  };
  if (!submitter) {
    // This answer is given synchronously: `done` runs before deliver() returns.
    answer(SentryFeedbackSubmissionResult{SentryFeedbackSubmissionResult::Rejection::sentryUnavailable, {}, {}});
    return;
  }
  submitter->submitFeedback(prepared.message, receipt.eventID, upperCased(platform::makeUUID()), std::move(answer));
}

void VisibleFeedbackSubmission::storeReport(DictationFeedbackReport report, std::function<void(bool)> done) {
  std::weak_ptr<bool> alive = alive_;
  // Flushing first lets the files read next include the records written so far. The lambdas are
  // mutable because they move the report and `done` onward, so each is good for one call only.
  host_.afterLogFlush([this, alive, report = std::move(report), done = std::move(done)]() mutable {
    auto live = alive.lock();
    if (!live || !*live) return;
    host_.readRetainedDiagnostics([this, alive, report = std::move(report), done = std::move(done)](
                                      std::map<std::string, std::string> files,
                                      std::vector<std::string> failures) mutable {
      // Checked again because the object can be destroyed between the flush and the end of the
      // read.
      auto live = alive.lock();
      if (!live || !*live) return;
      report.diagnostics = std::move(files);
      // Files that could not be read do not stop the save; their failures are stored in the
      // report, and only saveReport() decides the result.
      report.diagnosticReadFailures = std::move(failures);
      if (!host_.saveReport(report)) {
        Diagnostics::shared().record("[FeedbackDelivery] phase=failed action=capture", DiagnosticLevel::error, {},
                                     false);
        return finish(false, done);
      }
      Diagnostics::shared().record(
          std::string("[LocalFeedback] phase=saved category=") + rawText(report.category) +
          " events=" + std::to_string(report.trace.events.size()) +
          " droppedEvents=" + std::to_string(report.trace.droppedEventCount) +
          " originalTerminalObserved=" + (report.trace.originalTerminalObserved ? "true" : "false") +
          " diagnosticReadFailures=" + std::to_string(report.diagnosticReadFailures.size()));
      finish(true, done);
    });
  });
}

}  // namespace rz
