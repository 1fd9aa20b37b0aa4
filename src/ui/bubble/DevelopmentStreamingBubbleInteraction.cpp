// What the user does with the speech bubble itself: pointer tracking over
// it and the history controls (dragging by the rim, the feedback categories
// and the hover prompt are parts of their own).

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


bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

// ---------------------------------------------------------------------------
// Pointer and mouse interactivity

void DevelopmentStreamingBubbleController::refreshMouseInteractivity() {
  // The panel takes the mouse only while the rim is dragged or hovered, recovery actions show, or
  // a presented feedback prompt has its categories visible. Otherwise clicks pass through. All of
  // this is read at the time of the call, so callers change the state first.
  const auto& rim = *views_.dragRimView;
  bool takes = rim.isDragging() || rim.isHovering() || recoveryActionsVisible_;
  if (!takes && prompts_->feedbackPromptPresented()) takes = !views_.feedbackCategories->hidden;
  views_.panel->setIgnoresMouseEvents(!takes);
}

void DevelopmentStreamingBubbleController::updatePointerLocation(Point point) {
  auto& rim = *views_.dragRimView;
  // During a drag, hover and expansion stay as they were, so moving the bubble does not alter it
  // under the pointer.
  if (rim.isDragging()) return;
  const bool visible = views_.panel->isVisible();
  const Rect bubble = speechPanelFrame();
  // Expansion needs more retained lines than the active count: with 3 active lines, 5 retained
  // ones expand under the pointer and 3 do not.
  const bool expands = visible && (phase_ == Phase::listening || phase_ == Phase::history) &&
                       rendered_.retainedTranscriptLineCount > configuration_.transcriptActiveLineCount &&
                       finite(point) && bubble.contains(point);
  setTranscriptHistoryExpanded(expands, "pointer");
  if (!visible) {
    rim.setHovering(false);
    refreshMouseInteractivity();
    return;
  }
  // The rim test works in the bubble's own coordinates: with the origin at (200, 100), a pointer
  // at (210, 130) becomes (10, 30).
  const Point local{point.x - bubble.origin.x, point.y - bubble.origin.y};
  rim.setHovering(finite(point) && rim.containsRimPoint(local));
  refreshMouseInteractivity();
  if (rim.isHovering()) environment_.pointer.setCurrentCursor(platform::Cursor::openHand());
}

// ---------------------------------------------------------------------------
// History

void DevelopmentStreamingBubbleController::showHistory(const std::string& text, Point anchor) {
  outlineProgress_->stop();
  anchor_ = anchor;
  phase_ = Phase::history;
  retainedTranscriptBubbleWidth_ = 32;
  // Forgets the previous transcript's reading position, so the history text is not compared with
  // it.
  rendered_.previousTranscriptReadingAnchorX.reset();
  rendered_.lastTranscriptReadingAnchorDeltaX = 0;
  showSettledWords(text, !platform::whiteSpaceSeparatedPieces(text).empty());
  // Set directly, since setTranscriptHistoryExpanded could render before the rest is ready.
  transcriptHistoryExpanded = false;
  resetRecoveryPresentation();
  views_.rowsContainer->hidden = false;
  render(false, true, "history");
}

void DevelopmentStreamingBubbleController::setTranscriptHistoryExpanded(bool expanded, const std::string& reason) {
  // Pointer updates call this repeatedly, so an unchanged value must not render again.
  if (expanded == transcriptHistoryExpanded) return;
  transcriptHistoryExpanded = expanded;
  // While hidden, the choice is kept but nothing is drawn or logged.
  if (phase_ == Phase::hidden) return;
  render(false, false, "history_expansion");
  notice("[DevelopmentLegibility] trace=" + activeTraceID_ + " history=" + (expanded ? "expanded" : "compact") +
         " reason=" + reason + " visibleLines=" + std::to_string(rendered_.visibleLineCount) +
         " hiddenLines=" + std::to_string(rendered_.hiddenTranscriptLineCount) +
         " showAllArrowClearance=" + std::to_string(static_cast<long long>(std::floor(rendered_.showAllArrowClearance))));
}

}  // namespace rz
