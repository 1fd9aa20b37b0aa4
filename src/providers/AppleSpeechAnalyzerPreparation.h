#pragma once
// The on-device analyzer made ready before any audio reaches it: the
// language resolved, the model installed when missing, the analyzer's
// preferred format chosen and the analyzer prepared for it. A preparation
// feeds at most one session (AppleSpeechAnalyzerSession), which consumes it.
// A preparation never opens the microphone; its only outside effect is the
// platform's model download.
//
// Threads: `prepare` on the main thread, completing on the main loop once;
// the rest on any thread (the consumed flag is guarded).

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/audio_buffer.h"
#include "platform/clock.h"
#include "platform/on_device_speech.h"
#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz {

AppleSpeechAnalyzerSessionError::Case appleSpeechAnalyzerErrorCase(platform::OnDeviceSpeechFailure failure);

// A duration in milliseconds between two wall-clock readings in seconds,
// the fraction dropped.
int64_t appleSpeechMillisecondsBetween(double from, double to);

// The analyzer and the time around it: where its answers run (the main
// thread's runner) and the clock that dates preparations and results. All
// three outlive every preparation and session made through them.
struct AppleSpeechAnalyzerPlatform {
  platform::OnDeviceSpeech& speech;
  platform::TaskRunner& mainThread;
  const platform::Clock& clock;
};

class AppleSpeechAnalyzerPreparation {
 public:
  // The error is an AppleSpeechAnalyzerSessionError.
  using Completion = std::function<void(std::shared_ptr<AppleSpeechAnalyzerPreparation>, std::exception_ptr)>;

  // Wall-clock times come from the platform's clock; the completion runs
  // on its main thread.
  static void prepare(const AppleSpeechAnalyzerPlatform& platform, uint64_t preparationID, Completion completion);

  // The preparation an opaque pointer holds, when it holds one of these;
  // none for anything else (a preparation of another kind is not one).
  static std::shared_ptr<AppleSpeechAnalyzerPreparation> fromOpaque(const std::shared_ptr<void>& opaque);

  AppleSpeechAnalyzerPreparation(uint64_t preparationID, double preparedAt,
                                 std::shared_ptr<platform::OnDeviceSpeech::Preparation> analyzer);
  ~AppleSpeechAnalyzerPreparation();
  AppleSpeechAnalyzerPreparation(const AppleSpeechAnalyzerPreparation&) = delete;
  AppleSpeechAnalyzerPreparation& operator=(const AppleSpeechAnalyzerPreparation&) = delete;

  uint64_t preparationID() const { return preparationID_; }
  const std::string& localeIdentifier() const { return localeIdentifier_; }
  double analyzerSampleRate() const { return analyzerFormat_.sampleRate; }
  const platform::AudioFormat& analyzerFormat() const { return analyzerFormat_; }
  // Wall-clock seconds (reference date) when the preparation completed.
  double preparedAt() const { return preparedAt_; }

  // The prepared analyzer, once (the preparation is spent from then on);
  // none afterwards.
  std::shared_ptr<platform::OnDeviceSpeech::Preparation> consume();
  bool consumed() const;

 private:
  const uint64_t preparationID_;
  const std::string localeIdentifier_;
  const platform::AudioFormat analyzerFormat_;
  const double preparedAt_;
  mutable std::mutex lock_;
  bool consumed_ = false;
  std::shared_ptr<platform::OnDeviceSpeech::Preparation> analyzer_;
};

}  // namespace rz
