// The trackpad transport's health on the virtual clock: registration and its
// failure, the back-off and its cap, promotion, quarantine, the unproven
// warning, the wake restart and the decisions of a retired monitor.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "coordination/TrackpadActivation.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

// A monitor whose start may fail and whose decisions may come from any thread.
struct FakeMonitor final : TrackpadTransportMonitor {
  // The start result is fixed at construction, so a test decides each registration's outcome
  // before the activation asks for a monitor.
  explicit FakeMonitor(bool starts) : starts(starts) {}
  // The handler is kept for decideOnOtherThread(), which calls it unconditionally. A monitor must
  // have been given a handler before a decision is sent, because calling an empty std::function
  // throws, and an exception leaving a thread ends the process.
  void setDecisionHandler(std::function<void(const TrackpadTapEvent&)> h) override { handler = std::move(h); }
  bool start() override { return starts; }
  void stop() override { ++stops; }
  bool hasHealthyDevice() const override { return healthy; }
  void resetRecognition() override {}
  void notePrimaryMouseDown(float) override {}

  // Hands a decision over from a thread of its own, as the framework does.
  void decideOnOtherThread() {
    // The join makes the handler call finish before this returns. The thread is foreign to the
    // activation, yet the test never runs alongside it, so the fake's fields and the journal need
    // no lock.
    std::thread([this] { handler({.decision = TrackpadTapDecision::TransportHealthy{}}); }).join();
  }

  bool starts;
  bool healthy = false;
  // Counts calls instead of keeping a flag, so a test can tell one stop from a repeated one.
  int stops = 0;
  std::function<void(const TrackpadTapEvent&)> handler;
};

// Plays the host of the activation under test. The host's calls go into one journal, so a test can
// compare their order across kinds, such as a notice before its refresh, and not just their
// number.
struct TrackpadWorld : TrackpadActivationHost {
  TrackpadWorld() {
    // Built in the constructor body because it takes the desktop, the scheduler, the main thread
    // and this host, and the members behind them must exist first.
    trackpad = std::make_unique<TrackpadActivation>(desktop.workspace(), world.scheduler(), world.mainThread(), *this);
  }

  std::shared_ptr<TrackpadTransportMonitor> makeMonitor() override {
    // Scripted results are used up one per monitor, then defaultStarts applies. With {false,
    // false, false, true} the fourth monitor is the first that starts, and a fifth would follow
    // defaultStarts.
    const bool starts = startResults.empty() ? defaultStarts : startResults.front();
    if (!startResults.empty()) startResults.erase(startResults.begin());
    // The list keeps each monitor alive after the activation lets go of it, so a test can still
    // read its stop count or send a late decision from it. Its size is also the number of
    // registrations tried.
    monitors.push_back(std::make_shared<FakeMonitor>(starts));
    return monitors.back();
  }
  void handleEvent(const TrackpadTapEvent&) override { journal.push_back("event"); }
  void recordNotice(const std::string& text) override { journal.push_back("notice " + text); }
  void refreshCapability() override { journal.push_back("refresh"); }

  // Tasks started by the last call begin first, as on the running main loop.
  void advance(platform::Duration by) { world.advance(by); }
  void drain() { world.drain(); }
  std::vector<std::string> lines(const std::string& prefix = "[TrackpadGesture]") {
    return diagnostics.messages(prefix);
  }
  std::vector<std::string> linesContaining(const std::string& part) {
    std::vector<std::string> found;
    for (auto& line : lines()) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  // Reads the level of the first matching line. Without a match it records a failure and returns
  // debug only to have a value, so the caller carries on.
  DiagnosticLevel levelOf(const std::string& part) {
    for (auto& event : diagnostics.events("[TrackpadGesture]")) {
      if (event.message.find(part) != std::string::npos) return event.level;
    }
    ADD_FAILURE() << "no line with " << part;
    return DiagnosticLevel::debug;
  }
  // Matches whole entries, unlike linesContaining(), which finds parts of a line. A notice
  // therefore has to be counted with its full text, as in kNotice.
  std::size_t count(const std::string& entry) { return std::count(journal.begin(), journal.end(), entry); }

  test::CapturedDiagnostics diagnostics;
  test::TestWorld world;
  // Refers into the world above, so it has to be declared after it.
  platform::SimulatedDesktop& desktop = world.desktop();
  bool defaultStarts = true;
  std::vector<bool> startResults;
  std::vector<std::shared_ptr<FakeMonitor>> monitors;
  std::vector<std::string> journal;
  // Declared last so that it is destroyed first, while the journal, the monitors and the world it
  // was given are still there.
  std::unique_ptr<TrackpadActivation> trackpad;
};

const std::string kNotice = std::string("notice ") + TrackpadActivation::kUnavailableNotice;

// Every start fails here, so each retry leads to the next one. The loop checks the scheduled line,
// then the silence until the delay is up, then the attempt itself, which also schedules the delay
// checked on the next pass.
TEST(TrackpadActivationTest, EachFailedStartNoticesAndLogsAndRetriesBackOffToTheCap) {
  TrackpadWorld w;
  w.defaultStarts = false;
  w.trackpad->configureTrackpadGesture();

  EXPECT_EQ(w.journal, (std::vector<std::string>{kNotice, "refresh"}));
  // A monitor that failed to start is not kept as the current one, although the fixture's list
  // still holds it.
  EXPECT_EQ(w.trackpad->monitor(), nullptr);
  EXPECT_TRUE(w.trackpad->recoveryPending());
  EXPECT_EQ(w.lines(), (std::vector<std::string>{
                           "[TrackpadGesture] transport=raw_multitouch state=unavailable presentation=hidden "
                           "recovery=scheduled",
                           "[TrackpadGesture] transport=raw_multitouch state=recovery_scheduled "
                           "reason=registration_failed attempt=1 retryDelayMs=250 recordingControl=hidden"}));
  EXPECT_EQ(w.levelOf("state=unavailable"), DiagnosticLevel::error);

  // Each retry waits exactly its delay, and from the eighth on the cap.
  const std::vector<int64_t> delays{250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const std::string attempt = "attempt=" + std::to_string(i + 1);
    SCOPED_TRACE(attempt);
    EXPECT_EQ(w.linesContaining("state=recovery_scheduled").back(),
              "[TrackpadGesture] transport=raw_multitouch state=recovery_scheduled reason=registration_failed " +
                  attempt + " retryDelayMs=" + std::to_string(delays[i]) + " recordingControl=hidden");
    const auto attemptsBefore = w.linesContaining("state=recovery_attempt").size();
    // One millisecond short of the delay nothing may run. The single millisecond that follows must
    // trigger the attempt, which pins the delay from both sides.
    w.advance(std::chrono::milliseconds(delays[i] - 1));
    EXPECT_EQ(w.linesContaining("state=recovery_attempt").size(), attemptsBefore);
    w.advance(1ms);
    EXPECT_EQ(w.linesContaining("state=recovery_attempt").back(),
              "[TrackpadGesture] transport=raw_multitouch state=recovery_attempt " + attempt);
  }
  // Every failed registration tells the user, then refreshes; each logs its
  // error line.
  std::vector<std::string> expected;
  // The bound is inclusive because the first registration fails too: nine retries and the
  // configuring call make ten failures, each with a notice and a refresh.
  for (std::size_t i = 0; i <= delays.size(); ++i) {
    expected.push_back(kNotice);
    expected.push_back("refresh");
  }
  EXPECT_EQ(w.journal, expected);
  EXPECT_EQ(w.linesContaining("state=unavailable").size(), delays.size() + 1);
  EXPECT_EQ(w.count("refresh"), delays.size() + 1);
  // The count covers scheduled attempts, not finished ones. Nine have run, and the failure of the
  // ninth has already scheduled the tenth.
  EXPECT_EQ(w.trackpad->recoveryAttempt(), 10);
}

TEST(TrackpadActivationTest, QuarantineBacksOffAndPromotionStartsTheCountAgain) {
  TrackpadWorld w;
  w.trackpad->configureTrackpadGesture();
  ASSERT_EQ(w.monitors.size(), 1u);
  EXPECT_EQ(w.trackpad->monitor(), w.monitors[0]);
  EXPECT_TRUE(w.trackpad->healthCheckPending());
  EXPECT_EQ(w.lines().back(),
            "[TrackpadGesture] transport=raw_multitouch state=registered awaitingFirstCallback=true "
            "devices=all_trackpads privateAPI=true configuredGesture=oneFingerDoubleTap recordingControl=hidden");
  // A registration that succeeds refreshes the capability but gives the user no notice.
  EXPECT_EQ(w.journal, std::vector<std::string>{"refresh"});

  w.trackpad->promoteTrackpadTransportToHealthy("TrackpadGesture");
  EXPECT_FALSE(w.trackpad->healthCheckPending());
  EXPECT_EQ(w.lines().back(),
            "[TrackpadGesture] transport=raw_multitouch state=healthy firstSaneCallback=true recordingControl=hidden");

  struct Step {
    bool promoteFirst;
    const char* reason;
    int64_t attempt;
    int64_t delay;
  };
  // Two quarantines in a row back off; a promotion between them starts over.
  for (const Step& step :
       {Step{false, "touch_count_exceeded", 1, 250}, Step{false, "stalled", 2, 500}, Step{true, "stalled", 1, 250}}) {
    SCOPED_TRACE(step.reason);
    // The first step needs no promotion of its own, since the one before the loop has just set the
    // count to zero. Step two follows a new but unpromoted monitor, so it continues at attempt 2
    // with 500 ms: registering alone does not reset the back-off.
    if (step.promoteFirst) w.trackpad->promoteTrackpadTransportToHealthy("TrackpadGesture");
    // Holding the old monitor keeps its address in use, so the later inequality check cannot be
    // fooled by a new monitor allocated at the same place.
    auto quarantined = w.trackpad->monitor();
    const auto generation = w.trackpad->monitorGeneration();
    w.journal.clear();
    w.trackpad->quarantineAndRecoverTrackpadTransport("TrackpadGesture", step.reason);

    EXPECT_EQ(w.trackpad->monitor(), nullptr);
    EXPECT_EQ(static_cast<FakeMonitor&>(*quarantined).stops, 1);
    // Only growth is required; the test leaves the size of the step open.
    EXPECT_GT(w.trackpad->monitorGeneration(), generation);
    EXPECT_FALSE(w.trackpad->healthCheckPending());
    // A quarantine refreshes but does not notify, unlike a failed registration.
    EXPECT_EQ(w.journal, std::vector<std::string>{"refresh"});
    const auto tail = w.lines();
    // Guards the index below: with fewer than two lines, size() - 2 would wrap around, because the
    // size is unsigned.
    ASSERT_GE(tail.size(), 2u);
    EXPECT_EQ(tail[tail.size() - 2],
              std::string("[TrackpadGesture] transport=raw_multitouch state=quarantined reason=") + step.reason +
                  " presentation=hidden recovery=scheduled");
    EXPECT_EQ(tail.back(), "[TrackpadGesture] transport=raw_multitouch state=recovery_scheduled reason=" +
                               std::string(step.reason) + " attempt=" + std::to_string(step.attempt) +
                               " retryDelayMs=" + std::to_string(step.delay) + " recordingControl=hidden");

    w.advance(std::chrono::milliseconds(step.delay - 1));
    EXPECT_EQ(w.trackpad->monitor(), nullptr);
    w.advance(1ms);
    ASSERT_NE(w.trackpad->monitor(), nullptr);
    EXPECT_NE(w.trackpad->monitor(), quarantined);
    EXPECT_EQ(w.count("refresh"), 2u);  // the quarantine and the new registration
  }
  EXPECT_EQ(w.levelOf("state=quarantined"), DiagnosticLevel::error);
  EXPECT_EQ(w.count(kNotice), 0u);
}

// The check falls due 2000 ms after registration. Both rows run the same timeline and differ only
// in what hasHealthyDevice() answers at that moment.
TEST(TrackpadActivationTest, HealthCheckWarnsOnlyWithoutASaneDeviceAndKeepsTheMonitor) {
  struct Row {
    const char* name;
    bool healthyAtCheck;
    bool warns;
  };
  for (const Row& row : {Row{"no sane frame", false, true}, Row{"a healthy device", true, false}}) {
    SCOPED_TRACE(row.name);
    TrackpadWorld w;
    w.trackpad->configureTrackpadGesture();
    auto monitor = w.monitors.at(0);
    // Has to be set before the clock reaches the check, which asks the monitor only then.
    monitor->healthy = row.healthyAtCheck;
    w.journal.clear();

    w.advance(1999ms);
    EXPECT_TRUE(w.linesContaining("registered_unproven").empty());
    w.advance(1ms);
    const auto warnings = w.linesContaining("registered_unproven");
    ASSERT_EQ(warnings.size(), row.warns ? 1u : 0u);
    if (row.warns) {
      EXPECT_EQ(warnings[0],
                "[TrackpadGesture] transport=raw_multitouch state=registered_unproven reason=no_sane_callback_yet "
                "recordingControl=hidden");
      EXPECT_EQ(w.levelOf("registered_unproven"), DiagnosticLevel::warning);
      EXPECT_EQ(w.journal, std::vector<std::string>{"refresh"});
      EXPECT_FALSE(w.trackpad->healthCheckPending());
    } else {
      EXPECT_TRUE(w.journal.empty());
    }
    // Neither stopped nor retried; a later healthy decision still promotes.
    EXPECT_EQ(w.trackpad->monitor(), monitor);
    EXPECT_EQ(monitor->stops, 0);
    EXPECT_FALSE(w.trackpad->recoveryPending());
    // A minute more brings no second warning, so the check runs once per registration and does not
    // repeat.
    w.advance(60s);
    EXPECT_EQ(w.linesContaining("registered_unproven").size(), row.warns ? 1u : 0u);
    w.trackpad->promoteTrackpadTransportToHealthy("TrackpadGesture");
    EXPECT_EQ(w.linesContaining("state=healthy").size(), 1u);
  }
}

TEST(TrackpadActivationTest, PromotionCancelsThePendingHealthWarning) {
  TrackpadWorld w;
  w.trackpad->configureTrackpadGesture();
  // Promotion comes at 1 s, halfway to the check. Advancing to 6 s then passes the 2 s mark, where
  // the warning would have appeared.
  w.advance(1s);
  w.trackpad->promoteTrackpadTransportToHealthy("TrackpadGesture");
  w.advance(5s);
  EXPECT_TRUE(w.linesContaining("registered_unproven").empty());
}

TEST(TrackpadActivationTest, WakeCancelsPendingRecoveryAndRegistersAtOnce) {
  TrackpadWorld w;
  // In order: the configuring call, the retry at 250 ms and the wake's own registration fail, and
  // the retry after the wake succeeds. Later monitors start, by defaultStarts.
  w.startResults = {false, false, false, true};
  w.trackpad->configureTrackpadGesture();
  w.advance(250ms);  // second failure: attempt 2, 500 ms pending
  ASSERT_EQ(w.trackpad->recoveryAttempt(), 2);
  ASSERT_TRUE(w.trackpad->observesWake());
  w.journal.clear();

  w.desktop.postSystemDidWake();
  w.drain();
  // The wake's own registration fails: a new outage, noticed again, attempt 1.
  EXPECT_EQ(w.journal, (std::vector<std::string>{"refresh", kNotice, "refresh"}));
  const auto all = w.lines();
  const auto restart = std::find(all.begin(), all.end(),
                                 "[TrackpadGesture] transport=raw_multitouch state=restarting reason=system_wake");
  ASSERT_NE(restart, all.end());
  EXPECT_EQ(all.back(),
            "[TrackpadGesture] transport=raw_multitouch state=recovery_scheduled reason=registration_failed "
            "attempt=1 retryDelayMs=250 recordingControl=hidden");

  // The recovery pending before the wake (due at 500 ms) never runs; the new one does.
  w.advance(250ms);
  ASSERT_NE(w.trackpad->monitor(), nullptr);
  EXPECT_EQ(w.linesContaining("state=recovery_attempt").size(), 2u);
  // Long enough to pass the moment when the cancelled 500 ms retry would have run. The attempts
  // stay at two, one before the wake and one after it, and the monitors at four.
  w.advance(10s);
  EXPECT_EQ(w.linesContaining("state=recovery_attempt").size(), 2u);
  EXPECT_EQ(w.monitors.size(), 4u);

  // A wake with a healthy monitor stops it and registers a fresh one at once.
  auto before = w.trackpad->monitor();
  w.desktop.postSystemDidWake();
  w.drain();
  EXPECT_EQ(static_cast<FakeMonitor&>(*before).stops, 1);
  ASSERT_NE(w.trackpad->monitor(), nullptr);
  EXPECT_NE(w.trackpad->monitor(), before);
  EXPECT_EQ(w.trackpad->recoveryAttempt(), 0);
}

TEST(TrackpadActivationTest, DecisionsReachTheHandlerOnlyFromTheRegisteredMonitor) {
  TrackpadWorld w;
  w.trackpad->configureTrackpadGesture();
  auto first = w.monitors.at(0);
  first->decideOnOtherThread();
  EXPECT_EQ(w.count("event"), 0u);  // handed to the main thread, not run inline
  w.drain();
  EXPECT_EQ(w.count("event"), 1u);

  struct Row {
    const char* name;
    // Selects the race: true sends the decision while the monitor is still current and retires it
    // before the queue is drained, false sends it after the retirement.
    bool queuedBeforeRetirement;
    std::function<void(TrackpadWorld&)> retire;
  };
  const std::vector<Row> rows{
      {"queued, then quarantined", true,
       [](TrackpadWorld& w) { w.trackpad->quarantineAndRecoverTrackpadTransport("TrackpadGesture", "x"); }},
      {"late after a quarantine", false,
       [](TrackpadWorld& w) { w.trackpad->quarantineAndRecoverTrackpadTransport("TrackpadGesture", "x"); }},
      {"late after the wake replaced it", false,
       [](TrackpadWorld& w) {
         w.desktop.postSystemDidWake();
         w.drain();
       }},
      {"queued, then stopped", true, [](TrackpadWorld& w) { w.trackpad->stop(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken before retire(), because a wake adds a newer monitor to the end of the list.
    auto current = w.monitors.back();
    if (row.queuedBeforeRetirement) current->decideOnOtherThread();
    row.retire(w);
    if (!row.queuedBeforeRetirement) current->decideOnOtherThread();
    // The baselines are read after retire(), which may drain the queue itself, and before the
    // drain that must discard the decision.
    const auto events = w.count("event");
    const auto ignored = w.linesContaining("reason=retired_monitor").size();
    w.drain();
    EXPECT_EQ(w.count("event"), events);
    EXPECT_EQ(w.linesContaining("reason=retired_monitor").size(), ignored + 1);
    EXPECT_EQ(w.linesContaining("reason=retired_monitor").back(),
              "[TrackpadGesture] transport=raw_multitouch event=ignored reason=retired_monitor");
    if (!w.trackpad->monitor()) w.advance(250ms);
  }
}

TEST(TrackpadActivationTest, StopRemovesTheWakeObserverAndEndsRecovery) {
  TrackpadWorld w;
  w.defaultStarts = false;
  w.trackpad->configureTrackpadGesture();
  // Stops while the first retry is still pending, so there is a recovery to end. The later wake
  // and the 60 s would each produce a second monitor if the observer or the retry had survived.
  w.trackpad->stop();
  EXPECT_FALSE(w.trackpad->observesWake());
  EXPECT_FALSE(w.trackpad->recoveryPending());
  EXPECT_EQ(w.trackpad->recoveryAttempt(), 0);
  w.desktop.postSystemDidWake();
  w.advance(60s);
  EXPECT_EQ(w.monitors.size(), 1u);
  EXPECT_TRUE(w.linesContaining("state=restarting").empty());
}

}  // namespace
}  // namespace rz
