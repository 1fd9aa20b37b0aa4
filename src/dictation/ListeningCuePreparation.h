#pragma once
// Loads the listening cue sound once, in the background, before it is first
// needed. Main thread only; the loader runs on a background thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rz {

// A loaded sound: the bytes of the resource and where it came from.
struct ListeningCueSound {
  std::string path;
  std::vector<uint8_t> bytes;
};

class ListeningCuePreparation {
 public:
  using Loader = std::function<std::shared_ptr<const ListeningCueSound>()>;
  using Completion = std::function<void(std::shared_ptr<const ListeningCueSound>)>;

  // The default loader reads the bundle resource "ListeningCue.wav"; none
  // when the bundle has no such resource or it cannot be read.
  static std::shared_ptr<const ListeningCueSound> loadBundledCue();

  explicit ListeningCuePreparation(Loader loader = loadBundledCue);

  // Starts loading unless a preparation task exists.
  void prepare();
  bool hasTask() const { return state_ != nullptr; }
  // The task's value, on the main thread (waits for the load). Without a
  // task: none at once.
  void value(Completion completion);

 private:
  struct TaskState;
  Loader loader_;
  std::shared_ptr<TaskState> state_;
};

}  // namespace rz
