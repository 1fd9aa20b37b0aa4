/*
 * Holds the state of the current report and takes each thumbs-down through its delivery. A signal
 * is built on the main thread, written to the store on the background pool, then handed back to
 * the main runner, which passes it to the submitter. Each stage carries its own copy of the signal
 * and the pointers it needs, so a delivery can finish after the reporting is gone.
 */
#include "coordination/FeedbackReporting.h"

#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "platform/background_runner.h"
#include "platform/main_loop.h"
#include "platform/random.h"
#include "platform/text.h"
#include "reporting/DictationFeedbackStore.h"

namespace rz {

FeedbackReporting::FeedbackReporting(Dependencies d, const platform::Clock& clock)
    : localStore_(d.localStore),
      sentrySubmitter_(d.sentrySubmitter),
      diagnostics_(*d.diagnostics),
      mainThread_(*d.mainThread),
      clock_(clock),
      reportID_(platform::makeUUID()) {}

void FeedbackReporting::reportOn(std::shared_ptr<DictationFeedbackTrace> trace, std::string visibleText) {
  reportedTrace_ = std::move(trace);
  reportedVisibleText_ = std::move(visibleText);
  // Reads the member because the parameter has been moved from. A null trace still replaces the
  // earlier one and gets a new report id, so nothing stays tied to the previous dictation.
  if (reportedTrace_) reportedTrace_->append("feedback_opened", {{"visible_text", reportedVisibleText_}});
  reportID_ = platform::makeUUID();
}

bool FeedbackReporting::rejectControlDuringSubmission(const std::string& control) const {
  if (!submissionInFlight_) return false;
  diagnostics_.record("[SentryFeedbackDispatch] status=pending control=" + control + " action=rejected");
  return true;
}

void FeedbackReporting::recordThumbsDown(const std::shared_ptr<DictationFeedbackTrace>& trace,
                                         std::function<void(bool)> done) {
  RZ_ASSERT_MAIN_THREAD();
  if (!trace) {  // no dictation to name
    if (done) done(false);
    return;
  }
  using Phase = DictationFeedbackSignal::DiagnosticPhase;
  const DictationFeedbackSignal signal{platform::uppercased(platform::makeUUID()), clock_.wallNow(),
                                       platform::uppercased(trace->id()), AppBuildPolicy::channel()};
  if (const auto& local = trace->localTrace()) local->recordFeedbackSignal(signal);
  // The handle is empty and not tied to the posted work: the entry only marks the delivery as
  // under way.
  deliveryTasks_.emplace(signal.id, TaskHandle());
  // The delivery's lines belong to the signal, not to whichever dictation
  // is active when they are written.
  auto log = [diagnostics = &diagnostics_, signal](Phase phase, DiagnosticLevel level,
                                                   std::optional<platform::WallTime> at = std::nullopt) {
    diagnostics->record(signal.diagnosticMessage(phase), level, {}, false, at);
  };
  // Dated with the signal's own time, so the log line and the signal agree.
  log(Phase::recorded, DiagnosticLevel::notice, signal.submittedAt);
  // The store writes with a durable sync: off the main thread. The
  // reporting may be gone by the time the delivery ends; only its task list
  // needs it.
  std::weak_ptr<bool> alive = alive_;
  // `main` refers to the runner itself, not to the member, so it stays usable without the
  // reporting. `this` may be used only after `alive` has been checked.
  platform::backgroundPoolRunner().post([this, alive, log, signal, store = localStore_, submitter = sentrySubmitter_,
                                         &main = mainThread_, done = std::move(done)]() mutable {
    bool saved = false;
    if (store) {
      try {
        // A failed write does not stop the delivery: the exception ends here, `saved` stays false
        // and the signal is still submitted.
        store->saveSignal(signal);
        saved = true;
      } catch (...) {
      }
    }
    main.post([this, alive, log, signal, saved, submitter, done = std::move(done)]() mutable {
      if (saved) {
        log(Phase::saved, DiagnosticLevel::notice);
      } else {
        log(Phase::writeFailed, DiagnosticLevel::error);
      }
      auto delivered = [this, alive, log, id = signal.id, saved, done = std::move(done)](bool delivered) {
        log(delivered ? Phase::delivered : Phase::deliveryFailed, DiagnosticLevel::notice);
        if (alive.lock()) deliveryTasks_.erase(id);
        // One success is enough: saved but not delivered gives true, and only failing at both
        // gives false.
        if (done) done(saved || delivered);
      };
      // Without a submitter the delivery ends through the same path, so the entry is still removed
      // and `done` still called.
      if (!submitter) return delivered(false);
      submitter->submitFeedback(signal.serviceMessage(), std::nullopt, platform::uppercased(platform::makeUUID()),
                                [delivered = std::move(delivered)](SentryFeedbackSubmissionResult result) {
                                  delivered(result.delivered());
                                });
    });
  });
}

}  // namespace rz
