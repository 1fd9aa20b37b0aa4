#pragma once
// The cursor message's dwell and presentation: the message waiting for the
// pointer to come to rest, the one showing, the dwell task and its sequence.
// Whether onboarding holds the presentation back is the target
// preparation's (TargetPreparation.h).
//
// Threads: main thread only. The dwell task is a main-thread task that
// captures the sequence it was started under and ends without effect when
// the sequence has moved.

#include <cstdint>
#include <optional>
#include <string>

#include "coordination/TaskHandle.h"
#include "platform/views.h"
#include "ui/bubble/ControlBubbleTypes.h"

namespace rz {

// A capsule message waiting or showing.
struct PendingCursorMessagePresentation {
  CursorMessage message;
  std::optional<std::string> applicationBundleIdentifier;
  std::optional<int32_t> processIdentifier;
  platform::Point pointer;
  std::string reason;
  uint64_t interactionGeneration = 0;
  bool operator==(const PendingCursorMessagePresentation&) const = default;
};

class CursorMessagePresentation {
 public:
  CursorMessagePresentation() = default;
  CursorMessagePresentation(const CursorMessagePresentation&) = delete;
  CursorMessagePresentation& operator=(const CursorMessagePresentation&) = delete;

  const std::optional<TaskHandle>& stationaryPresentationTask() const { return stationaryPresentationTask_; }
  // The interaction ended: the sequence moves on (so a stationary task of
  // the old one sees itself stale) before the task is called off; a
  // presentation that was waiting is logged as cancelled, for `reason`.
  void cancelStationaryPresentation(const std::string& reason = "no_verified_editable_target");
  const std::optional<PendingCursorMessagePresentation>& pending() const { return pending_; }
  const std::optional<PendingCursorMessagePresentation>& active() const { return active_; }
  uint64_t stationarySequence() const { return stationarySequence_; }

 private:
  std::optional<TaskHandle> stationaryPresentationTask_;
  std::optional<PendingCursorMessagePresentation> pending_;
  std::optional<PendingCursorMessagePresentation> active_;
  uint64_t stationarySequence_ = 0;
};

}  // namespace rz
