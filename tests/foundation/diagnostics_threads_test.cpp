// The logging call from any thread: records made off the main thread reach
// the log file and the sinks on the main thread, whole, and each thread's in
// the order it made them.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/DiagnosticSinks.h"
#include "foundation/Diagnostics.h"
#include "foundation/captured_diagnostics.h"
#include "platform/main_loop.h"
#include "support/latch.h"

namespace rz {
namespace {

// Notes the thread each record reached it on.
class ThreadNotingSink : public DiagnosticSink {
 public:
  void consume(const DiagnosticEvent& event) override {
    std::lock_guard guard(lock_);
    threads_[std::this_thread::get_id()] += 1;
    categories_.push_back(event.category);
  }
  std::map<std::thread::id, int> threads() {
    std::lock_guard guard(lock_);
    return threads_;
  }

 private:
  std::mutex lock_;
  std::map<std::thread::id, int> threads_;
  std::vector<std::string> categories_;
};

// Long enough that a record cut or interleaved with another shows, short
// enough that every record stays in the one log file (no rotation).
std::string payload(int thread, int sequence) {
  return std::string(64, static_cast<char>('a' + thread)) + "-" + std::to_string(sequence);
}

TEST(DiagnosticsFromAnyThread, TenThreadsAtOnceEveryRecordWholeAndEachThreadInOrder) {
  test::CapturedDiagnostics log;
  auto sink = std::make_shared<ThreadNotingSink>();
  Diagnostics::shared().addSink(sink);

  constexpr int kThreads = 10;
  constexpr int kRecordsEach = 300;
  test::Latch start;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.wait();
      for (int i = 0; i < kRecordsEach; ++i) {
        const std::string thread = std::to_string(t);
        const std::string sequence = std::to_string(i);
        Diagnostics::shared().record(
            "[ThreadLog] thread=" + thread + " seq=" + sequence + " payload=" + payload(t, i),
            i % 2 ? DiagnosticLevel::info : DiagnosticLevel::warning,
            {{"thread", thread}, {"seq", sequence}, {"payload", payload(t, i)}});
      }
      finished.fetch_add(1);
    });
  }
  start.release();
  // The main thread logs too while the others do, as the process would.
  int mainRecords = 0;
  const bool done = platform::MainLoop::shared().runUntil([&] {
    Diagnostics::shared().record("[MainLog] seq=" + std::to_string(mainRecords++));
    return finished.load() == kThreads;
  });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(done);
  platform::MainLoop::shared().runUntilIdle();

  const auto events = log.events("[ThreadLog]");
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kRecordsEach));
  std::map<int, int> next;
  for (const auto& event : events) {
    const int t = std::stoi(event.metadata.at("thread"));
    const int i = std::stoi(event.metadata.at("seq"));
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    EXPECT_EQ(event.metadata.at("payload"), payload(t, i));
    EXPECT_EQ(event.message, "[ThreadLog] thread=" + std::to_string(t) + " seq=" +
                                 std::to_string(i) + " payload=" + payload(t, i));
    EXPECT_EQ(event.level, i % 2 ? DiagnosticLevel::info : DiagnosticLevel::warning);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kRecordsEach) << "thread " << t;
  EXPECT_EQ(log.events("[MainLog]").size(), static_cast<std::size_t>(mainRecords));
  EXPECT_TRUE(log.events("[Logging] action=dropped").empty()) << "nothing was dropped";

  // Every record, whoever made it, reached the sink on the main thread.
  const auto seen = sink->threads();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.begin()->first, std::this_thread::get_id());
  EXPECT_EQ(seen.begin()->second, kThreads * kRecordsEach + mainRecords);
}

TEST(DiagnosticsFromAnyThread, AMainThreadRecordComesAfterWhatAnotherThreadLoggedBeforeIt) {
  test::CapturedDiagnostics log;
  std::thread([] {
    Diagnostics::shared().record("[Order] step=1");
    Diagnostics::shared().record("[Order] step=2");
  }).join();
  // No main-loop turn in between: the main thread's own record lets the
  // queued ones through first.
  EXPECT_TRUE(log.events("[Order]").empty());
  Diagnostics::shared().record("[Order] step=3");
  EXPECT_EQ(log.messages("[Order]"),
            (std::vector<std::string>{"[Order] step=1", "[Order] step=2", "[Order] step=3"}));
  // The drain already posted finds nothing left to write.
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(log.events("[Order]").size(), 3u);
}

TEST(DiagnosticsFromAnyThread, AFullQueueDropsAndCountsWithoutLosingWhatItHolds) {
  test::CapturedDiagnostics log;
  constexpr std::size_t kOver = 25;
  std::thread([] {
    for (std::size_t i = 0; i < Diagnostics::kMaximumQueuedRecords + kOver; ++i) {
      Diagnostics::shared().record("[Flood] seq=" + std::to_string(i), DiagnosticLevel::debug);
    }
  }).join();
  platform::MainLoop::shared().runUntilIdle();

  const auto flood = log.events("[Flood]");
  ASSERT_EQ(flood.size(), Diagnostics::kMaximumQueuedRecords);
  EXPECT_EQ(flood.front().message, "[Flood] seq=0");
  EXPECT_EQ(flood.back().message,
            "[Flood] seq=" + std::to_string(Diagnostics::kMaximumQueuedRecords - 1));
  const auto dropped = log.events("[Logging] action=dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, DiagnosticLevel::warning);
  EXPECT_EQ(dropped[0].message,
            "[Logging] action=dropped reason=queue_overflow count=" + std::to_string(kOver) + " unit=events");
  EXPECT_EQ(dropped[0].metadata.at("count"), std::to_string(kOver));

  // The queue takes records again once drained.
  std::thread([] { Diagnostics::shared().record("[Flood] after"); }).join();
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(log.messages("[Flood] after"), std::vector<std::string>{"[Flood] after"});
}

TEST(DiagnosticsFromAnyThread, AFacadeGoingAwayWritesWhatOtherThreadsQueued) {
  platform::MainLoop::shared().bindToCurrentThread();
  test::TempDir dir("rz-diag-gone");
  auto file = std::make_shared<PersistentDiagnosticLog>(dir.path() / "logs");
  {
    Diagnostics gone(file, [] { return std::shared_ptr<DiagnosticHistorySink>(); },
                     [] { return false; });
    std::thread([&] { gone.record("[Late] x"); }).join();
  }
  // The drain it posted runs after the facade is gone and does nothing.
  platform::MainLoop::shared().runUntilIdle();
  file->flush();
  std::vector<std::string> messages;
  for (const auto& event : test::readLogEvents(file->fileURL())) messages.push_back(event.message);
  EXPECT_EQ(messages, std::vector<std::string>{"[Late] x"});
}

// A thread may take the facade (`Diagnostics::shared()`, evaluated before the
// message is built) just as a test's own facade is replaced: a pool thread
// of the code under test logging while the test that made it ends. Its
// record must land in the facade installed when it is made, never in the one
// that has gone.
TEST(DiagnosticsFromAnyThread, ARecordBegunAsATestsFacadeIsReplacedGoesToTheFacadeInstalledThen) {
  test::Latch fetched;
  test::Latch replaced;
  auto first = std::make_unique<test::CapturedDiagnostics>();
  std::thread late([&] {
    Diagnostics& facade = Diagnostics::shared();
    fetched.release();
    replaced.wait();
    facade.record("[Late] made after the first facade went");
  });
  fetched.wait();
  first.reset();
  test::CapturedDiagnostics second;
  replaced.release();
  late.join();
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(second.messages("[Late]"), std::vector<std::string>{"[Late] made after the first facade went"});
}

}  // namespace
}  // namespace rz
