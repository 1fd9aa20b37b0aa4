#pragma once
// The alternate speech provider's audio path: captured buffers converted to
// 16 kHz 16-bit mono, cut into 3200-byte chunks (100 ms), numbered and kept
// in a continuity journal that a repair can replay from, and offered to the
// provider through a bounded stream.
//
// Thread safety: `append` runs on the capture thread (or the fan-out's
// queue), one buffer at a time; `finish`, `finalizedRecoveryRecording` and
// the readers may run on any thread. The streamer and the journal each take
// their own lock; the failure handler is called on the appending thread,
// outside both locks, at most once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async_stream.h"
#include "platform/audio_buffer.h"
#include "speechstream/PCMChunker.h"

namespace rz {

namespace platform {
class AudioConverter;
}
class RecoveryRecordingWriting;
class RecoverableAudioRecording;

// One numbered chunk of the provider stream.
struct AlternateSpeechAudioChunk {
  int64_t sequence = 0;
  std::vector<uint8_t> data;
};
using AlternateSpeechAudioStream = platform::AsyncStream<AlternateSpeechAudioChunk>;

class AlternateSpeechContinuityAudioJournal {
 public:
  enum class AppendResult { accepted, bufferFull, limitReached };

  // At most `maximumRetainedChunks` chunks are kept; the provider stream
  // holds at most `initialBufferedChunks` not yet taken by the sender.
  AlternateSpeechContinuityAudioJournal(int64_t maximumRetainedChunks, int64_t initialBufferedChunks);

  // Numbers the chunk (from 1), keeps it and offers it to the provider
  // stream. Nothing is kept once the limit is reached; a full stream keeps
  // the chunk but reports it.
  AppendResult append(std::vector<uint8_t> chunk);
  // Ends the provider stream after what it holds; no repair stream is made
  // afterwards.
  void finish();

  // A repair of the provider connection: the current provider stream ends
  // (its reader sees the end) and the first chunk not sent before the
  // failure is remembered, once. Nothing after `finish`.
  void detachProviderStreamForRepair();
  // The stream a fresh connection reads: the retained chunks (all of them,
  // or those from the first chunk not sent before the failure), then every
  // later chunk as it is appended. None after `finish`.
  struct ReplacementStream {
    AlternateSpeechAudioStream stream;
    int64_t replayChunks = 0;
    int64_t replayBytes = 0;
  };
  std::optional<ReplacementStream> makeReplacementStream(bool replayPriorAudio);

  // The stream the sender reads.
  const AlternateSpeechAudioStream& providerStream() const { return stream_; }

  // The sender's bookkeeping after a successful send.
  void recordSent(int64_t sequence);
  int64_t highestSuccessfullySentSequence() const;
  int64_t lastSuccessfullySentSequence() const;
  std::optional<int64_t> postFailureStartSequence() const;
  void setPostFailureStartSequence(std::optional<int64_t> sequence);
  int64_t retainedChunkCount() const;
  // The retained chunks from `sequence` on, in order.
  std::vector<AlternateSpeechAudioChunk> chunks(int64_t fromSequence) const;

 private:
  const int64_t maximumRetainedChunks_;
  mutable std::mutex lock_;
  std::vector<AlternateSpeechAudioChunk> retained_;
  int64_t nextSequence_ = 1;
  int64_t highestSent_ = 0;
  int64_t lastSent_ = 0;
  std::optional<int64_t> postFailureStart_;
  AlternateSpeechAudioStream stream_;
  AlternateSpeechAudioStream::Continuation continuation_;
  bool finished_ = false;
};

// What the capture tap feeds: each captured buffer, one at a time, on the
// audio render thread. Failures go to the implementation's own failure
// path, never back to the tap, and an implementation never blocks on a
// consumer.
class AlternateSpeechAudioInput {
 public:
  virtual ~AlternateSpeechAudioInput() = default;
  virtual void append(const platform::PCMBuffer& buffer) = 0;
};

class AlternateSpeechAudioStreamer final : public AlternateSpeechAudioInput {
 public:
  static constexpr double kSampleRate = 16000;
  static constexpr std::size_t kChunkBytes = 3200;
  static constexpr int64_t kMaximumRetainedChunks = 18'000;
  static constexpr int64_t kInitialBufferedChunks = 50;

  // (message, queueUnavailable)
  using FailureHandler = std::function<void(const std::string&, bool)>;
  using CanonicalChunkHandler = std::function<void(const std::vector<uint8_t>&)>;

  // The construction failure: no 16 kHz format or converter for the input.
  class ConverterUnavailable : public std::runtime_error {
   public:
    static constexpr const char* kUserText = "The selected microphone format cannot be converted for transcription.";
    ConverterUnavailable() : std::runtime_error(kUserText) {}
  };

  // Receives every converted block, for the speech metrics.
  using MetricsHandler = std::function<void(std::span<const uint8_t>)>;

  // Throws ConverterUnavailable. Every handler and `recoveryWriter` may be
  // empty.
  AlternateSpeechAudioStreamer(const platform::AudioFormat& inputFormat, MetricsHandler metrics,
                               std::shared_ptr<RecoveryRecordingWriting> recoveryWriter,
                               CanonicalChunkHandler onCanonicalPCMChunk, FailureHandler onFailure);
  ~AlternateSpeechAudioStreamer() override;
  AlternateSpeechAudioStreamer(const AlternateSpeechAudioStreamer&) = delete;
  AlternateSpeechAudioStreamer& operator=(const AlternateSpeechAudioStreamer&) = delete;

  // The 16 kHz 16-bit mono interleaved format of the provider.
  static platform::AudioFormat outputFormat();

  void append(const platform::PCMBuffer& buffer) override;
  // Sends the chunker's remainder and ends the provider stream. Acts once.
  void finish();
  // Ends the recovery recording and hands it over (none without a writer or
  // audio).
  std::shared_ptr<RecoverableAudioRecording> finalizedRecoveryRecording();

  const AlternateSpeechAudioStream& outgoing() const { return journal_.providerStream(); }
  AlternateSpeechContinuityAudioJournal& journal() { return journal_; }
  const std::shared_ptr<RecoveryRecordingWriting>& recoveryWriter() const { return recoveryWriter_; }
  // A failure of the current connection was reported; a repair clears it so
  // the next connection's failure is reported too.
  bool didReportFailure();
  void clearReportedFailure();

 private:
  // Caller holds `lock_`; the failure to report, if any.
  std::optional<std::pair<std::string, bool>> deliverLocked(std::vector<uint8_t> chunk);
  void reportFailure(std::pair<std::string, bool> failure);

  const platform::AudioFormat outputFormat_;
  std::unique_ptr<platform::AudioConverter> converter_;
  const MetricsHandler metrics_;
  const std::shared_ptr<RecoveryRecordingWriting> recoveryWriter_;
  const CanonicalChunkHandler onCanonicalPCMChunk_;
  const FailureHandler onFailure_;
  std::mutex lock_;
  PCMChunker chunker_{kChunkBytes};
  AlternateSpeechContinuityAudioJournal journal_{kMaximumRetainedChunks, kInitialBufferedChunks};
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace rz
