#include "platform/on_device_speech.h"

#include <utility>

namespace rz::platform {

namespace {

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

// ---- Analysis

OnDeviceSpeech::Analysis::Analysis(uint64_t sessionID, AudioFormat format, std::size_t inputLimit,
                                   Settings settings, PartialHandler onPartial, FailureHandler onFailure)
    : sessionID_(sessionID),
      format_(format),
      inputLimit_(inputLimit == 0 ? 1 : inputLimit),
      settings_(std::move(settings)),
      onPartial_(std::move(onPartial)),
      onFailure_(std::move(onFailure)),
      queue_("rz.simulated-speech-analyzer"),
      consumes_(settings_.consumesAudio) {}

OnDeviceSpeech::Analysis::YieldResult OnDeviceSpeech::Analysis::yield(PCMBuffer buffer) {
  std::lock_guard guard(lock_);
  // A failed analyzer has ended: its input is closed, as a cancelled one's.
  if (inputFinished_ || cancelled_ || failed_) return YieldResult::terminated;
  if (waiting_.size() >= inputLimit_) return YieldResult::dropped;
  waiting_.push_back(std::move(buffer));
  scheduleConsumeLocked();
  return YieldResult::enqueued;
}

void OnDeviceSpeech::Analysis::finishInput() {
  std::lock_guard guard(lock_);
  inputFinished_ = true;
}

void OnDeviceSpeech::Analysis::cancel() {
  std::lock_guard guard(lock_);
  cancelled_ = true;
  waiting_.clear();
}

void OnDeviceSpeech::Analysis::fail(OnDeviceSpeechFailure failure) {
  {
    std::lock_guard guard(lock_);
    if (cancelled_ || failed_) return;
    failed_ = true;
  }
  auto self = shared_from_this();
  queue_.post([self, failure] {
    if (self->onFailure_) self->onFailure_(failure);
  });
}

void OnDeviceSpeech::Analysis::setConsumesAudio(bool consumes) {
  std::lock_guard guard(lock_);
  consumes_ = consumes;
  if (consumes_) scheduleConsumeLocked();
}

void OnDeviceSpeech::Analysis::drain() { queue_.drain(); }

void OnDeviceSpeech::Analysis::scheduleConsumeLocked() {
  if (consumeScheduled_ || !consumes_ || cancelled_ || waiting_.empty()) return;
  consumeScheduled_ = true;
  queue_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->consume();
  });
}

void OnDeviceSpeech::Analysis::consume() {
  std::vector<std::string> released;
  bool failNow = false;
  {
    std::lock_guard guard(lock_);
    consumeScheduled_ = false;
    while (consumes_ && !cancelled_ && !failed_ && !waiting_.empty()) {
      PCMBuffer buffer = std::move(waiting_.front());
      waiting_.pop_front();
      ++receivedBuffers_;
      receivedFrames_ += buffer.frameLength;
      if (received_.size() < kRecordLimit) received_.push_back(std::move(buffer));
      while (partialsReleased_ < settings_.partials.size() &&
             receivedFrames_ >= settings_.partials[partialsReleased_].afterFrames) {
        released.push_back(settings_.partials[partialsReleased_++].text);
      }
      if (settings_.analysisFailsAfterFrames && receivedFrames_ >= *settings_.analysisFailsAfterFrames) {
        failed_ = true;
        failNow = true;
      }
    }
  }
  // Handlers run outside the lock: they may append again or cancel.
  for (const auto& text : released) {
    if (onPartial_) onPartial_(text);
  }
  if (failNow && onFailure_) onFailure_(OnDeviceSpeechFailure::analysisFailed);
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

void OnDeviceSpeech::prepare(uint64_t preparationID, TaskRunner& runner, PrepareCompletion completion) {
  Settings settings;
  {
    std::lock_guard guard(lock_);
    settings = settings_;
    preparationRequests_.push_back(preparationID);
    if (preparationRequests_.size() > kPreparationRequestsKept) preparationRequests_.erase(preparationRequests_.begin());
  }
  const bool available = settings.transcriberAvailable && settings.osMajorVersion >= kMinimumOSMajorVersion;
  if (!available) {
    after(Duration::zero(), runner, [completion = std::move(completion)] {
      completion(nullptr, OnDeviceSpeechFailure::unavailable);
    });
    return;
  }
  const bool installs = !settings.assetsInstalled;
  const Duration latency = settings.preparationLatency + (installs ? settings.assetInstallLatency : Duration::zero());
  after(latency, runner, [completion = std::move(completion), settings, preparationID, installs] {
    if (settings.preparationFailure) {
      completion(nullptr, settings.preparationFailure);
      return;
    }
    completion(std::make_shared<Preparation>(preparationID, settings.localeIdentifier, installs), std::nullopt);
  });
}

void OnDeviceSpeech::start(uint64_t sessionID, const AudioFormat& inputFormat, std::shared_ptr<Preparation> preparation,
                           std::size_t inputLimit, Analysis::PartialHandler onPartial,
                           Analysis::FailureHandler onFailure, TaskRunner& runner, StartCompletion completion) {
  const Settings settings = this->settings();
  auto finish = [started = started_, completion = std::move(completion), settings, sessionID, inputFormat, inputLimit,
                 preparation = std::move(preparation), onPartial = std::move(onPartial),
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
    auto analysis = std::make_shared<Analysis>(sessionID, AudioFormat::float32NonInterleaved(settings.analyzerSampleRate, 1),
                                               inputLimit, settings, std::move(onPartial), std::move(onFailure));
    {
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
