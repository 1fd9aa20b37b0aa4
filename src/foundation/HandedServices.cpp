/*
 * Keeps the current scheduler and main loop behind one mutex and forwards calls to them. Each call
 * copies what it needs under the lock, releases it, then calls out, so replacing the services
 * never waits for a running call. Main-thread work posted before a loop is handed collects in a
 * bounded queue, which the first attach with a loop empties into it.
 */
#include "foundation/HandedServices.h"

#include <utility>

#include "platform/main_loop.h"

namespace rz {

ProcessServices ProcessServices::machine() {
  // The system scheduler lives as long as the process: shared without an owner.
  return {std::shared_ptr<platform::Scheduler>(std::shared_ptr<void>(), &platform::systemScheduler()), nullptr};
}

HandedServices::HandedServices() : services_(ProcessServices::machine()) {}

HandedServices::~HandedServices() = default;

ProcessServices HandedServices::attach(ProcessServices services) {
  // A pointer test, not an ownership test: the machine's scheduler has no owner but is not null,
  // so it passes here unchanged.
  if (!services.scheduler) services.scheduler = ProcessServices::machine().scheduler;
  std::deque<std::function<void()>> waiting;
  ProcessServices previous;
  {
    std::lock_guard<std::mutex> guard(lock_);
    previous = std::exchange(services_, services);
    if (services.mainThread) waiting.swap(waiting_);
  }
  // Posted after the lock is released, so the loop's own post never runs under lock_. If no main
  // thread was handed, waiting is empty and the tasks stay queued.
  for (auto& task : waiting) services.mainThread->post(std::move(task));
  return previous;
}

ProcessServices HandedServices::current() const {
  std::lock_guard<std::mutex> guard(lock_);
  return services_;
}

std::shared_ptr<platform::Scheduler> HandedServices::scheduler() const {
  std::lock_guard<std::mutex> guard(lock_);
  return services_.scheduler;
}

platform::TimerHandle HandedServices::schedule(platform::Duration delay, platform::TaskRunner& runner,
                                               std::function<void()> task, platform::TimerClock timerClock) {
  // The temporary shared_ptr lives to the end of this statement, so a concurrent attach cannot
  // destroy the scheduler mid-call.
  return scheduler()->schedule(delay, runner, std::move(task), timerClock);
}

platform::TimerHandle HandedServices::scheduleWithLeeway(platform::Duration delay, platform::Duration leeway,
                                                         platform::TaskRunner& runner, std::function<void()> task) {
  return scheduler()->scheduleWithLeeway(delay, leeway, runner, std::move(task));
}

void HandedServices::post(std::function<void()> task) {
  platform::MainLoop* main = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    main = services_.mainThread;
    if (!main) {
      // With 1024 tasks waiting, the next one pushes out the oldest: the size stays 1024 and
      // dropped_ grows by one.
      if (waiting_.size() >= kMaximumWaitingTasks) {
        waiting_.pop_front();
        ++dropped_;
      }
      waiting_.push_back(std::move(task));
      return;
    }
  }
  main->post(std::move(task));
}

bool HandedServices::runsTasksOnCurrentThread() const {
  platform::MainLoop* main = mainLoop();
  return main && main->isMainThread();
}

bool HandedServices::hasMainThread() const {
  platform::MainLoop* main = mainLoop();
  return main && main->hasMainThread();
}

platform::MainLoop* HandedServices::mainLoop() const {
  std::lock_guard<std::mutex> guard(lock_);
  return services_.mainThread;
}

std::size_t HandedServices::droppedWaitingTasks() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dropped_;
}

platform::WallTime HandedServices::wallNow() const { return scheduler()->clock().wallNow(); }
platform::Duration HandedServices::uptime() const { return scheduler()->clock().uptime(); }
platform::Duration HandedServices::continuous() const { return scheduler()->clock().continuous(); }
platform::Duration HandedServices::systemUptime() const { return scheduler()->clock().systemUptime(); }

}  // namespace rz
