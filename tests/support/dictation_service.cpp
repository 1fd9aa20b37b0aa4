/*
 * Plays the server end of the dictation protocol for client tests, over a local TLS WebSocket
 * server that also takes plain HTTP requests. An upgrade request passes through answerUpgrade,
 * which checks the signed proof and records the attempt; run then looks that attempt up by
 * connection index, sends the hello and hands over to serve or to the script's own routine. serve
 * passes frames other than pings to recordFrame, which judges them against the requests open on
 * that connection, and then calls the script's handlers. Connection threads and test threads meet
 * in State, under one mutex, with one condition variable behind the waitFor calls.
 */
#include "support/dictation_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

namespace rz::test {

namespace {

using Json = nlohmann::json;

// Upper-case digits fail, as does any other length: a 32-byte key must arrive as exactly 64
// characters.
bool isLowerHex(const std::string& text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Checks the 8-4-4-4-12 shape only; the version and variant digits may be any hex digit.
bool isLowerUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Expects checked input: std::stoi throws when a pair does not start with a hex digit, so
// answerUpgrade runs isLowerHex first. "0aff" gives the bytes 0x0a and 0xff; a lone last digit
// would be dropped.
std::vector<unsigned char> fromHex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// base64url without padding of SHA-256 over the token.
std::string tokenDigest(const std::string& token) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
  // 32 bytes encode to 44 characters, the last one "=", and EVP_EncodeBlock adds a terminating
  // NUL, so 45 of the 64 bytes are used.
  unsigned char encoded[64] = {};
  const int written = EVP_EncodeBlock(encoded, digest, 32);
  std::string text(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(written));
  std::string out;
  // Turns the standard alphabet into the URL one and drops the padding, which leaves 43
  // characters.
  for (char c : text) {
    if (c == '+') out.push_back('-');
    else if (c == '/') out.push_back('_');
    else if (c != '=') out.push_back(c);
  }
  return out;
}

// Returns false both for a key OpenSSL will not load and for a signature that does not match, so
// the caller cannot tell the two apart.
bool verifyEd25519(const std::vector<unsigned char>& publicKey, const std::vector<unsigned char>& signature,
                   const std::string& message) {
  EVP_PKEY* key =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
  if (!key) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest argument stays null and the message is verified in
  // a single call. OpenSSL reports failure as 0 or a negative number, hence the comparisons with
  // 1. The && chain also skips the calls when no context could be allocated; freeing a null
  // context is allowed.
  bool verified = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(context, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return verified;
}

// A missing header reads as an empty string, which the format checks in answerUpgrade then turn
// down like any other malformed value.
std::string header(const PeerUpgradeRequest& request, const std::string& lowerName) {
  auto found = request.headers.find(lowerName);
  return found == request.headers.end() ? std::string() : found->second;
}

}  // namespace

// Everything here is read and written under `mutex`. Script handlers and queued commands are
// called after it is released, so they may use the service's own members.
struct DictationService::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<DictationBatchUpload> batchUploads;
  DictationBatchHandler batchHandler;
  DictationPlainHandler plainHandler;
  // Once set, it applies to every later upgrade on any connection; nothing here clears it.
  std::optional<int> refusedUpgradeStatus;
  std::vector<DictationConnectionAttempt> attempts;
  // Keyed by installation and raised only by attempts whose proof verified.
  std::map<std::string, uint64_t> highestSequence;
  std::map<std::size_t, std::size_t> pings;
  std::map<std::size_t, std::size_t> pongs;
  // Work queued by whenNextFrame, per connection index, in the order it was queued.
  std::map<std::size_t, std::vector<DictationServiceCommand>> commands;
  std::vector<DictationRequestEvent> events;
  // Requests prepared and not yet cancelled or closed, per connection.
  std::map<std::size_t, std::set<std::string>> open;
};

// ---------------------------------------------------------------------------
// DictationServiceConnection

DictationServiceConnection::DictationServiceConnection(DictationService& service, PeerConnection& peer,
                                                       DictationConnectionAttempt attempt)
    : service_(service), peer_(peer), attempt_(std::move(attempt)) {}

bool DictationServiceConnection::sendText(const std::string& text) { return peer_.sendText(text); }

bool DictationServiceConnection::sendHello() {
  const auto& script = service_.scriptFor(peer_.index());
  std::optional<std::string> hello = script.hello
                                         ? script.hello(attempt_)
                                         : DictationService::standardHello(attempt_.connectionID);
  // A script whose hello function returns nothing keeps the service silent. That still counts as
  // success, so run goes on to serve the connection.
  if (!hello) return true;
  return sendText(*hello);
}

bool DictationServiceConnection::replace() { return sendText(R"({"type":"connection.replaced"})"); }

// Leaves the request open in the service's books, unlike requireUpdate and closeRequest, so the
// client's further frames for it are still accepted.
bool DictationServiceConnection::migrate(const std::string& requestID) {
  return sendText(Json{{"type", "connection.migrate"}, {"id", requestID}}.dump());
}

bool DictationServiceConnection::requireUpdate(const std::string& requestID) {
  // The request ends before the notice goes out. In the other order, a client that reacted at once
  // could have a new prepare judged while the old request still counted as open.
  service_.endRequest(peer_.index(), requestID);
  return sendText(Json{{"type", "connection.update_required"}, {"id", requestID}}.dump());
}

// Wraps the script's sessionReady text as an inner message. serve calls it on the script's admitOn
// type, and a script may call it at a moment of its own.
bool DictationServiceConnection::admit(const std::string& requestID) {
  return message(requestID, service_.scriptFor(peer_.index()).sessionReady);
}

// Ends the request first, for the same reason as requireUpdate.
bool DictationServiceConnection::closeRequest(const std::string& requestID, int code) {
  service_.endRequest(peer_.index(), requestID);
  return sendText(Json{{"type", "connection.closed"}, {"id", requestID}, {"code", code}}.dump());
}

// The inner text travels as a JSON string, not as a nested object, so {"a":1} is sent as
// "{\"a\":1}". dump() throws if the text is not valid UTF-8.
bool DictationServiceConnection::message(const std::string& requestID, const std::string& inner) {
  return sendText(Json{{"type", "connection.message"}, {"id", requestID}, {"message", inner}}.dump());
}

// Runs on the connection's thread until read() yields no more frames. Failed sends do not end the
// loop.
void DictationServiceConnection::serve() {
  const auto& script = service_.scriptFor(peer_.index());
  while (auto frame = peer_.read()) {
    // The ping is a bare text, not JSON, so it must be caught before recordFrame, which would list
    // it as malformed.
    if (frame->kind == PeerFrame::Kind::text && frame->payload == "connection.ping") {
      // With answerPings off, the ping is still counted but no pong is sent, which lets a test
      // watch how the client treats a silent peer.
      const bool answered = script.answerPings && sendText("connection.pong");
      service_.countPing(peer_.index(), answered);
    } else if (frame->kind == PeerFrame::Kind::text || frame->kind == PeerFrame::Kind::binary) {
      const DictationRequestEvent event = service_.recordFrame(peer_.index(), *frame);
      if (event.kind == DictationRequestEvent::Kind::message && !script.admitOn.empty()) {
        Json inner = Json::parse(event.payload, nullptr, /*allow_exceptions=*/false);
        // Compares JSON values, so a missing or non-string "type" simply does not match instead of
        // throwing. Admission comes before onRequest, so the session-ready message precedes
        // anything that handler sends for the same frame.
        if (inner.is_object() && inner.value("type", Json()) == script.admitOn) admit(event.requestID);
      }
      // Also called for malformed events; a handler that cares must look at the event's kind.
      if (script.onRequest) script.onRequest(*this, event);
      if (frame->kind == PeerFrame::Kind::text) {
        if (script.onText) script.onText(*this, frame->payload);
      } else if (script.onBinary) {
        script.onBinary(*this, frame->payload);
      }
    }
    // Reached after every frame, pings included. The queue is emptied before its commands run, so
    // one that queues another command has it run after the following frame, not in this loop.
    for (auto& command : service_.takeCommands(peer_.index())) command(*this);
  }
}

// ---------------------------------------------------------------------------
// DictationService

DictationService::DictationService(const TestCertificateAuthority* authority,
                                   std::vector<DictationServiceScript> scripts, uint16_t port)
    : scripts_(std::move(scripts)), state_(std::make_shared<State>()) {
  // scriptFor subtracts one from the script count, so the list must never be empty.
  if (scripts_.empty()) scripts_.emplace_back();
  WebSocketTestServer::Options options;
  options.authority = authority;
  options.port = port;
  options.onUpgrade = [this](const PeerUpgradeRequest& request, std::size_t connection) {
    return answerUpgrade(request, connection);
  };
  options.script = [this](PeerConnection& peer) { run(peer); };
  options.onPlainRequest = [this](const PeerUpgradeRequest& request, const std::string& body, std::size_t) {
    return answerPlain(request, body);
  };
  server_ = std::make_unique<WebSocketTestServer>(std::move(options));
  // Keeps the port the server reports, not the argument. origin() builds on it, and answerUpgrade
  // calls that from connection threads.
  port_.store(server_->port());
}

PeerPlainReply DictationService::answerPlain(const PeerUpgradeRequest& request, const std::string& body) {
  // Drops the query, so "/a?b=1" is matched as "/a"; without a "?" the whole target is kept.
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path != "/v3/dictation/recovery") {
    DictationPlainHandler handler;
    {
      std::lock_guard lock(state_->mutex);
      // Copied out so that it runs without the lock and can call back into the service.
      handler = state_->plainHandler;
    }
    if (handler) {
      // A handler that returns nothing declines the request, which then gets the same 404 as when
      // no handler is set.
      if (auto reply = handler(request, body)) return *reply;
    }
    PeerPlainReply missing;
    missing.status = 404;
    return missing;
  }
  DictationBatchUpload upload{"POST", request.target, request.headers, body};
  DictationBatchHandler handler;
  std::size_t index = 0;
  {
    std::lock_guard lock(state_->mutex);
    // The upload's zero-based position, taken under the same lock as the push so that simultaneous
    // uploads get different numbers. A handler can use it to answer the first try and a retry
    // differently.
    index = state_->batchUploads.size();
    state_->batchUploads.push_back(upload);
    handler = state_->batchHandler;
  }
  // Waiters wake before the handler has run, so waitForBatchUploads means an upload arrived, not
  // that it was answered.
  state_->changed.notify_all();
  // The upload has already been recorded, so a test without a handler can still inspect it.
  if (!handler) {
    PeerPlainReply unavailable;
    unavailable.status = 503;
    return unavailable;
  }
  return handler(upload, index);
}

void DictationService::setPlainHandler(DictationPlainHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->plainHandler = std::move(handler);
}

// Takes effect from the next upload; one already being answered keeps the handler it copied.
void DictationService::setBatchHandler(DictationBatchHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->batchHandler = std::move(handler);
}

std::vector<DictationBatchUpload> DictationService::batchUploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->batchUploads;
}

// Returns at once if enough uploads are already there, and false when the timeout passes first.
bool DictationService::waitForBatchUploads(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->batchUploads.size() >= count; });
}

PeerPlainReply DictationService::batchTranscript(const std::string& text) {
  PeerPlainReply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = nlohmann::json{{"version", 1}, {"text", text}}.dump();
  return reply;
}

PeerPlainReply DictationService::batchRedirect(const std::string& location) {
  PeerPlainReply reply;
  reply.status = 302;
  reply.headers = {{"Location", location}};
  return reply;
}

PeerPlainReply DictationService::batchOversize(std::size_t bytes) {
  PeerPlainReply reply = batchTranscript("padded");
  // Trailing spaces are legal JSON whitespace, so the body stays parseable and only its size is
  // unusual. The unpadded body has 29 bytes: asking for 100 adds 71 spaces, asking for 10 changes
  // nothing.
  if (reply.body.size() < bytes) reply.body.append(bytes - reply.body.size(), ' ');
  return reply;
}

// The server's callbacks hold a plain `this`, so it is stopped first, while the scripts and the
// state still exist.
DictationService::~DictationService() { server_->stop(); }

std::string DictationService::origin() const {
  return "https://127.0.0.1:" + std::to_string(port_.load());
}

// A capability that is turned off is left out of the hello, not sent as false or null.
std::string DictationService::standardHello(const std::string& connectionID, bool workReceipts,
                                            bool preparationRenewal,
                                            std::optional<int> audioReceiptsVersion) {
  Json hello{{"type", "connection.ready"}, {"version", 5}, {"id", connectionID}};
  if (workReceipts) hello["work_receipts"] = true;
  if (preparationRenewal) hello["preparation_renewal"] = true;
  if (audioReceiptsVersion) hello["audio_receipts_version"] = *audioReceiptsVersion;
  return hello.dump();
}

const DictationServiceScript& DictationService::scriptFor(std::size_t connection) const {
  // The last script serves all further connections: with two scripts, connection 0 gets the first
  // and connections 1, 2 and 5 the second.
  return scripts_[std::min(connection, scripts_.size() - 1)];
}

// Judges the proof, records the attempt whatever the result, and only then decides the answer.
// Refused attempts therefore show up in attempts() and count for waitForAttempts.
PeerUpgradeAnswer DictationService::answerUpgrade(const PeerUpgradeRequest& request,
                                                  std::size_t connection) {
  DictationConnectionAttempt attempt;
  attempt.connection = connection;
  attempt.request = request;
  attempt.installation = header(request, "x-rirerezudu-installation");
  attempt.connectionID = header(request, "x-rirerezudu-connection-id");
  const std::string authorization = header(request, "authorization");
  if (authorization.rfind("Bearer ", 0) == 0) attempt.sessionToken = authorization.substr(7);
  const std::string sequenceText = header(request, "x-rirerezudu-connection-sequence");
  const std::string proof = header(request, "x-rirerezudu-connection-proof");

  // Leading zeros are turned down so that each number has one spelling, since the text itself is
  // part of the signed message: "0" and "17" pass, "017" does not.
  const bool sequenceWellFormed =
      !sequenceText.empty() && sequenceText.size() <= 20 && (sequenceText == "0" || sequenceText[0] != '0') &&
      std::all_of(sequenceText.begin(), sequenceText.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (sequenceWellFormed) attempt.sequence = std::stoull(sequenceText);

  // The first check that fails names the reason. The format checks must stay ahead of the
  // signature, because fromHex relies on them.
  if (header(request, "x-rirerezudu-connection-version") != "5") {
    attempt.proofFailure = "connection version is not 5";
  } else if (!isLowerHex(attempt.installation, 64)) {
    attempt.proofFailure = "installation is not 64 lower-case hex digits";
  } else if (!attempt.sequence) {
    attempt.proofFailure = "sequence is not a decimal number";
  } else if (!isLowerUUID(attempt.connectionID)) {
    attempt.proofFailure = "connection id is not a lower-case UUID";
  } else if (!isLowerHex(proof, 128)) {
    attempt.proofFailure = "proof is not 128 lower-case hex digits";
  } else if (attempt.sessionToken.empty()) {
    attempt.proofFailure = "no bearer token";
  } else {
    // The service answers at its own address and, routed to it, for the
    // product's dictation hosts: a proof over any of these origins is one
    // made for this service.
    for (const std::string& served : {origin(), std::string("https://dictation.rirerezudu.com"),
                                      std::string("https://dictation-release-test.rirerezudu.com")}) {
      // The signed message is six lines joined by newlines, with none at the end. The token enters
      // only as its digest, and the client must build the same bytes exactly.
      const std::string canonical = "rirerezudu-connection-v5\n" + served + "\n" +
                                    tokenDigest(attempt.sessionToken) + "\n" + attempt.installation + "\n" +
                                    sequenceText + "\n" + attempt.connectionID;
      // The installation id is itself the public key: 64 hex digits for 32 bytes, with 128 digits
      // for the 64-byte signature.
      if (verifyEd25519(fromHex(attempt.installation), fromHex(proof), canonical)) {
        attempt.proofVerified = true;
        break;
      }
    }
    if (!attempt.proofVerified) attempt.proofFailure = "signature does not verify";
  }

  {
    std::lock_guard lock(state_->mutex);
    if (attempt.proofVerified) {
      auto found = state_->highestSequence.find(attempt.installation);
      // An installation's first verified attempt passes with any number. With 7 as the highest, 8
      // passes; 9 does not, yet it becomes the new highest.
      attempt.sequenceRoseByOne =
          found == state_->highestSequence.end() || *attempt.sequence == found->second + 1;
      auto& highest = state_->highestSequence[attempt.installation];
      // Takes the maximum so that a late or repeated lower number cannot move the mark back.
      highest = std::max(highest, *attempt.sequence);
    }
    state_->attempts.push_back(attempt);
  }
  state_->changed.notify_all();

  const auto& script = scriptFor(connection);
  // Unverified attempts are turned away only if the script asks for it, and this 401 wins over a
  // status set by refuseUpgrades.
  if (!attempt.proofVerified && script.refuseUnverified) return PeerUpgradeAnswer::refuse(401);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->refusedUpgradeStatus) return PeerUpgradeAnswer::refuse(*state_->refusedUpgradeStatus);
  }
  return script.upgrade;
}

void DictationService::refuseUpgrades(int status) {
  std::lock_guard lock(state_->mutex);
  state_->refusedUpgradeStatus = status;
}

void DictationService::run(PeerConnection& peer) {
  DictationConnectionAttempt attempt;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& candidate : state_->attempts) {
      // Matches on the connection index that answerUpgrade stored; if several attempts carried it,
      // the latest would be used.
      if (candidate.connection == peer.index()) attempt = candidate;
    }
  }
  DictationServiceConnection connection(*this, peer, std::move(attempt));
  if (!connection.sendHello()) return;
  const auto& script = scriptFor(peer.index());
  // afterHello takes the place of serve: the connection ends when it returns, and nothing here
  // answers pings, records frames or runs queued commands for it.
  if (script.afterHello) {
    script.afterHello(connection);
    return;
  }
  connection.serve();
}

std::vector<DictationConnectionAttempt> DictationService::attempts() const {
  std::lock_guard lock(state_->mutex);
  return state_->attempts;
}

bool DictationService::waitForAttempts(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->attempts.size() >= count; });
}

std::size_t DictationService::pingsReceived(std::size_t connection) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->pings.find(connection);
  return found == state_->pings.end() ? 0 : found->second;
}

std::size_t DictationService::pongsSent(std::size_t connection) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->pongs.find(connection);
  return found == state_->pongs.end() ? 0 : found->second;
}

bool DictationService::waitForPings(std::size_t connection, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    auto found = state_->pings.find(connection);
    return found != state_->pings.end() && found->second >= count;
  });
}

// serve calls this after sending the pong, and both counts rise under one lock, so a test woken by
// waitForPings finds the pong already counted.
void DictationService::countPing(std::size_t connection, bool answered) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->pings[connection];
    if (answered) ++state_->pongs[connection];
  }
  state_->changed.notify_all();
}

// Works in two steps: `read` judges the frame's form by itself, then the locked part judges it
// against the connection's open requests. A failure in either makes the event malformed and keeps
// the reason, and no reply is sent from here.
DictationRequestEvent DictationService::recordFrame(std::size_t connection, const PeerFrame& frame) {
  using Kind = DictationRequestEvent::Kind;
  DictationRequestEvent event;
  event.connection = connection;
  event.raw = frame.payload;
  event.binary = frame.kind == PeerFrame::Kind::binary;

  // Decides the event's kind and id, or why the frame is malformed.
  auto read = [&]() -> std::string {
    if (event.binary) {
      constexpr std::size_t prefix = 36;
      // The prefix is a UUID's 36 characters. A frame of just those is malformed, so a chunk is
      // never empty.
      if (frame.payload.size() <= prefix) return "audio frame without a chunk after the request id";
      event.requestID = frame.payload.substr(0, prefix);
      if (!isLowerUUID(event.requestID)) return "audio frame does not begin with a lower-case request id";
      event.payload = frame.payload.substr(prefix);
      // Chunks have an even length of at most 16,384 bytes, which makes the largest valid frame
      // 16,420 bytes.
      if (event.payload.size() > 16'384 || event.payload.size() % 2 != 0)
        return "audio chunk of " + std::to_string(event.payload.size()) + " bytes";
      event.kind = Kind::audio;
      return {};
    }
    Json envelope = Json::parse(frame.payload, nullptr, /*allow_exceptions=*/false);
    if (!envelope.is_object()) return "not a JSON object";
    // With every member known to be a string, the typed reads below cannot throw on a wrong type.
    for (const auto& [key, value] : envelope.items()) {
      if (!value.is_string()) return "member \"" + key + "\" is not a string";
    }
    const std::string type = envelope.value("type", "");
    event.requestID = envelope.value("id", "");
    if (!isLowerUUID(event.requestID)) return "id is not a lower-case UUID";
    const std::string id = "\"id\":\"" + event.requestID + "\"";
    if (type == "connection.prepare" || type == "connection.renew") {
      if (envelope.size() != 2) return "unexpected members";
      event.kind = type == "connection.prepare" ? Kind::prepare : Kind::renew;
    } else if (type == "connection.message") {
      if (envelope.size() != 3 || !envelope.contains("message")) return "unexpected members";
      event.payload = envelope["message"].get<std::string>();
      event.kind = Kind::message;
    } else if (type == "connection.cancel") {
      const std::string bare = R"({"type":"connection.cancel",)" + id + "}";
      // Compares bytes, not parsed JSON: a different member order or an added space makes the
      // cancel malformed. `outcome` stays unset for the short form.
      if (frame.payload != bare) {
        const std::string outcome = envelope.value("outcome", "");
        if ((outcome != "completed" && outcome != "discarded") ||
            frame.payload != R"({"type":"connection.cancel",)" + id + R"(,"outcome":")" + outcome + "\"}")
          return "cancel is not in its exact form";
        event.outcome = outcome;
      }
      event.kind = Kind::cancel;
    } else {
      return "unknown type \"" + type + "\"";
    }
    return {};
  };

  std::string problem = read();
  {
    std::lock_guard lock(state_->mutex);
    auto& open = state_->open[connection];
    if (problem.empty()) {
      const bool isOpen = open.count(event.requestID) != 0;
      if (event.kind == Kind::prepare) {
        // One request at a time per connection. A second prepare, even with the same id, is
        // malformed and leaves the first request open.
        if (!open.empty()) problem = "prepare while a request is open on the connection";
        else open.insert(event.requestID);
      } else if (!isOpen) {
        problem = "frame for a request not open on this connection";
      } else if (event.kind == Kind::cancel) {
        // The id is closed from here on, so a repeated cancel or late audio for it is reported as
        // malformed.
        open.erase(event.requestID);
      }
    }
    if (!problem.empty()) {
      event.kind = Kind::malformed;
      event.problem = problem;
    }
    // With keepAudio off, valid chunks are not stored but still reach the script through the
    // returned event. A malformed audio frame is stored either way, since its kind has already
    // changed.
    if (event.kind != Kind::audio || scriptFor(connection).keepAudio) state_->events.push_back(event);
  }
  state_->changed.notify_all();
  return event;
}

// Has no effect when the request is not open, so closing one twice does no harm.
void DictationService::endRequest(std::size_t connection, const std::string& requestID) {
  std::lock_guard lock(state_->mutex);
  state_->open[connection].erase(requestID);
}

std::vector<DictationRequestEvent> DictationService::requestEvents() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

bool DictationService::waitForRequestEvents(
    const std::function<bool(const std::vector<DictationRequestEvent>&)>& condition,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The condition runs with the lock held, so it must judge only the events it is given; calling a
  // member that locks the service would deadlock.
  return state_->changed.wait_for(lock, timeout, [&] { return condition(state_->events); });
}

// Gives messages and audio in arrival order, marked "T:" and "A:", so a test can compare the whole
// sequence at once. Malformed frames are left out, and so is audio when the script does not keep
// it.
std::vector<std::string> DictationService::requestFrames(const std::string& requestID,
                                                         std::size_t connection) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> frames;
  for (const auto& event : state_->events) {
    if (event.connection != connection || event.requestID != requestID) continue;
    if (event.kind == DictationRequestEvent::Kind::message) frames.push_back("T:" + event.payload);
    if (event.kind == DictationRequestEvent::Kind::audio) frames.push_back("A:" + event.payload);
  }
  return frames;
}

// Callable from any thread; the command itself runs on the connection's thread in serve. If no
// further frame arrives, it does not run.
void DictationService::whenNextFrame(std::size_t connection, DictationServiceCommand command) {
  std::lock_guard lock(state_->mutex);
  state_->commands[connection].push_back(std::move(command));
}

std::vector<DictationServiceCommand> DictationService::takeCommands(std::size_t connection) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->commands.find(connection);
  if (found == state_->commands.end()) return {};
  // Moves the whole queue out and removes its entry under the lock, so each command is handed out
  // once.
  auto taken = std::move(found->second);
  state_->commands.erase(found);
  return taken;
}

}  // namespace rz::test
