#pragma once
// Loads the listening cue once per process, in the background, before it is
// first needed: the bundle's "ListeningCue.wav" decoded into memory by the
// desktop's sound player. Every caller that awaits the value gets the same
// sound; a missing or undecodable cue is decided once and not retried.
//
// Threads: `prepare` and `value` on the main thread; the loader runs on a
// background thread; the "phase=prepared" line is logged on the main thread.

#include <functional>
#include <memory>

namespace rz {
namespace platform {
class Clock;
class Sound;
class SoundSystem;
class TaskRunner;
}  // namespace platform

// The decoded cue, ready to play.
struct PreparedListeningCue {
  std::shared_ptr<platform::Sound> sound;
};

class ListeningCuePreparation {
 public:
  using Loader = std::function<std::shared_ptr<const PreparedListeningCue>()>;
  using Completion = std::function<void(std::shared_ptr<const PreparedListeningCue>)>;

  static constexpr const char* kResourceName = "ListeningCue.wav";

  // The product's loader: the main bundle's resource, decoded by `sounds`
  // (which must outlive every load); none when the resource is missing or
  // cannot be decoded.
  static Loader bundledLoader(platform::SoundSystem& sounds);

  // The load's duration is read on `clock` on the background thread; the
  // value and the log line are handed over on `mainThread`. Both outlive
  // every load (the process-wide ones do).
  ListeningCuePreparation(Loader loader, const platform::Clock& clock, platform::TaskRunner& mainThread);

  // Starts loading unless a load was started before.
  void prepare();
  bool hasTask() const { return state_ != nullptr; }
  // The load's value, on the main thread (after the load ends when it is
  // still running). Without a load: none at once.
  void value(Completion completion);

 private:
  struct TaskState;
  Loader loader_;
  const platform::Clock& clock_;
  platform::TaskRunner& mainThread_;
  std::shared_ptr<TaskState> state_;
};

}  // namespace rz
