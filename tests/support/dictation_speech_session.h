#pragma once
// A scripted speech session inside each dictation request of the loopback
// dictation service, the way the speech-stream peer scripts a provider
// socket: the inner "session.start" is answered with the service's
// "session.ready" and the script's events; each audio chunk may be answered
// with an audio receipt and a "recording.progress" of the audio received;
// the inner "session.finish" with the finals and "provider.completed". The
// session's own inner texts ("session.ack", the draft begin frame) are
// recorded like every other request event.
//
// `install` adds the session to a service script, keeping the script's own
// request handler (it runs after the session's).
//
// Threading: the handlers run on the service's connection threads; the
// accessors may be called from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/dictation_service.h"

namespace rz::test {

struct DictationSpeechScript {
  // Inner texts sent when "session.start" arrives, in order; the first is
  // the service's readiness.
  std::vector<std::string> onStart = {R"({"type":"session.ready","version":3})"};
  // After each audio chunk: {"type":"recording.progress","processed_ms":bytes/48}.
  bool reportProgress = false;
  // After each audio chunk: an "audio.receipt" for everything received.
  bool audioReceipts = false;
  // Inner texts sent when "session.finish" arrives, in order, before the
  // completion.
  std::vector<std::string> finals;
  // Ends the provider stream after the finals with {"type":"provider.completed"}.
  bool complete = true;
  // Keep each request's audio for `audio()`; otherwise only its bytes and
  // chunks are counted (a long-lived service must not hold every chunk).
  bool keepAudio = true;
};

class DictationSpeechSessions {
 public:
  explicit DictationSpeechSessions(DictationSpeechScript script);

  // Runs this session in every request `script` serves.
  void install(DictationServiceScript& script);

  // What the session saw of a request (`audio` is empty unless the script
  // keeps audio).
  std::size_t audioBytes(const std::string& requestID) const;
  std::string audio(const std::string& requestID) const;
  // Inner texts of the request in arrival order ("session.ack" included).
  std::vector<std::string> texts(const std::string& requestID) const;
  // The inner texts of `type`.
  std::vector<std::string> textsOfType(const std::string& requestID, const std::string& type) const;

  // {"type":"transcript.updated","segment":…,"text":…,"final":…}
  static std::string transcript(int segment, const std::string& text, bool final);

 private:
  struct State;
  static void handle(const DictationSpeechScript& script, State& state, DictationServiceConnection& connection,
                     const DictationRequestEvent& event);

  DictationSpeechScript script_;
  std::shared_ptr<State> state_;
};

}  // namespace rz::test
