#pragma once
// The control bubble's completion progress: what a finishing dictation shows
// while its words are pasted. It holds the finishing action (done or send)
// and where it was asked for, arms the completion time-out (when it fires
// with the progress still held the bubble goes idle and says so), draws the
// three pulsing dots inside the primary button, and ends once the paste's
// outcome is visible. The bubble owns one; the dots' views are the bubble's.
//
// Thread safety: main thread only. Its timers run on the main-thread runner
// and do nothing once it is gone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/views.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/bubble/SpeechBubbleTypes.h"

namespace rz {

enum class DevelopmentGlassBackdropTone;

// How the paste of a completed dictation became visible.
enum class CompletionProgressVisibleOutcome { pasteConfirmed, submissionDispatched, submissionObserved };
const char* rawText(CompletionProgressVisibleOutcome outcome);  // "paste_confirmed", ...

// What the progress asks of the bubble it runs in.
class ControlBubbleCompletionProgressHost {
 public:
  virtual ~ControlBubbleCompletionProgressHost() = default;
  // A recording shows on the visible panel: only then can it be finished.
  virtual bool showsRecording() const = 0;
  virtual bool isFinishing() const = 0;
  // The screen frame of the control that finishes with `action`.
  virtual platform::Rect completionAnchorFrame(DevelopmentBubbleCompletionAction action) const = 0;
  // The progress is held: the bubble turns to finishing and comes forward.
  virtual void completionBegan() = 0;
  // The time-out fired: the bubble goes idle (first) and its owner is told
  // (after the progress ended).
  virtual void returnToIdle() = 0;
  virtual void completionTimedOut() = 0;
  // The outcome is visible: the bubble leaves the screen, and once the
  // progress ended its appearance follows.
  virtual void withdrawForVisibleOutcome() = 0;
  virtual void completionDismissed() = 0;
  virtual std::string presentationDiagnosticDescription() const = 0;
};

class ControlBubbleCompletionProgress {
 public:
  // `view` and `dots` are the bubble's view slots (made by `configureView`);
  // they and `configuration` outlive this. The time-out is `timeout` on
  // `scheduler`'s uptime.
  ControlBubbleCompletionProgress(ControlBubbleCompletionProgressHost& host, std::shared_ptr<platform::View>& view,
                                  std::vector<std::shared_ptr<platform::View>>& dots,
                                  const DevelopmentStreamingBubbleLabConfiguration& configuration,
                                  platform::Duration timeout, platform::Scheduler& scheduler,
                                  platform::TaskRunner& mainThread);
  ~ControlBubbleCompletionProgress();
  ControlBubbleCompletionProgress(const ControlBubbleCompletionProgress&) = delete;
  ControlBubbleCompletionProgress& operator=(const ControlBubbleCompletionProgress&) = delete;

  // Starts the completion progress for a done or send of a recording shown
  // on screen (anything else is ignored).
  void beginCompletionProgress(DevelopmentBubbleCompletionAction action);
  // The paste's outcome is visible: the progress ends (the state stays
  // finishing until the owner's insertion work ends).
  void dismissCompletionProgressAfterVisibleOutcome(CompletionProgressVisibleOutcome outcome,
                                                    const std::string& attemptID);
  void cancelTimeout();
  // The progress forgotten and its dots hidden.
  void stop();

  // The dots' view inside `button`, hidden until the bubble finishes.
  void configureView(platform::View& button);
  // The dots take black on a light backdrop when the configured colour is
  // automatic (white until the tone is known).
  void applyForeground(std::optional<DevelopmentGlassBackdropTone> tone);
  void startAnimation();
  void stopAnimation();

  std::optional<DevelopmentBubbleCompletionAction> completionProgressAction() const { return action_; }
  // Where the progress was asked for (screen coordinates).
  const std::optional<platform::Point>& anchor() const { return anchor_; }
  bool completionTimeoutArmed() const { return timeoutAlive_ != nullptr; }
  // The dots' animation was started and not stopped since; one that ended
  // by itself (the completion is over) still counts until the next stop.
  bool completionProgressAnimating() const { return animating_; }
  // The frames of the dots shown (the progress view's coordinates), in
  // order; empty while no progress is drawn.
  std::vector<platform::Rect> completionProgressDotFramesForTesting() const;
  int completionProgressPhase() const { return phase_; }

 private:
  void scheduleStep(uint64_t generation);
  void layoutDots();

  ControlBubbleCompletionProgressHost& host_;
  std::shared_ptr<platform::View>& view_;
  std::vector<std::shared_ptr<platform::View>>& dots_;
  platform::View* button_ = nullptr;
  const DevelopmentStreamingBubbleLabConfiguration& configuration_;
  const platform::Duration timeout_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::optional<DevelopmentBubbleCompletionAction> action_;
  std::optional<platform::Point> anchor_;
  std::optional<platform::Duration> startedAt_;
  std::shared_ptr<bool> timeoutAlive_;
  int phase_ = 0;
  // Bumped by every stop: a step of an older animation does nothing.
  uint64_t generation_ = 0;
  bool animating_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rz
