// The control bubble's toolbar motions on the virtual clock (the launch, the
// contraction, the redo motion, their settling), the controls they hold
// inert, the hover lens behind the bar's buttons, and the capsule's glass
// tone.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/controls.h"
#include "platform/desktop.h"
#include "platform/display.h"
#include "platform/drawing.h"
#include "platform/main_loop.h"
#include "platform/render.h"
#include "ui/control_bubble_world.h"
#include "ui/bubble/DevelopmentGlassTone.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/BubbleLiquidHover.h"
#include "ui/controls/CorrectionUndoButton.h"
#include "ui/controls/HoverTrackingButton.h"
#include "ui/controls/ToolbarGlassMotion.h"
#include "ui/controls/TrailingActionButton.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using S = BubbleActivityState;
using platform::Point;
using platform::Rect;

// Inherits the base constructors, so a test can write MotionWorld w(26) and have the number passed
// on. The two accessors fetch from the bubble on each call rather than keeping a copy.
struct MotionWorld : test::ControlBubbleWorld {
  using ControlBubbleWorld::ControlBubbleWorld;
  const BubbleController::Views& v() { return bubble->views(); }
  ToolbarGlassMotion& motion() { return bubble->toolbarMotion(); }
};

// Moves the origin in by the margin and takes twice the margin off each dimension, so the centre
// stays put: a 32-point square at (10, 10) inset by 2 becomes a 28-point square at (12, 12).
Rect inset(Rect r, double by) {
  return {{r.origin.x + by, r.origin.y + by}, {r.size.width - 2 * by, r.size.height - 2 * by}};
}

// The bounds may come in either order, and both are excluded. A surface still at its start or
// already at its end therefore fails, which is what proves a motion is under way: between(300,
// 310, 52) holds, between(310, 310, 52) does not.
bool between(double value, double a, double b) { return value > std::min(a, b) && value < std::max(a, b); }

// Runs the same launch three times: with motion, with the bubble's own override, and with the
// display's reduce-motion setting. The last two must behave alike, so they share one set of
// expectations and leave the loop early.
TEST(ToolbarGlassMotion, TheBarLaunchesFromThePrimarySlotOnceShownAndItsControlsWaitForIt) {
  enum class Reduce { no, byOverride, bySystem };
  for (const Reduce reduce : {Reduce::no, Reduce::byOverride, Reduce::bySystem}) {
    SCOPED_TRACE(static_cast<int>(reduce));
    MotionWorld w;
    if (reduce == Reduce::byOverride) w.bubble->reduceToolbarMotionForTesting = true;
    if (reduce == Reduce::bySystem) w.desktop.display().setReduceMotion(true);
    int sends = 0;
    w.observer.onSend = [&](SubmissionShortcut) { ++sends; };
    w.prepareWithWords();
    // Owed while the panel is hidden: nothing moves before it is shown.
    EXPECT_TRUE(w.motion().pendingEntrance);
    EXPECT_TRUE(w.lines("[ToolbarGlassMotion]").empty());
    // Read while the launch is still owed, when the surfaces already have their settled frames.
    // These two values are what the launch is later expected to reach, and what the reduced passes
    // must show at once.
    const Rect sendFinal = w.v().sendButtonSurface->frame;
    const Rect discardFinal = w.v().discardButtonSurface->frame;
    w.show();
    EXPECT_FALSE(w.motion().pendingEntrance);
    const double width = w.bubble->panel()->frame.size.width;
    EXPECT_EQ(width, 352);

    if (reduce != Reduce::no) {
      EXPECT_TRUE(w.lines("[ToolbarGlassMotion]").empty()) << "no motion, no line";
      EXPECT_FALSE(w.motion().kind());
      EXPECT_EQ(w.v().sendButtonSurface->frame, sendFinal);
      EXPECT_EQ(w.v().sendButtonSurface->alpha, 1);
      w.bubble->actionBar().sendClicked();
      EXPECT_EQ(sends, 1) << "the bar is usable at once";
      EXPECT_TRUE(w.bubble->actionBar().canPerformHotkey(BubbleHotkeyAction::send));
      continue;
    }

    EXPECT_EQ(w.lines("[ToolbarGlassMotion]"),
              std::vector<std::string>{"[ToolbarGlassMotion] phase=begin kind=launch duration=0.28"});
    EXPECT_EQ(w.motion().kind(), std::optional<std::string>("launch"));
    // Every entering surface starts as a clear 32-point square in the
    // trailing slot; the close control is already where it belongs.
    const Rect seed{{width - 42, 10}, {32, 32}};
    // With the width of 352 checked above, the seed spans x 310 to 342, leaving 10 points at the
    // right. Vertically, 10 + 32 + 10 makes up the capsule's height of 52.
    EXPECT_EQ(w.v().sendButtonSurface->frame, seed);
    EXPECT_EQ(w.v().sendButtonSurface->alpha, 0);
    EXPECT_EQ(w.v().discardButtonSurface->frame, discardFinal);
    EXPECT_FALSE(w.v().discardButton->suppressesMotionInteraction);
    EXPECT_TRUE(w.motion().isHiddenFromAccessibility(*w.v().sendButtonSurface));
    // Where the bar will settle is known while it moves.
    EXPECT_EQ(w.bubble->settledToolbarFrame(*w.v().sendButtonSurface), sendFinal);

    // Clicks and hotkeys wait for the launch; the close control does not.
    EXPECT_TRUE(w.v().sendButton->enabled);
    // The button stays enabled during the launch and still refuses the click. Its inertness comes
    // from the separate motion flag, so enabled alone does not tell whether a click will work.
    EXPECT_FALSE(w.v().sendButton->performClick());
    // Calls the action directly, past the button, so the action bar has to hold the send back by
    // itself. The count stays 0 here and reaches 1 with the same call once the launch is done.
    w.bubble->actionBar().sendClicked();
    EXPECT_EQ(sends, 0);
    EXPECT_FALSE(w.bubble->actionBar().canPerformHotkey(BubbleHotkeyAction::send));
    EXPECT_FALSE(w.bubble->actionBar().canPerformHotkey(BubbleHotkeyAction::deleteWord));
    EXPECT_FALSE(w.bubble->actionBar().canAddUsingShortcut());
    EXPECT_TRUE(w.bubble->actionBar().canPerformHotkey(BubbleHotkeyAction::close));

    // Half of the 0.28-second launch. Position, opacity and capsule width must all lie strictly
    // between their end values, so a motion that jumps or has not started fails.
    w.advance(140ms);
    const Rect mid = w.v().sendButtonSurface->frame;
    EXPECT_TRUE(between(mid.minX(), seed.minX(), sendFinal.minX())) << mid.minX();
    EXPECT_TRUE(between(w.v().sendButtonSurface->alpha, 0, 1));
    EXPECT_TRUE(between(w.v().sharedCapsuleSurface->frame.size.width, 52, width));
    // 140 + 130 = 270 ms, just short of the 280 ms duration. The next 30 ms bring the clock to 300
    // ms, past the end, so the two steps bracket the moment of completion.
    w.advance(130ms);
    EXPECT_EQ(w.motion().kind(), std::optional<std::string>("launch")) << "270 ms: still on its way";
    w.advance(30ms);
    EXPECT_FALSE(w.motion().kind());
    EXPECT_EQ(w.lines("[ToolbarGlassMotion] phase=completed"),
              std::vector<std::string>{"[ToolbarGlassMotion] phase=completed kind=launch"});
    EXPECT_EQ(w.v().sendButtonSurface->frame, sendFinal);
    EXPECT_EQ(w.v().sendButtonSurface->alpha, 1);
    EXPECT_EQ(w.v().sharedCapsuleSurface->frame, (Rect{{0, 0}, {width, 52}}));
    EXPECT_FALSE(w.v().sendButton->suppressesMotionInteraction);
    EXPECT_FALSE(w.motion().isHiddenFromAccessibility(*w.v().sendButtonSurface));
    EXPECT_TRUE(w.bubble->actionBar().canPerformHotkey(BubbleHotkeyAction::send));
    w.bubble->actionBar().sendClicked();
    EXPECT_EQ(sends, 1);
  }
}

// Compares pixels of the whole rendered screen instead of view frames, so it checks what is
// actually drawn. Three points along the bar's middle row are sampled at the start, halfway and
// after the end.
TEST(ToolbarGlassMotion, TheLaunchIsDrawnGrowingFromTheRightEnd) {
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce);
    MotionWorld w;
    w.bubble->reduceToolbarMotionForTesting = reduce;
    w.prepareWithWords();
    // The baseline without the bar, taken before the panel is shown. A later pixel equal to it
    // means nothing is drawn at that point yet; a different one means the bar has got there.
    const auto hidden = platform::renderScreen(w.desktop);
    w.show();
    const Rect frame = w.bubble->panel()->frame;
    // Takes dx from the panel's left edge and reads at the panel's vertical centre. Bitmap rows
    // run down from the top while desktop y runs up, hence the flip: in an image 900 high, y = 100
    // is row 799.
    auto pixel = [&](const platform::Bitmap& image, double dx) {
      return image.pixel(static_cast<int>(frame.minX() + dx), image.height() - 1 - static_cast<int>(frame.center().y));
    };
    // Right of the close control, which stays where it is.
    const double left = 60, threeQuarters = frame.size.width * 0.8, primary = frame.size.width - 26;
    // On a 352-point panel the samples lie at 60, 281.6 and 326. The last is the centre of the
    // 32-point square from which the launch grows, so it is covered from the very first picture.
    const auto start = platform::renderScreen(w.desktop);
    w.advance(140ms);
    const auto mid = platform::renderScreen(w.desktop);
    w.advance(200ms);
    const auto end = platform::renderScreen(w.desktop);
    EXPECT_NE(pixel(end, left), pixel(hidden, left));
    EXPECT_NE(pixel(end, threeQuarters), pixel(hidden, threeQuarters));
    EXPECT_NE(pixel(start, primary), pixel(hidden, primary)) << "the capsule starts in the primary slot";
    if (reduce) {
      EXPECT_EQ(pixel(start, left), pixel(end, left)) << "laid out at once";
    } else {
      EXPECT_EQ(pixel(start, left), pixel(hidden, left)) << "nothing at the far end yet";
      EXPECT_EQ(pixel(mid, left), pixel(hidden, left));
      EXPECT_NE(pixel(mid, threeQuarters), pixel(hidden, threeQuarters)) << "half grown";
    }
  }
}

// Shrinks the bar from its full width to a lone 52-point capsule, with and without motion. The
// checks after the branch hold for both ways, so reduced motion must end in the same layout as the
// animated contraction.
TEST(ToolbarGlassMotion, TheCapsuleContractsWhenTheWordsGoAndKeepsItsWidthUntilDone) {
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce);
    MotionWorld w;
    w.bubble->reduceToolbarMotionForTesting = reduce;
    w.prepareWithWords();
    w.show();
    // Lets the 280 ms launch finish, so that the contraction starts from a settled bar and the
    // frame stored next is the full one.
    w.advance(300ms);
    const Rect wide = w.bubble->panel()->frame;
    w.bubble->setDraftHasVisibleWords(false);
    if (reduce) {
      EXPECT_EQ(w.bubble->panel()->frame.size.width, 52);
      // No line at all, rather than none for the contraction: with motion reduced the earlier
      // launch must not have logged anything either.
      EXPECT_TRUE(w.lines("[ToolbarGlassMotion]").empty());
    } else {
      EXPECT_EQ(w.lines("[ToolbarGlassMotion] phase=begin").back(),
                "[ToolbarGlassMotion] phase=begin kind=contract duration=0.28");
      EXPECT_EQ(w.bubble->panel()->frame, wide) << "the panel keeps its old frame while the capsule shrinks";
      w.advance(140ms);
      EXPECT_TRUE(between(w.v().sharedCapsuleSurface->frame.size.width, 52, wide.size.width));
      EXPECT_EQ(w.bubble->panel()->frame, wide);
      // 140 + 160 = 300 ms, past the contraction's 280 ms. Only now may the panel take its narrow
      // frame, which the checks after the branch read.
      w.advance(160ms);
      EXPECT_EQ(w.lines("[ToolbarGlassMotion] phase=completed").back(),
                "[ToolbarGlassMotion] phase=completed kind=contract");
    }
    EXPECT_EQ(w.bubble->panel()->frame.size.width, 52);
    // With the right edge fixed, the whole change in width shows at the left: going from 352 to 52
    // points moves the left edge 300 points to the right.
    EXPECT_EQ(w.bubble->panel()->frame.maxX(), wide.maxX()) << "the right end stays on the caret";
    EXPECT_EQ(w.v().sharedCapsuleSurface->frame, (Rect{{0, 0}, {52, 52}}));
  }
}

// A hidden panel's bar moves only when hidden motion is allowed: then the
// launch and the contraction run as they would on screen; otherwise the
// launch stays owed and the words' going moves nothing.
TEST(ToolbarGlassMotion, AHiddenBarMovesOnlyWhenHiddenMotionIsAllowed) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    MotionWorld w;
    w.bubble->allowsHiddenToolbarMotionForTesting = allowed;
    w.prepareWithWords();
    ASSERT_FALSE(w.bubble->panel()->isVisible());
    EXPECT_EQ(w.motion().shouldAnimate(), allowed);
    // An owed launch and a running one exclude each other here: when hidden motion is allowed the
    // launch starts during preparation and nothing stays pending, otherwise it stays pending and
    // does not run.
    EXPECT_EQ(w.motion().pendingEntrance, !allowed);
    EXPECT_EQ(w.motion().launchRunning(), allowed);
    // In the allowed pass this completes the launch, so the motion seen after the words go is the
    // contraction alone. In the other pass time goes by and the launch remains owed.
    w.advance(300ms);
    w.bubble->setDraftHasVisibleWords(false);
    EXPECT_EQ(w.motion().kind(), allowed ? std::optional<std::string>("contract") : std::nullopt);
    w.advance(300ms);
    EXPECT_EQ(w.lines("[ToolbarGlassMotion] phase=completed"),
              allowed ? (std::vector<std::string>{"[ToolbarGlassMotion] phase=completed kind=launch",
                                                  "[ToolbarGlassMotion] phase=completed kind=contract"})
                      : std::vector<std::string>{});
    EXPECT_EQ(w.bubble->panel()->frame.size.width, 52) << "settled where the layout puts it";
  }
}

// Follows one redo offer that is interrupted and then clicked, and a second that is left to run
// and then dismissed. The completion lines at the end tell the motions that ran out from the one
// that was settled early.
TEST(ToolbarGlassMotion, RedoWidensTheBarAndALayoutElsewhereSettlesItAtOnce) {
  MotionWorld w;
  int redone = 0;
  w.observer.onRedo = [&](const std::string&) {
    ++redone;
    return true;
  };
  w.prepareWithWords();
  w.show();
  w.advance(300ms);
  const Rect before = w.bubble->panel()->frame;
  // Drops the first completion line, which belongs to the launch. It needs at least one line to be
  // there, so it may be called only after the 300 ms wait above.
  const auto completed = [&] {
    auto lines = w.lines("[ToolbarGlassMotion] phase=completed");
    lines.erase(lines.begin());  // the launch
    return lines;
  };

  ASSERT_TRUE(w.bubble->draftOffers().presentRedo({"redo-1", 7}));
  EXPECT_EQ(w.motion().kind(), std::optional<std::string>("redo_expand"));
  const auto& redoSurface = *w.v().redoSurface;
  // An expansion gives the panel its wider frame at the start, whereas a contraction keeps the
  // wide frame until the end. Either way the panel is at its widest while the capsule moves.
  const Rect united = w.bubble->panel()->frame;
  EXPECT_GT(united.size.width, before.size.width);
  EXPECT_LE(united.minX(), before.minX());
  EXPECT_EQ(redoSurface.alpha, 0) << "the new control fades in";
  EXPECT_TRUE(w.v().redoButton->suppressesMotionInteraction);
  EXPECT_FALSE(w.v().redoButton->performClick()) << "inert while it moves in";
  EXPECT_EQ(redone, 0);
  w.advance(100ms);
  EXPECT_TRUE(between(redoSurface.alpha, 0, 1)) << "the surfaces follow the capsule";

  // A pass toward the layout the motion leads to leaves it running.
  w.bubble->updateLayout();
  EXPECT_EQ(w.motion().kind(), std::optional<std::string>("redo_expand"));
  // A pass toward another layout settles it and lays out anew.
  w.bubble->setDestinationSendPresentation(DestinationSendPresentation::search);
  EXPECT_FALSE(w.motion().kind());
  EXPECT_EQ(redoSurface.alpha, 1);
  EXPECT_FALSE(w.v().redoButton->suppressesMotionInteraction);
  EXPECT_EQ(w.v().sharedCapsuleSurface->frame, (Rect{{0, 0}, w.bubble->panel()->frame.size}));
  const Rect settled = w.bubble->panel()->frame;
  w.advance(300ms);
  EXPECT_TRUE(completed().empty()) << "a stale completion does nothing";
  EXPECT_EQ(w.bubble->panel()->frame, settled);
  // The same click that was refused during the motion now goes through, which shows that settling
  // early also gives the control back. The observer is called once in all.
  EXPECT_TRUE(w.v().redoButton->performClick());
  EXPECT_EQ(redone, 1);
  w.advance(300ms);  // the click retired the offer: the bar narrowed

  // The offer retired: the bar narrows again.
  w.bubble->draftOffers().presentRedo({"redo-2", 7});
  w.advance(300ms);
  w.bubble->draftOffers().dismissRedo();
  EXPECT_EQ(w.motion().kind(), std::optional<std::string>("redo_contract"));
  w.advance(300ms);
  // In order: the contraction after redo-1 was clicked, the expansion for redo-2, and the
  // contraction after its dismissal. The expansion for redo-1 is absent because the layout change
  // settled it before it ran out.
  EXPECT_EQ(completed(), (std::vector<std::string>{"[ToolbarGlassMotion] phase=completed kind=redo_contract",
                                                  "[ToolbarGlassMotion] phase=completed kind=redo_expand",
                                                  "[ToolbarGlassMotion] phase=completed kind=redo_contract"}));
  EXPECT_LT(w.bubble->panel()->frame.size.width, settled.size.width);
}

// Each row acts right after the panel is shown, with the launch just begun. The motion must end
// within the call itself, since no virtual time passes between the action and the checks.
TEST(ToolbarGlassMotion, HidingOrLeavingTheRecordingSettlesARunningMotion) {
  struct Row {
    const char* name;
    std::function<void(BubbleController&)> act;
  };
  const Row rows[] = {
      {"finishing", [](BubbleController& b) { b.setActivityState(S::finishing); }},
      {"speech bubble dragged", [](BubbleController& b) { b.placement().translateForSpeechBubbleDrag({10, 0}); }},
      {"destination return", [](BubbleController& b) { b.placement().presentDestinationReturn("Notes", {{0, 0}, {1440, 875}}, false); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MotionWorld w;
    w.prepareWithWords();
    w.show();
    ASSERT_TRUE(w.motion().kind());
    row.act(*w.bubble);
    EXPECT_FALSE(w.motion().kind());
    EXPECT_FALSE(w.v().sendButton->suppressesMotionInteraction);
    // These surfaces must be left fully opaque: a motion dropped without being settled could leave
    // them at the partial or zero opacity of its early frames.
    for (const auto& surface : {w.v().sendButtonSurface, w.v().feedbackButtonSurface, w.v().buttonSurface}) {
      EXPECT_EQ(surface->alpha, 1);
    }
    // Waits past the point where the 280 ms launch would have ended. A motion settled early must
    // not report completion later.
    w.advance(300ms);
    EXPECT_TRUE(w.lines("[ToolbarGlassMotion] phase=completed").empty());
  }
}

TEST(BubbleLiquidHover, TheLensSlidesBehindTheHoveredControlUnlessMotionIsReduced) {
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce);
    MotionWorld w;
    w.bubble->reduceToolbarMotionForTesting = reduce;
    w.prepareWithWords();
    w.show();
    auto& hover = w.bubble->liquidHover();
    const auto& lens = *hover.highlight()->lens();

    // Only the pass with motion has a launch to wait for. The exit is sent as well, so that the
    // entry after the wait is a fresh one and not a repeat.
    if (!reduce) {
      w.v().sendButton->mouseEntered();  // during the launch: no lens
      EXPECT_FALSE(hover.hoveredControl());
      w.v().sendButton->mouseExited();
      w.advance(300ms);
    }
    const Rect send = w.v().sendButtonSurface->frame;
    w.v().sendButton->mouseEntered();
    EXPECT_EQ(hover.hoveredControl(), w.v().sendButton.get());
    // The lens leaves a 2-point margin on every side of the button's surface, so it is 4 points
    // narrower and lower. The log line below reports that width cut to a whole number.
    const Rect target = inset(send, 2);
    EXPECT_EQ(lens.frame, target);
    EXPECT_EQ(lens.alpha, 1);
    EXPECT_EQ(lens.cornerRadius, 20);
    EXPECT_EQ(w.lines("[LiquidHover]"),
              std::vector<std::string>{"[LiquidHover] phase=entered action=sendClicked animated=" +
                                       std::string(reduce ? "false" : "true") + " targetWidth=" +
                                       std::to_string(static_cast<int>(target.size.width))});
    if (reduce) {
      EXPECT_TRUE(lens.animationKeys().empty()) << "it jumps";
    } else {
      EXPECT_EQ(lens.animationKeys(), (std::vector<std::string>{"liquid-opacity", "liquid-position", "liquid-shape"}));
      const auto* fade = lens.animation("liquid-opacity");
      ASSERT_TRUE(fade);
      EXPECT_EQ(fade->values, (std::vector<double>{0, 1})) << "an invisible lens fades in";
      EXPECT_EQ(fade->duration, 0.12);
      const auto* spring = lens.animation("liquid-position");
      ASSERT_TRUE(spring);
      EXPECT_EQ(spring->stiffness, 340);
      EXPECT_EQ(spring->damping, 23);
      EXPECT_LE(spring->duration, 0.65);
    }

    // The pointer at the right edge leans the lens 3 points that way.
    w.v().sendButton->mouseMoved({send.size.width, send.size.height / 2});
    EXPECT_EQ(lens.frame.minX(), reduce ? target.minX() : target.minX() + 3);

    // Entering another control takes the lens there; leaving a control that
    // is not the hovered one leaves it; leaving the hovered one hides it.
    w.v().discardButton->mouseEntered();
    EXPECT_EQ(hover.hoveredControl(), w.v().discardButton.get());
    w.advance(200ms);  // the lens has faded in
    // The new control's entry can arrive before the old one's exit. The exit must therefore be
    // matched against the current control, or it would hide the lens that has just moved to the
    // close control.
    w.v().sendButton->mouseExited();
    EXPECT_EQ(hover.hoveredControl(), w.v().discardButton.get());
    EXPECT_EQ(lens.alpha, 1);
    w.v().discardButton->mouseExited();
    EXPECT_FALSE(hover.hoveredControl());
    EXPECT_EQ(lens.alpha, 0);
    EXPECT_EQ(lens.animation("liquid-exit") != nullptr, !reduce) << "fades out unless reduced";

    // A disabled control gets no lens; a state change clears a hovered one.
    ASSERT_TRUE(w.v().undoButton);
    // The undo surface is visible, so it is the disabled state, not a hidden view, that keeps the
    // lens away from it.
    EXPECT_FALSE(w.v().undoSurface->hidden);
    EXPECT_FALSE(w.v().undoButton->enabled) << "no correction to undo";
    w.v().undoButton->mouseEntered();
    EXPECT_FALSE(hover.hoveredControl());
    w.v().feedbackButton->mouseEntered();
    w.bubble->setActivityState(S::finishing);
    EXPECT_FALSE(hover.hoveredControl());
    // Exactly one cleared line: the lens hidden by the pointer's leaving earlier in the test must
    // not be logged as cleared, only the one removed by the change of activity.
    EXPECT_EQ(w.lines("[LiquidHover] phase=cleared"),
              std::vector<std::string>{"[LiquidHover] phase=cleared reason=recording_lifecycle"});
  }
}

// Drives the prompts by hand, with no mouse events, to show that the prompt calls themselves set
// and clear the buttons' pointer flags. Reduced motion keeps a launch from interfering.
TEST(BubbleLiquidHover, AHoverPromptMarksThePointerInsideItsButton) {
  MotionWorld w;
  w.bubble->reduceToolbarMotionForTesting = true;
  w.prepareWithWords();
  w.show();
  auto& send = *w.v().sendButton;
  auto& close = *w.v().discardButton;
  w.bubble->hoverPrompts().setActionHoverPrompt(BubbleActionHoverPrompt::send, true, "pointer");
  EXPECT_TRUE(send.isPointerInside);
  w.bubble->hoverPrompts().setActionHoverPrompt(BubbleActionHoverPrompt::close, true, "pointer");
  EXPECT_TRUE(close.isPointerInside);
  // The Send prompt is not current any more, but its exit still marks its
  // own button.
  w.bubble->hoverPrompts().setActionHoverPrompt(BubbleActionHoverPrompt::send, false, "pointer");
  // Close has been the current prompt since the second call, so an exit for Send must clear Send's
  // flag without replacing or clearing the current prompt.
  EXPECT_FALSE(send.isPointerInside);
  EXPECT_EQ(w.bubble->hoverPrompts().actionHoverPrompt(), std::optional(BubbleActionHoverPrompt::close));
  // A prompt whose control is not there never marks it.
  w.bubble->hoverPrompts().setActionHoverPrompt(BubbleActionHoverPrompt::redo, true, "pointer");
  EXPECT_FALSE(w.v().redoButton->isPointerInside);
  // Clearing has to unmark the close button although the redo prompt was the last one requested,
  // and leave no current prompt behind.
  w.bubble->hoverPrompts().clearActionHoverPrompt("hidden");
  EXPECT_FALSE(close.isPointerInside);
  EXPECT_FALSE(w.bubble->hoverPrompts().actionHoverPrompt());
}

// Builds two worlds: the one made with 26 has a single tone observation, for the capsule, and the
// one made with 15 has none and falls back to white dots.
TEST(ControlBubbleGlassTone, TheCapsuleTintAndTheCompletionDotsFollowTheBackdrop) {
  {
    MotionWorld w(26);
    ASSERT_EQ(w.bubble->glassToneObservations().size(), 1u);
    EXPECT_EQ(w.bubble->glassToneObservations()[0]->surfaceName(), "action_capsule");
    EXPECT_EQ(w.bubble->glassToneObservations()[0]->currentTone(), DevelopmentGlassBackdropTone::light);
    // Kept as a base count because setup may log more than one line. What matters is that the
    // change of appearance below adds exactly one.
    const auto toneLines = w.lines("[AdaptiveGlass] surface=action_capsule").size();
    EXPECT_GE(toneLines, 1u);
    const auto& dot = *w.v().completionProgressDots.at(0);
    EXPECT_EQ(dot.backgroundColor, platform::Color::black()) << "black dots on a light backdrop";
    EXPECT_EQ(dot.shadow.color, platform::Color::black());
    // No time is advanced after this call, so the tone, the dots and the tint must all follow the
    // appearance change at once.
    w.desktop.display().setSystemAppearance(platform::Appearance::darkAqua());
    EXPECT_EQ(w.bubble->glassToneObservations()[0]->currentTone(), DevelopmentGlassBackdropTone::dark);
    EXPECT_EQ(dot.backgroundColor, platform::Color::white());
    EXPECT_EQ(w.lines("[AdaptiveGlass] surface=action_capsule").size(), toneLines + 1);
    // The surface is held under a more general type. The cast yields null for any other kind of
    // view, so the assertion also proves that this capsule is a glass view before its tint is
    // read.
    auto* capsule = dynamic_cast<platform::GlassEffectView*>(w.v().sharedCapsuleSurface.get());
    ASSERT_TRUE(capsule);
    EXPECT_EQ(capsule->tintColor, DevelopmentGlassTintPolicy::tint(20, DevelopmentGlassBackdropTone::dark));
  }
  {
    MotionWorld w(15);
    EXPECT_TRUE(w.bubble->glassToneObservations().empty());
    EXPECT_EQ(w.v().completionProgressDots.at(0)->backgroundColor, platform::Color::white())
        << "white while the tone is unknown";
  }
}

}  // namespace
}  // namespace rz
