// The saved-recording recovery as the process entry composes the three
// dictation controllers: only the product controller has an
// interrupted-recording transcriber, so its batch series (each attempt
// refused at the credential step) ends in the terminal failure while the
// onboarding controller's ends in an offer, which the onboarding answers by
// letting the recording go; no controller restores a journal.
// The series runs on the recording a dictation on the alternate provider
// keeps once its connection, refused at the same step, is given up; sockets,
// files and timers run in real time.

#include <gtest/gtest.h>

#include "dictation/DictationController.h"
#include "foundation/captured_diagnostics.h"
#include "platform/bundle.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "recovery/RecoveryRecording.h"
#include "shell/AppController.h"
#include "shell/ProcessEntry.h"
#include "support/build_paths.h"
#include "support/engine_capture_starter.h"

namespace rz {
namespace {

using State = DictationController::State;

class RecoveryCompositionTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::MainLoop::shared().bindToCurrentThread();
    // Capture begins only after the listening cue of the built bundle.
    platform::Bundle::overrideMainForTesting(platform::Bundle::at(test::builtBundle()));
    // The user speaks.
    platform::audio::MicrophoneSource tone;
    tone.kind = platform::audio::MicrophoneSource::Kind::tone;
    tone.toneFrequency = 440;
    tone.toneAmplitude = 0.5;
    desktop.audioHardware().setMicrophoneSource(tone);
  }
  void TearDown() override { platform::Bundle::overrideMainForTesting(std::nullopt); }
  // The process entry's composition, its dictations on the alternate
  // provider.
  std::shared_ptr<AppController> make() {
    auto arguments = ProcessEntry::coordinatorArguments(desktop);
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.serverOwnedDictation = false;
    auto controller = AppController::make(arguments);
    controller->configureCallbacks();
    return controller;
  }
  // A recording whose connection is given up keeps its audio; stopped, the
  // series runs on it to its end (the attempts read it off the main
  // thread).
  void recordAndRunSeries(DictationController& dictation) {
    auto& loop = platform::MainLoop::shared();
    dictation.start(DictationAttempt::startedWithoutGesture());
    ASSERT_TRUE(loop.runUntil([&] { return dictation.state() == State::recording; }, std::chrono::seconds(5)));
    const std::string session = std::to_string(dictation.currentSessionID());
    ASSERT_TRUE(loop.runUntil(
        [&] {
          return !diagnostics.messages("[AlternateSpeechLiveRepair] session=" + session + " phase=terminal_batch_deferred")
                      .empty();
        },
        std::chrono::seconds(5)));
    test::ControllerEngine engine(dictation.shared_from_this());
    ASSERT_EQ(engine.render(50), 50u);
    const auto betaLinesBefore = diagnostics.messages("[BetaService]").size();
    dictation.finish();  // the user stops with the start gesture
    ASSERT_TRUE(loop.runUntil(
        [&] { return dictation.state() == State::idle || dictation.state() == State::recoveryAvailable; },
        std::chrono::seconds(10)));
    seriesBetaLines = diagnostics.messages("[BetaService]").size() - betaLinesBefore;
  }
  // The account service's lines while the last series ran.
  std::size_t seriesBetaLines = 0;

  test::CapturedDiagnostics diagnostics;
  platform::SimulatedDesktop desktop;
};

TEST_F(RecoveryCompositionTest, OnlyTheProductControllerTurnsTheOfferIntoTheTerminalFailure) {
  auto app = make();
  EXPECT_TRUE(app->dictation()->recovery().interruptedBatchTranscribe());
  EXPECT_FALSE(app->feedbackDictation()->recovery().interruptedBatchTranscribe());
  EXPECT_FALSE(app->onboardingDictation()->recovery().interruptedBatchTranscribe());
  for (const auto& dictation : {app->dictation(), app->feedbackDictation(), app->onboardingDictation()})
    EXPECT_FALSE(dictation->recovery().durableRecoveryEnabled());

  ASSERT_NO_FATAL_FAILURE(recordAndRunSeries(*app->dictation()));
  EXPECT_EQ(app->dictation()->state(), State::idle);
  EXPECT_EQ(diagnostics.messages("[EncryptedRecovery] provider=alternateSpeech phase=deleted").size(), 1u);
  EXPECT_EQ(seriesBetaLines, 3u);
  // The coordinator shows each attempt on the speech bubble.
  EXPECT_EQ(diagnostics.messages("[RecoveryPresentation] action=automatic_attempt").size(), 3u);
  EXPECT_EQ(diagnostics.messages("[RecoveryPresentation] phase="),
            std::vector<std::string>{"[RecoveryPresentation] phase=terminal_error popup=false"});
  const auto failures = diagnostics.messages("[TranscriptionProvider] provider=alternateSpeech phase=failure");
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures.back(),
            "[TranscriptionProvider] provider=alternateSpeech phase=failure message=We couldn’t recover that "
            "recording. Please try again.");

  // The onboarding takes the offer as its voice test's failure and lets the
  // recording go.
  auto onboarding = app->onboardingDictation();
  const auto deletedBefore = diagnostics.messages("[EncryptedRecovery] provider=").size();
  ASSERT_NO_FATAL_FAILURE(recordAndRunSeries(*onboarding));
  EXPECT_EQ(diagnostics.messages("[OnboardingVoice] phase=failed stage=transport_recovery action=discard").size(), 1u);
  EXPECT_TRUE(diagnostics.messages("[OnboardingVoice] phase=failed stage=transcription_pipeline").empty())
      << "an offer, not the terminal failure";
  EXPECT_EQ(diagnostics.messages("[RecoveryPresentation] phase=").size(), 1u);
  EXPECT_EQ(onboarding->state(), State::idle);
  EXPECT_GT(diagnostics.messages("[EncryptedRecovery] provider=").size(), deletedBefore);

  // The launch's restore reads nothing and takes nothing up.
  std::optional<bool> restored;
  app->dictation()->recovery().restorePending(std::nullopt, std::nullopt, [&](bool taken) { restored = taken; });
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(restored, false);
}

}  // namespace
}  // namespace rz
