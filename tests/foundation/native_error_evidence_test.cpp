/*
 * Runs evidence queries of DiagnosticTimeline against shell scripts that stand in for the log
 * tool, with scripted audio hardware and a scheduler whose time the tests move by hand. A request
 * starts the tool on the system queue; system facts, log codes and a closing coverage event then
 * reach a fake event history, where the tests compare their fields. Reading that history is
 * reliable after settle(), which waits for the query first and for its events second. The tool,
 * the hardware and the history are process-wide settings, so a test installs them before it makes
 * a request and the fixture clears them afterwards. The last tests check the capture buffer and
 * the journal command.
 */
#include "foundation/NativeErrorEvidence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/DiagnosticTimeline.h"
#include "platform/audio_devices.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/serial_queue.h"
#include "support/fake_event_history.h"
#include "support/handed_time.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
namespace audio = platform::audio;
using namespace std::chrono_literals;
using platform::NativeError;
using test::FakeEventHistory;

// Events of a request made with this workflow are expected to carry it twice, as their sessionID
// and as the workflowID key.
const std::optional<std::string> kWorkflow = std::string("wf-evidence-1");

// Written with close-on-exec, so a tool spawned meanwhile cannot hold the
// script open for writing (exec would fail with ETXTBSY).
fs::path writeScript(const fs::path& path, const std::string& body, mode_t mode = 0755) {
  // The shebang line lets the file be executed directly as a tool.
  std::string text = "#!/bin/sh\n" + body + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  EXPECT_GE(fd, 0);
  // The umask trims the mode given to open but not the one given to fchmod, so the 0755 and 0644
  // cases get exactly those bits.
  EXPECT_EQ(::fchmod(fd, mode), 0);  // an existing file keeps its old mode otherwise
  // One write must take the whole script; a short write fails the test here instead of leaving a
  // truncated tool to puzzle over.
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  return path;
}

// Polls in real time, because the scripts are real processes that virtual time does not speed up.
// The condition is tested before the deadline, so it is evaluated at least once, and false means
// that it still did not hold after the limit.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Each test gets its own history, folder and hardware, while the settings they are installed in
// outlive the test.
class EvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DiagnosticTimeline::setAudioHardware(&hardware_);
    UnifiedEventHistory::setShared(history);
  }
  void TearDown() override {
    // A query still running may use the hardware and the history, so it has to end before they are
    // withdrawn. A failed ASSERT inside settle() leaves just that function, so the clearing below
    // still happens.
    settle();
    DiagnosticTimeline::setSystemLogTool(std::nullopt);
    UnifiedEventHistory::setShared(nullptr);
    DiagnosticTimeline::setAudioHardware(nullptr);
  }
  // Handed over by address, so it has to stay alive until the last query has settled.
  audio::AudioHardware hardware_;

  // A shell script standing in for the log tool.
  void useTool(const std::string& body, mode_t mode = 0755) {
    // Every call rewrites the same file, so an earlier query must have settled before a test
    // changes the tool.
    useToolAt(writeScript(dir.path() / "log-tool", body, mode));
  }
  void useToolAt(const fs::path& path) {
    // No subsystem key is given here, so entries count whatever their origin; the journal test
    // below covers filtering by subsystem.
    DiagnosticTimeline::setSystemLogTool(SystemLogTool{path.string(), {}, "eventMessage"});
  }

  // The shared history is looked up at the moment of the call. A test that wants a fresh one must
  // install it before this.
  void request() { DiagnosticTimeline::systemEvidence(kWorkflow, UnifiedEventHistory::shared()); }

  // Waits for the running query (if any) and for its events to reach the history.
  void settle() {
    // Shared with the posted task, so that a task running late, after a timed-out wait has already
    // left this function, still finds its promise.
    auto queryDone = std::make_shared<std::promise<void>>();
    auto queryFuture = queryDone->get_future();
    // The queue is serial, so this marker runs once the query ahead of it has finished.
    DiagnosticTimeline::systemQueue().post([queryDone] { queryDone->set_value(); });
    ASSERT_EQ(queryFuture.wait_for(10s), std::future_status::ready) << "the query never ended";
    auto eventsDone = std::make_shared<std::promise<void>>();
    auto eventsFuture = eventsDone->get_future();
    // The end of the query does not mean its events have arrived; this second marker comes after
    // those still pending. Swapping the two waits would let events posted late in the query slip
    // past.
    DiagnosticTimeline::afterPendingEvents([eventsDone] { eventsDone->set_value(); });
    ASSERT_EQ(eventsFuture.wait_for(10s), std::future_status::ready);
  }

  // An empty name selects every event. An event without the "event" key makes at() throw, which
  // fails the test.
  std::vector<DiagnosticEvent> events(const std::string& name = {}) const {
    std::vector<DiagnosticEvent> out;
    for (auto& e : history->external())
      if (name.empty() || e.metadata.at("event") == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : history->external()) out.push_back(e.metadata.at("event"));
    return out;
  }
  // The event's fields without the timeline's own keys.
  static DiagnosticMetadata own(const DiagnosticEvent& e) {
    // Works on a copy. The monotonic time differs from run to run and would defeat comparison with
    // a literal map.
    DiagnosticMetadata m = e.metadata;
    m.erase("event");
    m.erase("monotonicMs");
    m.erase("workflowID");
    return m;
  }
  DiagnosticMetadata coverage() const {
    // Expects exactly one coverage event, so a test that causes several, such as a busy request,
    // reads events() itself. With none it returns an empty map, which fails the caller's
    // comparison rather than reading back() of an empty vector.
    auto all = events("system_log_coverage");
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? DiagnosticMetadata{} : own(all.back());
  }

  test::HandedVirtualTime time;
  // Replaced by tests that run several queries, so that each is judged by its own events alone.
  std::shared_ptr<FakeEventHistory> history = std::make_shared<FakeEventHistory>();
  test::TempDir dir{"rz-evidence"};
};

TEST_F(EvidenceTest, FullQueryReportsSystemDeviceAndLogCodesButNoMessageText) {
  // The quoted END keeps the shell from expanding anything in the text. Of the nine lines, six are
  // JSON objects; the plain text, the blank line and the array are not counted.
  useTool(R"(cat <<'END'
{"eventMessage":"AudioUnit render failed OSStatus = -50 secret words"}
{"eventMessage":"HAL status: 42"}
not json at all

{"eventMessage":"IO ERROR=7 while starting"}
[1,2,3]
{"eventMessage":"nothing numeric here"}
{"eventMessage":5}
{"subsystem":"com.apple.audio"}
END)");
  request();
  settle();

  EXPECT_EQ(names(), (std::vector<std::string>{
                         "system_environment", "input_device_snapshot", "input_transport",
                         "system_audio_log", "system_audio_log", "system_audio_log",
                         "system_audio_log", "system_audio_log", "system_audio_log",
                         "system_log_coverage"}));
  for (auto& e : events()) {
    EXPECT_EQ(e.category, "OnboardingSystem");
    EXPECT_EQ(e.sessionID, *kWorkflow);
    EXPECT_EQ(e.metadata.at("workflowID"), *kWorkflow);
    // The first message contains "secret words", so finding "secret" in any value would mean that
    // message text had leaked into the evidence.
    for (auto& [key, value] : e.metadata) EXPECT_EQ(value.find("secret"), std::string::npos);
  }

  auto environment = own(events("system_environment")[0]);
  EXPECT_EQ(environment.size(), 3u);
  for (const char* key : {"osMajor", "osMinor", "osPatch"})
    EXPECT_FALSE(environment.at(key).empty()) << key;
  const std::string version = platform::process::operatingSystemVersion();
  // The leading space keeps a major number from matching the tail of a longer one, as 4 would in
  // "14.2".
  EXPECT_NE(version.find(" " + environment.at("osMajor") + "." + environment.at("osMinor")),
            std::string::npos)
      << version;

  EXPECT_EQ(own(events("input_device_snapshot")[0]),
            (DiagnosticMetadata{{"errorCode", "0"}, {"deviceAvailable", "true"}}));
  EXPECT_EQ(own(events("input_transport")[0]),
            (DiagnosticMetadata{{"errorCode", "0"},
                                {"transportCode", std::to_string(audio::kTransportTypeBuiltIn)}}));

  // An object counts even when no code can be drawn from it: the message without a number, the
  // message that is not a string and the entry with no message become 4, 5 and 6 without an
  // errorCode. The codes are found after "OSStatus = ", "status: " and "ERROR=", so case and
  // separator vary.
  std::vector<DiagnosticMetadata> expected = {
      {{"count", "1"}, {"errorCode", "-50"}}, {{"count", "2"}, {"errorCode", "42"}},
      {{"count", "3"}, {"errorCode", "7"}},   {{"count", "4"}},
      {{"count", "5"}},                       {{"count", "6"}},
  };
  auto logs = events("system_audio_log");
  ASSERT_EQ(logs.size(), expected.size());
  for (std::size_t i = 0; i < logs.size(); ++i) EXPECT_EQ(own(logs[i]), expected[i]) << i;
  EXPECT_EQ(coverage(), (DiagnosticMetadata{{"count", "6"}, {"available", "true"}, {"errorCode", "0"}}));
}

TEST_F(EvidenceTest, CoverageFollowsTheToolsOutputAndExit) {
  // Lines of 2,990 bytes: 21 fit whole in the 65,536-byte capture, the 22nd
  // is cut and no longer parses.
  const std::string longLines =
      "pad=$(head -c 2960 /dev/zero | tr '\\0' a)\n"
      "i=0; while [ $i -lt 40 ]; do printf '{\"eventMessage\":\"status=1 %s\"}\\n' \"$pad\"; "
      "i=$((i+1)); done";
  // Forty short lines come to little more than a kilobyte, far below the byte cap, so the limit of
  // 32 lines decides here. With the long lines it is the other way round: 21 fit, below the line
  // limit.
  const std::string fortyLines =
      "i=0; while [ $i -lt 40 ]; do echo '{\"eventMessage\":\"error: 3\"}'; i=$((i+1)); done";
  // Availability follows the exit status and not the amount of output: exit 3 after one good line
  // gives count 1 but available false. Reaching either limit still counts as available. The long
  // output also exceeds a usual pipe buffer, so the tool can reach its exit 0 just because reading
  // goes on past the cap.
  struct Case {
    const char* name;
    std::string body;
    std::size_t logEvents;
    DiagnosticMetadata coverage;
  } cases[] = {
      {"empty output", "exit 0", 0, {{"count", "0"}, {"available", "true"}, {"errorCode", "0"}}},
      {"non-zero exit", "echo '{\"eventMessage\":\"x\"}'\nexit 3", 1,
       {{"count", "1"}, {"available", "false"}, {"errorCode", "3"}}},
      {"more than 32 lines", fortyLines, 32,
       {{"count", "32"}, {"available", "true"}, {"errorCode", "0"}}},
      {"more than the output cap", longLines, 21,
       {{"count", "21"}, {"available", "true"}, {"errorCode", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    history = std::make_shared<FakeEventHistory>();
    UnifiedEventHistory::setShared(history);
    useTool(c.body);
    request();
    settle();
    auto logs = events("system_audio_log");
    ASSERT_EQ(logs.size(), c.logEvents);
    // The count in a log event is its running number from 1, while in the coverage event it is the
    // total.
    for (std::size_t i = 0; i < logs.size(); ++i)
      EXPECT_EQ(logs[i].metadata.at("count"), std::to_string(i + 1));
    EXPECT_EQ(coverage(), c.coverage);
    EXPECT_EQ(names().back(), "system_log_coverage");
  }
}

TEST_F(EvidenceTest, AToolThatCannotStartIsReportedAndFreesTheQuery) {
  // The codes are errno values: 2 is ENOENT for the missing file and 13 is EACCES for the file
  // without an execute bit.
  struct Case {
    const char* name;
    std::function<void()> configure;
    std::string errorCode;
  } cases[] = {
      {"missing", [&] { useToolAt(dir.path() / "no-such-tool"); }, "2"},
      {"not executable", [&] { useTool("exit 0", 0644); }, "13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    history = std::make_shared<FakeEventHistory>();
    UnifiedEventHistory::setShared(history);
    c.configure();
    request();
    settle();
    // The system and device facts do not depend on the tool, so they are recorded even when it
    // cannot start.
    EXPECT_EQ(names(), (std::vector<std::string>{"system_environment", "input_device_snapshot",
                                                 "input_transport", "system_log_coverage"}));
    // There is no count key at all, which tells a tool that did not start from one that ran and
    // printed nothing, where count is 0.
    EXPECT_EQ(coverage(), (DiagnosticMetadata{{"available", "false"}, {"errorCode", c.errorCode}}));
  }
  // The slot was freed: the next request runs a whole query.
  history = std::make_shared<FakeEventHistory>();
  UnifiedEventHistory::setShared(history);
  useTool("exit 0");
  request();
  settle();
  EXPECT_EQ(coverage().at("available"), "true");
}

TEST_F(EvidenceTest, AHangingToolIsAskedToStopAtTwoSecondsAndKilledAtTwoAndAHalf) {
  const fs::path terminated = dir.path() / "terminated";
  const fs::path trapping = dir.path() / "trapping";
  // The echo comes first so that there is output to keep when the tool is killed. The trap
  // replaces the default action of SIGTERM, so the shell survives it. A shell runs a trap once its
  // current command ends, hence the short sleep.
  useTool("echo '{\"eventMessage\":\"status=-10851\"}'\n"
          "trap 'touch \"" + terminated.string() + "\"' TERM\n"
          "touch \"" + trapping.string() + "\"\n"
          "while :; do sleep 0.02; done");
  request();
  // The stop requests are scheduled once the tool runs; the tool must have
  // set up its trap before virtual time jumps to them.
  ASSERT_TRUE(waitUntil([&] { return time.scheduler().pendingTimers() == 2 && fs::exists(trapping); }));

  // One millisecond short of the limit both timers must still be waiting; the next one fires the
  // first of them.
  time.scheduler().advance(1999ms);
  EXPECT_EQ(time.scheduler().pendingTimers(), 2u);
  time.scheduler().advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(terminated); }));
  // The tool ignores the request: no coverage yet, and a request meanwhile is busy.
  EXPECT_TRUE(events("system_log_coverage").empty());
  // The timer left is the one for the kill, 500 ms later.
  EXPECT_EQ(time.scheduler().pendingTimers(), 1u);

  time.scheduler().advance(500ms);
  settle();
  auto logs = events("system_audio_log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(own(logs[0]), (DiagnosticMetadata{{"count", "1"}, {"errorCode", "-10851"}}));
  // SIGKILL cannot be trapped and its number, 9, becomes the errorCode. The line printed before
  // the kill is still counted although the tool is reported as unavailable.
  EXPECT_EQ(coverage(), (DiagnosticMetadata{{"count", "1"}, {"available", "false"}, {"errorCode", "9"}}));
  EXPECT_EQ(time.scheduler().pendingTimers(), 0u);

  // The busy flag was cleared.
  history = std::make_shared<FakeEventHistory>();
  UnifiedEventHistory::setShared(history);
  useTool("exit 0");
  request();
  settle();
  EXPECT_EQ(coverage().at("available"), "true");
}

TEST_F(EvidenceTest, ToolThatStopsOnTheTerminateRequestEndsWithItsSignal) {
  // Without a trap the shell dies of the first signal.
  useTool("while :; do sleep 0.02; done");
  request();
  // Advancing before the timers exist would move time past nothing, and they would then start
  // counting from the later moment.
  ASSERT_TRUE(waitUntil([&] { return time.scheduler().pendingTimers() == 2; }));
  time.scheduler().advance(2000ms);
  settle();
  // 15 is SIGTERM: a tool ended by a signal reports the signal's number where one that exits
  // reports its status.
  EXPECT_EQ(coverage(), (DiagnosticMetadata{{"count", "0"}, {"available", "false"}, {"errorCode", "15"}}));
  EXPECT_EQ(time.scheduler().pendingTimers(), 0u);  // the kill was called off
}

TEST_F(EvidenceTest, ASecondRequestWhileOneRunsOnlyReportsBusy) {
  const fs::path release = dir.path() / "release";
  // The tool runs until the test creates the release file, so the second request is certain to
  // meet a query in progress.
  useTool("while [ ! -e \"" + release.string() + "\" ]; do sleep 0.02; done\n"
          "echo '{\"eventMessage\":\"ok\"}'");
  request();
  // This must find the slot taken although the tool may not have started yet, so the first request
  // has to claim it before it returns.
  request();
  ASSERT_TRUE(waitUntil([&] { return !events("system_log_coverage").empty(); }));
  // The first query cannot report before its release, so the sole coverage event at this point
  // belongs to the refused request. It carries a reason in place of a count and an errorCode.
  EXPECT_EQ(own(events("system_log_coverage")[0]),
            (DiagnosticMetadata{{"available", "false"}, {"reason", "query_busy"}}));

  // The script tests just for the file's existence; its content does not matter.
  writeScript(release, "");
  settle();
  auto all = events("system_log_coverage");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(own(all[1]), (DiagnosticMetadata{{"count", "1"}, {"available", "true"}, {"errorCode", "0"}}));
  // The refused request recorded no system facts of its own.
  EXPECT_EQ(events("system_environment").size(), 1u);

  // After the first finished, a third request runs a whole query.
  request();
  settle();
  EXPECT_EQ(events("system_environment").size(), 2u);
  // One from the first query, one from the refused request and one from the third.
  EXPECT_EQ(events("system_log_coverage").size(), 3u);
}

TEST_F(EvidenceTest, WithoutAHistoryNothingRunsAndTheSlotStaysFree) {
  const fs::path ran = dir.path() / "ran";
  useTool("touch \"" + ran.string() + "\"");
  // Without a history there is nowhere to put evidence, so neither call may start the tool or hold
  // on to the slot; the marker file would betray a tool that ran.
  DiagnosticTimeline::systemEvidence(kWorkflow, nullptr);
  DiagnosticTimeline::error(NativeError::osStatus(-50), "audio_start", kWorkflow, nullptr);
  settle();
  EXPECT_TRUE(history->external().empty());
  EXPECT_FALSE(fs::exists(ran));

  request();
  settle();
  EXPECT_TRUE(fs::exists(ran));
  EXPECT_EQ(coverage().at("available"), "true");
}

TEST_F(EvidenceTest, DeviceFactsFollowTheAudioHardware) {
  useTool("exit 0");
  auto& hardware = hardware_;
  const audio::AudioObjectID usbID = 91;
  // A missing transport means that no input_transport event may appear, which is the case when no
  // default device is known. Any non-zero default ID counts as an available device: ID 5 is
  // unknown to the hardware, and this shows in the transport query's error, not in the snapshot. A
  // failed transport query reports transportCode 0.
  struct Case {
    const char* name;
    std::function<void()> script;
    DiagnosticMetadata snapshot;
    std::optional<DiagnosticMetadata> transport;
  } cases[] = {
      {"usb microphone",
       [&] {
         hardware.setDevices({{usbID, "usb-mic", "USB Microphone", audio::kTransportTypeUSB, true}});
         hardware.setDefaultInputDeviceID(usbID);
       },
       {{"errorCode", "0"}, {"deviceAvailable", "true"}},
       DiagnosticMetadata{{"errorCode", "0"},
                          {"transportCode", std::to_string(audio::kTransportTypeUSB)}}},
      {"no default input device", [&] { hardware.setDefaultInputDeviceID(0); },
       {{"errorCode", "0"}, {"deviceAvailable", "false"}}, std::nullopt},
      {"default device query fails", [&] { hardware.failDefaultInputDeviceQuery(-10877); },
       {{"errorCode", "-10877"}, {"deviceAvailable", "false"}}, std::nullopt},
      {"transport query fails", [&] { hardware.failTransportTypeQuery(2003332927); },
       {{"errorCode", "0"}, {"deviceAvailable", "true"}},
       DiagnosticMetadata{{"errorCode", "2003332927"}, {"transportCode", "0"}}},
      {"default names an unknown device", [&] { hardware.setDefaultInputDeviceID(5); },
       {{"errorCode", "0"}, {"deviceAvailable", "true"}},
       DiagnosticMetadata{{"errorCode", std::to_string(audio::kAudioHardwareBadObjectError)},
                          {"transportCode", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case scripted, such as a failing query. After a reset there is a
    // default input device again, which the transport failure case relies on.
    hardware.reset();
    c.script();
    history = std::make_shared<FakeEventHistory>();
    UnifiedEventHistory::setShared(history);
    request();
    settle();
    ASSERT_EQ(events("input_device_snapshot").size(), 1u);
    EXPECT_EQ(own(events("input_device_snapshot")[0]), c.snapshot);
    auto transport = events("input_transport");
    if (c.transport) {
      ASSERT_EQ(transport.size(), 1u);
      EXPECT_EQ(own(transport[0]), *c.transport);
    } else {
      EXPECT_TRUE(transport.empty());
    }
  }
}

TEST_F(EvidenceTest, NativeErrorChainReportsFourLevelsThenAsksForEvidence) {
  useTool("exit 0");
  // Five levels deep: the fifth is not reported.
  NativeError chain = NativeError::posix(EIO);
  // Each step puts the chain built so far beneath a new error, so the innermost error is written
  // first and the last one ends up at depth 0.
  chain = NativeError{"com.example.driver", 77, "driver", nullptr}.causedBy(chain);
  chain = NativeError::posix(ETIMEDOUT).causedBy(chain);
  chain = NativeError::osStatus(560227702, "hal").causedBy(chain);
  chain = NativeError{"com.apple.coreaudio.avfaudio", -10868, "start", nullptr}.causedBy(chain);

  DiagnosticTimeline::error(chain, "audio_start", kWorkflow, UnifiedEventHistory::shared());
  settle();

  // Listed from the outermost error inwards. ETIMEDOUT is expected as 60, its Darwin number, and
  // not as Linux's 110, in keeping with the NSPOSIXErrorDomain it is reported under.
  std::vector<DiagnosticMetadata> expected = {
      {{"operation", "audio_start"}, {"errorDomain", "com.apple.coreaudio.avfaudio"},
       {"errorCode", "-10868"}, {"errorDepth", "0"}},
      {{"operation", "audio_start"}, {"errorDomain", "NSOSStatusErrorDomain"},
       {"errorCode", "560227702"}, {"errorDepth", "1"}},
      {{"operation", "audio_start"}, {"errorDomain", "NSPOSIXErrorDomain"},
       {"errorCode", "60"}, {"errorDepth", "2"}},
      {{"operation", "audio_start"}, {"errorDomain", "com.example.driver"},
       {"errorCode", "77"}, {"errorDepth", "3"}},
  };
  auto chainEvents = events("native_error");
  ASSERT_EQ(chainEvents.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(own(chainEvents[i]), expected[i]) << i;
    EXPECT_EQ(chainEvents[i].sessionID, *kWorkflow);
  }
  // The evidence query follows the chain.
  auto all = names();
  // Four levels of the chain, then the environment, the device snapshot, the transport and the
  // coverage; the tool printed nothing, so no log events come between.
  ASSERT_EQ(all.size(), 4u + 4u);
  EXPECT_EQ(all[4], "system_environment");
  EXPECT_EQ(all.back(), "system_log_coverage");
}

TEST_F(EvidenceTest, AThrownErrorIsReportedInItsNativeFormWithoutAWorkflow) {
  useTool("exit 0");
  // The generic category marks the value as an errno, which is why it is expected in the POSIX
  // domain. EAGAIN becomes 35, its Darwin number, where Linux has 11.
  auto thrown = std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category()));
  DiagnosticTimeline::error(thrown, "audio_start", std::nullopt, UnifiedEventHistory::shared());
  settle();
  auto chainEvents = events("native_error");
  ASSERT_EQ(chainEvents.size(), 1u);
  EXPECT_EQ(own(chainEvents[0]),
            (DiagnosticMetadata{{"operation", "audio_start"}, {"errorDomain", "NSPOSIXErrorDomain"},
                                {"errorCode", "35"}, {"errorDepth", "0"}}));
  // With no workflow the event falls back to the history's own session, and the workflowID key is
  // absent rather than empty.
  EXPECT_EQ(chainEvents[0].sessionID, history->sessionID);
  EXPECT_EQ(chainEvents[0].metadata.count("workflowID"), 0u);
  EXPECT_EQ(events("system_log_coverage").size(), 1u);
}

TEST(BoundedSystemLogCaptureTest, KeepsTheLongestPrefixThatFits) {
  BoundedSystemLogCapture capture;
  // Leaves room for three bytes. Of "bcdef" just "bcd" fits, and "g" is then dropped because the
  // buffer is full, so the data ends in "abcd".
  const std::string almost(BoundedSystemLogCapture::kLimit - 3, 'a');
  capture.append(almost.data(), almost.size());
  capture.append("bcdef", 5);
  capture.append("g", 1);
  const std::string data = capture.data();
  ASSERT_EQ(data.size(), BoundedSystemLogCapture::kLimit);
  EXPECT_EQ(data.substr(data.size() - 4), "abcd");
}

TEST(SystemLogToolTest, DefaultReadsThisProcessFromTheJournalAsJsonLines) {
  // The process ID is merely formatted into the _PID match, so any number will do and nothing is
  // run.
  auto tool = DiagnosticTimeline::defaultSystemLogTool(4242);
  EXPECT_EQ(tool.executable, "/usr/bin/journalctl");
  EXPECT_EQ(tool.messageKey, "MESSAGE");
  EXPECT_EQ(tool.arguments,
            (std::vector<std::string>{"--no-pager", "--quiet", "--output=json",
                                      "--output-fields=SYSLOG_IDENTIFIER,MESSAGE", "--since=-30s", "_PID=4242"}));
  EXPECT_EQ(tool.subsystemKey, "SYSLOG_IDENTIFIER");
}

// The helper mirrors its own records to the system log under its own process,
// so the journal's answer for this process holds them beside the audio
// subsystems' entries; only the latter are evidence, and the helper's records
// do not use up the lines examined.
TEST_F(EvidenceTest, TheJournalsAnswerCountsOnlyTheAudioSubsystemsEntries) {
  // printf repeats its format for each argument, so the file gets one argument per line and can be
  // compared with the list that was passed.
  std::string body = "printf '%s\\n' \"$@\" > '" + (dir.path() / "arguments").string() + "'\n";
  // 40 of the helper's own records first: more than the lines examined.
  body += "i=0; while [ $i -lt 40 ]; do "
          "echo '{\"SYSLOG_IDENTIFIER\":\"com.rirerezudu-app.Rirerezudu\",\"MESSAGE\":\"[AudioCapture] status=-10868\"}'; "
          "i=$((i+1)); done\n";
  // Three of these seven entries count. The others belong to the helper, have no identifier, have
  // one that is a number, or contain "com.apple.audio" somewhere other than at the start.
  body += R"(cat <<'END'
{"SYSLOG_IDENTIFIER":"com.apple.coreaudio","MESSAGE":"HALC start failed OSStatus = -50"}
{"SYSLOG_IDENTIFIER":"com.rirerezudu.helper","MESSAGE":"[SpeechBubble] error: 7"}
{"MESSAGE":"no identifier, error: 9"}
{"SYSLOG_IDENTIFIER":"kernel.com.apple.audio","MESSAGE":"error: 1"}
{"SYSLOG_IDENTIFIER":5,"MESSAGE":"error: 2"}
{"SYSLOG_IDENTIFIER":"com.apple.audio.toolbox","MESSAGE":"status: 42"}
{"SYSLOG_IDENTIFIER":"com.apple.avfoundation","MESSAGE":"capture session ready"}
END)";
  // Just the executable is replaced, so the real arguments and JSON keys of the default tool are
  // what this test exercises.
  auto tool = DiagnosticTimeline::defaultSystemLogTool(platform::process::pid());
  tool.executable = writeScript(dir.path() / "journal", body).string();
  DiagnosticTimeline::setSystemLogTool(tool);
  request();
  settle();

  std::vector<DiagnosticMetadata> expected = {
      {{"count", "1"}, {"errorCode", "-50"}}, {{"count", "2"}, {"errorCode", "42"}}, {{"count", "3"}}};
  auto logs = events("system_audio_log");
  ASSERT_EQ(logs.size(), expected.size());
  for (std::size_t i = 0; i < logs.size(); ++i) EXPECT_EQ(own(logs[i]), expected[i]) << i;
  EXPECT_EQ(coverage(), (DiagnosticMetadata{{"count", "3"}, {"available", "true"}, {"errorCode", "0"}}));
  // The journal is asked for this process's entries.
  std::ifstream arguments(dir.path() / "arguments");
  std::vector<std::string> passed;
  for (std::string line; std::getline(arguments, line);) passed.push_back(line);
  EXPECT_EQ(passed, tool.arguments);
  // Checked against the process ID directly, since comparing with tool.arguments cannot show which
  // process they name.
  EXPECT_NE(std::find(passed.begin(), passed.end(), "_PID=" + std::to_string(platform::process::pid())),
            passed.end());
}

TEST_F(EvidenceTest, TheJournalToolRunsAndEndsTheQuery) {
  if (!fs::exists("/usr/bin/journalctl")) GTEST_SKIP() << "no journalctl on this machine";
  // With no tool set, the query uses the default one, the real journal command.
  DiagnosticTimeline::setSystemLogTool(std::nullopt);
  request();
  // A journal that does not answer in time gets the same stop requests.
  if (!waitUntil([&] { return !events("system_log_coverage").empty(); })) time.scheduler().advance(2500ms);
  settle();
  // The count key is present once the tool has started, whatever its exit status, and absent when
  // it could not start.
  auto result = coverage();
  // The journal may be unreadable here; the tool itself must accept the query.
  EXPECT_EQ(result.count("count"), 1u);
  if (result.at("available") == "true") {
    EXPECT_EQ(result.at("errorCode"), "0");
  }
}

}  // namespace
}  // namespace rz
