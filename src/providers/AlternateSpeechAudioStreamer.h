#pragma once
// The alternate speech provider's audio path: captured buffers converted to
// 16 kHz 16-bit mono, cut into 3200-byte chunks (100 ms), numbered and kept
// in a continuity journal that a repair can replay from, and offered to the
// provider through a bounded stream.
//
// Thread safety: `append` runs on the capture thread (or the fan-out's
// queue), one buffer at a time; `finish`, `finalizedRecoveryRecording` and
// the readers may run on any thread. The streamer and the journal each take
// their own locks; the failure handler is called on the appending (or
// finishing) thread, after the journal's lock is released, once until
// `clearReportedFailure`.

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
  // accepted: kept and handed on (or kept while a repair is pending);
  // bufferFull: kept, but the provider stream was full and refused it;
  // finished: the journal was finished, nothing kept; retentionLimitReached:
  // the journal holds its maximum, nothing kept.
  enum class AppendResult { accepted, bufferFull, finished, retentionLimitReached };

  // At most `maximumRetainedChunks` chunks are kept; the first provider
  // stream holds at most `initialBufferedChunks` not yet taken by the sender.
  AlternateSpeechContinuityAudioJournal(int64_t maximumRetainedChunks, int64_t initialBufferedChunks);

  // Numbers the chunk (from 1), keeps it and hands it to the provider
  // stream, if one is attached. An empty chunk is accepted and takes no
  // number. A reader's wake-up runs under the journal's lock (so the
  // stream's order is the numbering's): it must not call back into the
  // journal.
  AppendResult append(std::vector<uint8_t> chunk);
  // Adds the remainder, if any, then ends the provider stream; accepts
  // nothing more. The remainder's result, `accepted` without one, and
  // `finished` when it had already finished.
  AppendResult finish(std::optional<std::vector<uint8_t>> remainder = std::nullopt);

  // A repair of the provider connection: the current provider stream ends
  // (its reader sees the end) and the first chunk the failed connection may
  // have missed is remembered, once per repair. Nothing after `finish`.
  void detachProviderStreamForRepair();
  // The stream a fresh connection reads: the retained chunks (all of them,
  // or those from the first chunk the failed connection may have missed),
  // then every later chunk as it is appended. A stream still attached is
  // ended. None after `finish`.
  struct ReplacementStream {
    AlternateSpeechAudioStream stream;
    int64_t replayChunks = 0;
    int64_t replayBytes = 0;
  };
  std::optional<ReplacementStream> makeReplacementStream(bool replayPriorAudio);
  // The new connection carries the dictation on: what it sent counts as
  // sent, and no repair is pending.
  void confirmRepairedContinuity();

  // The first connection's stream.
  const AlternateSpeechAudioStream& providerStream() const { return stream_; }

  // The sender's bookkeeping after a successful send; sends while a repair
  // is pending raise only the highest.
  void recordSuccessfulSend(int64_t sequence);
  int64_t highestSuccessfullySentSequence() const;
  int64_t lastSuccessfullySentSequence() const;
  std::optional<int64_t> postFailureStartSequence() const;
  int64_t retainedChunkCount() const;
  // Finished: the journal accepts nothing more.
  bool isFinished() const;

 private:
  const int64_t maximumRetainedChunks_;
  mutable std::mutex lock_;
  std::vector<AlternateSpeechAudioChunk> retained_;
  int64_t nextSequence_ = 1;
  int64_t lastSent_ = 0;
  int64_t highestSent_ = 0;
  std::optional<int64_t> postFailureStart_;
  AlternateSpeechAudioStream stream_;
  std::optional<AlternateSpeechAudioStream::Continuation> continuation_;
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

  // Receives every chunk, for the speech metrics.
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

  // Once a buffer could not be converted, every later one is dropped. A
  // journal that cannot hand a chunk to the provider stops only the
  // sending: every chunk still reaches the metrics, the recording and the
  // journal, which keeps it for a replacement stream.
  void append(const platform::PCMBuffer& buffer) override;
  // Adds the chunker's remainder and finishes the journal, unless the
  // journal refused the remainder (it then stays open for a repair).
  void finish();
  // Ends the recovery recording and hands it over (none without a writer or
  // audio). A recording that could not be finished is logged at warning as
  // "[EncryptedRecovery] phase=finalize_failed error=<text>".
  std::shared_ptr<RecoverableAudioRecording> finalizedRecoveryRecording();

  const AlternateSpeechAudioStream& outgoing() const { return journal_.providerStream(); }
  AlternateSpeechContinuityAudioJournal& journal() { return journal_; }
  const std::shared_ptr<RecoveryRecordingWriting>& recoveryWriter() const { return recoveryWriter_; }
  // A failure was reported; a repair clears it so the next connection's
  // failure is reported too.
  bool didReportFailure();
  void clearReportedFailure();

 private:
  using Failure = std::pair<std::string, bool>;
  // One chunk to every consumer, the journal's answer in `outcome`; the
  // failure to report, if this chunk is the first one the journal refused
  // since the last report.
  std::optional<Failure> deliver(std::vector<uint8_t> chunk, AlternateSpeechContinuityAudioJournal::AppendResult* outcome);
  std::optional<Failure> firstReport(Failure failure);
  void report(std::optional<Failure> failure);

  const platform::AudioFormat outputFormat_;
  std::unique_ptr<platform::AudioConverter> converter_;
  const MetricsHandler metrics_;
  const std::shared_ptr<RecoveryRecordingWriting> recoveryWriter_;
  const CanonicalChunkHandler onCanonicalPCMChunk_;
  const FailureHandler onFailure_;
  // The capture thread's conversion and chunking; `finish` runs after the
  // tap stopped, but takes it too.
  std::mutex pathLock_;
  PCMChunker chunker_{kChunkBytes};
  AlternateSpeechContinuityAudioJournal journal_{kMaximumRetainedChunks, kInitialBufferedChunks};
  std::mutex stateLock_;
  bool fatalConversionFailure_ = false;
  bool didReportFailure_ = false;
};

}  // namespace rz
