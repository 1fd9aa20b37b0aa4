/*
 * Runs a small floating control bar: it builds the panel and its buttons, tracks the activity
 * state, and decides when the bar is laid out, animated, shown or hidden. The work is divided
 * among parts that reach back into the controller through narrow host adapters, so a button press
 * goes into the action bar, and its effects return through a host as changes to controller state,
 * layout or observer calls. The parts share one set of views and one panel. State is changed
 * first, then a layout pass runs, and entrance or contraction motion starts after that, because
 * motion needs the frames from both sides of the change. Diagnostic lines and timeline events are
 * dropped when they repeat the last one.
 */
#include "ui/controls/BubbleController.h"

#include <cmath>
#include <cstdio>

#include "foundation/DiagnosticSinks.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/Diagnostics.h"
#include "foundation/TimelineObservations.h"
#include "platform/announcements.h"
#include "platform/controls.h"
#include "platform/display.h"
#include "platform/drawing.h"
#include "platform/main_loop.h"
#include "ui/bubble/DevelopmentGlassTone.h"
#include "ui/controls/BubbleLiquidHover.h"
#include "ui/controls/ControlBubbleLogText.h"
#include "ui/controls/CorrectionUndoButton.h"
#include "ui/controls/HoverTrackingButton.h"
#include "ui/controls/ToolbarGlassMotion.h"
#include "ui/controls/TrailingActionButton.h"

namespace rz {

using platform::Point;
using platform::Rect;
using S = BubbleActivityState;

namespace {

using control_bubble_log::boolText;
using control_bubble_log::notice;
using control_bubble_log::whole;
using control_bubble_log::decimal;

// The workflow ID is read at the moment of the call, so an event belongs to whichever workflow is
// active when it is emitted.
void timeline(const std::string& event, const DiagnosticTimeline::Fields& fields) {
  DiagnosticTimeline::emit(event, "OnboardingBubble", fields, Diagnostics::shared().activeWorkflowID(),
                           DiagnosticHistorySink::shared());
}

// Stands in when no observer is set, so observer_ can be called without a null check. It is one
// static object because ActionBar::observer recognises it by its address.
BubbleControllerObserver& neutralObserver() {
  static BubbleControllerObserver neutral;
  return neutral;
}

platform::PanelSettings controlPanelSettings(bool glass) {
  platform::PanelSettings settings;
  settings.styleMask = 128;  // borderless, non-activating
  settings.backing = 2;
  settings.defer = false;
  settings.opaque = false;
  settings.clearBackground = true;
  // The window shadow is drawn only for the plain capsule; the glass version goes without it.
  settings.hasShadow = !glass;
  settings.hidesOnDeactivate = false;
  settings.level = 101;
  settings.collectionBehavior = 265;  // all spaces, transient, full-screen auxiliary
  // One 44-point button with a 4-point margin on each side: 4 + 44 + 4 = 52.
  settings.contentRect = {{0, 0}, {52, 52}};
  return settings;
}

}  // namespace


// --- Construction ---------------------------------------------------------------

// The bubble as each of its parts sees it: one host for each part, with
// only what that part asks.
struct BubbleController::Hosts {
  struct Completion final : ControlBubbleCompletionProgressHost {
    explicit Completion(BubbleController& bubble) : bubble(bubble) {}

    // Needs both conditions, because activityState_ can be recording while the panel is ordered
    // out.
    bool showsRecording() const override {
      return bubble.panel_->isVisible() && bubble.activityState_ == S::recording;
    }
    bool isFinishing() const override { return bubble.activityState_ == S::finishing; }
    Rect completionAnchorFrame(DevelopmentBubbleCompletionAction action) const override {
      // A Send still moving into place is anchored where it will land.
      const auto& surface = *bubble.views_.sendButtonSurface;
      if (action != DevelopmentBubbleCompletionAction::send || surface.hidden) {
        return bubble.placement_->dictationAnchorFrame();
      }
      // The settled frame is relative to the panel, so the panel's origin is added to get screen
      // coordinates. With Send settling at (64, 4) in a panel at (500, 300), the anchor is (564,
      // 304) and the size is unchanged.
      const Rect send = bubble.settledToolbarFrame(surface);
      const Point origin = bubble.panel_->frame.origin;
      return {{send.origin.x + origin.x, send.origin.y + origin.y}, send.size};
    }
    // The state changes before the panel comes forward, so the bar is already laid out for
    // finishing when it appears.
    void completionBegan() override {
      bubble.setActivityState(S::finishing);
      bubble.panel_->orderFrontRegardless();
      bubble.panel_->noteDisplayChange();
    }
    void returnToIdle() override { bubble.setActivityState(S::idle); }
    void completionTimedOut() override { bubble.observer_->completionTimedOut(); }
    // Hides the panel but leaves activityState_ alone; going back to idle is a separate call,
    // returnToIdle.
    void withdrawForVisibleOutcome() override {
      bubble.orderOut();
      bubble.recordBubbleTimeline();
    }
    void completionDismissed() override { bubble.updateAppearance(); }
    std::string presentationDiagnosticDescription() const override {
      return bubble.presentationDiagnosticDescription();
    }

    BubbleController& bubble;
  };

  struct HoverPrompts final : ControlBubbleHoverPromptsHost {
    explicit HoverPrompts(BubbleController& bubble) : bubble(bubble) {}

    BubbleActivityState activityState() const override { return bubble.activityState_; }
    bool feedbackModePresented() const override { return bubble.isFeedbackModePresented; }
    // True only until a history entry is selected, and then only in the lab or while a destination
    // application is named.
    bool historyStepAvailable() const override {
      return (bubble.labEnabled_ || bubble.placement_->destinationReturnApplicationName()) &&
             !bubble.history_.selectedPosition;
    }
    bool reducesMotion() const override { return bubble.reducesMotion(); }
    void actionHoverPromptChanged(std::optional<BubbleActionHoverPrompt> prompt) override {
      bubble.observer_->actionHoverPromptChanged(prompt);
    }
    void feedbackAcknowledgementChanged() override { bubble.actionBar_->configureFeedbackButton(); }
    void noteDisplayChange() override { bubble.panel_->noteDisplayChange(); }

    BubbleController& bubble;
  };

  struct Placement final : ControlBubblePlacementHost {
    explicit Placement(BubbleController& bubble) : bubble(bubble) {}

    platform::Window& panel() const override { return *bubble.panel_; }
    BubbleActivityState activityState() const override { return bubble.activityState_; }
    bool interactionLabEnabled() const override { return bubble.labEnabled_; }
    bool feedbackModePresented() const override { return bubble.isFeedbackModePresented; }
    std::optional<Point> feedbackModePrimaryAnchor() const override { return bubble.feedbackModePrimaryAnchor; }
    DevelopmentBubblePlacement configuredPlacement() const override { return bubble.configuration_.placement; }
    Rect settledPrimaryFrame() const override { return bubble.settledToolbarFrame(*bubble.views_.buttonSurface); }
    // A hidden Send still has a frame, so it is reported as absent to keep that stale frame out of
    // placement.
    std::optional<Rect> settledSendFrame() const override {
      const auto& send = *bubble.views_.sendButtonSurface;
      if (send.hidden) return std::nullopt;
      return bubble.settledToolbarFrame(send);
    }
    // This is the frame at this instant, which may be in mid-motion, while settledPrimaryFrame
    // above is the one the motion is heading for.
    Rect primaryFrame() const override { return bubble.views_.buttonSurface->frame; }
    void cancelMotion() override { bubble.motion_->cancel(); }
    // Passing a state lays the bar out for it before activityState_ has been updated, while an
    // empty one means the current state.
    void layOut(std::optional<BubbleActivityState> state) override { bubble.updateLayout(state); }
    void launchPendingEntrance() override { bubble.motion_->animatePendingEntrance(true); }
    void withdraw() override {
      bubble.orderOut();
      bubble.recordBubbleTimeline();
    }
    void recordVisibilityDecision(const std::string& action, const std::string& reason) override {
      bubble.recordVisibilityDecision(action, reason);
    }
    void recordTimeline() override { bubble.recordBubbleTimeline(); }
    // The action bar reads the application name through its host and layoutInput turns it into
    // destinationReturnNamed, so both the buttons and the layout go stale when it changes.
    void destinationReturnChanged() override {
      bubble.actionBar_->configureSendButton();
      bubble.actionBar_->configureLastDictationButton();
      bubble.updateAppearance();
      bubble.updateLayout();
    }
    // The feedback content centre is kept as an absolute x, so a drag has to carry it along or the
    // next layout would pull the bar back. When no centre is set there is nothing to shift.
    void draggedBy(double dx) override {
      if (bubble.feedbackModeContentCenterX) *bubble.feedbackModeContentCenterX += dx;
    }
    void primaryFrameChanged(std::optional<Rect> frame) override {
      bubble.observer_->dictationPrimaryFrameChanged(frame);
    }

    BubbleController& bubble;
  };

  struct ActionBar final : ControlBubbleActionBarHost {
    explicit ActionBar(BubbleController& bubble) : bubble(bubble) {}

    BubbleActivityState activityState() const override { return bubble.activityState_; }
    bool feedbackModePresented() const override { return bubble.isFeedbackModePresented; }
    bool feedbackSubmissionPending() const override { return bubble.isFeedbackSubmissionPending; }
    bool onboardingPractice() const override { return bubble.practice_; }
    bool interactionLabEnabled() const override { return bubble.labEnabled_; }
    bool lastDictationActionAvailable() const override { return bubble.lastDictationActionAvailable_; }
    const std::optional<std::string>& destinationReturnApplicationName() const override {
      return bubble.placement_->destinationReturnApplicationName();
    }
    const ControlBubbleHistory& history() const override { return bubble.history_; }
    DestinationSendPresentation sendPresentation() const override { return bubble.sendPresentation_; }
    bool panelVisible() const override { return bubble.panel_->isVisible(); }
    const std::string& primaryActionSymbolName() const override { return bubble.primaryActionSymbolName_; }
    bool motionRunning() const override { return bubble.motion_->kind().has_value(); }
    bool launchRunning() const override { return bubble.motion_->launchRunning(); }
    bool feedbackAcknowledgementVisible() const override {
      return bubble.hoverPrompts_->isFeedbackAcknowledgementVisible();
    }
    void clearActionHoverPrompt(const std::string& reason) override {
      bubble.hoverPrompts_->clearActionHoverPrompt(reason);
    }
    void showFeedbackAcknowledgement() override { bubble.hoverPrompts_->showFeedbackAcknowledgement(); }
    void dismissFeedbackMode(const std::string& reason) override { bubble.dismissFeedbackMode(reason); }
    void undoClicked() override { bubble.offers_->developmentUndoClicked(); }
    void redoClicked() override { bubble.offers_->redoClicked(); }
    // Turns the neutral observer back into null, so the action bar can tell whether anyone is
    // listening. Code that uses this result must check it, unlike code that uses observer_
    // directly.
    BubbleControllerObserver* observer() const override {
      return bubble.observer_ == &neutralObserver() ? nullptr : bubble.observer_;
    }

    BubbleController& bubble;
  };

  struct LiquidHover final : BubbleLiquidHoverHost {
    explicit LiquidHover(BubbleController& bubble) : bubble(bubble) {}

    // The offers part makes sure of its views before the shared set is handed out, so that hover
    // effects cover them too. This needs offers_ to exist, so it must not be called while the
    // parts are still being constructed.
    const ControlBubbleViews& barViews() const override {
      bubble.offers_->ensureViews();
      return bubble.views_;
    }
    bool motionRunning() const override { return bubble.motion_->kind().has_value(); }
    bool reducesMotion() const override { return bubble.reducesMotion(); }

    BubbleController& bubble;
  };

  struct Motion final : ToolbarGlassMotionHost {
    explicit Motion(BubbleController& bubble) : bubble(bubble) {}

    platform::Window& panel() const override { return *bubble.panel_; }
    // Has the same need for offers_ as the hover host, and here it matters more: the motion part
    // is constructed before the offers part, so its constructor must not ask for the views.
    const ControlBubbleViews& barViews() const override {
      bubble.offers_->ensureViews();
      return bubble.views_;
    }
    BubbleActivityState activityState() const override { return bubble.activityState_; }
    bool feedbackModePresented() const override { return bubble.isFeedbackModePresented; }
    bool reducesMotion() const override { return bubble.reducesMotion(); }
    bool allowsHiddenMotion() const override { return bubble.allowsHiddenToolbarMotionForTesting; }
    void clearLiquidHover(const std::string& reason) override { bubble.liquidHover_->clear(reason); }
    // Reached from the motion part, so both passes run with whatever state the controller holds at
    // that time.
    void relayout() override {
      bubble.updateLayout();
      bubble.updateAppearance();
    }

    BubbleController& bubble;
  };

  struct Offers final : ControlBubbleDraftOffersHost {
    explicit Offers(BubbleController& bubble) : bubble(bubble) {}

    BubbleActivityState activityState() const override { return bubble.activityState_; }
    bool sendActionSuppressed() const override { return bubble.sendActionSuppressed_; }
    bool feedbackModePresented() const override { return bubble.isFeedbackModePresented; }
    bool historyEntrySelected() const override { return bubble.history_.selectedPosition.has_value(); }
    bool launchRunning() const override { return bubble.motion_->launchRunning(); }
    void relayout() override { bubble.updateLayout(); }
    BubbleControllerObserver& observer() const override { return *bubble.observer_; }
    // Offers feed the same prompt path as the toolbar buttons, so an offer and a button compete
    // for one prompt instead of showing two.
    void pointerOverOffer(BubbleActionHoverPrompt prompt, bool inside) override {
      bubble.hoverPrompts_->setActionHoverPrompt(prompt, inside, "pointer");
    }
    std::optional<BubbleActionHoverPrompt> actionHoverPrompt() const override {
      return bubble.hoverPrompts_->actionHoverPrompt();
    }
    void clearActionHoverPrompt(const std::string& reason) override {
      bubble.hoverPrompts_->clearActionHoverPrompt(reason);
    }

    BubbleController& bubble;
  };

  struct Surfaces final : ControlBubbleSurfaceLayoutHost {
    explicit Surfaces(BubbleController& bubble) : bubble(bubble) {}

    platform::Window& panel() const override { return *bubble.panel_; }
    ControlBubbleLayoutInput layoutInput(BubbleActivityState state) const override { return bubble.layoutInput(state); }
    // Picks the point the bar is built around, in order of priority: a running completion's
    // anchor, then the point held for feedback mode, then the centre of the dictation anchor.
    // While a completion has an anchor, the feedback one is ignored even if it is set.
    Point primaryAnchor() const override {
      if (const auto& anchor = bubble.completion_->anchor()) return *anchor;
      if (bubble.feedbackModePrimaryAnchor) return *bubble.feedbackModePrimaryAnchor;
      return bubble.placement_->dictationAnchorFrame().center();
    }
    std::optional<double> feedbackModeContentCenterX() const override { return bubble.feedbackModeContentCenterX; }
    int osMajorVersion() const override { return bubble.osMajorVersion(); }
    int glassStrengthPercent() const override { return bubble.configuration_.glassStrengthPercent; }
    void panelClampedBy(Point by) override { bubble.observer_->actionBarResizeBoundaryTranslated(by); }
    void recordTimeline() override { bubble.recordBubbleTimeline(); }

    BubbleController& bubble;
  };

  // Each host merely stores the reference here, which is why all of them can be made before the
  // parts they forward to exist.
  explicit Hosts(BubbleController& bubble)
      : completion(bubble), hoverPrompts(bubble), placement(bubble), actionBar(bubble), liquidHover(bubble), motion(bubble),
        offers(bubble), surfaces(bubble) {}

  Completion completion;
  HoverPrompts hoverPrompts;
  Placement placement;
  ActionBar actionBar;
  LiquidHover liquidHover;
  Motion motion;
  Offers offers;
  Surfaces surfaces;
};

// The bubble's state and its parts' as the layout rules take them.
ControlBubbleLayoutInput BubbleController::layoutInput(BubbleActivityState state) const {
  ControlBubbleLayoutInput in;
  // Taken from the argument and not from activityState_, so the rules can be asked about a state
  // that has not been entered yet. All the other values are the current ones.
  in.state = state;
  in.feedbackMode = isFeedbackModePresented;
  in.practice = practice_;
  in.draftHasVisibleWords = draftHasVisibleWords_;
  in.sendActionSuppressed = sendActionSuppressed_;
  in.send = sendPresentation_;
  in.destinationReturnNamed = placement_->destinationReturnApplicationName().has_value();
  in.interactionLabEnabled = labEnabled_;
  in.historyCount = history_.count;
  in.historyPosition = history_.selectedPosition;
  in.historyCanGoBack = history_.canGoBackAgain;
  in.historyCanGoForward = history_.canGoForward;
  in.rail = developmentTranscriptReadingRail;
  in.hasUndoneCurrentDraft = offers_->hasUndoneCurrentDraft();
  in.redoOfferHeld = offers_->redoOffer().has_value();
  in.completionProgress = completion_->completionProgressAction().has_value();
  in.usesCategoryFeedbackMenu = usesCategoryFeedbackMenu;
  return in;
}

// Starts from an empty environment, so the controller supplies its own panel recorder and
// announcements.
BubbleController::BubbleController(bool developmentInteractionLabEnabled, platform::Duration completionTimeout,
                                   platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
    : BubbleController(ControlBubbleEnvironment{}, developmentInteractionLabEnabled, completionTimeout, scheduler,
                       mainThread) {}

// The order of the body matters: fallbacks for the environment first, then the hosts, then the
// parts that take those hosts, and build() last because it calls into the parts. The observer is
// already the neutral one, so a notification during set-up has somewhere to go.
BubbleController::BubbleController(ControlBubbleEnvironment environment, bool developmentInteractionLabEnabled,
                                   platform::Duration completionTimeout, platform::Scheduler& scheduler,
                                   platform::TaskRunner& mainThread)
    : environment_(environment),
      observer_(&neutralObserver()),
      labEnabled_(developmentInteractionLabEnabled),
      completionTimeout_(completionTimeout),
      configuration_(DevelopmentStreamingBubbleLabConfiguration{}),
      scheduler_(scheduler),
      mainThread_(mainThread) {
  // environment_ does not own what it points to, so a fallback recorder is kept in ownRecorder_
  // for the controller's lifetime.
  if (!environment_.panels) {
    ownRecorder_ = std::make_unique<platform::PanelRecorder>(environment_.display);
    environment_.panels = ownRecorder_.get();
  }
  // Must be settled before the hover prompts are made below, since they dereference this pointer.
  if (!environment_.announcements) {
    ownAnnouncements_ = std::make_unique<platform::Announcements>();
    environment_.announcements = ownAnnouncements_.get();
  }
  hosts_ = std::make_unique<Hosts>(*this);
  // First: the parts below read the arrangement in force from it.
  surfaces_ = std::make_unique<ControlBubbleSurfaceLayout>(hosts_->surfaces, views_, environment_.screens);
  motion_ = std::make_unique<ToolbarGlassMotion>(hosts_->motion, *surfaces_, scheduler_, mainThread_);
  completion_ = std::make_unique<ControlBubbleCompletionProgress>(hosts_->completion, views_.completionProgressView,
                                                                  views_.completionProgressDots, configuration_,
                                                                  completionTimeout_, scheduler_, mainThread_);
  hoverPrompts_ = std::make_unique<ControlBubbleHoverPrompts>(hosts_->hoverPrompts, views_, *environment_.announcements, scheduler_,
                                                              mainThread_);
  placement_ = std::make_unique<ControlBubblePlacement>(hosts_->placement, *surfaces_);
  actionBar_ = std::make_unique<ControlBubbleActionBar>(hosts_->actionBar, *surfaces_, views_);
  offers_ = std::make_unique<ControlBubbleDraftOffers>(hosts_->offers, views_, scheduler_.clock());
  liquidHover_ = std::make_unique<BubbleLiquidHover>(hosts_->liquidHover);
  // Comes after every part has been created, because the set-up configures buttons through the
  // action bar and ends with a full layout.
  build();
}

BubbleController::~BubbleController() {
  *alive_ = false;
  // The time-out reports back through a host into this controller, so it is cancelled before any
  // member is destroyed.
  completion_->cancelTimeout();
  panel_->close();
}

// Passing null detaches the current observer and puts the neutral one back, so observer_ itself is
// never null.
void BubbleController::setObserver(BubbleControllerObserver* observer) {
  observer_ = observer ? observer : &neutralObserver();
}

// Applies only while finishing and does nothing in any other state. With no completion progress
// running the bar is hidden at once; with progress running it stays up so the progress can play
// out, and only a log line is written.
void BubbleController::hideWhileCompletedActionSettles() {
  if (activityState_ != S::finishing) return;
  const auto progress = completion_->completionProgressAction();
  if (!progress) {
    // Motion is stopped and the waiting entrance dropped before hiding, so that neither carries on
    // with a panel that is off screen.
    motion_->cancel();
    motion_->pendingEntrance = false;
    orderOut();
    recordBubbleTimeline();
    return;
  }
  // The progress view may not have been created, so it is tested before its hidden flag is read.
  const bool dotsShown =
      panel_->isVisible() && views_.completionProgressView && !views_.completionProgressView->hidden;
  notice(std::string("[CompletionProgress] action=retained stage=paste_dispatch kind=") + rawText(*progress) +
         " visible=" + boolText(dotsShown));
}

// With no display to ask, the answer is 26, which selects the glass branch in build().
int BubbleController::osMajorVersion() const {
  return environment_.display ? environment_.display->osMajorVersion() : 26;
}

// The test override wins in both directions: a set value of false allows motion even when the
// display asks for less. With neither an override nor a display, motion is allowed.
bool BubbleController::reducesMotion() const {
  if (reduceToolbarMotionForTesting) return *reduceToolbarMotionForTesting;
  return environment_.display && environment_.display->reduceMotion();
}

// Creates the panel and views, wires the callbacks and runs the first layout. The nesting is
// panel, capsuleEnvelope, sharedCapsuleSurface, container, then one surface for each action with
// its button inside. The container sits inside the capsule surface in both the glass and the plain
// version, so the rest of the set-up does not depend on which was chosen.
void BubbleController::build() {
  const bool glass = osMajorVersion() >= 26;
  panel_ = environment_.panels->makePanel(controlPanelSettings(glass), "controlBubble");
  panel_->setFrame({{0, 0}, {52, 52}}, false);
  auto& v = views_;
  v.container = platform::View::make({{0, 0}, {52, 52}}, "container");
  v.capsuleEnvelope = platform::View::make({{0, 0}, {52, 52}}, "capsuleEnvelope");
  if (glass) {
    auto surface = platform::GlassEffectView::make({}, "sharedCapsuleSurface");
    surface->style = platform::GlassEffectView::Style::regular;
    // Glass takes the container as its content view, where the plain capsule below adds it as a
    // subview.
    surface->setContentView(v.container);
    v.sharedCapsuleSurface = surface;
  } else {
    // Before the newer glass the capsule is a plain view: its look is the
    // configured black wash alone.
    v.sharedCapsuleSurface = platform::View::make({}, "sharedCapsuleSurface");
    v.sharedCapsuleSurface->addSubview(v.container);
  }

  auto surface = [](Rect frame, const char* identifier) {
    auto view = platform::View::make(frame, identifier);
    // Half the 44-point height, so a 44 by 44 surface becomes a circle and the 156 by 44 one a
    // capsule.
    view->cornerRadius = 22;
    return view;
  };
  // Starting frames stand 60 points apart at x 4, 64, 124 and 184, which leaves 16 points between
  // 44-point surfaces. Feedback and last dictation both begin at 124, so these values are not a
  // usable arrangement by themselves; the layout pass at the end of build() has to follow.
  v.buttonSurface = surface({{4, 4}, {44, 44}}, "primarySurface");
  v.discardButtonSurface = surface({{184, 4}, {44, 44}}, "discardSurface");
  v.sendButtonSurface = surface({{64, 4}, {44, 44}}, "sendSurface");
  v.feedbackButtonSurface = surface({{124, 4}, {44, 44}}, "feedbackSurface");
  v.lastDictationButtonSurface = surface({{124, 4}, {156, 44}}, "lastDictationSurface");
  v.button = HoverTrackingButton::make({{0, 0}, {44, 44}}, "primary");
  v.discardButton = HoverTrackingButton::make({{0, 0}, {44, 44}}, "discard");
  v.sendButton = TrailingActionButton::make({{0, 0}, {44, 44}}, "send");
  v.feedbackButton = HoverTrackingButton::make({{0, 0}, {44, 44}}, "feedback");
  v.lastDictationContentView = platform::View::make({{0, 0}, {156, 44}}, "lastDictationContent");
  v.lastDictationButton = HoverTrackingButton::make({{0, 0}, {156, 44}}, "lastDictation");
  v.historyBackwardButton = HoverTrackingButton::make({}, "historyBackward");
  v.historyForwardButton = HoverTrackingButton::make({}, "historyForward");
  // Sized by the layout; measuring here would set up the fonts at start.
  v.historyPositionLabel = platform::TextField::unsizedLabel("", "historyPosition");
  v.capsuleEnvelope->addSubview(v.sharedCapsuleSurface);

  // Views are shared objects and may outlive the controller. The callbacks hold this token weakly,
  // so a late press or hover does nothing once the controller has released it.
  std::weak_ptr<bool> alive = alive_;
  // Each button acts on the press through the action bar's guards.
  auto on = [this, alive](void (ControlBubbleActionBar::*click)()) {
    return [this, alive, click](const platform::EventFlags&) {
      if (alive.lock()) (actionBar_.get()->*click)();
    };
  };
  v.button->action = on(&ControlBubbleActionBar::clicked);
  // Hovering the primary button sets no prompt. Entering and leaving both just refresh the
  // appearance, so the flag is ignored.
  v.button->onHoverChange = [this, alive](bool) {
    if (alive.lock()) updateAppearance();
  };
  v.buttonSurface->addSubview(v.button);
  completion_->configureView(*v.button);
  // Each action control names itself above the speech bubble while hovered.
  auto prompt = [this, alive](std::function<BubbleActionHoverPrompt()> which) {
    return [this, alive, which](bool inside) {
      if (alive.lock()) hoverPrompts_->setActionHoverPrompt(which(), inside, "pointer");
    };
  };
  v.discardButton->onHoverChange = prompt([] { return BubbleActionHoverPrompt::close; });
  // The prompt for Send is asked for at each hover event, because it can differ from one to the
  // next, while the other prompts are fixed. The lookup runs only after the liveness check in the
  // wrapper, which is why it can use the controller directly.
  v.sendButton->onHoverChange = prompt([this] { return actionBar_->sendHoverPrompt(); });
  v.feedbackButton->onHoverChange = prompt([] { return BubbleActionHoverPrompt::feedback; });
  v.lastDictationButton->onHoverChange = prompt([] { return BubbleActionHoverPrompt::history; });
  v.discardButton->action = on(&ControlBubbleActionBar::discardClicked);
  // Send alone reads the keys held with the press: Command submits with
  // Command-Return.
  v.sendButton->action = [this, alive](const platform::EventFlags& modifiers) {
    if (alive.lock()) actionBar_->sendClicked(modifiers);
  };
  v.feedbackButton->action = on(&ControlBubbleActionBar::feedbackClicked);
  v.lastDictationButton->action = on(&ControlBubbleActionBar::lastDictationClicked);
  v.historyBackwardButton->action = on(&ControlBubbleActionBar::developmentHistoryBackwardClicked);
  v.historyForwardButton->action = on(&ControlBubbleActionBar::developmentHistoryForwardClicked);
  v.discardButtonSurface->addSubview(v.discardButton);
  actionBar_->configureDiscardButton();
  v.sendButtonSurface->addSubview(v.sendButton);
  actionBar_->configureSendButton();
  v.feedbackButtonSurface->addSubview(v.feedbackButton);
  actionBar_->configureFeedbackButton();
  v.lastDictationButtonSurface->addSubview(v.lastDictationContentView);
  v.lastDictationContentView->addSubview(v.lastDictationButton);
  v.lastDictationContentView->addSubview(v.historyBackwardButton);
  v.lastDictationContentView->addSubview(v.historyPositionLabel);
  v.lastDictationContentView->addSubview(v.historyForwardButton);
  actionBar_->configureLastDictationButton();

  for (const auto& s : {v.buttonSurface, v.discardButtonSurface, v.sendButtonSurface, v.feedbackButtonSurface,
                        v.lastDictationButtonSurface}) {
    v.container->addSubview(s);
  }
  // Asks for the views through its host, so it has to wait until they have all been created and
  // added.
  liquidHover_->configure();
  configureAdaptiveGlassToneObservations();
  panel_->setContentView(v.capsuleEnvelope);
  // The first layout reads the surfaces, the offers and the button configuration, so it follows
  // all of the set-up above.
  updateLayout();
  updateAppearance();
}

// Watches the backdrop behind the capsule and recolours the completion progress when its tone
// changes. It needs a display to observe and the glass version of the capsule, and otherwise no
// observation is made.
void BubbleController::configureAdaptiveGlassToneObservations() {
  if (!environment_.display || osMajorVersion() < 26) return;
  std::weak_ptr<bool> alive = alive_;
  // Passed as a function so that a later change of configuration_ is picked up at the next read.
  // The 20 is returned only once the controller is gone.
  auto strength = [this, alive] { return alive.lock() ? configuration_.glassStrengthPercent : 20; };
  auto onToneChanged = [this, alive](DevelopmentGlassBackdropTone tone) {
    if (alive.lock()) completion_->applyForeground(tone);
  };
  glassToneObservations_ = {DevelopmentGlassToneObservation::make("action_capsule", views_.sharedCapsuleSurface,
                                                                  {views_.sharedCapsuleSurface}, strength,
                                                                  onToneChanged, *environment_.display)};
}

// Without a state, the current activityState_ is used, so code that changes the state must store
// it before calling this with no arguments. All five parts passed here must already exist.
void BubbleController::updateLayout(std::optional<BubbleActivityState> state,
                                    std::optional<std::pair<bool, double>> speechFacingEdge) {
  surfaces_->layOut({*motion_, *offers_, *liquidHover_, *actionBar_, *placement_}, state.value_or(activityState_),
                    speechFacingEdge);
}

// Gives the frame a view will have once motion ends, so that anchors derived from it do not chase
// a running animation.
platform::Rect BubbleController::settledToolbarFrame(const platform::View& view) const {
  return motion_->settledFrame(view);
}

// --- Owner flags ------------------------------------------------------------------

void BubbleController::setWordDeleteAvailable(bool available) {
  // Word delete is not among the values in layoutInput, so the bar keeps its arrangement and only
  // the appearance is refreshed.
  if (wordDeleteAvailable_ == available) return;
  wordDeleteAvailable_ = available;
  updateAppearance();
}

void BubbleController::setOnboardingPracticeCompletion(bool practice) {
  // An unchanged value returns early, which spares a layout pass. A changed one needs that pass,
  // because practice_ is part of layoutInput.
  if (practice_ == practice) return;
  practice_ = practice;
  updateLayout();
  updateAppearance();
}

void BubbleController::setLastDictationActionAvailable(bool available) {
  // This flag reaches the action bar through its host and is not in layoutInput, yet the bar is
  // laid out again as well as redrawn.
  if (lastDictationActionAvailable_ == available) return;
  lastDictationActionAvailable_ = available;
  updateLayout();
  updateAppearance();
}

// --- Activity state ---------------------------------------------------------------

void BubbleController::orderOut() {
  panel_->orderOut();
  observer_->visibilityChanged(false);
}

// Moves the controller to a new state, or runs again for the same one. Entering recording prepares
// an entrance; any other state tears down what belonged to the recording: motion, offers, prompts
// and, unless it is to be retained, feedback mode. Both paths store the state before laying out,
// then share the final steps.
void BubbleController::setActivityState(BubbleActivityState state) {
  const S old = activityState_;
  // Captured up front because stop() may end the progress below, while the last steps still need
  // to know that it was running on entry.
  const bool progressActive = completion_->completionProgressAction().has_value();
  if (state != old) liquidHover_->clear("recording_lifecycle");
  if (state == S::recording) {
    const bool entering = old != S::recording;
    // Reset only on entry. A repeated call with recording keeps the word-delete flag and any
    // entrance still waiting.
    if (entering) wordDeleteAvailable_ = false;
    completion_->cancelTimeout();
    if (progressActive) completion_->stop();
    activityState_ = state;
    // Lowered for the layout pass and raised again after it, so that this pass does not run with
    // an entrance pending.
    if (entering) motion_->pendingEntrance = false;
    actionBar_->configureDiscardButton();
    updateLayout();
    // The bar launches when the panel is next ordered in; in the field it
    // waits for the draft's first words.
    if (entering) motion_->pendingEntrance = surfaces_->fieldDraftActionsActive() ? draftHasVisibleWords_ : true;
  } else {
    // An undone draft is forgotten at starting and idle but survives finishing, so it can still be
    // brought back then. The visible-words flag is cleared at idle alone.
    if (state == S::starting) offers_->forgetUndoneDraft();
    if (state == S::idle) {
      draftHasVisibleWords_ = false;
      offers_->forgetUndoneDraft();
    }
    wordDeleteAvailable_ = false;
    motion_->cancel();
    motion_->pendingEntrance = false;
    offers_->withdraw();
    // activityState_ still holds the old state here, so the new one is passed along. Anything
    // reached from this call that asks a host for the state gets the old answer.
    placement_->recordingEnded(state);
    hoverPrompts_->clearFeedbackAcknowledgement("recording_lifecycle");
    hoverPrompts_->clearActionHoverPrompt("recording_lifecycle");
    // Unlike dismissFeedbackMode, this ends the mode even when a submission is pending. The
    // anchors are cleared before the layout below, so the bar returns to its dictation position in
    // the same pass.
    if (isFeedbackModePresented && !retainsFeedbackModeAcrossRecordingBoundary) {
      isFeedbackModePresented = false;
      feedbackModePrimaryAnchor.reset();
      feedbackModeContentCenterX.reset();
      actionBar_->configureFeedbackButton();
      observer_->feedbackModeChanged(false);
    }
    // Going from finishing to idle with progress running, for example, cancels the time-out, hides
    // the panel and then stops the progress. Hiding comes first so that what stop() changes on the
    // bar is not seen. Without progress the panel stays as it was.
    if (state == S::idle) {
      completion_->cancelTimeout();
      if (progressActive) {
        orderOut();
        completion_->stop();
      }
    } else if (state != S::finishing && progressActive) {
      // A later dictation must never be discarded by this progress's
      // time-out, so it ends with the progress.
      orderOut();
      completion_->stop();
      completion_->cancelTimeout();
    }
    // Must precede updateLayout(), which reads this field when it is given no state.
    activityState_ = state;
    actionBar_->configureDiscardButton();
    updateLayout();
  }
  updateAppearance();
  panel_->setIgnoresMouseEvents(false);
  // Recording has taken over from a completion that was still on show, so the panel is brought
  // forward again for the new dictation.
  if (state == S::recording && progressActive) panel_->orderFrontRegardless();
  // Launched after layout and appearance are done, so the entrance runs towards the final frames.
  motion_->animatePendingEntrance(false);
  panel_->noteDisplayChange();
}

// --- Hiding ---------------------------------------------------------------------

void BubbleController::hide() {
  timeline("bubble_hide_requested", {{"visible", boolText(panel_->isVisible())}, {"bubbleSurface", "toolbar"}});
  offers_->withdraw();
  if (isFeedbackModePresented) {
    notice(std::string("[FeedbackMenu] action=hide_deferred state=") + rawText(activityState_) +
           " closeRetained=true");
    recordVisibilityDecision("hide_deferred", "feedback");
    return;
  }
  if (activityState_ == S::starting || activityState_ == S::recording || activityState_ == S::finishing) {
    recordVisibilityDecision("hide_deferred", "activity");
    return;
  }
  motion_->cancel();
  liquidHover_->clear("hidden");
  motion_->pendingEntrance = false;
  orderOut();
  recordBubbleTimeline();
  // Recorded after the panel is ordered out, so the description in the line shows the state that
  // resulted.
  recordVisibilityDecision("hide", "normal");
}

// Narrower than hide(): it acts only in the lab and only at idle or starting, and it leaves motion
// and a waiting entrance untouched. Feedback mode is tested first, so it keeps the bar up in every
// case.
void BubbleController::suppressDevelopmentControlDuringTranscriptStartup() {
  if (isFeedbackModePresented) {
    notice("[FeedbackMenu] action=startup_hide_deferred closeRetained=true");
    return;
  }
  if (!labEnabled_ || !(activityState_ == S::idle || activityState_ == S::starting)) return;
  orderOut();
  recordBubbleTimeline();
}

// --- Draft words ----------------------------------------------------------------------

void BubbleController::setDraftHasVisibleWords(bool visible) {
  if (visible == draftHasVisibleWords_) return;
  // Copied now because the layout pass below overwrites both frames, and the animations need to
  // know where they started.
  const Rect previousPanel = panel_->frame;
  const Rect previousCapsule = views_.sharedCapsuleSurface->frame;
  // Words that appear while an undone draft is still held are taken as that draft coming back, so
  // the bar changes shape from where it is instead of making a new entrance.
  const bool redoPending = visible && offers_->hasUndoneCurrentDraft();
  std::optional<ToolbarMotionSnapshot> snapshot;
  // Taken only when the motion would be seen, or when tests allow it hidden. If undone words
  // return without a snapshot, none of the animations below runs and the bar simply takes its new
  // layout.
  if (redoPending && (panel_->isVisible() || allowsHiddenToolbarMotionForTesting) && !reducesMotion()) {
    snapshot = motion_->captureSnapshot();
  }
  // Stored before the early return, because setActivityState reads it later to decide whether an
  // entrance should wait for words.
  draftHasVisibleWords_ = visible;
  const bool returning = placement_->destinationReturnApplicationName() && activityState_ == S::recording;
  if (!(surfaces_->fieldDraftActionsActive() || returning)) return;
  liquidHover_->clear("draft_layout_changed");
  // Follows the snapshot, which has to catch the surfaces where a running motion has them.
  motion_->cancel();
  if (!visible) {
    hoverPrompts_->clearFeedbackAcknowledgement("draft_empty");
    hoverPrompts_->clearActionHoverPrompt("draft_empty");
  } else if (surfaces_->fieldDraftActionsActive() && activityState_ == S::recording) {
    // Ends the wait begun in setActivityState, where entering a field recording without words left
    // this flag down.
    motion_->pendingEntrance = !redoPending;
  }
  updateLayout();
  updateAppearance();
  if (!visible) {
    motion_->animateContraction(previousPanel, previousCapsule);
  } else if (snapshot) {
    motion_->animateRedoLayoutChange(*snapshot);
  } else if (!redoPending) {
    // The entrance grows out of the capsule as it was before the layout, so the size has to be set
    // before the launch.
    motion_->capsuleEntranceSize = previousCapsule.size;
    motion_->animatePendingEntrance(false);
  }
  panel_->noteDisplayChange();
  // Asked again after the layout for the log. There closeLeftmost is true only when the field
  // layout is in force and the discard surface sits at exactly x 4, the first slot.
  const bool field = surfaces_->fieldDraftActionsActive();
  notice(std::string("[DraftActionBar] wordsVisible=") + boolText(visible) + " fieldLayout=" + boolText(field) +
         " expanded=" + boolText(field && visible) + " closeLeftmost=" +
         boolText(field && views_.discardButtonSurface->frame.origin.x == 4) + " historyVisible=" +
         boolText(!views_.lastDictationButtonSurface->hidden) + " feedbackVisible=" +
         boolText(!views_.feedbackButtonSurface->hidden) + " directActions=true width=" + whole(panel_->frame.size.width));
}

// --- Feedback mode -----------------------------------------------------------------------

void BubbleController::realignPresentedFeedbackMenu() {
  if (!isFeedbackModePresented) return;
  const auto center = observer_->feedbackMenuCenterX();
  // A missing, infinite or NaN centre leaves the previous one in place, since a bad value here
  // would spoil the frames of the whole bar.
  if (!center || !std::isfinite(*center)) return;
  feedbackModeContentCenterX = *center;
  updateLayout();
  updateAppearance();
  panel_->orderFrontRegardless();
}

// Closes feedback mode at the user's or a part's request, but refuses while a submission is
// pending, so the mode stays open until that has been settled.
void BubbleController::dismissFeedbackMode(const std::string& reason) {
  if (!isFeedbackModePresented) return;
  if (isFeedbackSubmissionPending) {
    notice("[FeedbackMenu] action=close_rejected reason=submission_pending state=recording");
    return;
  }
  // Cleared before the buttons are configured, because the action bar reads this flag through its
  // host.
  isFeedbackModePresented = false;
  actionBar_->configureFeedbackButton();
  actionBar_->configureDiscardButton();
  updateLayout();
  updateAppearance();
  panel_->orderFrontRegardless();
  observer_->feedbackModeChanged(false);
  // The anchors outlive the layout pass above on purpose of order: primaryAnchor() still returns
  // the feedback point there, so the bar changes its contents without jumping. Later passes use
  // the dictation anchor again.
  feedbackModePrimaryAnchor.reset();
  feedbackModeContentCenterX.reset();
  notice("[FeedbackMenu] action=closed reason=" + reason + " state=recording");
}

// --- Diagnostics ------------------------------------------------------------------------

std::string BubbleController::presentationDiagnosticDescription() const {
  const auto& v = views_;
  const bool visible = panel_->isVisible();
  const bool primaryShown = visible && !v.buttonSurface->hidden;
  const auto progress = completion_->completionProgressAction();
  const bool progressShown = visible && v.completionProgressView && !v.completionProgressView->hidden;
  // The dots count as laid out, whether or not the panel is on screen.
  std::size_t dots = 0;
  for (const auto& dot : v.completionProgressDots) dots += dot->hidden ? 0 : 1;
  std::string d;
  d += std::string("visible=") + boolText(visible);
  d += std::string(" activity=") + rawText(activityState_);
  d += " primarySymbol=" + (primaryActionSymbolName_.empty() ? std::string("none") : primaryActionSymbolName_);
  d += std::string(" primaryActionEnabled=") + boolText(v.button->enabled);
  // One primary button serves both roles and its symbol name tells them apart, so
  // microphoneVisible and wordDeleteVisible cannot both be true.
  d += std::string(" microphoneVisible=") + boolText(primaryShown && primaryActionSymbolName_ == "mic.fill");
  d += std::string(" wordDeleteVisible=") + boolText(primaryShown && primaryActionSymbolName_ == "delete.backward");
  d += std::string(" developmentPlacement=") +
       (developmentTranscriptPlacement ? rawText(*developmentTranscriptPlacement) : "none");
  d += " primaryShiftX=0";
  d += std::string(" sendVisible=") + boolText(visible && !v.sendButtonSurface->hidden);
  d += std::string(" feedbackVisible=") + boolText(visible && !v.feedbackButtonSurface->hidden);
  d += std::string(" feedbackMode=") + boolText(isFeedbackModePresented);
  d += std::string(" lastDictationVisible=") + boolText(visible && !v.lastDictationButtonSurface->hidden);
  d += " actionBarWidth=" + decimal(panel_->frame.size.width);
  d += " feedbackX=" + decimal(v.feedbackButtonSurface->frame.origin.x);
  d += " cancelX=" + decimal(v.discardButtonSurface->frame.origin.x);
  d += std::string(" discardVisible=") + boolText(visible && !v.discardButtonSurface->hidden);
  d += std::string(" completionProgressVisible=") + boolText(progressShown);
  d += std::string(" completionProgressAction=") + (progress ? rawText(*progress) : "none");
  d += std::string(" completionProgressAnimating=") + boolText(completion_->completionProgressAnimating());
  d += " completionProgressDots=" + std::to_string(dots);
  // A named destination counts only during recording, the same test that setDraftHasVisibleWords
  // uses.
  const bool returning = placement_->destinationReturnApplicationName() && activityState_ == S::recording;
  d += std::string(" destinationReturn=") + boolText(returning);
  return d;
}

// Skips a line identical to the last one. The line holds the action, the reason and the full
// description, so a repeated request is logged again as soon as any of these differs, and a
// sequence A, B, A gives three lines. The timeline is updated only for lines that were not
// skipped.
void BubbleController::recordVisibilityDecision(const std::string& action, const std::string& reason) {
  const std::string line =
      "[BubblePresentation] action=" + action + " reason=" + reason + " " + presentationDiagnosticDescription();
  if (line == lastVisibilityDiagnostic_) return;
  lastVisibilityDiagnostic_ = line;
  notice(line);
  recordBubbleTimeline();
}

// Emits the bar's state to the timeline only when it differs from the last emitted one, so callers
// can call it freely after any change.
void BubbleController::recordBubbleTimeline() {
  auto fields = BubbleControlObservation::fields(*panel_, *views_.discardButton);
  fields["bubbleSurface"] = "toolbar";
  fields["state"] = rawText(activityState_);
  std::string key;
  // Joins the fields into one comparable string with a space before each pair but the first;
  // fields a of 1 and b of 2 give "a=1 b=2".
  for (const auto& [name, value] : fields) key += (key.empty() ? "" : " ") + name + "=" + value;
  if (key == lastBubbleTimeline_) return;
  lastBubbleTimeline_ = key;
  timeline("bubble_state", fields);
}

}  // namespace rz
