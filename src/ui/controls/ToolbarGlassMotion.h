#pragma once
// The control bubble's toolbar motions: while its panel is on screen the
// glass capsule and the action surfaces move to a new arrangement over
// 0.28 s instead of jumping there. Three motions exist: the launch (the bar
// grows out of the primary slot when the draft first shows words), the
// contraction (the capsule shrinks when the words go) and the redo motion
// (the bar widens or narrows as the redo control comes or goes). Moving
// controls are inert until the motion ends; Reduce Motion or a hidden panel
// skip the motion, and a cancellation puts every view where it would end.
//
// The frames move one display frame at a time on the scheduler and main
// thread the owner hands in (a test's virtual ones in tests), and the
// drawing layer draws whatever frame the views hold.
//
// Thread safety: main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/views.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "ui/controls/ControlBubbleArrangement.h"
#include "ui/controls/ControlBubbleLayout.h"
#include "ui/controls/ControlBubbleViews.h"

namespace rz {

// What the motions read of the bubble whose bar they move and ask it to do.
class ToolbarGlassMotionHost {
 public:
  virtual ~ToolbarGlassMotionHost() = default;
  virtual platform::Window& panel() const = 0;
  // The bar's views, its undo and redo controls made (on first use).
  virtual const ControlBubbleViews& barViews() const = 0;
  virtual BubbleActivityState activityState() const = 0;
  virtual bool feedbackModePresented() const = 0;
  virtual bool reducesMotion() const = 0;
  // Motions run while the panel is hidden too.
  virtual bool allowsHiddenMotion() const = 0;
  virtual void clearLiquidHover(const std::string& reason) = 0;
  // A cancelled motion's views go where the layout and appearance put them.
  virtual void relayout() = 0;
};

// How the toolbar was displayed at one moment, in screen coordinates.
struct ToolbarMotionSnapshot {
  platform::Rect window;
  platform::Rect capsule;
  // By surface, for every surface that was shown.
  std::map<const platform::View*, platform::Rect> actions;
};

// The end state of one motion, set by the motion's changes: each view's
// frame and opacity move there from where they are when the motion begins.
class ToolbarMotionAnimator {
 public:
  void frame(const std::shared_ptr<platform::View>& view, platform::Rect to);
  void alpha(const std::shared_ptr<platform::View>& view, double to);

 private:
  friend class ToolbarGlassMotion;
  struct Change {
    std::shared_ptr<platform::View> view;
    std::optional<platform::Rect> frame;
    std::optional<double> alpha;
  };
  std::vector<Change> changes_;
};

class ToolbarGlassMotion {
 public:
  static constexpr double kDurationSeconds = 0.28;

  // Steps run on `scheduler` and fire on `mainThread`; both, and
  // `arrangement` (the bubble's surface layout), outlive the motion.
  ToolbarGlassMotion(ToolbarGlassMotionHost& host, const ControlBubbleArrangement& arrangement,
                     platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
  ~ToolbarGlassMotion();
  ToolbarGlassMotion(const ToolbarGlassMotion&) = delete;
  ToolbarGlassMotion& operator=(const ToolbarGlassMotion&) = delete;

  // "launch", "contract", "redo_expand" or "redo_contract" while one runs.
  const std::optional<std::string>& kind() const { return kind_; }
  bool launchRunning() const { return kind_ == std::string("launch"); }
  uint64_t generation() const { return generation_; }

  // A launch is owed at the next opportunity.
  bool pendingEntrance = false;
  // The capsule size a launch grows from when it does not grow from the
  // primary slot.
  std::optional<platform::Size> capsuleEntranceSize;
  std::optional<ToolbarMotionLayoutKey> lastLayoutKey;
  const std::optional<ToolbarMotionLayoutKey>& activeLayoutKey() const { return activeLayoutKey_; }

  bool shouldAnimate() const;
  // Primary, Send, undo, redo, discard, last dictation, feedback (undo and
  // redo are made when missing).
  std::vector<std::shared_ptr<platform::View>> toolbarSurfaces();
  platform::Rect displayedScreenFrame(const platform::View& view) const;
  ToolbarMotionSnapshot captureSnapshot();
  void snapshotTargets();
  // Where `view` will be once the running motion ends (the panel's
  // coordinates), else where it is.
  platform::Rect settledFrame(const platform::View& view) const;
  // Every control in `view`'s tree ignores clicks until the motion ends.
  void disableControls(platform::View& view);
  // The layout pass re-enables controls; those a motion holds go inert again.
  void reapplyInertness();
  bool holdsControls() const { return !disabledControls_.empty(); }
  // Whether a surface is kept from accessibility while it moves.
  bool isHiddenFromAccessibility(const platform::View& view) const { return accessibilityHidden_.count(&view) > 0; }

  void run(const std::string& kind, const std::function<void(ToolbarMotionAnimator&)>& changes);
  void animatePendingEntrance(bool beforeOrdering);
  void animateContraction(platform::Rect previousPanelFrame, platform::Rect previousCapsuleFrame);
  void animateRedoLayoutChange(const ToolbarMotionSnapshot& snapshot);
  void cancel();

 private:
  struct Tween {
    std::shared_ptr<platform::View> view;
    platform::Rect fromFrame, toFrame;
    double fromAlpha = 1, toAlpha = 1;
    bool movesFrame = false, movesAlpha = false;
  };
  void step(uint64_t generation);
  void apply(double progress);
  void complete(uint64_t generation);
  void hideFromAccessibility(const platform::View& view) { accessibilityHidden_.insert(&view); }

  ToolbarGlassMotionHost& host_;
  const ControlBubbleArrangement& arrangement_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  uint64_t generation_ = 0;
  std::optional<std::string> kind_;
  std::optional<ToolbarMotionLayoutKey> activeLayoutKey_;
  std::vector<std::pair<std::shared_ptr<platform::View>, bool>> disabledControls_;
  std::map<const platform::View*, platform::Rect> targetFrames_;
  std::set<const platform::View*> accessibilityHidden_;
  std::optional<platform::Rect> redoFinalPanelFrame_;
  std::function<void()> redoProgressUpdate_;
  std::vector<Tween> tweens_;
  double beganAt_ = 0;  // uptime seconds
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The ease-in-ease-out timing curve (control points 0.42, 0 and 0.58, 1)
// at `t` in 0...1.
double easeInEaseOut(double t);

}  // namespace rz
