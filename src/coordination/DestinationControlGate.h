#pragma once
// The one gate every destination control of the control bubble (insert,
// send, discard, history back and forward) and the finishing gesture on the
// recording field pass through. While a dictation records and keyboard
// focus is somewhere else than the recording's field, the control's action
// waits until focus has been returned to that field; otherwise it runs at
// once. At most one focus return runs at a time: a control pressed while one
// runs is dropped (with a finishing completion progress rolled back), never
// queued. A return that does not reach the field keeps the recording open
// and tells the user so.
//
// Threads: main thread only. The focus return is a main-thread task; its
// completion arriving after this gate is gone does nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessibility/AccessibilitySupport.h"
#include "coordination/TargetTracking.h"
#include "coordination/TaskHandle.h"
#include "dictation/DictationController.h"
#include "platform/cancellation.h"

namespace rz {

class BubbleController;
struct DestinationReturnFocusRequest;
struct DestinationReturnFocusResult;
struct FocusFacilities;

// What the gate asks of its owner: the dictation's state, the recording's
// field, and how a failed focus return is told to the user.
class DestinationControlGateHost {
 public:
  virtual ~DestinationControlGateHost() = default;
  virtual DictationController::State dictationState() = 0;
  virtual std::optional<EditableDestination> destination() = 0;
  virtual void recordNotice(const std::string& text) = 0;
  virtual void playErrorSound(const std::string& reason) = 0;
};

class DestinationControlGate {
 public:
  // The controls that need the destination, in this order.
  enum class Intent { add, send, historyOlder, historyNewer, close };
  // The word logs use for the control.
  static const char* logWord(Intent intent);

  static constexpr const char* kFocusReturnFailedNotice =
      "Couldn\u2019t return to the editor where dictation started. Your recording is still open.";
  static constexpr const char* kFocusReturnFailedSound = "destination_control_focus_return_failed";

  // Brings the destination's application forward and focuses its field.
  class FocusReturn {
   public:
    using Completion = std::function<void(const DestinationReturnFocusResult& result)>;
    virtual ~FocusReturn() = default;
    // Calls `completion` once on the main thread when the return ends,
    // unless `cancellation` was cancelled first.
    virtual void restore(const DestinationReturnFocusRequest& request, platform::CancellationToken cancellation,
                         Completion completion) = 0;
  };
  // The target model's return of focus over the desktop's facilities, which
  // must outlive every return it starts.
  static std::shared_ptr<FocusReturn> liveFocusReturn(const FocusFacilities& facilities);

  struct Dependencies {
    AXFacilities desktop;
    std::shared_ptr<BubbleController> bubble;
    std::shared_ptr<FocusReturn> focusReturn;
  };

  // `host` must outlive the gate.
  DestinationControlGate(Dependencies dependencies, DestinationControlGateHost& host);
  ~DestinationControlGate();
  DestinationControlGate(const DestinationControlGate&) = delete;
  DestinationControlGate& operator=(const DestinationControlGate&) = delete;

  // Runs `action` now, later (after focus came back) or not at all.
  void perform(Intent intent, std::function<void()> action);

  // The focus return in flight, if any.
  const std::optional<TaskHandle>& focusTask() const { return focusTask_; }
  // The interaction ended: a return in flight activates nothing.
  void cancelFocusReturn() { cancelAndClearTask(focusTask_); }

 private:
  void finishFocusReturn(Intent intent, int32_t targetPID, const std::function<void()>& action,
                         const DestinationReturnFocusResult& result);
  void rollBackFinishingProgress();
  std::optional<int32_t> processOf(const EditableDestination& destination) const;
  bool isRecording() const;

  Dependencies dependencies_;
  DestinationControlGateHost& host_;
  std::optional<TaskHandle> focusTask_;
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace rz
