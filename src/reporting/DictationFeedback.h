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

#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/views.h"
#include "reporting/DictationFeedbackCategory.h"
#include "reporting/DictationFeedbackErrorCase.h"
#include "reporting/DictationLocalTrace.h"
#include "reporting/RemoteDiagnosticPolicy.h"
#include "reporting/SentryFeedbackEnvelope.h"

namespace rz {

class DictationFeedbackStore;

struct DictationFeedbackTraceEvent {
  std::string kind;
  std::map<std::string, std::string> fields;
  platform::WallTime timestamp{};  // when it was appended
  bool operator==(const DictationFeedbackTraceEvent&) const = default;
};

// The bounded, in-memory timeline of one dictation, for a feedback report
// about it. Events are held compressed within a byte budget (compressed size
// plus 32 bytes each); one that does not fit is only counted, and a later,
// smaller one may still fit. Every event, stored or not, is forwarded first
// to the dictation's local trace in the recording log. Nothing is written to
// disk here, and decoding waits until a snapshot is materialised.
//
// Thread safety: any thread; one lock covers each append (the forwarding
// included), the compression of what waits, a snapshot's capture and the
// flag reads.
// Every trace stamps its events with the clock handed by `attach` (the
// process entry's) and waits for a final snapshot on its scheduler and main
// thread; before that, the machine's clocks.
struct ProcessServices;

class DictationFeedbackTrace {
 public:
  struct Snapshot {
    std::string id;
    std::vector<DictationFeedbackTraceEvent> events;
    // Events not stored, and stored ones that could not be decoded.
    int64_t droppedEventCount = 0;
    platform::WallTime startedAt{};
    platform::WallTime capturedThrough{};
    // Whether the recording's final transcript had been appended.
    bool originalTerminalObserved = false;
    bool operator==(const Snapshot&) const = default;
  };
  static constexpr int64_t kPerEventOverhead = 32;
  static constexpr platform::Duration kFinalSnapshotPoll = std::chrono::milliseconds(50);

  // Without `localTrace` the registered factory makes the dictation's local
  // trace, if one is registered.
  explicit DictationFeedbackTrace(int64_t maximumBytes, std::shared_ptr<DictationLocalTrace> localTrace = nullptr);
  // Files events still held for the local trace (see holdLocalEventsUntilStart).
  ~DictationFeedbackTrace();
  DictationFeedbackTrace(const DictationFeedbackTrace&) = delete;
  DictationFeedbackTrace& operator=(const DictationFeedbackTrace&) = delete;

  // Hands every trace its clock, scheduler and main thread; returns what was
  // handed before.
  static ProcessServices attach(ProcessServices services);

  const std::string& id() const { return id_; }
  const std::shared_ptr<DictationLocalTrace>& localTrace() const { return localTrace_; }

  // The trace of the dictation the calling thread works for while a
  // `Binding` on this thread holds one; none otherwise. It is bound around a
  // synchronous call only: what that call starts to run later takes the
  // trace (or its id) while bound and carries it along itself.
  static std::shared_ptr<DictationFeedbackTrace> current();
  class Binding {
   public:
    // `trace` may be null: nothing is current until this binding ends.
    explicit Binding(std::shared_ptr<DictationFeedbackTrace> trace);
    // The trace bound before is current again.
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

   private:
    std::shared_ptr<DictationFeedbackTrace> previous_;
  };

  // Records one event. `operation`, the operation the calling work runs (see
  // DictationFeedbackContext), is added as "operation" to the copy forwarded
  // to the local trace when the fields carry none; the stored event keeps the
  // caller's fields exactly.
  void append(const std::string& kind, const std::map<std::string, std::string>& fields,
              const std::optional<std::string>& operation = std::nullopt);
  // From now until "recording_started", the events forwarded to the local
  // trace are held and filed right after that start: a dictation's first
  // state changes come before its recording starts, and its recording must
  // open with its start (the evidence upload takes a recording as active
  // only from there). Each held event keeps the time it was appended at, and
  // this trace keeps every event in its own order. The hold is bounded:
  // past kMaximumHeldEvents everything held is filed as it stands rather
  // than queued without end.
  void holdLocalEventsUntilStart();
  // Ends a hold without a start (a start taken back or refused): what was
  // held is filed now, in its order.
  void fileHeldLocalEvents();
  static constexpr std::size_t kMaximumHeldEvents = 64;
  // Captures the stored events now; the returned callable (any thread)
  // decodes them when run.
  std::function<Snapshot()> frozenSnapshot();
  // frozenSnapshot() run at once.
  Snapshot snapshot();
  // Main thread (the handed one). Waits up to `waitMilliseconds` on the
  // handed uptime clock, in steps of 50 ms, for the recording's final
  // transcript, then calls `completion` with a snapshot; at once when it is
  // already there or when `token` is cancelled. The trace must outlive the
  // wait.
  void finalSnapshot(int64_t waitMilliseconds, platform::CancellationToken token,
                     std::function<void(Snapshot)> completion);

  bool containsDictationInput();
  // Sets the flag; answers whether it was clear before.
  bool markContainsDictationInput();

  // A short name of a thrown error for event fields: the case of a
  // DictationFeedbackErrorCase, "cancelled" for a cancellation, otherwise the
  // native domain, ":" and the code in decimal.
  static std::string errorCode(std::exception_ptr error);

 private:
  bool terminalObserved();
  void fileHeldLocked();  // lock_ held
  // Compresses the pending events, in order, into `events_`, each kept while
  // the budget has room for it and counted as dropped otherwise. lock_ held.
  void storePendingLocked();

  // Most traces are never read, so events are compressed in batches when
  // this much waits or a snapshot is taken, rather than one by one as they
  // come; the budget's decisions are the same, taken later.
  static constexpr std::size_t kMaximumPendingBytes = 131'072;

  class Encoder;
  class Compressor;

  const std::string id_;
  const platform::WallTime startedAt_;
  const int64_t maximumBytes_;
  const std::unique_ptr<Encoder> encoder_;  // used under lock_
  const std::unique_ptr<Compressor> compressor_;  // used under lock_
  const std::shared_ptr<DictationLocalTrace> localTrace_;  // may be null
  std::mutex lock_;
  std::vector<std::string> events_;  // compressed event JSON; guarded by lock_
  // Encoded events not yet compressed, back to back, and where each ends;
  // guarded by lock_.
  std::string pending_;
  std::vector<std::size_t> pendingEnds_;
  int64_t bytes_ = 0;                // guarded by lock_
  int64_t dropped_ = 0;              // guarded by lock_
  bool terminalObserved_ = false;    // guarded by lock_
  bool containsDictationInput_ = false;  // guarded by lock_
  bool holdingForStart_ = false;         // guarded by lock_
  struct HeldEvent {
    std::string kind;
    std::map<std::string, std::string> fields;
    platform::WallTime at;
  };
  std::vector<HeldEvent> held_;  // guarded by lock_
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

// A category report on one dictation, kept in the local feedback store.
struct DictationFeedbackReport {
  int64_t version = 1;
  std::string id;  // upper-case UUID; one per feedback entry
  platform::WallTime submittedAt{};
  DictationFeedbackCategory category = DictationFeedbackCategory::other;
  std::string explanation;
  std::string originalVisibleText;
  std::string channel;
  std::string appVersion;
  std::string build;
  DictationFeedbackTrace::Snapshot trace;
  std::map<std::string, std::string> diagnostics;  // file name -> content
  std::vector<std::string> diagnosticReadFailures;
  std::map<std::string, std::string> sourceIdentity;  // "revision", "fingerprint"
};

// A thumbs-down on one dictation.
struct DictationFeedbackSignal {
  enum class DiagnosticPhase { recorded, saved, writeFailed, delivered, deliveryFailed };
  std::string id;           // upper-case UUID
  platform::WallTime submittedAt{};
  std::string recordingID;  // upper-case UUID of the dictation's trace
  std::string channel;
  bool operator==(const DictationFeedbackSignal&) const = default;

  // "[UserFeedback] phase=<word> id=<id> trace=<recording id>", ids in lower case.
  std::string diagnosticMessage(DiagnosticPhase phase) const;
  // The message the crash-reporting service receives for it.
  std::string serviceMessage() const;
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

// The spoken-feedback split of a dictation: which provider words lie past
// the point where the original transcript ended and feedback began.
struct FeedbackTranscriptBoundary {
  int consumedWordCount = 0;
  bool hasAmbiguousContinuation = false;
  std::optional<std::string> ambiguousTranscriptForManualReview;
  uint64_t generation = 0;
  std::vector<std::string> providerWords;
  int consumedProviderBoundary = 0;
  bool operator==(const FeedbackTranscriptBoundary&) const = default;

  // Split at Unicode white space, line breaks included; no empty words.
  static std::vector<std::string> words(const std::string& text);
  // The count `n` of leading words carried from `from` to `to`: none when
  // the lists no longer agree on that many leading words.
  static std::optional<int> mapBoundary(int n, const std::vector<std::string>& from,
                                        const std::vector<std::string>& to);
  // Every field back to its fresh value, the generation raised by one.
  void reset();
  // The part of a provider's whole current transcript past the boundary
  // (empty while the continuation is ambiguous).
  std::string visibleTranscript(const std::string& providerTranscript);
};

// Keeps the original transcript and the spoken feedback that follows it
// apart: what the bubble shows, what a recording's final text is and what
// the original is when the user returns to it. Pure state; the owner also
// sets fields directly when it clears or closes a feedback recording.
struct FeedbackDictationSession {
  enum class Phase { ordinary, awaitingFeedbackBoundary, feedback, awaitingOriginalRestart, restoredOriginal };
  Phase phase = Phase::ordinary;
  std::string preservedOriginalTranscript;
  FeedbackTranscriptBoundary boundary;
  int retiredFeedbackWordCount = 0;
  bool restartedProviderOwnsWholeDraft = false;
  bool operator==(const FeedbackDictationSession&) const = default;

  bool isFeedbackActive() const;
  // Operations answering an optional text act only in the phases they name
  // and answer none (changing nothing) in the others.
  std::optional<std::string> beginFeedback();  // ordinary, restoredOriginal
  std::optional<std::string> completeFeedbackEntryBoundary(const std::string& providerTranscript);
  std::optional<std::string> completeFeedbackEntryBoundaryUsingLatestSnapshot();
  std::string observeProviderTranscript(const std::string& providerTranscript);
  std::string currentPresentationTranscript() const;
  std::string terminalTranscript(const std::string& finalProviderTranscript);
  std::string originalTranscript() const;
  std::optional<std::string> restoreOriginal();  // feedback
  std::optional<std::string> beginRestoredOriginalProviderSession();  // awaitingOriginalRestart

  // Both texts trimmed, the empty ones dropped, the rest joined by a space.
  static std::string join(const std::string& first, const std::string& second);

 private:
  std::string tail() const;
};
const char* rawText(FeedbackDictationSession::Phase phase);
std::optional<FeedbackDictationSession::Phase> feedbackDictationPhase(const std::string& text);

}  // namespace rz
