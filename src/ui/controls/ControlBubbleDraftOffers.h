#pragma once
// The control bubble's undo and redo offers: the correction the user may
// take back and the draft edit they may restore, each shown as a button of
// the action bar while the bubble records. An offer is shown only while the
// bubble records with no feedback menu open and no history entry selected
// (undo also not while Send is suppressed); a click goes to the owner's
// observer and uses the offer up, unless the owner replaced it meanwhile.
// It owns the offers, whether the current draft was undone (which keeps the
// redo place in the layout), and the two buttons, made on first need.
//
// Thread safety: main thread only. The buttons' actions hold this weakly.

#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "speechstream/DraftWireTypes.h"
#include "transcript/CorrectionUndo.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "ui/controls/ControlBubbleViews.h"

namespace rz {

class BubbleControllerObserver;

// What the offers ask of the bubble that shows them.
class ControlBubbleDraftOffersHost {
 public:
  virtual ~ControlBubbleDraftOffersHost() = default;
  virtual BubbleActivityState activityState() const = 0;
  virtual bool sendActionSuppressed() const = 0;
  virtual bool feedbackModePresented() const = 0;
  // A history entry shows instead of the live draft.
  virtual bool historyEntrySelected() const = 0;
  // The bar's entrance still runs: its buttons do not take clicks yet.
  virtual bool launchRunning() const = 0;
  // An offer came or went: the bar is laid out again.
  virtual void relayout() = 0;
  virtual BubbleControllerObserver& observer() const = 0;
  // The pointer entered or left an offer's button.
  virtual void pointerOverOffer(BubbleActionHoverPrompt prompt, bool inside) = 0;
  virtual std::optional<BubbleActionHoverPrompt> actionHoverPrompt() const = 0;
  virtual void clearActionHoverPrompt(const std::string& reason) = 0;
};

class ControlBubbleDraftOffers {
 public:
  // `views` are the bubble's, whose container takes the buttons; `clock`
  // dates the clicks. Both outlive this.
  ControlBubbleDraftOffers(ControlBubbleDraftOffersHost& host, ControlBubbleViews& views, const platform::Clock& clock);
  ControlBubbleDraftOffers(const ControlBubbleDraftOffers&) = delete;
  ControlBubbleDraftOffers& operator=(const ControlBubbleDraftOffers&) = delete;

  // Shows `offer` when offers may show (true), else takes any shown one away.
  bool presentCorrectionUndo(const CorrectionUndoOffer& offer);
  const std::optional<CorrectionUndoOffer>& developmentUndoOffer() const { return undoOffer_; }
  // Takes the shown undo offer away (and lays the bubble out again).
  void retireCorrectionUndo();
  // Shows `offer` when offers may show (true); the draft counts as undone.
  bool presentRedo(const DraftRedoOffer& offer);
  void dismissRedo();
  const std::optional<DraftRedoOffer>& redoOffer() const { return redoOffer_; }
  bool hasUndoneCurrentDraft() const { return hasUndoneCurrentDraft_; }
  // Both offers go (recording left, Send suppressed, history opened, hidden).
  void withdraw();
  // A new draft begins: nothing of it has been undone.
  void forgetUndoneDraft() { hasUndoneCurrentDraft_ = false; }

  // The buttons; each uses up its offer.
  void developmentUndoClicked();
  void redoClicked();
  // Makes the two buttons (hidden) in the bubble's container if not yet made.
  void ensureViews();

 private:
  ControlBubbleDraftOffersHost& host_;
  ControlBubbleViews& views_;
  const platform::Clock& clock_;
  std::optional<CorrectionUndoOffer> undoOffer_;
  std::optional<DraftRedoOffer> redoOffer_;
  bool hasUndoneCurrentDraft_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rz
