#pragma once
// What a dictation controller holds of a network path observer: the latest
// path snapshot, a callback for every change, and a way to have it start
// watching. The observers themselves live with the network-quality controls.
//
// Threading: main thread only. `onUpdate` is set before the observer starts.

#include <functional>

#include "dictation/NetworkQualitySignals.h"

namespace rz {

class NetworkPathSnapshotProviding {
 public:
  virtual ~NetworkPathSnapshotProviding() = default;
  // Every changed path.
  std::function<void(const NetworkPathSnapshot&)> onUpdate;
  // The last path reported; unknown before the first report.
  virtual NetworkPathSnapshot currentSnapshot() const = 0;
  // Starts watching unless already started; an observer that never watches
  // does nothing.
  virtual void startIfNeeded() {}
};

}  // namespace rz
