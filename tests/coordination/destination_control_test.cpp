// The control bubble's buttons. Send: refused when no recording runs or a
// feedback report is on its way; otherwise the send is remembered in the
// insertion flow (shortcut, the bubble's presentation, the attempt id, a
// page composer captured from the field) and the recording is finished
// into its field; a search the provider heard nothing for sends what the
// field already holds. Close: discards a recording without words and keeps
// one with words in the history; the original recording restarted after
// spoken feedback is handed to its own close. The primary button finishes, never starts.
// An older history page on screen is delivered at once or refuses the
// completion; each completion click hides the bubbles and checks its first
// settled frame 34 ms later.

#include "coordination/DestinationControl.h"

#include <gtest/gtest.h>

#include "accessibility/editor_desktop.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

using platform::Rect;
using State = DictationController::State;
using Presentation = DestinationSendPresentation;

struct SendWorld final : DestinationControlHost {
  SendWorld(State state, Presentation presentation) : state(state), presentation(presentation) {
    test::addEditorOtherAndSpotlight(desktop);
    field = desktop.addElement({.pid = test::kEditor, .role = "AXTextField", .frame = Rect{{200, 200}, {300, 40}},
                                .windowNumber = 7, .value = "Hi", .settable = {"AXValue"}});
    recordingField = EditableDestination{.target = field, .capturedProcessIdentifier = test::kEditor};
  }

  // The controls as the coordinator holds them: told of the dictation's
  // state and the attempt of its session.
  std::unique_ptr<DestinationControl> make() {
    auto control = std::make_unique<DestinationControl>(
        *this, AXFacilities{desktop.accessibility(), desktop.workspace(), desktop.screens(), desktop.windows(), testWorld.clock(), testWorld.mainThread()},
        testWorld.scheduler(), testWorld.mainThread());
    control->productDictationStateChanged(state, &attempt);
    return control;
  }

  // The coordinator as the controls reach it.
  State dictationState() override { return state; }
  bool insertionInFlight() override { return false; }
  void recordNotice(const std::string& text) override { notices.push_back(text); }
  void clearPendingSubmission() override {}
  void finishRecording() override { ++finishes; }
  InsertionFlow& insertion() override { return flow; }
  Presentation sendPresentation() override { return presentation; }
  std::optional<EditableDestination> destination() override { return recordingField; }
  bool feedbackSubmissionInFlight() override { return feedbackInFlight; }
  bool submitExistingSearch(SubmissionShortcut shortcut, const DictationAttempt& sentAs) override {
    searchesSent.push_back(shortcut);
    journal.push_back("search:" + sentAs.id());
    return searchHeld;
  }
  void noteSendCompletion() override { journal.push_back("send_completion"); }
  TranscriptPresentation& transcript() override { return *presentation_; }
  void discardActiveDictation(const std::string& reason) override { journal.push_back("discard:" + reason); }
  std::optional<DictationAttempt> dropLiveRecording() override {
    journal.push_back("drop_live");
    return attempt;
  }
  void finishIntoHistory() override { journal.push_back("finish_history_only"); }
  bool returnedFeedbackRecordingRunning() override { return returnedRecording; }
  void closeReturnedFeedbackRecording() override { journal.push_back("close_returned_recording"); }
  void insertRetainedTranscript(const std::string& text, const DictationAttempt& insertedAs) override {
    journal.push_back("insert:" + text);
    insertedAttempts.push_back(insertedAs.id());
  }
  void hideControlBubbleWhileSettling() override { journal.push_back("hide_control"); }
  void hideSpeechBubble() override { journal.push_back("hide_speech"); }
  void hideNetworkMessage() override { journal.push_back("hide_message"); }
  bool networkMessageVisible() override { return false; }
  bool controlBubbleVisible() override { return true; }
  bool speechBubbleVisible() override { return false; }
  std::string controlBubbleDescription() override { return "bubble"; }
  void recordCompletionPresentation(const std::string& stage, const CompletionPresentationObservation& observation,
                                    const std::string& result) override {
    stages.push_back(observation.id + ":" + stage + ":" + result);
  }
  uint64_t providerSessionID() override { return 9; }
  void reevaluateUpdateAdmission() override {}
  void releaseRecoveryCapsule() override { journal.push_back("release_capsule"); }

  // An older page of the history on screen.
  void showPage(const std::string& text, DevelopmentTranscriptHistoryDisposition disposition) {
    presentation_->rememberHistoryEntry(text, DevelopmentTranscriptHistoryCaptureReason::completed, disposition);
    presentation_->history().selectedIndex = 0;
    presentation_->setHistoryVisible(true);
  }
  bool journaled(const std::string& entry) const {
    return std::find(journal.begin(), journal.end(), entry) != journal.end();
  }

  // Before everything that schedules on its time.
  test::TestWorld testWorld;
  std::shared_ptr<TranscriptPresentation> presentation_ = std::make_shared<TranscriptPresentation>(
      DictationController::make(testWorld.scheduler(), testWorld.mainThread(), {}), DevelopmentStreamingBubbleLabConfiguration::startConfiguration(),
      testWorld.clock());
  std::vector<std::string> journal;
  // The recording's attempt, and the attempt each retained page went in as.
  DictationAttempt attempt = DictationAttempt::startedWithoutGesture();
  std::vector<std::string> insertedAttempts;
  std::vector<std::string> stages;
  std::vector<std::string> notices;
  platform::SimulatedDesktop& desktop = testWorld.desktop();
  AXElement field;
  std::optional<EditableDestination> recordingField;
  State state;
  Presentation presentation;
  bool feedbackInFlight = false;
  bool searchHeld = false;
  bool returnedRecording = false;
  int finishes = 0;
  std::vector<SubmissionShortcut> searchesSent;
  InsertionFlow flow{nullptr, [] {}};
};

TEST(DestinationControl, TheSendButtonRemembersTheSendAndFinishesTheRecordingOnlyWhileItRecords) {
  struct Case {
    const char* name;
    State state;
    Presentation presentation;
    std::function<void(SendWorld&)> setUp;
    // What the press leaves: the line it starts with, a send remembered,
    // the recording finished.
    std::string firstLine;
    bool remembered;
  };
  const std::vector<Case> cases = {
      {"idle", State::idle, Presentation::message, {}, "[Submit] ignored send click state=idle", false},
      {"asking for the microphone", State::requestingPermission, Presentation::message, {},
       "[Submit] ignored send click state=requestingPermission", false},
      {"finishing", State::finishing, Presentation::message, {}, "[Submit] ignored send click state=finishing", false},
      {"a feedback report on its way", State::recording, Presentation::message,
       [](SendWorld& w) { w.feedbackInFlight = true; },
       "[SentryFeedbackDispatch] status=pending control=send action=rejected", false},
      {"recording into a message field", State::recording, Presentation::message, {}, "[Submit] id=", true},
      // Nothing dictated into a search field: the search it holds is sent
      // and the recording is left to the search.
      {"an empty search", State::recording, Presentation::search, [](SendWorld& w) { w.searchHeld = true; }, "",
       false},
      // The provider heard words the bubble has not revealed yet: they are
      // what is sent, not the field's old search.
      {"a search with dictated words", State::recording, Presentation::search,
       [](SendWorld& w) {
         w.searchHeld = true;
         w.transcript().setCurrentProviderTranscript("weather in lisbon");
       },
       "[Submit] id=", true},
      // The field is no page composer: the post is remembered without one.
      {"a post whose composer cannot be captured", State::recording, Presentation::post, {}, "[Submit] id=", true},
      {"no field to read", State::recording, Presentation::message,
       [](SendWorld& w) { w.recordingField.reset(); }, "[Submit] id=", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedDiagnostics diagnostics;
    SendWorld world(c.state, c.presentation);
    if (c.setUp) c.setUp(world);
    auto control = world.make();
    control->sendBubbleClicked(SubmissionShortcut::commandReturn);

    const auto lines = diagnostics.messages("[");
    if (c.firstLine.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front().rfind(c.firstLine, 0), 0u) << lines.front();
    }
    EXPECT_EQ(world.finishes, c.remembered ? 1 : 0);
    EXPECT_EQ(control->pendingSubmissionShortcut().has_value(), c.remembered);
    EXPECT_FALSE(control->hasPendingWebAction());
    EXPECT_EQ(world.searchesSent.size(), c.presentation == Presentation::search && !c.remembered ? 1u : 0u);
    const std::string id = world.attempt.id();
    if (!c.remembered) {
      EXPECT_EQ(control->pendingSubmissionPresentation(), Presentation::hidden);
      if (!world.searchesSent.empty()) {
        EXPECT_EQ(world.journal, std::vector<std::string>{"search:" + id}) << "the search is the recording's attempt";
      }
      continue;
    }
    EXPECT_EQ(control->pendingSubmissionShortcut(), SubmissionShortcut::commandReturn);
    EXPECT_EQ(control->pendingSubmissionPresentation(), c.presentation);
    // The recording's attempt names the request and the field's line.
    EXPECT_EQ(lines.front(), "[Submit] id=" + id + " requested shortcut=command_return");
    const auto fieldLines = diagnostics.messages("[RecordingDestination] id=" + id + " stage=send_click");
    EXPECT_EQ(fieldLines.size(), world.recordingField ? 1u : 0u);
    if (!fieldLines.empty()) {
      EXPECT_NE(fieldLines.front().find("policy=saved_editor_restore"), std::string::npos) << fieldLines.front();
    }
  }
}

TEST(DestinationControl, CloseDiscardsARecordingWithoutWordsAndKeepsOneWithWordsInTheHistory) {
  struct Case {
    const char* name;
    State state;
    std::string heard;
    bool feedbackInFlight;
    std::string line;  // empty: nothing logged
    std::vector<std::string> journal;
    bool returnedRecording = false;  // the original restarted after spoken feedback
  } cases[] = {
      // The returned recording has a close of its own, words or not.
      {"the returned recording with words", State::recording, "keep these words", false, "",
       {"close_returned_recording"}, true},
      {"the returned recording still asking for the microphone", State::requestingPermission, "", false, "",
       {"close_returned_recording"}, true},
      {"the returned recording while a feedback report is on its way", State::recording, "words", true,
       "[SentryFeedbackDispatch] status=pending control=close action=rejected", {}, true},
      {"the returned recording already finishing", State::finishing, "words", false, "", {}, true},
      {"asking for the microphone", State::requestingPermission, "", false,
       "[TranscriptHistory] action=close_requested route=immediate_discard reason=startup", {"discard:cancel_control"}},
      {"recording, nothing heard yet", State::recording, " \n", false,
       "[TranscriptHistory] action=close_requested route=immediate_discard reason=empty_transcript",
       {"discard:cancel_control"}},
      {"recording with words", State::recording, "keep these words", false,
       "[TranscriptHistory] action=close_requested route=history_only providerTextAvailable=true "
       "retainedPageCleared=false insertion=false submission=false",
       {"finish_history_only", "release_capsule", "hide_message", "hide_control", "hide_speech"}},
      {"a feedback report on its way", State::recording, "words", true,
       "[SentryFeedbackDispatch] status=pending control=close action=rejected", {}},
      {"idle", State::idle, "", false, "", {}},
      {"finishing", State::finishing, "words", false, "", {}},
      {"recovery offered", State::recoveryAvailable, "words", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedDiagnostics diagnostics;
    SendWorld world(c.state, Presentation::message);
    world.feedbackInFlight = c.feedbackInFlight;
    world.returnedRecording = c.returnedRecording;
    world.transcript().setCurrentProviderTranscript(c.heard);
    auto control = world.make();
    control->discardBubbleClicked();

    const auto lines = diagnostics.messages("[TranscriptHistory]");
    const auto refusals = diagnostics.messages("[SentryFeedbackDispatch]");
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty() && refusals.empty());
    } else {
      const auto& seen = c.feedbackInFlight ? refusals : lines;
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen.front(), c.line);
    }
    EXPECT_EQ(world.journal, c.journal);
    EXPECT_EQ(world.finishes, 0) << "close never finishes into the field";
  }
  // A history-only close leaves the history, the continuation and the
  // completion as the end of the recording reads them.
  SendWorld world(State::recording, Presentation::message);
  world.showPage("older words", DevelopmentTranscriptHistoryDisposition::insertable);
  world.transcript().setCurrentProviderTranscript("fresh words");
  test::CapturedDiagnostics diagnostics;
  world.make()->discardBubbleClicked();
  EXPECT_FALSE(world.transcript().historyVisible());
  EXPECT_FALSE(world.transcript().history().selectedIndex);
  EXPECT_EQ(world.transcript().completionAction(), DevelopmentBubbleCompletionAction::historyOnly);
  EXPECT_EQ(diagnostics.messages("[TranscriptHistory] action=close_requested route=history_only").front().find(
                "retainedPageCleared=true") != std::string::npos,
            true);
}

TEST(DestinationControl, ThePrimaryButtonFinishesButNeverStarts) {
  struct Case {
    const char* name;
    State state;
    std::function<void(SendWorld&)> setUp;
    std::string line;
    int finishes;
  } cases[] = {
      {"idle", State::idle, {}, "[Activation] state=rejected trigger=control_click reason=gesture_required", 0},
      {"recovery offered", State::recoveryAvailable, {},
       "[RecoveryPresentation] action=inactive_primary_click_ignored state=recoveryAvailable "
       "activeSurface=speech_bubble",
       0},
      {"a feedback report on its way", State::recording, [](SendWorld& w) { w.feedbackInFlight = true; },
       "[SentryFeedbackDispatch] status=pending control=add action=rejected", 0},
      {"recording", State::recording, {}, "[BubblePresentation] reason=completion_click action=done", 1},
      {"asking for the microphone", State::requestingPermission, {},
       "[BubblePresentation] reason=completion_click action=done", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedDiagnostics diagnostics;
    SendWorld world(c.state, Presentation::message);
    if (c.setUp) c.setUp(world);
    world.make()->bubbleClicked();
    EXPECT_EQ(diagnostics.messages(c.line.substr(0, c.line.find(' '))).size(), 1u) << c.line;
    EXPECT_EQ(diagnostics.messages(c.line).size(), 1u) << c.line;
    EXPECT_EQ(world.finishes, c.finishes);
    // Done keeps the control bubble for its progress; only the speech
    // bubble goes.
    EXPECT_FALSE(world.journaled("hide_control"));
  }
}

TEST(DestinationControl, AnOlderPageOnScreenIsDeliveredAtOnceOrRefusesTheCompletion) {
  using Disposition = DevelopmentTranscriptHistoryDisposition;
  struct Case {
    const char* name;
    std::string page;
    Disposition disposition;
    bool refused;
    bool delivered;
  } cases[] = {
      {"insertable page", "older words", Disposition::insertable, false, true},
      {"incomplete recording", "half a thought", Disposition::incompleteRecording, true, false},
      {"quarantined continuation", "rewritten", Disposition::quarantinedFeedbackContinuation, true, false},
      // An empty page is neither refused nor inserted: the live recording
      // completes as usual.
      {"blank insertable page", "   ", Disposition::insertable, false, false},
  };
  for (const auto& c : cases) {
    for (const bool send : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (send ? " (send)" : " (done)"));
      test::CapturedDiagnostics diagnostics;
      SendWorld world(State::recording, Presentation::message);
      world.showPage(c.page, c.disposition);
      // A blank text is not remembered: put it in place by hand.
      if (world.transcript().history().entries.empty()) {
        world.transcript().history().entries.push_back({"id", c.page, 0, {}, c.disposition});
        world.transcript().history().selectedIndex = 0;
      }
      world.transcript().setCurrentProviderTranscript("live words");
      auto control = world.make();
      if (send) {
        control->sendBubbleClicked(SubmissionShortcut::returnKey);
      } else {
        control->bubbleClicked();
      }
      const std::string word = send ? "send" : "done";
      EXPECT_EQ(diagnostics.messages("[TranscriptHistory] action=quarantined_completion_rejected completion=" + word +
                                     " insertion=false recordingContinues=true")
                    .size(),
                c.refused ? 1u : 0u);
      EXPECT_EQ(world.notices.size(), c.refused ? 1u : 0u);
      EXPECT_EQ(world.journaled("insert:" + c.page), c.delivered);
      EXPECT_EQ(world.journaled("drop_live"), c.delivered);
      // The page goes in as the recording it replaces.
      EXPECT_EQ(world.insertedAttempts,
                c.delivered ? std::vector<std::string>{world.attempt.id()} : std::vector<std::string>{});
      EXPECT_EQ(diagnostics.messages("[TranscriptHistory] action=insert_retained_page_without_provider_finalize "
                                     "completion=" + word + " pageSource=retained liveTranscriptIncluded=false "
                                     "networkDependency=false")
                    .size(),
                c.delivered ? 1u : 0u);
      // Refused: the recording goes on. Delivered: nothing is finished.
      // Otherwise the live recording completes into its field.
      EXPECT_EQ(world.finishes, c.refused || c.delivered ? 0 : 1);
      if (c.delivered) {
        EXPECT_FALSE(world.transcript().historyVisible());
        EXPECT_EQ(world.transcript().currentProviderTranscript(), "");
      }
    }
  }
}

TEST(DestinationControl, OnlyTheLatestClickGetsItsFirstSettledFrame) {
  platform::MainLoop::shared().bindToCurrentThread();
  SendWorld world(State::recording, Presentation::message);
  auto advance = [&](std::chrono::milliseconds by) {
    world.testWorld.scheduler().advance(by, [&] { world.testWorld.drain(); });
  };
  auto control = world.make();
  control->dismissCompletedBubbleImmediately(DevelopmentBubbleCompletionAction::done);
  const std::string first = world.transcript().completionPresentationObservation()->id;
  advance(std::chrono::milliseconds(20));
  control->dismissCompletedBubbleImmediately(DevelopmentBubbleCompletionAction::cancel);
  const std::string second = world.transcript().completionPresentationObservation()->id;
  ASSERT_NE(first, second);
  EXPECT_EQ(world.transcript().completionPresentationObservation()->providerSessionID, 9u);
  advance(std::chrono::milliseconds(33));
  EXPECT_EQ(world.stages, (std::vector<std::string>{first + ":requested:hide_requested", first + ":applied:hide_applied",
                                                    second + ":requested:hide_requested",
                                                    second + ":applied:hide_applied"}));
  advance(std::chrono::milliseconds(1));
  ASSERT_EQ(world.stages.size(), 5u);
  EXPECT_EQ(world.stages.back(), second + ":first_settled_frame:frame_checked");
  // Cancel hides the control bubble too; done keeps it for its progress.
  EXPECT_EQ(std::count(world.journal.begin(), world.journal.end(), "hide_control"), 1);
  EXPECT_EQ(std::count(world.journal.begin(), world.journal.end(), "hide_speech"), 2);
}

}  // namespace
}  // namespace rz
