#pragma once
// Pieces for tests of the paced sender and the realtime session: wire
// frames, a scripted in-memory message connection, and a harness that starts
// a session over any connection with a frame stream the test feeds.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/async_stream.h"
#include "platform/async_stream_task.h"
#include "platform/coro.h"
#include "platform/native_error.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/SpeechStreamRealtimeSession.h"
#include "speechstream/connection_test_support.h"

namespace rz::test {

inline constexpr std::size_t kWireFrameBytes = 3840;
inline constexpr const char* kEndStream = R"({"type":"endStream"})";

// A wire frame whose bytes all equal `fill`.
inline std::vector<uint8_t> wireFrame(uint8_t fill = 0, std::size_t size = kWireFrameBytes) {
  return std::vector<uint8_t>(size, fill);
}

// A stream of wire frames as the audio input offers them, with its producer.
struct FrameFeed {
  SpeechStreamAudioStream stream;
  SpeechStreamAudioStream::Continuation producer;

  FrameFeed() {
    auto [s, c] = SpeechStreamAudioStream::make(
        platform::StreamBuffering::bufferingOldest(SpeechStreamAudioInput::kMaximumBufferedFrames));
    stream = std::move(s);
    producer = std::move(c);
  }
  // Offers `count` full frames; frame i is filled with i % 251.
  void offer(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(producer.yield(wireFrame(static_cast<uint8_t>(offered++ % 251))),
                platform::StreamYieldResult::enqueued);
    }
  }
  void end() { producer.finish(); }
  std::size_t offered = 0;
};

// A message connection in memory. Received messages are what the test
// delivers; sends are recorded. May be used from any thread.
class FakeConnection final : public SpeechStreamWebSocketConnecting {
 public:
  using Incoming =
      platform::AsyncStream<std::variant<std::string, SpeechStreamSessionError, platform::CancellationError>>;

  FakeConnection() {
    auto [stream, feed] = Incoming::make();
    incoming_ = std::move(stream);
    feed_ = std::move(feed);
  }

  // The next receive returns `text`.
  void deliver(std::string text) { (void)feed_.yield(std::move(text)); }
  // The next receive throws `error` (the connection ended).
  void end(SpeechStreamSessionError error) { (void)feed_.yield(std::move(error)); }
  // The next receive throws platform::CancellationError, as when someone
  // other than the session tore the connection down; sends still go.
  void tearDownReceive() { (void)feed_.yield(platform::CancellationError()); }

  // Holds the send of the end-of-stream message until `releaseEndStream`.
  std::atomic<bool> holdEndStream{false};
  // The binary send with this index (0-based) fails with EPIPE.
  std::atomic<int> failBinaryAt{-1};

  void releaseEndStream() {
    std::function<void()> resume;
    {
      std::lock_guard guard(lock_);
      resume = std::exchange(heldEndStream_, nullptr);
    }
    if (resume) resume();
  }
  bool endStreamHeld() const {
    std::lock_guard guard(lock_);
    return heldEndStream_ != nullptr;
  }

  std::vector<std::string> texts() const {
    std::lock_guard guard(lock_);
    return texts_;
  }
  std::size_t binaryCount() const {
    std::lock_guard guard(lock_);
    return binaries_.size();
  }
  // The first byte of each binary sent, in the order they were sent (a
  // FrameFeed frame's fill tells which frame it was).
  std::vector<uint8_t> binaryFills() const {
    std::lock_guard guard(lock_);
    std::vector<uint8_t> fills;
    for (const auto& binary : binaries_) fills.push_back(binary.empty() ? 0 : binary.front());
    return fills;
  }
  // Binaries whose send began on the main loop's thread.
  std::size_t binariesSentOnTheMainThread() const { return binariesOnTheMainThread_.load(); }
  std::vector<platform::Duration> binaryTimes() const {
    std::lock_guard guard(lock_);
    return binaryTimes_;
  }
  int cancels() const { return cancels_.load(); }
  int receives() const { return receives_.load(); }
  // Receives that ended with platform::CancellationError from `tearDownReceive`.
  int tornDownReceives() const { return tornDownReceives_.load(); }

  std::optional<SpeechStreamSessionError> preparationError() const override { return std::nullopt; }
  bool audioReceiptsSupported() const override { return false; }
  platform::Task<void> connect(uint64_t, platform::CancellationToken) override { co_return; }

  platform::Task<void> sendText(std::string text) override {
    bool hold = false;
    {
      std::lock_guard guard(lock_);
      if (cancels_ > 0) throw platform::NativeErrorException(platform::NativeError::posix(ENOTCONN));
      texts_.push_back(text);
      hold = holdEndStream && text == kEndStream;
    }
    if (hold) {
      std::function<void(std::function<void()>)> begin = [this](std::function<void()> resume) {
        std::lock_guard guard(lock_);
        heldEndStream_ = std::move(resume);
      };
      co_await platform::awaitCallback(begin);
    }
  }

  platform::Task<void> sendBinary(std::vector<uint8_t> bytes) override {
    std::lock_guard guard(lock_);
    if (cancels_ > 0) throw platform::NativeErrorException(platform::NativeError::posix(ENOTCONN));
    if (static_cast<int>(binaries_.size()) == failBinaryAt.load()) {
      throw platform::NativeErrorException(platform::NativeError::posix(EPIPE));
    }
    binaries_.push_back(std::move(bytes));
    binaryTimes_.push_back(platform::Runtime::clock().uptime());
    if (platform::MainLoop::shared().runsTasksOnCurrentThread()) ++binariesOnTheMainThread_;
    co_return;
  }

  platform::Task<std::string> receiveText(platform::CancellationToken cancel) override {
    ++receives_;
    auto item = co_await platform::nextElement(incoming_, cancel);
    if (!item) throw SpeechStreamSessionError::connectionClosed(1001);
    if (auto* text = std::get_if<std::string>(&*item)) co_return std::move(*text);
    if (auto* error = std::get_if<SpeechStreamSessionError>(&*item)) throw *error;
    ++tornDownReceives_;
    throw platform::CancellationError();
  }

  void cancel() override {
    ++cancels_;
    feed_.finish();
  }

 private:
  mutable std::mutex lock_;
  Incoming incoming_;
  Incoming::Continuation feed_;
  std::vector<std::string> texts_;
  std::vector<std::vector<uint8_t>> binaries_;
  std::vector<platform::Duration> binaryTimes_;
  std::atomic<std::size_t> binariesOnTheMainThread_{0};
  std::function<void()> heldEndStream_;
  std::atomic<int> cancels_{0};
  std::atomic<int> receives_{0};
  std::atomic<int> tornDownReceives_{0};
};

// What a session reported to its owner.
struct SessionReports {
  std::vector<std::string> partials;
  std::vector<SpeechStreamTurnCheckpoint> checkpoints;
  std::vector<SpeechStreamTranscriptObservation> observations;
  std::vector<SpeechStreamSessionError> failures;
};

// Starts sessions on the main loop over a given connection.
class SessionHarness {
 public:
  // Runs the main loop (real time, bounded) until `outcome` is done.
  template <typename O>
  static bool await(const std::shared_ptr<O>& outcome, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return platform::MainLoop::shared().runUntil([&] { return outcome->done; }, limit);
  }

  std::shared_ptr<SessionReports> reports = std::make_shared<SessionReports>();
  FrameFeed feed;

  SpeechStreamRealtimeSession::Callbacks callbacks() {
    SpeechStreamRealtimeSession::Callbacks c;
    auto r = reports;
    c.onPartial = [r](const std::string& text) { r->partials.push_back(text); };
    c.onCheckpoint = [r](const SpeechStreamTurnCheckpoint& checkpoint) { r->checkpoints.push_back(checkpoint); };
    c.onObservation = [r](const SpeechStreamTranscriptObservation& o) { r->observations.push_back(o); };
    c.onFailure = [r](const SpeechStreamSessionError& error) { r->failures.push_back(error); };
    return c;
  }

  // An audio input that reads `feed`, claiming `bufferedBytes` already held.
  std::shared_ptr<SpeechStreamAudioInput> input(int64_t bufferedBytes) {
    SpeechStreamAudioInput::Options options;
    options.canonicalStream = feed.stream;
    options.initialCanonicalBytes = bufferedBytes;
    return std::make_shared<SpeechStreamAudioInput>(platform::AudioFormat::float32NonInterleaved(48000, 1),
                                                    [](const SpeechStreamSessionError&) {}, std::move(options));
  }

  std::shared_ptr<SpeechStreamConnectionPreparation> prepare(
      std::shared_ptr<SpeechStreamWebSocketConnecting> connection, SpeechStreamMode mode,
      std::optional<std::string> handshake = R"({"type":"session.start","capture":"manual"})") {
    auto prepared = startOnMain(SpeechStreamConnectionPreparation::prepareConnected(
        1, mode, "", std::move(handshake), std::move(connection), std::chrono::seconds(5), platform::Runtime::clock()));
    EXPECT_TRUE(await(prepared));
    if (prepared->error) {
      ADD_FAILURE() << "preparation failed";
      return nullptr;
    }
    return *prepared->value;
  }

  // Starts a session of `mode` over `connection` reading `feed`, with
  // `bufferedBytes` counted as held at the start.
  std::shared_ptr<Outcome<std::shared_ptr<SpeechStreamRealtimeSession>>> startOutcome(
      std::shared_ptr<SpeechStreamWebSocketConnecting> connection, SpeechStreamMode mode, int64_t bufferedBytes,
      std::shared_ptr<SpeechStreamAudioInput> givenInput = nullptr,
      std::optional<std::string> handshake = R"({"type":"session.start","capture":"manual"})",
      platform::CancellationToken cancel = {}) {
    auto preparation = prepare(std::move(connection), mode, std::move(handshake));
    auto audio = givenInput ? givenInput : input(bufferedBytes);
    auto started = startOnMain(SpeechStreamRealtimeSession::startPrepared(
        preparation, platform::AudioFormat::float32NonInterleaved(48000, 1), 42, mode, std::nullopt, audio,
        callbacks(), platform::MainLoop::shared(), cancel));
    EXPECT_TRUE(await(started));
    return started;
  }

  std::shared_ptr<SpeechStreamRealtimeSession> start(std::shared_ptr<SpeechStreamWebSocketConnecting> connection,
                                                     SpeechStreamMode mode, int64_t bufferedBytes) {
    auto started = startOutcome(std::move(connection), mode, bufferedBytes);
    if (started->error) {
      ADD_FAILURE() << "start failed";
      return nullptr;
    }
    return *started->value;
  }
};

}  // namespace rz::test
