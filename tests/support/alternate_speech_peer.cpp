/*
 * Plays a scripted speech provider on a WebSocket test server. Each connection picks its script by
 * index, first for the upgrade answer and then in `run`, which loops over incoming frames until
 * the script ends the connection or reading stops. `run` keeps its progress in local variables, so
 * connections don't affect each other, while the accessors work from the frames the server
 * recorded.
 */
#include "support/alternate_speech_peer.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace rz::test {

AlternateSpeechPeer::AlternateSpeechPeer(const TestCertificateAuthority* authority,
                                         std::vector<AlternateSpeechPeerScript> scripts)
    : scripts_(std::move(scripts)) {
  // One default script keeps `scripts_.size() - 1` in `scriptFor` from wrapping around on an empty
  // list.
  if (scripts_.empty()) scripts_.emplace_back();
  WebSocketTestServer::Options options;
  options.authority = authority;
  options.onUpgrade = [this](const PeerUpgradeRequest&, std::size_t connection) {
    return scriptFor(connection).upgrade;
  };
  options.script = [this](PeerConnection& connection) { run(connection); };
  // Created last, since its callbacks read `scripts_` through `this`. It is also declared after
  // `scripts_`, so it is destroyed first.
  server_ = std::make_unique<WebSocketTestServer>(std::move(options));
}

const AlternateSpeechPeerScript& AlternateSpeechPeer::scriptFor(std::size_t connection) const {
  // With two scripts, connections 0, 1, 2 and 3 get scripts 0, 1, 1 and 1.
  return scripts_[std::min(connection, scripts_.size() - 1)];
}

std::string AlternateSpeechPeer::event(const std::string& type,
                                       const std::vector<std::pair<std::string, std::string>>& strings) {
  nlohmann::json object{{"type", type}};
  // Values go out as JSON strings, even numeric ones, and a pair keyed "type" replaces the type
  // set above.
  for (const auto& [key, value] : strings) object[key] = value;
  return object.dump();
}

void AlternateSpeechPeer::run(PeerConnection& connection) const {
  const AlternateSpeechPeerScript& script = scriptFor(connection.index());
  // A custom script takes over the whole exchange, including the `onOpen` messages, but the
  // upgrade answer still comes from `upgrade`.
  if (script.custom) {
    script.custom(connection);
    return;
  }
  for (const auto& message : script.onOpen)
    if (!connection.sendText(message)) return;
  std::size_t audio = 0;
  std::size_t nextThreshold = 0;
  while (auto frame = connection.read()) {
    if (frame->kind == PeerFrame::Kind::binary) {
      audio += frame->payload.size();
      // One message can pass several thresholds: with 100 and 200 set, a first message of 250
      // bytes sends both groups. The index only moves forward, so thresholds must be in ascending
      // order; a smaller one placed later waits for those before it.
      while (nextThreshold < script.afterAudio.size() && audio >= script.afterAudio[nextThreshold].first) {
        for (const auto& message : script.afterAudio[nextThreshold].second) connection.sendText(message);
        ++nextThreshold;
      }
      // Checked after the thresholds, so events due at the same byte count are sent before the
      // drop. If drop and hold are both reached, the drop wins.
      if (script.dropAfterAudioBytes && audio >= *script.dropAfterAudioBytes) {
        connection.drop();
        return;
      }
      if (script.holdAfterAudioBytes && audio >= *script.holdAfterAudioBytes) {
        connection.holdUntilStopped();
        return;
      }
      continue;
    }
    // The command must match exactly; the same JSON with extra spaces is ignored.
    if (frame->kind != PeerFrame::Kind::text ||
        (frame->payload != kManualFinish && frame->payload != kAutomaticFinish))
      continue;
    for (const auto& message : script.afterCommand) connection.sendText(message);
    switch (script.endAfterCommand) {
      case AlternateSpeechPeerScript::End::closeFrame: connection.close(script.closeCode); return;
      case AlternateSpeechPeerScript::End::cut: connection.cutTransport(); return;
      case AlternateSpeechPeerScript::End::hold: connection.holdUntilStopped(); return;
      // Leaves only the switch, so reading goes on and another finish command is answered again.
      case AlternateSpeechPeerScript::End::readOn: break;
    }
  }
}

std::size_t AlternateSpeechPeer::audioBytes(std::size_t connection) const { return audio(connection).size(); }

std::string AlternateSpeechPeer::audio(std::size_t connection) const {
  std::string bytes;
  for (const auto& frame : server_->frames())
    if (frame.connection == connection && frame.kind == PeerFrame::Kind::binary) bytes += frame.payload;
  return bytes;
}

std::vector<std::string> AlternateSpeechPeer::texts(std::size_t connection) const {
  std::vector<std::string> texts;
  for (const auto& frame : server_->frames())
    if (frame.connection == connection && frame.kind == PeerFrame::Kind::text) texts.push_back(frame.payload);
  return texts;
}

std::optional<PeerFrame> AlternateSpeechPeer::ending(std::size_t connection) const {
  // The first close or end frame recorded for the connection counts; until there is one the result
  // is empty.
  for (const auto& frame : server_->frames())
    if (frame.connection == connection &&
        (frame.kind == PeerFrame::Kind::close || frame.kind == PeerFrame::Kind::ended))
      return frame;
  return std::nullopt;
}

}  // namespace rz::test
