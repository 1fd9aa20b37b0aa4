// The onboarding voice test on the real onboarding dictation controller,
// recording into the loopback speech-stream peer: what the microphone hears
// decides whether a stop finishes the recording or discards it, and the
// onboarding surface gets readiness and levels over an in-process link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bridge/ElectronHelperBridgeController.h"
#include "dictation/DictationController.h"
#include "platform/audio_devices.h"
#include "platform/coro.h"
#include "platform/desktop.h"
#include "shell/AppController.h"
#include "platform/main_loop.h"
#include "platform/clock.h"
#include "shell/Onboarding.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/SpeechStreamWebSocket.h"
#include "speechstream/connection_test_support.h"
#include "support/engine_capture_starter.h"
#include "support/recording_dictation_observer.h"
#include "support/speech_stream_socket_preparation.h"
#include "support/silent_reviewer.h"
#include "transport/DictationRelay.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using State = DictationController::State;
using Completion = DictationControllerConfiguration::PreparationCompletion;
using test::SpeechStreamPeer;
using test::SpeechStreamPeerScript;

// Drives the voice test in one process, from a simulated microphone through a real controller to a
// loopback peer, and reads what the flow tells the page from a pipe. The fixture is also the host
// that Onboarding asks about sign-in, microphone access and the link. Controller reports reach
// Onboarding through the observer's callbacks. A test chooses the sound with hear, calls make with
// the peer's address, waits in startRecording, and may then render audio with capture, which needs
// the engine that make creates.
constexpr const char* kAttempt = "7c1e2d3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

// The speech-stream provider runs with a local review, as it does over a
// plain speech-stream socket (a draft the service owns needs the dictation
// service's own connection).
using test::SilentReviewer;

const std::string kSecret = "onboarding-voice-link-secret-0123456789abcdef";

class OnboardingVoicePeerTest : public test::LoopbackTest, public OnboardingHost {
 protected:
  // Two pipes stand in for the parent process: the transport reads input_[0] and writes
  // output_[1], while the test keeps the opposite ends.
  void SetUp() override {
    ASSERT_EQ(pipe2(input_, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output_, O_CLOEXEC), 0);
    // The transport's write end stays open during a test, so a blocking read in messages would
    // hang once the pipe is empty. With O_NONBLOCK it returns -1 and the read loop ends.
    fcntl(output_[0], F_SETFL, O_NONBLOCK);
    bridge_ = ElectronHelperBridgeController::make(
        WebInterfaceStateSource{}, [](WebInterfaceSurface) { return WebInterfaceActionHandlers{}; },
        platform::systemClock(),
        ElectronHelperTransport::make(kSecret, input_[0], output_[1], platform::Runtime::scheduler(),
                                      platform::MainLoop::shared()));
    bridge_->start(false);
  }
  void TearDown() override {
    // The flow goes before the controller it was given and while the bridge it asks for through
    // the host still exists. The loop is then run until idle so that work queued by the detach
    // finishes before the bridge reference is dropped, and the descriptors are closed last.
    onboarding_.reset();
    controller_.reset();
    bridge_->transport().detachInput();
    loop().runUntilIdle();
    bridge_.reset();
    for (int fd : {input_[0], input_[1], output_[0], output_[1]}) close(fd);
  }

  // The onboarding controller as the coordinator builds it, connecting to
  // `url`, with the onboarding flow on its callbacks.
  void make(const std::string& url) {
    AppController::Arguments arguments;
    arguments.scheduler = &platform::Runtime::scheduler();
    arguments.mainThread = &platform::MainLoop::shared();
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.dictationReviewer = std::make_shared<SilentReviewer>();
    arguments.desktop = &desktop_;
    // The address is captured by value because the factory is kept in the settings and can run
    // after make has returned, when the reference parameter may no longer be valid.
    arguments.speechStreamPreparationFactory = [url](uint64_t generation, SpeechStreamMode mode, Completion done) {
      platform::spawnOnMain(test::prepareSpeechStreamOverSocket(url, generation, mode, std::move(done)));
    };
    controller_ = DictationController::make(platform::Runtime::scheduler(), platform::MainLoop::shared(), AppController::dictationSettings(
        AppController::DictationRole::onboardingVoiceTest, arguments,
        DevelopmentStreamingBubbleLabConfiguration::startConfiguration()));
    engine_ = std::make_shared<test::ControllerEngine>(controller_);
    onboarding_ = std::make_unique<Onboarding>(controller_, *this, defaults_, platform::Runtime::scheduler(),
                                               platform::MainLoop::shared());
    controller_->setObserver(&observer_);
    // These callbacks dereference onboarding_, so it has to be built before the controller is
    // started.
    observer_.onStateReport = [this](State s, const DictationAttempt* attempt) {
      onboarding_->stateChanged(s, attempt);
    };
    observer_.onAudioLevel = [this](double level) { onboarding_->audioLevel(level); };
    observer_.onPartialTranscript = [this](const std::string& t) { onboarding_->partialTranscript(t); };
    observer_.onTranscript = [this](const std::string& t) { onboarding_->transcript(t); };
    observer_.onRecoveryAvailable = [this](const std::string& m) { onboarding_->recoveryAvailable(m); };
    observer_.onFailure = [this](const std::string& m) { onboarding_->failure(m); };
  }

  // A signed-in helper with its link open and the product dictation idle.
  ElectronHelperBridgeController* bridge() override { return bridge_.get(); }
  bool signedIn() override { return true; }
  platform::MicrophoneAuthorizationStatus microphoneStatus() override {
    return desktop_.microphoneAuthorization().status();
  }
  State productDictationState() override { return State::idle; }
  void noteActivity() override {}
  void reevaluateUpdateAdmission() override {}
  void clearUserNotice() override {}
  void setCursorPresentation(bool, const std::string&) override {}
  bool cursorRuntimeRunning() override { return true; }
  void startCursorRuntime(const std::string&) override {}
  void captureOnboardingCompleted() override {}

  void hear(platform::audio::MicrophoneSource::Kind kind) {
    platform::audio::MicrophoneSource source;
    source.kind = kind;
    source.toneFrequency = 440;
    source.toneAmplitude = 0.5;
    desktop_.audioHardware().setMicrophoneSource(source);
  }

  // Starts the attempt and waits until the controller records.
  void startRecording() {
    onboarding_->startSpeechTest(kAttempt);
    // The start includes connecting to the peer over a socket, so the loop is kept turning until
    // the state changes instead of being drained once.
    ASSERT_TRUE(loop().runUntil([&] { return controller_->state() == State::recording; }));
  }

  // Renders captured audio in sender-sized steps of virtual time.
  void capture(int buffers) {
    // The count is taken in tens. A call with 40 makes four passes, renders 40 buffers and
    // advances 320 ms of virtual time; 45 would make five passes and render 50.
    for (int i = 0; i < buffers; i += 10) {
      engine_->render(10);
      advance(80ms);
      // The predicate is false each time, so this simply turns the loop for its 5 ms limit and
      // lets queued and socket work run between steps.
      loop().runUntil([] { return false; }, 5ms);
    }
  }

  // The onboarding surface's messages so far, by type.
  std::vector<json> messages(const std::string& type) {
    // Messages still queued in the transport have to be in the pipe before it is read, or the
    // newest ones would be missed.
    bridge_->transport().drainForTesting();
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(output_[0], buffer, sizeof buffer)) > 0) pending_.append(buffer, static_cast<std::size_t>(n));
    // A read can stop in the middle of a line. Text up to a newline is parsed and removed, and the
    // remainder stays in pending_ until a later call completes it.
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      auto object = json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      // Lines that aren't valid JSON are dropped without an exception. Native messages of every
      // type are kept in received_, so asking for one type doesn't lose another, and a repeated
      // call returns the whole history again.
      if (!object.is_discarded() && object.value("type", "") == "nativeMessage") received_.push_back(object);
    }
    std::vector<json> matching;
    for (const auto& object : received_) {
      if (object["message"].value("type", "") == type) matching.push_back(object["message"]);
    }
    return matching;
  }

  std::vector<std::string> ends() {
    return diagnostics.messages("[DiagnosticWorkflow] id=" + std::string(kAttempt) + " action=ended");
  }

  platform::SimulatedDesktop desktop_;
  platform::UserDefaults& defaults_ = platform::UserDefaults::suite("rz.tests.OnboardingVoicePeer");
  test::RecordingDictationObserver observer_;
  std::shared_ptr<DictationController> controller_;
  std::shared_ptr<test::ControllerEngine> engine_;
  std::unique_ptr<Onboarding> onboarding_;
  std::shared_ptr<ElectronHelperBridgeController> bridge_;
  int input_[2] = {-1, -1};
  int output_[2] = {-1, -1};
  std::string pending_;
  std::vector<json> received_;
};

TEST_F(OnboardingVoicePeerTest, ATonesLevelsReachThePageAndAStopFinishesTheRecording) {
  hear(platform::audio::MicrophoneSource::Kind::tone);
  SpeechStreamPeerScript script;
  script.reportAudioProgress = true;
  SpeechStreamPeer peer(&authority, script);
  make(peer.url());
  startRecording();
  const auto ready = messages("onboardingSpeechReady");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["requestID"], kAttempt);

  capture(40);
  const auto levels = messages("microphoneLevel");
  ASSERT_FALSE(levels.empty());
  double loudest = 0;
  for (const auto& level : levels) loudest = std::max(loudest, level["level"].get<double>());
  EXPECT_GE(loudest, Onboarding::kSignalThreshold);
  EXPECT_TRUE(onboarding_->speechHadSignal());
  // The comparison is with a list of one entry, so further levels above the threshold must not log
  // the signal again.
  EXPECT_EQ(diagnostics.messages("[OnboardingVoice] phase=audio_signal_detected"),
            std::vector<std::string>{"[OnboardingVoice] phase=audio_signal_detected result=above_threshold"});

  // The stop finishes the recording normally; the attempt waits for its
  // transcript.
  onboarding_->stopSpeechTest();
  // The loop isn't run between the stop and these checks, so no transcript has been handled yet:
  // the id is still set and no ended line has been written.
  EXPECT_EQ(controller_->state(), State::finishing);
  EXPECT_EQ(onboarding_->speechAttemptID(), kAttempt);
  EXPECT_TRUE(diagnostics.messages("[OnboardingVoice] phase=no_signal").empty());
  EXPECT_TRUE(ends().empty());
}

TEST_F(OnboardingVoicePeerTest, SilenceIsDiscardedAsNoSignal) {
  hear(platform::audio::MicrophoneSource::Kind::silence);
  SpeechStreamPeer peer(&authority, SpeechStreamPeerScript{});
  make(peer.url());
  startRecording();
  capture(40);
  // Silence still produces level messages. What turns the stop into a discard is that none of them
  // counted as a signal, not that levels were missing.
  EXPECT_FALSE(messages("microphoneLevel").empty());
  EXPECT_FALSE(onboarding_->speechHadSignal());

  onboarding_->stopSpeechTest();
  // A discard is complete when the stop returns: the controller is idle and the id is gone without
  // another turn of the loop.
  EXPECT_EQ(controller_->state(), State::idle);
  EXPECT_FALSE(onboarding_->speechAttemptID());
  EXPECT_EQ(diagnostics.messages("[OnboardingVoice] phase=no_signal"),
            std::vector<std::string>{"[OnboardingVoice] phase=no_signal action=discard"});
  EXPECT_EQ(ends(), std::vector<std::string>{"[DiagnosticWorkflow] id=" + std::string(kAttempt) +
                                             " action=ended outcome=no_signal"});
  // The page gets no failure message for a silent recording; the outcome shows in the log lines
  // above.
  EXPECT_TRUE(messages("onboardingSpeechFailure").empty());
}

}  // namespace
}  // namespace rz
