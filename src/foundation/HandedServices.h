#pragma once
// The clock, scheduler and main thread of a process-wide service, handed to it
// by whoever wires the process (the process entry; a test world in tests).
//
// A service that lives as long as the process cannot take these in a
// constructor its owner calls, so it owns a `HandedServices` and answers
// `attach` with it. Until something is handed it runs on the machine's own
// clocks and timer thread, and work for the main thread waits (bounded) for
// one to be handed: a process posts nothing to its loop before wiring it.
//
// The holder is itself a Clock, a Scheduler and a TaskRunner that forward
// each call to what is handed at the time of the call, holding it for the
// length of the call; parts the service makes once (an uploader, a timer)
// keep a reference to the holder, never to the handed scheduler, so handing
// another one later (a test's scope ending) leaves none of them dangling.
//
// Thread safety: every member may be called from any thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/clock.h"

namespace rz::platform {
class MainLoop;
}

namespace rz {

struct ProcessServices {
  // Shared so that a call still running on it as it is replaced finishes on it.
  std::shared_ptr<platform::Scheduler> scheduler;
  // The process's main loop; null until the process has one to hand.
  platform::MainLoop* mainThread = nullptr;

  // The machine's own clocks and timer thread, and no main thread: what a
  // service runs on before it is handed anything.
  static ProcessServices machine();
};

class HandedServices final : public platform::Scheduler, private platform::Clock, public platform::TaskRunner {
 public:
  // Main-thread work queued before a main thread is handed; beyond this the
  // oldest is dropped (a process that never wires its loop must not grow).
  static constexpr std::size_t kMaximumWaitingTasks = 1024;

  HandedServices();
  ~HandedServices() override;
  HandedServices(const HandedServices&) = delete;
  HandedServices& operator=(const HandedServices&) = delete;

  // Hands `services` (a null scheduler means the machine's) and returns what
  // was handed before. Work that waited for a main thread goes to it now.
  ProcessServices attach(ProcessServices services);
  ProcessServices current() const;

  // Scheduler: the handed scheduler's clock and timers.
  const platform::Clock& clock() const override { return *this; }
  platform::TimerHandle schedule(platform::Duration delay, platform::TaskRunner& runner, std::function<void()> task,
                                 platform::TimerClock timerClock = platform::TimerClock::uptime) override;
  platform::TimerHandle scheduleWithLeeway(platform::Duration delay, platform::Duration leeway,
                                           platform::TaskRunner& runner, std::function<void()> task) override;

  // TaskRunner: the handed main thread.
  void post(std::function<void()> task) override;
  bool runsTasksOnCurrentThread() const override;
  // Whether a main thread is handed and some thread already runs it.
  bool hasMainThread() const;
  // The handed main loop, or null; for what must name the loop itself.
  platform::MainLoop* mainLoop() const;

  // Main-thread tasks dropped while none was handed.
  std::size_t droppedWaitingTasks() const;

 private:
  platform::WallTime wallNow() const override;
  platform::Duration uptime() const override;
  platform::Duration continuous() const override;
  platform::Duration systemUptime() const override;

  std::shared_ptr<platform::Scheduler> scheduler() const;

  mutable std::mutex lock_;
  ProcessServices services_;
  std::deque<std::function<void()>> waiting_;
  std::size_t dropped_ = 0;
};

// The holder every instance of the service class `Owner` reads and its
// static `attach` hands to. Never destroyed: timers and posted work may still
// reach it while the process exits.
template <typename Owner>
HandedServices& servicesOf() {
  static auto* const services = new HandedServices;
  return *services;
}

}  // namespace rz
