// Floating UI pieces whose state is real before their drawing exists: the
// control bubble's completion time-out, the action hotkeys' stored form, the
// obstacles of the network-quality message, the transcript history restored
// from storage, and the network path observer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge/WebInterface.h"
#include "platform/main_loop.h"
#include "platform/network_path.h"
#include "platform/settings_store.h"
#include "ui/bubble/DevelopmentTranscriptHistory.h"
#include "ui/bubble/NetworkQualityMessagePlacement.h"
#include "support/recording_bubble_observer.h"
#include "ui/controls/ActionHotkeys.h"
#include "support/recording_bubble_observer.h"
#include "support/test_world.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/NetworkPathObserver.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

// Time here is the test world's own: advance moves its scheduler without real waiting, and drain
// then runs what was handed to the main thread.
TEST(BubbleController, CompletionTimeoutFiresOnlyForTheProgressStillShown) {
  platform::MainLoop::shared().bindToCurrentThread();
  test::TestWorld world;
  // The ten seconds are the completion time-out that the steps below are measured against.
  BubbleController bubble(true, 10s, world.scheduler(), world.mainThread());
  int timeouts = 0;
  test::RecordingBubbleObserver observer;
  observer.onCompletionTimeout = [&] { ++timeouts; };
  bubble.setObserver(&observer);

  // A finish is offered only while a recording shows.
  bubble.setActivityState(BubbleActivityState::recording);
  // The panel is shown first, so that finding it hidden at the end is the time-out's doing.
  bubble.panel()->orderFrontRegardless();
  bubble.completionProgress().beginCompletionProgress(DevelopmentBubbleCompletionAction::done);
  world.scheduler().advance(6s);
  world.drain();
  // Rolled back to recording (a focus return that failed), then finished
  // again: the new progress re-arms the time-out from now.
  bubble.setActivityState(BubbleActivityState::recording);
  bubble.completionProgress().beginCompletionProgress(DevelopmentBubbleCompletionAction::send);
  // Twelve seconds have now passed since the first progress began, but only six since the second.
  // A time-out left over from the first would have fired at ten, so a count of zero shows that it
  // no longer applies.
  world.scheduler().advance(6s);
  world.drain();
  EXPECT_EQ(timeouts, 0);
  EXPECT_EQ(bubble.completionProgress().completionProgressAction(), DevelopmentBubbleCompletionAction::send);
  // Four more seconds complete the ten for the second progress, sixteen after the first began.
  world.scheduler().advance(4s);
  world.drain();
  EXPECT_EQ(timeouts, 1);
  // The time-out also ends the progress and hides the panel, besides telling the observer.
  EXPECT_FALSE(bubble.completionProgress().completionProgressAction());
  EXPECT_FALSE(bubble.panel()->isVisible());
}

TEST(ActionHotkeys, SavingAnInvalidSetThrowsAndKeepsTheStoredOne) {
  auto& defaults = platform::UserDefaults::suite("com.rirerezudu.test.hotkeys");
  ActionHotkeys hotkeys;
  hotkeys.save(defaults);
  const auto stored = defaults.data(ActionHotkeys::kDefaultsKey);
  ASSERT_TRUE(stored);
  // The exact bytes are checked: all six actions are written, even at their defaults, with the
  // keys in alphabetical order.
  EXPECT_EQ(std::string(stored->begin(), stored->end()),
            R"({"close":"escape","deleteWord":"backspace","paste":"space","redo":"rightArrow","send":"enter","undo":"leftArrow"})");

  ActionHotkeys clash = hotkeys;
  // Send still has enter, so paste now shares its key and the set is invalid.
  clash.paste = ActionHotkey::enter;
  try {
    clash.save(defaults);
    // This line is reached only if save returns normally. The failure must also be of the type
    // caught below, since its message is checked.
    FAIL() << "expected a refusal";
  } catch (const WebInterfaceActionFailure& failure) {
    EXPECT_EQ(failure.message(), "Choose a different hotkey for each action.");
  }
  // The refusal has to come before anything is written, so the earlier record is still there byte
  // for byte.
  EXPECT_EQ(defaults.data(ActionHotkeys::kDefaultsKey), stored);

  ActionHotkeys allOff{ActionHotkey::off, ActionHotkey::off, ActionHotkey::off,
                       ActionHotkey::off, ActionHotkey::off, ActionHotkey::off};
  EXPECT_TRUE(allOff.isValid());  // any number of actions may be off
  EXPECT_EQ(ActionHotkeys::decode(hotkeys.json()), hotkeys);
  // Decoding is strict and wants all six keys. Filling in missing ones is left to load, which
  // repairs certain older records.
  EXPECT_FALSE(ActionHotkeys::decode(R"({"send":"enter"})"));
  // All keys are present here, but tab is not a hotkey value, so the whole record is refused.
  EXPECT_FALSE(ActionHotkeys::decode(R"({"send":"enter","paste":"space","undo":"leftArrow","redo":"rightArrow","deleteWord":"backspace","close":"tab"})"));
}

// Loading keeps the set it read while the store is unchanged; every kind of
// change, and another store, gives what is stored now.
TEST(ActionHotkeys, LoadFollowsEveryChangeOfItsStore) {
  auto& first = platform::UserDefaults::suite("com.example.hotkeys-first");
  auto& second = platform::UserDefaults::suite("com.example.hotkeys-second");
  ActionHotkeys custom;
  custom.send = ActionHotkey::commandEnter;
  custom.paste = ActionHotkey::enter;
  custom.save(first);
  // The second load, with nothing changed, must give the same set as the first. The other store is
  // then read in between, so a set remembered for one store must not be returned for the other.
  EXPECT_EQ(ActionHotkeys::load(first), custom);
  EXPECT_EQ(ActionHotkeys::load(first), custom);
  EXPECT_EQ(ActionHotkeys::load(second), ActionHotkeys()) << "another store has its own set";
  EXPECT_EQ(ActionHotkeys::load(first), custom);

  // Another writer puts an older single-choice setting in place of the set.
  const std::string legacyOnly = platform::serializePlistXML(platform::PlistValue(
      platform::PlistDictionary{{ActionHotkeys::kLegacyAddTextShortcutKey, std::string("optionEnter")}}));
  // The folder may not exist yet, and opening the file for writing would not create it.
  std::filesystem::create_directories(first.filePath().parent_path());
  // Writing the file directly goes round the store object, so load has to notice a change that was
  // not made through it. Truncating drops the six-action record as well, leaving only the older
  // shortcut. The temporary stream closes at the end of the statement, so the text is in the file
  // before the next load.
  std::ofstream(first.filePath(), std::ios::binary | std::ios::trunc) << legacyOnly;
  ActionHotkeys fromLegacy;
  // Option enter does not collide with send on enter, so send keeps its default.
  fromLegacy.paste = ActionHotkey::optionEnter;
  EXPECT_EQ(ActionHotkeys::load(first), fromLegacy);

  // With the older shortcut gone too, nothing is stored and the defaults apply.
  ASSERT_TRUE(first.remove(ActionHotkeys::kLegacyAddTextShortcutKey));
  EXPECT_EQ(ActionHotkeys::load(first), ActionHotkeys());
}

TEST(NetworkQualityObstacles, MergedKeepsTheConversationAndReplacesActionControls) {
  using Kind = NetworkQualityMessagePlacement::ObstacleKind;
  const platform::Rect a{{0, 0}, {10, 10}}, b{{20, 0}, {10, 10}}, c{{40, 0}, {10, 10}}, d{{60, 0}, {5, 5}};
  const std::vector<NetworkQualityMessagePlacement::Obstacle> conversation{
      {Kind::speechBubble, a}, {Kind::actionControls, b}, {Kind::askAnswer, c}};
  // The old controls at b are dropped and the new ones at d go to the end, while the speech bubble
  // and the answer keep their order.
  EXPECT_EQ(NetworkQualityConversationObstaclePolicy::merged(conversation, d),
            (std::vector<NetworkQualityMessagePlacement::Obstacle>{
                {Kind::speechBubble, a}, {Kind::askAnswer, c}, {Kind::actionControls, d}}));
  // Without new controls the old ones are still removed, so three obstacles become two.
  EXPECT_EQ(NetworkQualityConversationObstaclePolicy::merged(conversation, std::nullopt).size(), 2u);
}

// Restoring reads these members from whatever snapshot type it is given. Reason and disposition
// are still stored text here and may hold values the history does not know.
struct StoredSnapshot {
  std::string id, transcript, reason, disposition;
};

TEST(DevelopmentTranscriptHistory, RestoreKeepsOnlyValidSnapshotsUpToFifteen) {
  DevelopmentTranscriptHistory history;
  history.entries.push_back({"present", "already here", 12.5, DevelopmentTranscriptHistoryCaptureReason::completed,
                             DevelopmentTranscriptHistoryDisposition::insertable});
  // Of these eight snapshots only a, the first e and f are fit to restore. With the entry already
  // present that makes four.
  std::vector<StoredSnapshot> snapshots{
      {"a", " first ", "completed", "insertable"},
      {"b", " \n\t", "completed", "insertable"},                          // blank
      {"c", "unknown reason", "typed", "insertable"},                     // reason
      {"d", "unknown disposition", "closed", "lost"},                     // disposition
      {"present", "duplicate of an entry", "closed", "insertable"},       // id present
      {"e", "second", "outside_interaction", "incomplete_recording"},
      {"e", "same id again", "continued", "insertable"},                  // first wins
      {"f", "third", "continued", "quarantined_feedback_continuation"},
  };
  history.restore(snapshots);
  ASSERT_EQ(history.entries.size(), 4u);
  // Blank text is refused, but the spaces around real text are kept as stored. A restored entry
  // has 0 in the field where the existing one has 12.5.
  EXPECT_EQ(history.entries[1], (DevelopmentTranscriptHistoryEntry{"a", " first ", 0,
                                                                   DevelopmentTranscriptHistoryCaptureReason::completed,
                                                                   DevelopmentTranscriptHistoryDisposition::insertable}));
  EXPECT_EQ(history.entries[2].reason, DevelopmentTranscriptHistoryCaptureReason::outsideInteraction);
  EXPECT_EQ(history.entries[3].disposition, DevelopmentTranscriptHistoryDisposition::quarantinedFeedbackContinuation);

  // The limit of fifteen is for the whole list and not for one call: with four entries held, a
  // limit per call would give nineteen.
  std::vector<StoredSnapshot> many;
  for (int i = 0; i < 30; ++i) many.push_back({"m" + std::to_string(i), "text", "completed", "insertable"});
  history.restore(many);
  EXPECT_EQ(history.entries.size(), 15u);
}

TEST(DevelopmentTranscriptHistory, CurrentPageIsLiveOrTheSelectedEntry) {
  DevelopmentTranscriptHistory history;
  // Without a selection the page is the live one, which carries the number of entries and whether
  // there are any to go back to.
  EXPECT_EQ(history.currentPage(), (DevelopmentTranscriptHistoryPage{DevelopmentTranscriptHistoryLivePage{0, false}}));
  history.restore(std::vector<StoredSnapshot>{{"1", "newest", "completed", "insertable"},
                                              {"2", "older", "closed", "incomplete_recording"}});
  EXPECT_EQ(history.currentPage(), (DevelopmentTranscriptHistoryPage{DevelopmentTranscriptHistoryLivePage{2, true}}));
  // The index counts from zero with the newest entry first, so 1 selects the older entry, shown as
  // the second of two.
  history.selectedIndex = 1;
  EXPECT_EQ(history.currentPage(),
            (DevelopmentTranscriptHistoryPage{DevelopmentTranscriptHistorySelection{
                "older", 2, 2, false, true, DevelopmentTranscriptHistoryDisposition::incompleteRecording}}));
  // From the newest entry there is still an older one to go back to.
  history.selectedIndex = 0;
  EXPECT_TRUE(history.selected()->canGoBackAgain);
}

TEST(SystemNetworkPathObserver, StartsOnceAndDeliversEachChangedSnapshotOnTheMainThread) {
  platform::MainLoop::shared().bindToCurrentThread();
  platform::NetworkPaths machine;
  SystemNetworkPathObserver observer(machine, platform::MainLoop::shared());
  std::vector<NetworkPathSnapshot> seen;
  observer.onUpdate = [&](const NetworkPathSnapshot& path) { seen.push_back(path); };
  EXPECT_EQ(observer.currentSnapshot(), NetworkPathSnapshot::unknown());
  // The second start must do nothing. A second subscription could deliver each path twice and
  // upset the count of three below.
  observer.start();
  observer.start();
  EXPECT_TRUE(observer.didStart());
  EXPECT_EQ(observer.monitor().currentPath(), machine.currentPath());

  // Updates may arrive a little later, so this runs the main loop and sleeps a millisecond, up to
  // 2000 times. It gives up without failing, and the size check further down reports a missing
  // update.
  auto waitFor = [&](size_t count) {
    for (int i = 0; i < 2000 && seen.size() < count; ++i) {
      platform::MainLoop::shared().runUntilIdle();
      std::this_thread::sleep_for(1ms);
    }
  };
  // The first path has to be delivered before the machine changes, or the initial snapshot checked
  // below might never be seen.
  waitFor(1);
  platform::NetworkPath constrained;
  constrained.isConstrained = true;
  machine.setCurrentPath(constrained);
  machine.setCurrentPath(constrained);  // the same path again: delivered once
  platform::NetworkPath offline{platform::NetworkPathStatus::unsatisfied, {}, false, false, false, false, false};
  machine.setCurrentPath(offline);
  waitFor(3);
  // Waiting stops as soon as three snapshots are in. These extra turns of the loop give an
  // unwanted fourth the chance to appear before the count is checked.
  for (int i = 0; i < 20; ++i) platform::MainLoop::shared().runUntilIdle();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].diagnosticDescription(),
            "pathStatus=satisfied interface=wired_ethernet expensive=false constrained=false dns=true ipv4=true "
            "ipv6=true");
  EXPECT_TRUE(seen[1].isConstrained);
  EXPECT_EQ(seen[2].diagnosticDescription(),
            "pathStatus=unsatisfied interface=unavailable expensive=false constrained=false dns=false ipv4=false "
            "ipv6=false");
  // The observer's current snapshot must agree with the last one it delivered.
  EXPECT_EQ(observer.currentSnapshot(), seen[2]);
  // The passive observer is asked without being started, and reports the path as unknown.
  PassiveNetworkPathObserver passive;
  EXPECT_EQ(passive.currentSnapshot(), NetworkPathSnapshot::unknown());
}

}  // namespace
}  // namespace rz
