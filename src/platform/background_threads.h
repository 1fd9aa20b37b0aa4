#pragma once
// Ending the platform layer's own threads at exit, one kind per source that
// starts them (serial_queue.cpp, clock.cpp, tls_socket.cpp); process.cpp ends
// them all. Not for use outside src/platform.

#include "platform/clock.h"

namespace rz::platform {

// Lets queued tasks run for at most `settle`, then stops the background pool
// and joins its threads when they end within `bound`; true when all did.
// Tasks still queued then never run.
bool endBackgroundPool(Duration settle, Duration bound);
// Stops the timer thread and joins it. Timers still pending never fire.
void endTimerThread();
// Stops the network thread and joins it when it was started. Handlers still
// queued never run.
void endNetworkThread();

}  // namespace rz::platform
