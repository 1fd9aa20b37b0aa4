#pragma once
// An on-device analyzer whose preparations and starts the test answers, as
// often and as late as it likes, and the analyzer session it hands out,
// counting what reaches it.
//
// Main thread, except `append`, which the tap calls on its render thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dictation/DictationAppleSpeechStarting.h"
#include "platform/main_loop.h"
#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz::test {

class ScriptedAnalyzerSession final : public DictationAppleSpeechSession {
 public:
  std::string localeIdentifier() const override { return "en_US"; }
  double analyzerSampleRate() const override { return 16000; }
  void append(const platform::PCMBuffer&) override { ++appended; }
  void cancel() override { ++cancels; }
  // A scripted analyzer has no transcript of its own to finish with.
  void finish(uint64_t, TranscriptCompletion completion) override {
    platform::MainLoop::shared().post([completion = std::move(completion)] {
      completion(std::nullopt, std::make_exception_ptr(AppleSpeechAnalyzerSessionError(
                                   AppleSpeechAnalyzerSessionError::Case::analysisFailed)));
    });
  }
  std::atomic<int> appended{0};
  int cancels = 0;
};

class ScriptedAnalyzerStarter final : public DictationAppleSpeechStarting {
 public:
  struct Start {
    std::shared_ptr<void> preparation;
    bool prewarmHit = false;
    Handlers handlers;
    SessionCompletion completion;
  };
  void prepare(uint64_t id, PreparationCompletion completion) override {
    prepares.emplace_back(id, std::move(completion));
  }
  void start(const platform::AudioFormat&, uint64_t, std::shared_ptr<void> preparation, bool prewarmHit,
             Handlers handlers, SessionCompletion completion) override {
    starts.push_back({std::move(preparation), prewarmHit, std::move(handlers), std::move(completion)});
  }
  std::vector<std::pair<uint64_t, PreparationCompletion>> prepares;
  std::vector<Start> starts;
};

}  // namespace rz::test
