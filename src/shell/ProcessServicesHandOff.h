#pragma once
// The one list of the process-wide services that are handed their clock,
// scheduler and main thread: the process entry hands the process's own as it
// wires the process, and a test world hands its virtual time and takes it
// back.
//
// Threads: any; the hand-off itself is not atomic across the services, so
// hand while none of them is busy (before the run loop, between tests).

#include <functional>

namespace rz {

struct ProcessServices;

// Hands `services` to each service; answers a call that hands each the one
// it held before.
[[nodiscard]] std::function<void()> handProcessServices(const ProcessServices& services);

}  // namespace rz
