// The diagnostic log when its writes fail: a full disk that takes part of a
// batch, a write that fails outright, and a cut back that fails too. Every
// line of the live file stays one whole record, the failure reaches the
// system log once, and the first write that succeeds again tells how many
// records were lost.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "foundation/DiagnosticLogHold.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "foundation/log_lines.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "platform/system_log.h"
#include "support/faulty_file_system.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using test::FileOperation;

DiagnosticEvent event(const std::string& message) {
  DiagnosticEvent e;
  e.schemaVersion = 1;
  e.timestamp = "2026-01-02T03:04:05.678Z";
  e.sessionID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.processID = 77;
  e.level = DiagnosticLevel::notice;
  e.category = "Test";
  e.message = message;
  return e;
}

std::vector<std::string> messagesOf(const std::vector<DiagnosticEvent>& events) {
  std::vector<std::string> messages;
  for (const auto& e : events) messages.push_back(e.message);
  return messages;
}

struct FailingLog {
  test::TempDir base{"rz-log-faults"};
  fs::path dir = base.path() / "Logs";
  fs::path live = dir / PersistentDiagnosticLog::kFileName;
  test::FileFaults faults;
  test::FaultyFileSystem files{faults};
  std::vector<std::string> systemLog;
  // No gathering window: each `write` is one batch, one write to the file.
  PersistentDiagnosticLog log{std::make_shared<platform::SerialQueue>("test.log"), platform::systemScheduler(),
                              platform::Duration::zero(), dir, 1'000'000, 3, files};

  FailingLog() {
    platform::SystemLog::setCaptureForTesting(
        [this](const std::string&, const std::string&, platform::SystemLogType type, const std::string& message) {
          if (type == platform::SystemLogType::error) systemLog.push_back(message);
        });
  }
  ~FailingLog() { platform::SystemLog::setCaptureForTesting({}); }

  // Appends the records as one batch and waits until they are written.
  void write(const std::vector<std::string>& messages) {
    {
      DiagnosticLogHold hold;
      for (const auto& message : messages) log.append(event(message));
    }
    log.flush();
  }
};

TEST(DiagnosticLogFailedWrites, APartWrittenBatchLeavesNothingAndIsToldOnceSpaceReturns) {
  struct Case {
    const char* name;
    std::function<void(test::FileFaults&)> fail;
    const char* reason;
    int errorNumber;
    bool lasts;  // the next batch fails too
  } cases[] = {
      // The write that crosses the budget goes in part, the rest of it meets
      // ENOSPC: the torn piece is cut back.
      {"a full disk takes part of the batch", [](test::FileFaults& f) { f.limitSpace(40); }, "storage_limit", ENOSPC, true},
      {"a full disk takes none of it", [](test::FileFaults& f) { f.limitSpace(0); }, "storage_limit", ENOSPC, true},
      {"an I/O error", [](test::FileFaults& f) { f.failAt(FileOperation::write, 1, EIO); }, "write_failed", EIO,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingLog t;
    t.write({"[Test] before"});
    c.fail(t.faults);
    t.write({"[Test] lost 1", "[Test] lost 2", "[Test] lost 3"});
    if (c.lasts) t.write({"[Test] lost 4"});
    const std::string lost = c.lasts ? "4" : "3";
    EXPECT_EQ(messagesOf(test::readLogEvents(t.live)), std::vector<std::string>{"[Test] before"});
    ASSERT_EQ(t.systemLog.size(), 1u);
    EXPECT_NE(t.systemLog[0].find(t.live.string()), std::string::npos) << t.systemLog[0];

    t.faults.clear();
    t.write({"[Test] after"});
    const auto events = test::readLogEvents(t.live);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, "[Test] before");
    EXPECT_EQ(events[1].message, std::string("[Logging] action=dropped reason=") + c.reason + " count=" + lost +
                                     " unit=events errorCode=" + std::to_string(c.errorNumber));
    EXPECT_EQ(events[1].level, DiagnosticLevel::warning);
    EXPECT_EQ(events[1].sessionID, events[0].sessionID);
    EXPECT_EQ(events[1].metadata.at("count"), lost);
    EXPECT_EQ(events[2].message, "[Test] after");
    EXPECT_EQ(t.systemLog.size(), 1u);

    // Told once: the next records come alone.
    t.write({"[Test] later"});
    EXPECT_EQ(test::readLogEvents(t.live).size(), 4u);
  }
}

// A cut back that fails is finished before the next write; while it cannot
// be, the next records are dropped rather than glued to the torn piece.
TEST(DiagnosticLogFailedWrites, ACutBackThatFailsIsFinishedBeforeTheNextRecord) {
  for (int failedCuts : {1, 2}) {
    SCOPED_TRACE(std::to_string(failedCuts) + " failed cuts");
    FailingLog t;
    t.write({"[Test] before"});
    t.faults.limitSpace(40);
    t.faults.failAt(FileOperation::truncate, 1, EIO);
    t.write({"[Test] lost 1", "[Test] lost 2"});
    const auto torn = test::readWholeFile(t.live);
    ASSERT_NE(torn.back(), '\n') << "the cut was meant to fail";

    t.faults.clear();
    if (failedCuts == 2) {
      t.faults.failAt(FileOperation::truncate, 1, EIO);
      t.write({"[Test] lost 3"});
      EXPECT_EQ(test::readWholeFile(t.live), torn);
    }
    t.write({"[Test] after"});
    const auto events = test::readLogEvents(t.live);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, "[Test] before");
    EXPECT_EQ(events[1].metadata.at("count"), failedCuts == 2 ? "3" : "2");
    EXPECT_EQ(events[2].message, "[Test] after");
  }
}

}  // namespace
}  // namespace rz
