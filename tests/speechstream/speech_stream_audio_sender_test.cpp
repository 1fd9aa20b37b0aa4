// The paced audio sender on virtual time: real-time pacing from the sender's
// start, the switch to provider pacing (initial catch-up or a 500 ms lag),
// the 4,000 ms lead over acknowledged progress, and the shared state record.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/coro.h"
#include "platform/main_loop.h"
#include "speechstream/SpeechStreamAudioSender.h"
#include "speechstream/session_test_support.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::FrameFeed;

// A connection whose binary sends take virtual time and are timestamped.
class TimedConnection final : public SpeechStreamWebSocketConnecting {
 public:
  // Duration of the send with each index; 0 for the rest.
  std::vector<platform::Duration> sendDurations;
  // Zero-based index of the send that throws; -1 matches no index, so by default no send fails.
  int failAt = -1;
  std::vector<int64_t> sentAtMilliseconds;  // virtual uptime at each send's start
  std::vector<std::size_t> sizes;

  // These overrides finish at once and record nothing, so whatever a test reads from the
  // connection comes from `sendBinary`.
  std::optional<SpeechStreamSessionError> preparationError() const override { return std::nullopt; }
  bool audioReceiptsSupported() const override { return false; }
  platform::Task<void> connect(uint64_t, platform::CancellationToken) override { co_return; }
  platform::Task<void> sendText(std::string) override { co_return; }
  platform::Task<void> sendBinary(std::vector<uint8_t> bytes) override {
    // A failed send leaves no timestamp, so it is added here. Without that, the send after a
    // failure would get the same index again and fail too.
    const std::size_t index = sentAtMilliseconds.size() + (failed ? 1 : 0);
    if (static_cast<int>(index) == failAt) {
      failed = true;
      throw platform::NativeErrorException(platform::NativeError::posix(EPIPE));
    }
    // Stamped before the sleep below, so a slow send shows when it began and not when it ended.
    sentAtMilliseconds.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::Runtime::clock().uptime() - origin).count());
    sizes.push_back(bytes.size());
    // A send without a duration finishes without suspending, which is why several frames can share
    // one millisecond.
    if (index < sendDurations.size() && sendDurations[index] > 0ns) co_await platform::sleepFor(sendDurations[index]);
  }
  platform::Task<std::string> receiveText(platform::CancellationToken) override { co_return std::string(); }
  void cancel() override {}

  // Timestamps count from here. The fixture's `send` sets it again, while a connection built
  // inside a test keeps its time of construction.
  platform::Duration origin = platform::Runtime::clock().uptime();
  bool failed = false;
};

// The sender's coroutine goes on using the feed, the connection and the state after `send` has
// returned, so they are members that live as long as the test.
class SpeechStreamAudioSenderTest : public test::LoopbackTest {
 protected:
  // Starts the sender on the main loop (deterministic under virtual time).
  std::shared_ptr<test::Outcome<std::monostate>> send(int64_t bufferedBytes,
                                                      platform::CancellationToken cancel = {}) {
    connection.origin = platform::Runtime::clock().uptime();
    auto outcome = test::startOnMain(
        SpeechStreamAudioSender::sendAudio(feed.stream, connection, state, {bufferedBytes}, cancel));
    // Runs what is ready without moving the clock: on return the sender stands at its first wait,
    // and whatever could leave at 0 ms has left.
    loop().runUntilIdle();
    return outcome;
  }
  void step(platform::Duration by) { advance(by); }

  FrameFeed feed;
  TimedConnection connection;
  SpeechStreamAudioSenderState state{platform::Runtime::clock(), platform::MainLoop::shared()};
};

TEST_F(SpeechStreamAudioSenderTest, BufferedFramesLeaveAtRealTimeFromTheSendersStart) {
  // An age of -1 means that the event has not happened yet, which keeps it apart from an age of 0.
  const auto before = state.snapshot();
  EXPECT_EQ(before.senderStage, "waiting_audio");
  EXPECT_EQ(before.lastSuccessfulSendAgeMilliseconds, -1);
  EXPECT_EQ(before.lastProviderProgressAgeMilliseconds, -1);

  feed.offer(5);
  feed.end();
  auto outcome = send(5 * 3840);  // 400 ms: below the catch-up threshold
  EXPECT_EQ(connection.sentAtMilliseconds, std::vector<int64_t>{0});
  EXPECT_EQ(state.snapshot().senderStage, "pacing");
  // The second frame is due at 80 ms, so 79 ms must not release it and one more must.
  step(79ms);
  EXPECT_EQ(connection.sentAtMilliseconds.size(), 1u);
  step(1ms);
  // Covers the frames due at 160, 240 and 320 ms and leaves the clock at 480.
  step(400ms);
  ASSERT_TRUE(outcome->done);
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(connection.sentAtMilliseconds, (std::vector<int64_t>{0, 80, 160, 240, 320}));

  const auto m = state.snapshot();
  EXPECT_EQ(m.sentChunks, 5);
  EXPECT_EQ(m.sentBytes, 5 * 3840);
  // Measured at the last send, not at the time of the snapshot, which is 480 ms.
  EXPECT_EQ(m.senderElapsedMilliseconds, 320);
  EXPECT_EQ(m.latestSenderLagMilliseconds, 0);
  EXPECT_EQ(m.maximumSenderLagMilliseconds, 0);
  EXPECT_EQ(m.recoveryPacingActivationCount, 0);
  EXPECT_FALSE(m.initialCatchUpActivated);
  EXPECT_EQ(m.maximumRecoveryAudioLeadMilliseconds, 0);
  EXPECT_EQ(m.lastSuccessfulSendAgeMilliseconds, 160);  // last send at 320, now 480
  EXPECT_EQ(m.mainThreadSendCount, 5);  // this test runs the sender on the main loop
  EXPECT_TRUE(diagnostics.messages("[SpeechStream] phase=initial_audio_catch_up").empty());
}

TEST_F(SpeechStreamAudioSenderTest, CatchUpStartsAtFiveHundredMillisecondsBuffered) {
  struct Case {
    int64_t bufferedBytes;
    bool catchUp;
  };
  // At 48 bytes per millisecond 24,000 bytes are exactly 500 ms, while 23,999 are 499 whole
  // milliseconds and stay under the threshold.
  for (const Case& c : {Case{24'000, true}, Case{23'999, false}}) {
    SCOPED_TRACE(c.bufferedBytes);
    FrameFeed frames;
    // A new state for each case, as the counters add up over a state's life.
    SpeechStreamAudioSenderState fresh{platform::Runtime::clock(), platform::MainLoop::shared()};
    frames.offer(3);
    frames.end();
    auto outcome = test::startOnMain(SpeechStreamAudioSender::sendAudio(frames.stream, connection, fresh,
                                                                         {c.bufferedBytes}, {}));
    step(1s);
    ASSERT_TRUE(outcome->done);
    const auto m = fresh.snapshot();
    EXPECT_EQ(m.initialCatchUpActivated, c.catchUp);
    EXPECT_EQ(m.initialBufferedAudioMilliseconds, c.catchUp ? 500 : 0);
    EXPECT_EQ(m.recoveryPacingActivationCount, c.catchUp ? 1 : 0);
  }
  // Read after both cases: the single message shows that the one below the threshold logged
  // nothing.
  EXPECT_EQ(diagnostics.messages("[SpeechStream] phase=initial_audio_catch_up"),
            std::vector<std::string>{"[SpeechStream] phase=initial_audio_catch_up bufferedAudioMilliseconds=500 "
                                     "maximumProviderLeadMilliseconds=4000"});
}

TEST_F(SpeechStreamAudioSenderTest, ProviderPacingKeepsAtMostFourSecondsUnacknowledged) {
  feed.offer(52);
  // 4,160 ms buffered is over the catch-up threshold, so provider pacing holds from the first
  // frame. The feed is left open, so the sender cannot finish early.
  auto outcome = send(52 * 3840);
  // 50 frames (4,000 ms) leave at once, ahead of real time; the 51st waits.
  ASSERT_EQ(connection.sentAtMilliseconds.size(), 50u);
  EXPECT_EQ(connection.sentAtMilliseconds.back(), 0);
  auto m = state.snapshot();
  EXPECT_EQ(m.senderStage, "pacing");
  EXPECT_EQ(m.recoveryPacingWaitCount, 1);
  EXPECT_EQ(m.latestRecoveryAudioLeadMilliseconds, 4000);
  EXPECT_EQ(m.maximumRecoveryAudioLeadMilliseconds, 4000);
  EXPECT_EQ(m.latestSenderLagMilliseconds, -3920);  // the 50th frame left 3,920 ms early

  // However long it waits, the frame counts one wait.
  step(500ms);
  EXPECT_EQ(connection.sentAtMilliseconds.size(), 50u);
  // With the 51st frame 4,080 ms would be sent: 79 acknowledged leaves a lead of 4,001, one too
  // many, and 80 leaves exactly 4,000, which is allowed.
  state.recordProviderProgress(79);
  step(30ms);
  EXPECT_EQ(connection.sentAtMilliseconds.size(), 50u);
  state.recordProviderProgress(80);
  step(10ms);
  EXPECT_EQ(connection.sentAtMilliseconds.size(), 51u);
  // The report came at 530 ms and the frame left at 540: the wait ends once time moves on, not
  // inside the report.
  EXPECT_EQ(connection.sentAtMilliseconds.back(), 540);
  m = state.snapshot();
  EXPECT_EQ(m.recoveryPacingWaitCount, 2);  // the 52nd waits in turn
  EXPECT_EQ(m.latestProviderProcessedMilliseconds, 80);
  EXPECT_EQ(m.wireProgressEvents, 2);
  EXPECT_EQ(m.lastProviderProgressAgeMilliseconds, 10);

  // A lower report counts as a progress event but moves nothing back.
  state.recordProviderProgress(40);
  EXPECT_EQ(state.snapshot().latestProviderProcessedMilliseconds, 80);
  EXPECT_EQ(state.snapshot().wireProgressEvents, 3);
  // All 52 frames make 4,160 ms, so 160 acknowledged is just enough to let the last one go.
  state.recordProviderProgress(160);
  // Without the end the sender would wait for a 53rd frame and the outcome would never be done.
  feed.end();
  step(20ms);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(connection.sentAtMilliseconds.size(), 52u);
}

TEST_F(SpeechStreamAudioSenderTest, ALagOfFiveHundredMillisecondsSwitchesToProviderPacingForGood) {
  struct Case {
    platform::Duration firstSend;
    int64_t activations;
    std::vector<int64_t> sentAt;
  };
  // Frame n, counted from 0, is due at n * 80 ms. After a first send of 579 ms, frames 1 to 7 (due
  // by 560) are late and leave together, while frames 8 and 9 wait for 640 and 720. At 580 the
  // second frame is 500 late, and the last two leave at once as well.
  const std::vector<Case> cases = {
      // Lag 499 at the second frame: real-time pacing goes on.
      {579ms, 0, {0, 579, 579, 579, 579, 579, 579, 579, 640, 720}},
      // Lag 500: provider pacing from then on, no later frame waits for real time.
      {580ms, 1, {0, 580, 580, 580, 580, 580, 580, 580, 580, 580}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.activations);
    FrameFeed frames;
    TimedConnection timed;
    SpeechStreamAudioSenderState fresh{platform::Runtime::clock(), platform::MainLoop::shared()};
    timed.sendDurations = {c.firstSend};
    frames.offer(10);
    frames.end();
    // Nothing is buffered at the start, so only the lag can switch the pacing.
    auto outcome = test::startOnMain(SpeechStreamAudioSender::sendAudio(frames.stream, timed, fresh, {0}, {}));
    step(2s);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(timed.sentAtMilliseconds, c.sentAt);
    const auto m = fresh.snapshot();
    EXPECT_EQ(m.recoveryPacingActivationCount, c.activations);
    // Ten frames are 800 ms, far below the 4,000 ms lead, so provider pacing has no reason to hold
    // one back.
    EXPECT_EQ(m.recoveryPacingWaitCount, 0);
    EXPECT_EQ(m.maximumSendDurationMilliseconds, c.firstSend / 1ms);
    // The lead is recorded only on provider-paced sends: 800 ms sent, none acknowledged.
    EXPECT_EQ(m.maximumRecoveryAudioLeadMilliseconds, c.activations ? 800 : 0);
    // The second frame is the latest one: it was due at 80 ms and had to wait for the whole first
    // send. Later frames are due later and lag less.
    EXPECT_EQ(m.maximumSenderLagMilliseconds, c.firstSend / 1ms - 80);
  }
}

TEST_F(SpeechStreamAudioSenderTest, ASendErrorIsRethrownAndItsFrameNotCounted) {
  // The third send throws. The feed is never ended, so the outcome can be done only through the
  // error.
  connection.failAt = 2;
  feed.offer(4);
  auto outcome = send(0);
  step(1s);
  ASSERT_TRUE(outcome->done);
  ASSERT_TRUE(outcome->nativeError());
  EXPECT_EQ(outcome->nativeError()->code, 32);  // EPIPE, unchanged
  const auto m = state.snapshot();
  EXPECT_EQ(m.sentChunks, 2);
  EXPECT_EQ(m.sentBytes, 2 * 3840);
  // The error leaves the stage as it was during the send, so a snapshot shows where the sender
  // stopped.
  EXPECT_EQ(m.senderStage, "sending");
}

TEST_F(SpeechStreamAudioSenderTest, CancellationEndsEveryWait) {
  // While provider-paced and waiting for progress, and while waiting for real time.
  for (int64_t buffered : {int64_t{60 * 3840}, int64_t{0}}) {
    SCOPED_TRACE(buffered);
    FrameFeed frames;
    TimedConnection timed;
    SpeechStreamAudioSenderState fresh{platform::Runtime::clock(), platform::MainLoop::shared()};
    frames.offer(60);
    platform::CancellationSource cancel;
    auto outcome =
        test::startOnMain(SpeechStreamAudioSender::sendAudio(frames.stream, timed, fresh, {buffered}, cancel.token()));
    step(100ms);
    EXPECT_FALSE(outcome->done);
    cancel.cancel();
    loop().runUntilIdle();
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(outcome->cancelled());
  }
  // And while waiting for the next frame.
  platform::CancellationSource cancel;
  // Nothing was offered to the fixture's feed, so the sender waits for its first frame.
  auto outcome = send(0, cancel.token());
  EXPECT_FALSE(outcome->done);
  cancel.cancel();
  loop().runUntilIdle();
  ASSERT_TRUE(outcome->done);
  EXPECT_TRUE(outcome->cancelled());
}

TEST(SpeechStreamAudioSenderStateTest, TheEventQueueAdmitsAtMost256EventsAndFourMebibytes) {
  SpeechStreamAudioSenderState state{platform::Runtime::clock(), platform::MainLoop::shared()};
  // One-byte events reach the limit on the count long before the one on bytes.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(state.admitEvent(1));
  EXPECT_FALSE(state.admitEvent(1));
  state.releaseEvent(1);
  EXPECT_TRUE(state.admitEvent(1));
  // The refused event was not counted, so 256 releases bring the queue back to exactly zero.
  for (int i = 0; i < 256; ++i) state.releaseEvent(1);
  EXPECT_EQ(state.snapshot().pendingEvents, 0);

  EXPECT_TRUE(state.admitEvent(4'194'303));
  EXPECT_TRUE(state.admitEvent(1));  // exactly 4,194,304 may wait
  EXPECT_FALSE(state.admitEvent(1));
  // Added to the bytes already waiting, this size would not fit in an int64_t; it must be refused,
  // not admitted through a wrapped sum.
  EXPECT_FALSE(state.admitEvent(INT64_MAX));
  const auto m = state.snapshot();
  // The refusals changed neither the count nor the bytes.
  EXPECT_EQ(m.pendingEvents, 2);
  EXPECT_EQ(m.pendingEventBytes, 4'194'304);
}

TEST(SpeechStreamAudioArithmeticTest, BytesAndSpansConvertToWholeMilliseconds) {
  EXPECT_EQ(speechStreamAudioMilliseconds(0), 0);
  // A negative byte count gives 0, whereas a negative span below keeps its sign.
  EXPECT_EQ(speechStreamAudioMilliseconds(-5), 0);
  // One millisecond is 48 bytes (24 samples of 2 bytes), and a part of one is dropped.
  EXPECT_EQ(speechStreamAudioMilliseconds(47), 0);
  EXPECT_EQ(speechStreamAudioMilliseconds(48), 1);
  EXPECT_EQ(speechStreamAudioMilliseconds(3840), 80);
  EXPECT_EQ(speechStreamAudioMilliseconds(1'440'000), 30'000);
  EXPECT_EQ(speechStreamSpanMilliseconds(std::chrono::nanoseconds(1'999'999)), 1);
  // Rounds toward zero: -1.5 ms becomes -1, not -2. Negative spans do occur, as the lag of a frame
  // that leaves early.
  EXPECT_EQ(speechStreamSpanMilliseconds(-std::chrono::nanoseconds(1'500'000)), -1);
}

}  // namespace
}  // namespace rz
