// A controller whose provider is the on-device analyzer, composed over the
// desktop's analyzer as the product composes it: the analyzer's own failure
// texts are not among the approved user texts, so the owner is shown the
// dictation fallback whichever way the analyzer fails.

#include <gtest/gtest.h>

#include "dictation/DictationController.h"
#include "dictation/HybridAppleBridge.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/recording_dictation_observer.h"
#include "support/test_world.h"

namespace rz {
namespace {

TEST(OnDeviceAnalyzerFailureTest, AnalyzerTextsReachTheOwnerAsTheFallback) {
  struct Row {
    const char* name;
    std::function<void(platform::OnDeviceSpeech::Settings&)> script;
    bool available;
  };
  const Row rows[] = {
      {"off, as in the product", [](auto&) {}, false},
      {"system too old", [](auto& s) {
         s.transcriberAvailable = true;
         s.osMajorVersion = 15;
       }, false},
      {"language unsupported", [](auto& s) {
         s.transcriberAvailable = true;
         s.preparationFailure = platform::OnDeviceSpeechFailure::localeUnavailable;
       }, true},
      {"model install fails", [](auto& s) {
         s.transcriberAvailable = true;
         s.assetsInstalled = false;
         s.preparationFailure = platform::OnDeviceSpeechFailure::assetInstallationFailed;
       }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::CapturedDiagnostics diagnostics;
    test::RecordingDictationObserver observer;
    test::TestWorld world;
    platform::SimulatedDesktop& desktop = world.desktop();
    desktop.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::authorized);
    platform::OnDeviceSpeech::Settings settings;
    row.script(settings);
    desktop.onDeviceSpeech().configure(settings);

    DictationController::Configuration configuration;
    configuration.transcriptionProvider = DevelopmentTranscriptionProvider::appleSpeechAnalyzer;
    configuration.microphoneAuthorization = &desktop.microphoneAuthorization();
    configuration.audioHardware = &desktop.audioHardware();
    configuration.appleSpeechAvailabilityProvider = appleSpeechAvailability(desktop.onDeviceSpeech());
    configuration.appleSpeechPreparationFactory = appleSpeechPreparation({desktop.onDeviceSpeech(), world.mainThread(), world.clock()});
    auto controller = DictationController::make(world.scheduler(), world.mainThread(), std::move(configuration));
    controller->setObserver(&observer);
    std::vector<std::string> failures;
    observer.onFailure = [&](const std::string& text) { failures.push_back(text); };

    EXPECT_EQ(desktop.onDeviceSpeech().isAvailable(), row.available);
    controller->start(DictationAttempt::startedWithoutGesture());
    world.drain();
    EXPECT_EQ(failures, std::vector<std::string>{"Something went wrong with dictation. Please try again."});
    EXPECT_EQ(controller->state(), DictationController::State::idle);
    // Where there is no analyzer the start ends before asking for one.
    EXPECT_EQ(desktop.onDeviceSpeech().preparationRequests().size(), row.available ? 1u : 0u);
  }
}

}  // namespace
}  // namespace rz
