#include "providers/AlternateSpeechAudioStreamer.h"

#include <cmath>
#include <limits>

#include "platform/audio_converter.h"
#include "recovery/RecoveryRecording.h"

namespace rz {

namespace {

constexpr const char* kBufferFullText = "AlternateSpeech could not accept audio before the five-second buffer filled.";
constexpr const char* kLimitReachedText = "AlternateSpeech continuity audio reached its 30-minute safety limit.";
constexpr const char* kBufferUnavailableText = "AlternateSpeech could not allocate an audio buffer.";
constexpr const char* kConversionFailedText = "AlternateSpeech could not convert microphone audio.";

}  // namespace

// ---- Continuity journal

AlternateSpeechContinuityAudioJournal::AlternateSpeechContinuityAudioJournal(int64_t maximumRetainedChunks,
                                                                             int64_t initialBufferedChunks)
    : maximumRetainedChunks_(maximumRetainedChunks) {
  auto [stream, continuation] = AlternateSpeechAudioStream::make(
      platform::StreamBuffering::bufferingOldest(static_cast<std::size_t>(std::max<int64_t>(initialBufferedChunks, 1))));
  stream_ = std::move(stream);
  continuation_ = std::move(continuation);
}

AlternateSpeechContinuityAudioJournal::AppendResult AlternateSpeechContinuityAudioJournal::append(
    std::vector<uint8_t> chunk) {
  AlternateSpeechAudioChunk numbered;
  AlternateSpeechAudioStream::Continuation continuation;
  {
    std::lock_guard guard(lock_);
    if (static_cast<int64_t>(retained_.size()) >= maximumRetainedChunks_) return AppendResult::limitReached;
    numbered.sequence = nextSequence_++;
    numbered.data = std::move(chunk);
    retained_.push_back(numbered);
    // Taken under the lock: a repair replaces it, and a chunk must reach
    // either the replacement's replay or the replacement itself, never both.
    continuation = continuation_;
  }
  // The stream is fed outside the lock: its reader may take the sender's
  // bookkeeping lock from the wake-up.
  if (continuation.yield(std::move(numbered)) == platform::StreamYieldResult::dropped)
    return AppendResult::bufferFull;
  return AppendResult::accepted;
}

void AlternateSpeechContinuityAudioJournal::finish() {
  AlternateSpeechAudioStream::Continuation continuation;
  {
    std::lock_guard guard(lock_);
    finished_ = true;
    continuation = continuation_;
  }
  continuation.finish();
}

void AlternateSpeechContinuityAudioJournal::detachProviderStreamForRepair() {
  AlternateSpeechAudioStream::Continuation detached;
  {
    std::lock_guard guard(lock_);
    if (finished_) return;
    if (!postFailureStart_) postFailureStart_ = lastSent_ + 1;
    detached = std::exchange(continuation_, AlternateSpeechAudioStream::Continuation());
  }
  detached.finish();
}

std::optional<AlternateSpeechContinuityAudioJournal::ReplacementStream>
AlternateSpeechContinuityAudioJournal::makeReplacementStream(bool replayPriorAudio) {
  std::lock_guard guard(lock_);
  if (finished_) return std::nullopt;
  auto [stream, continuation] = AlternateSpeechAudioStream::make();
  ReplacementStream replacement;
  const int64_t from = replayPriorAudio ? 1 : postFailureStart_.value_or(1);
  // Nobody reads the new stream yet, so feeding it under the lock wakes no
  // reader.
  for (const auto& chunk : retained_) {
    if (chunk.sequence < from) continue;
    ++replacement.replayChunks;
    replacement.replayBytes += static_cast<int64_t>(chunk.data.size());
    continuation.yield(chunk);
  }
  continuation_ = continuation;
  replacement.stream = std::move(stream);
  return replacement;
}

void AlternateSpeechContinuityAudioJournal::recordSent(int64_t sequence) {
  std::lock_guard guard(lock_);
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

void AlternateSpeechContinuityAudioJournal::setPostFailureStartSequence(std::optional<int64_t> sequence) {
  std::lock_guard guard(lock_);
  postFailureStart_ = sequence;
}

int64_t AlternateSpeechContinuityAudioJournal::retainedChunkCount() const {
  std::lock_guard guard(lock_);
  return static_cast<int64_t>(retained_.size());
}

std::vector<AlternateSpeechAudioChunk> AlternateSpeechContinuityAudioJournal::chunks(int64_t fromSequence) const {
  std::lock_guard guard(lock_);
  std::vector<AlternateSpeechAudioChunk> result;
  for (const auto& chunk : retained_)
    if (chunk.sequence >= fromSequence) result.push_back(chunk);
  return result;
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

AlternateSpeechAudioStreamer::~AlternateSpeechAudioStreamer() = default;

void AlternateSpeechAudioStreamer::append(const platform::PCMBuffer& buffer) {
  std::optional<std::pair<std::string, bool>> failure;
  {
    std::lock_guard guard(lock_);
    if (finished_ || failed_) return;
    const double rate = buffer.format.sampleRate;
    if (!std::isfinite(rate) || rate <= 0) {
      failure = std::pair<std::string, bool>(kConversionFailedText, false);
    } else {
      // Room for the whole buffer at 16 kHz plus the converter's slack.
      const double frames = std::ceil(kSampleRate / rate * double(buffer.frameLength));
      const uint32_t capacity = frames + 32 >= double(std::numeric_limits<uint32_t>::max())
                                    ? std::numeric_limits<uint32_t>::max()
                                    : static_cast<uint32_t>(frames) + 32;
      auto output = platform::PCMBuffer::make(outputFormat_, capacity);
      if (!output) {
        failure = std::pair<std::string, bool>(kBufferUnavailableText, false);
      } else {
        bool supplied = false;
        auto supply = [&](uint32_t, platform::ConverterInputStatus& status) -> const platform::PCMBuffer* {
          if (supplied) {
            status = platform::ConverterInputStatus::noDataNow;
            return nullptr;
          }
          supplied = true;
          status = platform::ConverterInputStatus::haveData;
          return &buffer;
        };
        const auto status = converter_->convert(*output, supply);
        const int16_t* samples = output->int16ChannelData(0);
        if (status == platform::ConverterOutputStatus::error || !samples) {
          failure = std::pair<std::string, bool>(kConversionFailedText, false);
        } else {
          const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(samples),
                                              std::size_t{output->frameLength} * 2);
          if (metrics_) metrics_(data);
          if (recoveryWriter_) recoveryWriter_->append(data);
          for (auto& chunk : chunker_.append(data)) {
            failure = deliverLocked(std::move(chunk));
            if (failure) break;
          }
        }
      }
    }
    if (failure) failed_ = true;
  }
  if (failure) reportFailure(std::move(*failure));
}

std::optional<std::pair<std::string, bool>> AlternateSpeechAudioStreamer::deliverLocked(std::vector<uint8_t> chunk) {
  if (onCanonicalPCMChunk_) onCanonicalPCMChunk_(chunk);
  switch (journal_.append(std::move(chunk))) {
    case AlternateSpeechContinuityAudioJournal::AppendResult::accepted: return std::nullopt;
    case AlternateSpeechContinuityAudioJournal::AppendResult::bufferFull:
      return std::pair<std::string, bool>(kBufferFullText, true);
    case AlternateSpeechContinuityAudioJournal::AppendResult::limitReached:
      return std::pair<std::string, bool>(kLimitReachedText, true);
  }
  return std::nullopt;
}

void AlternateSpeechAudioStreamer::reportFailure(std::pair<std::string, bool> failure) {
  if (onFailure_) onFailure_(failure.first, failure.second);
}

void AlternateSpeechAudioStreamer::finish() {
  std::optional<std::pair<std::string, bool>> failure;
  {
    std::lock_guard guard(lock_);
    if (finished_) return;
    finished_ = true;
    if (!failed_) {
      if (auto rest = chunker_.finish()) failure = deliverLocked(std::move(*rest));
    }
    journal_.finish();
    if (failure) failed_ = true;
  }
  if (failure) reportFailure(std::move(*failure));
}

bool AlternateSpeechAudioStreamer::didReportFailure() {
  std::lock_guard guard(lock_);
  return failed_;
}

void AlternateSpeechAudioStreamer::clearReportedFailure() {
  std::lock_guard guard(lock_);
  failed_ = false;
}

std::shared_ptr<RecoverableAudioRecording> AlternateSpeechAudioStreamer::finalizedRecoveryRecording() {
  return recoveryWriter_ ? recoveryWriter_->finalizedRecording() : nullptr;
}

}  // namespace rz
