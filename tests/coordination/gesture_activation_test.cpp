// The gesture activation door: a recognised double tap over a field or a
// window Accessibility cannot see becomes a started dictation; every refusal
// in its checking order; the interaction reset and what it makes stale.

#include "coordination/GestureActivation.h"

#include <gtest/gtest.h>

#include <regex>

#include "accessibility/editor_desktop.h"
#include "coordination/InteractionReset.h"
#include "coordination/TrackpadGestureDecisions.h"
#include "foundation/DictationLatencyTrace.h"
#include "foundation/MainActorWatchdog.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "services/AppUpdateAdmission.h"
#include "support/test_world.h"

namespace rz {
namespace {

using platform::Point;
using platform::Rect;
using State = DictationController::State;

constexpr Point kFieldPoint{350, 220};  // Quartz, inside the editor's field and window 7
constexpr int32_t kEditorWindow = 7;

// Detection handling's state as plain fields, with a journal of the resets.
struct FakeTargets final : ActivationTargets {
  std::optional<EditableDestination> destination() const override { return destination_; }
  std::optional<OpaqueIBeamTarget> opaqueIBeamTarget() const override { return opaque_; }
  uint64_t interactionGeneration() const override { return generation_; }
  TranscriptDestination verifiedTranscriptDestination() const override { return transcriptDestination_; }
  void setDestination(std::optional<EditableDestination> destination) override { destination_ = std::move(destination); }
  void setOpaqueIBeamTarget(std::optional<OpaqueIBeamTarget> target) override { opaque_ = std::move(target); }
  void advanceInteractionGeneration() override {
    ++generation_;
    journal->push_back("interaction_generation");
  }
  void resetPreparation() override {
    destination_.reset();
    opaque_.reset();
    journal->push_back("preparation");
  }

  std::vector<std::string>* journal = nullptr;
  std::optional<EditableDestination> destination_;
  std::optional<OpaqueIBeamTarget> opaque_;
  uint64_t generation_ = 0;
  TranscriptDestination transcriptDestination_ = TranscriptDestination::prose;
};

struct ToggleCall {
  double requestedAt = 0;
  std::string startupID;
  std::shared_ptr<DictationLatencyTrace> trace;
  TranscriptDestination destination = TranscriptDestination::prose;
};

// One desktop with the editor frontmost and its field focused, the
// activation over fakes of the rest of the flow, the reset and the trackpad
// decisions that feed the activation.
struct World final : GestureActivationHost {
  World() {
    targets_.journal = &journal_;
    test::addEditorOtherAndSpotlight(desktop_);
    desktop_.addWindow({.number = 9, .ownerPid = test::kOther, .frame = {{1000, 100}, {300, 300}}});
    field_ = desktop_.addElement({.pid = test::kEditor, .role = "AXTextField", .frame = Rect{{200, 200}, {300, 40}},
                                  .windowNumber = kEditorWindow, .settable = {"AXValue"}});
    desktop_.setFrontmost(test::kEditor);
    desktop_.setFocusedElement(field_);
    editable_ = EditableDestination{.detection = {.element = field_, .screenPoint = kFieldPoint, .appName = "Editor"},
                                    .target = field_,
                                    .capturedProcessIdentifier = test::kEditor};
    world_.scheduler().advance(std::chrono::seconds(100));
  }

  double now() { return world_.clock().systemUptimeSeconds(); }
  TrackpadGestureContext context(double age = 0) {
    return {.quartzPoint = kFieldPoint, .capturedAtUptime = now() - age, .windowOwnerPID = test::kEditor,
            .windowNumber = kEditorWindow};
  }
  Point appKit(Point quartz) { return *AccessibilitySupport::appKitPoint(desktop_.screens(), quartz); }

  bool doubleTap(const TrackpadGestureContext& context) {
    return gestures_.activateProductionTrackpadDoubleTap(appKit(*context.quartzPoint), *context.quartzPoint, context,
                                                         GestureActivationTrigger::trackpadDoubleTap);
  }
  // The recogniser's decision, as the monitor hands it on.
  void recognise(TrackpadTapDecision decision, std::optional<TrackpadGestureContext> context) {
    decisions_.handleProductionTrackpadEvent({.decision = std::move(decision), .context = std::move(context)});
  }
  void drain() { world_.drain(); }

  // ---- The coordinator as the activation reaches it.
  State dictationState() override { return state_; }
  void startDictation(DictationAttempt attempt) override {
    toggles_.push_back({attempt.requestedAt().value_or(-1), attempt.id(), attempt.trace(), attempt.destination()});
  }
  void setActivityState(BubbleActivityState s) override { activity_.push_back(s); }
  void hideControlBubble() override { journal_.push_back("hide_control"); }
  void hideSpeechBubble() override { journal_.push_back("hide_speech"); }
  void showRecoveryOffer() override { journal_.push_back("show_offer"); }
  bool controlBubbleVisible() override { return false; }
  void setSendActionSuppressed(bool suppressed) override { sendSuppressed_ = suppressed; }
  bool sendSuppressedFor(const AXElement&) override { return true; }
  void dropCursorMessage(bool records) override { journal_.push_back(records ? "drop_hint_familiar" : "drop_hint"); }
  void prepareTranscriptSurface(Point at) override {
    surfaceAnchors_.push_back(at);
    operationsAtSurface_.push_back(MainActorOperation::shared().observation().at("activeOperation"));
    if (stateAfterSurface_) state_ = *stateAfterSurface_;
  }
  bool feedbackHoldsCoordinator() override { return feedbackHolds_; }
  bool rejectDuringFeedbackSubmission() override { return feedbackSubmitting_; }
  bool insertionInFlight() override { return insertionInFlight_; }
  bool pasteUsingRecordingGesture(Point, GestureActivationTrigger) override {
    ++recordingGestures_;
    return true;
  }
  std::optional<EditableDestination> resolveEditable(Point, Point) override { return resolvedEditable_; }
  std::optional<OpaqueIBeamTarget> resolveOpaque(Point) override { return resolvedOpaque_; }
  void startGestureDictation(GestureActivationTrigger trigger) override { startFocus_(trigger); }
  void cancelCommittedActivation(const std::string& reason) override {
    cancelled_.push_back(reason);
    reset_.clearInteractionState();
  }
  void playErrorSound(const std::string& reason) override { errorSounds_.push_back(reason); }
  void prepareLastDictationRecovery(const AXElement&) override {}
  // How many starts came before each clear of the pending submission.
  void clearPendingSubmission() override { submissionClears_.push_back(toggles_.size()); }
  std::optional<OnboardingPracticeAttempt> onboardingPractice() override { return practice_; }
  void recordNotice(const std::string& text) override { notices_.push_back(text); }
  bool secureEventInputEnabled() override { return secureInput_; }
  bool cursorPresentationSuppressedForOnboarding() override { return onboardingSuppressed_; }
  bool feedbackRecordingOrSubmission() override { return feedbackTrace_; }
  std::optional<std::pair<EditableDestination, std::string>> editableDestinationUnderGesture(Point, Point) override {
    return underGesture_;
  }
  bool transcriptHistoryShowsLivePage() override { return historyLive_; }
  bool feedbackActiveInSession() override { return feedbackActive_; }

  // The interaction reset's parts, journalled by name.
  struct ResetHost final : InteractionResetHost {
    explicit ResetHost(World& w) : w(w) {}
    void step(const char* name) { w.journal_.push_back(name); }
    void cancelDestinationTasks() override { step("destination_tasks"); }
    void clearDestinationReturn() override { step("destination_return"); }
    void leaveTranscriptHistory() override { step("history"); }
    void resetFeedbackSession() override { step("feedback_session"); }
    void resetCompletion() override { step("completion"); }
    void resetTranscriptSurface() override { step("transcript_surface"); }
    void cancelCursorMessageStationary() override { step("hint_stationary"); }
    bool resetCursorMessageCapsule() override {
      step("capsule");
      return w.capsuleVisible_;
    }
    void disarmPreDispatchObserver() override { step("key_down_observer"); }
    void clearSendActionSuppression() override { step("send_suppression"); }
    void clearLastDictationCandidate() override { step("last_dictation"); }
    void hideControlBubble() override { step("control_bubble"); }
    World& w;
  };

  // The coordinator as the recogniser's decisions reach it.
  struct DecisionsHost final : TrackpadGestureDecisionsHost {
    explicit DecisionsHost(World& w) : w(w) {}
    void note(std::string text) { w.prewarms_.push_back(std::move(text)); }
    bool dictationIdle() override { return w.state_ == State::idle; }
    bool recordingGestureDestinationMatches(Point) override { return w.onRecordingField_; }
    bool floatingInterfaceTakesTap(Point, std::optional<int32_t>) override { return w.bubblesTakeTaps_; }
    void resetRecognition() override { note("reset_recognition"); }
    void beginSpeechAnticipation(const std::string& trigger) override { note("anticipation begin " + trigger); }
    void finishSpeechAnticipation(bool accepted, const std::string& reason) override {
      note(std::string("anticipation ") + (accepted ? "accepted " : "rejected ") + reason);
    }
    void beginMicrophonePrewarm(int64_t fingers, int64_t ms) override {
      note("microphone begin " + std::to_string(fingers) + " " + std::to_string(ms));
    }
    void finishMicrophonePrewarm(bool accepted, const std::string& reason) override {
      note(std::string("microphone ") + (accepted ? "accepted " : "rejected ") + reason);
    }
    void recordNotice(const std::string& text) override { w.notices_.push_back(text); }
    void quarantineTransport(const std::string& scope, const std::string& reason) override {
      note("quarantine " + scope + " " + reason);
    }
    void promoteTransport(const std::string& scope) override { note("promote " + scope); }
    bool activate(Point a, Point q, const TrackpadGestureContext& context, GestureActivationTrigger trigger) override {
      return w.gestures_.activateProductionTrackpadDoubleTap(a, q, context, trigger);
    }
    World& w;
  };

  std::vector<std::string> lines(const std::string& prefix) { return diagnostics_.messages(prefix); }

  // Recording into the editor's field, and a gesture landing on it.
  void recordOnTheField() {
    state_ = State::recording;
    auto recording = *editable_;
    recording.windowServerIdentity = TrackpadWindowIdentity{test::kEditor, kEditorWindow, false};
    targets_.destination_ = recording;
    underGesture_ = std::make_pair(recording, std::string("pointer"));
  }

  test::CapturedDiagnostics diagnostics_;
  test::TestWorld world_;
  platform::SimulatedDesktop& desktop_ = world_.desktop();
  AXFacilities facilities_{desktop_.accessibility(), desktop_.workspace(), desktop_.screens(), desktop_.windows(), world_.clock(), world_.mainThread()};
  AXElement field_;
  std::vector<std::string> journal_;
  FakeTargets targets_;
  std::shared_ptr<AppUpdateAdmission> admission_ = AppUpdateAdmission::make(false);

  State state_ = State::idle;
  std::optional<State> stateAfterSurface_;
  bool feedbackHolds_ = false, feedbackSubmitting_ = false, insertionInFlight_ = false;
  bool capsuleVisible_ = false, onRecordingField_ = false, bubblesTakeTaps_ = false;
  int recordingGestures_ = 0;
  bool secureInput_ = false, onboardingSuppressed_ = false, feedbackTrace_ = false, feedbackActive_ = false;
  bool historyLive_ = true;
  std::optional<std::pair<EditableDestination, std::string>> underGesture_;
  std::optional<EditableDestination> editable_;
  std::optional<EditableDestination> resolvedEditable_;
  std::optional<OpaqueIBeamTarget> resolvedOpaque_;
  std::optional<OnboardingPracticeAttempt> practice_;
  std::vector<ToggleCall> toggles_;
  std::vector<BubbleActivityState> activity_;
  std::vector<Point> surfaceAnchors_;
  // What a main-thread stall would be attributed to while the surface is
  // prepared.
  std::vector<std::string> operationsAtSurface_;
  std::optional<bool> sendSuppressed_;
  std::vector<std::string> cancelled_, errorSounds_, notices_, prewarms_;
  std::vector<size_t> submissionClears_;

  GestureActivation gestures_{
      {facilities_, desktop_.windowInfoList(), world_.clock()}, targets_, *admission_, *this};
  ResetHost resetHost_{*this};
  InteractionReset reset_{targets_, gestures_, resetHost_};
  DecisionsHost decisionsHost_{*this};
  TrackpadGestureDecisions decisions_{desktop_.screens(), decisionsHost_};

  // The focus commitment of the editable road: the field already has focus,
  // so it finishes at once.
  std::function<void(GestureActivationTrigger)> startFocus_ = [this](GestureActivationTrigger trigger) {
    const auto destination = targets_.destination();
    gestures_.setActivationTargetFocusCommitted(true);
    gestures_.finishGestureActivation(destination->detection, *destination->target, "already_focused", false,
                                      trigger);
  };
};

bool isStartupID(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{8}")); }

// ---- The editable road ---------------------------------------------------------------

TEST(GestureActivationTest, DoubleTapOverAFocusedFieldStartsTheDictationWithAFreshStartup) {
  for (const auto destination : {TranscriptDestination::prose, TranscriptDestination::search}) {
    SCOPED_TRACE(destination == TranscriptDestination::search ? "search" : "prose");
    World w;
    w.targets_.transcriptDestination_ = destination;
    w.resolvedEditable_ = w.editable_;
    w.admission_->prepared = true;  // so a re-evaluation is visible as a scheduled one
    const uint64_t generationBefore = w.gestures_.activationGeneration();

    w.recognise(TrackpadTapDecision::DoubleTap{1, 180, false}, w.context());

    ASSERT_EQ(w.toggles_.size(), 1u);
    const ToggleCall call = w.toggles_[0];  // a copy: the next gesture grows the list
    EXPECT_TRUE(isStartupID(call.startupID)) << call.startupID;
    EXPECT_EQ(w.submissionClears_, std::vector<size_t>{0}) << "the last submission is forgotten before the start";
    EXPECT_DOUBLE_EQ(call.requestedAt, w.world_.clock().referenceDateSeconds());
    ASSERT_NE(call.trace, nullptr);
    EXPECT_EQ(call.destination, destination);
    EXPECT_EQ(w.gestures_.pendingGestureLatency(), nullptr);  // taken exactly once

    // Committed, then started: the generation moved twice and the phase is recording.
    EXPECT_EQ(w.gestures_.activationGeneration(), generationBefore + 2);
    EXPECT_EQ(w.gestures_.interactionPhase(), GestureInteractionPhase::recording);
    EXPECT_TRUE(w.admission_->evaluationScheduled());
    EXPECT_EQ(w.targets_.destination_->target, w.field_);
    EXPECT_FALSE(w.targets_.opaque_);
    EXPECT_EQ(w.sendSuppressed_, true);
    EXPECT_EQ(w.journal_, std::vector<std::string>{"drop_hint_familiar"});
    EXPECT_EQ(w.activity_, std::vector<BubbleActivityState>{BubbleActivityState::starting});
    const Point appKit = w.appKit(kFieldPoint);
    EXPECT_EQ(w.gestures_.productActivationCursor(), appKit);
    EXPECT_EQ(w.surfaceAnchors_, std::vector<Point>{appKit});
    EXPECT_EQ(w.operationsAtSurface_, std::vector<std::string>{"startup_presentation"});
    EXPECT_EQ(MainActorOperation::shared().observation().at("activeOperation"), "unattributed");

    EXPECT_EQ(w.lines("[TrackpadGesture]"),
              (std::vector<std::string>{
                  "[TrackpadGesture] gesture=oneFingerDoubleTap result=recognized intervalMs=180 "
                  "reusedPathIdentifier=false",
                  "[TrackpadGesture] activation=accepted action=dictate_to_editable_field gesture=oneFingerDoubleTap "
                  "reminderRequired=false"}));
    EXPECT_EQ(w.lines("[DictationLatency]"),
              std::vector<std::string>{"[DictationLatency] attempt=" + call.startupID +
                                       " phase=immediate_ui_feedback elapsedMilliseconds=0"});
    EXPECT_EQ(w.lines("[Activation]"),
              std::vector<std::string>{"[Activation] transition=committed_to_starting trigger=trackpad_double_tap "
                                       "indicatorReceivedInput=false focusStage=already_focused "
                                       "syntheticDocumentClick=false app=Editor targetPID=501"});
    EXPECT_EQ(w.prewarms_, (std::vector<std::string>{"anticipation accepted second_tap_accepted",
                                                     "microphone accepted second_tap_accepted"}));

    // The next dictation gets a startup of its own.
    w.state_ = State::idle;
    ASSERT_TRUE(w.doubleTap(w.context()));
    ASSERT_EQ(w.toggles_.size(), 2u);
    EXPECT_NE(w.toggles_[1].startupID, call.startupID);
    EXPECT_NE(w.toggles_[1].trace, call.trace);
  }
}

TEST(GestureActivationTest, OnboardingPracticeIsRecordedWithTheStart) {
  World w;
  w.resolvedEditable_ = w.editable_;
  w.practice_ = OnboardingPracticeAttempt{"flow-1", OnboardingPracticeExercise::whisper};
  ASSERT_TRUE(w.doubleTap(w.context()));
  EXPECT_EQ(w.gestures_.onboardingPracticeAttempt(), w.practice_);
  EXPECT_EQ(w.lines("[OnboardingFlow]"),
            std::vector<std::string>{"[OnboardingFlow] flow=flow-1 exercise=whisper stage=activation_committed state=idle"});

  w.practice_.reset();
  w.state_ = State::idle;
  ASSERT_TRUE(w.doubleTap(w.context()));
  EXPECT_EQ(w.gestures_.onboardingPracticeAttempt(), std::nullopt);
}

// Focus left the field while it was being committed: nothing starts and
// nothing stays committed.
TEST(GestureActivationTest, AFieldThatLostFocusBeforeTheStartCancelsTheActivation) {
  World w;
  w.resolvedEditable_ = w.editable_;
  w.startFocus_ = [&w](GestureActivationTrigger trigger) {
    w.desktop_.setFrontmost(test::kOther);
    const auto destination = w.targets_.destination();
    w.gestures_.finishGestureActivation(destination->detection, *destination->target, "direct", true, trigger);
  };

  EXPECT_TRUE(w.doubleTap(w.context()));  // accepted; the start itself failed

  EXPECT_TRUE(w.toggles_.empty());
  EXPECT_EQ(w.cancelled_, std::vector<std::string>{"target_changed"});
  EXPECT_EQ(w.errorSounds_, std::vector<std::string>{"gesture_target_changed_after_focus"});
  EXPECT_EQ(w.activity_, std::vector<BubbleActivityState>{BubbleActivityState::idle});
  EXPECT_EQ(w.gestures_.interactionPhase(), GestureInteractionPhase::hidden);
  EXPECT_FALSE(w.targets_.destination_);
  EXPECT_TRUE(w.lines("[Activation]").empty());
}

// ---- The opaque road ------------------------------------------------------------------

TEST(GestureActivationTest, DoubleTapOverAnOpaqueWindowRecordsAtOnce) {
  World w;
  w.resolvedOpaque_ = OpaqueIBeamTarget{.processIdentifier = test::kEditor, .quartzPoint = kFieldPoint,
                                        .window = {kEditorWindow, test::kEditor, {{100, 100}, {800, 600}}}};
  w.targets_.destination_ = w.editable_;  // a field prepared earlier gives way

  w.recognise(TrackpadTapDecision::DoubleTap{1, 150, true}, w.context());

  ASSERT_EQ(w.toggles_.size(), 1u);
  const ToggleCall& call = w.toggles_[0];
  EXPECT_TRUE(isStartupID(call.startupID));
  EXPECT_EQ(w.submissionClears_, std::vector<size_t>{0}) << "the last submission is forgotten before the start";
  EXPECT_NE(call.trace, nullptr);
  EXPECT_EQ(call.destination, TranscriptDestination::prose);
  EXPECT_EQ(w.gestures_.pendingGestureLatency(), nullptr);
  EXPECT_EQ(w.gestures_.interactionPhase(), GestureInteractionPhase::recording);
  EXPECT_FALSE(w.targets_.destination_);
  EXPECT_EQ(w.targets_.opaque_, w.resolvedOpaque_);
  EXPECT_EQ(w.sendSuppressed_, false);
  EXPECT_EQ(w.activity_, std::vector<BubbleActivityState>{BubbleActivityState::starting});
  EXPECT_EQ(w.lines("[OpaqueIBeamCapture]"),
            (std::vector<std::string>{
                "[OpaqueIBeamCapture] action=accepted gesture=oneFingerDoubleTap targetPID=501 windowID=7",
                "[OpaqueIBeamCapture] id=" + call.startupID +
                    " phase=recording_started targetKind=opaque_ibeam gesture=oneFingerDoubleTap targetPID=501"}));
  EXPECT_EQ(w.prewarms_, (std::vector<std::string>{"anticipation accepted second_tap_accepted",
                                                   "microphone accepted second_tap_accepted"}));
}

// A start refused after the commit answers the gesture false and leaves no
// committed activation (nor its trace) behind.
TEST(GestureActivationTest, ARefusedOpaqueStartCancelsTheCommittedActivation) {
  World w;
  w.resolvedOpaque_ = OpaqueIBeamTarget{.processIdentifier = test::kEditor,
                                        .window = {kEditorWindow, test::kEditor, {}}};
  w.stateAfterSurface_ = State::requestingPermission;  // the controller moved on meanwhile

  w.recognise(TrackpadTapDecision::DoubleTap{1, 150, false}, w.context());

  EXPECT_TRUE(w.toggles_.empty());
  const auto warnings = w.diagnostics_.events("[OpaqueIBeamCapture] action=rejected");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "[OpaqueIBeamCapture] action=rejected reason=invalid_recording_state");
  EXPECT_EQ(warnings[0].level, DiagnosticLevel::warning);
  EXPECT_EQ(w.cancelled_, std::vector<std::string>{"target_changed"});
  EXPECT_EQ(w.gestures_.interactionPhase(), GestureInteractionPhase::hidden);
  EXPECT_EQ(w.gestures_.pendingGestureLatency(), nullptr);
  EXPECT_FALSE(w.targets_.opaque_);
  EXPECT_EQ(w.prewarms_, (std::vector<std::string>{"anticipation rejected second_tap_rejected",
                                                   "microphone rejected second_tap_rejected"}));
}

// ---- Refusals, in checking order ----------------------------------------------------------

struct Refusal {
  const char* name;
  std::function<void(World&, TrackpadGestureContext&)> arrange;
  std::vector<std::string> lines;  // [TrackpadGesture] activation lines
  std::vector<std::string> notices;
};

TEST(GestureActivationTest, RefusalsInCheckingOrderStartNothing) {
  const std::string stale = "[TrackpadGesture] activation=rejected reason=stale_or_switched_window_context";
  const std::string inFlight = "[TrackpadGesture] activation=rejected reason=insertion_in_flight";
  const std::string insertionNotice = "Finishing the previous insertion\u2014try again in a moment.";
  const std::vector<Refusal> rows = {
      {"recording, stale: no line, the dictation goes on",
       [](World& w, TrackpadGestureContext& c) {
         w.state_ = State::recording;
         c.capturedAtUptime -= 1;
       },
       {}, {}},
      {"update admission blocks", [](World& w, TrackpadGestureContext&) { w.admission_->requiresUpdate = true; }, {}, {}},
      {"feedback holds the coordinator, even with a stale context",
       [](World& w, TrackpadGestureContext& c) {
         w.feedbackHolds_ = true;
         c.capturedAtUptime -= 1;
       },
       {}, {}},
      {"feedback submission in flight", [](World& w, TrackpadGestureContext&) { w.feedbackSubmitting_ = true; }, {}, {}},
      {"captured 0.36 s ago", [](World&, TrackpadGestureContext& c) { c.capturedAtUptime -= 0.36; }, {stale}, {}},
      {"captured in the future", [](World&, TrackpadGestureContext& c) { c.capturedAtUptime += 0.01; }, {stale}, {}},
      {"without window pid", [](World&, TrackpadGestureContext& c) { c.windowOwnerPID.reset(); }, {stale}, {}},
      {"without window number", [](World&, TrackpadGestureContext& c) { c.windowNumber.reset(); }, {stale}, {}},
      {"another window under the point", [](World&, TrackpadGestureContext& c) { c.windowNumber = 8; }, {stale}, {}},
      {"no window under the point", [](World&, TrackpadGestureContext& c) { c.quartzPoint = Point{50, 50}; },
       {stale}, {}},
      {"the window's application left the front",
       [](World& w, TrackpadGestureContext&) { w.desktop_.setFrontmost(test::kOther); }, {stale}, {}},
      {"stale and an insertion in flight: stale first",
       [](World& w, TrackpadGestureContext& c) {
         w.insertionInFlight_ = true;
         c.capturedAtUptime -= 0.5;
       },
       {stale}, {}},
      {"insertion in flight over a valid field", [](World& w, TrackpadGestureContext&) { w.insertionInFlight_ = true; },
       {inFlight}, {insertionNotice}},
      {"insertion in flight while recovery is available: insertion first",
       [](World& w, TrackpadGestureContext&) {
         w.insertionInFlight_ = true;
         w.state_ = State::recoveryAvailable;
       },
       {inFlight}, {insertionNotice}},
      {"recovery available", [](World& w, TrackpadGestureContext&) { w.state_ = State::recoveryAvailable; },
       {"[TrackpadGesture] activation=accepted action=present_recovery surface=speech_bubble primaryVisible=false"},
       {}},
      {"requesting permission", [](World& w, TrackpadGestureContext&) { w.state_ = State::requestingPermission; },
       {"[TrackpadGesture] activation=rejected reason=dictation_not_idle state=requestingPermission"}, {}},
      {"finishing", [](World& w, TrackpadGestureContext&) { w.state_ = State::finishing; },
       {"[TrackpadGesture] activation=rejected reason=dictation_not_idle state=finishing"}, {}},
      {"recovering", [](World& w, TrackpadGestureContext&) { w.state_ = State::recovering; },
       {"[TrackpadGesture] activation=rejected reason=dictation_not_idle state=recovering"}, {}},
      {"no target",
       [](World& w, TrackpadGestureContext&) {
         w.resolvedEditable_.reset();
         w.resolvedOpaque_.reset();
       },
       {"[TrackpadGesture] activation=rejected reason=no_eligible_dictation_target"}, {}},
      {"field of another process than the window",
       [](World& w, TrackpadGestureContext&) { w.resolvedEditable_->capturedProcessIdentifier = test::kOther; },
       {"[TrackpadGesture] activation=rejected reason=editable_context_changed"}, {}},
      {"field without a process id",
       [](World& w, TrackpadGestureContext&) { w.resolvedEditable_->capturedProcessIdentifier.reset(); },
       {"[TrackpadGesture] activation=rejected reason=editable_context_changed"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.resolvedEditable_ = w.editable_;
    w.resolvedOpaque_ = OpaqueIBeamTarget{.processIdentifier = test::kEditor};
    int requiredUpdatesShown = 0;
    w.admission_->showRequiredUpdate = [&] { ++requiredUpdatesShown; };
    auto context = w.context();
    row.arrange(w, context);
    const uint64_t generation = w.gestures_.activationGeneration();

    EXPECT_FALSE(w.doubleTap(context));

    EXPECT_TRUE(w.toggles_.empty());
    EXPECT_EQ(w.recordingGestures_, 0);
    EXPECT_EQ(w.gestures_.activationGeneration(), generation);
    EXPECT_EQ(w.gestures_.interactionPhase(), GestureInteractionPhase::hidden);
    EXPECT_FALSE(w.targets_.destination_);
    EXPECT_FALSE(w.targets_.opaque_);
    EXPECT_EQ(w.lines("[TrackpadGesture] activation="), row.lines);
    EXPECT_EQ(w.notices_, row.notices);
    EXPECT_EQ(requiredUpdatesShown, w.admission_->requiresUpdate ? 1 : 0);
    if (w.state_ == State::recoveryAvailable && !w.insertionInFlight_) {
      // The offer comes back in the speech bubble, Retry and Discard with it.
      EXPECT_EQ(w.journal_, (std::vector<std::string>{"hide_control", "show_offer"}));
    }
  }
}

struct Admitted {
  const char* name;
  std::function<void(World&, TrackpadGestureContext&)> arrange;
};

// The edges that still admit: the age limit itself, the system search panel
// of a background application, and a gesture on the recording field.
TEST(GestureActivationTest, ContextsAtTheEdgesAreAdmitted) {
  const std::vector<Admitted> rows = {
      {"captured exactly 0.35 s ago", [](World&, TrackpadGestureContext& c) { c.capturedAtUptime -= 0.35; }},
      {"the system search window over a background application",
       [](World& w, TrackpadGestureContext& c) {
         w.desktop_.addWindow({.number = 11, .ownerPid = test::kSpotlight, .frame = {{300, 180}, {200, 100}}});
         w.desktop_.setFrontmost(test::kEditor);
         c.windowOwnerPID = test::kSpotlight;
         c.windowNumber = 11;
         w.resolvedEditable_->capturedProcessIdentifier = test::kSpotlight;
         w.startFocus_ = [](GestureActivationTrigger) {};  // focus is not what this row is about
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.resolvedEditable_ = w.editable_;
    auto context = w.context();
    row.arrange(w, context);
    EXPECT_TRUE(w.doubleTap(context));
    EXPECT_EQ(w.lines("[TrackpadGesture] activation=rejected"), std::vector<std::string>{});
  }

  World w;
  w.recordOnTheField();
  EXPECT_TRUE(w.doubleTap(w.context()));  // the recording field's own answer
  EXPECT_EQ(w.recordingGestures_, 1);
  EXPECT_TRUE(w.toggles_.empty());
}

// ---- The mouse hold and the recording field -------------------------------------------------

TEST(GestureActivationTest, SameFieldGestureNeedsEveryCheck) {
  struct Row {
    const char* name;
    std::function<void(World&)> arrange;
    bool matches;
  };
  auto identity = [](World& w, TrackpadWindowIdentity id) {
    w.underGesture_->first.windowServerIdentity = id;
  };
  const std::vector<Row> rows = {
      {"on the recording field", [](World&) {}, true},
      {"found by the hover resolver", [](World& w) { w.underGesture_->second = "focused_owner"; }, true},
      {"the system search window", [](World& w) { w.underGesture_->second = "system_search"; }, true},
      {"only the focused field", [](World& w) { w.underGesture_->second = "focused"; }, false},
      {"not recording", [](World& w) { w.state_ = State::idle; }, false},
      {"an insertion runs", [](World& w) { w.insertionInFlight_ = true; }, false},
      {"a focus commitment runs", [](World& w) { w.gestures_.setActivationFocusTask(TaskHandle{}); }, false},
      {"feedback recording", [](World& w) { w.feedbackTrace_ = true; }, false},
      {"secure input", [](World& w) { w.secureInput_ = true; }, false},
      {"onboarding hides the cursor presentation", [](World& w) { w.onboardingSuppressed_ = true; }, false},
      {"no remembered field", [](World& w) { w.targets_.destination_.reset(); }, false},
      {"nothing under the point", [](World& w) { w.underGesture_.reset(); }, false},
      {"another element", [](World& w) { w.underGesture_->first.detection.element.reset(); }, false},
      {"the remembered field has no window identity",
       [](World& w) { w.targets_.destination_->windowServerIdentity.reset(); }, false},
      {"another window", [identity](World& w) { identity(w, {test::kEditor, 8, false}); }, false},
      {"another process", [identity](World& w) { identity(w, {test::kOther, kEditorWindow, false}); }, false},
      {"search flag differs", [identity](World& w) { identity(w, {test::kEditor, kEditorWindow, true}); }, false},
      {"history shows a retained page", [](World& w) { w.historyLive_ = false; }, false},
      {"feedback active", [](World& w) { w.feedbackActive_ = true; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.recordOnTheField();
    row.arrange(w);
    EXPECT_EQ(w.gestures_.recordingGestureDestinationMatches(kFieldPoint), row.matches);
    EXPECT_EQ(w.gestures_.pasteUsingRecordingGesture(kFieldPoint, GestureActivationTrigger::mouseHold), row.matches);
    EXPECT_EQ(w.recordingGestures_, row.matches ? 1 : 0);
    EXPECT_EQ(w.lines("[GesturePaste]"),
              std::vector<std::string>{row.matches ? "[GesturePaste] phase=accepted trigger=mouse_hold"
                                                   : "[GesturePaste] phase=rejected reason=original_destination_not_verified"});
  }
}

TEST(GestureActivationTest, MouseHoldEntersTheActivationAsAHold) {
  {  // Over the frontmost editor's field: accepted on the editable road as a hold.
    World w;
    w.resolvedEditable_ = w.editable_;
    std::vector<GestureActivationTrigger> triggers;
    w.startFocus_ = [&](GestureActivationTrigger trigger) { triggers.push_back(trigger); };
    EXPECT_TRUE(w.gestures_.activateMouseHold(w.appKit(kFieldPoint), kFieldPoint));
    EXPECT_EQ(triggers, std::vector<GestureActivationTrigger>{GestureActivationTrigger::mouseHold});
    EXPECT_EQ(w.lines("[TrackpadGesture] activation=accepted"),
              std::vector<std::string>{"[TrackpadGesture] activation=accepted action=dictate_to_editable_field "
                                       "gesture=mouse_hold reminderRequired=false"});
  }
  {  // While recording it is the same-field gesture, refused off the field.
    World w;
    w.state_ = State::recording;
    EXPECT_FALSE(w.gestures_.activateMouseHold(w.appKit(kFieldPoint), kFieldPoint));
    EXPECT_EQ(w.lines("[GesturePaste]"),
              std::vector<std::string>{"[GesturePaste] phase=rejected reason=original_destination_not_verified"});
    w.recordOnTheField();
    EXPECT_TRUE(w.gestures_.activateMouseHold(w.appKit(kFieldPoint), kFieldPoint));
    EXPECT_EQ(w.recordingGestures_, 1);
  }
  {  // The update admission shows the required update instead.
    World w;
    int shown = 0;
    w.admission_->requiresUpdate = true;
    w.admission_->showRequiredUpdate = [&] { ++shown; };
    w.resolvedEditable_ = w.editable_;
    EXPECT_FALSE(w.gestures_.activateMouseHold(w.appKit(kFieldPoint), kFieldPoint));
    EXPECT_EQ(shown, 1);
  }
  {  // No window under the point: refused without a line.
    World w;
    w.resolvedEditable_ = w.editable_;
    const Point nowhere{5, 880};
    EXPECT_FALSE(w.gestures_.activateMouseHold(w.appKit(nowhere), nowhere));
    EXPECT_TRUE(w.lines("[").empty());
  }
  {  // A window of an application that is not frontmost fails the context check.
    World w;
    w.resolvedEditable_ = w.editable_;
    const Point other{1100, 200};
    EXPECT_FALSE(w.gestures_.activateMouseHold(w.appKit(other), other));
    EXPECT_EQ(w.lines("[TrackpadGesture]"),
              std::vector<std::string>{"[TrackpadGesture] activation=rejected reason=stale_or_switched_window_context"});
  }
  {  // A recovery on offer is presented and the hold counts as not accepted.
    World w;
    w.state_ = State::recoveryAvailable;
    EXPECT_FALSE(w.gestures_.activateMouseHold(w.appKit(kFieldPoint), kFieldPoint));
    EXPECT_EQ(w.journal_, (std::vector<std::string>{"hide_control", "show_offer"}));
  }
}

// ---- The interaction reset ------------------------------------------------------------------

TEST(GestureActivationTest, TheResetRunsEveryStepInOrderAndEndsTheActivation) {
  for (const bool capsuleVisible : {false, true}) {
    SCOPED_TRACE(capsuleVisible ? "capsule visible" : "capsule hidden");
    World w;
    w.capsuleVisible_ = capsuleVisible;
    w.resolvedEditable_ = w.editable_;
    TaskHandle focusTask;
    w.startFocus_ = [&](GestureActivationTrigger) { w.gestures_.setActivationFocusTask(focusTask); };
    ASSERT_TRUE(w.doubleTap(w.context()));
    ASSERT_EQ(w.gestures_.interactionPhase(), GestureInteractionPhase::activationCommitted);
    w.gestures_.setActivationTargetFocusCommitted(true);
    w.gestures_.setPendingGestureLatency(std::make_shared<DictationLatencyTrace>(w.world_.clock()));
    w.drain();
    w.admission_->prepared = true;
    w.journal_.clear();
    const uint64_t generation = w.gestures_.activationGeneration();

    w.reset_.clearInteractionState();

    EXPECT_EQ(w.journal_,
              (std::vector<std::string>{"destination_tasks", "destination_return", "history", "feedback_session",
                                        "completion", "transcript_surface", "hint_stationary",
                                        "interaction_generation", "capsule", "key_down_observer", "preparation",
                                        "send_suppression", "last_dictation", "control_bubble"}));
    EXPECT_EQ(w.targets_.generation_, 1u);
    EXPECT_FALSE(w.targets_.destination_);
    EXPECT_EQ(w.gestures_.activationGeneration(), generation + 1);
    EXPECT_TRUE(focusTask.isCancelled());
    EXPECT_FALSE(w.gestures_.activationFocusTask());
    EXPECT_FALSE(w.gestures_.activationTargetFocusCommitted());
    EXPECT_EQ(w.gestures_.pendingGestureLatency(), nullptr);
    EXPECT_EQ(w.gestures_.interactionPhase(), GestureInteractionPhase::hidden);
    EXPECT_TRUE(w.admission_->evaluationScheduled());
    EXPECT_EQ(w.lines("[CursorMessageCapsule]").size(), capsuleVisible ? 1u : 0u);
  }
}

// A focus commitment that outlives its activation (a reset, or a newer
// gesture, came first) finds its generation moved and starts nothing.
TEST(GestureActivationTest, FocusWorkOfAnEndedActivationDoesNothing) {
  struct Row {
    const char* name;
    std::function<void(World&)> between;
    size_t toggles;
  };
  const std::vector<Row> rows = {
      {"nothing in between", [](World&) {}, 1},
      {"interaction reset", [](World& w) { w.reset_.clearInteractionState(); }, 0},
      {"a newer gesture committed", [](World& w) { ASSERT_TRUE(w.doubleTap(w.context())); }, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.resolvedEditable_ = w.editable_;
    // The commitment runs on the main loop and checks what it was started
    // under before it finishes.
    w.startFocus_ = [&w](GestureActivationTrigger trigger) {
      TaskHandle task;
      const uint64_t generation = w.gestures_.activationGeneration();
      w.gestures_.setActivationFocusTask(task);
      w.world_.mainThread().post([&w, task, generation, trigger] {
        if (task.isCancelled() || !w.gestures_.activationCurrent(generation)) return;
        const auto destination = w.targets_.destination();
        w.gestures_.finishGestureActivation(destination->detection, *destination->target, "direct", false, trigger);
      });
    };
    ASSERT_TRUE(w.doubleTap(w.context()));
    row.between(w);
    w.drain();
    EXPECT_EQ(w.toggles_.size(), row.toggles);
  }
}

// ---- The recogniser's decisions -------------------------------------------------------------

struct DecisionRow {
  const char* name;
  TrackpadTapDecision decision;
  std::optional<TrackpadGestureContext> context;  // filled with a fresh one when `fresh`
  bool fresh;
  std::function<void(World&)> arrange;
  std::vector<std::string> prewarms;
  std::vector<std::string> lines;
};

TEST(GestureActivationTest, EachRecogniserDecisionEndsOrWarmsThePreparations) {
  using D = TrackpadTapDecision;
  auto rejected = [](const std::string& reason) {
    return std::vector<std::string>{"anticipation rejected " + reason, "microphone rejected " + reason};
  };
  const std::string contextRejected =
      "[TrackpadGesture] activation=rejected reason=recognition_context_or_finger_count";
  std::vector<DecisionRow> rows = {
      {"first tap, one finger", D::FirstTap{1, 90}, {}, true, nullptr,
       {"anticipation begin trackpad_first_tap", "microphone begin 1 90"}, {"[TrackpadGesture] tap=first result=waiting"}},
      {"first tap, two fingers: the lease decides", D::FirstTap{2, 90}, {}, true, nullptr,
       {"microphone begin 2 90"}, {"[TrackpadGesture] tap=first result=waiting"}},
      {"first tap while not idle", D::FirstTap{1, 90}, {}, true, [](World& w) { w.state_ = State::finishing; },
       {"microphone begin 1 90"}, {"[TrackpadGesture] tap=first result=waiting"}},
      {"first tap the bubbles take", D::FirstTap{2, 90}, {}, true, [](World& w) { w.bubblesTakeTaps_ = true; },
       {"reset_recognition", "anticipation rejected outside_popup_preserved",
        "microphone rejected outside_popup_preserved"},
       {"[TrackpadGesture] tap=first result=outside_popup_preserved retainedForDoubleTap=false"}},
      {"first tap on the recording field", D::FirstTap{1, 90}, {}, true,
       [](World& w) {
         w.onRecordingField_ = true;
         w.bubblesTakeTaps_ = true;
       },
       {}, {}},
      {"physical click", D::RejectedPhysicalClick{}, {}, false, nullptr, rejected("physical_click"),
       {"[TrackpadGesture] tap=rejected reason=physical_click fingerCount=unknown"}},
      {"physical click with a count", D::RejectedPhysicalClick{2}, {}, false, nullptr, rejected("physical_click"),
       {"[TrackpadGesture] tap=rejected reason=physical_click fingerCount=2"}},
      {"touch count", D::RejectedTouchCount{3}, {}, false, nullptr, rejected("touch_count"),
       {"[TrackpadGesture] tap=rejected reason=touch_count observedMaximumFingerCount=3"}},
      {"movement", D::RejectedMovement{1}, {}, false, nullptr, rejected("movement"),
       {"[TrackpadGesture] tap=rejected reason=movement fingerCount=1"}},
      {"duration", D::RejectedDuration{1}, {}, false, nullptr, rejected("duration"),
       {"[TrackpadGesture] tap=rejected reason=duration fingerCount=1"}},
      {"contact continuation", D::RejectedContactContinuation{1}, {}, false, nullptr,
       rejected("contact_continuation"),
       {"[TrackpadGesture] tap=rejected reason=contact_continuation fingerCount=1"}},
      {"transport invalid", D::TransportInvalid{"frame_overflow"}, {}, false, nullptr,
       {"anticipation rejected transport_invalid", "microphone rejected transport_invalid",
        "quarantine TrackpadGesture frame_overflow"},
       {}},
      {"transport healthy", D::TransportHealthy{}, {}, false, nullptr, {"promote TrackpadGesture"}, {}},
      {"none", D::None{}, {}, true, nullptr, {}, {}},
      {"double tap with two fingers", D::DoubleTap{2, 150, false}, {}, true, nullptr,
       rejected("recognition_context_or_finger_count"), {contextRejected}},
      {"double tap without context", D::DoubleTap{1, 150, false}, std::nullopt, false, nullptr,
       rejected("recognition_context_or_finger_count"), {contextRejected}},
      {"double tap without point", D::DoubleTap{1, 150, false},
       TrackpadGestureContext{.windowOwnerPID = test::kEditor, .windowNumber = kEditorWindow}, false, nullptr,
       rejected("recognition_context_or_finger_count"), {contextRejected}},
      {"double tap refused by the admission", D::DoubleTap{1, 150, false}, {}, true,
       [](World& w) { w.resolvedEditable_.reset(); },
       rejected("second_tap_rejected"),
       {"[TrackpadGesture] gesture=oneFingerDoubleTap result=recognized intervalMs=150 reusedPathIdentifier=false",
        "[TrackpadGesture] activation=rejected reason=no_eligible_dictation_target"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.resolvedEditable_ = w.editable_;
    if (row.arrange) row.arrange(w);
    w.recognise(row.decision, row.fresh ? std::optional(w.context()) : row.context);
    EXPECT_EQ(w.prewarms_, row.prewarms);
    EXPECT_EQ(w.lines("[TrackpadGesture]"), row.lines);
    EXPECT_TRUE(w.toggles_.empty());
    const bool invalid = row.decision.is<TrackpadTapDecision::TransportInvalid>();
    EXPECT_EQ(w.notices_, invalid ? std::vector<std::string>{"Trackpad input restarted after a device error."}
                                  : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace rz
