// The assembled coordinator's product dictation against the loopback
// dictation service's own draft: the service corrects what it heard, and the
// control bubble's undo, pressed with the simulated pointer where the bubble
// draws it, takes the correction back on both sides; redo, offered once
// something was undone, puts it back, and the stop delivers that text into
// the field. Neither control acts while the bar is still launching, nor with
// nothing to act on. Sockets run in real time; timers on virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "dictation/DictationController.h"
#include "platform/bundle.h"
#include "platform/coro.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "services/AppUpdateAdmission.h"
#include "coordination/TranscriptPresentation.h"
#include "shell/AppController.h"
#include "platform/clock.h"
#include "shell/assembled_editor.h"
#include "support/build_paths.h"
#include "support/engine_capture_starter.h"
#include "support/loopback_draft_dictation.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationConnection.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/CorrectionUndoButton.h"
#include "ui/controls/ToolbarGlassMotion.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using test::DictationDraftService;
using test::DictationRequestEvent;

class AppControllerDraftEditsPeerTest : public test::LoopbackTest {
 protected:
  void SetUp() override {
    field = test::addComposer(desktop, "");
    desktop.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::authorized);
    AppUpdateAdmission::shared().requiresUpdate = false;
    // Capture begins only after the listening cue of the built bundle.
    platform::Bundle::overrideMainForTesting(platform::Bundle::at(test::builtBundle()));
    service.serve();
  }
  void TearDown() override {
    if (coordinator && coordinator->dictation()->state() != State::idle) coordinator->dictation()->discard("test");
    EXPECT_TRUE(test::settleAccessibilityWork());
    // What the coordinator's end sets off reads the desktop too.
    engine.reset();
    coordinator.reset();
    EXPECT_TRUE(test::settleAccessibilityWork());
    service.end();
    platform::Bundle::overrideMainForTesting(std::nullopt);
  }

  // The coordinator as the process assembles it for a server-owned
  // dictation, its requests prepared over a persistent transport to the
  // loopback service.
  void assemble() {
    AppController::Arguments arguments;
    arguments.scheduler = &platform::Runtime::scheduler();
    arguments.mainThread = &platform::MainLoop::shared();
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.serverOwnedDictation = true;
    arguments.desktop = &desktop;
    arguments.speechStreamPreparationFactory = test::preparingOver(
        service.transport, listening, [this](std::shared_ptr<ServerDictationConnection> made) { connection = std::move(made); });
    coordinator = AppController::make(arguments);
    coordinator->configureCallbacks();
  }

  // Starts the dictation in the focused field as a gesture hands it over
  // (the field, the speech bubble's anchor beside it), and waits until the
  // service sent its first draft on the request.
  void record() {
    test::dictateInto(desktop, *coordinator, field, 0);
    test::presentAcceptedGesture(*coordinator, {880, 180});
    auto dictation = coordinator->dictation();
    engine = std::make_unique<test::ControllerEngine>(dictation);
    dictation->start(DictationAttempt::startedWithoutGesture());
    ASSERT_TRUE(loop().runUntil([&] { return !diagnostics.messages("[ListeningCue] phase=started").empty(); }, 10s));
    advance(120ms);
    ASSERT_TRUE(loop().runUntil(
        [&] {
          if (dictation->state() != State::recording || !connection) return false;
          for (const auto& event : service.service->requestEvents())
            if (event.kind == DictationRequestEvent::Kind::prepare) requestID = event.requestID;
          return !requestID.empty() && service.draft->revision(requestID) >= 1;
        },
        10s));
  }

  // The service runs what the test queued once the client says something.
  void wake() {
    auto sent = test::startOnMain(connection->sendText(DictationDraftService::kWake));
    ASSERT_TRUE(loop().runUntil([&] { return sent->done; }));
  }

  // The service holds `text` with every edit the client sent answered, and
  // the coordinator holds it as the live text.
  void expectDraft(const std::string& text) {
    const bool agreed = loop().runUntil(
        [&] {
          auto& draft = *service.draft;
          return draft.waitingOperations(requestID) == 0 && draft.heldEdits(requestID) == 0 &&
                 draft.text(requestID) == text && coordinator->transcript().currentProviderTranscript() == text;
        },
        10s);
    EXPECT_TRUE(agreed) << "wanted \"" << text << "\"; the service holds \"" << service.draft->text(requestID)
                        << "\", the coordinator \""
                        << coordinator->transcript().currentProviderTranscript() << "\"";
  }

  // A press where the control bubble draws `button`, and what it set off.
  bool press(const std::shared_ptr<CorrectionUndoButton>& button) {
    const bool clicked = test::pressWhereDrawn(desktop, *coordinator->bubble(), button);
    loop().runUntilIdle();
    return clicked;
  }

  std::size_t count(const std::string& prefix) { return diagnostics.messages(prefix).size(); }

  platform::SimulatedDesktop desktop;
  AXElement field;
  test::LoopbackDraftDictation service{authority};
  std::shared_ptr<AppController> coordinator;
  std::unique_ptr<test::ControllerEngine> engine;
  std::string requestID;
  // The request's connection the review's draft follows.
  std::shared_ptr<ServerDictationConnection> connection;
  // Lives as long as this fixture: a preparation that ends after the test
  // hands its connection to nobody.
  std::shared_ptr<void> listening = std::make_shared<int>(0);
};

TEST_F(AppControllerDraftEditsPeerTest, UndoAndRedoPressedWithThePointerTakeBackAndRestoreTheServicesCorrection) {
  ASSERT_NO_FATAL_FAILURE(assemble());
  ASSERT_NO_FATAL_FAILURE(record());
  auto& bubble = *coordinator->bubble();
  const auto& views = bubble.views();
  const std::string session = std::to_string(coordinator->dictation()->currentSessionID());

  // The service hears the words and corrects them at once.
  service.draft->speak(requestID, 1, "hello their friend", /*final=*/true);
  ASSERT_NO_FATAL_FAILURE(wake());
  ASSERT_NO_FATAL_FAILURE(expectDraft("hello their friend"));
  service.draft->revise(requestID, "hello their friend", "Hello there, friend", "");
  ASSERT_NO_FATAL_FAILURE(wake());
  ASSERT_NO_FATAL_FAILURE(expectDraft("Hello there, friend"));
  ASSERT_TRUE(loop().runUntil([&] { return bubble.draftOffers().developmentUndoOffer().has_value(); }, 10s))
      << bubble.presentationDiagnosticDescription();
  const auto offer = *bubble.draftOffers().developmentUndoOffer();
  EXPECT_EQ(offer.correction.before, "hello their friend");
  EXPECT_EQ(offer.correction.corrected, "Hello there, friend");
  EXPECT_EQ(count("[CorrectionUndo] phase=displayed session=" + session +
                  " correction=" + std::to_string(offer.correction.id) + " "),
            1u);

  // While the bar is still launching out of the primary slot, the press
  // does nothing.
  ASSERT_TRUE(bubble.toolbarMotion().launchRunning()) << "the words arrived on a frozen clock";
  EXPECT_FALSE(press(views.undoButton));
  EXPECT_EQ(count("[CorrectionUndo] phase=click"), 0u);
  ASSERT_NO_FATAL_FAILURE(expectDraft("Hello there, friend"));
  EXPECT_TRUE(bubble.draftOffers().developmentUndoOffer()) << "the refused press keeps the offer";

  // Once it landed, undo takes the correction back on both sides.
  advance(300ms);
  ASSERT_FALSE(bubble.toolbarMotion().kind());
  ASSERT_TRUE(press(views.undoButton));
  const std::string clicked =
      "[CorrectionUndo] phase=click_result session=" + session + " correction=" + std::to_string(offer.correction.id);
  EXPECT_EQ(diagnostics.messages(clicked + " restored=true").size(), 1u) << clicked;
  ASSERT_NO_FATAL_FAILURE(expectDraft("hello their friend"));
  EXPECT_TRUE(service.draft->problems().empty()) << service.draft->problems().front();
  EXPECT_FALSE(bubble.draftOffers().developmentUndoOffer()) << "the offer is used up";
  EXPECT_TRUE(bubble.draftOffers().hasUndoneCurrentDraft());

  // Nothing is left to undo: the control is drawn but answers no press.
  EXPECT_FALSE(press(views.undoButton));
  EXPECT_EQ(count("[CorrectionUndo] phase=click"), 2u) << "only the one press that undid";
  ASSERT_NO_FATAL_FAILURE(expectDraft("hello their friend"));

  // Redo is offered for what was undone and puts the correction back.
  ASSERT_TRUE(loop().runUntil([&] { return bubble.draftOffers().redoOffer().has_value(); }, 10s));
  advance(300ms);
  ASSERT_TRUE(press(views.redoButton));
  EXPECT_EQ(count("[DraftRedo] phase=clicked restored=true"), 1u);
  ASSERT_NO_FATAL_FAILURE(expectDraft("Hello there, friend"));
  EXPECT_TRUE(service.draft->problems().empty()) << service.draft->problems().front();

  // Nothing is left to redo: the control leaves the bar, and a press there
  // reaches nothing.
  ASSERT_TRUE(loop().runUntil([&] { return !bubble.draftOffers().redoOffer(); }, 10s));
  advance(300ms);
  EXPECT_FALSE(press(views.redoButton));
  EXPECT_EQ(count("[DraftRedo] phase=clicked"), 1u);
  ASSERT_NO_FATAL_FAILURE(expectDraft("Hello there, friend"));
  // The correction can be taken back again.
  EXPECT_TRUE(loop().runUntil([&] { return bubble.draftOffers().developmentUndoOffer().has_value(); }, 10s));

  // The stop delivers the restored correction into the field.
  coordinator->dictation()->start(DictationAttempt::startedWithoutGesture());
  for (int i = 0; i < 400 && desktop.accessibility().describe(field)->value.value_or("").empty(); ++i) {
    loop().runUntil([] { return false; }, 2ms);
    advance(10ms);
  }
  EXPECT_EQ(desktop.accessibility().describe(field)->value.value_or(""), "Hello there, friend");
}

}  // namespace
}  // namespace rz
