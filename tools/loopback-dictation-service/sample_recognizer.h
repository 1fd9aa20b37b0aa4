#pragma once
// The loopback dictation service's recogniser: it knows what each speech
// sample says (the transcript file beside the audio) and releases the
// sample's words in proportion to the audio a request has sent, the way a
// real service paces its results. Each line of the transcript is a segment:
// its words arrive as partial transcripts, the segment is completed (a
// checkpoint) once the words of a later one start, and "session.finish"
// completes whatever is open. The draft follows every release.
//
// The audio a request sends is counted against the sample: 16-bit mono at
// 24 kHz, so a sample of N frames at its own rate is expected as
// N * 24000 / rate frames, give or take `kToleranceFrames` (resampler
// latency and frame rounding on the client's side). It is also compared,
// byte by byte as it arrives, with what a microphone playing the sample and
// then silence gives at the wire's format: the sample converted the way a
// client converts it, then zeros. A chunk lost, repeated or out of order
// shows as the first byte that differs. Nothing of the audio is kept.
//
// Threading: `install`'s handler runs on the service's connection threads,
// one per connection; `select` and the accessors may be called from any
// thread. One lock guards the requests; it is never held while a frame is
// sent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_buffer.h"
#include "support/dictation_draft_service.h"
#include "support/dictation_service.h"

namespace rz::tools {

struct SpeechSample {
  std::string name;  // the audio file's stem
  std::vector<std::vector<std::string>> segments;  // words per transcript line
  uint64_t expectedFrames = 0;  // at 24 kHz
  // The sample and two seconds of silence after it at the wire's format
  // (little-endian 16-bit mono, 24 kHz); every byte after these is zero.
  std::string wireAudio;
};

// Reads every "<name>.wav" in `folder` with its "<name>.txt"; throws
// std::runtime_error naming the file when one is missing, unreadable or
// empty, or when the folder holds no sample.
std::vector<SpeechSample> loadSpeechSamples(const std::filesystem::path& folder);

// How the audio one request sent compares with its sample.
struct AudioCheck {
  std::string requestID;
  std::string sample;
  uint64_t receivedBytes = 0;
  uint64_t expectedFrames = 0;
  // The first byte that is not the microphone's; none when every byte was.
  std::optional<uint64_t> firstDifference;
  // The service dropped the connection in the middle of the request.
  bool dropped = false;
  uint64_t receivedFrames() const { return receivedBytes / 2; }
  // "complete", "short" or "long".
  std::string verdict() const;
  // "audio <id> sample <name>: <bytes> bytes, <frames> frames at 24 kHz of
  // <expected> expected, <verdict>, <same audio | differs from byte N>";
  // "dropped after" in place of the verdict for a dropped request.
  std::string describe() const;
};

// The sample's audio followed by `silenceFrames` of silence, converted to
// the wire's format; throws std::runtime_error when it cannot be.
std::string wireAudio(const platform::PCMBuffer& sample, uint32_t silenceFrames);

// Words the recogniser released to a request: a segment's words so far, or
// the segment's completed text.
struct Release {
  std::string requestID;
  int segment = 0;
  std::string text;
  bool completed = false;
  // "words <id> segment <n>: <text>", "completed" in place of "words" for
  // a completed segment.
  std::string describe() const;
};

class SampleRecognizer {
 public:
  static constexpr uint64_t kToleranceFrames = 2400;  // 100 ms

  // `report` is called once per request when it finishes or is cancelled,
  // and `released` each time words are released (in order, before the
  // request's frames carrying them are sent), both on a connection thread.
  SampleRecognizer(std::vector<SpeechSample> samples, std::shared_ptr<test::DictationDraftService> draft,
                   std::function<void(const AudioCheck&)> report,
                   std::function<void(const Release&)> released = {});

  // Runs the recogniser in every request `script` serves, before the
  // script's own handlers (so the draft sends what was released on the
  // same frame).
  void install(test::DictationServiceScript& script);

  // Requests that start from now on recognise the sample `name`; false when
  // there is none.
  bool select(const std::string& name);

  // The first request whose audio reaches `bytes` from now on has its
  // connection dropped then, once (its check is reported as dropped).
  void dropAfter(uint64_t bytes);

  // The first request whose audio reaches `bytes` from now on stalls there
  // once: the service reads and answers nothing of it for `hold`, the
  // connection open.
  void stallAfter(uint64_t bytes, std::chrono::milliseconds hold);

  // The next request's finish ("session.finish") is left unanswered: no
  // final words, no completion, the connection open.
  void ignoreNextFinish();

  // Answers a whole-recording upload of the batch recovery route with the
  // selected sample's whole transcript (its lines joined by spaces), after
  // comparing the audio with the microphone's as a streamed request's is;
  // `describe` receives "batch <bytes> bytes sample <name>: <same audio |
  // differs from byte N>".
  test::PeerPlainReply answerBatch(const std::string& body, std::string& describe) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace rz::tools
