// The process entry hands its process-wide services their time in one
// place: every one of them then reads the handed clock, runs its main-thread
// work on the handed loop, and gets back what it held when that is handed
// back.

#include "shell/ProcessServicesHandOff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/HandedServices.h"
#include "foundation/MainActorWatchdog.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "reporting/DictationFeedback.h"
#include "services/AppUpdateAdmission.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

// 2001-01-01T00:00:00.000Z: no machine running these tests reads it.
const platform::WallTime kHandedWall{std::chrono::seconds(platform::kReferenceDateOffsetSeconds)};

struct Reading {
  const char* name;
  std::function<bool()> readsHandedTime;
};

std::vector<Reading> readings(test::CapturedDiagnostics& diagnostics, platform::VirtualScheduler& handed) {
  return {
      {"the logging facade's stamp",
       [&diagnostics] {
         Diagnostics::shared().record("[HandOff] probe");
         const auto events = diagnostics.events("[HandOff]");
         return !events.empty() && events.back().timestamp == "2001-01-01T00:00:00.000Z";
       }},
      {"a feedback trace's start",
       [] { return DictationFeedbackTrace(1024, nullptr).snapshot().startedAt == kHandedWall; }},
      {"the timed operations' clock",
       [&handed] { return MainActorOperation::now() == handed.clock().systemUptime(); }},
  };
}

TEST(ProcessServicesHandOff, EveryServiceFollowsTheHandedTimeUntilItIsHandedBack) {
  test::CapturedDiagnostics diagnostics;
  auto handed = std::make_shared<platform::VirtualScheduler>();
  handed->advance(7h);  // an uptime no test process has reached
  handed->setWallTime(kHandedWall);

  auto handBack = handProcessServices({handed, &platform::MainLoop::shared()});
  for (const auto& reading : readings(diagnostics, *handed)) {
    EXPECT_TRUE(reading.readsHandedTime()) << reading.name << " while handed";
  }
  handBack();
  for (const auto& reading : readings(diagnostics, *handed)) {
    EXPECT_FALSE(reading.readsHandedTime()) << reading.name << " once handed back";
  }
}

TEST(ProcessServicesHandOff, MainThreadWorkRunsOnTheHandedLoop) {
  test::CapturedDiagnostics diagnostics;
  platform::MainLoop own;
  own.bindToCurrentThread();
  auto handBack = handProcessServices({std::make_shared<platform::VirtualScheduler>(), &own});

  auto admission = AppUpdateAdmission::make(false);
  admission->isBusy = [] { return false; };
  int restarts = 0;
  admission->restart = [&restarts] { ++restarts; };
  admission->updateRequired();
  admission->updatePrepared();
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(restarts, 0) << "the process's loop was not handed";
  own.runUntilIdle();
  EXPECT_EQ(restarts, 1) << "the evaluation ran on the handed loop";
  handBack();
}

}  // namespace
}  // namespace rz
