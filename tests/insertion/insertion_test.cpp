// Pasteboard lease ownership and the background Accessibility work report.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/captured_diagnostics.h"
#include "insertion/OpaqueIBeamPasteboardLease.h"
#include "insertion/SubmissionAXWork.h"

namespace rz {
namespace {

// Exercises the lease with a scripted transaction that gives a preset answer and counts restore
// calls, so no pasteboard takes part. The background work test instead uses the shared main loop
// and real threads, and therefore has to poll for its outcome.
class ScriptedTransaction : public PasteboardTransaction {
 public:
  bool finished = false;
  PasteboardRestoration answer = PasteboardRestoration::restored;
  int restores = 0;
  bool isFinished() const override { return finished; }
  PasteboardRestoration restoreIfOwned() override {
    ++restores;
    return answer;
  }
};

TEST(OpaqueIBeamPasteboardLease, RestoresOnlyTheTransactionItHolds) {
  OpaqueIBeamPasteboardLease lease;
  // Null means "whatever is held", and an empty lease has nothing to answer for.
  EXPECT_EQ(lease.restoreIfOwned(nullptr), std::nullopt);

  auto held = std::make_shared<ScriptedTransaction>();
  ScriptedTransaction other;
  lease.hold(held);
  EXPECT_EQ(lease.restoreIfOwned(&other), std::nullopt);
  EXPECT_TRUE(lease.transaction());  // a stranger's restore leaves it held

  // The lease passes on the transaction's own answer and lets go of it even when the clipboard was
  // not put back.
  held->answer = PasteboardRestoration::preservedNewerClipboard;
  EXPECT_EQ(lease.restoreIfOwned(held.get()), PasteboardRestoration::preservedNewerClipboard);
  EXPECT_FALSE(lease.transaction());
  EXPECT_EQ(lease.restoreIfOwned(nullptr), std::nullopt);

  auto finished = std::make_shared<ScriptedTransaction>();
  finished->finished = true;
  lease.hold(finished);
  // A finished transaction is reported from isFinished alone: restoreIfOwned is not called on it,
  // yet the lease is still emptied.
  EXPECT_EQ(lease.restoreIfOwned(nullptr), PasteboardRestoration::alreadyFinished);
  EXPECT_EQ(finished->restores, 0);
  EXPECT_FALSE(lease.transaction());
}

TEST(SubmissionAXWork, RunsOffTheMainThreadAndReportsItsDuration) {
  test::CapturedDiagnostics diagnostics;
  const auto mainThread = std::this_thread::get_id();
  std::optional<int> result;
  std::thread::id workThread;
  SubmissionAXWork::run<int>(
      "probeFocus", platform::Runtime::clock(), platform::MainLoop::shared(),
      [&] {
        workThread = std::this_thread::get_id();
        return 42;
      },
      [&](int value) { result = value; });
  // The result and the report are awaited separately, as either may be missing when the other is
  // there. The bound of 2000 rounds, each sleeping at least 1 ms, turns a lost callback into a
  // failure instead of a hang.
  for (int i = 0; i < 2000 && (!result || diagnostics.messages("[UIOperation]").empty()); ++i) {
    platform::MainLoop::shared().runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(result, 42);
  EXPECT_NE(workThread, mainThread);
  auto reports = diagnostics.messages("[UIOperation]");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("[UIOperation] uiOperation=probeFocus execution=background elapsedMs="));
}

}  // namespace
}  // namespace rz
