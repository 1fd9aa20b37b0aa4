#include "ui/controls/ControlBubbleDraftOffers.h"

#include "ui/controls/BubbleControllerObserver.h"
#include "ui/controls/ControlBubbleLogText.h"
#include "ui/controls/CorrectionUndoButton.h"

namespace rz {

using control_bubble_log::boolText;
using control_bubble_log::notice;
using control_bubble_log::whole;
using S = BubbleActivityState;

namespace {
bool shown(const platform::View* view) { return view && !view->isHiddenOrHasHiddenAncestor(); }
}  // namespace

ControlBubbleDraftOffers::ControlBubbleDraftOffers(ControlBubbleDraftOffersHost& host, ControlBubbleViews& views,
                                                   const platform::Clock& clock)
    : host_(host), views_(views), clock_(clock) {}

bool ControlBubbleDraftOffers::presentCorrectionUndo(const CorrectionUndoOffer& offer) {
  if (host_.activityState() == S::recording && !host_.sendActionSuppressed() && !host_.feedbackModePresented() &&
      !host_.historyEntrySelected()) {
    undoOffer_ = offer;
    host_.relayout();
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
  if (host_.launchRunning() || !button->enabled || !shown(button.get()) || !undoOffer_) return;
  const CorrectionUndoOffer clicked = *undoOffer_;
  const auto elapsed = static_cast<long long>((clock_.systemUptimeSeconds() - clicked.presentedAt) * 1000.0);
  notice("[CorrectionUndo] phase=clicked session=" + std::to_string(clicked.sessionID) +
         " correction=" + std::to_string(clicked.correction.id) + " elapsedMs=" + std::to_string(elapsed));
  const bool restored = host_.observer().correctionUndoRequested(clicked.correction.id);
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
  if (redoOffer_ && redoOffer_->id == clicked.id && redoOffer_->sessionID == clicked.sessionID) dismissRedo();
}

void ControlBubbleDraftOffers::ensureViews() {
  auto& v = views_;
  if (!v.undoSurface) {
    v.undoSurface = platform::View::make({{0, 4}, {44, 44}}, "undoSurface");
    v.undoSurface->cornerRadius = 22;
    v.undoSurface->hidden = true;
    v.undoButton = CorrectionUndoButton::make({{0, 0}, {44, 44}});
    v.undoButton->historySymbolName = "arrow.uturn.backward";
    std::weak_ptr<bool> alive = alive_;
    v.undoButton->action = [this, alive] {
      if (alive.lock()) developmentUndoClicked();
    };
    v.undoButton->onHoverChange = [this, alive](bool inside) {
      if (alive.lock()) host_.pointerOverOffer(BubbleActionHoverPrompt::undo, inside);
    };
    v.undoSurface->addSubview(v.undoButton);
    v.container->addSubview(v.undoSurface);
  }
  if (!v.redoSurface) {
    v.redoSurface = platform::View::make({{0, 4}, {44, 44}}, "redoSurface");
    v.redoSurface->cornerRadius = 22;
    v.redoSurface->hidden = true;
    v.redoButton = CorrectionUndoButton::make({{0, 0}, {44, 44}});
    v.redoButton->historySymbolName = "arrow.uturn.forward";
    v.redoButton->hidden = true;
    std::weak_ptr<bool> alive = alive_;
    v.redoButton->action = [this, alive] {
      if (alive.lock()) redoClicked();
    };
    v.redoButton->onHoverChange = [this, alive](bool inside) {
      if (alive.lock()) host_.pointerOverOffer(BubbleActionHoverPrompt::redo, inside);
    };
    v.redoSurface->addSubview(v.redoButton);
    v.container->addSubview(v.redoSurface);
  }
}

}  // namespace rz
