#pragma once
// A product dictation the user speaks into and whose service answers with
// words, for the coordinator's tests that need a dictation to end with a
// text the way a user ends it (the gesture, a button, a hotkey) rather than
// with a text handed to the coordinator. The microphone hears a tone; every
// recording, on the alternate provider in manual mode, streams to a
// loopback peer (TLS, signed by an authority the process trusts while this
// lives) that sends `words` as a final turn once it has heard the first
// chunk, and confirms the finish (or, made so, never answers it).
//
// Main thread; the peer runs on threads of its own, in real time, while the
// controller's timers run on the scheduler it is made with.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dictation/DictationController.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "shell/AppController.h"
#include "coordination/TranscriptPresentation.h"
#include "support/alternate_speech_connection.h"
#include "support/alternate_speech_peer.h"
#include "support/engine_capture_starter.h"
#include "support/temp_home.h"
#include "support/test_tls.h"

namespace rz::test {

class SpeakingDictation {
 public:
  SpeakingDictation(platform::SimulatedDesktop& desktop, const std::string& words, bool confirmsFinish = true)
      : desktop_(desktop), words_(words), peer_(&authority_, script(words, confirmsFinish)) {
    platform::audio::MicrophoneSource tone;
    tone.kind = platform::audio::MicrophoneSource::Kind::tone;
    tone.toneFrequency = 440;
    tone.toneAmplitude = 0.5;
    desktop_.audioHardware().setMicrophoneSource(tone);
  }
  ~SpeakingDictation() {
    for (const auto& connection : connections_) connection->cancel();
  }
  SpeakingDictation(const SpeakingDictation&) = delete;
  SpeakingDictation& operator=(const SpeakingDictation&) = delete;

  // The product dictation, for the coordinator's arguments; its timers on
  // `scheduler`.
  std::shared_ptr<DictationController> make(platform::Scheduler& scheduler) {
    scheduler_ = &scheduler;
    DictationController::Configuration configuration;
    configuration.transcriptionProvider = DevelopmentTranscriptionProvider::alternateSpeech;
    configuration.streamingConfiguration.mode = AlternateSpeechStreamingConfiguration::Mode::manual;
    configuration.trailingCaptureMilliseconds = 0;
    configuration.microphoneAuthorization = &desktop_.microphoneAuthorization();
    configuration.audioHardware = &desktop_.audioHardware();
    configuration.alternateSpeechAccessToken = [](double,
                                                  DictationControllerConfiguration::AccessTokenCompletion done) {
      done(std::string("token"), nullptr);
    };
    configuration.alternateSpeechConnectionFactory = [this](const std::string& endpoint) {
      connections_.push_back(LoopbackAlternateSpeechConnection::open(peer_.url(endpoint), *scheduler_));
      return std::shared_ptr<AlternateSpeechStreamingConnection>(connections_.back());
    };
    auto controller = DictationController::make(scheduler, platform::MainLoop::shared(), std::move(configuration));
    engine_ = std::make_unique<ControllerEngine>(controller);
    return controller;
  }

  // The user speaks into `app`'s recording until the coordinator shows the
  // service's words (real time, bounded); `advance` lets the controller's
  // time pass meanwhile. False when they never showed.
  bool speakInto(AppController& app, const std::function<void()>& advance = {}) {
    auto& loop = platform::MainLoop::shared();
    const auto shown = [&] { return app.transcript().currentProviderTranscript() == words_; };
    for (int step = 0; step < 500 && !shown(); ++step) {
      engine_->render(2);
      if (loop.runUntil(shown, std::chrono::milliseconds(10))) break;
      if (advance) advance();
    }
    loop.runUntilIdle();
    return shown();
  }

  AlternateSpeechPeer& peer() { return peer_; }

 private:
  static AlternateSpeechPeerScript script(const std::string& words, bool confirmsFinish) {
    AlternateSpeechPeerScript script;
    script.afterAudio = {{3200, {R"({"type":"transcript","is_final":true,"text":")" + words + R"("})"}}};
    if (confirmsFinish) script.afterCommand = {AlternateSpeechPeer::event("flush_done")};
    return script;
  }

  platform::SimulatedDesktop& desktop_;
  const std::string words_;
  TestCertificateAuthority authority_{currentTmp() / "speaking-tls"};
  ScopedCertificateFile trust_{authority_.caCertificateFile()};
  AlternateSpeechPeer peer_;
  platform::Scheduler* scheduler_ = nullptr;
  // Held here so that none is let go on its own socket thread.
  std::vector<std::shared_ptr<LoopbackAlternateSpeechConnection>> connections_;
  std::unique_ptr<ControllerEngine> engine_;
};

}  // namespace rz::test
