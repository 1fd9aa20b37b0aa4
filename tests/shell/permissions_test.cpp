// The onboarding readiness probes: one at a time, numbered, run off the main
// thread, and their results handed back on the main thread only while the
// probe is still wanted.
#include "shell/Permissions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/main_loop.h"

namespace rz {
namespace {

using platform::MainLoop;
using Probe = AccessibilitySupport::PermissionProbe;

struct Applied {
  Probe probe;
  std::string reason;
  int64_t number;
  bool onMainThread;
};

class PermissionsTest : public testing::Test {
 protected:
  std::shared_ptr<Permissions> make() {
    return Permissions::make(
        platform::MicrophoneAuthorizationStatus::notDetermined,
        [this] {
          probedOffMain_ = probedOffMain_ && !MainLoop::shared().isMainThread();
          return Probe{true, -25211, AccessibilitySupport::PermissionReadiness::waitingForSystem};
        },
        [this](const Probe& probe, const std::string& reason, int64_t number) {
          applied_.push_back({probe, reason, number, MainLoop::shared().isMainThread()});
        },
        [this](std::function<void()> job) { jobs_.push_back(std::move(job)); });
  }
  // Runs the probes handed off so far on a thread of their own, then the
  // main-thread work they posted.
  void runProbes() {
    auto jobs = std::move(jobs_);
    jobs_.clear();
    std::thread worker([&] {
      for (auto& job : jobs) job();
    });
    worker.join();
    MainLoop::shared().runUntilIdle();
  }

  test::CapturedDiagnostics diagnostics_;
  std::vector<std::function<void()>> jobs_;
  std::atomic<bool> probedOffMain_{true};
  std::vector<Applied> applied_;
};

TEST_F(PermissionsTest, ASecondRequestWhileAProbeRunsIsAbsorbed) {
  auto permissions = make();
  permissions->observeOnboardingPermissionReadiness("helper_launch");
  permissions->observeOnboardingPermissionReadiness("renderer_refresh");
  EXPECT_EQ(diagnostics_.messages("[PermissionProbe]"),
            std::vector<std::string>{"[PermissionProbe] state=scheduled count=1 reason=helper_launch"});

  runProbes();
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0].reason, "helper_launch");
  EXPECT_EQ(applied_[0].number, 1);
  EXPECT_EQ(applied_[0].probe.error, -25211);
  EXPECT_TRUE(applied_[0].onMainThread);
  EXPECT_TRUE(probedOffMain_);
  EXPECT_FALSE(permissions->accessibilityProbeTask().has_value());

  // Once the first has reported, the next request runs a probe of its own.
  permissions->observeOnboardingPermissionReadiness("explicit_request");
  runProbes();
  ASSERT_EQ(applied_.size(), 2u);
  EXPECT_EQ(applied_[1].reason, "explicit_request");
  EXPECT_EQ(applied_[1].number, 2);
  EXPECT_EQ(diagnostics_.messages("[PermissionProbe]").back(),
            "[PermissionProbe] state=scheduled count=2 reason=explicit_request");
}

TEST_F(PermissionsTest, AResultNoLongerWantedIsDropped) {
  struct Case {
    const char* name;
    bool cancel;
    bool release;
  } cases[] = {{"probe called off", true, false}, {"component gone", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    applied_.clear();
    auto permissions = make();
    permissions->observeOnboardingPermissionReadiness("helper_launch");
    if (c.cancel) permissions->cancelReadinessProbe();
    if (c.release) permissions.reset();
    runProbes();
    EXPECT_TRUE(applied_.empty());
    if (permissions) EXPECT_FALSE(permissions->accessibilityProbeTask().has_value());
  }
}

}  // namespace
}  // namespace rz
