#include "platform/serial_queue.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cassert>
#include <future>
#include <thread>

#include "platform/background_runner.h"
#include "platform/serial_queue_impl.h"

namespace rz::platform {

namespace asio = boost::asio;

asio::thread_pool& backgroundThreadPool() {
  // Deliberately leaked. Serial queues and detached tasks live in objects with
  // static storage too (loggers, stores); if the pool were destroyed at exit
  // its destructor would join threads still running tasks that touch objects
  // already destroyed, in an order no translation unit controls. The threads
  // end with the process instead.
  static asio::thread_pool* const pool = [] {
    const std::size_t size = std::max<std::size_t>(4, std::thread::hardware_concurrency());
    // Two threads at once, never one: a pool made for one thread runs its
    // scheduler without waking other threads, so threads attached later
    // would sleep through work queued behind a blocked one.
    auto* created = new asio::thread_pool(2);
    // The others join from a thread of their own: starting them all here
    // held the first caller (at start-up, the first log record) back by a
    // tenth of the whole start.
    std::thread([created, size] {
      for (std::size_t i = 2; i < size; ++i) std::thread([created] { created->attach(); }).detach();
    }).detach();
    return created;
  }();
  return *pool;
}

BackgroundPool& BackgroundPool::shared() {
  static BackgroundPool pool;
  backgroundThreadPool();
  return pool;
}

// Quality of service is accepted for the callers' sake; the pool runs every
// task at one priority.
void BackgroundPool::detach(std::function<void()> task, QualityOfService) {
  asio::post(backgroundThreadPool(), std::move(task));
}

TaskRunner& backgroundPoolRunner() {
  class PoolRunner final : public TaskRunner {
   public:
    void post(std::function<void()> task) override { BackgroundPool::detach(std::move(task)); }
    bool runsTasksOnCurrentThread() const override { return false; }
  };
  static PoolRunner* const runner = new PoolRunner;
  return *runner;
}

SerialQueue::SerialQueue(std::string label, QualityOfService qos)
    : impl_(std::make_shared<Impl>(std::move(label), qos)) {}

// Tasks already posted still run: the strand's state lives on with them.
SerialQueue::~SerialQueue() = default;

const std::string& SerialQueue::label() const { return impl_->label; }

void SerialQueue::post(std::function<void()> task) { asio::post(impl_->strand, std::move(task)); }

bool SerialQueue::runsTasksOnCurrentThread() const {
  return impl_->strand.running_in_this_thread();
}

void SerialQueue::sync(const std::function<void()>& task) {
  // Waiting on the queue from inside it would never return.
  assert(!runsTasksOnCurrentThread());
  std::promise<void> finished;
  auto future = finished.get_future();
  asio::post(impl_->strand, [&task, &finished] {
    try {
      task();
      finished.set_value();
    } catch (...) {
      finished.set_exception(std::current_exception());
    }
  });
  future.get();
}

void SerialQueue::drain() {
  sync([] {});
}

}  // namespace rz::platform
