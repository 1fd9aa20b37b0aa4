#pragma once
// The inside of a SerialQueue, shared by the platform layer's own sources
// (serial_queue.cpp, coro.cpp). Not for use outside src/platform.

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>

#include "platform/serial_queue.h"

namespace rz::platform {

// The pool behind BackgroundPool and every serial queue.
boost::asio::thread_pool& backgroundThreadPool();

struct SerialQueue::Impl {
  Impl(std::string label, QualityOfService qos)
      : label(std::move(label)), qos(qos), strand(boost::asio::make_strand(backgroundThreadPool())) {}

  std::string label;
  QualityOfService qos;  // recorded only: the pool has a single priority
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
};

}  // namespace rz::platform
