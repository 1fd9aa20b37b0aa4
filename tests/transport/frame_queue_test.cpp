/*
 * Drives DictationFrameQueue through its producer side (push, finish, didHandleFrame) and its
 * consumer side (next, nextMessage, waitUntilHandled) and checks what reaches whom. Most tests
 * start one await as a main-loop task that records its outcome in a shared Pending, drain the
 * loop, and then read whether the await is finished or still suspended. A push or finish therefore
 * needs another drain before an earlier waiter is inspected. The tests near the end move the
 * producer to its own thread, and the last one also moves the consumer to a serial queue, to check
 * that order and completeness survive the thread change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/cancellation.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "speechstream/ParsedMessage.h"
#include "support/test_world.h"
#include "transport/DictationFrameQueue.h"

namespace rz {
namespace {

using Kind = SpeechStreamSessionError::Kind;

// One awaited operation started on the main loop.
struct Pending {
  // Set after the await on both outcomes, so false means the operation is still suspended and
  // neither of the other fields has been written yet.
  bool done = false;
  std::optional<std::string> frame;
  std::exception_ptr error;

  // Gives nullopt both when there is no error and when the error is of another type, so a test
  // that expects something like a cancellation has to rethrow the stored pointer itself.
  std::optional<Kind> errorKind() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const SpeechStreamSessionError& e) {
      return e.kind();
    } catch (...) {
    }
    return std::nullopt;
  }
};

// The queue is declared after the world and so is destroyed before it. Each Pending is shared
// between the test and its task, since a task may still be suspended when the helper returns.
class FrameQueueTest : public testing::Test {
 protected:
  // Tasks started on the main loop run on the test thread, and only while a test drives the loop,
  // which is what makes a check such as "not done yet" repeatable.
  void SetUp() override { platform::MainLoop::shared().bindToCurrentThread(); }

  std::shared_ptr<Pending> next() { return next(queue_); }
  // The coroutine takes its inputs as parameters rather than captures: parameters are stored in
  // the coroutine frame, while captures would die with the temporary lambda at the end of the
  // statement. The queue is passed by reference and has to outlive the task.
  std::shared_ptr<Pending> next(DictationFrameQueue& queue) {
    auto pending = std::make_shared<Pending>();
    platform::spawnOnMain([](DictationFrameQueue& queue, std::shared_ptr<Pending> p) -> platform::Task<void> {
      try {
        p->frame = co_await queue.next();
      } catch (...) {
        p->error = std::current_exception();
      }
      p->done = true;
    }(queue, pending));
    // Lets the task go as far as it can, so on return done tells a frame or error that was ready
    // from a real wait.
    world.drain();
    return pending;
  }
  // The same pattern for the drain wait. It yields no value, so success shows as done with neither
  // a frame nor an error.
  std::shared_ptr<Pending> waitUntilHandled() {
    auto pending = std::make_shared<Pending>();
    platform::spawnOnMain([](DictationFrameQueue& queue, std::shared_ptr<Pending> p) -> platform::Task<void> {
      try {
        co_await queue.waitUntilHandled();
      } catch (...) {
        p->error = std::current_exception();
      }
      p->done = true;
    }(queue_, pending));
    world.drain();
    return pending;
  }
  // The next frame, which must be ready.
  std::string take() {
    auto pending = next();
    EXPECT_TRUE(pending->done && pending->frame) << "no frame ready";
    // The fallback text lets a missing frame show up as a failed comparison in the caller instead
    // of an exception from an empty optional.
    return pending->frame.value_or("<none>");
  }
  test::TestWorld world;
  DictationFrameQueue queue_;
};

TEST_F(FrameQueueTest, FramesComeOutInOrderAndAWaitingConsumerGetsTheNextAtOnce) {
  queue_.push("a");
  queue_.push("");  // an empty frame is a frame
  queue_.push("c");
  // Only payload bytes count: 1 + 0 + 1 = 2, although three frames are held.
  EXPECT_EQ(queue_.bufferedBytes(), 2);
  EXPECT_EQ(take(), "a");
  EXPECT_EQ(take(), "");
  EXPECT_EQ(take(), "c");
  EXPECT_EQ(queue_.bufferedBytes(), 0);

  // The queue is empty by now, so this read suspends and the next push has a consumer to go to.
  auto waiting = next();
  EXPECT_FALSE(waiting->done);
  queue_.push("handed over");
  world.drain();
  EXPECT_EQ(waiting->frame, "handed over");
  EXPECT_EQ(queue_.bufferedBytes(), 0);  // never held, never counted
  EXPECT_EQ(queue_.enqueuedCount(), 4u);
}

TEST_F(FrameQueueTest, ByteBoundRefusesTheFrameThatWouldPassIt) {
  // The three frames add up to half + (half - 2) + 2, which is twice half and so the whole bound.
  // One more byte has to be refused, while reaching the bound exactly is still allowed.
  const int64_t half = DictationFrameQueue::kMaximumBufferedBytes / 2;
  queue_.push(std::string(half, 'a'));
  queue_.push(std::string(half - 2, 'b'));
  queue_.push("\u00E9");  // two UTF-8 bytes: exactly at the bound
  EXPECT_EQ(queue_.bufferedBytes(), DictationFrameQueue::kMaximumBufferedBytes);
  // Caught by hand because the kind matters as well as the throw; the failure line is reached only
  // if push accepts the frame.
  try {
    queue_.push("x");
    ADD_FAILURE() << "held more than the bound";
  } catch (const SpeechStreamSessionError& error) {
    EXPECT_EQ(error.kind(), Kind::eventBackpressure);
  }
  EXPECT_EQ(queue_.enqueuedCount(), 4u);  // the refused frame still counts
  EXPECT_EQ(take(), std::string(half, 'a'));
  EXPECT_EQ(take(), std::string(half - 2, 'b'));
  EXPECT_EQ(take(), "\u00E9");
  // Taking the three frames gives their bytes back, and a refusal alone does not end the queue, so
  // a new push is accepted.
  queue_.push("room again");
  EXPECT_EQ(take(), "room again");
}

TEST_F(FrameQueueTest, TerminalErrorComesAfterTheQueuedFramesAndStays) {
  for (const char* frame : {"1", "2", "3"}) queue_.push(frame);
  queue_.finish(SpeechStreamSessionError::connectionClosed(1006));
  // Health reports the end at once, while the consumer still has three frames to read before it
  // meets the same error.
  EXPECT_EQ(queue_.health()->error(), SpeechStreamSessionError::connectionClosed(1006));
  queue_.push("after the end");  // dropped, counts nothing
  EXPECT_EQ(queue_.enqueuedCount(), 3u);
  EXPECT_EQ(take(), "1");
  EXPECT_EQ(take(), "2");
  EXPECT_EQ(take(), "3");
  // The error is not used up by the first read: repeated reads fail at once in the same way and
  // never suspend.
  for (int i = 0; i < 3; ++i) {
    auto ended = next();
    ASSERT_TRUE(ended->done);
    EXPECT_EQ(ended->errorKind(), Kind::connectionClosed);
  }
  // A later finish replaces the error for later readers.
  queue_.finish(SpeechStreamSessionError::invalidCredential());
  EXPECT_EQ(next()->errorKind(), Kind::invalidCredential);
  EXPECT_EQ(queue_.health()->error(), SpeechStreamSessionError::invalidCredential());
}

// A teardown's cancellation arriving after a failure was delivered, but
// before the consumer came for it, must not hide the failure; on an open
// queue it ends the queue like finish().
TEST_F(FrameQueueTest, ACancellationOnlyEndsAnOpenQueue) {
  // The queue has already ended here, so the cancellation that follows must change neither what
  // the consumer reads nor what health shows.
  queue_.finish(SpeechStreamSessionError::invalidHandshake());
  queue_.finishIfOpen(std::make_exception_ptr(platform::CancellationError()));
  EXPECT_EQ(next()->errorKind(), Kind::invalidHandshake);
  EXPECT_EQ(queue_.health()->error(), SpeechStreamSessionError::invalidHandshake());

  // A second queue is needed because the fixture's own has ended. Here the cancellation does end
  // the queue: the push after it is dropped, which leaves the count at 1.
  DictationFrameQueue open;
  open.push("kept");
  open.finishIfOpen(std::make_exception_ptr(platform::CancellationError()));
  open.push("after the end");
  EXPECT_EQ(open.enqueuedCount(), 1u);
  EXPECT_EQ(open.health()->error(), SpeechStreamSessionError::connectionClosed());
}

TEST_F(FrameQueueTest, FinishWakesAWaitingConsumer) {
  auto waiting = next();
  EXPECT_FALSE(queue_.health()->error());
  queue_.finish(SpeechStreamSessionError::handshakeTimedOut());
  // The waiter is a main-loop task, so its outcome is looked at only after the loop has run.
  world.drain();
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->errorKind(), Kind::handshakeTimedOut);
}

TEST_F(FrameQueueTest, OtherErrorsReachTheConsumerAsTheyAreAndHealthAsAPlainClose) {
  // The consumer gets the original exception type, which errorKind() would turn into nullopt;
  // hence the rethrow of the raw pointer below. Health can only express session errors and shows a
  // close without a code.
  auto waiting = next();
  queue_.finish(platform::CancellationError());
  world.drain();
  ASSERT_TRUE(waiting->done);
  EXPECT_THROW(std::rethrow_exception(waiting->error), platform::CancellationError);
  EXPECT_EQ(queue_.health()->error(), SpeechStreamSessionError::connectionClosed());
  EXPECT_FALSE(queue_.health()->error()->closeCode());
}

TEST_F(FrameQueueTest, SecondConcurrentConsumerIsRefusedAndTheFirstKeepsItsPlace) {
  // The first read occupies the single consumer place. The second fails immediately with a logic
  // error instead of queueing behind it, and must not disturb the first one's claim on the next
  // frame.
  auto first = next();
  auto second = next();
  ASSERT_TRUE(second->done);
  EXPECT_THROW(std::rethrow_exception(second->error), std::logic_error);
  queue_.push("for the first");
  world.drain();
  EXPECT_EQ(first->frame, "for the first");
}

TEST_F(FrameQueueTest, DrainWaitersAreReleasedByTheirOwnTargets) {
  EXPECT_TRUE(waitUntilHandled()->done);  // nothing enqueued: at once

  queue_.push("1");
  queue_.push("2");
  // A wait fixes its target when it starts, at the number of frames enqueued so far: 2 for this
  // one and 4 for the next. It is released when the handled count gets there, so the first stays
  // suspended at 1 handled and completes at 2.
  auto atTwo = waitUntilHandled();
  queue_.push("3");
  queue_.push("4");
  auto atFour = waitUntilHandled();
  EXPECT_FALSE(atTwo->done);

  queue_.didHandleFrame();
  world.drain();
  EXPECT_FALSE(atTwo->done);
  queue_.didHandleFrame();
  world.drain();
  EXPECT_TRUE(atTwo->done);
  EXPECT_FALSE(atTwo->error);
  EXPECT_FALSE(atFour->done);
  // Five frames are enqueued at this point, but the second waiter still aims at 4 and is released
  // by the fourth handled frame.
  queue_.push("5");  // frames pushed later do not extend the wait
  queue_.didHandleFrame();
  queue_.didHandleFrame();
  world.drain();
  EXPECT_TRUE(atFour->done);
  EXPECT_FALSE(atFour->error);
}

TEST_F(FrameQueueTest, FinishFailsEveryDrainWaiterAndLaterWaits) {
  queue_.push("1");
  auto first = waitUntilHandled();
  queue_.push("2");
  auto second = waitUntilHandled();
  queue_.finish(SpeechStreamSessionError::malformedEvent());
  world.drain();
  for (const auto& waiter : {first, second}) {
    ASSERT_TRUE(waiter->done);
    EXPECT_EQ(waiter->errorKind(), Kind::malformedEvent);
  }
  // A wait begun after the end fails with the terminal error too, rather than waiting for two
  // frames that nobody has handled.
  EXPECT_EQ(waitUntilHandled()->errorKind(), Kind::malformedEvent);
  queue_.didHandleFrame();  // still counted after the end
  EXPECT_EQ(queue_.handledCount(), 1u);
}

TEST_F(FrameQueueTest, RefusedFrameKeepsADrainWaitWaitingUntilTheEnd) {
  // One frame fills the bound, so the second is refused yet counted. The wait then aims at 2 while
  // only 1 frame can ever be handled, which leaves finish as its only way out.
  queue_.push(std::string(DictationFrameQueue::kMaximumBufferedBytes, 'a'));
  EXPECT_THROW(queue_.push("b"), SpeechStreamSessionError);
  auto waiter = waitUntilHandled();
  queue_.didHandleFrame();
  world.drain();
  EXPECT_FALSE(waiter->done);  // the refused frame is never handled
  queue_.finish(SpeechStreamSessionError::eventBackpressure());
  world.drain();
  EXPECT_EQ(waiter->errorKind(), Kind::eventBackpressure);
}

// A consumer's token: the wait it ends takes no frame, so nothing is lost and
// nothing overtakes; a frame handed over before the token fired stays taken.
TEST_F(FrameQueueTest, ATokenEndsOnlyItsOwnWaitAndLosesNoFrame) {
  // Each case cancels at one of these points around a single read. The push in the middle of the
  // loop body happens in all of them, so a cancelled read that wrongly took the frame would show
  // up as a gap in the later reads.
  enum class Moment { beforeTheCall, whileWaiting, afterTheFrameArrived };
  struct Case {
    const char* name;
    Moment moment;
    std::vector<std::string> queuedBefore;
    std::optional<std::string> taken;  // what the cancelled call got
    std::vector<std::string> after;  // what later calls get, in order
  };
  const std::vector<Case> cases = {
      {"cancelled before, frames held", Moment::beforeTheCall, {"a", "b"}, std::nullopt, {"a", "b", "pushed"}},
      {"cancelled before, queue empty", Moment::beforeTheCall, {}, std::nullopt, {"pushed"}},
      {"cancelled while waiting", Moment::whileWaiting, {}, std::nullopt, {"pushed"}},
      {"cancelled once the frame was handed over", Moment::afterTheFrameArrived, {}, "pushed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationFrameQueue queue;
    for (const auto& frame : c.queuedBefore) queue.push(frame);
    platform::CancellationSource token;
    if (c.moment == Moment::beforeTheCall) token.cancel();
    auto pending = std::make_shared<Pending>();
    platform::spawnOnMain([](DictationFrameQueue& queue, platform::CancellationToken cancel,
                             std::shared_ptr<Pending> p) -> platform::Task<void> {
      try {
        p->frame = (co_await queue.nextMessage(cancel)).text;
      } catch (...) {
        p->error = std::current_exception();
      }
      p->done = true;
    }(queue, token.token(), pending));
    world.drain();
    if (c.moment == Moment::whileWaiting) {
      EXPECT_FALSE(pending->done);
      token.cancel();
      world.drain();
    }
    queue.push("pushed");
    // No drain lies between the push and this cancel: the frame has been handed over, but the loop
    // has not been run since. The read must still return it, and the follow-up reads then find
    // nothing.
    if (c.moment == Moment::afterTheFrameArrived) token.cancel();
    world.drain();
    ASSERT_TRUE(pending->done);
    EXPECT_EQ(pending->frame, c.taken);
    bool cancelled = false;
    try {
      if (pending->error) std::rethrow_exception(pending->error);
    } catch (const platform::CancellationError&) {
      cancelled = true;
    }
    // A read ends in exactly one of two ways, with a frame or with a cancellation, so the two
    // flags have to be opposites.
    EXPECT_EQ(cancelled, !c.taken.has_value());

    // The queue still serves its one consumer, in order; the last call waits
    // until the queue ends.
    std::vector<std::string> after;
    std::shared_ptr<Pending> last;
    // Reads until one stays suspended, which marks the queue as empty. That last task still refers
    // to the local queue, so the finish and drain below must complete it before the queue goes out
    // of scope.
    for (;;) {
      last = next(queue);
      if (!last->done) break;
      after.push_back(last->frame.value_or("<error>"));
    }
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(queue.bufferedBytes(), 0);
    queue.finish(platform::CancellationError());
    world.drain();
    EXPECT_TRUE(last->done);
  }
}

// The value a producer read from a frame reaches the consumer as it is, not
// a copy or a fresh reading of the text.
TEST_F(FrameQueueTest, FramesKeepTheValueTheirProducerRead) {
  const auto held = ParsedMessage::parse(R"({"type":"held"})");
  const auto handed = ParsedMessage::parse(R"({"type":"handed"})");
  queue_.push(ReceivedMessage{R"({"type":"held"})", held});
  queue_.push("plain");
  std::vector<ReceivedMessage> got;
  // Each read is started and drained before the next, so there is never a second concurrent
  // consumer. Two frames satisfy the first two reads and the third suspends, still holding a
  // reference to the result vector until the push below completes it.
  for (int i = 0; i < 3; ++i) {
    platform::spawnOnMain([](DictationFrameQueue& queue, std::vector<ReceivedMessage>& got) -> platform::Task<void> {
      got.push_back(co_await queue.nextMessage());
    }(queue_, got));
    world.drain();
  }
  EXPECT_EQ(got.size(), 2u);  // the third waits
  queue_.push(ReceivedMessage{R"({"type":"handed"})", handed});  // to the waiting consumer
  world.drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].parsed, held);
  EXPECT_EQ(got[1].text, "plain");
  EXPECT_EQ(got[1].parsed, nullptr);
  EXPECT_EQ(got[2].parsed, handed);
  EXPECT_EQ(got[2].text, R"({"type":"handed"})");
}

TEST_F(FrameQueueTest, ProducerOnAnotherThreadReachesTheConsumer) {
  auto waiting = next();
  std::thread producer([this] {
    queue_.push("from the socket");
  });
  producer.join();
  // Joining only proves that push returned. The consumer resumes on the main loop, which has to be
  // run here before the outcome can be read.
  EXPECT_TRUE(platform::MainLoop::shared().runUntil([&] { return waiting->done; }));
  EXPECT_EQ(waiting->frame, "from the socket");
}

// A consumer on a queue's strand and a producer on a thread of its own, as
// the service's frames arrive: bursts pushed while the consumer is waiting,
// while it drains, or before it starts come out whole, once each, in the
// order pushed, and the end only after the last of them.
TEST_F(FrameQueueTest, BurstsFromAnotherThreadComeOutInOrderAndTheEndAfterThem) {
  const struct {
    const char* name;
    int frames;
    bool consumerFirst;
  } cases[] = {
      {"one frame to a waiting consumer", 1, true},
      {"a burst to a waiting consumer", 500, true},
      {"a burst held before the consumer starts", 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The consumer task refers to these locals of the loop body from another thread, so they have
    // to stay alive until the lane has run it to its end.
    DictationFrameQueue queue;
    platform::SerialQueue lane("test.frame-consumer");
    std::promise<std::vector<std::string>> result;
    auto received = result.get_future();
    std::atomic<bool> consumerStarted{false};
    std::optional<Kind> endKind;
    auto consume = [&] {
      platform::spawnOn(platform::executorOf(lane),
                        [](DictationFrameQueue& queue, platform::SerialQueue& lane, std::atomic<bool>& started,
                           std::optional<Kind>& endKind,
                           std::promise<std::vector<std::string>>& result) -> platform::Task<void> {
                          std::vector<std::string> frames;
                          started = true;
                          try {
                            for (;;) {
                              frames.push_back(co_await queue.next());
                              // A frame received off the lane adds a marker to the list, so the
                              // comparison with the expected frames fails and shows where it
                              // happened.
                              if (!lane.runsTasksOnCurrentThread()) frames.push_back("<off the lane>");
                            }
                          } catch (const SpeechStreamSessionError& error) {
                            endKind = error.kind();
                          }
                          result.set_value(std::move(frames));
                        }(queue, lane, consumerStarted, endKind, result));
    };
    // The flag is raised just before the first read, so the producer may start a moment before the
    // consumer really suspends; the expected result is the same either way.
    if (c.consumerFirst) {
      consume();
      while (!consumerStarted) std::this_thread::yield();
    }
    std::thread producer([&] {
      for (int i = 0; i < c.frames; ++i) queue.push("frame " + std::to_string(i));
      queue.finish(SpeechStreamSessionError::eventBackpressure());
    });
    producer.join();
    if (!c.consumerFirst) consume();
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::vector<std::string> expected;
    for (int i = 0; i < c.frames; ++i) expected.push_back("frame " + std::to_string(i));
    EXPECT_EQ(received.get(), expected);
    // Reading this plain optional here is free of a race: the consumer writes it before setting
    // the promise, and the future has been read above.
    EXPECT_EQ(endKind, Kind::eventBackpressure);
    EXPECT_EQ(queue.bufferedBytes(), 0);
    // The promise is set from inside the task, which may still be finishing. Draining the lane
    // lets it end before the locals it refers to are destroyed.
    lane.drain();
  }
}

}  // namespace
}  // namespace rz
