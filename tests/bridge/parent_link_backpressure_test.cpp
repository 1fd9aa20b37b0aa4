// A parent that writes far more than the helper can answer and never reads
// the answers: the helper stops reading, holds its memory to a bound, and
// ends cleanly once the parent closes the link.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "support/test_parent.h"

namespace rz {
namespace {

using nlohmann::json;

TEST(ParentLinkBackpressure, AParentThatNeverReadsItsAnswersCannotGrowTheHelper) {
  test::TestParent parent;
  ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
      << parent.standardError();
  // Memory the helper allocated itself: the resident pages of its executable
  // depend on code layout, not on what it keeps for the unread answers.
  const long idle = test::anonymousResidentKilobytes(parent.pid());
  ASSERT_GT(idle, 0);

  constexpr int kLines = 100'000;
  std::string lines;
  for (int i = 0; i < kLines; ++i) {
    lines += json{{"authToken", parent.secret()},
                  {"surface", (i % 2) ? "settings" : "onboarding"},
                  {"message", test::TestParent::actionEnvelope("refresh", "r" + std::to_string(i))}}
                 .dump() +
             "\n";
  }
  // Every refresh is answered with the whole state (more than a kilobyte), so
  // the answers to all lines would take well over 100 MB.
  const std::size_t taken = parent.child().offerStdin(lines, std::chrono::seconds(3));
  // Everything the helper took stays well under 2 MB of lines (it stops at a
  // few hundred waiting answers and a few chunks of unread lines).
  EXPECT_LT(taken, std::size_t{2} << 20) << "the helper read on while its answers were not read";
  const long stalled = test::anonymousResidentKilobytes(parent.pid());
  ASSERT_GT(stalled, 0) << "the helper ended: " << parent.standardError();
  // What the helper holds for the waiting work is a couple of megabytes (a
  // few hundred answers and the log records behind them); reading on would
  // hold every line taken and its answer, tens of megabytes. (The sanitizers'
  // shadow memory, and AddressSanitizer's quarantine, make resident memory say
  // nothing about what is kept.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(stalled, 8 * 1024);
  EXPECT_LT(stalled - idle, 6 * 1024) << "idle " << idle << " kB, stalled " << stalled << " kB, taken " << taken
                                       << " of " << lines.size() << " bytes";
#endif

  // The parent closes its end and still reads nothing: the helper sees the
  // end of input and ends normally, its unwritten answers given up.
  parent.closePipe();
  EXPECT_EQ(parent.child().wait(std::chrono::seconds(60), false), std::optional<int>(0)) << parent.standardError();
}

}  // namespace
}  // namespace rz
