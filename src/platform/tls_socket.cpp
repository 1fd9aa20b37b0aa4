#include "platform/tls_socket.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <thread>

#include "platform/background_threads.h"

namespace rz::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// OpenSSL frees its global locks and tables in an exit handler of its own,
// which runs while a network thread may still be ending a connection (the
// thread is stopped later, or never, as the process ends): that thread then
// takes a freed lock. Initialised before main with no exit handler, OpenSSL
// keeps them until the process is gone.
[[maybe_unused]] const bool kOpenSSLKeptUntilExit =
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr) == 1;

struct NetworkThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
};

class NetworkRunner final : public TaskRunner {
 public:
  void post(std::function<void()> task) override { asio::post(networkContext(), std::move(task)); }
  bool runsTasksOnCurrentThread() const override {
    return networkContext().get_executor().running_in_this_thread();
  }
};

bool isIPAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::unique_ptr<asio::ssl::context> makeVerifyingTLSContext() {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_default_verify_paths();
  tls->set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

void verifyPeerHost(TLSStream& stream, const std::string& host) {
  // SNI carries names only; an address is checked against the certificate
  // all the same.
  if (!isIPAddress(host)) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
}

namespace {
std::atomic<NetworkThread*> startedNetwork{nullptr};
}  // namespace

asio::io_context& networkContext() {
  // Never destroyed: sockets may outlive static destruction's order. Its
  // thread is ended before that (endNetworkThread).
  static NetworkThread* const network = [] {
    auto* created = new NetworkThread;
    startedNetwork.store(created, std::memory_order_release);
    return created;
  }();
  return network->io;
}

void endNetworkThread() {
  NetworkThread* network = startedNetwork.exchange(nullptr, std::memory_order_acq_rel);
  if (!network) return;
  network->io.stop();
  if (network->thread.joinable()) network->thread.join();
}

TaskRunner& networkRunner() {
  static NetworkRunner* const runner = new NetworkRunner;
  return *runner;
}

VerifiedClient<TLSStream> makeTLSClient(const std::string& host) {
  VerifiedClient<TLSStream> client;
  client.tls = makeVerifyingTLSContext();
  client.stream = std::make_unique<TLSStream>(networkContext(), *client.tls);
  verifyPeerHost(*client.stream, host);
  return client;
}

Task<error_code> openTLS(TLSStream& stream, asio::ip::tcp::resolver& resolver, const std::string& host,
                         const std::string& port, std::function<bool()> stopped) {
  error_code ec;
  auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || stopped()) co_return ec;
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || stopped()) co_return ec;
  // Every write here is a small frame the service waits for (a live word's
  // audio, a finish); Nagle would hold one back until the last is
  // acknowledged, adding a delayed acknowledgement's wait to it.
  error_code ignored;
  beast::get_lowest_layer(stream).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace rz::platform
