#pragma once
// What the WebSocket test server's files share: its state, a connection's
// transport, and the connection handling, which is compiled once for TLS and
// once for plain TCP, each in a file of its own (Beast's templates for one
// stream type are most of a file's compile time).

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/speech_stream_peer.h"

namespace rz::test {

namespace asio = boost::asio;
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

}  // namespace rz::test
