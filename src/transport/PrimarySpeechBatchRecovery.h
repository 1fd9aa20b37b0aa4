#pragma once
// The supplemental recovery of a dictation on the product's dictation
// service: a whole copy of the recording kept beside the live stream, which
// takes over the presentation when the stream fails and, once the recording
// ends, transcribes the whole recording in one backup batch upload and
// reconciles it with what the user already edited.
//
// Threading: main thread, except the capture hooks, which the audio path
// calls from any thread (they touch only the recording and an atomic
// counter).

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/cancellation.h"
#include "platform/task.h"
#include "recovery/RecoveryRecording.h"
#include "recovery/RecoveryStorage.h"

namespace rz {

class PrimarySpeechBatchRecovery final : public SupplementalDictationRecovering,
                                         public std::enable_shared_from_this<PrimarySpeechBatchRecovery> {
 public:
  static constexpr const char* kCompletionSource = "backup_batch_recovery";

  // One whole-recording upload: the PCM, the diagnostic context of its log
  // lines, and the token that calls it off.
  using Transcribe =
      std::function<platform::Task<std::string>(std::string pcm, std::string context, platform::CancellationToken)>;
  // A transcription from the account session current at the time of the
  // call; none without one.
  using ReloadTranscribe = std::function<Transcribe()>;

  // `context` gives the session number and the controller's callbacks.
  // Transcriptions are timed on `clock`; the recording read back off the
  // main thread resumes on `mainThread`. Both outlive the recovery.
  PrimarySpeechBatchRecovery(std::shared_ptr<SnapshotRecoveryRecording> recording,
                             SupplementalRecoveryContext context, Transcribe transcribe,
                             ReloadTranscribe reloadTranscribe, const platform::Clock& clock,
                             platform::TaskRunner& mainThread);

  std::shared_ptr<SupplementalRecoveryCapture> capture() const override { return capture_; }
  bool ownsPresentation() const override { return ownsPresentation_; }
  void takeOwnership() override;
  void stopMonitoring() override { finishing_ = true; }
  bool primaryTurnCompleted(const std::string& transcript, double now) override;
  void cancel() override;
  bool isCancelled() const override { return cancelled_; }
  bool isFinishing() const override { return finishing_; }
  uint64_t voiceRevision() const override { return voiceRevision_; }
  void setVoiceRevision(uint64_t revision) override { voiceRevision_ = revision; }
  void prepareUserEdit(const std::string& sourceTranscript) override;
  std::optional<int64_t> userEditedDraft(const std::string& draft) override;
  // Completes once on the main thread with the text to deliver or the
  // failure (a cancellation when the recovery or a later edit called it
  // off).
  void finish(TranscriptCompletion completion, platform::TaskRunner& mainThread) override;
  platform::Task<std::string> finishTranscript();
  std::string failureMessage(std::exception_ptr error) const override;
  std::string completionSource() const override { return kCompletionSource; }

  bool warningShown() const { return warning_; }

 private:
  void log(const std::string& phase, const std::string& extra = "") const;
  void hideWarning();
  platform::Task<std::string> snapshotTranscription(Transcribe transcribe, std::optional<std::string> committed,
                                                    std::optional<std::string> source,
                                                    platform::CancellationToken cancel);

  const std::shared_ptr<SnapshotRecoveryRecording> recording_;
  const SupplementalRecoveryContext context_;
  const uint64_t sessionID_;
  const Transcribe transcribe_;
  const platform::Clock& clock_;
  platform::TaskRunner& mainThread_;
  const ReloadTranscribe reloadTranscribe_;
  std::shared_ptr<SupplementalRecoveryCapture> capture_;

  std::shared_ptr<platform::CancellationSource> request_;
  bool missingEditCoverage_ = false;
  std::optional<std::string> editedPrefix_;
  std::optional<std::string> editedSourcePrefix_;
  std::optional<std::string> pendingEditSource_;
  bool cancelled_ = false;
  bool finishing_ = false;
  bool warning_ = false;
  bool ownsPresentation_ = false;
  uint64_t voiceRevision_ = 0;
};

}  // namespace rz
