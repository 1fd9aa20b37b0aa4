#include "foundation/DiagnosticTimeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "support/fake_event_history.h"
#include "support/handed_time.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::FakeEventHistory;

// Waits (bounded) until every event emitted so far has reached its history.
void drainTimeline() {
  std::promise<void> done;
  auto future = done.get_future();
  DiagnosticTimeline::afterPendingEvents([&done] { done.set_value(); });
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
}

// Holds the timeline queue until released, so events pile up in flight.
class QueueBlocker {
 public:
  QueueBlocker() {
    auto entered = std::make_shared<std::promise<void>>();
    auto enteredFuture = entered->get_future();
    auto release = release_.get_future().share();
    DiagnosticTimeline::afterPendingEvents([entered, release] {
      entered->set_value();
      release.wait();
    });
    enteredFuture.wait();
  }
  ~QueueBlocker() { release(); }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// Records appends and checkpoints in one sequence, to check their order.
class OrderedHistory : public FakeEventHistory {
 public:
  void appendExternal(const DiagnosticEvent& event) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(event.metadata.at("event"));
    }
    FakeEventHistory::appendExternal(event);
  }
  void checkpoint(std::function<void()> completion) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back("checkpoint");
    }
    FakeEventHistory::checkpoint(std::move(completion));
  }
  std::vector<std::string> log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
};

// A history that gathers its records: it keeps each delivery the timeline
// hands it until the test runs its turn (as a real one does when its window
// ends) or drops it unrun (as one that goes away does). Hand-overs,
// checkpoints and delivered events are logged in one sequence.
class GatheringHistory : public FakeEventHistory {
 public:
  bool gathersExternal() const override { return true; }
  void appendExternalGathered(std::function<void(const GatheredAppend&)> deliver) override {
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.push_back(std::move(deliver));
    log_.push_back("gathered");
  }
  void checkpoint(std::function<void()> completion) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back("checkpoint");
    }
    FakeEventHistory::checkpoint(std::move(completion));
  }
  void runTurn() {
    for (auto& deliver : take()) {
      deliver([this](DiagnosticEvent&& record) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          log_.push_back(record.metadata.at("event"));
        }
        FakeEventHistory::appendExternal(record);
      });
    }
  }
  void dropTurn() { take(); }
  std::vector<std::string> log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  std::vector<std::function<void(const GatheredAppend&)>> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(deliveries_, {});
  }
  mutable std::mutex mutex_;
  std::vector<std::function<void(const GatheredAppend&)>> deliveries_;
  std::vector<std::string> log_;
};

class DiagnosticTimelineTest : public testing::Test {
 protected:
  void TearDown() override {
    drainTimeline();
    UnifiedEventHistory::setShared(nullptr);
  }

  test::HandedVirtualTime time_;
  std::shared_ptr<FakeEventHistory> history_ = std::make_shared<FakeEventHistory>();
};

platform::WallTime utc(int64_t millisecondsSinceEpoch) {
  return platform::WallTime(std::chrono::milliseconds(millisecondsSinceEpoch));
}

TEST_F(DiagnosticTimelineTest, BuildsTheRecordFromTheEmitTimeClocksAndCategory) {
  time_.scheduler().advance(1234ms);
  time_.scheduler().setWallTime(utc(1767323045678));  // 2026-01-02T03:04:05.678Z
  const int64_t uptimeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(time_.clock().systemUptime())
          .count();

  DiagnosticTimeline::emit("dictation_latency", "DictationLatency", {{"stage", "firstAudio"}},
                           std::nullopt, history_);
  // Time moving on before delivery must not change the record.
  time_.scheduler().advance(5s);
  drainTimeline();

  const auto events = history_->external();
  ASSERT_EQ(events.size(), 1u);
  const DiagnosticEvent& record = events[0];
  EXPECT_EQ(record.schemaVersion, 2);
  EXPECT_EQ(record.timestamp, "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(record.processID, 0);
  EXPECT_EQ(record.level, DiagnosticLevel::notice);
  EXPECT_EQ(record.category, "DictationLatency");
  EXPECT_EQ(record.message, "[DictationLatency]");
  EXPECT_EQ(record.sessionID, history_->sessionID);
  EXPECT_EQ(record.metadata, (DiagnosticMetadata{{"stage", "firstAudio"},
                                                 {"event", "dictation_latency"},
                                                 {"monotonicMs", std::to_string(uptimeMs)}}));
  EXPECT_TRUE(history_->appended().empty());
}

TEST_F(DiagnosticTimelineTest, SessionAndReservedFieldsFollowTheWorkflowAndDropCount) {
  struct Case {
    const char* name;
    std::optional<std::string> workflow;
    std::string expectedSession;
    DiagnosticMetadata expectedReserved;  // "event" and "monotonicMs" checked apart
  };
  const DiagnosticTimeline::Fields callerFields{{"event", "spoofed"},
                                                {"monotonicMs", "-1"},
                                                {"workflowID", "caller-workflow"},
                                                {"droppedEvents", "caller-drops"},
                                                {"other", "kept"}};
  const std::vector<Case> cases{
      {"with workflow", "wf-1", "wf-1",
       {{"workflowID", "wf-1"}, {"droppedEvents", "caller-drops"}, {"other", "kept"}}},
      {"without workflow", std::nullopt, history_->sessionID,
       {{"workflowID", "caller-workflow"}, {"droppedEvents", "caller-drops"}, {"other", "kept"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto history = std::make_shared<FakeEventHistory>();
    DiagnosticTimeline::emit("bubble_state", "OnboardingBubble", callerFields, c.workflow, history);
    drainTimeline();
    const auto events = history->external();
    ASSERT_EQ(events.size(), 1u);
    auto metadata = events[0].metadata;
    EXPECT_EQ(events[0].sessionID, c.expectedSession);
    EXPECT_EQ(metadata["event"], "bubble_state");
    EXPECT_NE(metadata["monotonicMs"], "-1");
    metadata.erase("event");
    metadata.erase("monotonicMs");
    EXPECT_EQ(metadata, c.expectedReserved);
  }
}

TEST_F(DiagnosticTimelineTest, RefusesBeyondTheInFlightLimitAndReportsTheDropsOnce) {
  {
    QueueBlocker blocker;
    for (int i = 0; i < DiagnosticTimeline::kInFlightLimit; ++i) {
      DiagnosticTimeline::emit("accepted", "Test", {{"n", std::to_string(i)}}, std::nullopt,
                               history_);
    }
    DiagnosticTimeline::emit("refused", "Test", {}, std::nullopt, history_);
    DiagnosticTimeline::emit("refused", "Test", {}, std::nullopt, history_);
    // Without a history an event is neither sent nor counted as dropped.
    for (int i = 0; i < 3; ++i) {
      DiagnosticTimeline::emit("no_history", "Test", {}, std::nullopt, nullptr);
    }
  }
  drainTimeline();

  auto events = history_->external();
  ASSERT_EQ(events.size(), static_cast<size_t>(DiagnosticTimeline::kInFlightLimit));
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].metadata.at("n"), std::to_string(i));  // delivered in emit order
    ASSERT_EQ(events[i].metadata.count("droppedEvents"), 0u);
  }

  DiagnosticTimeline::emit("after_drain", "Test", {}, std::nullopt, history_);
  DiagnosticTimeline::emit("next", "Test", {}, std::nullopt, history_);
  drainTimeline();
  events = history_->external();
  ASSERT_EQ(events.size(), static_cast<size_t>(DiagnosticTimeline::kInFlightLimit) + 2);
  const auto& carrier = events[events.size() - 2];
  const auto& next = events.back();
  EXPECT_EQ(carrier.metadata.at("event"), "after_drain");
  EXPECT_EQ(carrier.metadata.at("droppedEvents"), "2");
  EXPECT_EQ(next.metadata.count("droppedEvents"), 0u);
}

TEST_F(DiagnosticTimelineTest, EventsFromManyThreadsAllArriveInPerThreadOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;  // together below the in-flight limit
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        DiagnosticTimeline::emit("tick", "Test", {{"thread", std::to_string(t)}, {"i", std::to_string(i)}},
                                 "wf-" + std::to_string(t), history_);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  drainTimeline();

  const auto events = history_->external();
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> nextIndex(kThreads, 0);
  for (const auto& event : events) {
    const int t = std::stoi(event.metadata.at("thread"));
    EXPECT_EQ(std::stoi(event.metadata.at("i")), nextIndex[t]++);
    EXPECT_EQ(event.sessionID, "wf-" + std::to_string(t));
    EXPECT_EQ(event.metadata.count("droppedEvents"), 0u);
  }
}

TEST_F(DiagnosticTimelineTest, CheckpointComesAfterEarlierEventsAndBeforeLaterOnes) {
  auto history = std::make_shared<OrderedHistory>();
  UnifiedEventHistory::setShared(history);
  {
    QueueBlocker blocker;  // the checkpoint must wait for queued events, not race them
    DiagnosticTimeline::emit("first", "Test", {}, std::nullopt, history);
    DiagnosticTimeline::emit("second", "Test", {}, std::nullopt, history);
    DiagnosticTimeline::checkpoint();
    DiagnosticTimeline::emit("third", "Test", {}, std::nullopt, history);
  }
  drainTimeline();
  EXPECT_EQ(history->log(), (std::vector<std::string>{"first", "second", "checkpoint", "third"}));
}

// Events queued together reach the history together, but never across a
// checkpoint or a pending-events callback asked for between them: what the
// callback sees is exactly what was emitted before it.
TEST_F(DiagnosticTimelineTest, ACallbackSeesExactlyTheEventsEmittedBeforeIt) {
  auto history = std::make_shared<OrderedHistory>();
  std::vector<std::vector<std::string>> seen;
  {
    QueueBlocker blocker;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i <= round; ++i) {
        DiagnosticTimeline::emit("r" + std::to_string(round) + "e" + std::to_string(i), "Test", {}, std::nullopt,
                                 history);
      }
      DiagnosticTimeline::afterPendingEvents([&seen, history] { seen.push_back(history->log()); });
    }
    DiagnosticTimeline::emit("last", "Test", {}, std::nullopt, history);
  }
  drainTimeline();
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{
                      {"r0e0"},
                      {"r0e0", "r1e0", "r1e1"},
                      {"r0e0", "r1e0", "r1e1", "r2e0", "r2e1", "r2e2"},
                  }));
  EXPECT_EQ(history->log().back(), "last");
}

TEST_F(DiagnosticTimelineTest, CheckpointUsesTheSharedHistoryOfTheMomentItRuns) {
  struct Case {
    const char* name;
    bool sharedWhenCalled;
    bool sharedWhenRun;
    int expectedCheckpoints;
  };
  const Case cases[] = {
      {"no shared history at all", false, false, 0},
      {"history removed before the job ran", true, false, 0},
      {"history installed before the job ran", false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto history = std::make_shared<FakeEventHistory>();
    UnifiedEventHistory::setShared(c.sharedWhenCalled ? history : nullptr);
    {
      QueueBlocker blocker;
      DiagnosticTimeline::checkpoint();
      UnifiedEventHistory::setShared(c.sharedWhenRun ? history : nullptr);
    }
    drainTimeline();
    EXPECT_EQ(history->checkpoints(), c.expectedCheckpoints);
    EXPECT_TRUE(history->external().empty());
  }
}

TEST_F(DiagnosticTimelineTest, AHistoryThatThrowsStillFreesItsInFlightSlot) {
  class ThrowingHistory : public FakeEventHistory {
   public:
    void appendExternal(const DiagnosticEvent&) override { throw std::runtime_error("spool full"); }
  };
  auto throwing = std::make_shared<ThrowingHistory>();
  for (int i = 0; i < DiagnosticTimeline::kInFlightLimit + 10; ++i) {
    DiagnosticTimeline::emit("lost", "Test", {}, std::nullopt, throwing);
    if (i % 256 == 0) drainTimeline();
  }
  drainTimeline();
  // Had a slot leaked per failure, this event would now be refused.
  DiagnosticTimeline::emit("after", "Test", {}, std::nullopt, history_);
  drainTimeline();
  ASSERT_EQ(history_->external().size(), 1u);
}

// ---- A history that gathers builds the events in its own turn, without
// the timeline's queue (held throughout below).

TEST_F(DiagnosticTimelineTest, AGatheringHistoryBuildsEachBurstInItsTurnInEmitOrder) {
  auto history = std::make_shared<GatheringHistory>();
  std::vector<std::string> seen;
  QueueBlocker blocker;
  DiagnosticTimeline::emit("a", "Test", {}, std::nullopt, history);
  DiagnosticTimeline::emit("b", "Test", {}, std::nullopt, history);
  DiagnosticTimeline::afterPendingEvents([&seen, history] { seen = history->log(); });
  DiagnosticTimeline::emit("c", "Test", {}, std::nullopt, history);
  EXPECT_EQ(history->log(), (std::vector<std::string>{"gathered", "gathered"}))
      << "one hand-over a burst; the callback starts the next";
  EXPECT_TRUE(history->external().empty()) << "nothing is built before the history's turn";

  history->runTurn();
  EXPECT_EQ(seen, (std::vector<std::string>{"gathered", "gathered", "a", "b"}));
  EXPECT_EQ(history->log(), (std::vector<std::string>{"gathered", "gathered", "a", "b", "c"}));
  const auto events = history->external();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].sessionID, history->sessionID);
  EXPECT_EQ(events[0].message, "[Test]");
}

TEST_F(DiagnosticTimelineTest, ACheckpointKeepsItsPlaceAmongEventsAGatheringHistoryHolds) {
  struct Case {
    const char* name;
    bool eventInFlightElsewhere;  // on the timeline's queue, to a history that does not gather
    std::vector<std::string> atCall;
    std::vector<std::string> afterTurn;
  };
  const Case cases[] = {
      {"only the gathering history holds events", false,
       {"gathered", "checkpoint", "gathered"},
       {"gathered", "checkpoint", "gathered", "first", "second"}},
      {"an earlier event still on its way elsewhere", true,
       {"gathered", "gathered"},
       {"gathered", "gathered", "first", "checkpoint", "second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto history = std::make_shared<GatheringHistory>();
    auto elsewhere = std::make_shared<OrderedHistory>();
    UnifiedEventHistory::setShared(history);
    {
      QueueBlocker blocker;
      if (c.eventInFlightElsewhere) DiagnosticTimeline::emit("elsewhere", "Test", {}, std::nullopt, elsewhere);
      DiagnosticTimeline::emit("first", "Test", {}, std::nullopt, history);
      DiagnosticTimeline::checkpoint();
      DiagnosticTimeline::emit("second", "Test", {}, std::nullopt, history);
      EXPECT_EQ(history->log(), c.atCall);
    }
    for (int i = 0; i < 1000 && elsewhere->log().size() < (c.eventInFlightElsewhere ? 1u : 0u); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    history->runTurn();
    EXPECT_EQ(history->log(), c.afterTurn);
    UnifiedEventHistory::setShared(nullptr);
  }
}

TEST_F(DiagnosticTimelineTest, EventsAGatheringHistoryDropsUnrunFreeTheirSlotsAndTheirWaiters) {
  auto history = std::make_shared<GatheringHistory>();
  for (int i = 0; i < DiagnosticTimeline::kInFlightLimit; ++i) {
    DiagnosticTimeline::emit("lost", "Test", {}, std::nullopt, history);
  }
  DiagnosticTimeline::emit("refused", "Test", {}, std::nullopt, history);
  std::promise<void> waited;
  auto waitedFuture = waited.get_future();
  DiagnosticTimeline::afterPendingEvents([&waited] { waited.set_value(); });
  EXPECT_EQ(waitedFuture.wait_for(50ms), std::future_status::timeout);

  history->dropTurn();
  EXPECT_EQ(waitedFuture.wait_for(0s), std::future_status::ready);
  DiagnosticTimeline::emit("after", "Test", {}, std::nullopt, history);
  history->runTurn();
  const auto events = history->external();
  ASSERT_EQ(events.size(), 1u) << "a slot leaked per dropped event would refuse this one";
  EXPECT_EQ(events[0].metadata.at("event"), "after");
  EXPECT_EQ(events[0].metadata.at("droppedEvents"), "1");
}

TEST_F(DiagnosticTimelineTest, OnlyOneSystemQueryRunsAtATime) {
  EXPECT_EQ(DiagnosticTimeline::systemQueue().label(), "Rirerezudu.system-audio-evidence");
  EXPECT_TRUE(DiagnosticTimeline::beginSystemQuery());
  EXPECT_FALSE(DiagnosticTimeline::beginSystemQuery());
  DiagnosticTimeline::endSystemQuery();
  EXPECT_TRUE(DiagnosticTimeline::beginSystemQuery());
  DiagnosticTimeline::endSystemQuery();
}

}  // namespace
}  // namespace rz
