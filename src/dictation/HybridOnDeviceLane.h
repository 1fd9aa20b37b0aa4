#pragma once
// The on-device analyzer beside a server provider for one controller: the
// bridge that starts the analyzer on the session's fan-out (with the
// analyzer prepared ahead of the recording when there is one), its partials
// as provisional text or evidence (HybridProvisionalText), its failure while
// the server provider goes on, and its transcript as the fallback at the
// finish (HybridAppleFallback). The lane keeps its own marks: whether the
// analyzer did not start for the session and when the bridge was armed.
// What it reads of the session and what it asks of it go through the host.
//
// Threading: main thread only. The bridge's and the fallback's callbacks,
// and the fan-out's overflow (which hops from the render thread to the main
// runner), reach the host only while the owner lives.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/HybridAppleBridge.h"
#include "dictation/HybridAppleFallback.h"
#include "dictation/HybridProvisionalText.h"
#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz {
namespace platform {
class Clock;
class TaskRunner;
struct AudioFormat;
}  // namespace platform

class AppleSpeechAnalyzerSessionError;
class DictationProviderPreparation;
class HybridProviderAudioFanout;

class HybridOnDeviceLane {
 public:
  class Host {
   public:
    virtual ~Host() = default;
    virtual uint64_t currentSessionID() const = 0;
    virtual DevelopmentTranscriptionProvider activeProvider() const = 0;
    // The state is requestingPermission, recording or finishing.
    virtual bool sessionInProgress() const = 0;
    virtual bool finishing() const = 0;
    // The server provider's own transcript has taken over.
    virtual bool serverAuthorityEstablished() const = 0;
    // Fills what the provisional text reads of the session: its trace,
    // review, recovery, speech-stream transcript, recording start and how a
    // partial is published.
    virtual void describeSession(HybridProvisionalText::Context& context) = 0;
    // The provisional text was dropped: `provider`'s transcript may be shown
    // now (nothing for other providers).
    virtual void republishServerTranscript(DevelopmentTranscriptionProvider provider, uint64_t sessionID,
                                           const std::string& eventType) = 0;
    // The speech stream's supplemental recovery stops watching the lag.
    virtual void stopSupplementalMonitoring() = 0;
    // The alternate provider's pending finish on the analyzer's text is
    // called off and forgotten.
    virtual void cancelAlternateAppleFallback() = 0;
    virtual void cancelFinishWatchdog() = 0;
    // Ends the session with the analyzer's transcript.
    virtual void complete(const std::string& transcript, const std::string& source) = 0;
    virtual int operatingSystemMajorVersion() const = 0;
  };

  // `owner` is held weakly and must live around each call into the host;
  // `clock` and `mainRunner` (the main thread's) outlive the lane. None for
  // `finisher`: the analyzer's own transcript is the fallback.
  HybridOnDeviceLane(Host& host, std::weak_ptr<void> owner, const platform::Clock& clock,
                     platform::TaskRunner& mainRunner, HybridAppleBridge::Analyzer analyzer,
                     HybridAppleFallback::Finisher finisher);
  HybridOnDeviceLane(const HybridOnDeviceLane&) = delete;
  HybridOnDeviceLane& operator=(const HybridOnDeviceLane&) = delete;

  const std::shared_ptr<HybridAppleBridge>& bridge() const { return bridge_; }
  // The live transcript's view of the analyzer's provisional text.
  const std::shared_ptr<HybridProvisionalText>& provisional() const { return provisional_; }

  // The lane is armed for a recording (the analyzer may still fail to
  // start) or not (`startupFailed`), at the clock's reference date.
  void armForRecording(bool startupFailed);
  bool startupFailed() const { return startupFailed_; }
  void markStartupFailed() { startupFailed_ = true; }
  // When the lane was armed for the current recording.
  const std::optional<double>& startedAt() const { return startedAt_; }
  // The bridge lets go of its start-up, analyzer and fan-out (the marks
  // stay).
  void releaseBridge();
  // The session ended: both marks are cleared.
  void clearMarks() {
    startupFailed_ = false;
    startedAt_.reset();
  }
  // A recovery keeps the start-up mark.
  void forgetStart() { startedAt_.reset(); }

  // Starts the analyzer beside `primaryProvider` on the session's fan-out,
  // taking the analyzer `preparation` prepared ahead of the recording.
  void start(uint64_t sessionID, const platform::AudioFormat& inputFormat,
             std::shared_ptr<HybridProviderAudioFanout> fanout, DevelopmentTranscriptionProvider primaryProvider,
             DictationProviderPreparation& preparation);
  // The fan-out's replay-overflow handler of a session, for the render
  // thread's fan-out queue: it hops to the main runner.
  std::function<void()> replayOverflowHandler(uint64_t sessionID) const;

  // The analyzer's callbacks; a stale session's are dropped.
  void consumePartial(const std::string& text, uint64_t sessionID);
  // Ignored unless the session is requesting permission, recording or
  // finishing.
  void handleFailure(const AppleSpeechAnalyzerSessionError& error, uint64_t sessionID);
  // Finishes the dictation on the analyzer's text when its server provider
  // could not deliver; `completion` (main thread) hears whether it did
  // ("handled"), one already runs, or no such text can be had.
  void finishWithFallback(uint64_t sessionID, const std::string& reason, bool waitForStartup,
                          std::function<void(HybridAppleFallbackOutcome)> completion);

 private:
  HybridProvisionalText::Context context(uint64_t sessionID);
  HybridAppleBridge::Host bridgeHost();
  HybridAppleFallback::Host fallbackHost();

  Host& host_;
  std::weak_ptr<void> owner_;
  const platform::Clock& clock_;
  platform::TaskRunner& mainRunner_;
  HybridAppleFallback::Finisher finisher_;
  std::shared_ptr<HybridAppleBridge> bridge_;
  std::shared_ptr<HybridProvisionalText> provisional_;
  // Made by the first fallback finish.
  std::shared_ptr<HybridAppleFallback> fallback_;
  bool startupFailed_ = false;
  std::optional<double> startedAt_;
  // The analyzer the start took over, until the bridge takes it.
  std::shared_ptr<void> handedOverAnalyzer_;
};

}  // namespace rz
