// The assembled coordinator's product dictation as a user takes it, from the
// trackpad double tap over the field to its end, against the loopback
// dictation service: every way of finishing (the second double tap, the
// control bubble's primary button, Send, the close with words) keeps the one
// attempt the gesture began, in the log lines, the paste and the
// last-dictation record, and ends the workflow it opened; a start called off
// while the listening cue sounds gives the volume back; and the service
// lost while the dictation finishes keeps the recording and offers Retry,
// saying that the service could not be reached; with a recovery folder that
// cannot take the recording, or one that fills while the user speaks, a
// stream cut and refused still delivers the text, or its Retry does, once.
// Sockets run in real time;
// timers on virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "accessibility/AccessibilitySupport.h"
#include "coordination/GestureActivation.h"
#include "dictation/DictationController.h"
#include "dictation/SystemOutputDucker.h"
#include "foundation/Diagnostics.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/memory_release.h"
#include "platform/text.h"
#include "platform/user_input.h"
#include "services/AppUpdateAdmission.h"
#include "coordination/DestinationControl.h"
#include "coordination/InsertionFlow.h"
#include "coordination/TranscriptPresentation.h"
#include "ui/controls/UserNoticeController.h"
#include "shell/AppController.h"
#include "shell/assembled_editor.h"
#include "support/accessibility_work.h"
#include "support/build_paths.h"
#include "support/engine_capture_starter.h"
#include "support/faulty_file_system.h"
#include "support/loopback_draft_dictation.h"
#include "support/temp_home.h"
#include "transport/BackupBatchTranscription.h"
#include "transport/BackupRecoveryFactory.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationConnection.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/ActionHotkeys.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/NetworkQualityMessageController.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using test::DictationDraftService;
using test::DictationRequestEvent;

constexpr float kUserVolume = 0.8f;
// Where the user double-taps: inside the composer (Quartz coordinates).
constexpr platform::Point kOverTheField{400, 180};

enum class Finish { secondGesture, primaryButton, send, closeWithWords };

constexpr const char* kSpoken = "notes for the meeting";
// What the field receives: the words as the paste formats them.
constexpr const char* kPasted = "Notes for the meeting";

// The 8-digit id a line carries after `key` ("id=", "attempt="), or "".
std::string idAfter(const std::string& line, const std::string& key) {
  const auto at = line.find(key);
  if (at == std::string::npos) return {};
  return line.substr(at + key.size(), 8);
}

class AppControllerFinishRoadsPeerTest : public test::LoopbackTest {
 protected:
  void SetUp() override {
    desktop.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::authorized);
    device = desktop.outputVolume().defaultOutputDevice().value;
    desktop.outputVolume().setVolumeAsUser(device, kUserVolume);
    AppUpdateAdmission::shared().requiresUpdate = false;
    // Capture begins only after the listening cue of the built bundle.
    platform::Bundle::overrideMainForTesting(platform::Bundle::at(test::builtBundle()));
  }
  void TearDown() override {
    if (coordinator && coordinator->dictation()->state() != State::idle) coordinator->dictation()->discard("test");
    EXPECT_TRUE(test::settleAccessibilityWork());
    engine.reset();
    coordinator.reset();
    EXPECT_TRUE(test::settleAccessibilityWork());
    service.end();
    UserDefaultsOutputDuckingStore::makeDefault()->clear();
    platform::Bundle::overrideMainForTesting(std::nullopt);
  }

  // The coordinator as the process assembles it: a server-owned dictation
  // over a persistent transport to the loopback service, with the recovery
  // that keeps the whole recording, encrypted, and re-transcribes it on the
  // service's batch route.
  void assemble() {
    AppController::Arguments arguments;
    arguments.scheduler = &platform::Runtime::scheduler();
    arguments.mainThread = &platform::MainLoop::shared();
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.serverOwnedDictation = true;
    arguments.desktop = &desktop;
    arguments.speechStreamPreparationFactory = test::preparingOver(
        service.transport, listening, [this](std::shared_ptr<ServerDictationConnection> made) { connection = std::move(made); });
    const std::string origin = service.service->origin();
    const auto folder = recoveryFolder.empty() ? recordings.path() : recoveryFolder;
    const BackupBatchConfiguration account{test::LoopbackDraftDictation::kToken};
    recoveryFaults().clear();
    platform::FileSystem* files = &recoveryFiles();
    arguments.supplementalRecoveryFactory = [origin, folder, account,
                                             files](const SupplementalRecoveryContext& context) {
      return BackupRecoveryFactory::make(context, account, folder, [account] { return account; },
                                         BackupBatchEndpoint{origin, std::nullopt}, platform::Runtime::clock(),
                                         platform::MainLoop::shared(), *files);
    };
    // Only its presence matters here: the product re-transcribes a kept
    // recording once before it offers it.
    arguments.interruptedBatchTranscribe = [](std::vector<uint8_t>,
                                              DictationControllerConfiguration::TextCompletion done) {
      done(std::nullopt, std::make_exception_ptr(std::runtime_error("not used")));
    };
    arguments.freedMemory = freedMemory;
    coordinator = AppController::make(arguments);
    coordinator->configureCallbacks();
    engine = std::make_unique<test::ControllerEngine>(coordinator->dictation());
  }

  // The user's double tap over the field, as the trackpad monitor hands it
  // over; whether the coordinator took it.
  bool doubleTap() {
    const auto appKit = AccessibilitySupport::appKitPoint(desktop.screens(), kOverTheField);
    if (!appKit) return false;
    desktop.pointer().setLocation(*appKit);
    const TrackpadGestureContext context{.quartzPoint = kOverTheField,
                                         .capturedAtUptime = platform::Runtime::clock().systemUptimeSeconds(),
                                         .windowOwnerPID = test::kComposerEditor,
                                         .windowNumber = 7};
    const bool taken = coordinator->gestures().activateProductionTrackpadDoubleTap(
        *appKit, kOverTheField, context, GestureActivationTrigger::trackpadDoubleTap);
    loop().runUntilIdle();
    return taken;
  }

  // The gesture starts the dictation; the cue sounds, capture begins and
  // the service sends its first draft on the request.
  void startByGesture() {
    const std::size_t cues = count("[ListeningCue] phase=started");
    ASSERT_TRUE(doubleTap());
    // The cue loads off the main thread; this start's own cue.
    ASSERT_TRUE(loop().runUntil([&] { return count("[ListeningCue] phase=started") > cues; }, 10s));
    advance(120ms);
    auto dictation = coordinator->dictation();
    ASSERT_TRUE(loop().runUntil(
        [&] {
          if (dictation->state() != State::recording || !connection) return false;
          for (const auto& event : service.service->requestEvents())
            if (event.kind == DictationRequestEvent::Kind::prepare) requestID = event.requestID;
          return !requestID.empty() && service.draft->revision(requestID) >= 1;
        },
        10s));
  }

  // The user speaks: the microphone hears the words while the service
  // hears them too, and the coordinator shows them.
  void speak(const std::string& text) {
    service.draft->speak(requestID, 1, text, /*final=*/true);
    auto sent = test::startOnMain(connection->sendText(DictationDraftService::kWake));
    ASSERT_TRUE(loop().runUntil([&] { return sent->done; }));
    ASSERT_TRUE(loop().runUntil(
        [&] {
          engine->render(2);
          return coordinator->transcript().currentProviderTranscript() == text;
        },
        10s))
        << coordinator->transcript().currentProviderTranscript();
    // The words are revealed and the bar has launched out of the primary
    // slot, so every control takes a press.
    coordinator->bubble()->setDraftHasVisibleWords(true);
    advance(300ms);
  }

  // The connection drops and the service refuses every new one, while the
  // user goes on speaking: the stream gives up, holding the audio, and the
  // dictation records on.
  void cutAndRefuseWhileSpeaking() {
    auto dictation = coordinator->dictation();
    service.service->refuseUpgrades(503);
    service.service->whenNextFrame(0, [](test::DictationServiceConnection& connection) { connection.drop(); });
    const auto gaveUp = [&] {
      for (const auto& line : lines("[PrimarySpeechRecovery] session="))
        if (line.find(" phase=retry_available ") != std::string::npos) return true;
      return false;
    };
    ASSERT_TRUE(settle([&] { return gaveUp() || dictation->state() != State::recording; }, 1500)) << recent();
    ASSERT_EQ(dictation->state(), State::recording) << "the dictation ended at the failure\n" << recent();
    for (int i = 0; i < 25; ++i) {
      engine->render(2);
      advance(20ms);
    }
  }

  bool press(const std::shared_ptr<HoverTrackingButton>& button) {
    const bool clicked = test::pressWhereDrawn(desktop, *coordinator->bubble(), button);
    loop().runUntilIdle();
    return clicked;
  }

  void finishBy(Finish finish) {
    const auto& views = coordinator->bubble()->views();
    switch (finish) {
      case Finish::secondGesture:
        ASSERT_TRUE(doubleTap());
        break;
      case Finish::primaryButton:
        // While recording, a click on the primary button takes the last
        // word back; its finish is the bubble's add, which its Space key
        // performs.
        ASSERT_TRUE(coordinator->bubble()->actionBar().performHotkey(BubbleHotkeyAction::paste))
            << coordinator->bubble()->presentationDiagnosticDescription();
        loop().runUntilIdle();
        break;
      case Finish::send:
        ASSERT_TRUE(press(views.sendButton)) << coordinator->bubble()->presentationDiagnosticDescription();
        break;
      case Finish::closeWithWords:
        ASSERT_TRUE(press(views.discardButton)) << coordinator->bubble()->presentationDiagnosticDescription();
        break;
    }
  }

  // Runs the loop and the clock until `done`, the microphone rendering as
  // long as it records.
  bool settle(const std::function<bool()>& done, int steps = 600) {
    for (int i = 0; i < steps; ++i) {
      test::settleAccessibilityWork();
      if (loop().runUntil(done, 2ms)) return true;
      engine->render(1);
      advance(10ms);
    }
    return done();
  }

  std::string fieldText() { return desktop.accessibility().describe(field)->value.value_or(""); }
  float volume() { return desktop.outputVolume().currentVolume(device).value_or(-1); }
  std::size_t count(const std::string& prefix) { return diagnostics.messages(prefix).size(); }
  std::vector<std::string> lines(const std::string& prefix) { return diagnostics.messages(prefix); }
  // The log's last lines, for a failure's message.
  std::string recent(std::size_t count = 40) {
    const auto all = diagnostics.messages();
    std::string text;
    for (std::size_t i = all.size() > count ? all.size() - count : 0; i < all.size(); ++i) text += all[i] + "\n";
    return text;
  }

  platform::SimulatedDesktop desktop;
  AXElement field;
  uint32_t device = 0;
  test::LoopbackDraftDictation service{authority};
  test::TempDir recordings{"rz-finish-recordings"};
  // Where the recovery keeps its recording; empty: `recordings`.
  std::filesystem::path recoveryFolder;
  // The recovery writes its recording through these: the disk can fill.
  // They outlive every test: a writer's queue may still close its file once
  // the test's coordinator is gone.
  static test::FileFaults& recoveryFaults() {
    static test::FileFaults faults;
    return faults;
  }
  static platform::FileSystem& recoveryFiles() {
    static test::FaultyFileSystem files(recoveryFaults());
    return files;
  }
  // How often the coordinator gave the allocator's freed memory back.
  int memoryReleases = 0;
  struct CountedFreedMemory final : platform::FreedMemory {
    explicit CountedFreedMemory(int& releases) : releases(releases) {}
    void release() override { ++releases; }
    int& releases;
  } freedMemory{memoryReleases};
  std::shared_ptr<AppController> coordinator;
  std::unique_ptr<test::ControllerEngine> engine;
  std::string requestID;
  // The request's connection the review's draft follows.
  std::shared_ptr<ServerDictationConnection> connection;
  // Lives as long as this fixture: a preparation that ends after the test
  // hands its connection to nobody.
  std::shared_ptr<void> listening = std::make_shared<int>(0);
};

struct FinishRoad {
  const char* name;
  Finish finish;
  const char* bundle;
  const char* fieldAfter;
  const char* outcome;
};

class EveryFinishRoad : public AppControllerFinishRoadsPeerTest,
                        public testing::WithParamInterface<FinishRoad> {};

TEST_P(EveryFinishRoad, KeepsTheAttemptTheGestureBeganAndEndsItsWorkflow) {
  const FinishRoad& c = GetParam();
  field = test::addComposer(desktop, "", {.onReturn = platform::ax::ElementBehaviour::OnReturn::clear}, c.bundle);
  service.serve();
  ASSERT_NO_FATAL_FAILURE(assemble());
  ASSERT_NO_FATAL_FAILURE(startByGesture());
  ASSERT_NO_FATAL_FAILURE(speak(kSpoken));

  ASSERT_NO_FATAL_FAILURE(finishBy(c.finish));
  ASSERT_TRUE(settle([&] {
    return coordinator->dictation()->state() == State::idle && !coordinator->insertion().pasteInsertionTask() &&
           !Diagnostics::shared().activeWorkflowID();
  })) << "state " << DictationController::stateName(coordinator->dictation()->state()) << ", workflow "
      << Diagnostics::shared().activeWorkflowID().value_or("none") << " still open\n" << recent();
  EXPECT_EQ(fieldText(), c.fieldAfter);
  EXPECT_EQ(volume(), kUserVolume) << "the volume lowered while recording is back";

  // One attempt from the gesture to the end.
  const auto began = lines("[DiagnosticWorkflow] id=");
  ASSERT_FALSE(began.empty());
  const std::string attempt = idAfter(began.front(), "id=");
  ASSERT_EQ(attempt.size(), 8u);
  std::set<std::string> ids;
  for (const auto& line : lines("[DictationLatency] attempt=")) ids.insert(idAfter(line, "attempt="));
  for (const auto& prefix : {"[DiagnosticWorkflow] id=", "[Insert] id=", "[Submit] id=", "[PasteDispatch] id=",
                             "[PasteOutcome] id=", "[ReturnDispatch] id=", "[DictationOutcome] id=",
                             "[LastDictationRecovery] action="})
    for (const auto& line : lines(prefix))
      if (line.find("id=") != std::string::npos) ids.insert(idAfter(line, "id="));
  EXPECT_EQ(ids, std::set<std::string>{attempt});
  EXPECT_EQ(count("[DiagnosticWorkflow] id=" + attempt + " action=began"), 1u);
  EXPECT_EQ(lines("[DiagnosticWorkflow] id=" + attempt + " action=ended"),
            std::vector<std::string>{"[DiagnosticWorkflow] id=" + attempt + " action=ended outcome=" + c.outcome});
  EXPECT_EQ(count("[DiagnosticWorkflow] id=" + attempt + " action=end_rejected"), 0u);
  EXPECT_EQ(count("[PasteOutcome] id=" + attempt + " "), c.finish == Finish::closeWithWords ? 0u : 1u);
  EXPECT_EQ(count("[ReturnDispatch] id=" + attempt + " ") > 0, c.finish == Finish::send);
  // The last dictation was remembered for the attempt, and let go once the
  // paste of that same attempt was confirmed.
  EXPECT_EQ(count("[LastDictationRecovery] action=cleared reason=insertion_confirmed id=" + attempt),
            c.finish == Finish::closeWithWords ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Finishes, EveryFinishRoad,
    testing::Values(
        FinishRoad{"SecondDoubleTap", Finish::secondGesture, "com.example.editor", kPasted,
                   "editor_transaction_complete"},
        FinishRoad{"PrimaryButton", Finish::primaryButton, "com.example.editor", kPasted,
                   "editor_transaction_complete"},
        // A chat whose composer clears on Return: the send went out.
        FinishRoad{"Send", Finish::send, "com.tinyspeck.slackmacgap", "", "editor_transaction_complete"},
        FinishRoad{"CloseWithWords", Finish::closeWithWords, "com.example.editor", "",
                   "stored_in_session_history"}),
    [](const testing::TestParamInfo<FinishRoad>& info) { return std::string(info.param.name); });

// A chat that sends only on Command-Return (Return alone starts a new line):
// the user clicks Send with Command held, as its tool tip suggests; the words
// land once and go out once.
TEST_F(AppControllerFinishRoadsPeerTest, SendWithCommandHeldLandsOnceAndSendsOnceInAChatThatSendsOnCommandReturn) {
  field = test::addComposer(desktop, "",
                            {.onReturn = platform::ax::ElementBehaviour::OnReturn::clear,
                             .sendsOnlyOnCommandReturn = true},
                            "com.tinyspeck.slackmacgap");
  service.serve();
  ASSERT_NO_FATAL_FAILURE(assemble());
  ASSERT_NO_FATAL_FAILURE(startByGesture());
  ASSERT_NO_FATAL_FAILURE(speak(kSpoken));

  std::string why;
  ASSERT_TRUE(platform::pressPanelControl(desktop, "send", &why, {.command = true}))
      << why << "\n" << coordinator->bubble()->presentationDiagnosticDescription();
  ASSERT_TRUE(settle([&] {
    return coordinator->dictation()->state() == State::idle && !coordinator->insertion().pasteInsertionTask() &&
           !Diagnostics::shared().activeWorkflowID();
  })) << recent();

  EXPECT_EQ(fieldText(), "") << "sent: the chat emptied its composer";
  EXPECT_EQ(desktop.journal().entries("pasteApplied").size(), 1u) << "the words landed once";
  const auto returns = desktop.journal().entries("returnApplied");
  ASSERT_EQ(returns.size(), 1u) << recent();
  EXPECT_EQ(returns[0].fields.at("outcome"), "cleared") << "the key was Command-Return";
  const auto submits = lines("[Submit] id=");
  ASSERT_FALSE(submits.empty());
  EXPECT_TRUE(submits.front().ends_with(" requested shortcut=command_return")) << submits.front();
}

TEST_F(AppControllerFinishRoadsPeerTest, AStartCalledOffWhileTheCueSoundsLeavesTheVolumeAsTheUserHadIt) {
  field = test::addComposer(desktop, "");
  service.serve();
  ASSERT_NO_FATAL_FAILURE(assemble());
  ASSERT_TRUE(doubleTap());
  ASSERT_TRUE(loop().runUntil([&] { return !diagnostics.messages("[ListeningCue] phase=started").empty(); }, 10s));
  ASSERT_EQ(coordinator->dictation()->state(), State::requestingPermission);
  advance(50ms);

  // The user calls the start off before capture begins: the close control
  // takes the start back while the microphone is asked for (the bubble
  // stays out of sight while the cue sounds).
  coordinator->destinationControl().discardBubbleClicked();
  ASSERT_EQ(coordinator->dictation()->state(), State::idle);
  advance(500ms);

  EXPECT_EQ(volume(), kUserVolume);
  EXPECT_EQ(count("[AudioDucking] reason=audio_capture_ready"), 0u);
  EXPECT_EQ(coordinator->dictation()->state(), State::idle);
}

// The freed memory of a dictation goes back once the dictation and the work
// that follows it are over and the helper has been quiet a while: never
// while one runs nor in its tail, and once per dictation.
TEST_F(AppControllerFinishRoadsPeerTest, FreedMemoryGoesBackOnceAfterEachDictationWhenTheHelperIsQuiet) {
  field = test::addComposer(desktop, "");
  service.serve();
  ASSERT_NO_FATAL_FAILURE(assemble());
  auto dictation = coordinator->dictation();
  const auto quietFor = [&](platform::Duration span) { settle([] { return false; }, static_cast<int>(span / 10ms)); };

  ASSERT_NO_FATAL_FAILURE(startByGesture());
  ASSERT_NO_FATAL_FAILURE(speak(kSpoken));
  quietFor(1s);
  ASSERT_EQ(dictation->state(), State::recording);
  EXPECT_EQ(memoryReleases, 0) << "nothing goes back while the user records";
  ASSERT_NO_FATAL_FAILURE(finishBy(Finish::secondGesture));
  ASSERT_TRUE(settle([&] { return dictation->state() == State::idle; })) << recent();
  EXPECT_EQ(memoryReleases, 0) << "nothing goes back as the dictation ends";
  ASSERT_TRUE(settle([&] { return !coordinator->insertion().pasteInsertionTask(); }));
  EXPECT_EQ(fieldText(), kPasted);
  quietFor(5s);
  EXPECT_EQ(memoryReleases, 0) << "the dictation's tail runs first";
  quietFor(6100ms);
  EXPECT_EQ(memoryReleases, 1);
  quietFor(20s);
  EXPECT_EQ(memoryReleases, 1) << "one give-back for one dictation";

  // A start the user calls off is a dictation too, with its own give-back.
  ASSERT_TRUE(doubleTap()) << recent();
  ASSERT_TRUE(settle([&] { return dictation->state() != State::idle; })) << recent();
  quietFor(1s);
  ASSERT_NE(dictation->state(), State::idle);
  EXPECT_EQ(memoryReleases, 1);
  coordinator->destinationControl().discardBubbleClicked();
  ASSERT_TRUE(settle([&] { return dictation->state() == State::idle; })) << recent();
  quietFor(11100ms);
  EXPECT_EQ(memoryReleases, 2);
}

// A start the user called off during the cue, then a new double tap at
// once: the new dictation records, every time.
TEST_F(AppControllerFinishRoadsPeerTest, ADoubleTapRightAfterAStartCalledOffRecords) {
  field = test::addComposer(desktop, "");
  service.serve();
  ASSERT_NO_FATAL_FAILURE(assemble());
  auto dictation = coordinator->dictation();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t cues = count("[ListeningCue] phase=started");
    ASSERT_TRUE(doubleTap());
    ASSERT_TRUE(loop().runUntil([&] { return count("[ListeningCue] phase=started") > cues; }, 10s));
    ASSERT_EQ(dictation->state(), State::requestingPermission);
    coordinator->destinationControl().discardBubbleClicked();
    ASSERT_EQ(dictation->state(), State::idle);

    ASSERT_TRUE(doubleTap()) << recent();
    ASSERT_TRUE(settle([&] { return dictation->state() == State::recording; }, 300))
        << DictationController::stateName(dictation->state()) << "\n" << recent();
    coordinator->destinationControl().discardBubbleClicked();
    ASSERT_TRUE(settle([&] { return dictation->state() == State::idle; }, 300));
    EXPECT_EQ(volume(), kUserVolume);
    advance(1s);
  }
}

// The recovery folder cannot take the recording (a file stands where it
// should be); the stream is cut while the user speaks and every reconnect is
// refused. The recording kept in memory instead is transcribed whole once
// the user finishes: the text lands once, and no failure is shown.
TEST_F(AppControllerFinishRoadsPeerTest, AStreamCutAndRefusedWithAnUnwritableRecoveryFolderStillDeliversTheText) {
  field = test::addComposer(desktop, "");
  const auto blocker = recordings.path() / "not-a-folder";
  std::ofstream(blocker) << "x";
  recoveryFolder = blocker / "Recovery";
  service.serve();
  ASSERT_NO_FATAL_FAILURE(assemble());
  ASSERT_NO_FATAL_FAILURE(startByGesture());
  ASSERT_NO_FATAL_FAILURE(speak(kSpoken));
  service.service->setBatchHandler(
      [](const test::DictationBatchUpload&, std::size_t) { return test::DictationService::batchTranscript(kSpoken); });
  auto dictation = coordinator->dictation();

  ASSERT_NO_FATAL_FAILURE(cutAndRefuseWhileSpeaking());

  ASSERT_NO_FATAL_FAILURE(finishBy(Finish::secondGesture));
  ASSERT_TRUE(settle(
      [&] {
        return dictation->state() == State::idle && !coordinator->insertion().pasteInsertionTask() &&
               !Diagnostics::shared().activeWorkflowID();
      },
      3000))
      << DictationController::stateName(dictation->state()) << "\n" << recent();
  EXPECT_EQ(fieldText(), kPasted);
  ASSERT_EQ(service.service->batchUploads().size(), 1u);
  EXPECT_GT(service.service->batchUploads().front().body.size(), 48000u) << "the whole recording, not its first second";
  EXPECT_EQ(count("[CustomerError]"), 0u) << recent();
  EXPECT_EQ(count("[RecoveryPresentation] phase=terminal_error"), 0u);
}

// The recovery folder fills while the user speaks (the recording file takes
// no more), then the stream is cut and every reconnect refused. The
// recording carries on from memory, so the user's finish still ends in one
// whole-recording batch upload; when the service fails that upload, the
// Retry it offers lands the text. Either way the text lands once.
struct FillingFolder {
  const char* name;
  // Batch uploads the service fails before it answers with the text.
  std::size_t failedUploads;
};

class RecoveryFolderFills : public AppControllerFinishRoadsPeerTest,
                            public testing::WithParamInterface<FillingFolder> {};

TEST_P(RecoveryFolderFills, AStreamCutAndRefusedStillLandsTheTextOnce) {
  const FillingFolder& c = GetParam();
  field = test::addComposer(desktop, "");
  service.serve();
  ASSERT_NO_FATAL_FAILURE(assemble());
  ASSERT_NO_FATAL_FAILURE(startByGesture());
  ASSERT_NO_FATAL_FAILURE(speak(kSpoken));
  service.service->setBatchHandler([&c](const test::DictationBatchUpload&, std::size_t index) {
    if (index < c.failedUploads) {
      test::PeerPlainReply reply;
      reply.status = 500;
      return reply;
    }
    return test::DictationService::batchTranscript(kSpoken);
  });
  auto dictation = coordinator->dictation();

  // The disk is full from now on: the recording's next write fails.
  recoveryFaults().limitSpace(0);
  const auto storageFailed = [&] { return count("[DictationBackupRecovery] phase=storage_unavailable") > 0; };
  ASSERT_TRUE(settle(storageFailed, 500)) << recent();

  ASSERT_NO_FATAL_FAILURE(cutAndRefuseWhileSpeaking());

  ASSERT_NO_FATAL_FAILURE(finishBy(Finish::secondGesture));
  const auto ended = [&] {
    return dictation->state() == State::idle && !coordinator->insertion().pasteInsertionTask() &&
           !Diagnostics::shared().activeWorkflowID();
  };
  if (c.failedUploads > 0) {
    ASSERT_TRUE(settle([&] { return dictation->state() == State::recoveryAvailable || ended(); }, 3000))
        << recent();
    ASSERT_EQ(dictation->state(), State::recoveryAvailable) << recent();
    EXPECT_TRUE(coordinator->developmentTranscriptBubble()->recoveryActionsVisible()) << "Retry and Discard";
    EXPECT_EQ(fieldText(), "");
    std::string why;
    ASSERT_TRUE(platform::pressPanelControl(desktop, "Retry", &why)) << why;
  }
  ASSERT_TRUE(settle(ended, 3000)) << DictationController::stateName(dictation->state()) << "\n" << recent();

  EXPECT_EQ(fieldText(), kPasted);
  const auto uploads = service.service->batchUploads();
  ASSERT_EQ(uploads.size(), c.failedUploads + 1) << recent();
  for (const auto& upload : uploads) {
    EXPECT_GT(upload.body.size(), 48000u) << "the whole recording, not what the file held";
    EXPECT_EQ(upload.body, uploads.front().body) << "every upload is the same whole recording";
  }
  if (c.failedUploads == 0) {
    EXPECT_EQ(count("[CustomerError]"), 0u) << recent();
  }
  EXPECT_EQ(count("[RecoveryPresentation] phase=terminal_error"), 0u) << recent();
  // Told once: the storage failure, and the recording going on from memory.
  EXPECT_EQ(count("[DictationBackupRecovery] phase=storage_unavailable"), 1u);
  const auto fallback = lines("[DictationBackupRecovery] session=");
  EXPECT_EQ(std::count_if(fallback.begin(), fallback.end(),
                          [](const std::string& line) {
                            return line.find(" phase=memory_fallback reason=storage_unavailable streamBytes=") !=
                                   std::string::npos;
                          }),
            1)
      << recent();
}

INSTANTIATE_TEST_SUITE_P(Finishes, RecoveryFolderFills,
                         testing::Values(FillingFolder{"TheFinishUploadsTheWholeRecording", 0},
                                         FillingFolder{"TheRetryUploadsTheWholeRecording", 1}),
                         [](const testing::TestParamInfo<FillingFolder>& info) { return std::string(info.param.name); });

struct ServiceLoss {
  const char* name;
  // Lost this long before the finishing gesture; none: after it.
  std::optional<platform::Duration> beforeFinish;
};

class ServiceLost : public AppControllerFinishRoadsPeerTest, public testing::WithParamInterface<ServiceLoss> {};

TEST_P(ServiceLost, KeepsTheRecordingAndOffersRetry) {
  const ServiceLoss& c = GetParam();
  field = test::addComposer(desktop, "");
  service.serve();
  ASSERT_NO_FATAL_FAILURE(assemble());
  ASSERT_NO_FATAL_FAILURE(startByGesture());
  ASSERT_NO_FATAL_FAILURE(speak("the budget is due friday"));
  // Enough of the user's voice reaches the kept recording.
  for (int i = 0; i < 50; ++i) {
    engine->render(2);
    advance(20ms);
  }
  if (c.beforeFinish) {
    // The service goes away while the user goes on speaking.
    service.service.reset();
    const auto steps = *c.beforeFinish / 20ms;
    for (int64_t i = 0; i < steps && coordinator->dictation()->state() == State::recording; ++i) {
      engine->render(2);
      loop().runUntil([] { return false; }, 2ms);
      advance(20ms);
    }
    ASSERT_EQ(coordinator->dictation()->state(), State::recording);
  }

  ASSERT_NO_FATAL_FAILURE(finishBy(Finish::secondGesture));
  // The service goes away before it answered the finish.
  if (!c.beforeFinish) service.service.reset();
  ASSERT_TRUE(settle(
      [&] {
        const State state = coordinator->dictation()->state();
        return state == State::recoveryAvailable || state == State::idle;
      },
      3000))
      << DictationController::stateName(coordinator->dictation()->state());

  EXPECT_EQ(coordinator->dictation()->state(), State::recoveryAvailable);
  // The batch recovery's words for any failure but a session's.
  const std::string offered = "Recovery could not verify the full recording. Retry or Discard.";
  const auto& speech = *coordinator->developmentTranscriptBubble();
  EXPECT_EQ(speech.phase(), DevelopmentStreamingBubbleController::PresentationPhase::recovery);
  EXPECT_TRUE(speech.recoveryActionsVisible()) << "Retry and Discard";
  std::string shown;
  for (const auto& word : speech.reveal().words()) shown += (shown.empty() ? "" : " ") + word;
  EXPECT_EQ(shown, offered);
  EXPECT_EQ(coordinator->userNoticeController()->latestMessage(), offered);
  // The recording is still there for the Retry.
  std::size_t kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(recordings.path()))
    if (entry.is_regular_file() && entry.file_size() > 0) ++kept;
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(fieldText(), "");
  // The reconnect gave up: its "still listening" is no longer true, and
  // the offer is all that is left on screen.
  ASSERT_TRUE(settle([&] { return !coordinator->networkQualityMessage()->panel()->isVisible(); }, 300))
      << "the connection message stays beside the Retry offer\n" << recent();

  // The user discards the kept recording from the offer: the dictation
  // ends, and with it the workflow its gesture began.
  const auto began = lines("[DiagnosticWorkflow] id=");
  ASSERT_FALSE(began.empty());
  const std::string attempt = idAfter(began.front(), "id=");
  EXPECT_EQ(Diagnostics::shared().activeWorkflowID().value_or("none"), attempt) << "open while offered";
  std::string why;
  ASSERT_TRUE(platform::pressPanelControl(desktop, "Discard", &why)) << why;
  ASSERT_TRUE(settle([&] { return coordinator->dictation()->state() == State::idle; }, 300));
  EXPECT_EQ(lines("[DiagnosticWorkflow] id=" + attempt + " action=ended"),
            std::vector<std::string>{"[DiagnosticWorkflow] id=" + attempt + " action=ended outcome=discarded"});
  EXPECT_FALSE(Diagnostics::shared().activeWorkflowID());
  EXPECT_FALSE(speech.panel()->isVisible());
  EXPECT_FALSE(coordinator->networkQualityMessage()->panel()->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Moments, ServiceLost,
                         testing::Values(ServiceLoss{"WhileFinishing", std::nullopt},
                                         ServiceLoss{"TenSecondsBeforeTheFinish", platform::Duration(10s)}),
                         [](const testing::TestParamInfo<ServiceLoss>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rz
