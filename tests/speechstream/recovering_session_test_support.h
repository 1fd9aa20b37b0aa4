#pragma once
// A recovering session over attempts the test controls: a frame feed as the
// recording's source input, a journal (optionally with a recording durable
// journal), and a factory whose attempts run over in-memory or loopback
// connections.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/coro.h"
#include "platform/main_loop.h"
#include "recovery/RecordingDurableDictationJournal.h"
#include "speechstream/SpeechStreamRecoveringSession.h"
#include "speechstream/session_test_support.h"

namespace rz::test {

inline constexpr uint64_t kRecoveringSessionID = 7;

// Prepares `connection` and starts a realtime attempt over it.
inline platform::Task<std::shared_ptr<SpeechStreamRealtimeSession>> startAttemptOver(
    std::shared_ptr<SpeechStreamWebSocketConnecting> connection, std::shared_ptr<SpeechStreamAudioInput> input,
    SpeechStreamRealtimeSession::Callbacks callbacks) {
  auto preparation = co_await SpeechStreamConnectionPreparation::prepareConnected(
      1, SpeechStreamMode::endpointing, "", std::string(R"({"type":"session.start","capture":"manual"})"),
      std::move(connection), std::chrono::seconds(5), platform::Runtime::clock());
  co_return co_await SpeechStreamRealtimeSession::startPrepared(
      std::move(preparation), SpeechStreamAudioInput::outputFormat(), kRecoveringSessionID,
      SpeechStreamMode::endpointing, std::nullopt, std::move(input), std::move(callbacks),
      platform::MainLoop::shared());
}

// What the recovering session reported to its owner.
struct RecoveryReports : SessionReports {
  std::vector<bool> recovery;
};

struct RecoveringSessionRig {
  platform::Scheduler& scheduler;  // times the session and ages the durable journal's audio
  FrameFeed feed;
  std::shared_ptr<RecoveryReports> reports = std::make_shared<RecoveryReports>();
  std::shared_ptr<RecordingDurableDictationJournal> durable;
  std::shared_ptr<SpeechStreamRecoveryJournal> journal;
  std::shared_ptr<SpeechStreamAudioInput> source;

  explicit RecoveringSessionRig(platform::Scheduler& sessionScheduler,
                                std::shared_ptr<RecordingDurableDictationJournal> durableJournal = nullptr,
                                int64_t byteLimit = SpeechStreamRecoveryJournal::kRecordingByteLimit)
      : scheduler(sessionScheduler),
        durable(std::move(durableJournal)),
        journal(std::make_shared<SpeechStreamRecoveryJournal>(byteLimit, scheduler.clock(), durable)) {
    SpeechStreamAudioInput::Options options;
    options.canonicalStream = feed.stream;
    options.canonicalByteCount = [this] { return static_cast<int64_t>(feed.offered * kWireFrameBytes); };
    source = std::make_shared<SpeechStreamAudioInput>(platform::AudioFormat::float32NonInterleaved(48000, 1),
                                                      [](const SpeechStreamSessionError&) {}, std::move(options));
  }

  SpeechStreamRecoveringSession::Callbacks callbacks() {
    SpeechStreamRecoveringSession::Callbacks c;
    auto r = reports;
    c.onPartial = [r](const std::string& text) { r->partials.push_back(text); };
    c.onCheckpoint = [r](const SpeechStreamTurnCheckpoint& checkpoint) { r->checkpoints.push_back(checkpoint); };
    c.onObservation = [r](const SpeechStreamTranscriptObservation& o) { r->observations.push_back(o); };
    c.onFailure = [r](const SpeechStreamSessionError& error) { r->failures.push_back(error); };
    c.onRecovery = [r](bool recovering) { r->recovery.push_back(recovering); };
    return c;
  }

  std::shared_ptr<SpeechStreamRecoveringSession> make(SpeechStreamRecoveringSession::Factory factory,
                                                      std::string restoredPrefix = "") {
    return SpeechStreamRecoveringSession::make(source, kRecoveringSessionID, journal, 2, std::chrono::seconds(30),
                                               std::move(restoredPrefix), std::move(factory), callbacks(), scheduler,
                                               platform::MainLoop::shared());
  }

  // Offers `frames` frames and waits (bounded poll) until the relay has
  // journaled every frame offered so far.
  bool record(std::size_t frames) {
    feed.offer(frames);
    for (int i = 0; i < 5000; ++i) {
      if (journal->byteCount() == static_cast<int64_t>(feed.offered * kWireFrameBytes)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Every byte offered so far, in order.
  std::string offeredBytes() const {
    std::string bytes;
    for (std::size_t i = 0; i < feed.offered; ++i) bytes.append(kWireFrameBytes, static_cast<char>(i % 251));
    return bytes;
  }
};

}  // namespace rz::test
