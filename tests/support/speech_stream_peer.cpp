/*
 * Runs a scripted WebSocket service on the loopback address for tests. The accept thread gives
 * each connection a thread of its own, where a script drives a `PeerConnection`; frames read and
 * sends that succeeded go into state shared under one mutex. Test threads copy that state or wait
 * on its condition variable. `SpeechStreamPeer` supplies the script, which can acknowledge a
 * session, report audio progress and end the stream in a chosen way. Stopping wakes blocked
 * threads, then joins them.
 */
#include "support/speech_stream_peer.h"

#include <openssl/ssl.h>

#include <nlohmann/json.hpp>

#include "support/websocket_test_server_state.h"

namespace rz::test {


// ---------------------------------------------------------------------------
// PeerConnection

PeerConnection::PeerConnection(WebSocketTestServer &server, std::size_t index,
                               PeerUpgradeRequest request,
                               std::unique_ptr<Transport> transport)
    : server_(server), index_(index), request_(std::move(request)),
      transport_(std::move(transport)) {}

PeerConnection::~PeerConnection() = default;

// Gives nothing once the connection has ended, on this call or an earlier one, so `while (read())`
// is a full drain. The close or ended frame is not returned, only recorded: a test finds it in the
// server's `frames()`.
std::optional<PeerFrame> PeerConnection::read() {
  if (ended_)
    return std::nullopt;
  PeerFrame frame = transport_->read();
  frame.connection = index_;
  frame.arrivedAt = std::chrono::steady_clock::now();
  server_.record(frame);
  if (frame.kind == PeerFrame::Kind::close ||
      frame.kind == PeerFrame::Kind::ended) {
    ended_ = true;
    return std::nullopt;
  }
  return frame;
}

void PeerConnection::readUntilEnded() {
  while (read()) {
  }
}

// Logged only after the write succeeded, so sent counts leave out failed sends. A failure returns
// false and leaves `ended_` as it was.
bool PeerConnection::sendText(const std::string &text) {
  if (ended_ || !transport_->write(text, true))
    return false;
  server_.countSentFrame(
      {index_, PeerFrame::Kind::text, text, std::nullopt,
       std::chrono::steady_clock::now()});
  return true;
}

bool PeerConnection::sendBinary(const std::string &bytes) {
  if (ended_ || !transport_->write(bytes, false))
    return false;
  server_.countSentFrame(
      {index_, PeerFrame::Kind::binary, bytes, std::nullopt,
       std::chrono::steady_clock::now()});
  return true;
}

void PeerConnection::close(int code) {
  if (ended_)
    return;
  transport_->close(code);
  // Beast's close reads until the client's close frame; record that it ended.
  PeerFrame frame;
  frame.connection = index_;
  frame.kind = PeerFrame::Kind::ended;
  frame.payload = "closed_by_server";
  frame.arrivedAt = std::chrono::steady_clock::now();
  server_.record(frame);
  ended_ = true;
}

// Unlike `close`, this adds no frame to the server's record, and neither do `cutTransport` and
// `drop`; a test must not wait for an ended frame from them.
void PeerConnection::closeTransportGracefully() {
  if (ended_)
    return;
  transport_->closeTransportGracefully();
  ended_ = true;
}

// Goes past the transport to the raw socket, so the client gets no WebSocket close frame and,
// under TLS, no close_notify.
void PeerConnection::cutTransport() {
  if (ended_)
    return;
  ::shutdown(transport_->socketHandle(), SHUT_RDWR);
  ended_ = true;
}

// Only arms the reset: the descriptor is not closed here, so the client notices once the socket's
// owner closes it.
void PeerConnection::drop() {
  if (ended_)
    return;
  // With a zero linger time, closing the descriptor sends a reset.
  linger option{1, 0};
  ::setsockopt(transport_->socketHandle(), SOL_SOCKET, SO_LINGER, &option,
               sizeof option);
  ended_ = true;
}

void PeerConnection::pause(std::chrono::milliseconds duration) {
  server_.pauseFor(duration);
}

void PeerConnection::holdUntilStopped() {
  while (server_.pauseFor(std::chrono::hours(1))) {
  }
}

// ---------------------------------------------------------------------------
// WebSocketTestServer

WebSocketTestServer::WebSocketTestServer(Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  if (options_.authority) {
    shared_->tls =
        std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    shared_->tls->use_certificate_chain_file(
        options_.authority->serverCertificateFile().string());
    shared_->tls->use_private_key_file(
        options_.authority->serverKeyFile().string(), asio::ssl::context::pem);
  }
  shared_->acceptor = std::make_unique<tcp::acceptor>(
      shared_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), options_.port));
  port_ = shared_->acceptor->local_endpoint().port();
  // Started last, since the accept thread uses the acceptor and the TLS context set up above.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

WebSocketTestServer::~WebSocketTestServer() { stop(); }

std::string WebSocketTestServer::url(const std::string &path) const {
  return std::string(usesTLS() ? "wss" : "ws") +
         "://127.0.0.1:" + std::to_string(port_) + path;
}

// Must not be called from a connection's script, since it joins that script's thread. A repeated
// call returns at once.
void WebSocketTestServer::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping)
      return;
    // Set under the mutex that `acceptLoop` holds while registering a socket: a connection is
    // either in `openSockets` by now and shut down below, or is turned away by the loop's own
    // check.
    shared_->stopping = true;
    // Wakes blocked reads and writes; the threads close their own sockets.
    for (int handle : shared_->openSockets)
      ::shutdown(handle, SHUT_RDWR);
  }
  shared_->changed.notify_all();
  ::shutdown(static_cast<int>(shared_->acceptor->native_handle()), SHUT_RDWR);
  // The accept thread goes first, because it is what adds to `threads`. The list is then swapped
  // out and joined without the mutex, which the connection threads still need to record their last
  // frames.
  if (acceptThread_.joinable())
    acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(shared_->mutex);
    threads.swap(shared_->threads);
  }
  for (auto &thread : threads)
    thread.join();
  boost::system::error_code ignored;
  shared_->acceptor->close(ignored);
}

void WebSocketTestServer::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(shared_->io);
    shared_->acceptor->accept(socket, ec);
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping)
      return;
    if (ec)
      continue;
    int handle = static_cast<int>(socket.release());
    // Counted at accept, before any upgrade, so the first connection has index 0 and one that
    // never upgrades still takes a number.
    std::size_t index = shared_->connections++;
    shared_->openSockets.insert(handle);
    shared_->threads.emplace_back(
        [this, handle, index] { serve(handle, index); });
  }
}

void WebSocketTestServer::serve(int handle, std::size_t index) {
  if (shared_->tls)
    serveConnection<true>(handle, index);
  else
    serveConnection<false>(handle, index);
}

std::vector<PeerFrame> WebSocketTestServer::frames() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->frames;
}

std::vector<PeerUpgradeRequest> WebSocketTestServer::upgradeRequests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

std::size_t WebSocketTestServer::connectionCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections;
}

std::size_t WebSocketTestServer::sentFrameCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sentFrames;
}

// `done` runs with the mutex held, so it should judge by the vector it is given and not call back
// into the server. A condition already met returns true at once; stopping the server does not cut
// the wait short.
bool WebSocketTestServer::waitFor(
    const std::function<bool(const std::vector<PeerFrame> &)> &done,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout,
                                   [&] { return done(shared_->frames); });
}

bool WebSocketTestServer::waitForUpgradeRequests(
    std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(
      lock, timeout, [&] { return shared_->requests.size() >= count; });
}

bool WebSocketTestServer::stopping() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stopping;
}

void WebSocketTestServer::record(PeerFrame frame) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->frames.push_back(std::move(frame));
  }
  shared_->changed.notify_all();
}

void WebSocketTestServer::countSentFrame(PeerFrame frame) {
  std::lock_guard lock(shared_->mutex);
  ++shared_->sentFrames;
  shared_->sent.push_back(std::move(frame));
}

std::size_t WebSocketTestServer::pingCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->pings;
}

void WebSocketTestServer::countPing() {
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->pings;
  }
  shared_->changed.notify_all();
}

std::vector<PeerFrame> WebSocketTestServer::sentFrames() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sent;
}

// True when the whole time passed, false when the server is stopping. Frames and pings wake the
// wait too, but the predicate looks only at `stopping`, so they do not shorten it.
bool WebSocketTestServer::pauseFor(std::chrono::milliseconds duration) {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_for(lock, duration, [&] { return shared_->stopping; });
  return !shared_->stopping;
}

// ---------------------------------------------------------------------------
// SpeechStreamPeer

SpeechStreamPeer::SpeechStreamPeer(const TestCertificateAuthority *authority,
                                   std::vector<SpeechStreamPeerScript> scripts)
    : scripts_(std::move(scripts)) {
  // Keeps the list non-empty, since `scriptFor` subtracts one from its size.
  if (scripts_.empty())
    scripts_.emplace_back();
  WebSocketTestServer::Options options;
  options.authority = authority;
  options.onUpgrade = [this](const PeerUpgradeRequest &,
                             std::size_t connection) {
    return scriptFor(connection).upgrade;
  };
  options.script = [this](PeerConnection &connection) { run(connection); };
  // Made last: connections may arrive from here on, and their threads read `scripts_` through the
  // captured `this`.
  server_ = std::make_unique<WebSocketTestServer>(std::move(options));
}

std::string SpeechStreamPeer::acknowledgementFor(const std::string &sessionId) {
  return nlohmann::json{{"sessionId", sessionId}}.dump();
}

// With two scripts, connection 0 gets the first, connection 1 the second, and connection 5 the
// second again.
const SpeechStreamPeerScript &
SpeechStreamPeer::scriptFor(std::size_t connection) const {
  return scripts_[std::min(connection, scripts_.size() - 1)];
}

void SpeechStreamPeer::run(PeerConnection &connection) const {
  const SpeechStreamPeerScript &script = scriptFor(connection.index());
  if (script.readSessionStart && !connection.read())
    return;
  if (script.acknowledgement) {
    if (script.acknowledgementDelay.count() > 0)
      connection.pause(script.acknowledgementDelay);
    if (!connection.sendText(*script.acknowledgement))
      return;
  }
  for (const auto &event : script.events) {
    if (!connection.sendText(event))
      return;
  }
  for (const auto &bytes : script.binaryEvents) {
    if (!connection.sendBinary(bytes))
      return;
  }
  if (script.afterEvents) {
    script.afterEvents(connection);
    return;
  }
  std::size_t audioBytes = 0;
  while (auto frame = connection.read()) {
    if (frame->kind == PeerFrame::Kind::binary) {
      audioBytes += frame->payload.size();
      if (script.reportAudioProgress) {
        // Progress is the running total, not this frame's share: by default 48 bytes make one
        // millisecond, so 4820 bytes heard so far report 100, rounded down. An empty answer from
        // `audioProgress` skips the report, but the bytes stay counted.
        std::optional<int64_t> processed =
            script.audioProgress
                ? script.audioProgress(audioBytes)
                : std::optional<int64_t>(static_cast<int64_t>(audioBytes / 48));
        if (!processed)
          continue;
        if (script.audioProgressDelay.count() > 0)
          connection.pause(script.audioProgressDelay);
        nlohmann::json progress{{"type", "audioProgress"},
                                {"audioProcessedMs", *processed}};
        connection.sendText(progress.dump());
      }
      continue;
    }
    // Compared byte for byte, so the same JSON with a space in it is passed over like other text.
    if (frame->payload != R"({"type":"endStream"})")
      continue;
    for (const auto &final : script.finals)
      connection.sendText(final);
    switch (script.endStreamClose) {
    case SpeechStreamPeerScript::EndStreamClose::webSocket1000:
      connection.close(1000);
      return;
    case SpeechStreamPeerScript::EndStreamClose::webSocketCode:
      connection.close(script.endStreamCloseCode);
      return;
    case SpeechStreamPeerScript::EndStreamClose::transportGraceful:
      connection.closeTransportGracefully();
      return;
    case SpeechStreamPeerScript::EndStreamClose::cutTransport:
      connection.cutTransport();
      return;
    case SpeechStreamPeerScript::EndStreamClose::none:
      // Leaves the switch, not the loop: reading goes on until the connection ends, and another
      // `endStream` would send the finals again.
      break;
    }
  }
}

} // namespace rz::test
