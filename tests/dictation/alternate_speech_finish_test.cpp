// The alternate provider's finish on its own, over a scripted controller:
// what each terminal receipt decides from the finish command's progress and
// the session's turns, and how a finish that cannot send its command ends.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "dictation/AlternateSpeechEvents.h"
#include "dictation/AlternateSpeechFinish.h"
#include "dictation/NetworkQualitySignals.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "providers/AlternateSpeechBatchTranscriber.h"
#include "services/BetaServiceError.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Mode = AlternateSpeechStreamingConfiguration::Mode;
using Action = AlternateSpeechFinish::ReceiptAction;
using Source = AlternateSpeechFinish::ReceiptSource;

// Holds each command's completion until the test answers it.
class CommandConnection final : public AlternateSpeechStreamingConnection {
 public:
  void cancel() override {}
  void sendPing(std::chrono::milliseconds, std::function<void(PingResult)>) override {}
  // Text and completion are stored at the same index, so pending[0] answers commands[0]. The
  // command counts as still being sent until a test calls that entry, with nullptr for success or
  // an exception_ptr for failure.
  void sendCommand(std::string text, std::function<void(std::exception_ptr)> completion) override {
    commands.push_back(std::move(text));
    pending.push_back(std::move(completion));
  }
  std::vector<std::string> commands;
  std::vector<std::function<void(std::exception_ptr)>> pending;
};

// Joins an AlternateSpeechEvents and an AlternateSpeechFinish through their host callbacks, as
// each needs the other: events pass terminal receipts to the finish, and the finish reads the
// turns from the events. Their outward effects are written as strings to calls, so a test can
// compare both what happened and in which order.
class AlternateSpeechFinishTest : public ::testing::Test {
 public:
  // Replaces both objects, so a loop that calls this for every case starts without receipts, turns
  // or command progress from the case before. The callbacks capture the fixture and read its
  // fields when they run, which is why tests can change session, finishing or connection after
  // building.
  void build(Mode mode) {
    this->mode = mode;
    AlternateSpeechEvents::Host events;
    events.currentSessionID = [this] { return session; };
    events.transportGeneration = [] { return uint64_t{1}; };
    events.mode = [this] { return this->mode; };
    // Recording is the exact opposite of finishing here, so one flag moves the session between the
    // two states and they cannot both hold.
    events.recording = [this] { return !finishing; };
    events.finishing = [this] { return finishing; };
    events.trace = [](const std::string&, const std::map<std::string, std::string>&) {};
    events.publishPartial = [](const std::string&) {};
    events.recordObservation = [](uint64_t, const AlternateSpeechTranscriptObservation&) {};
    events.automaticTurnCompleted = [](const std::string&, uint64_t, int64_t) {};
    events.completeFinishedSession = [this](uint64_t, const std::string& marker) { calls.push_back("complete " + marker); };
    // The events are told just whether to recover. Complete and deferUntilFinishCommandSent both
    // come back as false, so a test that needs to tell them apart has to call the finish directly.
    events.applyTerminalReceipt = [this](uint64_t id, Source source) {
      return finish->applyTerminalReceipt(id, source) == Action::recover;
    };
    events.recoverAfterIncompleteReceipt = [this](uint64_t id, Source source) {
      finish->recoverAfterIncompleteReceipt(id, source);
    };
    events.handleRecoverableTransportFailure = [this](uint64_t, const std::string& message, const std::string& stage,
                                                      const NetworkFailureSignal*) {
      calls.push_back("recoverable " + stage + " " + message);
    };
    events.fail = [](const std::string&) {};
    events.authorityEstablished = [] { return true; };
    events.markAuthorityEstablished = [] {};
    events.appleProvisionalWords = [] { return int64_t{0}; };
    events.appleProvisionalCharacters = [] { return int64_t{0}; };
    events.hybridStartedAt = [] { return std::optional<double>(); };
    events.stopOnDeviceLane = [] {};
    eventFlow = std::make_unique<AlternateSpeechEvents>(std::move(events), world.clock());

    AlternateSpeechFinish::Host host;
    host.currentSessionID = [this] { return session; };
    host.finishing = [this] { return finishing; };
    host.mode = [this] { return this->mode; };
    // Looks eventFlow up on each call and returns a reference into it, so eventFlow has to be
    // built before the finish asks for it and has to outlive that use.
    host.events = [this]() -> const AlternateSpeechEvents& { return *eventFlow; };
    host.pendingTransportFailureMessage = [this] { return pendingFailure; };
    host.finishStreamer = [this] { calls.push_back("streamer finished"); };
    // Parks the continuation instead of running it, which holds finalize at the point where it
    // waits for the sender until senderEnds is called.
    host.awaitSender = [this](std::function<void()> resume) { senderWaiters.push_back(std::move(resume)); };
    // A false return means there is no connection to wait for, and ready is not called. Otherwise
    // ready runs before this returns, with either the connection or the error, never both.
    host.awaitConnection = [this](AlternateSpeechFinish::ConnectionReady ready) {
      if (!hasConnectionTask) return false;
      ready(connectionError ? nullptr : connection, connectionError);
      return true;
    };
    host.establishAuthority = [this](uint64_t, const std::string& type, const std::string& reason) {
      calls.push_back("authority " + type + " " + reason);
    };
    host.completeWithBestTranscript = [this] { calls.push_back("complete best"); };
    host.completeFinishedSession = [this](uint64_t, const std::string& marker) { calls.push_back("complete " + marker); };
    // The order of the parts is reason, allowance, message. Reason "finish_timeout" with an
    // allowance of 6000 is therefore recorded as "fallback finish_timeout 6000 " followed by the
    // message.
    host.finishWithAppleOrRecover = [this](uint64_t, const std::string& message, const std::string& reason,
                                           int64_t allowance) {
      calls.push_back("fallback " + reason + " " + std::to_string(allowance) + " " + message);
    };
    host.handleRecoverableTransportFailure = [this](uint64_t, const std::string& message, const std::string& stage) {
      calls.push_back("recoverable " + stage + " " + message);
    };
    host.transportGeneration = [] { return uint64_t{1}; };
    host.reportTransportFailure = [this](uint64_t id, const NetworkFailureSignal& signal) {
      calls.push_back("network " + std::to_string(id) + " " + signal.diagnosticDescription());
    };
    // The finish takes its timing from own but its main thread from the world, so a test that
    // advances own also has to drain the world.
    finish = AlternateSpeechFinish::make(std::move(host), own, world.mainThread());
  }
  // Uses the session current at the time of the call and generation 1, the same value both hosts
  // report as the transport generation.
  void feed(const std::string& json) { eventFlow->consume(session, 1, AlternateSpeechSTTEvent::decode(json)); }
  void drain() { world.drain(); }
  // Takes the waiters out before running them, so a continuation that waits again is kept for the
  // next call and does not change the list being walked. The drain then runs the work they queued.
  void senderEnds() {
    auto waiters = std::move(senderWaiters);
    for (auto& waiter : waiters) waiter();
    drain();
  }

  test::CapturedDiagnostics diagnostics;
  // The world's time never moves; the finish is given a time of its own, so
  // its watchdog fires only when that one does.
  test::TestWorld world;
  platform::VirtualScheduler own;
  Mode mode = Mode::automaticTurns;
  uint64_t session = 1;
  bool finishing = true;
  std::optional<std::string> pendingFailure;
  bool hasConnectionTask = true;
  std::exception_ptr connectionError;
  std::shared_ptr<CommandConnection> connection = std::make_shared<CommandConnection>();
  std::vector<std::function<void()>> senderWaiters;
  std::vector<std::string> calls;
  std::unique_ptr<AlternateSpeechEvents> eventFlow;
  // Declared last so that this reference is released first on teardown, while eventFlow, the
  // schedulers and the fields its callbacks read still exist.
  std::shared_ptr<AlternateSpeechFinish> finish;
};

TEST_F(AlternateSpeechFinishTest, ATerminalReceiptCompletesDefersOrRecovers) {
  // The three stages of the finish command: finalize not called, command handed to the connection
  // but unanswered, and command answered with success.
  enum class Command { none, sending, sent };
  struct Case {
    const char* name;
    Command command;
    std::vector<std::string> events;  // after turn.start, the first before the stop
    bool replayed = false;             // a live repair replays the session
    bool finishing = true;
    uint64_t receiptSession = 1;
    // Has no default and follows fields that do, so every row spells out all the values before it.
    Action action;
  };
  const std::string update = R"({"type":"turn.update","transcript":"ok then"})";
  const std::string end = R"({"type":"turn.end","transcript":"ok then"})";
  // The first row runs as turn.start, update, finalize, "close" sent and answered, end, then the
  // receipt, which completes. Most later rows change one thing from that, such as leaving the send
  // unanswered, which turns complete into a deferral.
  const std::vector<Case> cases = {
      {"sent, final turn", Command::sent, {update, end}, false, true, 1, Action::complete},
      {"sending, final turn", Command::sending, {update, end}, false, true, 1, Action::deferUntilFinishCommandSent},
      {"never sent", Command::none, {update, end}, false, true, 1, Action::recover},
      {"turn still open", Command::sent, {update}, false, true, 1, Action::recover},
      {"empty final turn", Command::sent, {update, R"({"type":"turn.end","transcript":""})"}, false, true, 1,
       Action::recover},
      {"no committed turn", Command::sent, {}, false, true, 1, Action::recover},
      {"replay not yet reconciled", Command::sent, {update, end}, true, true, 1, Action::recover},
      {"no longer finishing", Command::sent, {update, end}, false, false, 1, Action::recover},
      {"another session", Command::sent, {update, end}, false, true, 9, Action::recover},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    finishing = true;
    calls.clear();
    connection = std::make_shared<CommandConnection>();
    build(Mode::automaticTurns);
    feed(R"({"type":"turn.start"})");
    // The turn is open at the stop, so the command goes out; the rest of
    // the turn arrives after it.
    if (!c.events.empty()) feed(c.events.front());
    if (c.command != Command::none) {
      finish->finalize(1, 900);
      senderEnds();
      // Automatic turns are finished with a JSON close message, while manual mode sends the plain
      // word "finalize". Stopping here on a mismatch also protects the pending.at(0) below.
      ASSERT_EQ(connection->commands, std::vector<std::string>{R"({"type":"close"})"});
      if (c.command == Command::sent) {
        connection->pending.at(0)(nullptr);
        drain();
      }
    }
    // Starts at 1 because the first event was fed before the stop. With an empty list the loop
    // does not run, and the turn has nothing but its start.
    for (std::size_t i = 1; i < c.events.size(); ++i) feed(c.events[i]);
    // Comes after the turns are fed, so the final turn is already there and the unreconciled
    // replay alone turns the result into recover.
    if (c.replayed) eventFlow->accumulator().beginReplacementGeneration(true);
    // Changed this late so that the finalize above still ran for a finishing session; the receipt
    // is what meets the new state.
    finishing = c.finishing;
    // Drops what finalize recorded, such as "streamer finished", so the check below sees the
    // effects of the receipt alone.
    calls.clear();
    EXPECT_EQ(finish->applyTerminalReceipt(c.receiptSession, Source::done), c.action);
    // A receipt is kept for later just when it is deferred; after complete or recover nothing may
    // stay pending.
    EXPECT_EQ(finish->pendingTerminalReceipt().has_value(), c.action == Action::deferUntilFinishCommandSent);
    // Recover is expected to record nothing, because applyTerminalReceipt returns that decision
    // and leaves acting on it to the caller.
    EXPECT_EQ(calls, c.action == Action::complete ? std::vector<std::string>{"complete done"}
                                                  : std::vector<std::string>{});
  }
}

// The finish can fail at three points: no connection task, a connection that ends in an error, and
// a send that ends in an error. Each has to report the network signal first and then fall back
// once, with the error's text after the shared prefix.
TEST_F(AlternateSpeechFinishTest, AFinishThatCannotSendItsCommandFallsBackWithTheReason) {
  const std::string prefix = "fallback finish_command_failed 6000 Could not finalize AlternateSpeech transcription: ";
  struct Case {
    const char* name;
    bool hasTask;
    std::exception_ptr connectionError;
    std::exception_ptr sendError;
    // What the network warning is told: the error captured at the finish.
    std::string network;
    std::string call;
  };
  // The signal depends on the kind of error: a BetaServiceError gives its category, while a
  // system_error gives its number. Broken pipe is EPIPE, which is 32 on macOS and Linux, hence
  // code=32.
  const std::vector<Case> cases = {
      {"no connection task", false, nullptr, nullptr,
       "signal=service_error stage=finalization serviceCategory=unavailable",
       prefix + "Dictation isn’t available right now. Please try again in a little while."},
      {"connection failed", true, std::make_exception_ptr(BetaServiceError::unconfigured()), nullptr,
       "signal=service_error stage=finalization serviceCategory=unconfigured",
       prefix + "BetaServiceError.unconfigured"},
      {"send failed", true, nullptr,
       std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::broken_pipe))),
       "signal=posix_error stage=finalization code=32", prefix + "Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    hasConnectionTask = c.hasTask;
    connectionError = c.connectionError;
    connection = std::make_shared<CommandConnection>();
    build(Mode::manual);
    // Final text already exists in every case, and the failed command still leads to the fallback
    // and not to a completion.
    feed(R"({"type":"transcript","is_final":true,"text":"fine"})");
    finish->finalize(1, 0);
    senderEnds();
    // The first two cases have already ended inside senderEnds. Here the command is out and
    // unanswered, so the session counts as initiated until the error arrives.
    if (c.sendError) {
      ASSERT_EQ(connection->commands, std::vector<std::string>{"finalize"});
      EXPECT_EQ(finish->finishCommandInitiatedSessionID(), std::optional<uint64_t>(1));
      connection->pending.at(0)(c.sendError);
      drain();
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"streamer finished", "network 1 " + c.network, c.call}));
    // The failure has to clear the initiated mark that was set when sending began, and must not
    // leave the session marked as sent.
    EXPECT_FALSE(finish->finishCommandInitiatedSessionID());
    EXPECT_FALSE(finish->finishCommandSentSessionID());
  }
}

// The connection is available here, so the stored failure alone keeps the command from going out.
// Its message reaches the fallback unchanged, without the "Could not finalize" prefix, and no
// network signal is recorded.
TEST_F(AlternateSpeechFinishTest, APendingTransportFailureSendsNothingAndFallsBack) {
  build(Mode::manual);
  pendingFailure = "AlternateSpeech audio streaming failed: broken pipe";
  finish->finalize(1, 10);
  senderEnds();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "streamer finished",
                       "fallback pending_transport_failure 6000 AlternateSpeech audio streaming failed: broken pipe"}));
  EXPECT_TRUE(connection->commands.empty());
  EXPECT_FALSE(finish->hasWatchdog());
  EXPECT_EQ(diagnostics.messages("[AlternateSpeechFinish]"),
            std::vector<std::string>{"[AlternateSpeechFinish] session=1 action=continue_existing_finalization "
                                     "finalTurn=false turnInProgress=false transcriptEmpty=true "
                                     "replacementContinuityUnresolved=false pendingTransportFailure=true"});
}

// The send itself succeeds, but its answer arrives when session 2 is current. Session 1 must then
// not be marked as sent, and the log lines still carry the id the command was started for.
TEST_F(AlternateSpeechFinishTest, ADictationCompletedDuringTheSendIgnoresTheReceipt) {
  build(Mode::automaticTurns);
  feed(R"({"type":"turn.start"})");
  feed(R"({"type":"turn.update","transcript":"later"})");
  finish->finalize(1, 0);
  senderEnds();
  ASSERT_EQ(connection->pending.size(), 1u);
  session = 2;  // completed and cleaned up meanwhile
  connection->pending[0](nullptr);
  drain();
  EXPECT_EQ(diagnostics.messages("[AlternateSpeech] session=1 finish_command"),
            (std::vector<std::string>{"[AlternateSpeech] session=1 finish_command send_started "
                                      "mode=automatic_turns_640 trigger=explicit_action",
                                      "[AlternateSpeech] session=1 finish_command receipt_ignored "
                                      "reason=session_completed_during_send"}));
  EXPECT_FALSE(finish->finishCommandSentSessionID());
}

TEST_F(AlternateSpeechFinishTest, TheWatchdogFiresOnlyForTheCurrentFinishingDictation) {
  struct Case {
    const char* name;
    // Runs 11 seconds after the finish, one second before the final check, to change the state the
    // watchdog will find.
    std::function<void(AlternateSpeechFinishTest&)> meanwhile;
    std::vector<std::string> calls;
    // Cancelling leaves a log line, while a watchdog that finds another session or one no longer
    // finishing is expected to stay silent.
    std::vector<std::string> watchdogLines;
  };
  const std::vector<Case> cases = {
      {"no answer", [](AlternateSpeechFinishTest&) {},
       {"network 1 signal=response_timeout stage=finalization",
        "fallback finish_timeout 6000 AlternateSpeech did not finish the transcription in time."},
       {}},
      {"completed", [](AlternateSpeechFinishTest& t) { t.finish->cancelWatchdog(); }, {},
       {"[FinishWatchdog] session=1 action=cancelled"}},
      {"another dictation", [](AlternateSpeechFinishTest& t) { t.session = 2; }, {}, {}},
      {"no longer finishing", [](AlternateSpeechFinishTest& t) { t.finishing = false; }, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for this case alone, so a cancellation line from an earlier case is not counted
    // again.
    test::CapturedDiagnostics lines;
    // Earlier cases leave session at 2 or finishing at false, and finalize(1, 0) needs both back
    // in place.
    session = 1;
    finishing = true;
    connection = std::make_shared<CommandConnection>();
    build(Mode::manual);
    finish->finalize(1, 0);
    senderEnds();
    // The command has been handed over but its completion is never called in this test, so the
    // watchdog is already set while the send is outstanding.
    EXPECT_TRUE(finish->hasWatchdog());
    calls.clear();
    // The time limit is reached between 11 and 12 seconds: the state changed after this step must
    // still be able to stop the watchdog, and the next second has to bring the timeout when
    // nothing changed.
    own.advance(11s, [this] { drain(); });
    c.meanwhile(*this);
    own.advance(1s, [this] { drain(); });
    drain();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(lines.messages("[FinishWatchdog]"), c.watchdogLines);
  }
}

}  // namespace
}  // namespace rz
