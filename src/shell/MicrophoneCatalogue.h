#pragma once
// The microphone chooser's catalogue: the input devices last listed, when
// they were listed, the listing task, and a choice being applied to the
// dictation controllers with the message it left.
//
// Threads: main thread only.

#include <optional>
#include <string>
#include <vector>

#include "coordination/TaskHandle.h"
#include "dictation/MicrophoneInput.h"
#include "platform/clock.h"

namespace rz {

class MicrophoneCatalogue {
 public:
  MicrophoneCatalogue() = default;
  MicrophoneCatalogue(const MicrophoneCatalogue&) = delete;
  MicrophoneCatalogue& operator=(const MicrophoneCatalogue&) = delete;

  const std::vector<MicrophoneInputDevice>& devices() const { return devices_; }
  const std::optional<TaskHandle>& catalogTask() const { return catalogTask_; }
  // The distant past until a listing completes.
  platform::WallTime updated() const { return updated_; }
  bool selectionPending() const { return selectionPending_; }
  const std::optional<std::string>& selectionMessage() const { return selectionMessage_; }

 private:
  std::vector<MicrophoneInputDevice> devices_;
  std::optional<TaskHandle> catalogTask_;
  platform::WallTime updated_ = platform::WallTime::min();
  bool selectionPending_ = false;
  std::optional<std::string> selectionMessage_;
};

}  // namespace rz
