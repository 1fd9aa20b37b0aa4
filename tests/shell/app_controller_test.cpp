// The coordinator in process: runtime-mode detection, construction (the three
// dictation controllers and their settings, initial state), the paste task
// observer, the termination order, and the bubbles' feedback reaching the
// helper's feedback store and crash-reporting service.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "accessibility/HybridDetector.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/SystemOutputDucker.h"
#include "foundation/TaskTestRuntime.h"
#include "foundation/captured_diagnostics.h"
#include "gestures/MouseHoldActivation.h"
#include "platform/output_volume.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "services/AppUpdateAdmission.h"
#include "bridge/WebInterface.h"
#include "coordination/DestinationControl.h"
#include "coordination/DestinationControlGate.h"
#include "coordination/FeedbackReporting.h"
#include "coordination/GestureActivation.h"
#include "coordination/GestureObjects.h"
#include "coordination/TargetPreparation.h"
#include "foundation/CpuWatchdog.h"
#include "shell/CursorEngineOwner.h"
#include "shell/MicrophoneCatalogue.h"
#include "shell/Onboarding.h"
#include "shell/OutputVolumeRecovery.h"
#include "shell/Permissions.h"
#include "reporting/DictationFeedbackStore.h"
#include "shell/AppController.h"
#include "shell/assembled_editor.h"
#include "shell/ParentAppLink.h"
#include "shell/StatusMenu.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "platform/clock.h"
#include "shell/ProcessEntry.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/CursorMessageCapsuleController.h"
#include "ui/controls/NetworkPathObserver.h"
#include "ui/controls/NetworkQualityMessageController.h"
#include "platform/bundle.h"
#include "support/build_paths.h"
#include "support/quiet_dictation.h"
#include "support/temp_home.h"
#include "support/test_world.h"

namespace rz {
namespace {

using Provider = DevelopmentTranscriptionProvider;
using Mode = AlternateSpeechStreamingConfiguration::Mode;

// Each row changes one input of the detection. The flag has to match exactly, so a value after it
// does not count; the bundle's folder name matches with or without a trailing separator; and the
// identifier's suffix is compared with regard to case. With none of these the mode is the legacy
// one.
TEST(AppRuntimeMode, DetectionRulesInOrder) {
  // The arguments include the executable's own name as the first entry. An empty identifier stands
  // for a bundle that has none.
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string bundle;
    std::optional<std::string> identifier;
    AppRuntimeMode expected;
  } cases[] = {
      {"flag", {"exe", "--electron-helper"}, "/A/Other.app", "com.example.Other", AppRuntimeMode::electronHelper},
      {"flag with value", {"exe", "--electron-helper=1"}, "/A/Other.app", "com.example.Other",
       AppRuntimeMode::standaloneLegacy},
      {"bundle name", {"exe"}, "/A/Rirerezudu Dictation Helper.app", std::nullopt, AppRuntimeMode::electronHelper},
      {"bundle name with separator", {"exe"}, "/A/Rirerezudu Dictation Helper.app/", std::nullopt,
       AppRuntimeMode::electronHelper},
      {"identifier suffix", {"exe"}, "/A/X.app", "com.example.DictationHelper", AppRuntimeMode::electronHelper},
      {"identifier other case", {"exe"}, "/A/X.app", "com.example.dictationhelper",
       AppRuntimeMode::standaloneLegacy},
      {"no identifier", {"exe"}, "/A/X.app", std::nullopt, AppRuntimeMode::standaloneLegacy},
      {"flag as the executable's only text", {"--electron-helper-x"}, "/A/X.app", std::nullopt,
       AppRuntimeMode::standaloneLegacy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AppRuntimeModeDetection::detect(c.arguments, c.bundle, c.identifier), c.expected);
  }
}

// The folder is named by putting the channel after a fixed prefix. An empty channel is not an
// error and leaves the prefix alone.
TEST(ProcessEntry, RetiredJournalFolderStaysInsideTheDataRoot) {
  const std::filesystem::path root = "/data";
  EXPECT_EQ(ProcessEntry::retiredJournalFolder(root, "production"), root / "Recovery-production");
  EXPECT_EQ(ProcessEntry::retiredJournalFolder(root, ""), root / "Recovery-");
  // A channel is a name: it never adds a path component.
  for (const char* hostile : {"../../etc", "a/b", "..", "."}) {
    // Joined as it is, "a/b" would give /data/Recovery-a/b, whose parent is /data/Recovery-a and
    // not the root.
    SCOPED_TRACE(hostile);
    auto folder = ProcessEntry::retiredJournalFolder(root, hostile);
    // Giving no folder at all is also an accepted answer. If there is one, it must lie directly
    // under the root.
    if (folder) {
      EXPECT_EQ(folder->parent_path(), root);
    }
  }
}

// Walks the cache through its states: empty, a token not yet resolved, a resolved token, and
// resolved without a token. Only the third yields a configuration, so both conditions are needed.
TEST(ProcessEntry, BackupConfigurationNeedsAResolvedCacheWithAToken) {
  BetaAccountSessionStore::CredentialCache cache;
  EXPECT_FALSE(ProcessEntry::backupConfiguration(cache));
  cache.value = "kv_session_0123456789abcdefghijklmnop";
  EXPECT_FALSE(ProcessEntry::backupConfiguration(cache)) << "unresolved caches are not read";
  cache.wasResolved = true;
  auto configuration = ProcessEntry::backupConfiguration(cache);
  // The next line reads through the optional, so an empty one has to stop the test here.
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->sessionToken, *cache.value);
  // The cache stays marked as resolved, which shows that the mark alone is not enough.
  cache.value.reset();
  EXPECT_FALSE(ProcessEntry::backupConfiguration(cache));
}

// Gives each test its own desktop and log. The main loop, the update admission and the stored
// defaults belong to the process, so a test that changes those puts them back itself.
class AppControllerTest : public testing::Test {
 protected:
  // Returns the arguments by value, so a test can alter its copy before building. They hold plain
  // pointers to the fixture's desktop and to the process's scheduler and main loop, which must
  // outlive the coordinator made from them.
  AppController::Arguments helperArguments() {
    AppController::Arguments arguments;
    arguments.scheduler = &platform::Runtime::scheduler();
    arguments.mainThread = &platform::MainLoop::shared();
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.serverOwnedDictation = true;
    arguments.desktop = &desktop;
    return arguments;
  }

  // Comes before the desktop so that the log is already captured when anything else is built; one
  // test compares the complete log.
  test::CapturedDiagnostics diagnostics;
  platform::SimulatedDesktop desktop;
};

// Both pointers are required, and a missing one is refused with an exception at construction
// instead of failing at the first timer or posted task.
TEST_F(AppControllerTest, RefusesToBuildWithoutItsTimeAndMainThread) {
  // Only has to be a scheduler that is not null; no time passes on it.
  platform::VirtualScheduler time;
  struct Case {
    std::string name;
    platform::Scheduler* scheduler;
    platform::TaskRunner* mainThread;
  } cases[] = {
      {"no scheduler", nullptr, &platform::MainLoop::shared()},
      {"no main thread", &time, nullptr},
      {"neither", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto arguments = helperArguments();
    // Overwrites the valid pointers from helperArguments, so everything but these two stays as in
    // a normal build.
    arguments.scheduler = c.scheduler;
    arguments.mainThread = c.mainThread;
    EXPECT_THROW(AppController::make(arguments), std::invalid_argument);
  }
}

// The coordinator's timers wait on the time it was given, not on the
// process's: a bubble it built arms its completion time-out there.
TEST_F(AppControllerTest, WhatItBuildsKeepsToTheTimeItWasGiven) {
  // The process's time for the test's life.
  test::TestWorld processTime;
  // A second virtual clock beside the process's. Neither moves unless the test advances it, so a
  // timer can be traced to the clock that holds it.
  platform::VirtualScheduler given;
  auto arguments = helperArguments();
  arguments.scheduler = &given;
  auto controller = AppController::make(arguments);
  // Work posted by the construction may set timers of its own. Running it now keeps those out of
  // the counts below.
  processTime.drain();

  const auto& bubble = controller->bubble();
  // Puts the bubble on screen and into recording before the progress begins, so that the only step
  // between the two counts is beginCompletionProgress.
  bubble->panel()->orderFront();
  bubble->setActivityState(BubbleActivityState::recording);
  const auto processTimers = processTime.scheduler().pendingTimers();
  const auto givenTimers = given.pendingTimers();
  bubble->completionProgress().beginCompletionProgress(DevelopmentBubbleCompletionAction::done);
  // The given clock must have gained a timer and the process's clock must be unchanged. The first
  // check alone would miss a timer set on both.
  EXPECT_GT(given.pendingTimers(), givenTimers);
  EXPECT_EQ(processTime.scheduler().pendingTimers(), processTimers);

  // Only the given time ends the wait.
  processTime.scheduler().advance(std::chrono::seconds(11), [&] { processTime.drain(); });
  EXPECT_TRUE(diagnostics.messages("[CompletionProgress] action=timed_out").empty());
  // The bubble's default completion time-out is ten seconds, so eleven go past it. The work the
  // timer sets off still runs on the process's main thread, which is why that world is drained
  // here too.
  given.advance(std::chrono::seconds(11), [&] { processTime.drain(); });
  EXPECT_EQ(diagnostics.messages("[CompletionProgress] action=timed_out").size(), 1u);
}

// The target detector samples on the main thread: its ticks wait on the
// main thread's own timers when the process gives them, not on the timers
// every other thread shares.
TEST_F(AppControllerTest, TheTargetDetectorTicksOnTheMainThreadsOwnTimers) {
  // Three clocks are in play: the process's, the one given to the coordinator, and the main
  // thread's own timers. Only the last is counted and advanced.
  test::TestWorld processTime;
  platform::VirtualScheduler given;
  platform::VirtualScheduler mainThreadTimers;
  auto arguments = helperArguments();
  arguments.scheduler = &given;
  arguments.mainLoopTimers = &mainThreadTimers;
  auto controller = AppController::make(arguments);
  processTime.drain();
  // Taken after construction and before the runtime starts; the detector does not exist yet, so
  // this is the level to which stopping must return.
  const auto before = mainThreadTimers.pendingTimers();

  controller->startCursorRuntime("launch");
  processTime.drain();
  // The detector is made by starting the runtime, not by the constructor.
  ASSERT_NE(controller->targetPreparation().detector(), nullptr);
  const auto sampling = mainThreadTimers.pendingTimers();
  EXPECT_GT(sampling, before) << "the sampling tick";
  // Each pass advances exactly one sampling interval, enough for the pending tick to fire, and
  // drains the main thread so that the tick's work can schedule the next.
  for (int tick = 0; tick < 3; ++tick) {
    mainThreadTimers.advance(HybridDetector::kSampleInterval, [&] { processTime.drain(); });
  }
  // The difference is the number of timers the start added. If there were 0 before and 1 after, at
  // least 1 must still be pending after three ticks; a tick that did not schedule its successor
  // would leave 0.
  EXPECT_GE(mainThreadTimers.pendingTimers(), sampling - before) << "each tick schedules the next";

  // Exact equality is wanted here: a tick left behind would fire into a detector that had been
  // stopped.
  controller->targetPreparation().stop();
  EXPECT_EQ(mainThreadTimers.pendingTimers(), before) << "a stopped detector leaves no tick";
}

// Checks each role twice, on the controllers the coordinator built and on the settings
// dictationSettings returns for the role. The settings show values that are not read from the
// controllers here, such as the streaming mode and the tracker.
TEST_F(AppControllerTest, DictationControllersGetTheirRolesSettings) {
  // What one role must be given. The rows below fill the fields by position, so a new or moved
  // field shifts the meaning of each row.
  struct Expect {
    Provider provider;
    Mode mode;
    // Empty for the manual mode, which has no automatic end of turn.
    std::optional<int64_t> turnEnd;
    bool tracker;
    bool serverOwned;
    bool durable;
    bool supplemental;
    bool interrupted;
  };
  // Only server ownership differs between the cases. It changes the provider of the product and
  // the onboarding, but never that of the spoken feedback.
  struct Case {
    std::string name;
    bool serverOwned;
    Expect product, feedback, onboarding;
  } cases[] = {
      {"server owned",
       true,
       {Provider::speechStreamTranscribe, Mode::automaticTurns, 640, true, true, true, true, true},
       {Provider::appleSpeechAnalyzer, Mode::manual, std::nullopt, false, false, false, false, false},
       {Provider::speechStreamTranscribe, Mode::automaticTurns, 640, false, true, false, false, false}},
      {"not server owned, no reviewer",
       false,
       {Provider::alternateSpeech, Mode::automaticTurns, 640, true, false, true, true, true},
       {Provider::appleSpeechAnalyzer, Mode::manual, std::nullopt, false, false, false, false, false},
       {Provider::alternateSpeech, Mode::automaticTurns, 640, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto arguments = helperArguments();
    arguments.serverOwnedDictation = c.serverOwned;
    // Recovery is switched on and both of its functions are supplied for every role. A false in
    // the feedback or onboarding row therefore shows that the role was denied the setting, not
    // that the setting was missing.
    arguments.durableRecoveryEnabled = true;
    // Returns a null pointer, because only the presence of the factory is tested and its result is
    // not used by these checks.
    arguments.supplementalRecoveryFactory = [](const SupplementalRecoveryContext&) {
      return std::shared_ptr<SupplementalDictationRecovering>();
    };
    arguments.interruptedBatchTranscribe = [](std::vector<uint8_t>, DictationControllerConfiguration::TextCompletion) {};
    auto controller = AppController::make(arguments);
    // Plain pointers, valid as long as the coordinator that owns the controllers is alive in this
    // pass of the loop.
    const std::pair<const DictationController*, Expect> rows[] = {
        {controller->dictation().get(), c.product},
        {controller->feedbackDictation().get(), c.feedback},
        {controller->onboardingDictation().get(), c.onboarding}};
    for (const auto& [dictation, expect] : rows) {
      // The configured provider and the active one are separate values; before a dictation has run
      // they must agree.
      EXPECT_EQ(dictation->configuredTranscriptionProvider(), expect.provider);
      EXPECT_EQ(dictation->activeTranscriptionProvider(), expect.provider);
      EXPECT_EQ(dictation->recovery().durableRecoveryEnabled(), expect.durable);
      EXPECT_EQ(static_cast<bool>(dictation->recovery().interruptedBatchTranscribe()), expect.interrupted);
      EXPECT_EQ(dictation->state(), DictationController::State::idle);
    }
    // What each role's controller is built with.
    using Role = AppController::DictationRole;
    // The same start configuration serves every role, so differences between the settings come
    // from the role and the arguments.
    const auto start = DevelopmentStreamingBubbleLabConfiguration::startConfiguration();
    const std::pair<Role, Expect> roles[] = {
        {Role::product, c.product}, {Role::spokenFeedback, c.feedback}, {Role::onboardingVoiceTest, c.onboarding}};
    for (const auto& [role, expect] : roles) {
      // Needs no coordinator: the settings follow from the role, the arguments and the start
      // configuration alone.
      const auto settings = AppController::dictationSettings(role, arguments, start);
      EXPECT_EQ(settings.transcriptionProvider, expect.provider);
      EXPECT_EQ(settings.streamingConfiguration.mode, expect.mode);
      EXPECT_EQ(settings.streamingConfiguration.automaticTurnEndTimeoutMilliseconds, expect.turnEnd);
      EXPECT_EQ(settings.networkQualityTracker != nullptr, expect.tracker);
      EXPECT_EQ(settings.serverOwnedDictation, expect.serverOwned);
      EXPECT_EQ(settings.durableRecoveryEnabled, expect.durable);
      EXPECT_EQ(static_cast<bool>(settings.supplementalRecoveryFactory), expect.supplemental);
      // From here to the credential provider the expected values are the same for all three roles,
      // so they are not part of the table.
      EXPECT_EQ(settings.speechStreamMode, SpeechStreamMode::endpointing);
      EXPECT_EQ(settings.preparationReleaseGraceMilliseconds, 2500);
      EXPECT_NE(settings.batchTranscriber, nullptr);
      EXPECT_NE(settings.credentialProvider, nullptr);
      // The others are given observers that never report; the product's
      // watches the system's path (below).
      if (role != Role::product) {
        // The cast gives null for an observer of another type as well as for a missing one, so
        // both fail the check.
        EXPECT_NE(dynamic_cast<PassiveNetworkPathObserver*>(settings.networkPathObserver.get()), nullptr);
      }
    }
    // The product controller watches the system's path: its session starts
    // on the path the desktop reports (an observer that never reports would
    // leave it unknown).
    // The monitor's first report reaches the main loop from the observer's
    // queue on a pool thread: one idle main loop does not mean it has come.
    const auto reportBound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits in real time, since the report comes from another thread. The loop pumps at least once
    // and stops at the first known path. If ten seconds pass without one, the test goes on and the
    // check of pathStatus below fails instead of hanging.
    do {
      platform::MainLoop::shared().runUntilIdle();
      if (!(controller->systemNetworkPathObserver().currentSnapshot() == NetworkPathSnapshot::unknown())) break;
      // Gives the pool thread time to post its report between two looks at the main loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < reportBound);
    // Each case builds a new controller whose first session is again number 1. The log still holds
    // the line of the case before, so the new line is found by counting, not by its text.
    const std::size_t started = diagnostics.messages("[NetworkQuality] session=1 phase=session_started").size();
    controller->dictation()->start(DictationAttempt::startedWithoutGesture());
    platform::MainLoop::shared().runUntilIdle();
    const auto sessions = diagnostics.messages("[NetworkQuality] session=1 phase=session_started");
    // Must hold before back() is read, and it also shows that the last line belongs to this case.
    ASSERT_EQ(sessions.size(), started + 1);
    EXPECT_TRUE(sessions.back().starts_with(
        "[NetworkQuality] session=1 phase=session_started pathStatus=satisfied "))
        << sessions.back();
    // Ends the session here, so it does not run on into the checks and the case that follow.
    controller->dictation()->discard("test");
    // Each controller has its own audio engine.
    EXPECT_NE(controller->dictation()->microphoneRoute().engine(),
              controller->feedbackDictation()->microphoneRoute().engine());
    EXPECT_NE(controller->dictation()->microphoneRoute().engine(),
              controller->onboardingDictation()->microphoneRoute().engine());
    // Read from freshly made settings for the product, the only role that is given a tracker.
    const auto tracker = AppController::dictationSettings(Role::product, arguments, start).networkQualityTracker;
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(tracker->slowWarningMilliseconds(), 2000);
    EXPECT_EQ(tracker->streamingStallWarningMilliseconds(), 2000);
    EXPECT_EQ(tracker->voicedGapToleranceMilliseconds(), 450);
  }
}

// Without server ownership and without a reviewer the product and the onboarding use the alternate
// provider, as the table above shows. A reviewer alone moves both to the speech stream, while the
// spoken feedback keeps its own provider.
TEST_F(AppControllerTest, ReviewerChoosesTheSpeechStreamWithoutServerOwnership) {
  // Any non-null reviewer object; its behaviour is not used at construction.
  auto arguments = helperArguments();
  // Server ownership would choose the speech stream by itself and hide the effect of the reviewer.
  arguments.serverOwnedDictation = false;
  arguments.dictationReviewer = std::shared_ptr<TranscriptReviewing>(
      reinterpret_cast<TranscriptReviewing*>(new char[1]), [](TranscriptReviewing* p) {
        delete[] reinterpret_cast<char*>(p);
      });
  auto controller = AppController::make(arguments);
  EXPECT_EQ(controller->dictation()->configuredTranscriptionProvider(), Provider::speechStreamTranscribe);
  EXPECT_EQ(controller->onboardingDictation()->configuredTranscriptionProvider(), Provider::speechStreamTranscribe);
  EXPECT_EQ(controller->feedbackDictation()->configuredTranscriptionProvider(), Provider::appleSpeechAnalyzer);
  // Every role is given the coordinator's reviewer.
  using Role = AppController::DictationRole;
  // Compares the shared pointers, so each role must hold the very same reviewer and not just some
  // reviewer.
  for (auto role : {Role::product, Role::spokenFeedback, Role::onboardingVoiceTest}) {
    EXPECT_EQ(AppController::dictationSettings(role, arguments,
                                               DevelopmentStreamingBubbleLabConfiguration::startConfiguration())
                  .dictationReviewer,
              arguments.dictationReviewer);
  }
}

// Zero is the one value given here that is kept. The others, 150 and the negative -5 included,
// become 300, so a caller can switch the trailing capture off but not tune its length.
TEST_F(AppControllerTest, TrailingCaptureIsZeroOrThreeHundred) {
  for (auto [given, expected] : {std::pair{150, 300}, {0, 0}, {300, 300}, {-5, 300}}) {
    SCOPED_TRACE(given);
    auto arguments = helperArguments();
    auto start = DevelopmentStreamingBubbleLabConfiguration::startConfiguration();
    // The value goes both into the arguments and into the configuration passed alongside them, so
    // the result cannot depend on which of the two is read.
    start.trailingCaptureMilliseconds = given;
    arguments.startConfiguration = start;
    using Role = AppController::DictationRole;
    for (auto role : {Role::product, Role::spokenFeedback, Role::onboardingVoiceTest})
      EXPECT_EQ(AppController::dictationSettings(role, arguments, start).trailingCaptureMilliseconds, expected);
  }
}

// A supplied controller replaces only the product's. The other two roles still get controllers of
// their own, and the feedback one must not be the supplied one, or both would share a state.
TEST_F(AppControllerTest, SuppliedDictationControllerIsUsedAsTheProductController) {
  auto supplied = DictationController::make(platform::Runtime::scheduler(), platform::MainLoop::shared(), {});
  auto arguments = helperArguments();
  arguments.dictationController = supplied;
  auto controller = AppController::make(arguments);
  EXPECT_EQ(controller->dictation(), supplied);
  EXPECT_NE(controller->feedbackDictation(), nullptr);
  EXPECT_NE(controller->onboardingDictation(), nullptr);
  EXPECT_NE(controller->feedbackDictation(), supplied);
}

// Pins down what a coordinator is before anything is started: no detector, status item, bridge,
// watchdog or lock, and each flow in its resting state. A constructor that begins work early shows
// up here, in a field or in the log.
TEST_F(AppControllerTest, ConstructionStartsNothingAndSetsTheInitialState) {
  auto controller = AppController::make(helperArguments());
  // Reads through a const reference, so the checks use only accessors that are open to a const
  // coordinator.
  const auto& c = *controller;
  EXPECT_EQ(c.runtimeMode(), AppRuntimeMode::electronHelper);
  EXPECT_FALSE(c.outputVolume().recoveryReady());
  EXPECT_EQ(c.statusMenu().item(), nullptr);
  EXPECT_EQ(c.targetPreparation().detector(), nullptr);
  EXPECT_EQ(c.parentLink().bridge(), nullptr);
  EXPECT_FALSE(c.mainActorWatchdog().isRunning());
  EXPECT_FALSE(c.cpuWatchdog().isRunning());
  EXPECT_FALSE(c.outputVolume().ducker()->activeSnapshot());
  EXPECT_FALSE(c.userNoticeController()->latestMessage());
  EXPECT_FALSE(c.cursorEngine().ownsLock());
  // The lock's path is known from the start, but a descriptor of -1 means that no file has been
  // opened for it.
  EXPECT_EQ(c.cursorEngine().lock().descriptor(), -1);
  EXPECT_EQ(c.cursorEngine().lock().path(),
            platform::paths::userTemporaryDirectory() / "com.rirerezudu.reziv-transcribe-engine.lock");
  EXPECT_FALSE(std::filesystem::exists(c.cursorEngine().lock().path())) << "nothing is opened";
  EXPECT_EQ(c.idleActivationPolicy(), platform::ActivationPolicy::accessory);
  EXPECT_EQ(c.permissions().accessibilityReadiness(), AccessibilitySupport::PermissionReadiness::notTrusted);
  EXPECT_EQ(c.permissions().accessibilityRecoveryState().consecutiveWaitingProbes, 0);
  EXPECT_EQ(c.gestures().interactionPhase(), GestureInteractionPhase::hidden);
  EXPECT_EQ(c.destinationControl().pendingSubmissionPresentation(), DestinationSendPresentation::hidden);
  EXPECT_EQ(c.transcript().transcriptTraceID(), "none");
  EXPECT_EQ(c.transcript().completionAction(), DevelopmentBubbleCompletionAction::done);
  EXPECT_EQ(c.targets().verifiedTranscriptDestination(), TranscriptDestination::prose);
  EXPECT_EQ(c.feedback().recordingTransition(), FeedbackFlow::RecordingTransition::none);
  EXPECT_EQ(c.feedback().originalSession().phase, FeedbackDictationSession::Phase::ordinary);
  EXPECT_TRUE(c.transcript().history().entries.empty());
  EXPECT_FALSE(c.transcript().history().selectedIndex);
  // The earliest possible time marks a catalogue that has never been updated.
  EXPECT_EQ(c.microphones().updated(), platform::WallTime::min());
  EXPECT_FALSE(c.insertion().pasteInsertionTask());
  EXPECT_FALSE(c.onboarding().cursorRuntimeDeferred());
  EXPECT_FALSE(c.targetPreparation().cursorPresentationSuppressedForOnboarding());
  // These accessors report what has been made so far, and at this point they must all return null.
  EXPECT_EQ(c.gestureObjects().createdMouseHold(), nullptr);
  EXPECT_EQ(c.gestureObjects().createdMouseSpeechAnticipation(), nullptr);
  EXPECT_EQ(c.gestureObjects().createdMicrophonePrewarm(), nullptr);
  // The capsule and transcript bubble are built from the start configuration.
  EXPECT_EQ(c.cursorMessageCapsule()->glassStrengthPercent(), 20);
  ASSERT_NE(c.developmentTranscriptBubble(), nullptr);
  // Both callbacks are set by construction itself; configureCallbacks has not been called in this
  // test.
  EXPECT_TRUE(c.developmentTranscriptBubble()->onVisibleTranscriptChange);
  EXPECT_TRUE(c.developmentTranscriptBubble()->onVisibleConversationGeometryChange);
  EXPECT_EQ(c.transcript().bubbleConfiguration().transcriptPresentationStyle,
            DevelopmentTranscriptPresentationStyle::fixedLargeOpening);
  EXPECT_EQ(c.bubble()->completionTimeout(), std::chrono::seconds(10));
  // The panel may be missing altogether or exist unseen, and either counts as not shown.
  EXPECT_FALSE(c.bubble()->panel() && c.bubble()->panel()->isVisible());
  // Construction logs only the start configuration's line, the speech
  // bubble's first glass tone (this bubble has no outline, so its glass
  // holds its content and the tone of that content is observed), the
  // control bubble's first capsule tone and its first capsule: the hidden
  // 52-point microphone; and the cursor message capsule's first glass tone.
  EXPECT_EQ(diagnostics.messages(),
            (std::vector<std::string>{
                "[DevelopmentTranscriptPresentation] phase=loaded result=fixedLargeOpening reason=disabled",
                "[AdaptiveGlass] surface=transcript_family source=liquid_glass_content_appearance backdropTone=light "
                "foreground=black tint=black strength=20",
                "[AdaptiveGlass] surface=action_capsule source=liquid_glass_content_appearance backdropTone=light "
                "foreground=black tint=black strength=20",
                "[ActionCapsule] material=shared width=52 height=52 actions=1",
                "[AdaptiveGlass] surface=cursor_message source=liquid_glass_content_appearance backdropTone=light "
                "foreground=black tint=black strength=20"}));
}

// Both coordinators are alive at once. The identifiers must have the same length and yet differ,
// so the value cannot be one kept for the whole process.
TEST_F(AppControllerTest, FeedbackReportIdentifierIsNewForEachCoordinator) {
  auto a = AppController::make(helperArguments());
  auto b = AppController::make(helperArguments());
  EXPECT_EQ(a->feedbackReporting().reportID().size(), 36u);
  EXPECT_NE(a->feedbackReporting().reportID(), b->feedbackReporting().reportID());
}

// Counts how often the admission asks whether the app is busy. Clearing the paste task must count
// just like setting one, since the end of a paste is when the answer can change.
TEST_F(AppControllerTest, EveryPasteTaskAssignmentReevaluatesTheUpdateAdmission) {
  auto controller = AppController::make(helperArguments());
  auto& admission = AppUpdateAdmission::shared();
  admission.prepared = true;
  int evaluations = 0;
  // Installed after construction, so only questions caused by the two assignments are counted. It
  // answers busy each time.
  admission.isBusy = [&] {
    ++evaluations;
    return true;
  };
  // The main loop runs dry after each assignment, because the evaluation happens there. This keeps
  // the two assignments from being seen as one.
  controller->insertion().setPasteInsertionTask(TaskHandle());
  platform::MainLoop::shared().runUntilIdle();
  controller->insertion().setPasteInsertionTask(std::nullopt);
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(evaluations, 2);
  // The admission is shared by the process and its function refers to a local counter. Both are
  // replaced before the counter goes out of scope, or a later question would write to a dead
  // variable.
  admission.prepared = false;
  admission.isBusy = [] { return true; };
}

// Calls the start twice with different reasons. The one logged line names the first, so the second
// call was ignored rather than treated as a restart.
TEST_F(AppControllerTest, CursorRuntimeStartsOnce) {
  auto controller = AppController::make(helperArguments());
  // Deferring first lets the test see that a start also clears the deferral.
  controller->onboarding().deferCursorRuntime(true);
  controller->startCursorRuntime("launch");
  controller->startCursorRuntime("again");
  EXPECT_NE(controller->targetPreparation().detector(), nullptr);
  EXPECT_FALSE(controller->onboarding().cursorRuntimeDeferred());
  EXPECT_EQ(diagnostics.messages("[CursorRuntime]"),
            (std::vector<std::string>{"[CursorRuntime] state=started reason=launch"}));
  EXPECT_EQ(diagnostics.messages("[App] detector started").size(), 1u);
}

// During a first run the practice page releases the cursor presentation the
// onboarding held back, and its line says whether the onboarding had to
// prepare the cursor runtime: it did when Accessibility turned operational
// on a refresh of the onboarding page while the launch had deferred the
// runtime; a runtime the launch started was not prepared for it.
TEST_F(AppControllerTest, ThePracticePageSaysWhetherTheOnboardingPreparedTheCursorRuntime) {
  // deferredAtLaunch selects the road to the practice page, and activated is the complete line
  // expected at its end.
  struct Case {
    const char* name;
    bool deferredAtLaunch;
    const char* activated;
  } cases[] = {
      {"deferred, then Accessibility operational", true,
       "[CursorRuntime] presentation=activated reason=onboarding_practice prepared=true"},
      {"started at launch", false, "[CursorRuntime] presentation=activated reason=onboarding_practice prepared=false"},
  };
  // The stored onboarding version outlives the test. It is remembered and removed, so the
  // coordinators below see a first run, and written back at the end.
  auto& defaults = TaskTestRuntime::defaults();
  const auto storedVersion = defaults.object(TaskTestRuntime::kOnboardingVersionKey);
  defaults.remove(TaskTestRuntime::kOnboardingVersionKey);
  // The probe made by the page's refresh has to find Accessibility granted, because that is what
  // starts the deferred runtime.
  desktop.accessibility().setTrusted(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This case's lines: those after the ones the earlier cases wrote.
    const auto written = diagnostics.messages().size();
    // Reads the log from the position where this case began. Without that, the second case would
    // also find the activation line of the first and the comparison with a single line would fail.
    const auto lines = [&](const std::string& prefix) {
      const auto all = diagnostics.messages();
      std::vector<std::string> found;
      for (auto i = written; i < all.size(); ++i)
        if (all[i].starts_with(prefix)) found.push_back(all[i]);
      return found;
    };
    auto controller = AppController::make(helperArguments());
    // The functions the onboarding page calls, so the test drives the coordinator by the same
    // entry the page uses.
    const auto page = controller->parentLink().handlers(WebInterfaceSurface::onboarding);
    if (c.deferredAtLaunch) {
      // The deferral must be in place before the refresh, since the refresh prepares only a
      // runtime that was put off.
      controller->onboarding().deferCursorRuntime(true);
      page.refresh();
      // The probe runs on the background pool; its result comes back here.
      ASSERT_TRUE(platform::MainLoop::shared().runUntil(
          [&] { return !controller->permissions().accessibilityProbeTask().has_value(); }, std::chrono::seconds(10)));
      // Shows that the refresh itself started the runtime; the activation line below reports this
      // as prepared=true.
      ASSERT_EQ(lines("[CursorRuntime] state=prepared reason=accessibility_operational").size(), 1u);
    } else {
      controller->startCursorRuntime("launch");
      // The onboarding page holds the presentation back until the practice.
      page.setOnboardingPracticeActive(false, OnboardingPracticeExercise::normal);
    }
    // Both roads must meet here, with a detector made and its presentation still held back.
    // Otherwise the activation below would have nothing to release.
    ASSERT_NE(controller->targetPreparation().detector(), nullptr);
    ASSERT_TRUE(controller->targetPreparation().cursorPresentationSuppressedForOnboarding());

    // The same call with false held the presentation back in the other branch; true begins the
    // practice and releases it.
    page.setOnboardingPracticeActive(true, OnboardingPracticeExercise::normal);
    EXPECT_EQ(lines("[CursorRuntime] presentation=activated"), std::vector<std::string>{c.activated});
    EXPECT_FALSE(controller->targetPreparation().cursorPresentationSuppressedForOnboarding());
    // Stops this case's runtime before the next case builds a coordinator on the same desktop.
    controller->applicationWillTerminate();
  }
  // Put back in the reverse of the order they were changed. The version is written only if there
  // was one, so a missing key stays missing.
  desktop.accessibility().setTrusted(false);
  if (storedVersion) defaults.set(TaskTestRuntime::kOnboardingVersionKey, *storedVersion);
}

// Brings all three dictations into the same waiting state, so that what differs after the
// termination is due to the role: the onboarding and feedback ones are discarded and the product's
// is left as it was.
TEST_F(AppControllerTest, TerminationDiscardsOnboardingButNotTheProductDictation) {
  auto controller = AppController::make(helperArguments());
  // Each dictation is started and waits for the user to answer the
  // system's microphone prompt.
  desktop.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::notDetermined);
  // A prompt that is never answered keeps each dictation in a state other than idle, without any
  // audio being captured.
  desktop.microphoneAuthorization().setRequestAnswer(platform::MicrophoneAuthorization::RequestAnswer::pending);
  for (const auto& dictation :
       {controller->dictation(), controller->onboardingDictation(), controller->feedbackDictation()}) {
    dictation->start(DictationAttempt::startedWithoutGesture());
    platform::MainLoop::shared().runUntilIdle();
    ASSERT_EQ(dictation->state(), DictationController::State::requestingPermission);
  }
  // Gives the termination a running detector to stop. The detector is still there afterwards,
  // which is why it can be asked whether it runs.
  controller->startCursorRuntime("launch");
  controller->applicationWillTerminate();

  EXPECT_EQ(controller->dictation()->state(), DictationController::State::requestingPermission);
  EXPECT_EQ(controller->onboardingDictation()->state(), DictationController::State::idle);
  EXPECT_EQ(controller->feedbackDictation()->state(), DictationController::State::idle);
  EXPECT_FALSE(controller->targetPreparation().detector()->isRunning());
  auto messages = diagnostics.messages();
  // Guards back() against an empty list.
  ASSERT_FALSE(messages.empty());
  // The line must be the very last, so whatever else the termination logs comes before it and the
  // line can mark a completed end.
  EXPECT_EQ(messages.back(), "[App] clean termination");
  EXPECT_TRUE(diagnostics.messages("[CursorEngineOwnership] result=released").empty())
      << "no lock was taken";
  // A second request finds termination done.
  controller->applicationWillTerminate();
  // Still one line after two requests, so a repeated request does not run the shutdown again.
  EXPECT_EQ(diagnostics.messages("[App] clean termination").size(), 1u);
}

// The parent's pages refresh again and again: each refresh still probes,
// but past the first probes of the minute their lines are only counted, and
// a helper that ends before the minute does says how many it held back.
TEST_F(AppControllerTest, RefreshesBeyondAMinutesShareOfProbeLinesAreCountedByTheTermination) {
  auto controller = AppController::make(helperArguments());
  const auto onboarding = controller->parentLink().handlers(WebInterfaceSurface::onboarding);
  ASSERT_TRUE(onboarding.refresh);
  // Four more than the number logged per interval, so some lines are certain to be held back.
  const int64_t refreshes = Permissions::kProbesLoggedPerInterval + 4;
  // A probe made before the refreshes would already be in this number, so only the difference is
  // compared.
  const int64_t before = controller->permissions().accessibilityProbeCount();
  for (int64_t i = 0; i < refreshes; ++i) {
    // Each refresh is followed by a wait until its probe is finished. Refreshes made while one is
    // still running could not be told apart in the count.
    onboarding.refresh();
    // The probe runs on the background pool; its result comes back here.
    ASSERT_TRUE(platform::MainLoop::shared().runUntil(
        [&] { return !controller->permissions().accessibilityProbeTask().has_value(); },
        std::chrono::seconds(10)));
  }
  // Holding back the lines must not hold back the probes themselves.
  EXPECT_EQ(controller->permissions().accessibilityProbeCount() - before, refreshes);
  // Counts only lines caused by a page's refresh. Probes made for other reasons write with the
  // same prefix but must not enter the sum below.
  const auto refreshLines = [&](const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& message : diagnostics.messages(prefix)) n += message.find("reason=renderer_refresh") != std::string::npos;
    return n;
  };
  const auto logged = refreshLines("[PermissionProbe] state=scheduled");
  // A probe has to log both of its lines or neither. A scheduled line without its completed one
  // would look like a probe that never came back.
  EXPECT_EQ(refreshLines("[PermissionProbe] state=completed"), logged);
  // Before the end nothing has been reported yet, so the line found below comes from the
  // termination.
  EXPECT_TRUE(diagnostics.messages("[PermissionProbe] reason=suppressed").empty());

  controller->applicationWillTerminate();
  const auto counted = diagnostics.messages("[PermissionProbe] reason=suppressed");
  ASSERT_EQ(counted.size(), 1u);
  // The number follows this prefix directly, and stoll reads its digits and stops at the first
  // character that is not one.
  const std::string prefix = "[PermissionProbe] reason=suppressed count=";
  ASSERT_TRUE(counted[0].starts_with(prefix)) << counted[0];
  // No refresh may be lost: logged and counted ones add up to all that were made. If the log took
  // its full share, the count held back would be 4.
  EXPECT_EQ(static_cast<int64_t>(logged) + std::stoll(counted[0].substr(prefix.size())), refreshes);
}

// Keeps the pages' handlers from before the termination and calls them after it, as a late message
// from the parent app would. None may touch the desktop, start a sign-in or log a permission
// action.
TEST_F(AppControllerTest, PermissionAndAccountActionsArrivingDuringTerminationDoNothing) {
  auto controller = AppController::make(helperArguments());
  // With the question still open, a microphone request that got through would have a prompt to
  // show.
  desktop.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::notDetermined);
  // Leaves a probe scheduled when the termination begins, so its cancellation can be checked at
  // the end.
  controller->permissions().observeOnboardingPermissionReadiness("helper_launch");
  // The parent app's pages hold their handlers from before the termination.
  const auto onboarding = controller->parentLink().handlers(WebInterfaceSurface::onboarding);
  const auto settings = controller->parentLink().handlers(WebInterfaceSurface::settings);
  controller->applicationWillTerminate();
  // Taken after the termination, so the entries it makes itself are not mistaken for those of a
  // late action.
  const auto before = desktop.journal().entries().size();

  // Goes through the actions of both pages by pointer, so the handlers themselves are called and
  // not copies.
  for (const auto* handlers : {&onboarding, &settings}) {
    for (const auto* action : {&handlers->refresh, &handlers->requestAccessibility,
                               &handlers->openAccessibilitySettings, &handlers->requestMicrophone,
                               &handlers->revealPermissionApp, &handlers->openSoundInputSettings,
                               &handlers->signInWithGoogle, &handlers->signOut}) {
      // A page may leave an action unset, and calling an empty function would throw.
      if (*action) (*action)();
    }
  }
  // Since the loop skips unset actions, these two checks make sure that it really called something
  // on each page.
  ASSERT_TRUE(onboarding.openSoundInputSettings);
  ASSERT_TRUE(settings.signOut);
  // An action could have posted its work instead of doing it at once, so the loop runs dry before
  // the desktop is compared.
  platform::MainLoop::shared().runUntilIdle();

  EXPECT_EQ(desktop.journal().entries().size(), before);
  EXPECT_FALSE(controller->accountSignIn().signInTask());
  EXPECT_TRUE(diagnostics.messages("[Permission] ").empty());
  EXPECT_TRUE(diagnostics.messages("[AccountSession]").empty());
  // The probe the launch scheduled was called off with the rest.
  EXPECT_FALSE(controller->permissions().accessibilityProbeTask());
  // The probe must not come back late either: the main loop has run dry since and no result was
  // logged.
  EXPECT_TRUE(diagnostics.messages("[PermissionProbe] state=completed").empty());
}

// Sets up what a helper leaves behind when it ends while the output is lowered: the lowered volume
// on the device and a saved snapshot of the old one. The next coordinator has to undo this when it
// terminates, although it never lowered anything itself.
TEST_F(AppControllerTest, TerminationRestoresAVolumeLoweredByAProcessThatIsGone) {
  auto& output = desktop.outputVolume();
  auto device = output.defaultOutputDevice().value;
  // The device has to stand at the volume the snapshot says was applied, as it would if nobody had
  // touched it since.
  output.setVolumeAsUser(device, SystemOutputDucker::kDuckedVolume);
  auto store = UserDefaultsOutputDuckingStore::makeDefault();
  // Holds the volume to return to, the volume that was applied, and the process that applied it.
  // The test depends on no running process having this id and identity.
  OutputDuckingSnapshot snapshot;
  snapshot.deviceID = device;
  snapshot.originalVolume = 0.8f;
  snapshot.appliedVolume = SystemOutputDucker::kDuckedVolume;
  snapshot.ownerPID = 999999;
  snapshot.ownerProcessIdentity = ProcessIdentity{999999, 1, 2};
  // Saved before the coordinator exists, so it finds the snapshot as the leftover of an earlier
  // run.
  store->save(snapshot);

  auto controller = AppController::make(helperArguments());
  controller->applicationWillTerminate();
  // The saved value is written back unchanged, so the exact comparison of floats holds.
  EXPECT_EQ(output.currentVolume(device), 0.8f);
  // The snapshot is used up by the restore. If it stayed, a later run could set the volume again
  // over the user's own choice.
  EXPECT_FALSE(store->load());
  EXPECT_EQ(diagnostics.messages("[AudioDucking]"),
            (std::vector<std::string>{"[AudioDucking] reason=application_termination restored device=" +
                                      std::to_string(device) + " volume=0.800"}));
}

}  // namespace
}  // namespace rz

namespace rz {
namespace {

// Clicks the same control while idle, while recording and after the coordinator is gone. The state
// of the dictation decides whether the click begins a completion progress, and after the release
// it must do nothing.
TEST_F(AppControllerTest, DestinationControlsPassTheGateAndNothingOutlivesTheCoordinator) {
  // Capture begins after the built bundle's listening cue.
  platform::Bundle::overrideMainForTesting(platform::Bundle::at(rz::test::builtBundle()));
  auto arguments = helperArguments();
  // Supplied as the product dictation, so the test can reach the recording state with a controller
  // made for it.
  arguments.dictationController = test::makeQuietDictation(desktop, platform::Runtime::scheduler());
  auto controller = AppController::make(arguments);
  controller->configureCallbacks();
  // Holds the bubble by itself, so it survives the release of the coordinator further down.
  auto bubble = controller->bubble();

  bubble->observer().primaryClicked();
  EXPECT_FALSE(bubble->completionProgress().completionProgressAction()) << "idle: the insert acts at once, without progress";

  test::presentAcceptedGesture(*controller);
  controller->dictation()->start(DictationAttempt::startedWithoutGesture());
  // Waits up to five seconds for the listening cue to end and the capture to begin.
  ASSERT_TRUE(platform::MainLoop::shared().runUntil(
      [&] { return controller->dictation()->state() == DictationController::State::recording; },
      std::chrono::seconds(5)));
  // The built bundle was needed only for the cue, so the override ends once the recording runs.
  platform::Bundle::overrideMainForTesting(std::nullopt);
  bubble->observer().primaryClicked();
  EXPECT_EQ(bubble->completionProgress().completionProgressAction(), DevelopmentBubbleCompletionAction::done)
      << "recording: the insert begins its progress at the gate";
  EXPECT_FALSE(controller->destinationGate().focusTask()) << "no destination: nothing to return to";

  auto& hold = controller->gestureObjects().developmentMouseHold();
  // Shares ownership of the hold, which therefore outlives the coordinator. The check below makes
  // sure it is the same object the coordinator uses.
  auto kept = controller->gestureObjects().createdMouseHold();
  ASSERT_EQ(kept.get(), &hold);
  controller.reset();
  // The bubble still has the callbacks the coordinator installed. They must notice that it is gone
  // instead of reaching into it.
  bubble->observer().primaryClicked();
  bubble->observer().sendRequested(SubmissionShortcut::returnKey);
  EXPECT_FALSE(kept->resolve({10, 10})) << "a released coordinator resolves no hold target";
}

// Sets a value on one object and reads the effect on another, for the connection message and for
// the feedback trace. It then releases the coordinator and shows that the same callbacks have lost
// their effect.
TEST_F(AppControllerTest, BubblesFeedbackModeAndConnectionMessageAreWired) {
  auto controller = AppController::make(helperArguments());
  // These three are held by the test, so they remain usable after the coordinator is released.
  auto bubble = controller->bubble();
  auto speech = controller->developmentTranscriptBubble();
  auto message = controller->networkQualityMessage();
  EXPECT_TRUE(bubble->usesCategoryFeedbackMenu) << "the bubbles act as one";

  // The callback carries no geometry here; what it passes on to the connection message is the
  // expanded state read from the bubble.
  speech->transcriptHistoryExpanded = true;
  speech->onVisibleConversationGeometryChange(std::nullopt);
  EXPECT_TRUE(message->suppressedForTranscriptHistoryExpansion());

  const auto trace = controller->dictation()->feedbackTrace();
  ASSERT_NE(trace, nullptr);
  bubble->observer().feedbackModeChanged(true);
  // The report must refer to the product dictation's own trace, so the feedback is tied to the
  // dictation the user saw.
  EXPECT_EQ(controller->feedbackReporting().reportedTrace(), trace);
  ASSERT_FALSE(trace->snapshot().events.empty());
  EXPECT_EQ(trace->snapshot().events.back().kind, "feedback_opened");

  // A coordinator gone with its callbacks still installed: they do nothing.
  controller.reset();
  // The bubble now says that the history is closed, yet the message stays suppressed. That the old
  // value remains is the sign that the callback did nothing.
  speech->transcriptHistoryExpanded = false;
  speech->onVisibleConversationGeometryChange(std::nullopt);
  EXPECT_TRUE(message->suppressedForTranscriptHistoryExpansion());
  bubble->observer().feedbackModeChanged(false);
}

// The crash-reporting service as the helper reaches it: every message it
// is handed is delivered.
struct ServiceInbox final : SentryFeedbackSubmitting {
  // Records the message and completes before it returns, handing back the ids it was given, so a
  // caller must be ready for the completion to run inside its own call.
  void submitFeedback(const std::string& message, const std::optional<std::string>& associatedEventID,
                      const std::string& feedbackEventID,
                      std::function<void(SentryFeedbackSubmissionResult)> completion) override {
    messages.push_back(message);
    completion({std::nullopt, associatedEventID, feedbackEventID});
  }
  std::vector<std::string> messages;
};

// The recording ids of the thumbs-down signals kept in the store, in the
// order they were kept.
std::vector<std::string> storedSignals(const DictationFeedbackStore& store) {
  // Reads the store's database file directly, so the test sees what was really written and not
  // what the store reports about itself.
  std::vector<std::string> ids;
  const auto file = store.directory() / "reports.sqlite3";
  // With no file there are no signals. A read-only open would not create one and would fail the
  // check below.
  if (!std::filesystem::exists(file)) return ids;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  // Sorting by rowid gives the order of insertion, and the length of -1 makes SQLite read the text
  // up to its end.
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT recording_id FROM feedback_signals ORDER BY rowid", -1, &statement, nullptr),
            SQLITE_OK);
  // The statement is null if it could not be prepared, and the loop is then skipped.
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    // SQLite's text is valid only until the next step or the finalize, so it is copied into the
    // list at once.
    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  // The statement has to go before the connection, because sqlite3_close refuses to close while
  // one is still open.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return ids;
}

// The feedback the user gives from the bubbles reaches the local feedback
// store and the crash-reporting service the helper was given: a thumbs-down
// is kept there and sent, a spoken feedback message is sent and kept
// nowhere.
TEST_F(AppControllerTest, TheBubblesFeedbackReachesTheHelpersStoreAndService) {
  // The folder, the store and the service are declared in this order and ahead of the coordinator,
  // which receives plain pointers to the latter two. Destruction runs the other way round, so none
  // goes while it is still in use.
  test::TempDir dir;
  DictationFeedbackStore store(dir.path() / "Feedback");
  ServiceInbox service;
  auto arguments = helperArguments();
  arguments.localFeedbackStore = &store;
  arguments.sentryFeedbackSubmitter = &service;
  auto controller = AppController::make(arguments);
  controller->configureCallbacks();  // as the launch does
  auto bubble = controller->bubble();
  auto speech = controller->developmentTranscriptBubble();
  ASSERT_NE(speech, nullptr);
  const auto trace = controller->dictation()->feedbackTrace();
  ASSERT_NE(trace, nullptr);
  auto& loop = platform::MainLoop::shared();

  // press does what the user would do in the bubble. stored lists everything kept up to that point
  // and not just what the case adds, because both cases write to the same store.
  struct Case {
    const char* name;
    std::function<void()> press;
    std::string sent;                 // what the service receives (its start)
    std::vector<std::string> stored;  // the signals kept, by recording id
  };
  const Case cases[] = {
      {"a thumbs-down is kept and sent naming the dictation",
       [&] { bubble->observer().thumbsDownFeedback(); }, "Thumbs down at ", {platform::uppercased(trace->id())}},
      {"spoken feedback is sent as it shows and kept nowhere",
       [&] {
         // Opens the feedback, puts the session into its feedback phase and gives the bubble a
         // visible text before submitting. The text is set directly because no speech is recorded
         // here.
         bubble->observer().feedbackModeChanged(true);
         controller->feedback().productSession().phase = FeedbackDictationSession::Phase::feedback;
         speech->renderedVisibleFeedbackSnapshot.text = "the pause is too long";
         bubble->observer().submitFeedbackRequested();
       },
       "the pause is too long", {platform::uppercased(trace->id())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service keeps the messages of both cases, so one more than before is this case's own.
    const size_t before = service.messages.size();
    c.press();
    // The arrival of the message alone is not the end. Waiting also for the delivery tasks and the
    // submission flag keeps the next case from starting while this one is being finished.
    ASSERT_TRUE(loop.runUntil([&] {
      return service.messages.size() == before + 1 && controller->feedbackReporting().deliveryTasks().empty() &&
             !controller->feedbackReporting().submissionInFlight();
    }));
    // Only the start is compared, since a thumbs-down goes on with a time and further details.
    EXPECT_EQ(service.messages.back().rfind(c.sent, 0), 0u) << service.messages.back();
    // The second case expects the same single id as the first, which shows that the spoken message
    // added nothing to the store.
    EXPECT_EQ(storedSignals(store), c.stored);
  }
  // The first message is the thumbs-down. It must name the recording by the same uppercased id
  // under which the signal was stored, so that the two can be matched.
  const auto sent = service.messages.front();
  EXPECT_NE(sent.find("; recording_id=" + platform::uppercased(trace->id()) + "; channel="), std::string::npos) << sent;
}

}  // namespace
}  // namespace rz
