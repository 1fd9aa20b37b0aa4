#pragma once
// Spoken and clicked feedback on a dictation: the bounded trace of what one
// dictation presented, the local store of feedback reports, the feedback
// panels and the submitter. Reports go nowhere until the crash and issue
// reporting service is configured.
//
// Thread safety: DictationFeedbackTrace may be appended from any thread (its
// own lock); DictationFeedbackStore from any thread; the panels belong to the
// main thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/views.h"
#include "reporting/DictationFeedbackErrorCase.h"
#include "reporting/SentryFeedbackEnvelope.h"

namespace rz {

class DictationFeedbackStore {
 public:
  static DictationFeedbackStore& shared();
};

struct DictationFeedbackTraceEvent {
  std::string kind;
  std::map<std::string, std::string> fields;
  bool operator==(const DictationFeedbackTraceEvent&) const = default;
};

class DictationFeedbackTrace {
 public:
  struct Snapshot {
    std::string id;
    std::vector<DictationFeedbackTraceEvent> events;
    int64_t droppedEventCount = 0;
    int64_t bytes = 0;
  };

  DictationFeedbackTrace(int64_t maximumBytes, DictationFeedbackStore* localStore);
  DictationFeedbackTrace(const DictationFeedbackTrace&) = delete;
  DictationFeedbackTrace& operator=(const DictationFeedbackTrace&) = delete;

  const std::string& id() const { return id_; }
  std::mutex lock;
  bool containsDictationInput = false;  // guarded by lock

  // Appends one event unless it would take the trace past its byte budget
  // (the UTF-8 bytes of the kind and of every key and value); a dropped
  // event is counted.
  void append(const std::string& kind, const std::map<std::string, std::string>& fields);
  Snapshot snapshot();

  // A short name of a thrown error for event fields: the case of a
  // DictationFeedbackErrorCase, "cancelled" for a cancellation, otherwise the
  // native domain, ":" and the code in decimal.
  static std::string errorCode(std::exception_ptr error);

 private:
  std::string id_;
  int64_t maximumBytes_;
  DictationFeedbackStore* localStore_;
  std::vector<DictationFeedbackTraceEvent> events_;  // guarded by lock
  int64_t bytes_ = 0;                                // guarded by lock
  int64_t dropped_ = 0;                              // guarded by lock
};

// The feedback values that belong to one piece of asynchronous work: the
// trace of the dictation it works for and the operation it runs (a recording
// review's generation, for example). They are handed along with the work
// rather than bound to a thread, so they follow it across threads and
// suspensions and never attach to other work on the same thread.
struct DictationFeedbackContext {
  std::shared_ptr<DictationFeedbackTrace> current;  // may be null
  std::optional<std::string> operation;
};

// A report of feedback on one dictation.
struct DictationFeedbackReport {
  std::string category;
  std::string comment;
  std::optional<DictationFeedbackTrace::Snapshot> trace;
};

// The outcome of one feedback submission. The rejection words are what
// callers write into their logs.
struct SentryFeedbackSubmissionResult {
  enum class Rejection { emptyMessage, sentryUnavailable, invalidDestination, deliveryFailed, payloadTooLarge };
  std::optional<Rejection> rejection;  // none: delivered
  std::optional<std::string> associatedEventID;  // delivered: as the caller passed it
  std::string feedbackEventID;                   // delivered: the envelope's event id
  bool delivered() const { return !rejection; }
};
const char* rawText(SentryFeedbackSubmissionResult::Rejection reason);

class SentryFeedbackSubmitting {
 public:
  virtual ~SentryFeedbackSubmitting() = default;
  // Main thread. `feedbackEventID` is a fresh random UUID per submission;
  // `completion` runs on the main thread.
  virtual void submitFeedback(const std::string& message, const std::optional<std::string>& associatedEventID,
                              const std::string& feedbackEventID,
                              std::function<void(SentryFeedbackSubmissionResult)> completion) = 0;
};

// A feedback panel: built with no window; nothing is shown.
class DictationFeedbackPanel {
 public:
  DictationFeedbackPanel() = default;
  const std::shared_ptr<platform::Window>& window() const { return window_; }
  // Shows the panel in `window`, which it keeps until dismissed.
  void present(std::shared_ptr<platform::Window> window);
  bool isVisible() const;
  // Orders the panel out, closes it and drops its controls.
  void dismiss();

 private:
  std::shared_ptr<platform::Window> window_;
};

// The spoken-feedback split of a dictation. Its transitions come with the
// feedback dictation mode.
struct FeedbackTranscriptBoundary {
  int consumedWordCount = 0;
  bool hasAmbiguousContinuation = false;
  std::optional<std::string> ambiguousTranscriptForManualReview;
  int64_t generation = 0;
  std::vector<std::string> providerWords;
  std::optional<int> consumedProviderBoundary;
};

struct FeedbackDictationSession {
  enum class Phase { ordinary, awaitingFeedbackBoundary, feedback, awaitingOriginalRestart, restoredOriginal };
  Phase phase = Phase::ordinary;
  std::string preservedOriginalTranscript;
  FeedbackTranscriptBoundary boundary;
  int retiredFeedbackWordCount = 0;
  bool restartedProviderOwnsWholeDraft = false;
};

struct RemoteDiagnosticPolicy {
  // The first 8 ASCII letters and digits of `text`, upper-cased; "UNKNOWN"
  // when there are none.
  static std::string supportReference(const std::string& text);
};

}  // namespace rz
