/*
 * Plays scripted speech recognition back over a bounded buffer stream, with failures and delays
 * taken from the settings. The preparation steps and start read the settings under the lock, then
 * answer on the caller's runner. A started analysis accepts buffers through yield, and one consume
 * pass at a time counts their frames on its own queue, releasing each scripted text once enough
 * frames have arrived. Finalisation runs on that queue too, so its answer is posted after the
 * results. Members ending in Locked, and resultOf, need the analysis's lock already held.
 */
#include "platform/on_device_speech.h"

#include <algorithm>
#include <utility>

namespace rz::platform {

namespace {

// Beyond this many ids the oldest is dropped, which bounds the list in a long run.
constexpr std::size_t kPreparationRequestsKept = 1024;

// Runs `task` on `runner` after `delay` of the runtime scheduler's time; at
// once (posted) without a delay, so a zero latency needs no clock advance.
void after(Duration delay, TaskRunner& runner, std::function<void()> task) {
  if (delay <= Duration::zero()) {
    runner.post(std::move(task));
    return;
  }
  Runtime::scheduler().schedule(delay, runner, std::move(task));
}

}  // namespace

SpeechError speechErrorOf(OnDeviceSpeechFailure failure) {
  // The first failure has the value 0, so adding one keeps code 0 free for the cancellation error:
  // unavailable becomes 1 and analysisFailed, the eighth, becomes 8.
  return {kSimulatedSpeechErrorDomain, static_cast<int64_t>(failure) + 1};
}

// Joins the runs without a separator, so any spacing must already be in their texts; no runs give
// an empty string.
std::string TranscriberResult::text() const {
  std::string joined;
  for (const auto& run : runs) joined += run.text;
  return joined;
}

// ---- Analysis

OnDeviceSpeech::Analysis::Analysis(uint64_t sessionID, AudioFormat format, std::size_t inputLimit,
                                   Settings settings, ResultHandler onResult, FailureHandler onFailure)
    : sessionID_(sessionID),
      format_(format),
      inputLimit_(inputLimit == 0 ? 1 : inputLimit),
      settings_(std::move(settings)),
      onResult_(std::move(onResult)),
      onFailure_(std::move(onFailure)),
      queue_("rz.simulated-speech-analyzer"),
      consumes_(settings_.consumesAudio) {}

OnDeviceSpeech::Analysis::YieldResult OnDeviceSpeech::Analysis::yield(PCMBuffer buffer) {
  std::lock_guard guard(lock_);
  // A failed analyzer has ended: its input is closed, as a cancelled one's.
  if (inputFinished_ || cancelled_ || failed_) return YieldResult::terminated;
  // Only buffers no pass has taken yet count. With a limit of 2, a third buffer is dropped until a
  // pass removes one. The closed check comes first, so a full stream that has ended answers
  // terminated.
  if (waiting_.size() >= inputLimit_) return YieldResult::dropped;
  waiting_.push_back(std::move(buffer));
  scheduleConsumeLocked();
  return YieldResult::enqueued;
}

// Needs no consume pass of its own: each accepted buffer has already asked for one, or waits for
// the stall to end.
void OnDeviceSpeech::Analysis::finishInput() {
  std::lock_guard guard(lock_);
  inputFinished_ = true;
}

void OnDeviceSpeech::Analysis::cancel() {
  {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    waiting_.clear();
  }
  // Called after the block above has released the lock, because it takes the same non-recursive
  // mutex.
  abandonFinalization(SpeechError{kSimulatedSpeechErrorDomain, 0, true});
}

// Takes the completion out under the lock, so of several roads that could end a finalisation only
// the first finds it and answers. Without a waiting finalisation this does nothing.
void OnDeviceSpeech::Analysis::abandonFinalization(std::optional<SpeechError> error) {
  TaskRunner* runner = nullptr;
  FinalizeCompletion completion;
  {
    std::lock_guard guard(lock_);
    runner = finalizeRunner_;
    completion = std::move(finalizeCompletion_);
    // A moved-from std::function is left in an unspecified state, and other members test this one
    // for emptiness, so it is cleared explicitly.
    finalizeCompletion_ = nullptr;
  }
  if (runner && completion) runner->post([completion = std::move(completion), error] { completion(error); });
}

// Stores the completion and picks a road: with buffers waiting, the consume pass that empties them
// calls finalize; with none, finalize is posted directly. A completion that is not stored is
// answered from here.
void OnDeviceSpeech::Analysis::finalizeAndFinishThroughEndOfInput(TaskRunner& runner, FinalizeCompletion completion) {
  {
    std::lock_guard guard(lock_);
    inputFinished_ = true;
    if (!cancelled_ && !failed_ && !finalizeCompletion_) {
      finalizeRunner_ = &runner;
      finalizeCompletion_ = std::move(completion);
      if (!waiting_.empty()) {
        // While the analyzer is stalled this schedules nothing, and the finalisation stays pending
        // until setConsumesAudio(true) or an end by cancellation or failure.
        scheduleConsumeLocked();
        return;
      }
      // Marks the completion as stored, so the test below does not answer it a second time.
      completion = nullptr;
    }
  }
  if (completion) {
    // Cancelled: the framework's cancellation; failed: the analysis has
    // already ended and has nothing more to give.
    const bool cancelled = this->cancelled();
    runner.post([completion = std::move(completion), cancelled] {
      completion(cancelled ? std::optional(SpeechError{kSimulatedSpeechErrorDomain, 0, true}) : std::nullopt);
    });
    return;
  }
  // Posted, not called, so it runs behind a consume pass that may still be handing out results.
  // The weak pointer keeps queued work from extending the analysis's life.
  queue_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->finalize();
  });
}

bool OnDeviceSpeech::Analysis::finalizationDueLocked() const {
  return finalizeCompletion_ && waiting_.empty() && !cancelled_;
}

// The range runs from the end of the last final result to the frames received so far. At 16000 Hz,
// with 16000 frames closed and 24000 received, it is 1.0 to 1.5 seconds; if final, the next result
// starts at 1.5.
TranscriberResult OnDeviceSpeech::Analysis::resultOf(const ScriptedPartial& scripted, bool isFinal) {
  // A rate of zero or less would spoil the divisions below, so 16000 replaces it.
  const double rate = format_.sampleRate > 0 ? format_.sampleRate : 16000;
  const int64_t through = std::max(receivedFrames_, releasedThroughFrames_);
  TranscriberResult result;
  result.range = {static_cast<double>(releasedThroughFrames_) / rate, static_cast<double>(through) / rate};
  result.isFinal = isFinal;
  result.runs.push_back({scripted.text, result.range});
  // A final result closes its stretch of audio; volatile ones revise it.
  if (isFinal) releasedThroughFrames_ = through;
  return result;
}

// Runs on the queue once nothing waits: what the analyzer still owes, then
// the answer, behind every result on the caller's runner.
void OnDeviceSpeech::Analysis::finalize() {
  std::vector<TranscriberResult> released;
  TaskRunner* runner = nullptr;
  FinalizeCompletion completion;
  {
    std::lock_guard guard(lock_);
    // Checked again because a cancel, or another finalize, may have come between the scheduling
    // and this lock.
    if (!finalizationDueLocked()) return;
    // Releases the remaining partials whatever their afterFrames, since no further audio will
    // come.
    while (partialsReleased_ < settings_.partials.size()) {
      const auto& scripted = settings_.partials[partialsReleased_++];
      released.push_back(resultOf(scripted, scripted.isFinal));
    }
    // Goes last and is final. If a final partial has just closed all the received audio, its range
    // has zero length, for example 1.5 to 1.5 seconds.
    if (settings_.finalTranscript) released.push_back(resultOf({0, *settings_.finalTranscript, true}, true));
    runner = finalizeRunner_;
    completion = std::move(finalizeCompletion_);
    finalizeCompletion_ = nullptr;
  }
  for (const auto& result : released) {
    if (onResult_) onResult_(result);
  }
  // Decided after the results went out, so a scripted failure changes only the answer.
  const bool fails = settings_.finishFails;
  runner->post([completion = std::move(completion), fails] {
    completion(fails ? std::optional(speechErrorOf(OnDeviceSpeechFailure::analysisFailed)) : std::nullopt);
  });
}

// The flag is set at once, so yield refuses buffers from here on, while the handler runs later on
// the queue. A second failure, or one after a cancel, is ignored, so the handler hears of one
// failure at most.
void OnDeviceSpeech::Analysis::fail(OnDeviceSpeechFailure failure) {
  {
    std::lock_guard guard(lock_);
    if (cancelled_ || failed_) return;
    failed_ = true;
  }
  // A strong reference, unlike the other queued work: the failure is reported even if the caller
  // lets go of the analysis meanwhile.
  auto self = shared_from_this();
  queue_.post([self, failure] {
    if (self->onFailure_) self->onFailure_(speechErrorOf(failure));
    self->abandonFinalization(std::nullopt);
  });
}

// Resuming must schedule a pass itself, because buffers accepted during the stall scheduled none.
// A pass holds the lock while it empties the stream, so a stall takes effect between passes.
void OnDeviceSpeech::Analysis::setConsumesAudio(bool consumes) {
  std::lock_guard guard(lock_);
  consumes_ = consumes;
  if (consumes_) scheduleConsumeLocked();
}

void OnDeviceSpeech::Analysis::drain() { queue_.drain(); }

// The flag merges requests: ten buffers yielded before the queue gets to run need one pass, which
// takes them all. An empty stream still gets a pass if a finalisation is due.
void OnDeviceSpeech::Analysis::scheduleConsumeLocked() {
  if (consumeScheduled_ || !consumes_ || cancelled_ || (waiting_.empty() && !finalizationDueLocked())) return;
  consumeScheduled_ = true;
  queue_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->consume();
  });
}

void OnDeviceSpeech::Analysis::consume() {
  std::vector<TranscriberResult> released;
  bool failNow = false;
  bool finalizeNow = false;
  {
    std::lock_guard guard(lock_);
    // Cleared under the lock before the stream is emptied, so a buffer yielded after the lock is
    // released schedules a new pass and is not left behind.
    consumeScheduled_ = false;
    while (consumes_ && !cancelled_ && !failed_ && !waiting_.empty()) {
      PCMBuffer buffer = std::move(waiting_.front());
      waiting_.pop_front();
      ++receivedBuffers_;
      receivedFrames_ += buffer.frameLength;
      // Buffers past the limit are still counted above but not kept. The frame length is read
      // before this move.
      if (received_.size() < kRecordLimit) received_.push_back(std::move(buffer));
      // One buffer can pass several thresholds: with partials at 100 and 200 frames, a first
      // buffer of 256 releases both. They go strictly in list order, so a low threshold behind a
      // higher one waits for it.
      while (partialsReleased_ < settings_.partials.size() &&
             receivedFrames_ >= settings_.partials[partialsReleased_].afterFrames) {
        const auto& scripted = settings_.partials[partialsReleased_++];
        released.push_back(resultOf(scripted, scripted.isFinal));
      }
      // Checked after the partials, so texts reached by the same buffer still go out before the
      // error. With a limit of 1000 and buffers of 480 frames, the third fails at 1440, and
      // whatever still waits stays unconsumed.
      if (settings_.analysisFailsAfterFrames && receivedFrames_ >= *settings_.analysisFailsAfterFrames) {
        failed_ = true;
        failNow = true;
      }
    }
    finalizeNow = !failed_ && finalizationDueLocked();
  }
  // Handlers run outside the lock: they may append again or cancel.
  for (const auto& result : released) {
    if (onResult_) onResult_(result);
  }
  if (failNow && onFailure_) onFailure_(speechErrorOf(OnDeviceSpeechFailure::analysisFailed));
  // The results ended in an error; the finalisation has nothing to add.
  if (failNow) abandonFinalization(std::nullopt);
  // Called directly, since this already runs on the queue and the results above have been handed
  // out.
  if (finalizeNow) finalize();
}

bool OnDeviceSpeech::Analysis::cancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

bool OnDeviceSpeech::Analysis::inputFinished() const {
  std::lock_guard guard(lock_);
  return inputFinished_;
}

std::vector<PCMBuffer> OnDeviceSpeech::Analysis::received() const {
  std::lock_guard guard(lock_);
  return received_;
}

int64_t OnDeviceSpeech::Analysis::receivedBuffers() const {
  std::lock_guard guard(lock_);
  return receivedBuffers_;
}

int64_t OnDeviceSpeech::Analysis::receivedFrames() const {
  std::lock_guard guard(lock_);
  return receivedFrames_;
}

std::size_t OnDeviceSpeech::Analysis::waitingBuffers() const {
  std::lock_guard guard(lock_);
  return waiting_.size();
}

// ---- The analyzer

void OnDeviceSpeech::configure(Settings settings) {
  // Analyses already running, and starts waiting out their latency, keep the copy of the settings
  // they took.
  std::lock_guard guard(lock_);
  settings_ = std::move(settings);
}

OnDeviceSpeech::Settings OnDeviceSpeech::settings() const {
  std::lock_guard guard(lock_);
  return settings_;
}

bool OnDeviceSpeech::isAvailable() const {
  std::lock_guard guard(lock_);
  return settings_.transcriberAvailable && settings_.osMajorVersion >= kMinimumOSMajorVersion;
}

bool OnDeviceSpeech::transcriberIsAvailable() const {
  std::lock_guard guard(lock_);
  // An empty preparationFailure compares unequal to any failure, so without a scripted one only
  // the first two conditions count.
  return settings_.transcriberAvailable && settings_.osMajorVersion >= kMinimumOSMajorVersion &&
         settings_.preparationFailure != OnDeviceSpeechFailure::unavailable;
}

void OnDeviceSpeech::supportedLocale(uint64_t preparationID, TaskRunner& runner,
                                     std::function<void(std::optional<std::string>)> completion) {
  std::optional<std::string> locale;
  {
    std::lock_guard guard(lock_);
    // Recorded before the outcome is decided, so a request that finds no locale is listed too, and
    // a repeated id appears again.
    preparationRequests_.push_back(preparationID);
    if (preparationRequests_.size() > kPreparationRequestsKept) preparationRequests_.erase(preparationRequests_.begin());
    if (settings_.preparationFailure != OnDeviceSpeechFailure::localeUnavailable) locale = settings_.localeIdentifier;
  }
  after(Duration::zero(), runner, [completion = std::move(completion), locale] { completion(locale); });
}

void OnDeviceSpeech::assetInstallationRequest(TaskRunner& runner, std::function<void(AssetCheck)> completion) {
  AssetCheck check;
  {
    std::lock_guard guard(lock_);
    check.installationNeeded = !settings_.assetsInstalled;
    // An installed model cannot fail to download: the request itself fails.
    if (settings_.assetsInstalled && settings_.preparationFailure == OnDeviceSpeechFailure::assetInstallationFailed) {
      check.error = speechErrorOf(OnDeviceSpeechFailure::assetInstallationFailed);
    }
  }
  after(Duration::zero(), runner, [completion = std::move(completion), check] { completion(check); });
}

// Latency and outcome are fixed at the call, so a configure during the wait does not change them.
// The settings are left as they are: a later installation request still reports that installation
// is needed.
void OnDeviceSpeech::downloadAndInstall(TaskRunner& runner, std::function<void(std::optional<SpeechError>)> completion) {
  Duration latency;
  bool fails = false;
  {
    std::lock_guard guard(lock_);
    latency = settings_.assetInstallLatency;
    // With the model installed the request itself is what fails.
    fails = !settings_.assetsInstalled && settings_.preparationFailure == OnDeviceSpeechFailure::assetInstallationFailed;
  }
  after(latency, runner, [completion = std::move(completion), fails] {
    completion(fails ? std::optional(speechErrorOf(OnDeviceSpeechFailure::assetInstallationFailed)) : std::nullopt);
  });
}

void OnDeviceSpeech::bestAvailableAudioFormat(TaskRunner& runner,
                                              std::function<void(std::optional<AudioFormat>)> completion) {
  std::optional<AudioFormat> format;
  {
    std::lock_guard guard(lock_);
    if (settings_.preparationFailure != OnDeviceSpeechFailure::audioFormatUnavailable) {
      format = AudioFormat::float32NonInterleaved(settings_.analyzerSampleRate, 1);
    }
  }
  after(Duration::zero(), runner, [completion = std::move(completion), format] { completion(format); });
}

void OnDeviceSpeech::prepareToAnalyze(uint64_t preparationID, const std::string& localeIdentifier,
                                      const AudioFormat& format, bool installedAssets, TaskRunner& runner,
                                      PrepareCompletion completion) {
  Duration latency;
  std::optional<SpeechError> error;
  {
    std::lock_guard guard(lock_);
    latency = settings_.preparationLatency;
    // The failures the earlier steps stand for end there; any other fails
    // the analyzer's own preparation.
    if (const auto failure = settings_.preparationFailure) {
      using F = OnDeviceSpeechFailure;
      // For example, a scripted analysisFailed ends the preparation here with code 8, while
      // localeUnavailable has already shown itself as a missing locale in supportedLocale.
      if (*failure != F::unavailable && *failure != F::localeUnavailable && *failure != F::assetInstallationFailed &&
          *failure != F::audioFormatUnavailable) {
        error = speechErrorOf(*failure);
      }
    }
  }
  // Captures copies of the locale and format, because the caller's references may be gone once the
  // latency has passed.
  after(latency, runner, [completion = std::move(completion), error, preparationID, localeIdentifier, format,
                          installedAssets] {
    if (error) {
      completion(nullptr, error);
      return;
    }
    completion(std::make_shared<Preparation>(preparationID, localeIdentifier, installedAssets, format), std::nullopt);
  });
}

void OnDeviceSpeech::start(uint64_t sessionID, const AudioFormat& inputFormat, std::shared_ptr<Preparation> preparation,
                           std::size_t inputLimit, Analysis::ResultHandler onResult,
                           Analysis::FailureHandler onFailure, TaskRunner& runner, StartCompletion completion) {
  const Settings settings = this->settings();
  // Captures the shared record and a settings snapshot instead of this, so a delayed start can
  // finish after the analyzer is destroyed. It is mutable because it moves its captured handlers
  // onward.
  auto finish = [started = started_, completion = std::move(completion), settings, sessionID, inputFormat, inputLimit,
                 preparation = std::move(preparation), onResult = std::move(onResult),
                 onFailure = std::move(onFailure)]() mutable {
    if (!preparation) {
      completion(nullptr, OnDeviceSpeechFailure::unavailable);
      return;
    }
    if (!inputFormat.isValid()) {
      completion(nullptr, OnDeviceSpeechFailure::audioFormatUnavailable);
      return;
    }
    if (settings.startFailure) {
      completion(nullptr, settings.startFailure);
      return;
    }
    // Consumes the format the preparation was made for; inputFormat is only checked for validity
    // above.
    auto analysis = std::make_shared<Analysis>(sessionID, preparation->format, inputLimit, settings,
                                               std::move(onResult), std::move(onFailure));
    {
      // Recorded before the completion runs, so the caller already finds the analysis through
      // latestAnalysis, and the lock is free again by then. The 65th start drops the oldest entry,
      // which lives on if someone else holds it.
      std::lock_guard guard(started->lock);
      started->analyses.push_back(analysis);
      if (started->analyses.size() > kAnalysesKept) started->analyses.pop_front();
    }
    completion(std::move(analysis), std::nullopt);
  };
  after(settings.startLatency, runner, std::move(finish));
}

std::vector<uint64_t> OnDeviceSpeech::preparationRequests() const {
  std::lock_guard guard(lock_);
  return preparationRequests_;
}

std::vector<std::shared_ptr<OnDeviceSpeech::Analysis>> OnDeviceSpeech::analyses() const {
  std::lock_guard guard(started_->lock);
  return {started_->analyses.begin(), started_->analyses.end()};
}

std::shared_ptr<OnDeviceSpeech::Analysis> OnDeviceSpeech::latestAnalysis() const {
  std::lock_guard guard(started_->lock);
  return started_->analyses.empty() ? nullptr : started_->analyses.back();
}

}  // namespace rz::platform
