#pragma once
// The alternate speech provider as a loopback WebSocket peer, on
// `WebSocketTestServer`: it answers the upgrade as scripted, sends events
// when the socket opens and once given amounts of audio arrived, counts the
// audio (binary messages), and answers a finish command ("finalize" or
// {"type":"close"}) with scripted events and an end: a close frame with a
// chosen code, a cut connection, silence, or nothing. It can also drop the
// connection once given audio arrived. A peer told to hold
// stops reading, so the client's pings go unanswered. Everything the client
// sent is in the server's recording (`server().frames()`), pings in
// `server().pingCount()`.
//
// Threading: as WebSocketTestServer: each connection's script runs on a
// thread of its own; the accessors may be called from any thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/speech_stream_peer.h"

namespace rz::test {

struct AlternateSpeechPeerScript {
  PeerUpgradeAnswer upgrade = PeerUpgradeAnswer::accept();
  // Sent as soon as the socket opened.
  std::vector<std::string> onOpen = {R"({"type":"connected","request_id":"request-1"})"};
  // Sent once the audio received reaches `first` bytes (in order).
  std::vector<std::pair<std::size_t, std::vector<std::string>>> afterAudio;
  // Stops reading (pings then go unanswered) once this much audio arrived.
  std::optional<std::size_t> holdAfterAudioBytes;
  // Resets the TCP connection (no close frame) once this much audio arrived.
  std::optional<std::size_t> dropAfterAudioBytes;
  // The answer to a finish command.
  std::vector<std::string> afterCommand;
  enum class End { closeFrame, cut, hold, readOn };
  End endAfterCommand = End::readOn;
  int closeCode = 1000;
  // Replaces everything above when set.
  PeerScript custom;
};

class AlternateSpeechPeer {
 public:
  static constexpr const char* kManualFinish = "finalize";
  static constexpr const char* kAutomaticFinish = R"({"type":"close"})";

  // `scripts[i]` serves connection i; the last one serves every later one.
  AlternateSpeechPeer(const TestCertificateAuthority* authority, std::vector<AlternateSpeechPeerScript> scripts);
  AlternateSpeechPeer(const TestCertificateAuthority* authority, AlternateSpeechPeerScript script)
      : AlternateSpeechPeer(authority, std::vector<AlternateSpeechPeerScript>{std::move(script)}) {}

  WebSocketTestServer& server() { return *server_; }
  std::string url(const std::string& path = "/stt/websocket") const { return server_->url(path); }

  // Audio bytes read on connection `connection` so far.
  std::size_t audioBytes(std::size_t connection = 0) const;
  // The audio itself, in order.
  std::string audio(std::size_t connection = 0) const;
  // Text messages read on that connection, in order.
  std::vector<std::string> texts(std::size_t connection = 0) const;
  // How that connection ended, once it did (a close code, or none for an
  // end without a close frame).
  std::optional<PeerFrame> ending(std::size_t connection = 0) const;

  // Builds one event message.
  static std::string event(const std::string& type, const std::vector<std::pair<std::string, std::string>>& strings = {});

 private:
  const AlternateSpeechPeerScript& scriptFor(std::size_t connection) const;
  void run(PeerConnection& connection) const;

  std::vector<AlternateSpeechPeerScript> scripts_;
  std::unique_ptr<WebSocketTestServer> server_;
};

}  // namespace rz::test
