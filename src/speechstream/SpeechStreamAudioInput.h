#pragma once
// The audio source of a speech-stream session. Captured microphone buffers in
// whatever format the microphone delivers are converted to the wire format,
// 24,000 Hz signed 16-bit little-endian mono PCM, cut into 3,840-byte frames
// (80 ms) and offered to the session's sender on a stream that keeps at most
// 375 frames (30 s) waiting. Every converted block also goes to the
// canonical-audio callback, so recordings, journals and diagnostic copies see
// exactly the audio the service receives, and with
// `keepsRecordingAfterTransportEnds` they keep seeing it after the transport
// has ended.
//
// Failures go to `onFailure` as SpeechStreamSessionError values; only the
// first is reported, except that an input that keeps recording reports later
// failures other than back-pressure too.
//
// Thread safety: every member may be called from any thread. `append` holds
// the input's lock across conversion, chunking and yielding, so buffers are
// converted strictly in arrival order; `onCanonicalAudio` and `onFailure` run
// under that lock (from `append`, and from `finish` for the resampler's last
// output) and must not call back into the input. `finish` and `cancel` call
// the stream and `onCaptureFinished` outside it.
// The stream has one reader, the session's sender.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/async_stream.h"
#include "platform/audio_buffer.h"
#include "platform/serial_queue.h"
#include "speechstream/PCMChunker.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

namespace platform {
class AudioConverter;
}

// The serial queue of a speech-stream recording's audio: the hybrid fan-out
// hands the captured buffers to the input there, the recovering session's
// relay journals the frames there and every session's sender takes them
// there. A frame yielded on it is relayed and sent by the same queue after
// the task that yielded it, which this thread goes on with when that task
// ends; a queue of their own woke another pool thread for every 80 ms frame.
platform::SerialQueue& speechStreamCaptureQueue();

// Wire frames of canonical audio, in order.
using SpeechStreamAudioStream = platform::AsyncStream<std::vector<uint8_t>>;

// What a creator may hand an input besides its format and failure report.
struct SpeechStreamAudioInputOptions {
  // Read by the sender instead of the input's own frames; the input then
  // yields nothing itself and never ends this stream (its producer does).
  std::optional<SpeechStreamAudioStream> canonicalStream;
  // The initial count of bytes accepted into the stream.
  int64_t initialCanonicalBytes = 0;
  // An external count of canonical bytes, used instead of the input's own.
  std::function<int64_t()> canonicalByteCount;
  // Receives every converted block (possibly empty), under the input's lock.
  std::function<void(std::span<const uint8_t>)> onCanonicalAudio;
  // Conversion and onCanonicalAudio go on after the stream has ended.
  bool keepsRecordingAfterTransportEnds = false;
  // Called once by the first `finish()`.
  std::function<void()> onCaptureFinished;
};

class SpeechStreamAudioInput {
 public:
  static constexpr double kSampleRate = 24000;
  static constexpr std::size_t kFrameBytes = 3840;
  static constexpr std::size_t kMaximumBufferedFrames = 375;
  // 48,000 bytes of canonical audio make one second.
  static constexpr int64_t kBytesPerSecond = 48000;

  using Options = SpeechStreamAudioInputOptions;

  // The 24 kHz 16-bit mono interleaved format of the wire.
  static platform::AudioFormat outputFormat();

  // Throws SpeechStreamSessionError::audioFormatUnavailable when no converter
  // from `inputFormat` can be made. `onFailure` may be called from any thread.
  SpeechStreamAudioInput(const platform::AudioFormat& inputFormat,
                         std::function<void(const SpeechStreamSessionError&)> onFailure,
                         Options options = {});
  ~SpeechStreamAudioInput();
  SpeechStreamAudioInput(const SpeechStreamAudioInput&) = delete;
  SpeechStreamAudioInput& operator=(const SpeechStreamAudioInput&) = delete;

  // What the sender reads: the wire frames, or the supplied canonical stream.
  const SpeechStreamAudioStream& stream() const { return stream_; }

  // One captured buffer, in the input format given at construction.
  void append(const platform::PCMBuffer& buffer);
  // End of capture: takes the resampler's last output (to onCanonicalAudio
  // and the chunker), delivers the frames that completes and the last partial
  // frame, ends the stream and calls onCaptureFinished. Acts once.
  void finish();
  // End without the partial frame and without onCaptureFinished.
  void cancel();
  // The canonical byte count: the external count when one was given, else the
  // bytes accepted into the stream (plus the initial count).
  int64_t canonicalBytesAvailable() const;

 private:
  void reportFailureWhileLocked(const SpeechStreamSessionError& error);
  // The converter's output once told the input has ended; empty (with the
  // failure reported) when the conversion fails.
  std::vector<uint8_t> drainConverterWhileLocked();

  SpeechStreamAudioStream stream_;
  mutable std::mutex lock_;
  std::unique_ptr<platform::AudioConverter> converter_;
  platform::AudioFormat outputFormat_;
  std::function<void(const SpeechStreamSessionError&)> onFailure_;
  std::optional<SpeechStreamAudioStream::Continuation> continuation_;
  PCMChunker chunker_{kFrameBytes};
  // The conversion's output, reused while it has room.
  std::optional<platform::PCMBuffer> output_;
  bool didFinish_ = false;
  bool didReportFailure_ = false;
  int64_t enqueuedBytes_ = 0;
  std::function<int64_t()> canonicalByteCount_;
  std::function<void(std::span<const uint8_t>)> onCanonicalAudio_;
  std::function<void()> onCaptureFinished_;
  bool keepsRecordingAfterTransportEnds_ = false;
};

}  // namespace rz
