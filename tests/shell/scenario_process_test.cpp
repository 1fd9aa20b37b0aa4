// The built helper started with a scenario file of the simulated desktop: the
// world and its timeline reach the process, the side effects reach the
// journal file the scenario names, and a faulty file stops the start before
// anything of the helper runs.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/process_harness.h"
#include "support/child_process.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;

// Shared by the first two tests; the mouse-hold test builds its bundle under another identifier
// because it needs the standalone start.
const std::string kHelperIdentifier = "com.rirerezudu-app.Rirerezudu.DictationHelper";

// Reads one JSON value per line, in file order. A journal that does not exist yet gives an empty
// vector, since the stream fails to open and the loop never runs; that lets callers poll before
// the helper has written anything. A line that is not valid JSON makes parse throw.
std::vector<nlohmann::json> readJournal(const fs::path& file) {
  std::ifstream in(file);
  std::vector<nlohmann::json> entries;
  for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line));
  return entries;
}

// Rereads the whole journal about every 20 ms and returns the first entry of the given kind, or
// nullopt after 10 seconds. An entry without a "kind" counts as an empty one instead of throwing.
std::optional<nlohmann::json> waitForEntry(const fs::path& file, const std::string& kind) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : readJournal(file)) {
      if (entry.value("kind", "") == kind) return entry;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TEST(ScenarioProcess, TheHelperRunsInTheScenariosWorldAndJournalsWhatHappened) {
  test::TempDir apps;
  auto bundle = test::makeHelperBundle(apps.path(), "Rirerezudu Dictation Helper.app", kHelperIdentifier);
  const auto scenario = apps.path() / "scenario.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child starts. The text is 11 characters long, so selection [11, 0] is a caret at its end. The
  // timeline order matters: the pasteboard is filled at 200 ms, the click at 300 ms lands inside
  // the body's frame, and the key press at 400 ms pastes.
  std::ofstream(scenario) << R"({
    "applications": [{"pid": 4301, "bundleID": "com.example.editor", "name": "Editor",
      "windows": [{"number": 7, "frame": [100, 100, 800, 600],
        "elements": [{"id": "body", "role": "AXTextArea", "frame": [120, 160, 760, 500],
                      "value": "Dear team,\n", "selection": [11, 0]}]}]}],
    "accessibility": {"trusted": true},
    "timeline": [{"atMs": 200, "pasteboard": "hello"},
                 {"atMs": 300, "click": [400, 500]},
                 {"atMs": 400, "key": {"keyCode": 9, "flags": ["command"]}}],
    "journal": "journal.jsonl"})";
  ChildProcess child(bundle.executablePath, {},
                     {{"RIREREZUDU_SIM_SCENARIO", scenario.string()},
                      {"RIREREZUDU_HELPER_TOKEN", test::kHelperToken}});

  // The world of the file, not the default one: trusted.
  ASSERT_TRUE(test::waitForRecord(test::defaultLogFile(), "[Permission] Accessibility trusted="))
      << child.standardError();
  // The wait above matches the line without its value, so a wrong value fails here at once instead
  // of running into the timeout.
  EXPECT_TRUE(test::findRecord(test::defaultLogFile(), "[Permission] Accessibility trusted=true"));

  // The timeline clicked into the editor and pasted there.
  auto paste = waitForEntry(apps.path() / "journal.jsonl", "pasteApplied");
  // Must be an ASSERT: the lines below dereference the optional.
  ASSERT_TRUE(paste) << child.standardError();
  EXPECT_EQ(paste->at("fields").at("pid"), "4301");
  // The length of "hello"; the journal holds its field values as strings, hence the quotes.
  EXPECT_EQ(paste->at("fields").at("characters"), "5");
  std::vector<std::string> kinds;
  for (const auto& entry : readJournal(apps.path() / "journal.jsonl")) kinds.push_back(entry.at("kind"));
  // Checked separately so that a missing write is reported as such, not as a wrong order. The
  // comparison below is by position of each kind's first entry.
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "pasteboardWrite"), kinds.end());
  EXPECT_LT(std::find(kinds.begin(), kinds.end(), "pasteboardWrite"),
            std::find(kinds.begin(), kinds.end(), "pasteApplied"));

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

TEST(ScenarioProcess, AFaultyScenarioStopsTheStartWithOneLineNamingTheFileAndPlace) {
  test::TempDir apps;
  auto bundle = test::makeHelperBundle(apps.path(), "Rirerezudu Dictation Helper.app", kHelperIdentifier);
  const auto scenario = apps.path() / "scenario.json";
  // The focus names "body", but the application declares no windows and so no element with that
  // id. The rest of the file is well formed, which leaves this as the one reason for refusal.
  std::ofstream(scenario) << R"({"accessibility": {"trusted": true},
                                 "applications": [{"pid": 4301, "focused": "body"}],
                                 "journal": "journal.jsonl"})";
  ChildProcess child(bundle.executablePath, {},
                     {{"RIREREZUDU_SIM_SCENARIO", scenario.string()},
                      {"RIREREZUDU_HELPER_TOKEN", test::kHelperToken}});
  // No signal is sent: the helper has to exit by itself. Waiting first also means the error output
  // is complete when it is compared.
  EXPECT_EQ(child.wait(), 78);
  // Compares the entire error output, so any extra line fails the test too. The place is a path
  // into the JSON, with 0 for the first application.
  EXPECT_EQ(child.standardError(), "[SimulatedPlatform] scenario=refused file=" + scenario.string() +
                                       " place=/applications/0/focused reason=no element \"body\"\n");
  // Nothing of the helper started: no log, no journal, no lock.
  EXPECT_FALSE(fs::exists(test::defaultLogFile()));
  // The scenario does name a journal, so its absence shows that the refusal came before the file
  // was created.
  EXPECT_FALSE(fs::exists(apps.path() / "journal.jsonl"));
}

TEST(ScenarioProcess, AScriptedMouseHoldOverAFieldStartsDictationInTheRunningHelper) {
  test::TempDir apps;
  // Standalone, as the demo runs: no parent app and no first-run onboarding
  // holding the cursor runtime back.
  auto bundle = test::makeHelperBundle(apps.path(), "Rirerezudu Dictation Demo.app",
                                       "com.rirerezudu-app.Rirerezudu.DictationDemo");
  const auto scenario = apps.path() / "scenario.json";
  // The editor is already frontmost with "body" focused, so no click is needed first. The pointer
  // at [400, 500] lies in both the field's frame and the IBeam region, and the button is held from
  // 1000 ms for 600 ms.
  std::ofstream(scenario) << R"({
    "applications": [{"pid": 4302, "bundleID": "com.example.editor", "name": "Editor", "frontmost": true,
      "focused": "body",
      "windows": [{"number": 7, "frame": [100, 100, 800, 600],
        "elements": [{"id": "body", "role": "AXTextArea", "frame": [120, 160, 760, 500],
                      "value": "Dear team,\n", "selection": [11, 0],
                      "settable": ["AXValue", "AXSelectedTextRange", "AXFocused"]}]}]}],
    "accessibility": {"trusted": true},
    "pointer": [400, 500],
    "cursor": "IBeam",
    "cursorRegions": [{"frame": [120, 160, 760, 500], "cursor": "IBeam", "window": 7}],
    "timeline": [{"atMs": 1000, "mouse": "hold", "durationMs": 600}],
    "journal": "journal.jsonl"})";
  ChildProcess child(bundle.executablePath, {},
                     {{"RIREREZUDU_SIM_SCENARIO", scenario.string()},
                      {"RIREREZUDU_HELPER_TOKEN", test::kHelperToken}});

  ASSERT_TRUE(test::waitForRecord(test::defaultLogFile(), "[MouseHoldObservation] phase=start"))
      << child.standardError();
  EXPECT_TRUE(test::findRecord(test::defaultLogFile(),
                               "[MouseHoldObservation] phase=start mode=listen_only hoverProbes=false"));
  ASSERT_TRUE(test::waitForRecord(test::defaultLogFile(), "[MouseHold] phase=completed"))
      << child.standardError() << [&] {
           // Runs only when the assertion fails, and then adds the helper's whole log to the
           // message.
           std::string all;
           for (const auto& m : test::readMessages(test::defaultLogFile())) all += m + "\n";
           return all;
         }();
  // A completed hold alone is not enough: the activation must have been accepted, and for
  // dictation into the field.
  EXPECT_TRUE(test::findRecord(test::defaultLogFile(), "[MouseHold] phase=completed activationAccepted=true"));
  EXPECT_TRUE(test::findRecord(test::defaultLogFile(),
                               "[TrackpadGesture] activation=accepted action=dictate_to_editable_field "
                               "gesture=mouse_hold"));

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.standardError();
}

}  // namespace
}  // namespace rz
