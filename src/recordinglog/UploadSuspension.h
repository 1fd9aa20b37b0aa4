#pragma once
// What the evidence uploader and the diagnostic audio archive share about
// standing still while a dictation runs, and the wait for their queue to
// settle.
//
// A suspension cancels the upload under way: what it was sending stays
// pending (a cursor, a spool file) and goes again once the owner resumes.
//
// Threads: `applySuspension` runs on the owner's serial queue;
// `waitUntilQueueIdle` on any thread but that queue's (it blocks).

#include <chrono>
#include <functional>
#include <optional>

#include "platform/cancellation.h"

namespace rz::platform {
class SerialQueue;
}

namespace rz {

// Stores `suspended` in `flag`; suspending cancels `running`, the upload
// under way if there is one. Answers whether the owner runs a pass now (it
// was resumed).
[[nodiscard]] bool applySuspension(bool suspended, bool& flag,
                                   std::optional<platform::CancellationSource>& running);

// Waits in real time, at most `limit`, until `busy` (asked on `queue`)
// answers false, then lets `queue` run what it still holds. False when the
// limit passed first.
bool waitUntilQueueIdle(platform::SerialQueue& queue, const std::function<bool()>& busy,
                        std::chrono::milliseconds limit);

}  // namespace rz
