#pragma once
// The one thread every client socket to the helper's services lives on. It
// runs on its own, started on first use and never stopped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/clock.h"

namespace rz::platform {

// The network thread's context. Its handlers are short and never block, so
// the state of each exchange or connection needs no strand of its own.
boost::asio::io_context& networkContext();

// The network thread's executor for work handed over from other threads
// (an actor's coroutines, a socket's sends): the same thread and order as
// networkContext(), but a handover wakes the thread without the context's
// own lock being held across the wake-up, which the woken thread would
// otherwise block on at once (a second sleep and wake-up per handover).
// Work scheduled from the network thread itself goes to the context as it
// is.
boost::asio::any_io_executor networkExecutor();

// Lets the runtime scheduler fire time limits on the network thread.
TaskRunner& networkRunner();

}  // namespace rz::platform
