#include "platform/audio_engine.h"

#include <vector>

namespace rz::platform {

AudioEngine::ObserverToken AudioEngine::addConfigurationChangeObserver(
    ConfigurationChangeHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ObserverToken token = nextToken_++;
  observers_.emplace(token, std::move(handler));
  return token;
}

void AudioEngine::removeObserver(ObserverToken token) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.erase(token);
}

void AudioEngine::postConfigurationChange() {
  std::vector<ConfigurationChangeHandler> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers.reserve(observers_.size());
    for (const auto& [token, handler] : observers_) handlers.push_back(handler);
  }
  // Outside the lock: a handler may add or remove observers.
  for (const auto& handler : handlers) {
    if (handler) handler();
  }
}

std::size_t AudioEngine::observerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return observers_.size();
}

audio::OSStatus AudioEngine::setInputDevice(audio::AudioObjectID device) {
  if (device != audio::kAudioObjectUnknown && !hardware_.device(device))
    return audio::kAudioHardwareBadObjectError;
  std::lock_guard<std::mutex> lock(mutex_);
  inputDevice_ = device;
  return audio::kNoError;
}

audio::PropertyAnswer<audio::AudioObjectID> AudioEngine::inputDevice() const {
  audio::AudioObjectID bound;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bound = inputDevice_;
  }
  if (bound != audio::kAudioObjectUnknown) return {audio::kNoError, bound};
  return hardware_.defaultInputDevice();
}

AudioEngine::Format AudioEngine::inputFormat() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (formatScripted_) return scriptedFormat_;
  }
  const auto device = inputDevice();
  if (device.status != audio::kNoError || device.value == audio::kAudioObjectUnknown)
    return Format{0, 0};
  const auto known = hardware_.device(device.value);
  if (!known || !known->hasInput) return Format{0, 0};
  return Format{};
}

void AudioEngine::setInputFormatForTesting(Format format) {
  std::lock_guard<std::mutex> lock(mutex_);
  formatScripted_ = true;
  scriptedFormat_ = format;
}

void AudioEngine::prepare() {
  std::lock_guard<std::mutex> lock(mutex_);
  prepared_ = true;
}

bool AudioEngine::isPrepared() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return prepared_;
}

bool AudioEngine::start() {
  if (inputFormat().channelCount == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  prepared_ = true;
  running_ = true;
  return true;
}

void AudioEngine::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
}

bool AudioEngine::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

}  // namespace rz::platform
