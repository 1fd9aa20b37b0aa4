// A dictation from the gesture to the end of its audio tail against the
// loopback speech-stream peer: the controller's engine plays a WAV tone
// written here, the realtime session runs over the WebSocket connection, and
// the owner's gate is held by the test; microphones of unusual formats reach
// the peer at the wire's rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dictation/DictationController.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "support/speech_stream_socket_preparation.h"
#include "transcript/TranscriptReviewing.h"
#include "transport/DictationRecordingReview.h"
#include <nlohmann/json.hpp>
#include "support/engine_capture_starter.h"
#include "platform/audio_devices.h"
#include "platform/audio_engine.h"
#include "platform/coro.h"
#include "platform/desktop.h"
#include "platform/wav_file.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/SpeechStreamWebSocket.h"
#include "speechstream/connection_test_support.h"
#include "support/audio_signal.h"
#include "support/temp_home.h"
#include "support/wav_writer.h"
#include "transport/DictationRelay.h"
#include "support/loopback_controller_fixture.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using test::PeerFrame;
using test::SpeechStreamPeer;
using test::SpeechStreamPeerScript;
using Completion = DictationControllerConfiguration::PreparationCompletion;

// The tone's pitch and peak level are shared by SetUp(), which generates it, and by the checks on
// what the peer received. A sine with a peak of 0.5 has an RMS of 0.5 / √2, about 0.354, which is
// -9.03 dBFS.
constexpr double kToneFrequency = 440;
constexpr double kToneAmplitude = 0.5;

// Copies out the payloads of the binary frames in arrival order. Audio travels in binary frames,
// while control messages such as session.start are text and are dropped here, so joining the
// result gives the audio stream as it was sent.
std::vector<std::string> binaryPayloads(const std::vector<PeerFrame>& frames) {
  std::vector<std::string> payloads;
  for (const auto& frame : frames)
    if (frame.kind == PeerFrame::Kind::binary) payloads.push_back(frame.payload);
  return payloads;
}

// Counts audio payload only, so it stays 0 while just control messages have been exchanged. On the
// wire, 16-bit mono at 24000 Hz makes 48 bytes a millisecond, so 3840 bytes are 80 ms.
std::size_t binaryBytes(const std::vector<PeerFrame>& frames) {
  std::size_t bytes = 0;
  for (const auto& payload : binaryPayloads(frames)) bytes += payload.size();
  return bytes;
}

// The phases of a start, in the order they were logged, without the state
// changes between them.
std::vector<std::string> startupPhases(test::CapturedDiagnostics& diagnostics) {
  std::vector<std::string> phases;
  for (const auto& line : diagnostics.messages("[DictationLatency]")) {
    // Each latency line must contain " phase=": the value is cut from seven characters past the
    // match, the length of that marker, up to the next space. When the phase is the last field,
    // end is npos and substr() stops at the end of the line.
    const auto at = line.find(" phase=");
    const auto end = line.find(' ', at + 7);
    std::string phase = line.substr(at + 7, end - at - 7);
    if (phase != "state_changed") phases.push_back(phase);
  }
  return phases;
}

class RecordingStartPeerTest : public test::LoopbackControllerFixture {
 protected:
  void SetUp() override {
    LoopbackControllerFixture::SetUp();
    // Three seconds of a 440 Hz tone at half scale, as the microphone.
    const auto format = platform::AudioFormat::float32Interleaved(48000, 1);
    // 3 * 48000 is 144,000 frames. Rendering goes in buffers of 1024 frames, so the tone covers
    // 140 whole buffers, which is what the longest 48 kHz mono test below uses.
    const auto tone = testing::toneBuffer(format, 3 * 48000, kToneFrequency, kToneAmplitude, 0);
    const auto path = test::currentTmp() / "tone.wav";
    // The tone goes through a real WAV file: it is written here and read back for the microphone
    // source, so the tests also depend on the writer and the reader agreeing on the format.
    testing::writeWAV(path, tone);
    desktop.audioHardware().setMicrophoneSource({platform::audio::MicrophoneSource::Kind::wav, 0, 0,
                                                 std::make_shared<const platform::PCMBuffer>(
                                                     platform::readWAVFile(path))});
  }

  // Builds a push-to-talk controller whose connections go to the given peer, and routes its
  // callbacks into the fixture's vectors. Each call replaces engine and appends to the same
  // vectors, so a test that builds several controllers must clear the vectors and gate between
  // them.
  std::shared_ptr<DictationController> make(const std::string& url,
                                            std::function<void(DictationController::Configuration&)> adjust = {}) {
    DictationController::Configuration c;
    c.transcriptionProvider = DevelopmentTranscriptionProvider::speechStreamTranscribe;
    c.speechStreamMode = SpeechStreamMode::pushToTalk;
    // The URL is captured by value because the factory runs later: at a prewarm, at a start or at
    // a reconnect. The attempt runs as a coroutine on the main loop, so it advances only while the
    // test runs that loop.
    c.speechStreamPreparationFactory = [url](uint64_t generation, SpeechStreamMode mode, Completion done) {
      platform::spawnOnMain(test::prepareSpeechStreamOverSocket(url, generation, mode, std::move(done)));
    };
    // The adjustment comes after the defaults so that it can override them. One test swaps the
    // mode this way and another the whole preparation factory.
    if (adjust) adjust(c);
    auto controller = makeController(std::move(c));
    engine = std::make_shared<test::ControllerEngine>(controller);
    observerOf(controller).onStateChange = [this](State state) { states.push_back(state); };
    observerOf(controller).onFailure = [this](const std::string& text) { failures.push_back(text); };
    observerOf(controller).onTranscript = [this](const std::string& text) {
      transcripts.push_back(text);
      // Keeps the last state the owner had been told of when the text arrived, not the state the
      // controller holds. That is how a test can tell whether idle was reported before the
      // transcript.
      stateWhenDelivered = states.empty() ? State::recording : states.back();
    };
    observerOf(controller).onPartialTranscript = [this](const std::string& text) { partials.push_back(text); };
    observerOf(controller).onNetworkQualityChange = [this](const DictationNetworkQualityState& quality) {
      qualities.push_back(quality.kind);
      if (quality.kind == DictationNetworkQualityState::Kind::degraded)
        statesAtDegraded.push_back(states.empty() ? State::idle : states.back());
    };
    // The answer is stored rather than given, so a start waits in requestingPermission until the
    // test calls gate(true). A non-null gate therefore means that the start has reached the
    // capture step.
    observerOf(controller).onPrepareAudioCapture = [this](std::function<void(bool)> answer) { gate = std::move(answer); };
    return controller;
  }

  // Starts a dictation, lets it record a little and stops it 300 ms later,
  // while its speech-stream session may still be starting.
  void recordThenStop(DictationController& controller) {
    controller.start(DictationAttempt::startedWithoutGesture());
    // A fatal assertion leaves only this helper, not the test that called it. Callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE so that they don't go on with a dictation that is not
    // recording.
    ASSERT_TRUE(loop().runUntil([&] { return gate != nullptr; }));
    gate(true);
    ASSERT_EQ(controller.state(), State::recording);
    // 20 buffers of 1024 frames at 48000 Hz are about 0.43 s of sound.
    EXPECT_EQ(engine->render(20), 20u);
    // The same call starts and stops: made while recording, start() begins the finish.
    controller.start(DictationAttempt::startedWithoutGesture());
    // 300 ms is the whole audio tail, so capture has nothing more to wait for on return. If the
    // state is still finishing, the controller is waiting for its stream.
    advance(300ms);
  }

  // Moves virtual time in sender-sized steps, letting the peer's threads see
  // what was sent.
  void run(platform::Duration total) {
    // Time moves in whole steps of 80 ms, the length of one wire frame, so a total that is no
    // multiple is rounded up: 400 ms takes 5 steps, while 1 s takes 13 and moves 1040 ms.
    for (platform::Duration done{0}; done < total; done += 80ms) {
      advance(80ms);
      // The condition never holds, so the loop runs for its full 5 ms. Sockets work in real time
      // and would otherwise see virtual time race ahead of them.
      loop().runUntil([] { return false; }, 5ms);
    }
  }

  std::shared_ptr<test::ControllerEngine> engine;
  std::function<void(bool)> gate;
  std::vector<State> states;
  std::vector<std::string> failures;
  std::vector<std::string> transcripts;
  std::vector<std::string> partials;
  std::vector<DictationNetworkQualityState::Kind> qualities;
  // The session's state at each degraded report.
  std::vector<State> statesAtDegraded;

  // The lines of pre-warmed connections taken (or missed) by a start.
  std::vector<std::string> consumptions() {
    std::vector<std::string> lines;
    // These lines carry a preparation number rather than a session, so they can't be picked out by
    // session. The diagnostics also pile up over a test, and a caller that loops must subtract
    // what was there before.
    for (const auto& line : diagnostics.messages("[SpeechStream] preparation="))
      if (line.find("phase=prewarm_consumed") != std::string::npos) lines.push_back(line);
    return lines;
  }
  State stateWhenDelivered = State::recording;

  void recordsTheToneAndStopsAfterTheTail(bool prepared);
};

// Follows one dictation from start to idle. With prepared set, the connection is opened and ready
// before the gesture; without it, the start opens its own. Everything after that is checked
// identically, so both ways must give the same audio, log lines, states and transcript.
void RecordingStartPeerTest::recordsTheToneAndStopsAfterTheTail(bool prepared) {
  {
    SpeechStreamPeerScript script;
    script.reportAudioProgress = true;
    script.events = {R"({"type":"speechStart","turnId":1})", R"({"type":"transcript","turnId":1,"transcript":"a steady"})"};
    // Push to talk: the final transcript answers the end of the stream.
    script.finals = {R"({"type":"transcript","turnId":1,"transcript":"a steady tone","final":true})"};
    SpeechStreamPeer peer(&authority, script);
    auto controller = make(peer.url());
    if (prepared) {
      // The prewarm must reach ready before start() is called. A start that overtook it would not
      // show that a finished connection is taken over.
      controller->providerPreparation().prepareForLikelyStart();
      ASSERT_TRUE(loop().runUntil(
          [&] { return controller->preparationState() == DictationController::PreparationState::ready; }));
    }

    controller->start(DictationAttempt::startedWithoutGesture());
    EXPECT_EQ(controller->state(), State::requestingPermission);
    ASSERT_TRUE(loop().runUntil([&] { return gate != nullptr; }));
    // The session connects while the owner prepares capture; no audio yet.
    ASSERT_TRUE(loop().runUntil([&] { return controller->speechStreamSession() != nullptr; }));
    // The frames are recorded on the peer's side, so the test waits for session.start to arrive
    // rather than looking once.
    ASSERT_TRUE(peer.server().waitFor([](const std::vector<PeerFrame>& frames) {
      return std::any_of(frames.begin(), frames.end(), [](const PeerFrame& frame) {
        return frame.kind == PeerFrame::Kind::text && frame.payload.find("session.start") != std::string::npos;
      });
    }));
    // One connection in both variants: with a prepared one, the start must have used it instead of
    // opening a second.
    EXPECT_EQ(peer.server().connectionCount(), 1u);
    EXPECT_FALSE(engine->inputTapInstalled());
    // 400 ms would be time for five wire frames, so zero bytes afterwards shows that an open
    // session sends no audio before the gate is answered.
    run(400ms);
    EXPECT_EQ(binaryBytes(peer.server().frames()), 0u);
    EXPECT_EQ(controller->state(), State::requestingPermission);

    gate(true);
    EXPECT_EQ(controller->state(), State::recording);
    // The number is read while the session lives. Once a dictation has gone idle,
    // currentSessionID() has moved on, and a later test has to subtract one to get back to it.
    const std::string session = std::to_string(controller->currentSessionID());
    // The sizes follow from 16-bit mono at 24000 Hz, which is 48,000 bytes a second: 80 ms make
    // 3840 bytes, and the 30 s local buffer holds 1,440,000. The input rate stays that of the
    // microphone, 48000.
    EXPECT_EQ(diagnostics.messages("[SpeechStream] session=" + session + " phase=capture_ready"),
              std::vector<std::string>{"[SpeechStream] session=" + session +
                                       " phase=capture_ready inputRate=48000 wireRate=24000 "
                                       "frameDurationMilliseconds=80 frameBytes=3840 "
                                       "localBufferDurationMilliseconds=30000 localBufferBytes=1440000 "
                                       "senderLane=detached"});
    EXPECT_EQ(states, (std::vector<State>{State::requestingPermission, State::recording}));
    // One capture, through the fan-out, begun after the cue.
    EXPECT_EQ(diagnostics.messages("[HybridTranscription] session=" + session + " phase=recording_started"),
              std::vector<std::string>{"[HybridTranscription] session=" + session +
                                       " phase=recording_started inputRate=48000 relativeToListeningCue=after "
                                       "primaryProvider=speechStreamTranscribe primaryBuffered=true"});

    // One and a half seconds of the tone.
    EXPECT_EQ(engine->render(70), 70u);
    // The sender works in virtual time, so the 1.49 s of sound just rendered need at least as much
    // of it to go out; 2 s leaves room.
    run(2s);
    // 70 buffers are 71,680 frames at 48000 Hz, hence 35,840 samples or 71,680 bytes at the wire's
    // rate. Waiting for 60,000 of them, 1.25 s, allows for audio still held back, and also
    // guarantees the samples that the skip below needs.
    ASSERT_TRUE(peer.server().waitFor(
        [](const std::vector<PeerFrame>& frames) { return binaryBytes(frames) >= 60'000; }));
    const auto frames = binaryPayloads(peer.server().frames());
    std::string audio;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Each frame but the last must be exactly 80 ms long; the last one received is allowed to be
      // shorter.
      if (i + 1 < frames.size()) {
        EXPECT_EQ(frames[i].size(), 3840u);
      }
      audio += frames[i];
    }
    const auto samples = testing::samplesOf(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(audio.data()), audio.size()));
    // Past the converter's start-up, the tone's pitch and level are kept.
    const std::span<const int16_t> steady(samples.data() + 2400, samples.size() - 2400);
    // A wrong conversion ratio would show here: samples passed on at 48000 Hz but read as 24000 Hz
    // would measure 220 Hz instead of 440.
    EXPECT_NEAR(testing::zeroCrossingFrequency(steady, 24000), kToneFrequency, 2.0);
    // The expected level is about -9.03 dBFS, and half a decibel either way is accepted.
    EXPECT_NEAR(testing::rmsDBFS(steady), 20 * std::log10(kToneAmplitude / std::sqrt(2.0)), 0.5);

    // The stop keeps capturing for the tail, then finalises once.
    controller->start(DictationAttempt::startedWithoutGesture());
    EXPECT_EQ(controller->state(), State::finishing);
    EXPECT_EQ(diagnostics.messages("[AudioTail] session=" + session + " capture="),
              std::vector<std::string>{"[AudioTail] session=" + session +
                                       " capture=started durationMilliseconds=300"});
    EXPECT_TRUE(engine->inputTapInstalled());
    // The count is taken before more sound is rendered, so that the growth checked below can only
    // come from after the stop.
    const std::size_t before = binaryBytes(peer.server().frames());
    // 10 buffers are about 213 ms of sound, which fits into the 300 ms tail.
    EXPECT_EQ(engine->render(10), 10u);
    // Stopping one millisecond short of the tail's end pins its length: at 299 ms the dictation is
    // still finishing, and the single millisecond added below removes the tap.
    advance(299ms);
    ASSERT_TRUE(peer.server().waitFor(
        [before](const std::vector<PeerFrame>& frames) { return binaryBytes(frames) > before; }));
    EXPECT_EQ(controller->state(), State::finishing);
    EXPECT_TRUE(failures.empty());
    advance(1ms);
    EXPECT_FALSE(engine->inputTapInstalled());
    // The tail's end starts the stream's finish: the stream's end is sent
    // once its audio drained.
    EXPECT_TRUE(loop().runUntil([&] {
      // The session number in the prefix keeps the wait to this dictation's stream. The wait
      // itself adds no virtual time.
      return !diagnostics.messages("[SpeechStream] session=" + session + " phase=end_stream_sent").empty();
    }));
    // The session drains and the peer's final turn is delivered.
    for (int step = 0; step < 100 && controller->state() != State::idle; ++step) run(80ms);
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_TRUE(failures.empty());
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.front(), "a steady");
    EXPECT_EQ(partials.back(), "a steady tone");
    // The owner sees the session end before the text arrives.
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), State::idle);
    // states.back() alone would not prove the order, since both callbacks have run by now. This
    // value was taken inside the transcript callback.
    EXPECT_EQ(stateWhenDelivered, State::idle);
    EXPECT_EQ(transcripts, std::vector<std::string>{"a steady tone"});
    EXPECT_EQ(controller->speechStreamSession(), nullptr);

    // The whole list is compared, so a phase that is missing, repeated or out of order fails. In
    // particular, the review is ready before the listening cue, and capture starts only after the
    // cue has.
    EXPECT_EQ(startupPhases(diagnostics),
              (std::vector<std::string>{"microphone_permission_resolved", "launch_microphone_wait_started",
                                        "launch_microphone_ready", "microphone_input_begin",
                                        "microphone_input_ready", "recording_review_ready", "listening_cue_started",
                                        "audio_capture_started"}));
    EXPECT_EQ(diagnostics.messages("[SpeechStream] session=" + session + " phase=controller_attached"),
              std::vector<std::string>{"[SpeechStream] session=" + session +
                                       " phase=controller_attached mode=PUSH_TO_TALK appleProvisional=false"});
    // Still a single connection after the finish, so the dictation went through without a
    // reconnect.
    EXPECT_EQ(peer.server().connectionCount(), 1u);
  }
}

TEST_F(RecordingStartPeerTest, APreparedConnectionCarriesTheToneUntilTheTailEnds) {
  recordsTheToneAndStopsAfterTheTail(true);
}

TEST_F(RecordingStartPeerTest, AConnectionMadeAtTheStartCarriesTheToneUntilTheTailEnds) {
  recordsTheToneAndStopsAfterTheTail(false);
}

// The service takes the audio and shows no words: speech that goes
// unanswered arms the stall watchdog, and the stall it asks to probe stays
// unanswered, since only the alternate provider's socket can be pinged.
TEST_F(RecordingStartPeerTest, UnansweredSpeechOnTheServicesStreamArmsTheStallWatchdogWithoutAVerdict) {
  SpeechStreamPeerScript script;
  script.reportAudioProgress = true;
  SpeechStreamPeer peer(&authority, script);
  // The tracker is built on the fixture's scheduler, so its 2000 ms pass as the test advances
  // virtual time. The test keeps its own reference in order to question the tracker directly at
  // the end.
  auto tracker = std::make_shared<DictationNetworkQualityTracker>(world.scheduler(), loop(), 2000, 2000, 450);
  auto controller = make(peer.url(), [&](auto& c) { c.networkQualityTracker = tracker; });
  controller->start(DictationAttempt::startedWithoutGesture());
  ASSERT_TRUE(loop().runUntil([&] { return gate != nullptr; }));
  gate(true);
  ASSERT_EQ(controller->state(), State::recording);
  const std::string prefix = "[NetworkQuality] session=" + std::to_string(controller->currentSessionID());
  // The sound must not begin before the tracker has seen the connection open, or the timing below
  // would start from an uncertain point.
  ASSERT_TRUE(settle([&] { return !diagnostics.messages(prefix + " phase=connection_opened").empty(); }));
  // Three seconds of the tone, as the microphone delivers it.
  for (int i = 0; i < 35; ++i) {
    EXPECT_EQ(engine->render(4), 4u);
    advance(85ms);
    loop().runUntil([] { return false; }, 2ms);
  }
  // Exactly one line is expected: continued speech without an answer must not arm the watchdog
  // again, nor ask for a second probe below.
  EXPECT_EQ(diagnostics.messages(prefix + " phase=streaming_watchdog_armed"),
            std::vector<std::string>{prefix + " phase=streaming_watchdog_armed thresholdMilliseconds=2000"});
  EXPECT_EQ(diagnostics.messages(prefix + " phase=streaming_probe_requested"),
            std::vector<std::string>{prefix + " phase=streaming_probe_requested elapsedMilliseconds=2000"});
  EXPECT_TRUE(diagnostics.messages("[NetworkQualityProbe]").empty());
  EXPECT_TRUE(qualities.empty()) << "a stall nobody can probe publishes nothing";
  // The request is still pending, which shows that the stall was noticed and went unprobed, rather
  // than being resolved quietly.
  EXPECT_TRUE(tracker->needsSocketProbe(controller->currentSessionID()));
  controller->discard("test");
  drain();
}

// Covers two failures before capture, a refused upgrade and a close during the start. Both must
// end in one failure report and the idle state, and the owner's answer, given only afterwards,
// must not bring the microphone up.
TEST_F(RecordingStartPeerTest, APeerThatRefusesOrClosesDuringTheStartEndsTheSessionWithoutATap) {
  struct Case {
    const char* name;
    SpeechStreamPeerScript script;
  };
  SpeechStreamPeerScript refusing;
  refusing.upgrade = test::PeerUpgradeAnswer::refuse(503);
  SpeechStreamPeerScript closing;
  closing.afterEvents = [](test::PeerConnection& connection) { connection.close(1011); };
  for (const auto& c : std::vector<Case>{{"refused", refusing}, {"closed after the acknowledgement", closing}}) {
    SCOPED_TRACE(c.name);
    // The vectors and the gate belong to the fixture and outlive each case. Without the reset, the
    // second case would find the first one's failure and its wait would end at once.
    failures.clear();
    states.clear();
    gate = nullptr;
    // Diagnostics are not cleared between the cases, so the check at the end of the loop compares
    // against this count.
    const auto ignoredBefore = diagnostics.messages("[AudioPreparation] phase=cue_result_ignored").size();
    SpeechStreamPeer peer(&authority, c.script);
    auto controller = make(peer.url());
    controller->start(DictationAttempt::startedWithoutGesture());
    // The gate is still unanswered here, so the failure has to come from the connection alone. The
    // states below confirm it: the session goes from requestingPermission straight to idle,
    // without recording in between.
    ASSERT_TRUE(loop().runUntil([&] { return !failures.empty(); }));
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_EQ(states, (std::vector<State>{State::requestingPermission, State::idle}));
    EXPECT_EQ(controller->speechStreamSession(), nullptr);
    // The owner's late answer finds the start gone: no capture.
    ASSERT_NE(gate, nullptr);
    gate(true);
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_FALSE(engine->isRunning());
    const auto lines = diagnostics.messages();
    // Searches the lines of both cases so far, whatever their session, so a capture begun under
    // another session number would be found too.
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("phase=recording_started") != std::string::npos;
    })) << "no capture started";
    EXPECT_FALSE(engine->inputTapInstalled());
    EXPECT_EQ(diagnostics.messages("[AudioPreparation] phase=cue_result_ignored").size(), ignoredBefore + 1);
  }
}

// What the microphone gave reaches the service at the wire's rate,
// whatever the microphone's own rate and channels.
TEST_F(RecordingStartPeerTest, MicrophonesOfUnusualFormatsRecordThroughTheSpeechStreamInput) {
  for (const platform::AudioEngine::Format format :
       {platform::AudioEngine::Format{8000, 1}, platform::AudioEngine::Format{192000, 1},
        platform::AudioEngine::Format{48000, 8}}) {
    SCOPED_TRACE(std::to_string(format.sampleRate) + " Hz, " + std::to_string(format.channelCount) + " channels");
    failures.clear();
    gate = nullptr;
    SpeechStreamPeerScript script;
    script.events = {R"({"type":"speechStart","turnId":1})"};
    script.finals = {R"({"type":"transcript","turnId":1,"transcript":"heard","final":true})"};
    SpeechStreamPeer peer(&authority, script);
    auto controller = make(peer.url());
    // The format has to be in place before start(), as the capture set up by the start takes its
    // input from this engine.
    controller->microphoneRoute().engine()->setInputFormatForTesting(format);
    controller->start(DictationAttempt::startedWithoutGesture());
    ASSERT_TRUE(loop().runUntil([&] { return gate != nullptr; }));
    gate(true);
    ASSERT_EQ(controller->state(), State::recording);
    // 1024-frame buffers: about 0.13 s at 8 kHz, 5 ms at 192 kHz.
    const std::size_t buffers = format.sampleRate < 10000 ? 16 : 200;
    EXPECT_EQ(engine->render(buffers), buffers);
    const double seconds = double(buffers) * 1024 / format.sampleRate;
    // The number of channels has no part in this: eight channels must arrive as the same amount of
    // audio as one. At 8000 Hz, 2.048 s at 48,000 bytes a second make 98,304 bytes.
    const double expected = seconds * SpeechStreamAudioInput::kBytesPerSecond;
    // The stop sends what was captured, then ends the stream.
    controller->start(DictationAttempt::startedWithoutGesture());
    for (int step = 0; step < 100 && controller->state() != State::idle; ++step) run(80ms);
    // The tolerance is a tenth of the total plus one wire frame. For the 8000 Hz case that is
    // 98,304 bytes, give or take about 13,670.
    EXPECT_NEAR(double(binaryBytes(peer.server().frames())), expected, 0.1 * expected + SpeechStreamAudioInput::kFrameBytes);
    EXPECT_TRUE(failures.empty());
    controller->discard("discard_button");
    EXPECT_FALSE(engine->inputTapInstalled());
  }
}

// Builds the final answer for turn 1, the turn that the scripts' speechStart events open. Going
// through the JSON library escapes the text, so a test may pass quotes or non-ASCII characters.
std::string pushToTalkFinal(const std::string& text) {
  return nlohmann::json{{"type", "transcript"}, {"turnId", 1}, {"transcript", text}, {"final", true}}.dump();
}

TEST_F(RecordingStartPeerTest, ADictationStoppedDuringItsStartFinalisesOnceTheSessionIsAttached) {
  SpeechStreamPeerScript slow;
  // Real time, long enough that a loaded machine still stops first.
  slow.acknowledgementDelay = 1500ms;
  slow.reportAudioProgress = true;
  slow.events = {R"({"type":"speechStart","turnId":1})"};
  slow.finals = {pushToTalkFinal("said while starting")};
  SpeechStreamPeer peer(&authority, slow);
  auto controller = make(peer.url());
  ASSERT_NO_FATAL_FAILURE(recordThenStop(*controller));
  // The tail has already run out, so what keeps the dictation finishing is the stream, which the
  // peer has not acknowledged yet.
  EXPECT_EQ(controller->state(), State::finishing);
  EXPECT_TRUE(controller->hasAccountMaintenanceWork());
  EXPECT_EQ(controller->speechStreamSession(), nullptr) << "still starting";
  // Real time only, so the handshake's own limit does not run out meanwhile.
  ASSERT_TRUE(loop().runUntil([&] { return controller->speechStreamSession() != nullptr; }));
  for (int step = 0; step < 100 && controller->state() != State::idle; ++step) run(80ms);
  EXPECT_EQ(controller->state(), State::idle);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(transcripts, std::vector<std::string>{"said while starting"});
  // The finished dictation's number is one below the current one, because the controller has moved
  // on by the time it is idle.
  const std::string session = std::to_string(controller->currentSessionID() - 1);
  // Attached exactly once, although the stop came before the session existed.
  EXPECT_EQ(diagnostics.messages("[SpeechStream] session=" + session + " phase=controller_attached").size(), 1u);
}

TEST_F(RecordingStartPeerTest, ADictationStoppedDuringAStartThatThenFailsEndsOnceWithThatFailure) {
  SpeechStreamPeerScript failing;
  // Never acknowledges; closes once the stop is surely in (real time).
  failing.acknowledgement = std::nullopt;
  failing.afterEvents = [](test::PeerConnection& connection) {
    connection.pause(1500ms);
    connection.close(1011);
  };
  SpeechStreamPeer peer(&authority, failing);
  auto controller = make(peer.url());
  ASSERT_NO_FATAL_FAILURE(recordThenStop(*controller));
  ASSERT_EQ(controller->state(), State::finishing);
  // Read while the dictation is still finishing; the number would have moved on after the failure.
  const std::string session = std::to_string(controller->currentSessionID());
  EXPECT_TRUE(controller->hasAccountMaintenanceWork()) << "waiting for the start-up";
  ASSERT_TRUE(loop().runUntil([&] { return !failures.empty(); }));
  // Whatever the finish still had to wait for is gone with the session.
  run(2s);
  // After the 2 s of virtual time, another 200 ms of real time let late socket work arrive. A
  // second failure or a stray transcript would show up in the checks below.
  loop().runUntil([] { return false; }, 200ms);
  EXPECT_EQ(failures, std::vector<std::string>{
                          "We couldn’t connect. Please check your internet connection and try again."});
  EXPECT_TRUE(transcripts.empty());
  EXPECT_EQ(controller->state(), State::idle);
  // Neither the stream's start-up nor its finish is left over.
  EXPECT_FALSE(controller->hasAccountMaintenanceWork());
  EXPECT_EQ(controller->speechStreamSession(), nullptr);
  EXPECT_TRUE(diagnostics.messages("[SpeechStream] session=" + session + " phase=controller_attached").empty());
}

TEST_F(RecordingStartPeerTest, ADictationEndedDuringTheHandshakeNeverAttachesItsSession) {
  SpeechStreamPeerScript slow;
  slow.acknowledgementDelay = 300ms;
  SpeechStreamPeer peer(&authority, slow);
  auto controller = make(peer.url(), [](auto& c) { c.speechStreamMode = SpeechStreamMode::endpointing; });
  controller->start(DictationAttempt::startedWithoutGesture());
  // Waiting until the peer counts the connection puts the discard inside the handshake, as the
  // acknowledgement is held back for 300 ms.
  ASSERT_TRUE(loop().runUntil([&] { return peer.server().connectionCount() == 1u; }));
  const std::string session = std::to_string(controller->currentSessionID());
  controller->discard("discard_button");
  // Twice the acknowledgement's delay in real time, so the answer has had time to arrive for a
  // session that is already gone. Checking earlier would prove nothing.
  loop().runUntil([] { return false; }, 600ms);
  EXPECT_EQ(controller->speechStreamSession(), nullptr);
  EXPECT_FALSE(controller->hasAccountMaintenanceWork()) << "no start-up left over";
  EXPECT_TRUE(diagnostics.messages("[SpeechStream] session=" + session + " phase=controller_attached").empty());
  EXPECT_TRUE(failures.empty());
}

// A configured reviewer makes the stream a recovering one: the dropped
// connection is replayed on a new one and the text is delivered once.
class QuietReviewer final : public TranscriptReviewing {
 public:
  // The completion is not called, so this reviewer gives no verdict. Only its presence in the
  // configuration matters, and the tests using it still expect the transcript to be delivered.
  void review(const SpeculativeTranscriptRewriteRequest&, const std::vector<ProtectedCorrection>&,
              std::function<bool()>, TranscriptReviewContext, Completion) override {}
};

// The connection is lost (close code 1006) once four audio frames came in.
void closeAbnormallyAfterFourAudioFrames(test::PeerConnection& connection) {
  std::size_t seen = 0;
  // Text frames are read and passed over; only audio counts. At 80 ms a frame, the drop comes
  // after 320 ms of sound, so a test must render more than that. If the client goes first, read()
  // gives nothing and the function returns without closing.
  while (seen < 4) {
    auto frame = connection.read();
    if (!frame) return;
    if (frame->kind == PeerFrame::Kind::binary) ++seen;
  }
  connection.close(1006);
}

TEST_F(RecordingStartPeerTest, ADroppedConnectionIsRecoveredAndTheTextDeliveredOnce) {
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "a connection prepared ahead" : "none prepared");
    states.clear();
    qualities.clear();
    statesAtDegraded.clear();
    transcripts.clear();
    failures.clear();
    gate = nullptr;
    // The first connection shows "hello there" as a partial text and then drops. The replayed one
    // shows the longer text and finishes it, so a delivered "hello there world" must have come
    // from the second connection.
    SpeechStreamPeerScript dropping;
    dropping.events = {R"({"type":"speechStart","turnId":1})",
                       nlohmann::json{{"type", "transcript"}, {"turnId", 1}, {"transcript", "hello there"}}.dump()};
    dropping.afterEvents = closeAbnormallyAfterFourAudioFrames;
    SpeechStreamPeerScript replaying;
    replaying.reportAudioProgress = true;
    replaying.events = {R"({"type":"speechStart","turnId":1})",
                        nlohmann::json{{"type", "transcript"}, {"turnId", 1}, {"transcript", "hello there world"}}.dump()};
    replaying.finals = {pushToTalkFinal("hello there world")};
    SpeechStreamPeer peer(&authority, {dropping, replaying});
    // Declared before the controller, because the factory holds a reference to it and may run
    // again for the reconnect.
    int factoryCalls = 0;
    auto controller = make(peer.url(), [&](auto& c) {
      c.dictationReviewer = std::make_shared<QuietReviewer>();
      // Replaces the factory that make() had set, with the same work plus a count of how often a
      // connection was asked for.
      c.speechStreamPreparationFactory = [&factoryCalls, url = peer.url()](uint64_t generation, SpeechStreamMode mode,
                                                                            Completion done) {
        ++factoryCalls;
        platform::spawnOnMain(test::prepareSpeechStreamOverSocket(url, generation, mode, std::move(done)));
      };
    });
    if (prepared) {
      controller->providerPreparation().prepareForLikelyStart();
      ASSERT_TRUE(loop().runUntil(
          [&] { return controller->preparationState() == DictationController::PreparationState::ready; }));
    }
    const auto consumedBefore = consumptions().size();
    controller->start(DictationAttempt::startedWithoutGesture());
    ASSERT_TRUE(loop().runUntil([&] { return gate != nullptr; }));
    gate(true);
    ASSERT_EQ(controller->state(), State::recording);
    // About 1.49 s of sound, some 18 wire frames, so the peer's limit of four is reached while the
    // dictation is still recording.
    EXPECT_EQ(engine->render(70), 70u);
    // The reconnect crosses real sockets: each step of virtual time gives it
    // up to 50 ms of real time, so a loaded machine still gets there.
    for (int step = 0; step < 100 && qualities.size() < 2; ++step) {
      advance(80ms);
      loop().runUntil([&] { return qualities.size() >= 2; }, 50ms);
    }
    // Only on failure: each collected diagnostic line that matches the bracket is added to the
    // test's output, to show how far the reconnect got.
    if (qualities.size() < 2) {
      for (const auto& line : diagnostics.messages("[")) ADD_FAILURE() << line;
    }
    EXPECT_EQ(qualities, (std::vector<DictationNetworkQualityState::Kind>{DictationNetworkQualityState::Kind::degraded,
                                                                           DictationNetworkQualityState::Kind::recovered}));
    EXPECT_EQ(peer.server().connectionCount(), 2u);
    EXPECT_EQ(controller->state(), State::recording);
    // A reconnect while recording only reports quality: it came while the
    // session recorded, so the finish asks no drain of it.
    EXPECT_EQ(statesAtDegraded, std::vector<State>{State::recording});

    controller->start(DictationAttempt::startedWithoutGesture());
    for (int step = 0; step < 100 && controller->state() != State::idle; ++step) {
      advance(80ms);
      loop().runUntil([&] { return controller->state() == State::idle; }, 50ms);
    }
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(transcripts, std::vector<std::string>{"hello there world"});
    // Two more seconds after idle would bring out a second delivery, for instance one from each
    // connection.
    run(2s);
    EXPECT_EQ(transcripts.size(), 1u);
    // The first attempt took the prepared connection if there was one; the
    // retry always prepared a fresh one.
    EXPECT_EQ(factoryCalls, 2);
    auto consumed = consumptions();
    // Drops the lines left by the previous round, so that the indexes below refer to this
    // dictation.
    consumed.erase(consumed.begin(), consumed.begin() + static_cast<std::ptrdiff_t>(consumedBefore));
    // The first attempt's take (a miss when nothing was prepared), then one
    // start per connection.
    ASSERT_EQ(consumed.size(), 3u);
    // Compares two truths: the first line must report a miss when nothing was prepared, and must
    // not when a connection was waiting.
    EXPECT_EQ(consumed[0].find("prewarm=miss") != std::string::npos, !prepared);
  }
}

// The recovering session reconnects after the drop, the service refuses
// every reconnect and the session gives up: the controller classifies the
// failure, keeps what the session retained and offers it for a retry.
TEST_F(RecordingStartPeerTest, ARecoveringSessionThatGivesUpLeavesItsRecordingForRetry) {
  SpeechStreamPeerScript dropping;
  dropping.events = {R"({"type":"speechStart","turnId":1})"};
  dropping.afterEvents = closeAbnormallyAfterFourAudioFrames;
  SpeechStreamPeerScript refusing;
  refusing.upgrade = test::PeerUpgradeAnswer::refuse(503);
  // The first connection gets the dropping script and the ones after it are refused, so recovery
  // begins but can't succeed.
  SpeechStreamPeer peer(&authority, {dropping, refusing});
  auto controller = make(peer.url(), [](auto& c) { c.dictationReviewer = std::make_shared<QuietReviewer>(); });
  std::vector<std::string> offers;
  observerOf(controller).onRecoveryAvailable = [&](const std::string& text) { offers.push_back(text); };
  controller->start(DictationAttempt::startedWithoutGesture());
  ASSERT_TRUE(loop().runUntil([&] { return gate != nullptr; }));
  gate(true);
  ASSERT_EQ(controller->state(), State::recording);
  EXPECT_EQ(engine->render(70), 70u);
  // The loop ends as soon as the controller leaves recording, or after 150 steps, 12 s of virtual
  // time. The checks below then tell giving up apart from simply running out of steps.
  for (int step = 0; step < 150 && controller->state() == State::recording; ++step) run(80ms);
  // The number still belongs to this dictation, because a recording kept for a retry has not ended
  // its session.
  const std::string session = std::to_string(controller->currentSessionID());
  const auto classified = diagnostics.messages("[SpeechStream] session=" + session + " phase=controller_failure");
  ASSERT_EQ(classified.size(), 1u);
  EXPECT_NE(classified[0].find(" appleProvisionalActive=false localBufferDurationMilliseconds=30000"),
            std::string::npos);
  EXPECT_EQ(controller->state(), State::recoveryAvailable);
  // The owner hears of this through the recovery offer alone; a failure report on top of it would
  // announce the same event twice.
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(offers, std::vector<std::string>{"Your recording is saved. Try again when you’re ready, or choose Discard."});
  EXPECT_FALSE(engine->inputTapInstalled()) << "capture stops while the recording waits for a retry";
  // The kept recording holds the controller in recoveryAvailable, so the test gives it up
  // explicitly.
  controller->discard("test");
}

TEST_F(RecordingStartPeerTest, AConnectionLostAfterTheStopAsksTheFinishToDrainTheReplay) {
  SpeechStreamPeerScript dropping;
  dropping.events = {R"({"type":"speechStart","turnId":1})"};
  dropping.afterEvents = [](test::PeerConnection& connection) {
    // Reads until the client's endStream message and then drops the connection, so the loss falls
    // after the stop and before any final text. The loop also ends when there is nothing left to
    // read.
    while (auto frame = connection.read())
      if (frame->kind == PeerFrame::Kind::text && frame->payload.find("endStream") != std::string::npos) break;
    connection.close(1006);
  };
  SpeechStreamPeerScript replaying;
  replaying.reportAudioProgress = true;
  replaying.events = {R"({"type":"speechStart","turnId":1})"};
  replaying.finals = {pushToTalkFinal("kept through the drop")};
  SpeechStreamPeer peer(&authority, {dropping, replaying});
  auto controller = make(peer.url(), [](auto& c) { c.dictationReviewer = std::make_shared<QuietReviewer>(); });
  // A reconnect that begins while finishing makes the finish wait for the
  // replay's drain: the words spoken before the drop still arrive.
  std::vector<State> seenAtDegraded;
  // Takes the place of the callback set by make(), so it has to fill qualities itself. It asks the
  // controller for its state at that moment instead of using the last one reported.
  observerOf(controller).onNetworkQualityChange = [&](const DictationNetworkQualityState& quality) {
    qualities.push_back(quality.kind);
    if (quality.kind == DictationNetworkQualityState::Kind::degraded) seenAtDegraded.push_back(controller->state());
  };
  controller->start(DictationAttempt::startedWithoutGesture());
  ASSERT_TRUE(loop().runUntil([&] { return gate != nullptr; }));
  gate(true);
  // The connection must exist before the sound and the stop, so that the drop hits a running
  // stream and not its start-up.
  ASSERT_TRUE(loop().runUntil([&] { return peer.server().connectionCount() == 1u; }));
  EXPECT_EQ(engine->render(40), 40u);
  // 40 buffers are about 0.85 s of sound, and this moves 1040 ms, so the audio has time to go out
  // before the stop.
  run(1s);
  controller->start(DictationAttempt::startedWithoutGesture());
  for (int step = 0; step < 150 && controller->state() != State::idle; ++step) run(80ms);
  EXPECT_EQ(controller->state(), State::idle);
  EXPECT_TRUE(failures.empty());
  // One degraded report, made while finishing, shows that the drop came after the stop and that
  // the session didn't go idle before reconnecting.
  EXPECT_EQ(seenAtDegraded, std::vector<State>{State::finishing});
  // Only the second connection's script holds this text, so its arrival means that the finish
  // waited for the replay.
  EXPECT_EQ(transcripts, std::vector<std::string>{"kept through the drop"});
}

}  // namespace
}  // namespace rz
