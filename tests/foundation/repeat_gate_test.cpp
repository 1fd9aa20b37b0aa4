/*
 * Checks that a probe message equal to the last one under its key is held back and counted, and
 * that the count comes out later. The first tests drive a gate directly through admit and flush.
 * The fixture's tests send probes through Diagnostics to a log on disk and read the records back.
 * There the count comes out as a notice, either just before the next changed probe or when five
 * seconds of virtual time have passed.
 */
#include <gtest/gtest.h>

#include "foundation/DiagnosticRepeatGate.h"
#include "foundation/Diagnostics.h"
#include "foundation/log_lines.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "support/handed_time.h"
#include "support/temp_home.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

TEST(DiagnosticRepeatGateTest, AdmitsChangesAndCountsRepeats) {
  DiagnosticRepeatGate gate;
  struct Step {
    const char* message;
    bool emit;
    // Repeats held back since the last emitted message; a step that is itself held back reports 0.
    int64_t carried;
  };
  // The fourth and fifth steps repeat under different keys and bring the shared counter to 2,
  // which x=2 carries out and resets. The final x=1 passes because only the latest message of a
  // key is remembered, and that is now x=2.
  const Step steps[] = {
      {"[OpaqueIBeamCapture] x=1", true, 0},
      {"[OpaqueIBeamCapture] x=1", false, 0},
      // Another key has its own last message but shares the one counter.
      {"[EditorProbe] role=text", true, 1},
      {"[OpaqueIBeamCapture] x=1", false, 0},
      {"[EditorProbe] role=text", false, 0},
      {"[OpaqueIBeamCapture] x=2", true, 2},
      {"[OpaqueIBeamCapture] x=1", true, 0},
  };
  for (const auto& step : steps) {
    auto admission = gate.admit(step.message);
    EXPECT_EQ(admission.emit, step.emit) << step.message;
    EXPECT_EQ(admission.suppressed, step.carried) << step.message;
  }
  // The tag must open the message to select the cursor key: one leading space already gives the
  // editor key.
  EXPECT_EQ(DiagnosticRepeatGate::key("[OpaqueIBeamCapture]"), "cursor");
  EXPECT_EQ(DiagnosticRepeatGate::key(" [OpaqueIBeamCapture]"), "editor");
  EXPECT_EQ(DiagnosticRepeatGate::key("anything"), "editor");
}

TEST(DiagnosticRepeatGateTest, FlushTakesTheCountAndForgetsLastMessages) {
  DiagnosticRepeatGate gate;
  gate.admit("[Probe] a");
  gate.admit("[Probe] a");
  gate.admit("[Probe] a");
  // The first of the three was emitted, so two were counted; taking the count resets it, and the
  // next flush gives 0.
  EXPECT_EQ(gate.flush(), 2);
  EXPECT_EQ(gate.flush(), 0);
  EXPECT_TRUE(gate.admit("[Probe] a").emit);
}

class RepeatedProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::MainLoop::shared().bindToCurrentThread();
    Diagnostics::setSharedForTesting(&diagnostics_);
    DiagnosticRepeatGate::shared().flush();  // no state from an earlier test
  }
  // Runs before the members are destroyed, so the shared pointer never outlasts diagnostics_.
  void TearDown() override { Diagnostics::setSharedForTesting(nullptr); }

  std::vector<DiagnosticEvent> events() {
    log_->flush();
    return test::readLogEvents(log_->fileURL());
  }
  // The flush runs on a background queue and posts to the main loop.
  std::vector<DiagnosticEvent> waitForEvents(std::size_t count) {
    // Holds the last read even if the wait gives up, so callers still assert the exact size.
    std::vector<DiagnosticEvent> result;
    time_.eventually([&] {
      result = events();
      return result.size() >= count;
    });
    return result;
  }

  // Declaration order matters: log_ is built from dir_ and diagnostics_ from log_, and destruction
  // runs in reverse.
  test::HandedVirtualTime time_;
  test::TempDir dir_{"rz-probe"};
  std::shared_ptr<PersistentDiagnosticLog> log_ =
      std::make_shared<PersistentDiagnosticLog>(dir_.path() / "logs");
  Diagnostics diagnostics_{log_, [] { return nullptr; }, [] { return false; }};
};

void expectSuppressionNotice(const DiagnosticEvent& e, int64_t count) {
  std::string n = std::to_string(count);
  EXPECT_EQ(e.message,
            "[EventHistory] reason=unchanged_probe_suppressed count=" + n + " unit=events gap=false");
  EXPECT_EQ(e.level, DiagnosticLevel::notice);
  // Keys are checked singly because a notice within a workflow also carries workflowID.
  EXPECT_EQ(e.metadata.at("reason"), "unchanged_probe_suppressed");
  EXPECT_EQ(e.metadata.at("count"), n);
  EXPECT_EQ(e.metadata.at("unit"), "events");
  EXPECT_EQ(e.metadata.at("gap"), "false");
}

TEST_F(RepeatedProbeTest, ThreeIdenticalProbesGiveOneRecordThenOneNoticeAfterTheFlush) {
  diagnostics_.beginWorkflow("wf-1", std::nullopt);
  for (int i = 0; i < 3; ++i) Diagnostics::recordRepeatedProbe("[EditorProbe] role=text");
  time_.drain();
  auto recorded = events();
  ASSERT_EQ(recorded.size(), 2u);  // the workflow start and the probe
  EXPECT_EQ(recorded[1].message, "[EditorProbe] role=text");
  EXPECT_EQ(recorded[1].metadata, (DiagnosticMetadata{{"workflowID", "wf-1"}}));

  // One millisecond short of the five seconds, so the two repeats are still unreported.
  time_.scheduler().advance(4999ms);
  time_.drain();
  EXPECT_EQ(events().size(), 2u);

  time_.scheduler().advance(1ms);
  recorded = waitForEvents(3);
  ASSERT_EQ(recorded.size(), 3u);
  expectSuppressionNotice(recorded[2], 2);
  EXPECT_EQ(recorded[2].metadata.at("workflowID"), "wf-1");

  // The flush forgot the last message: the same probe is admitted again.
  Diagnostics::recordRepeatedProbe("[EditorProbe] role=text");
  time_.drain();
  recorded = events();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[3].message, "[EditorProbe] role=text");
}

TEST_F(RepeatedProbeTest, AChangedProbeIsAdmittedAtOnceAfterTheNoticeOfEarlierRepeats) {
  Diagnostics::recordRepeatedProbe("[EditorProbe] role=text");
  Diagnostics::recordRepeatedProbe("[EditorProbe] role=text");
  Diagnostics::recordRepeatedProbe("[EditorProbe] role=text");
  Diagnostics::recordRepeatedProbe("[EditorProbe] role=button");
  time_.drain();
  auto recorded = events();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].message, "[EditorProbe] role=text");
  // The notice precedes the changed probe, so the log keeps the order of events.
  expectSuppressionNotice(recorded[1], 2);
  EXPECT_EQ(recorded[2].message, "[EditorProbe] role=button");

  // Nothing repeated since the last admission: the flush adds no notice.
  time_.scheduler().advance(5s);
  // This probe has the cursor key, unused so far in this test, so it is admitted whether or not
  // the flush has run.
  Diagnostics::recordRepeatedProbe("[OpaqueIBeamCapture] x=1");
  recorded = waitForEvents(4);
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded.back().message, "[OpaqueIBeamCapture] x=1");
}

}  // namespace
}  // namespace rz
