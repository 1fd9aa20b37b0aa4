/*
 * An accept thread gives each connection a thread of its own, which does the TLS handshake, reads
 * one request, records it, asks the handler and carries out the reply. The threads and the test
 * meet in Shared, whose mutex guards the stop flag, the recorded requests, the open descriptors
 * and the thread list. Stopping sets the flag and shuts the sockets down so that blocking calls
 * return, then joins the accept thread before the connection threads.
 */
#include "support/https_test_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <set>

namespace rz::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HTTPSTestServer::Shared {
  mutable std::mutex mutex;
  // Signals both a newly recorded request and the stop, so each waiter checks its own predicate.
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<HTTPSTestRequest> requests;
  std::size_t connections = 0;
  std::set<int> openSockets;
  std::vector<std::thread> threads;
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
};

namespace {

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

HTTPSTestServer::HTTPSTestServer(const TestCertificateAuthority& authority, Handler handler)
    : handler_(std::move(handler)), shared_(std::make_shared<Shared>()) {
  shared_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  shared_->tls->use_certificate_chain_file(authority.serverCertificateFile().string());
  shared_->tls->use_private_key_file(authority.serverKeyFile().string(), asio::ssl::context::pem);
  shared_->acceptor =
      std::make_unique<tcp::acceptor>(shared_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = shared_->acceptor->local_endpoint().port();
  // Started last, because acceptLoop uses the acceptor and the connections it starts use the TLS
  // context.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HTTPSTestServer::~HTTPSTestServer() { stop(); }

std::string HTTPSTestServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<HTTPSTestRequest> HTTPSTestServer::requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

std::size_t HTTPSTestServer::requestCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests.size();
}

bool HTTPSTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->requests.size() >= count; });
}

void HTTPSTestServer::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->stopping = true;
    // Shutdown wakes a blocked read or write but leaves the descriptor to its serving thread,
    // which closes it.
    for (int handle : shared_->openSockets) ::shutdown(handle, SHUT_RDWR);
  }
  shared_->changed.notify_all();
  ::shutdown(static_cast<int>(shared_->acceptor->native_handle()), SHUT_RDWR);
  // Only acceptLoop adds connection threads, so once it is joined the list taken below is
  // complete.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(shared_->mutex);
    threads.swap(shared_->threads);
  }
  // Joined without the lock, since a serving thread needs it to finish. A handler still running is
  // waited for, not interrupted.
  for (auto& thread : threads) thread.join();
  beast::error_code ignored;
  shared_->acceptor->close(ignored);
}

void HTTPSTestServer::acceptLoop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(shared_->io);
    shared_->acceptor->accept(socket, ec);
    // Held from the stop check to the registration: a connection is either in openSockets before
    // stop() walks them, or sees the flag and is dropped.
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    if (ec) continue;
    // Detaches the descriptor from the shared io_context so that serve can wrap it in one of its
    // own.
    int handle = static_cast<int>(socket.release());
    std::size_t index = shared_->connections++;
    shared_->openSockets.insert(handle);
    shared_->threads.emplace_back([this, handle, index] { serve(handle, index); });
  }
}

void HTTPSTestServer::serve(int handle, std::size_t index) {
  asio::io_context io;
  asio::ssl::stream<tcp::socket> stream(tcp::socket(io, tcp::v4(), handle), *shared_->tls);
  // Small replies go out at once, as the real service's do.
  beast::error_code noDelay;
  stream.next_layer().set_option(tcp::no_delay(true), noDelay);
  auto forget = [&] {
    std::lock_guard lock(shared_->mutex);
    shared_->openSockets.erase(handle);
  };

  beast::error_code ec;
  stream.handshake(asio::ssl::stream_base::server, ec);
  beast::flat_buffer buffer;
  http::request<http::string_body> message;
  if (!ec) http::read(stream, buffer, message, ec);
  if (ec) {
    forget();
    return;
  }

  HTTPSTestRequest request;
  request.connection = index;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    // A repeated header keeps its last value.
    request.headers[lowerCase(std::string(field.name_string()))] = std::string(field.value());
  }
  request.body = message.body();
  request.arrivedAt = platform::Runtime::clock().continuous();
  std::size_t position = 0;
  {
    std::lock_guard lock(shared_->mutex);
    // Counts recorded requests, not connections: if connection 0 fails its handshake, the request
    // on connection 1 gets position 0.
    position = shared_->requests.size();
    shared_->requests.push_back(request);
  }
  // Comes before the handler runs, so waitForRequests can return while the reply is still pending.
  shared_->changed.notify_all();

  // Called without the lock, so the handler may use the server's accessors.
  const HTTPSTestReply reply = handler_ ? handler_(request, position) : HTTPSTestReply::with(404);
  {
    // What the handler read of the test's own state comes before the test's
    // next look at the server, which takes this lock: the reply the test
    // waits for leaves only after it.
    std::lock_guard lock(shared_->mutex);
  }
  switch (reply.action) {
    case HTTPSTestReply::Action::silence: {
      std::unique_lock lock(shared_->mutex);
      shared_->changed.wait(lock, [&] { return shared_->stopping; });
      break;
    }
    case HTTPSTestReply::Action::drop: {
      // Linger on with a zero timeout makes the close at the end send a reset instead of an
      // orderly finish.
      linger option{1, 0};
      ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &option, sizeof option);
      break;
    }
    case HTTPSTestReply::Action::garbage:
      asio::write(stream, asio::buffer(reply.body), ec);
      break;
    case HTTPSTestReply::Action::reply: {
      if (reply.framing == HTTPSTestReply::Framing::announced) {
        // Written by hand so the length can disagree with the body: announcing 100 with a 5-byte
        // body leaves the client 95 bytes short.
        std::string raw = "HTTP/1.1 " + std::to_string(reply.status) + " Reply\r\n";
        for (const auto& [name, value] : reply.headers) raw += name + ": " + value + "\r\n";
        raw += "Content-Length: " + std::to_string(reply.announcedLength) + "\r\n\r\n" + reply.body;
        asio::write(stream, asio::buffer(raw), ec);
      } else {
        http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
        // Here a repeated name replaces the earlier value, while the announced form above sends
        // both.
        for (const auto& [name, value] : reply.headers) response.set(name, value);
        response.body() = reply.body;
        if (reply.framing == HTTPSTestReply::Framing::chunked) {
          response.chunked(true);
        } else {
          response.prepare_payload();
        }
        http::write(stream, response, ec);
      }
      // Waits for the client to finish reading and close.
      if (!ec) stream.shutdown(ec);
      break;
    }
  }
  // Must precede the close: the system may reuse the number at once, and stop() would then shut
  // down a stranger's socket.
  forget();
  ::close(stream.next_layer().release());
}

}  // namespace rz::test
