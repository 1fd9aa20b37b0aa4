#pragma once
// The one thread every client socket to the helper's services lives on. It
// runs on its own, started on first use and never stopped.

#include <boost/asio/io_context.hpp>

#include "platform/clock.h"

namespace rz::platform {

// The network thread's context. Its handlers are short and never block, so
// the state of each exchange or connection needs no strand of its own.
boost::asio::io_context& networkContext();

// Lets the runtime scheduler fire time limits on the network thread.
TaskRunner& networkRunner();

}  // namespace rz::platform
