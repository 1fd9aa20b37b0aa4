/*
 * Holds the undo and redo offers of a recording and carries a click on either to the observer. An
 * offer is stored or reset before the host is asked to lay out again, so what the host reads back
 * during that call is already current. A click works on a copy, because the observer may replace
 * or drop the offer while it handles the request. The buttons are made lazily by ensureViews,
 * which the click handlers call before they touch them.
 */
#include "ui/controls/ControlBubbleDraftOffers.h"

#include <functional>
#include <memory>

#include "ui/controls/BubbleControllerObserver.h"
#include "ui/controls/ControlBubbleLogText.h"
#include "ui/controls/CorrectionUndoButton.h"

namespace rz {

using control_bubble_log::boolText;
using control_bubble_log::notice;
using control_bubble_log::whole;
using S = BubbleActivityState;

namespace {
// A view not made yet counts as not shown, and a hidden surface hides the button inside it.
bool shown(const platform::View* view) { return view && !view->isHiddenOrHasHiddenAncestor(); }
}  // namespace

ControlBubbleDraftOffers::ControlBubbleDraftOffers(ControlBubbleDraftOffersHost& host, ControlBubbleViews& views,
                                                   const platform::Clock& clock)
    : host_(host), views_(views), clock_(clock) {}

bool ControlBubbleDraftOffers::presentCorrectionUndo(const CorrectionUndoOffer& offer) {
  // A refused undo offer also takes away the one already held, unlike presentRedo, whose refusal
  // leaves the held offer as it was.
  if (host_.activityState() == S::recording && !host_.sendActionSuppressed() && !host_.feedbackModePresented() &&
      !host_.historyEntrySelected()) {
    undoOffer_ = offer;
    host_.relayout();
    // The notice below dereferences the undo button, so it must exist even if the relayout did not
    // make it. The relayout comes first so that the logged size is the one after it.
    ensureViews();
    notice("[CorrectionUndo] phase=displayed session=" + std::to_string(offer.sessionID) +
           " correction=" + std::to_string(offer.correction.id) + " width=" +
           whole(views_.undoButton->frame.size.width) + " height=" + whole(views_.undoButton->frame.size.height));
    return true;
  }
  retireCorrectionUndo();
  return false;
}

void ControlBubbleDraftOffers::retireCorrectionUndo() {
  if (!undoOffer_) return;
  undoOffer_.reset();
  host_.relayout();
}

bool ControlBubbleDraftOffers::presentRedo(const DraftRedoOffer& offer) {
  if (host_.activityState() != S::recording || host_.feedbackModePresented() || host_.historyEntrySelected()) {
    return false;
  }
  // Set together with the offer but not reset with it: dismissRedo leaves the flag standing, and
  // forgetUndoneDraft clears it.
  hasUndoneCurrentDraft_ = true;
  redoOffer_ = offer;
  host_.relayout();
  return true;
}

void ControlBubbleDraftOffers::dismissRedo() {
  if (!redoOffer_) return;
  redoOffer_.reset();
  host_.relayout();
  const bool visible = views_.redoButton && !views_.redoButton->isHiddenOrHasHiddenAncestor();
  notice(std::string("[DraftRedo] phase=offer_retired visible=") + boolText(visible) +
         " available=" + boolText(visible && views_.redoButton->enabled));
  // Checked after the relayout, which may have hidden the surface. The redo prompt goes when its
  // surface is missing or hidden; a prompt for another action stays.
  if ((!views_.redoSurface || views_.redoSurface->hidden) &&
      host_.actionHoverPrompt() == BubbleActionHoverPrompt::redo) {
    host_.clearActionHoverPrompt("redo_retired");
  }
}

void ControlBubbleDraftOffers::withdraw() {
  retireCorrectionUndo();
  dismissRedo();
}

void ControlBubbleDraftOffers::developmentUndoClicked() {
  ensureViews();
  const auto& button = views_.undoButton;
  // The button is used without a null check because ensureViews has just run. A click is dropped
  // during the entrance, on a disabled or hidden button, or when the offer went before the click
  // arrived.
  if (host_.launchRunning() || !button->enabled || !shown(button.get()) || !undoOffer_) return;
  const CorrectionUndoOffer clicked = *undoOffer_;
  // Seconds of uptime become whole milliseconds, with the fraction cut off: presented at 12.5 and
  // clicked at 14.0 gives 1500. The presentation time must come from the same uptime clock.
  const auto elapsed = static_cast<long long>((clock_.systemUptimeSeconds() - clicked.presentedAt) * 1000.0);
  notice("[CorrectionUndo] phase=clicked session=" + std::to_string(clicked.sessionID) +
         " correction=" + std::to_string(clicked.correction.id) + " elapsedMs=" + std::to_string(elapsed));
  const bool restored = host_.observer().correctionUndoRequested(clicked.correction.id);
  // A refused restore leaves the draft flag alone, yet the clicked offer is still used up below.
  if (restored) {
    hasUndoneCurrentDraft_ = true;
    host_.relayout();
  }
  notice("[CorrectionUndo] phase=click_result session=" + std::to_string(clicked.sessionID) +
         " correction=" + std::to_string(clicked.correction.id) + " restored=" + boolText(restored));
  // An offer the observer replaced stays; the clicked one is used up.
  if (undoOffer_ && *undoOffer_ == clicked) {
    undoOffer_.reset();
    host_.relayout();
  }
}

void ControlBubbleDraftOffers::redoClicked() {
  ensureViews();
  const auto& button = views_.redoButton;
  if (host_.launchRunning() || !button->enabled || !shown(button.get()) || !redoOffer_) return;
  const DraftRedoOffer clicked = *redoOffer_;
  const bool restored = host_.observer().redoRequested(clicked.id);
  notice(std::string("[DraftRedo] phase=clicked restored=") + boolText(restored));
  // Redo compares id and session, while undo compares the whole offer. A redo offer that the
  // observer put in place during the call differs in one of them and therefore stays.
  if (redoOffer_ && redoOffer_->id == clicked.id && redoOffer_->sessionID == clicked.sessionID) dismissRedo();
}

namespace {

// One offer's round surface with its history button, both made hidden; the
// offer shows them.
void addOfferSurface(platform::View& container, const char* name, const char* symbolName, const char* label,
                     std::function<void()> clicked, std::function<void(bool)> hovered,
                     std::shared_ptr<platform::View>& surface, std::shared_ptr<CorrectionUndoButton>& button) {
  // The radius of 22 is half the 44 side, which makes the surface a circle. The button fills it
  // from its origin, so the whole square frame belongs to the button.
  surface = platform::View::make({{0, 4}, {44, 44}}, name);
  surface->cornerRadius = 22;
  surface->hidden = true;
  button = CorrectionUndoButton::make({{0, 0}, {44, 44}});
  button->historySymbolName = symbolName;
  button->accessibilityLabel = label;
  button->action = [clicked = std::move(clicked)](const platform::EventFlags&) { clicked(); };
  button->onHoverChange = std::move(hovered);
  surface->addSubview(button);
  container.addSubview(surface);
}

}  // namespace

void ControlBubbleDraftOffers::ensureViews() {
  auto& v = views_;
  // The container's buttons can outlive this object, so their callbacks hold a weak reference to
  // alive_. Once this is destroyed the lock fails and the captured pointer is not touched.
  std::weak_ptr<bool> alive = alive_;
  if (!v.undoSurface) {
    addOfferSurface(
        *v.container, "undoSurface", "arrow.uturn.backward", "Undo last dictation change",
        [this, alive] {
          if (alive.lock()) developmentUndoClicked();
        },
        [this, alive](bool inside) {
          if (alive.lock()) host_.pointerOverOffer(BubbleActionHoverPrompt::undo, inside);
        },
        v.undoSurface, v.undoButton);
  }
  if (!v.redoSurface) {
    addOfferSurface(
        *v.container, "redoSurface", "arrow.uturn.forward", "Redo last undone dictation change",
        [this, alive] {
          if (alive.lock()) redoClicked();
        },
        [this, alive](bool inside) {
          if (alive.lock()) host_.pointerOverOffer(BubbleActionHoverPrompt::redo, inside);
        },
        v.redoSurface, v.redoButton);
    // The redo button is hidden itself, on top of its hidden surface. Showing it takes clearing
    // both flags; with the surface alone cleared, redoClicked still ignores clicks.
    v.redoButton->hidden = true;
  }
}

}  // namespace rz
