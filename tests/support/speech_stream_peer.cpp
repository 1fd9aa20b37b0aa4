#include "support/speech_stream_peer.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <set>

namespace rz::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------
// Shared state of a server and its connection threads.

struct WebSocketTestServer::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<PeerFrame> frames;
  std::vector<PeerUpgradeRequest> requests;
  std::size_t connections = 0;
  std::size_t sentFrames = 0;
  std::size_t pings = 0;
  std::vector<PeerFrame> sent;
  std::set<int> openSockets;
  std::vector<std::thread> threads;
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
};

// ---------------------------------------------------------------------------
// The per-connection transport: a WebSocket stream over TLS or plain TCP.

class PeerConnection::Transport {
public:
  virtual ~Transport() = default;
  // Reads one message; `kind` says what came (or how the connection ended).
  virtual PeerFrame read() = 0;
  virtual bool write(const std::string &bytes, bool text) = 0;
  virtual void close(int code) = 0;
  virtual void closeTransportGracefully() = 0;
  virtual int socketHandle() = 0;
};

namespace {

template <typename Next>
class WebSocketTransport final : public PeerConnection::Transport {
public:
  explicit WebSocketTransport(websocket::stream<Next> &ws) : ws_(ws) {}

  PeerFrame read() override {
    PeerFrame frame;
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec == websocket::error::closed) {
      frame.kind = PeerFrame::Kind::close;
      frame.closeCode = ws_.reason().code == websocket::close_code::none
                            ? 1005
                            : static_cast<int>(ws_.reason().code);
      frame.payload = std::string(ws_.reason().reason.c_str());
      return frame;
    }
    if (ec) {
      frame.kind = PeerFrame::Kind::ended;
      frame.payload = ec.message();
      return frame;
    }
    frame.kind =
        ws_.got_text() ? PeerFrame::Kind::text : PeerFrame::Kind::binary;
    frame.payload = beast::buffers_to_string(buffer.data());
    return frame;
  }

  bool write(const std::string &bytes, bool text) override {
    beast::error_code ec;
    ws_.text(text);
    ws_.write(asio::buffer(bytes), ec);
    return !ec;
  }

  void close(int code) override {
    beast::error_code ec;
    ws_.close(websocket::close_reason(static_cast<std::uint16_t>(code)), ec);
  }

  void closeTransportGracefully() override {
    if constexpr (std::is_same_v<Next, asio::ssl::stream<tcp::socket>>) {
      // Sends close_notify, then waits for the client's answer or its end.
      beast::error_code ec;
      ws_.next_layer().shutdown(ec);
    }
    ::shutdown(socketHandle(), SHUT_RDWR);
  }

  int socketHandle() override {
    return static_cast<int>(beast::get_lowest_layer(ws_).native_handle());
  }

private:
  websocket::stream<Next> &ws_;
};

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

} // namespace

// ---------------------------------------------------------------------------
// PeerConnection

PeerConnection::PeerConnection(WebSocketTestServer &server, std::size_t index,
                               PeerUpgradeRequest request,
                               std::unique_ptr<Transport> transport)
    : server_(server), index_(index), request_(std::move(request)),
      transport_(std::move(transport)) {}

PeerConnection::~PeerConnection() = default;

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

void PeerConnection::closeTransportGracefully() {
  if (ended_)
    return;
  transport_->closeTransportGracefully();
  ended_ = true;
}

void PeerConnection::cutTransport() {
  if (ended_)
    return;
  ::shutdown(transport_->socketHandle(), SHUT_RDWR);
  ended_ = true;
}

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
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

WebSocketTestServer::~WebSocketTestServer() { stop(); }

std::string WebSocketTestServer::url(const std::string &path) const {
  return std::string(usesTLS() ? "wss" : "ws") +
         "://127.0.0.1:" + std::to_string(port_) + path;
}

void WebSocketTestServer::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping)
      return;
    shared_->stopping = true;
    // Wakes blocked reads and writes; the threads close their own sockets.
    for (int handle : shared_->openSockets)
      ::shutdown(handle, SHUT_RDWR);
  }
  shared_->changed.notify_all();
  ::shutdown(static_cast<int>(shared_->acceptor->native_handle()), SHUT_RDWR);
  if (acceptThread_.joinable())
    acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(shared_->mutex);
    threads.swap(shared_->threads);
  }
  for (auto &thread : threads)
    thread.join();
  beast::error_code ignored;
  shared_->acceptor->close(ignored);
}

void WebSocketTestServer::acceptLoop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(shared_->io);
    shared_->acceptor->accept(socket, ec);
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping)
      return;
    if (ec)
      continue;
    int handle = static_cast<int>(socket.release());
    std::size_t index = shared_->connections++;
    shared_->openSockets.insert(handle);
    shared_->threads.emplace_back(
        [this, handle, index] { serve(handle, index); });
  }
}

void WebSocketTestServer::serve(int handle, std::size_t index) {
  asio::io_context io;
  tcp::socket socket(io, tcp::v4(), handle);
  // Small frames go out at once, as the real service's do.
  beast::error_code noDelay;
  socket.set_option(tcp::no_delay(true), noDelay);

  auto run = [&](auto &ws) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(ws.next_layer(), buffer, parser, ec);
    if (ec)
      return;
    http::request<http::string_body> request = parser.release();
    PeerUpgradeRequest upgrade;
    upgrade.method = std::string(request.method_string());
    upgrade.target = std::string(request.target());
    for (const auto &field : request) {
      upgrade.headers[lowerCase(std::string(field.name_string()))] =
          std::string(field.value());
    }
    if (options_.onPlainRequest && !websocket::is_upgrade(request)) {
      PeerPlainReply plain =
          options_.onPlainRequest(upgrade, request.body(), index);
      if (plain.delay.count() > 0 && !pauseFor(plain.delay))
        return;
      http::response<http::string_body> response(
          static_cast<http::status>(plain.status), request.version());
      for (const auto &[name, value] : plain.headers)
        response.set(name, value);
      response.set(http::field::connection, "close");
      response.body() = std::move(plain.body);
      response.prepare_payload();
      http::write(ws.next_layer(), response, ec);
      return;
    }
    {
      std::lock_guard lock(shared_->mutex);
      shared_->requests.push_back(upgrade);
    }
    shared_->changed.notify_all();

    PeerUpgradeAnswer answer = options_.onUpgrade
                                   ? options_.onUpgrade(upgrade, index)
                                   : PeerUpgradeAnswer::accept();
    switch (answer.action) {
    case PeerUpgradeAnswer::Action::silence:
      while (pauseFor(std::chrono::hours(1))) {
      }
      return;
    case PeerUpgradeAnswer::Action::drop: {
      linger option{1, 0};
      ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &option, sizeof option);
      return;
    }
    case PeerUpgradeAnswer::Action::refuse: {
      http::response<http::string_body> response(
          static_cast<http::status>(answer.status), request.version());
      for (const auto &[name, value] : answer.headers)
        response.set(name, value);
      response.set(http::field::connection, "close");
      response.prepare_payload();
      http::write(ws.next_layer(), response, ec);
      return;
    }
    case PeerUpgradeAnswer::Action::accept:
      break;
    }
    ws.read_message_max(64 * 1024 * 1024);
    ws.auto_fragment(false);
    ws.accept(request, ec);
    if (ec)
      return;
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping)
        countPing();
    });
    using Next =
        typename std::remove_reference_t<decltype(ws)>::next_layer_type;
    PeerConnection connection(*this, index, std::move(upgrade),
                              std::make_unique<WebSocketTransport<Next>>(ws));
    if (options_.script) {
      options_.script(connection);
    } else {
      connection.readUntilEnded();
    }
  };

  // Declared after the stream, so it runs before the stream closes the
  // descriptor: `stop` must never shut down a number already reused.
  struct Forget {
    Shared &shared;
    int handle;
    ~Forget() {
      std::lock_guard lock(shared.mutex);
      shared.openSockets.erase(handle);
    }
  };
  if (shared_->tls) {
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket),
                                                         *shared_->tls);
    Forget forget{*shared_, handle};
    beast::error_code ec;
    ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
    if (!ec)
      run(ws);
  } else {
    websocket::stream<tcp::socket> ws(std::move(socket));
    Forget forget{*shared_, handle};
    run(ws);
  }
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
  if (scripts_.empty())
    scripts_.emplace_back();
  WebSocketTestServer::Options options;
  options.authority = authority;
  options.onUpgrade = [this](const PeerUpgradeRequest &,
                             std::size_t connection) {
    return scriptFor(connection).upgrade;
  };
  options.script = [this](PeerConnection &connection) { run(connection); };
  server_ = std::make_unique<WebSocketTestServer>(std::move(options));
}

std::string SpeechStreamPeer::acknowledgementFor(const std::string &sessionId) {
  return nlohmann::json{{"sessionId", sessionId}}.dump();
}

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
      break;
    }
  }
}

} // namespace rz::test
