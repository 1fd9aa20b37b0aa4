#pragma once
// The live transcript of a speech-stream dictation: the service's partials
// and turn checkpoints become the live text, its reviewed completed prefix
// and the partial the owner sees, and the first shown text takes authority
// over the on-device provisional text.
//
// The recording review's consumption and presentation and the on-device
// provisional lane are reached through the two small interfaces below; the
// controller stands in defaults that act as if neither ran.
//
// Threading: main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace rz {

class DictationFeedbackTrace;
class DictationRecordingReview;
class SupplementalDictationRecovering;
struct SpeechStreamTurnCheckpoint;
struct SpeechStreamTranscriptObservation;

// The recording review as the live transcript feeds it.
class DictationLiveReviewing {
 public:
  virtual ~DictationLiveReviewing() = default;
  // event: "transcript", "speechComplete", "speechStart" or "speechEnd".
  virtual void consumeApprovedDictationReview(const std::string& event, const std::optional<std::string>& turn,
                                              std::optional<int64_t> turnID) = 0;
  virtual void publishDictationReviewPresentation(const std::string& text, uint64_t sessionID) = 0;
  virtual void completeReviewAcceptedDuringSupplementalRecovery(uint64_t sessionID) = 0;
};

// The on-device provisional text shown before the service's.
class DictationOnDeviceProvisional {
 public:
  virtual ~DictationOnDeviceProvisional() = default;
  virtual int64_t provisionalWordsShown() const = 0;
  virtual std::string latestEvidenceTranscript() const = 0;
  // The service took authority: the provisional text is no longer shown.
  virtual void clearLatestProvisionalTranscript() = 0;
  // The provisional text currently shown; none by default.
  virtual std::string latestProvisionalTranscript() const { return {}; }
};

class DictationLiveTranscript {
 public:
  // What one event handling needs of its controller. Admission is the
  // controller's: an event reaches here only for the current session.
  struct Context {
    uint64_t sessionID = 0;
    bool recording = false;  // the controller's state is recording
    SupplementalDictationRecovering* recovery = nullptr;
    DictationRecordingReview* review = nullptr;
    DictationLiveReviewing* reviewing = nullptr;
    DictationOnDeviceProvisional* onDevice = nullptr;
    DictationFeedbackTrace* trace = nullptr;
    // The destination keeps command text as dictated (a terminal).
    bool preservesCommandText = false;
    double now = 0;  // system uptime, seconds
    // Publishes the opening as the primary recognizer's partial.
    std::function<void(const std::string&)> publishPartial;
  };

  // The newly completed text a checkpoint's ordered completed transcript
  // adds to the existing one; none unless it extends it contiguously.
  static std::optional<std::string> newlyReviewableCompletedText(const std::string& existingCompletedTranscript,
                                                                 const std::string& orderedCompletedTranscript);

  void partial(const std::string& text, const Context& context);
  void checkpoint(const SpeechStreamTurnCheckpoint& checkpoint, bool publishesPresentation, const Context& context);
  void observation(const SpeechStreamTranscriptObservation& observation, const Context& context);
  void publishIfReady(const std::string& eventType, const Context& context);
  void establishAuthority(const std::string& eventType, const std::string& authorityReason, const Context& context);
  std::string openingPresentation(const std::string& text, const Context& context) const;

  // A new recording, or the end of one.
  void reset();
  // The user's edit started a new audio branch: the service transcribes the
  // audio again from there, so the texts heard so far no longer count.
  // Authority stays.
  void clearForAudioBranch();

  const std::string& transcript() const { return transcript_; }
  const std::string& completedTranscript() const { return completedTranscript_; }
  const std::set<int64_t>& settledCheckpointIDs() const { return settled_; }
  bool authorityEstablished() const { return authorityEstablished_; }
  // The alternate provider's lane shares the authority flag.
  void setAuthorityEstablished(bool established) { authorityEstablished_ = established; }

 private:
  static bool recoveryOwnsPresentation(const Context& context);

  std::string transcript_;
  std::string completedTranscript_;
  std::set<int64_t> settled_;
  bool authorityEstablished_ = false;
};

}  // namespace rz
