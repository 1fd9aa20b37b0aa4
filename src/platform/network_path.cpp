/*
 * Holds the machine's current network path and reports changes to started monitors through their
 * task queues. Setting a path stores it and gathers the live monitors under the machine's lock,
 * then posts to each after releasing it. The machine and the queued tasks refer to a monitor's
 * shared state only weakly, so neither keeps a destroyed monitor's state alive.
 */
#include "platform/network_path.h"

#include <algorithm>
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
    // An update that arrives before start, after cancel or without a handler is dropped, not kept.
    // A handler must therefore be set before start to receive the initial path.
    if (!queue || cancelled || !handler) return;
    std::weak_ptr<State> weak = self;
    queue->post([weak, path] {
      auto state = weak.lock();
      if (!state) return;
      UpdateHandler handler;
      {
        // Both fields are read again when the task runs, so a cancel after posting still
        // suppresses the call and a replaced handler receives the path. Calling a copy outside the
        // lock lets the handler itself call cancel or setUpdateHandler.
        std::lock_guard guard(state->lock);
        if (state->cancelled) return;
        handler = state->handler;
      }
      if (handler) handler(path);
    });
  }
};

struct NetworkPaths::Impl {
  mutable std::mutex lock;
  NetworkPath path;
  std::vector<std::weak_ptr<NetworkPathMonitor::State>> monitors;
};

NetworkPaths::NetworkPaths() : impl_(std::make_unique<Impl>()) {}
NetworkPaths::~NetworkPaths() = default;

void NetworkPaths::setCurrentPath(NetworkPath path) {
  std::vector<std::shared_ptr<NetworkPathMonitor::State>> monitors;
  {
    std::lock_guard guard(impl_->lock);
    impl_->path = path;
    std::erase_if(impl_->monitors, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : impl_->monitors) {
      if (auto state = weak.lock()) monitors.push_back(state);
    }
  }
  for (const auto& state : monitors) state->deliver(path, state);
}

NetworkPath NetworkPaths::currentPath() const {
  std::lock_guard guard(impl_->lock);
  return impl_->path;
}

void NetworkPaths::reset() {
  std::lock_guard guard(impl_->lock);
  impl_->path = NetworkPath{};
  impl_->monitors.clear();
}

// Registering and reading the path under one lock leaves no gap: an earlier change is in
// `current`, and a later one finds the monitor in the list.
void NetworkPaths::watch(const std::shared_ptr<NetworkPathMonitor::State>& monitor, NetworkPath& current) {
  std::lock_guard guard(impl_->lock);
  impl_->monitors.push_back(monitor);
  current = impl_->path;
}

NetworkPathMonitor::NetworkPathMonitor(NetworkPaths& machine)
    : machine_(machine), state_(std::make_shared<State>()) {}

NetworkPathMonitor::~NetworkPathMonitor() { cancel(); }

void NetworkPathMonitor::setUpdateHandler(UpdateHandler handler) {
  std::lock_guard guard(state_->lock);
  state_->handler = std::move(handler);
}

void NetworkPathMonitor::start(TaskRunner& queue) {
  {
    std::lock_guard guard(state_->lock);
    if (state_->queue || state_->cancelled) return;
    // Set before watch, since a path change may reach this state as soon as it is registered, and
    // deliver drops updates while the queue is null.
    state_->queue = &queue;
  }
  NetworkPath path;
  machine_.watch(state_, path);
  state_->deliver(path, state_);
}

// Final, as start returns early once this is set. It does not wait for a handler that is already
// running.
void NetworkPathMonitor::cancel() {
  std::lock_guard guard(state_->lock);
  state_->cancelled = true;
}

NetworkPath NetworkPathMonitor::currentPath() const { return machine_.currentPath(); }

}  // namespace rz::platform
