#pragma once
// The simulated audio engine standing in for the target platform's capture
// engine. So far it models the configuration-change notification: observers
// register for changes of exactly this engine, and a test (or the simulated
// device layer) posts a change.
//
// Thread safety: every member may be called from any thread. Observers run
// on the posting thread, outside the engine's lock, so an observer may
// register or remove observers itself. A change posted while an observer is
// being removed on another thread may still reach that observer once, as with
// the notification centre it stands in for; observers should capture what
// they need by value.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace rz::platform {

class AudioEngine {
 public:
  using ObserverToken = uint64_t;
  using ConfigurationChangeHandler = std::function<void()>;

  AudioEngine() = default;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Registers `handler` for this engine's configuration changes; the token
  // removes it again.
  ObserverToken addConfigurationChangeObserver(ConfigurationChangeHandler handler);
  // Unknown or already removed tokens are ignored.
  void removeObserver(ObserverToken token);
  // Tells every registered observer, in registration order, on this thread.
  void postConfigurationChange();

  std::size_t observerCount() const;

 private:
  mutable std::mutex mutex_;
  ObserverToken nextToken_ = 1;
  std::map<ObserverToken, ConfigurationChangeHandler> observers_;
};

}  // namespace rz::platform
