#pragma once
// The network path monitor of the simulated platform: the current path
// (satisfied or not, the interface kinds it uses, expensive, constrained)
// and update handlers that receive every change on the queue the monitor
// was started on. A monitor reports the current path once when it starts.
//
// The path belongs to the machine (`NetworkPaths`, part of the simulated
// desktop, desktop.h); a monitor watches one machine. Scripting: tests call
// `NetworkPaths::setCurrentPath`; a whole-process run names the path in its
// scenario file (scenario.h). Default: satisfied over wired Ethernet.
//
// Thread safety: every member may be called from any thread. Handlers run on
// the monitor's queue only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace rz::platform {

enum class NetworkPathStatus { satisfied, unsatisfied, requiresConnection };
const char* rawText(NetworkPathStatus status);

enum class NetworkInterfaceKind { wifi, wiredEthernet, cellular, loopback, other };
const char* rawText(NetworkInterfaceKind kind);

struct NetworkPath {
  NetworkPathStatus status = NetworkPathStatus::satisfied;
  std::vector<NetworkInterfaceKind> interfaces{NetworkInterfaceKind::wiredEthernet};
  bool isExpensive = false;
  bool isConstrained = false;
  bool supportsDNS = true;
  bool supportsIPv4 = true;
  bool supportsIPv6 = true;
  bool operator==(const NetworkPath&) const = default;
};

class NetworkPaths;

class NetworkPathMonitor {
 public:
  using UpdateHandler = std::function<void(const NetworkPath&)>;

  // Watches `machine`, which must outlive the monitor.
  explicit NetworkPathMonitor(NetworkPaths& machine);
  ~NetworkPathMonitor();  // cancels
  NetworkPathMonitor(const NetworkPathMonitor&) = delete;
  NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

  // Set before `start`.
  void setUpdateHandler(UpdateHandler handler);
  // Starts delivering on `queue` (which must outlive the monitor or its
  // cancel); the first delivery is the current path. A second start does
  // nothing.
  void start(TaskRunner& queue);
  void cancel();
  NetworkPath currentPath() const;

  struct State;  // shared with the simulated machine

 private:
  NetworkPaths& machine_;
  std::shared_ptr<State> state_;
};

// The network path of one simulated machine and the monitors watching it.
class NetworkPaths {
 public:
  NetworkPaths();
  ~NetworkPaths();
  NetworkPaths(const NetworkPaths&) = delete;
  NetworkPaths& operator=(const NetworkPaths&) = delete;

  // Changes the path and tells every started monitor.
  void setCurrentPath(NetworkPath path);
  NetworkPath currentPath() const;
  // Back to the default path; forgets every monitor.
  void reset();

 private:
  friend class NetworkPathMonitor;
  void watch(const std::shared_ptr<NetworkPathMonitor::State>& monitor, NetworkPath& current);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rz::platform
