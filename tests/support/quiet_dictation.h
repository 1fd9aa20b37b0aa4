#pragma once
// A dictation controller that records on a simulated desktop's microphone
// without a network: it runs on the alternate provider, whose connection
// waits for an account token that never comes. For the tests of a
// dictation's owner, which stand it in a state the way a user gets it there
// (start, stop, discard) rather than test the dictation itself.
//
// Main thread.

#include <memory>

#include "dictation/DictationController.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"

namespace rz::test {

// `batchTranscriber` transcribes a kept recording again (none: the
// default). `accessToken` hears every request for the account's token (none:
// each waits for good).
inline std::shared_ptr<DictationController> makeQuietDictation(
    platform::SimulatedDesktop& desktop, platform::Scheduler& scheduler,
    std::shared_ptr<AlternateSpeechBatchTranscribing> batchTranscriber = nullptr,
    DictationControllerConfiguration::AlternateSpeechAccessToken accessToken = nullptr) {
  DictationController::Configuration configuration;
  configuration.batchTranscriber = std::move(batchTranscriber);
  configuration.transcriptionProvider = DevelopmentTranscriptionProvider::alternateSpeech;
  configuration.alternateSpeechAccessToken =
      accessToken ? std::move(accessToken)
                  : [](double, DictationControllerConfiguration::AccessTokenCompletion) {};
  configuration.microphoneAuthorization = &desktop.microphoneAuthorization();
  configuration.audioHardware = &desktop.audioHardware();
  return DictationController::make(scheduler, platform::MainLoop::shared(), std::move(configuration));
}

}  // namespace rz::test
