#pragma once
// A test's virtual time for the process-wide services (the logging facade,
// the recording log, the reporters...): for the life of the scope they are
// handed its VirtualScheduler and the main loop, and at its end each gets
// back what it held before (the test world's system time). The scheduler is
// also installed as the process's, for the parts that still read that one.
//
// Threads: make and destroy on the test's main thread, while none of the
// services is busy.

#include <functional>
#include <memory>

#include "foundation/HandedServices.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "shell/ProcessServicesHandOff.h"

namespace rz::test {

class HandedVirtualTime {
 public:
  HandedVirtualTime()
      : scheduler_(std::make_shared<platform::VirtualScheduler>()),
        previous_(platform::Runtime::setScheduler(scheduler_)),
        handBack_(handProcessServices({scheduler_, &platform::MainLoop::shared()})) {}
  ~HandedVirtualTime() {
    handBack_();
    platform::Runtime::setScheduler(std::move(previous_));
  }
  HandedVirtualTime(const HandedVirtualTime&) = delete;
  HandedVirtualTime& operator=(const HandedVirtualTime&) = delete;

  platform::VirtualScheduler& operator*() { return *scheduler_; }
  platform::VirtualScheduler* operator->() { return scheduler_.get(); }

 private:
  std::shared_ptr<platform::VirtualScheduler> scheduler_;
  std::shared_ptr<platform::Scheduler> previous_;
  std::function<void()> handBack_;
};

}  // namespace rz::test
