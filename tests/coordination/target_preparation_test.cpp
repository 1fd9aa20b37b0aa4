// Detection handling on the simulated desktop: a field under the resting
// pointer is prepared once and refreshed in place, a field of an application
// that is not in front is rejected, an opaque window gets an opaque target,
// the hover lease is published only when nothing stands in the way, and the
// onboarding switch holds the whole presentation back.

#include "coordination/TargetPreparation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "accessibility/HybridDetector.h"
#include "accessibility/editor_desktop.h"
#include "coordination/PointerDestinations.h"
#include "coordination/fake_gesture_flow.h"
#include "foundation/DiagnosticRepeatGate.h"
#include "foundation/captured_diagnostics.h"
#include "gestures/MouseHoldActivation.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
namespace ax = platform::ax;
using platform::Point;
using platform::Rect;
using Phase = GestureInteractionPhase;
using State = DictationController::State;

// The editor's field: Quartz 200,200 300×40, AppKit 200,660 on the
// 900-point-high primary screen.
constexpr Rect kFieldAppKit{{200, 660}, {300, 40}};
// Quartz coordinates, with y growing downwards: the middle of 200..500 by 200..240. In AppKit
// coordinates the same point is 350,680, because 900 - 220 = 680, and that is the form the
// expected hints carry.
constexpr Point kFieldCentre{350, 220};
// The other application's field, in its own window.
constexpr Point kOtherFieldCentre{1150, 220};
// Lies inside window 9 (x 1000..1300, y 100..500) but below the other application's field, which
// ends at y 240. No element added by the fixture covers it, so only the window is there to be
// captured. In AppKit coordinates it is 1100,550.
constexpr Point kOpaquePoint{1100, 350};
// A prefix, not a whole line. It matches the ready line of a verified field and that of an opaque
// target alike, so counting its matches counts how many times a target was newly announced.
constexpr const char* kReady = "[DictationTargetPreparation] state=ready";

// The rest of the coordinator, as plain fields and a call list.
struct FakeCollaborators final : TargetPreparation::Collaborators {
  // A back pointer that has to be filled in after construction, since the preparation itself is
  // built with a reference to this object. It must be set before the first sample that clears an
  // interaction, because clearInteractionState dereferences it without a check.
  TargetPreparation* preparation = nullptr;
  State state = State::idle;
  bool immediatePrewarm = false;
  Phase phase = Phase::hidden;
  bool focusPending = false;
  bool pastePending = false;
  bool secureInput = false;
  bool hintWaiting = false;
  bool capsuleShown = false;
  bool audioRunning = false;
  std::optional<OpaqueIBeamTarget> opaqueAnswer;
  // The default stands for finished onboarding. The tests that need onboarding still pending set
  // 7, and go back to 8 for the completed case.
  int64_t version = 8;
  bool practiceActive = false;
  bool helper = false;
  int32_t parent = 1;
  std::function<void()> onStartCursorRuntime;

  // One published lease, kept in full so that a test can compare the point, process and element,
  // or hand them on to a real mouse hold.
  struct Hover {
    Point point;
    int32_t pid;
    AXElement target;
  };
  std::vector<Hover> hovers;
  // Revocations, like hovers and opaque probes, are kept out of the call list. Samples revoke the
  // lease even when they are otherwise ignored, so recording that in calls would disturb the tests
  // that compare the whole list.
  int revocations = 0;
  std::vector<std::string> calls;
  std::vector<std::string> hints;
  std::vector<Point> opaqueProbes;

  // Matches whole entries, not prefixes. A call recorded with a reason is counted only when the
  // reason is part of the argument, as in "startCursorRuntime onboarding_practice_fallback".
  int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }

  State dictationState() const override { return state; }
  bool prewarmsWithoutDelay() const override { return immediatePrewarm; }
  void prepareForLikelyStart() override { calls.push_back("prewarm"); }
  void cancelProviderPreparation(const std::string& reason) override { calls.push_back("cancelPreparation " + reason); }
  void releaseProviderPreparation(const std::string& reason) override { calls.push_back("release " + reason); }
  void adoptCursorIntentPreparation() override { calls.push_back("adopt"); }
  void prepareAnalyzerForCursorIntent() override { calls.push_back("analyzer"); }
  bool audioEngineRunning() const override { return audioRunning; }
  Phase interactionPhase() const override { return phase; }
  // Changes the phase as well as recording the call, so the next sample reads targetPrepared from
  // interactionPhase, as it would after a real transition.
  void enterTargetPrepared() override {
    phase = Phase::targetPrepared;
    calls.push_back("targetPrepared");
  }
  void cancelCommittedActivation(const std::string& reason) override { calls.push_back("cancelActivation " + reason); }
  bool activationFocusPending() const override { return focusPending; }
  bool pasteInsertionPending() const override { return pastePending; }
  // Calls back into the preparation that is in the middle of asking for the clear. The call is
  // recorded first, so "clear" stands ahead of whatever resetPreparation reports. Advancing the
  // generation here is why replacing a target raises it by two: one step for this clear and one
  // for the new target.
  void clearInteractionState() override {
    calls.push_back("clear");
    phase = Phase::hidden;
    capsuleShown = false;
    preparation->advanceInteractionGeneration();
    preparation->resetPreparation();
  }
  bool secureEventInputEnabled() const override { return secureInput; }
  void keyDownObservationLost(const std::string& reason) override { calls.push_back("keyDownLost " + reason); }
  // Reads and lowers the flag in one step, so a waiting hint is reported as retired once and a
  // second request gets false.
  bool retireWaitingHint() override { return std::exchange(hintWaiting, false); }
  // Flattens the request into one comparable string: bundle, process, pointer and reason, with
  // "none" for an absent bundle or process. Coordinates are cut to whole numbers, so a pointer at
  // 350,680 in the editor gives "com.example.editor 501 350,680 verified_editable".
  void scheduleHint(const std::optional<std::string>& bundle, std::optional<int32_t> pid, Point pointer,
                    const std::string& reason) override {
    hints.push_back(bundle.value_or("none") + " " + (pid ? std::to_string(*pid) : "none") + " " +
                    std::to_string(static_cast<int>(pointer.x)) + "," + std::to_string(static_cast<int>(pointer.y)) +
                    " " + reason);
  }
  bool capsuleVisible() const override { return capsuleShown; }
  // A fixed answer, which is why the expected ready lines end in capsuleClickThrough=true.
  bool capsuleIgnoresMouseEvents() const override { return true; }
  void keepHintBesidePointer(Point) override { calls.push_back("keepHint"); }
  void presentOnboardingPractice(bool practising) override {
    calls.push_back(std::string("practice ") + (practising ? "true" : "false"));
  }
  void hideBubble() override { calls.push_back("hideBubble"); }
  void revokeHoverLease() override { ++revocations; }
  void publishHoverLease(Point point, int32_t pid, const AXElement& target) override {
    hovers.push_back({point, pid, target});
  }
  // Records the point before answering, so a test can tell a probe that found nothing from one
  // that was not made. With opaqueAnswer left empty, the probe finds no opaque window.
  std::optional<OpaqueIBeamTarget> opaqueIBeamDestination(Point quartz) override {
    opaqueProbes.push_back(quartz);
    return opaqueAnswer;
  }
  int64_t onboardingVersion() const override { return version; }
  bool onboardingPracticeActive() const override { return practiceActive; }
  bool runsAsHelper() const override { return helper; }
  int32_t parentProcessIdentifier() const override { return parent; }
  // The hook runs inside the call. A test can therefore install the detector before control
  // returns to the preparation, which then finds the runtime ready.
  void startCursorRuntime(const std::string& reason) override {
    calls.push_back("startCursorRuntime " + reason);
    if (onStartCursorRuntime) onStartCursorRuntime();
  }
};

// Every field is prose with no send control; no application is known.
struct ProseTargets final : TargetTrackingHost {
  // Gives the same answer whatever the element, so differences between test rows cannot come from
  // classification.
  DestinationPresentation classifyDestination(const AXElement&) override {
    return DestinationPresentation{TranscriptDestination::prose, DestinationSendPresentation::hidden};
  }
  // Counted so that a refresh of the same field can be shown to cause no new presentation.
  void sendPresentationChanged(DestinationSendPresentation) override { ++presentationChanges; }
  // Returns nothing, although the expected hints do name a bundle. The bundle in a hint therefore
  // does not come from this host.
  std::optional<std::string> bundleIdentifier(const AXElement&) override { return std::nullopt; }
  int presentationChanges = 0;
};

// Members are constructed in declaration order, and preparation_ takes references to the targets,
// the collaborators and the simulated world, so it has to stay last. It is then also destroyed
// first, while everything it refers to is still alive. The members are public because a table
// lambda reaches them through a TargetPreparationTest reference, which the derived class made by
// TEST_F could not do if they were protected.
class TargetPreparationTest : public ::testing::Test {
 public:  // the table rows reach the fixture
  // Sets the starting scene shared by the tests: the editor in front, the pointer resting on its
  // field, and a second application with a window and field of its own. Nothing has been sampled
  // yet, so each test begins with no target and generation 0.
  TargetPreparationTest() {
    test::addEditorOtherAndSpotlight(desktop_);
    desktop_.addWindow({.number = 9, .ownerPid = test::kOther, .frame = {{1000, 100}, {300, 400}}});
    field_ = desktop_.addElement({.pid = test::kEditor, .role = "AXTextField", .frame = Rect{{200, 200}, {300, 40}},
                                  .windowNumber = 7, .settable = {"AXValue"}});
    otherField_ = desktop_.addElement({.pid = test::kOther, .role = "AXTextField",
                                       .frame = Rect{{1100, 200}, {100, 40}}, .windowNumber = 9,
                                       .settable = {"AXValue"}});
    desktop_.setFrontmost(test::kEditor);
    pointerAt(kFieldCentre);
    // The gate is a shared object that outlives a single test. It is flushed so that what an
    // earlier test left there does not affect the diagnostic lines counted in this one.
    DiagnosticRepeatGate::shared().flush();
    // Closes the cycle between the two objects. It can only happen here, after both members have
    // been constructed.
    collaborators_.preparation = &preparation_;
  }

  // Takes a Quartz point and flips it for the simulated pointer, which works in AppKit coordinates
  // on a screen 900 points high: 350,220 is stored as 350,680.
  void pointerAt(Point quartz) { desktop_.pointer().setLocation({quartz.x, 900 - quartz.y}); }
  // Moves simulated time and drains the main loop as it goes. Without the drain, work posted to
  // the main loop, such as the detector's probes, would stay queued however far time moved.
  void advance(platform::Duration by) {
    world_.scheduler().advance(by, [&] { world_.drain(); });
  }
  // Builds a detection without an interaction frame, so the preparation has to find the frame
  // through the element. The role and application name are fixed text and stay the same when the
  // element belongs to another application.
  Detection sample(const AXElement& element, Point point, std::string evidence = "hover") {
    return Detection{.element = element, .screenPoint = point, .evidence = std::move(evidence),
                     .role = "AXTextField", .appName = "Editor"};
  }
  std::vector<std::string> lines(const std::string& prefix) { return diagnostics_.messages(prefix); }

  test::CapturedDiagnostics diagnostics_;
  test::TestWorld world_;
  platform::SimulatedDesktop& desktop_ = world_.desktop();
  // Wraps the desktop's accessibility so that a test can make single queries fail, for instance an
  // unreadable process or a failing hit test, without changing the elements themselves.
  test::ScriptedAccessibility ax_{desktop_.accessibility()};
  ax::Element field_;
  ax::Element otherField_;
  ProseTargets targetsHost_;
  TargetTracking targets_{targetsHost_};
  FakeCollaborators collaborators_;
  // The detector's probes wait on the main loop until a test drains it.
  TargetPreparation preparation_{{{ax_, desktop_.workspace(), desktop_.screens(), desktop_.windows(), world_.clock(), world_.mainThread()},
                                  desktop_.windowInfoList(),
                                  desktop_.pointer(),
                                  [this](std::function<void()> work) { world_.mainThread().post(std::move(work)); }},
                                 targets_,
                                 collaborators_,
                                 world_.scheduler(),
                                 world_.mainThread()};
};

// Each row builds its own preparation, collaborators and diagnostics rather than using the
// fixture's. Counts and the generation then start from zero for both providers, and one row's
// prepared field cannot turn the other row's first sample into a refresh.
TEST_F(TargetPreparationTest, APointerRestingOnAFieldPreparesItOnceAndRefreshesItInPlace) {
  const struct {
    const char* name;
    bool immediate;
  } providers[] = {{"speech stream: at once", true}, {"other provider: after 75 ms", false}};
  for (const auto& provider : providers) {
    test::CapturedDiagnostics diagnostics;
    FakeCollaborators collaborators;
    ProseTargets targetsHost;
    TargetTracking targets(targetsHost);
    TargetPreparation preparation{{{ax_, desktop_.workspace(), desktop_.screens(), desktop_.windows(), world_.clock(), world_.mainThread()},
                                   desktop_.windowInfoList(),
                                   desktop_.pointer()},
                                  targets,
                                  collaborators,
                                  world_.scheduler(),
                                  world_.mainThread()};
    collaborators.preparation = &preparation;
    collaborators.immediatePrewarm = provider.immediate;

    preparation.handleDetection(sample(field_, kFieldCentre, "first"));
    // Asserted rather than expected, because the following lines dereference the destination.
    ASSERT_TRUE(preparation.destination()) << provider.name;
    const auto& prepared = *preparation.destination();
    EXPECT_EQ(prepared.target, field_) << provider.name;
    EXPECT_EQ(prepared.detection.evidence, "first") << provider.name;
    // The sample carried no frame, so this one was worked out from the element: Quartz y 200 and
    // height 40 on a 900-point screen give an AppKit y of 900 - 200 - 40 = 660.
    EXPECT_EQ(prepared.frame, kFieldAppKit) << provider.name;
    EXPECT_EQ(prepared.capturedProcessIdentifier, test::kEditor) << provider.name;
    EXPECT_EQ(prepared.windowServerIdentity, (TrackpadWindowIdentity{test::kEditor, 7, false})) << provider.name;
    EXPECT_FALSE(prepared.activationSelection) << provider.name;
    // One step for the new target and none for a clear, since nothing was prepared before it.
    EXPECT_EQ(preparation.interactionGeneration(), 1u) << provider.name;
    EXPECT_EQ(collaborators.phase, Phase::targetPrepared) << provider.name;
    // No time has passed yet. The immediate provider must have been asked within handleDetection
    // itself, while the other is still waiting for its delay.
    EXPECT_EQ(collaborators.count("prewarm"), provider.immediate ? 1 : 0) << provider.name;

    // Further samples of the same field only refresh it: a sample without a
    // frame keeps the one there is, and what the first preparation captured
    // (and a hold put back since) stays, with no new presentation.
    const int presentations = targetsHost.presentationChanges;
    // Written straight into the tracking that the preparation shares, standing for a selection
    // stored after the first sample. It has to survive the two refreshes below, which it would not
    // if a refresh rebuilt the destination.
    targets.setDestinationActivationSelection({2, 3});
    // The second sample arrives at 40 ms, before the 75 ms delay has run out, and the third at 80
    // ms. The extra second afterwards gives any additional timer time to fire, so a final prewarm
    // count of one shows that the refreshes added none.
    advance(40ms);
    preparation.handleDetection(sample(field_, kFieldCentre, "second"));
    advance(40ms);
    preparation.handleDetection(sample(field_, kFieldCentre, "third"));
    advance(1s);

    EXPECT_EQ(preparation.destination()->detection.evidence, "third") << provider.name;
    EXPECT_EQ(preparation.destination()->frame, kFieldAppKit) << provider.name;
    EXPECT_EQ(preparation.destination()->target, field_) << provider.name;
    EXPECT_EQ(preparation.destination()->capturedProcessIdentifier, test::kEditor) << provider.name;
    EXPECT_EQ(preparation.destination()->windowServerIdentity, (TrackpadWindowIdentity{test::kEditor, 7, false}))
        << provider.name;
    EXPECT_EQ(preparation.destination()->activationSelection, (std::pair<int64_t, int64_t>{2, 3})) << provider.name;
    EXPECT_EQ(targetsHost.presentationChanges, presentations) << provider.name;
    EXPECT_EQ(preparation.interactionGeneration(), 1u) << provider.name;
    EXPECT_EQ(collaborators.count("prewarm"), 1) << provider.name;
    EXPECT_EQ(collaborators.count("adopt"), 1) << provider.name;
    EXPECT_EQ(collaborators.count("targetPrepared"), 1) << provider.name;
    EXPECT_EQ(collaborators.count("clear"), 0) << provider.name;
    EXPECT_EQ(collaborators.hints, std::vector<std::string>{"com.example.editor 501 350,680 verified_editable"})
        << provider.name;
    EXPECT_EQ(diagnostics.messages(kReady),
              std::vector<std::string>{"[DictationTargetPreparation] state=ready trigger=verified_editable "
                                       "activation=one_finger_double_tap cursorMessage=dictation_one_finger_double_tap "
                                       "cursorMessageVisible=false capsuleClickThrough=true"})
        << provider.name;
    // The two paths log different lines: the immediate one names its trigger and provider, the
    // delayed one only the state of the cursor message. In both cases exactly one line is expected
    // for the three samples.
    EXPECT_EQ(diagnostics.messages("[DictationTargetPreparation] state=prewarmed"),
              std::vector<std::string>{provider.immediate
                                           ? "[DictationTargetPreparation] state=prewarmed trigger=verified_target_immediate "
                                             "provider=speechStreamTranscribe microphoneStarted=false audioUpload=false"
                                           : "[DictationTargetPreparation] state=prewarmed cursorMessageVisible=false"})
        << provider.name;
    // Every sample revokes the lease and republishes it for the same field.
    EXPECT_EQ(collaborators.revocations, 3) << provider.name;
    ASSERT_EQ(collaborators.hovers.size(), 3u) << provider.name;
    EXPECT_EQ(collaborators.hovers.back().target, field_) << provider.name;
    EXPECT_EQ(collaborators.hovers.back().pid, test::kEditor) << provider.name;
  }
}

TEST_F(TargetPreparationTest, ASampleWithAFrameMovesTheFrameAndAVisibleHintFollowsThePointer) {
  preparation_.handleDetection(sample(field_, kFieldCentre));
  // Raised after the first sample, so only the second finds a visible capsule and the single
  // keepHint call belongs to it.
  collaborators_.capsuleShown = true;
  auto moved = sample(field_, kFieldCentre);
  // Deliberately unlike the element's real position. If the destination shows this frame, it can
  // only have come from the sample.
  moved.interactionAppKitFrame = Rect{{10, 10}, {50, 20}};
  preparation_.handleDetection(moved);
  EXPECT_EQ(preparation_.destination()->frame, (Rect{{10, 10}, {50, 20}}));
  EXPECT_EQ(collaborators_.count("keepHint"), 1);
  EXPECT_EQ(collaborators_.count("clear"), 0);
}

TEST_F(TargetPreparationTest, ANewFieldRetiresTheWaitingHintAndStartsANewInteraction) {
  preparation_.handleDetection(sample(field_, kFieldCentre));
  const auto second = desktop_.addElement({.pid = test::kEditor, .role = "AXTextField",
                                           .frame = Rect{{200, 400}, {300, 40}}, .windowNumber = 7,
                                           .settable = {"AXValue"}});
  // The fake's scheduleHint does not raise this flag, so the waiting hint is set up by hand. The
  // second sample retires it, and that produces the stationary_cancelled line checked below.
  collaborators_.hintWaiting = true;
  preparation_.handleDetection(sample(second, {350, 420}));
  EXPECT_EQ(preparation_.destination()->target, second);
  // One for the clear of the old field, one for the new field.
  EXPECT_EQ(preparation_.interactionGeneration(), 3u);
  EXPECT_EQ(collaborators_.count("clear"), 1);
  EXPECT_EQ(lines("[CursorMessageCapsule] state=stationary_cancelled"),
            std::vector<std::string>{"[CursorMessageCapsule] state=stationary_cancelled "
                                     "message=dictation_one_finger_double_tap reason=new_verified_target"});
  EXPECT_EQ(lines(kReady).size(), 2u);
}

TEST_F(TargetPreparationTest, AFieldOfAnApplicationNotInFrontIsRejectedAndCleared) {
  const struct {
    const char* name;
    // A function instead of a ready-made detection, because two of the rows also break the scene.
    // That must happen after the editor's field has been prepared, or there would be no target for
    // the rejection to clear.
    std::function<Detection(TargetPreparationTest&)> detection;
  } rows[] = {
      {"another application's field", [](auto& t) { return t.sample(t.otherField_, kOtherFieldCentre); }},
      {"unreadable process", [](auto& t) {
         t.ax_.unreadablePid.insert(t.field_.identity);
         return t.sample(t.field_, kFieldCentre);
       }},
      {"no application in front", [](auto& t) {
         t.desktop_.setFrontmost(0);
         return t.sample(t.field_, kFieldCentre);
       }},
  };
  for (const auto& row : rows) {
    test::CapturedDiagnostics diagnostics;
    // Undoes what the previous row changed. With the process still unreadable or no application in
    // front, the preparing sample below would itself be rejected.
    ax_.unreadablePid.clear();
    desktop_.setFrontmost(test::kEditor);
    preparation_.handleDetection(sample(field_, kFieldCentre));
    ASSERT_TRUE(preparation_.destination()) << row.name;
    // Drops the calls made by the successful preparation, so the comparison below sees the
    // rejection alone.
    collaborators_.calls.clear();
    collaborators_.hovers.clear();

    preparation_.handleDetection(row.detection(*this));
    EXPECT_FALSE(preparation_.destination()) << row.name;
    // Compares the whole list, so the order counts too: the interaction is cleared and its
    // provider preparation released before the cancellation for the missing frontmost application
    // is reported.
    EXPECT_EQ(collaborators_.calls,
              (std::vector<std::string>{"clear", "release prepared target dismissed",
                                        "cancelPreparation positive target was not frontmost"}))
        << row.name;
    EXPECT_TRUE(collaborators_.hovers.empty()) << row.name;
    auto events = diagnostics.events("[CursorMessageCapsule] detection=rejected");
    ASSERT_EQ(events.size(), 1u) << row.name;
    EXPECT_EQ(events[0].message, "[CursorMessageCapsule] detection=rejected reason=target_not_frontmost");
    EXPECT_EQ(events[0].level, DiagnosticLevel::warning);
  }
}

// The editor stays in front throughout, so this field would fail the frontmost check as another
// application's field does. The verifiedSystemSearch mark on the detection is what lets it
// through, both for the preparation and for the hover lease.
TEST_F(TargetPreparationTest, AVerifiedSystemSearchFieldSkipsTheFrontmostChecks) {
  desktop_.addWindow({.number = 11, .ownerPid = test::kSpotlight, .frame = {{350, 30}, {500, 100}}, .level = 25});
  // The system search field resolves only while it owns the keyboard.
  auto search = desktop_.addElement(
      {.pid = test::kSpotlight, .role = "AXTextField", .subrole = "AXSearchField",
       .frame = Rect{{400, 50}, {300, 40}}, .windowNumber = 11,
       .attributes = {{"AXIdentifier", std::string("SpotlightSearchField")}, {"AXEnabled", true}},
       .settable = {"AXValue"}});
  desktop_.setFocusedElement(search);
  auto detection = sample(search, {450, 70});
  detection.verifiedSystemSearch = true;
  preparation_.handleDetection(detection);
  ASSERT_TRUE(preparation_.destination());
  EXPECT_EQ(preparation_.destination()->capturedProcessIdentifier, test::kSpotlight);
  ASSERT_EQ(collaborators_.hovers.size(), 1u) << "published without comparing the frontmost application";
  EXPECT_EQ(collaborators_.hovers[0].pid, test::kSpotlight);

  // The hint carries the resting pointer's position, 350,680, and not the sampled point 450,70.
  // The pointer was not moved in this test, which makes the two sources distinguishable.
  EXPECT_EQ(collaborators_.hints, std::vector<std::string>{"com.apple.Spotlight 504 350,680 verified_editable"});
}

TEST_F(TargetPreparationTest, AnOpaqueWindowGetsAnOpaqueTargetAndTheSameCaptureChangesNothing) {
  const OpaqueIBeamTarget captured{.processIdentifier = test::kOther,
                                   .bundleIdentifier = "com.example.other",
                                   .quartzPoint = kOpaquePoint,
                                   .window = {9, test::kOther, {{1000, 100}, {300, 400}}},
                                   .capturedAtUptime = 10};
  // A field is prepared first so that the opaque target has something to replace. This brings the
  // generation to 1; the clear and the new target then bring it to 3.
  preparation_.handleDetection(sample(field_, kFieldCentre));
  collaborators_.calls.clear();
  pointerAt(kOpaquePoint);
  collaborators_.opaqueAnswer = captured;

  // An empty sample is what leads to the opaque probe. The probe is asked at the pointer's own
  // location in Quartz coordinates, so the pointer had to be moved beforehand.
  preparation_.handleDetection(std::nullopt);
  EXPECT_EQ(collaborators_.opaqueProbes, std::vector<Point>{kOpaquePoint});
  EXPECT_FALSE(preparation_.destination());
  EXPECT_EQ(preparation_.opaqueIBeamTarget(), captured);
  EXPECT_EQ(preparation_.interactionGeneration(), 3u);
  EXPECT_EQ(collaborators_.count("clear"), 1);
  EXPECT_EQ(collaborators_.hints.back(), "com.example.other 502 1100,550 guarded_opaque");
  EXPECT_TRUE(collaborators_.hovers.size() == 1u) << "opaque targets never get a lease";
  EXPECT_EQ(lines(kReady).back(),
            "[DictationTargetPreparation] state=ready trigger=guarded_opaque activation=one_finger_double_tap "
            "microphoneStarted=false cursorMessage=dictation_one_finger_double_tap cursorMessageVisible=false "
            "capsuleClickThrough=true");
  // Long enough for both delays, the field's and the opaque target's, to have run out. Two
  // prewarms would mean that the field's timer survived the clear.
  advance(100ms);
  EXPECT_EQ(collaborators_.count("prewarm"), 1) << "the field's prewarm was called off with it";

  // Captured again a moment later: stored, nothing else.
  auto again = captured;
  // Only the capture time differs. The target must count as the same one, yet the stored copy has
  // to take the newer time, which the check for 11 confirms.
  again.capturedAtUptime = 11;
  collaborators_.opaqueAnswer = again;
  collaborators_.calls.clear();
  const auto hints = collaborators_.hints.size();
  const auto ready = lines(kReady).size();
  preparation_.handleDetection(std::nullopt);
  advance(100ms);
  EXPECT_EQ(preparation_.opaqueIBeamTarget()->capturedAtUptime, 11);
  EXPECT_EQ(preparation_.interactionGeneration(), 3u);
  // The provider preparation is adopted again on a repeated capture. There is no clear, no new
  // phase and, even after another 100 ms, no second prewarm.
  EXPECT_EQ(collaborators_.calls, std::vector<std::string>{"adopt"});
  EXPECT_EQ(collaborators_.hints.size(), hints);
  EXPECT_EQ(lines(kReady).size(), ready);

  // Somewhere else in the window: a new target.
  auto moved = captured;
  // Moves 20 points to the right within the same window and at the same height. That is enough to
  // make a new target, so the generation goes from 3 to 5 through one clear and one preparation.
  moved.quartzPoint = {1120, 350};
  collaborators_.opaqueAnswer = moved;
  preparation_.handleDetection(std::nullopt);
  EXPECT_EQ(preparation_.opaqueIBeamTarget(), moved);
  EXPECT_EQ(preparation_.interactionGeneration(), 5u);
  EXPECT_EQ(lines(kReady).size(), ready + 1);
}

TEST_F(TargetPreparationTest, NothingUnderThePointerReturnsToNothingPrepared) {
  const auto label = desktop_.addElement({.pid = test::kEditor, .role = "AXStaticText",
                                          .frame = Rect{{200, 300}, {100, 20}}, .windowNumber = 7});
  const struct {
    const char* name;
    std::function<void(TargetPreparationTest&)> change;
    std::optional<Detection> detection;
    // How many opaque probes the sample may cause. An empty sample with a readable pointer asks
    // once; without a pointer location there is no point to ask about. A detection that is present
    // but unusable does not fall back to the probe at all.
    size_t probes;
  } rows[] = {
      {"no field, no opaque window", [](auto&) {}, std::nullopt, 1},
      {"pointer location unreadable", [](auto& t) { t.desktop_.pointer().setLocationReadable(false); }, std::nullopt, 0},
      {"a detection without an element", [](auto&) {},
       Detection{.screenPoint = kFieldCentre, .evidence = "hover", .role = "AXGroup"}, 0},
      {"an element that is no field", [](auto&) {}, Detection{.element = label, .screenPoint = {250, 310}}, 0},
  };
  for (const auto& row : rows) {
    // The second row leaves the pointer unreadable, so it is restored before the next row prepares
    // its field.
    desktop_.pointer().setLocationReadable(true);
    preparation_.handleDetection(sample(field_, kFieldCentre));
    ASSERT_TRUE(preparation_.destination()) << row.name;
    collaborators_.opaqueProbes.clear();
    collaborators_.calls.clear();
    const auto ready = lines(kReady).size();
    row.change(*this);

    preparation_.handleDetection(row.detection);
    EXPECT_FALSE(preparation_.destination()) << row.name;
    EXPECT_FALSE(preparation_.opaqueIBeamTarget()) << row.name;
    // A lower bound on purpose: the rule under test is that the old interaction is cleared, not
    // how many times.
    EXPECT_GE(collaborators_.count("clear"), 1) << row.name;
    EXPECT_EQ(collaborators_.count("adopt"), 0) << row.name;
    EXPECT_EQ(collaborators_.opaqueProbes.size(), row.probes) << row.name;
    EXPECT_EQ(lines(kReady).size(), ready) << row.name;
  }
}

TEST_F(TargetPreparationTest, NothingIsHandledWhileBusyRecordingOrUnderSecureInput) {
  const struct {
    const char* name;
    std::function<void(TargetPreparationTest&)> change;
    // The complete list for two samples, one with a field and one empty. Secure input is reported
    // for each of them, hence the two equal entries, while a busy controller or a recording leaves
    // the list empty.
    std::vector<std::string> calls;
  } rows[] = {
      {"dictation busy", [](auto& t) { t.collaborators_.state = State::finishing; }, {}},
      {"recording", [](auto& t) { t.collaborators_.phase = Phase::recording; }, {}},
      {"secure input", [](auto& t) { t.collaborators_.secureInput = true; },
       {"keyDownLost secure_event_input", "keyDownLost secure_event_input"}},
  };
  for (const auto& row : rows) {
    collaborators_.secureInput = false;
    collaborators_.state = State::idle;
    collaborators_.phase = Phase::hidden;
    collaborators_.calls.clear();
    collaborators_.revocations = 0;
    row.change(*this);

    // Both kinds of sample are sent because they take different paths, one to the field and one to
    // the opaque probe. The conditions in the table must stop both.
    preparation_.handleDetection(sample(field_, kFieldCentre));
    preparation_.handleDetection(std::nullopt);
    EXPECT_FALSE(preparation_.destination()) << row.name;
    EXPECT_EQ(collaborators_.calls, row.calls) << row.name;
    EXPECT_EQ(collaborators_.revocations, 2) << row.name << ": the lease is revoked whatever follows";
    EXPECT_TRUE(collaborators_.hovers.empty()) << row.name;
    EXPECT_TRUE(collaborators_.opaqueProbes.empty()) << row.name;
    EXPECT_TRUE(lines(kReady).empty()) << row.name;
  }
}

TEST_F(TargetPreparationTest, TheHoverLeaseIsPublishedOnlyWhenNothingStandsInTheWay) {
  const struct {
    const char* name;
    std::function<void(TargetPreparationTest&)> change;
    // The point of the second sample only. The first always rests on the field's centre and is
    // sent with nothing in flight, so every row starts from a prepared field.
    Point point;
    bool published;
  } rows[] = {
      {"resting on the prepared field", [](auto&) {}, kFieldCentre, true},
      {"a paste in flight", [](auto& t) { t.collaborators_.pastePending = true; }, kFieldCentre, false},
      {"a focus commitment in flight", [](auto& t) { t.collaborators_.focusPending = true; }, kFieldCentre, false},
      {"moved within the field", [](auto&) {}, {360, 221}, true},
  };
  for (const auto& row : rows) {
    collaborators_.pastePending = false;
    collaborators_.focusPending = false;
    preparation_.handleDetection(sample(field_, kFieldCentre));
    collaborators_.hovers.clear();
    row.change(*this);
    preparation_.handleDetection(sample(field_, row.point));
    // Withholding the lease must not cost the target: the field stays prepared while a paste or a
    // focus commitment is in flight.
    ASSERT_TRUE(preparation_.destination()) << row.name;
    ASSERT_EQ(collaborators_.hovers.size(), row.published ? 1u : 0u) << row.name;
    if (row.published) {
      // The lease carries the sampled point. In the last row that is 360,221, although the
      // simulated pointer still rests at 350,220.
      EXPECT_EQ(collaborators_.hovers[0].point, row.point) << row.name;
      EXPECT_EQ(collaborators_.hovers[0].target, field_) << row.name;
    }
  }
}

TEST_F(TargetPreparationTest, APublishedLeaseEndsWithAnApplicationOrSpaceChange) {
  // The coordinator's wiring: the lease goes to the mouse hold with a hover
  // target over the flow as it was at publication.
  auto flow = std::make_shared<test::FakeGestureFlow>();
  // Arbitrary but distinct starting values for the two counters. Validity depends on whether they
  // still match what was recorded at publication, so a step from 3 to 4 or from 4 to 5 is enough
  // to end the lease.
  flow->applicationSequence = 3;
  flow->spaceSequence = 4;
  PointerDestinations destinations{{{ax_, desktop_.workspace(), desktop_.screens(), desktop_.windows(), world_.clock(), world_.mainThread()},
                                    desktop_.windowInfoList(), desktop_.pointer(), desktop_.events(), world_.scheduler(),
                                    world_.mainThread()}};
  MouseHoldActivation hold(world_.scheduler(), world_.mainThread());
  const struct {
    const char* name;
    std::function<void(test::FakeGestureFlow&)> change;
    bool valid;
  } rows[] = {
      {"unchanged", [](auto&) {}, true},
      {"application switched", [](auto& f) { ++f.applicationSequence; }, false},
      {"Space switched", [](auto& f) { ++f.spaceSequence; }, false},
  };
  for (const auto& row : rows) {
    preparation_.handleDetection(sample(field_, kFieldCentre));
    ASSERT_EQ(collaborators_.hovers.empty(), false) << row.name;
    // A reference into the vector of recorded leases. It stays usable for the rest of the row
    // because no further sample, and so no push_back, happens before the row ends.
    const auto& hover = collaborators_.hovers.back();
    // The rows share one flow, and an earlier row may have raised a counter. Both are put back
    // before publication so that each lease is taken from the same state.
    flow->applicationSequence = 3;
    flow->spaceSequence = 4;
    flow->currentDestination = preparation_.destination();
    hold.publishHover(hover.point, hover.pid,
                      destinations.hoverTarget(flow, hover.target, flow->applicationSequence, flow->spaceSequence));
    // Must follow the publication. Changed earlier, the new counter value would be recorded with
    // the lease and the lease would still look valid.
    row.change(*flow);
    ASSERT_TRUE(hold.hoverLease()) << row.name;
    EXPECT_EQ(hold.hoverLease()->target.remainsValid(kFieldCentre), row.valid) << row.name;
  }
}

TEST_F(TargetPreparationTest, ACommittedActivationOnlyWatchesItsField) {
  // Prepared in the ordinary way first; the phase is then moved on by hand, which overwrites the
  // targetPrepared that this sample set.
  preparation_.handleDetection(sample(field_, kFieldCentre));
  collaborators_.phase = Phase::activationCommitted;
  const struct {
    const char* name;
    std::optional<Detection> detection;
    // An empty sample is tolerated, while a detection that names another field, or has no element,
    // cancels. The fake only records the cancellation and keeps the phase, so every row still
    // meets a committed activation.
    bool cancels;
  } rows[] = {
      {"the same field", sample(field_, kFieldCentre), false},
      {"nothing under the pointer", std::nullopt, false},
      {"another field", sample(desktop_.addElement({.pid = test::kEditor, .role = "AXTextField",
                                                    .frame = Rect{{200, 400}, {300, 40}}, .windowNumber = 7,
                                                    .settable = {"AXValue"}}),
                               {350, 420}),
       true},
      {"a detection without an element", Detection{.screenPoint = kFieldCentre}, true},
  };
  for (const auto& row : rows) {
    collaborators_.calls.clear();
    collaborators_.hovers.clear();
    preparation_.handleDetection(row.detection);
    EXPECT_EQ(collaborators_.calls, row.cancels ? std::vector<std::string>{"cancelActivation target_changed"}
                                                : std::vector<std::string>{})
        << row.name;
    // The destination must still be the original one. The row with another field samples 350,420,
    // so a replaced or refreshed destination would show up here.
    EXPECT_EQ(preparation_.destination()->detection.screenPoint, kFieldCentre) << row.name;
    EXPECT_TRUE(collaborators_.hovers.empty()) << row.name;
  }
}

// The delay is split in two: each row acts after 50 ms, before the 75 ms timer is due, and the
// count is taken 200 ms later. What the timer finds when it fires, not what was true when it was
// set, decides whether the provider is asked.
TEST_F(TargetPreparationTest, TheDelayedPrewarmAsksOnlyForAStillPreparedTargetOfAnIdleController) {
  const struct {
    const char* name;
    std::function<void(TargetPreparationTest&)> meanwhile;
    int prewarms;
  } rows[] = {
      {"still prepared", [](auto&) {}, 1},
      {"interaction reset", [](auto& t) { t.collaborators_.clearInteractionState(); }, 0},
      {"dictation started", [](auto& t) { t.collaborators_.state = State::recording; }, 0},
      {"asked again", [](auto& t) { t.preparation_.scheduleLikelyStartPreparation(); }, 1},
  };
  for (const auto& row : rows) {
    collaborators_.state = State::idle;
    // Lets go of the field left by the previous row. Otherwise the next sample would be a refresh
    // of the same field, which does not start a new delay.
    preparation_.handleDetection(std::nullopt);
    preparation_.handleDetection(sample(field_, kFieldCentre));
    collaborators_.calls.clear();
    advance(50ms);
    row.meanwhile(*this);
    // Reaches 250 ms after the sample. This also covers the row that asks again at 50 ms: a delay
    // restarted there ends at 125 ms, and the count of one shows that the two requests did not
    // both fire.
    advance(200ms);
    EXPECT_EQ(collaborators_.count("prewarm"), row.prewarms) << row.name;
  }
}

TEST_F(TargetPreparationTest, TheParentAppsPracticeFieldSuppressesTheSendAction) {
  const struct {
    const char* name;
    bool helper;
    int32_t parent;
    int64_t version;
    bool practiceActive;
    // Practising needs three things together: the process runs as a helper, the field belongs to
    // its parent process, and onboarding is either unfinished or its practice is open. Each
    // negative row takes away one of them; with parent 42, for example, the editor's field is no
    // longer the parent's.
    bool practising;
  } rows[] = {
      {"helper, parent's field, onboarding pending", true, test::kEditor, 7, false, true},
      {"helper, parent's field, completed, practice open", true, test::kEditor, 8, true, true},
      {"helper, parent's field, completed", true, test::kEditor, 8, false, false},
      {"helper, another app's field", true, 42, 7, true, false},
      {"standalone", false, test::kEditor, 7, true, false},
  };
  for (const auto& row : rows) {
    // Drops the field of the previous row, so each row's sample prepares a new target under the
    // changed collaborator values instead of refreshing the old one.
    preparation_.handleDetection(std::nullopt);
    collaborators_.helper = row.helper;
    collaborators_.parent = row.parent;
    collaborators_.version = row.version;
    collaborators_.practiceActive = row.practiceActive;
    collaborators_.calls.clear();
    preparation_.handleDetection(sample(field_, kFieldCentre));
    EXPECT_EQ(collaborators_.count(std::string("practice ") + (row.practising ? "true" : "false")), 1) << row.name;
  }
}

TEST_F(TargetPreparationTest, TheFirstTextCursorSamplePrewarmsTheAnalyzer) {
  using Transition = TextCursorIntentTransitionGate::Transition;
  const struct {
    const char* name;
    Transition transition;
    std::function<void(TargetPreparationTest&)> change;
    bool prewarms;
  } rows[] = {
      {"entered", Transition::entered, [](auto&) {}, true},
      {"exited", Transition::exited, [](auto&) {}, false},
      {"unchanged", Transition::unchanged, [](auto&) {}, false},
      {"entered while busy", Transition::entered, [](auto& t) { t.collaborators_.state = State::finishing; }, false},
      {"entered while recording", Transition::entered, [](auto& t) { t.collaborators_.phase = Phase::recording; },
       false},
      {"entered while onboarding holds back", Transition::entered,
       [](auto& t) { t.preparation_.suppressForOnboardingAtLaunch(true); }, false},
  };
  for (const auto& row : rows) {
    collaborators_.state = State::idle;
    collaborators_.phase = Phase::hidden;
    // Lifts the suppression before the row applies its own change, so a row that wants it has to
    // set it itself.
    preparation_.suppressForOnboardingAtLaunch(false);
    collaborators_.calls.clear();
    row.change(*this);
    preparation_.handleTextCursorIntentTransition(row.transition);
    EXPECT_EQ(collaborators_.count("analyzer"), row.prewarms ? 1 : 0) << row.name;
  }
  collaborators_.audioRunning = true;
  // The last row of the table leaves the presentation suppressed, and a suppressed sample does not
  // prewarm. Without this reset the second line expected below would not be logged.
  preparation_.suppressForOnboardingAtLaunch(false);
  collaborators_.state = State::idle;
  collaborators_.phase = Phase::hidden;
  preparation_.handleTextCursorIntentTransition(Transition::entered);
  // Two lines in all: one from the single table row that prewarms and one from the call just
  // above. They differ in microphoneStarted, which follows audioEngineRunning.
  EXPECT_EQ(lines("[AppleSpeechCursorPrewarm]"),
            (std::vector<std::string>{
                "[AppleSpeechCursorPrewarm] trigger=first_ibeam_sample microphoneStarted=false "
                "providerConnectionStarted=false audioUpload=false appleAssetDownload=possible targetAuthority=false",
                "[AppleSpeechCursorPrewarm] trigger=first_ibeam_sample microphoneStarted=true "
                "providerConnectionStarted=false audioUpload=false appleAssetDownload=possible targetAuthority=false"}));
}

TEST_F(TargetPreparationTest, OnboardingHoldsThePresentationBackUntilPracticeOrCompletion) {
  // Practice opened before the cursor runtime started: the runtime is
  // started for it and the presentation activated at once.
  collaborators_.version = 7;
  // Stands in for the coordinator's part of the start. The preparation asks for the runtime, and
  // this installs a detector, not running, before that request returns.
  collaborators_.onStartCursorRuntime = [this] { preparation_.installDetector(false); };
  preparation_.setOnboardingCursorPresentation(true, "onboarding_practice");
  ASSERT_TRUE(preparation_.detector());
  EXPECT_TRUE(preparation_.cursorRuntimePreparedForOnboarding());
  EXPECT_FALSE(preparation_.cursorPresentationSuppressedForOnboarding());
  EXPECT_EQ(collaborators_.count("startCursorRuntime onboarding_practice_fallback"), 1);
  // Read as events because messages give only the text, and the level matters here: having to
  // start the runtime as a fallback is a warning.
  auto fallback = diagnostics_.events("[CursorRuntime] state=prepared");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].level, DiagnosticLevel::warning);

  // Practice exit before completion: suppressed, one line per period.
  preparation_.handleDetection(sample(field_, kFieldCentre));
  ASSERT_TRUE(preparation_.destination());
  preparation_.setOnboardingCursorPresentation(false, "onboarding_practice_exit");
  // Repeated deliberately. The list at the end holds one suppression line for this exit, so a
  // second request while already suppressed must log nothing.
  preparation_.setOnboardingCursorPresentation(false, "onboarding_practice_exit");
  EXPECT_TRUE(preparation_.cursorPresentationSuppressedForOnboarding());
  EXPECT_FALSE(preparation_.destination());
  // Removes the lease published before the exit, so that an entry found below could only come from
  // a suppressed sample.
  collaborators_.hovers.clear();
  preparation_.handleDetection(sample(field_, kFieldCentre));
  preparation_.handleDetection(std::nullopt);
  EXPECT_FALSE(preparation_.destination());
  EXPECT_TRUE(collaborators_.hovers.empty());
  // The samples are dropped, but the preparation remembers that at least one arrived while it was
  // suppressed.
  EXPECT_TRUE(preparation_.didObserveSuppressedOnboardingDetection());

  // Completed while suppressed: activated again.
  collaborators_.version = 8;
  // The same false argument that suppressed the presentation above now activates it, because the
  // onboarding version has reached 8. The version has to change before the call.
  preparation_.setOnboardingCursorPresentation(false, "onboarding_completed");
  EXPECT_FALSE(preparation_.cursorPresentationSuppressedForOnboarding());
  preparation_.handleDetection(sample(field_, kFieldCentre));
  EXPECT_TRUE(preparation_.destination());

  // The order is part of the check. The empty sample's line comes before the suppression line, so
  // the suppression is already in force when the detector is invalidated. The two samples sent
  // afterwards add no lines of their own.
  EXPECT_EQ(lines("[CursorRuntime]"),
            (std::vector<std::string>{
                "[CursorRuntime] state=prepared reason=practice_fallback presentation=suppressed",
                "[CursorRuntime] presentation=activated reason=onboarding_practice prepared=true",
                // The detector's invalidation reports an empty sample at once.
                "[CursorRuntime] detection=suppressed reason=onboarding_prepractice sample=empty",
                "[CursorRuntime] presentation=suppressed reason=onboarding_practice_exit",
                "[CursorRuntime] presentation=activated reason=onboarding_completed prepared=true",
            }));
}

TEST_F(TargetPreparationTest, TheInstalledDetectorFeedsDetectionHandlingAndAReinstallationStopsTheOldOne) {
  preparation_.installDetector(true);
  // Kept so that the old detector can still be questioned after the second installation has
  // replaced it.
  auto first = preparation_.detector();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isRunning());
  EXPECT_EQ(first->probeConfiguration(), (AccessibilityProbeConfiguration{0.25, 1.0, 2.0, 8}));
  // Calls the detector's callback directly, which checks the wiring to handleDetection without
  // waiting for a real probe.
  first->onDetection(sample(field_, kFieldCentre));
  EXPECT_TRUE(preparation_.destination());

  // The argument decides whether the new detector is started: true gave a running one above, false
  // leaves this one idle. The old detector is stopped in either case, so two cannot feed samples
  // at once.
  preparation_.installDetector(false);
  EXPECT_FALSE(first->isRunning());
  EXPECT_NE(preparation_.detector(), first);
  EXPECT_FALSE(preparation_.detector()->isRunning());
  EXPECT_FALSE(preparation_.destination()) << "installation clears the interaction";
  preparation_.stop();
}

// Here the samples come from the real detector instead of the test, driven by simulated time and
// the main loop that advance drains. The fixture hands the detector a dispatcher that posts its
// probes there.
TEST_F(TargetPreparationTest, TheRealDetectorPreparesTheFieldUnderARestingTextCursorOnce) {
  desktop_.pointer().setSystemCursor(platform::Cursor::iBeam());
  pointerAt(kFieldCentre);
  preparation_.installDetector(true);
  advance(2s);
  ASSERT_TRUE(preparation_.destination());
  EXPECT_EQ(preparation_.destination()->target, field_);
  // Two seconds of resting must still give one announcement, one hint and one prewarm. Leases are
  // only checked for presence, because their number depends on how often the detector samples.
  EXPECT_EQ(lines(kReady).size(), 1u);
  EXPECT_EQ(collaborators_.hints.size(), 1u);
  EXPECT_EQ(collaborators_.count("prewarm"), 1);
  EXPECT_FALSE(collaborators_.hovers.empty());

  // The pointer leaves for a window of an application Accessibility cannot
  // see: the opaque probe is asked and, finding nothing, the field is let go.
  pointerAt(kOpaquePoint);
  // Makes hit tests fail from here on, so the detector can name no element under the new position.
  // The probe's answer was never set, so it finds no opaque window either and nothing replaces the
  // field.
  ax_.hitError = ax::kCannotComplete;
  advance(2s);
  EXPECT_FALSE(preparation_.destination());
  EXPECT_FALSE(collaborators_.opaqueProbes.empty());
  // Ends the running detector before the fixture's members are torn down.
  preparation_.stop();
}

}  // namespace
}  // namespace rz
