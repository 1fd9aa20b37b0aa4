// The coordinator's wiring of a dictation's end: the interaction reset puts
// back every owner it reaches, a final text without a destination (spoken,
// and confirmed by the loopback service) is kept and announced, and the
// product controller's terminal callbacks do nothing once the coordinator is
// gone.
#include <gtest/gtest.h>

#include <chrono>

#include "foundation/captured_diagnostics.h"
#include "coordination/CursorMessagePresentation.h"
#include "coordination/DestinationControlGate.h"
#include "coordination/FeedbackFlow.h"
#include "coordination/GestureActivation.h"
#include "coordination/InsertionFlow.h"
#include "coordination/InteractionReset.h"
#include "coordination/LastDictationRecovery.h"
#include "coordination/RecordingDestinationReturn.h"
#include "coordination/TranscriptPresentation.h"
#include "dictation/DictationController.h"
#include "platform/bundle.h"
#include "platform/desktop.h"
#include "shell/AppController.h"
#include "shell/StatusMenu.h"
#include "platform/main_loop.h"
#include "platform/clock.h"
#include "shell/assembled_editor.h"
#include "support/build_paths.h"
#include "support/speaking_dictation.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/CursorMessageCapsuleController.h"
#include "ui/controls/UserNoticeController.h"

namespace rz {
namespace {

using Transition = FeedbackFlow::RecordingTransition;

// Holds what the tests share: a captured log, a simulated desktop and two helpers. make()
// assembles a coordinator around a given product dictation or its own, and
// dictateWithoutADestination() takes one dictation to its end. Each test keeps its coordinator in
// a local, so it is gone before the desktop it points to.
class AppControllerEndingTest : public testing::Test {
 protected:
  void SetUp() override {
    // The tests drive the shared loop themselves through runUntil, so it is bound to the thread
    // they run on before a coordinator is made over it.
    platform::MainLoop::shared().bindToCurrentThread();
    // Capture begins only after the listening cue of the built bundle.
    platform::Bundle::overrideMainForTesting(platform::Bundle::at(test::builtBundle()));
  }
  // The override is set through a static call, so left in place it would reach tests that run
  // later in the same process.
  void TearDown() override { platform::Bundle::overrideMainForTesting(std::nullopt); }

  // `product`: the product dictation (none: the coordinator's own).
  std::shared_ptr<AppController> make(std::shared_ptr<DictationController> product = nullptr) {
    AppController::Arguments arguments;
    arguments.scheduler = &platform::Runtime::scheduler();
    arguments.mainThread = &platform::MainLoop::shared();
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.serverOwnedDictation = true;
    // Passed as a plain pointer into the fixture, so the desktop has to outlive the coordinator.
    arguments.desktop = &desktop;
    arguments.dictationController = std::move(product);
    auto controller = AppController::make(arguments);
    controller->configureCallbacks();  // as the launch does
    return controller;
  }

  // The user dictates `speaking`'s words with no field to take them: starts,
  // speaks, and stops with the same gesture; the service confirms the words.
  void dictateWithoutADestination(AppController& controller, test::SpeakingDictation& speaking) {
    // A failed ASSERT returns from this helper only. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test stops too.
    ASSERT_TRUE(test::startProductRecording(controller));
    ASSERT_TRUE(speaking.speakInto(controller));
    auto dictation = controller.dictation();
    // The same call that starts a dictation ends one that is already recording; the wait for idle
    // below depends on that.
    dictation->start(DictationAttempt::startedWithoutGesture());
    ASSERT_TRUE(platform::MainLoop::shared().runUntil(
        [&] { return dictation->state() == DictationController::State::idle; }, std::chrono::seconds(10)));
    // Idle can be reached with work still queued on the loop. Draining it lets the callers check
    // the settled result.
    platform::MainLoop::shared().runUntilIdle();
  }

  // One capture serves a whole test, so counts add up over the rounds of a loop. A test either
  // expects the running total or subtracts a count taken beforehand.
  test::CapturedDiagnostics diagnostics;
  platform::SimulatedDesktop desktop;
};

// Moves each owner away from its resting state, runs the reset once and reads every owner back. A
// value left at its default beforehand would pass without the reset doing anything.
TEST_F(AppControllerEndingTest, TheResetPutsBackEveryOwnerAndLogsTheCapsuleOnlyWhenItWasShown) {
  // The log is shared by both rounds: the hidden round runs first, so the
  // one line expected comes from the shown round.
  for (const bool capsuleShown : {false, true}) {
    SCOPED_TRACE(capsuleShown ? "capsule shown" : "capsule hidden");
    auto controller = make();
    auto& transcript = controller->transcript();
    // One entry gives the selected index 0 something to point at, and lets the test tell a cleared
    // selection from an emptied history.
    transcript.rememberHistoryEntry("older", DevelopmentTranscriptHistoryCaptureReason::completed,
                                    DevelopmentTranscriptHistoryDisposition::insertable);
    transcript.history().selectedIndex = 0;
    transcript.setHistoryVisible(true);
    transcript.setCurrentProviderTranscript("live words");
    transcript.setCompletionAction(DevelopmentBubbleCompletionAction::historyOnly);
    controller->feedback().setRecordingTransition(Transition::finalizingOriginal);
    controller->feedback().setModeOwnedRecordingExit(true);
    // Generations and sequences are compared with their value just before the reset, because the
    // setup may already have moved them.
    const int64_t boundaryGeneration = controller->feedback().productSession().boundary.generation;
    controller->bubble()->retainsFeedbackModeAcrossRecordingBoundary = true;
    const uint64_t hintSequence = controller->cursorMessage().stationarySequence();
    const auto& capsulePanel = controller->cursorMessageCapsule()->panel();
    ASSERT_TRUE(capsulePanel);
    // The panel is ordered front directly, without asking for a message. The capsule is therefore
    // visible with no stationary message pending, which is why no stationary_cancelled line is
    // expected below.
    if (capsuleShown) capsulePanel->orderFront();
    // A task called off by the reset must already see its activation as
    // stale when it wakes.
    TaskHandle focusTask;
    controller->gestures().setActivationFocusTask(focusTask);
    const uint64_t activation = controller->gestures().activationGeneration();
    // Stays empty if the task is never cancelled, and an empty optional equals no number, so the
    // one check below covers both the cancel and its order.
    std::optional<uint64_t> activationSeenAtCancel;
    focusTask.token().onCancel([&] { activationSeenAtCancel = controller->gestures().activationGeneration(); });

    controller->interactionReset().clearInteractionState();

    EXPECT_FALSE(transcript.historyVisible());
    EXPECT_FALSE(transcript.history().selectedIndex);
    EXPECT_EQ(transcript.history().entries.size(), 1u) << "the history itself is never emptied";
    EXPECT_TRUE(transcript.currentProviderTranscript().empty());
    EXPECT_EQ(transcript.completionAction(), DevelopmentBubbleCompletionAction::done);
    EXPECT_EQ(transcript.transcriptTraceID(), "none");
    EXPECT_EQ(controller->feedback().recordingTransition(), Transition::none);
    // Exactly one step: a reset that skipped the boundary or advanced it twice would fail here.
    EXPECT_EQ(controller->feedback().productSession().boundary.generation, boundaryGeneration + 1);
    EXPECT_FALSE(controller->bubble()->retainsFeedbackModeAcrossRecordingBoundary);
    EXPECT_EQ(controller->cursorMessage().stationarySequence(), hintSequence + 1);
    EXPECT_FALSE(controller->destinationGate().focusTask());
    EXPECT_FALSE(controller->destinationReturn().destinationReturnPresentationIsActive());
    // With a generation of 5 before the reset, the cancel callback must read 6. Reading 5 would
    // mean the task was cancelled first and could still take its activation for the current one.
    EXPECT_EQ(activationSeenAtCancel, activation + 1);
    EXPECT_FALSE(controller->gestures().activationFocusTask());
    EXPECT_FALSE(capsulePanel->isVisible());
    // The count covers both rounds so far: 0 after the hidden round, then 1 in total after the
    // shown one.
    EXPECT_EQ(diagnostics.messages("[CursorMessageCapsule] state=hidden").size(), capsuleShown ? 1u : 0u);
    EXPECT_TRUE(diagnostics.messages("[CursorMessageCapsule] state=stationary_cancelled").empty())
        << "nothing was pending";
  }
}

TEST_F(AppControllerEndingTest, AFinalTextWithoutADestinationIsKeptAndAnnounced) {
  // Declared before the coordinator, so it is destroyed after the coordinator that uses the
  // dictation it made.
  test::SpeakingDictation speaking(desktop, "nowhere to go");
  auto controller = make(speaking.make(platform::Runtime::scheduler()));
  ASSERT_NO_FATAL_FAILURE(dictateWithoutADestination(*controller, speaking));

  EXPECT_EQ(controller->transcript().recoverableTranscript(), "nowhere to go");
  // Fatal, because front() on an empty history is undefined.
  ASSERT_FALSE(controller->transcript().history().entries.empty());
  EXPECT_EQ(controller->transcript().history().entries.front().transcript, "nowhere to go");
  EXPECT_EQ(controller->userNoticeController()->latestMessage(), "The last dictation action could not be completed.");
  // With no field to receive the text, no paste may be left under way.
  EXPECT_FALSE(controller->insertion().pasteInsertionTask());
}

TEST_F(AppControllerEndingTest, TheMenuCopiesTheTextTheEndingKeptAndThenHasNothingToCopy) {
  test::SpeakingDictation speaking(desktop, "nowhere to go");
  auto controller = make(speaking.make(platform::Runtime::scheduler()));
  ASSERT_NO_FATAL_FAILURE(dictateWithoutADestination(*controller, speaking));
  // Without a kept text at this point, the missing menu entry at the end would prove nothing.
  ASSERT_TRUE(controller->lastDictation().recoverableTranscript());
  controller->statusMenu().configure();
  auto& item = *controller->statusMenu().item()->statusItem();
  const std::string copyTitle = StandaloneMenuBarItem::kCopyRecoveredTitle;

  ASSERT_TRUE(desktop.statusBar().openMenu(item));
  EXPECT_TRUE(desktop.statusBar().chooseItem(item, copyTitle));
  EXPECT_EQ(desktop.pasteboard().string(), "nowhere to go");
  // Copying uses the kept text up, so it is offered once.
  EXPECT_FALSE(controller->lastDictation().recoverableTranscript());
  // Replaces the copied words. Otherwise a second copy would leave the same string on the
  // pasteboard and go unnoticed.
  desktop.pasteboard().setString("copied by the user");
  desktop.statusBar().closeMenu(item);
  // The entry is looked for in a menu opened after the text was used up, not in the one that was
  // already open.
  ASSERT_TRUE(desktop.statusBar().openMenu(item));
  EXPECT_FALSE(desktop.statusBar().chooseItem(item, copyTitle)) << "nothing left to offer";
  EXPECT_EQ(desktop.pasteboard().string(), "copied by the user");
}

TEST_F(AppControllerEndingTest, TerminalCallbacksAfterTheCoordinatorIsGoneDoNothing) {
  // A start the refused microphone ends in a failure: the coordinator beeps
  // for it while it lives; once it is gone, the dictation it leaves behind
  // ends the same way and nobody hears it.
  desktop.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::denied);
  // The living coordinator goes first as the control: it shows that this failure yields one beep
  // and one log line, which gives the zeros of the second round their meaning.
  for (const bool coordinatorGone : {false, true}) {
    SCOPED_TRACE(coordinatorGone ? "coordinator gone" : "coordinator alive");
    const std::size_t beepsBefore = diagnostics.messages("[Beep]").size();
    const std::size_t endingsBefore = diagnostics.messages("[App] dictation ended without insertion").size();
    auto controller = make();
    // Fetched before the reset, since afterwards the coordinator can no longer be asked for it.
    auto dictation = controller->dictation();
    if (coordinatorGone) controller.reset();

    dictation->start(DictationAttempt::startedWithoutGesture());
    // The result of the wait is not used; the state check that follows reports a timeout.
    platform::MainLoop::shared().runUntil([&] { return dictation->state() == DictationController::State::idle; },
                                          std::chrono::seconds(5));

    EXPECT_EQ(dictation->state(), DictationController::State::idle);
    EXPECT_EQ(diagnostics.messages("[Beep]").size() - beepsBefore, coordinatorGone ? 0u : 1u);
    EXPECT_EQ(diagnostics.messages("[App] dictation ended without insertion").size() - endingsBefore,
              coordinatorGone ? 0u : 1u);
    // Needs no baseline, as neither round may store anything: no words were spoken.
    EXPECT_TRUE(diagnostics.messages("[TranscriptHistory] action=stored").empty());
  }
}

}  // namespace
}  // namespace rz
