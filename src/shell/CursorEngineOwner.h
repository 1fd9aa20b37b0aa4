#pragma once
// The coordinator's hold on the dictation engine: the single-instance lock
// and whether this process took it. Only a process that took the lock
// releases it at termination.
//
// Threads: main thread only.

#include <memory>

#include "shell/CursorEngineOwnership.h"

namespace rz {

class CursorEngineOwner {
 public:
  // `workspace` lists the retired helpers the helper start asks to quit;
  // the waits run on `scheduler` and `mainThread`. All three outlive the owner.
  CursorEngineOwner(std::unique_ptr<CursorEngineOwnershipLock> lock, const platform::Workspace& workspace,
                    platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
      : lock_(std::move(lock)), workspace_(workspace), scheduler_(scheduler), mainThread_(mainThread) {}
  CursorEngineOwner(const CursorEngineOwner&) = delete;
  CursorEngineOwner& operator=(const CursorEngineOwner&) = delete;

  // Each answers whether the lock is now held (and then owned).
  // A replacement process waits (bounded) for its predecessor's lock.
  [[nodiscard]] bool acquireForStandalone(bool replacement = false);
  [[nodiscard]] bool acquireForHelper();
  void releaseAtTermination();

  const CursorEngineOwnershipLock& lock() const { return *lock_; }
  bool ownsLock() const { return ownsLock_; }

 private:
  const std::unique_ptr<CursorEngineOwnershipLock> lock_;
  const platform::Workspace& workspace_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  bool ownsLock_ = false;
};

}  // namespace rz
