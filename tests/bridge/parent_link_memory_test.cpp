// The helper's resident memory does not grow with the number of lines it has
// served over the parent link.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/test_parent.h"

namespace rz {
namespace {

using nlohmann::json;

// Resident memory of `pid` in kB, from /proc/<pid>/status.
long residentKilobytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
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
  const long settled = residentKilobytes(parent.pid());
  serve(parent, 10'000, next);
  const long later = residentKilobytes(parent.pid());
  ASSERT_GT(settled, 0);
  // 10,000 more lines may not cost more than a few megabytes (allocator
  // noise), far below what keeping anything per line would take.
  EXPECT_LT(later - settled, 4 * 1024) << "settled " << settled << " kB, later " << later << " kB";
  parent.closePipe();
  EXPECT_EQ(parent.wait(), std::optional<int>(0));
}

}  // namespace
}  // namespace rz
