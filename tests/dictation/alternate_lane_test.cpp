// A recording on the alternate provider over a fake host: what its start
// builds before and after the owner's gate, which rung a transport failure
// takes for the state the session is in, the socket ping of a stalled
// connection, and the transcript's observation record with the session's
// audio.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/AlternateSpeechRepairLadder.h"
#include "dictation/DictationAlternateLane.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/HybridOnDeviceLane.h"
#include "fake_alternate_connection.h"
#include "fake_alternate_lane_host.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "providers/AlternateSpeechEvent.h"
#include "providers/AppleSpeechAnalyzer.h"
#include "recovery/RecoveryRecording.h"

namespace rz {
namespace {

using Phase = DictationAlternateLane::Phase;
using Provider = DevelopmentTranscriptionProvider;
using Calls = std::vector<std::string>;

// Each test builds a lane from the shared fixture, puts the fake host in some state, drives one
// entry point and compares the calls that the host and the tracker recorded. Those expectations
// are mostly exact ordered lists, so an extra, lost or reordered call fails. A transport failure
// comes in directly or by way of a failed ping, and the host's session, phase and provider decide
// what becomes of it. Rows of a table share one host, so what an earlier step recorded is cleared
// before the step under test.
constexpr const char* kProbeFailure = "AlternateSpeech stopped responding to its health check.";

using DictationAlternateLaneTest = test::AlternateLaneFixture;

TEST_F(DictationAlternateLaneTest, TheStartBuildsTheStreamAtOnceAndCapturesOnlyPastTheOwnersGate) {
  struct Row {
    const char* name;
    bool microphoneOpens;
    // nullopt leaves the gate unanswered, either because the test holds it open or because the
    // start never got that far.
    std::optional<bool> gateAnswer;
    Calls calls;
    bool streamer;
  };
  const Row rows[] = {
      {"the owner lets capture begin", true, true,
       {"startup credential_ready", "open microphone", "startup listening_cue_started", "gate 1", "startup listening_cue_finished",
        "capture 1 into the streamer"},
       true},
      {"the owner refuses", true, false,
       {"startup credential_ready", "open microphone", "startup listening_cue_started", "gate 1"}, true},
      {"the gate is still open", true, std::nullopt,
       {"startup credential_ready", "open microphone", "startup listening_cue_started", "gate 1"}, true},
      {"the microphone cannot be opened", false, std::nullopt, {"startup credential_ready", "open microphone"},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The fixture outlives the rows, so calls, gates and authority from the row before would
    // otherwise count towards this one.
    host.calls.clear();
    host.gates.clear();
    host.authority = false;
    // With no format to offer, the fake microphone cannot be opened, and the start ends before the
    // cue and the gate.
    if (!row.microphoneOpens) host.microphone.reset();
    auto lane = makeLane();
    DictationPreparedConnection prepared;
    prepared.id = "p1";
    prepared.connection = connection;
    prepared.source = "prewarmed_connection";
    // Handed over before start, because the search for a connection begins inside it, ahead of the
    // gate's answer.
    lane->session().setPreparedConnection(prepared);
    lane->start(1);
    // The connection is sought while the owner prepares capture.
    EXPECT_TRUE(lane->session().hasTransportTasks());
    if (row.gateAnswer) {
      // An answering row must have reached the gate exactly once; the assertion also keeps
      // gates[0] from being read on an empty list.
      ASSERT_EQ(host.gates.size(), 1u);
      host.gates[0](*row.gateAnswer);
    }
    EXPECT_EQ(host.calls, row.calls);
    // The streamer does not depend on the gate: it exists after a refusal and while the gate is
    // open, and is absent only when the microphone could not be opened.
    EXPECT_EQ(lane->streamer() != nullptr, row.streamer);
    // Without the on-device analyzer the stream has authority from the
    // start, and no fan-out stands between the tap and the streamer.
    EXPECT_EQ(host.authority, row.streamer);
    EXPECT_EQ(host.fanoutHeld, nullptr);
    // Restores what a row without a microphone took away, so the rows can stand in any order.
    host.microphone = platform::AudioFormat{48000, 1, platform::AudioCommonFormat::float32, false};
  }
}

TEST_F(DictationAlternateLaneTest, ATransportFailureTakesTheRungOfTheSessionsState) {
  const std::string message = "the connection dropped";
  struct Row {
    const char* name;
    // False uses a lane that was never started, which therefore has no local recording to repair
    // from.
    bool start;
    Phase phase;
    // Tells the two finishing rows apart: while the tail is still captured the failure is put off,
    // and afterwards the host is told to preserve the recording.
    bool captureContinues;
    uint64_t session;
    Calls calls;
    // "repair" under way, failure "deferred" to the finish, or "".
    std::string ladder;
  };
  const Row rows[] = {
      {"another session", true, Phase::recording, false, 2, {}, ""},
      {"no recording kept beside the stream", false, Phase::recording, false, 1, {"fail " + message}, ""},
      {"still starting", true, Phase::starting, false, 1, {"fail " + message}, ""},
      {"after the session", true, Phase::other, false, 1, {"fail " + message}, ""},
      {"recording", true, Phase::recording, false, 1, {"repair started", "degraded repair"}, "repair"},
      // No repair once the user stopped: the finish settles the failure.
      {"finishing while the tail is captured", true, Phase::finishing, true, 1, {}, "deferred"},
      // The stream already has authority: nothing on the device can finish it.
      {"finishing after capture", true, Phase::finishing, false, 1, {"preserve 1 " + message}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto lane = row.start ? started() : makeLane();
    // Cleared after the lane has started, so that only calls caused by the failure are compared.
    host.calls.clear();
    host.currentPhase = row.phase;
    host.captureContinues = row.captureContinues;
    tracker->calls.clear();
    lane->transportFailed(row.session, message, "streamingReceive");
    EXPECT_EQ(host.calls, row.calls);
    const auto& ladder = lane->repairLadder();
    // A running repair is looked at first; otherwise a failure counts as deferred only if the
    // ladder holds this very message.
    EXPECT_EQ(ladder.inProgress() ? "repair" : ladder.pendingTransportFailureMessage() == message ? "deferred" : "",
              row.ladder);
    // The tracker hears of every failure of the current session.
    EXPECT_EQ(tracker->calls.empty(), row.session != host.session);
    drain();
  }
}

TEST_F(DictationAlternateLaneTest, AFailedPingIsEvidenceAndATransportFailureOnlyWhileRecordingOnTheProvider) {
  struct Row {
    const char* name;
    Provider provider;
    Phase phase;
    uint64_t session;
    Calls calls;
    Calls lines;
  };
  const Row rows[] = {
      {"recording", Provider::alternateSpeech, Phase::recording, 1, {"repair started", "degraded repair"},
       {"[AlternateSpeechTransport] session=1 phase=failed health_probe_failed domain=NSURLErrorDomain code=-1001 "
        "encryptedRecovery=true"}},
      {"finishing", Provider::alternateSpeech, Phase::finishing, 1, {}, {}},
      {"another provider", Provider::speechStreamTranscribe, Phase::recording, 1, {}, {}},
      {"an older session", Provider::alternateSpeech, Phase::recording, 0, {},
       {"[AlternateSpeechTransport] session=0 phase=stale_failure_ignored eventGeneration=1 currentGeneration=1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto lane = started();
    // Drops the lines written by the start, since the log is compared as a whole list below.
    forgetLines();
    tracker->calls.clear();
    // Changed only after the start, so the lane has to go by the provider and phase at the moment
    // of the failure, not those it started with.
    host.activeProvider = row.provider;
    host.currentPhase = row.phase;
    lane->pingProbeFailed(row.session, "NSURLErrorDomain", -1001);
    EXPECT_EQ(host.calls, row.calls);
    EXPECT_EQ(linesStartingWith("[AlternateSpeechTransport]"), row.lines);
    // The probe's result reaches the tracker first in every row, even for the older session and
    // the other provider, where nothing else follows from it for the host.
    ASSERT_FALSE(tracker->calls.empty());
    EXPECT_EQ(tracker->calls[0], "probe failed " + std::to_string(row.session) + " NSURLErrorDomain -1001");
    // When the host is called, the tracker hears twice: first of the probe, then of the transport
    // failure it turned into.
    if (!row.calls.empty()) {
      EXPECT_EQ(tracker->calls, (Calls{tracker->calls[0], "transport 1 signal=url_error stage=health_probe code=-1001"}));
    }
    drain();
  }
}

TEST_F(DictationAlternateLaneTest, AStallIsProbedOnlyOverTheOpenConnectionOfTheRecordingSession) {
  // Without a connection to ping the stall counts as a failed probe.
  host.currentPhase = Phase::recording;
  auto lane = makeLane();
  lane->startPingProbe(1);
  // The failure is recorded within startPingProbe itself, with no loop turn needed, and no probe
  // is left running.
  EXPECT_EQ(tracker->calls.front(), "probe failed 1 Rirerezudu.NetworkQualityProbe 1");
  EXPECT_FALSE(lane->pingProbe().isRunning());

  // A session that is not recording is not probed.
  lane = started();
  forgetLines();
  // The lane did start, so it is the host's current phase that makes the session unfit for a
  // probe, even though the session number matches.
  host.currentPhase = Phase::finishing;
  lane->startPingProbe(1);
  EXPECT_EQ(linesStartingWith("[NetworkQualityProbe]"),
            Calls{"[NetworkQualityProbe] session=1 phase=unavailable reason=stale_or_inactive_session"});
  EXPECT_FALSE(lane->pingProbe().isRunning());

  // Recording over a connection: one probe, whatever the stalls; a cancel
  // says why.
  forgetLines();
  host.currentPhase = Phase::recording;
  lane->session().setConnection(connection);
  lane->startPingProbe(1);
  // The second stall finds the first probe running: it logs already_active and leaves that probe
  // in place.
  lane->startPingProbe(1);
  EXPECT_TRUE(lane->pingProbe().isRunning());
  lane->cancelPingProbe("warning_recovered");
  // Cancelling nothing changes nothing and is silent.
  const uint64_t generation = lane->pingProbe().generation();
  lane->cancelPingProbe("session_replaced");
  EXPECT_EQ(lane->pingProbe().generation(), generation);
  EXPECT_FALSE(lane->pingProbe().isRunning());
  // Exactly two lines: the first start writes none under this prefix by this point, and neither
  // does the second cancel, whose reason must not appear.
  EXPECT_EQ(linesStartingWith("[NetworkQualityProbe]"),
            (Calls{"[NetworkQualityProbe] session=1 phase=already_active",
                   "[NetworkQualityProbe] session=1 phase=cancelled reason=warning_recovered"}));
}

TEST_F(DictationAlternateLaneTest, TheTranscriptsObservationRecordCarriesTheSessionsAudio) {
  struct Row {
    const char* name;
    int64_t sampleRate;
    std::string audio;
  };
  const Row rows[] = {
      {"a second with a quarter voiced", 16000, "audioCapturedMilliseconds=1000 audioVoicedMilliseconds=250"},
      {"no audio format yet", 0, "audioCapturedMilliseconds=0 audioVoicedMilliseconds=0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto lane = started();
    forgetLines();
    host.currentPhase = Phase::recording;
    host.metrics.sampleRate = row.sampleRate;
    // At 16000 samples a second, 16000 samples make 1000 ms and the 4000 voiced ones 250 ms. At
    // rate 0 the same counts must give 0 and 0, with no division by the rate.
    host.metrics.sampleCount = 16000;
    host.metrics.voicedSampleCount = 4000;
    // The generation is taken from the live session, so the event belongs to the current
    // connection and is not treated as a leftover from an earlier one.
    lane->consumeEvent(1, lane->session().transportGeneration(),
                       AlternateSpeechSTTEvent::decode(R"({"type":"transcript","is_final":true,"text":"hello world"})"));
    const auto lines = linesStartingWith("[AlternateSpeechTranscript]");
    ASSERT_EQ(lines.size(), 1u);
    // Only the two ends of the record are pinned; the fields between them may change without
    // failing this test.
    EXPECT_TRUE(lines[0].starts_with(
        "[AlternateSpeechTranscript] session=1 trace=T1 mode=manual_explicit_completion event=transcript "))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" " + row.audio)) << lines[0];
    // Even a transcript marked final reaches the host only as a partial; completing the dictation
    // is a separate step, taken below.
    EXPECT_EQ(host.calls, Calls{"partial hello world"});
    // The best transcript is the stream's, with the streamer's audio.
    host.calls.clear();
    lane->completeWithBestTranscript();
    EXPECT_EQ(host.calls, Calls{"complete 'hello world' live_stream with metrics"});
    drain();
  }
}

TEST(DictationAlternateLaneConfigurationTest, OnlyTheAlternateProvidersRecordUnderTheConfiguredStreaming) {
  AlternateSpeechStreamingConfiguration configured;
  // Differs from manual, the mode the other providers must fall back to, so the mode alone shows
  // whether the configuration was applied.
  configured.mode = AlternateSpeechStreamingConfiguration::Mode::automaticTurns;
  const std::pair<Provider, bool> rows[] = {{Provider::alternateSpeech, true},
                                            {Provider::retiredSpeechV2Realtime, true},
                                            {Provider::speechStreamTranscribe, false},
                                            {Provider::appleSpeechAnalyzer, false}};
  for (const auto& [provider, configuredApplies] : rows) {
    SCOPED_TRACE(developmentTranscriptionProviderName(provider));
    // A static function of provider and configuration, so this test needs neither a lane nor the
    // fixture.
    const auto effective = DictationAlternateLane::effectiveStreamingConfiguration(provider, configured);
    EXPECT_EQ(effective.mode, configuredApplies ? AlternateSpeechStreamingConfiguration::Mode::automaticTurns
                                                : AlternateSpeechStreamingConfiguration::Mode::manual);
  }
}

}  // namespace
}  // namespace rz
