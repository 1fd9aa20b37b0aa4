// Focus commitment after an accepted gesture on a field: a field already
// focused starts at once; each host reaches its stage; a failed attempt
// re-resolves the field once and retries; a refresh that finds another
// control is refused; total failure cancels with its sound; a second gesture
// and stale tasks change nothing.

#include <gtest/gtest.h>

#include "accessibility/editor_desktop.h"
#include "coordination/GestureFocusCommitment.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "services/AppUpdateAdmission.h"
#include "support/test_world.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using namespace std::chrono_literals;
using platform::Point;
using platform::Rect;
using test::kEditor;
using test::kOther;

// The field made in World spans x 200 to 500 and y 200 to 240, so this point is its centre and
// lies well clear of the button at {700, 600}. The target_click trace is expected to quote these
// coordinates, so moving the point means changing that expectation too.
constexpr Point kGesturePoint{350, 220};  // Quartz, inside the field
// The log lines spell this trigger as trackpad_double_tap, and the failure sound's reason ends
// with the same word, so the expected strings below are tied to this choice.
constexpr GestureActivationTrigger kTrigger = GestureActivationTrigger::trackpadDoubleTap;

// Holds the remembered destination in memory and counts replacements. The opaque target and the
// interaction generation are inert, so no test here can depend on them.
struct Targets final : ActivationTargets {
  std::optional<EditableDestination> destination() const override { return destination_; }
  std::optional<OpaqueIBeamTarget> opaqueIBeamTarget() const override { return std::nullopt; }
  uint64_t interactionGeneration() const override { return 0; }
  TranscriptDestination verifiedTranscriptDestination() const override { return TranscriptDestination::prose; }
  // Counts each call, even one that stores an equal value, so a test can tell that a refresh wrote
  // the destination back although the field is the same element.
  void setDestination(std::optional<EditableDestination> destination) override {
    destination_ = std::move(destination);
    ++stores;
  }
  void setOpaqueIBeamTarget(std::optional<OpaqueIBeamTarget>) override {}
  void advanceInteractionGeneration() override {}
  // Clears without touching the count, so a cancellation never looks like a store.
  void resetPreparation() override { destination_.reset(); }

  // Tests assign this directly when they arrange a destination. That bypasses setDestination, so
  // stores counts only what the code under test wrote.
  std::optional<EditableDestination> destination_;
  int stores = 0;
};

// The editor frontmost with a button focused and the field under the
// gesture; the activation and the commitment over recording fakes.
struct World {
  // Runs after every member initialiser, so the activation and the commitment already hold their
  // facilities when the desktop is populated. Anything they need from the desktop's contents has
  // to be read later, not at construction.
  World() {
    test::addEditorOtherAndSpotlight(desktop);
    desktop.addWindow({.number = 9, .ownerPid = kEditor, .frame = {{1000, 100}, {300, 300}}});
    // The selection starts at 2 with length 3, the "llo" of "hello world". It is neither empty nor
    // at the end, so a preserved selection cannot be mistaken for a caret placed after the text.
    field = desktop.addElement({.pid = kEditor,
                                .role = "AXTextArea",
                                .frame = Rect{{200, 200}, {300, 40}},
                                .windowNumber = 7,
                                .selectedTextRange = ax::TextRange{2, 3},
                                .selectedTextRangeSettable = true,
                                .value = "hello world",
                                .settable = {"AXValue", "AXFocused"}});
    button = desktop.addElement(
        {.pid = kEditor, .role = "AXButton", .frame = Rect{{700, 600}, {50, 20}}, .windowNumber = 7});
    desktop.setFrontmost(kEditor);
    // Focus starts away from the field, so by default a commitment has to move it. The tests of
    // the immediate start focus the field themselves.
    desktop.setFocusedElement(button);
    testWorld.scheduler().advance(100s);
  }

  // Called from the initialisers of activation and commitment, so testWorld and desktop must be
  // declared before both.
  AXFacilities facilities() {
    return {desktop.accessibility(), desktop.workspace(), desktop.screens(), desktop.windows(), testWorld.clock(), testWorld.mainThread()};
  }
  // Edits the existing element rather than adding another, so the field handle and any destination
  // built from it stay valid.
  void setBehaviour(ax::ElementBehaviour behaviour) {
    desktop.updateElement(field, [&](ax::ElementDescription& d) { d.behaviour = behaviour; });
  }

  // The destination detection handling would have remembered for the field.
  EditableDestination destinationFor(const ax::Element& element) {
    auto f = facilities();
    // The desktop reports Quartz coordinates while the destination keeps an AppKit frame, hence
    // the conversion below. The result is dereferenced unchecked, so the element must have a
    // frame; the field and the button both do.
    const auto quartz = AccessibilitySupport::frame(f.accessibility, element);
    const auto window = AccessibilitySupport::owningWindowIdentity(f.accessibility, element);
    // The role is fixed to AXTextArea and the point to the gesture's, whatever element is passed.
    // A destination built for the button therefore differs in its target, frame and detected
    // element, but not in its detected role.
    return EditableDestination{
        .detection = {.element = element, .screenPoint = kGesturePoint, .role = "AXTextArea", .appName = "Editor"},
        .target = element,
        .frame = AccessibilitySupport::appKitFrame(f.screens, *quartz),
        .capturedProcessIdentifier = kEditor,
        .windowIdentity = window ? std::optional<uint32_t>(static_cast<uint32_t>(*window)) : std::nullopt,
    };
  }

  // An accepted gesture: the field remembered and the activation committed.
  void commit() {
    // Fills in the field only when nothing is remembered, so a destination arranged beforehand
    // survives, and a second commit reuses the first one's. It must come before start, which
    // otherwise rejects with reason=not_committed.
    if (!targets.destination_) targets.destination_ = destinationFor(field);
    activation.commitActivationPresentation(false);
  }
  void start() { commitment.startGestureDictation(kTrigger); }
  // Moves simulated time forward so that the focus task can pass its waits and finish. Assertions
  // about a task in flight have to come before this call.
  void settle() { testWorld.advance(1s); }
  void drain() { testWorld.drain(); }
  // Matches by prefix, so the length of the prefix decides what is caught: "focusCommit result"
  // leaves out the requested and initialResult lines, while plain "focusCommit" takes in all
  // three.
  std::vector<std::string> lines(const std::string& prefix) { return diagnostics.messages(prefix); }

  // The coordinator as the activation reaches it: only the start, the
  // cancellation and the error sound matter here.
  struct Host final : GestureActivationHost {
    explicit Host(World& world) : world(world) {}
    DictationController::State dictationState() override { return DictationController::State::idle; }
    // Records the attempt without starting anything, so the size of toggles is the number of
    // dictation starts the activation asked for.
    void startDictation(DictationAttempt attempt) override { world.toggles.push_back(attempt.id()); }
    // Ignored here, so the activity list holds only what the commitment reports through its own
    // host.
    void setActivityState(BubbleActivityState) override {}
    void hideControlBubble() override {}
    void hideSpeechBubble() override {}
    void showRecoveryOffer() override {}
    bool controlBubbleVisible() override { return false; }
    void setSendActionSuppressed(bool) override {}
    bool sendSuppressedFor(const AXElement&) override { return false; }
    void dropCursorMessage(bool) override {}
    void prepareTranscriptSurface(Point) override {}
    bool feedbackHoldsCoordinator() override { return false; }
    bool rejectDuringFeedbackSubmission() override { return false; }
    bool insertionInFlight() override { return false; }
    bool pasteUsingRecordingGesture(Point, GestureActivationTrigger) override { return false; }
    std::optional<EditableDestination> resolveEditable(Point, Point) override { return std::nullopt; }
    std::optional<OpaqueIBeamTarget> resolveOpaque(Point) override { return std::nullopt; }
    // Does nothing because the tests call the commitment directly through World::start.
    void startGestureDictation(GestureActivationTrigger) override {}
    void cancelCommittedActivation(const std::string& reason) override { world.cancel(reason); }
    void playErrorSound(const std::string& reason) override { world.sounds.push_back(reason); }
    void prepareLastDictationRecovery(const AXElement&) override {}
    void clearPendingSubmission() override {}
    std::optional<OnboardingPracticeAttempt> onboardingPractice() override { return std::nullopt; }
    void recordNotice(const std::string&) override {}
    bool secureEventInputEnabled() override { return false; }
    bool cursorPresentationSuppressedForOnboarding() override { return false; }
    bool feedbackRecordingOrSubmission() override { return false; }
    std::optional<std::pair<EditableDestination, std::string>> editableDestinationUnderGesture(Point,
                                                                                              Point) override {
      return std::nullopt;
    }
    bool transcriptHistoryShowsLivePage() override { return true; }
    bool feedbackActiveInSession() override { return false; }
    World& world;
  };
  // Both hosts lead here, so cancels gathers the reasons from the activation and from the
  // commitment alike. Dropping the activation and the remembered field together leaves nothing for
  // a later start to act on.
  void cancel(const std::string& reason) {
    cancels.push_back(reason);
    activation.resetActivation();
    targets.resetPreparation();
  }

  // Members are built in the order they are declared and destroyed in reverse. The capture comes
  // first so that it outlives everything that may log, and testWorld precedes the desktop
  // reference taken from it. Targets, admission and host must precede activation, which in turn
  // must precede commitment, since each is handed on to the later ones.
  test::CapturedDiagnostics diagnostics;
  test::TestWorld testWorld;
  platform::SimulatedDesktop& desktop = testWorld.desktop();
  ax::Element field, button;
  Targets targets;
  std::shared_ptr<AppUpdateAdmission> admission = AppUpdateAdmission::make(false);
  std::vector<std::string> toggles, cancels, sounds;
  std::vector<BubbleActivityState> activity;
  // Receives the World before it is fully built. That works because the constructor only stores
  // the reference; calling into the World from there would reach members not yet initialised.
  Host host{*this};
  GestureActivation activation{{facilities(), desktop.windowInfoList(), testWorld.clock()}, targets, *admission, host};
  // The coordinator as the commitment reports to it.
  struct CommitmentHost final : GestureFocusCommitmentHost {
    explicit CommitmentHost(World& world) : world(world) {}
    void setActivityState(BubbleActivityState s) override { world.activity.push_back(s); }
    void cancelCommittedActivation(const std::string& reason) override { world.cancel(reason); }
    void playErrorSound(const std::string& reason) override { world.sounds.push_back(reason); }
    World& world;
  };
  CommitmentHost commitmentHost{*this};
  GestureFocusCommitment commitment{
      {facilities(), desktop.events(), desktop.pointer(), testWorld.scheduler(), {}}, targets, activation, *admission,
      commitmentHost, testWorld.clock()};
};

// The assertions up to the selection check run with no settle, so they hold only if start does all
// its work before returning.
TEST(GestureFocusCommitmentTest, AlreadyFocusedFieldStartsAtOnceKeepingItsSelection) {
  World w;
  w.desktop.setFocusedElement(w.field);
  w.commit();
  w.start();

  // Synchronous: no task, the selection as the user left it.
  EXPECT_FALSE(w.activation.activationFocusTask());
  ASSERT_EQ(w.toggles.size(), 1u);
  EXPECT_TRUE(w.activation.activationTargetFocusCommitted());
  EXPECT_EQ(w.targets.destination_->activationSelection, (ax::TextRange{2, 3}));
  // The caret step still logs a line on this route, but as a decision to leave the selection
  // alone.
  const auto caret = w.lines("[GestureCaretPlacement]");
  ASSERT_EQ(caret.size(), 1u);
  EXPECT_NE(caret[0].find("action=preserveExistingSelection"), std::string::npos) << caret[0];
  EXPECT_EQ(w.lines("[GestureActivation] focusCommit requested"),
            std::vector<std::string>{
                "[GestureActivation] focusCommit requested trigger=trackpad_double_tap alreadyFocused=true"});
  EXPECT_NE(w.lines("[Activation] transition=committed_to_starting")[0].find("focusStage=already_focused"),
            std::string::npos);
  // Reads the selection back from the simulated field, which catches a write that the remembered
  // activationSelection alone would not reveal.
  EXPECT_EQ(
      AccessibilitySupport::copyAttribute<ax::TextRange>(w.desktop.accessibility(), "AXSelectedTextRange", w.field),
      (ax::TextRange{2, 3}));
  // Gives any work scheduled by mistake a chance to run before the trace is checked; the focus
  // trace belongs to the task route only.
  w.settle();
  EXPECT_TRUE(w.lines("[GestureFocusTrace]").empty());
}

// Drives one commitment per kind of host and checks that it stops at the first stage that works:
// the plain write, the write after activation, then the click on the target.
TEST(GestureFocusCommitmentTest, EachHostReachesTheStageItNeeds) {
  struct Row {
    const char* name;
    ax::ElementBehaviour behaviour;
    bool clicksApplied;
    const char* stage;
    bool syntheticClick;
  };
  // Clicks are disabled in the first two rows, so their success cannot come from a click. With
  // ignoresFirstFocusWrites = 1 the direct write is lost and the one after activation lands. With
  // ignoresFocusWrite no write ever lands, which leaves only the click.
  const std::vector<Row> rows{
      {"accepts the focus write", {}, false, "direct", false},
      {"ignores the write until activated", {.ignoresFirstFocusWrites = 1}, false, "after_activation", false},
      {"needs the click", {.ignoresFocusWrite = true}, true, "after_target_click", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.setBehaviour(row.behaviour);
    w.desktop.events().setClicksApplied(row.clicksApplied);
    w.commit();
    w.start();
    EXPECT_TRUE(w.activation.activationFocusTask());
    // Compared before settle, so the list holds just the state reported when the task began.
    EXPECT_EQ(w.activity, std::vector<BubbleActivityState>{BubbleActivityState::starting});
    w.settle();

    EXPECT_FALSE(w.activation.activationFocusTask());
    EXPECT_EQ(w.toggles.size(), 1u);
    EXPECT_TRUE(w.sounds.empty());
    EXPECT_TRUE(w.activation.activationTargetFocusCommitted());
    const std::string click = row.syntheticClick ? "true" : "false";
    // Comparing the whole list also proves that exactly one result line was written.
    EXPECT_EQ(w.lines("[GestureActivation] focusCommit result"),
              std::vector<std::string>{"[GestureActivation] focusCommit result trigger=trackpad_double_tap stage=" +
                                       std::string(row.stage) + " confirmed=true syntheticClick=" + click});
    const auto started = w.lines("[Activation] transition=committed_to_starting");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].find("focusStage=" + std::string(row.stage) + " syntheticDocumentClick=" + click),
              std::string::npos)
        << started[0];
    // The trace lines come in their order, the caret is placed at the end.
    const auto trace = w.lines("[GestureFocusTrace] phase=");
    // All three rows must produce four lines, so the target_click phase is traced even when the
    // direct write was enough and syntheticClick is false.
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_TRUE(trace[0].starts_with("[GestureFocusTrace] phase=before "));
    EXPECT_TRUE(trace[3].starts_with("[GestureFocusTrace] phase=target_click "));
    EXPECT_NE(trace[3].find("point={350, 220}"), std::string::npos) << trace[3];
    // "hello world" has 11 characters, so {11, 0} is an empty selection after the last one. On
    // this route the user's {2, 3} is replaced, unlike when the field was already focused.
    EXPECT_EQ(w.targets.destination_->activationSelection, (ax::TextRange{11, 0}));
  }
}

// Counts the writes: the first attempt loses one directly and one after activation, and its click
// has no effect, so it fails. The retry's direct write is the third and the first to be honoured.
TEST(GestureFocusCommitmentTest, FailedAttemptRefreshesTheFieldAndTheRetrySucceeds) {
  World w;
  // Both writes of the first attempt are lost and its click does nothing;
  // the retry's write is honoured.
  w.setBehaviour({.ignoresFirstFocusWrites = 2});
  w.desktop.events().setClicksApplied(false);
  w.commit();
  // Taken after the commit, so the later comparison measures only stores made from start onwards.
  const int storesBefore = w.targets.stores;
  w.start();
  w.settle();

  EXPECT_EQ(w.lines("[GestureActivation] focusCommit initialResult"),
            std::vector<std::string>{"[GestureActivation] focusCommit initialResult trigger=trackpad_double_tap "
                                     "stage=failed confirmed=false syntheticClick=true"});
  // The trailing space in the prefix matters: without it the target_refresh_retry line would match
  // as well and the comparison would fail.
  EXPECT_EQ(w.lines("[GestureFocusTrace] phase=target_refresh "),
            std::vector<std::string>{"[GestureFocusTrace] phase=target_refresh permitted=true identityChanged=false "
                                     "activePID=501 refreshedPID=501 semanticRoleMatches=true geometryMatches=true "
                                     "sameWindow=true"});
  const auto retry = w.lines("[GestureFocusTrace] phase=target_refresh_retry");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_TRUE(retry[0].starts_with(
      "[GestureFocusTrace] phase=target_refresh_retry identityChanged=false stage=direct directSetterAccepted=true"))
      << retry[0];
  // The final stage is the retry's "direct" with target_refresh_ in front. syntheticClick is true
  // although the retry landed by a write, because the first attempt had already sent a click.
  EXPECT_EQ(w.lines("[GestureActivation] focusCommit result"),
            std::vector<std::string>{"[GestureActivation] focusCommit result trigger=trackpad_double_tap "
                                     "stage=target_refresh_direct confirmed=true syntheticClick=true"});
  EXPECT_EQ(w.toggles.size(), 1u);
  EXPECT_TRUE(w.sounds.empty());
  // The refreshed destination replaced the remembered one.
  EXPECT_GT(w.targets.stores, storesBefore);
  EXPECT_NE(w.targets.destination_->detection.evidence.find("activation target refreshed at original pointer point"),
            std::string::npos);
}

// Calls the refresh directly, with no commit or start. The desktop stays as it is and the
// remembered destination is altered instead, which looks to the refresh as if the control had
// changed since the gesture.
TEST(GestureFocusCommitmentTest, RefreshRefusesAnotherControl) {
  struct Row {
    const char* name;
    std::function<void(EditableDestination&)> remembered;
    bool permitted;
    const char* flags;
  };
  // The element is the same in every row, so identityChanged stays false and a refusal rests on
  // the flags alone. The field's window is 7, so the second row remembers 8. Moving x by 4.5
  // exceeds the tolerance, while a width of 296 against 300 differs by exactly 4 and still
  // matches, so the limit is inclusive.
  const std::vector<Row> rows{
      {"the same control", [](EditableDestination&) {}, true,
       "semanticRoleMatches=true geometryMatches=true sameWindow=true"},
      {"another window", [](EditableDestination& d) { d.windowIdentity = *d.windowIdentity + 1; }, false,
       "semanticRoleMatches=true geometryMatches=true sameWindow=false"},
      {"another role", [](EditableDestination& d) { d.detection.role = "AXTextField"; }, false,
       "semanticRoleMatches=false geometryMatches=true sameWindow=true"},
      {"a frame moved by more than 4 points", [](EditableDestination& d) { d.frame->origin.x += 4.5; }, false,
       "semanticRoleMatches=true geometryMatches=false sameWindow=true"},
      {"a frame within 4 points", [](EditableDestination& d) { d.frame->size.width -= 4; }, true,
       "semanticRoleMatches=true geometryMatches=true sameWindow=true"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    auto destination = w.destinationFor(w.field);
    row.remembered(destination);
    w.targets.destination_ = destination;
    const auto answer = w.commitment.refreshActivationTargetAfterFailedFocus(w.field, destination.detection);
    EXPECT_EQ(answer.has_value(), row.permitted);
    // A permitted refresh stores the destination once; a refused one must leave the remembered
    // value untouched.
    EXPECT_EQ(w.targets.stores, row.permitted ? 1 : 0);
    EXPECT_EQ(w.lines("[GestureFocusTrace] phase=target_refresh"),
              std::vector<std::string>{std::string("[GestureFocusTrace] phase=target_refresh permitted=") +
                                       (row.permitted ? "true" : "false") +
                                       " identityChanged=false activePID=501 refreshedPID=501 " + row.flags});
  }

  // Nothing at the point, or a destination that is no longer the field.
  World w;
  auto destination = w.destinationFor(w.field);
  w.targets.destination_ = destination;
  // The destination still names the field while the button is passed as the element that failed,
  // so the refresh must refuse although the point itself resolves.
  EXPECT_FALSE(w.commitment.refreshActivationTargetAfterFailedFocus(w.button, destination.detection));
  // Changes only the local copy. The remembered destination keeps the original point, and the
  // second refusal comes from the detection passed in.
  destination.detection.screenPoint = {5000, 5000};
  EXPECT_FALSE(w.commitment.refreshActivationTargetAfterFailedFocus(w.field, destination.detection));
  // Both refusals log the same reason, so this line does not tell a changed destination from an
  // empty point.
  EXPECT_EQ(w.lines("[GestureFocusTrace] phase=target_refresh"),
            std::vector<std::string>(2, "[GestureFocusTrace] phase=target_refresh rejected=unresolved_original_point"));
  EXPECT_EQ(w.targets.stores, 0);
}

// Covers the two places where a commitment can end in failure: after the task has used up its
// attempts, and inside start before any task exists. Both cancel with the same reason, so only the
// sound tells them apart.
TEST(GestureFocusCommitmentTest, CommitmentThatCannotBeConfirmedCancelsWithItsSound) {
  struct Row {
    const char* name;
    std::function<void(World&)> arrange;
    const char* sound;
    bool startsTask;
  };
  const std::vector<Row> rows{
      {"focus never lands",
       [](World& w) {
         w.setBehaviour({.ignoresFocusWrite = true});
         w.desktop.events().setClicksApplied(false);
       },
       "gesture_focus_failed_after_trackpad_double_tap", true},
      {"the application lost the front before the commitment", [](World& w) { w.desktop.setFrontmost(kOther); },
       "gesture_target_changed_before_activation", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    row.arrange(w);
    w.commit();
    w.start();
    // Has to be read before settle, since by the end neither row has a task left.
    EXPECT_EQ(w.activation.activationFocusTask().has_value(), row.startsTask);
    w.settle();
    EXPECT_EQ(w.sounds, std::vector<std::string>{row.sound});
    EXPECT_EQ(w.cancels, std::vector<std::string>{"target_changed"});
    EXPECT_TRUE(w.toggles.empty());
    EXPECT_FALSE(w.activation.activationFocusTask());
    EXPECT_EQ(w.activation.interactionPhase(), GestureInteractionPhase::hidden);
    // The early refusal is not expected to report activity or a result line, and back() must not
    // be called on an empty list, so these checks belong to the row that ran a task.
    if (row.startsTask) {
      EXPECT_EQ(w.activity.back(), BubbleActivityState::idle);
      EXPECT_EQ(w.lines("[GestureActivation] focusCommit result"),
                std::vector<std::string>{"[GestureActivation] focusCommit result trigger=trackpad_double_tap "
                                         "stage=failed confirmed=false syntheticClick=true"});
    }
  }
}

// Each row begins with a valid commitment and then removes one condition, so arrange must run
// between commit and start. A required update prompts the user and logs no rejection; the other
// two log a rejection and show no prompt.
TEST(GestureFocusCommitmentTest, StartRefusedWithoutACommittedActivationOrWhileAnUpdateIsRequired) {
  struct Row {
    const char* name;
    std::function<void(World&)> arrange;
    int updatePrompts;
    std::size_t rejections;
  };
  const std::vector<Row> rows{
      {"an update is required", [](World& w) { w.admission->requiresUpdate = true; }, 1, 0},
      {"no committed activation", [](World& w) { w.activation.resetActivation(); }, 0, 1},
      {"no remembered field", [](World& w) { w.targets.destination_.reset(); }, 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    int prompts = 0;
    w.admission->showRequiredUpdate = [&prompts] { ++prompts; };
    w.commit();
    row.arrange(w);
    w.start();
    w.settle();
    EXPECT_EQ(prompts, row.updatePrompts);
    EXPECT_EQ(w.lines("[Activation] state=rejected reason=not_committed").size(), row.rejections);
    // The short prefix also covers the requested line, so this proves that start turned back
    // before it asked for focus at all.
    EXPECT_TRUE(w.lines("[GestureActivation] focusCommit").empty());
    EXPECT_FALSE(w.activation.activationFocusTask());
    EXPECT_TRUE(w.toggles.empty());
    EXPECT_TRUE(w.sounds.empty());
  }
}

// The host loses the direct write, so the first task cannot finish at its first stage and is still
// pending when the second gesture arrives.
TEST(GestureFocusCommitmentTest, SecondGestureDuringTheTaskIsIgnored) {
  World w;
  w.setBehaviour({.ignoresFirstFocusWrites = 1});
  w.commit();
  w.start();
  const auto task = w.activation.activationFocusTask();
  ASSERT_TRUE(task);
  w.start();
  // The same task must remain. A replacement would also leave a task present, so checking for
  // presence alone would not be enough.
  EXPECT_EQ(w.activation.activationFocusTask(), task);
  EXPECT_EQ(w.lines("[GestureActivation] activation=ignored"),
            std::vector<std::string>{"[GestureActivation] activation=ignored reason=focus_commit_in_progress"});
  w.settle();
  EXPECT_EQ(w.toggles.size(), 1u);
  EXPECT_EQ(w.lines("[GestureActivation] focusCommit result").size(), 1u);
}

TEST(GestureFocusCommitmentTest, StaleTaskEndsWithoutAWord) {
  struct Row {
    const char* name;
    std::function<void(World&)> meanwhile;
    std::size_t toggles;  // of the newer commitment, if any
  };
  // The newer commitment focuses the field first, so it starts synchronously, with one toggle and
  // neither a task nor trace lines; any trace seen later must come from the old task. The last row
  // swaps the destination directly and leaves the activation alone, so the old task has to notice
  // the change of target itself.
  const std::vector<Row> rows{
      {"a newer commitment",
       [](World& w) {
         w.commit();
         w.desktop.setFocusedElement(w.field);
         w.start();
       },
       1},
      {"the interaction was reset", [](World& w) { w.cancel("user"); }, 0},
      {"the remembered field was replaced",
       [](World& w) {
         auto other = w.destinationFor(w.button);
         w.targets.destination_ = other;
       },
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    // Left alone, this task would fail with its lines and its sound.
    w.setBehaviour({.ignoresFocusWrite = true});
    w.desktop.events().setClicksApplied(false);
    w.commit();
    w.start();
    w.drain();  // the old task waits for its click to take effect
    row.meanwhile(w);
    w.settle();
    // The old task wrote none of its lines and started nothing.
    EXPECT_TRUE(w.lines("[GestureFocusTrace]").empty());
    // Looks only for result lines, because each start that goes ahead may properly have logged its
    // requested line.
    EXPECT_TRUE(w.lines("[GestureActivation] focusCommit result").empty());
    EXPECT_EQ(w.toggles.size(), row.toggles);
    EXPECT_TRUE(w.sounds.empty());
    EXPECT_FALSE(w.activation.activationFocusTask());
  }
}

}  // namespace
}  // namespace rz
