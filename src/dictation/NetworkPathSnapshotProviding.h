#pragma once
// What a dictation controller holds of a network path observer: the latest
// path, a callback for every change, and a way to have it start watching.
// The observers themselves live with the network-quality controls.
//
// Threading: `currentSnapshot` and `startIfNeeded` may be called from any
// thread; `onUpdate` is set on the main thread before the observer starts
// and is called on the main thread.

#include <functional>
#include <optional>

#include "platform/network_path.h"

namespace rz {

class NetworkPathSnapshotProviding {
 public:
  virtual ~NetworkPathSnapshotProviding() = default;
  // Every path change (main thread).
  std::function<void(const platform::NetworkPath&)> onUpdate;
  // The last path reported; none before the first report.
  virtual std::optional<platform::NetworkPath> currentSnapshot() const = 0;
  // Starts watching unless already started; an observer that never watches
  // does nothing.
  virtual void startIfNeeded() {}
};

}  // namespace rz
