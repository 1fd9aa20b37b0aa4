// The control bubble's Send button: refused when no recording runs or a
// feedback report is on its way; otherwise the send is remembered in the
// insertion flow (shortcut, the bubble's presentation, the attempt id, a
// page composer captured from the field) and the recording is finished
// into its field. An empty search sends what the field already holds.

#include "coordination/DestinationControl.h"

#include <gtest/gtest.h>

#include "accessibility/editor_desktop.h"
#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"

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

  DestinationControl make() {
    return DestinationControl(
        *this, AXFacilities{desktop.accessibility(), desktop.workspace(), desktop.screens(), desktop.windows()});
  }

  // The coordinator as the controls reach it.
  State dictationState() override { return state; }
  bool insertionInFlight() override { return false; }
  void recordNotice(const std::string&) override {}
  void clearPendingSubmission() override {}
  void finishRecording() override { ++finishes; }
  InsertionFlow& insertion() override { return flow; }
  Presentation sendPresentation() override { return presentation; }
  std::optional<EditableDestination> destination() override { return recordingField; }
  bool feedbackSubmissionInFlight() override { return feedbackInFlight; }
  bool submitExistingSearch(SubmissionShortcut shortcut) override {
    searchesSent.push_back(shortcut);
    return searchHeld;
  }
  void noteSendCompletion() override {}

  platform::SimulatedDesktop desktop;
  AXElement field;
  std::optional<EditableDestination> recordingField;
  State state;
  Presentation presentation;
  bool feedbackInFlight = false;
  bool searchHeld = false;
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
      {"recording with the attempt already named", State::recording, Presentation::message,
       [](SendWorld& w) { w.flow.setPendingInsertionAttemptID("abcd1234"); },
       "[Submit] id=abcd1234 requested shortcut=command_return", true},
      // Nothing dictated into a search field: the search it holds is sent
      // and the recording is left to the search.
      {"an empty search", State::recording, Presentation::search, [](SendWorld& w) { w.searchHeld = true; }, "",
       false},
      {"a search with dictated words", State::recording, Presentation::search, {}, "[Submit] id=", true},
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
    control.sendBubbleClicked(SubmissionShortcut::commandReturn);

    const auto lines = diagnostics.messages("[");
    if (c.firstLine.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front().rfind(c.firstLine, 0), 0u) << lines.front();
    }
    EXPECT_EQ(world.finishes, c.remembered ? 1 : 0);
    EXPECT_EQ(control.pendingSubmissionShortcut().has_value(), c.remembered);
    EXPECT_FALSE(control.hasPendingWebAction());
    EXPECT_EQ(world.searchesSent.size(), c.presentation == Presentation::search ? 1u : 0u);
    if (!c.remembered) {
      EXPECT_FALSE(world.flow.pendingInsertionAttemptID().has_value());
      EXPECT_EQ(control.pendingSubmissionPresentation(), Presentation::hidden);
      continue;
    }
    EXPECT_EQ(control.pendingSubmissionShortcut(), SubmissionShortcut::commandReturn);
    EXPECT_EQ(control.pendingSubmissionPresentation(), c.presentation);
    // One attempt id names the request, the field's line and the paste.
    const auto id = world.flow.pendingInsertionAttemptID();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 8u);
    EXPECT_EQ(lines.front(), "[Submit] id=" + *id + " requested shortcut=command_return");
    const auto fieldLines = diagnostics.messages("[RecordingDestination] id=" + *id + " stage=send_click");
    EXPECT_EQ(fieldLines.size(), world.recordingField ? 1u : 0u);
    if (!fieldLines.empty()) {
      EXPECT_NE(fieldLines.front().find("policy=saved_editor_restore"), std::string::npos) << fieldLines.front();
    }
  }
}

}  // namespace
}  // namespace rz
