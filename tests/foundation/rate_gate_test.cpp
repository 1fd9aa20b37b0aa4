// The rate gate on virtual time: how many records pass in an interval, when
// and how the held-back ones are reported, and that a gone gate reports
// nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/DiagnosticRateGate.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

class DiagnosticRateGateTest : public ::testing::Test {
 protected:
  // Three records an interval of ten seconds.
  std::unique_ptr<DiagnosticRateGate> makeGate() {
    return std::make_unique<DiagnosticRateGate>(3, 10s, world_.sharedScheduler(),
                                                world_.mainThread(),
                                                [this](int64_t count) { reports.push_back(count); });
  }
  int offer(DiagnosticRateGate& gate, int count) {
    int admitted = 0;
    for (int i = 0; i < count; ++i) admitted += gate.admit() ? 1 : 0;
    return admitted;
  }
  void advance(platform::Duration by) {
    world_.scheduler().advance(by);
    world_.drain();
  }

  test::TestWorld world_;
  std::vector<int64_t> reports;
};

TEST_F(DiagnosticRateGateTest, LetsTheLimitThroughEachIntervalAndReportsTheRestOnceItEnds) {
  auto gate = makeGate();
  const struct {
    const char* name;
    platform::Duration advance;  // before the records are offered
    int offered;
    int admitted;
    std::vector<int64_t> reports;  // all reports so far
  } steps[] = {
      {"a burst", 0s, 5, 3, {}},
      {"still the same interval", 9999ms, 2, 0, {}},
      {"the interval's end reports its count once", 1ms, 0, 0, {4}},
      {"a new interval lets the limit through again", 0s, 4, 3, {4}},
      {"its count follows at its end", 10s, 0, 0, {4, 1}},
      {"an interval within the limit reports nothing", 1s, 3, 3, {4, 1}},
      {"and nothing at its end", 10s, 0, 0, {4, 1}},
      {"a quiet spell, then a burst", 1h, 4, 3, {4, 1}},
      {"reported after ten seconds", 10s, 0, 0, {4, 1, 1}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    advance(step.advance);
    EXPECT_EQ(offer(*gate, step.offered), step.admitted);
    world_.drain();
    EXPECT_EQ(reports, step.reports);
  }
}

TEST_F(DiagnosticRateGateTest, AnIntervalThatBeginsBeforeTheLastCountIsReportedIsReportedToo) {
  auto gate = makeGate();
  EXPECT_EQ(offer(*gate, 4), 3);
  // The report falls due, but a new interval's records come before it runs.
  world_.scheduler().advance(10s);
  EXPECT_EQ(offer(*gate, 5), 3);
  world_.drain();
  EXPECT_EQ(reports, (std::vector<int64_t>{1}));
  advance(9s);
  EXPECT_EQ(reports, (std::vector<int64_t>{1}));
  advance(1s);
  EXPECT_EQ(reports, (std::vector<int64_t>{1, 2}));
}

// A process about to end reports what it holds, and nothing twice.
TEST_F(DiagnosticRateGateTest, ReportingNowTellsEverythingHeldBackOnce) {
  auto gate = makeGate();
  EXPECT_EQ(offer(*gate, 5), 3);
  world_.scheduler().advance(10s);  // that interval's report falls due but has not run
  EXPECT_EQ(offer(*gate, 4), 3);
  gate->reportNow();
  EXPECT_EQ(reports, (std::vector<int64_t>{3}));
  advance(1min);
  EXPECT_EQ(reports, (std::vector<int64_t>{3}));
  gate->reportNow();
  EXPECT_EQ(reports, (std::vector<int64_t>{3}));
}

TEST_F(DiagnosticRateGateTest, AGateGoneBeforeItsIntervalEndsReportsNothing) {
  auto gate = makeGate();
  EXPECT_EQ(offer(*gate, 6), 3);
  gate.reset();
  advance(1min);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace rz
