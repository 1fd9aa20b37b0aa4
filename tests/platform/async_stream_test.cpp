#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async_stream.h"
#include "platform/async_stream_task.h"
#include "platform/cancellation.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"

namespace rz::platform {
namespace {

using Stream = AsyncStream<int>;

TEST(AsyncStreamTest, BufferingOldestKeepsTheFirstElementsAndDropsTheRest) {
  auto [stream, continuation] = Stream::make(StreamBuffering::bufferingOldest(2));
  EXPECT_EQ(continuation.yield(1), StreamYieldResult::enqueued);
  EXPECT_EQ(continuation.yield(2), StreamYieldResult::enqueued);
  EXPECT_EQ(continuation.yield(3), StreamYieldResult::dropped);
  EXPECT_EQ(stream.tryNext(), 1);
  // Room again once the reader took one.
  EXPECT_EQ(continuation.yield(4), StreamYieldResult::enqueued);
  EXPECT_EQ(stream.tryNext(), 2);
  EXPECT_EQ(stream.tryNext(), 4);
  EXPECT_EQ(stream.tryNext(), std::nullopt);
  EXPECT_FALSE(stream.isEnded());
}

TEST(AsyncStreamTest, FinishLetsTheReaderDrainThenEnds) {
  auto [stream, continuation] = Stream::make();
  continuation.yield(1);
  continuation.finish();
  EXPECT_EQ(continuation.yield(2), StreamYieldResult::terminated);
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
    stream = Stream();
    EXPECT_EQ(continuation.yield(1), StreamYieldResult::enqueued);
  }
  EXPECT_EQ(continuation.yield(2), StreamYieldResult::terminated);
  EXPECT_TRUE(continuation.isTerminated());
}

TEST(AsyncStreamTest, TheLastContinuationGoingAwayFinishesTheStream) {
  auto pair = Stream::make();
  auto stream = pair.first;
  pair = {};
  EXPECT_TRUE(stream.isEnded());
}

TEST(AsyncStreamTest, ExplicitTerminateDiscardsBufferedElements) {
  auto [stream, continuation] = Stream::make();
  continuation.yield(1);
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
  auto reader = [&, stream = stream]() -> Task<void> {
    while (auto element = co_await nextElement(stream)) received.push_back(*element);
    ended = true;
  };
  spawnOnMain(reader());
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
  loop().runUntilIdle();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(continuation.yield(1), StreamYieldResult::terminated);
}

// A reader on one pool queue, woken by a task of another: told that the task
// ends soon after its yield, the producer keeps the reader on its own thread,
// after the task; otherwise the reader is woken as usual. Either way every
// element arrives in order and the end is seen.
TEST_F(AsyncStreamTaskTest, AReaderOnThePoolResumesAfterAProducerTaskThatHandsOff) {
  for (const bool handOff : {true, false}) {
    SCOPED_TRACE(handOff ? "hand-off" : "plain yield");
    SerialQueue readerQueue("com.rirerezudu.test.reader");
    SerialQueue producerQueue("com.rirerezudu.test.producer");
    auto [stream, continuation] = Stream::make();
    struct Seen {
      int value;
      std::thread::id thread;
      bool producerTaskOver;
    };
    std::vector<Seen> seen;
    std::atomic<bool> producerTaskOver{false};
    std::promise<void> ended;
    auto reader = [&, stream = stream]() -> Task<void> {
      while (auto element = co_await nextElement(stream)) {
        seen.push_back({*element, std::this_thread::get_id(), producerTaskOver.load()});
      }
      ended.set_value();
    };
    spawnOn(executorOf(readerQueue), reader());
    readerQueue.drain();

    std::vector<std::thread::id> producers;
    for (int i = 0; i < 3; ++i) {
      producerTaskOver = false;
      const std::size_t before = seen.size();
      producerQueue.post([&, i, continuation = continuation] {
        producers.push_back(std::this_thread::get_id());
        if (handOff) {
          const ResumeReadersAfterThisTask scope;
          continuation.yield(i);
        } else {
          continuation.yield(i);
        }
        // Long enough for a reader resumed elsewhere to have run by now.
        if (handOff) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        producerTaskOver = true;
      });
      producerQueue.drain();
      for (int spin = 0; spin < 5000 && seen.size() == before; ++spin) readerQueue.drain();
      ASSERT_EQ(seen.size(), before + 1);
    }
    continuation.finish();
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(seen.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(seen[i].value, i);
      if (handOff) {
        EXPECT_TRUE(seen[i].producerTaskOver);
        EXPECT_EQ(seen[i].thread, producers[i]);
      }
    }
    readerQueue.drain();
  }
}

}  // namespace
}  // namespace rz::platform
