/*
 * Lets an owner switch its uploads off and on, and lets another thread poll the owner's queue
 * until its work has settled.
 */
#include "recordinglog/UploadSuspension.h"

#include <thread>

#include "platform/serial_queue.h"

namespace rz {

bool applySuspension(bool suspended, bool& flag, std::optional<platform::CancellationSource>& running) {
  flag = suspended;
  if (!suspended) return true;
  if (running) running->cancel();
  return false;
}

bool waitUntilQueueIdle(platform::SerialQueue& queue, const std::function<bool()>& busy,
                        std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    bool stillBusy = false;
    queue.sync([&] { stillBusy = busy(); });
    if (!stillBusy) {
      // Jobs queued behind the finished work still get their turn here, before the caller goes on.
      queue.drain();
      return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace rz
