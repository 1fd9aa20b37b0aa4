#pragma once
// Last-dictation recovery: the transcript that could not be verified in its
// field and stays recoverable from the menu, and the last inserted dictation
// that the same field may be offered again for a while.
//
// The recoverable text and the delivery traces are kept by the transcript
// presentation (every insertion path writes them there); this component
// reads, copies and settles them. The control bubble's last-dictation action
// and the field identity of an element are the owner's.
//
// Threads: main thread only. The expiry task captures the generation it was
// started under and ends without effect when it has moved, when it was
// called off, or when this object is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/DictationFieldIdentity.h"
#include "coordination/TaskHandle.h"
#include "coordination/TranscriptInsertionVocabulary.h"
#include "dictation/DictationAttempt.h"
#include "platform/clock.h"
#include "platform/views.h"

namespace rz {

class TranscriptPresentation;

namespace platform {
class Pasteboard;
}

// Whether a frame read again still describes the control first read. Absent
// frames never match; a difference of exactly the tolerance still does.
struct ActivationTargetRefreshPolicy {
  static constexpr double kEdgeTolerance = 4;
  static bool framesDescribeSameControl(const std::optional<platform::Rect>& saved,
                                        const std::optional<platform::Rect>& refreshed, double edgeTolerance);
};

// Whether the field a new dictation starts on is the field the last one went
// into, early enough to offer that dictation again.
struct LastDictationRecoveryPolicy {
  static constexpr double kWindowSeconds = 20;

  enum class Reason {
    exactElement,
    accessibilityIdentifier,
    domIdentifier,
    geometryFallback,
    expired,
    timestampInFuture,
    processChanged,
    applicationChanged,
    roleChanged,
    subroleChanged,
    windowChanged,
    windowUnavailable,
    identifierChanged,
    identifierEvidenceChanged,
    geometryChanged,
  };
  struct Decision {
    bool available = false;
    Reason reason = Reason::timestampInFuture;
    bool operator==(const Decision&) const = default;
  };

  static Decision decision(const DictationFieldIdentity& previous, const DictationFieldIdentity& current,
                           bool exactElementMatch, double age);
};

// The word logs print for a reason.
const char* rawText(LastDictationRecoveryPolicy::Reason reason);

// The last inserted dictation that may be offered again.
struct LastDictationRecoveryCandidate {
  std::string insertionAttemptID;
  std::string transcript;
  std::optional<AXElement> target;
  DictationFieldIdentity identity;
  double capturedAtUptime = 0;
};

// What the recovery asks of its owner. It outlives the recovery.
class LastDictationRecoveryHost {
 public:
  virtual ~LastDictationRecoveryHost() = default;
  // The identity of an element as the target model reads it.
  virtual DictationFieldIdentity identityOf(const AXElement& element) = 0;
  // Shows or hides the control bubble's last-dictation action; called only
  // when the answer changes.
  virtual void setActionAvailable(bool available) = 0;

  // Using the offered dictation.
  // A visible feedback submission on its way refuses every control.
  virtual bool feedbackSubmissionInFlight() = 0;
  // The product dictation records and a destination is prepared.
  virtual bool recordingIntoDestination() = 0;
  // The editable field that has keyboard focus now: the system-wide focused
  // element's, else the frontmost application's; none without one.
  virtual std::optional<AXElement> focusedEditableTarget() = 0;
  // The destination is rebuilt around `element`, the field focus is in.
  virtual void adoptFocusedDestination(const AXElement& element) = 0;
  // A new delivery attempt into `element`: no send asked for, and a
  // workflow of its own.
  virtual void beginAttempt(const DictationAttempt& attempt, const AXElement& element) = 0;
  // The running recording is thrown away; none of its text is kept.
  virtual void discardRecording() = 0;
  virtual void restoreOutputVolume(const std::string& reason) = 0;
  // Hands the text to the insertion as a last-dictation recovery.
  virtual void insertRecoveredTranscript(const std::string& transcript, const DictationAttempt& attempt) = 0;
};

class LastDictationRecovery {
 public:
  // Candidates are aged and expire on `scheduler`; it, `transcript` and
  // `host` outlive the recovery.
  LastDictationRecovery(TranscriptPresentation& transcript, LastDictationRecoveryHost& host,
                        platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
  ~LastDictationRecovery();
  LastDictationRecovery(const LastDictationRecovery&) = delete;
  LastDictationRecovery& operator=(const LastDictationRecovery&) = delete;

  // A dictation was committed to `element`: withdraws the current offer and
  // offers the remembered dictation again when `element` is its field. An
  // expired or future-dated candidate is forgotten; any other refusal keeps
  // it for a later activation on the right field.
  void prepare(const AXElement& element);
  // A live dictation is being handed to `target`. An empty transcript
  // remembers nothing and leaves an earlier candidate as it was.
  void remember(const std::string& insertionAttemptID, const std::string& transcript,
                const std::optional<AXElement>& target);
  // Forgets the remembered dictation (not the offer on the bubble).
  void forget();
  // A paste of `attemptID` settled: only a confirmed paste of the
  // remembered attempt forgets it.
  void forgetConfirmed(const std::string& attemptID, PasteCompletionAction action);
  // The end of a delivery attempt: its trace is told and let go.
  void recordOutcome(TranscriptInsertionSource source, const std::string& attemptID, const std::string& outcome);
  // The interaction reset: the offer goes, the remembered dictation stays.
  void withdrawOffer();

  // The control bubble's "use last dictation": when focus is still in a
  // field the policy takes for the offered dictation's, the running
  // recording is thrown away and that dictation delivered again under a new
  // attempt id; otherwise the offer is withdrawn and the recording goes on.
  void useLastDictation();
  // The menu's copy: puts the recoverable transcript on the pasteboard (not
  // restored later: it is the user's own request) and forgets it; nothing
  // happens when none is kept.
  void copyRecoverableTranscript(platform::Pasteboard& pasteboard);
  // Termination.
  void cancelExpiry();

  // The trace outcome an attempt's outcome word is recorded as.
  static std::string traceOutcome(const std::string& outcome);

  const std::optional<std::string>& recoverableTranscript() const;
  const std::optional<LastDictationRecoveryCandidate>& candidate() const { return candidate_; }
  const std::optional<LastDictationRecoveryCandidate>& activeCandidate() const { return activeCandidate_; }
  const std::optional<TaskHandle>& expiryTask() const { return expiryTask_; }
  uint64_t generation() const { return generation_; }
  bool actionAvailable() const { return actionAvailable_; }

 private:
  DictationFieldIdentity identityOf(const AXElement& element) const;
  void setActionAvailable(bool available);
  void expire(uint64_t generation);
  static int64_t ageMilliseconds(double ageSeconds);

  TranscriptPresentation& transcript_;
  LastDictationRecoveryHost& host_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::optional<LastDictationRecoveryCandidate> candidate_;
  std::optional<LastDictationRecoveryCandidate> activeCandidate_;
  std::optional<TaskHandle> expiryTask_;
  platform::TimerHandle expiryTimer_;
  uint64_t generation_ = 0;
  bool actionAvailable_ = false;
  const std::shared_ptr<LastDictationRecovery*> lifetime_ = std::make_shared<LastDictationRecovery*>(this);
};

}  // namespace rz
