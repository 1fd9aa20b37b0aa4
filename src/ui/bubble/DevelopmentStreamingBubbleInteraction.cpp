// What the user does with the speech bubble itself: pointer tracking over
// it, dragging it by its rim, the feedback categories, the hover prompt
// that names a control-bubble action, and the history controls.

#include <algorithm>
#include <cmath>

#include "foundation/Diagnostics.h"
#include "platform/cursor.h"
#include "platform/text.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"

namespace rz {

using platform::Point;
using platform::Rect;
using Phase = DevelopmentStreamingBubbleController::PresentationPhase;

namespace {

void notice(const std::string& line) {
  Diagnostics::shared().recordWithRemoteReceipt(line, DiagnosticLevel::notice);
}

const char* word(bool value) { return value ? "true" : "false"; }

bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

bool intersects(const Rect& a, const Rect& b) {
  return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

Rect moved(Rect r, double dx, double dy) { return {{r.origin.x + dx, r.origin.y + dy}, r.size}; }

Rect unionOf(const Rect& a, const Rect& b) {
  const double minX = std::min(a.minX(), b.minX()), minY = std::min(a.minY(), b.minY());
  const double maxX = std::max(a.maxX(), b.maxX()), maxY = std::max(a.maxY(), b.maxY());
  return {{minX, minY}, {maxX - minX, maxY - minY}};
}

constexpr double kHoverPromptHeight = 36;
constexpr double kFeedbackCategoriesHeight = 56;

double hoverPromptWidth(BubbleActionHoverPrompt prompt) {
  switch (prompt) {
    case BubbleActionHoverPrompt::feedback:
    case BubbleActionHoverPrompt::feedbackAcknowledged: return 152;
    case BubbleActionHoverPrompt::history:
    case BubbleActionHoverPrompt::comment: return 116;
    case BubbleActionHoverPrompt::search: return 96;
    case BubbleActionHoverPrompt::post:
    case BubbleActionHoverPrompt::reply: return 88;
    case BubbleActionHoverPrompt::addAndReturn: return 72;
    case BubbleActionHoverPrompt::close:
    case BubbleActionHoverPrompt::undo:
    case BubbleActionHoverPrompt::redo:
    case BubbleActionHoverPrompt::send:
    case BubbleActionHoverPrompt::enter: return 80;
  }
  return 80;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pointer and mouse interactivity

void DevelopmentStreamingBubbleController::refreshMouseInteractivity() {
  const auto& rim = *views_.dragRimView;
  bool takes = rim.isDragging() || rim.isHovering() || recoveryActionsVisible_;
  if (!takes && feedbackPromptPresented_) takes = !views_.feedbackCategories->hidden;
  views_.panel->setIgnoresMouseEvents(!takes);
}

void DevelopmentStreamingBubbleController::updatePointerLocation(Point point) {
  auto& rim = *views_.dragRimView;
  if (rim.isDragging()) return;
  const bool visible = views_.panel->isVisible();
  const Rect bubble = speechPanelFrame();
  const bool expands = visible && (phase_ == Phase::listening || phase_ == Phase::history) &&
                       retainedTranscriptLineCount_ > configuration_.transcriptActiveLineCount &&
                       finite(point) && bubble.contains(point);
  setTranscriptHistoryExpanded(expands, "pointer");
  if (!visible) {
    rim.setHovering(false);
    refreshMouseInteractivity();
    return;
  }
  const Point local{point.x - bubble.origin.x, point.y - bubble.origin.y};
  rim.setHovering(finite(point) && rim.containsRimPoint(local));
  refreshMouseInteractivity();
  if (rim.isHovering()) environment_.pointer.setCurrentCursor(platform::Cursor::openHand());
}

// ---------------------------------------------------------------------------
// Dragging

void DevelopmentStreamingBubbleController::recordBubbleDrag(const std::string& phase) {
  notice("[SpeechBubbleDrag] trace=" + activeTraceID_ + " phase=" + phase +
         " manualPlacement=" + word(manuallyPlacedFrame_.has_value()) +
         " moved=" + word(dragLastTranslation_.x != 0 || dragLastTranslation_.y != 0) +
         " input=native_rim destination=unchanged");
}

// Begin and hide end any drag: the rim lets go, the hand-placed frame is
// forgotten, and a drag in progress is recorded as cancelled.
void DevelopmentStreamingBubbleController::endDragForSession() {
  auto& rim = *views_.dragRimView;
  const bool wasDragging = rim.isDragging();
  rim.cancelDrag();
  rim.setHovering(false);
  dragStartPointer_.reset();
  dragStartFrame_.reset();
  manuallyPlacedFrame_.reset();
  manualVisibleFrame_.reset();
  if (wasDragging) recordBubbleDrag("cancelled");
}

void DevelopmentStreamingBubbleController::beginBubbleDrag(Point point) {
  if (phase_ == Phase::hidden || !views_.panel->isVisible() || !finite(point)) {
    views_.dragRimView->cancelDrag();
    return;
  }
  const Rect frame = speechPanelFrame();
  dragStartPointer_ = point;
  dragStartFrame_ = frame;
  dragLastTranslation_ = {0, 0};
  dragWasClamped_ = false;
  manuallyPlacedFrame_ = frame;
  manualVisibleFrame_.reset();
  for (const auto& screen : environment_.screens.screens()) {
    if (screen.frame.contains(point)) {
      manualVisibleFrame_ = screen.visibleFrame;
      break;
    }
  }
  views_.panel->setIgnoresMouseEvents(false);
  recordBubbleDrag("began");
}

void DevelopmentStreamingBubbleController::moveBubbleDrag(Point point) {
  if (!dragStartPointer_ || !dragStartFrame_ || !finite(point)) return;
  const Rect current = speechPanelFrame();
  // A pointer off every screen keeps the bubble on the screen it is on.
  std::optional<platform::Screen> screen;
  const auto screens = environment_.screens.screens();
  for (const auto& candidate : screens) {
    if (candidate.frame.contains(point)) {
      screen = candidate;
      break;
    }
  }
  if (!screen) {
    for (const auto& candidate : screens) {
      if (intersects(candidate.frame, current)) {
        screen = candidate;
        break;
      }
    }
  }
  if (!screen) return;
  const Rect base = manuallyPlacedFrame_.value_or(current);
  Rect group = current;
  if (actionFrameForDrag) {
    if (const auto control = actionFrameForDrag()) group = unionOf(group, *control);
  }
  // The group as it stood when the drag began, then where the pointer asks.
  const Rect start = moved(group, base.origin.x - current.origin.x - dragLastTranslation_.x,
                           base.origin.y - current.origin.y - dragLastTranslation_.y);
  const Rect proposed = moved(start, point.x - dragStartPointer_->x, point.y - dragStartPointer_->y);
  const Rect clamped = DevelopmentBubblePlacementEngine::clampedDragFrame(proposed, screen->visibleFrame);
  dragWasClamped_ = clamped.origin != proposed.origin;
  const Point translation{clamped.origin.x - start.origin.x, clamped.origin.y - start.origin.y};
  const Point previous = dragLastTranslation_;
  dragLastTranslation_ = translation;
  manualVisibleFrame_ = screen->visibleFrame;
  if (translation == previous) return;
  manuallyPlacedFrame_ = moved(base, translation.x - previous.x, translation.y - previous.y);
  setSpeechPanelFrame(*manuallyPlacedFrame_, true);
  const Rect now = speechPanelFrame();
  if (onDragTranslation) onDragTranslation({now.origin.x - current.origin.x, now.origin.y - current.origin.y});
  if (actionHoverPrompt_) positionActionHoverPrompt();
  recordSpeechBubbleTimeline();
  if (onVisibleConversationGeometryChange) onVisibleConversationGeometryChange(networkQualityAvoidanceObstacles());
}

// ---------------------------------------------------------------------------
// Feedback categories

void DevelopmentStreamingBubbleController::setFeedbackPromptVisible(bool visible) {
  if (visible && phase_ != Phase::hidden) {
    if (actionHoverPrompt_) {
      hideActionHoverPrompt("feedback_menu_opened");
    } else {
      views_.actionHoverPanel->orderOut();
    }
    if (feedbackPromptPresented_) return;
  } else {
    if (!feedbackPromptPresented_) return;
    visible = false;
  }
  selectedFeedbackCategory_.reset();
  if (onFeedbackCategoryChange) onFeedbackCategoryChange(false);
  views_.feedbackCategories->hidden = true;
  refreshMouseInteractivity();
  updateFeedbackCategoryAppearance();
  feedbackPromptPresented_ = visible;
  if (visible) {
    views_.feedbackCategories->hidden = false;
    views_.feedbackPromptSurface->hidden = true;
    views_.panel->setIgnoresMouseEvents(false);
    notice("[FeedbackCategories] phase=shown delayMs=0");
  }
  if (phase_ != Phase::hidden) render(false, false, "feedback_prompt");
  const Rect surface = views_.feedbackPromptSurface->frame;
  const bool contained = views_.contentView->bounds().contains(surface);
  const long gap = std::lround(views_.rowsContainer->frame.minY() - surface.maxY());
  notice(std::string("[FeedbackPrompt] owner=speech_bubble visible=") + word(visible) + " contained=" + word(contained) +
         " rowsGap=" + std::to_string(gap) + " reservedHeight=" +
         std::to_string(static_cast<int>(kFeedbackCategoriesHeight)));
}

void DevelopmentStreamingBubbleController::selectFeedbackCategory(DictationFeedbackCategory category) {
  if (!feedbackPromptPresented_ || views_.feedbackCategories->hidden || feedbackSubmissionPending) return;
  selectedFeedbackCategory_ = category;
  updateFeedbackCategoryAppearance();
  notice(std::string("[FeedbackCategories] phase=selected category=") + rawText(category));
  if (onFeedbackCategoryChange) onFeedbackCategoryChange(true);
}

void DevelopmentStreamingBubbleController::updateFeedbackCategoryAppearance() {
  const auto label = platform::labelColor(views_.contentView->effectiveAppearance());
  for (const auto& [button, category] :
       {std::pair{views_.punctuationFeedbackButton, DictationFeedbackCategory::badPunctuation},
        std::pair{views_.correctionFeedbackButton, DictationFeedbackCategory::badCorrection}}) {
    const bool selected = selectedFeedbackCategory_ == category;
    button->isOn = selected;
    button->backgroundColor = label.withAlpha(selected ? 0.2 : 0.08);
    button->borderColor = label.withAlpha(selected ? 0.75 : 0.18);
    button->borderWidth = 1;
    button->setNeedsDisplay();
  }
}

// ---------------------------------------------------------------------------
// Hover prompt

void DevelopmentStreamingBubbleController::setActionHoverPrompt(std::optional<BubbleActionHoverPrompt> prompt) {
  const bool available = (phase_ == Phase::listening || phase_ == Phase::history) && views_.panel->isVisible();
  if (prompt && available) {
    if (actionHoverPrompt_ == prompt && views_.actionHoverPanel->isVisible()) return;
    actionHoverPrompt_ = prompt;
    views_.actionHoverLabel->text = title(*prompt);
    positionActionHoverPrompt();
    views_.actionHoverPanel->orderFront();
    views_.actionHoverContentView->setNeedsDisplay();
    recordActionHoverPromptVisibility(*prompt, true, "pointer_enter");
    return;
  }
  hideActionHoverPrompt(prompt ? "unavailable" : "pointer_exit");
}

void DevelopmentStreamingBubbleController::hideActionHoverPrompt(const std::string& reason) {
  const auto previous = actionHoverPrompt_;
  actionHoverPrompt_.reset();
  views_.actionHoverPanel->orderOut();
  if (previous) recordActionHoverPromptVisibility(*previous, false, reason);
}

void DevelopmentStreamingBubbleController::positionActionHoverPrompt() {
  if (!actionHoverPrompt_) return;
  auto& v = views_;
  const double width = hoverPromptWidth(*actionHoverPrompt_);
  v.actionHoverSurface->frame = {{0, 0}, {width, kHoverPromptHeight}};
  v.actionHoverContentView->frame = v.actionHoverSurface->bounds();
  const double h = std::ceil(v.actionHoverLabel->intrinsicContentSize().height);
  v.actionHoverLabel->frame = {{0, (kHoverPromptHeight - h) / 2 + 1}, {width, h}};
  v.actionHoverSurface->cornerRadius = 18;

  std::optional<Rect> bounds;
  if (manualVisibleFrame_) {
    bounds = manualVisibleFrame_;
  } else if (detachedLayout_) {
    bounds = detachedLayout_->visibleFrame;
  } else {
    const auto screens = environment_.screens.screens();
    for (const auto& screen : screens) {
      if (finite(anchor_) && screen.frame.contains(anchor_)) {
        bounds = screen.visibleFrame;
        break;
      }
    }
    if (!bounds && !screens.empty()) bounds = screens.front().visibleFrame;
  }
  const Rect bubble = speechPanelFrame();
  double y = bubble.maxY() + 8;
  const bool noRoomAbove = bounds && bounds->maxY() < y + kHoverPromptHeight;
  const bool controlAbove = primaryFrame_ && bubble.center().y < primaryFrame_->center().y;
  if (noRoomAbove || controlAbove) y = bubble.minY() - 8 - kHoverPromptHeight;
  v.actionHoverPanel->setFrame({{bubble.center().x - width / 2, y}, {width, kHoverPromptHeight}}, true);
}

void DevelopmentStreamingBubbleController::recordActionHoverPromptVisibility(BubbleActionHoverPrompt prompt,
                                                                             bool visible, const std::string& reason) {
  const Rect hover = views_.actionHoverPanel->frame;
  const Rect bubble = speechPanelFrame();
  const double gap = hover.maxY() <= bubble.minY() ? bubble.minY() - hover.maxY() : hover.minY() - bubble.maxY();
  notice(std::string("[ActionHoverPrompt] prompt=") + rawText(prompt) + " owner=speech_bubble visible=" + word(visible) +
         " reason=" + reason + " aboveSpeech=" + word(hover.minY() >= bubble.maxY()) +
         " gap=" + std::to_string(std::lround(gap)) +
         " centerDelta=" + std::to_string(std::lround(hover.center().x - bubble.center().x)) +
         " belowSpeech=" + word(hover.maxY() <= bubble.minY()));
}

// ---------------------------------------------------------------------------
// History

void DevelopmentStreamingBubbleController::showHistory(const std::string& text, Point anchor) {
  outlineStopped_ = true;
  setOutlineState(SpeechBubbleOutlineState::off, "");
  anchor_ = anchor;
  phase_ = Phase::history;
  retainedTranscriptBubbleWidth_ = 32;
  previousTranscriptReadingAnchorX_.reset();
  lastTranscriptReadingAnchorDeltaX_ = 0;
  showSettledWords(text);
  transcriptHistoryExpanded = false;
  resetRecoveryPresentation();
  didReceiveFirstTranscript_ = !words_.empty();
  views_.rowsContainer->hidden = false;
  render(false, true, "history");
}

void DevelopmentStreamingBubbleController::setTranscriptHistoryExpanded(bool expanded, const std::string& reason) {
  if (expanded == transcriptHistoryExpanded) return;
  transcriptHistoryExpanded = expanded;
  if (phase_ == Phase::hidden) return;
  render(false, false, "history_expansion");
  notice("[DevelopmentLegibility] trace=" + activeTraceID_ + " history=" + (expanded ? "expanded" : "compact") +
         " reason=" + reason + " visibleLines=" + std::to_string(visibleLineCount_) +
         " hiddenLines=" + std::to_string(hiddenTranscriptLineCount_) +
         " showAllArrowClearance=" + std::to_string(static_cast<long long>(std::floor(showAllArrowClearance_))));
}

}  // namespace rz
