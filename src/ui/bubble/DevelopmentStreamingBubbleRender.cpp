// The speech bubble's presentation: beginning and hiding a session, the
// render pass that lays the transcript out and places the bubble beside the
// caret, the content layout of the rows, and the geometry the bubble
// reports to its neighbours.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "foundation/DiagnosticSinks.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/Diagnostics.h"
#include "platform/cursor.h"
#include "platform/random.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"

namespace rz {

using platform::Color;
using platform::Point;
using platform::Rect;
using platform::Size;
using Phase = DevelopmentStreamingBubbleController::PresentationPhase;

namespace {

// With an outline present, the panel is larger than the bubble by this much on each side. The 24
// added to the outline host's size in layoutContent is twice this value, so the two must change
// together.
constexpr double kOutlineMargin = 12;

void notice(const std::string& line) {
  Diagnostics::shared().recordWithRemoteReceipt(line, DiagnosticLevel::notice);
}

// Attaches the workflow id active at the moment of the call, so an event sent from a delayed
// callback carries the id current then, not the one from when it was scheduled.
void timeline(const std::string& event, DiagnosticTimeline::Fields fields) {
  DiagnosticTimeline::emit(event, "OnboardingBubble", fields, Diagnostics::shared().activeWorkflowID(),
                           DiagnosticHistorySink::shared());
}

std::string fixed1(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// A negative amount grows the rectangle. Nothing is clamped: insetting 100 by 50 by 12 gives 76 by
// 26, but an amount above half a side gives a negative size.
Rect inset(Rect r, double by) {
  return {{r.origin.x + by, r.origin.y + by}, {r.size.width - 2 * by, r.size.height - 2 * by}};
}

bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

const char* word(bool value) { return value ? "true" : "false"; }

// The safe trace id: lower-cased letters and digits, at most 8, or "none".
std::string safeTraceID(const std::string& traceID) {
  // Walks whole characters rather than bytes, so a multi-byte letter is never cut and counts once
  // towards the 8. Only a character's first scalar is tested, then the whole piece is kept.
  // "AB-12_cd-34ef" becomes "ab12cd34".
  const std::string lower = platform::lowercased(traceID);
  const auto bounds = platform::characterBoundaries(lower);
  std::string kept;
  int count = 0;
  for (std::size_t i = 0; i + 1 < bounds.size() && count < 8; ++i) {
    const std::string_view piece = std::string_view(lower).substr(bounds[i], bounds[i + 1] - bounds[i]);
    const auto scalar = platform::firstScalar(piece);
    if (!scalar || !(platform::isAlphabetic(*scalar) || platform::hasNumericValue(*scalar))) continue;
    kept += piece;
    ++count;
  }
  return kept.empty() ? "none" : kept;
}

}  // namespace

// ---------------------------------------------------------------------------
// Frames

Rect DevelopmentStreamingBubbleController::speechPanelFrame() const {
  // Removes the outline margin, so callers work with the bubble's own rectangle whether or not an
  // outline is drawn. It is the exact inverse of setSpeechPanelFrame; comparing a speech frame
  // with the raw panel frame would be off by the margin.
  return outline_ ? inset(views_.panel->frame, kOutlineMargin) : views_.panel->frame;
}

void DevelopmentStreamingBubbleController::setSpeechPanelFrame(Rect frame, bool display) {
  // Takes the bubble's rectangle and adds the margin back: with an outline, a bubble 300 wide gets
  // a panel 324 wide whose origin lies 12 further left and down.
  views_.panel->setFrame(outline_ ? inset(frame, -kOutlineMargin) : frame, display);
}

std::vector<Rect> DevelopmentStreamingBubbleController::visibleInteractionFrames() const {
  std::vector<Rect> frames;
  if (views_.panel->isVisible()) frames.push_back(speechPanelFrame());
  for (const auto& panel : {views_.connectorPanelLarge, views_.connectorPanelSmall}) {
    if (panel->isVisible()) frames.push_back(panel->frame);
  }
  return frames;
}

std::vector<NetworkQualityMessagePlacement::Obstacle>
DevelopmentStreamingBubbleController::networkQualityAvoidanceObstacles() const {
  // The list is empty once the panel is ordered out. hide() relies on this to tell neighbours that
  // the space is free, which is why it orders the panel out before it asks for the obstacles.
  if (!views_.panel->isVisible()) return {};
  return {{NetworkQualityMessagePlacement::ObstacleKind::speechBubble, speechPanelFrame()}};
}

DevelopmentTranscriptWrappingMode DevelopmentStreamingBubbleController::transcriptWrappingMode() const {
  // These are the same conditions under which transcriptAlignment() gives something other than
  // right, so upward reflow goes together with right-aligned text. A change to one of the two
  // methods needs the matching change in the other.
  if (phase_ == Phase::recovery || transcriptHistoryExpanded ||
      configuration_.transcriptCompletedLineAlignment == DevelopmentTranscriptCompletedLineAlignment::left) {
    return DevelopmentTranscriptWrappingMode::forward;
  }
  return DevelopmentTranscriptWrappingMode::upwardReflow;
}

platform::TextAlignment DevelopmentStreamingBubbleController::transcriptAlignment() const {
  // Recovery is tested first because it centres its message whatever the configured alignment or a
  // still expanded history would say.
  if (phase_ == Phase::recovery) return platform::TextAlignment::center;
  if (transcriptHistoryExpanded ||
      configuration_.transcriptCompletedLineAlignment == DevelopmentTranscriptCompletedLineAlignment::left) {
    return platform::TextAlignment::left;
  }
  return platform::TextAlignment::right;
}

const char* DevelopmentStreamingBubbleController::transcriptAlignmentWord(platform::TextAlignment alignment) {
  switch (alignment) {
    case platform::TextAlignment::left: return "left";
    case platform::TextAlignment::center: return "center";
    case platform::TextAlignment::right: return "right";
  }
  return "other";
}

// ---------------------------------------------------------------------------
// Session

void DevelopmentStreamingBubbleController::resetSessionState() {
  // Shared by begin() and hide(), so a session starts from the same state whether or not the
  // previous one was hidden first.
  reveal_->reset();
  indicators_->clearTargetWord();
  rendered_.renderedTranscriptWordCount = rendered_.retainedTranscriptWordCount =
      rendered_.expectedRenderedTranscriptWordCount = 0;
  indicators_->resetSession();
  indicators_->resetVoiceFeedback();
  // No real line count equals -1, so the first render afterwards always logs its layout, even with
  // zero visible lines.
  reported_.lineCount = -1;
  // render() raises this width as words widen the bubble and feeds it to the next layout. Without
  // the reset, a new session would start with the width the last one had reached.
  retainedTranscriptBubbleWidth_ = 32;
  // With no earlier anchor the next listening render reports a movement of 0 rather than the
  // distance from the previous session's bubble.
  rendered_.previousTranscriptReadingAnchorX.reset();
}

// Stores the anchor, control frame, trace id and phase before the closing render, which reads all
// of them. Calling it while the panel is already visible is allowed: the render then moves the
// panel directly instead of fading it in.
void DevelopmentStreamingBubbleController::begin(Point anchor, const std::string& traceID,
                                                 std::optional<Rect> dictationPrimaryFrame) {
  drag_->endForSession();
  primaryFrame_ = dictationPrimaryFrame;
  reported_.alignmentDiagnostic.reset();
  anchor_ = anchor;
  // A detached layout left from an earlier destination change would take precedence over the new
  // anchor in render(), so it is dropped here together with its pending reveal task.
  detachedLayout_.reset();
  animatesDestinationTransition_ = false;
  connectorRevealTask_.cancel();
  activeTraceID_ = safeTraceID(traceID);
  resetSessionState();
  indicators_->beginSession();
  prompts_->closeFeedbackCategories();
  prompts_->hideActionHoverPrompt("speech_bubble_begin");
  resetRecoveryPresentation();
  phase_ = Phase::listening;
  outlineProgress_->startRecording();
  indicators_->hideVoiceActivityIndicator();
  views_.rowsContainer->hidden = false;
  glass_->applyGlassAppearance();
  render(false, true, "begin");
}

// There is no early return for a bubble that is already hidden, so the visibility and geometry
// callbacks fire on each call. The transcript presence callback, by contrast, fires only if
// presence was last reported as true.
void DevelopmentStreamingBubbleController::hide() {
  drag_->endForSession();
  timeline("bubble_hide_requested", {{"visible", word(views_.panel->isVisible())}, {"bubbleSurface", "speech"}});
  outlineProgress_->stop();
  // The phase changes before any callback runs, so a listener that calls back with a new control
  // frame or anchor finds the bubble hidden and does not trigger a render.
  phase_ = Phase::hidden;
  prompts_->closeFeedbackCategories();
  views_.feedbackPromptSurface->hidden = true;
  prompts_->hideActionHoverPrompt("speech_bubble_hide");
  indicators_->cancelHeartbeat();
  resetRecoveryPresentation();
  detachedLayout_.reset();
  animatesDestinationTransition_ = false;
  connectorRevealTask_.cancel();
  transcriptHistoryExpanded = false;
  rendered_.retainedTranscriptLineCount = rendered_.hiddenTranscriptLineCount = 0;
  views_.showAllArrowView->hidden = true;
  reveal_->stopDecorations();
  // Must come before both callbacks below: the obstacle list is built from the panel's visibility,
  // and listeners should already find the panel gone.
  views_.panel->orderOut();
  if (onVisibilityChanged) onVisibilityChanged(false);
  timeline("bubble_state", {{"visible", word(views_.panel->isVisible())}, {"bubbleSurface", "speech"}});
  views_.connectorPanelLarge->orderOut();
  views_.connectorPanelSmall->orderOut();
  if (onVisibleConversationGeometryChange) onVisibleConversationGeometryChange(networkQualityAvoidanceObstacles());
  resetSessionState();
  publishPresence(false);
}

// ---------------------------------------------------------------------------
// The render pass

void DevelopmentStreamingBubbleController::render(bool animated, bool materialize, const std::string&) {
  // One pass runs in a fixed order: choose the usable area, measure the words, fix the size, place
  // the frame, lay out the content, then report. Later steps read what earlier ones stored in
  // rendered_. History counts as listening here; recovery does not, and so gets no reading
  // alignment or reserved width in placement.
  const bool listening = phase_ == Phase::listening || phase_ == Phase::history;
  const auto screens = environment_.screens.screens();
  // A caret off every screen (or not a number) is placed on the main screen.
  std::optional<platform::Screen> screen;
  for (const auto& candidate : screens) {
    if (finite(anchor_) && candidate.frame.contains(anchor_)) {
      screen = candidate;
      break;
    }
  }
  if (!screen && !screens.empty()) screen = screens.front();
  Rect visible;
  // The area saved by a drag wins over the detached layout's area, which wins over the caret's
  // screen. With none of them the pass stops before it changes or reports anything.
  if (drag_->manualVisibleFrame()) {
    visible = *drag_->manualVisibleFrame();
  } else if (detachedLayout_) {
    visible = detachedLayout_->visibleFrame;
  } else if (screen) {
    visible = screen->visibleFrame;
  } else {
    return;
  }
  const Point anchor = finite(anchor_) ? anchor_ : visible.center();
  const auto rail = readingRail(configuration_.transcriptCompletedLineAlignment);
  const bool rightRail = rail == DevelopmentTranscriptReadingRail::right;

  // The control the bubble keeps beside, copied as this render found it.
  const bool besideControl = listening && !prompts_->feedbackPromptPresented() && !detachedLayout_ && primaryFrame_;
  const Rect controlFrame = besideControl ? *primaryFrame_ : Rect{};
  const Rect* const control = besideControl ? &controlFrame : nullptr;
  // Leaves 24 points free on both sides and never falls below 1, so later divisions and clamps
  // keep a positive width. An area 1440 wide gives 1392.
  double W = std::max(visible.size.width - 48, 1.0);
  if (control) {
    // Beside a control the bubble shares the control's edge and can grow only away from it, so the
    // room runs from that edge to 24 inside the far side. On the right rail, a control ending at x
    // 900 in an area starting at 0 leaves 876.
    const double room = rightRail ? control->maxX() - visible.minX() - 24 : visible.maxX() - 24 - control->minX();
    W = std::max(std::min(room, W), 1.0);
  }
  const bool collapsed = listening && !transcriptHistoryExpanded;
  const bool fixedLarge =
      collapsed && configuration_.transcriptPresentationStyle == DevelopmentTranscriptPresentationStyle::fixedLargeOpening;
  const double f = configuration_.transcriptFontSize;
  // A recovery message is the only account of what happened and of what
  // Retry and Discard do, and nothing expands it: it shows every line
  // rather than the newest rows a live transcript keeps.
  const bool allLines = transcriptHistoryExpanded || phase_ == Phase::recovery;
  // The retained width passed in is the one from the previous pass; it is updated further down,
  // once this pass's width is known.
  const auto layout = DevelopmentTranscriptLayout::make(
      reveal_->words(), f, configuration_.transcriptLineWidth, configuration_.transcriptLineHeightPercent,
      configuration_.transcriptActiveLineCount, collapsed ? 2 : 1, allLines, transcriptWrappingMode(), W,
      retainedTranscriptBubbleWidth_);

  // The fixed style takes its width from the configured line width instead of the words, so the
  // bubble does not widen as words arrive. A line width of 400 gives 432, or W if that is smaller.
  double width = fixedLarge ? std::min(configuration_.transcriptLineWidth + 32.0, W) : layout.bubbleWidth;
  double height = layout.bubbleHeight;
  // Makes room for the progress indicator, which layoutContent puts 26 to the left of the first
  // glyph: 16 for the indicator and 10 for the gap.
  if (recoveryProgressAnimating_) width = std::min(width + 26, W);
  if (recoveryActionsVisible_) {
    width = std::min(std::max(width, 260.0), W);
    // This height must equal R in layoutContent, which lifts the rows above the buttons by the
    // same 62. If they differ, the rows get too little or too much height.
    height += 62;
  }
  if (indicators_->targetWord() && !fixedLarge) {
    // The target word must fit on one line, so its rounded-up width plus 32 is held between 112
    // and 600. A word measuring 70.2 needs 71 + 32 = 103 and gets 112; one measuring 300.5 gets
    // 333. W still has the last word.
    const double need = std::min(
        std::max(std::ceil(DevelopmentTranscriptAppearance::measuredWidth(*indicators_->targetWord(), f)) + 32, 112.0),
        600.0);
    if (width < need) width = std::min(W, need);
  }
  double renderFont = f;
  const bool centersSingleLine =
      fixedLarge && !reveal_->words().empty() && layout.lines.size() == 1 && layout.visibleLines.size() == 1;
  if (centersSingleLine) {
    // The largest font whose single row fills the height of two normal rows. With f 20 and line
    // height 150 percent, that is 29 + 30 = 59, divided by 1.45 and rounded down to 40.
    const double rowsFont =
        std::floor((std::ceil(f * 1.45) +
                    std::max(std::ceil(f * 1.45), std::ceil(f * configuration_.transcriptLineHeightPercent / 100.0))) /
                   1.45);
    const auto& line = layout.lines.front();
    const double fill = std::max(width - 40, 1.0) * f / std::max(line.measuredWidth * line.fitScale, 1.0);
    const double candidate = std::min({fill, rowsFont, 2 * f});
    // The single line is only ever enlarged. If the line is 400 wide in the same example, the fill
    // font is 19.6, and the base font of 20 stays.
    if (candidate >= f) renderFont = candidate;
  }
  if (listening && !reveal_->words().empty()) {
    // Runs before the feedback prompt widens the bubble below, so that temporary width is not
    // carried into later layouts. The cap at W also lets the retained width shrink when the
    // available room does.
    retainedTranscriptBubbleWidth_ = std::min(std::max(retainedTranscriptBubbleWidth_, width), W);
  }
  rendered_.visibleLineCount = static_cast<int>(layout.visibleLines.size());
  rendered_.retainedTranscriptLineCount = static_cast<int>(layout.lines.size());
  // Two separate totals: words in all laid-out lines, and words in the lines that should be drawn.
  // The check near the end compares the first with the transcript and the second with what the
  // rows actually drew.
  rendered_.retainedTranscriptWordCount = rendered_.expectedRenderedTranscriptWordCount = 0;
  for (const auto& line : layout.lines) rendered_.retainedTranscriptWordCount += static_cast<int>(line.words.size());
  for (const auto& line : layout.visibleLines) rendered_.expectedRenderedTranscriptWordCount += static_cast<int>(line.words.size());
  rendered_.hiddenTranscriptLineCount = std::max(rendered_.retainedTranscriptLineCount - rendered_.visibleLineCount, 0);

  if (fixedLarge) {
    // Keeps the notice to real changes, since render() runs for each update. The width is cut to a
    // whole number, so movement within one point does not log again.
    const std::string signature = "lines=" + std::to_string(layout.lines.size()) + " font=" + fixed1(renderFont) +
                                  " width=" + std::to_string(static_cast<long long>(width));
    if (signature != reported_.presentationSignature) {
      reported_.presentationSignature = signature;
      notice("[DevelopmentTranscriptPresentation] trace=" + activeTraceID_ +
             " style=fixed_large defaultLines=" + std::to_string(layout.lines.size()) + " renderFont=" +
             fixed1(renderFont) + " baseFont=" + std::to_string(static_cast<int>(f)) +
             " width=" + std::to_string(static_cast<long long>(width)) + " result=rendered");
    }
  } else {
    // Forgetting the signature makes the next fixed-large render log even if its values match the
    // last one reported.
    reported_.presentationSignature.reset();
  }
  if (prompts_->feedbackPromptPresented()) {
    width = std::min(std::max(width, 380.0), W);
    // Matches F in layoutContent, which reserves the same 56 at the bottom for the prompt.
    height += 56;
  }

  // Width and height must be final by this point. The frame returned is only a start: a detached
  // layout replaces its origin, a control replaces its x, and a manual placement overrides both.
  const auto placed = DevelopmentBubblePlacementEngine::place(
      anchor, {width, height}, visible, configuration_.placement,
      listening ? std::optional(configuration_.transcriptCompletedLineAlignment) : std::nullopt,
      listening ? std::optional(std::min(configuration_.transcriptLineWidth + 32.0, W)) : std::nullopt, 0, listening);
  Rect frame = placed.frame;
  if (detachedLayout_) {
    const Rect& v = detachedLayout_->visibleFrame;
    double x = v.center().x - width / 2;
    x = std::min(std::max(x, v.minX()), v.maxX() - width);
    // Y grows upward, so this puts the bubble 10 above the controls unless its top would leave the
    // area. With controls ending at 80, a height of 200 and an area ending at 900, y is min(700,
    // 90) = 90.
    frame.origin = {x, std::min(v.maxY() - height, detachedLayout_->controlsFrame.maxY() + 10)};
  } else if (control) {
    // Only x follows the control; the vertical position stays as the placement engine chose it. A
    // control ending at 900 and a width of 320 give x 580.
    frame.origin.x = rightRail ? control->maxX() - width : control->minX();
    const double delta = rightRail ? frame.maxX() - control->maxX() : frame.minX() - control->minX();
    const std::string line = std::string("[DictationSpeechAlignment] edge=") + (rightRail ? "right" : "left") +
                             " deltaX=" + std::to_string(static_cast<long long>(std::round(delta))) +
                             " contained=" + word(inset(visible, 24).contains(frame));
    if (line != reported_.alignmentDiagnostic) {
      reported_.alignmentDiagnostic = line;
      notice(line);
    }
  }
  if (drag_->manuallyPlacedFrame()) {
    const Rect manual = *drag_->manuallyPlacedFrame();
    // A dragged bubble keeps the edge its text reads from as its size changes. With right-aligned
    // text, a manual frame from 500 to 800 that grows to 360 wide moves its origin to 440 and
    // still ends at 800.
    frame.origin.x = transcriptAlignment() == platform::TextAlignment::right ? manual.maxX() - width : manual.minX();
    const bool growsUp = placement_ == DevelopmentBubblePlacement::automatic ||
                         placement_ == DevelopmentBubblePlacement::northeast ||
                         placement_ == DevelopmentBubblePlacement::northwest;
    // Growing up holds the bottom edge and growing down holds the top one. placement_ is still the
    // value from the last render without a manual frame, so the direction cannot flip while the
    // bubble stays where it was dragged.
    frame.origin.y = growsUp ? manual.minY() : manual.maxY() - height;
    Rect group = frame;
    // The bubble and its action control are clamped as one rectangle, so both shift by the same
    // offset and keep their distance when growth pushes the group past the boundary.
    const auto controlFrame = actionFrameForDrag ? actionFrameForDrag() : std::nullopt;
    if (controlFrame) {
      const double minX = std::min(group.minX(), controlFrame->minX()), minY = std::min(group.minY(), controlFrame->minY());
      const double maxX = std::max(group.maxX(), controlFrame->maxX()), maxY = std::max(group.maxY(), controlFrame->maxY());
      group = {{minX, minY}, {maxX - minX, maxY - minY}};
    }
    const Rect clamped = DevelopmentBubblePlacementEngine::clampedDragFrame(group, visible);
    const Point offset{clamped.origin.x - group.origin.x, clamped.origin.y - group.origin.y};
    frame.origin.x += offset.x;
    frame.origin.y += offset.y;
    // Saved after clamping, so the next reflow starts from the corrected position and does not
    // repeat the same offset.
    drag_->setManuallyPlacedFrame(frame);
    if (controlFrame && (offset.x != 0 || offset.y != 0)) {
      // The callback may move the control, which can report a new primary frame straight back. The
      // flag makes setDevelopmentDictationPrimaryFrame store that frame without starting a second
      // render inside this one.
      isTranslatingManualGroup_ = true;
      if (onDragTranslation) onDragTranslation(offset);
      isTranslatingManualGroup_ = false;
      drag_->record("reflow_boundary_adjustment");
    }
  } else {
    placement_ = placed.placement;
  }
  if (listening) {
    const double readingX =
        transcriptAlignment() == platform::TextAlignment::left ? frame.minX() + 16 : frame.maxX() - 16;
    rendered_.lastTranscriptReadingAnchorDeltaX = rendered_.previousTranscriptReadingAnchorX ? readingX - *rendered_.previousTranscriptReadingAnchorX : 0;
    rendered_.previousTranscriptReadingAnchorX = readingX;
  }
  // Detached layouts are left out because their position comes from the controls, not from the
  // placement engine. Otherwise a change of placement is logged once.
  if (!detachedLayout_ && reported_.placement != placement_) {
    reported_.placement = placement_;
    notice("[DevelopmentBubblePlacement] trace=" + activeTraceID_ + " placement=" + rawText(placement_) +
           " rule=stationary-primary-action-anchor readingRail=" + (rightRail ? "right" : "left") +
           " uiDirection=" + (rightRail ? "west" : "east") +
           " reservedCompactLines=" + std::to_string(layout.reservedVisibleLineCount) + " status=in_bubble result=committed");
  }
  ++rendered_.renderRevision;

  // Used only for the log line; layoutContent works out the same 31 or 14 from the arrow's
  // visibility, so both places need the same numbers.
  const double topInset = rendered_.hiddenTranscriptLineCount > 0 && listening ? 31 : 14;
  if (rendered_.visibleLineCount != reported_.lineCount) {
    reported_.lineCount = rendered_.visibleLineCount;
    char buffer[512];
    std::snprintf(buffer, sizeof buffer,
                  "[DevelopmentTranscriptLayout] wrapping=%s alignment=%s visibleLines=%d totalLines=%d hiddenLines=%d "
                  "width=%.0f height=%.0f insetX=%.0f insetTop=%.0f insetBottom=%.0f expanded=%s",
                  rawText(transcriptWrappingMode()), transcriptAlignmentWord(transcriptAlignment()),
                  rendered_.visibleLineCount, rendered_.retainedTranscriptLineCount, rendered_.hiddenTranscriptLineCount, width, height, 4.0, topInset,
                  14.0, word(transcriptHistoryExpanded));
    platform::SystemLog("com.rirerezudu.helper", "SpeechBubble").log(platform::SystemLogType::defaultType, buffer);
  }

  const bool wasVisible = views_.panel->isVisible();
  // The panel goes to its frame before its content is laid out in it.
  if (!(materialize && !wasVisible)) {
    // A frame that is going to slide must not be set yet: it would then equal the current frame,
    // and the animation branch below would be skipped. The conditions here and in that branch have
    // to stay in step.
    const bool slides = animated && !drag_->manuallyPlacedFrame() && (phase_ != Phase::listening || animatesDestinationTransition_);
    if (!slides) setSpeechPanelFrame(frame, true);
  }
  layoutContent({width, height}, layout.visibleLines, layout.reservedVisibleLineCount, renderFont, centersSingleLine);

  const std::string visibleText = rows_->visibleText();
  if (!layout.visibleLines.empty() && !visibleText.empty()) {
    const int count = static_cast<int>(reveal_->words().size());
    // The snapshot pairs the drawn text with a half-open word range, clamped to the words that
    // exist. With 12 words, a first visible line starting at 5 and a last one starting at 9 with 3
    // words, the range is 5 to 12.
    const int start = std::clamp(layout.visibleLines.front().startIndex, 0, count);
    const auto& last = layout.visibleLines.back();
    const int end = std::min(std::max(last.startIndex + static_cast<int>(last.words.size()), start), count);
    renderedVisibleFeedbackSnapshot = {visibleText, {start, end}};
  } else {
    renderedVisibleFeedbackSnapshot = {"", {0, 0}};
  }
  // The pending word is acknowledged only once the rows have really drawn its decoration, so the
  // request survives a render that did not show it.
  if (reveal_->pendingLatestWordIndex() && rows_->latestWordDecorated()) reveal_->latestWordUnderlineRendered();
  views_.connectorPanelLarge->orderOut();
  views_.connectorPanelSmall->orderOut();

  bool heartbeat = true;
  if (materialize && !wasVisible) {
    setSpeechPanelFrame(frame, false);
    // The panel is made transparent before it is ordered front; the other way round it could flash
    // at full opacity before the fade.
    views_.panel->setAlphaValue(0);
    views_.panel->orderFrontRegardless();
    timeline("bubble_show_requested", {{"visible", word(views_.panel->isVisible())},
                                       {"bubbleSurface", "speech"},
                                       {"state", rawText(phase_)}});
    if (!detachedLayout_) indicators_->showLivePulseIfNeeded(false);
    runObservedAnimation(0.52, [this] { views_.panel->setAlphaValue(1); },
                         [this] {
                           // Checked again because the bubble may have been detached during the
                           // 520 milliseconds of the fade.
                           if (!detachedLayout_) indicators_->showLivePulseIfNeeded(true);
                         });
    // On first appearance the pulse starts without its heartbeat, which is left to the fade's
    // completion above.
    heartbeat = false;
    if (onVisibilityChanged) onVisibilityChanged(true);
  } else if (animated && !drag_->manuallyPlacedFrame() &&
             (phase_ != Phase::listening || animatesDestinationTransition_) && frame != speechPanelFrame()) {
    runObservedAnimation(0.22, [this, frame] { setSpeechPanelFrame(frame, true); }, nullptr);
  } else {
    setSpeechPanelFrame(frame, true);
    if (!views_.panel->isVisible()) {
      // Covers a panel that is not on screen although no materializing was asked for: it appears
      // at once, without a fade, and visibility is still reported.
      views_.panel->orderFrontRegardless();
      if (onVisibilityChanged) onVisibilityChanged(true);
    }
  }
  recordSpeechBubbleTimeline();
  // Skipped during a destination transition; the delayed task set by presentDestinationReturn or
  // restoreFieldPresentation shows the pulse once the slide is over.
  if (views_.panel->isVisible() && !animatesDestinationTransition_) indicators_->showLivePulseIfNeeded(heartbeat);
  // A prompt shown above the bubble follows it as the words grow it.
  if (prompts_->actionHoverPrompt()) prompts_->positionActionHoverPrompt();
  // Neighbours get the final rectangle even when the bubble slides, because runObservedAnimation
  // applies its changes before it returns.
  if (onVisibleConversationGeometryChange) onVisibleConversationGeometryChange(networkQualityAvoidanceObstacles());

  const Rect rows = rendered_.transcriptRowsBounds;
  // Looks at the last row only, and allows half a point at the top and bottom so that rounding in
  // the layout does not count as overflow.
  const bool overflow = !reveal_->words().empty() && (rows.minY() - 0.5 > rendered_.lastRenderedRowFrame.minY() ||
                                             rendered_.lastRenderedRowFrame.maxY() > rows.maxY() + 0.5);
  // True only if the layout holds all words, the rows drew all they were given, and nothing sticks
  // out at the bottom, top or right. onDidRender reports either outcome, but the visible
  // transcript is published only when this holds.
  const bool retained = rendered_.retainedTranscriptWordCount == static_cast<int>(reveal_->words().size()) &&
                        rendered_.renderedTranscriptWordCount == rendered_.expectedRenderedTranscriptWordCount && !overflow &&
                        rendered_.minimumRenderedLineRightClearance >= -0.5;
  if (onDidRender) {
    onDidRender({activeTraceID_, views_.panel->windowNumber(), speechPanelFrame().size,
                 views_.panel->backingScaleFactor(), rendered_.renderRevision, static_cast<int64_t>(reveal_->words().size()),
                 rendered_.renderedTranscriptWordCount, rendered_.retainedTranscriptLineCount, rendered_.minimumRenderedLineRightClearance,
                 retained ? "retained" : "mismatch"});
  }
  if (phase_ != Phase::hidden && !views_.rowsContainer->hidden && rendered_.renderedTranscriptWordCount > 0) {
    publishPresence(!reveal_->words().empty());
  } else {
    publishPresence(false);
  }
  if (views_.panel->isVisible() && phase_ != Phase::hidden && !views_.rowsContainer->hidden && retained) {
    std::string text;
    // Joins the whole transcript, including words in hidden lines, rather than the text currently
    // drawn. It is sent on only when it differs from the last text sent.
    for (std::size_t i = 0; i < reveal_->words().size(); ++i) text += (i ? " " : "") + reveal_->words()[i];
    if (text != reported_.visibleTranscript) {
      reported_.visibleTranscript = text;
      if (onVisibleTranscriptChange) onVisibleTranscriptChange(text);
    }
  }
  // The flag serves a single render. Left set, it would make later updates in the listening phase
  // slide as well, though they normally jump straight to their frame.
  animatesDestinationTransition_ = false;
}

void DevelopmentStreamingBubbleController::publishPresence(bool presence) {
  if (presence == reported_.transcriptPresence) return;
  // Stored before the callback runs, so a listener that causes another report of the same value
  // does not get a second notification.
  reported_.transcriptPresence = presence;
  if (onRenderedTranscriptPresenceChange) onRenderedTranscriptPresenceChange(presence);
}

void DevelopmentStreamingBubbleController::runObservedAnimation(double duration, const std::function<void()>& changes,
                                                                std::function<void()> completion) {
  const platform::Duration startedAt = timers_.now();
  const std::string token = platform::makeUUID();
  timeline("native_animation_scheduled", {{"bubbleSurface", "speech"}, {"animationToken", token}});
  // The simulated animator applies the end values at once; the completion
  // runs when the animation's time has passed.
  changes();
  timeline("native_animation_started", {{"bubbleSurface", "speech"},
                                        {"animationToken", token},
                                        {"expectedMs", std::to_string(static_cast<int64_t>(duration * 1000))}});
  // Rounds to the nearest millisecond, so 0.22 seconds becomes 220 even if the product lands
  // slightly below the whole number.
  const int milliseconds = static_cast<int>(std::lround(duration * 1000));
  after(milliseconds, [token, startedAt, completion = std::move(completion)](DevelopmentStreamingBubbleController& self) {
    timeline("native_animation_callback", {{"bubbleSurface", "speech"},
                                           {"animationToken", token},
                                           {"measuredMs", std::to_string(DevelopmentBubbleTimers::elapsedMilliseconds(startedAt, self.timers_.now()))}});
    if (completion) completion();
    // Records the timeline in a separate zero-delay task after the completion, so that the entry
    // includes whatever the completion changed. The completion itself may be empty, as it is for
    // the slide.
    self.after(0, [](DevelopmentStreamingBubbleController& later) { later.recordSpeechBubbleTimeline(); });
  });
}

// ---------------------------------------------------------------------------
// Content layout

void DevelopmentStreamingBubbleController::layoutContent(Size size, const std::vector<DevelopmentTranscriptLine>& lines,
                                                         int reservedRows, double s, bool centersSingleLine) {
  auto& v = views_;
  const double w = size.width, h = size.height;
  const double i = outline_ ? kOutlineMargin : 0;
  // The surface keeps the bubble's size and moves in by the margin, leaving the outline room
  // inside the larger panel.
  v.surface->frame = {{i, i}, size};
  v.contentView->frame = outline_ ? v.surface->frame : v.surface->bounds();
  v.dragRimView->frame = v.contentView->bounds();
  v.contentView->addSubview(v.dragRimView);  // above every other subview
  // Rounds short bubbles less: a height of 40 gives 17, and from 52 upward the radius stays at 23.
  const double r = std::min(h * 0.5 - 3, 23.0);
  if (outline_) {
    v.outlineHost->frame = {{0, 0}, {w + 24, h + 24}};
    outline_->outlineView()->frame = v.outlineHost->bounds();
    outline_->updateGeometry(v.surface->frame, r);
  }
  v.surface->cornerRadius = r;
  if (auto glass = std::dynamic_pointer_cast<platform::GlassEffectView>(v.surface)) {
    if (glass->contentView()) glass->contentView()->frame = glass->bounds();
  }

  const double F = prompts_->feedbackPromptPresented() ? 56 : 0;
  const Rect content = v.contentView->bounds();
  // The part above the feedback prompt. The status view is centred in it, so it moves up when the
  // prompt opens; the height never goes negative.
  const Rect region{{content.minX(), content.minY() + F}, {content.size.width, std::max(h - F, 0.0)}};
  const bool leftAligned = configuration_.transcriptCompletedLineAlignment == DevelopmentTranscriptCompletedLineAlignment::left;
  v.liveStatusView->frame = {{leftAligned ? 0 : region.maxX() - 32, region.center().y - 16}, {32, 32}};
  v.liveStatusView->applyAudioResponse(false);
  v.outlineReadyImage->frame = inset(v.liveStatusView->frame, 7);
  const bool listening = phase_ == Phase::listening || phase_ == Phase::history;
  v.liveStatusView->setLive(listening && v.outlineReadyImage->hidden);

  v.showAllArrowView->frame = {{4, h - 20}, {w - 8, 10}};
  // Depends on the hidden line count that render() stored before calling. It must be set before
  // the rows container is sized below, since that reads the arrow's visibility to choose its top
  // inset.
  v.showAllArrowView->hidden = !(rendered_.hiddenTranscriptLineCount > 0 && listening);
  v.historyCollapseAccessibilityButton->setAvailable(transcriptHistoryExpanded && listening);

  const double R = recoveryActionsVisible_ ? 62 : 0;
  // From the bottom up come the prompt, the recovery buttons, 14 of padding and then the rows.
  // With a height of 120 and neither extra, the rows get 92, or 75 when the arrow needs its 31 at
  // the top.
  v.rowsContainer->frame = {{4, F + R + 14}, {w - 8, h - 14 - (v.showAllArrowView->hidden ? 14 : 31) - R - F}};

  if (prompts_->feedbackPromptPresented()) {
    // The prompt and the category buttons share one place at the bottom, so the prompt shows only
    // while the categories are hidden.
    v.feedbackPromptSurface->hidden = !v.feedbackCategories->hidden;
    const double pw = w - 40;
    v.feedbackPromptSurface->frame = {{20, 14}, {pw, 36}};
    v.feedbackCategories->frame = {{20, 14}, {pw, 44}};
    // Two equal buttons with a gap of 8. A bubble 380 wide leaves 340 inside the margins: each
    // button gets 166, and the second starts at 174.
    const double half = (pw - 8) / 2;
    v.punctuationFeedbackButton->frame = {{0, 0}, {half, 44}};
    v.correctionFeedbackButton->frame = {{half + 8, 0}, {half, 44}};
    v.feedbackPromptContentView->frame = v.feedbackPromptSurface->bounds();
    v.feedbackPromptBackdropView->frame = v.feedbackPromptContentView->bounds();
    v.feedbackPromptBackdropView->cornerRadius = 18;
    const double labelHeight = std::ceil(v.feedbackPromptLabel->intrinsicContentSize().height);
    const Rect pc = v.feedbackPromptContentView->bounds();
    v.feedbackPromptLabel->frame = {{0, (pc.size.height - labelHeight) / 2 + 1}, {pc.size.width, labelHeight}};
    v.feedbackPromptSurface->cornerRadius = 18;
  } else {
    v.feedbackPromptSurface->hidden = true;
  }

  v.recoveryActionsContainer->hidden = !recoveryActionsVisible_;
  if (recoveryActionsVisible_) {
    // Splits the width left after 14 on each side into two buttons with a gap of 10. At the
    // minimum width of 260 that is 232: two buttons of 111, the second starting at 121. The lower
    // bounds keep very narrow bubbles from getting negative sizes.
    const double c = std::max(w - 28, 0.0), b = std::max((c - 10) / 2, 0.0);
    v.recoveryActionsContainer->frame = {{14, 10}, {c, 44}};
    v.recoveryRetryButton->frame = {{0, 0}, {b, 44}};
    v.recoveryDiscardButton->frame = {{b + 10, 0}, {b, 44}};
  }
  rendered_.showAllArrowClearance = v.showAllArrowView->hidden ? 0 : v.showAllArrowView->frame.minY() - v.rowsContainer->frame.maxY();
  v.voiceActivityGlyphContainer->frame = {{16, F + R + 14}, {std::max(w - 32, 0.0),
                                                             std::ceil(configuration_.transcriptFontSize * 1.45)}};
  indicators_->layoutIndicatorContent();

  // Draws after the rows container has its frame. The font size s may be the enlarged single-line
  // font rather than the configured one.
  const auto drawn = rows_->draw(lines, {s, configuration_.transcriptLineHeightPercent, transcriptAlignment(), reservedRows,
                                         centersSingleLine, phase_ == Phase::listening});
  // Has to follow the drawing, since the indicator's position comes from the first glyph. It never
  // goes left of 12, and with no glyphs it keeps its earlier frame.
  if (recoveryProgressAnimating_) {
    if (const auto glyphs = rows_->glyphFrames(); !glyphs.empty()) {
      const Rect& g = glyphs.front();
      v.recoveryProgressIndicator->frame = {{std::max(g.minX() - 26, 12.0), g.center().y - 8}, {16, 16}};
    }
  }
  // These measurements are how drawing reports back to render(), which compares them with the
  // expected counts and bounds right after this method.
  rendered_.renderedTranscriptWordCount = drawn.wordCount;
  rendered_.minimumRenderedLineRightClearance = drawn.minimumRightClearance;
  rendered_.transcriptRowsBounds = drawn.rowsBounds;
  rendered_.lastRenderedLineWordCount = drawn.lastLineWordCount;
  rendered_.lastRenderedLineMeasuredWidth = drawn.lastLineMeasuredWidth;
  rendered_.lastRenderedRowFrame = drawn.lastRowFrame;
  const double rowHeight = DevelopmentTranscriptLayout::rowHeight(s);
  const Rect rows = v.rowsContainer->bounds();
  v.historyCollapseAccessibilityButton->frame = {{std::max(w - 48, 4.0), F + 14},
                                                 {44, std::min(std::max(rowHeight, rows.size.height), 44.0)}};
  v.contentView->setNeedsDisplay();
}

// ---------------------------------------------------------------------------
// Neighbours

std::optional<bool> DevelopmentStreamingBubbleController::dictationSpeechGrowsNorth(
    const DevelopmentStreamingBubbleLabConfiguration& configuration) const {
  // No answer is given when the bubble is not following the caret or control: outside listening
  // and history, with the feedback prompt open, or while detached. Callers must treat an empty
  // result as different from growing south.
  if (phase_ != Phase::listening && phase_ != Phase::history) return std::nullopt;
  if (prompts_->feedbackPromptPresented() || detachedLayout_) return std::nullopt;
  if (drag_->manuallyPlacedFrame()) {
    // After a drag the answer comes from the placement in use, with the same three values render()
    // treats as growing up, and the configuration passed in is ignored.
    return placement_ == DevelopmentBubblePlacement::automatic || placement_ == DevelopmentBubblePlacement::northeast ||
           placement_ == DevelopmentBubblePlacement::northwest;
  }
  const auto screens = environment_.screens.screens();
  std::optional<platform::Screen> screen;
  for (const auto& candidate : screens) {
    if (candidate.frame.contains(anchor_)) {
      screen = candidate;
      break;
    }
  }
  if (!screen && !screens.empty()) screen = screens.front();
  if (!screen) return std::nullopt;
  switch (configuration.placement) {
    // Y grows upward, so an anchor in the lower half has more room above it and the bubble grows
    // north. In an area from 0 to 900 the middle is 450: an anchor at 300 gives true, one at 600
    // gives false.
    case DevelopmentBubblePlacement::automatic: return anchor_.y <= screen->visibleFrame.center().y;
    case DevelopmentBubblePlacement::southeast:
    case DevelopmentBubblePlacement::southwest: return false;
    default: return true;
  }
}

void DevelopmentStreamingBubbleController::translateForActionBarResizeBoundary(Point by) {
  if (phase_ != Phase::listening && phase_ != Phase::history) return;
  if (by.x == 0 && by.y == 0) return;
  // Moves the anchor, the drag state and the panel by the same amount without a render. If the
  // anchor were left behind, the next render would place the bubble from the old position.
  anchor_.x += by.x;
  anchor_.y += by.y;
  drag_->translate(by);
  // The raw panel frame can be used here because a pure shift leaves the outline margin unchanged.
  auto frame = views_.panel->frame;
  frame.origin.x += by.x;
  frame.origin.y += by.y;
  views_.panel->setFrame(frame, true);
  if (prompts_->actionHoverPrompt()) prompts_->positionActionHoverPrompt();
  recordSpeechBubbleTimeline();
  if (onVisibleConversationGeometryChange) onVisibleConversationGeometryChange(networkQualityAvoidanceObstacles());
}

void DevelopmentStreamingBubbleController::setDevelopmentDictationPrimaryFrame(std::optional<Rect> frame) {
  if (frame == primaryFrame_) return;
  // Stored even when no render follows, so a change that arrives while hidden or during a drag
  // takes effect at the next render. Clearing the frame does not redraw either.
  primaryFrame_ = frame;
  if (!frame) return;
  // A render during a drag would compete with the pointer for the bubble's position, and one
  // during a group move would run inside the render that is making the move.
  if (phase_ == Phase::hidden || views_.dragRimView->isDragging() || isTranslatingManualGroup_) return;
  render(false, false, "primary_frame");
}

void DevelopmentStreamingBubbleController::presentDestinationReturn(Rect visibleFrame, Rect controlsFrame,
                                                                    bool animated) {
  if (phase_ != Phase::listening && phase_ != Phase::history) return;
  // Must be set before the render, which takes both the usable area and the position above the
  // controls from it.
  detachedLayout_ = DetachedDestinationLayout{visibleFrame, controlsFrame};
  animatesDestinationTransition_ = animated;
  connectorRevealTask_.cancel();
  views_.connectorPanelLarge->orderOut();
  views_.connectorPanelSmall->orderOut();
  render(animated, false, "destination_return");
  if (animated) {
    // 230 milliseconds lies just past the 220 of the slide. The state is checked again then,
    // because the bubble may have been hidden or attached again in the meantime.
    connectorRevealTask_ = after(230, [](DevelopmentStreamingBubbleController& self) {
      if (!self.detachedLayout_ || self.phase_ == Phase::hidden || !self.views_.panel->isVisible()) return;
      self.indicators_->showLivePulseIfNeeded(true);
      self.connectorRevealTask_ = {};
    });
  }
  notice(std::string("[RecordingDestinationTransition] presentation=detached screen=pointer controls=bottom_center "
                     "transcript=above_controls connectors=hidden animated=") + word(animated));
}

void DevelopmentStreamingBubbleController::restoreFieldPresentation(Point anchor, bool animated) {
  // Kept even when the bubble is hidden. If nothing was detached, a visible bubble is simply
  // rendered at the new anchor without animation, whatever the caller asked for.
  anchor_ = anchor;
  if (!detachedLayout_) {
    if (phase_ != Phase::hidden) render(false, false, "field_presentation");
    return;
  }
  // Cleared before the render so that placement goes back to the caret or control; otherwise the
  // bubble would stay above the detached controls.
  detachedLayout_.reset();
  animatesDestinationTransition_ = animated;
  connectorRevealTask_.cancel();
  views_.connectorPanelLarge->orderOut();
  views_.connectorPanelSmall->orderOut();
  render(animated, false, "field_presentation");
  if (animated) {
    connectorRevealTask_ = after(230, [](DevelopmentStreamingBubbleController& self) {
      // The reverse of the check in presentDestinationReturn: if the bubble has been detached
      // again since, this task leaves the pulse alone.
      if (self.detachedLayout_ || self.phase_ == Phase::hidden || !self.views_.panel->isVisible()) return;
      self.views_.connectorPanelLarge->orderOut();
      self.views_.connectorPanelSmall->orderOut();
      self.indicators_->showLivePulseIfNeeded(true);
      self.connectorRevealTask_ = {};
    });
  }
  notice(std::string("[RecordingDestinationTransition] presentation=attached anchor=original controls=field_local "
                     "connectors=visible animated=") + word(animated));
}

}  // namespace rz
