/*
 * Runs one secure WebSocket connection for callers that live on other executors. The public
 * methods hop to the network thread, where `Core` keeps the socket state, and suspend until a
 * waiter object or the open observer brings the outcome back. `connect` has to come first, because
 * sends and receives are refused until the opening has started; those made while it runs are held
 * until the socket opens or fails. Writes queue up and go out one by one, while only a single
 * receive may be pending at a time.
 */
#include "speechstream/SpeechStreamWebSocket.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "foundation/Diagnostics.h"
#include "platform/caught_error.h"
#include "platform/coro.h"
#include "platform/network_thread.h"
#include "platform/transport_error_boost.h"
#include "platform/websocket_client.h"
#include "speechstream/SpeechStreamCaughtError.h"
#include "speechstream/SpeechStreamHandshake.h"

namespace rz {

namespace asio = boost::asio;
using boost::system::error_code;
using platform::networkContext;
using platform::SecureWebSocketClient;

namespace {

// Close codes the connection sends.
constexpr int kGoingAway = 1001;
constexpr int kMessageTooBig = 1009;

// The lambda takes `unsigned char` because `std::tolower` is undefined for negative values, which
// a plain `char` above 127 can become.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The parts of an accepted URL: the host without IPv6 brackets, the port as one to five digits,
// and a target that begins with "/" and includes the query.
struct WebSocketURL {
  std::string host;
  std::string port;
  std::string target;
};

// "wss://host[:port][/path][?query]". Only secure sockets are opened.
std::optional<WebSocketURL> parseURL(const std::string &url) {
  constexpr std::string_view scheme = "wss://";
  if (url.size() <= scheme.size() ||
      lowerCase(url.substr(0, scheme.size())) != scheme)
    return std::nullopt;
  std::string rest = url.substr(scheme.size());
  std::size_t pathStart = rest.find_first_of("/?");
  std::string authority = rest.substr(0, pathStart);
  WebSocketURL parsed;
  parsed.target = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
  if (parsed.target.front() == '?')
    parsed.target.insert(0, "/");
  if (authority.empty() || authority.find('@') != std::string::npos)
    return std::nullopt;
  std::size_t colon = authority.rfind(':');
  // An IPv6 address has colons of its own, so the last colon cannot be trusted to mark the port.
  // "[::1]:8443" gives host "::1" and port "8443"; anything but a colon after the bracket is
  // refused.
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos)
      return std::nullopt;
    parsed.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':')
        return std::nullopt;
      parsed.port = authority.substr(close + 2);
    }
  } else if (colon != std::string::npos) {
    parsed.host = authority.substr(0, colon);
    parsed.port = authority.substr(colon + 1);
  } else {
    parsed.host = authority;
  }
  if (parsed.port.empty())
    parsed.port = "443";
  if (parsed.host.empty() || parsed.port.size() > 5 ||
      !std::all_of(parsed.port.begin(), parsed.port.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return parsed;
}

// What one WebSocket read produced.
struct ReadOutcome {
  error_code error;
  bool text = false;
  std::string payload;
};

// The caller of one receiveText, waiting on its own executor. The network
// thread delivers; the caller's token may abandon the wait first, and then
// the outcome is kept for the next receive.
struct ReadWaiter {
  // Guards the fields below. Whichever of `deliver` and `abandon` comes first settles the waiter
  // and the other then changes nothing, so the caller is resumed once.
  std::mutex lock;
  std::optional<ReadOutcome> outcome;
  bool abandoned = false;
  std::function<void()> resume;

  // False means the caller has gone or already has its answer, and the outcome is still the
  // sender's to keep. The wake-up is called after the lock is released, because the resumed
  // `receiveText` takes the same lock.
  bool deliver(ReadOutcome value) {
    std::function<void()> wake;
    {
      std::lock_guard guard(lock);
      if (abandoned || outcome)
        return false;
      outcome = std::move(value);
      wake = std::move(resume);
    }
    if (wake)
      wake();
    return true;
  }

  // May run before `resume` is installed; there is then nobody to wake, and `receiveText` finds
  // the flag and resumes itself.
  void abandon() {
    std::function<void()> wake;
    {
      std::lock_guard guard(lock);
      if (abandoned || outcome)
        return;
      abandoned = true;
      wake = std::move(resume);
    }
    if (wake)
      wake();
  }
};

// One message on its way out: a text, or audio kept in the buffer it came
// in, after its prefix if it has one (a frame is written from where it
// lies, not copied first).
struct WriteWaiter {
  bool text = false;
  std::string payload;
  std::string prefix;
  std::vector<uint8_t> bytes;
  // Set on the network thread before `resume` is called and read by the sender after it, so it
  // needs no lock.
  error_code error;
  std::function<void()> resume;
};

} // namespace

// HTTP header names are case-insensitive, so both sides are lower-cased before they are compared.
bool SpeechStreamWebSocketRequest::hasHeader(const std::string &name) const {
  const std::string wanted = lowerCase(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto &header) {
    return lowerCase(header.first) == wanted;
  });
}

// The connection's socket state. Everything but the fields under `mutex` is
// touched on the network thread only.
struct SpeechStreamWebSocketConnection::Core
    : std::enable_shared_from_this<Core> {
  Core(SpeechStreamWebSocketRequest request, const platform::Clock &clock)
      : request(std::move(request)), clock(clock),
        observer(SpeechStreamWebSocketOpenObserver::make(clock)) {}

  const SpeechStreamWebSocketRequest request;
  const platform::Clock &clock;
  const std::shared_ptr<SpeechStreamWebSocketOpenObserver> observer;

  // Read by callers after a failed opening or receive.
  mutable std::mutex mutex;
  std::optional<int> responseStatus;
  std::map<std::string, std::string> responseHeaders; // lower-cased names
  int taskCloseCode = 0; // 0: none (the platform's invalid code)

  // Network thread only.
  bool started = false;
  // Stays true after the connection has ended, so code that needs a live socket tests `ended` as
  // well.
  bool opened = false;
  bool cancelled = false;
  bool ended = false;
  std::unique_ptr<SecureWebSocketClient> ws;
  // A read can outlive the caller that asked for it. If that caller abandons its wait, the next
  // `receive` takes over the reader slot and the running read answers it; this flag keeps a second
  // read from being started beside it.
  bool readInFlight = false;
  bool closing = false;
  static constexpr std::size_t kReadPieceBytes = 64 * 1024;
  std::shared_ptr<ReadWaiter> reader;
  // A message whose caller had gone. One slot is enough, since no new read starts until a receive
  // has taken it.
  std::optional<ReadOutcome> storedMessage;
  // Set by a failed read and given to each later receive. A failed opening leaves it empty;
  // receives are then refused because `ended` is set.
  std::optional<ReadOutcome> failure;
  std::deque<std::shared_ptr<WriteWaiter>> writes;
  bool writing = false;
  std::unique_ptr<asio::steady_timer> closeBound;

  // The first code wins: after an oversized message has set 1009, a later cancel does not turn it
  // into 1001.
  void setTaskCloseCode(int code) {
    std::lock_guard guard(mutex);
    if (taskCloseCode == 0)
      taskCloseCode = code;
  }

  // --- opening ---------------------------------------------------------

  void startOpening() {
    if (started)
      return;
    started = true;
    // A cancel may arrive before `connect`. The opening then fails here without a socket ever
    // being made.
    if (cancelled) {
      finishOpening(make_error_code(asio::error::operation_aborted));
      return;
    }
    open();
  }

  void open() {
    auto url = parseURL(request.url);
    // A URL that cannot be used ends the connection like a failed opening: the observer is told,
    // and with `ended` set `pumpWrites` refuses the queued messages instead of holding them.
    if (!url) {
      ended = true;
      observer->reportEnded();
      observer->reportFailed(platform::NativeError{platform::kURLErrorDomain,
                                                   platform::url_error::kBadURL,
                                                   "unsupported URL", nullptr});
      fail(ReadOutcome{make_error_code(asio::error::not_connected), false, {}});
      pumpWrites();
      return;
    }
    ws = std::make_unique<SecureWebSocketClient>(url->host);
    // The stream's own limit lies two pieces above ours so that the check in `readMore` acts
    // first. A read starts with at most the maximum buffered and adds up to 65,536 bytes, which
    // stays below the stream's extra 131,072.
    ws->setReadMessageMax(kMaximumMessageBytes + 2 * kReadPieceBytes);
    // The default port is left out of the Host header: port 8443 gives "h:8443", port 443 just
    // "h".
    const std::string hostHeader =
        url->port == "443" ? url->host : url->host + ":" + url->port;
    auto self = shared_from_this();
    ws->open({url->port, hostHeader, url->target, request.headers},
             [self] { return self->cancelled; },
             [self](error_code ec,
                    SecureWebSocketClient::UpgradeResponse response) {
               // Stored before `finishOpening` reports the failure, because `connect` reads the
               // status and headers once the observer wakes it.
               if (response.status) {
                 std::lock_guard guard(self->mutex);
                 self->responseStatus = response.status;
                 self->responseHeaders = std::move(response.headers);
               }
               self->finishOpening(ec);
             });
  }

  void finishOpening(error_code ec) {
    // A handshake that succeeds after a cancel still counts as called off.
    if (cancelled && !ec)
      ec = make_error_code(asio::error::operation_aborted);
    if (ec) {
      // Has to precede `pumpWrites`, which would otherwise take the opening to be still running
      // and keep the queue waiting.
      ended = true;
      dropSocket();
      observer->reportEnded();
      observer->reportFailed(
          platform::transportError(ec, platform::TransportStage::opening,
                                   platform::TransportSecurity::tls));
      fail(
          ReadOutcome{make_error_code(cancelled ? asio::error::operation_aborted
                                                : asio::error::not_connected),
                      false,
                      {}});
      pumpWrites();
      return;
    }
    // Set before the two calls below, which both test it. They start the messages and the receive
    // that came in during the opening.
    opened = true;
    observer->reportOpened();
    pumpWrites();
    if (reader)
      startRead();
  }

  // --- receiving -------------------------------------------------------

  void receive(std::shared_ptr<ReadWaiter> waiter) {
    if (storedMessage) {
      // Delivers a copy, so the message stays stored for the next receive if this caller has gone
      // as well.
      if (waiter->deliver(*storedMessage))
        storedMessage.reset();
      return;
    }
    if (failure) {
      waiter->deliver(*failure);
      return;
    }
    if (!started || cancelled || ended) {
      waiter->deliver(
          ReadOutcome{make_error_code(cancelled ? asio::error::operation_aborted
                                                : asio::error::not_connected),
                      false,
                      {}});
      return;
    }
    // Overwrites the slot, which may still hold an abandoned waiter. While the socket is opening
    // the waiter just stays here, and `finishOpening` starts its read.
    reader = std::move(waiter);
    if (opened)
      startRead();
  }

  void startRead() {
    if (readInFlight)
      return;
    if (!opened || ended) {
      fail(ReadOutcome{make_error_code(asio::error::not_connected), false, {}});
      return;
    }
    readInFlight = true;
    // Leftover bytes would count towards this message's size and end up in its payload.
    ws->clearBuffer();
    readMore();
  }

  // Messages are read piece by piece so an oversized one is refused after at
  // most one piece past the limit, with the connection's own close frame.
  // (The stream's own limit would answer too, but over TLS it then reports
  // the teardown's error instead of the size.)
  void readMore() {
    // The size is tested before the end of the message, so a last piece that crosses the limit is
    // refused too; a message of exactly the maximum passes. The handler's `self` keeps the core
    // alive during the read.
    ws->readSome(kReadPieceBytes, [self = shared_from_this()](error_code ec) {
      if (ec)
        return self->onRead(ec);
      if (self->ws->bufferedBytes() > kMaximumMessageBytes)
        return self->refuseOversizedMessage();
      if (!self->ws->messageDone())
        return self->readMore();
      self->onRead(ec);
    });
  }

  void refuseOversizedMessage() {
    ws->releaseBuffer();
    setTaskCloseCode(kMessageTooBig);
    // Must run before `onRead`: it sets `closing`, which stops `onRead` from dropping the socket
    // before the close frame is out.
    closeWith(kMessageTooBig);
    onRead(SecureWebSocketClient::messageTooBig());
  }

  void onRead(error_code ec) {
    // Cleared first because delivering can resume the caller on the spot, and its next `receive`
    // may start a new read before this method returns.
    readInFlight = false;
    ReadOutcome outcome;
    outcome.error = ec;
    if (!ec) {
      outcome.text = ws->gotText();
      outcome.payload = ws->takeBuffered();
    } else {
      if (SecureWebSocketClient::isClosedByPeer(ec)) {
        const int code = ws->peerCloseCode();
        // A close frame without a code is reported as 1005, the protocol's value for "no status
        // received".
        observer->reportClosed(code == 0 ? 1005 : code);
      } else if (SecureWebSocketClient::isMessageTooBig(ec)) {
        // The stream answered with its own close frame.
        setTaskCloseCode(kMessageTooBig);
      }
      // Recorded before the socket is dropped: dropping it aborts a write in flight, whose
      // completion looks here for the real reason.
      failure = outcome;
      ended = true;
      observer->reportEnded();
      if (!closing)
        dropSocket();
    }
    // The slot is emptied before the delivery, since a caller resumed at once may put its next
    // waiter there.
    auto waiter = std::move(reader);
    reader.reset();
    if (!waiter || !waiter->deliver(outcome)) {
      // Only messages are stored; an error is already kept in `failure`.
      if (!ec)
        storedMessage = std::move(outcome);
    }
  }

  void fail(ReadOutcome outcome) {
    auto waiter = std::move(reader);
    reader.reset();
    if (waiter)
      waiter->deliver(std::move(outcome));
  }

  // --- sending ---------------------------------------------------------

  void enqueue(std::shared_ptr<WriteWaiter> write) {
    writes.push_back(std::move(write));
    pumpWrites();
  }

  // Puts one message at a time on the socket. Messages wait while the opening runs, are refused
  // once the connection is cancelled or ended or if it was never started, and otherwise the front
  // one is written and its completion calls this method again.
  void pumpWrites() {
    while (!writing && !writes.empty()) {
      if (started && !opened && !cancelled && !ended)
        return; // sent once the socket opens
      if (!started || cancelled || ended) {
        auto write = std::move(writes.front());
        writes.pop_front();
        write->error =
            make_error_code(cancelled ? asio::error::operation_aborted
                                      : asio::error::not_connected);
        write->resume();
        continue;
      }
      writing = true;
      // Stays at the front of the queue until it is written; the completion holds it too, since
      // the socket writes straight from its buffers.
      auto write = writes.front();
      const std::string_view message =
          write->text ? std::string_view(write->payload)
                      : std::string_view(reinterpret_cast<const char *>(write->bytes.data()),
                                         write->bytes.size());
      ws->write(
          write->text, write->prefix, message,
          [self = shared_from_this(), write](error_code ec) {
            // The flag and the queue are put in order before the sender is resumed, because a
            // sender resumed at once may enqueue its next message and start that write itself.
            self->writing = false;
            self->writes.pop_front();
            // A read that failed drops the socket, which aborts the write in
            // flight: the writer is told why the connection ended, not that
            // its write was called off (nobody here cancelled it).
            if (ec == asio::error::operation_aborted && !self->cancelled && self->failure)
              ec = self->failure->error;
            write->error = ec;
            write->resume();
            self->pumpWrites();
          });
    }
  }

  // --- ending ----------------------------------------------------------

  void cancelOnNetwork() {
    if (cancelled)
      return;
    cancelled = true;
    setTaskCloseCode(kGoingAway);
    // No close frame can be sent on a socket that is not open. Dropping it during the opening
    // leaves the rest to `finishOpening`, which reports the cancellation.
    if (!opened || ended) {
      dropSocket();
      pumpWrites();
      return;
    }
    closeWith(kGoingAway);
    pumpWrites();
  }

  void closeWith(int code) {
    if (closing)
      return;
    // Only the first close is sent. If a read turns out oversized after a cancel has begun closing
    // with 1001, no second frame with 1009 follows.
    closing = true;
    ws->close(code, [self = shared_from_this()](error_code) {
      // The timer is created after the close has begun, so it may not exist yet when the close
      // completes.
      if (self->closeBound)
        self->closeBound->cancel();
      self->dropSocket();
    });
    // A peer that never answers the close frame does not keep the socket.
    // The bound is real time on the network thread, not the process clock:
    // a test that moves virtual time forward must not cut the handshake.
    closeBound = std::make_unique<asio::steady_timer>(
        networkContext(),
        std::chrono::duration_cast<asio::steady_timer::duration>(
            kCloseReplyLimit));
    // Holds the core weakly so that the timer alone does not keep it alive. An error here means
    // that the timer was called off.
    closeBound->async_wait([weak = weak_from_this()](error_code ec) {
      if (ec)
        return;
      if (auto self = weak.lock())
        self->dropSocket();
    });
  }

  void dropSocket() {
    // There is no socket if the cancel came before the opening or the URL was refused. The client
    // object is kept after closing because handlers still to come use it.
    if (!ws)
      return;
    ws->closeSocket();
  }
};

SpeechStreamWebSocketConnection::SpeechStreamWebSocketConnection(
    SpeechStreamWebSocketRequest request, const platform::Clock &clock)
    : core_(std::make_shared<Core>(std::move(request), clock)) {}

// Only gives up this object's share of the core. Operations in flight hold their own, so ending
// them takes `cancel`.
SpeechStreamWebSocketConnection::~SpeechStreamWebSocketConnection() = default;

platform::Task<void>
SpeechStreamWebSocketConnection::connect(uint64_t sessionID,
                                         platform::CancellationToken cancel) {
  // A share of its own keeps the core alive for the whole wait, even if the connection object is
  // released meanwhile.
  auto core = core_;
  const auto startedAt = core->clock.wallNow();
  asio::dispatch(platform::networkExecutor(), [core] { core->startOpening(); });

  std::exception_ptr failure;
  try {
    co_await core->observer->waitForOpen(kOpeningLimit, cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        core->clock.wallNow() - startedAt);
    const std::string line =
        "[SpeechStream] session=" + std::to_string(sessionID) +
        " phase=socket_open durationMilliseconds=" +
        std::to_string(elapsed.count());
    Diagnostics::shared().record(line);
    co_return;
  }
  const platform::CaughtError caught(failure);
  // A cancellation passes through unchanged. A session error is checked for the update answer
  // below, and what remains is turned into a failed handshake.
  if (caught.isCancellation()) std::rethrow_exception(failure);
  if (caught.is<SpeechStreamSessionError>()) {
    std::optional<int> status;
    std::optional<std::string> updateRequired;
    {
      std::lock_guard guard(core->mutex);
      status = core->responseStatus;
      auto found = core->responseHeaders.find("x-rirerezudu-update-required");
      if (found != core->responseHeaders.end())
        updateRequired = found->second;
    }
    // All three are required: status 426, the exact header value "true", and a request that itself
    // carried the protocol header. Otherwise the original error is thrown.
    if (status == 426 && updateRequired == "true" &&
        core->request.hasHeader("X-Rirerezudu-Protocol")) {
      throw SpeechStreamSessionError::updateRequired();
    }
    std::rethrow_exception(failure);
  }
  throw speechStreamErrorOf(failure, SpeechStreamSessionError::Kind::handshakeFailed);
}

namespace {

// Suspends the caller until `begin`'s completion is called. A completion
// called on the network thread once `begin` has returned resumes a caller
// that lives there (the persistent transport's actor) at once: a resumption
// queued behind it would cost the thread another turn, and every turn with
// work waiting polls the sockets again. Any other completion resumes the
// caller through its executor, as platform::awaitCallback does.
platform::Task<void>
awaitNetworkCompletion(std::function<void(std::function<void()>)> begin) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [](auto handler, std::function<void(std::function<void()>)> begin) {
        auto executor = asio::get_associated_executor(handler);
        // `std::function` needs a copyable callable, but the coroutine's handler can only be
        // moved, so it is shared. It is moved out when it runs, so a completion may be called only
        // once.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // A completion called while `begin` is still running is posted, so the coroutine is not
        // resumed inside its own suspension. The flag is atomic because the network thread may
        // complete while `begin` is returning on the caller's thread.
        auto initiating = std::make_shared<std::atomic<bool>>(true);
        begin([shared, executor, initiating] {
          auto resume = [shared]() mutable { std::move(*shared)(); };
          if (initiating->load())
            asio::post(executor, std::move(resume));
          else
            asio::dispatch(executor, std::move(resume));
        });
        initiating->store(false);
      },
      asio::use_awaitable, std::move(begin));
}

platform::Task<void>
send(std::shared_ptr<SpeechStreamWebSocketConnection::Core> core,
     std::shared_ptr<WriteWaiter> write) {
  std::function<void(std::function<void()>)> begin =
      [core, write](std::function<void()> resume) {
        // Installed before the hop, so the network thread finds it set however soon the write
        // completes. No token ends this wait; it lasts until the message is written or refused.
        write->resume = std::move(resume);
        asio::dispatch(platform::networkExecutor(), [core, write] { core->enqueue(write); });
      };
  co_await awaitNetworkCompletion(std::move(begin));
  if (write->error) {
    throw platform::NativeErrorException(platform::transportError(
        write->error, platform::TransportStage::established,
        platform::TransportSecurity::tls));
  }
}

} // namespace

platform::Task<void>
SpeechStreamWebSocketConnection::sendText(std::string text) {
  auto write = std::make_shared<WriteWaiter>();
  write->text = true;
  write->payload = std::move(text);
  co_await send(core_, write);
}

platform::Task<void>
SpeechStreamWebSocketConnection::sendBinary(std::vector<uint8_t> bytes) {
  co_await sendPrefixedBinary({}, std::move(bytes));
}

platform::Task<void>
SpeechStreamWebSocketConnection::sendPrefixedBinary(std::string prefix,
                                                    std::vector<uint8_t> bytes) {
  // `text` keeps its default of false, which makes this a binary message.
  auto write = std::make_shared<WriteWaiter>();
  write->prefix = std::move(prefix);
  write->bytes = std::move(bytes);
  co_await send(core_, write);
}

platform::Task<std::string> SpeechStreamWebSocketConnection::receiveText(
    platform::CancellationToken cancel) {
  auto core = core_;
  auto waiter = std::make_shared<ReadWaiter>();
  std::function<void(std::function<void()>)> begin =
      [core, waiter](std::function<void()> resume) {
        {
          std::unique_lock guard(waiter->lock);
          // The token may have fired before there was anything to wake. The caller then resumes
          // itself and the core never sees the waiter, so no message is taken from the connection.
          if (waiter->abandoned) {
            guard.unlock();
            resume();
            return;
          }
          waiter->resume = std::move(resume);
        }
        asio::dispatch(platform::networkExecutor(), [core, waiter] { core->receive(waiter); });
      };
  // Registered before the wait begins, so a cancellation in between is remembered by the waiter.
  const uint64_t callback = cancel.onCancel([waiter] { waiter->abandon(); });
  co_await awaitNetworkCompletion(std::move(begin));
  cancel.removeCallback(callback);

  ReadOutcome outcome;
  {
    std::lock_guard guard(waiter->lock);
    // No outcome means the wait was abandoned. If a message arrived first, it is returned even
    // though the token has been cancelled since.
    if (!waiter->outcome)
      throw platform::CancellationError();
    outcome = std::move(*waiter->outcome);
  }
  if (!outcome.error) {
    if (!outcome.text)
      throw SpeechStreamSessionError::unexpectedBinaryResponse();
    co_return std::move(outcome.payload);
  }
  auto native = platform::transportError(outcome.error,
                                         platform::TransportStage::established,
                                         platform::TransportSecurity::tls);
  int taskCloseCode = 0;
  {
    std::lock_guard guard(core->mutex);
    taskCloseCode = core->taskCloseCode;
  }
  std::optional<int> code =
      co_await core->observer->waitForCloseCode(kCloseCodeWait);
  // The peer's close code takes precedence, and the wait for it is bounded. Without one, the code
  // this side set is used, such as 1009 after an oversized message; if there is neither, the error
  // carries no code.
  if (!code && taskCloseCode != 0)
    code = taskCloseCode;
  throw SpeechStreamSessionError::connectionClosed(code, native.domain,
                                                   native.code);
}

void SpeechStreamWebSocketConnection::cancel() {
  // The close runs on the network thread, so the socket may still be open when this returns. The
  // captured share keeps the core alive until then.
  asio::dispatch(platform::networkExecutor(), [core = core_] { core->cancelOnNetwork(); });
}

} // namespace rz
