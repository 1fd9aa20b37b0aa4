/*
 * Moves a bar's capsule and the controls on it from one arrangement to another, one display frame
 * at a time. Each animate method records end frames, puts views at their starting frames and hands
 * the changes to run(), which turns them into tweens. step() then reads the clock, has apply() set
 * frames and opacity, and schedules itself again until the time is up; complete() calls cancel()
 * and asks the host for a relayout. generation_ ties scheduled steps to the run that began them,
 * so a newer run or a cancel makes older steps do nothing.
 */
#include "ui/controls/ToolbarGlassMotion.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/clock.h"
#include "platform/main_loop.h"
#include "ui/controls/BubbleLiquidHover.h"
#include "ui/controls/ControlBubbleLogText.h"
#include "ui/controls/CorrectionUndoButton.h"
#include "ui/controls/HoverTrackingButton.h"
#include "ui/controls/TrailingActionButton.h"

namespace rz {

using platform::Point;
using platform::Rect;
using platform::View;
using control_bubble_log::notice;

namespace {

// One display refresh: the frames the drawing layer can show.
constexpr auto kStep = platform::kDisplayFrame;

Rect offset(Rect r, double dx, double dy) { return {{r.origin.x + dx, r.origin.y + dy}, r.size}; }
Rect inset(Rect r, double by) {
  return {{r.origin.x + by, r.origin.y + by}, {r.size.width - 2 * by, r.size.height - 2 * by}};
}
double mix(double a, double b, double t) { return a + (b - a) * t; }
Rect mix(Rect a, Rect b, double t) {
  return {{mix(a.origin.x, b.origin.x, t), mix(a.origin.y, b.origin.y, t)},
          {mix(a.size.width, b.size.width, t), mix(a.size.height, b.size.height, t)}};
}

// %g drops trailing zeros, so 0.28 is logged as 0.28 and not as 0.280000.
std::string seconds(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

}  // namespace

double easeInEaseOut(double t) {
  t = std::clamp(t, 0.0, 1.0);
  // Cubic Bézier from (0, 0) to (1, 1) with control points (0.42, 0) and
  // (0.58, 1): find the curve parameter whose x is t, answer its y.
  auto bezier = [](double a, double b, double s) {
    // With end points 0 and 1 the first term of the general cubic vanishes and the last is just s
    // cubed.
    const double u = 1 - s;
    return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
  };
  // Bisection works because x grows steadily with s. After 48 halvings the interval is about 4e-15
  // wide. For t = 0.5 the search ends at s = 0.5, whose y is 3 * 0.5 * 0.25 + 0.125 = 0.5.
  double lo = 0, hi = 1, s = t;
  for (int i = 0; i < 48; ++i) {
    s = (lo + hi) / 2;
    if (bezier(0.42, 0.58, s) < t) {
      lo = s;
    } else {
      hi = s;
    }
  }
  return bezier(0.0, 1.0, s);
}

// Only records the change; the view stays put until run() has merged the changes into tweens. The
// empty optional tells run() to leave the opacity alone.
void ToolbarMotionAnimator::frame(const std::shared_ptr<View>& view, Rect to) {
  changes_.push_back({view, to, std::nullopt});
}

void ToolbarMotionAnimator::alpha(const std::shared_ptr<View>& view, double to) {
  changes_.push_back({view, std::nullopt, to});
}

ToolbarGlassMotion::ToolbarGlassMotion(ToolbarGlassMotionHost& host, const ControlBubbleArrangement& arrangement,
                                       platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
    : host_(host), arrangement_(arrangement), scheduler_(scheduler), mainThread_(mainThread) {}

ToolbarGlassMotion::~ToolbarGlassMotion() { *alive_ = false; }

bool ToolbarGlassMotion::shouldAnimate() const {
  if (!host_.panel().isVisible() && !host_.allowsHiddenMotion()) return false;
  return !host_.reducesMotion();
}

std::vector<std::shared_ptr<View>> ToolbarGlassMotion::toolbarSurfaces() {
  const auto& v = host_.barViews();
  return {v.buttonSurface,        v.sendButtonSurface,          v.undoSurface,          v.redoSurface,
          v.discardButtonSurface, v.lastDictationButtonSurface, v.feedbackButtonSurface};
}

// Goes from the view's bounds to the panel's coordinates, then adds the panel's origin: x = 20 in
// a panel at x = 100 gives 120. Frames taken under different panel frames can then be compared.
Rect ToolbarGlassMotion::displayedScreenFrame(const View& view) const {
  // The views hold the frames being drawn, so the displayed frame is the
  // view's own.
  return offset(view.convertRect(view.bounds(), nullptr), host_.panel().frame.origin.x,
                host_.panel().frame.origin.y);
}

// Take it before the layout changes, as it reads the frames held now. Hidden surfaces are left
// out, and animateRedoLayoutChange() reads a missing surface as one that has newly appeared.
ToolbarMotionSnapshot ToolbarGlassMotion::captureSnapshot() {
  ToolbarMotionSnapshot snapshot;
  snapshot.window = host_.panel().frame;
  snapshot.capsule = displayedScreenFrame(*host_.barViews().sharedCapsuleSurface);
  for (const auto& surface : toolbarSurfaces()) {
    if (!surface->hidden) snapshot.actions[surface.get()] = displayedScreenFrame(*surface);
  }
  return snapshot;
}

// Must run while the surfaces hold their end frames, before a motion moves them to the start.
void ToolbarGlassMotion::snapshotTargets() {
  for (const auto& surface : toolbarSurfaces()) targetFrames_[surface.get()] = surface->frame;
}

Rect ToolbarGlassMotion::settledFrame(const View& view) const {
  const auto it = targetFrames_.find(&view);
  return it != targetFrames_.end() ? it->second : view.frame;
}

// Each button is kept by a shared reference with its enabled flag, so cancel() can still restore
// it if it has left the view tree. The flag is not changed here; the button is only told to ignore
// interaction.
void ToolbarGlassMotion::disableControls(View& view) {
  if (auto* button = dynamic_cast<HoverTrackingButton*>(&view)) {
    disabledControls_.emplace_back(button->shared_from_this(), button->enabled);
    button->suppressesMotionInteraction = true;
  }
  for (const auto& subview : view.subviews()) disableControls(*subview);
}

void ToolbarGlassMotion::reapplyInertness() {
  for (const auto& [control, enabled] : disabledControls_) {
    if (auto* button = dynamic_cast<HoverTrackingButton*>(control.get())) button->suppressesMotionInteraction = true;
  }
}

// Views must be at their starting frames before this is called or by the end of `changes`, since
// tweens start from what the views hold then. Beginning over a running motion drops the old tweens
// where they stand, not at their ends.
void ToolbarGlassMotion::run(const std::string& kind, const std::function<void(ToolbarMotionAnimator&)>& changes) {
  host_.clearLiquidHover("toolbar_motion");
  const uint64_t generation = ++generation_;
  kind_ = kind;
  // Keeps the key this motion began with, as lastLayoutKey can be set anew while it runs.
  activeLayoutKey_ = lastLayoutKey;
  notice("[ToolbarGlassMotion] phase=begin kind=" + kind + " duration=" + seconds(kDurationSeconds));
  ToolbarMotionAnimator animator;
  changes(animator);
  tweens_.clear();
  for (auto& change : animator.changes_) {
    // Frame and opacity changes of one view share a tween. A second change to the same property
    // replaces the first.
    auto it = std::find_if(tweens_.begin(), tweens_.end(), [&](const Tween& t) { return t.view == change.view; });
    if (it == tweens_.end()) {
      tweens_.push_back({change.view, change.view->frame, change.view->frame, change.view->alpha, change.view->alpha});
      it = tweens_.end() - 1;
    }
    if (change.frame) {
      it->toFrame = *change.frame;
      it->movesFrame = true;
    }
    if (change.alpha) {
      it->toAlpha = *change.alpha;
      it->movesAlpha = true;
    }
  }
  beganAt_ = scheduler_.clock().uptimeSeconds();
  // Shows the starting state at once and lines the container up with the capsule's starting frame,
  // without waiting for the first scheduled step.
  apply(0);
  // alive_ goes away with this object, so a callback that fires later fails to lock it and does
  // not touch `this`.
  std::weak_ptr<bool> alive = alive_;
  scheduler_.schedule(kStep, mainThread_, [this, alive, generation] {
    if (alive.lock()) step(generation);
  });
}

void ToolbarGlassMotion::step(uint64_t generation) {
  if (generation != generation_) return;
  const double elapsed = scheduler_.clock().uptimeSeconds() - beganAt_;
  // The small tolerance keeps rounding in the clock's sums from costing one more frame at the end.
  if (elapsed + 1e-9 >= kDurationSeconds) {
    apply(1);
    complete(generation);
    return;
  }
  // Progress follows elapsed time, not the number of steps, so a late frame skips ahead instead of
  // lengthening the motion: 0.14 s is halfway however many frames were drawn.
  apply(easeInEaseOut(elapsed / kDurationSeconds));
  std::weak_ptr<bool> alive = alive_;
  scheduler_.schedule(kStep, mainThread_, [this, alive, generation] {
    if (alive.lock()) step(generation);
  });
}

void ToolbarGlassMotion::apply(double progress) {
  const auto& v = host_.barViews();
  bool capsuleMoved = false;
  for (const auto& tween : tweens_) {
    if (tween.movesFrame) {
      const Rect frame = mix(tween.fromFrame, tween.toFrame, progress);
      // Compared before the new frame is stored. At progress 0 the capsule is already at its
      // start, so the redo followers are left at the frames they were given.
      if (tween.view == v.sharedCapsuleSurface && frame != tween.view->frame) capsuleMoved = true;
      tween.view->frame = frame;
    }
    if (tween.movesAlpha) tween.view->alpha = mix(tween.fromAlpha, tween.toAlpha, progress);
  }
  // The surfaces keep the panel's coordinates while the capsule under them
  // moves and changes size.
  const Rect capsule = v.sharedCapsuleSurface->frame;
  // A capsule at (30, 4) puts the container at (-30, -4), which cancels the capsule's own offset
  // for everything inside.
  v.container->frame = {{-capsule.minX(), -capsule.minY()}, v.capsuleEnvelope->frame.size};
  // Comes after the loop because the update reads the capsule's new width.
  if (capsuleMoved && redoProgressUpdate_) redoProgressUpdate_();
  host_.panel().noteDisplayChange();
}

void ToolbarGlassMotion::complete(uint64_t generation) {
  if (generation != generation_) return;
  // Copied first because cancel() clears kind_. The relayout comes after cancel(), when no targets
  // or inert controls are left to affect it.
  const std::string kind = kind_.value_or("");
  cancel();
  host_.relayout();
  notice("[ToolbarGlassMotion] phase=completed kind=" + kind);
}

// Expects the bar to be laid out in its final arrangement already: those frames become the ends,
// and the surfaces are then gathered in the launch slot.
void ToolbarGlassMotion::animatePendingEntrance(bool beforeOrdering) {
  auto& b = host_;
  if (!pendingEntrance || b.activityState() != BubbleActivityState::recording || b.feedbackModePresented()) return;
  if (!b.panel().isVisible() && !beforeOrdering && !b.allowsHiddenMotion()) return;
  // Until here the flag stays set, so a later call can still launch. From here the launch is
  // spent, even if Reduce Motion skips it.
  pendingEntrance = false;
  if (b.reducesMotion()) return;
  const auto& v = b.barViews();
  std::vector<std::pair<std::shared_ptr<View>, Rect>> entering;
  for (const auto& surface : toolbarSurfaces()) {
    if (surface->hidden) continue;
    if (arrangement_.fieldDraftActionsActive() && surface == v.discardButtonSurface) continue;  // already there
    entering.emplace_back(surface, surface->frame);
  }
  const Rect launch = arrangement_.fieldDraftActionsActive()
                          ? Rect{{b.panel().frame.size.width - 48, 4}, {44, 44}}
                          : v.buttonSurface->frame;
  snapshotTargets();
  const Rect capsuleEnd = v.sharedCapsuleSurface->frame;
  // A given entrance size keeps the right edge fixed: with an end edge at 300 and a width of 120
  // the capsule starts at x = 180 and grows leftwards.
  const Rect capsuleStart =
      capsuleEntranceSize ? Rect{{capsuleEnd.maxX() - capsuleEntranceSize->width, capsuleEnd.minY()},
                                 *capsuleEntranceSize}
                          : launch;
  for (const auto& [surface, final] : entering) {
    disableControls(*surface);
    hideFromAccessibility(*surface);
    // A 44 by 44 slot inset by 6 gives 32 by 32 around the same centre, so the surfaces grow as
    // they fade in and spread out.
    surface->frame = inset(launch, 6);
    surface->alpha = 0;
  }
  v.sharedCapsuleSurface->frame = capsuleStart;
  run("launch", [&](ToolbarMotionAnimator& animator) {
    animator.frame(v.sharedCapsuleSurface, capsuleEnd);
    for (const auto& [surface, final] : entering) {
      animator.frame(surface, final);
      animator.alpha(surface, 1);
    }
  });
}

// Call it once the panel has its new frame, passing the frames from before. A panel that is not
// narrower gets no motion.
void ToolbarGlassMotion::animateContraction(Rect previousPanelFrame, Rect previousCapsuleFrame) {
  auto& b = host_;
  if (!shouldAnimate()) return;
  if (!(previousPanelFrame.size.width > b.panel().frame.size.width)) return;
  const auto& v = b.barViews();
  // The shift from the new panel's coordinates to the old one's: with the old panel at x = 100 and
  // the new at 150, dx is 50, and a surface at 10 ends at 60.
  const double dx = b.panel().frame.minX() - previousPanelFrame.minX();
  const Rect capsuleEnd = offset(v.sharedCapsuleSurface->frame, dx, 0);
  // The panel takes its wider frame back so the shrinking capsule is not cut off. No final panel
  // frame is recorded, so cancel() leaves this size in place.
  b.panel().setFrame(previousPanelFrame, false);
  v.capsuleEnvelope->frame = {{0, 0}, previousPanelFrame.size};
  for (const auto& surface : toolbarSurfaces()) targetFrames_[surface.get()] = offset(surface->frame, dx, 0);
  v.sharedCapsuleSurface->frame = previousCapsuleFrame;
  // The surfaces travel with the capsule's content.
  run("contract", [&](ToolbarMotionAnimator& animator) {
    animator.frame(v.sharedCapsuleSurface, capsuleEnd);
    for (const auto& surface : toolbarSurfaces()) {
      if (!surface->hidden) animator.frame(surface, offset(surface->frame, dx, 0));
    }
  });
}

// Call it after the new layout is applied, with a snapshot from before. It does not consult
// shouldAnimate(), so that decision is the caller's.
void ToolbarGlassMotion::animateRedoLayoutChange(const ToolbarMotionSnapshot& snapshot) {
  auto& b = host_;
  const auto& v = b.barViews();
  const Rect finalPanel = b.panel().frame;
  const Rect finalCapsule = displayedScreenFrame(*v.sharedCapsuleSurface);
  // Besides skipping changes too small to see, this keeps the divisor of the progress formula
  // below away from zero.
  if (std::fabs(finalCapsule.size.width - snapshot.capsule.size.width) <= 0.5) return;
  std::map<const View*, Rect> finals;
  for (const auto& surface : toolbarSurfaces()) {
    finals[surface.get()] = offset(surface->convertRect(surface->bounds(), nullptr), finalPanel.minX(), finalPanel.minY());
  }
  // The panel covers both the old and new frames during the motion. An old span of 100 to 300 and
  // a new one of 150 to 300 unite to 100 to 300, and local() turns screen x = 160 into 60.
  const double minX = std::min(snapshot.window.minX(), finalPanel.minX());
  const double minY = std::min(snapshot.window.minY(), finalPanel.minY());
  const Rect united{{minX, minY},
                    {std::max(snapshot.window.maxX(), finalPanel.maxX()) - minX,
                     std::max(snapshot.window.maxY(), finalPanel.maxY()) - minY}};
  b.panel().setFrame(united, false);
  // Tells cancel() to shrink the panel from the united frame to this one.
  redoFinalPanelFrame_ = finalPanel;
  v.capsuleEnvelope->frame = {{0, 0}, united.size};
  auto local = [&](Rect r) { return offset(r, -united.minX(), -united.minY()); };
  for (const auto& [surface, frame] : finals) targetFrames_[surface] = local(frame);
  const Rect capsuleStart = local(snapshot.capsule);
  const Rect capsuleEnd = local(finalCapsule);
  v.sharedCapsuleSurface->frame = capsuleStart;

  struct Follower {
    std::shared_ptr<View> surface;
    Rect start, target;
    bool isNew;
  };
  auto followers = std::make_shared<std::vector<Follower>>();
  for (const auto& surface : toolbarSurfaces()) {
    if (surface->hidden) continue;
    const auto final = finals.find(surface.get());
    if (final == finals.end()) continue;
    const auto before = snapshot.actions.find(surface.get());
    const bool isNew = before == snapshot.actions.end();
    const Rect start = local(isNew ? final->second : before->second);
    const Rect target = local(final->second);
    surface->frame = start;
    if (isNew) surface->alpha = 0;
    // The frames compared are in screen coordinates, so a control that stays put on screen remains
    // usable even though its panel coordinates change. Testing isNew first keeps `before` from
    // being read when nothing was found.
    if (surface != v.discardButtonSurface && (isNew || before->second != final->second)) {
      disableControls(*surface);
      hideFromAccessibility(*surface);
    }
    followers->push_back({surface, start, target, isNew});
  }
  const double startWidth = capsuleStart.size.width, endWidth = capsuleEnd.size.width;
  auto* capsule = v.sharedCapsuleSurface.get();
  // The followers are shared because this closure outlives the function; cancel() drops it.
  redoProgressUpdate_ = [followers, capsule, startWidth, endWidth] {
    // The width already carries the easing, so followers keep pace with the capsule. From 100 to
    // 150, a width of 125 gives 0.5; from 150 to 100 it does too, as both differences are
    // negative.
    const double progress =
        std::clamp((capsule->frame.size.width - startWidth) / (endWidth - startWidth), 0.0, 1.0);
    for (const auto& f : *followers) {
      f.surface->frame = mix(f.start, f.target, progress);
      f.surface->alpha = f.isNew ? progress : 1;
    }
  };
  // Only the capsule gets a tween; apply() moves the surfaces through redoProgressUpdate_.
  run(snapshot.capsule.size.width < finalCapsule.size.width ? "redo_expand" : "redo_contract",
      [&](ToolbarMotionAnimator& animator) { animator.frame(v.sharedCapsuleSurface, capsuleEnd); });
}

// Jumps to the end state without a relayout, which is left to the caller. It also clears leftovers
// when no motion is running.
void ToolbarGlassMotion::cancel() {
  auto& b = host_;
  const auto& v = b.barViews();
  ++generation_;
  kind_.reset();
  activeLayoutKey_.reset();
  redoProgressUpdate_ = nullptr;
  // Removing a running animation shows its end state.
  for (const auto& tween : tweens_) {
    if (tween.movesFrame) tween.view->frame = tween.toFrame;
    if (tween.movesAlpha) tween.view->alpha = tween.toAlpha;
  }
  tweens_.clear();
  if (redoFinalPanelFrame_) {
    const Rect final = *redoFinalPanelFrame_;
    // Worked out before setFrame() below, while the panel still has the united frame. With that at
    // x = 100 and the final one at 150, dx is -50, so a target of 60 becomes 10.
    const double dx = b.panel().frame.minX() - final.minX(), dy = b.panel().frame.minY() - final.minY();
    for (const auto& surface : toolbarSurfaces()) {
      const auto target = targetFrames_.find(surface.get());
      if (target != targetFrames_.end()) surface->frame = offset(target->second, dx, dy);
    }
    b.panel().setFrame(final, false);
    const Rect whole{{0, 0}, final.size};
    v.capsuleEnvelope->frame = whole;
    v.sharedCapsuleSurface->frame = whole;
    redoFinalPanelFrame_.reset();
  }
  v.container->frame = {{0, 0}, v.capsuleEnvelope->frame.size};
  // The size serves one launch at most, so it has to be set after any cancel() that precedes that
  // launch.
  capsuleEntranceSize.reset();
  v.sharedCapsuleSurface->removeAllAnimations();
  targetFrames_.clear();
  for (const auto& surface : toolbarSurfaces()) {
    surface->removeAllAnimations();
    surface->alpha = 1;
  }
  accessibilityHidden_.clear();
  for (const auto& [control, enabled] : disabledControls_) {
    if (auto* button = dynamic_cast<HoverTrackingButton*>(control.get())) button->suppressesMotionInteraction = false;
    control->enabled = enabled;
  }
  disabledControls_.clear();
  b.panel().noteDisplayChange();
}

}  // namespace rz
