/*
 * Passes each acquisition on to CursorEngineOwnership and notes success in ownsLock_; a refused
 * attempt leaves that flag as it was. The release takes the flag by reference and clears it, so a
 * second release does nothing.
 */
#include "shell/CursorEngineOwner.h"

namespace rz {

bool CursorEngineOwner::acquireForStandalone(bool replacement) {
  const bool acquired = replacement ? CursorEngineOwnership::acquireForStandaloneReplacement(*lock_, scheduler_, mainThread_)
                                    : CursorEngineOwnership::acquireForStandalone(*lock_);
  if (!acquired) return false;
  ownsLock_ = true;
  return true;
}

bool CursorEngineOwner::acquireForHelper() {
  if (!CursorEngineOwnership::acquireForHelper(*lock_, workspace_, scheduler_, mainThread_)) return false;
  ownsLock_ = true;
  return true;
}

void CursorEngineOwner::releaseAtTermination() { CursorEngineOwnership::releaseAtTermination(*lock_, ownsLock_); }

}  // namespace rz
