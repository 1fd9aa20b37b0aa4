// The saved-recording recovery as the process entry composes the three
// dictation controllers: only the product controller has an
// interrupted-recording transcriber, so its batch series (each attempt
// refused at the credential step) ends in the terminal failure while the
// onboarding controller's ends in an offer; no controller restores a journal.

#include <gtest/gtest.h>

#include "dictation/DictationController.h"
#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "recovery/RecoveryRecording.h"
#include "shell/AppController.h"
#include "shell/ProcessEntry.h"
#include "support/dictation_controller_access.h"
#include "support/recording_dictation_observer.h"

namespace rz {
namespace {

using State = DictationController::State;

class RecoveryCompositionTest : public testing::Test {
 protected:
  void SetUp() override { platform::MainLoop::shared().bindToCurrentThread(); }
  std::shared_ptr<AppController> make() {
    auto arguments = ProcessEntry::coordinatorArguments(desktop);
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    auto controller = AppController::make(arguments);
    controller->configureCallbacks();
    return controller;
  }
  std::shared_ptr<InMemoryRecoveryRecording> savedRecording() {
    auto recording = std::make_shared<InMemoryRecoveryRecording>(1'000'000, nullptr, platform::MainLoop::shared());
    recording->append(std::vector<uint8_t>(3200, 1));
    recording->append(std::vector<uint8_t>(3200, 2));
    return recording;
  }
  // Runs the series to its end; the attempts read the recording off the
  // main thread.
  void runSeries(DictationController& dictation) {
    dictation.setState(State::recording);
    DictationControllerTestAccess::startNextAutomaticRecoveryAttempt(dictation, "transport_failure");
    platform::MainLoop::shared().runUntil(
        [&] { return dictation.state() != State::recovering; }, std::chrono::seconds(5));
  }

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

  auto productRecording = savedRecording();
  DictationControllerTestAccess::setRecoveryRecording(*app->dictation(), productRecording);
  runSeries(*app->dictation());
  EXPECT_EQ(app->dictation()->state(), State::idle);
  EXPECT_TRUE(productRecording->isDeleted());
  EXPECT_EQ(diagnostics.messages("[BetaService]").size(), 3u);
  // The coordinator shows each attempt on the speech bubble.
  EXPECT_EQ(diagnostics.messages("[RecoveryPresentation] action=automatic_attempt").size(), 3u);
  EXPECT_EQ(diagnostics.messages("[RecoveryPresentation] phase="),
            std::vector<std::string>{"[RecoveryPresentation] phase=terminal_error popup=false"});
  EXPECT_EQ(diagnostics.messages("[TranscriptionProvider] provider=speechStreamTranscribe phase=failure").back(),
            "[TranscriptionProvider] provider=speechStreamTranscribe phase=failure message=We couldn’t recover that "
            "recording. Please try again.");

  std::vector<std::string> offers;
  auto onboarding = app->onboardingDictation();
  test::RecordingDictationObserver observer(&onboarding->observer());
  onboarding->setObserver(&observer);
  observer.onRecoveryAvailable = [&](const std::string& text) { offers.push_back(text); };
  auto onboardingRecording = savedRecording();
  DictationControllerTestAccess::setRecoveryRecording(*onboarding, onboardingRecording);
  runSeries(*onboarding);
  EXPECT_EQ(onboarding->state(), State::recoveryAvailable);
  EXPECT_FALSE(onboardingRecording->isDeleted());
  EXPECT_EQ(offers, std::vector<std::string>{"Your recording is saved. Try again when you’re ready, or choose Discard."});
  EXPECT_EQ(diagnostics.messages("[RecoveryPresentation] phase=").size(), 1u);
  onboarding->discard("test");

  // The launch's restore reads nothing and takes nothing up.
  std::optional<bool> restored;
  app->dictation()->recovery().restorePending(std::nullopt, std::nullopt, [&](bool taken) { restored = taken; });
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(restored, false);
}

}  // namespace
}  // namespace rz
