/*
 * Turns calls on the dictation interfaces into text lines that a test can compare in order. The
 * logging fakes hold a reference to a CallLog owned by the caller, so the log must outlive them,
 * and sharing one log is what interleaves their lines. Answers come from public fields that the
 * test sets beforehand. Two results arrive later: a recording's data is posted to the main loop,
 * and a finalised recording waits until the test hands it over. Nothing here locks.
 */
#pragma once
// Recording stand-ins for the lanes a dictation's live transcript and
// completion hand work to: the recording review, the on-device provisional
// text, the primary-speech batch recovery, the finish and recovery actions,
// and a recovery recording. Each writes what it is asked into one shared
// call log, so a test can assert the whole order.
//
// Main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/DictationCompletion.h"
#include "dictation/DictationLiveTranscript.h"
#include "platform/main_loop.h"
#include "recovery/RecoveryRecording.h"
#include "recovery/RecoveryStorage.h"

namespace rz::test {

using CallLog = std::vector<std::string>;

// The quotes keep an empty text apart from an absent one: "" is logged as '' and no value as nil.
inline std::string optionalText(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "nil"; }
inline std::string optionalNumber(std::optional<int64_t> number) {
  return number ? std::to_string(*number) : "nil";
}

class FakeLiveReviewing final : public DictationLiveReviewing {
 public:
  explicit FakeLiveReviewing(CallLog& log) : log_(log) {}
  void consumeApprovedDictationReview(const std::string& event, const std::optional<std::string>& turn,
                                      std::optional<int64_t> turnID) override {
    // With turn "hello" and no number, the line ends in turn='hello' id=nil.
    log_.push_back("review " + event + " turn=" + optionalText(turn) + " id=" + optionalNumber(turnID));
  }
  // The unnamed number is left out of the line, so a test cannot tell from the log which value was
  // passed.
  void publishDictationReviewPresentation(const std::string& text, uint64_t) override {
    log_.push_back("reviewPresentation '" + text + "'");
  }
  void completeReviewAcceptedDuringSupplementalRecovery(uint64_t) override { log_.push_back("reviewAccepted"); }

 private:
  CallLog& log_;
};

// Keeps no log. A test sets the words and evidence and reads how often clearing was asked for;
// clearing changes neither of them.
class FakeOnDeviceProvisional final : public DictationOnDeviceProvisional {
 public:
  int64_t provisionalWordsShown() const override { return words; }
  std::string latestEvidenceTranscript() const override { return evidence; }
  void clearLatestProvisionalTranscript() override { ++clears; }
  int64_t words = 0;
  std::string evidence;
  int clears = 0;
};

class FakeBatchRecovery final : public SupplementalDictationRecovering {
 public:
  explicit FakeBatchRecovery(CallLog& log) : log_(log) {}
  bool ownsPresentation() const override { return owns; }
  void stopMonitoring() override {}
  void cancel() override {}
  void observe(const std::string& apple, const std::string& meta, double) override {
    log_.push_back("observe apple='" + apple + "' meta='" + meta + "'");
  }
  // Returns ownership as it stood before the call and gives it up, so with owns set the first call
  // returns true and the next false.
  bool primaryTurnCompleted(const std::string& transcript, double) override {
    log_.push_back("primaryTurnCompleted '" + transcript + "'");
    const bool handsBack = owns;
    owns = false;
    return handsBack;
  }
  bool owns = false;

 private:
  CallLog& log_;
};

// Once deleted, both counts read 0 whatever the constructor was given, and a second deletion adds
// no line.
class FakeRecording final : public RecoverableAudioRecording {
 public:
  FakeRecording(CallLog& log, int64_t chunks, int64_t bytes) : log_(log), chunks_(chunks), bytes_(bytes) {}
  int64_t chunkCount() const override { return deleted ? 0 : chunks_; }
  int64_t plaintextByteCount() const override { return deleted ? 0 : bytes_; }
  void deleteRecording() override {
    if (!deleted) log_.push_back("recordingDeleted");
    deleted = true;
  }
  // Nothing here can be read back.
  void decryptedData(DataCompletion completion) override {
    // Posted rather than called directly, so the completion runs after this method has returned.
    // The lambda captures only the completion, so the recording may be gone by then.
    platform::MainLoop::shared().post([completion = std::move(completion)] {
      completion(std::nullopt, std::make_exception_ptr(std::runtime_error("the recording cannot be read")));
    });
  }
  bool deleted = false;

 private:
  CallLog& log_;
  int64_t chunks_;
  int64_t bytes_;
};

class FakeFinishActions final : public DictationFinishActions {
 public:
  explicit FakeFinishActions(CallLog& log) : log_(log) {}
  std::string accumulatedTranscript() const override { return transcript; }
  bool completedImmediatelyFromFinalTurn() const override { return immediate; }
  void establishAlternateSpeechAuthority(uint64_t sessionID, const std::string& eventType,
                                         const std::string& reason) override {
    log_.push_back("authority session=" + std::to_string(sessionID) + " event=" + eventType + " reason=" + reason);
  }
  // Parks the completion instead of running it. A second call before finishRecording replaces the
  // first completion, which then never runs.
  void finalizeRecoveryRecording(std::function<void(std::optional<FinishedRecoveryRecording>)> completion) override {
    log_.push_back("finalizeRecording");
    pending = std::move(completion);
  }
  AudioSpeechMetrics speechMetricsSnapshot() const override { return metrics; }
  int64_t automaticRecoveryAttemptCount() const override { return attempts; }
  // The next automaticRecoveryAttemptCount returns 0. Starting an attempt only logs, so a test
  // raises the count itself.
  void resetAutomaticRecoveryAttempts() override {
    log_.push_back("resetAttempts");
    attempts = 0;
  }
  void completeWithBestTranscript() override {
    // Logged before onComplete runs, so whatever the callback logs comes after this line.
    log_.push_back("completeWithBestTranscript");
    if (onComplete) onComplete();
  }
  void startNextAutomaticRecoveryAttempt(const std::string& source) override {
    log_.push_back("startAutomaticAttempt " + source);
  }
  void presentRecoveryAvailable(const std::string& message) override {
    log_.push_back("presentRecoveryAvailable '" + message + "'");
  }
  // Hands the awaited recording over, as the streamer's finalisation does.
  void finishRecording(std::optional<FinishedRecoveryRecording> recording) {
    // Taken out and cleared before the call, so a completion that finalises again can park a new
    // one without losing it. A second finishRecording with nothing parked does nothing.
    auto completion = std::move(pending);
    pending = nullptr;
    if (completion) completion(std::move(recording));
  }

  std::string transcript;
  bool immediate = false;
  AudioSpeechMetrics metrics;
  int64_t attempts = 0;
  std::function<void()> onComplete;
  std::function<void(std::optional<FinishedRecoveryRecording>)> pending;

 private:
  CallLog& log_;
};

}  // namespace rz::test
