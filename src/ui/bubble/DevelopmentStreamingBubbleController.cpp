// The speech bubble's construction: its panels, glass surfaces and view
// tree, and the glass appearance that follows the backdrop's tone.

#include "ui/bubble/DevelopmentStreamingBubbleController.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundation/Diagnostics.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"

namespace rz {

using platform::Color;
using platform::Point;
using platform::Rect;

namespace {

// Assembles the bubble once and then serves as its switchboard. The constructor makes views,
// panels and glass surfaces, hands them to the parts, and only then joins the view tree and
// installs the button and rim closures. From there control runs two ways: user input goes from a
// button or the rim to a part or an owner callback, while the parts reach back through one
// adapter, Hosts, which answers from the controller's current state and turns their events into
// renders or reports. The shared state is the controller's own members, so construction order
// matters throughout.
constexpr uint64_t kNonActivatingPanel = 128;
constexpr int kBufferedBacking = 2;
constexpr int kPanelLevel = 101;
// Can join all Spaces (1), transient (8), full-screen auxiliary (256).
constexpr uint64_t kCollectionBehavior = 0x109;

}  // namespace

// Gathers references, not copies, so the desktop, the scheduler and the runner must all outlive
// any controller built from the result.
DevelopmentStreamingBubbleEnvironment DevelopmentStreamingBubbleEnvironment::of(platform::SimulatedDesktop& desktop,
                                                                                platform::Scheduler& scheduler,
                                                                                platform::TaskRunner& mainThread) {
  // Filled by position, so this order must match the struct's declaration: `mainThread` lands in
  // `runner`, and the announcements come last, after it. Reordering the fields means reordering
  // this list too.
  return {desktop.panels(),    desktop.display(), desktop.screens(), desktop.pointer(),
          desktop.workspace(), scheduler,         mainThread,        desktop.announcements()};
}

const char* rawText(DevelopmentStreamingBubbleController::PresentationPhase phase) {
  using PresentationPhase = DevelopmentStreamingBubbleController::PresentationPhase;
  // There is no default case, which lets a compiler warn when a new phase is added without a name
  // here.
  switch (phase) {
    case PresentationPhase::hidden: return "hidden";
    case PresentationPhase::listening: return "listening";
    case PresentationPhase::history: return "history";
    case PresentationPhase::recovery: return "recovery";
  }
  // Reached only by a value outside the enumerators; it keeps the function from running off its
  // end.
  return "hidden";
}

// The bubble as its parts see it.
struct DevelopmentStreamingBubbleController::Hosts final : DevelopmentBubbleIndicatorsHost,
                                                          SpeechBubbleOutlineProgressHost,
                                                          DevelopmentBubbleDragHost,
                                                          SpeechBubblePromptsHost,
                                                          DevelopmentTranscriptRevealHost {
  // Keeps a plain reference and looks up each member at the moment of a call. The constructor
  // makes this adapter before any part exists, so a part must not, while it is itself being
  // constructed, call a method that goes through a part made later: `reveal_`, for one, is still
  // null until near the end.
  explicit Hosts(DevelopmentStreamingBubbleController& bubble) : bubble(bubble) {}

  const std::string& traceID() const override { return bubble.activeTraceID_; }
  // Wider than `showsLiveRecording`: in the history phase this is true and that one false. Text
  // shown during recovery counts as neither.
  bool showsTranscript() const override {
    return bubble.phase_ == PresentationPhase::listening || bubble.phase_ == PresentationPhase::history;
  }
  bool showsLiveRecording() const override { return bubble.phase_ == PresentationPhase::listening; }
  bool hasFirstTranscript() const override { return bubble.reveal_->hasFirstTranscript(); }
  std::size_t shownWordCount() const override { return bubble.reveal_->words().size(); }
  int renderRevision() const override { return bubble.rendered_.renderRevision; }
  platform::TextAlignment transcriptAlignment() const override { return bubble.transcriptAlignment(); }
  void voiceFeedbackChanged() override { bubble.render(false, false, "voice_feedback"); }

  // Flushes words still waiting to be revealed, then reports whether any word is shown. The answer
  // is read after the flush, so words that the update has just settled count. With nothing queued
  // it is a plain query and changes nothing.
  bool settleQueuedWords() override {
    if (const auto& queued = bubble.reveal_->queuedWords()) {
      std::string text;
      // The space goes before every word but the first: {"see", "you", "soon"} becomes "see you
      // soon", with none left at the end.
      for (const auto& w : *queued) text += (text.empty() ? "" : " ") + w;
      // Passed as final and not as a history page. The joined text is a separate string, so this
      // call does not lean on the queue staying unchanged while the update runs.
      bubble.updateTranscript(text, true, false);
    }
    return !bubble.reveal_->words().empty();
  }

  bool canBeginDrag() const override {
    return bubble.phase_ != PresentationPhase::hidden && bubble.views_.panel->isVisible();
  }
  Rect speechPanelFrame() const override { return bubble.speechPanelFrame(); }
  void setSpeechPanelFrame(Rect frame) override { bubble.setSpeechPanelFrame(frame, true); }
  // Gives no frame in two cases: the owner has set no callback, or its callback has none to offer.
  // The drag cannot tell them apart.
  std::optional<Rect> actionFrameForDrag() const override {
    return bubble.actionFrameForDrag ? bubble.actionFrameForDrag() : std::nullopt;
  }
  // Runs after the bubble has moved by `translation`. The owner hears of the step first, then an
  // open hover prompt is placed anew, and the geometry report comes last so that its obstacles are
  // computed from the moved state. They are built only if someone listens.
  void bubbleDragged(Point translation) override {
    if (bubble.onDragTranslation) bubble.onDragTranslation(translation);
    if (bubble.prompts_->actionHoverPrompt()) bubble.prompts_->positionActionHoverPrompt();
    bubble.recordSpeechBubbleTimeline();
    if (bubble.onVisibleConversationGeometryChange) {
      bubble.onVisibleConversationGeometryChange(bubble.networkQualityAvoidanceObstacles());
    }
  }

  bool isHidden() const override { return bubble.phase_ == PresentationPhase::hidden; }
  bool feedbackSubmissionPending() const override { return bubble.feedbackSubmissionPending; }
  void feedbackCategoryChanged(bool selected) override {
    if (bubble.onFeedbackCategoryChange) bubble.onFeedbackCategoryChange(selected);
  }
  void refreshMouseInteractivity() override { bubble.refreshMouseInteractivity(); }
  void feedbackPromptChanged() override { bubble.render(false, false, "feedback_prompt"); }
  // The area the hover prompt has to stay within, by falling priority: the frame left by a manual
  // drag, the detached destination's frame, the screen holding the caret anchor, the first screen,
  // and none when no screen is attached.
  std::optional<Rect> hoverPromptBounds() const override {
    if (const auto& manual = bubble.drag_->manualVisibleFrame()) return manual;
    if (bubble.detachedLayout_) return bubble.detachedLayout_->visibleFrame;
    const auto screens = bubble.environment_.screens.screens();
    const Point anchor = bubble.anchor_;
    for (const auto& screen : screens) {
      // The anchor is tested against the whole screen but the visible part is returned, so an
      // anchor under the menu bar still picks its own screen. With screens spanning x 0 to 1440
      // and 1440 to 2880, an anchor at x 1500 selects the second, given a fitting y. A non-finite
      // anchor matches none and falls through to the first screen.
      if (std::isfinite(anchor.x) && std::isfinite(anchor.y) && screen.frame.contains(anchor)) return screen.visibleFrame;
    }
    if (!screens.empty()) return screens.front().visibleFrame;
    return std::nullopt;
  }
  std::optional<Rect> primaryFrame() const override { return bubble.primaryFrame_; }

  void renderTranscript(bool animated, const std::string& trigger) override { bubble.render(animated, false, trigger); }
  void stopIndicatorsForTranscript() override { bubble.indicators_->stopForTranscript(); }
  void showTranscriptRows() override { bubble.views_.rowsContainer->hidden = false; }
  // Ends the passage from rolling letters to real text: the target word is dropped, then the
  // glyphs are hidden and the rows shown together, so that the two are not left drawn over each
  // other.
  void endIndicatorHandoff() override {
    bubble.indicators_->clearTargetWord();
    bubble.views_.voiceActivityGlyphContainer->hidden = true;
    bubble.views_.rowsContainer->hidden = false;
  }
  void resetRetainedTranscriptWidth() override {
    // Read before the reset below, because the log line reports the width being given up. It is
    // rounded up there: 211.2 is logged as 212.
    const double previous = bubble.retainedTranscriptBubbleWidth_;
    // The same 32 that the member starts with, so the next layout begins as a fresh session would
    // and the bubble may become narrower again.
    bubble.retainedTranscriptBubbleWidth_ = 32;
    Diagnostics::shared().recordWithRemoteReceipt(
        "[DevelopmentTranscriptBubble] phase=width_retention_reset trace=" + bubble.activeTraceID_ +
            " reason=authoritative_lexical_change previousWidth=" +
            std::to_string(static_cast<int64_t>(std::ceil(previous))),
        DiagnosticLevel::notice);
  }

  DevelopmentStreamingBubbleController& bubble;
};

platform::TimerHandle DevelopmentStreamingBubbleController::after(
    int milliseconds, std::function<void(DevelopmentStreamingBubbleController&)> task) {
  // The task captures a bare `this`. That relies on `timers_` being the last member declared, and
  // so the first destroyed: pending tasks go before anything they could touch. Keep it last when
  // adding members.
  return timers_.after(milliseconds, [this, task = std::move(task)] { task(*this); });
}

// One recipe for all four panels, so that they share level, Spaces behaviour and transparency.
// They start with an empty frame; later layout gives them size and place.
std::shared_ptr<platform::Window> DevelopmentStreamingBubbleController::makePanel(const char* identifier) {
  platform::PanelSettings settings;
  settings.contentRect = {};
  settings.styleMask = kNonActivatingPanel;
  settings.backing = kBufferedBacking;
  settings.defer = false;
  settings.level = kPanelLevel;
  // The window paints no background and casts no shadow of its own; what the user sees is the
  // surface installed as its content.
  settings.opaque = false;
  settings.clearBackground = true;
  settings.hasShadow = false;
  // Clicks pass through to the application below by default. `refreshMouseInteractivity` lifts
  // this for the bubble only while there is something to press or drag.
  settings.ignoresMouseEvents = true;
  // The user is typing in another application, so this one is normally inactive; a panel that hid
  // on deactivation would vanish just when it is needed.
  settings.hidesOnDeactivate = false;
  settings.collectionBehavior = kCollectionBehavior;
  return environment_.panels.makePanel(settings, identifier);
}

DevelopmentStreamingBubbleController::DevelopmentStreamingBubbleController(
    DevelopmentStreamingBubbleEnvironment environment, DevelopmentStreamingBubbleLabConfiguration configuration,
    int latestWordStabilizationDelayMilliseconds, DevelopmentSpeechIndicatorTiming speechIndicatorTiming,
    bool enablesMinimumWordDisplayDelay, std::shared_ptr<SpeechBubbleOutlinePresentation> outlinePresentation)
    : punctuationFeedbackButton(SpeechBubbleRecoveryActionButton::make("punctuationFeedback")),
      correctionFeedbackButton(SpeechBubbleRecoveryActionButton::make("correctionFeedback")),
      environment_(environment),
      configuration_(std::move(configuration)),
      outline_(std::move(outlinePresentation)),
      timers_(environment.scheduler, environment.runner) {
  // From here on use the members, not the parameters: `configuration` and `outlinePresentation`
  // have been moved from, and testing the latter for null would always find it empty.
  auto& v = views_;
  v.outlineHost = platform::View::make({}, "outlineHost");
  v.outlineReadyImage = platform::ImageView::make({}, "outlineReadyImage");
  v.contentView = platform::View::make({}, "content");
  v.dragRimView = SpeechBubbleDragRimView::make({environment_.pointer, environment_.screens, environment_.workspace,
                                                 environment_.scheduler, environment_.runner});
  v.rowsContainer = platform::View::make({}, "rows");
  v.feedbackPromptContentView = platform::View::make({}, "feedbackPromptContent");
  v.feedbackPromptBackdropView = platform::View::make({}, "feedbackPromptBackdrop");
  v.feedbackCategories = platform::View::make({}, "feedbackCategories");
  // The same two button objects as the public members, shared and not duplicated, so a change made
  // through either name shows on the one button.
  v.punctuationFeedbackButton = punctuationFeedbackButton;
  v.correctionFeedbackButton = correctionFeedbackButton;
  // Unsized: the prompt's and the hover's layouts size these labels, and
  // measuring here would set up the fonts before the helper is ready.
  v.feedbackPromptLabel = platform::TextField::unsizedLabel("Did something go wrong? Please tell.", "feedbackPrompt");
  v.actionHoverContentView = platform::View::make({}, "actionHoverContent");
  v.actionHoverLabel = platform::TextField::unsizedLabel("", "actionHoverLabel");
  v.recoveryActionsContainer = platform::View::make({}, "recoveryActions");
  v.recoveryRetryButton = SpeechBubbleRecoveryActionButton::make("recoveryRetry");
  v.recoveryDiscardButton = SpeechBubbleRecoveryActionButton::make("recoveryDiscard");
  v.recoveryProgressIndicator = platform::ProgressIndicator::make({}, "recoveryProgress");
  v.showAllArrowView = DevelopmentShowAllArrowView::make();
  v.historyCollapseAccessibilityButton = DevelopmentHistoryCollapseAccessibilityButton::make();
  v.voiceActivityGlyphContainer = platform::View::make({}, "voiceActivityGlyphs");

  v.panel = makePanel("speechBubble");
  v.actionHoverPanel = makePanel("speechBubbleHoverPrompt");
  v.connectorPanelLarge = makePanel("speechBubbleConnectorLarge");
  v.connectorPanelSmall = makePanel("speechBubbleConnectorSmall");

  // Read once and passed to each surface, so all five are made for the same system version.
  const int os = environment_.display.osMajorVersion();
  v.surface = DevelopmentBubbleGlass::makeSurface({}, os);
  v.feedbackPromptSurface = DevelopmentBubbleGlass::makeSurface({{0, 0}, {340, 36}}, os);
  v.actionHoverSurface = DevelopmentBubbleGlass::makeSurface({{0, 0}, {152, 36}}, os);
  v.connectorLarge = DevelopmentBubbleGlass::makeSurface({{0, 0}, {19, 19}}, os);
  v.connectorSmall = DevelopmentBubbleGlass::makeSurface({{0, 0}, {10, 10}}, os);
  v.liveStatusView = DevelopmentLiveStatusView::make({{0, 0}, {32, 32}});

  // A percentage that is not one of the supported options is ignored, and the status view keeps
  // the sensitivity it was made with.
  if (DevelopmentAudioLevelResponse::isSensitivityOption(configuration_.waveformSensitivityPercent)) {
    v.liveStatusView->sensitivityPercent = configuration_.waveformSensitivityPercent;
    v.liveStatusView->applyAudioResponse(false);
  }

  // The order below follows the dependencies: the adapter comes first because nearly every part
  // takes it, the glass before the indicators that receive it, and the reveal before the rows that
  // draw its words.
  hosts_ = std::make_unique<Hosts>(*this);
  glass_ = std::make_unique<DevelopmentBubbleGlass>(views_, configuration_, environment_.display);
  indicators_ = std::make_unique<DevelopmentBubbleIndicators>(
      *hosts_, DevelopmentBubbleIndicators::Environment{environment_.display, environment_.scheduler, environment_.runner},
      views_, configuration_, *glass_, outline_ != nullptr);
  // The outline may be null here; the part is made regardless, so `outline()` can be dereferenced
  // with or without a presentation attached.
  outlineProgress_ = std::make_unique<SpeechBubbleOutlineProgress>(
      *hosts_, outline_, views_, environment_.display, environment_.announcements, environment_.scheduler.clock());
  drag_ = std::make_unique<DevelopmentBubbleDrag>(*hosts_, *views_.dragRimView, *views_.panel, environment_.screens);
  prompts_ = std::make_unique<SpeechBubblePrompts>(*hosts_, views_);
  reveal_ = std::make_unique<DevelopmentTranscriptReveal>(
      *hosts_,
      DevelopmentTranscriptReveal::Pacing{latestWordStabilizationDelayMilliseconds, speechIndicatorTiming,
                                          enablesMinimumWordDisplayDelay},
      configuration_, environment_.scheduler, environment_.runner);
  rows_ = std::make_unique<DevelopmentTranscriptRows>(*views_.rowsContainer, *views_.contentView, *reveal_);

  // Comes after every part is made, since the closures it installs go through `drag_` and
  // `prompts_`.
  configurePanel();
  glass_->configureAdaptiveGlassToneObservations();
  glass_->applyGlassAppearance();
}

// Closes the panels explicitly because they are shared: releasing these pointers alone would leave
// a panel open if anything else still held it. This body runs before any member is destroyed, so
// the views are still whole.
DevelopmentStreamingBubbleController::~DevelopmentStreamingBubbleController() {
  for (const auto& panel :
       {views_.panel, views_.actionHoverPanel, views_.connectorPanelLarge, views_.connectorPanelSmall}) {
    panel->close();
  }
}

namespace {

// A glass view's content goes into its content view from version 26 on,
// otherwise it is a plain subview of the surface.
void setGlassContent(const std::shared_ptr<platform::View>& surface, const std::shared_ptr<platform::View>& content) {
  // The surface's actual type decides, not the version number. A glass view has a single content
  // slot, so callers pass one container and add further views to that, not to the surface.
  if (auto glass = std::dynamic_pointer_cast<platform::GlassEffectView>(surface)) {
    glass->setContentView(content);
  } else {
    surface->addSubview(content);
  }
}

void styleLabel(platform::TextField& label, double size) {
  label.font = platform::Font::system(size, platform::FontWeight::semibold);
  label.alignment = platform::TextAlignment::center;
  label.shadow = {Color::black(), 0.42, 3, {0, -1}};
}

}  // namespace

// Meant to run once, from the constructor. Views added later to the same parent lie in front, so
// the order of the `addSubview` calls is the stacking order.
void DevelopmentStreamingBubbleController::configurePanel() {
  auto& v = views_;
  // With an outline the panel holds the glass, then the outline, then the
  // content, so the content lies above the outline and the outline above
  // the glass; without one the glass is the panel's content.
  if (outline_) {
    v.panel->setContentView(v.outlineHost);
    v.outlineHost->addSubview(v.surface);
    v.outlineHost->addSubview(outline_->outlineView());
    // With an outline the content is a sibling of the glass and not its content, which is why
    // `setGlassContent` is not used on this path.
    v.outlineHost->addSubview(v.contentView);
  } else {
    v.panel->setContentView(v.surface);
    setGlassContent(v.surface, v.contentView);
  }
  // Added first so that it lies behind everything else in the content: buttons and arrows get a
  // click before the rim does.
  v.contentView->addSubview(v.dragRimView);
  connectDragRim();

  v.contentView->addSubview(v.rowsContainer);
  v.contentView->addSubview(v.feedbackPromptSurface);
  v.contentView->addSubview(v.feedbackCategories);
  // Hiding the container hides both buttons with it, so they carry no hidden flag of their own
  // here.
  v.feedbackCategories->hidden = true;
  for (const auto& [button, title] : {std::pair{v.punctuationFeedbackButton, "Bad punctuation"},
                                      std::pair{v.correctionFeedbackButton, "Wrongful correction"}}) {
    button->title = title;
    button->font = platform::Font::system(14, platform::FontWeight::semibold);
    button->bordered = false;
    button->cornerRadius = 22;
    button->accessibilityLabel = title;
    button->accessibilityRole = "button";
    button->toolTip = "Save this dictation and its correction history locally on this Mac";
    v.feedbackCategories->addSubview(button);
  }

  setGlassContent(v.feedbackPromptSurface, v.feedbackPromptContentView);
  v.feedbackPromptContentView->addSubview(v.feedbackPromptLabel);
  // Placed relative to the label, which must therefore already be a subview. A plain `addSubview`
  // at this point would put the backdrop over the text.
  v.feedbackPromptContentView->addSubviewBelow(v.feedbackPromptBackdropView, v.feedbackPromptLabel.get());
  v.feedbackPromptSurface->hidden = true;
  styleLabel(*v.feedbackPromptLabel, 15);
  v.feedbackPromptLabel->accessibilityLabel = "Did something go wrong? Please tell.";

  v.actionHoverPanel->setContentView(v.actionHoverSurface);
  setGlassContent(v.actionHoverSurface, v.actionHoverContentView);
  v.actionHoverContentView->addSubview(v.actionHoverLabel);
  styleLabel(*v.actionHoverLabel, 14);
  v.actionHoverLabel->isAccessibilityElement = false;
  v.actionHoverPanel->orderOut();

  v.contentView->addSubview(v.recoveryActionsContainer);
  v.contentView->addSubview(v.recoveryProgressIndicator);
  v.recoveryActionsContainer->addSubview(v.recoveryRetryButton);
  v.recoveryActionsContainer->addSubview(v.recoveryDiscardButton);
  v.contentView->addSubview(v.showAllArrowView);
  v.contentView->addSubview(v.historyCollapseAccessibilityButton);
  v.contentView->addSubview(v.voiceActivityGlyphContainer);

  v.outlineReadyImage->symbolName = "checkmark.circle.fill";
  v.outlineReadyImage->accessibilityLabel = "Ready to send";
  v.outlineReadyImage->tint = Color{0.75, 0.85, 1.0, 1.0};
  v.outlineReadyImage->isAccessibilityElement = true;
  v.outlineReadyImage->hidden = true;
  v.contentView->addSubview(v.outlineReadyImage);
  v.liveStatusView->hidden = true;
  // The last view added to the content, so it is frontmost whenever it is shown.
  v.contentView->addSubview(v.liveStatusView);

  // Clips the content to the bubble, and the rows to their container, so lines that do not fit are
  // cut off instead of being drawn past the edge.
  v.contentView->masksToBounds = true;
  v.rowsContainer->masksToBounds = true;
  v.recoveryActionsContainer->hidden = true;
  v.recoveryProgressIndicator->hidden = true;
  v.recoveryProgressIndicator->accessibilityLabel = "Recovering your recording";

  struct Recovery {
    std::shared_ptr<SpeechBubbleRecoveryActionButton> button;
    const char* title;
    Color tint;
    const char* label;
  };
  for (const auto& r : {Recovery{v.recoveryRetryButton, "Retry", platform::controlAccentColor(), "Retry saved transcription"},
                        Recovery{v.recoveryDiscardButton, "Discard", Color::rgb255(255, 59, 48), "Discard saved recording"}}) {
    r.button->title = r.title;
    r.button->font = platform::Font::system(14, platform::FontWeight::semibold);
    r.button->contentTintColor = r.tint;
    r.button->isAccessibilityElement = true;
    r.button->accessibilityRole = "button";
    r.button->accessibilityLabel = r.label;
    r.button->toolTip = r.label;
    // Unlike the feedback buttons, these are off at three levels: the container is hidden, each
    // button is hidden, and each is disabled. Presenting the actions has to undo all three.
    r.button->hidden = true;
    r.button->enabled = false;
  }
  // `weak_from_this()` would be empty here: this runs inside the constructor, before any shared
  // pointer owns the controller.
  DevelopmentStreamingBubbleController* self = this;  // the buttons die with the controller
  v.recoveryRetryButton->onPress = [self] {
    // Looked up at the moment of the press, so the owner may set or replace the callback long
    // after construction; with none set the press does nothing.
    if (self->onRecoveryRetry) self->onRecoveryRetry();
  };
  v.recoveryDiscardButton->onPress = [self] {
    if (self->onRecoveryDiscard) self->onRecoveryDiscard();
  };
  v.punctuationFeedbackButton->onPress = [self] { self->prompts_->selectFeedbackCategory(DictationFeedbackCategory::badPunctuation); };
  v.correctionFeedbackButton->onPress = [self] { self->prompts_->selectFeedbackCategory(DictationFeedbackCategory::badCorrection); };
  // The arrow toggles, reading the state when pressed, whereas the collapse button below can only
  // ask for the collapsed state, so pressing that one twice never expands the history.
  v.showAllArrowView->onAccessibilityPress = [self] {
    self->setTranscriptHistoryExpanded(!self->transcriptHistoryExpanded, "accessibility_press");
  };
  v.historyCollapseAccessibilityButton->onAccessibilityPress = [self] {
    self->setTranscriptHistoryExpanded(false, "accessibility_collapse");
  };

  v.voiceActivityGlyphContainer->hidden = true;
  v.showAllArrowView->hidden = true;
  v.showAllArrowView->accessibilityLabel = "Show all transcription lines";
  v.historyCollapseAccessibilityButton->accessibilityLabel = "Show less transcription lines";

  // The dots carry no content of their own, so their surfaces are installed directly, with no
  // container inside.
  v.connectorPanelLarge->setContentView(v.connectorLarge);
  v.connectorPanelSmall->setContentView(v.connectorSmall);
}

// The rim's reports. The rim lives and dies with the controller, so its
// closures may reach it directly.
void DevelopmentStreamingBubbleController::connectDragRim() {
  auto& rim = *views_.dragRimView;
  DevelopmentStreamingBubbleController* self = this;
  rim.onHoverChanged = [self] { self->refreshMouseInteractivity(); };
  // A press on the background is recorded and nothing more; it neither starts a drag nor changes
  // the view.
  rim.onBackgroundHitTest = [self] {
    Diagnostics::shared().recordWithRemoteReceipt(
        "[SpeechBubbleDragHitTest] trace=" + self->activeTraceID_ + " caller=background result=ignored uiMutation=false",
        DiagnosticLevel::notice);
  };
  rim.onDragBegan = [self](Point p) { self->drag_->begin(p); };
  // The rim asks for the frame and the clamping when it needs them and keeps no copy from here, so
  // it sees the position after each move.
  rim.dragFrame = [self]() -> std::optional<Rect> { return self->speechPanelFrame(); };
  rim.dragClamped = [self] { return self->drag_->dragWasClamped(); };
  rim.onDragObservation = [self](const std::string& text) {
    Diagnostics::shared().recordWithRemoteReceipt("[SpeechBubbleDragObservation] trace=" + self->activeTraceID_ + " " + text,
                                                  DiagnosticLevel::notice);
  };
  rim.onDragMoved = [self](Point p) { self->drag_->move(p); };
  rim.onDragEnded = [self](Point p) {
    // The drag is ended before the pointer is handled, so that hover and cursor are worked out for
    // a bubble no longer being dragged.
    self->drag_->end();
    self->updatePointerLocation(p);
  };
}

}  // namespace rz
