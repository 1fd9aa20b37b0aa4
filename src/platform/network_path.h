#pragma once
// The network path monitor of the simulated platform: the current path
// (satisfied or not, the interface kinds it uses, expensive, constrained)
// and update handlers that receive every change on the queue the monitor
// was started on. A monitor reports the current path once when it starts.
//
// Scripting. Tests call `setCurrentPath`. A whole-process run may set
//   RIREREZUDU_SIM_NETWORK_PATH=satisfied|unsatisfied|requiresConnection
// (read once on first use; default satisfied over wired Ethernet).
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
  bool operator==(const NetworkPath&) const = default;
};

class NetworkPathMonitor {
 public:
  using UpdateHandler = std::function<void(const NetworkPath&)>;

  NetworkPathMonitor();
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

  // --- Scripting ---------------------------------------------------------
  // Changes the path of the simulated machine and tells every started
  // monitor.
  static void setCurrentPath(NetworkPath path);
  static NetworkPath simulatedPath();
  static void resetForTesting();

  struct State;  // shared with the simulated machine

 private:
  std::shared_ptr<State> state_;
};

}  // namespace rz::platform
