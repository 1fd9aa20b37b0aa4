/*
 * Converts captured buffers to the provider's PCM format, cuts them into chunks and offers each to
 * the metrics, the journal, the recovery writer and the chunk handler. The journal numbers and
 * keeps chunks while it feeds the current provider stream. When a chunk is refused, the streamer
 * detaches that stream and reports once, and the kept chunks can fill a replacement. A repair runs
 * in order: detach, `makeReplacementStream`, sends recorded on the new connection, then
 * `confirmRepairedContinuity`. Locks nest from `pathLock_` inward to `stateLock_` or the journal's
 * own lock, and the failure handler runs with none of them held.
 */
#include "providers/AlternateSpeechAudioStreamer.h"

#include <cmath>
#include <limits>

#include "foundation/Diagnostics.h"
#include "platform/audio_converter.h"
#include "recovery/RecoveryRecording.h"

namespace rz {

namespace {

// The durations in this text and the next follow from the header's limits: a chunk is 3200 bytes /
// 2 bytes per sample / 16000 Hz = 0.1 s, so 50 buffered chunks last 5 seconds and 18,000 retained
// ones 30 minutes. Change limits and texts together.
constexpr const char* kBufferFullText = "AlternateSpeech could not accept audio before the five-second buffer filled.";
constexpr const char* kLimitReachedText = "AlternateSpeech continuity audio reached its 30-minute safety limit.";
constexpr const char* kBufferUnavailableText = "Could not allocate a AlternateSpeech audio buffer.";
constexpr const char* kConversionFailedText = "Could not convert microphone audio for transcription: ";

}  // namespace

// ---- Continuity journal

AlternateSpeechContinuityAudioJournal::AlternateSpeechContinuityAudioJournal(int64_t maximumRetainedChunks,
                                                                             int64_t initialBufferedChunks)
    : maximumRetainedChunks_(std::max<int64_t>(maximumRetainedChunks, 1)) {
  // The clamp to at least 1 comes before the cast, since a negative count cast to `size_t` would
  // become an enormous bound.
  auto [stream, continuation] = AlternateSpeechAudioStream::make(
      platform::StreamBuffering::bufferingOldest(static_cast<std::size_t>(std::max<int64_t>(initialBufferedChunks, 1))));
  stream_ = std::move(stream);
  continuation_ = std::move(continuation);
}

AlternateSpeechContinuityAudioJournal::AppendResult AlternateSpeechContinuityAudioJournal::append(
    std::vector<uint8_t> chunk) {
  if (chunk.empty()) return AppendResult::accepted;
  std::lock_guard guard(lock_);
  if (finished_) return AppendResult::finished;
  // Checked before a number is taken, so a refused chunk leaves no gap and the kept chunks run 1,
  // 2, 3 and so on.
  if (static_cast<int64_t>(retained_.size()) >= maximumRetainedChunks_) return AppendResult::retentionLimitReached;
  AlternateSpeechAudioChunk numbered{nextSequence_++, std::move(chunk)};
  // Kept before it is offered, so a chunk the stream refuses below is still there for a replay.
  // This is a copy, because the yield gives `numbered` away.
  retained_.push_back(numbered);
  // While a repair is pending the chunk waits here for a replacement stream.
  if (!continuation_) return AppendResult::accepted;
  // Handed on under the lock, so that a replacement stream made meanwhile
  // carries every chunk once and in order.
  switch (continuation_->yield(std::move(numbered))) {
    case platform::StreamYieldResult::enqueued: return AppendResult::accepted;
    case platform::StreamYieldResult::dropped: return AppendResult::bufferFull;
    case platform::StreamYieldResult::terminated: return AppendResult::finished;
  }
  return AppendResult::accepted;
}

AlternateSpeechContinuityAudioJournal::AppendResult AlternateSpeechContinuityAudioJournal::finish(
    std::optional<std::vector<uint8_t>> remainder) {
  // Runs before the lock below is taken, since `append` locks the same non-recursive mutex. A
  // refused remainder does not keep the journal from finishing.
  const AppendResult result = remainder ? append(std::move(*remainder)) : AppendResult::accepted;
  std::optional<AlternateSpeechAudioStream::Continuation> ending;
  {
    std::lock_guard guard(lock_);
    if (finished_) return AppendResult::finished;
    finished_ = true;
    // Taken out under the lock but ended after its release, so a reader woken by the end can call
    // the journal without deadlock.
    ending = std::exchange(continuation_, std::nullopt);
  }
  if (ending) ending->finish();
  return result;
}

void AlternateSpeechContinuityAudioJournal::detachProviderStreamForRepair() {
  std::optional<AlternateSpeechAudioStream::Continuation> detached;
  {
    std::lock_guard guard(lock_);
    if (finished_) return;
    // With sends recorded up to 40 this becomes 41. A second detach before the repair is confirmed
    // keeps the first value, so chunks sent on an unconfirmed connection are replayed too.
    if (!postFailureStart_) postFailureStart_ = lastSent_ + 1;
    detached = std::exchange(continuation_, std::nullopt);
  }
  if (detached) detached->finish();
}

std::optional<AlternateSpeechContinuityAudioJournal::ReplacementStream>
AlternateSpeechContinuityAudioJournal::makeReplacementStream(bool replayPriorAudio) {
  std::optional<AlternateSpeechAudioStream::Continuation> replaced;
  ReplacementStream replacement;
  {
    std::lock_guard guard(lock_);
    if (finished_) return std::nullopt;
    // No bound is passed, unlike for the first stream, because a replay may queue the whole
    // retained journal before a reader takes anything.
    auto [stream, continuation] = AlternateSpeechAudioStream::make();
    // Without replay, only what the failed connection may have missed; with
    // no failure recorded, nothing.
    const std::optional<int64_t> from = replayPriorAudio ? std::optional<int64_t>(1) : postFailureStart_;
    if (from) {
      for (const auto& chunk : retained_) {
        if (chunk.sequence < *from) continue;
        // A refused chunk would leave a hole in the replay, so the attempt is given up. The
        // previous continuation is still attached then, because the exchange comes only after the
        // full replay.
        if (continuation.yield(chunk) != platform::StreamYieldResult::enqueued) {
          continuation.finish();
          return std::nullopt;
        }
        ++replacement.replayChunks;
        replacement.replayBytes += static_cast<int64_t>(chunk.data.size());
      }
    }
    // Swapped under the same lock as the replay, so the next `append` lands directly behind the
    // last replayed chunk. `postFailureStart_` stays set, and another attempt starts from the same
    // chunk.
    replaced = std::exchange(continuation_, continuation);
    replacement.stream = std::move(stream);
  }
  if (replaced) replaced->finish();
  return replacement;
}

void AlternateSpeechContinuityAudioJournal::confirmRepairedContinuity() {
  std::lock_guard guard(lock_);
  // If 40 was the last send before the failure and the new connection sent 41 to 60, this moves
  // `lastSent_` from 40 to 60, and a later failure replays from 61.
  lastSent_ = std::max(lastSent_, highestSent_);
  postFailureStart_.reset();
}

void AlternateSpeechContinuityAudioJournal::recordSuccessfulSend(int64_t sequence) {
  std::lock_guard guard(lock_);
  // The maximum matters during a full replay: resending chunk 1 must not pull the mark back from
  // 40.
  highestSent_ = std::max(highestSent_, sequence);
  if (!postFailureStart_) lastSent_ = std::max(lastSent_, sequence);
}

int64_t AlternateSpeechContinuityAudioJournal::highestSuccessfullySentSequence() const {
  std::lock_guard guard(lock_);
  return highestSent_;
}

int64_t AlternateSpeechContinuityAudioJournal::lastSuccessfullySentSequence() const {
  std::lock_guard guard(lock_);
  return lastSent_;
}

std::optional<int64_t> AlternateSpeechContinuityAudioJournal::postFailureStartSequence() const {
  std::lock_guard guard(lock_);
  return postFailureStart_;
}

int64_t AlternateSpeechContinuityAudioJournal::retainedChunkCount() const {
  std::lock_guard guard(lock_);
  return static_cast<int64_t>(retained_.size());
}

bool AlternateSpeechContinuityAudioJournal::isFinished() const {
  std::lock_guard guard(lock_);
  return finished_;
}

// ---- Streamer

platform::AudioFormat AlternateSpeechAudioStreamer::outputFormat() {
  return platform::AudioFormat::int16Interleaved(kSampleRate, 1);
}

AlternateSpeechAudioStreamer::AlternateSpeechAudioStreamer(const platform::AudioFormat& inputFormat,
                                                           MetricsHandler metrics,
                                                           std::shared_ptr<RecoveryRecordingWriting> recoveryWriter,
                                                           CanonicalChunkHandler onCanonicalPCMChunk,
                                                           FailureHandler onFailure)
    : outputFormat_(outputFormat()),
      metrics_(std::move(metrics)),
      recoveryWriter_(std::move(recoveryWriter)),
      onCanonicalPCMChunk_(std::move(onCanonicalPCMChunk)),
      onFailure_(std::move(onFailure)) {
  if (!inputFormat.isValid()) throw ConverterUnavailable();
  converter_ = platform::AudioConverter::make(inputFormat, outputFormat_);
  if (!converter_) throw ConverterUnavailable();
}

// Defined here because the header only forward-declares `AudioConverter`, and destroying the
// `unique_ptr` needs the complete type.
AlternateSpeechAudioStreamer::~AlternateSpeechAudioStreamer() = default;

// Passes a failure through only while the flag is clear. Conversion and journal failures share
// this flag, so whichever comes first silences the other until `clearReportedFailure`.
std::optional<AlternateSpeechAudioStreamer::Failure> AlternateSpeechAudioStreamer::firstReport(Failure failure) {
  std::lock_guard guard(stateLock_);
  if (didReportFailure_) return std::nullopt;
  didReportFailure_ = true;
  return failure;
}

// Call this after `pathLock_` is released: the handler may then call `finish` or other methods of
// the streamer without deadlock.
void AlternateSpeechAudioStreamer::report(std::optional<Failure> failure) {
  if (failure && onFailure_) onFailure_(failure->first, failure->second);
}

void AlternateSpeechAudioStreamer::append(const platform::PCMBuffer& buffer) {
  {
    std::lock_guard guard(stateLock_);
    if (fatalConversionFailure_) return;
  }
  std::optional<Failure> failure;
  {
    std::lock_guard guard(pathLock_);
    auto fatal = [&](std::string message) {
      {
        // Released before `firstReport`, which takes the same mutex. The fatal flag is set even if
        // an earlier failure already used up the report.
        std::lock_guard state(stateLock_);
        fatalConversionFailure_ = true;
      }
      failure = firstReport({std::move(message), false});
    };
    // 1024 frames at 44100 Hz give 371.5, rounded up to 372, and 404 with the slack. A zero,
    // negative or non-finite rate gives infinity, which fails the range test below and ends as an
    // allocation failure.
    const double rate = buffer.format.sampleRate;
    const double frames = std::isfinite(rate) && rate > 0 ? std::ceil(kSampleRate / rate * double(buffer.frameLength))
                                                          : std::numeric_limits<double>::infinity();
    // Room for the whole buffer at 16 kHz plus the converter's slack.
    std::optional<platform::PCMBuffer> output;
    // Compared as doubles before the cast, so neither the cast nor the added 32 can overflow
    // `uint32_t`.
    if (frames + 32 < double(std::numeric_limits<uint32_t>::max()))
      output = platform::PCMBuffer::make(outputFormat_, static_cast<uint32_t>(frames) + 32);
    if (!output) {
      fatal(kBufferUnavailableText);
    } else {
      std::string error;
      const auto status = converter_->convertBuffer(*output, buffer, &error);
      const int16_t* samples = output->int16ChannelData(0);
      if (status == platform::ConverterOutputStatus::error || !samples) {
        fatal(kConversionFailedText + (error.empty() ? std::string("unknown conversion error") : error));
      } else {
        // Mono 16-bit samples make two bytes per frame, so 1600 converted frames are exactly one
        // 3200-byte chunk.
        const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(samples),
                                            std::size_t{output->frameLength} * 2);
        for (auto& chunk : chunker_.append(data)) {
          auto outcome = AlternateSpeechContinuityAudioJournal::AppendResult::accepted;
          auto refused = deliver(std::move(chunk), &outcome);
          // Only a real failure is stored, so a later accepted chunk of the same buffer does not
          // erase an earlier refusal.
          if (refused) failure = std::move(refused);
          // A provider stream whose reader went away answers as a finished
          // journal would, but the journal still keeps every chunk for the
          // repair that follows: only a journal that is finished ends the
          // buffer here.
          if (outcome == AlternateSpeechContinuityAudioJournal::AppendResult::finished && journal_.isFinished())
            break;
        }
      }
    }
  }
  report(std::move(failure));
}

std::optional<AlternateSpeechAudioStreamer::Failure> AlternateSpeechAudioStreamer::deliver(
    std::vector<uint8_t> chunk, AlternateSpeechContinuityAudioJournal::AppendResult* outcome) {
  if (metrics_) metrics_(chunk);
  // The journal takes ownership of its copy; the recording and the chunk handler still need the
  // original afterwards.
  std::vector<uint8_t> journaled = chunk;
  const auto result = journal_.append(std::move(journaled));
  // Past the journal's limit the recording is at its cap too: a chunk more
  // would make the writer drop the whole recording.
  if (recoveryWriter_ && result != AlternateSpeechContinuityAudioJournal::AppendResult::retentionLimitReached)
    recoveryWriter_->append(chunk);
  if (onCanonicalPCMChunk_) onCanonicalPCMChunk_(chunk);
  *outcome = result;
  std::optional<Failure> failure;
  switch (result) {
    // A finished answer is not a failure: nothing is reported and no stream is detached.
    case AlternateSpeechContinuityAudioJournal::AppendResult::accepted:
    case AlternateSpeechContinuityAudioJournal::AppendResult::finished: return std::nullopt;
    case AlternateSpeechContinuityAudioJournal::AppendResult::bufferFull:
      failure = firstReport({kBufferFullText, true});
      break;
    case AlternateSpeechContinuityAudioJournal::AppendResult::retentionLimitReached:
      failure = firstReport({kLimitReachedText, true});
      break;
  }
  // Only the sending stops: the rest of the buffer still reaches every
  // consumer, and the journal keeps it for the replacement stream.
  if (failure) journal_.detachProviderStreamForRepair();
  return failure;
}

void AlternateSpeechAudioStreamer::finish() {
  std::optional<Failure> failure;
  {
    std::lock_guard guard(pathLock_);
    auto outcome = AlternateSpeechContinuityAudioJournal::AppendResult::accepted;
    // Holding `pathLock_` makes this wait for a running `append`, so the remainder is the last
    // chunk. Without a remainder the outcome stays `accepted` and the journal is finished.
    if (auto rest = chunker_.finish()) failure = deliver(std::move(*rest), &outcome);
    // A journal that refused the last chunk stays open for a repair.
    if (outcome == AlternateSpeechContinuityAudioJournal::AppendResult::accepted) journal_.finish();
  }
  report(std::move(failure));
}

bool AlternateSpeechAudioStreamer::didReportFailure() {
  std::lock_guard guard(stateLock_);
  return didReportFailure_;
}

void AlternateSpeechAudioStreamer::clearReportedFailure() {
  std::lock_guard guard(stateLock_);
  // `fatalConversionFailure_` is left alone, so after a failed conversion later buffers are still
  // dropped.
  didReportFailure_ = false;
}

std::shared_ptr<RecoverableAudioRecording> AlternateSpeechAudioStreamer::finalizedRecoveryRecording() {
  if (!recoveryWriter_) return nullptr;
  auto recording = recoveryWriter_->finalizedRecording();
  // The writer has already removed a recording it could not finish; the log
  // is where anyone learns why recovery had nothing to offer. (Off the main
  // thread the facade queues the line for it.)
  if (!recording) {
    // A missing recording without a failure text is not logged.
    if (const auto failure = recoveryWriter_->finalizeFailure())
      Diagnostics::shared().recordWithRemoteReceipt("[EncryptedRecovery] phase=finalize_failed error=" + *failure,
                                                    DiagnosticLevel::warning, {}, true);
  }
  return recording;
}

}  // namespace rz
