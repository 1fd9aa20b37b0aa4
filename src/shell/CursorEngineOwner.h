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
  // `workspace` lists the retired helpers the helper start asks to quit.
  CursorEngineOwner(std::unique_ptr<CursorEngineOwnershipLock> lock, const platform::Workspace& workspace)
      : lock_(std::move(lock)), workspace_(workspace) {}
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
  bool ownsLock_ = false;
};

}  // namespace rz
