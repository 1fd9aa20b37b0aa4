#pragma once
// A loopback stand-in for the product's dictation service, on the general
// WebSocket test server (TLS with the test certificate authority).
//
// What it checks of every persistent connection request: the five proof
// headers, the Ed25519 signature over the canonical text, verified with the
// public key the request names and the origin the service itself listens on,
// and whether the sequence rose by exactly one over the highest this
// installation used before. A request whose proof does not verify is refused
// with 401 (unless a script says otherwise); the sequence is only recorded,
// since racing clients may arrive out of order.
//
// What it does on an accepted connection: says hello with the connection id
// of the request, answers every "connection.ping" with "connection.pong",
// reads every other client frame as a request event (prepare, renew,
// message, cancel, or a binary audio frame, whose 36-byte prefix must name a
// request prepared on that connection and not cancelled) and records it,
// hands it to the script's handlers, and runs commands queued by the test
// after the next frame it reads. A frame that breaks the wire rules is
// recorded as malformed with the reason; the connection stays open so a
// test can assert on it. Each connection can be
// scripted (refuse the upgrade, never say hello, a hello of its own, stay
// silent on pings, drop, replace, migrate, close a request, …).
//
// Threading: each connection runs on a thread of its own (see
// `WebSocketTestServer`); the accessors and `whenNextFrame` may be called from
// any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/speech_stream_peer.h"
#include "support/test_tls.h"
#include "support/sanitizer_room.h"

namespace rz::test {

// One persistent connection request as the service saw it.
struct DictationConnectionAttempt {
  std::size_t connection = 0;  // the server's connection index
  PeerUpgradeRequest request;
  std::string installation;  // "X-Rirerezudu-Installation"
  std::optional<uint64_t> sequence;  // "X-Rirerezudu-Connection-Sequence"
  std::string connectionID;  // "X-Rirerezudu-Connection-ID"
  std::string sessionToken;  // from "Authorization: Bearer …"
  bool proofVerified = false;
  // Why the proof did not verify; empty when it did.
  std::string proofFailure;
  // The sequence is exactly one above the highest this installation sent
  // before (true for its first request).
  bool sequenceRoseByOne = false;
};

// One client frame other than a ping, as the service read it.
struct DictationRequestEvent {
  enum class Kind { prepare, renew, message, cancel, audio, malformed };
  std::size_t connection = 0;  // the server's connection index
  Kind kind = Kind::malformed;
  std::string requestID;  // lower-case UUID text; may be empty when malformed
  // message: the inner text; audio: the chunk after the 36-byte prefix.
  std::string payload;
  // cancel: the "outcome" member, when present.
  std::optional<std::string> outcome;
  std::string raw;  // the frame exactly as received
  bool binary = false;
  // malformed: why.
  std::string problem;
};

class DictationService;

// An accepted connection as its script sees it. Used on the connection's
// thread only; failing sends report false.
class DictationServiceConnection {
 public:
  DictationServiceConnection(DictationService& service, PeerConnection& peer,
                             DictationConnectionAttempt attempt);

  PeerConnection& peer() { return peer_; }
  const DictationConnectionAttempt& attempt() const { return attempt_; }
  const std::string& connectionID() const { return attempt_.connectionID; }

  bool sendText(const std::string& text);
  bool sendHello();  // the script's hello (standard by default)
  bool replace();  // {"type":"connection.replaced"}
  bool migrate(const std::string& requestID);
  bool requireUpdate(const std::string& requestID);
  bool closeRequest(const std::string& requestID, int code);
  // {"type":"connection.message","id":…,"message":<inner as a JSON string>}
  bool message(const std::string& requestID, const std::string& inner);
  // Admits the request: the script's "session.ready" inside a message.
  bool admit(const std::string& requestID);
  void close(int code) { peer_.close(code); }
  void drop() { peer_.drop(); }

  // Reads and answers frames until the connection ends: pongs pings (unless
  // the script is silent on them), passes other frames to the script's
  // handlers, and after each frame runs the commands queued for this
  // connection.
  void serve();

 private:
  DictationService& service_;
  PeerConnection& peer_;
  DictationConnectionAttempt attempt_;
};

using DictationServiceCommand = std::function<void(DictationServiceConnection&)>;

// One upload to the batch recovery route ("POST /v3/dictation/recovery").
struct DictationBatchUpload {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
  std::optional<std::string> header(const std::string& lowerCaseName) const {
    auto found = headers.find(lowerCaseName);
    if (found == headers.end()) return std::nullopt;
    return found->second;
  }
};

// How the service answers one upload (its index counts from 0); the
// helpers below give the usual answers.
using DictationBatchHandler = std::function<PeerPlainReply(const DictationBatchUpload&, std::size_t index)>;
// Answers a plain request to another route, or leaves it to the 404.
using DictationPlainHandler =
    std::function<std::optional<PeerPlainReply>(const PeerUpgradeRequest& request, const std::string& body)>;

struct DictationServiceScript {
  // How the upgrade is answered once the proof verified (or when
  // `refuseUnverified` is off).
  PeerUpgradeAnswer upgrade = PeerUpgradeAnswer::accept();
  // Refuse a request whose proof does not verify, with 401.
  bool refuseUnverified = true;
  // The first message after the upgrade; nothing never says hello. Unset:
  // `standardHello` for the connection id.
  std::function<std::optional<std::string>(const DictationConnectionAttempt&)> hello;
  bool answerPings = true;
  // Runs after the hello instead of `serve()` (faults mid-connection).
  DictationServiceCommand afterHello;
  // Client texts other than "connection.ping", and binary frames.
  std::function<void(DictationServiceConnection&, const std::string&)> onText;
  std::function<void(DictationServiceConnection&, const std::string&)> onBinary;
  // Every request event, after it was recorded (before onText/onBinary).
  std::function<void(DictationServiceConnection&, const DictationRequestEvent&)> onRequest;
  // The inner "session.ready" that `admit` sends.
  std::string sessionReady = R"({"type":"session.ready","version":3})";
  // Admit a request as soon as its inner message of this type arrives
  // (for example "session.start"); empty admits nothing by itself.
  std::string admitOn;
  // Record audio chunks with the other events (`requestEvents`,
  // `requestFrames`); otherwise they only reach the handlers, so a
  // long-lived service holds no audio.
  bool keepAudio = true;
};

class DictationService {
 public:
  // `scripts[i]` serves connection request i; the last serves every later one.
  // `port` 0 listens on a free port.
  DictationService(const TestCertificateAuthority* authority,
                   std::vector<DictationServiceScript> scripts, uint16_t port = 0);
  DictationService(const TestCertificateAuthority* authority,
                   DictationServiceScript script = {})
      : DictationService(authority, std::vector<DictationServiceScript>{std::move(script)}) {}
  ~DictationService();

  WebSocketTestServer& server() { return *server_; }
  // "https://127.0.0.1:<port>", the origin a client's relay names.
  std::string origin() const;

  // {"type":"connection.ready","version":5,"id":…} with the capabilities
  // given (audio receipts version omitted when none).
  static std::string standardHello(const std::string& connectionID, bool workReceipts = true,
                                   bool preparationRenewal = true,
                                   std::optional<int> audioReceiptsVersion = 1);

  std::vector<DictationConnectionAttempt> attempts() const;
  bool waitForAttempts(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10 * kSanitizerSlowdown)) const;
  // Pings read and pongs sent on connection `connection` (server index).
  std::size_t pingsReceived(std::size_t connection) const;
  std::size_t pongsSent(std::size_t connection) const;
  bool waitForPings(std::size_t connection, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10 * kSanitizerSlowdown)) const;

  // Every request event so far, in arrival order across connections.
  std::vector<DictationRequestEvent> requestEvents() const;
  // Waits until `condition` holds for the events recorded.
  bool waitForRequestEvents(
      const std::function<bool(const std::vector<DictationRequestEvent>&)>& condition,
      std::chrono::milliseconds timeout = std::chrono::seconds(10 * kSanitizerSlowdown)) const;
  // The message texts and audio chunks of `requestID` on `connection`, in
  // the order they arrived (what a hand-off must carry again), each tagged
  // "T:" or "A:" so text and audio with equal bytes differ.
  std::vector<std::string> requestFrames(const std::string& requestID, std::size_t connection) const;

  // Connection requests from now on are refused with `status`, whatever
  // their script says; the batch route still answers.
  void refuseUpgrades(int status);

  // The batch route: `handler` answers every later upload; without one an
  // upload is answered 503. Any other plain request gets 404, unless the
  // plain handler answers it (the service's other routes).
  void setBatchHandler(DictationBatchHandler handler);
  void setPlainHandler(DictationPlainHandler handler);
  std::vector<DictationBatchUpload> batchUploads() const;
  bool waitForBatchUploads(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10 * kSanitizerSlowdown)) const;
  // {"version":1,"text":<text>} with status 200.
  static PeerPlainReply batchTranscript(const std::string& text);
  // A 302 to `location` (which the client must not follow).
  static PeerPlainReply batchRedirect(const std::string& location);
  // Status 200 and a body of `bytes` bytes of a valid JSON reply padded
  // with spaces (over the client's limit when large enough).
  static PeerPlainReply batchOversize(std::size_t bytes);

  // Runs `command` on connection `connection` after the next frame it reads
  // (and after the pong, when that frame is a ping).
  void whenNextFrame(std::size_t connection, DictationServiceCommand command);

  // For DictationServiceConnection.
  const DictationServiceScript& scriptFor(std::size_t connection) const;
  void countPing(std::size_t connection, bool answered);
  // The service ended the request on that connection (closed it, or asked
  // for an update): the client may prepare another.
  void endRequest(std::size_t connection, const std::string& requestID);
  // Reads and records one client frame; the event is returned.
  DictationRequestEvent recordFrame(std::size_t connection, const PeerFrame& frame);
  std::vector<DictationServiceCommand> takeCommands(std::size_t connection);

 private:
  struct State;
  PeerUpgradeAnswer answerUpgrade(const PeerUpgradeRequest& request, std::size_t connection);
  PeerPlainReply answerPlain(const PeerUpgradeRequest& request, const std::string& body);
  void run(PeerConnection& peer);

  std::vector<DictationServiceScript> scripts_;
  std::shared_ptr<State> state_;
  std::unique_ptr<WebSocketTestServer> server_;
  // Read by the server's threads, which start before `server_` is set; a
  // client only learns the port after the constructor, but the kernel's
  // hand-over through the socket is no ordering a race detector sees.
  std::atomic<uint16_t> port_{0};
};

}  // namespace rz::test
