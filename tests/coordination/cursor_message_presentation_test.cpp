// The gesture hint's dwell and presentation on the virtual clock: a real
// capsule, presentation memory and key-down observer (on fake tap
// primitives) under a coordinator stand-in.

#include <gtest/gtest.h>

#include "coordination/CursorMessagePresentation.h"
#include "coordination/PreDispatchKeyDownObserver.h"
#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/settings_store.h"
#include "ui/controls/CursorMessageCapsuleController.h"
#include "ui/controls/CursorMessagePresentationMemory.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Observer = CursorMessagePreDispatchKeyDownObserver;
using Keys = CursorMessagePresentationKeys;

// The capsule gets this icon by default; a world built with std::nullopt instead has no icon,
// which is what the refusal for a missing brand icon needs.
const BundleImage kIcon{"RirerezuduMenuBarTemplate@2x", "/nowhere/icon.png", {18, 18}, true};
const std::string kEditor = "com.example.editor";

// Each call takes a new suite name from the static counter, so claims and cooldowns written by one
// world are not seen by the next. The three keys are removed as well, because the counter restarts
// at 1 with every run while a suite can outlast the process.
platform::UserDefaults* freshDefaults() {
  static int domains = 0;
  auto* defaults = &platform::UserDefaults::suite("com.rirerezudu.test.hint-" + std::to_string(++domains));
  for (auto key : {Keys::kPresentationDates, Keys::kLastCompletedPresentationDate, Keys::kDictationActivityDates}) {
    defaults->remove(key);
  }
  return defaults;
}

// The presentation asks this host for its surroundings, and a test steers the answers through the
// plain fields: secureInput, withObserver, generation and tapEnabled can be changed before or
// during a dwell. The capsule, store and observer behind the answers are the real ones, so the log
// lines and stored dates come from them.
struct HintWorld : CursorMessagePresentationHost {
  explicit HintWorld(std::optional<BundleImage> brandIcon = kIcon) : icon(std::move(brandIcon)) {
    Observer::TapOperations ops;
    ops.create = [](void*) -> std::optional<Observer::Tap> { return 5; };
    // setEnabled and isEnabled share tapEnabled, so a test that clears the flag makes the observer
    // find its tap switched off without having asked for it. These lambdas hold the world's
    // address, so a HintWorld must stay where it was built.
    ops.setEnabled = [this](Observer::Tap, bool on) { tapEnabled = on && !systemRefusesTap; };
    ops.isEnabled = [this](Observer::Tap) { return tapEnabled; };
    ops.invalidate = [](Observer::Tap) {};
    observer = std::make_unique<Observer>(ops, [](const CursorMessagePreDispatchKeyDownSignal&) {});
    EXPECT_TRUE(observer->install());
  }

  bool secureEventInputEnabled() override { return secureInput; }
  // With withObserver false the host hands out null although the observer still exists, so the
  // presentation meets a host that has no observer at all.
  CursorMessagePreDispatchKeyDownObserver* keyDownObserver() override { return withObserver ? observer.get() : nullptr; }
  uint64_t interactionGeneration() override { return generation; }
  bool targetStillPrepared() override { return prepared; }
  CursorMessageCapsuleController& capsule() override { return capsuleController; }
  CursorMessageApplicationPresentationStore& presentationStore() override { return *store; }

  // The drain is handed to the scheduler as a callback, so the tests can check results right after
  // advancing without draining the main loop themselves.
  void advance(platform::Duration by) {
    world.scheduler().advance(by, [&] { world.drain(); });
  }
  // The process number 321 and kEditor come back in the direct claimFirstPresentation calls below,
  // which therefore ask about the same application as the scheduled hint.
  void schedule(platform::Point pointer = {400, 300}) {
    presentation.scheduleAfterStationaryDwell(CursorMessagePresentation::gestureHint(), kEditor, 321, pointer,
                                              "verified_editable", true);
  }
  // The presentation_finished lines are left out, so whole-list comparisons and lines().back() see
  // the other capsule states only.
  std::vector<std::string> lines() {
    auto all = log.messages("[CursorMessageCapsule] state=");
    std::vector<std::string> kept;
    for (auto& line : all) {
      if (!line.starts_with("[CursorMessageCapsule] state=presentation_finished")) kept.push_back(line);
    }
    return kept;
  }

  // Members are built in this order and destroyed in reverse. The store needs defaults and the
  // clock, and the capsule needs desktop, icon and world, so those come first. The presentation
  // comes last and is thus destroyed while the capsule, store and observer it reaches through the
  // host still exist.
  test::CapturedDiagnostics log;
  test::TestWorld world;
  platform::SimulatedDesktop& desktop = world.desktop();
  platform::UserDefaults* defaults = freshDefaults();
  std::optional<BundleImage> icon;
  std::shared_ptr<CursorMessageApplicationPresentationStore> store =
      CursorMessageApplicationPresentationStore::makeStandard(*defaults, world.clock());
  CursorMessageCapsuleController capsuleController{
      CursorMessageCapsuleEnvironment{&desktop.panels(), &desktop.display(), &desktop.screens()}, 20, icon, world.scheduler(),
      world.mainThread()};
  std::unique_ptr<Observer> observer;
  bool tapEnabled = false;
  bool systemRefusesTap = false;
  bool secureInput = false;
  bool withObserver = true;
  // The starting value has no meaning of its own; a test only has to change it after scheduling to
  // make the waiting hint belong to an older interaction.
  uint64_t generation = 7;
  bool prepared = true;
  CursorMessagePresentation presentation{*this, world.scheduler(), world.mainThread()};
};

const std::string kWaiting =
    "[CursorMessageCapsule] state=waiting_for_stationary message=dictation_one_finger_double_tap dwellMs=400 "
    "reason=verified_editable";
const std::string kConfirmed =
    "[CursorMessageCapsule] state=stationary_confirmed message=dictation_one_finger_double_tap stationaryMs=400";
// The holdMs and collapseMs values here are the same 1000 and 240 that make up the 1240 ms the
// first test waits after the last character.
const std::string kShownFirst =
    "[CursorMessageCapsule] state=shown message=dictation_one_finger_double_tap reason=verified_editable "
    "identityKind=bundle_identifier eligibility=first_presentation clickThrough=true reveal=character_by_character "
    "growth=character_width brandIcon=template holdMs=1000 collapseMs=240 "
    "receiptRevision=application_inactivity_refresh_v5";

TEST(CursorMessagePresentation, ARestingPointerShowsTheHintOnceAndTheCooldownHoldsTheNext) {
  HintWorld w;
  w.schedule();
  EXPECT_TRUE(w.observer->isReady()) << "the observer is armed while the hint waits";
  // Stopping at 399 ms and then adding 1 ms pins the dwell to exactly 400 ms; a shorter or longer
  // dwell fails one of the two checks.
  w.advance(399ms);
  EXPECT_FALSE(w.capsuleController.isVisible());
  w.advance(1ms);
  EXPECT_TRUE(w.capsuleController.isVisible());
  EXPECT_EQ(w.capsuleController.panel()->frame.origin.x, 410) << "beside the pointer";
  ASSERT_TRUE(w.presentation.active());
  // The hint has 26 characters and the first appears at once, so 25 steps of 42 ms reveal the rest
  // in 1050 ms. The 1000 ms hold and 240 ms collapse follow, 2290 ms in all.
  w.advance(25 * 42ms + 1240ms);
  EXPECT_FALSE(w.capsuleController.isVisible());
  EXPECT_FALSE(w.presentation.active());
  EXPECT_FALSE(w.observer->isReady()) << "disarmed once the hint is gone";
  EXPECT_EQ(w.lines(),
            (std::vector<std::string>{
                kWaiting, kConfirmed, kShownFirst,
                "[CursorMessageCapsule] state=completed message=dictation_one_finger_double_tap characterCount=26 "
                "holdMs=1000 cooldownSeconds=300 receiptRevision=application_inactivity_refresh_v5",
                "[CursorMessageCapsule] state=hidden message=dictation_one_finger_double_tap "
                "reason=completed_lifecycle collapseMs=240 collapseFrames=8"}));

  // Within the cooldown even another application gets no hint.
  w.advance(10s);
  // The application and process differ from the first hint's, so only the cooldown shared by all
  // applications can refuse this one.
  w.presentation.scheduleAfterStationaryDwell(CursorMessagePresentation::gestureHint(), "com.example.other", 9,
                                              {400, 300}, "verified_editable", true);
  w.advance(400ms);
  EXPECT_FALSE(w.capsuleController.isVisible());
  // Since the capsule vanished, 10 s and a 400 ms dwell have gone by, so at most 289.6 of the 300
  // s are left, and the line gives whole seconds: 289.
  EXPECT_EQ(w.lines().back(),
            "[CursorMessageCapsule] state=suppressed message=dictation_one_finger_double_tap reason=global_cooldown "
            "remainingSeconds=289 receiptClaimed=false receiptRevision=application_inactivity_refresh_v5");

  // After it, the same application has had its hint.
  w.advance(300s);
  // The shared cooldown has now run out, which lets the refusal for this one application show
  // under its own reason.
  w.schedule();
  w.advance(400ms);
  EXPECT_FALSE(w.capsuleController.isVisible());
  // Only the start is compared, so the exact number of inactivity seconds left is not fixed by
  // this test.
  EXPECT_TRUE(w.lines().back().starts_with(
      "[CursorMessageCapsule] state=suppressed message=dictation_one_finger_double_tap "
      "reason=already_shown_for_application identityKind=bundle_identifier inactivityRemainingSeconds="));
}

TEST(CursorMessagePresentation, MovingRestartsTheDwellAndAMovedSequenceEndsItSilently) {
  HintWorld w;
  w.schedule();
  // The three waits add up to 900 ms, well over the dwell, but each restart comes after only 300
  // ms. A dwell counted from the first schedule would have shown the capsule by the second wait.
  for (int i = 0; i < 3; ++i) {
    w.advance(300ms);
    w.presentation.restartPendingDwell({400.0 + 10 * i, 300});
  }
  EXPECT_FALSE(w.capsuleController.isVisible()) << "never at rest for 400 ms";
  w.advance(400ms);
  EXPECT_TRUE(w.capsuleController.isVisible());
  // The last restart passed i = 2, so the pointer is 400 + 10 * 2 = 420: the hint uses the latest
  // resting place, not the one given to schedule().
  EXPECT_EQ(w.presentation.active()->pointer, (platform::Point{420, 300}));

  HintWorld other;
  other.schedule();
  other.presentation.retireWaiting();  // a new target was prepared
  other.advance(1s);
  EXPECT_EQ(other.lines(), std::vector<std::string>{kWaiting});

  HintWorld moved;
  moved.schedule();
  // The hint was scheduled under generation 7. When the dwell runs out the numbers differ, and it
  // ends before even the stationary_confirmed line is logged.
  moved.generation = 8;  // the interaction changed under the dwell
  moved.advance(400ms);
  EXPECT_EQ(moved.lines(), std::vector<std::string>{kWaiting});
  EXPECT_FALSE(moved.observer->isReady());
}

TEST(CursorMessagePresentation, RefusalsNameTheirReasonAndClaimNothing) {
  // An empty before or during means that step is skipped. The line field holds the text after
  // "state=", which the loop puts back in front.
  struct Row {
    const char* what;
    std::function<void(HintWorld&)> before;  // before the dwell
    std::function<void(HintWorld&)> during;  // after scheduling
    std::string line;
  };
  // Secure input and the observer are each covered both at scheduling and during the dwell, since
  // a condition that held at the start can fail before the capsule is due.
  const Row rows[] = {
      {"no observer", [](HintWorld& w) { w.withObserver = false; }, nullptr,
       "suppressed message=dictation_one_finger_double_tap reason=pre_dispatch_key_observer_unavailable "
       "receiptClaimed=false"},
      {"secure input at scheduling", [](HintWorld& w) { w.secureInput = true; }, nullptr,
       "suppressed message=dictation_one_finger_double_tap reason=secure_event_input receiptClaimed=false"},
      {"secure input turned on during the dwell", nullptr, [](HintWorld& w) { w.secureInput = true; },
       "suppressed message=dictation_one_finger_double_tap reason=secure_event_input receiptClaimed=false"},
      {"the system disabled the tap", nullptr, [](HintWorld& w) { w.tapEnabled = false; },
       "suppressed message=dictation_one_finger_double_tap reason=pre_dispatch_key_observer_unavailable "
       "receiptClaimed=false"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    HintWorld w;
    if (row.before) row.before(w);
    w.schedule();
    if (row.during) row.during(w);
    w.advance(400ms);
    EXPECT_FALSE(w.capsuleController.isVisible());
    // Comparing only the last line lets rows refused at scheduling and rows refused after the
    // dwell share one check, whatever was logged before.
    EXPECT_EQ(w.lines().back(), "[CursorMessageCapsule] state=" + row.line);
    EXPECT_TRUE(w.defaults->object(Keys::kPresentationDates) == std::nullopt);
    w.secureInput = false;
    w.withObserver = true;
    // The store is asked directly for the same application. Had the refused hint left a claim
    // behind, this one would be turned down.
    EXPECT_TRUE(w.store->claimFirstPresentation(CursorMessagePresentation::gestureHint(), kEditor, 321).claimed)
        << "nothing was claimed";
  }

  // Without its brand icon the capsule never speaks.
  HintWorld bare(std::nullopt);
  bare.schedule();
  bare.advance(400ms);
  EXPECT_FALSE(bare.capsuleController.isVisible());
  EXPECT_EQ(bare.lines().back(),
            "[CursorMessageCapsule] state=suppressed message=dictation_one_finger_double_tap "
            "reason=brand_icon_missing receiptClaimed=false");

  // A hint shown once answers to the memory: while its first claim is
  // pending, it is not shown again.
  HintWorld twice;
  twice.schedule();
  twice.advance(400ms);
  EXPECT_TRUE(twice.capsuleController.isVisible());
  // The capsule is hidden directly, with the hint neither completed nor interrupted by a key. Its
  // claim therefore stays open, unlike in the typing test below, where the claim is given back.
  twice.capsuleController.hide(false);
  twice.schedule();
  twice.advance(400ms);
  EXPECT_FALSE(twice.capsuleController.isVisible()) << "the first claim is still pending";
}

TEST(CursorMessagePresentation, TypingOrALostObserverWithdrawsTheHint) {
  HintWorld w;
  w.schedule();
  // The first character appears when the 400 ms dwell ends and four more follow at 42 ms each,
  // which makes the 5 expected here and in the log lines.
  w.advance(400ms + 4 * 42ms);
  ASSERT_EQ(w.capsuleController.revealedCharacterCount(), 5);
  EXPECT_TRUE(w.presentation.handleObservedKeyDown());
  EXPECT_FALSE(w.capsuleController.isVisible());
  EXPECT_FALSE(w.presentation.active());
  const auto lines = w.lines();
  // The size is asserted first because size() - 2 is unsigned and would wrap round to a huge index
  // on a shorter list.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "[CursorMessageCapsule] state=interrupted message=dictation_one_finger_double_tap revealedCharacterCount=5 "
            "receiptReleased=true receiptRevision=application_inactivity_refresh_v5");
  EXPECT_EQ(lines.back(),
            "[CursorMessageCapsule] state=text_entry_dismissed message=dictation_one_finger_double_tap "
            "phase=revealing revealedCharacterCount=5 pendingDwellCancelled=false capsuleDismissed=true "
            "targetPreserved=true");
  EXPECT_FALSE(w.presentation.handleObservedKeyDown()) << "nothing left to dismiss";
  // The interrupted line reports receiptReleased=true; this claim proves it against the store, so
  // typing early does not cost the application its hint.
  EXPECT_TRUE(w.store->claimFirstPresentation(CursorMessagePresentation::gestureHint(), kEditor, 321).claimed)
      << "an interrupted hint gave its claim back";

  HintWorld lost;
  lost.schedule();
  // The loss arrives while the hint still waits, so the line reports a cancelled dwell and no
  // dismissed capsule, the reverse of the typing case. The given reason reappears as
  // observerReason.
  lost.presentation.handleObservationLoss("timeout");
  lost.advance(1s);
  EXPECT_FALSE(lost.capsuleController.isVisible());
  EXPECT_EQ(lost.lines().back(),
            "[CursorMessageCapsule] state=suppressed message=dictation_one_finger_double_tap "
            "reason=pre_dispatch_key_observer_disabled observerReason=timeout pendingDwellCancelled=true "
            "capsuleDismissed=false targetPreserved=true");
}

}  // namespace
}  // namespace rz
