#pragma once
// Network path observers of the dictation controllers. The product dictation
// listens to the machine's path monitor through a `SystemNetworkPathObserver`
// on the desktop's network; the other controllers get a
// `PassiveNetworkPathObserver`, which never reports.
//
// Thread safety: `start` and `currentSnapshot` may be called from any thread. `onUpdate` is set on the
// main thread before `start` and is called on the main thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "dictation/NetworkPathSnapshotProviding.h"
#include "platform/network_path.h"
#include "platform/serial_queue.h"

namespace rz {

class PassiveNetworkPathObserver final : public NetworkPathSnapshotProviding {
 public:
  std::optional<platform::NetworkPath> currentSnapshot() const override { return std::nullopt; }
};

class SystemNetworkPathObserver final : public NetworkPathSnapshotProviding {
 public:
  // Installs the monitor's update handler and starts it on the observer's
  // queue, once; later calls do nothing.
  void start();
  bool didStart() const;
  // The last path the monitor reported; none before its first report.
  std::optional<platform::NetworkPath> currentSnapshot() const override;
  void startIfNeeded() override { start(); }

  const platform::NetworkPathMonitor& monitor() const { return monitor_; }

  // Watches `machine` (the desktop's network), which must outlive it.
  explicit SystemNetworkPathObserver(platform::NetworkPaths& machine) : monitor_(machine) {}
  // Main thread: a report already on its way to the main loop is dropped.
  ~SystemNetworkPathObserver() { *alive_ = false; }
  SystemNetworkPathObserver(const SystemNetworkPathObserver&) = delete;
  SystemNetworkPathObserver& operator=(const SystemNetworkPathObserver&) = delete;

 private:
  // What the monitor's handler writes on the observer's queue. Shared with
  // the handler, which may still be running when the observer goes away.
  struct Reported {
    std::mutex lock;
    std::optional<platform::NetworkPath> snapshot;  // guarded by lock
  };

  platform::SerialQueue queue_{"com.rirerezudu.network-path"};
  platform::NetworkPathMonitor monitor_;
  mutable std::mutex lock_;
  bool didStart_ = false;  // guarded by lock_
  const std::shared_ptr<Reported> reported_ = std::make_shared<Reported>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // main thread
};

}  // namespace rz
