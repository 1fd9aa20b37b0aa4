#pragma once
// Ending the platform layer's own threads at exit, one kind per source that
// starts them (serial_queue.cpp, clock.cpp, tls_socket.cpp); process.cpp ends
// them all. And the mark the layer's own long waits leave on the background
// pool. Not for use outside src/platform.

#include "platform/clock.h"

namespace rz::platform {

// A wait that may last (a call into an application that stopped answering,
// a queue's sync), marked for the background pool while it lasts: on a pool
// thread it keeps one of the pool's threads free for other work, starting a
// spare when none would be. Elsewhere it does nothing. Any thread; scoped to
// the waiting thread's stack.
class BlockingWait {
 public:
  BlockingWait();
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

 private:
  bool counted_;
};

// Lets queued tasks run for at most `settle`, then stops the background pool
// and joins its threads when they end within `bound`; true when all did.
// Tasks still queued then never run.
bool endBackgroundPool(Duration settle, Duration bound);
// Stops the timer thread and joins it. Timers still pending never fire.
void endTimerThread();
// Called by a pool thread done with a queue's turn or a detached task: hands
// each serial queue's timer with leeway that is now due to its queue, as this
// thread's continuation, so a pool that wakes for other work within a timer's
// leeway is not woken for the timer as well. The system scheduler registers
// the work (clock.cpp) with its first such timer; until then there is none,
// and a program that never schedules a timer links none of the scheduler
// (nor the network thread behind it) through its pool (serial_queue.cpp).
void runPassingTimers();
void registerPassingTimers(void (*run)());
// Stops the network thread and joins it when it was started. Handlers still
// queued never run.
void endNetworkThread();

}  // namespace rz::platform
