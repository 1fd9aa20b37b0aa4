/*
 * Checks a stream whose continuation puts elements in a buffer and whose reader takes them out,
 * either by polling with `tryNext` or by awaiting `nextElement` on the main loop. The first tests
 * poll on one thread and cover a full buffer and the ways either end can close the stream. The
 * fixture's tests run a coroutine reader, fed from another thread or cancelled while it waits.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async_stream.h"
#include "platform/async_stream_task.h"
#include "platform/cancellation.h"
#include "platform/coro.h"
#include "platform/main_loop.h"

namespace rz::platform {
namespace {

using Stream = AsyncStream<int>;

TEST(AsyncStreamTest, BufferingOldestKeepsTheFirstElementsAndDropsTheRest) {
  auto [stream, continuation] = Stream::make(StreamBuffering::bufferingOldest(2));
  EXPECT_EQ(continuation.yield(1), StreamYieldResult::enqueued);
  EXPECT_EQ(continuation.yield(2), StreamYieldResult::enqueued);
  // The buffer holds two, so 1 and 2 fill it and 3 is lost for good: the reader later sees 1, 2,
  // 4.
  EXPECT_EQ(continuation.yield(3), StreamYieldResult::dropped);
  EXPECT_EQ(stream.tryNext(), 1);
  // Room again once the reader took one.
  EXPECT_EQ(continuation.yield(4), StreamYieldResult::enqueued);
  EXPECT_EQ(stream.tryNext(), 2);
  EXPECT_EQ(stream.tryNext(), 4);
  EXPECT_EQ(stream.tryNext(), std::nullopt);
  // An empty read is not the end: the continuation is still there and may yield more.
  EXPECT_FALSE(stream.isEnded());
}

TEST(AsyncStreamTest, FinishLetsTheReaderDrainThenEnds) {
  auto [stream, continuation] = Stream::make();
  continuation.yield(1);
  continuation.finish();
  EXPECT_EQ(continuation.yield(2), StreamYieldResult::terminated);
  // Finishing stops new elements at once, but the stream does not count as ended until the
  // buffered 1 has been read.
  EXPECT_FALSE(stream.isEnded());
  EXPECT_EQ(stream.tryNext(), 1);
  EXPECT_TRUE(stream.isEnded());
}

TEST(AsyncStreamTest, TheReaderGoingAwayTerminatesTheStream) {
  auto pair = Stream::make();
  auto continuation = pair.second;
  {
    auto stream = std::move(pair.first);
    auto copy = stream;  // copies share one reader end
    // Gives up one of two copies; `copy` still holds the reader end, so the stream lives until the
    // scope closes.
    stream = Stream();
    EXPECT_EQ(continuation.yield(1), StreamYieldResult::enqueued);
  }
  EXPECT_EQ(continuation.yield(2), StreamYieldResult::terminated);
  EXPECT_TRUE(continuation.isTerminated());
}

TEST(AsyncStreamTest, TheLastContinuationGoingAwayFinishesTheStream) {
  auto pair = Stream::make();
  auto stream = pair.first;
  // Drops the only continuation. The separate `stream` copy keeps the reader end, so the stream
  // ends from the writer's side.
  pair = {};
  EXPECT_TRUE(stream.isEnded());
}

TEST(AsyncStreamTest, ExplicitTerminateDiscardsBufferedElements) {
  auto [stream, continuation] = Stream::make();
  continuation.yield(1);
  // Unlike `finish`, this throws away the buffered 1, so the next read is empty.
  stream.terminate();
  EXPECT_EQ(stream.tryNext(), std::nullopt);
  EXPECT_TRUE(stream.isEnded());
  EXPECT_EQ(continuation.yield(2), StreamYieldResult::terminated);
}

class AsyncStreamTaskTest : public testing::Test {
 protected:
  MainLoop& loop() { return MainLoop::shared(); }
};

TEST_F(AsyncStreamTaskTest, AReaderOnTheMainLoopGetsEveryElementFromAnotherThreadThenTheEnd) {
  auto [stream, continuation] = Stream::make(StreamBuffering::bufferingOldest(4));
  std::vector<int> received;
  bool ended = false;
  // The coroutine reads its captures through this lambda object, so `reader` has to stay alive
  // until the coroutine is done.
  auto reader = [&, stream = stream]() -> Task<void> {
    while (auto element = co_await nextElement(stream)) received.push_back(*element);
    ended = true;
  };
  spawnOnMain(reader());
  // Takes the reader to its wait on an empty stream before the producer starts, so an element from
  // the other thread has to wake it.
  loop().runUntilIdle();

  std::thread producer([continuation = continuation] {
    for (int i = 0; i < 100; ++i) {
      // The reader drains as it goes; a full buffer is waited out here.
      while (continuation.yield(i) == StreamYieldResult::dropped) std::this_thread::yield();
    }
    continuation.finish();
  });
  EXPECT_TRUE(loop().runUntil([&] { return ended; }, std::chrono::seconds(10)));
  producer.join();
  ASSERT_EQ(received.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(received[i], i);
}

TEST_F(AsyncStreamTaskTest, CancellingTheWaitThrowsAndTerminatesTheStream) {
  auto [stream, continuation] = Stream::make();
  CancellationSource source;
  bool cancelled = false;
  auto reader = [&, stream = stream]() -> Task<void> {
    try {
      co_await nextElement(stream, source.token());
    } catch (const CancellationError&) {
      cancelled = true;
    }
  };
  spawnOnMain(reader());
  loop().runUntilIdle();
  EXPECT_FALSE(cancelled);
  source.cancel();
  // The cancelled wait throws inside the reader, which needs the loop to run before it can set the
  // flag.
  loop().runUntilIdle();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(continuation.yield(1), StreamYieldResult::terminated);
}

}  // namespace
}  // namespace rz::platform
