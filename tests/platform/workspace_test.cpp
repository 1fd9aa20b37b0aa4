/*
 * Drives the simulated workspace on virtual time: terminate requests, scenario texts, opened URLs
 * and applications, and a watched control file. Tests change the desktop through SimulatedDesktop,
 * look at the outcome through Workspace and the application objects, and compare the side effect
 * journal, which holds named entries with string fields. Delayed quits wait for the fixture's
 * advance, which also drains the world, so a check after a delay has to call it first.
 */
#include "platform/workspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "platform/scenario.h"
#include "platform/side_effects.h"
#include "support/test_world.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

class WorkspaceTest : public testing::Test {
 protected:
  void SetUp() override { world_.mainThread().bindToCurrentThread(); }
  void advance(Duration by) {
    // drain is handed to the scheduler so that work queued by what falls due gets run as part of
    // the advance.
    world_.scheduler().advance(by, [this] { world_.drain(); });
  }
  std::vector<int32_t> runningPids() {
    std::vector<int32_t> pids;
    for (const auto& app : workspace().runningApplications()) {
      pids.push_back(app->processIdentifier());
    }
    return pids;
  }
  Workspace& workspace() { return desktop_.workspace(); }
  SideEffectJournal& journal() { return desktop_.journal(); }
  test::TestWorld world_;
  // This refers into world_, so world_ has to be declared above it.
  SimulatedDesktop& desktop_ = world_.desktop();
};

TEST_F(WorkspaceTest, ThisProcessIsListedFirstAndIsFrontmostByDefault) {
  auto apps = workspace().runningApplications();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]->processIdentifier(), process::pid());
  EXPECT_EQ(workspace().frontmostApplication()->processIdentifier(), process::pid());

  // A terminate request from here never ends this process: it quits only
  // through its own termination.
  EXPECT_TRUE(apps[0]->terminate());
  advance(10s);
  EXPECT_FALSE(apps[0]->isTerminated());
}

TEST_F(WorkspaceTest, PoliteTerminateFollowsEachApplicationsBehaviour) {
  struct Case {
    const char* name;
    TerminateBehavior behavior;
    bool terminatedAtOnce;
    bool terminatedAfterTwoSeconds;
  };
  // The 3 s case has to stay last: its quit is still pending after two seconds, and would be
  // journaled in the middle of a following case and spoil its count.
  const Case cases[] = {
      {"obeys", TerminateBehavior::obey(), true, true},
      {"refuses", TerminateBehavior::refuse(), false, false},
      {"obeys after 1 s", TerminateBehavior::obeyAfter(1s), false, true},
      {"obeys after 3 s", TerminateBehavior::obeyAfter(3s), false, false},
  };
  // Incremented before use, so the cases get 5001 to 5004. Applications that refused or are still
  // waiting stay in the list, and a pid of its own keeps each case apart from them.
  int32_t pid = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal().clear();
    auto app = desktop_.addApplication(
        {++pid, "com.example.App", "Example", c.behavior});
    EXPECT_TRUE(app->terminate());
    EXPECT_EQ(app->isTerminated(), c.terminatedAtOnce);
    advance(999ms);
    EXPECT_EQ(app->isTerminated(), c.terminatedAtOnce);
    // 999 ms and 1001 ms make the two seconds: a 1 s delay is still running at the first stop and
    // over at the second, a 3 s delay is running at both.
    advance(1001ms);
    EXPECT_EQ(app->isTerminated(), c.terminatedAfterTwoSeconds);

    auto requests = journal().entries("terminateRequested");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].field("pid"), std::to_string(pid));
    EXPECT_EQ(requests[0].field("bundleIdentifier"), "com.example.App");
    EXPECT_EQ(journal().entries("applicationTerminated").size(),
              c.terminatedAfterTwoSeconds ? 1u : 0u);
    // A terminated application leaves the list; one still running stays.
    auto pids = runningPids();
    EXPECT_EQ(std::find(pids.begin(), pids.end(), pid) != pids.end(),
              !c.terminatedAfterTwoSeconds);
  }
}

TEST_F(WorkspaceTest, RepeatedRequestsDoNotRestartADelayedQuit) {
  auto app = desktop_.addApplication(
      {6001, std::nullopt, "Slow", TerminateBehavior::obeyAfter(1s)});
  EXPECT_TRUE(app->terminate());
  advance(600ms);
  EXPECT_TRUE(app->terminate());
  // 600 ms and 400 ms complete the second counted from the first request; a restarted delay would
  // end at 1600 ms.
  advance(400ms);
  EXPECT_TRUE(app->isTerminated());
  EXPECT_FALSE(app->terminate()) << "nothing left to ask";
  EXPECT_EQ(journal().entries("applicationTerminated").size(), 1u);
}

TEST_F(WorkspaceTest, ScenarioApplicationsAreAddedOrNothingIs) {
  EXPECT_EQ(scenario::apply(desktop_, "scenario.json", R"({
      "applications": [
        {"pid": 700, "bundleID": "com.a", "name": "A", "terminate": "refuse"},
        {"pid": 701, "name": "B", "terminate": {"obeyAfterSeconds": 0.5}, "frontmost": true},
        {"pid": 702}
      ],
      "openURLAccepted": false})"),
            std::nullopt);
  EXPECT_EQ(runningPids(), (std::vector<int32_t>{process::pid(), 700, 701, 702}));
  auto apps = workspace().runningApplications();
  EXPECT_EQ(apps[1]->bundleIdentifier(), std::optional<std::string>("com.a"));
  EXPECT_EQ(apps[2]->bundleIdentifier(), std::nullopt);
  EXPECT_EQ(workspace().frontmostApplication()->localizedName(), "B");
  EXPECT_FALSE(workspace().openURL("https://example.com"));

  // These handles come from before the requests. 700 refuses, 701 quits after its half second, and
  // 702 has no terminate entry and obeys, so 700 is what remains next to this process.
  apps[1]->terminate();
  apps[2]->terminate();
  apps[3]->terminate();  // default: obeys
  advance(500ms);
  EXPECT_EQ(runningPids(), (std::vector<int32_t>{process::pid(), 700}));

  // The last text is the telling one: its application is well formed and its openURLAccepted is
  // not, yet pid 9 must not turn up in the list. A fault anywhere has to keep everything out.
  const char* malformed[] = {
      "not json",
      "[]",
      R"({"applications": {}})",
      R"({"applications": [{"pid": "700"}]})",
      R"({"applications": [{"pid": -3}]})",
      R"({"applications": [{"pid": 9, "terminate": "explode"}]})",
      R"({"applications": [{"pid": 9, "terminate": {"obeyAfterSeconds": -1}}]})",
      R"({"applications": [{"pid": 9, "bundleID": 12}]})",
      R"({"applications": [{"pid": 9}], "openURLAccepted": "yes"})",
  };
  for (const char* text : malformed) {
    SCOPED_TRACE(text);
    EXPECT_NE(scenario::apply(desktop_, "scenario.json", text), std::nullopt);
    EXPECT_EQ(runningPids(), (std::vector<int32_t>{process::pid(), 700}));
  }
}

TEST_F(WorkspaceTest, OpeningURLsAndRevealingFilesAreJournaled) {
  EXPECT_TRUE(workspace().openURL("https://example.com/a"));
  desktop_.setOpenURLAccepted(false);
  EXPECT_FALSE(workspace().openURL("x-apple.systempreferences:b"));
  workspace().activateFileViewerSelecting({"/home/u/Library/Logs/x.jsonl"});

  auto opened = journal().entries("openURL");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], (SideEffect{"openURL", {{"url", "https://example.com/a"}, {"accepted", "true"}}}));
  EXPECT_EQ(opened[1].field("accepted"), "false");
  auto revealed = journal().entries("revealInFileViewer");
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0].field("paths"), "/home/u/Library/Logs/x.jsonl");
}


TEST_F(WorkspaceTest, AnOpenedApplicationRunsUntilItQuitsAndItsPidMayComeBack) {
  std::vector<Workspace::OpenApplicationOutcome> answers;
  auto open = [&] {
    workspace().openApplication("/Applications/Rirerezudu.app", {},
                                [&](Workspace::OpenApplicationOutcome outcome) { answers.push_back(outcome); });
    // Runs the work queued by the call, so the answer and the new list entry are in place for the
    // checks that follow.
    world_.drain();
  };
  desktop_.setOpenApplicationOutcome({7001, std::nullopt});
  open();
  ASSERT_EQ(answers.size(), 1u);
  auto launched = workspace().application(7001);
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->bundleURL(), std::filesystem::path("/Applications/Rirerezudu.app"));
  EXPECT_EQ(runningPids(), (std::vector<int32_t>{process::pid(), 7001}));

  EXPECT_TRUE(desktop_.quitApplication(7001));
  EXPECT_FALSE(desktop_.quitApplication(7001));
  EXPECT_FALSE(desktop_.quitApplication(process::pid()));
  EXPECT_TRUE(launched->isTerminated());
  EXPECT_FALSE(workspace().application(7001));
  EXPECT_EQ(journal().entries("applicationTerminated").back().field("pid"), "7001");

  // Opened again, the same pid is a new application.
  open();
  auto again = workspace().application(7001);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->isTerminated());
  EXPECT_TRUE(launched->isTerminated());

  // A refused launch lists nothing.
  desktop_.setOpenApplicationOutcome({std::nullopt, std::string("damaged")});
  // Changing the outcome leaves the running application alone, so it is quit first; otherwise it
  // would still be in the list checked below.
  EXPECT_TRUE(desktop_.quitApplication(7001));
  open();
  EXPECT_EQ(runningPids(), (std::vector<int32_t>{process::pid()}));
}

TEST_F(WorkspaceTest, TheControlFileLaunchesAndQuitsApplicationsAndPassesOtherVerbsOn) {
  const auto control = std::filesystem::temp_directory_path() /
                       ("rz-workspace-control-" + std::to_string(process::pid()));
  std::filesystem::remove(control);
  std::vector<std::string> pressed;
  // The handler gets the rest of the line after the verb, and its return value becomes the journal
  // entry's ok field: Relaunch gives true, Open false.
  desktop_.setControlCommand("press", [&](const std::string& title) {
    pressed.push_back(title);
    return title == "Relaunch";
  });
  desktop_.watchControlFile(control);
  auto append = [&](const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // time advances.
    std::ofstream(control, std::ios::app) << text;
    advance(150ms);
  };
  append("launch 8100 /Applications/Other.app\nquit 9999\npress Relaunch\npress Open\nfly away\n");
  // Acting on this piece would be a quit of pid 81; it is held until the next append completes it
  // to quit 8100.
  append("quit 81");  // not a whole line yet
  EXPECT_EQ(runningPids(), (std::vector<int32_t>{process::pid(), 8100}));
  append("00\nlaunch x /A.app\n");
  EXPECT_EQ(runningPids(), (std::vector<int32_t>{process::pid()}));
  EXPECT_EQ(pressed, (std::vector<std::string>{"Relaunch", "Open"}));
  std::vector<std::pair<std::string, std::string>> commands;
  // One entry per whole line, in file order and with the text as written. Unknown verbs and bad
  // pids are entered too, with ok false.
  for (const auto& entry : journal().entries("controlCommand")) {
    commands.emplace_back(entry.field("command"), entry.field("ok"));
  }
  EXPECT_EQ(commands, (std::vector<std::pair<std::string, std::string>>{
                          {"launch 8100 /Applications/Other.app", "true"},
                          {"quit 9999", "false"},
                          {"press Relaunch", "true"},
                          {"press Open", "false"},
                          {"fly away", "false"},
                          {"quit 8100", "true"},
                          {"launch x /A.app", "false"},
                      }));
  std::filesystem::remove(control);
}

}  // namespace
}  // namespace rz::platform
