#pragma once
// Loopback WebSocket servers for tests.
//
// `WebSocketTestServer` is the general core: it listens on 127.0.0.1 at an
// ephemeral port, speaks TLS (with a `TestCertificateAuthority`) or plain
// TCP, decides per upgrade request whether to accept, refuse with an HTTP
// status and headers, stay silent or drop the connection, and then runs a
// script on the accepted connection. Every frame it reads is recorded with
// its arrival time (real time) and the index of its connection.
//
// `SpeechStreamPeer` is the speech-stream provider on top: it reads the
// session start message, answers with an acknowledgement, sends scripted
// events, reports audio progress from the bytes it received if asked, and
// answers the end-of-stream message as scripted.
//
// Threading: each connection runs its script on a thread of its own with
// blocking socket calls, so a script reads as straight-line code. The
// recording and the counters may be read from any thread. Destroying the
// server wakes every blocked script (their reads fail) and joins them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_tls.h"
#include "support/sanitizer_room.h"

namespace rz::test {

// One thing the server read from a client.
struct PeerFrame {
  enum class Kind {
    text,
    binary,
    close, // a WebSocket close frame; `closeCode` holds its code (1005 when
           // empty)
    ended, // the connection ended without a close frame; `payload` names how
  };
  std::size_t connection = 0;
  Kind kind = Kind::text;
  std::string payload;
  std::optional<int> closeCode;
  std::chrono::steady_clock::time_point arrivedAt;
};

// The HTTP upgrade request as received. Header names are lower-cased.
struct PeerUpgradeRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  bool hasHeader(const std::string &lowerCaseName) const {
    return headers.count(lowerCaseName) > 0;
  }
};

// How the server answers an upgrade request.
struct PeerUpgradeAnswer {
  enum class Action { accept, refuse, silence, drop };
  Action action = Action::accept;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  static PeerUpgradeAnswer accept() { return {}; }
  // Answers with `status` and `headers` instead of switching protocols.
  static PeerUpgradeAnswer
  refuse(int status,
         std::vector<std::pair<std::string, std::string>> headers = {}) {
    return {Action::refuse, status, std::move(headers)};
  }
  // Never answers (until the server stops).
  static PeerUpgradeAnswer silence() { return {Action::silence, 0, {}}; }
  // Closes the TCP connection without answering.
  static PeerUpgradeAnswer drop() { return {Action::drop, 0, {}}; }
};

// The answer to a request that is not a WebSocket upgrade (a plain route of
// the same origin).
struct PeerPlainReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Real time to wait before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
};

class WebSocketTestServer;

// An accepted connection, as its script sees it. Used on the script's thread
// only. Every failing call reports false or nothing instead of throwing, so a
// script can ignore a client that went away.
class PeerConnection {
public:
  class Transport;
  PeerConnection(WebSocketTestServer &server, std::size_t index,
                 PeerUpgradeRequest request,
                 std::unique_ptr<Transport> transport);
  ~PeerConnection();

  std::size_t index() const { return index_; }
  const PeerUpgradeRequest &request() const { return request_; }

  // Reads and records the next frame; nothing once the connection ended
  // (the close or end is recorded too).
  std::optional<PeerFrame> read();
  // Reads until the connection ends.
  void readUntilEnded();
  bool sendText(const std::string &text);
  bool sendBinary(const std::string &bytes);
  // Sends a WebSocket close frame with `code`, then reads until the
  // client's answer (or the end).
  void close(int code);
  // Ends TLS with close_notify and shuts the socket down, without a
  // WebSocket close frame (on a plain connection: just the socket shutdown).
  void closeTransportGracefully();
  // Shuts the TCP connection down without a close frame or close_notify
  // (over TLS the client sees a truncated stream).
  void cutTransport();
  // Resets the TCP connection once the script returns (no close frame, no
  // close_notify); the script should return right after.
  void drop();
  // Waits `duration` of real time, or less when the server stops.
  void pause(std::chrono::milliseconds duration);
  // Does nothing more until the server stops.
  void holdUntilStopped();

private:
  WebSocketTestServer &server_;
  std::size_t index_;
  PeerUpgradeRequest request_;
  std::unique_ptr<Transport> transport_;
  bool ended_ = false;
};

using PeerScript = std::function<void(PeerConnection &)>;

class WebSocketTestServer {
public:
  struct Options {
    // TLS with the authority's server certificate; plain TCP when null.
    const TestCertificateAuthority *authority = nullptr;
    // Decides the answer to each upgrade request; accepts all by default.
    std::function<PeerUpgradeAnswer(const PeerUpgradeRequest &,
                                    std::size_t connection)>
        onUpgrade;
    // Runs on each accepted connection; by default reads until it ends.
    PeerScript script;
    // Answers a request that asks for no upgrade, given its body (bodies of
    // up to 64 MiB are read); unset: such a request is refused like any
    // other upgrade. Not recorded with the upgrade requests.
    std::function<PeerPlainReply(const PeerUpgradeRequest &, const std::string &body,
                                 std::size_t connection)>
        onPlainRequest;
    // The port to listen on; 0 picks a free one.
    uint16_t port = 0;
  };

  explicit WebSocketTestServer(Options options);
  ~WebSocketTestServer();
  WebSocketTestServer(const WebSocketTestServer &) = delete;
  WebSocketTestServer &operator=(const WebSocketTestServer &) = delete;

  uint16_t port() const { return port_; }
  bool usesTLS() const { return options_.authority != nullptr; }
  // "wss://127.0.0.1:<port><path>" (or "ws://" without TLS).
  std::string url(const std::string &path = "/") const;

  std::vector<PeerFrame> frames() const;
  std::vector<PeerUpgradeRequest> upgradeRequests() const;
  // TCP connections accepted so far.
  std::size_t connectionCount() const;
  // Frames the scripts sent so far.
  std::size_t sentFrameCount() const;
  // WebSocket pings read from clients so far (answered while a script reads).
  std::size_t pingCount() const;
  // Those frames (text or binary), with the time each was written.
  std::vector<PeerFrame> sentFrames() const;
  // Waits (real time, bounded) until `done` holds for the recording.
  bool
  waitFor(const std::function<bool(const std::vector<PeerFrame> &)> &done,
          std::chrono::milliseconds timeout = std::chrono::seconds(10 * kSanitizerSlowdown)) const;
  // Waits until `count` upgrade requests arrived.
  bool waitForUpgradeRequests(
      std::size_t count,
      std::chrono::milliseconds timeout = std::chrono::seconds(10 * kSanitizerSlowdown)) const;
  // Stops accepting, wakes every script and joins them. Idempotent.
  void stop();

  // For PeerConnection.
  bool stopping() const;
  void record(PeerFrame frame);
  void countSentFrame(PeerFrame frame);
  void countPing();
  bool pauseFor(std::chrono::milliseconds duration); // false when stopping

private:
  struct Shared;
  void acceptLoop();
  void serve(int socketHandle, std::size_t index);
  // Over TLS or plain TCP.
  template <bool Secure>
  void serveConnection(int socketHandle, std::size_t index);

  Options options_;
  uint16_t port_ = 0;
  std::shared_ptr<Shared> shared_;
  std::thread acceptThread_;
};

// The speech-stream provider side of the session protocol.
struct SpeechStreamPeerScript {
  PeerUpgradeAnswer upgrade = PeerUpgradeAnswer::accept();
  // Waits for the session start message before anything else.
  bool readSessionStart = true;
  // The acknowledgement frame; nothing sends none (the peer then only reads).
  std::optional<std::string> acknowledgement =
      R"({"sessionId":"peer-session-1"})";
  std::chrono::milliseconds acknowledgementDelay{0};
  // Text frames sent right after the acknowledgement, in order.
  std::vector<std::string> events;
  // Binary frames sent after the events (a peer that answers in binary).
  std::vector<std::string> binaryEvents;
  // After each binary frame from the client, report the audio processed so
  // far ({"type":"audioProgress","audioProcessedMs":bytes/48}).
  bool reportAudioProgress = false;
  // With `reportAudioProgress`: the progress to report after a binary frame,
  // given the audio bytes received so far; nothing skips that report. By
  // default bytes / 48 (everything received is acknowledged).
  std::function<std::optional<int64_t>(std::size_t audioBytes)> audioProgress;
  // With `reportAudioProgress`: the time (real) the peer takes before each
  // report, as a provider slower than the audio arrives.
  std::chrono::milliseconds audioProgressDelay{0};
  // What the peer does after the events (before reading on), instead of
  // reading until the client ends; for faults in the middle of a stream.
  PeerScript afterEvents;
  // What the peer does when it reads {"type":"endStream"}: send `finals`,
  // then end as `endStreamClose` says: a close frame with 1000 or with
  // `endStreamCloseCode`, TLS close_notify without a close frame, a cut TCP
  // connection (no close frame, no close_notify), or nothing (it reads on).
  enum class EndStreamClose {
    webSocket1000,
    webSocketCode,
    transportGraceful,
    cutTransport,
    none
  };
  std::vector<std::string> finals;
  EndStreamClose endStreamClose = EndStreamClose::webSocket1000;
  int endStreamCloseCode = 1000;
};

class SpeechStreamPeer {
public:
  // `scripts[i]` serves connection i; the last one serves every later one.
  SpeechStreamPeer(const TestCertificateAuthority *authority,
                   std::vector<SpeechStreamPeerScript> scripts);
  SpeechStreamPeer(const TestCertificateAuthority *authority,
                   SpeechStreamPeerScript script)
      : SpeechStreamPeer(
            authority, std::vector<SpeechStreamPeerScript>{std::move(script)}) {
  }

  WebSocketTestServer &server() { return *server_; }
  std::string url(const std::string &path = "/v1/speech-stream") const {
    return server_->url(path);
  }

  // {"sessionId":"<id>"}
  static std::string acknowledgementFor(const std::string &sessionId);

private:
  const SpeechStreamPeerScript &scriptFor(std::size_t connection) const;
  void run(PeerConnection &connection) const;

  std::vector<SpeechStreamPeerScript> scripts_;
  std::unique_ptr<WebSocketTestServer> server_;
};

// Reads `frames` audio frames, then closes with 1006: a connection lost in
// the middle of a recording.
inline PeerScript dropAfterAudioFrames(std::size_t frames) {
  return [frames](PeerConnection &connection) {
    std::size_t seen = 0;
    while (seen < frames) {
      auto frame = connection.read();
      if (!frame) return;
      if (frame->kind == PeerFrame::Kind::binary) ++seen;
    }
    connection.close(1006);
  };
}

} // namespace rz::test
