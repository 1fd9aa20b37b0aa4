/*
 * Turns the bubble's current state into what the action bar's buttons show, and passes clicks and
 * hotkeys on once that state allows them. The configure methods write symbols, titles, labels and
 * enabled flags into the shared views; the click and hotkey methods later read some of those flags
 * back together with fresh answers from the host. Requests then go to the observer, or to the host
 * for undo, redo and the feedback menu. A button must therefore be configured again after a state
 * change, or its enabled flag still speaks for the old state.
 */
#include "ui/controls/ControlBubbleActionBar.h"

#include <cctype>

#include "platform/controls.h"
#include "ui/controls/BubbleControllerObserver.h"
#include "ui/controls/ControlBubbleLogText.h"
#include "ui/controls/CorrectionUndoButton.h"
#include "ui/controls/HoverTrackingButton.h"
#include "ui/controls/TrailingActionButton.h"

namespace rz {

using S = BubbleActivityState;
using control_bubble_log::notice;

namespace {

bool shown(const platform::View* view) { return view && !view->isHiddenOrHasHiddenAncestor(); }

// The surface and its button can be hidden separately, so both are tested; only the button's
// enabled flag counts.
bool shownAndEnabled(const platform::View* surface, const platform::View* button) {
  return surface && button && !surface->isHiddenOrHasHiddenAncestor() && !button->isHiddenOrHasHiddenAncestor() &&
         button->enabled;
}

// The glyph a titled Send draws beside its title; a search's for any other.
ActionGlyph titledActionGlyph(DestinationSendPresentation presentation) {
  using P = DestinationSendPresentation;
  switch (presentation) {
    case P::post: return ActionGlyph::post;
    case P::reply: return ActionGlyph::reply;
    case P::comment: return ActionGlyph::comment;
    case P::addAndReturn: return ActionGlyph::addAndReturn;
    default: return ActionGlyph::search;
  }
}

std::string lowercased(std::string text) {
  // The detour through unsigned char keeps tolower defined for bytes above 127, which are negative
  // where char is signed.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// --- Button configuration ---------------------------------------------------------

void ControlBubbleActionBar::configureSendButton() {
  using P = DestinationSendPresentation;
  const P presentation = host_.sendPresentation();
  const auto& destination = host_.destinationReturnApplicationName();
  auto& b = *views_.sendButton;
  // Each branch below sets only the fields it needs, so the old content goes first. Otherwise the
  // Return glyph of a terminal could stay beside a later title, or a paper plane beside a titled
  // action.
  b.symbolName.clear();
  b.title.clear();
  b.titleAttachment.reset();
  b.image.reset();
  // A visible label wins over everything else: the terminal and paper plane branches are reached
  // only when there is none.
  const auto title = visibleLabel(presentation);
  b.cell.usesTrailingActionLayout = title.has_value();
  b.cell.layoutScale = 1;
  b.cell.iconOpticalLift = presentation == P::comment ? 2 : 1;
  std::string label;
  std::string toolTip;
  if (title) {
    b.title = *title;
    b.titleFont = platform::Font::system(19, platform::FontWeight::medium);
    b.image = TrailingActionButton::Image{titledActionGlyph(presentation), 23, *title};
    if (presentation == P::search) {
      label = "Insert transcription and search";
    } else if (presentation == P::addAndReturn) {
      label = "Insert transcription and press Return";
    } else {
      // A title of "Reply" becomes "Insert transcription and reply".
      label = "Insert transcription and " + lowercased(*title);
    }
    toolTip = label;
  } else if (presentation == P::terminal) {
    b.title = "Enter ";
    b.titleFont = platform::Font::monospacedSystem(16, platform::FontWeight::medium);
    b.titleAttachment = ActionGlyph::returnKey;
    label = toolTip = "Insert transcription and press Enter";
  } else {
    b.symbolName = "paperplane.fill";
    if (destination) {
      label = "Send the transcription in " + *destination;
      toolTip = "Return to " + *destination + ", finish dictation, insert, and send";
    } else {
      label = "Finish dictation and send";
      toolTip = "Finish, insert, and send \u2014 hold Command for Command-Return";
    }
  }
  b.accessibilityLabel = label;
  b.toolTip = toolTip;
}

void ControlBubbleActionBar::configureDiscardButton() {
  // A pending submission is tested first, so its text wins even while the feedback menu is up.
  const bool pending = host_.feedbackSubmissionPending();
  auto& b = *views_.discardButton;
  b.symbolName = "xmark";
  std::string description = "Stop dictation and save to History";
  std::string toolTip = "Stop listening and save recognized text to History without inserting it";
  if (pending) {
    description = toolTip = "Submitting feedback";
  } else if (host_.feedbackModePresented()) {
    description = "Close feedback menu";
    toolTip = "Return to dictation controls";
  }
  b.accessibilityLabel = description;
  b.toolTip = toolTip;
  // Disabling the button also stops the close hotkey, since canPerformHotkey asks for an enabled
  // Close button.
  b.enabled = !pending;
  b.isAccessibilityElement = !pending;
}

void ControlBubbleActionBar::configureFeedbackButton() {
  auto& b = *views_.feedbackButton;
  const bool acknowledged = host_.feedbackAcknowledgementVisible();
  b.symbolName = acknowledged ? "checkmark" : "hand.thumbsdown";
  b.symbolPointSize = 18;
  // An empty tint removes the green again when the acknowledgement is over.
  b.contentTintColor = acknowledged ? std::optional<std::string>("systemGreen") : std::nullopt;
  b.accessibilityLabel = acknowledged ? "Feedback noted" : "Report a problem";
  b.toolTip = b.accessibilityLabel;
  b.isAccessibilityElement = true;
}

// Decides between browsing the history and offering the previous dictation. It takes a recording
// without the feedback menu, plus either the interaction lab or a destination to return to.
bool ControlBubbleActionBar::historyModeActive() const {
  return host_.activityState() == S::recording && !host_.feedbackModePresented() &&
         (host_.interactionLabEnabled() || host_.destinationReturnApplicationName());
}

void ControlBubbleActionBar::configureLastDictationButton() {
  const auto& v = views_;
  const auto& history = host_.history();
  v.historyBackwardButton->symbolName = "chevron.left";
  v.historyBackwardButton->accessibilityLabel = "Older transcription";
  v.historyBackwardButton->toolTip = "Show the next older transcription";
  v.historyForwardButton->symbolName = "chevron.right";
  v.historyForwardButton->accessibilityLabel = "Newer transcription";
  v.historyForwardButton->toolTip = "Show the next newer transcription";
  auto& b = *v.lastDictationButton;
  // Paging needs a selected entry as well as history mode. The single history button and the three
  // paging controls take opposite values of this flag, so the two sets are not shown together.
  const bool paging = historyModeActive() && history.selectedPosition.has_value();
  b.hidden = paging;
  v.historyBackwardButton->hidden = !paging;
  v.historyForwardButton->hidden = !paging;
  v.historyPositionLabel->hidden = !paging;
  v.historyBackwardButton->enabled = history.canGoBackAgain;
  v.historyForwardButton->enabled = history.canGoForward;
  // The position may be dereferenced because paging already implies that it is set. Entry 2 of 5
  // reads "2/5"; outside paging the text is emptied.
  v.historyPositionLabel->text =
      paging ? std::to_string(*history.selectedPosition) + "/" + std::to_string(history.count) : "";
  // The button is hidden now, so only its symbol and title are cleared. Its label, tool tip and
  // enabled flag keep their earlier values until a later pass without paging sets them again.
  if (paging) {
    b.symbolName.clear();
    b.title.clear();
    return;
  }
  if (!historyModeActive()) {
    // "Use what I just said": the previous dictation in place of this one.
    b.symbolName.clear();
    b.title = "Use what I just said";
    b.titleFont = platform::Font::system(13, platform::FontWeight::semibold);
    b.accessibilityLabel = "Use what I just said";
    b.toolTip = "Discard this recording and insert your previous words";
    // Enabled without asking whether a previous dictation exists; lastDictationClicked asks the
    // host for that when the click comes.
    b.enabled = true;
    return;
  }
  const bool saved = history.count > 0;
  const auto& destination = host_.destinationReturnApplicationName();
  std::string description;
  if (destination) {
    description = saved ? "Browse " + *destination + " transcription history"
                        : "No saved transcriptions for " + *destination;
  } else {
    description = saved ? "Browse transcription history" : "No saved transcriptions";
  }
  b.symbolName = "clock.arrow.circlepath";
  b.title.clear();
  b.accessibilityLabel = description;
  b.toolTip = saved ? "Browse saved transcriptions in this session" : "No saved transcriptions in this session";
  // With no entries the button stays visible but disabled, and its label says why.
  b.enabled = saved;
}

BubbleActionHoverPrompt ControlBubbleActionBar::sendHoverPrompt() const {
  using D = DestinationSendPresentation;
  // Must stay in step with the choices in configureSendButton, so that prompt and button name the
  // same action. A presentation without a case of its own gets the plain send prompt.
  switch (host_.sendPresentation()) {
    case D::terminal: return BubbleActionHoverPrompt::enter;
    case D::search: return BubbleActionHoverPrompt::search;
    case D::post: return BubbleActionHoverPrompt::post;
    case D::reply: return BubbleActionHoverPrompt::reply;
    case D::comment: return BubbleActionHoverPrompt::comment;
    case D::addAndReturn: return BubbleActionHoverPrompt::addAndReturn;
    default: return BubbleActionHoverPrompt::send;
  }
}

// --- Clicks ---------------------------------------------------------------------------
// A click that fails a guard is ignored without a line: the layout pass
// decides what is shown and enabled, and a click on anything else is stale.

void ControlBubbleActionBar::clicked() {
  // Unlike the other clicks this one is not tied to a recording: in another state it still reaches
  // the observer as a primary click. The answer to a word deletion is dropped here, while
  // performHotkey returns it.
  const auto& v = views_;
  if (host_.launchRunning() || !shown(v.buttonSurface.get()) || !v.button->enabled || host_.feedbackModePresented()) {
    return;
  }
  auto* observer = host_.observer();
  if (!observer) return;
  // While recording outside the practice the primary control deletes the
  // last word; otherwise it finishes or cancels the dictation.
  if (host_.activityState() == S::recording && !host_.onboardingPractice()) {
    (void)observer->deleteWordRequested();
  } else {
    observer->primaryClicked();
  }
}

void ControlBubbleActionBar::sendClicked(const platform::EventFlags& modifiers) {
  const auto& v = views_;
  auto* observer = host_.observer();
  if (host_.launchRunning() || host_.activityState() != S::recording || host_.feedbackModePresented() ||
      !v.sendButton->enabled || !shown(v.sendButtonSurface.get()) || !observer) {
    return;
  }
  // Only Command matters among the held keys. Shift or Option with the click still asks for a
  // plain Return.
  observer->sendRequested(modifiers.command ? SubmissionShortcut::commandReturn : SubmissionShortcut::returnKey);
}

void ControlBubbleActionBar::discardClicked() {
  // During the launch Close works only in the field draft's arrangement. canPerformHotkey makes
  // the same exception, and the two must change together.
  if (host_.launchRunning() && !arrangement_.fieldDraftActionsActive()) return;
  // The prompt goes before the outcome is known, so it is also cleared when a pending submission
  // then refuses the close.
  host_.clearActionHoverPrompt("close_clicked");
  if (!host_.feedbackModePresented()) {
    if (auto* observer = host_.observer()) observer->discardRequested();
    return;
  }
  // The menu has to stay up while its submission is under way; the refusal is logged and nothing
  // else changes.
  if (host_.feedbackSubmissionPending()) {
    notice("[FeedbackMenu] action=close_rejected reason=submission_pending state=recording");
    return;
  }
  host_.dismissFeedbackMode("cancelled");
}

void ControlBubbleActionBar::feedbackClicked() {
  const auto& v = views_;
  auto* observer = host_.observer();
  // Any toolbar motion blocks this click, not just the launch that blocks clicked and sendClicked.
  if (host_.motionRunning() || host_.activityState() != S::recording || !v.feedbackButton->enabled ||
      !shown(v.feedbackButtonSurface.get()) || !observer) {
    return;
  }
  host_.clearActionHoverPrompt("feedback_recorded");
  observer->thumbsDownFeedback();
  // Comes after the observer has heard the report. configureFeedbackButton shows the green
  // checkmark for as long as the host says the acknowledgement is visible.
  host_.showFeedbackAcknowledgement();
}

void ControlBubbleActionBar::lastDictationClicked() {
  if (host_.motionRunning() || host_.feedbackModePresented() || host_.activityState() != S::recording) return;
  auto* observer = host_.observer();
  // Together with the guard above this is the same condition as historyModeActive, so the click
  // does what the button was configured to offer.
  if (host_.interactionLabEnabled() || host_.destinationReturnApplicationName()) {
    const auto& history = host_.history();
    // This button only opens the history. Once an entry is selected, further steps belong to the
    // paging controls, so the click is dropped; so is one with no entries.
    if (history.selectedPosition || history.count < 1 || !views_.lastDictationButton->enabled) return;
    host_.clearActionHoverPrompt("history_opened");
    // Opening the history is the same request as one step back; the first step selects an entry.
    if (observer) observer->historyBackRequested();
    return;
  }
  if (host_.lastDictationActionAvailable() && observer) observer->useLastDictationRequested();
}

void ControlBubbleActionBar::developmentHistoryBackwardClicked() {
  const auto& history = host_.history();
  // The possible steps are read from the host again instead of from the button's enabled flag, so
  // a click that arrives before the next configuration is judged by the current history.
  if (host_.motionRunning() || !historyModeActive() || !history.selectedPosition || !history.canGoBackAgain) return;
  if (auto* observer = host_.observer()) observer->historyBackRequested();
}

void ControlBubbleActionBar::developmentHistoryForwardClicked() {
  const auto& history = host_.history();
  if (host_.motionRunning() || !historyModeActive() || !history.selectedPosition || !history.canGoForward) return;
  if (auto* observer = host_.observer()) observer->historyForwardRequested();
}

// --- Hotkeys -------------------------------------------------------------------------

bool ControlBubbleActionBar::canAddUsingShortcut() const {
  // The add shortcut is offered while the primary control shows the delete symbol, that is, while
  // a click on that control would not add the text itself.
  return host_.panelVisible() && host_.activityState() == S::recording && !host_.launchRunning() &&
         !views_.buttonSurface->hidden && host_.primaryActionSymbolName() == "delete.backward" &&
         !host_.feedbackModePresented();
}

bool ControlBubbleActionBar::canPerformHotkey(BubbleHotkeyAction action) const {
  // The practice refuses every hotkey, although clicked still serves it.
  if (!host_.panelVisible() || host_.feedbackModePresented() || host_.onboardingPractice()) return false;
  const auto& v = views_;
  // Close is judged before the recording test below, so it stays possible in other activity states
  // as long as its button is shown and enabled.
  if (action == BubbleHotkeyAction::close) {
    if (host_.launchRunning() && !arrangement_.fieldDraftActionsActive()) return false;
    return shownAndEnabled(v.discardButtonSurface.get(), v.discardButton.get());
  }
  // While the bar launches its controls are still on their way.
  if (host_.activityState() != S::recording || host_.launchRunning()) return false;
  switch (action) {
    case BubbleHotkeyAction::send: return shownAndEnabled(v.sendButtonSurface.get(), v.sendButton.get());
    case BubbleHotkeyAction::paste: return canAddUsingShortcut();
    case BubbleHotkeyAction::undo: return shownAndEnabled(v.undoSurface.get(), v.undoButton.get());
    case BubbleHotkeyAction::redo: return shownAndEnabled(v.redoSurface.get(), v.redoButton.get());
    case BubbleHotkeyAction::deleteWord:
      return shownAndEnabled(v.buttonSurface.get(), v.button.get()) &&
             host_.primaryActionSymbolName() == "delete.backward";
    // Close has already returned above; the case only completes the switch.
    case BubbleHotkeyAction::close: break;
  }
  return false;
}

bool ControlBubbleActionBar::performHotkey(BubbleHotkeyAction action) {
  // The check is made at the moment of running, so a caller need not ask canPerformHotkey first
  // and cannot act on an old answer.
  if (!canPerformHotkey(action)) return false;
  auto* observer = host_.observer();
  switch (action) {
    case BubbleHotkeyAction::send:
      if (observer) observer->sendRequested(SubmissionShortcut::returnKey);
      return true;
    case BubbleHotkeyAction::paste:
      if (!canAddUsingShortcut()) return false;
      // Goes straight to the observer. In this state clicked would take the delete branch and
      // remove a word instead of adding the text.
      if (observer) observer->primaryClicked();
      return true;
    case BubbleHotkeyAction::undo:
      // Undo and redo go through the host, which has to use up its offers, and not directly to the
      // observer.
      host_.undoClicked();
      return true;
    case BubbleHotkeyAction::redo:
      host_.redoClicked();
      return true;
    case BubbleHotkeyAction::deleteWord:
      // Dispatched only when the owner took a word back.
      return observer && observer->deleteWordRequested();
    case BubbleHotkeyAction::close:
      // Runs the button's own click, so the hotkey and the mouse take the same way out.
      views_.discardButton->performClick();
      return true;
  }
  return false;
}

}  // namespace rz
