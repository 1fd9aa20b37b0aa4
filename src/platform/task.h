#pragma once
// The coroutine type alone, for headers that only declare coroutines: Asio's
// awaitable is declared here, not defined, so a file that includes such a
// header without writing or awaiting a coroutine does not parse Asio. A file
// that writes `co_await` or `co_return`, starts a task or holds one by value
// includes `platform/coro.h`.

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace rz::platform {

template <typename T = void>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace rz::platform
