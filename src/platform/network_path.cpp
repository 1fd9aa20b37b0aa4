#include "platform/network_path.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace rz::platform {

const char* rawText(NetworkPathStatus status) {
  switch (status) {
    case NetworkPathStatus::satisfied: return "satisfied";
    case NetworkPathStatus::unsatisfied: return "unsatisfied";
    case NetworkPathStatus::requiresConnection: return "requiresConnection";
  }
  return "unknown";
}

const char* rawText(NetworkInterfaceKind kind) {
  switch (kind) {
    case NetworkInterfaceKind::wifi: return "wifi";
    case NetworkInterfaceKind::wiredEthernet: return "wiredEthernet";
    case NetworkInterfaceKind::cellular: return "cellular";
    case NetworkInterfaceKind::loopback: return "loopback";
    case NetworkInterfaceKind::other: return "other";
  }
  return "other";
}

struct NetworkPathMonitor::State {
  std::mutex lock;
  UpdateHandler handler;       // guarded by lock
  TaskRunner* queue = nullptr;  // guarded by lock; set by start
  bool cancelled = false;       // guarded by lock

  void deliver(const NetworkPath& path, const std::shared_ptr<State>& self) {
    std::lock_guard guard(lock);
    if (!queue || cancelled || !handler) return;
    std::weak_ptr<State> weak = self;
    queue->post([weak, path] {
      auto state = weak.lock();
      if (!state) return;
      UpdateHandler handler;
      {
        std::lock_guard guard(state->lock);
        if (state->cancelled) return;
        handler = state->handler;
      }
      if (handler) handler(path);
    });
  }
};

namespace {

NetworkPath initialPath() {
  NetworkPath path;
  if (const char* value = std::getenv("RIREREZUDU_SIM_NETWORK_PATH")) {
    const std::string text = value;
    if (text == "unsatisfied") {
      path.status = NetworkPathStatus::unsatisfied;
      path.interfaces.clear();
    } else if (text == "requiresConnection") {
      path.status = NetworkPathStatus::requiresConnection;
    }
  }
  return path;
}

struct Machine {
  std::mutex lock;
  NetworkPath path = initialPath();
  std::vector<std::weak_ptr<NetworkPathMonitor::State>> monitors;
};

Machine& machine() {
  static Machine instance;
  return instance;
}

}  // namespace

NetworkPathMonitor::NetworkPathMonitor() : state_(std::make_shared<State>()) {}

NetworkPathMonitor::~NetworkPathMonitor() { cancel(); }

void NetworkPathMonitor::setUpdateHandler(UpdateHandler handler) {
  std::lock_guard guard(state_->lock);
  state_->handler = std::move(handler);
}

void NetworkPathMonitor::start(TaskRunner& queue) {
  {
    std::lock_guard guard(state_->lock);
    if (state_->queue || state_->cancelled) return;
    state_->queue = &queue;
  }
  NetworkPath path;
  {
    auto& m = machine();
    std::lock_guard guard(m.lock);
    m.monitors.push_back(state_);
    path = m.path;
  }
  state_->deliver(path, state_);
}

void NetworkPathMonitor::cancel() {
  std::lock_guard guard(state_->lock);
  state_->cancelled = true;
}

NetworkPath NetworkPathMonitor::currentPath() const { return simulatedPath(); }

void NetworkPathMonitor::setCurrentPath(NetworkPath path) {
  std::vector<std::shared_ptr<State>> monitors;
  {
    auto& m = machine();
    std::lock_guard guard(m.lock);
    m.path = path;
    std::erase_if(m.monitors, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : m.monitors) {
      if (auto state = weak.lock()) monitors.push_back(state);
    }
  }
  for (const auto& state : monitors) state->deliver(path, state);
}

NetworkPath NetworkPathMonitor::simulatedPath() {
  auto& m = machine();
  std::lock_guard guard(m.lock);
  return m.path;
}

void NetworkPathMonitor::resetForTesting() {
  auto& m = machine();
  std::lock_guard guard(m.lock);
  m.path = initialPath();
  m.monitors.clear();
}

}  // namespace rz::platform
