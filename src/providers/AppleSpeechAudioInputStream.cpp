/*
 * Captured buffers pass through one converter and on to the connected analysis, all under
 * `stateLock_`. `didFinish_` closes the stream for good, whether set by a failure, by the analyzer
 * ending its input or by `finishAsynchronously`. The time of the first audio has a lock of its
 * own, so reading the delay never waits for a conversion. The analysis has to be connected before
 * audio arrives, since buffers converted without one are discarded.
 */
#include "providers/AppleSpeechAudioInputStream.h"

#include <algorithm>
#include <cmath>

#include "platform/serial_queue.h"

namespace rz {

using Case = AppleSpeechAnalyzerSessionError::Case;

AppleSpeechAudioInputStream::AppleSpeechAudioInputStream(const platform::AudioFormat& inputFormat,
                                                         const platform::AudioFormat& analyzerFormat,
                                                         FailureHandler onFailure, const platform::Clock& clock)
    : clock_(clock), onFailure_(std::move(onFailure)), converter_(platform::AudioConverter::make(inputFormat, analyzerFormat)) {
  // A stream therefore never exists without a converter, and `append` uses it unchecked.
  if (!converter_) throw AppleSpeechAnalyzerSessionError(Case::audioFormatUnavailable);
}

void AppleSpeechAudioInputStream::connect(std::shared_ptr<platform::OnDeviceSpeech::Analysis> analysis) {
  std::lock_guard guard(stateLock_);
  analysis_ = std::move(analysis);
  // If the input was closed before the analyzer was connected, nobody could be told then. The end
  // is passed on here.
  if (didFinish_ && analysis_) analysis_->finishInput();
}

uint32_t AppleSpeechAudioInputStream::outputCapacity(uint32_t frames, double inputRate, double outputRate) {
  // Written as a negated comparison so that a NaN rate also lands here and yields the bare margin.
  if (!(inputRate > 0) || !(outputRate > 0)) return kCapacityMarginFrames;
  const double scaled = std::ceil(static_cast<double>(frames) * outputRate / inputRate);
  // Beyond what a buffer can hold the capacity stops at the largest one; the
  // converter then fills what fits.
  const double limit = static_cast<double>(platform::PCMBuffer::kMaximumFrameCapacity - kCapacityMarginFrames);
  // Limited before the cast, because converting a double too large for the type is undefined. The
  // limit leaves room for the margin, so the sum cannot pass the largest buffer. 1000 frames from
  // 44100 to 16000 Hz scale to 362.8, round up to 363 and give 395.
  return static_cast<uint32_t>(std::min(scaled, limit)) + kCapacityMarginFrames;
}

void AppleSpeechAudioInputStream::append(const platform::PCMBuffer& buffer) {
  std::lock_guard guard(stateLock_);
  if (didFinish_ || didReportFailure_) return;
  {
    std::lock_guard timing(timingLock_);
    // Stamped before the empty check and the conversion, so an empty buffer also starts the clock
    // and the measured delay includes converting.
    if (!firstAudioReceivedAt_) firstAudioReceivedAt_ = clock_.referenceDateSeconds();
  }
  if (buffer.frameLength == 0) return;
  const auto& to = converter_->outputFormat();
  auto output = platform::PCMBuffer::make(to, outputCapacity(buffer.frameLength, buffer.format.sampleRate, to.sampleRate));
  if (!output) return failLocked(Case::audioBufferUnavailable);
  if (converter_->convertBuffer(*output, buffer) == platform::ConverterOutputStatus::error) {
    return failLocked(Case::audioConversionFailed);
  }
  // The resampler's start-up can hold a small buffer back entirely.
  if (output->frameLength == 0 || !analysis_) return;
  // A dropped buffer would leave a gap in the speech, so it ends the stream as a failure. After a
  // termination only the flag is set, as the analyzer needs no further notice.
  switch (analysis_->yield(std::move(*output))) {
    case platform::OnDeviceSpeech::Analysis::YieldResult::enqueued: break;
    case platform::OnDeviceSpeech::Analysis::YieldResult::dropped: failLocked(Case::audioBackpressure); break;
    // The analyzer's input has ended; that is not a failure.
    case platform::OnDeviceSpeech::Analysis::YieldResult::terminated: didFinish_ = true; break;
  }
}

void AppleSpeechAudioInputStream::finishLocked() {
  didFinish_ = true;
  if (analysis_) analysis_->finishInput();
}

void AppleSpeechAudioInputStream::failLocked(Case failure) {
  if (didReportFailure_) return;
  didReportFailure_ = true;
  // The input is closed before the handler hears of the failure, and the flag above keeps a second
  // failure from being reported.
  finishLocked();
  if (onFailure_) onFailure_(failure);
}

void AppleSpeechAudioInputStream::finishAsynchronously(std::function<void()> done) {
  // The pool may run the task after the owner let go of the stream.
  platform::BackgroundPool::detach(
      [self = shared_from_this(), done = std::move(done)] {
        {
          std::lock_guard guard(self->stateLock_);
          // The analyzer is told of the end only if the stream was still open, so repeated closing
          // does not notify it again.
          const bool wasFinished = self->didFinish_;
          self->didFinish_ = true;
          if (!wasFinished && self->analysis_) self->analysis_->finishInput();
        }
        // Run after the lock is released, so `done` may call back into the stream.
        if (done) done();
      },
      platform::QualityOfService::userInitiated);
}

bool AppleSpeechAudioInputStream::finished() const {
  std::lock_guard guard(stateLock_);
  return didFinish_;
}

std::optional<int64_t> AppleSpeechAudioInputStream::millisecondsFromFirstAudio(double wallTime) const {
  std::lock_guard timing(timingLock_);
  if (!firstAudioReceivedAt_) return std::nullopt;
  const double milliseconds = (wallTime - *firstAudioReceivedAt_) * 1000.0;
  // The wall clock can be set back between the two readings; the delay then counts as 0.
  if (!(milliseconds > 0)) return 0;
  return static_cast<int64_t>(milliseconds);
}

}  // namespace rz
