#pragma once
// Network path observers of the dictation controllers. The product dictation
// listens to the machine's path monitor through a `SystemNetworkPathObserver`
// on the desktop's network; the other controllers get a
// `PassiveNetworkPathObserver`, which never reports.
//
// Thread safety: main thread, except the monitor's reports, which are turned
// into snapshots on the observer's serial queue and handed to the main loop
// one task each, in order.

#include <functional>
#include <memory>
#include <mutex>

#include "dictation/NetworkPathSnapshotProviding.h"
#include "platform/clock.h"
#include "platform/network_path.h"
#include "platform/serial_queue.h"

namespace rz {

class PassiveNetworkPathObserver final : public NetworkPathSnapshotProviding {
 public:
  NetworkPathSnapshot currentSnapshot() const override { return NetworkPathSnapshot::unknown(); }
};

class SystemNetworkPathObserver final : public NetworkPathSnapshotProviding {
 public:
  // Installs the monitor's update handler and starts it on the observer's
  // queue, once; later calls do nothing.
  void start();
  bool didStart() const;
  // The last changed path delivered to the main thread; unknown before the
  // monitor's first report arrives there.
  NetworkPathSnapshot currentSnapshot() const override { return current_; }
  void startIfNeeded() override { start(); }

  const platform::NetworkPathMonitor& monitor() const { return monitor_; }

  // Watches `machine` (the desktop's network) and delivers on `mainThread`;
  // both outlive it.
  SystemNetworkPathObserver(platform::NetworkPaths& machine, platform::TaskRunner& mainThread)
      : monitor_(machine), mainThread_(mainThread) {}
  // Main thread: a report already on its way to the main loop is dropped.
  ~SystemNetworkPathObserver() { *alive_ = false; }
  SystemNetworkPathObserver(const SystemNetworkPathObserver&) = delete;
  SystemNetworkPathObserver& operator=(const SystemNetworkPathObserver&) = delete;

 private:
  // Main thread: an identical report is delivered once.
  void deliver(const NetworkPathSnapshot& snapshot);

  platform::SerialQueue queue_{"com.rirerezudu-app.Rirerezudu.network-path"};
  platform::NetworkPathMonitor monitor_;
  platform::TaskRunner& mainThread_;
  mutable std::mutex lock_;
  bool didStart_ = false;  // guarded by lock_
  NetworkPathSnapshot current_;  // main thread
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // main thread
};

}  // namespace rz
