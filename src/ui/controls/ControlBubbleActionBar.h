#pragma once
// The control bubble's action bar: what each of its buttons shows (symbol,
// title, label, tool tip, enabled state) for the bubble's state, the guards
// each click and hotkey passes before it reaches the bubble's observer, and
// which hotkey may run now. It keeps no state of its own: every fact comes
// from its host as the click or the configuration happens, so a button never
// acts on a state the bubble has already left.
//
// Thread safety: main thread only.

#include <optional>
#include <string>

#include "accessibility/DestinationSendPresentation.h"
#include "platform/events.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "ui/controls/ActionHotkeys.h"
#include "ui/controls/ControlBubbleArrangement.h"
#include "ui/controls/ControlBubbleViews.h"

namespace rz {

class BubbleControllerObserver;

// The history's paging controls: how many entries, which one shows (none:
// the live draft), and whether each step is possible.
struct ControlBubbleHistory {
  int count = 0;
  std::optional<int> selectedPosition;
  bool canGoBackAgain = false;
  bool canGoForward = false;
  bool operator==(const ControlBubbleHistory&) const = default;
};

// What the action bar reads of its bubble and asks it to do.
class ControlBubbleActionBarHost {
 public:
  virtual ~ControlBubbleActionBarHost() = default;
  virtual BubbleActivityState activityState() const = 0;
  virtual bool feedbackModePresented() const = 0;
  virtual bool feedbackSubmissionPending() const = 0;
  virtual bool onboardingPractice() const = 0;
  virtual bool interactionLabEnabled() const = 0;
  virtual bool lastDictationActionAvailable() const = 0;
  virtual const std::optional<std::string>& destinationReturnApplicationName() const = 0;
  virtual const ControlBubbleHistory& history() const = 0;
  virtual DestinationSendPresentation sendPresentation() const = 0;
  virtual bool panelVisible() const = 0;
  virtual const std::string& primaryActionSymbolName() const = 0;
  // A toolbar motion runs; its launch (the controls still on their way).
  virtual bool motionRunning() const = 0;
  virtual bool launchRunning() const = 0;
  virtual bool feedbackAcknowledgementVisible() const = 0;
  virtual void clearActionHoverPrompt(const std::string& reason) = 0;
  virtual void showFeedbackAcknowledgement() = 0;
  virtual void dismissFeedbackMode(const std::string& reason) = 0;
  // The undo and redo controls, which use up the bubble's offers.
  virtual void undoClicked() = 0;
  virtual void redoClicked() = 0;
  // The owner's observer; none while the bubble has none.
  virtual BubbleControllerObserver* observer() const = 0;
};

class ControlBubbleActionBar {
 public:
  // `views` and `arrangement` (its surface layout) belong to the bubble and
  // outlive this.
  ControlBubbleActionBar(ControlBubbleActionBarHost& host, const ControlBubbleArrangement& arrangement,
                         const ControlBubbleViews& views)
      : host_(host), arrangement_(arrangement), views_(views) {}
  ControlBubbleActionBar(const ControlBubbleActionBar&) = delete;
  ControlBubbleActionBar& operator=(const ControlBubbleActionBar&) = delete;

  // --- What the buttons show ------------------------------------------------
  void configureSendButton();
  void configureDiscardButton();
  void configureFeedbackButton();
  // The history control, or its paging controls while an entry shows.
  void configureLastDictationButton();
  // The prompt the Send control names itself with for the destination.
  BubbleActionHoverPrompt sendHoverPrompt() const;

  // --- Clicks -----------------------------------------------------------------
  // Each passes its guards (the control shown and enabled, the state it
  // belongs to) before it reaches the observer.
  void clicked();
  // `modifiers`: the keys held with the click; Command asks the destination
  // to submit with Command-Return.
  void sendClicked(const platform::EventFlags& modifiers = {});
  void discardClicked();
  void feedbackClicked();
  void lastDictationClicked();
  void developmentHistoryBackwardClicked();
  void developmentHistoryForwardClicked();

  // --- Hotkeys ------------------------------------------------------------
  // Whether a hotkey's action may run now, and running it through the
  // observer the buttons reach; false when it may not run, and a word
  // deletion answers whether a word went. The other actions answer true once
  // they may run, also with no observer to hear them.
  bool canAddUsingShortcut() const;
  bool canPerformHotkey(BubbleHotkeyAction action) const;
  bool performHotkey(BubbleHotkeyAction action);

 private:
  bool historyModeActive() const;

  ControlBubbleActionBarHost& host_;
  const ControlBubbleArrangement& arrangement_;
  const ControlBubbleViews& views_;
};

}  // namespace rz
