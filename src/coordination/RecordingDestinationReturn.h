#pragma once
// A recording goes on when the user clicks elsewhere or brings another
// application to the front; only the floating controls move. When the
// field's application has lost the front they are detached from the field
// and shown at the bottom centre of the screen under the pointer, naming the
// application the dictation returns to; when that application comes back
// they are attached to the field again. A click outside the floating UI is
// first correlated with the application switch it may cause: the front
// application is compared at the click and, when that is still the field's,
// again 450 ms later.
//
// Threads: main thread only. The correlation is a main-thread timer on the
// continuous clock, called off by a newer click, by the end of the
// interaction and by the workspace's own news of the switch.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "accessibility/AccessibilitySupport.h"
#include "coordination/TargetTracking.h"
#include "coordination/TaskHandle.h"
#include "platform/clock.h"
#include "platform/views.h"

namespace rz::platform {
class Pointer;
}

namespace rz {

class BubbleController;
class DevelopmentStreamingBubbleController;

// What the return reads of its owner. It outlives the return.
class RecordingDestinationReturnHost {
 public:
  virtual ~RecordingDestinationReturnHost() = default;
  virtual bool recording() = 0;
  virtual std::optional<EditableDestination> destination() = 0;
  // Where the speech bubble is anchored to the field; none while unset.
  virtual std::optional<platform::Point> transcriptAnchor() = 0;
};

class RecordingDestinationReturn {
 public:
  static constexpr std::chrono::milliseconds kCorrelationDelay{450};
  static constexpr const char* kFallbackApplicationName = "original app";

  // `speechBubble` may be null. Everything given outlives the return; the
  // correlation delay waits on `scheduler`.
  RecordingDestinationReturn(AXFacilities desktop, platform::Pointer& pointer,
                             std::shared_ptr<BubbleController> bubble,
                             std::shared_ptr<DevelopmentStreamingBubbleController> speechBubble,
                             RecordingDestinationReturnHost& host, platform::Scheduler& scheduler,
                             platform::TaskRunner& mainThread);
  ~RecordingDestinationReturn();
  RecordingDestinationReturn(const RecordingDestinationReturn&) = delete;
  RecordingDestinationReturn& operator=(const RecordingDestinationReturn&) = delete;

  // A press outside the floating UI while recording, on a window of
  // `clickedWindowPID` (none when no window owner was found).
  void correlateRecordingOutsideInteraction(std::optional<int32_t> clickedWindowPID);
  // Detaches the bubbles from the field; `activatedPID` is the application
  // now in front.
  void presentRecordingDestinationReturn(std::optional<int32_t> activatedPID);
  // Attaches them to the field again, when detached.
  void restoreRecordingFieldPresentation(const std::string& reason);
  // The workspace reported the switch: a pending correlation is called off;
  // answers whether one was pending.
  bool cancelPendingCorrelation();

  // The process of the recording's field: its captured id, else the
  // Accessibility read of its element; none without a destination.
  std::optional<int32_t> sourceProcess(const EditableDestination& destination) const;

  // Termination: the correlation is called off.
  void cancelRecordingOutsideInteraction();
  // The interaction ended: no correlation and no detached state remain (the
  // bubbles are not moved back).
  void resetForEndedInteraction();
  // The recording ended: the same, for a return that was detached; the
  // bubbles stay where they are.
  void dropForEndedRecording();

  const std::optional<TaskHandle>& recordingOutsideInteractionTask() const {
    return recordingOutsideInteractionTask_;
  }
  bool destinationReturnPresentationIsActive() const { return destinationReturnPresentationIsActive_; }
  std::optional<platform::Point> destinationReturnFieldControlCenter() const {
    return destinationReturnFieldControlCenter_;
  }
  std::optional<platform::Point> destinationReturnTranscriptAnchor() const {
    return destinationReturnTranscriptAnchor_;
  }

 private:
  std::optional<int32_t> frontmostProcess() const;
  bool systemSearchOwnsKeyboard(const EditableDestination& destination) const;
  void resolveAfterCorrelation(int32_t expectedSourcePID, std::optional<int32_t> clickedWindowPID);
  void defer(int32_t sourcePID, std::optional<int32_t> frontmostPID, std::optional<int32_t> clickedWindowPID);
  void stopCorrelation();
  void forgetDetachedState();
  platform::Point fieldControlCenter() const;

  const AXFacilities desktop_;
  platform::Pointer& pointer_;
  const std::shared_ptr<BubbleController> bubble_;
  const std::shared_ptr<DevelopmentStreamingBubbleController> speechBubble_;
  RecordingDestinationReturnHost& host_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::optional<TaskHandle> recordingOutsideInteractionTask_;
  platform::TimerHandle correlationTimer_;
  bool destinationReturnPresentationIsActive_ = false;
  std::optional<platform::Point> destinationReturnFieldControlCenter_;
  std::optional<platform::Point> destinationReturnTranscriptAnchor_;
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rz
