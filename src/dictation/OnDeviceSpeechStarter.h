#pragma once
// The on-device analyzer the product's dictation controllers run: analyzers
// are prepared through the controller's preparation factory (the same one
// the preparation ahead of a likely start uses) and sessions are started on
// the desktop's analyzer. The recording start of an on-device recording and
// the on-device bridge beside a server provider both go through it.
//
// Threading: main thread, as DictationAppleSpeechStarting says; a session's
// `append` on the engine's render thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "dictation/DictationAppleSpeechStarting.h"
#include "dictation/HybridAppleBridge.h"
#include "providers/AppleSpeechAnalyzer.h"

namespace rz {

class OnDeviceSpeechStarter final : public DictationAppleSpeechStarting {
 public:
  using PreparationFactory =
      std::function<void(uint64_t, std::function<void(std::shared_ptr<void>, std::exception_ptr)>)>;

  // `speech` is the desktop's analyzer (not owned; it outlives the starter);
  // none: every session start fails as unavailable. Sessions answer on
  // `mainThread` and date their results by `clock`; both outlive the starter.
  OnDeviceSpeechStarter(PreparationFactory prepare, platform::OnDeviceSpeech* speech, platform::TaskRunner& mainThread,
                        const platform::Clock& clock);

  // The analyzer session behind a session this starter started; none for
  // any other session.
  static std::shared_ptr<AppleSpeechAnalyzerSession> analyzerSession(
      const std::shared_ptr<DictationAppleSpeechSession>& session);

  void prepare(uint64_t preparationID, PreparationCompletion completion) override;
  // A preparation of another kind than the analyzer's is not one: a fresh
  // analyzer is prepared and the start counts as no prewarm hit.
  void start(const platform::AudioFormat& inputFormat, uint64_t sessionID, std::shared_ptr<void> preparation,
             bool prewarmHit, Handlers handlers, SessionCompletion completion) override;

  // The same analyzer as the on-device bridge drives it.
  HybridAppleBridge::Analyzer bridgeAnalyzer() const;

 private:
  // The desktop's analyzer, when there is one, and the time around it.
  struct Device {
    platform::OnDeviceSpeech* speech;
    platform::TaskRunner* mainThread;
    const platform::Clock* clock;
  };
  static void startPrepared(const Device& device, const platform::AudioFormat& inputFormat, uint64_t sessionID,
                            std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation, bool prewarmHit,
                            Handlers handlers, SessionCompletion completion);

  PreparationFactory prepare_;
  Device device_;
};

}  // namespace rz
