/*
 * Sends an HTTPS request over a connection of its own and hands back the reply or throws the
 * failure. The session registers an exchange in its shared state, arms a time limit and a cancel
 * callback, then posts the exchange to the network thread and suspends until it ends. There a
 * coroutine checks the request, connects, writes, reads and stores either a response or an error
 * before waking the caller. Time-outs, cancellation and invalidation go through one stop call,
 * which records the reason and closes the socket so that the pending step ends. Redirects are a
 * loop of such exchanges built on top.
 */
#include "platform/https_client.h"

#include <algorithm>
#include <limits>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cctype>
#include <mutex>

#include "platform/coro.h"
#include "platform/tls_socket.h"
#include "platform/transport_error_boost.h"
#include "platform/url.h"

namespace rz::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// The sizes are compared first because std::equal takes its length from `a` alone and would read
// past a shorter `b`. The characters are taken as unsigned since tolower is undefined for negative
// values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

NativeError urlError(int64_t code, std::string description) {
  return NativeError{kURLErrorDomain, code, std::move(description), nullptr};
}

enum class Abort : uint8_t { none, timedOut, cancelledByCaller, invalidated };

// One request and its reply. Network thread only, except `resume`, which is
// set before the exchange starts and called once when it ends.
struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(HTTPSRequest request, std::size_t maximumBodyBytes, bool headerOnly)
      : request(std::move(request)), maximumBodyBytes(maximumBodyBytes), headerOnly(headerOnly) {}

  HTTPSRequest request;  // its body is moved into the message once
  const std::size_t maximumBodyBytes;
  // The reply ends for us with its header; its body is left unread.
  const bool headerOnly;
  std::function<void()> resume;

  // The first reason to stop the exchange; later ones are ignored, so a time-out followed by a
  // cancel is still reported as a time-out.
  Abort abort = Abort::none;
  bool finished = false;
  std::unique_ptr<TLSConnection> stream;

  // At most one of these two is set when the exchange ends. Both stay empty after a caller's
  // cancellation.
  std::optional<HTTPSResponse> response;
  std::optional<NativeError> error;

  // Does not finish the exchange itself: closing the socket ends the pending operation, and
  // `steps` then sees the reason and calls `complete`. Before `stream` exists, recording the
  // reason is enough, as `steps` checks it on entry.
  void stop(Abort reason) {
    if (finished || abort != Abort::none) return;
    abort = reason;
    if (stream) {
      stream->cancelResolution();
      stream->closeSocket();
    }
  }

  // The abort reason outranks `ec`, because after a stop `ec` merely tells that the socket was
  // closed under the operation. With no reason and no `ec`, `error` stays empty and the stored
  // response stands.
  void complete(error_code ec) {
    if (finished) return;
    finished = true;
    switch (abort) {
      case Abort::timedOut: error = urlError(url_error::kTimedOut, "The request timed out."); break;
      case Abort::invalidated: error = urlError(url_error::kCancelled, "cancelled"); break;
      case Abort::cancelledByCaller: break;  // the caller throws its cancellation
      case Abort::none:
        if (ec == http::error::body_limit) {
          error = urlError(url_error::kDataLengthExceedsMaximum, "The reply is longer than allowed.");
        } else if (ec) {
          error = transportError(ec, TransportStage::opening, TransportSecurity::tls);
        }
        break;
    }
    if (stream) stream->closeSocket();
    // Woken last, since the caller reads `error` and `response` once it resumes.
    if (auto wake = std::move(resume)) wake();
  }

  // For faults found on this side, whose error is already in its final form: neither the abort
  // reason nor the transport mapping is consulted.
  void fail(NativeError native) {
    if (finished) return;
    error = std::move(native);
    finished = true;
    if (auto wake = std::move(resume)) wake();
  }

  // Takes the pointer by value so that the coroutine's frame keeps the exchange alive until
  // `steps` returns, even if the caller has gone.
  static Task<void> run(std::shared_ptr<Exchange> self) { co_await self->steps(); }

  // The request line and the caller's headers; the length is the body's.
  template <class Body>
  void writeHead(http::request<Body>& message, const std::string& target, const std::string& host) const {
    message.version(11);
    message.method_string(request.method);
    message.target(target);
    message.set(http::field::host, host);
    for (const auto& [name, value] : request.headers) {
      // Host is set above and the length comes from `prepare_payload`; copies from the caller
      // could contradict them.
      if (equalsIgnoringCase(name, "Host") || equalsIgnoringCase(name, "Content-Length")) continue;
      // `insert` rather than `set`, so a name the caller lists twice is sent twice.
      message.insert(name, value);
    }
    // Nothing is kept between requests, so the connection is not either.
    message.set(http::field::connection, "close");
  }

  Task<void> steps() {
    // A stop may arrive between posting the exchange and this first step, when there is no socket
    // to close.
    if (abort != Abort::none) co_return complete({});
    const auto url = parseURL(request.url);
    if (!url || !url->host) co_return fail(urlError(url_error::kBadURL, "bad URL"));
    // The serializer writes header text as given: a line break in a value
    // (a token taken from a reply, say) would start headers of its own.
    constexpr std::string_view kLineBreaks("\r\n\0", 3);
    for (const auto& [name, value] : request.headers) {
      if (name.find_first_of(kLineBreaks) != std::string::npos ||
          value.find_first_of(kLineBreaks) != std::string::npos) {
        co_return fail(urlError(url_error::kBadURL, "a header carries a line break"));
      }
    }
    std::string scheme = url->scheme;
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "https") co_return fail(urlError(url_error::kUnsupportedURL, "unsupported URL"));
    std::string host = *url->host;
    // An IPv6 literal such as "[::1]" is connected to as "::1", while the Host field below keeps
    // the brackets.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const uint16_t port = url->port.value_or(443);
    std::string target = url->path.empty() ? "/" : url->path;
    // An empty path with the query "x=1" gives the target "/?x=1".
    if (url->query) target += "?" + *url->query;

    stream = std::make_unique<TLSConnection>(networkContext(), host);
    error_code ec = co_await stream->open(std::to_string(port), [this] { return abort != Abort::none; });
    // The reason is checked besides `ec` after each wait: a stop can land when the operation has
    // already succeeded but its coroutine has not yet resumed.
    if (ec || abort != Abort::none) co_return complete(ec);

    // Port 443 is left out even if the URL spells it; port 8443 on example.com gives
    // "example.com:8443".
    const std::string hostField = port == 443 ? url->host.value() : *url->host + ":" + std::to_string(port);
    if (!request.bodyFile.empty()) {
      // Beast reads the file a buffer at a time as the socket takes it.
      http::request<http::file_body> message;
      writeHead(message, target, hostField);
      message.body().open(request.bodyFile.c_str(), beast::file_mode::scan, ec);
      if (ec) co_return fail(urlError(url_error::kFileDoesNotExist, "The request's body file cannot be read."));
      // Derives Content-Length from the body, so it must follow the opening of the file.
      message.prepare_payload();
      co_await http::async_write(*stream, message, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      http::request<http::string_body> message;
      writeHead(message, target, hostField);
      message.body() = std::move(request.body);
      message.prepare_payload();
      // `prepare_payload` writes a zero length for some methods but not for others, such as DELETE
      // or PATCH; this states it for them too, and must come after that call to last.
      if (message.body().empty() && request.method != "GET" && request.method != "HEAD") {
        message.set(http::field::content_length, "0");
      }
      co_await http::async_write(*stream, message, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || abort != Abort::none) co_return complete(ec);

    // The limit also refuses a reply whose announced length exceeds it,
    // before any of its body is read.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Without a body to read, no announced length is too long.
    parser.body_limit(headerOnly ? std::numeric_limits<std::uint64_t>::max() : maximumBodyBytes);
    // `buffer` may end up holding the start of the body, so the body read below has to use the
    // same buffer and parser.
    co_await http::async_read_header(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || abort != Abort::none) co_return complete(ec);
    // A reply without a body, such as a 204, is already done after its header.
    if (!headerOnly && !parser.is_done()) {
      co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // A server may end the connection without TLS close_notify once the
      // reply is complete.
      if (parser.is_done() && ec == asio::ssl::error::stream_truncated) ec = {};
      if (ec || abort != Abort::none) co_return complete(ec);
    }

    HTTPSResponse reply;
    auto& received = parser.get();
    reply.status = static_cast<int>(received.result_int());
    for (const auto& field : received) {
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = std::move(received.body());
    // Nothing suspends between the last abort check and here, so `complete` finds no reason to
    // stop and leaves the response as the result.
    response = std::move(reply);
    complete({});
  }
};

}  // namespace

// What a session shares with its invalidation. The exchanges are held weakly, so the list never
// prolongs their life.
struct HTTPSSession::State {
  std::mutex lock;
  bool invalidated = false;
  std::vector<std::weak_ptr<Exchange>> running;

  // The check and the insertion share one lock, so an exchange is either refused or seen by
  // `invalidateAndCancel`; none slips in between. Ended exchanges are dropped here, which keeps
  // the list from growing with past requests.
  bool add(const std::shared_ptr<Exchange>& exchange) {
    std::lock_guard guard(lock);
    if (invalidated) return false;
    std::erase_if(running, [](const auto& weak) { return weak.expired(); });
    running.push_back(exchange);
    return true;
  }
};

std::optional<std::string> HTTPSResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

HTTPSSession::HTTPSSession() : state_(std::make_shared<State>()) {}

HTTPSSession::~HTTPSSession() { invalidateAndCancel(); }

// Takes the list under the lock and posts outside it. The stops run on the network thread, where
// the sockets live, and are not waited for. A second call finds an empty list.
void HTTPSSession::invalidateAndCancel() {
  std::vector<std::weak_ptr<Exchange>> running;
  {
    std::lock_guard guard(state_->lock);
    state_->invalidated = true;
    running.swap(state_->running);
  }
  for (auto& weak : running) {
    if (auto exchange = weak.lock()) {
      asio::post(networkContext(), [exchange] { exchange->stop(Abort::invalidated); });
    }
  }
}

Task<HTTPSResponse> HTTPSSession::send(HTTPSRequest request, std::size_t maximumBodyBytes,
                                       CancellationToken cancel) {
  return run(std::move(request), maximumBodyBytes, false, std::move(cancel));
}

namespace {

// The URL a Location names, read against the URL that answered with it.
std::string resolveLocation(const std::string& base, const std::string& location) {
  if (parseURL(location)) return location;
  const auto url = parseURL(base);
  if (!url || !url->host) return location;
  const std::string scheme = url->scheme + ":";
  if (location.rfind("//", 0) == 0) return scheme + location;
  std::string origin = scheme + "//" + *url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  if (!location.empty() && location.front() == '/') return origin + location;
  const std::string path = url->path.empty() ? "/" : url->path;
  if (location.empty() || location.front() == '?') return origin + path + location;
  // Keeps the path up to its last slash: "/a/b" leaves "/a/". With no slash, npos + 1 wraps to 0
  // and nothing is kept.
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

bool isFollowedRedirect(int status) {
  // Other 3xx replies, such as 304, go back to the caller as final.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Task<HTTPSResponse> HTTPSSession::sendFollowingRedirects(HTTPSRequest request, std::size_t maximumBodyBytes,
                                                         CancellationToken cancel) {
  for (int redirects = 0;; ++redirects) {
    // `run` consumes the request and its body, so a copy is kept for the next hop.
    const HTTPSRequest asked = request;
    HTTPSResponse response = co_await run(std::move(request), maximumBodyBytes, false, cancel);
    const auto location = response.header("Location");
    if (!isFollowedRedirect(response.status) || !location) co_return response;
    // Tested after the reply is known to be a redirect: 16 are followed, so the 17th request may
    // still succeed, and fails here if it is redirected again.
    if (redirects == kMaximumRedirects) {
      throw NativeErrorException(urlError(url_error::kHTTPTooManyRedirects, "too many HTTP redirects"));
    }
    request = asked;
    request.url = resolveLocation(asked.url, *location);
    // A PUT answered with 302 stays a PUT, with 303 it becomes a GET; HEAD is kept in each case.
    const bool asGet = response.status == 303 ? asked.method != "HEAD"
                                              : (response.status == 301 || response.status == 302) &&
                                                    asked.method == "POST";
    if (asGet) {
      request.method = "GET";
      // Both forms of body must go, as a remaining `bodyFile` would still be sent.
      request.body.clear();
      request.bodyFile.clear();
      std::erase_if(request.headers, [](const auto& header) {
        return equalsIgnoringCase(header.first, "Content-Type") || equalsIgnoringCase(header.first, "Content-Encoding");
      });
    }
  }
}

Task<HTTPSResponse> HTTPSSession::sendForStatus(HTTPSRequest request, CancellationToken cancel) {
  // The limit is never reached: no body is read.
  return run(std::move(request), 0, true, std::move(cancel));
}

Task<HTTPSResponse> HTTPSSession::run(HTTPSRequest request, std::size_t maximumBodyBytes, bool headerOnly,
                                      CancellationToken cancel) {
  if (cancel.isCancelled()) throw CancellationError();
  // Read before the request is moved into the exchange.
  const Duration timeout = request.timeout;
  auto exchange = std::make_shared<Exchange>(std::move(request), maximumBodyBytes, headerOnly);
  if (!state_->add(exchange)) throw NativeErrorException(urlError(url_error::kCancelled, "cancelled"));

  // Calls off the limit and the token's callback however this ends.
  struct Cleanup {
    TimerHandle timer;
    CancellationToken token;
    uint64_t callback = 0;
    // Runs on the normal return and on the throws below, so neither the timer nor the callback
    // outlasts the request.
    ~Cleanup() {
      timer.cancel();
      token.removeCallback(callback);
    }
  } cleanup;
  cleanup.token = cancel;
  std::weak_ptr<Exchange> weak = exchange;
  // Armed before the exchange is posted, so the limit also covers resolving and connecting. The
  // weak pointer makes a late firing harmless.
  cleanup.timer = Runtime::scheduler().schedule(timeout, networkRunner(), [weak] {
    if (auto running = weak.lock()) running->stop(Abort::timedOut);
  });
  // Posts instead of stopping directly, because cancellation may come from another thread.
  cleanup.callback = cancel.onCancel([weak] {
    asio::post(networkContext(), [weak] {
      if (auto running = weak.lock()) running->stop(Abort::cancelledByCaller);
    });
  });

  std::function<void(std::function<void()>)> begin = [exchange](std::function<void()> resume) {
    asio::post(networkContext(), [exchange, resume = std::move(resume)]() mutable {
      // Set on the network thread before the coroutine is spawned, so `complete` and `fail` can
      // use it without a lock.
      exchange->resume = std::move(resume);
      asio::co_spawn(networkContext(), Exchange::run(exchange), asio::detached);
    });
  };
  co_await awaitCallback(std::move(begin));

  // The exchange has finished on the network thread; its results are final.
  if (exchange->abort == Abort::cancelledByCaller) throw CancellationError();
  if (exchange->error) throw NativeErrorException(*exchange->error);
  co_return std::move(*exchange->response);
}

}  // namespace rz::platform
