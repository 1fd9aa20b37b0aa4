#pragma once
// A scripted session stream for the mouse hold: the cached selection
// click's active tap at the head (its callbacks on its own tap thread, each
// event waiting for the answer), the hold's listen-only tap at the tail, and
// an application sink recording what arrived, with tags.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "gestures/CachedSelectionClick.h"
#include "gestures/MouseHoldActivation.h"

namespace rz::test {

class ScriptedSelectionTap final : public CachedSelectionTap {
 public:
  bool open(uint64_t mask, platform::TaskRunner& runner, Callback callback) override {
    std::lock_guard guard(mutex_);
    ++opens;
    if (refuse) return false;
    this->mask = mask;
    runner_ = &runner;
    callback_ = std::move(callback);
    return true;
  }
  void postAhead(const MouseHoldEvent& event) override {
    std::lock_guard guard(mutex_);
    posted_.push_back(event);
  }
  void reenable() override {
    std::lock_guard guard(mutex_);
    ++reenables;
  }
  void close() override {
    std::lock_guard guard(mutex_);
    ++closes;
    runner_ = nullptr;
    callback_ = nullptr;
  }
  bool isOpen() {
    std::lock_guard guard(mutex_);
    return runner_ != nullptr;
  }
  // Runs the callback on the tap thread and waits; an event passes as it is
  // when no tap is installed, or when the tap closes before answering.
  std::optional<MouseHoldEvent> deliver(uint32_t type, const std::optional<MouseHoldEvent>& event) {
    CachedSelectionTap::Callback callback;
    {
      std::lock_guard guard(mutex_);
      callback = callback_;
    }
    if (!callback) return event;
    auto answer = std::make_shared<std::promise<std::optional<MouseHoldEvent>>>();
    auto future = answer->get_future();
    if (!postWhileOpen([answer, callback, type, event] {
          answer->set_value(callback(type, event) ? event : std::nullopt);
        })) {
      return event;
    }
    return waitWhileOpen(future) ? future.get() : event;
  }
  // Waits until the tap thread has run everything posted so far.
  void settle() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    if (postWhileOpen([done] { done->set_value(); })) waitWhileOpen(future);
  }
  // Runs `task` on the tap thread; false when no tap is open.
  bool runOnTapThread(std::function<void()> task) { return postWhileOpen(std::move(task)); }
  std::vector<MouseHoldEvent> takePosted() {
    std::lock_guard guard(mutex_);
    return std::exchange(posted_, {});
  }

  bool refuse = false;
  int opens = 0, reenables = 0, closes = 0;
  uint64_t mask = 0;

 private:
  // Posting under the lock: the tap thread (and its runner) lives at least
  // until `close`, which takes the lock.
  bool postWhileOpen(std::function<void()> task) {
    std::lock_guard guard(mutex_);
    if (!runner_) return false;
    runner_->post(std::move(task));
    return true;
  }
  // A tap that closes first never runs what was posted to it.
  template <typename Future>
  bool waitWhileOpen(Future& future) {
    while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (!isOpen()) return false;
    }
    return true;
  }

  std::mutex mutex_;
  platform::TaskRunner* runner_ = nullptr;
  CachedSelectionTap::Callback callback_;
  std::vector<MouseHoldEvent> posted_;
};

class ScriptedListenTap final : public MouseHoldEventTap {
 public:
  bool open(uint64_t mask, Callback callback) override {
    ++opens;
    if (refuse) return false;
    this->mask = mask;
    this->callback = std::move(callback);
    return true;
  }
  void reenable() override { ++reenables; }
  void close() override {
    ++closes;
    callback = nullptr;
  }
  bool refuse = false;
  int opens = 0, reenables = 0, closes = 0;
  uint64_t mask = 0;
  Callback callback;
};

// What the application under the pointer received.
struct Arrived {
  uint32_t type;
  bool tagged;
  bool operator==(const Arrived&) const = default;
};

struct HoldSession {
  std::shared_ptr<ScriptedSelectionTap> head = std::make_shared<ScriptedSelectionTap>();
  std::shared_ptr<ScriptedListenTap> tail = std::make_shared<ScriptedListenTap>();
  std::vector<Arrived> app;

  void send(uint32_t type, const std::optional<MouseHoldEvent>& event) {
    const auto passed = head->deliver(type, event);
    forwardPosted();
    if (passed) pass(type, *passed);
    else if (!event && tail->callback) tail->callback(type, std::nullopt);
  }
  // Replays the tap thread posted on its own.
  void settle() {
    head->settle();
    forwardPosted();
  }

 private:
  void forwardPosted() {
    for (const auto& replay : head->takePosted()) pass(replay.type, replay);
  }
  void pass(uint32_t type, const MouseHoldEvent& event) {
    if (tail->callback) tail->callback(type, event);
    app.push_back({type, event.userData == MouseHoldActivation::kCachedSelectionTag});
  }
};

}  // namespace rz::test
