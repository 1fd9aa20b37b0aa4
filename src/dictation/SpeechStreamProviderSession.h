#pragma once
// The dictation service's stream of one recording: the audio input the
// capture feeds, the start-up task that takes (or makes) a prepared
// connection and opens the stream on it — a recovering session with its
// journal when the recording is reviewed, a plain one otherwise — and the
// stream once it runs. What the stream hears goes to the host, stamped with
// the session it was started for; the host decides what is stale and what a
// failure means.
//
// Threading: main thread only. The stream's callbacks reach the host on the
// main thread, and only while the session and its owner live; the input's
// failures come from the capture thread and cross to the main runner first.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/DictationControllerConfiguration.h"
#include "dictation/DictationProviderSession.h"
#include "dictation/DictationTask.h"
#include "platform/audio_buffer.h"
#include "platform/cancellation.h"
#include "speechstream/SpeechStreamSession.h"

namespace rz {
namespace platform {
class Scheduler;
class TaskRunner;
}  // namespace platform

class DiagnosticAudioArchive;
class DictationFeedbackTrace;
class DurableDictationJournal;
class SpeechStreamAudioInput;
class SpeechStreamConnectionPreparation;
class SpeechStreamRecoveryJournal;
class SpeechStreamSessionError;
struct RestoredDurableDictation;
struct SpeechStreamTurnCheckpoint;
struct SpeechStreamTranscriptObservation;
struct SupplementalRecoveryCapture;

class SpeechStreamProviderSession final : public DictationProviderSession,
                                          public std::enable_shared_from_this<SpeechStreamProviderSession> {
 public:
  using PreparationFactory = DictationControllerConfiguration::SpeechStreamPreparationFactory;

  // What the session reports and asks; main thread, only while the owner
  // lives.
  class Host {
   public:
    virtual ~Host() = default;
    // Whether a start-up of `sessionID` still belongs to the recording: the
    // current session, on this provider, requesting permission to
    // recovering.
    virtual bool startupIsCurrent(uint64_t sessionID) const = 0;
    virtual bool isCurrentSession(uint64_t sessionID) const = 0;
    // The recording has a review: the stream is a recovering one.
    virtual bool recordingReviewed() const = 0;
    // The stream's (or its input's) failure, text, checkpoints and
    // observations for `sessionID`.
    virtual void consumeFailure(const SpeechStreamSessionError& error, uint64_t sessionID) = 0;
    virtual void consumePartial(const std::string& text, uint64_t sessionID) = 0;
    virtual void consumeCheckpoint(const SpeechStreamTurnCheckpoint& checkpoint, uint64_t sessionID) = 0;
    virtual void consumeObservation(const SpeechStreamTranscriptObservation& observation, uint64_t sessionID) = 0;
    // The current session's recovering stream began a reconnect (true) or
    // caught up.
    virtual void recoveryChanged(bool reconnecting) = 0;
    // The connection prepared ahead of the start for `mode`; none when there
    // is none.
    virtual void takePreparedConnection(SpeechStreamMode mode, std::function<void(std::shared_ptr<void>)> taken) = 0;
    // The recording's recovery journal: made in memory at once, or durable
    // (`completion` later, on the main thread); a durable one's expiry is
    // armed by the host.
    virtual bool durableRecoveryEnabled() const = 0;
    virtual void makeRecoveryJournal(std::function<void(std::shared_ptr<SpeechStreamRecoveryJournal>)> completion) = 0;
    virtual void armRecoveryExpiry(const std::shared_ptr<DurableDictationJournal>& journal) = 0;
    // A server-owned draft: the review's mirror follows `connection`; throws
    // invalidHandshake when it cannot.
    virtual void bindToRecordingReview(SpeechStreamConnectionPreparation& connection) = 0;
    // The same for a restored draft's replay, which is the review's finish:
    // the review begins it before its mirror follows `connection`.
    virtual void bindRestoredToRecordingReview(SpeechStreamConnectionPreparation& connection) = 0;
    // The stream of `sessionID` runs.
    virtual void attached(uint64_t sessionID, bool recoveryPending) = 0;
    // The recording's feedback trace (may be null): the current trace while
    // an attempt of a reviewed or restored recording prepares its
    // connection.
    virtual std::shared_ptr<DictationFeedbackTrace> recordingTrace() const = 0;
  };

  // What a recording's start-up runs with.
  struct Start {
    uint64_t sessionID = 0;
    platform::AudioFormat format;
    std::optional<std::string> applicationID;
    // Logged only: the on-device analyzer runs beside the stream.
    bool appleAvailable = false;
    // Each connection of a reviewed recording carries the review's mirror.
    bool serverOwned = false;
  };

  // `owner` is held weakly and kept alive around each report to the host;
  // `mainRunner` (the main thread's) and `scheduler` outlive the session;
  // the recovering streams it makes time themselves on `scheduler`.
  // With `streams`, each start-up takes its stream from there instead of
  // opening one on a connection.
  SpeechStreamProviderSession(Host& host, std::weak_ptr<void> owner, platform::TaskRunner& mainRunner,
                              platform::Scheduler& scheduler, PreparationFactory preparations,
                              DictationControllerConfiguration::SpeechStreamSessionFactory streams = {});
  ~SpeechStreamProviderSession() override;
  SpeechStreamProviderSession(const SpeechStreamProviderSession&) = delete;
  SpeechStreamProviderSession& operator=(const SpeechStreamProviderSession&) = delete;

  // A new recording streams in `mode`.
  void beginRecording(SpeechStreamMode mode) { mode_ = mode; }
  SpeechStreamMode mode() const { return mode_; }

  // The recording's audio input, held by the session; its failures reach
  // the host. With `supplementalCapture` it also feeds the batch recovery,
  // which keeps hearing the microphone once the stream gives up, and a
  // failure other than back-pressure discards what that capture holds.
  // With `diagnosticAudio` (a process that collects evidence) a capture of
  // the audio the stream is sent is spooled there under `recording` (the
  // feedback trace's lower-case id) until the input finishes, or fails
  // (back-pressure loses nothing and does not end it).
  // Throws SpeechStreamSessionError when the input cannot be made.
  std::shared_ptr<SpeechStreamAudioInput> makeAudioInput(
      uint64_t sessionID, const platform::AudioFormat& format,
      std::shared_ptr<SupplementalRecoveryCapture> supplementalCapture,
      const std::shared_ptr<DiagnosticAudioArchive>& diagnosticAudio = nullptr, const std::string& recording = {});
  // The start-up task over the input made last.
  void start(Start start);
  // No more audio reaches the stream; what was captured still does.
  void endInput();

  // The running stream, or the restored recording's.
  const std::shared_ptr<SpeechStreamSessionControlling>& stream() const { return stream_; }
  void adopt(std::shared_ptr<SpeechStreamSessionControlling> stream) { stream_ = std::move(stream); }
  // The recording an interrupted run left behind becomes the stream: a
  // recovering one over its journal, its audio all captured, that a Retry
  // replays on fresh connections (never a prepared one) after what the run
  // had accepted. It reports nothing to the host; with `serverOwned` each
  // connection carries the review's mirror. Its connections are prepared
  // under the host's recording trace as it is now (the restored one's).
  void adoptRestored(uint64_t sessionID, const RestoredDurableDictation& restored, bool serverOwned);
  // Lets the stream go without stopping it (it was handed on).
  void release() { stream_.reset(); }
  // Stops and lets go of the stream only; input and start-up go on.
  void cancelStream();
  bool recoveryPending() const { return stream_ && stream_->isRecoveryPending(); }
  const std::shared_ptr<SpeechStreamAudioInput>& input() const { return input_; }
  bool hasStartupTask() const { return startupTask_ != nullptr; }

  // Waits for the running start-up to end: from then on the stream (if
  // any) holds every buffer the input was given.
  void awaitInputSent(std::function<void()> resume) override;
  // Stream, input and start-up stop; what they still report is dropped.
  void cancel() override;

 private:
  // The start-up's steps (SpeechStreamProviderSession.cpp).
  struct Impl;
  // Resumed once the running start-up ends, however it ends.
  using StartupWaiters = std::shared_ptr<std::vector<std::function<void()>>>;

  Host& host_;
  std::weak_ptr<void> owner_;
  platform::TaskRunner& mainRunner_;
  platform::Scheduler& scheduler_;
  PreparationFactory preparations_;
  DictationControllerConfiguration::SpeechStreamSessionFactory streams_;
  SpeechStreamMode mode_ = SpeechStreamMode::endpointing;
  std::shared_ptr<SpeechStreamSessionControlling> stream_;
  std::shared_ptr<SpeechStreamAudioInput> input_;
  DictationTask startupTask_;
  StartupWaiters startupWaiters_;
  // Called off when the start-up is: its stream's handshake stops at once.
  platform::CancellationSource startupCancel_;
};

}  // namespace rz
