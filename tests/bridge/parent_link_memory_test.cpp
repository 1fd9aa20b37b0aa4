// The helper's resident memory does not grow with the number of lines it has
// served over the parent link.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "support/temp_home.h"
#include "support/test_parent.h"

namespace rz {
namespace {

using nlohmann::json;

// Waits until the helper's log file has stopped changing: the records of the
// lines served so far are written and the log's queue holds nothing. On a
// loaded machine that queue can lag far behind the answers.
void waitForQuietLog() {
  const auto log = test::currentHome() / "Library/Logs/DezodUdividozor/DezodUdividozor.jsonl";
  std::error_code error;
  auto last = std::filesystem::last_write_time(log, error);
  int quietPolls = 0;
  for (int i = 0; i < 600 && quietPolls < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto now = std::filesystem::last_write_time(log, error);
    quietPolls = now == last ? quietPolls + 1 : 0;
    last = now;
  }
}

// Sends `count` valid envelopes in batches and reads every result.
void serve(test::TestParent& parent, int count, int& next) {
  constexpr int kBatch = 200;
  for (int sent = 0; sent < count; sent += kBatch) {
    std::string batch;
    for (int i = 0; i < kBatch; ++i) {
      batch += json{{"authToken", parent.secret()},
                    {"surface", (next % 2) ? "settings" : "onboarding"},
                    {"message", test::TestParent::actionEnvelope("ready", "r" + std::to_string(next++))}}
                   .dump() +
               "\n";
    }
    parent.sendRaw(batch);
    ASSERT_TRUE(parent.waitForResult("r" + std::to_string(next - 1))) << "no result for batch ending " << next - 1;
  }
}

TEST(ParentLinkMemory, ResidentMemoryStaysFlatAsLinesAreServed) {
  test::TestParent parent;
  ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
      << parent.standardError();
  int next = 0;
  serve(parent, 2'000, next);  // warm-up: allocator pools, log file, first states
  // The first span may still grow while queues (the log file's, the output
  // queue) back up on a loaded machine; what a span frees is reused by the
  // next, so the second span shows what is really kept per line.
  serve(parent, 10'000, next);
  waitForQuietLog();
  const long settled = test::residentKilobytes(parent.pid());
  serve(parent, 10'000, next);
  waitForQuietLog();
  const long later = test::residentKilobytes(parent.pid());
  ASSERT_GT(settled, 0);
  // 10,000 more lines may not cost more than a few megabytes (allocator
  // noise), far below what keeping anything per line would take.
  // (AddressSanitizer's quarantine holds freed memory back, so resident
  // memory says nothing there.)
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(later - settled, 4 * 1024) << "settled " << settled << " kB, later " << later << " kB";
#endif
  parent.closePipe();
  EXPECT_EQ(parent.wait(), std::optional<int>(0));
}

}  // namespace
}  // namespace rz
