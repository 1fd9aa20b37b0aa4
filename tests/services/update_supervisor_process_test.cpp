// The update restart supervisor as the parent app starts it: the built
// executable with "--update-supervisor <request>", in a simulated desktop
// whose applications the test launches and quits through the control file,
// an installer log the test appends to, the side files it writes, and a
// scripted code-signature tool. What is checked is what the parent and the
// user see: the exit status, standard output, the stage receipt, the panel
// and the relaunch requests.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/bundle_fixture.h"
#include "support/child_process.h"
#include "support/sanitizer_room.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kHelper = rz::test::builtHelperExecutable();
const std::string kID = "6F1C2B0E-7A55-4D5B-9A1C-2A8E2E3C4D5F";
const std::string kLowerID = "6f1c2b0e-7a55-4d5b-9a1c-2a8e2e3c4d5f";
constexpr int32_t kParent = 4242;
// How long the supervisor may take to reach what a test waits for (its start
// alone takes over 10 s under ThreadSanitizer on a loaded machine).
constexpr std::chrono::milliseconds kWait = 10s * test::kSanitizerSlowdown;
constexpr std::chrono::milliseconds kButtonWait = 8s * test::kSanitizerSlowdown;
// Far above any process id the system hands out: an installer that is gone.
constexpr int32_t kGoneInstaller = 2'000'000'000;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void appendTo(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Waits until the supervisor has read `path` twice from now. Every tick reads
// its side files afresh, so the first of those reads saw what the file holds
// now, and the second began only once the tick that made the first had
// decided on it (the ticks run one after another on its main thread).
bool readInTwoTicks(const fs::path& path, std::chrono::milliseconds limit = 10s) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  int reads = 0;
  if (::inotify_add_watch(watch, path.c_str(), IN_CLOSE_NOWRITE) >= 0) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (reads < 2 && std::chrono::steady_clock::now() < until) {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      alignas(inotify_event) char events[4096];
      const ssize_t got = ::read(watch, events, sizeof events);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->mask & IN_CLOSE_NOWRITE) ++reads;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  ::close(watch);
  return reads >= 2;
}

// Waits until the supervisor has decided a tick that read its clock at least
// `after` past `stamp`, an "uptime" of its receipt: those are read from the
// monotonic clock this process's steady clock reads too. A tick reads the
// clock after it reads the installer's log, so the first read seen once that
// moment has come belongs to such a tick, which has decided by the time the
// second read begins.
bool tickedPast(double stamp, const fs::path& installerLog, std::chrono::milliseconds after) {
  const auto stamped = std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(stamp)));
  // A stamp from another clock would make the wait meaningless.
  const auto now = std::chrono::steady_clock::now();
  if (stamped > now || now - stamped > 5min) return false;
  std::this_thread::sleep_until(stamped + after);
  return readInTwoTicks(installerLog);
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = kWait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return predicate();
}

// One restart: its folder, bundle, log, request, scenario and the running
// supervisor.
class Restart {
 public:
  struct Options {
    bool automaticLaunch = false;
    bool launchProbe = false;
    std::string installedVersion = "2.0";
    std::string appIdentifier = "com.rirerezudu-app.Rirerezudu";
    std::optional<std::string> helperIdentifier;  // run from a bundle of this identifier
    json openApplication = json{{"pid", 7001}};
    int codesignStatus = 0;
    std::size_t codesignOutputBytes = 0;  // written to each of its standard output and error
    bool parentRunning = true;
  };

  Restart() : Restart(Options{}) {}
  explicit Restart(Options options) : options_(std::move(options)) {
    fs::create_directories(folder_);
    bundle_ = test::makeBundle(dir_.path(), "Rirerezudu.app",
                               {{"CFBundleIdentifier", options_.appIdentifier},
                                {"CFBundleShortVersionString", options_.installedVersion}})
                  .bundlePath;
    request_ = {{"id", kID},
                {"parentPID", kParent},
                {"targetVersion", "2.0"},
                {"sourceVersion", "1.9"},
                {"automaticLaunch", options_.automaticLaunch},
                {"launchProbe", options_.launchProbe},
                {"bundlePath", bundle_.string()},
                {"installerLog", log().string()},
                {"logOffset", 0},
                {"readyPath", readyPath().string()},
                {"receiptPath", receipt().string()}};
    std::ofstream(codesign_) << "#!/bin/sh\necho \"$@\" >> '" << (dir_.path() / "codesign.calls").string()
                             << "'\nhead -c " << options_.codesignOutputBytes << " /dev/zero\nhead -c "
                             << options_.codesignOutputBytes << " /dev/zero >&2\nexit " << options_.codesignStatus
                             << "\n";
    fs::permissions(codesign_, fs::perms::owner_all);
  }
  ~Restart() {
    if (child_) child_->signal(SIGKILL);
  }

  json& request() { return request_; }
  const fs::path& folder() const { return folder_; }
  const fs::path& bundle() const { return bundle_; }
  fs::path log() const { return dir_.path() / "ShipIt_stderr.log"; }
  fs::path readyPath() const { return dir_.path() / "ready.json"; }
  fs::path receipt() const { return folder_ / "restart.receipt.jsonl"; }
  fs::path side(const std::string& suffix) const { return folder_ / (kLowerID + suffix); }
  fs::path dir() const { return dir_.path(); }
  std::string codesignCalls() const { return readAll(dir_.path() / "codesign.calls"); }

  void start(std::optional<std::string> requestText = std::nullopt) {
    const fs::path requestFile = dir_.path() / "request.json";
    std::ofstream(requestFile) << requestText.value_or(request_.dump());
    json applications = json::array();
    if (options_.parentRunning) {
      applications.push_back({{"pid", kParent}, {"bundleID", options_.appIdentifier}, {"name", "Rirerezudu"},
                              {"bundlePath", bundle_.string()}});
    }
    const json scenario{{"applications", applications},
                        {"openApplication", options_.openApplication},
                        {"control", control_.string()},
                        {"codeSignatureTool", codesign_.string()},
                        {"journal", journal_.string()}};
    std::ofstream(dir_.path() / "scenario.json") << scenario.dump();
    fs::path executable = kHelper;
    if (options_.helperIdentifier) {
      executable = test::makeBundle(dir_.path() / "helper", "Rirerezudu Dictation Helper.app",
                                    {{"CFBundleIdentifier", *options_.helperIdentifier}}, kHelper)
                       .executablePath;
    }
    child_ = std::make_unique<test::ChildProcess>(
        executable, std::vector<std::string>{"--update-supervisor", requestFile.string()},
        std::map<std::string, std::optional<std::string>>{
            {"RIREREZUDU_SIM_SCENARIO", (dir_.path() / "scenario.json").string()}});
  }
  test::ChildProcess& child() { return *child_; }
  bool announced() {
    return eventually([&] {
      child_->collect(20ms);
      return child_->standardOutput() == "supervisor_ready\n";
    });
  }
  void control(const std::string& command) { appendTo(control_, command + "\n"); }

  // The receipt's stages, in order ("restart_target_missed" depends on how
  // fast the machine is and is left out unless asked for).
  std::vector<std::string> stages(bool all = false) const {
    std::vector<std::string> result;
    for (const auto& line : lines()) {
      const auto stage = line["stage"].get<std::string>();
      if (all || stage != "restart_target_missed") result.push_back(stage);
    }
    return result;
  }
  std::vector<json> lines() const {
    std::vector<json> result;
    std::istringstream in(readAll(receipt()));
    for (std::string line; std::getline(in, line);) result.push_back(json::parse(line));
    return result;
  }
  std::optional<json> line(const std::string& stage) const {
    for (auto& line : lines()) {
      if (line["stage"] == stage) return line;
    }
    return std::nullopt;
  }
  bool reached(const std::string& stage, std::chrono::milliseconds limit = kWait) const {
    return eventually([&] { return line(stage).has_value(); }, limit);
  }
  json journal(const std::string& kind) const {
    json result = json::array();
    std::istringstream in(readAll(journal_));
    for (std::string line; std::getline(in, line);) {
      auto entry = json::parse(line);
      if (entry["kind"] == kind) result.push_back(entry["fields"]);
    }
    return result;
  }
  // The panel as last shown.
  json panel() const {
    auto shown = journal("updateSupervisorPanel");
    return shown.empty() ? json::object() : shown.back();
  }
  bool panelShows(const std::string& key, const std::string& value, std::chrono::milliseconds limit = kWait) const {
    return eventually([&] { return panel().value(key, "") == value; }, limit);
  }
  std::optional<int> exitStatus(std::chrono::milliseconds limit = kWait) { return child_->wait(limit); }

 private:
  Options options_;
  test::TempDir dir_{"rz-supervisor"};
  fs::path folder_ = dir_.path() / "restarts";
  fs::path bundle_;
  fs::path control_ = dir_.path() / "control";
  fs::path journal_ = dir_.path() / "journal.jsonl";
  fs::path codesign_ = dir_.path() / "codesign";
  json request_;
  std::unique_ptr<test::ChildProcess> child_;
};

TEST(UpdateSupervisorProcess, EachBadRequestEndsWithStatusOneAndNothingElse) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(json&)> text;  // none: the request as edited
  };
  const Case cases[] = {
      {"unreadable", [](json&) { return std::string("{\"id\":"); }},
      {"not an object", [](json&) { return std::string("[]"); }},
      {"parent pid 1", [](json& r) { r["parentPID"] = 1; return std::nullopt; }},
      {"bundle not an app", [](json& r) { r["bundlePath"] = "/Applications/Rirerezudu"; return std::nullopt; }},
      {"target version of 65", [](json& r) { r["targetVersion"] = std::string(65, '1'); return std::nullopt; }},
      {"id not a UUID", [](json& r) { r["id"] = "restart-1"; return std::nullopt; }},
      {"missing receipt path", [](json& r) { r.erase("receiptPath"); return std::nullopt; }},
  };
  std::vector<std::unique_ptr<Restart>> runs;
  for (const auto& c : cases) {
    auto run = std::make_unique<Restart>();
    auto text = c.text(run->request());
    run->start(text);
    runs.push_back(std::move(run));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(runs[i]->exitStatus(), std::optional<int>(1));
    EXPECT_EQ(runs[i]->child().standardOutput(), "");
    EXPECT_EQ(runs[i]->child().standardError(), "");
    EXPECT_FALSE(fs::exists(runs[i]->receipt()));
  }
}

TEST(UpdateSupervisorProcess, FollowsTheLogRelaunchesByItselfAndEndsWhenTheAppIsReady) {
  Restart restart({.automaticLaunch = true});
  restart.start();
  ASSERT_TRUE(restart.announced()) << restart.child().standardError();

  // The receipt starts with the announcement, owner-only, keys sorted.
  ASSERT_TRUE(restart.reached("supervisor_ready"));
  struct stat status {};
  ASSERT_EQ(::stat(restart.receipt().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::string first = readAll(restart.receipt()).substr(0, readAll(restart.receipt()).find('\n'));
  const json ready = json::parse(first);
  EXPECT_EQ(first.find("{\"at\":\""), 0u) << first;
  EXPECT_LT(first.find("\"id\":"), first.find("\"stage\":"));
  EXPECT_LT(first.find("\"stage\":"), first.find("\"uptime\":"));
  EXPECT_EQ(ready["id"], kLowerID);
  EXPECT_TRUE(ready["uptime"].is_number());
  EXPECT_EQ(ready["at"].get<std::string>().size(), 20u);
  ASSERT_TRUE(restart.panelShows("title", "Rirerezudu is restarting"));
  EXPECT_EQ(restart.panel()["status"], "Finishing your update. We\u2019ll reopen automatically.");
  EXPECT_EQ(restart.panel()["visible"], "true");

  // While the parent runs, the log is followed but nothing is relaunched.
  appendTo(restart.log(), "2026-12-13 10:00:00 ShipIt[412:99] Begin");
  appendTo(restart.log(), "ning installation\n");
  ASSERT_TRUE(restart.reached("installation_started"));
  appendTo(restart.log(), "ShipIt[413:1c03] Installation completed successfully\n");
  appendTo(restart.log(), "ShipIt[412:1c03] Installation completed successfully\n");
  ASSERT_TRUE(restart.reached("installation_completed"));
  ASSERT_TRUE(readInTwoTicks(restart.log()));
  EXPECT_FALSE(restart.line("main_exited"));
  EXPECT_TRUE(restart.journal("openApplication").empty());

  // The parent quits: the app is reopened by itself.
  restart.control("quit " + std::to_string(kParent));
  ASSERT_TRUE(restart.reached("launch_accepted"));
  EXPECT_TRUE(restart.line("automatic_launch_requested")->contains("exitToLaunchRequestMs"));
  ASSERT_EQ(restart.journal("openApplication").size(), 1u);
  EXPECT_EQ(restart.journal("openApplication")[0]["path"], restart.bundle().string());
  EXPECT_EQ(restart.panel()["buttonVisible"], "false");

  // The relaunched app tells why it is not ready yet, then that it is.
  ASSERT_TRUE(restart.reached("process_started"));
  std::ofstream(restart.side(".readiness.json"))
      << json{{"id", kLowerID}, {"pid", 7001}, {"reason", "microphone"}}.dump();
  ASSERT_TRUE(restart.panelShows("status", "Waiting for microphone permission\u2026"));
  std::ofstream(restart.readyPath()) << json{{"id", kID}, {"version", "2.0"}, {"pid", 7001}}.dump();
  EXPECT_EQ(restart.exitStatus(), std::optional<int>(0));

  EXPECT_EQ(restart.stages(), (std::vector<std::string>{"supervisor_ready", "installation_started",
                                                        "installation_completed", "main_exited",
                                                        "automatic_launch_requested", "install_complete",
                                                        "launch_accepted",
                                                        "process_started", "readiness_waiting_microphone",
                                                        "dictation_ready"}));
  EXPECT_TRUE(restart.line("dictation_ready")->contains("exitToReadyMs"));
  EXPECT_EQ(restart.panel()["visible"], "false");
  EXPECT_EQ(restart.child().standardOutput(), "supervisor_ready\n");
}

TEST(UpdateSupervisorProcess, ASupersedingNoticeEndsItEvenWhileTheParentRuns) {
  Restart restart;
  restart.start();
  ASSERT_TRUE(restart.announced());
  // Not ready: a number inside, or the replacement is this restart.
  std::ofstream(restart.side(".superseded.json"))
      << json{{"id", kLowerID}, {"replacement", kLowerID}}.dump();
  ASSERT_TRUE(readInTwoTicks(restart.side(".superseded.json")));
  EXPECT_FALSE(restart.exitStatus(0ms));
  fs::remove(restart.side(".superseded.json"));
  std::ofstream(restart.side(".superseded.json"))
      << json{{"id", kLowerID}, {"replacement", "0b8e6a5c-2f47-4d0e-b7a1-93c2d4e5f601"}}.dump();
  EXPECT_EQ(restart.exitStatus(), std::optional<int>(0));
  EXPECT_EQ(restart.stages(), (std::vector<std::string>{"supervisor_ready", "notice_handoff"}));
}

TEST(UpdateSupervisorProcess, TheUpdateCanaryLaunchProbeIsAcknowledged) {
  Restart restart({.launchProbe = true,
                   .appIdentifier = "com.rirerezudu-app.Rirerezudu.UpdateCanary",
                   .helperIdentifier = "com.rirerezudu-app.Rirerezudu.UpdateCanary.DictationHelper",
                   .parentRunning = false});
  restart.start();
  ASSERT_TRUE(restart.announced()) << restart.child().standardError();
  ASSERT_TRUE(restart.reached("main_exited"));  // no parent handle at start
  // The new app opens by itself (the installer's own relaunch).
  restart.control("launch 7100 " + restart.bundle().string());
  ASSERT_TRUE(restart.reached("process_started"));
  std::ofstream(restart.side(".probe.json")) << json{{"id", kLowerID}, {"pid", 7999}, {"version", "2.0"}}.dump();
  ASSERT_TRUE(readInTwoTicks(restart.side(".probe.json")));
  EXPECT_FALSE(restart.exitStatus(0ms));
  fs::remove(restart.side(".probe.json"));
  std::ofstream(restart.side(".probe.json")) << json{{"id", kLowerID}, {"pid", 7100}, {"version", "2.0"}}.dump();
  EXPECT_EQ(restart.exitStatus(), std::optional<int>(0));
  EXPECT_TRUE(restart.line("launch_probe_observed")->contains("exitToLaunchMs"));
  EXPECT_EQ(json::parse(readAll(restart.side(".probe-ack.json"))), (json{{"id", kLowerID}, {"pid", 7100}}));
  EXPECT_TRUE(restart.journal("openApplication").empty());
}

TEST(UpdateSupervisorProcess, TheButtonRelaunchesAgainAfterTheNewAppQuitBeforeReady) {
  Restart restart;
  restart.start();
  ASSERT_TRUE(restart.announced());
  appendTo(restart.log(), "ShipIt[412:1c03] Beginning installation\nShipIt[412:1c03] Rirerezudu replacement committed\n");
  restart.control("quit " + std::to_string(kParent));
  ASSERT_TRUE(restart.panelShows("status", "Opening Rirerezudu\u2026"));
  EXPECT_EQ(restart.panel()["buttonVisible"], "false");

  // No app after 5 s: the button is offered once.
  ASSERT_TRUE(restart.panelShows("buttonVisible", "true", kButtonWait));
  EXPECT_EQ(restart.panel()["button"], "Relaunch Rirerezudu");
  EXPECT_EQ(restart.panel()["status"], "Rirerezudu hasn\u2019t reopened yet. You can relaunch it below.");
  restart.control("press Relaunch Rirerezudu");
  ASSERT_TRUE(restart.reached("launch_accepted"));
  EXPECT_TRUE(restart.line("relaunch_requested")->contains("exitToReadyMs"));
  EXPECT_EQ(restart.panel()["buttonVisible"], "false");

  // The relaunched app quits before it is ready: offered again.
  restart.control("quit 7001");
  ASSERT_TRUE(restart.reached("replacement_exited_before_ready"));
  ASSERT_TRUE(restart.panelShows("buttonVisible", "true"));
  restart.control("press Relaunch Rirerezudu");
  ASSERT_TRUE(eventually([&] {
    auto stages = restart.stages();
    return std::count(stages.begin(), stages.end(), "launch_accepted") == 2;
  })) << readAll(restart.receipt()) << restart.journal("controlCommand").dump() << restart.journal("updateSupervisorPanel").dump();
  EXPECT_EQ(restart.journal("openApplication").size(), 2u);
  std::ofstream(restart.readyPath())
      << json{{"id", kLowerID}, {"version", "2.0"}, {"pid", 7001}, {"readinessBasis", "app_connected"}}.dump();
  EXPECT_EQ(restart.exitStatus(), std::optional<int>(0));
  EXPECT_TRUE(restart.line("app_connected")->contains("exitToConnectedMs"));
  auto stages = restart.stages();
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "relaunch_available"), 2) << readAll(restart.receipt());
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "launch_accepted"), 2);
}

TEST(UpdateSupervisorProcess, AFailedInstallationIsCheckedBeforeTheAppMayReopen) {
  auto failedRun = [](Restart& restart, int32_t installer) {
    restart.start();
    ASSERT_TRUE(restart.announced());
    appendTo(restart.log(), "ShipIt[" + std::to_string(installer) + ":1c03] Beginning installation\nShipIt[" +
                                std::to_string(installer) + ":1c03] Installation error: the disk is full\n");
    restart.control("quit " + std::to_string(kParent));
  };
  Restart verified;
  Restart sourceLeft({.installedVersion = "1.9"});  // the run failed before replacing the app
  Restart refused({.codesignStatus = 1});
  Restart otherVersion({.installedVersion = "0.9"});
  Restart stillRunning;
  failedRun(verified, kGoneInstaller);
  failedRun(sourceLeft, kGoneInstaller);
  failedRun(refused, kGoneInstaller);
  failedRun(otherVersion, kGoneInstaller);
  failedRun(stillRunning, static_cast<int32_t>(::getpid()));

  // Verified: the app may be opened again, from 5 s on with the button.
  ASSERT_TRUE(verified.reached("recovery_bundle_verified"));
  EXPECT_EQ(verified.codesignCalls(), "--verify --deep --strict " + verified.bundle().string() + "\n");
  ASSERT_TRUE(verified.panelShows("status", "Your update couldn\u2019t finish. Open Rirerezudu to try again."));
  EXPECT_EQ(verified.panel()["title"], "Your update needs attention");
  ASSERT_TRUE(verified.panelShows("buttonVisible", "true", kButtonWait));
  EXPECT_EQ(verified.panel()["button"], "Open Rirerezudu");
  verified.control("press Open Rirerezudu");
  ASSERT_TRUE(verified.reached("launch_accepted"));
  EXPECT_TRUE(verified.line("recovery_open_requested"));

  // The version the update started from is as good as the target: its
  // signature alone decides.
  ASSERT_TRUE(sourceLeft.reached("recovery_bundle_verified"));
  EXPECT_EQ(sourceLeft.codesignCalls(), "--verify --deep --strict " + sourceLeft.bundle().string() + "\n");
  EXPECT_FALSE(sourceLeft.line("recovery_bundle_unavailable"));

  // A signature that does not verify, or a bundle of another version: the
  // message stays and nothing can be opened.
  const std::string unverified = "Rirerezudu couldn\u2019t be verified. Reinstall it from rirerezudu.com; your saved "
                                 "data is kept.";
  for (Restart* restart : {&refused, &otherVersion}) {
    ASSERT_TRUE(restart->reached("recovery_bundle_unavailable"));
    ASSERT_TRUE(restart->panelShows("status", unverified));
  }
  EXPECT_EQ(otherVersion.codesignCalls(), "");  // the version alone refuses it

  // An installer still running is left to recover.
  ASSERT_TRUE(stillRunning.panelShows("status", "The installer is recovering from a problem\u2026"));

  // From 5 s on the button would show.
  for (Restart* restart : {&refused, &otherVersion, &stillRunning}) {
    // Stamped after the exit time the panel's 5 s count from.
    ASSERT_TRUE(restart->reached("main_exited"));
    ASSERT_TRUE(tickedPast((*restart->line("main_exited"))["uptime"].get<double>(), restart->log(), 5s));
  }
  for (Restart* restart : {&refused, &otherVersion}) {
    EXPECT_EQ(restart->panel()["status"], unverified);
    EXPECT_EQ(restart->panel()["buttonVisible"], "false");
    EXPECT_TRUE(restart->journal("openApplication").empty());
  }
  EXPECT_FALSE(stillRunning.line("recovery_bundle_verified") || stillRunning.line("recovery_bundle_unavailable"));
  EXPECT_EQ(stillRunning.panel()["buttonVisible"], "false");
}

// Only the tool's exit status decides; what it prints, however much, must not
// keep the check from ending.
TEST(UpdateSupervisorProcess, ACheckWhoseToolPrintsAMegabyteStillEnds) {
  constexpr std::size_t kMegabyte = 1 << 20;
  const struct {
    int status;
    const char* stage;
  } rows[] = {{0, "recovery_bundle_verified"}, {1, "recovery_bundle_unavailable"}};
  std::vector<std::unique_ptr<Restart>> restarts;
  for (const auto& row : rows) {
    restarts.push_back(std::make_unique<Restart>(
        Restart::Options{.codesignStatus = row.status, .codesignOutputBytes = kMegabyte}));
    Restart& restart = *restarts.back();
    restart.start();
    ASSERT_TRUE(restart.announced());
    appendTo(restart.log(), "ShipIt[" + std::to_string(kGoneInstaller) + ":1c03] Beginning installation\nShipIt[" +
                                std::to_string(kGoneInstaller) + ":1c03] Installation error: the disk is full\n");
    restart.control("quit " + std::to_string(kParent));
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].stage);
    Restart& restart = *restarts[i];
    ASSERT_TRUE(restart.reached(rows[i].stage)) << readAll(restart.receipt());
    EXPECT_EQ(restart.codesignCalls(), "--verify --deep --strict " + restart.bundle().string() + "\n");
  }
}

// A log shorter than what was already read is not read again from its start:
// its lines are not trusted, the panel says it waits for the installer, and
// the app is not offered while the installer may still replace it.
TEST(UpdateSupervisorProcess, ALogCutShorterThanWhatWasReadIsNotReadAndOffersNoRelaunch) {
  Restart truncated;
  Restart replaced;
  // Both start before either parent quits, so a slow start of the second
  // cannot keep the first waiting long enough to report it is still installing.
  for (Restart* restart : {&truncated, &replaced}) {
    appendTo(restart->log(), "ShipIt[300:1c03] Beginning installation\n" + std::string(200, 'x') + "\n");
    restart->start();
  }
  for (Restart* restart : {&truncated, &replaced}) {
    ASSERT_TRUE(restart->announced());
    ASSERT_TRUE(restart->reached("installation_started"));
    restart->control("quit " + std::to_string(kParent));
    ASSERT_TRUE(restart->reached("main_exited"));
  }
  // The installer starts over in a shorter log, or writes a new, shorter
  // file, and reports its completion there.
  const std::string rerun =
      "ShipIt[412:1c03] Beginning installation\nShipIt[412:1c03] Installation completed successfully\n";
  std::ofstream(truncated.log(), std::ios::trunc) << rerun;
  const fs::path fresh = replaced.dir() / "fresh.log";
  std::ofstream(fresh) << rerun;
  fs::rename(fresh, replaced.log());
  for (Restart* restart : {&truncated, &replaced}) {
    SCOPED_TRACE(restart == &truncated ? "truncated" : "replaced");
    ASSERT_TRUE(restart->panelShows("status", "Waiting for the installer to confirm completion\u2026", kButtonWait))
        << restart->panel().dump();
    ASSERT_TRUE(readInTwoTicks(restart->log()));
    EXPECT_EQ(restart->stages(), (std::vector<std::string>{"supervisor_ready", "installation_started", "main_exited",
                                                           "still_installing"}))
        << readAll(restart->receipt());
    EXPECT_EQ(restart->panel()["buttonVisible"], "false");
    EXPECT_EQ(restart->journal("openApplication").size(), 0u);
  }
}

// Log text that never ends its line is not kept past the step's read limit:
// once it passes that, it is dropped and the log is no longer trusted.
TEST(UpdateSupervisorProcess, AnUnendedLogLineLongerThanTheLimitIsDroppedAndNotTrusted) {
  Restart restart;
  appendTo(restart.log(), std::string(300'000, 'x'));
  restart.start();
  ASSERT_TRUE(restart.announced());
  restart.control("quit " + std::to_string(kParent));
  ASSERT_TRUE(restart.reached("main_exited"));
  ASSERT_TRUE(restart.panelShows("status", "Waiting for the installer to confirm completion\u2026", kButtonWait))
      << restart.panel().dump();
  EXPECT_EQ(restart.panel()["buttonVisible"], "false");
  EXPECT_EQ(restart.stages(), (std::vector<std::string>{"supervisor_ready", "main_exited", "still_installing"}))
      << readAll(restart.receipt());
}

// Without a log that tells of a completion the installer may still be
// replacing the app: the panel waits and never offers to open it.
TEST(UpdateSupervisorProcess, WithNoReadableLogTheAppIsNotOffered) {
  Restart restart;  // the installer log never appears
  restart.start();
  ASSERT_TRUE(restart.announced());
  restart.control("quit " + std::to_string(kParent));
  // From 5 s after the parent's exit; the button would show in the same step.
  ASSERT_TRUE(restart.panelShows("status", "Waiting for the installer to confirm completion\u2026", kButtonWait));
  EXPECT_EQ(restart.panel()["buttonVisible"], "false");
  restart.control("press Relaunch Rirerezudu");
  ASSERT_TRUE(eventually([&] { return restart.journal("controlCommand").back()["command"] == "press Relaunch Rirerezudu"; }));
  EXPECT_EQ(restart.journal("controlCommand").back()["ok"], "false") << "no button to press";
  EXPECT_EQ(restart.panel()["buttonVisible"], "false");
  EXPECT_EQ(restart.journal("openApplication").size(), 0u);
  EXPECT_EQ(restart.stages(), (std::vector<std::string>{"supervisor_ready", "main_exited", "still_installing"}))
      << readAll(restart.receipt());
}

TEST(UpdateSupervisorProcess, NeitherTheReceiptNorTheReadyFileIsReachedThroughALink) {
  Restart restart({.automaticLaunch = true});
  const fs::path target = restart.dir() / "victim.txt";
  std::ofstream(target) << "keep";
  fs::create_directories(restart.folder());
  fs::create_symlink(target, restart.receipt());
  const fs::path readyTarget = restart.dir() / "ready-elsewhere.json";
  std::ofstream(readyTarget) << json{{"id", kLowerID}, {"version", "2.0"}, {"pid", 7001}}.dump();
  fs::create_symlink(readyTarget, restart.readyPath());

  restart.start();
  ASSERT_TRUE(restart.announced());
  appendTo(restart.log(), "ShipIt[412:1c03] Beginning installation\nShipIt[412:1c03] Installation completed successfully\n");
  restart.control("quit " + std::to_string(kParent));
  ASSERT_TRUE(eventually([&] { return restart.journal("openApplication").size() == 1; }));
  ASSERT_TRUE(restart.panelShows("status", "Opening Rirerezudu\u2026"));
  ASSERT_TRUE(readInTwoTicks(restart.log()));
  EXPECT_FALSE(restart.exitStatus(0ms)) << "a ready receipt reached through a link counts as absent";
  EXPECT_EQ(readAll(target), "keep");
  EXPECT_TRUE(fs::is_symlink(restart.receipt()));

  fs::remove(restart.readyPath());
  fs::copy_file(readyTarget, restart.readyPath());
  EXPECT_EQ(restart.exitStatus(), std::optional<int>(0));
  EXPECT_EQ(readAll(target), "keep");
}

}  // namespace
}  // namespace rz
