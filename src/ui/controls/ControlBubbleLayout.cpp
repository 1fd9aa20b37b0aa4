/*
 * Turns a snapshot of the bubble's state into numbers: which controls appear, their widths and
 * left edges, the panel width, then the panel's place on a screen. compute first settles the
 * flags, then the widths that depend on them, then picks one arrangement that assigns positions,
 * and last builds the key that stands for the result. placePanel takes that result with the same
 * input and aligns the panel to an anchor, so both calls need matching inputs. Nothing is kept
 * between calls.
 */
#include "ui/controls/ControlBubbleLayout.h"

#include <algorithm>
#include <cmath>

#include "platform/text_layout.h"

namespace rz {

namespace {
constexpr double kGap = 16;
constexpr double kSlotPitch = 60;  // a 44-point surface and its 16-point gap
}  // namespace

double BubbleActionBarMetrics::simpleActionWidth(const std::string& label) const {
  const double text = platform::textWidth(label, platform::Font::system(19 * scale, platform::FontWeight::medium));
  // Only the text is rounded up, so a fractional scale can still give a fractional width. At scale
  // 1, a label 50.3 points wide gives 40 + 23 + 51 = 114.
  return 40 * scale + 23 * scale + std::ceil(text);
}

const char* rawText(ControlBubbleArrangementKind kind) {
  // Without a default case a compiler can warn when a new kind has no name here; the return after
  // the switch covers values outside the enumeration.
  switch (kind) {
    case ControlBubbleArrangementKind::fieldDraft: return "field_draft";
    case ControlBubbleArrangementKind::sequential: return "sequential";
    case ControlBubbleArrangementKind::destinationReturn: return "destination_return";
    case ControlBubbleArrangementKind::feedbackMode: return "feedback_mode";
    case ControlBubbleArrangementKind::compact: return "compact";
  }
  return "compact";
}

ControlBubbleLayout ControlBubbleLayout::compute(const ControlBubbleLayoutInput& in,
                                                 const BubbleActionBarMetrics& metrics) {
  using S = BubbleActivityState;
  ControlBubbleLayout l;
  const bool recording = in.state == S::recording;
  const bool startingOrRecording = in.state == S::starting || recording;

  // The flags build on each other, so their order matters: fieldDraft excludes destinationReturn,
  // and the later ones read emptyDraft.
  l.destinationReturn = in.destinationReturnNamed && recording && !in.feedbackMode;
  l.fieldDraft = startingOrRecording && !l.destinationReturn && !in.feedbackMode && !in.practice;
  // Unlike fieldDraft, this may hold together with destinationReturn; a return without words then
  // takes the field-draft arrangement below.
  l.emptyDraft = startingOrRecording && !in.feedbackMode && !in.practice && !in.draftHasVisibleWords;
  l.historyShown = recording && (in.interactionLabEnabled || in.destinationReturnNamed) && !l.emptyDraft &&
                   !in.feedbackMode;
  // Wider than sendShown: it ignores in.send and holds in feedback mode whatever the state. The
  // feedback control depends on it, so that control can show while Send is hidden.
  l.sendAllowed = (recording || in.feedbackMode) && !in.sendActionSuppressed;
  l.sendShown = recording && !in.sendActionSuppressed && in.send != DestinationSendPresentation::hidden &&
                !l.emptyDraft && !in.feedbackMode;
  l.undoShown = recording && !in.sendActionSuppressed && !in.feedbackMode && !l.emptyDraft;
  // emptyDraft does not block redo as it blocks undo, so a draft whose words were all undone can
  // still offer them back.
  l.redoShown = recording && !in.sendActionSuppressed && !in.feedbackMode && in.hasUndoneCurrentDraft &&
                in.redoOfferHeld;
  l.feedbackShown = l.sendAllowed && !l.emptyDraft;
  l.progressShown = in.state == S::finishing && in.completionProgress;
  // When sending is allowed, words are enough, because feedback then fills the group. When it is
  // suppressed, history is the one control that can.
  l.discardBeforeGroup =
      !in.feedbackMode && recording && (l.sendAllowed ? !l.emptyDraft : l.historyShown);
  l.primaryTrailing = recording && !l.destinationReturn && in.rail == DevelopmentTranscriptReadingRail::right;

  l.primaryWidth = l.progressShown ? 68 : 44;
  if (auto label = visibleLabel(in.send)) {
    l.sendWidth = metrics.simpleActionWidth(*label);
  } else if (in.send == DestinationSendPresentation::terminal) {
    l.sendWidth = 112;
  } else {
    l.sendWidth = 44;
  }
  // Width beyond the 44-point slot, which the sequential form adds to its fixed offsets.
  const double sendExtra = l.sendShown ? l.sendWidth - 44 : 0;
  l.feedbackWidth = in.feedbackMode ? 176 : 44;
  l.historyWidth = in.historyPosition ? 128 : 44;
  l.historySurfaceWidth = l.historyShown ? l.historyWidth : 156;
  // Each shown member brings a gap and the last gap is taken off: history and feedback at 44 give
  // 60 + 60 - 16 = 104. An empty group would give -16, hence the floor at zero.
  l.groupWidth = std::max(0.0, (l.historyShown ? l.historyWidth + kGap : 0) +
                                   (l.feedbackShown ? l.feedbackWidth + kGap : 0) - kGap);

  l.sendVisible = l.sendShown;
  l.historyVisible = l.historyShown;
  l.feedbackVisible = l.feedbackShown && !(in.feedbackMode && in.usesCategoryFeedbackMenu);
  l.discardVisible = recording || l.fieldDraft || in.feedbackMode;
  l.undoVisible = l.undoShown;
  l.redoVisible = l.redoShown;
  l.primaryVisible = !(l.emptyDraft || in.feedbackMode);

  // The group: history on the right, feedback 16 points to its left.
  auto placeGroupRightAligned = [&](double rightEdge) {
    double x = rightEdge;
    if (l.historyShown) {
      l.historyX = x - l.historyWidth;
      x = *l.historyX - kGap;
    }
    if (l.feedbackShown) l.feedbackX = x - l.feedbackWidth;
  };
  // The group after the discard, left to right (sequential and
  // destination-return forms); returns the panel width.
  auto placeGroupAfterDiscard = [&](double discardX) {
    l.discardX = discardX;
    // The group starts one slot after the discard, and feedback moves into history's place when
    // history is absent.
    const double historyX = discardX + kSlotPitch;
    if (l.historyShown) l.historyX = historyX;
    if (l.feedbackShown) l.feedbackX = l.historyShown ? historyX + l.historyWidth + kGap : historyX;
    return discardX + kSlotPitch + l.groupWidth + 4;
  };

  if (in.feedbackMode) {
    l.kind = ControlBubbleArrangementKind::feedbackMode;
    l.panelWidth = 304;
    // Feedback is 176 wide here, so it spans 64 to 240. The discard takes either end, 4 to 48 or
    // 256 to 300, 16 points away from it.
    l.feedbackX = 64;
    l.discardX = l.primaryTrailing ? 4 : 256;
    l.primaryVisible = l.sendVisible = l.undoVisible = l.redoVisible = l.historyVisible = false;
  } else if (l.destinationReturn && !l.emptyDraft) {
    l.kind = ControlBubbleArrangementKind::destinationReturn;
    l.primaryX = 4;
    if (l.sendShown) l.sendX = 60;
    // Send starts at 60 and leaves 12 points after it: with a width of 44 it ends at 104 and the
    // next control starts at 116. With undo alone there, the discard follows at 176.
    const double redoX = l.sendShown ? l.sendWidth + 72 : 60;
    if (l.redoShown) l.redoX = redoX;
    if (l.undoShown) l.undoX = l.redoShown ? redoX + 56 : redoX;
    const int offers = (l.undoShown ? 1 : 0) + (l.redoShown ? 1 : 0);
    l.panelWidth = placeGroupAfterDiscard(redoX + kSlotPitch * offers);
  } else if (l.fieldDraft || l.emptyDraft) {
    l.kind = ControlBubbleArrangementKind::fieldDraft;
    // Without visible words the primary control is hidden, so it takes no width and its x stays at
    // the default 4, the same place as the discard.
    const bool primaryCounted = in.draftHasVisibleWords;
    double sum = 44;  // the discard
    int count = 1;
    auto count_ = [&](bool shown, double width) {
      if (!shown) return;
      sum += width;
      ++count;
    };
    count_(l.discardBeforeGroup && l.groupWidth > 0, l.groupWidth);
    count_(l.redoShown, 44);
    count_(l.undoShown, 44);
    count_(primaryCounted, 44);
    count_(l.sendShown, l.sendWidth);
    // The width is summed first because the controls are then placed from the right edge inward.
    // Discard, feedback, undo and primary at 44 each give 4 + 176 + 48 + 4 = 232; then primary
    // stands at 184, undo at 124, feedback at 64 and the discard at 4.
    l.panelWidth = 4 + sum + kGap * (count - 1) + 4;
    l.discardX = 4;
    double right = l.panelWidth - 4;  // the right edge still free
    if (l.sendShown) {
      l.sendX = right - l.sendWidth;
      right = *l.sendX - kGap;
    }
    if (primaryCounted) {
      l.primaryX = right - 44;
      right = l.primaryX - kGap;
    } else {
      l.primaryX = 4;
    }
    if (l.undoShown) {
      l.undoX = right - 44;
      right = *l.undoX - kGap;
    }
    if (l.redoShown) {
      l.redoX = right - 44;
      right = *l.redoX - kGap;
    }
    if (l.discardBeforeGroup) placeGroupRightAligned(right);
  } else if (recording && in.practice) {
    l.kind = ControlBubbleArrangementKind::sequential;
    l.primaryX = 4;
    // The slot follows in.send and not sendShown, so a suppressed Send keeps its place and the
    // controls after it do not shift.
    if (in.send != DestinationSendPresentation::hidden) l.sendX = 64;
    // A Send 112 wide has 68 extra, so the next slot is 192, which is 64 + 112 + 16.
    const double slotA = in.send == DestinationSendPresentation::hidden ? 64 : 124 + sendExtra;
    if (l.redoShown) l.redoX = slotA;
    if (l.undoShown) l.undoX = l.redoShown ? slotA + kSlotPitch : slotA;
    const int offers = (l.undoShown ? 1 : 0) + (l.redoShown ? 1 : 0);
    l.panelWidth = placeGroupAfterDiscard(slotA + kSlotPitch * offers);
    if (l.primaryTrailing) {
      const double w = l.panelWidth;
      // Reflects a left edge within the panel: in a panel 292 wide, a 44-point control at 64 moves
      // to 292 - 64 - 44 = 184. Unplaced controls stay unplaced.
      auto mirror = [w](std::optional<double>& x, double width) {
        if (x) x = w - *x - width;
      };
      l.primaryX = w - l.primaryX - l.primaryWidth;
      mirror(l.sendX, l.sendShown ? l.sendWidth : 44);
      mirror(l.discardX, 44);
      mirror(l.historyX, l.historyWidth);
      mirror(l.feedbackX, l.feedbackWidth);
      // Undo and redo keep their reading order: undo next to Send.
      const double slotB = slotA + kSlotPitch;
      // A plain reflection would put undo left of redo. With both shown, slotA at 124 and a width
      // of 352, undo lands at 184 and redo at 124.
      if (l.undoShown) l.undoX = w - slotA - 44;
      if (l.redoShown) l.redoX = w - (l.undoShown ? slotB : slotA) - 44;
    }
  } else {
    l.kind = ControlBubbleArrangementKind::compact;
    l.primaryX = 4;
    // The primary control with 4 points on each side: 68 + 8 or 44 + 8.
    l.panelWidth = l.progressShown ? 76 : 52;
  }

  // The panel width by its own precedence (the arrangements above agree with
  // it; this keeps the rare mixed states, such as recording with nothing
  // after the discard, on the stated rule).
  if (!(l.discardBeforeGroup || l.fieldDraft || l.emptyDraft)) {
    if (l.progressShown) {
      l.panelWidth = 76;
    } else if (in.feedbackMode) {
      l.panelWidth = 304;
    } else {
      l.panelWidth = 52;
    }
  }

  const bool compactKey = l.kind == ControlBubbleArrangementKind::compact &&
                          (in.state == S::idle || in.state == S::finishing ||
                           (in.state == S::starting && in.practice));
  // The values fill ToolbarMotionLayoutKey by position, so their order must match its fields; two
  // swapped Booleans would still compile. For compactKey the fixed width hides the change between
  // 52 and 76, so progress appearing does not alter the key by itself.
  l.key = {in.state,
           compactKey ? 232.0 : l.panelWidth,
           in.draftHasVisibleWords,
           l.redoShown,
           l.destinationReturn,
           in.send,
           in.rail,
           in.historyCount,
           in.historyPosition,
           in.historyCanGoBack,
           in.historyCanGoForward,
           l.historyShown,
           l.feedbackShown,
           l.sendShown,
           in.feedbackMode,
           false,
           in.practice};
  return l;
}

std::optional<platform::Screen> screenContaining(const std::vector<platform::Screen>& screens, platform::Point point) {
  for (const auto& screen : screens) {
    if (screen.frame.contains(point)) return screen;
  }
  if (screens.empty()) return std::nullopt;
  return screens.front();
}

ControlBubblePanelPlacement placePanel(const ControlBubbleLayout& l, const ControlBubbleLayoutInput& in,
                                       const ControlBubblePanelPlacementInput& p) {
  const double w = l.panelWidth;
  double x;
  if (in.feedbackMode) {
    const double center = p.feedbackModeContentCenterX.value_or(
        p.anchor.x + (in.rail == DevelopmentTranscriptReadingRail::right ? -66 : 66));
    x = center - w / 2;
  } else if (l.kind == ControlBubbleArrangementKind::fieldDraft && l.fieldDraft) {
    // The centre of the trailing 44-point slot is w - 48 + 22, so w - 26 lands on the anchor.
    x = p.anchor.x - (w - 26);
  } else {
    x = p.anchor.x - (l.primaryX + l.primaryWidth / 2);
  }
  double y;
  if (p.speechFacingEdge) {
    // The pair holds the growth direction and the edge's y. Growing north, the panel's top meets
    // that y; otherwise its bottom does.
    y = p.speechFacingEdge->first ? p.speechFacingEdge->second - ControlBubbleLayout::kHeight
                                  : p.speechFacingEdge->second;
  } else {
    y = p.anchor.y - ControlBubbleLayout::kHeight / 2;
  }
  const double unclampedY = y;

  const auto screen = screenContaining(p.screens, p.anchor);
  // A destination return keeps its computed position, as does a panel when no screens are given.
  if (!l.destinationReturn && screen) {
    const platform::Rect v = screen->visibleFrame;
    const platform::Rect inset{{v.minX() + 24, v.minY() + 24}, {v.size.width - 48, v.size.height - 48}};
    // Room for the history surface to grow from 44 to 128 points.
    const double reserve = (l.discardBeforeGroup && l.historyShown) ? 144 - (l.historyWidth + 16) : 0;
    // The reserve goes on the side the panel widens toward. On a visible frame from 0 to 1000 with
    // a panel 292 wide and 84 reserved, x ranges from 108 to 684 when growing left and from 24 to
    // 600 otherwise.
    const bool growsLeft = l.primaryTrailing || l.fieldDraft;
    const double lowest = inset.minX() + (growsLeft ? reserve : 0);
    const double highest = inset.maxX() - w - (growsLeft ? 0 : reserve);
    // If the panel does not fit, highest falls below lowest and the left limit wins.
    x = std::min(std::max(x, lowest), std::max(lowest, highest));
    y = std::min(std::max(y, inset.minY()), inset.maxY() - ControlBubbleLayout::kHeight);
  }
  return {{{x, y}, {w, ControlBubbleLayout::kHeight}}, unclampedY};
}

}  // namespace rz
