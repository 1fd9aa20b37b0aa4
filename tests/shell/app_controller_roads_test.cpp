// The assembled coordinator's roads from the product dictation controller
// to what the user sees: a failure the service refused for this build shows
// the settings notice and nothing else, a recording restored from an
// interrupted run goes to the history and never into the focused field, and
// a gesture made while feedback holds the coordinator starts nothing.
#include <gtest/gtest.h>

#include <chrono>

#include "accessibility/AccessibilitySupport.h"
#include "dictation/DictationController.h"
#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/bundle.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "recovery/RecordingDurableDictationJournal.h"
#include "recovery/RecoveryStorage.h"
#include "services/AppUpdateAdmission.h"
#include "coordination/DictationCoordination.h"
#include "coordination/FeedbackFlow.h"
#include "coordination/FeedbackReporting.h"
#include "coordination/GestureActivation.h"
#include "coordination/InsertionFlow.h"
#include "coordination/TranscriptPresentation.h"
#include "shell/AppController.h"
#include "platform/clock.h"
#include "shell/assembled_editor.h"
#include "speechstream/SpeechStreamErrors.h"
#include "support/build_paths.h"
#include "support/test_world.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/UserErrorCardController.h"
#include "ui/controls/UserNoticeController.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;


// The journal of a run that closed while recording, found once.
class OneInterruptedJournal final : public DurableDictationJournalStore {
 public:
  // The restored recording is kept by value, so the store can be made before the controller that
  // will ask for it.
  explicit OneInterruptedJournal(RestoredDurableDictation restored) : restored_(std::move(restored)) {}
  // Refuses to open a journal for a live recording, so the one journal this store can yield is the
  // restored one.
  std::shared_ptr<DurableDictationJournal> create(const std::filesystem::path&, const std::optional<Keys>&,
                                                  std::chrono::system_clock::time_point, bool) override {
    throw RecoveryUnavailable();
  }
  // Ignores the folder, keys and time it is asked with. The first call yields the recording and
  // later calls yield an empty list. The ending of a restored dictation asks again, and without
  // the flag it would be given the same recording a second time.
  std::vector<RestoredDurableDictation> pending(const std::filesystem::path&, const std::optional<Keys>&,
                                                std::chrono::system_clock::time_point, bool) override {
    if (handedOut_) return {};
    handedOut_ = true;
    return {restored_};
  }

 private:
  RestoredDurableDictation restored_;
  bool handedOut_ = false;
};

// Googletest builds a fresh fixture for each test, but a test that loops over cases shares one
// desktop, one log and one card counter among them. Such cases therefore compare counts taken
// before and after, or reset the counter.
class AppControllerRoadsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The main loop is shared by the process, so it is bound to the thread that runs this test
    // before anything is posted to it.
    platform::MainLoop::shared().bindToCurrentThread();
    field = test::addComposer(desktop, "Dear ");
    // This flag also belongs to the process and could still be set by an earlier test.
    AppUpdateAdmission::shared().requiresUpdate = false;
  }

  // Builds a coordinator on the fixture's desktop. With no argument the coordinator makes its own
  // product dictation; otherwise the given one takes that role. The result holds pointers into the
  // fixture and must not outlive it, which holds while tests keep it in a local variable.
  std::shared_ptr<AppController> make(std::shared_ptr<DictationController> product = nullptr) {
    AppController::Arguments arguments;
    arguments.scheduler = &platform::Runtime::scheduler();
    arguments.mainThread = &platform::MainLoop::shared();
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.serverOwnedDictation = true;
    arguments.desktop = &desktop;
    arguments.dictationController = std::move(product);
    auto controller = AppController::make(arguments);
    controller->configureCallbacks();
    // Installed after configureCallbacks, so nothing that call assigns can replace the counter.
    // Only showings count; a card that is hidden again leaves the number as it is.
    controller->userNoticeController()->dictationErrorCard().onPresentation = [this](bool visible, bool) {
      if (visible) ++errorCardsShown;
    };
    return controller;
  }

  void dictateInto(AppController& controller) { test::dictateInto(desktop, controller, field, 5); }

  // A product dictation whose recordings stream to a stand-in that keeps
  // no audio and reports through `reports`.
  std::shared_ptr<DictationController> streamingDictation(DictationSpeechStreamReports& reports) {
    class Stream final : public SpeechStreamSessionControlling {
     public:
      platform::Task<std::string> finish() override { co_return ""; }
      platform::Task<std::string> retryRetainedAudio() override { co_return ""; }
      void cancel() override {}
    };
    // The configuration takes plain pointers to the desktop's microphone and audio devices, so the
    // desktop has to outlive the dictation.
    DictationController::Configuration configuration;
    configuration.microphoneAuthorization = &desktop.microphoneAuthorization();
    configuration.audioHardware = &desktop.audioHardware();
    // Drops its completion, so no preparation ever reports back.
    configuration.speechStreamPreparationFactory = [](uint64_t, SpeechStreamMode,
                                                      DictationControllerConfiguration::PreparationCompletion) {};
    // The reports arrive only when a recording opens its stream, and a later session would
    // overwrite them. They are captured by reference, so the caller's object must live at least as
    // long as the factory can be called.
    configuration.speechStreamSessionFactory = [&reports](uint64_t, std::shared_ptr<SpeechStreamAudioInput>,
                                                          DictationSpeechStreamReports made) {
      reports = std::move(made);
      return std::make_shared<Stream>();
    };
    return DictationController::make(platform::Runtime::scheduler(), platform::MainLoop::shared(),
                                     std::move(configuration));
  }

  // Counts sounds the desktop actually played, while lines() counts what was logged. The failure
  // test checks both, so neither can change without the other.
  std::size_t beeps() { return desktop.journal().entries("sound.beep").size(); }
  std::size_t lines(const std::string& prefix) { return diagnostics.messages(prefix).size(); }

  // Declared ahead of the desktop, so the capture is in place before the desktop is built and ends
  // after it is gone.
  test::CapturedDiagnostics diagnostics;
  platform::SimulatedDesktop desktop;
  AXElement field;
  int errorCardsShown = 0;
};

TEST_F(AppControllerRoadsTest, OnlyAFailureTheServiceRefusedForThisBuildEndsWithoutTheBeepAndTheCard) {
  // The beeps and cards are what one case adds, not totals. updateRequired is what the shared
  // admission flag must read once the failure has been handled.
  const struct {
    const char* name;
    bool requiresUpdate;
    std::size_t beeps;
    int cards;
    bool updateRequired;
  } cases[] = {
      {"an ordinary failure", false, 1, 1, false},
      {"an update is required", true, 0, 0, true},
  };
  // Capture begins only after the listening cue of the built bundle.
  platform::Bundle::overrideMainForTesting(platform::Bundle::at(test::builtBundle()));
  // A failed ASSERT returns from the test at once. Undoing the override in a destructor restores
  // the main bundle on that path too.
  struct MainBundleBack {
    ~MainBundleBack() { platform::Bundle::overrideMainForTesting(std::nullopt); }
  } mainBundleBack;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter and the admission flag outlive a case, so both are cleared before the next one.
    errorCardsShown = 0;
    AppUpdateAdmission::shared().requiresUpdate = false;
    // The log and the desktop's journal grow over both cases. The beep of the first case is
    // already in the second's starting count, and the second must then add 0.
    const std::size_t beepsBefore = beeps();
    const std::size_t beepLinesBefore = lines("[Beep]");
    const std::size_t noticesBefore = lines("[AppUpdateRequired] phase=presented");
    // Declared before the controller, so it is destroyed after it and the factory's reference
    // stays valid.
    DictationSpeechStreamReports reports;
    auto controller = make(streamingDictation(reports));
    ASSERT_TRUE(test::startProductRecording(*controller));
    // Set only if the recording really opened a stream through the factory; the failure below is
    // sent through it.
    ASSERT_TRUE(reports.failure);
    controller->transcript().setCurrentProviderTranscript("half a sentence");

    // The stream gives up: the service refused this dictation, for this
    // build or for any.
    reports.failure(c.requiresUpdate ? SpeechStreamSessionError::updateRequired()
                                     : SpeechStreamSessionError::provider());
    // What the failure sets off may be posted to the main loop, so the loop runs dry before
    // anything is checked.
    platform::MainLoop::shared().runUntilIdle();

    EXPECT_EQ(controller->dictation()->state(), State::idle);
    EXPECT_EQ(beeps() - beepsBefore, c.beeps);
    EXPECT_EQ(lines("[Beep]") - beepLinesBefore, c.beeps);
    EXPECT_EQ(errorCardsShown, c.cards);
    EXPECT_EQ(AppUpdateAdmission::shared().requiresUpdate, c.updateRequired);
    // The longer prefix also fixes where the notice was shown: in the settings, with the settings
    // notice.
    EXPECT_EQ(lines("[AppUpdateRequired] phase=presented settingsNotice=true surface=settings") - noticesBefore,
              c.updateRequired ? 1u : 0u);
    // The words spoken before the failure are kept either way.
    ASSERT_FALSE(controller->transcript().history().entries.empty());
    EXPECT_EQ(controller->transcript().history().entries.front().transcript, "half a sentence");
  }
  AppUpdateAdmission::shared().requiresUpdate = false;
}

// Restores one interrupted recording through a store and a transcriber made for the test, then
// checks both sides: the words reach the history and the speech bubble, and the focused field
// keeps its text.
TEST_F(AppControllerRoadsTest, ARecordingRestoredFromAnInterruptedRunGoesToTheHistoryNotTheFocusedField) {
  // Its scheduler and main thread drive the product dictation, so it is declared ahead of the
  // controller and outlives it.
  test::TestWorld world;
  auto journal = std::make_shared<RecordingDurableDictationJournal>(false, platform::Runtime::clock().wallNow());
  journal->setID("J-restored");
  RestoredDurableDictation restored;
  restored.journal = journal;
  // The content of the audio does not matter, because the transcriber below ignores the bytes it
  // is given.
  restored.audio = {std::vector<uint8_t>(9'600, 3)};
  restored.interrupted = true;
  DictationController::Configuration configuration;
  configuration.microphoneAuthorization = &desktop.microphoneAuthorization();
  configuration.audioHardware = &desktop.audioHardware();
  configuration.durableRecoveryEnabled = true;
  configuration.durableJournalStore = std::make_shared<OneInterruptedJournal>(restored);
  // Answers before the call returns, with a fixed text and a null error, so the restored words are
  // known in advance.
  configuration.interruptedBatchTranscribe = [](std::vector<uint8_t>,
                                                DictationControllerConfiguration::TextCompletion done) {
    done(std::string("notes from last night"), nullptr);
  };
  auto controller =
      make(DictationController::make(world.scheduler(), world.mainThread(), std::move(configuration)));
  // Brings the field into play before the restore; otherwise its unchanged text at the end would
  // prove little.
  dictateInto(*controller);

  // Left empty until the answer comes, which tells a missing answer from a false one.
  std::optional<bool> taken;
  controller->dictation()->recovery().restorePending(std::nullopt, std::nullopt, [&](bool answer) { taken = answer; });
  platform::MainLoop::shared().runUntil([&] { return taken.has_value(); }, 5s);
  // One hundred steps of 10 ms make one second of virtual time. Draining within each step lets a
  // timer set by one step's work fall due in a later step.
  for (int i = 0; i < 100; ++i) world.scheduler().advance(10ms, [&] { world.drain(); });

  ASSERT_EQ(taken, true);
  ASSERT_FALSE(controller->transcript().history().entries.empty());
  EXPECT_EQ(controller->transcript().history().entries.front().transcript, "notes from last night");
  // The speech bubble shows the restored words as a history page at the
  // transcript's anchor.
  const auto& speech = *controller->developmentTranscriptBubble();
  EXPECT_EQ(speech.phase(), DevelopmentStreamingBubbleController::PresentationPhase::history);
  EXPECT_EQ(speech.reveal().words(), (std::vector<std::string>{"notes", "from", "last", "night"}));
  EXPECT_EQ(speech.anchor(), controller->transcript().transcriptAnchor());
  ASSERT_TRUE(speech.panel());
  EXPECT_TRUE(speech.panel()->isVisible());
  // Comparing the whole list also shows that the recording was delivered once.
  EXPECT_EQ(diagnostics.messages("[DurableRecovery] phase=delivered"),
            std::vector<std::string>{"[DurableRecovery] phase=delivered insertion=false restoredRecording=true"});
  EXPECT_FALSE(controller->insertion().pasteInsertionTask());
  EXPECT_EQ(desktop.accessibility().describe(field)->value, "Dear ");
  EXPECT_FALSE(controller->dictation()->recovery().restoredDurableRecovery()) << "the next dictation is a live one";
  // A while later the ending asks for the next saved recording; there is none.
  world.scheduler().advance(3s, [&] { world.drain(); });
  // The store has already handed out its recording and answers with an empty list, so the
  // dictation must have come to rest.
  EXPECT_EQ(controller->dictation()->state(), State::idle);
}

TEST_F(AppControllerRoadsTest, AGestureWhileFeedbackHoldsTheCoordinatorStartsNothing) {
  // An empty notice means that no message may appear. The two holds differ here: a submission
  // under way tells the user and logs one refusal, while an open panel refuses silently.
  const struct {
    const char* name;
    bool submitting;
    bool panelShown;
    std::optional<std::string> notice;
    std::size_t refusalLines;
  } cases[] = {
      {"a visible feedback submission is delivered", true, false, "Finishing feedback\u2014try again in a moment.", 1},
      {"the feedback panel is on screen", false, true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines of the earlier case are still in the log, so each case measures from its own start.
    const std::size_t refusalsBefore = lines("[SentryFeedbackDispatch]");
    const std::size_t gestureLinesBefore = lines("[TrackpadGesture]");
    const std::size_t startLinesBefore = lines("[DictationLatency]");
    auto controller = make();
    controller->feedbackReporting().setSubmissionInFlight(c.submitting);
    if (c.panelShown) {
      controller->feedback().menu()->present(
          std::make_shared<platform::Window>(platform::Rect{{200, 200}, {320, 240}}, "feedback-menu"));
    }
    const platform::Point point{400, 180};
    // The capture time is read from the process's clock just before the call, so the gesture is a
    // current one.
    const TrackpadGestureContext context{.quartzPoint = point,
                                         .capturedAtUptime = platform::Runtime::clock().systemUptimeSeconds(),
                                         .windowOwnerPID = test::kComposerEditor,
                                         .windowNumber = 7};

    // False means the gesture was not taken. The checks below tell this refusal from one made
    // later, after the gesture was judged or an attempt begun.
    EXPECT_FALSE(controller->gestures().activateProductionTrackpadDoubleTap(
        point, point, context, GestureActivationTrigger::trackpadDoubleTap));

    EXPECT_EQ(controller->dictation()->state(), State::idle);
    EXPECT_EQ(lines("[DictationLatency]"), startLinesBefore) << "no attempt began";
    EXPECT_EQ(controller->userNoticeController()->latestMessage(), c.notice);
    EXPECT_EQ(lines("[SentryFeedbackDispatch] status=pending control=activation action=rejected") - refusalsBefore,
              c.refusalLines);
    EXPECT_EQ(lines("[TrackpadGesture]"), gestureLinesBefore) << "refused before the gesture is judged";
  }
}

}  // namespace
}  // namespace rz
