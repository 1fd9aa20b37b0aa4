/*
 * Runs one TLS WebSocket on a thread of its own and offers opening, sending, receiving and pinging
 * through callbacks. Writes and pings are posted to that thread, while incoming texts go straight
 * to a waiting receiver or into a bounded queue that pauses reading when full. The first outcome
 * of the opening and the first end of reading are final, and later callers get the stored result.
 * Callbacks run on whichever thread produced the result: the socket thread, the caller's own, or
 * the main runner for time-outs. Writes handed over before the socket opens wait in order and go
 * out once it has.
 */
#include "providers/AlternateSpeechWebSocketConnection.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/native_error.h"
#include "platform/transport_error_boost.h"
#include "platform/url.h"
#include "platform/websocket_client.h"
#include "providers/AlternateSpeechEvent.h"

namespace rz {

namespace asio = boost::asio;
using boost::system::error_code;
using platform::SecureWebSocketClient;
using PingResult = AlternateSpeechStreamingConnection::PingResult;

namespace {

constexpr int kGoingAway = 1001;

std::exception_ptr nativeFailure(const error_code& ec, platform::TransportStage stage) {
  return std::make_exception_ptr(platform::NativeErrorException(
      platform::transportError(ec, stage, platform::TransportSecurity::tls)));
}

// The platform reports a peer that went away during the upgrade as a close
// before opening, and every other failure of the opening with its error.
std::exception_ptr openingFailure(const error_code& ec) {
  // Only a lost connection becomes the close-before-opening case; the rest keep their native
  // domain and code.
  const auto native = platform::transportError(ec, platform::TransportStage::opening, platform::TransportSecurity::tls);
  if (native.domain == platform::kURLErrorDomain && native.code == platform::url_error::kNetworkConnectionLost)
    return std::make_exception_ptr(
        AlternateSpeechWebSocketConnectionError::closedBeforeOpening(AlternateSpeechWebSocketConnection::kAbnormalClosure));
  return std::make_exception_ptr(AlternateSpeechWebSocketConnectionError::handshakeFailed(native.domain, native.code));
}

}  // namespace

// The state shared by the callers, the timers and the socket thread. Socket handlers hold the core
// strongly, while the timers and the pong handler hold it weakly, so a pending timer does not keep
// it alive. The caller's callbacks are taken out under the lock and called after its release,
// because they may call back into the connection and the mutex is not recursive.
struct AlternateSpeechWebSocketConnection::Core : std::enable_shared_from_this<Core> {
  using Receiver = std::function<void(std::optional<std::string>, std::exception_ptr)>;
  struct Write {
    std::string bytes;
    bool text = false;
    std::function<void(std::exception_ptr)> completion;
  };

  // Declared before the work guard and the socket, so it is destroyed after both of them.
  asio::io_context io;
  // Keeps io.run() from returning while no handler is pending; stop() releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<SecureWebSocketClient> ws;
  std::thread thread;
  // Holds the id of no thread until the socket thread has stored its own; the destructor uses it
  // to avoid joining itself.
  std::atomic<std::thread::id> socketThread{};
  std::string host, port, target;
  AlternateSpeechWebSocketConnection::Request request;
  platform::Scheduler* scheduler = nullptr;  // set before `start`
  platform::TaskRunner* mainThread = nullptr;  // set before `start`

  // Socket thread only.
  bool open = false;
  bool writing = false;
  std::deque<Write> writes;

  std::mutex lock;
  // No value means still opening, a null pointer means open, and a set pointer is the failure.
  std::optional<std::exception_ptr> opened;  // set once; null: success
  std::vector<std::function<void(std::exception_ptr)>> openWaiters;
  std::deque<std::string> messages;
  // The read loop stopped because `messages` was full; a receive restarts it.
  bool readingPaused = false;
  std::exception_ptr ended;  // the receive failure, once the read loop ended
  std::deque<Receiver> receivers;
  // One ping awaiting its answer, shared by the list, its timer and its socket handlers.
  struct Ping {
    std::function<void(PingResult)> completion;
    double sentAt = 0;
    platform::TimerHandle timeout;
  };
  // Oldest first. Being in this list is what marks a ping as unanswered.
  std::deque<std::shared_ptr<Ping>> pings;
  bool cancelled = false;
  bool started = false;
  platform::TimerHandle openTimeout;
  // A close frame that arrived after the socket opened.
  std::optional<int> postOpenCloseCode;

  // The first outcome of the opening is final.
  void settleOpen(std::exception_ptr error) {
    std::vector<std::function<void(std::exception_ptr)>> waiters;
    {
      // The time-out, the opening handler and cancel() can all arrive here; the lock lets one of
      // them set the outcome and take the waiters.
      std::lock_guard guard(lock);
      if (opened) return;
      opened = error;
      waiters.swap(openWaiters);
    }
    openTimeout.cancel();
    for (auto& waiter : waiters) waiter(error);
  }

  void start(const AlternateSpeechWebSocketConnection::Request& request) {
    std::weak_ptr<Core> weakCore = shared_from_this();
    openTimeout = scheduler->schedule(
        kOpenTimeout, *mainThread,
        [weakCore] {
          auto self = weakCore.lock();
          if (!self) return;
          self->settleOpen(std::make_exception_ptr(AlternateSpeechWebSocketConnectionError::handshakeTimedOut()));
          // The flag and the socket belong to the socket thread. Posting also covers a timer that
          // fires before the socket object exists, since handlers run only once the thread below
          // has started.
          asio::post(self->io, [self] {
            if (!self->open) {
              self->ws->cancelResolution();
              self->ws->closeSocket();
            }
          });
        },
        platform::TimerClock::continuous);
    const auto parsed = platform::parseURL(request.url);
    host = parsed && parsed->host ? *parsed->host : "127.0.0.1";
    port = parsed && parsed->port ? std::to_string(*parsed->port) : "443";
    target = parsed ? parsed->path : "/";
    if (target.empty()) target = "/";
    ws = std::make_unique<SecureWebSocketClient>(io, host);
    // The socket is owned by this core, so a strong reference in its pong handler would form a
    // cycle and neither would be freed.
    std::weak_ptr<Core> weak = shared_from_this();
    ws->onPong([weak] {
      if (auto self = weak.lock()) self->pongArrived();
    });
    auto self = shared_from_this();
    ws->open({port, host, target, request.headers}, [] { return false; },
             [self](error_code ec, SecureWebSocketClient::UpgradeResponse) {
               if (ec) return self->settleOpen(openingFailure(ec));
               {
                 // Opened after a time-out or a cancellation: the outcome
                 // stands, and the socket goes.
                 std::lock_guard guard(self->lock);
                 if (self->opened && *self->opened) {
                   self->ws->closeSocket();
                   return;
                 }
               }
               // The flag must be set before pumpWrites, which sends nothing without it. Settling
               // before the first read lets those waiting for the opening hear of it ahead of any
               // message.
               self->open = true;
               self->settleOpen(nullptr);
               self->readNext();
               self->pumpWrites();
             });
    // The raw pointer is enough because stop() joins this thread while its caller still holds the
    // core.
    thread = std::thread([this] {
      socketThread = std::this_thread::get_id();
      io.run();
    });
  }

  // Keeps a single read outstanding: the handler starts the next one only after its message has
  // been delivered and there is room for more.
  void readNext() {
    auto self = shared_from_this();
    ws->readMessage([self](error_code ec) {
      if (ec) {
        std::optional<int> closeCode;
        std::exception_ptr underlying;
        if (SecureWebSocketClient::isClosedByPeer(ec)) {
          const int code = self->ws->peerCloseCode();
          // A close frame without a code is reported as "no status received".
          closeCode = code == 0 ? 1005 : code;
          std::lock_guard guard(self->lock);
          self->postOpenCloseCode = closeCode;
          underlying = std::make_exception_ptr(
              platform::NativeErrorException(platform::NativeError::posix(ENOTCONN, "Socket is not connected")));
        } else {
          underlying = nativeFailure(ec, platform::TransportStage::established);
          std::lock_guard guard(self->lock);
          closeCode = self->postOpenCloseCode;
        }
        self->endReading(
            std::make_exception_ptr(AlternateSpeechWebSocketReceiveFailure(closeCode, underlying)));
        return;
      }
      std::exception_ptr refused;
      std::string text = self->ws->takeBuffered();
      // A binary message ends reading for good, and later receives get this error once the waiting
      // texts are used up.
      if (!self->ws->gotText()) {
        self->endReading(std::make_exception_ptr(
            AlternateSpeechProtocolError(AlternateSpeechProtocolError::Case::unexpectedBinaryResponse)));
        return;
      }
      // While paused, no read is pending, so unread data stays with the transport instead of
      // growing in memory.
      if (self->deliver(std::move(text))) self->readNext();
    });
  }

  // Socket thread: reads on after a receive made room.
  void resumeReading() {
    auto self = shared_from_this();
    asio::post(io, [self] {
      {
        std::lock_guard guard(self->lock);
        // Two receives can both see the pause and post this handler. Only the first finds the flag
        // still set, which prevents two reads at once.
        if (!self->readingPaused || self->ended) return;
        self->readingPaused = false;
      }
      self->readNext();
    });
  }

  // Whether the read loop goes on.
  bool deliver(std::string text) {
    Receiver receiver;
    {
      std::lock_guard guard(lock);
      // Either texts wait or receivers wait: a text is stored only when nobody is waiting, and a
      // receiver only when no text is there.
      if (receivers.empty()) {
        messages.push_back(std::move(text));
        // The text that reaches the limit is still kept; only the read after it is held back.
        if (messages.size() < kMaximumWaitingMessages) return true;
        readingPaused = true;
        return false;
      }
      receiver = std::move(receivers.front());
      receivers.pop_front();
    }
    receiver(std::move(text), nullptr);
    return true;
  }

  // Stores the first error and drops later ones. Texts already queued stay available, receivers
  // now waiting get the error, and open pings are ended without waiting for their time-outs.
  void endReading(std::exception_ptr error) {
    std::deque<Receiver> waiting;
    {
      std::lock_guard guard(lock);
      if (ended) return;
      ended = error;
      waiting.swap(receivers);
    }
    for (auto& receiver : waiting) receiver(std::nullopt, error);
    failPings();
  }

  void receive(Receiver receiver) {
    std::string message;
    std::exception_ptr error;
    bool resume = false;
    {
      // Queued texts come before the stored error, so nothing received ahead of a failure is lost.
      // In both cases the receiver is called before this method returns; only with neither at hand
      // is it queued.
      std::lock_guard guard(lock);
      if (!messages.empty()) {
        message = std::move(messages.front());
        messages.pop_front();
        resume = readingPaused;
      } else if (ended) {
        error = ended;
      } else {
        receivers.push_back(std::move(receiver));
        return;
      }
    }
    if (resume) resumeReading();
    if (error) {
      receiver(std::nullopt, error);
    } else {
      receiver(std::move(message), nullptr);
    }
  }

  void write(Write item) {
    auto self = shared_from_this();
    asio::post(io, [self, item = std::move(item)]() mutable {
      self->writes.push_back(std::move(item));
      self->pumpWrites();
    });
  }

  void pumpWrites() {
    // Called after an enqueue, after the opening and after each finished write, so it has to
    // tolerate having nothing to do.
    if (!open || writing || writes.empty()) return;
    // Once the socket has closed, each queued item is failed in turn until the queue is empty, so
    // its sender still gets an answer.
    if (!ws->isOpen()) {
      auto failed = std::move(writes.front());
      writes.pop_front();
      failed.completion(std::make_exception_ptr(
          platform::NativeErrorException(platform::NativeError::posix(ENOTCONN, "Socket is not connected"))));
      return pumpWrites();
    }
    writing = true;
    auto self = shared_from_this();
    // The item stays at the front until the handler runs, since the socket may still be reading
    // its bytes; adding to the end of a deque does not move existing elements.
    ws->write(writes.front().text, writes.front().bytes, [self](error_code ec) {
      auto done = std::move(self->writes.front());
      self->writes.pop_front();
      self->writing = false;
      done.completion(ec ? nativeFailure(ec, platform::TransportStage::established) : nullptr);
      self->pumpWrites();
    });
  }

  void ping(std::chrono::milliseconds timeout, std::function<void(PingResult)> completion) {
    auto entry = std::make_shared<Ping>();
    entry->completion = std::move(completion);
    entry->sentAt = scheduler->clock().systemUptimeSeconds();
    std::weak_ptr<Core> weak = shared_from_this();
    entry->timeout = scheduler->schedule(
        timeout, *mainThread,
        [weak, entry] {
          if (auto self = weak.lock())
            self->finishPing(entry, PingResult{std::nullopt, false, kErrorDomain, kPingTimedOutCode});
        },
        platform::TimerClock::continuous);
    {
      std::lock_guard guard(lock);
      // Listed before the socket thread is asked to send, because finishPing ignores an entry it
      // cannot find.
      pings.push_back(entry);
    }
    auto self = shared_from_this();
    asio::post(io, [self, entry] {
      // Unlike a write, a ping is not held back until the socket opens; it fails at once.
      if (!self->open || !self->ws || !self->ws->isOpen()) {
        self->finishPing(entry, PingResult{std::nullopt, false, platform::kPOSIXErrorDomain, 57});
        return;
      }
      self->ws->ping([self, entry](error_code ec) {
        if (ec) self->finishPing(entry, PingResult{std::nullopt, false, platform::kPOSIXErrorDomain, 57});
      });
    });
  }

  // The pong, the time-out, a send error and the end of reading compete to finish a ping. Whoever
  // removes the entry under the lock completes it, and the others return, so the completion runs
  // only once.
  void finishPing(const std::shared_ptr<Ping>& entry, PingResult result) {
    {
      std::lock_guard guard(lock);
      auto found = std::find(pings.begin(), pings.end(), entry);
      if (found == pings.end()) return;
      pings.erase(found);
    }
    entry->timeout.cancel();
    entry->completion(std::move(result));
  }

  void pongArrived() {
    std::shared_ptr<Ping> entry;
    {
      std::lock_guard guard(lock);
      if (pings.empty()) return;
      // A pong is credited to the oldest ping. The entry is only looked at here, since finishPing
      // must still find it in the list.
      entry = pings.front();
    }
    const double elapsed = scheduler->clock().systemUptimeSeconds() - entry->sentAt;
    // The fraction is cut off: 0.0427 seconds are reported as 42 milliseconds.
    finishPing(entry, PingResult{static_cast<int64_t>(elapsed * 1000.0), false, {}, 0});
  }

  void failPings() {
    std::deque<std::shared_ptr<Ping>> waiting;
    {
      std::lock_guard guard(lock);
      // Copied rather than swapped out, because finishPing completes only entries that are still
      // listed.
      waiting = pings;
    }
    for (auto& entry : waiting) finishPing(entry, PingResult{std::nullopt, false, platform::kPOSIXErrorDomain, 57});
  }

  void cancel() {
    {
      std::lock_guard guard(lock);
      if (cancelled) return;
      cancelled = true;
    }
    auto self = shared_from_this();
    // On a connection that was never started no thread runs this yet; stop() gets to it later, and
    // it finds no socket.
    asio::post(io, [self] {
      if (!self->ws) return;
      // An open socket says goodbye with a close frame first and is shut when that finishes.
      // Before the opening there is no WebSocket peer to tell, so the attempt is simply broken
      // off.
      if (self->open && self->ws->isOpen()) {
        self->ws->close(kGoingAway, [self](error_code) { self->ws->closeSocket(); });
      } else {
        self->ws->cancelResolution();
        self->ws->closeSocket();
      }
    });
    // Settled on the calling thread, so waiting callers hear of the cancellation without depending
    // on the socket thread. If the socket had already opened, this first call changes nothing.
    settleOpen(std::make_exception_ptr(platform::CancellationError()));
    endReading(std::make_exception_ptr(platform::CancellationError()));
  }

  // Must not run on the socket thread, which it joins. Only after the join may this thread touch
  // the socket directly.
  void stop() {
    work.reset();
    asio::post(io, [this] {
      if (ws) ws->closeSocket();
    });
    // Makes run() return without working off its queue, so the close posted above may not have
    // happened; it is repeated after the join.
    io.stop();
    if (thread.joinable()) thread.join();
    // The handlers still queued hold this core: run them out (aborted) so
    // it can go.
    if (ws) ws->closeSocket();
    // A stopped context would run no handlers; after the restart, poll runs those that are ready
    // and thereby releases their references.
    io.restart();
    io.poll();
  }
};

// Connects nothing yet; that waits for open(). The scheduler and the runner are kept as plain
// pointers, so both must outlive the connection.
std::shared_ptr<AlternateSpeechWebSocketConnection> AlternateSpeechWebSocketConnection::make(Request request,
                                                                                             platform::Scheduler& scheduler,
                                                                                             platform::TaskRunner& mainThread) {
  auto core = std::make_shared<Core>();
  core->request = std::move(request);
  core->scheduler = &scheduler;
  core->mainThread = &mainThread;
  return std::make_shared<AlternateSpeechWebSocketConnection>(core);
}

AlternateSpeechWebSocketConnection::AlternateSpeechWebSocketConnection(std::shared_ptr<Core> core)
    : core_(std::move(core)) {}

AlternateSpeechWebSocketConnection::~AlternateSpeechWebSocketConnection() {
  // The last reference can go on the socket thread itself (a completion that
  // held the connection), and a thread cannot join itself: another thread
  // stops the core, which it keeps alive until the socket thread has ended.
  if (core_->socketThread.load() == std::this_thread::get_id()) {
    std::thread([core = core_] { core->stop(); }).detach();
    return;
  }
  core_->stop();
}

// Several callers can share one attempt: the first starts it, those who come during the opening
// wait with it, and later ones get the stored outcome at once. After a cancellation no attempt is
// started.
void AlternateSpeechWebSocketConnection::open(std::function<void(std::exception_ptr)> completion) {
  bool start = false;
  std::optional<std::exception_ptr> opened;
  {
    std::lock_guard guard(core_->lock);
    // Marked under the lock, so two simultaneous calls cannot both start the socket thread.
    if (!core_->started && !core_->cancelled) start = core_->started = true;
    if (core_->opened) {
      opened = core_->opened;
    } else {
      core_->openWaiters.push_back(std::move(completion));
    }
  }
  if (opened) return completion(*opened);
  if (start) core_->start(core_->request);
}

std::size_t AlternateSpeechWebSocketConnection::waitingMessageCount() const {
  std::lock_guard guard(core_->lock);
  return core_->messages.size();
}

void AlternateSpeechWebSocketConnection::cancel() { core_->cancel(); }

void AlternateSpeechWebSocketConnection::sendPing(std::chrono::milliseconds timeout,
                                                  std::function<void(PingResult)> completion) {
  core_->ping(timeout, std::move(completion));
}

void AlternateSpeechWebSocketConnection::sendBinary(std::vector<uint8_t> data,
                                                    std::function<void(std::exception_ptr)> completion) {
  // The bytes are copied into a string because text and binary share one write queue; false marks
  // them as binary.
  core_->write({std::string(data.begin(), data.end()), false, std::move(completion)});
}

void AlternateSpeechWebSocketConnection::sendCommand(std::string text,
                                                     std::function<void(std::exception_ptr)> completion) {
  core_->write({std::move(text), true, std::move(completion)});
}

// Each call takes a single message, so a caller that wants the next one has to ask again.
void AlternateSpeechWebSocketConnection::receiveText(
    std::function<void(std::optional<std::string>, std::exception_ptr)> completion) {
  core_->receive(std::move(completion));
}

}  // namespace rz
