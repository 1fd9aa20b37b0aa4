/*
 * Turns captured buffers into wire frames: append converts under the lock, hands the bytes to the
 * canonical callback, then lets the chunker cut frames for the stream's continuation. didFinish_
 * gates append and finish, while an empty continuation_ means only that there is nothing to yield
 * to, so recording can outlive the transport. finish drains the converter before flushing the
 * chunker, because the drained samples may complete a frame; cancel does neither.
 */
#include "speechstream/SpeechStreamAudioInput.h"

#include <bit>
#include <cmath>
#include <limits>

#include "platform/audio_converter.h"

namespace rz {

// The wire is little-endian 16-bit PCM; the converter's samples are sent as
// they lie in memory.
static_assert(std::endian::native == std::endian::little);

// Created on first use and never deleted, so no static destructor can take the queue away from
// work still running at exit.
platform::SerialQueue& speechStreamCaptureQueue() {
  static auto* queue = new platform::SerialQueue("com.rirerezudu-app.Rirerezudu.hybrid-provider-audio",
                                                 platform::QualityOfService::userInitiated);
  return *queue;
}

platform::AudioFormat SpeechStreamAudioInput::outputFormat() {
  return platform::AudioFormat::int16Interleaved(kSampleRate, 1);
}

SpeechStreamAudioInput::SpeechStreamAudioInput(const platform::AudioFormat& inputFormat,
                                               std::function<void(const SpeechStreamSessionError&)> onFailure,
                                               Options options)
    : outputFormat_(outputFormat()), onFailure_(std::move(onFailure)) {
  if (!outputFormat_.isValid()) throw SpeechStreamSessionError::audioFormatUnavailable();
  converter_ = platform::AudioConverter::make(inputFormat, outputFormat_);
  if (!converter_) throw SpeechStreamSessionError::audioFormatUnavailable();

  auto [stream, continuation] =
      SpeechStreamAudioStream::make(platform::StreamBuffering::bufferingOldest(kMaximumBufferedFrames));
  // With a supplied stream the pair made above is discarded and continuation_ stays empty, so
  // append and finish still convert and record but yield no frame.
  if (options.canonicalStream) {
    stream_ = std::move(*options.canonicalStream);
  } else {
    stream_ = std::move(stream);
    continuation_ = std::move(continuation);
  }
  enqueuedBytes_ = options.initialCanonicalBytes;
  canonicalByteCount_ = std::move(options.canonicalByteCount);
  onCanonicalAudio_ = std::move(options.onCanonicalAudio);
  keepsRecordingAfterTransportEnds_ = options.keepsRecordingAfterTransportEnds;
  onCaptureFinished_ = std::move(options.onCaptureFinished);
}

// Defined here, where AudioConverter is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
SpeechStreamAudioInput::~SpeechStreamAudioInput() = default;

void SpeechStreamAudioInput::append(const platform::PCMBuffer& buffer) {
  std::lock_guard guard(lock_);
  if (didFinish_) return;

  // Room for the whole buffer at the output rate plus the resampler's slack.
  // A buffer that claims no usable rate cannot be converted at all.
  const double rate = buffer.format.sampleRate;
  if (!std::isfinite(rate) || rate <= 0) {
    reportFailureWhileLocked(SpeechStreamSessionError::audioConversionFailed());
    return;
  }
  // 4,800 frames at 48,000 Hz give 2,400 here and a capacity of 2,432. The limit is compared as a
  // double because casting a value beyond uint32_t would be undefined.
  const double frames = std::ceil(outputFormat_.sampleRate / rate * double(buffer.frameLength));
  const uint32_t capacity = frames + 32 >= double(std::numeric_limits<uint32_t>::max())
                                ? std::numeric_limits<uint32_t>::max()
                                : static_cast<uint32_t>(frames) + 32;
  // The output buffer is kept from one append to the next (taps come in one
  // size) and made again only when a buffer needs more room; a fresh one per
  // append cost an allocation and a zero fill of every sample.
  if (!output_ || output_->frameCapacity() < capacity) {
    output_.reset();
    output_ = platform::PCMBuffer::make(outputFormat_, capacity);
    if (!output_) {
      reportFailureWhileLocked(SpeechStreamSessionError::audioBufferUnavailable());
      return;
    }
  }
  auto& output = output_;

  const auto status = converter_->convertBuffer(*output, buffer);
  if (status == platform::ConverterOutputStatus::error) {
    reportFailureWhileLocked(SpeechStreamSessionError::audioConversionFailed());
    return;
  }
  const int16_t* samples = output->int16ChannelData(0);
  if (!samples) {
    reportFailureWhileLocked(SpeechStreamSessionError::audioConversionFailed());
    return;
  }
  // Two bytes per mono sample. The span views output_, which the next append overwrites, so a
  // callback that keeps the audio has to copy it.
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(samples),
                                      std::size_t{output->frameLength} * 2);

  if (onCanonicalAudio_) onCanonicalAudio_(data);

  // Frames cut after a stop are dropped, as they would be from a list.
  bool stopped = false;
  chunker_.append(data, [&](std::vector<uint8_t> frame) {
    if (stopped || !continuation_) {
      stopped = true;
      return;
    }
    const std::size_t size = frame.size();
    switch (continuation_->yield(std::move(frame))) {
      case platform::StreamYieldResult::enqueued:
        enqueuedBytes_ += static_cast<int64_t>(size);
        return;
      // The stream already holds its 375 frames. The report clears continuation_, and an input
      // that keeps recording goes on without it.
      case platform::StreamYieldResult::dropped:
        stopped = true;
        reportFailureWhileLocked(SpeechStreamSessionError::audioBackpressure());
        return;
      case platform::StreamYieldResult::terminated:
        stopped = true;
        didFinish_ = !keepsRecordingAfterTransportEnds_;
        continuation_.reset();
        return;
    }
  });
}

void SpeechStreamAudioInput::finish() {
  std::vector<std::vector<uint8_t>> last;
  std::optional<SpeechStreamAudioStream::Continuation> continuation;
  {
    std::lock_guard guard(lock_);
    if (didFinish_) return;
    // The resampler still holds the newest few milliseconds of the capture
    // (28 ms from 48 kHz): they belong to the recording and the wire alike.
    const auto tail = drainConverterWhileLocked();
    didFinish_ = true;
    if (!tail.empty()) {
      if (onCanonicalAudio_) onCanonicalAudio_(tail);
      last = chunker_.append(tail);
    }
    // With 3,000 bytes waiting in the chunker and a 28 ms tail of 1,344, append returns one
    // 3,840-byte frame and this adds the remaining 504 bytes as a short last frame.
    if (auto remainder = chunker_.finish(); remainder && !remainder->empty()) last.push_back(std::move(*remainder));
    // Taken out under the lock, so a concurrent cancel finds nothing to end. After a failed drain
    // it is already empty, and only onCaptureFinished_ is left to run.
    continuation = std::exchange(continuation_, std::nullopt);
  }
  if (continuation) {
    for (auto& frame : last) {
      const std::size_t size = frame.size();
      const auto result = continuation->yield(std::move(frame));
      if (result == platform::StreamYieldResult::enqueued) {
        std::lock_guard guard(lock_);
        enqueuedBytes_ += static_cast<int64_t>(size);
        continue;
      }
      // A continuation still present means no failure was reported before, since each report
      // clears it; this one runs without the lock.
      if (result == platform::StreamYieldResult::dropped && onFailure_) {
        onFailure_(SpeechStreamSessionError::audioBackpressure());
      }
      break;
    }
    continuation->finish();
  }
  if (onCaptureFinished_) onCaptureFinished_();
}

std::vector<uint8_t> SpeechStreamAudioInput::drainConverterWhileLocked() {
  constexpr uint32_t kDrainFrames = 1024;
  std::vector<uint8_t> tail;
  auto output = platform::PCMBuffer::make(outputFormat_, kDrainFrames);
  if (!output) {
    reportFailureWhileLocked(SpeechStreamSessionError::audioBufferUnavailable());
    return tail;
  }
  auto ended = [](uint32_t, platform::ConverterInputStatus& status) -> const platform::PCMBuffer* {
    status = platform::ConverterInputStatus::endOfStream;
    return nullptr;
  };
  // haveData means more output may follow, so each pass appends up to 1,024 frames (2,048 bytes)
  // until another status comes. An error discards what earlier passes collected.
  for (;;) {
    const auto status = converter_->convert(*output, ended);
    const int16_t* samples = output->int16ChannelData(0);
    if (status == platform::ConverterOutputStatus::error || !samples) {
      reportFailureWhileLocked(SpeechStreamSessionError::audioConversionFailed());
      return {};
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples);
    tail.insert(tail.end(), bytes, bytes + std::size_t{output->frameLength} * 2);
    if (status != platform::ConverterOutputStatus::haveData) return tail;
  }
}

void SpeechStreamAudioInput::cancel() {
  std::optional<SpeechStreamAudioStream::Continuation> continuation;
  {
    std::lock_guard guard(lock_);
    // A finished input stays finished; one that keeps recording is left open, so a later finish
    // still drains the converter and calls onCaptureFinished_.
    didFinish_ = didFinish_ || !keepsRecordingAfterTransportEnds_;
    continuation = std::exchange(continuation_, std::nullopt);
  }
  if (continuation) continuation->finish();
}

// The external counter runs under the lock, so it must not call back into this input.
int64_t SpeechStreamAudioInput::canonicalBytesAvailable() const {
  std::lock_guard guard(lock_);
  return canonicalByteCount_ ? canonicalByteCount_() : enqueuedBytes_;
}

// For an input that keeps recording, back-pressure ends the stream alone; a later conversion
// failure is still reported and then ends the recording too. Otherwise the first failure ends
// both.
void SpeechStreamAudioInput::reportFailureWhileLocked(const SpeechStreamSessionError& error) {
  const bool isBackpressure = error.kind() == SpeechStreamSessionError::Kind::audioBackpressure;
  if (didReportFailure_ && !(keepsRecordingAfterTransportEnds_ && !isBackpressure)) return;
  didReportFailure_ = true;
  didFinish_ = !(keepsRecordingAfterTransportEnds_ && isBackpressure);
  if (continuation_) {
    continuation_->finish();
    continuation_.reset();
  }
  if (onFailure_) onFailure_(error);
}

}  // namespace rz
