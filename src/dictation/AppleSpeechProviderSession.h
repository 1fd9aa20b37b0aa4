#pragma once
// The on-device analyzer's part of a recording that runs on it: a fresh
// preparation when the start found none made ahead, the analyzer's start on
// a preparation, and the running analyzer the tap feeds and the finish asks
// for its text. A start reports to the host once — its analyzer came up or
// it failed — and only while the host still waits for it; an analyzer that
// comes up for a start called off is cancelled at once. The analyzer's
// partial text and failures reach the host only until the session is
// cancelled or a failure was reported.
//
// Threading: main thread only. The starter completes and calls the
// analyzer's handlers on the main thread; those hold the session weakly and
// reach the host only while the owner lives.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/DictationAppleSpeechStarting.h"
#include "dictation/DictationProviderSession.h"
#include "platform/audio_buffer.h"

namespace rz {

class AppleSpeechProviderSession final : public DictationProviderSession,
                                         public std::enable_shared_from_this<AppleSpeechProviderSession> {
 public:
  // Where a session stands, as the host sees it.
  enum class Stage {
    // Not the current session.
    gone,
    // The current session, before capture runs.
    starting,
    // The current session, recording or finishing.
    capturing,
    // The current session in any other state.
    other,
  };

  // What the session asks and tells; main thread, only while the owner lives.
  class Host {
   public:
    virtual ~Host() = default;
    virtual Stage stage(uint64_t sessionID) const = 0;
    // Whether the current recording's provider is the analyzer.
    virtual bool runsOnAnalyzer() const = 0;
    // Whether this system has the analyzer at all.
    virtual bool analyzerAvailable() const = 0;
    // The microphone step: the bound input's format, or none when it failed
    // (the host has ended the session then).
    virtual std::optional<platform::AudioFormat> openMicrophone() = 0;
    // The analyzer of `sessionID` runs; capture into it may begin.
    virtual void analyzerStarted(uint64_t sessionID, const platform::AudioFormat& format,
                                 const std::shared_ptr<DictationAppleSpeechSession>& analyzer) = 0;
    virtual void partialTranscript(uint64_t sessionID, const std::string& text) = 0;
    // The recording ends with `message`, the user's text.
    virtual void failed(const std::string& message) = 0;
  };

  // `owner` is held weakly and kept alive around each report to the host.
  AppleSpeechProviderSession(Host& host, std::weak_ptr<void> owner,
                             std::shared_ptr<DictationAppleSpeechStarting> starter);
  AppleSpeechProviderSession(const AppleSpeechProviderSession&) = delete;
  AppleSpeechProviderSession& operator=(const AppleSpeechProviderSession&) = delete;

  // Starts the analyzer of `sessionID` on `prepared` (made ahead of the
  // start) or, without one, on a fresh preparation. Availability is checked
  // before the microphone is opened.
  void start(uint64_t sessionID, std::shared_ptr<void> prepared);

  // The running analyzer: none before its start is reported and after it
  // was released.
  const std::shared_ptr<DictationAppleSpeechSession>& analyzer() const { return analyzer_; }
  // Lets go of the analyzer, cancelling it when `cancelling`; its handlers
  // keep reporting (the finish still hears a failure).
  void releaseAnalyzer(bool cancelling);

  // Resumes at once: the tap hands each buffer to the analyzer as it is
  // captured.
  void awaitInputSent(std::function<void()> resume) override;
  // Cancels the analyzer; a start in flight and the analyzer's handlers
  // report nothing from now on.
  void cancel() override;

 private:
  void startOn(uint64_t sessionID, uint64_t generation, const platform::AudioFormat& format,
               std::shared_ptr<void> preparation, bool prewarmHit);
  void started(uint64_t sessionID, uint64_t generation, const platform::AudioFormat& format,
               std::shared_ptr<DictationAppleSpeechSession> analyzer);
  void startFailed(uint64_t sessionID, uint64_t generation, std::exception_ptr error);
  DictationAppleSpeechStarting::Handlers handlers(uint64_t sessionID, uint64_t generation);
  // Whether what was started under `generation` may still report.
  bool live(uint64_t generation) const { return generation == generation_; }
  // Runs `report` with this session while it and its owner live; false
  // (and nothing run) otherwise.
  static bool withLiveSession(const std::weak_ptr<AppleSpeechProviderSession>& session,
                              const std::function<void(AppleSpeechProviderSession&)>& report);

  Host& host_;
  std::weak_ptr<void> owner_;
  std::shared_ptr<DictationAppleSpeechStarting> starter_;
  std::shared_ptr<DictationAppleSpeechSession> analyzer_;
  // Each start and each cancel moves it on; reports of an older one drop.
  uint64_t generation_ = 0;
  // The running start has reported (started or failed).
  bool startReported_ = false;
};

}  // namespace rz
