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

constexpr uint64_t kNonActivatingPanel = 128;
constexpr int kBufferedBacking = 2;
constexpr int kPanelLevel = 101;
// Can join all Spaces (1), transient (8), full-screen auxiliary (256).
constexpr uint64_t kCollectionBehavior = 0x109;
constexpr int kHUDWindowMaterial = 13;

}  // namespace

DevelopmentStreamingBubbleEnvironment DevelopmentStreamingBubbleEnvironment::of(platform::SimulatedDesktop& desktop,
                                                                                platform::Scheduler& scheduler,
                                                                                platform::TaskRunner& mainThread) {
  return {desktop.panels(),    desktop.display(), desktop.screens(), desktop.pointer(),
          desktop.workspace(), scheduler,         mainThread,        desktop.announcements()};
}

const char* rawText(DevelopmentStreamingBubbleController::PresentationPhase phase) {
  using PresentationPhase = DevelopmentStreamingBubbleController::PresentationPhase;
  switch (phase) {
    case PresentationPhase::hidden: return "hidden";
    case PresentationPhase::listening: return "listening";
    case PresentationPhase::history: return "history";
    case PresentationPhase::recovery: return "recovery";
  }
  return "hidden";
}

std::shared_ptr<platform::View> DevelopmentStreamingBubbleController::makeGlassSurface(Rect frame, int osMajorVersion) {
  const double radius = std::min(frame.size.width, frame.size.height) / 2;
  if (osMajorVersion >= 26) {
    auto glass = platform::GlassEffectView::make(frame, "glass");
    glass->style = platform::GlassEffectView::Style::regular;
    glass->cornerRadius = radius;
    return glass;
  }
  auto effect = platform::VisualEffectView::make(frame, "visualEffect");
  effect->material = kHUDWindowMaterial;
  effect->blendingMode = 0;
  effect->state = 1;
  effect->cornerRadius = radius;
  return effect;
}

std::shared_ptr<platform::Window> DevelopmentStreamingBubbleController::makePanel(const char* identifier) {
  platform::PanelSettings settings;
  settings.contentRect = {};
  settings.styleMask = kNonActivatingPanel;
  settings.backing = kBufferedBacking;
  settings.defer = false;
  settings.level = kPanelLevel;
  settings.opaque = false;
  settings.clearBackground = true;
  settings.hasShadow = false;
  settings.ignoresMouseEvents = true;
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
      latestWordStabilizationDelayMilliseconds_(latestWordStabilizationDelayMilliseconds),
      timing_(speechIndicatorTiming),
      enablesMinimumWordDisplayDelay_(enablesMinimumWordDisplayDelay),
      outline_(std::move(outlinePresentation)),
      heartbeatStrength_(configuration_.listeningHeartbeatStrength),
      // The detector takes the configured threshold only when it is finite,
      // above 0.1 and at most 1.
      voiceActivityDetector_(configuration_.voiceActivityThreshold) {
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

  const int os = environment_.display.osMajorVersion();
  v.surface = makeGlassSurface({}, os);
  v.feedbackPromptSurface = makeGlassSurface({{0, 0}, {340, 36}}, os);
  v.actionHoverSurface = makeGlassSurface({{0, 0}, {152, 36}}, os);
  v.connectorLarge = makeGlassSurface({{0, 0}, {19, 19}}, os);
  v.connectorSmall = makeGlassSurface({{0, 0}, {10, 10}}, os);
  v.liveStatusView = DevelopmentLiveStatusView::make({{0, 0}, {32, 32}});

  if (DevelopmentAudioLevelResponse::isSensitivityOption(configuration_.waveformSensitivityPercent)) {
    v.liveStatusView->sensitivityPercent = configuration_.waveformSensitivityPercent;
    v.liveStatusView->applyAudioResponse(false);
  }

  configurePanel();
  configureAdaptiveGlassToneObservations();
  applyGlassAppearance();
}

DevelopmentStreamingBubbleController::~DevelopmentStreamingBubbleController() {
  for (const auto& panel :
       {views_.panel, views_.actionHoverPanel, views_.connectorPanelLarge, views_.connectorPanelSmall}) {
    panel->close();
  }
}

std::vector<std::shared_ptr<platform::View>> DevelopmentStreamingBubbleController::glassSurfaces() const {
  return {views_.surface, views_.feedbackPromptSurface, views_.actionHoverSurface, views_.connectorLarge,
          views_.connectorSmall};
}

namespace {

// A glass view's content goes into its content view from version 26 on,
// otherwise it is a plain subview of the surface.
void setGlassContent(const std::shared_ptr<platform::View>& surface, const std::shared_ptr<platform::View>& content) {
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

void DevelopmentStreamingBubbleController::configurePanel() {
  auto& v = views_;
  // With an outline the panel holds the glass, then the outline, then the
  // content, so the content lies above the outline and the outline above
  // the glass; without one the glass is the panel's content.
  if (outline_) {
    v.panel->setContentView(v.outlineHost);
    v.outlineHost->addSubview(v.surface);
    v.outlineHost->addSubview(outline_->outlineView());
    v.outlineHost->addSubview(v.contentView);
  } else {
    v.panel->setContentView(v.surface);
    setGlassContent(v.surface, v.contentView);
  }
  v.contentView->addSubview(v.dragRimView);
  connectDragRim();

  v.contentView->addSubview(v.rowsContainer);
  v.contentView->addSubview(v.feedbackPromptSurface);
  v.contentView->addSubview(v.feedbackCategories);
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
  v.contentView->addSubview(v.liveStatusView);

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
    r.button->hidden = true;
    r.button->enabled = false;
  }
  DevelopmentStreamingBubbleController* self = this;  // the buttons die with the controller
  v.recoveryRetryButton->onPress = [self] {
    if (self->onRecoveryRetry) self->onRecoveryRetry();
  };
  v.recoveryDiscardButton->onPress = [self] {
    if (self->onRecoveryDiscard) self->onRecoveryDiscard();
  };
  v.punctuationFeedbackButton->onPress = [self] { self->selectFeedbackCategory(DictationFeedbackCategory::badPunctuation); };
  v.correctionFeedbackButton->onPress = [self] { self->selectFeedbackCategory(DictationFeedbackCategory::badCorrection); };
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

  v.connectorPanelLarge->setContentView(v.connectorLarge);
  v.connectorPanelSmall->setContentView(v.connectorSmall);
}

// The rim's reports. The rim lives and dies with the controller, so its
// closures may reach it directly.
void DevelopmentStreamingBubbleController::connectDragRim() {
  auto& rim = *views_.dragRimView;
  DevelopmentStreamingBubbleController* self = this;
  rim.onHoverChanged = [self] { self->refreshMouseInteractivity(); };
  rim.onBackgroundHitTest = [self] {
    Diagnostics::shared().recordWithRemoteReceipt(
        "[SpeechBubbleDragHitTest] trace=" + self->activeTraceID_ + " caller=background result=ignored uiMutation=false",
        DiagnosticLevel::notice);
  };
  rim.onDragBegan = [self](Point p) { self->beginBubbleDrag(p); };
  rim.dragFrame = [self]() -> std::optional<Rect> { return self->speechPanelFrame(); };
  rim.dragClamped = [self] { return self->dragWasClamped_; };
  rim.onDragObservation = [self](const std::string& text) {
    Diagnostics::shared().recordWithRemoteReceipt("[SpeechBubbleDragObservation] trace=" + self->activeTraceID_ + " " + text,
                                                  DiagnosticLevel::notice);
  };
  rim.onDragMoved = [self](Point p) { self->moveBubbleDrag(p); };
  rim.onDragEnded = [self](Point p) {
    self->dragStartPointer_.reset();
    self->dragStartFrame_.reset();
    self->recordBubbleDrag("ended");
    self->updatePointerLocation(p);
  };
}

// ---------------------------------------------------------------------------
// Glass appearance

void DevelopmentStreamingBubbleController::configureAdaptiveGlassToneObservations() {
  if (environment_.display.osMajorVersion() < 26) return;
  // The observation lives and dies with the controller, so its closures
  // may reach it directly.
  DevelopmentStreamingBubbleController* self = this;
  auto strength = [self] { return self->configuration_.glassStrengthPercent; };
  auto onToneChanged = [self](DevelopmentGlassBackdropTone tone) {
    self->applyAdaptiveLayerForeground(tone);
    self->applyFeedbackPromptBackdrop(tone);
  };
  glassToneObservations_ = {DevelopmentGlassToneObservation::make("transcript_family", views_.surface, glassSurfaces(),
                                                                  strength, onToneChanged, environment_.display)};
}

void DevelopmentStreamingBubbleController::applyGlassAppearance() {
  const auto surfaces = glassSurfaces();
  auto glass = std::dynamic_pointer_cast<platform::GlassEffectView>(views_.surface);
  if (environment_.display.osMajorVersion() >= 26 && glass) {
    const auto tone = glass->contentView() ? DevelopmentGlassTintPolicy::backdropTone(
                                                 glass->contentView()->effectiveAppearance())
                                           : DevelopmentGlassBackdropTone::light;
    const auto tint = DevelopmentGlassTintPolicy::tint(configuration_.glassStrengthPercent, tone);
    for (const auto& surface : surfaces) {
      if (auto g = std::dynamic_pointer_cast<platform::GlassEffectView>(surface)) {
        g->style = platform::GlassEffectView::Style::regular;
        g->tintColor = tint;
        g->setNeedsDisplay();
      }
    }
    applyFeedbackPromptBackdrop(tone);
    for (const auto& observation : glassToneObservations_) observation->refresh();
    return;
  }
  const Color fill = Color::black(configuration_.glassStrengthPercent / 100.0);
  for (const auto& surface : surfaces) {
    if (auto effect = std::dynamic_pointer_cast<platform::VisualEffectView>(surface)) {
      effect->material = kHUDWindowMaterial;
      effect->backgroundColor = fill;
      effect->setNeedsDisplay();
    }
  }
  applyFeedbackPromptBackdrop(DevelopmentGlassTintPolicy::backdropTone(views_.contentView->effectiveAppearance()));
}

void DevelopmentStreamingBubbleController::applyFeedbackPromptBackdrop(DevelopmentGlassBackdropTone tone) {
  const bool light = tone == DevelopmentGlassBackdropTone::light;
  const Color base = light ? Color::black() : Color::white();
  auto& backdrop = *views_.feedbackPromptBackdropView;
  backdrop.backgroundColor = base.withAlpha(light ? 0.07 : 0.10);
  backdrop.borderColor = base.withAlpha(light ? 0.12 : 0.16);
  backdrop.borderWidth = 0.75;
  backdrop.setNeedsDisplay();
}

void DevelopmentStreamingBubbleController::applyAdaptiveLayerForeground(DevelopmentGlassBackdropTone tone) {
  adaptiveLayerForeground_ = tone == DevelopmentGlassBackdropTone::light ? Color::black() : Color::white();
  for (const auto& dot : voiceActivityDotViews_) {
    dot->backgroundColor = adaptiveLayerForeground_;
    dot->shadow.color = adaptiveLayerForeground_;
    dot->setNeedsDisplay();
  }
}

}  // namespace rz
