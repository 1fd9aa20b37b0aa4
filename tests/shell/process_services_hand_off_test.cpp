// The process entry hands its process-wide services their time in one
// place: every one of them then reads the handed clock, runs its main-thread
// work on the handed loop, and gets back what it held when that is handed
// back.

#include "shell/ProcessServicesHandOff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/HandedServices.h"
#include "foundation/MainActorWatchdog.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "recovery/RecoveryStorage.h"
#include "reporting/DictationFeedback.h"
#include "services/AppUpdateAdmission.h"
#include "speechstream/connection_test_support.h"
#include "support/temp_home.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationTransport.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

// 2001-01-01T00:00:00.000Z: no machine running these tests reads it.
const platform::WallTime kHandedWall{std::chrono::seconds(platform::kReferenceDateOffsetSeconds)};

// The pooled transport made now: when its last pong was, as it reads its
// clock on creation. The pool is emptied around it so that each reading
// makes a transport of its own.
std::optional<double> freshPooledTransportPong() {
  PersistentDictationPool::resetForTesting();
  // No account session: maintenance runs without going on the network.
  const auto relay = std::make_shared<DictationRelay>("https://handed.example", [] { return std::optional<std::string>(); },
                                                      [] {}, "v3/dictation", "kv_stream_", "DictationRelay",
                                                      std::string("1"));
  auto snapshot = test::startOnMain(PersistentDictationPool::transport(relay)->snapshotForTesting());
  const bool done = platform::MainLoop::shared().runUntil([&] { return snapshot->done; }, std::chrono::seconds(10));
  PersistentDictationPool::resetForTesting();
  if (!done || !snapshot->value) return std::nullopt;
  return snapshot->value->lastPong;
}

// Whether a journal made by the process's journal store now arms its expiry
// on `handed`.
bool journalExpiryArmedOn(platform::VirtualScheduler& handed) {
  test::TempDir folder("rz-handoff-journal");
  const std::size_t before = handed.pendingTimers();
  auto journal = DurableDictationJournalStore::standard()->create(folder.path() / "journals", std::nullopt,
                                                                   std::chrono::system_clock::now(), false);
  return journal && handed.pendingTimers() == before + 1;
}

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
      {"the pooled dictation transport's pong clock",
       [&handed] {
         return freshPooledTransportPong() ==
                std::chrono::duration<double>(handed.clock().systemUptime()).count();
       }},
      {"the recovery journals' expiry timers", [&handed] { return journalExpiryArmedOn(handed); }},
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

TEST(ProcessServicesHandOff, TheDictationRelaysUpdateDemandReachesTheHandedLoop) {
  test::CapturedDiagnostics diagnostics;
  platform::MainLoop own;
  own.bindToCurrentThread();
  auto handBack = handProcessServices({std::make_shared<platform::VirtualScheduler>(), &own});
  auto& admission = AppUpdateAdmission::shared();
  const auto wasBusy = std::exchange(admission.isBusy, [] { return true; });  // no restart from here
  admission.requiresUpdate = false;

  // The service demands it from a transport thread.
  std::thread([relay = DictationProductComposition::relay()] { relay->onUpdateRequired(); }).join();
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_FALSE(admission.requiresUpdate) << "the process's loop was not handed";
  own.runUntilIdle();
  EXPECT_TRUE(admission.requiresUpdate) << "the demand was marked on the handed loop";

  handBack();
  admission.isBusy = wasBusy;
  admission.requiresUpdate = false;
  admission.requiredNoticeShown = false;
}

}  // namespace
}  // namespace rz
