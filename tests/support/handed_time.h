#pragma once
// A test world whose time the process-wide services (the logging facade, the
// recording log, the reporters...) are handed as well: for the life of the
// world they run on its virtual scheduler and the main loop, and at its end
// each gets back what it held before (the test program's system time).
//
// Threads: make and destroy on the test's main thread, while none of the
// services is busy.

#include <functional>

#include "foundation/HandedServices.h"
#include "shell/ProcessServicesHandOff.h"
#include "support/test_world.h"

namespace rz::test {

class HandedVirtualTime : public TestWorld {
 public:
  HandedVirtualTime() : handBack_(handProcessServices({sharedScheduler(), &mainThread()})) {}
  ~HandedVirtualTime() { handBack_(); }
  HandedVirtualTime(const HandedVirtualTime&) = delete;
  HandedVirtualTime& operator=(const HandedVirtualTime&) = delete;

 private:
  std::function<void()> handBack_;
};

}  // namespace rz::test
