// The detector on the virtual clock against a simulated desktop: candidate,
// confirmation and republication; a hung application abandoned at the
// time-out with no probe while its worker runs or its process cools down;
// results set aside; trust lost and regained; withdrawal on invalidation
// and stop; decisions logged only on change.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "accessibility/HybridDetector.h"
#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
namespace ax = platform::ax;

constexpr int32_t kEditor = 501, kOther = 502;

class HybridDetectorTest : public ::testing::Test {
 protected:
  HybridDetectorTest() {
    desktop_.accessibility().setTrusted(true);
    desktop_.accessibility().recordCalls(true);
    desktop_.addApplication({.pid = kEditor, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
    desktop_.addApplication({.pid = kOther, .bundleIdentifier = "com.example.other", .localizedName = "Other"});
    desktop_.addWindow({.number = 1, .ownerPid = kEditor, .frame = {{0, 0}, {800, 600}}});
    area_ = desktop_.addElement({.pid = kEditor, .role = "AXTextArea", .frame = platform::Rect{{10, 10}, {400, 300}},
                                 .windowNumber = 1, .settable = {"AXValue"}});
    text_ = desktop_.addElement({.pid = kEditor, .role = "AXStaticText", .frame = platform::Rect{{20, 20}, {100, 20}},
                                 .windowNumber = 1, .parent = area_.identity});
    desktop_.setFrontmost(kEditor);
    desktop_.pointer().setCurrentCursor(platform::Cursor::iBeam());
    pointAt({30, 25});
    makeDetector({});
  }
  void makeDetector(AccessibilityProbeConfiguration configuration) {
    detector_ = std::make_shared<HybridDetector>(
        configuration,
        HybridDetector::Dependencies{
            {desktop_.accessibility(), desktop_.workspace(), desktop_.screens(), desktop_.windows(), world_.clock(), world_.mainThread()},
            desktop_.pointer(),
            world_.scheduler(),
            [] { return platform::PlistDictionary{}; },
            world_.mainThread(),
            [this](std::function<void()> work) {
              ++workers_;
              std::thread([this, work = std::move(work)] {
                work();
                --workers_;
              }).detach();
            }});
    detector_->onDetection = [this](const std::optional<Detection>& detection) { published_.push_back(detection); };
  }
  ~HybridDetectorTest() override {
    detector_->stop();
    // No worker may outlive the desktop it reads.
    for (int i = 0; i < 100000 && workers_ > 0; ++i) {
      world_.scheduler().advance(100ms);
      std::this_thread::sleep_for(100us);
    }
    world_.drain();
  }

  // Quartz point; the desktop keeps the pointer bottom-left.
  void pointAt(platform::Point quartz) { desktop_.pointer().setLocation({quartz.x, 900 - quartz.y}); }
  // Until every worker is done or waiting on the clock, without delivering.
  void waitForWorkers() {
    for (int i = 0; i < 20000; ++i) {
      if (workers_ == 0 || desktop_.accessibility().callsWaitingOnTheClock() == static_cast<std::size_t>(workers_)) return;
      std::this_thread::sleep_for(100us);
    }
    FAIL() << "a worker did not settle";
  }
  void settle() {
    for (int round = 0; round < 3; ++round) {
      waitForWorkers();
      world_.drain();
    }
  }
  void sampleNow() {
    detector_->sample();
    settle();
  }
  // Moves virtual time in sampling steps, letting every tick's probe settle.
  void advance(platform::Duration by) {
    for (platform::Duration moved{0}; moved < by; moved += HybridDetector::kSampleInterval) {
      // Each timer's work, and the workers it wakes, settle at its instant.
      world_.scheduler().advance(HybridDetector::kSampleInterval, [this] { settle(); });
      settle();
    }
  }
  std::vector<std::string> log() {
    std::vector<std::string> lines;
    for (auto& line : diagnostics_.messages("")) {
      if (line.starts_with("[Hybrid") || line.starts_with("[Accessibility") || line.starts_with("[TextCursor")) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  std::string fingerprint(const ax::Element& element, platform::Rect quartz) {
    HybridEditableTargetFingerprint f{element.pid, element.identity, "AXTextArea",
                                      HybridEditableTargetFingerprint::FrameBucket(platform::Rect{
                                          {quartz.origin.x, 900 - quartz.maxY()}, quartz.size})};
    return f.description();
  }
  std::string chain() { return AccessibilitySupport::debugAncestorChain(desktop_.accessibility(), text_, 8); }
  std::size_t hitTests() {
    std::size_t count = 0;
    for (const auto& call : desktop_.accessibility().calls()) count += call.call == "hitTest";
    return count;
  }

  test::CapturedDiagnostics diagnostics_;
  test::TestWorld world_;
  platform::SimulatedDesktop& desktop_ = world_.desktop();
  ax::Element area_, text_;
  std::atomic<int> workers_{0};
  std::shared_ptr<HybridDetector> detector_;
  std::vector<std::optional<Detection>> published_;
};

const std::string kConfirmed = "show: I-beam confirmed by Accessibility: text role has a writable value";
const std::string kAwaiting = "hide: editable target is awaiting a matching confirmation";

TEST_F(HybridDetectorTest, AStaticTextChildGivesCandidateThenConfirmedThenRepublication) {
  detector_->start();
  settle();
  advance(160ms);
  ASSERT_EQ(published_.size(), 3u);
  EXPECT_FALSE(published_[0]);
  ASSERT_TRUE(published_[1]);
  ASSERT_TRUE(published_[2]);
  EXPECT_EQ(published_[1]->element, area_);
  EXPECT_EQ(published_[1]->evidence, "Hybrid: I-beam confirmed by Accessibility: text role has a writable value");
  EXPECT_EQ(published_[1]->appName, "Editor");
  EXPECT_EQ(published_[1]->screenPoint, (platform::Point{30, 25}));
  EXPECT_EQ(published_[2]->element, area_);
  const auto target = fingerprint(area_, {{10, 10}, {400, 300}});
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "[AccessibilityProbe] messagingTimeoutMs=1000 configurationResult=0",
                       "[TextCursorIntent] transition=entered firstSample=true targetAuthority=false",
                       "[Hybrid] Accessibility trusted=true",
                       "[HybridTargetStability] candidate " + target,
                       "[HybridProbe] " + kAwaiting + " chain=" + chain(),
                       "[HybridTargetStability] confirmed " + target,
                       "[HybridProbe] " + kConfirmed + " chain=" + chain(),
                   }));
  EXPECT_EQ(desktop_.accessibility().messagingTimeout(), 1s);
}

TEST_F(HybridDetectorTest, AHungApplicationIsAbandonedAtTheTimeOutAndCoolsDown) {
  // The messaging time-out cannot be set, so the worker stays blocked past
  // the detector's time-out, until the hang ends at 2.56 s.
  desktop_.accessibility().setMessagingTimeoutResult(ax::kCannotComplete);
  const auto started = world_.clock().uptime();
  desktop_.setApplicationBehaviour(kEditor, {.hangsUntil = started + 2560ms});
  detector_->start();
  settle();
  EXPECT_EQ(desktop_.accessibility().callsWaitingOnTheClock(), 1u) << "the worker is blocked in the hit test";
  advance(960ms);
  EXPECT_TRUE(published_.empty());
  advance(80ms);  // 1.04 s: the time-out fired at 1.0 s
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_FALSE(published_[0]);
  // The worker still runs until 2.56 s, then the process cools down until 3.0 s.
  advance(1440ms);  // 2.48 s
  EXPECT_EQ(desktop_.accessibility().callsWaitingOnTheClock(), 1u) << "no probe while the worker runs";
  EXPECT_EQ(hitTests(), 0u);
  advance(160ms);  // 2.64 s: the late result arrived (after its failed hit test's retry)
  const auto afterWorker = hitTests();
  advance(320ms);  // 2.96 s
  EXPECT_EQ(hitTests(), afterWorker) << "no probe while the process cools down";
  EXPECT_EQ(published_.size(), 1u);
  advance(80ms);  // 3.04 s
  EXPECT_GT(hitTests(), afterWorker);
  const auto lines = log();
  std::vector<std::string> timing(lines.begin() + 3, lines.end());
  ASSERT_GE(timing.size(), 3u);
  EXPECT_EQ(timing[0],
            "[AccessibilityProbeTimeout] probeID=1 stage=ax.hit_test elapsedMs=1000 application=com.example.editor "
            "fatal=false recoverable=true action=probe_abandoned");
  EXPECT_EQ(timing[1], "[HybridProbe] hide: Accessibility probe timed out");
  EXPECT_EQ(timing[2], "[AccessibilityProbeLateResult] probeID=1 elapsedMs=2560 disposition=lateOrTimedOut action=discarded");
  auto events = diagnostics_.events("[AccessibilityProbeTimeout]");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].metadata.at("completedStageMs"), "ax.hit_test:1000");
  EXPECT_EQ(events[0].metadata.at("applicationPID"), "501");
  EXPECT_EQ(events[0].level, DiagnosticLevel::error);
}

TEST_F(HybridDetectorTest, AProbeThatHangsAfterAnsweredOnesTimesOutAtItsOwnDeadline) {
  // Probes from 0 s to 0.4 s answer at once; the one begun at 0.48 s hangs
  // (its messaging time-out cannot be set, so its worker stays blocked).
  desktop_.accessibility().setMessagingTimeoutResult(ax::kCannotComplete);
  const auto started = world_.clock().uptime();
  detector_->start();
  settle();
  advance(400ms);
  ASSERT_EQ(published_.size(), 6u);
  ASSERT_TRUE(published_.back());
  desktop_.setApplicationBehaviour(kEditor, {.hangsUntil = started + 3s});
  advance(80ms);  // 0.48 s: the probe that hangs begins
  EXPECT_EQ(desktop_.accessibility().callsWaitingOnTheClock(), 1u);
  advance(960ms);  // 1.44 s: past the first probes' time-outs, not this one's
  EXPECT_EQ(published_.size(), 6u);
  EXPECT_TRUE(diagnostics_.messages("[AccessibilityProbeTimeout]").empty());
  advance(80ms);  // 1.52 s
  ASSERT_EQ(published_.size(), 7u);
  EXPECT_FALSE(published_.back());
  EXPECT_EQ(diagnostics_.messages("[AccessibilityProbeTimeout]"),
            (std::vector<std::string>{"[AccessibilityProbeTimeout] probeID=7 stage=ax.hit_test elapsedMs=1000 "
                                      "application=com.example.editor fatal=false recoverable=true "
                                      "action=probe_abandoned"}))
      << "fired at 1.48 s, one time-out after the probe began";
  // Its record names its own stages only, none of the answered probes'.
  const auto events = diagnostics_.events("[AccessibilityProbeTimeout]");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].metadata.at("completedStageMs"), "ax.hit_test:1000");
  // Answered probes before it left no time-out behind them.
  EXPECT_EQ(diagnostics_.messages("[HybridProbe] hide: Accessibility probe timed out").size(), 1u);
}

TEST_F(HybridDetectorTest, ProbesThatAnswerArmNoTimeOut) {
  // An idle detector over a field wakes for its ticks and their results
  // only: no time-out timer waits behind probes that answered.
  detector_->start();
  settle();
  for (int tick = 0; tick < 25; ++tick) {
    advance(80ms);
    ASSERT_EQ(world_.scheduler().pendingTimers(), 1u) << "tick " << tick << ": the sampling timer alone";
  }
  EXPECT_EQ(published_.size(), 26u);
  EXPECT_TRUE(diagnostics_.messages("[AccessibilityProbeTimeout]").empty());
}

TEST_F(HybridDetectorTest, AnUnansweredProbeTimesOutAtItsOwnDeadlineHoweverItWasArmed) {
  struct Row {
    const char* name;
    double timeout;  // seconds
    bool sampling;   // started, or one sample asked for directly
    int64_t firesAtMs;
  };
  const Row rows[] = {
      {"armed by the tick after the probe began", 1.0, true, 1000},
      {"due before the next tick: armed at once", 0.05, true, 50},
      {"no ticks to arm it: armed at once", 1.0, false, 1000},
  };
  desktop_.accessibility().setMessagingTimeoutResult(ax::kCannotComplete);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    detector_->stop();
    settle();
    desktop_.setApplicationBehaviour(kEditor, {.hangsUntil = world_.clock().uptime() + 3s});
    const auto earlier = diagnostics_.messages("[AccessibilityProbeTimeout]").size();
    const auto timeOuts = [&] {
      auto all = diagnostics_.messages("[AccessibilityProbeTimeout]");
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(earlier), all.end());
    };
    makeDetector({.timeout = row.timeout});
    published_.clear();
    if (row.sampling) {
      detector_->start();
    } else {
      detector_->sample();
    }
    settle();
    // In steps finer than the time-out, so the step it fires in is its own.
    for (auto moved = 0ms; moved < std::chrono::milliseconds(row.firesAtMs) - 10ms; moved += 10ms) {
      world_.scheduler().advance(10ms, [this] { settle(); });
      settle();
    }
    EXPECT_TRUE(timeOuts().empty()) << "not before its deadline";
    world_.scheduler().advance(10ms, [this] { settle(); });
    settle();
    EXPECT_EQ(timeOuts(),
              (std::vector<std::string>{"[AccessibilityProbeTimeout] probeID=1 stage=ax.hit_test elapsedMs=" +
                                        std::to_string(row.firesAtMs) +
                                        " application=com.example.editor fatal=false recoverable=true "
                                        "action=probe_abandoned"}));
    ASSERT_FALSE(published_.empty());
    EXPECT_FALSE(published_.back());
    // The hang ends and the late result is discarded before the next row.
    desktop_.setApplicationBehaviour(kEditor, {});
    for (int i = 0; i < 40; ++i) advance(80ms);
  }
}

TEST_F(HybridDetectorTest, WhenBothTimeOutsFallOnOneInstantTheDetectorsWins) {
  const auto started = world_.clock().uptime();
  // The hang ends with the messaging time-out, so the worker's result is
  // ready at the very instant the detector's time-out fires.
  desktop_.setApplicationBehaviour(kEditor, {.hangsUntil = started + 1s});
  detector_->start();
  settle();
  advance(1040ms);
  ASSERT_FALSE(published_.empty());
  EXPECT_FALSE(published_.back());
  EXPECT_EQ(diagnostics_.messages("[AccessibilityProbeTimeout] probeID=1 stage=unknown elapsedMs=1000").size(), 1u)
      << "the worker had finished; its result waited behind the time-out";
  EXPECT_EQ(diagnostics_.messages("[AccessibilityProbeLateResult] probeID=1 elapsedMs=1000 disposition=lateOrTimedOut").size(),
            1u);
}

TEST_F(HybridDetectorTest, ResultsSetAsideKeepTheLastDetection) {
  detector_->start();
  settle();
  sampleNow();
  ASSERT_EQ(published_.size(), 2u);
  ASSERT_TRUE(published_.back());

  struct Aside {
    const char* name;
    std::function<void()> change;  // after the worker, before delivery
    std::function<void()> restore;
  };
  const Aside asides[] = {
      {"pointer 8.1 points away", [&] { pointAt({38.1, 25}); }, [&] { pointAt({30, 25}); }},
      {"cursor changed", [&] { desktop_.pointer().setCurrentCursor(platform::Cursor::arrow()); },
       [&] { desktop_.pointer().setCurrentCursor(platform::Cursor::iBeam()); }},
  };
  for (const auto& aside : asides) {
    detector_->sample();
    waitForWorkers();
    aside.change();
    world_.drain();
    aside.restore();
  }
  EXPECT_EQ(published_.size(), 2u) << "nothing published: the last detection stands";
  // 8.0 points away is within the tolerance: a fresh result ends the streak.
  detector_->sample();
  waitForWorkers();
  pointAt({38, 25});
  world_.drain();
  ASSERT_EQ(published_.size(), 3u);
  EXPECT_TRUE(published_.back());
  EXPECT_EQ(diagnostics_.messages("[HybridProbeContinuity]"),
            (std::vector<std::string>{
                "[HybridProbeContinuity] state=retained reason=pointer_moved_before_result "
                "targetState=retained_confirmed_target panelWithdrawal=false",
                "[HybridProbeContinuity] state=resolved pendingResults=2 retainedConfirmedTarget=true "
                "outcome=reconfirmed_without_withdrawal reason=fresh_accessibility_result"}));

  // The frontmost application changed under the probe: discarded, target reset.
  pointAt({30, 25});
  detector_->sample();
  waitForWorkers();
  desktop_.setFrontmost(kOther);
  world_.drain();
  EXPECT_EQ(published_.size(), 3u);
  EXPECT_EQ(diagnostics_.messages("[AccessibilityProbeStaleResult]"),
            (std::vector<std::string>{"[AccessibilityProbeStaleResult] probeID=6 reason=frontmost_application_changed "
                                      "action=discarded"}));
  EXPECT_EQ(diagnostics_.messages("[HybridTargetStability] vetoed").size(), 1u);
}

TEST_F(HybridDetectorTest, TrustLostAndRegainedWithdrawalsAndDecisionsLoggedOnChange) {
  detector_->start();
  settle();
  sampleNow();
  ASSERT_TRUE(published_.back());
  desktop_.accessibility().setTrusted(false);
  sampleNow();
  sampleNow();
  ASSERT_EQ(published_.size(), 4u);
  EXPECT_FALSE(published_[2]);
  EXPECT_FALSE(published_[3]);
  desktop_.accessibility().setTrusted(true);
  sampleNow();
  sampleNow();
  ASSERT_EQ(published_.size(), 6u);
  EXPECT_TRUE(published_[5]);
  EXPECT_EQ(diagnostics_.messages("[Hybrid] "),
            (std::vector<std::string>{"[Hybrid] Accessibility trusted=true", "[Hybrid] Accessibility trusted=false",
                                      "[Hybrid] Accessibility trusted=true"}));
  EXPECT_EQ(diagnostics_.messages("[HybridProbe] hide: Accessibility permission is required to filter read-only text")
                .size(),
            1u)
      << "the same decision twice is logged once";

  detector_->invalidateContext("active application changed");
  ASSERT_EQ(published_.size(), 7u);
  EXPECT_FALSE(published_.back());
  sampleNow();
  EXPECT_EQ(diagnostics_.messages("[HybridProbe] " + kAwaiting).size(), 3u) << "logged again after invalidation";
  detector_->stop();
  EXPECT_FALSE(published_.back());
  EXPECT_FALSE(detector_->isRunning());
  const auto transitions = diagnostics_.messages("[TextCursorIntent]");
  EXPECT_EQ(transitions.back(), "[TextCursorIntent] transition=exited firstSample=false targetAuthority=false");
}

TEST_F(HybridDetectorTest, ANonIBeamOutsideATerminalResetsOnTheSecondSample) {
  detector_->start();
  settle();
  sampleNow();
  ASSERT_TRUE(published_.back());
  const auto before = published_.size();
  desktop_.pointer().setSystemCursor(std::nullopt);
  sampleNow();
  EXPECT_EQ(published_.size(), before);
  sampleNow();
  sampleNow();
  ASSERT_EQ(published_.size(), before + 2);
  EXPECT_FALSE(published_.back());
  EXPECT_EQ(diagnostics_.messages("[HybridProbe] hide: cursor is not an I-beam").size(), 1u);
  // The pointer cannot be read: the I-beam path resets without publishing.
  desktop_.pointer().setCurrentCursor(platform::Cursor::iBeam());
  desktop_.pointer().setLocationReadable(false);
  sampleNow();
  EXPECT_EQ(published_.size(), before + 2);
}

TEST_F(HybridDetectorTest, ASteadyProbeAsksForEachAncestorsSubroleAndTheTargetsFrameOnce) {
  // Every read is a message to another application: the secure guard's
  // subroles serve the members' facts, and the frame the resolution checked
  // the point against serves the fingerprint.
  struct Row {
    const char* label;
    platform::Point quartz;
  };
  for (const Row& row : {Row{"over the text run", {30, 25}}, Row{"over the field itself", {300, 200}}}) {
    SCOPED_TRACE(row.label);
    pointAt(row.quartz);
    detector_->invalidateContext("pointer moved");
    sampleNow();
    sampleNow();
    ASSERT_TRUE(published_.back());
    desktop_.accessibility().recordCalls(false);
    desktop_.accessibility().recordCalls(true);
    sampleNow();
    ASSERT_TRUE(published_.back());
    EXPECT_EQ(published_.back()->element, area_);
    std::map<std::string, int> reads;
    for (const auto& call : desktop_.accessibility().calls()) {
      if (call.call == "copyAttribute") ++reads[call.name];
    }
    // The walk reads one parent per member, the last answering none.
    EXPECT_EQ(reads["AXSubrole"], reads["AXParent"]);
    EXPECT_EQ(reads["AXPosition"], 1);
    EXPECT_EQ(reads["AXSize"], 1);
  }
  EXPECT_EQ(diagnostics_.messages("[HybridTargetStability] confirmed " + fingerprint(area_, {{10, 10}, {400, 300}})).size(),
            2u);
}

}  // namespace
}  // namespace rz
