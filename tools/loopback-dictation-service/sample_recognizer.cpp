/*
 * Plays a dictation service that already knows the answer: it releases the words of a prepared
 * transcript in step with how much audio has arrived, rather than listening to it. Loading pairs
 * recordings with transcripts and converts each recording to 24 kHz 16-bit mono, the bytes against
 * which incoming audio is compared. The installed handler then counts each request's audio, turns
 * the count into a word target, sends the resulting messages and tells the shared draft the same
 * text. Request progress and the one-shot faults (drop, stall, ignored finish) sit in one state
 * behind one mutex; sleeping, sending and reporting happen after that mutex is released.
 */
#include "sample_recognizer.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/audio_converter.h"
#include "platform/wav_file.h"
#include "support/dictation_speech_session.h"

namespace rz::tools {

namespace {

using Json = nlohmann::json;

// Each line with words becomes one segment. Splitting on whitespace drops blank lines and
// collapses runs of spaces, so no segment is ever empty; a file that yields no segment throws.
std::vector<std::vector<std::string>> readTranscript(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read the transcript " + file.string());
  std::vector<std::vector<std::string>> segments;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> segment;
    for (std::string word; words >> word;) segment.push_back(word);
    if (!segment.empty()) segments.push_back(std::move(segment));
  }
  if (segments.empty()) throw std::runtime_error("the transcript " + file.string() + " holds no words");
  return segments;
}

// A count beyond the end is clamped to the words there are, and zero gives an empty string.
std::string joined(const std::vector<std::string>& words, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count && i < words.size(); ++i) {
    if (i) text += ' ';
    text += words[i];
  }
  return text;
}

}  // namespace

// Converts the sample followed by silenceFrames of silence, counted at the sample's own rate, in
// one converter run, so that the join between them is converted as continuous sound.
std::string wireAudio(const platform::PCMBuffer& sample, uint32_t silenceFrames) {
  const auto wire = platform::AudioFormat::int16Interleaved(24000, 1);
  auto converter = platform::AudioConverter::make(sample.format, wire);
  // The capacity is at least one frame even when no silence is wanted; the frameLength set below
  // is what decides how much is fed in.
  auto silence = platform::PCMBuffer::make(sample.format, std::max<uint32_t>(silenceFrames, 1));
  auto output = platform::PCMBuffer::make(wire, 4800);
  if (!converter || !silence || !output) throw std::runtime_error("the sample's format cannot be converted");
  silence->frameLength = silenceFrames;
  // The converter pulls its input: the first call gets the sample, the second the silence, and
  // later calls a null buffer with endOfStream.
  int next = 0;  // the sample, the silence, then the end
  auto input = [&](uint32_t, platform::ConverterInputStatus& status) -> const platform::PCMBuffer* {
    const platform::PCMBuffer* buffer = next == 0 ? &sample : next == 1 ? &*silence : nullptr;
    ++next;
    status = buffer ? platform::ConverterInputStatus::haveData : platform::ConverterInputStatus::endOfStream;
    return buffer;
  };
  std::string bytes;
  for (;;) {
    std::string error;
    const auto status = converter->convert(*output, input, &error);
    if (status == platform::ConverterOutputStatus::error)
      throw std::runtime_error("the sample could not be converted: " + error);
    // Appended before the status is tested, because the pass that ends the stream can still carry
    // frames. Each frame is two bytes, one 16-bit channel, and a full pass gives 4800 frames, or
    // 0.2 seconds.
    bytes.append(reinterpret_cast<const char*>(output->bufferData(0)), std::size_t{output->frameLength} * 2);
    if (status != platform::ConverterOutputStatus::haveData) break;
  }
  return bytes;
}

// All or nothing: one unreadable recording, missing transcript or empty file throws and no samples
// are returned. Each .wav needs a .txt with the same stem beside it, and the stem becomes the
// sample's name.
std::vector<SpeechSample> loadSpeechSamples(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error))
    throw std::runtime_error("the samples folder " + folder.string() + " does not exist");
  std::vector<std::filesystem::path> audio;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".wav") audio.push_back(entry.path());
  // Directory iteration has no defined order. Sorting makes the sample at index 0, which is
  // selected until select() is called, the same on each run.
  std::sort(audio.begin(), audio.end());
  if (audio.empty()) throw std::runtime_error("the samples folder " + folder.string() + " holds no .wav sample");
  std::vector<SpeechSample> samples;
  for (const auto& file : audio) {
    SpeechSample sample;
    sample.name = file.stem().string();
    sample.segments = readTranscript(std::filesystem::path(file).replace_extension(".txt"));
    platform::PCMBuffer pcm;
    try {
      pcm = platform::readWAVFile(file);
    } catch (const std::exception& e) {
      // Rethrown with the file's path, so that the message tells which recording in the folder is
      // at fault.
      throw std::runtime_error("cannot read the sample " + file.string() + ": " + e.what());
    }
    if (pcm.frameLength == 0 || pcm.format.sampleRate <= 0)
      throw std::runtime_error("the sample " + file.string() + " holds no audio");
    // The length at 24 kHz, rounded to the nearest frame by adding 0.5 before truncation: 100000
    // frames at 44100 Hz come to 54421.77 and are stored as 54422. The silence added below is not
    // counted.
    sample.expectedFrames =
        static_cast<uint64_t>(static_cast<double>(pcm.frameLength) * 24000.0 / pcm.format.sampleRate + 0.5);
    // Twice the sample rate is two seconds of silence, so a client that keeps sending a little
    // past the sample's end still has bytes to be compared with.
    sample.wireAudio = wireAudio(pcm, static_cast<uint32_t>(pcm.format.sampleRate * 2));
    samples.push_back(std::move(sample));
  }
  return samples;
}

// The tolerance is added to one side or the other rather than subtracted, since these unsigned
// counts would wrap below zero. A difference of exactly the tolerance still counts as complete.
std::string AudioCheck::verdict() const {
  const uint64_t frames = receivedFrames();
  if (frames + SampleRecognizer::kToleranceFrames < expectedFrames) return "short";
  if (frames > expectedFrames + SampleRecognizer::kToleranceFrames) return "long";
  return "complete";
}

// A dropped request gets no verdict on its length, as it was cut short on purpose; only the bytes
// received and their content are told.
std::string AudioCheck::describe() const {
  const std::string content =
      firstDifference ? "differs from byte " + std::to_string(*firstDifference) : std::string("same audio");
  if (dropped) {
    return "audio " + requestID + " sample " + sample + ": dropped after " + std::to_string(receivedBytes) +
           " bytes, " + content;
  }
  return "audio " + requestID + " sample " + sample + ": " + std::to_string(receivedBytes) + " bytes, " +
         std::to_string(receivedFrames()) + " frames at 24 kHz of " + std::to_string(expectedFrames) + " expected, " +
         verdict() + ", " + content;
}

std::string Release::describe() const {
  return (completed ? "completed " : "words ") + requestID + " segment " + std::to_string(segment) + ": " + text;
}

// The mutex guards the selection, the armed faults and the requests. The samples, the draft
// pointer and the two callbacks are set in the constructor and only read afterwards, which is why
// the callbacks can be called without it.
struct SampleRecognizer::State {
  // Progress of one request ID. The segment counts keep completed <= started <= completed + 1: at
  // most one segment is open at a time.
  struct Request {
    std::size_t sample = 0;
    uint64_t bytes = 0;
    std::optional<uint64_t> firstDifference;
    std::size_t released = 0;  // words, across segments
    std::size_t started = 0;  // segments begun
    std::size_t completed = 0;  // segments completed
    bool finished = false;
  };

  std::vector<SpeechSample> samples;
  std::shared_ptr<test::DictationDraftService> draft;
  std::function<void(const AudioCheck&)> report;
  std::function<void(const Release&)> released;
  std::mutex mutex;
  std::size_t selected = 0;
  // Armed for whichever request reaches the count first, and cleared when it fires. Arming again
  // before then replaces the count.
  std::optional<uint64_t> dropAfter;
  // "ignore-finish": the next request's finish goes unanswered.
  bool ignoreFinish = false;
  // "stall-after": the audio count that holds a request, and for how long.
  std::optional<std::pair<uint64_t, std::chrono::milliseconds>> stallAfter;
  // Entries stay after a request finishes, so a late event with the same ID is recognised as
  // finished instead of starting the transcript over.
  std::map<std::string, Request> requests;

  // Compares a chunk arriving at the request's current count with what the
  // microphone gave there.
  static void compare(const SpeechSample& sample, Request& request, const std::string& chunk) {
    // Only the first difference is kept; once it is known, later chunks need no comparison.
    if (request.firstDifference) return;
    const std::string& expected = sample.wireAudio;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const uint64_t at = request.bytes + i;
      // Past the end of the converted sample and its silence, zero bytes are expected, so
      // continued digital silence is no difference.
      const char wanted = at < expected.size() ? expected[static_cast<std::size_t>(at)] : '\0';
      if (chunk[i] != wanted) {
        request.firstDifference = at;
        return;
      }
    }
  }

  // Counts across all segments, the same scale as Request::released and the target given to
  // release().
  static std::size_t wordCount(const SpeechSample& sample) {
    std::size_t count = 0;
    for (const auto& segment : sample.segments) count += segment.size();
    return count;
  }

  // The inner texts that take the request from what it released to
  // `target` words, completing every segment before the last one touched
  // (all of them when `finishing`); the draft is told the same, and
  // `releases` what was released.
  std::vector<std::string> release(const std::string& id, Request& request, std::size_t target, bool finishing,
                                   std::vector<Release>& releases) {
    // With segments of three and two words, a target of 4 completes the first segment and shows
    // one word of the second. A target of 3 shows all of the first but leaves it open, since only
    // a word of the next segment, or finishing, completes it. Call with the mutex held.
    const SpeechSample& sample = samples[request.sample];
    std::vector<std::string> out;
    // An unchanged target has nothing new to say, but finishing must go on, because the open
    // segment still has to be completed.
    if (target <= request.released && !finishing) return out;
    request.released = std::max(request.released, target);
    std::size_t before = 0;
    for (std::size_t segment = 0; segment < sample.segments.size(); ++segment) {
      const auto& words = sample.segments[segment];
      // The comparison comes before the subtraction because both counts are unsigned and would
      // wrap for a segment not yet reached.
      const std::size_t shown = std::min(words.size(), request.released > before ? request.released - before : 0);
      const bool laterBegun = request.released > before + words.size();
      // Advanced before completed segments are skipped, so that the offset stays right for those
      // after them.
      before += words.size();
      if (segment < request.completed) continue;
      // Finishing stops here too: segments of which no word was released are neither started nor
      // completed.
      if (shown == 0) break;
      const int number = static_cast<int>(segment + 1);
      // Sent once per segment, ahead of its first text; later growth finds started already past
      // it.
      if (segment >= request.started) {
        out.push_back(Json{{"type", "speech.started"}, {"segment", number}}.dump());
        request.started = segment + 1;
      }
      const std::string text = joined(words, shown);
      if (laterBegun || finishing) {
        out.push_back(Json{{"type", "speech.completed"}, {"segment", number}, {"text", text}}.dump());
        request.completed = segment + 1;
        draft->speak(id, number, text, /*final=*/true);
        releases.push_back(Release{id, number, text, true});
      } else {
        out.push_back(test::DictationSpeechSessions::transcript(number, text, false));
        draft->speak(id, number, text, /*final=*/false);
        releases.push_back(Release{id, number, text, false});
        break;
      }
    }
    return out;
  }

  // A snapshot of the counts so far. A caller that cuts the connection marks the result as dropped
  // itself.
  AudioCheck check(const std::string& id, const Request& request) const {
    return AudioCheck{id, samples[request.sample].name, request.bytes, samples[request.sample].expectedFrames,
                      request.firstDifference};
  }
};

SampleRecognizer::SampleRecognizer(std::vector<SpeechSample> samples,
                                   std::shared_ptr<test::DictationDraftService> draft,
                                   std::function<void(const AudioCheck&)> report,
                                   std::function<void(const Release&)> released)
    : state_(std::make_shared<State>()) {
  // Index 0 is selected from the start, so an empty list would leave no sample to refer to.
  if (samples.empty()) throw std::invalid_argument("a recogniser needs a sample");
  state_->samples = std::move(samples);
  state_->draft = std::move(draft);
  state_->report = std::move(report);
  state_->released = std::move(released);
}

void SampleRecognizer::stallAfter(uint64_t bytes, std::chrono::milliseconds hold) {
  std::lock_guard guard(state_->mutex);
  state_->stallAfter = std::make_pair(bytes, hold);
}

void SampleRecognizer::ignoreNextFinish() {
  std::lock_guard guard(state_->mutex);
  state_->ignoreFinish = true;
}

void SampleRecognizer::dropAfter(uint64_t bytes) {
  std::lock_guard guard(state_->mutex);
  state_->dropAfter = bytes;
}

// Answers with the selected sample's whole transcript however much audio the body holds; the
// comparison only goes into the description. A temporary Request starting at byte 0 lets compare()
// be reused without touching the streaming requests.
test::PeerPlainReply SampleRecognizer::answerBatch(const std::string& body, std::string& describe) const {
  std::lock_guard guard(state_->mutex);
  const SpeechSample& sample = state_->samples[state_->selected];
  State::Request check;
  State::compare(sample, check, body);
  std::string text;
  for (const auto& segment : sample.segments) {
    for (const auto& word : segment) text += (text.empty() ? "" : " ") + word;
  }
  describe = "batch " + std::to_string(body.size()) + " bytes sample " + sample.name + ": " +
             (check.firstDifference ? "differs from byte " + std::to_string(*check.firstDifference) : "same audio");
  return test::DictationService::batchTranscript(text);
}

// An unknown name returns false and keeps the current selection. Requests already begun keep the
// sample they started with.
bool SampleRecognizer::select(const std::string& name) {
  std::lock_guard guard(state_->mutex);
  for (std::size_t i = 0; i < state_->samples.size(); ++i) {
    if (state_->samples[i].name == name) {
      state_->selected = i;
      return true;
    }
  }
  return false;
}

void SampleRecognizer::install(test::DictationServiceScript& script) {
  // Chains the handler present at this moment, so handlers meant to run after this one must be
  // installed before it. The lambda shares ownership of the state, which therefore lives as long
  // as the script needs it.
  auto previous = script.onRequest;
  auto state = state_;
  script.onRequest = [state, previous](test::DictationServiceConnection& connection,
                                       const test::DictationRequestEvent& event) {
    using Kind = test::DictationRequestEvent::Kind;
    std::vector<std::string> out;
    std::vector<Release> releases;
    std::optional<AudioCheck> finished;
    bool drop = false;
    std::chrono::milliseconds stall{0};
    if (event.kind != Kind::malformed && !event.requestID.empty()) {
      std::lock_guard guard(state->mutex);
      auto [found, fresh] = state->requests.try_emplace(event.requestID);
      State::Request& request = found->second;
      // The sample is fixed at the request's first event, so a later select() cannot change the
      // transcript halfway through.
      if (fresh) request.sample = state->selected;
      const SpeechSample& sample = state->samples[request.sample];
      const std::size_t words = State::wordCount(sample);
      if (request.finished) {
        // Nothing more for a request that finished.
      } else if (event.kind == Kind::audio) {
        // Must precede the count below: compare() takes the current count as the chunk's offset in
        // the sample.
        State::compare(sample, request, event.payload);
        request.bytes += event.payload.size();
        // Whole chunks are counted, so a fault fires at the first chunk that reaches its
        // threshold: with 4800-byte chunks, a threshold of 10000 fires at 14400.
        if (state->stallAfter && request.bytes >= state->stallAfter->first) {
          stall = state->stallAfter->second;
          state->stallAfter.reset();
        }
        if (state->dropAfter && request.bytes >= *state->dropAfter) {
          state->dropAfter.reset();
          // Marked finished so that further events with this ID release nothing, even on a new
          // connection.
          request.finished = true;
          finished = state->check(event.requestID, request);
          finished->dropped = true;
          drop = true;
        }
        // Words follow the share of audio received: with 24000 expected frames (48000 bytes) and
        // 10 words, 12000 bytes give 10 * 12000 / 48000, truncated to 2. Within the tolerance of
        // the end all the words are due, so a slightly short recording still gets its last one.
        const uint64_t expectedBytes = std::max<uint64_t>(sample.expectedFrames, 1) * 2;
        const std::size_t target =
            request.bytes / 2 + kToleranceFrames >= sample.expectedFrames
                ? words
                : static_cast<std::size_t>(words * std::min<uint64_t>(request.bytes, expectedBytes) / expectedBytes);
        if (!drop) out = state->release(event.requestID, request, target, false, releases);
      } else if (event.kind == Kind::message) {
        const Json inner = Json::parse(event.payload, nullptr, /*allow_exceptions=*/false);
        if (inner.is_object() && inner.value("type", Json()) == "session.finish" && state->ignoreFinish) {
          // A service busy or dying as the client finishes: the request
          // stays open and nothing answers it.
          state->ignoreFinish = false;
          // Leaves the handler altogether, so the previous handler does not see this finish
          // either. With the flag cleared, a repeated finish would be answered.
          return;
        }
        if (inner.is_object() && inner.value("type", Json()) == "session.finish") {
          // The target is what was already released: finishing completes the open segment with the
          // words it has and adds none for audio that did not arrive.
          out = state->release(event.requestID, request, request.released, true, releases);
          request.finished = true;
          finished = state->check(event.requestID, request);
        }
      } else if (event.kind == Kind::cancel) {
        request.finished = true;
        finished = state->check(event.requestID, request);
      }
    }
    // A stalled service reads and answers nothing for a while, the
    // connection open; the audio queues up behind it.
    if (stall.count() > 0) std::this_thread::sleep_for(stall);
    // Outside the lock, so a slow callback does not hold up other requests, and one that calls
    // back into the recogniser does not deadlock.
    if (state->released)
      for (const auto& release : releases) state->released(release);
    for (const auto& text : out) connection.message(event.requestID, text);
    // Reported before the drop below: the service's main program starts refusing streams from this
    // report, so a client that reconnects at once already meets the refusal.
    if (finished && state->report) state->report(*finished);
    if (drop) {
      // Mid-request, as a network would: no close frame, no answer to the
      // chunk.
      connection.drop();
      // The previous handler is skipped, since it would be handed a connection that has just been
      // cut.
      return;
    }
    if (previous) previous(connection, event);
  };
}

}  // namespace rz::tools
