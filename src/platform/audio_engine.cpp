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

}  // namespace rz::platform
