#pragma once
// The inside of a SerialQueue, shared by the platform layer's own sources
// (serial_queue.cpp, coro.cpp). Not for use outside src/platform.

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>
#include <utility>

#include "platform/serial_queue.h"

namespace rz::platform {

// The pool behind BackgroundPool and every serial queue.
boost::asio::thread_pool& backgroundThreadPool();

// Work under way on the pool, from its post (or a coroutine's start) until
// it has run or been dropped: the pool's end lets such work finish for a
// moment, but does not wait for a pending wait that no work stands behind.
class QueuedWork {
 public:
  QueuedWork();
  QueuedWork(QueuedWork&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  QueuedWork(const QueuedWork&) = delete;
  QueuedWork& operator=(const QueuedWork&) = delete;
  QueuedWork& operator=(QueuedWork&&) = delete;
  ~QueuedWork();

 private:
  bool counted_ = true;
};

struct SerialQueue::Impl {
  Impl(std::string label, QualityOfService qos)
      : label(std::move(label)), qos(qos), strand(boost::asio::make_strand(backgroundThreadPool())) {}

  std::string label;
  QualityOfService qos;  // recorded only: the pool has a single priority
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
};

}  // namespace rz::platform
