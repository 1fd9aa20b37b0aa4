// The update supervisor's pure parts: the installer-log classifier and the
// readers of the side files the parent app leaves beside the receipt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "services/UpdateRestartSupervisor.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One UUID in two spellings. The request is given the upper-case form, while the side files are
// named with the lower-case one. Readers differ on case: a superseding notice or readiness note
// carrying kID is refused, but a ready receipt carrying it is accepted.
const std::string kID = "6F1C2B0E-7A55-4D5B-9A1C-2A8E2E3C4D5F";
const std::string kLowerID = "6f1c2b0e-7a55-4d5b-9a1c-2a8e2e3c4d5f";

// One observation reads the rows in order, so a row's expected values include what earlier rows
// left behind. Inserting or moving a row can change what later rows must expect.
TEST(UpdateInstallerObservation, FollowsOneInstallerRunAndClassifiesItsLines) {
  struct Step {
    std::string line;
    std::optional<std::string> installed;
    // What consume returns for this line. Empty means the line reported nothing, which also covers
    // a completion line that arrives before a run is being followed.
    std::optional<std::string> stage;
    // The followed process id after the line, not the id in the line. A line from 413 while 412 is
    // followed yields no stage and leaves 412 in place; only a start line moves it, as 500 does
    // later.
    std::optional<int32_t> processID;
    // completed and failed are not opposites. Process 412 first fails on version 1.9, then
    // completes once 2.0 is installed, which clears failed; a later installation error sets failed
    // again and leaves completed true. The start line from 500 clears both.
    bool completed;
    bool failed;
  };
  // The last rows probe the edges of a 32-bit id: 2147483647 is followed, while 2147483648, a
  // negative id and a bare sign are ignored and leave 701 as the followed process.
  const Step steps[] = {
      {"no tag: Beginning installation", "2.0", std::nullopt, std::nullopt, false, false},
      {"ShipIt[1:1c03] Beginning installation", "2.0", std::nullopt, std::nullopt, false, false},
      {"ShipIt[412 Beginning installation", "2.0", std::nullopt, std::nullopt, false, false},
      {"ShipIt[4x2]: Beginning installation", "2.0", std::nullopt, std::nullopt, false, false},
      // The tag's process id must end at a colon ("ShipIt[<pid>:<thread>]").
      {"ShipIt[412]: Beginning installation", "2.0", std::nullopt, std::nullopt, false, false},
      {"ShipIt[412:1c03] Installation completed successfully", "2.0", std::nullopt, std::nullopt, false, false},
      {"2026-12-13 ShipIt[412:7]: Beginning installation", "2.0", "installation_started", 412, false, false},
      {"ShipIt[413:1c03] Installation completed successfully", "2.0", std::nullopt, 412, false, false},
      {"ShipIt[412:1c03] installation completed successfully", "2.0", std::nullopt, 412, false, false},
      {"ShipIt[412:1c03] Installation completed successfully", "1.9", "installed_version_mismatch", 412, false, true},
      {"ShipIt[412:1c03] Rirerezudu replacement committed", "2.0", "installation_completed", 412, true, false},
      {"ShipIt[412:1c03] Installation error: disk full", "2.0", "installation_failed", 412, true, true},
      {"ShipIt[500:1c03] Resuming installation attempt", std::nullopt, "installation_started", 500, false, false},
      {"ShipIt[500:1c03] Installation completed successfully", std::nullopt, "installed_version_mismatch", 500, false,
       true},
      {"ShipIt[600:1c03] Beginning installation", "2.0", "installation_started", 600, false, false},
      {"ShipIt[600:1c03] Too many attempts", "2.0", "installation_failed", 600, false, true},
      {"ShipIt[600:1c03] Error aborting installation", "2.0", "installation_failed", 600, false, true},
      {"ShipIt[600:1c03] Installation cancelled", "2.0", "installation_failed", 600, false, true},
      // The process id reads as a decimal number would: a sign, leading zeros.
      {"ShipIt[+700:1c03] Beginning installation", "2.0", "installation_started", 700, false, false},
      {"ShipIt[000000000701:1c03] Beginning installation", "2.0", "installation_started", 701, false, false},
      {"ShipIt[-702:1c03] Beginning installation", "2.0", std::nullopt, 701, false, false},
      {"ShipIt[+:1c03] Beginning installation", "2.0", std::nullopt, 701, false, false},
      {"ShipIt[2147483648:1c03] Beginning installation", "2.0", std::nullopt, 701, false, false},
      {"ShipIt[2147483647:1c03] Beginning installation", "2.0", "installation_started", 2147483647, false, false},
  };
  // Declared outside the loop on purpose: a fresh observation per row would lose the followed
  // process, and completion lines would then report nothing.
  UpdateInstallerObservation observation;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    // The second argument is the version found installed and the third the version wanted. A
    // completion line counts only when they agree, so 1.9 or no version at all gives
    // installed_version_mismatch.
    EXPECT_EQ(observation.consume(step.line, step.installed, "2.0"), step.stage);
    EXPECT_EQ(observation.processID, step.processID);
    EXPECT_EQ(observation.completed, step.completed);
    EXPECT_EQ(observation.failed, step.failed);
  }
}

// Gives each test its own temporary folder, a request pointing into it and a supervisor built on
// demand. Tests write a side file and then ask the supervisor what it makes of it.
class SideFilesTest : public testing::Test {
 protected:
  SideFilesTest() {
    fs::create_directories(folder_);
    request_.id = kID;
    request_.parentPID = 4242;
    request_.targetVersion = "2.0";
    request_.bundlePath = (dir_.path() / "Rirerezudu.app").string();
    request_.installerLog = (dir_.path() / "installer.log").string();
    request_.readyPath = (dir_.path() / "ready.json").string();
    request_.receiptPath = (folder_ / "receipt.jsonl").string();
  }
  // Built on first use, so a test can still change request_ beforehand. After a later change,
  // reset supervisor_ so that the next call builds one from the changed request.
  UpdateRestartSupervisor& supervisor() {
    if (!supervisor_) {
      supervisor_ = std::make_unique<UpdateRestartSupervisor>(request_, desktop_, platform::systemScheduler(),
                                                            platform::MainLoop::shared());
    }
    return *supervisor_;
  }
  void write(const fs::path& path, const std::string& text) {
    // Removing first replaces a symbolic link instead of writing through it to its target. A path
    // that does not exist is no error here.
    fs::remove(path);
    // The stream is a temporary, so it is flushed and closed when the statement ends, before the
    // supervisor reads the file.
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path side(const std::string& suffix) const { return folder_ / (kLowerID + suffix); }

  test::TempDir dir_{"rz-supervisor-side"};
  // Initialised from dir_, so it must stay declared after it; the constructor body then creates
  // the directory.
  fs::path folder_ = dir_.path() / "restart";
  UpdateRestartRequest request_;
  platform::SimulatedDesktop desktop_;
  // Declared last so that it is destroyed first, while the desktop and request it was built with
  // still exist.
  std::unique_ptr<UpdateRestartSupervisor> supervisor_;
};

TEST_F(SideFilesTest, ASupersedingNoticeNeedsOnlyTextsTheIDAndAnotherUUID) {
  const std::string other = "0b8e6a5c-2f47-4d0e-b7a1-93c2d4e5f601";
  // Trailing spaces leave the JSON valid, so only the byte count changes. The size must not be
  // below the text's length, or the unsigned subtraction wraps to a huge count.
  auto padded = [](std::string text, std::size_t size) { return text.append(size - text.size(), ' '); };
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool ready;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"valid", json{{"id", kLowerID}, {"replacement", other}}.dump(), true},
      {"upper-case replacement", json{{"id", kLowerID}, {"replacement", "0B8E6A5C-2F47-4D0E-B7A1-93C2D4E5F601"}}.dump(),
       true},
      {"upper-case id", json{{"id", kID}, {"replacement", other}}.dump(), false},
      {"replacement is this restart", json{{"id", kLowerID}, {"replacement", kLowerID}}.dump(), false},
      {"replacement no UUID", json{{"id", kLowerID}, {"replacement", "newer"}}.dump(), false},
      {"a number anywhere", json{{"id", kLowerID}, {"replacement", other}, {"at", 5}}.dump(), false},
      {"no replacement", json{{"id", kLowerID}}.dump(), false},
      {"an array", json::array({kLowerID}).dump(), false},
      {"not JSON", "{\"id\":", false},
      {"1024 bytes", padded(json{{"id", kLowerID}, {"replacement", other}}.dump(), 1024), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file, so that a row without text really runs with no file.
    fs::remove(side(".superseded.json"));
    if (c.text) write(side(".superseded.json"), *c.text);
    EXPECT_EQ(supervisor().replacementNoticeIsReady(), c.ready);
  }
  // Just under the limit is read.
  const std::string valid = json{{"id", kLowerID}, {"replacement", other}}.dump();
  // The same notice fails at 1024 bytes and passes at 1023, so the limit itself is excluded.
  write(side(".superseded.json"), padded(valid, 1023));
  EXPECT_TRUE(supervisor().replacementNoticeIsReady());
  // Reached through a link: absent, even when the target is valid.
  write(dir_.path() / "elsewhere.json", valid);
  // create_symlink fails if the name is taken, and the 1023-byte notice is still there.
  fs::remove(side(".superseded.json"));
  fs::create_symlink(dir_.path() / "elsewhere.json", side(".superseded.json"));
  EXPECT_FALSE(supervisor().replacementNoticeIsReady());
}

// Id, version and process must all match for a stage to be given, and the process must be a JSON
// number. The basis never rejects a receipt: only app_connected changes the stage, and a missing,
// unknown or non-text basis falls back to dictation_ready.
TEST_F(SideFilesTest, TheReadyReceiptMatchesIDVersionAndProcess) {
  struct Case {
    const char* name;
    json receipt;
    std::optional<std::string> stage;
  };
  const Case cases[] = {
      {"no basis", {{"id", kLowerID}, {"version", "2.0"}, {"pid", 7001}}, "dictation_ready"},
      {"upper-case id", {{"id", kID}, {"version", "2.0"}, {"pid", 7001}}, "dictation_ready"},
      {"connected", {{"id", kLowerID}, {"version", "2.0"}, {"pid", 7001}, {"readinessBasis", "app_connected"}},
       "app_connected"},
      {"other basis", {{"id", kLowerID}, {"version", "2.0"}, {"pid", 7001}, {"readinessBasis", "dictation"}},
       "dictation_ready"},
      {"basis not text", {{"id", kLowerID}, {"version", "2.0"}, {"pid", 7001}, {"readinessBasis", 1}},
       "dictation_ready"},
      {"other version", {{"id", kLowerID}, {"version", "1.9"}, {"pid", 7001}}, std::nullopt},
      {"other process", {{"id", kLowerID}, {"version", "2.0"}, {"pid", 7002}}, std::nullopt},
      {"pid as text", {{"id", kLowerID}, {"version", "2.0"}, {"pid", "7001"}}, std::nullopt},
      {"other id", {{"id", "0b8e6a5c-2f47-4d0e-b7a1-93c2d4e5f601"}, {"version", "2.0"}, {"pid", 7001}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The receipt goes to the path named in the request, not to a name derived from the id as with
    // the other side files.
    write(request_.readyPath, c.receipt.dump());
    EXPECT_EQ(supervisor().readyReceiptStage(7001), c.stage);
  }
}

TEST_F(SideFilesTest, AReadinessNoteNamesOneOfFiveReasons) {
  struct Case {
    std::string reason;
    // The sentence expected with the reason; empty when the reason is not recognised. Matching is
    // case-sensitive, so Microphone is refused.
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"connection", "Connecting to Rirerezudu\u2026"},
      {"activation", "Getting dictation ready\u2026"},
      {"accessibility", "Waiting for Accessibility permission\u2026"},
      {"microphone", "Waiting for microphone permission\u2026"},
      {"account", "Waiting for sign-in\u2026"},
      {"network", std::nullopt},
      {"Microphone", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    write(side(".readiness.json"), json{{"id", kLowerID}, {"pid", 7001}, {"reason", c.reason}}.dump());
    auto wait = supervisor().readinessWait(7001);
    EXPECT_EQ(wait.has_value(), c.text.has_value());
    // The expectation above does not stop the test, so this guard keeps a mismatch from
    // dereferencing an empty optional.
    if (wait && c.text) {
      EXPECT_EQ(*wait, std::make_pair(c.reason, *c.text));
    }
  }
  // The reason is a valid one in both remaining checks, so the refusal comes from the upper-case
  // id here and from asking about process 7002 below.
  write(side(".readiness.json"), json{{"id", kID}, {"pid", 7001}, {"reason", "microphone"}}.dump());
  EXPECT_FALSE(supervisor().readinessWait(7001));
  write(side(".readiness.json"), json{{"id", kLowerID}, {"pid", 7001}, {"reason", "microphone"}}.dump());
  EXPECT_FALSE(supervisor().readinessWait(7002));
}

TEST_F(SideFilesTest, TheLaunchProbeIsOnlyForTheUpdateCanaryWithTheProbeAsked) {
  // Even a matching probe file is not read outside the update-canary build
  // (this test program's bundle is not the canary helper).
  write(side(".probe.json"), json{{"id", kLowerID}, {"pid", 7001}, {"version", "2.0"}}.dump());
  EXPECT_FALSE(supervisor().launchProbeMatches(7001));
  request_.launchProbe = true;
  // Drops the supervisor built with the earlier request; the next call builds one with launchProbe
  // set.
  supervisor_.reset();
  EXPECT_FALSE(supervisor().launchProbeMatches(7001));
}

}  // namespace
}  // namespace rz
