#pragma once
// The on-device transcript as the last live answer of a hybrid dictation
// whose server provider could not deliver its own: the analyzer that ran
// beside it is finished (after its start-up, when asked to wait) and its
// text completes the dictation, or the caller hears that no on-device text
// can be had and keeps the recording for re-transcription instead.
//
// At most one finish runs per dictation (the bridge's
// `fallbackFinalizationStarted`). This component sets no time limit: the
// caller runs its own allowance timer and cancels the analyzer when it
// fires; every step after a wait re-checks that the dictation is still the
// one asked for, so a late answer delivers nothing.
//
// Threading: main thread only; the finisher answers on the main thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz {

class HybridAppleBridge;

enum class HybridAppleFallbackOutcome {
  // The on-device text was delivered, or the dictation moved on meanwhile.
  handled,
  // A finish for this dictation already runs.
  alreadyFinalizing,
  // No on-device text can be had; the caller keeps the recording.
  unavailable,
};
std::string hybridAppleFallbackOutcomeName(HybridAppleFallbackOutcome outcome);

class HybridAppleFallback {
 public:
  using TextCompletion = std::function<void(std::optional<std::string> text, std::exception_ptr error)>;
  // Finishes the analyzer of a session: its accumulated text, or an error
  // (an AppleSpeechAnalyzerSessionError, a platform::CancellationError or
  // anything else). Answers once, on the main thread.
  using Finisher = std::function<void(uint64_t sessionID, TextCompletion completion)>;

  struct Host {
    std::function<uint64_t()> currentSessionID;
    // The state is finishing.
    std::function<bool()> finishing;
    std::function<DevelopmentTranscriptionProvider()> provider;
    std::function<bool()> authorityEstablished;
    // The controller's own mark that the analyzer did not start.
    std::function<bool()> startupFailed;
    std::function<void()> markStartupFailed;
    std::function<void()> cancelFinishWatchdog;
    std::function<void(const std::string& transcript, const std::string& source)> complete;
    // The system's major version; the analyzer finishes only from 26 on.
    std::function<int()> operatingSystemMajorVersion;
  };

  // `injected` stands in for the analyzer's own finish when set.
  HybridAppleFallback(std::shared_ptr<HybridAppleBridge> bridge, Host host, Finisher injected);

  // `completion` runs once, on the main thread, with the outcome.
  void run(uint64_t sessionID, const std::string& reason, bool waitForStartup,
           std::function<void(HybridAppleFallbackOutcome)> completion);

 private:
  bool startupFailed() const;
  void proceed(uint64_t sessionID, const std::string& reason, DevelopmentTranscriptionProvider provider,
               std::function<void(HybridAppleFallbackOutcome)> completion);
  void finished(uint64_t sessionID, DevelopmentTranscriptionProvider provider, const std::shared_ptr<void>& session,
                std::optional<std::string> text, std::exception_ptr error,
                const std::function<void(HybridAppleFallbackOutcome)>& completion);
  bool stillCurrent(uint64_t sessionID) const;

  std::shared_ptr<HybridAppleBridge> bridge_;
  Host host_;
  Finisher injected_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~HybridAppleFallback() { *alive_ = false; }
  HybridAppleFallback(const HybridAppleFallback&) = delete;
  HybridAppleFallback& operator=(const HybridAppleFallback&) = delete;
};

}  // namespace rz
