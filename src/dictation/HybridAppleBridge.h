#pragma once
// The on-device analyzer running beside a server provider on the same
// captured audio. While the server provider (the speech stream, or the
// alternate provider) transcribes, the bridge takes the analyzer prepared
// ahead of the recording, or prepares one, starts an analyzer session and
// attaches it to the fan-out's analyzer lane, which first replays the audio
// it kept (at most 8 seconds) and then forwards live buffers. When the lane
// overflowed or refused the attachment, the bridge is abandoned for the
// session and the server provider carries the recording alone; its audio is
// never touched.
//
// The bridge for a session: armed (the lane keeps audio) → attached (the
// analyzer hears live audio) or abandoned (final for the session).
//
// The controller lends what the bridge checks and calls through `Host`:
// staleness and eligibility, the prepared analyzer it holds, and what the
// dictation flow does with the analyzer's partial texts and failures.
//
// Threading: main thread only. Every asynchronous step comes back on the
// main loop, holds the bridge weakly and re-checks the session before it
// acts; the attachment, flush and snapshot are synchronous calls onto the
// fan-out's queues.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dictation/DictationTask.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "platform/audio_buffer.h"
#include "providers/AppleSpeechAnalyzer.h"
#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz {

// How the bridge prepares and starts an analyzer; `over` gives the
// platform's (which must outlive the bridge). A controller's configuration
// names it without the bridge's header.
struct HybridAppleAnalyzer {
  std::function<void(uint64_t preparationID, AppleSpeechAnalyzerPreparation::Completion completion)> prepare;
  std::function<void(const platform::AudioFormat& inputFormat, uint64_t sessionID,
                     std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation, bool prewarmHit,
                     AppleSpeechAnalyzerSession::Handlers handlers, AppleSpeechAnalyzerSession::Completion completion)>
      start;
  static HybridAppleAnalyzer over(const AppleSpeechAnalyzerPlatform& platform);
};

class HybridAppleBridge : public std::enable_shared_from_this<HybridAppleBridge> {
 public:
  static constexpr const char* kAbandonedEvent = "apple_replay_abandoned";

  struct Host {
    std::function<uint64_t()> currentSessionID;
    // The state is requestingPermission, recording or finishing.
    std::function<bool()> sessionInProgress;
    std::function<DevelopmentTranscriptionProvider()> activeProvider;
    // The alternate provider's own transcript has taken over.
    std::function<bool()> alternateAuthorityEstablished;
    // The analyzer prepared ahead of the recording, handed over once (opaque;
    // none when nothing was prepared).
    std::function<std::shared_ptr<void>()> takePreparedAnalyzer;
    std::function<void(const std::string& text, uint64_t sessionID)> consumePartial;
    std::function<void(const AppleSpeechAnalyzerSessionError& error, uint64_t sessionID)> handleFailure;
    // Republishes the server transcript with an event type.
    std::function<void(DevelopmentTranscriptionProvider provider, uint64_t sessionID, const std::string& eventType)>
        republish;
    // Stops the speech stream's supplemental recovery from watching the lag.
    std::function<void()> stopSupplementalMonitoring;
    // Calls off the alternate provider's pending finish on the analyzer's
    // text: once the bridge is abandoned there is no analyzer text to finish on.
    std::function<void()> cancelAlternateFallback;
  };

  // How the bridge prepares and starts an analyzer (HybridAppleAnalyzer).
  using Analyzer = HybridAppleAnalyzer;

  // `mainThread` is where the start-up's waiters resume; it outlives the bridge.
  static std::shared_ptr<HybridAppleBridge> make(Host host, Analyzer analyzer, platform::TaskRunner& mainThread);

  // A new session's fan-out: the previous session's bridge is let go.
  void arm(std::shared_ptr<HybridProviderAudioFanout> fanout);
  // Takes or prepares an analyzer, starts it and attaches it to the
  // fan-out's analyzer lane.
  void start(uint64_t sessionID, const platform::AudioFormat& inputFormat,
             std::shared_ptr<HybridProviderAudioFanout> fanout, DevelopmentTranscriptionProvider primaryProvider);
  // Abandons the bridge for the session, at most once.
  void handleReplayOverflow(uint64_t sessionID);
  // A clean-up: any start in flight, the analyzer session and the fan-out
  // are let go.
  void reset();

  bool startupFailed() const { return startupFailed_; }
  const std::shared_ptr<AppleSpeechAnalyzerSession>& session() const { return session_; }
  bool hasStartupTask() const { return startupTask_ != nullptr; }
  // Runs `resume` once the analyzer's start-up in flight ends, however it
  // ends (at once when none runs); on the main loop.
  void whenStartupEnds(std::function<void()> resume);
  // Calls the start-up in flight off; its waiters resume.
  void cancelStartup();
  // The analyzer failed while the server provider goes on: later partials
  // are dropped, the session is cancelled and let go, and the fan-out's
  // analyzer lane delivers nothing more.
  void stopAfterAnalyzerFailure();
  // Lets go of the running analyzer session (the caller cancelled it).
  void releaseSession() { session_.reset(); }

  // What the analyzer has provisionally supplied; the dictation flow keeps
  // them, an abandonment reports (and for the alternate provider clears) them.
  int64_t provisionalWords = 0;
  int64_t provisionalCharacters = 0;
  std::string latestProvisionalTranscript;
  // The last analyzer text taken as evidence beside the speech stream.
  std::string latestEvidenceTranscript;
  // A finish on the analyzer's text has begun for this session.
  bool fallbackFinalizationStarted = false;

  HybridAppleBridge(Host host, Analyzer analyzer, platform::TaskRunner& mainThread);

 private:
  bool eligibleBeforeStart(uint64_t sessionID, DevelopmentTranscriptionProvider primary) const;
  bool eligibleAfterStart(uint64_t sessionID, DevelopmentTranscriptionProvider primary) const;
  void startSession(uint64_t sessionID, const platform::AudioFormat& inputFormat,
                    std::shared_ptr<HybridProviderAudioFanout> fanout, DevelopmentTranscriptionProvider primary,
                    std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation, bool prewarmHit,
                    DictationTask task);
  void attach(uint64_t sessionID, std::shared_ptr<HybridProviderAudioFanout> fanout,
              DevelopmentTranscriptionProvider primary, std::shared_ptr<AppleSpeechAnalyzerSession> session);
  void reportStartFailure(std::exception_ptr error, uint64_t sessionID);
  void cancelTasks();
  // The start-up `task` ended: its slot is cleared and its waiters resume.
  void endStartup(const DictationTask& task);

  Host host_;
  Analyzer analyzer_;
  platform::TaskRunner& mainThread_;
  std::shared_ptr<HybridProviderAudioFanout> fanout_;
  bool startupFailed_ = false;
  std::shared_ptr<AppleSpeechAnalyzerSession> session_;
  DictationTask startupTask_;
  std::vector<std::function<void()>> startupWaiters_;
};

// The controller's on-device closures over the platform's analyzer (which
// must outlive them).
// Availability: the analyzer is available. Preparation: an
// AppleSpeechAnalyzerPreparation, handed over opaquely; completion on the
// main loop.
std::function<bool()> appleSpeechAvailability(platform::OnDeviceSpeech& speech);
std::function<void(uint64_t generation,
                   std::function<void(std::shared_ptr<void> preparation, std::exception_ptr error)> completion)>
appleSpeechPreparation(const AppleSpeechAnalyzerPlatform& platform);

}  // namespace rz
