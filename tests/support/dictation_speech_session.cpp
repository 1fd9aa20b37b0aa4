/*
 * Plays a scripted speech provider on top of the dictation service's request events and keeps
 * totals per request for the test to read. install wraps a service script's onRequest, so an event
 * goes first to handle, which records it and then replies over the connection, and after that to
 * the earlier handler. The closure and the accessors share one State under its mutex. Call install
 * before the script is given to the service, because it changes only the script object passed in.
 */
#include "support/dictation_speech_session.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace rz::test {

namespace {
using Json = nlohmann::json;
}

struct DictationSpeechSessions::State {
  struct Request {
    std::string audio;
    std::size_t bytes = 0;
    std::size_t chunks = 0;
    std::vector<std::string> texts;
  };
  mutable std::mutex mutex;
  // Keyed by request id alone, so a request carried on over a second connection adds to the same
  // entry.
  std::map<std::string, Request> requests;
};

DictationSpeechSessions::DictationSpeechSessions(DictationSpeechScript script)
    : script_(std::move(script)), state_(std::make_shared<State>()) {}

void DictationSpeechSessions::install(DictationServiceScript& script) {
  auto previous = script.onRequest;
  // Copies: the service's threads may outlive this object.
  auto state = state_;
  auto speech = script_;
  // The speech script is a snapshot, while the state is shared: installing into several service
  // scripts collects into one map.
  script.onRequest = [state, speech, previous](DictationServiceConnection& connection,
                                               const DictationRequestEvent& event) {
    handle(speech, *state, connection, event);
    if (previous) previous(connection, event);
  };
}

void DictationSpeechSessions::handle(const DictationSpeechScript& script, State& state,
                                     DictationServiceConnection& connection, const DictationRequestEvent& event) {
  using Kind = DictationRequestEvent::Kind;
  if (event.kind == Kind::audio) {
    // The running totals are copied out under the lock and sent after its release, so a slow send
    // does not hold up the accessors.
    std::size_t bytes = 0, chunks = 0;
    {
      std::lock_guard guard(state.mutex);
      auto& request = state.requests[event.requestID];
      if (script.keepAudio) request.audio += event.payload;
      request.bytes += event.payload.size();
      request.chunks += 1;
      bytes = request.bytes;
      chunks = request.chunks;
    }
    if (script.audioReceipts) {
      // Totals are cumulative: after two chunks of 4800 bytes the receipt says 9600 bytes, 2
      // chunks and 9600 / 48 = 200 ms. The division drops any remainder.
      const auto b = static_cast<int64_t>(bytes);
      connection.message(event.requestID, Json{{"type", "audio.receipt"},
                                               {"version", 1},
                                               {"received_bytes", b},
                                               {"received_chunks", static_cast<int64_t>(chunks)},
                                               {"forwarded_bytes", b},
                                               {"elapsed_ms", b / 48},
                                               {"max_gap_ms", 0}}
                                              .dump());
    }
    if (script.reportProgress) {
      connection.message(event.requestID,
                         Json{{"type", "recording.progress"}, {"processed_ms", static_cast<int64_t>(bytes / 48)}}
                             .dump());
    }
    return;
  }
  if (event.kind != Kind::message) return;
  {
    // Stored before parsing and before any answer, so texts() also holds unparsable texts and
    // already has a text when the client sees the reply to it.
    std::lock_guard guard(state.mutex);
    state.requests[event.requestID].texts.push_back(event.payload);
  }
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so goes
  // unanswered.
  const Json inner = Json::parse(event.payload, nullptr, /*allow_exceptions=*/false);
  if (!inner.is_object() || !inner.contains("type") || !inner["type"].is_string()) return;
  const std::string type = inner["type"];
  if (type == "session.start") {
    for (const auto& text : script.onStart) connection.message(event.requestID, text);
  } else if (type == "session.finish") {
    for (const auto& text : script.finals) connection.message(event.requestID, text);
    if (script.complete) connection.message(event.requestID, R"({"type":"provider.completed"})");
  }
}

std::size_t DictationSpeechSessions::audioBytes(const std::string& requestID) const {
  std::lock_guard guard(state_->mutex);
  auto found = state_->requests.find(requestID);
  return found == state_->requests.end() ? 0 : found->second.bytes;
}

std::string DictationSpeechSessions::audio(const std::string& requestID) const {
  std::lock_guard guard(state_->mutex);
  auto found = state_->requests.find(requestID);
  return found == state_->requests.end() ? std::string() : found->second.audio;
}

std::vector<std::string> DictationSpeechSessions::texts(const std::string& requestID) const {
  std::lock_guard guard(state_->mutex);
  auto found = state_->requests.find(requestID);
  return found == state_->requests.end() ? std::vector<std::string>() : found->second.texts;
}

std::vector<std::string> DictationSpeechSessions::textsOfType(const std::string& requestID,
                                                              const std::string& type) const {
  std::vector<std::string> matching;
  for (const auto& text : texts(requestID)) {
    const Json inner = Json::parse(text, nullptr, false);
    // A missing type falls back to null, which equals no string. The is_object test must come
    // first because value() throws on other JSON kinds.
    if (inner.is_object() && inner.value("type", Json()) == type) matching.push_back(text);
  }
  return matching;
}

std::string DictationSpeechSessions::transcript(int segment, const std::string& text, bool final) {
  return Json{{"type", "transcript.updated"}, {"segment", segment}, {"text", text}, {"final", final}}.dump();
}

}  // namespace rz::test
