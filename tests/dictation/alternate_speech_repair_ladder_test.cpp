// The alternate provider's repair ladder over a fake host and a real
// transport session: a repair that reconnects with the whole session
// replayed, the attempts and their pause, the limit of two repairs, the
// failure remembered while a repair cannot help, and tasks that stop with
// their owner.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/AlternateSpeechRepairLadder.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "fake_alternate_connection.h"
#include "foundation/captured_diagnostics.h"
#include "platform/audio_buffer.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "recovery/RecoveryRecording.h"
#include "services/BetaServiceError.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Session = AlternateSpeechProviderSession;
using Ladder = AlternateSpeechRepairLadder;

// The transport's own reports are not what these tests look at.
class QuietSessionHost final : public Session::Host {
 public:
  void consumeEvent(uint64_t, uint64_t, const AlternateSpeechSTTEvent&) override {}
  void consumeFailure(uint64_t, uint64_t, const std::string&, const std::string&, const std::string&, bool, bool,
                      const NetworkFailureSignal*) override {}
  void consumeSendReceipt(uint64_t, uint64_t, int64_t, int64_t) override {}
  bool sessionIsLive(uint64_t) const override { return true; }
  // Matches the single session number used in this test file. The repair conditions are steered
  // through the other host, so this one can answer the same way throughout.
  bool isCurrentSession(uint64_t sessionID) const override { return sessionID == 1; }
  bool automaticTurns() const override { return false; }
  void recordStartupPhase(const std::string&, const std::string&) override {}
  void preparedConnectionReleased() override {}
  void connectionFailed(uint64_t, const std::string&, const std::string&, const NetworkFailureSignal&) override {}
  void connectionOpened(uint64_t, int64_t, const std::string&) override {}
};

// A recovery recording that keeps nothing and can break.
class KeptRecording final : public RecoveryRecordingWriting {
 public:
  void append(std::span<const uint8_t>) override {}
  void discard() override {}
  std::shared_ptr<RecoverableAudioRecording> finalizedRecording() override { return nullptr; }
  // Reads the flag at every call, so a test can break the recording while a session runs and mend
  // it again.
  bool recoveryUnavailable() const override { return broken; }
  bool broken = false;
};

// The recording as the ladder sees it, and what the ladder told it.
class RecordingRepairHost final : public Ladder::Host {
 public:
  bool isCurrentSession(uint64_t sessionID) const override { return sessionID == current; }
  // Needs the number and the flag, so changing `current` alone also ends the recording for the old
  // session. The pause test uses both ways.
  bool isRecording(uint64_t sessionID) const override { return sessionID == current && recording; }
  bool runsOnAlternateSpeech() const override { return alternate; }
  // Hands out whatever the fixture holds at that moment, null included. Swapping `streamer`
  // changes what the ladder sees without touching the session.
  std::shared_ptr<AlternateSpeechAudioStreamer> repairAudioStreamer() const override { return streamer; }
  AlternateSpeechStreamingConfiguration repairStreamingConfiguration() const override { return {}; }
  void repairStarted() override { calls.push_back("repair started"); }
  void repairWaitEnded() override { calls.push_back("wait ended"); }
  void replacementStarting(bool replays) override {
    // The flag is turned into words, so a failed comparison shows whether the new connection was
    // to hear the earlier audio again.
    calls.push_back(std::string("replacement ") + (replays ? "replays" : "starts empty"));
  }
  void transportDegraded(bool repair) override { calls.push_back(repair ? "degraded repair" : "degraded deferred"); }

  uint64_t current = 1;
  bool recording = true;
  bool alternate = true;
  std::shared_ptr<AlternateSpeechAudioStreamer> streamer;
  // One list for all the calls, which lets tests check their order, such as "repair started"
  // before "degraded repair".
  std::vector<std::string> calls;
};

class AlternateSpeechRepairLadderTest : public ::testing::Test {
 protected:
  // A recording's session sending `chunks` chunks of 48 kHz audio (100 ms
  // each) over `first`, with a recovery recording beside the stream.
  std::shared_ptr<Session> recording(const std::shared_ptr<test::FakeAlternateConnection>& first, int chunks) {
    // The streamer has to exist before `speak`, which appends to `host.streamer`. It is given
    // `writer` as its recovery recording; a streamer made without one does not count as
    // recoverable.
    const platform::AudioFormat format{48000, 1, platform::AudioCommonFormat::float32, false};
    host.streamer = std::make_shared<AlternateSpeechAudioStreamer>(format, nullptr, writer, nullptr, nullptr);
    // The audio is appended before the session exists, so it waits in the streamer until the lanes
    // start.
    for (int i = 0; i < chunks; ++i) speak(1);
    // Two hosts for one session: `sessionHost` hears the transport's reports, `host` answers and
    // hears the repair ladder.
    auto session = std::make_shared<Session>(
        sessionHost, host, owner, world.scheduler(), world.mainThread(),
        [this](const std::string&) {
          std::shared_ptr<test::FakeAlternateConnection> next;
          if (!replacements.empty()) {
            // Taken out of the list as it is handed over, so successive repairs get different
            // connections and the size left shows whether the factory was asked at all.
            next = replacements.front();
            replacements.erase(replacements.begin());
          }
          return next;
        },
        [this](double, DictationControllerConfiguration::AccessTokenCompletion done) {
          tokens.push_back(std::move(done));
        });
    // The session and its ladder are each told that a recording begins. The ladder's call sets its
    // count of repairs to zero; the connection and lanes follow afterwards.
    session->beginRecording();
    session->repair().beginRecording();
    Session::PreparedConnection prepared;
    prepared.id = "p1";
    prepared.connection = first;
    prepared.source = "prewarmed_connection";
    session->setPreparedConnection(prepared);
    session->connect(1, AlternateSpeechStreamingConfiguration{});
    session->startLanes(1, host.streamer);
    return session;
  }
  // Each round appends 4800 frames at 48 kHz, 100 ms, to the host's current streamer. It can be
  // called while the lanes run, which is how a test adds live audio after a repair.
  void speak(int chunks) {
    const platform::AudioFormat format{48000, 1, platform::AudioCommonFormat::float32, false};
    for (int i = 0; i < chunks; ++i) {
      auto buffer = platform::PCMBuffer::make(format, 4800);
      buffer->frameLength = 4800;
      host.streamer->append(*buffer);
    }
  }
  void refuseToken() {
    // Fails if no request is open. A fatal assertion in a helper leaves the helper but not the
    // calling test, so the test's later checks still run.
    ASSERT_GT(tokens.size(), answered);
    // Requests are answered in the order they came: `answered` is the index of the oldest open one
    // and moves on with each answer.
    tokens[answered++](std::nullopt, std::make_exception_ptr(BetaServiceError::unconfigured()));
    drain();
  }
  void grantToken() {
    ASSERT_GT(tokens.size(), answered);
    // A token and a null error. The drain that follows lets the attempt go on to open its
    // replacement before the test looks.
    tokens[answered++](std::string("token"), nullptr);
    drain();
  }
  void drain() { world.drain(); }
  void advance(platform::Duration by) {
    // Passes a drain along with the time step, so that work which due timers put on the main loop
    // is run and its effects can be checked on return.
    world.scheduler().advance(by, [&] { world.drain(); });
  }
  bool eventually(const std::function<bool()>& done) {
    return world.eventually(done);
  }
  // The lines since the last `forgetLines` that start with `prefix`.
  std::vector<std::string> lines(const std::string& prefix) {
    // The captured messages pile up over a whole test, so the search begins at `forgotten`. With
    // 12 messages forgotten, the first one looked at has index 12.
    const auto all = diagnostics.messages();
    std::vector<std::string> matching;
    for (std::size_t i = forgotten; i < all.size(); ++i)
      if (all[i].rfind(prefix, 0) == 0) matching.push_back(all[i]);
    return matching;
  }
  // Moves the starting index and deletes nothing. Tests with several rows call it per row, as
  // their sessions all log as session 1.
  void forgetLines() { forgotten = diagnostics.messages().size(); }

  test::TestWorld world;
  QuietSessionHost sessionHost;
  RecordingRepairHost host;
  // Shared by the sessions of a test, so a row that breaks it must be followed by one that mends
  // it.
  std::shared_ptr<KeptRecording> writer = std::make_shared<KeptRecording>();
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::vector<std::shared_ptr<test::FakeAlternateConnection>> replacements;
  std::vector<DictationControllerConfiguration::AccessTokenCompletion> tokens;
  // Has to be reset whenever `tokens` is cleared. Left at 1 with one new request in the list, it
  // would make the next answer fail its check of 1 > 1.
  std::size_t answered = 0;
  test::CapturedDiagnostics diagnostics;
  std::size_t forgotten = 0;
};

// Follows one repair from the lost connection to live audio on the new one, and checks that the
// new connection gets the same chunks as the old one before anything newer.
TEST_F(AlternateSpeechRepairLadderTest, ARepairReconnectsWithTheWholeSessionReplayed) {
  auto first = std::make_shared<test::FakeAlternateConnection>();
  auto session = recording(first, 3);
  // The converter holds the newest audio back until more comes.
  ASSERT_TRUE(eventually([&] { return first->sentCount() >= 2; }));

  // The failure is reported directly instead of being provoked in the fake connection. What is
  // checked up to the drain has therefore happened within this call: the new generation, the
  // closed connection, the count and the two calls to the host.
  session->repair().transportFailedWhileCapturing(1, "lost");
  EXPECT_EQ(session->transportGeneration(), 2u) << "the old connection's reports are stale from now on";
  EXPECT_EQ(first->cancels, 1);
  EXPECT_TRUE(session->repair().inProgress());
  EXPECT_TRUE(session->repair().hasTask());
  EXPECT_EQ(session->repair().starts(), 1);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"repair started", "degraded repair"}));
  EXPECT_TRUE(tokens.empty()) << "the first attempt starts on the main runner";
  drain();
  ASSERT_EQ(tokens.size(), 1u);
  // Taken while the token is out and before more is spoken, so it is the number of chunks the
  // replacement has to replay, and the base against which live audio is told apart below.
  const int64_t replayed = host.streamer->journal().retainedChunkCount();
  ASSERT_GE(replayed, 2);

  auto second = std::make_shared<test::FakeAlternateConnection>();
  // Must be queued before the token is granted, because the attempt asks the factory during the
  // drain inside `grantToken`.
  replacements.push_back(second);
  grantToken();
  // The repair is over as soon as the replacement is open; it does not wait for the replay to be
  // sent.
  EXPECT_FALSE(session->repair().inProgress());
  EXPECT_FALSE(session->repair().hasTask());
  EXPECT_EQ(session->connection(), second);
  EXPECT_EQ(host.calls.back(), "replacement replays");
  // The new connection hears the session from its first chunk, then live
  // audio.
  speak(2);
  // Two conditions: the new connection has sent as many chunks as the journal keeps, and more than
  // were there at the time of the repair. The second rules out a match from the replay alone.
  ASSERT_TRUE(eventually([&] {
    return static_cast<int64_t>(second->sentCount()) == host.streamer->journal().retainedChunkCount() &&
           static_cast<int64_t>(second->sentCount()) > replayed;
  }));
  // Compares the contents chunk by chunk, so a replay that began later or cut the audio
  // differently would be caught even if the counts agreed.
  for (std::size_t i = 0; i < first->sent.size(); ++i) EXPECT_EQ(second->sent[i], first->sent[i]) << "chunk " << i;
  EXPECT_FALSE(session->repair().pendingTransportFailureMessage());
  // The byte figure is the chunk count times 3200, which is 100 ms at 16000 samples a second and
  // two bytes a sample. Two replayed chunks would read 6400.
  EXPECT_EQ(lines("[AlternateSpeechLiveRepair] session=1 phase=reconnecting"),
            std::vector<std::string>{"[AlternateSpeechLiveRepair] session=1 phase=reconnecting transportGeneration=2 "
                                     "attempt=1 maximumAttempts=2 replayChunks=" + std::to_string(replayed) +
                                     " replayBytes=" + std::to_string(replayed * 3200) +
                                     " replayScope=whole_session captureContinues=true"});
  session->cancel();
}

// The pause is checked from both sides of its end, and the rows change what happens during it:
// nothing, a stop of the recording, or a new session.
TEST_F(AlternateSpeechRepairLadderTest, TheSecondAttemptWaitsAQuarterSecondAndOnlyForARecordingSession) {
  struct Row {
    const char* name;
    // What happens during the pause after attempt 1 failed.
    std::function<void(RecordingRepairHost&)> meanwhile;
    // How attempt 2's token is answered; none: no attempt 2.
    std::optional<bool> secondGranted;
    // The reason expected in the log when the ladder gives up. Empty means that no failure is
    // remembered and no deferral is logged, which holds for a successful repair as well as for a
    // recording that ended.
    std::optional<std::string> deferral;
  };
  // The last two rows have neither a second attempt nor a deferral: once the recording is over or
  // another session is current, the ladder lets the repair drop without leaving a failure behind.
  const Row rows[] = {
      {"both attempts refused", {}, false, "attempts_exhausted"},
      {"the second attempt connects", {}, true, std::nullopt},
      {"the user stopped meanwhile", [](RecordingRepairHost& h) { h.recording = false; }, std::nullopt, std::nullopt},
      {"the session ended meanwhile", [](RecordingRepairHost& h) { h.current = 2; }, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Assigned in place, so the address that sessions refer to stays the same while flags, calls
    // and streamer start afresh.
    host = RecordingRepairHost{};
    tokens.clear();
    answered = 0;
    forgetLines();
    auto session = recording(std::make_shared<test::FakeAlternateConnection>(), 1);
    session->repair().transportFailedWhileCapturing(1, "lost");
    drain();
    // Attempt 1 fails here, and the pause is counted from this point on the virtual clock.
    refuseToken();
    EXPECT_EQ(lines("[AlternateSpeechLiveRepair] session=1 phase=attempt_failed"),
              std::vector<std::string>{"[AlternateSpeechLiveRepair] session=1 phase=attempt_failed "
                                       "transportGeneration=2 attempt=1 category=unconfigured"});
    if (row.meanwhile) row.meanwhile(host);
    // One millisecond short of the pause: 249 ms must bring no new request, and the next step to
    // 250 ms must bring it. A longer or shorter pause fails one of the two checks.
    advance(249ms);
    EXPECT_EQ(tokens.size(), 1u);
    advance(1ms);
    EXPECT_EQ(tokens.size(), row.secondGranted ? 2u : 1u);
    if (row.secondGranted) {
      replacements.push_back(std::make_shared<test::FakeAlternateConnection>());
      if (*row.secondGranted)
        grantToken();
      else
        refuseToken();
    }
    // What is remembered is the transport's first message, "lost", and not the error of the token
    // request that ended the attempts.
    EXPECT_EQ(session->repair().pendingTransportFailureMessage(),
              row.deferral ? std::optional<std::string>("lost") : std::nullopt);
    const auto deferred = lines("[AlternateSpeechLiveRepair] session=1 phase=terminal_batch_deferred");
    if (row.deferral) {
      EXPECT_EQ(deferred, std::vector<std::string>{"[AlternateSpeechLiveRepair] session=1 "
                                                   "phase=terminal_batch_deferred reason=" + *row.deferral +
                                                   " repairStarts=1 captureContinues=true "
                                                   "encryptedRecoveryContinues=true "
                                                   "audioCursorAuthority=no_provider_audio_cursor"});
      EXPECT_EQ(host.calls.back(), "degraded deferred");
      // After both attempts failed the session holds no connection: the old one was torn down when
      // the repair began and nothing took its place.
      EXPECT_EQ(session->connection(), nullptr);
    } else {
      EXPECT_TRUE(deferred.empty());
    }
    // Compares an optional with a bool, so a row without a second attempt counts as unequal and is
    // skipped along with the refused one.
    if (row.secondGranted == true) {
      EXPECT_FALSE(session->repair().inProgress());
    }
    session->cancel();
  }
}

// The limit counts repairs begun in a recording, including those that succeeded. Both repairs here
// reconnect, and the third failure is deferred all the same.
TEST_F(AlternateSpeechRepairLadderTest, AfterTwoRepairsTheNextFailureDefersWithoutAskingForAToken) {
  auto session = recording(std::make_shared<test::FakeAlternateConnection>(), 1);
  for (int repair = 1; repair <= 2; ++repair) {
    // The message carries the round's number, so the one remembered at the end can be told from
    // those of the repairs that worked.
    session->repair().transportFailedWhileCapturing(1, "lost " + std::to_string(repair));
    // A second report of the same failure while the repair runs is one
    // repair.
    session->repair().transportFailedWhileCapturing(1, "again");
    drain();
    replacements.push_back(std::make_shared<test::FakeAlternateConnection>());
    grantToken();
    // A round has to be complete before the next failure is reported, or that failure would be
    // ignored as a duplicate instead of starting repair 2.
    ASSERT_FALSE(session->repair().inProgress());
  }
  // One ignored report for each of the two rounds.
  EXPECT_EQ(lines("[AlternateSpeechLiveRepair] session=1 phase=duplicate_failure_ignored").size(), 2u);
  EXPECT_EQ(session->repair().starts(), 2);
  // The first connection is generation 1 and each repair adds one: 1, 2, 3. Ignored duplicates add
  // nothing.
  EXPECT_EQ(session->transportGeneration(), 3u);

  session->repair().transportFailedWhileCapturing(1, "lost 3");
  drain();
  // Still the two requests of the repairs that ran. The generation stays at 3 as well, as no
  // replacement is going to report under a new one.
  EXPECT_EQ(tokens.size(), 2u);
  EXPECT_EQ(session->transportGeneration(), 3u);
  EXPECT_EQ(session->repair().pendingTransportFailureMessage(), std::optional<std::string>("lost 3"));
  EXPECT_EQ(lines("[AlternateSpeechLiveRepair] session=1 phase=terminal_batch_deferred"),
            std::vector<std::string>{"[AlternateSpeechLiveRepair] session=1 phase=terminal_batch_deferred "
                                     "reason=session_repair_limit repairStarts=2 captureContinues=true "
                                     "encryptedRecoveryContinues=true audioCursorAuthority=no_provider_audio_cursor"});

  // Only a new recording starts the count again.
  session->repair().endSession();
  EXPECT_EQ(session->repair().starts(), 2);
  EXPECT_FALSE(session->repair().pendingTransportFailureMessage());
  session->repair().beginRecording();
  EXPECT_EQ(session->repair().starts(), 0);
  session->cancel();
}

// Each row takes away one condition for a repair: a recording still running, the right provider,
// or a working recovery recording. The outcome must be the same in all three.
TEST_F(AlternateSpeechRepairLadderTest, WhenNoRepairCanHelpTheFailureIsRememberedOnce) {
  struct Row {
    const char* name;
    // Applied after the session is up, so the condition is lost while connected. This is the row's
    // own function, not the fixture's `recording` helper that builds the session.
    std::function<void(RecordingRepairHost&, KeptRecording&)> recording;
  };
  const Row rows[] = {
      {"the audio tail of a stop", [](RecordingRepairHost& h, KeptRecording&) { h.recording = false; }},
      {"another provider", [](RecordingRepairHost& h, KeptRecording&) { h.alternate = false; }},
      {"a broken recovery recording", [](RecordingRepairHost&, KeptRecording& w) { w.broken = true; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host = RecordingRepairHost{};
    // The writer belongs to the fixture and is shared by the rows, unlike the host, which is
    // replaced whole.
    writer->broken = false;
    tokens.clear();
    answered = 0;
    forgetLines();
    auto first = std::make_shared<test::FakeAlternateConnection>();
    auto session = recording(first, 1);
    row.recording(host, *writer);
    session->repair().transportFailedWhileCapturing(1, "lost");
    // Reported before anything is drained. The first message has to stay, and the second shows up
    // only as the duplicate line in the log.
    session->repair().transportFailedWhileCapturing(1, "later");
    drain();
    EXPECT_EQ(session->repair().pendingTransportFailureMessage(), std::optional<std::string>("lost"));
    EXPECT_EQ(session->repair().starts(), 0);
    // The connection is closed, but the generation stays at 1 because no replacement follows.
    EXPECT_EQ(session->transportGeneration(), 1u);
    EXPECT_EQ(first->cancels, 1);
    EXPECT_TRUE(tokens.empty());
    // The host is not told of a degraded transport either, which sets this case apart from a
    // deferral after failed attempts or at the repair limit.
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(lines("[EncryptedRecovery] session=1"),
              (std::vector<std::string>{"[EncryptedRecovery] session=1 phase=transport_failed captureContinues=true",
                                        "[EncryptedRecovery] session=1 duplicate_transport_failure_ignored=true"}));
    session->cancel();
  }
}

// Walks through the conditions for a usable recording on one session: a working writer, a broken
// one, a streamer without a writer, and no streamer.
TEST_F(AlternateSpeechRepairLadderTest, TheRecoveryRecordingIsUsableOnlyWhileItsWriterWorks) {
  auto session = recording(std::make_shared<test::FakeAlternateConnection>(), 0);
  EXPECT_TRUE(session->repair().recoveryRecordingUsable());
  writer->broken = true;
  EXPECT_FALSE(session->repair().recoveryRecordingUsable()) << "read afresh at every use";
  writer->broken = false;
  const platform::AudioFormat format{48000, 1, platform::AudioCommonFormat::float32, false};
  // Replaces the streamer at the host while the session's lanes keep the one they started with.
  // The answer changes at once, as the ladder asks the host again for each call.
  host.streamer = std::make_shared<AlternateSpeechAudioStreamer>(format, nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(session->repair().recoveryRecordingUsable()) << "a streamer without a recording";
  // A missing streamer must give a plain false, since the question can come up before one has been
  // made.
  host.streamer.reset();
  EXPECT_FALSE(session->repair().recoveryRecordingUsable()) << "before the start made a streamer";
  session->cancel();
}

// A repair has two points at which it waits, for its first turn on the main runner and for its
// token. The owner goes away at each in turn.
TEST_F(AlternateSpeechRepairLadderTest, NothingOfARepairRunsOnceTheOwnerIsGone) {
  struct Row {
    const char* name;
    // When the owner goes: before attempt 1 starts, or while the token is
    // out.
    bool tokenAsked;
  };
  for (const Row row : {Row{"before the first attempt", false}, Row{"while the token is out", true}}) {
    SCOPED_TRACE(row.name);
    // The row before has reset the owner, and `recording` passes it to the new session, so a fresh
    // one has to be in place first.
    owner = std::make_shared<int>(0);
    tokens.clear();
    answered = 0;
    auto session = recording(std::make_shared<test::FakeAlternateConnection>(), 1);
    session->repair().transportFailedWhileCapturing(1, "lost");
    // Draining runs the first attempt, which asks for its token. Without the drain the attempt is
    // still queued when the owner goes.
    if (row.tokenAsked) drain();
    owner.reset();
    drain();
    EXPECT_EQ(tokens.size(), row.tokenAsked ? 1u : 0u);
    if (row.tokenAsked) {
      // Offered on purpose: with a connection ready and the token granted, only the missing owner
      // can keep the repair from opening it.
      replacements.push_back(std::make_shared<test::FakeAlternateConnection>());
      grantToken();
      // The factory removes what it hands out, so a size of 1 proves that it was not asked.
      EXPECT_EQ(replacements.size(), 1u) << "no replacement was opened";
    }
    // The abandoned repair is not marked as finished, because the steps that would do so no longer
    // run. Cancelling the session is left to the caller.
    EXPECT_TRUE(session->repair().inProgress());
    session->cancel();
  }
}

// Needs no session, host or clock: `degradedState` is called on the class and its result depends
// on the two arguments alone.
TEST(AlternateSpeechRepairLadderStateTest, DegradedReportsNameTheRepairOrTheStallAndALocalPath) {
  struct Row {
    const char* name;
    bool repair;
    NetworkPathSnapshot path;
    NetworkQualityReason reason;
    NetworkFailureAttribution attribution;
  };
  // A snapshot with just its status set to unsatisfied, which is enough to make the path count as
  // a local fault.
  NetworkPathSnapshot offline;
  offline.status = NetworkPathSnapshotStatus::unsatisfied;
  // The path decides the attribution in all rows, but the reason only without a repair: offline, a
  // deferral changes from a stalled stream to an unavailable local path, while a repair keeps its
  // own reason.
  const Row rows[] = {
      {"repair", true, NetworkPathSnapshot::unknown(), NetworkQualityReason::liveTranscriptionRepair,
       NetworkFailureAttribution::transportDegraded},
      {"deferred", false, NetworkPathSnapshot::unknown(), NetworkQualityReason::streamingStalled,
       NetworkFailureAttribution::transportDegraded},
      {"repair offline", true, offline, NetworkQualityReason::liveTranscriptionRepair,
       NetworkFailureAttribution::localNetwork},
      {"deferred offline", false, offline, NetworkQualityReason::localPathUnavailable,
       NetworkFailureAttribution::localNetwork},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto state = Ladder::degradedState(row.repair, row.path);
    EXPECT_EQ(state.kind, DictationNetworkQualityState::Kind::degraded);
    EXPECT_EQ(state.assessment.reason, row.reason);
    EXPECT_EQ(state.assessment.attribution, row.attribution);
  }
}

}  // namespace
}  // namespace rz
