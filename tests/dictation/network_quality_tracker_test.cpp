// The per-session network quality tracker on the virtual clock: what it
// publishes, when, and the exact lines it writes.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>

#include "dictation/DictationNetworkQualityTracker.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// The tests drive one tracker through session start, capture, connection, audio levels, transcript
// progress and failures, while a scheduler moves time by hand. Results are seen in two ways: the
// state callback appends short strings to a shared list, and captured diagnostics hold the exact
// log lines. A session has to begin, start capture and open its connection before the speech
// watchdog can run. Warnings come from the slow-connection check, the stall watchdog, path changes
// and transport failures, and are cleared by recovery or by the end of the session.
const std::string kUsable =
    "pathStatus=satisfied interface=wired_ethernet expensive=false constrained=false dns=true ipv4=true ipv6=true";
const std::string kOffline =
    "pathStatus=unsatisfied interface=unavailable expensive=false constrained=false dns=false ipv4=false ipv6=false";
// These verdict fragments end in a space so that a path description can be appended directly, as
// it is in the logged lines.
const std::string kSlow = "attribution=transport_degraded confidence=low reason=slow_connection warning=true ";
const std::string kStalled = "attribution=transport_degraded confidence=medium reason=streaming_stalled warning=true ";
const std::string kPathDown = "attribution=local_network confidence=high reason=local_path_unavailable warning=true ";

// A default path is satisfied, wired and supports everything, which is the text kUsable spells
// out.
NetworkPathSnapshot usable() { return NetworkPathSnapshot::of({}); }
NetworkPathSnapshot offline() {
  return NetworkPathSnapshot::of({platform::NetworkPathStatus::unsatisfied, {}, false, false, false, false, false});
}

// Shared setup: a tracker on the test world's scheduler and main thread, a record of published
// states, and helpers that act for session 7. Members are destroyed in reverse order, so the
// tracker goes before the world it was built from.
class NetworkQualityTrackerTest : public ::testing::Test {
 protected:
  NetworkQualityTrackerTest() {
    // The assessment is read just for degraded states; a recovery is recorded without a reason.
    tracker->onStateChange = [this](const DictationNetworkQualityState& state) {
      states.push_back(state.kind == DictationNetworkQualityState::Kind::recovered
                           ? "recovered"
                           : std::string("degraded ") + rawText(state.assessment.reason));
    };
  }
  // Moves the scheduler's time forward and drains the world through the callback, so work that due
  // timers hand over is run as well.
  void run(milliseconds by) { world.scheduler().advance(by, [&] { world.drain(); }); }
  // Voiced levels every `step` for `span`, starting now.
  void speak(milliseconds span, milliseconds step = milliseconds(400), double level = 0.5) {
    // Each level is followed by a full step of time. With the defaults, 2000 ms sends levels at 0,
    // 400, 800, 1200 and 1600 ms and returns with the clock at 2000.
    for (milliseconds spoken{0}; spoken < span; spoken += step) {
      tracker->observeAudioLevel(7, level);
      run(step);
    }
  }
  // Brings session 7 to the point where speech is watched. On a usable path it writes three lines,
  // session_started, capture_started and connection_opened, which is why later checks skip the
  // first three.
  void streaming(const NetworkPathSnapshot& path = usable()) {
    tracker->beginSession(7, path);
    tracker->markCaptureStarted(7);
    tracker->markConnectionOpened(7, 120, "dictation_attached", false);
  }
  // The missing closing bracket is deliberate: it lets both the [NetworkQuality] and the
  // [NetworkQualityProbe] lines through, in the order they were written.
  Lines lines() { return diagnostics.messages("[NetworkQuality"); }
  static std::string line(const std::string& rest) { return "[NetworkQuality] session=7 phase=" + rest; }

  test::CapturedDiagnostics diagnostics;
  test::TestWorld world;
  // Held by pointer so that a test can destroy it while timers are pending. The slow-connection
  // delay and the stall threshold are both 2000 ms, and 450 ms is the pause that ends a run of
  // speech.
  std::unique_ptr<DictationNetworkQualityTracker> tracker =
      std::make_unique<DictationNetworkQualityTracker>(world.scheduler(), world.mainThread(), 2000, 2000, 450);
  std::vector<std::string> states;
};

TEST_F(NetworkQualityTrackerTest, ASlowConnectionWarnsAfterItsDelayAndClearsWhenItOpens) {
  tracker->beginSession(7, usable());
  tracker->markCaptureStarted(7);
  // Stopping one millisecond short and then adding it shows that the warning comes at exactly 2000
  // ms after capture starts.
  run(milliseconds(1999));
  EXPECT_TRUE(states.empty());
  run(milliseconds(1));
  // The 2300 is the caller's figure and is logged as given; the test clock stands at 2000. With
  // recovery not deferred, opening the connection clears the warning at once and writes a second
  // line for it.
  tracker->markConnectionOpened(7, 2300, "dictation_attached", false);
  EXPECT_EQ(lines(), (Lines{line("session_started " + kUsable), line("capture_started " + kUsable),
                            line("connection_slow " + kSlow + kUsable),
                            line("connection_opened elapsedMilliseconds=2300 source=dictation_attached "
                                 "recoveryDeferred=false " + kUsable),
                            line("connection_opened action=warning_recovered " + kUsable)}));
  EXPECT_EQ(states, (Lines{"degraded slow_connection", "recovered"}));
  EXPECT_EQ(diagnostics.events(line("connection_slow")).at(0).level, DiagnosticLevel::warning);
  EXPECT_EQ(diagnostics.events(line("connection_opened action")).at(0).level, DiagnosticLevel::notice);
}

TEST_F(NetworkQualityTrackerTest, TheSlowCheckIsCalledOffByWhatEndsTheWait) {
  struct Case {
    const char* name;
    std::function<void(DictationNetworkQualityTracker&)> before;
  };
  // Only kind, stage and code are filled in; the remaining optional fields stay empty.
  NetworkFailureSignal lost{NetworkFailureSignal::Kind::urlError, NetworkTransportStage::handshake, -1005, {}, {}};
  for (const auto& c : std::vector<Case>{
           {"opened before capture", [](auto& t) { t.markConnectionOpened(7, 5, "dictation_attached", false); }},
           {"session ended", [](auto& t) { t.endSession(7, "dictation_cleanup"); }},
           {"transport failed", [&](auto& t) { t.transportFailed(7, lost); }},
       }) {
    // Needed for each row, because ending a session with an active warning publishes a recovery
    // that would leak into the next row's list.
    states.clear();
    tracker->beginSession(7, usable());
    // An early opening has to be reported before capture starts, while the other two events come
    // after it, when the slow check is already pending.
    if (std::string(c.name) == "opened before capture") c.before(*tracker);
    tracker->markCaptureStarted(7);
    if (std::string(c.name) != "opened before capture") c.before(*tracker);
    run(milliseconds(5000));
    const bool failed = std::string(c.name) == "transport failed";
    // The failure publishes its own warning, and no slow_connection may follow it, although 5000
    // ms is well past the delay.
    EXPECT_EQ(states, failed ? Lines{"degraded connection_lost"} : Lines{}) << c.name;
    tracker->endSession(7, "dictation_cleanup");
  }
}

TEST_F(NetworkQualityTrackerTest, AnUnavailablePathAtCaptureIsPublishedOnceAndOnlyFromCapture) {
  tracker->beginSession(7, usable());
  tracker->pathChanged(offline());  // before capture: logged, not published
  EXPECT_TRUE(states.empty());
  // Capture start reads the path stored by the earlier change, so the warning appears now without
  // a further path event.
  tracker->markCaptureStarted(7);
  run(milliseconds(2000));  // the slow check finds the same verdict
  EXPECT_EQ(states, Lines{"degraded local_path_unavailable"});
  EXPECT_EQ(lines(), (Lines{line("session_started " + kUsable),
                            line("path_changed previousStatus=satisfied " + kOffline),
                            line("capture_started " + kOffline), line("path_unavailable " + kPathDown + kOffline)}));
}

TEST_F(NetworkQualityTrackerTest, APathLostAndBackClearsOnlyItsOwnWarningOnceTheConnectionIsOpen) {
  // With the connection open and recovery not deferred, the path's return is free to clear the
  // warning.
  streaming();
  tracker->pathChanged(offline());
  tracker->pathChanged(offline());  // the same path: nothing
  tracker->pathChanged(usable());
  EXPECT_EQ(states, (Lines{"degraded local_path_unavailable", "recovered"}));
  EXPECT_EQ(lines(), (Lines{line("session_started " + kUsable), line("capture_started " + kUsable),
                            line("connection_opened elapsedMilliseconds=120 source=dictation_attached "
                                 "recoveryDeferred=false " + kUsable),
                            line("path_changed previousStatus=satisfied " + kOffline),
                            line("path_unavailable " + kPathDown + kOffline),
                            line("path_changed previousStatus=unsatisfied " + kUsable),
                            line("path_recovered action=warning_recovered " + kUsable)}));

  // A slow-connection warning survives the path coming back.
  states.clear();
  tracker->beginSession(8, usable());
  tracker->markCaptureStarted(8);
  run(milliseconds(2000));
  // Deferring recovery keeps the slow warning active after opening, so a warning already exists
  // when the path drops.
  tracker->markConnectionOpened(8, 2100, "alternate", true);
  tracker->pathChanged(offline());
  tracker->pathChanged(usable());
  // The path warning takes the place of the slow one, and the path's return publishes a single
  // recovery.
  EXPECT_EQ(states, (Lines{"degraded slow_connection", "degraded local_path_unavailable", "recovered"}));
  // Between sessions a path change is silent.
  tracker->endSession(8, "dictation_cleanup");
  const auto before = lines().size();
  tracker->pathChanged(offline());
  EXPECT_EQ(lines().size(), before);
  // The path is still remembered without a session, although nothing is logged or published.
  EXPECT_EQ(tracker->currentPath(), offline());
}

TEST_F(NetworkQualityTrackerTest, ContinuousSpeechWithoutProgressStallsOncePerRun) {
  streaming();
  // Neither a level just under the voiced threshold nor NaN may arm the watchdog; comparisons with
  // NaN are false, so the check has to treat it as silence.
  tracker->observeAudioLevel(7, 0.1799);
  tracker->observeAudioLevel(7, std::nan(""));
  run(milliseconds(3000));
  EXPECT_TRUE(diagnostics.messages(line("streaming_watchdog_armed")).empty());
  speak(milliseconds(2000));  // pauses of 400 ms keep the run going
  EXPECT_EQ(states, Lines{"degraded streaming_stalled"});
  // A warning is given once per run of speech. The last level falls 400 ms before this call
  // returns, so the extra 450 ms below makes a gap of 850, well over the tolerance.
  speak(milliseconds(2000));  // the same run: no second stall
  run(milliseconds(450));     // a pause ends the run
  speak(milliseconds(400));
  // True means that this progress clears an active warning. The next call finds none left and
  // returns false, though it is logged all the same.
  EXPECT_EQ(tracker->markVisibleTranscriptProgress(7, 5, 1), true);
  EXPECT_EQ(tracker->markVisibleTranscriptProgress(7, 3, 1), false);
  const Lines expected{line("streaming_watchdog_armed thresholdMilliseconds=2000"),
                       line("streaming_stalled elapsedMilliseconds=2000 " + kStalled + kUsable),
                       line("streaming_watchdog_armed thresholdMilliseconds=2000"),
                       line("visible_transcript_progress characterDelta=5 wordDelta=1 clearsWarning=true"),
                       line("visible_progress_recovered action=warning_recovered " + kUsable),
                       line("visible_transcript_progress characterDelta=3 wordDelta=1 clearsWarning=false")};
  auto all = lines();
  // The lines are copied into a named vector first, because begin and end taken from two separate
  // lines() calls would belong to different vectors.
  EXPECT_EQ(Lines(all.begin() + 3, all.end()), expected);
  EXPECT_EQ(states, (Lines{"degraded streaming_stalled", "recovered"}));
}

TEST_F(NetworkQualityTrackerTest, ExactlyTheVoicedThresholdCountsAndPausesOfTheToleranceRestartTheCount) {
  streaming();
  // The threshold is inclusive: a level equal to it arms the watchdog.
  tracker->observeAudioLevel(7, DictationNetworkQualityTracker::kVoicedLevel);
  EXPECT_EQ(diagnostics.messages(line("streaming_watchdog_armed")).size(), 1u);
  // 450 ms gaps: each level after the first of the run starts a fresh
  // window, so 4 s of them (levels at 0, 450 ... 3600 ms) never stall.
  speak(milliseconds(4000), milliseconds(450));
  EXPECT_TRUE(states.empty());
  // Speech starts at the same instant as the level above, so its first level joins that run. The
  // eight levels from 450 to 3600 ms each arm again, which with the first makes nine.
  EXPECT_EQ(diagnostics.messages(line("streaming_watchdog_armed")).size(), 9u);
}

TEST_F(NetworkQualityTrackerTest, AStallHandedToTheProbeOwnerWaitsForItsAnswer) {
  struct Case {
    const char* name;
    std::function<void(DictationNetworkQualityTracker&)> answer;
    Lines tail;
    Lines states;
    bool probeStillNeeded;
  };
  // A stall given to an owner publishes nothing until there is an answer. A failed probe turns it
  // into a warning and a pong suppresses it, after which no probe is needed. With no answer the
  // state list stays empty and the probe remains needed.
  for (const auto& c : std::vector<Case>{
           {"probe failed",
            [](auto& t) { t.markSocketProbeFailed(7, "NSURLErrorDomain", -1001); },
            {"[NetworkQualityProbe] session=7 phase=failed domain=NSURLErrorDomain code=-1001 warningReason=none",
             line("streaming_stalled probeFailed=true " + kStalled + kUsable)},
            {"degraded streaming_stalled"},
            true},
           {"pong",
            [](auto& t) { t.markSocketResponsive(7, 80); },
            {"[NetworkQualityProbe] session=7 phase=pong roundTripMilliseconds=80 clearsStreamingWarning=false "
             "suppressesPendingWarning=true"},
            {},
            false},
           {"unanswered", [](auto&) {}, {}, {}, true},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row keeps the previous row's lines out of the expected tail.
    test::CapturedDiagnostics captured;
    states.clear();
    std::vector<uint64_t> asked;
    tracker->onStreamingStall = [&](uint64_t session) { asked.push_back(session); };
    streaming();
    // Levels at 0 to 1600 ms with 400 ms after each reach the 2000 ms threshold on the last
    // advance, so the owner is asked exactly once.
    for (int i = 0; i < 5; ++i) {
      tracker->observeAudioLevel(7, 0.9);
      run(milliseconds(400));
    }
    EXPECT_EQ(asked, std::vector<uint64_t>{7});
    EXPECT_TRUE(tracker->needsSocketProbe(7));
    EXPECT_FALSE(tracker->needsSocketProbe(8));
    c.answer(*tracker);
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(tracker->needsSocketProbe(7), c.probeStillNeeded);
    auto all = captured.messages("[NetworkQuality");
    Lines expected{line("streaming_watchdog_armed thresholdMilliseconds=2000"),
                   line("streaming_probe_requested elapsedMilliseconds=2000")};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Lines(all.begin() + 3, all.end()), expected);
    // Without this the next beginSession would first log the old session as replaced, and skipping
    // three lines would no longer be right.
    tracker->endSession(7, "dictation_cleanup");
  }
}

TEST_F(NetworkQualityTrackerTest, APongClearsAStallWarningAndStalePongsAreLogged) {
  // Even an owner that does nothing moves the tracker to the probing route, so the stall itself
  // gives no warning.
  tracker->onStreamingStall = [](uint64_t) {};
  streaming();
  speak(milliseconds(2000));
  tracker->markSocketProbeFailed(7, "NSPOSIXErrorDomain", 60);
  // Session 8 is not the current one, so its pong is logged as ignored and must leave session 7's
  // warning alone.
  tracker->markSocketResponsive(8, 10);
  // A negative round trip is logged as 0.
  tracker->markSocketResponsive(7, -40);
  EXPECT_EQ(states, (Lines{"degraded streaming_stalled", "recovered"}));
  const auto probe = diagnostics.messages("[NetworkQualityProbe]");
  // The failed line says warningReason=none because the warning is raised after it. By the time of
  // the pong the warning is active, so the pong clears it and has nothing pending to suppress.
  EXPECT_EQ(probe, (Lines{"[NetworkQualityProbe] session=7 phase=failed domain=NSPOSIXErrorDomain code=60 "
                          "warningReason=none",
                          "[NetworkQualityProbe] session=8 phase=pong_ignored reason=stale_or_closed",
                          "[NetworkQualityProbe] session=7 phase=pong roundTripMilliseconds=0 "
                          "clearsStreamingWarning=true suppressesPendingWarning=false"}));
  EXPECT_EQ(diagnostics.messages(line("socket_responsive_recovered")),
            Lines{line("socket_responsive_recovered action=warning_recovered " + kUsable)});
}

TEST_F(NetworkQualityTrackerTest, DeferredRecoveryWaitsForVisibleProgress) {
  tracker->beginSession(7, usable());
  EXPECT_FALSE(tracker->markVisibleTranscriptProgress(7, 4, 1));  // not open: not even logged
  tracker->markCaptureStarted(7);
  run(milliseconds(2000));
  // The slow warning outlives the opening because recovery is deferred; visible text is what
  // clears it.
  tracker->markConnectionOpened(7, 2600, "dictation_attached", true);
  EXPECT_EQ(states, Lines{"degraded slow_connection"});
  EXPECT_TRUE(tracker->markVisibleTranscriptProgress(7, 4, 1));
  EXPECT_EQ(states, (Lines{"degraded slow_connection", "recovered"}));
  EXPECT_EQ(diagnostics.messages(line("connection_opened")),
            Lines{line("connection_opened elapsedMilliseconds=2600 source=dictation_attached recoveryDeferred=true " +
                       kUsable)});
  EXPECT_EQ(diagnostics.messages(line("visible_transcript_progress")).size(), 1u);
}

TEST_F(NetworkQualityTrackerTest, TheEndOfASessionRecoversWithoutARecoveryLine) {
  tracker->beginSession(7, usable());
  tracker->markCaptureStarted(7);
  run(milliseconds(2000));
  tracker->endSession(9, "dictation_cleanup");  // another session: nothing
  // Starting a session while another is live ends the old one with reason=replaced, and its active
  // warning is published as recovered.
  tracker->beginSession(8, offline());             // replaces session 7
  tracker->markCaptureStarted(8);
  tracker->endSession(8, "transport_preserved_for_recovery");
  tracker->endSession(8, "dictation_cleanup");  // already ended
  // The two recoveries come from session 7 being replaced and session 8 ending. The second end of
  // session 8 adds none, since it is no longer live.
  EXPECT_EQ(states, (Lines{"degraded slow_connection", "recovered", "degraded local_path_unavailable", "recovered"}));
  EXPECT_EQ(diagnostics.messages("[NetworkQuality] session=7 phase=session_ended"),
            Lines{"[NetworkQuality] session=7 phase=session_ended reason=replaced warningWasActive=true"});
  EXPECT_EQ(diagnostics.messages("[NetworkQuality] session=8 phase=session_ended"),
            Lines{"[NetworkQuality] session=8 phase=session_ended reason=transport_preserved_for_recovery "
                  "warningWasActive=true"});
  EXPECT_TRUE(diagnostics.messages("[NetworkQuality] session=7 phase=connection_opened").empty());
  EXPECT_EQ(diagnostics.messages("[NetworkQuality] session=8 phase=path_unavailable").size(), 1u);
  run(milliseconds(5000));  // the ended session's slow check stays silent
  EXPECT_EQ(states.size(), 4u);
}

TEST_F(NetworkQualityTrackerTest, TransportFailuresWarnOnceCaptureRunsAndCloseTheConnection) {
  NetworkFailureSignal cancelled{NetworkFailureSignal::Kind::cancelled, NetworkTransportStage::streamingSend, {}, {}, {}};
  NetworkFailureSignal lost{NetworkFailureSignal::Kind::urlError, NetworkTransportStage::streamingReceive, -1005, {},
                            {}};
  tracker->beginSession(7, usable());
  // Failures count from capture onward; one that arrives earlier is neither logged nor published.
  tracker->transportFailed(7, lost);  // before capture: nothing
  tracker->markCaptureStarted(7);
  tracker->markConnectionOpened(7, 90, "alternate", false);
  // A cancellation gives a verdict without a warning, so it is written as failure_ignored and no
  // state is published.
  tracker->transportFailed(7, cancelled);
  tracker->transportFailed(7, lost);
  tracker->transportFailed(7, lost);  // the same verdict again
  tracker->observeAudioLevel(7, 0.9);  // the connection is closed: ignored
  // This overload takes a stage name and builds an incomplete_terminal signal. Its verdict differs
  // from connection_lost, so it is published over the active warning.
  tracker->transportFailed(7, "providerTerminal");
  EXPECT_EQ(states, (Lines{"degraded connection_lost", "degraded provider_error"}));
  EXPECT_EQ(diagnostics.messages(line("failure_ignored")),
            Lines{line("failure_ignored attribution=non_network confidence=high reason=cancellation warning=false " +
                       kUsable + " signal=cancelled stage=streaming_send")});
  EXPECT_EQ(diagnostics.messages(line("transport_failed")),
            (Lines{line("transport_failed attribution=transport_degraded confidence=medium reason=connection_lost "
                        "warning=true " + kUsable + " signal=url_error stage=streaming_receive code=-1005"),
                   line("transport_failed attribution=remote_service confidence=high reason=provider_error "
                        "warning=true " + kUsable + " signal=incomplete_terminal stage=provider_terminal")}));
  EXPECT_TRUE(diagnostics.messages(line("streaming_watchdog_armed")).empty());
  // Progress is refused once the connection has closed, even though a warning is still active.
  EXPECT_FALSE(tracker->markVisibleTranscriptProgress(7, 1, 1));
}

TEST_F(NetworkQualityTrackerTest, TimersOfAReleasedTrackerDoNothing) {
  tracker->beginSession(7, usable());
  tracker->markCaptureStarted(7);
  tracker->markConnectionOpened(7, 10, "alternate", false);
  // Arms the stall watchdog of session 7; session 9 then starts the slow check, so timers of both
  // sorts have been set before the tracker is destroyed.
  tracker->observeAudioLevel(7, 0.9);
  tracker->beginSession(9, usable());
  tracker->markCaptureStarted(9);
  // Both timers would fall due within the next 5000 ms. They must not touch the destroyed tracker,
  // and the destruction itself publishes nothing.
  tracker.reset();
  run(milliseconds(5000));
  EXPECT_TRUE(states.empty());
}

}  // namespace
}  // namespace rz
