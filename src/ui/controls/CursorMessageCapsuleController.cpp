/*
 * Shows a short message in a capsule beside the pointer, revealed a character at a time, held,
 * then shrunk away. A call to show passes through configure to applyNewMessage; from there each
 * timed step schedules the next until finishAutoDismissal resets the state. The phase and the task
 * generation decide whether a pending step may still act, and a new message or a hide goes through
 * resetPresentation first. Geometry meets in applyCapsuleSize, which resizes the views and calls
 * move to place the panel again. While shown, the controller is registered with the shared
 * presenter, which forwards pointer moves to it.
 */
#include "ui/controls/CursorMessageCapsuleController.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "foundation/Diagnostics.h"
#include "platform/controls.h"
#include "platform/display.h"
#include "platform/drawing.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "platform/text_layout.h"
#include "ui/bubble/DevelopmentGlassTone.h"
#include "ui/controls/CursorMessageTiming.h"
#include "ui/controls/FloatingPanel.h"

namespace rz {

using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

constexpr double kCapsuleHeight = 30;
constexpr double kIconColumn = 30;
constexpr double kTrailingMargin = 12;
// Caps the text part together with its 12 points of padding, so the widest capsule is 320 + 30 +
// 12 = 362 points.
constexpr double kTextCap = 320;

platform::Font capsuleFont() { return platform::Font::system(13, platform::FontWeight::medium); }

double milliseconds(platform::Duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

std::string integerText(double value) { return std::to_string(static_cast<long long>(std::trunc(value))); }

// The message text, centred and clipped, in the capsule's font. A label to
// whoever reads the panel's texts; drawn at whole points.
class CursorMessageTextView final : public platform::TextField {
 public:
  static std::shared_ptr<CursorMessageTextView> make(Rect frame) {
    auto view = std::shared_ptr<CursorMessageTextView>(new CursorMessageTextView(frame));
    view->font = capsuleFont();
    view->textColor = platform::Color::black();
    return view;
  }
  void setStringValue(std::string value) {
    text = std::move(value);
    setNeedsDisplay();
  }
  const std::string& stringValue() const { return text; }
  void setTextColor(platform::Color color) {
    textColor = color;
    setNeedsDisplay();
  }

  void paint(platform::GraphicsContext& context) const override {
    if (text.empty()) return;
    const auto metrics = platform::measureText(text, font);
    const Rect b = bounds();
    context.saveState();
    context.clipToPath(platform::Path::rect(b));
    // Text wider than the view gets a negative offset and loses both ends to the clip: 400 points
    // of text in 320 start at -40.
    context.drawText(text, font, textColor.value_or(platform::Color::black()),
                     {std::floor((b.size.width - metrics.width) / 2), std::floor((b.size.height - metrics.height) / 2)});
    context.restoreState();
  }

 private:
  explicit CursorMessageTextView(Rect frame) : TextField(frame, "cursorMessageText") {}
};

platform::PanelSettings capsulePanelSettings(bool glass) {
  auto settings = floatingPanelSettings({{0, 0}, {kCapsuleHeight, kCapsuleHeight}}, !glass);
  // Mouse events are ignored so that the capsule, which stays close to the pointer, does not take
  // clicks meant for what lies under it.
  settings.ignoresMouseEvents = true;
  return settings;
}

}  // namespace

const char* rawText(CursorMessageCapsuleLifecyclePhase phase) {
  switch (phase) {
    case CursorMessageCapsuleLifecyclePhase::hidden: return "hidden";
    case CursorMessageCapsuleLifecyclePhase::revealing: return "revealing";
    case CursorMessageCapsuleLifecyclePhase::holding: return "holding";
    case CursorMessageCapsuleLifecyclePhase::collapsing: return "collapsing";
  }
  return "hidden";
}

std::optional<BundleImage> CursorMessageBrandIconPolicy::loadImage(const platform::Bundle& bundle) {
  return loadBundleTemplateImage(bundle, kResourceName, {18, 18});
}

double CursorMessageCapsuleMetrics::requiredTextWidth(const std::string& text) {
  // A label's intrinsic width is its text's measured width rounded up; it is
  // measured here without making a label (a view) per reveal step.
  return std::ceil(platform::measureText(text, capsuleFont()).width);
}

double CursorMessageCapsuleMetrics::capsuleWidth(const std::string& text) {
  // A text measuring 80.2 rounds up to 81 and gives 93 + 30 + 12 = 135; one measuring 500 is held
  // at 320 and gives 362.
  const double textPart = std::min(std::ceil(requiredTextWidth(text)) + 12, kTextCap);
  return std::max(textPart + kIconColumn + kTrailingMargin, kCapsuleHeight);
}

// --- Presenter -------------------------------------------------------------------------------

CursorMessagePresenter& CursorMessagePresenter::shared() {
  static CursorMessagePresenter presenter;
  return presenter;
}

void CursorMessagePresenter::moveVisibleMessages(Point pointer) {
  RZ_ASSERT_MAIN_THREAD();
  // A move may not change the set, but copy it so that it could.
  const auto controllers = visible_;
  for (auto* controller : controllers) {
    // Membership is tested before the pointer is used, so a controller that left the set during
    // this loop is not touched.
    if (visible_.contains(controller) && controller->isVisible()) controller->move(pointer);
  }
}

// --- Construction ----------------------------------------------------------------------------

struct CursorMessageCapsuleController::Views {
  std::shared_ptr<platform::View> content;
  std::shared_ptr<platform::View> surface;
  std::shared_ptr<platform::GlassEffectView> glass;  // the surface, when it is glass
  std::shared_ptr<platform::View> luminosityWash;
  std::shared_ptr<BundleTemplateImageView> brandIcon;
  std::shared_ptr<CursorMessageTextView> message;
};

CursorMessageCapsuleController::CursorMessageCapsuleController(CursorMessageCapsuleEnvironment environment,
                                                               int glassStrengthPercent,
                                                               std::optional<BundleImage> brandIcon,
                                                               platform::Scheduler& scheduler,
                                                               platform::TaskRunner& mainThread)
    : environment_(environment),
      scheduler_(scheduler),
      mainThread_(mainThread),
      glassStrengthPercent_(glassStrengthPercent),
      brandIcon_(std::move(brandIcon)),
      views_(std::make_unique<Views>()),
      foregroundTone_(DevelopmentGlassBackdropTone::light) {
  // Without a panel source from the environment, the controller makes one and keeps it, since the
  // environment holds just a plain pointer.
  if (!environment_.panels) {
    ownRecorder_ = std::make_unique<platform::PanelRecorder>(environment_.display);
    environment_.panels = ownRecorder_.get();
  }
  const bool glass = !environment_.display || environment_.display->osMajorVersion() >= 26;
  const Rect start{{0, 0}, {kCapsuleHeight, kCapsuleHeight}};
  auto& v = *views_;
  v.message = CursorMessageTextView::make(start);
  v.content = platform::View::make(start, "cursorMessageContent");
  v.luminosityWash = platform::View::make(start, "cursorMessageWash");
  v.brandIcon = BundleTemplateImageView::make({{6, 6}, {18, 18}}, "cursorMessageBrandIcon");
  v.brandIcon->image = brandIcon_;
  if (glass) {
    v.glass = platform::GlassEffectView::make(start, "cursorMessageSurface");
    v.glass->style = platform::GlassEffectView::Style::regular;
    v.glass->cornerRadius = 15;
    v.glass->setContentView(platform::View::make(start, "cursorMessageGlassContent"));
    v.surface = v.glass;
  } else {
    auto effect = platform::VisualEffectView::make(start, "cursorMessageSurface");
    effect->material = 13;
    effect->blendingMode = 0;
    effect->state = 1;
    effect->cornerRadius = 15;
    effect->backgroundColor = platform::Color::black(glassStrengthPercent_ / 100.0);
    v.surface = effect;
  }
  v.luminosityWash->cornerRadius = 15;
  v.luminosityWash->backgroundColor = platform::Color{0.9, 0.9, 0.9, 0.82};
  // Added from back to front: the wash covers the surface, and the icon and text lie over the
  // wash.
  v.content->addSubview(v.surface);
  v.content->addSubview(v.luminosityWash);
  v.content->addSubview(v.brandIcon);
  v.content->addSubview(v.message);
  v.content->masksToBounds = true;

  panel_ = environment_.panels->makePanel(capsulePanelSettings(glass), "cursorMessageCapsule");
  panel_->setFrame(start, false);
  panel_->setContentView(v.content);
  applySpeechBubbleGlassAppearance();
  if (glass && environment_.display) {
    // The observation's callbacks hold the alive flag weakly and check it before using the
    // controller, so one arriving after destruction falls back to a strength of 20 or does
    // nothing.
    std::weak_ptr<bool> alive = alive_;
    glassToneObservation_ = DevelopmentGlassToneObservation::make(
        "cursor_message", v.surface, {v.surface},
        [this, alive] { return alive.lock() && *alive.lock() ? glassStrengthPercent_ : 20; },
        [this, alive](DevelopmentGlassBackdropTone tone) {
          if (auto live = alive.lock(); live && *live) applyMessageForeground(tone);
        },
        *environment_.display);
    glassToneObservation_->refresh();
  }
}

// Clears the alive flag first so that callbacks still on their way turn into no-ops, then leaves
// the presenter, which holds a bare pointer to this controller.
CursorMessageCapsuleController::~CursorMessageCapsuleController() {
  *alive_ = false;
  cancelMessageTask();
  CursorMessagePresenter::shared().remove(this);
  panel_->close();
}

// On glass the strength becomes a tint chosen for the backdrop's tone. Otherwise the light tone is
// assumed and the strength becomes the opacity of black, 20 percent giving 0.2.
void CursorMessageCapsuleController::applySpeechBubbleGlassAppearance() {
  auto& v = *views_;
  const bool glass = v.glass && (!environment_.display || environment_.display->osMajorVersion() >= 26);
  if (glass) {
    const auto tone = v.glass->contentView()
                          ? DevelopmentGlassTintPolicy::backdropTone(v.glass->contentView()->effectiveAppearance())
                          : DevelopmentGlassBackdropTone::light;
    v.glass->style = platform::GlassEffectView::Style::regular;
    v.glass->tintColor = DevelopmentGlassTintPolicy::tint(glassStrengthPercent_, tone);
    applyMessageForeground(tone);
    return;
  }
  applyMessageForeground(DevelopmentGlassBackdropTone::light);
  v.surface->backgroundColor = platform::Color::black(glassStrengthPercent_ / 100.0);
}

// A light tone puts a pale wash behind black text and icon; any other tone clears the wash and
// turns both white. The text view asks for its own redraw, so just the wash and icon are marked
// here.
void CursorMessageCapsuleController::applyMessageForeground(DevelopmentGlassBackdropTone tone) {
  auto& v = *views_;
  foregroundTone_ = tone;
  const bool light = tone == DevelopmentGlassBackdropTone::light;
  v.luminosityWash->backgroundColor = light ? platform::Color{0.9, 0.9, 0.9, 0.82} : platform::Color::clear();
  v.message->setTextColor(light ? platform::Color::black() : platform::Color::white());
  v.brandIcon->contentTint = light ? platform::Color::black() : platform::Color::white();
  v.luminosityWash->setNeedsDisplay();
  v.brandIcon->setNeedsDisplay();
}

const std::string& CursorMessageCapsuleController::revealedText() const { return views_->message->stringValue(); }

// --- Presentation ----------------------------------------------------------------------------

void CursorMessageCapsuleController::show(const CursorMessage& message, Point pointer, Handler onRevealCompleted,
                                          Handler onRevealInterrupted, Handler onAutoDismissCompleted) {
  RZ_ASSERT_MAIN_THREAD();
  configure(message, std::move(onRevealCompleted), std::move(onRevealInterrupted), std::move(onAutoDismissCompleted));
  // After configure the displayed message can be another one or none: blank text clears it, and
  // the handlers called on the way may show or hide something themselves. In that case this call
  // must not raise the panel.
  if (displayedMessage_ != message) return;
  // Placed before it is ordered front, so the panel does not appear at its old position first.
  move(pointer);
  panel_->orderFrontRegardless();
  CursorMessagePresenter::shared().add(this);
  if (glassToneObservation_) {
    glassToneObservation_->refresh();
    if (const auto tone = glassToneObservation_->currentTone()) {
      applyMessageForeground(*tone);
      panel_->noteDisplayChange();
    }
  }
}

// Sorts a request into three cases. Blank text ends the presentation and takes the panel down; the
// message already displayed runs on untouched, and the new handlers are dropped; another message
// interrupts the old one and starts afresh. Trimming serves the blank test alone, and the text is
// shown as given.
void CursorMessageCapsuleController::configure(const CursorMessage& message, Handler onRevealCompleted,
                                               Handler onRevealInterrupted, Handler onAutoDismissCompleted) {
  if (platform::trimmingWhitespaceAndNewlines(message.text).empty()) {
    resetPresentation(true);
    panel_->orderOut();
    return;
  }
  if (displayedMessage_ == message) return;
  // The reset clears all three handlers, so it has to come before the new ones are stored.
  resetPresentation(true);
  revealCompletedHandler_ = std::move(onRevealCompleted);
  revealInterruptedHandler_ = std::move(onRevealInterrupted);
  autoDismissCompletedHandler_ = std::move(onAutoDismissCompleted);
  applyNewMessage(message);
}

void CursorMessageCapsuleController::applyNewMessage(const CursorMessage& message) {
  displayedMessage_ = message;
  pointerMovementCount_ = 0;
  phase_ = CursorMessageCapsuleLifecyclePhase::revealing;
  // Every step's width is measured here, back to back, rather than one per
  // 42 ms step: a step then wakes to no text layout, whose code and tables
  // a step found gone cold after its sleep (a quarter of a millisecond
  // each, against a few microseconds measured here).
  const auto boundaries = platform::characterBoundaries(message.text);
  characterEnds_.clear();
  revealWidths_.clear();
  // Builds two lists with the same index: where each character ends in bytes, and the capsule
  // width once it is shown. Boundaries 0, 1, 3, a one-byte character then a two-byte one, give the
  // ends 1 and 3, so substr does not cut a character in half.
  for (size_t i = 1; i < boundaries.size(); ++i) {
    characterEnds_.push_back(boundaries[i]);
    revealWidths_.push_back(CursorMessageCapsuleMetrics::capsuleWidth(message.text.substr(0, boundaries[i])));
  }
  revealedCharacterCount_ = 0;
  revealReceipts_.clear();
  collapseReceipts_.clear();
  completedHoldStartedAt_.reset();
  collapseStartedAt_.reset();
  collapseFrameRenderMilliseconds_.clear();
  collapseRequestedSleepMilliseconds_.clear();
  completedLifecycleTiming_.reset();
  requiredMessageWidth_ = std::ceil(CursorMessageCapsuleMetrics::requiredTextWidth(message.text));
  // Known from the start so that move can choose a side of the pointer for the full width, and the
  // collapse has a size to scale down from.
  finalCapsuleSize_ = {CursorMessageCapsuleMetrics::capsuleWidth(message.text), kCapsuleHeight};
  // The first character appears at once. For a message of one character the next line already
  // reports completion and starts the hold, and the last line then finds nothing left to schedule.
  revealNextCharacter();
  reportRevealCompletionIfNeeded();
  scheduleRemainingCharacterReveal();
}

void CursorMessageCapsuleController::revealNextCharacter() {
  if (revealedCharacterCount_ >= messageCharacterCount()) return;
  const double width = revealWidths_[revealedCharacterCount_];
  std::string prefix = displayedMessage_->text.substr(0, characterEnds_[revealedCharacterCount_]);
  ++revealedCharacterCount_;
  views_->message->setStringValue(std::move(prefix));
  applyCapsuleSize({width, kCapsuleHeight});
  revealReceipts_.push_back({revealedCharacterCount_, width});
}

void CursorMessageCapsuleController::reportRevealCompletionIfNeeded() {
  if (revealedCharacterCount_ < messageCharacterCount() || phase_ != CursorMessageCapsuleLifecyclePhase::revealing) {
    return;
  }
  // Both reveal handlers are cleared and the phase moved on before the call, so completion is
  // reported once and a later reset cannot call the same reveal interrupted.
  auto completed = std::move(revealCompletedHandler_);
  revealCompletedHandler_ = nullptr;
  revealInterruptedHandler_ = nullptr;
  phase_ = CursorMessageCapsuleLifecyclePhase::holding;
  completedHoldStartedAt_ = scheduler_.clock().systemUptime();
  if (completed) completed();
  scheduleCompletedLifecycle();
}

// Runs a step on the main thread unless the controller is gone or the tasks were cancelled
// meanwhile. The generation captured here is what stops a step sent by post, since that path
// leaves no handle in messageTask_ to cancel.
void CursorMessageCapsuleController::after(platform::Duration delay, std::function<void()> step) {
  std::weak_ptr<bool> alive = alive_;
  const uint64_t generation = taskGeneration_;
  auto guarded = [this, alive, generation, step = std::move(step)] {
    auto live = alive.lock();
    if (!live || !*live || generation != taskGeneration_) return;
    step();
  };
  if (delay <= platform::Duration::zero()) {
    // An overdue frame yields once to the loop instead of sleeping.
    mainThread_.post(std::move(guarded));
    return;
  }
  messageTask_ = scheduler_.schedule(delay, mainThread_, std::move(guarded),
                                    platform::TimerClock::continuous);
}

void CursorMessageCapsuleController::cancelMessageTask() {
  ++taskGeneration_;
  messageTask_.cancel();
  messageTask_ = {};
}

// Reveals one character per timer and schedules itself again; five characters take four intervals,
// as the first is shown without waiting.
void CursorMessageCapsuleController::scheduleRemainingCharacterReveal() {
  if (revealedCharacterCount_ >= messageCharacterCount()) return;
  after(CursorMessageTiming::kCharacterInterval, [this] {
    revealNextCharacter();
    if (revealedCharacterCount_ < messageCharacterCount()) {
      scheduleRemainingCharacterReveal();
      return;
    }
    messageTask_ = {};
    reportRevealCompletionIfNeeded();
  });
}

void CursorMessageCapsuleController::scheduleCompletedLifecycle() {
  cancelMessageTask();
  after(CursorMessageTiming::kHold, [this] {
    if (phase_ != CursorMessageCapsuleLifecyclePhase::holding) return;
    phase_ = CursorMessageCapsuleLifecyclePhase::collapsing;
    // The uptime stamp feeds the timing receipt, while the continuous instant is the base of the
    // frame deadlines and matches the clock the timer uses.
    collapseStartedAt_ = scheduler_.clock().systemUptime();
    collapseStartInstant_ = scheduler_.clock().continuous();
    scheduleCollapseFrame(1);
  });
}

void CursorMessageCapsuleController::scheduleCollapseFrame(int frameIndex) {
  // Deadlines count from the collapse start, so a late frame shortens the
  // next wait instead of stretching the collapse.
  const auto deadline = collapseStartInstant_ + CursorMessageTiming::kCollapseFrameInterval * frameIndex;
  const auto left = std::max(deadline - scheduler_.clock().continuous(), platform::Duration::zero());
  collapseRequestedSleepMilliseconds_.push_back(milliseconds(left));
  after(left, [this, frameIndex] {
    if (phase_ != CursorMessageCapsuleLifecyclePhase::collapsing) return;
    applyCollapseFrame(frameIndex);
    if (frameIndex < CursorMessageTiming::kCollapseFrames) {
      scheduleCollapseFrame(frameIndex + 1);
      return;
    }
    messageTask_ = {};
    finishAutoDismissal();
  });
}

void CursorMessageCapsuleController::applyCollapseFrame(int frameIndex) {
  // Each frame takes an eighth off the final size: at frame 4 a 200 by 30 capsule measures 100 by
  // 15. Frame 8 gives scale 0, where the floor of 1 keeps the panel from having an empty size.
  const double scale = 1 - 0.125 * std::clamp(frameIndex, 0, 8);
  const Size size{std::max(scale * finalCapsuleSize_.width, 1.0), std::max(scale * finalCapsuleSize_.height, 1.0)};
  const auto before = scheduler_.clock().systemUptime();
  applyCapsuleSize(size);
  collapseFrameRenderMilliseconds_.push_back(milliseconds(scheduler_.clock().systemUptime() - before));
  collapseReceipts_.push_back({frameIndex, size});
}

void CursorMessageCapsuleController::finishAutoDismissal() {
  if (phase_ != CursorMessageCapsuleLifecyclePhase::collapsing) return;
  // Copied out because the reset below clears the handler. It is called last, when the controller
  // is already hidden and ready to take another message.
  auto dismissed = autoDismissCompletedHandler_;
  const auto first = scheduler_.clock().systemUptime();
  panel_->orderOut();
  const auto second = scheduler_.clock().systemUptime();
  if (completedHoldStartedAt_ && collapseStartedAt_) {
    CursorMessageLifecycleTimingReceipt receipt;
    receipt.holdMilliseconds = milliseconds(*collapseStartedAt_ - *completedHoldStartedAt_);
    receipt.collapseMilliseconds = milliseconds(second - *collapseStartedAt_);
    receipt.orderOutMilliseconds = milliseconds(second - first);
    receipt.frameRenderMilliseconds = collapseFrameRenderMilliseconds_;
    receipt.requestedFrameSleepMilliseconds = collapseRequestedSleepMilliseconds_;
    const auto& renders = receipt.frameRenderMilliseconds;
    const double renderTotal = std::accumulate(renders.begin(), renders.end(), 0.0);
    const double renderMax = renders.empty() ? 0 : *std::max_element(renders.begin(), renders.end());
    const double sleepTotal = std::accumulate(receipt.requestedFrameSleepMilliseconds.begin(),
                                              receipt.requestedFrameSleepMilliseconds.end(), 0.0);
    Diagnostics::shared().record("[CursorMessageTiming] holdMs=" + integerText(receipt.holdMilliseconds) +
                                     " collapseMs=" + integerText(receipt.collapseMilliseconds) +
                                     " frameRenderTotalMs=" + integerText(renderTotal) +
                                     " frameRenderMaxMs=" + integerText(renderMax) +
                                     " requestedSleepMs=" + integerText(sleepTotal) +
                                     " orderOutMs=" + integerText(receipt.orderOutMilliseconds) +
                                     " frames=" + std::to_string(renders.size()),
                                 DiagnosticLevel::notice, {});
    // Moved after the log line is built, as renders refers into the receipt. The reset leaves this
    // value alone, so it can be read until the next message starts.
    completedLifecycleTiming_ = std::move(receipt);
  }
  resetPresentation(false);
  if (dismissed) dismissed();
}

void CursorMessageCapsuleController::applyCapsuleSize(Size size) {
  auto& v = *views_;
  panel_->setFrame({panel_->frame.origin, size}, panel_->isVisible());
  const Rect local{{0, 0}, size};
  v.surface->frame = local;
  v.content->frame = local;
  v.luminosityWash->frame = local;
  v.luminosityWash->cornerRadius = size.height / 2;
  if (v.glass && v.glass->contentView()) v.glass->contentView()->frame = local;
  v.surface->cornerRadius = size.height / 2;
  // Icon and text shrink with the height but do not grow past full size. At 100 by 15 the factor
  // is 0.5: a 9-point icon sits at (3, 3) and the text starts at 15 with a width of 100 - 15 - 6 =
  // 79.
  const double s = std::min(size.height / kCapsuleHeight, 1.0);
  v.brandIcon->frame = {{6 * s, std::max((size.height - 18 * s) / 2, 0.0)}, {18 * s, 18 * s}};
  v.message->frame = {{30 * s, 0}, {std::max(size.width - 30 * s - 12 * s, 0.0), size.height}};
  panel_->noteDisplayChange();
  // The new width can shift the panel's origin, so it is placed again at the last pointer; an
  // equal pointer is not counted as a movement.
  if (latestPointer_) move(*latestPointer_);
}

void CursorMessageCapsuleController::move(Point pointer) {
  if (panel_->isVisible() && latestPointer_ && (latestPointer_->x != pointer.x || latestPointer_->y != pointer.y)) {
    ++pointerMovementCount_;
  }
  latestPointer_ = pointer;

  std::optional<Rect> area;
  // Takes the visible area of the screen under the pointer, then the main screen's, and with
  // neither a 1000 by 700 box around the pointer.
  if (environment_.screens) {
    for (const auto& screen : environment_.screens->screens()) {
      if (screen.frame.contains(pointer)) {
        area = screen.visibleFrame;
        break;
      }
    }
    if (!area) {
      if (auto main = environment_.screens->mainScreen()) area = main->visibleFrame;
    }
  }
  Rect bounds = area.value_or(Rect{{pointer.x - 500, pointer.y - 350}, {1000, 700}});
  bounds = {{bounds.minX() + 4, bounds.minY() + 4}, {bounds.size.width - 8, bounds.size.height - 8}};

  const Size current = panel_->frame.size;
  // The side is chosen with the final width so the capsule does not jump across the pointer while
  // it grows; the left position uses the current width to keep a gap of 10. With a right limit of
  // 1436, pointer 1300 and final width 200, 1510 does not fit, so a 60-point capsule goes to 1230.
  const double candidateX = pointer.x + 10 + finalCapsuleSize_.width <= bounds.maxX() ? pointer.x + 10
                                                                                       : pointer.x - 10 - current.width;
  const double x =
      std::min(std::max(candidateX, bounds.minX()), std::max(bounds.minX(), bounds.maxX() - current.width));
  const double candidateY = pointer.y - current.height / 2;
  const double y =
      std::min(std::max(candidateY, bounds.minY()), std::max(bounds.minY(), bounds.maxY() - current.height));
  panel_->setFrameOrigin({x, y});
  if (glassToneObservation_) glassToneObservation_->refresh();
}

// Ends the current presentation without ordering the panel out, which is left to the callers so
// that a replacing message can reuse a visible panel.
void CursorMessageCapsuleController::resetPresentation(bool reportInterruption) {
  CursorMessagePresenter::shared().remove(this);
  if (displayedMessage_) {
    Diagnostics::shared().record(
        "[CursorMessageCapsule] state=presentation_finished movementEvents=" + std::to_string(pointerMovementCount_),
        DiagnosticLevel::notice, {});
  }
  cancelMessageTask();
  // Worked out before the state is cleared; with no message displayed there is nothing to
  // interrupt, so that counts as complete.
  const bool revealComplete = !displayedMessage_ || revealedCharacterCount_ >= messageCharacterCount();
  auto interrupted = std::move(revealInterruptedHandler_);
  revealCompletedHandler_ = nullptr;
  revealInterruptedHandler_ = nullptr;
  autoDismissCompletedHandler_ = nullptr;
  // The owner reads how far the reveal came, so it hears before the state goes.
  if (reportInterruption && !revealComplete && interrupted) interrupted();
  displayedMessage_.reset();
  phase_ = CursorMessageCapsuleLifecyclePhase::hidden;
  characterEnds_.clear();
  revealWidths_.clear();
  revealedCharacterCount_ = 0;
  views_->message->setStringValue("");
}

// A second hide finds no message, so it neither logs nor reports an interruption again.
void CursorMessageCapsuleController::hide(bool reportInterruption) {
  RZ_ASSERT_MAIN_THREAD();
  resetPresentation(reportInterruption);
  panel_->orderOut();
}

}  // namespace rz
