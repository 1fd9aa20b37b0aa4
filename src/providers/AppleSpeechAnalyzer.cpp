/*
 * Turns a prepared on-device analyzer into a running session and feeds it audio. A preparation is
 * obtained first; starting a session consumes it, and once the platform hands back an analysis, a
 * converter and an audio input are built around that. Each appended buffer is converted to the
 * analysis format and yielded to the analysis. Partial texts and failures travel back through the
 * main loop and are dropped once the session is cancelling. Platform failures are mapped to
 * session error cases on the way out.
 */
#include "providers/AppleSpeechAnalyzer.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "platform/main_loop.h"
#include "platform/serial_queue.h"

namespace rz {

namespace {

using Case = AppleSpeechAnalyzerSessionError::Case;

std::exception_ptr errorOf(Case errorCase) {
  return std::make_exception_ptr(AppleSpeechAnalyzerSessionError(errorCase));
}

// The preparations alive now, so an opaque pointer can be recognised as one
// without trusting its kind.
struct LivePreparations {
  std::mutex lock;
  std::unordered_set<const void*> addresses;
};

LivePreparations& livePreparations() {
  // Never deleted, so a preparation destroyed during static teardown still finds a valid lock and
  // set.
  static auto* live = new LivePreparations();
  return *live;
}

}  // namespace

AppleSpeechAnalyzerSessionError::Case appleSpeechAnalyzerErrorCase(platform::OnDeviceSpeechFailure failure) {
  using F = platform::OnDeviceSpeechFailure;
  // There is no default label, so a compiler can warn when a new failure value has no case here.
  // The return after the switch covers a value outside the enumerators.
  switch (failure) {
    case F::unavailable: return Case::unavailable;
    case F::localeUnavailable: return Case::localeUnavailable;
    case F::assetInstallationFailed: return Case::assetInstallationFailed;
    case F::audioFormatUnavailable: return Case::audioFormatUnavailable;
    case F::audioBufferUnavailable: return Case::audioBufferUnavailable;
    case F::audioConversionFailed: return Case::audioConversionFailed;
    case F::audioBackpressure: return Case::audioBackpressure;
    case F::analysisFailed: return Case::analysisFailed;
  }
  return Case::analysisFailed;
}

// ---- Preparation

AppleSpeechAnalyzerPreparation::AppleSpeechAnalyzerPreparation(
    std::shared_ptr<platform::OnDeviceSpeech::Preparation> prepared)
    : preparationID_(prepared ? prepared->preparationID : 0), prepared_(std::move(prepared)) {
  // The address is registered for as long as the object lives. The initialisers above read the ID
  // from `prepared` before moving it, which holds only while `preparationID_` is declared before
  // `prepared_`, since members are initialised in declaration order.
  auto& live = livePreparations();
  std::lock_guard guard(live.lock);
  live.addresses.insert(this);
}

// The address must leave the set before the memory is freed, or an unrelated object later
// allocated there would be taken for a preparation by `fromOpaque`.
AppleSpeechAnalyzerPreparation::~AppleSpeechAnalyzerPreparation() {
  auto& live = livePreparations();
  std::lock_guard guard(live.lock);
  live.addresses.erase(this);
}

void AppleSpeechAnalyzerPreparation::prepare(platform::OnDeviceSpeech& speech, uint64_t preparationID,
                                             Completion completion) {
  speech.prepare(preparationID, platform::MainLoop::shared(),
                 [completion = std::move(completion)](std::shared_ptr<platform::OnDeviceSpeech::Preparation> prepared,
                                                      std::optional<platform::OnDeviceSpeechFailure> failure) {
                   // A missing preparation without a stated failure counts as `unavailable`, so
                   // the completion gets either a preparation or an error, never neither.
                   if (failure || !prepared) {
                     completion(nullptr, errorOf(failure ? appleSpeechAnalyzerErrorCase(*failure)
                                                         : Case::unavailable));
                     return;
                   }
                   completion(std::make_shared<AppleSpeechAnalyzerPreparation>(std::move(prepared)), nullptr);
                 });
}

// Looks the address up before casting, because a `shared_ptr<void>` carries no type to check. The
// caller's `opaque` keeps the object alive during the lookup, and the result shares its ownership.
// Null or an unregistered address gives null.
std::shared_ptr<AppleSpeechAnalyzerPreparation> AppleSpeechAnalyzerPreparation::fromOpaque(
    const std::shared_ptr<void>& opaque) {
  if (!opaque) return nullptr;
  auto& live = livePreparations();
  std::lock_guard guard(live.lock);
  if (!live.addresses.contains(opaque.get())) return nullptr;
  return std::static_pointer_cast<AppleSpeechAnalyzerPreparation>(opaque);
}

// Moving out of `prepared_` leaves it null, so the first caller gets the platform preparation and
// later ones get null. The lock makes that hold for racing callers too.
std::shared_ptr<platform::OnDeviceSpeech::Preparation> AppleSpeechAnalyzerPreparation::consume() {
  std::lock_guard guard(lock_);
  return std::move(prepared_);
}

bool AppleSpeechAnalyzerPreparation::consumed() const {
  std::lock_guard guard(lock_);
  return prepared_ == nullptr;
}

// ---- Audio input

AppleSpeechAudioInputStream::AppleSpeechAudioInputStream(std::shared_ptr<platform::OnDeviceSpeech::Analysis> analysis,
                                                         std::unique_ptr<platform::AudioConverter> converter,
                                                         FailureHandler onFailure)
    : analysis_(std::move(analysis)), converter_(std::move(converter)), onFailure_(std::move(onFailure)) {}

// Sizes the output for one converted buffer: the frame count scaled by the rate ratio, rounded up,
// plus a margin. For 1024 frames from 48000 to 16000 Hz, 341.33 becomes 342, plus
// `kCapacityMarginFrames`. The cap is applied before the margin is added, so the sum stays within
// `kMaximumFrameCapacity`.
uint32_t AppleSpeechAudioInputStream::outputCapacity(uint32_t frames, double inputRate, double outputRate) {
  // Written as negated comparisons so that a NaN rate is caught along with zero and negative ones,
  // before the division.
  if (!(inputRate > 0) || !(outputRate > 0)) return kCapacityMarginFrames;
  const double scaled = std::ceil(static_cast<double>(frames) * outputRate / inputRate);
  const double limit = static_cast<double>(platform::PCMBuffer::kMaximumFrameCapacity - kCapacityMarginFrames);
  return static_cast<uint32_t>(std::min(scaled, limit)) + kCapacityMarginFrames;
}

// Holds the lock from conversion through to the yield, so concurrent callers cannot interleave
// inside the converter or reorder converted audio. Empty buffers, and all buffers after the input
// has finished, are ignored.
void AppleSpeechAudioInputStream::append(const platform::PCMBuffer& buffer) {
  std::lock_guard guard(lock_);
  if (finished_ || buffer.frameLength == 0) return;
  const auto& to = converter_->outputFormat();
  // Each call needs a fresh output buffer, because a successful conversion moves it into the
  // analysis.
  auto output = platform::PCMBuffer::make(
      to, outputCapacity(buffer.frameLength, converter_->inputFormat().sampleRate, to.sampleRate));
  if (!output) {
    failWhileLocked(Case::audioBufferUnavailable);
    return;
  }
  // The converter may ask for input more than once per call. It gets the buffer the first time and
  // `noDataNow` afterwards, so the same audio is not fed twice and the stream is not declared
  // over; later buffers continue it.
  bool handed = false;
  auto input = [&buffer, &handed](uint32_t, platform::ConverterInputStatus& status) -> const platform::PCMBuffer* {
    if (handed) {
      status = platform::ConverterInputStatus::noDataNow;
      return nullptr;
    }
    handed = true;
    status = platform::ConverterInputStatus::haveData;
    return &buffer;
  };
  if (converter_->convert(*output, input) == platform::ConverterOutputStatus::error) {
    failWhileLocked(Case::audioConversionFailed);
    return;
  }
  // The resampler's start-up can hold the first buffer back entirely.
  if (output->frameLength == 0) return;
  switch (analysis_->yield(std::move(*output))) {
    case platform::OnDeviceSpeech::Analysis::YieldResult::enqueued: break;
    // A dropped buffer would leave a gap in the audio, so it ends the input as a failure instead
    // of being skipped.
    case platform::OnDeviceSpeech::Analysis::YieldResult::dropped: failWhileLocked(Case::audioBackpressure); break;
    // A cancelled analysis takes nothing more; that is not a failure.
    case platform::OnDeviceSpeech::Analysis::YieldResult::terminated: finished_ = true; break;
  }
}

// Requires `lock_` to be held. Setting `finished_` first makes later appends return early, so
// `append` reports at most one failure. The handler runs under the lock and so must not call back
// into this object; the one the session installs only posts to the main loop.
void AppleSpeechAudioInputStream::failWhileLocked(Case failure) {
  finished_ = true;
  analysis_->finishInput();
  if (onFailure_) onFailure_(failure);
}

bool AppleSpeechAudioInputStream::finished() const {
  std::lock_guard guard(lock_);
  return finished_;
}

// ---- Session

AppleSpeechAnalyzerSession::AppleSpeechAnalyzerSession(uint64_t sessionID, bool prewarmHit,
                                                       std::string localeIdentifier, Handlers handlers)
    : sessionID_(sessionID),
      prewarmHit_(prewarmHit),
      localeIdentifier_(std::move(localeIdentifier)),
      handlers_(std::move(handlers)) {}

// Zero until an analysis is attached.
double AppleSpeechAnalyzerSession::analyzerSampleRate() const {
  return analysis_ ? analysis_->format().sampleRate : 0;
}

void AppleSpeechAnalyzerSession::start(platform::OnDeviceSpeech& speech, const platform::AudioFormat& inputFormat,
                                       uint64_t sessionID, std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation,
                                       bool prewarmHit, Handlers handlers, Completion completion) {
  // Consuming comes first, so a preparation can start only one session. A null or already used one
  // ends in `unavailable`, delivered by a post so that the completion does not run inside this
  // call.
  auto prepared = preparation ? preparation->consume() : nullptr;
  if (!prepared) {
    platform::MainLoop::shared().post(
        [completion = std::move(completion)] { completion(nullptr, errorOf(Case::unavailable)); });
    return;
  }
  // The locale is read here because `prepared` is moved into the platform call below.
  auto session = std::make_shared<AppleSpeechAnalyzerSession>(sessionID, prewarmHit, prepared->localeIdentifier,
                                                               std::move(handlers));
  // The handlers hold the session weakly: it owns the audio input, which owns `reportFailure`, so
  // a strong reference would form a cycle and keep the session alive.
  std::weak_ptr<AppleSpeechAnalyzerSession> weakSession = session;
  // The analyzer reports on its own queue; the owner hears on the main loop,
  // and nothing once the session is cancelling.
  auto reportFailure = [weakSession](Case failure) {
    // Cancellation is checked when the posted task runs, not when it is queued, so a report
    // already waiting when the owner cancels is dropped as well.
    platform::MainLoop::shared().post([weakSession, failure] {
      auto self = weakSession.lock();
      if (!self || self->isCancelling() || !self->handlers_.onFailure) return;
      self->handlers_.onFailure(AppleSpeechAnalyzerSessionError(failure));
    });
  };
  auto onPartial = [weakSession](const std::string& text) {
    platform::MainLoop::shared().post([weakSession, text] {
      auto self = weakSession.lock();
      if (!self || self->isCancelling() || !self->handlers_.onPartial) return;
      self->handlers_.onPartial(text);
    });
  };
  auto onFailure = [reportFailure](platform::OnDeviceSpeechFailure failure) {
    reportFailure(appleSpeechAnalyzerErrorCase(failure));
  };
  // The completion holds the session strongly, as nothing else owns it until the start has
  // finished.
  speech.start(sessionID, inputFormat, std::move(prepared), AppleSpeechAudioInputStream::kBufferedLimit,
               std::move(onPartial), std::move(onFailure), platform::MainLoop::shared(),
               [session, inputFormat, reportFailure, completion = std::move(completion)](
                   std::shared_ptr<platform::OnDeviceSpeech::Analysis> analysis,
                   std::optional<platform::OnDeviceSpeechFailure> failure) {
                 if (failure || !analysis) {
                   completion(nullptr, errorOf(failure ? appleSpeechAnalyzerErrorCase(*failure) : Case::unavailable));
                   return;
                 }
                 // The target format is known only once the analysis exists, so the converter
                 // cannot be made earlier. If it cannot be made, the analysis is cancelled here,
                 // since no session will hold it.
                 auto converter = platform::AudioConverter::make(inputFormat, analysis->format());
                 if (!converter) {
                   analysis->cancel();
                   completion(nullptr, errorOf(Case::audioFormatUnavailable));
                   return;
                 }
                 // Both fields are set before the completion hands the session out, so its owner
                 // receives it with the analysis and audio input in place.
                 session->analysis_ = analysis;
                 session->audioInput_ =
                     std::make_shared<AppleSpeechAudioInputStream>(analysis, std::move(converter), reportFailure);
                 completion(session, nullptr);
               });
}

void AppleSpeechAnalyzerSession::cancel() {
  // The exchange lets only the first call through and raises the flag that silences queued reports
  // before the analysis is told to stop.
  if (cancelling_.exchange(true)) return;
  if (auto analysis = analysis_) {
    // Cancelling runs on the background pool so the caller does not wait for it; the captured
    // pointer keeps the analysis alive until then, even if the session is gone.
    platform::BackgroundPool::detach([analysis] { analysis->cancel(); });
  }
}

}  // namespace rz
