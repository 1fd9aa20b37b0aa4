/*
 * Draws one soft lens behind the bubble's controls and glides it to whichever control the pointer
 * is over. Button callbacks lead to the hover side, which tracks the current control weakly and
 * remembers its resting frame, and which tells the highlight view where to move or when to hide.
 * The view sets the lens's final values at once and lays animations over them, so skipping the
 * animations still ends in the right state. The hover side has to be configured before it is
 * refreshed or cleared, because that is when the highlight is made.
 */
#include "ui/controls/BubbleLiquidHover.h"

#include <algorithm>
#include <cmath>

#include "platform/clock.h"
#include "ui/controls/ControlBubbleLogText.h"
#include "ui/controls/CorrectionUndoButton.h"
#include "ui/controls/HoverTrackingButton.h"
#include "ui/controls/TrailingActionButton.h"

namespace rz {

using platform::Animation;
using platform::Color;
using platform::Point;
using platform::Rect;
using control_bubble_log::notice;

namespace {

// Takes the amount off each side, so an inset of 2 turns 44 by 44 into 40 by 40.
Rect inset(Rect r, double by) {
  return {{r.origin.x + by, r.origin.y + by}, {r.size.width - 2 * by, r.size.height - 2 * by}};
}

// How long a spring takes to come within a thousandth of its target
// (under-damped: the envelope e^(-ζω₀t); otherwise the slower real root).
double springSettlingSeconds(double mass, double stiffness, double damping) {
  // With mass 1 an under-damped spring decays at half its damping. Stiffness 340 and damping 23
  // give 11.5 and about 0.60 seconds; 500 and 30 give 15 and about 0.46. The damping must be above
  // zero, or the decay it divides by vanishes.
  const double omega = std::sqrt(stiffness / mass);
  const double zeta = damping / (2 * std::sqrt(stiffness * mass));
  const double decay = zeta < 1 ? zeta * omega : omega * (zeta - std::sqrt(zeta * zeta - 1));
  return -std::log(0.001) / decay;
}

}  // namespace

// --- The lens -------------------------------------------------------------------

BubbleLiquidHoverHighlightView::BubbleLiquidHoverHighlightView(Rect frame)
    : platform::View(frame, "dictation-liquid-hover") {}

std::shared_ptr<BubbleLiquidHoverHighlightView> BubbleLiquidHoverHighlightView::make(Rect frame) {
  auto view = std::shared_ptr<BubbleLiquidHoverHighlightView>(new BubbleLiquidHoverHighlightView(frame));
  view->isAccessibilityElement = false;
  view->lens_ = platform::View::make({}, "liquidLens");
  // Starts out transparent, so nothing is seen until the first move.
  view->lens_->alpha = 0;
  view->lens_->masksToBounds = true;
  view->lens_->borderWidth = 0.75;
  view->sheen_ = platform::View::make({}, "liquidSheen");
  view->lens_->addSubview(view->sheen_);
  view->addSubview(view->lens_);
  // Needs both the lens and the sheen, as it colours the two of them.
  view->refreshTone();
  return view;
}

namespace {

// The lens's opacity as drawn now: a running fade's value, else the model's.
double visibleOpacity(const platform::View& lens) {
  // At most one of the two fades is present, since move and hide each remove the lens's animations
  // before adding their own.
  for (const char* key : {"liquid-opacity", "liquid-exit"}) {
    if (const auto value = lens.animatedValue(key)) return *value;
  }
  return lens.alpha;
}

}  // namespace

void BubbleLiquidHoverHighlightView::refreshTone() {
  // Anything other than a dark match gets the light values. Each move calls this again, so a
  // changed appearance is picked up at the next hover.
  const bool dark = effectiveAppearance().bestMatch({"NSAppearanceNameAqua", "NSAppearanceNameDarkAqua"}) ==
                    std::optional<std::string>("NSAppearanceNameDarkAqua");
  lens_->backgroundColor = Color::white(dark ? 0.17 : 0.55);
  lens_->borderColor = Color::white(dark ? 0.25 : 0.7);
  // The sheen runs from its top colour at the upper left to clear.
  sheen_->backgroundColor = Color::white(dark ? 0.2 : 0.45);
  setNeedsDisplay();
}

// Sends the lens to a new frame. Following the pointer within a control uses a stiffer spring, a
// shorter shape change and no stretch.
void BubbleLiquidHoverHighlightView::move(Rect to, bool reduceMotion, bool followsPointer) {
  // The layers here have no separate presentation geometry: the lens's
  // frame is the one drawn.
  const double opacity = visibleOpacity(*lens_);
  // A lens that can be seen sets out from where it is. One that has faded starts just inside its
  // destination, so it swells there and does not fly in from the last control. The opacity was
  // read first because removing the animations loses it.
  const Rect start = opacity > 0.01 ? lens_->frame : inset(to, 4);
  targetFrame = to;
  lens_->removeAllAnimations();
  lens_->frame = to;
  lens_->cornerRadius = to.size.height / 2;
  lens_->alpha = 1;
  sheen_->frame = lens_->bounds();
  refreshTone();
  if (reduceMotion) return;

  Animation position;
  position.kind = Animation::Kind::spring;
  position.keyPath = "position";
  position.values = {start.center().x, start.center().y, to.center().x, to.center().y};
  position.mass = 1;
  position.stiffness = followsPointer ? 500 : 340;
  position.damping = followsPointer ? 30 : 23;
  // Both springs used here settle within 0.65 seconds; the cap matters if their constants are
  // changed.
  position.duration = std::min(springSettlingSeconds(position.mass, position.stiffness, position.damping), 0.65);
  lens_->addAnimation("liquid-position", position);

  // The lens stretches with the horizontal distance: 50 points give 19, and from about 79 points
  // on it stays at 30. For a 40 by 40 lens moving 50 points, the middle shape is 59 wide and about
  // 37 high.
  const double stretch = followsPointer ? 0 : std::min(0.38 * std::fabs(to.center().x - start.center().x), 30.0);
  Animation shape;
  shape.kind = Animation::Kind::keyframe;
  shape.keyPath = "bounds";
  // Width and height at each key time.
  shape.values = {start.size.width,
                  start.size.height,
                  stretch + std::max(start.size.width, to.size.width),
                  std::max(to.size.height - std::min(0.16 * stretch, 5.0), 32.0),
                  to.size.width,
                  to.size.height};
  // The stretched shape is reached at 28 percent of the time, about 0.14 of the 0.5 seconds, and
  // the rest is spent settling into the target size.
  shape.keyTimes = {0, 0.28, 1};
  shape.timingFunctions = {"easeOut", "easeInEaseOut"};
  shape.duration = followsPointer ? 0.18 : 0.5;
  lens_->addAnimation("liquid-shape", shape);

  Animation fade;
  fade.kind = Animation::Kind::basic;
  fade.keyPath = "opacity";
  // Starting from the opacity on screen keeps the lens from flashing when a control is entered
  // during a fade-out.
  fade.values = {opacity, 1};
  fade.duration = 0.12;
  lens_->addAnimation("liquid-opacity", fade);
}

void BubbleLiquidHoverHighlightView::hide(bool animated) {
  const double opacity = visibleOpacity(*lens_);
  lens_->removeAllAnimations();
  lens_->alpha = 0;
  // The lens is already transparent in its model, so the fade is just what the eye sees; with
  // nothing visible there is nothing to fade.
  if (animated && opacity > 0) {
    Animation exit;
    exit.kind = Animation::Kind::basic;
    exit.keyPath = "opacity";
    exit.values = {opacity, 0};
    exit.duration = 0.16;
    lens_->addAnimation("liquid-exit", exit);
  }
  setNeedsDisplay();
}

// --- The bubble's side --------------------------------------------------------------

HoverTrackingButton* BubbleLiquidHover::hoveredControl() const { return hovered_.lock().get(); }

// Run this after the container and all nine buttons exist, undo and redo included, because listen
// uses each one directly.
void BubbleLiquidHover::configure() {
  const auto& v = host_.barViews();
  highlight_ = BubbleLiquidHoverHighlightView::make(v.container->bounds());
  // Placed under the first subview so that the controls are drawn over the lens.
  v.container->addSubviewBelow(highlight_, v.container->subviews().empty() ? nullptr : v.container->subviews()[0].get());
  listen(v.button, "clicked");
  listen(v.discardButton, "discardClicked");
  listen(v.feedbackButton, "feedbackClicked");
  listen(v.lastDictationButton, "lastDictationClicked");
  listen(v.undoButton, "developmentUndoClicked");
  listen(v.redoButton, "redoClicked");
  listen(v.sendButton, "sendClicked");
  listen(v.historyBackwardButton, "developmentHistoryBackwardClicked");
  listen(v.historyForwardButton, "developmentHistoryForwardClicked");
}

void BubbleLiquidHover::listen(const std::shared_ptr<HoverTrackingButton>& button, const char* actionName) {
  // The button stores these closures, so a strong pointer to itself would keep it alive for good.
  // The alive token covers the other side, a button that outlives this object.
  std::weak_ptr<HoverTrackingButton> weak = button;
  std::weak_ptr<bool> alive = alive_;
  button->onHoverHighlightChange = [this, alive, weak, actionName](bool inside) {
    auto control = weak.lock();
    if (!alive.lock() || !control) return;
    if (inside) {
      entered(control, actionName);
    } else {
      left(*control);
    }
  };
  button->onHoverPointerMove = [this, alive, weak](Point location) {
    auto control = weak.lock();
    if (alive.lock() && control) moved(*control, location);
  };
}

bool BubbleLiquidHover::eligible(const HoverTrackingButton& button) const {
  // While the toolbar is in motion the frames are changing, so no control takes the highlight.
  return button.enabled && !button.isHiddenOrHasHiddenAncestor() && !button.suppressesMotionInteraction &&
         !host_.motionRunning();
}

Rect BubbleLiquidHover::insetFrame(const HoverTrackingButton& button) const {
  // Measured in the container's coordinates, which the highlight shares because it fills the
  // container's bounds.
  return inset(button.convertRect(button.bounds(), host_.barViews().container.get()), 2);
}

void BubbleLiquidHover::entered(const std::shared_ptr<HoverTrackingButton>& button, const char* actionName) {
  if (!eligible(*button)) return;
  const bool reduce = host_.reducesMotion();
  hovered_ = button;
  // The resting frame, from which moved works out its offsets.
  controlFrame_ = insetFrame(*button);
  highlight_->move(controlFrame_, reduce, false);
  notice(std::string("[LiquidHover] phase=entered action=") + actionName + " animated=" + (reduce ? "false" : "true") +
         " targetWidth=" + std::to_string(static_cast<long long>(controlFrame_.size.width)));
}

void BubbleLiquidHover::left(const HoverTrackingButton& button) {
  // When the pointer crosses between neighbours, the new control's entry can arrive before the old
  // one's exit. Without this test the late exit would hide the lens under the new control.
  if (hoveredControl() != &button) return;
  hovered_.reset();
  highlight_->hide(!host_.reducesMotion());
}

void BubbleLiquidHover::moved(const HoverTrackingButton& button, Point location) {
  if (hoveredControl() != &button || !eligible(button) || host_.reducesMotion()) return;
  const Rect b = button.bounds();
  const double halfWidth = b.size.width / 2, halfHeight = b.size.height / 2;
  // Gives the pointer's place as -1 to 1 across the control. At x 33 in a 44-wide button it is
  // 0.5, which moves the lens 1.5 points. A control less than 2 points wide gives 0, which also
  // avoids dividing by zero.
  const double nx = halfWidth >= 1 ? std::clamp((location.x - b.center().x) / halfWidth, -1.0, 1.0) : 0;
  const double ny = halfHeight >= 1 ? std::clamp((location.y - b.center().y) / halfHeight, -1.0, 1.0) : 0;
  // Offsets start from the resting frame and not from the lens's last place, so they do not add up
  // as the pointer moves.
  const Rect to{{controlFrame_.origin.x + 3 * nx, controlFrame_.origin.y + 2 * ny}, controlFrame_.size};
  highlight_->move(to, false, true);
}

void BubbleLiquidHover::refresh() {
  highlight_->frame = host_.barViews().container->bounds();
  auto* control = hoveredControl();
  if (!control) return;
  if (!eligible(*control)) {
    clear("action_unavailable");
    return;
  }
  const Rect frame = insetFrame(*control);
  // An unchanged control leaves the lens alone, together with its lean towards the pointer and any
  // animation still running.
  if (frame == controlFrame_) return;
  controlFrame_ = frame;
  // Passed as reduced motion whatever the setting, so the lens jumps along with a control that the
  // layout has moved.
  highlight_->move(frame, true, false);
}

// Drops the highlight at once, without a fade. It is hidden even when no control is tracked, for
// instance because the button has gone, but then nothing is logged.
void BubbleLiquidHover::clear(const std::string& reason) {
  if (hoveredControl()) notice("[LiquidHover] phase=cleared reason=" + reason);
  hovered_.reset();
  highlight_->hide(false);
}

}  // namespace rz
