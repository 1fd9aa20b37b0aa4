#pragma once
// The speech bubble: the floating live-transcript bubble shown beside the
// caret while the user dictates. Four non-activating panels of the desktop
// (the bubble, the hover prompt, two connector dots), glass surfaces that
// follow the backdrop's tone, the processing outline between the glass and
// the content, the transcript rows, the listening indicators and the
// prompts. The coordinator builds exactly one at start-up and keeps it for
// the life of the process; nothing shows until the first render.
//
// Thread safety: main thread only. Tasks it starts run on the environment's
// runner and hold the controller weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dictation/AudioSpeechMetrics.h"
#include "dictation/SpeechBubbleProcessingEvent.h"
#include "platform/controls.h"
#include "platform/display.h"
#include "platform/drawing.h"
#include "platform/views.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "ui/bubble/DevelopmentBubblePlacement.h"
#include "ui/bubble/DevelopmentBubbleViews.h"
#include "ui/bubble/DevelopmentGlassTone.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/bubble/DevelopmentTranscriptHistory.h"
#include "ui/bubble/DevelopmentTranscriptLayout.h"
#include "ui/bubble/NetworkQualityMessagePlacement.h"
#include "ui/bubble/SpeechBubbleDragRim.h"
#include "ui/bubble/SpeechBubbleOutlineView.h"
#include "ui/bubble/SpeechBubbleTypes.h"

namespace rz::platform {
class Announcements;
class Pointer;
class Screens;
class SimulatedDesktop;
class Workspace;
}  // namespace rz::platform

namespace rz {

// What the bubble draws on and runs with.
struct DevelopmentStreamingBubbleEnvironment {
  platform::PanelRecorder& panels;
  platform::DisplaySettings& display;
  platform::Screens& screens;
  platform::Pointer& pointer;
  platform::Workspace& workspace;
  platform::Scheduler& scheduler;
  platform::TaskRunner& runner;
  platform::Announcements& announcements;
  // The desktop's panels, display, screens, pointer, workspace and
  // announcements, `scheduler` and `mainThread`.
  static DevelopmentStreamingBubbleEnvironment of(platform::SimulatedDesktop& desktop, platform::Scheduler& scheduler,
                                                  platform::TaskRunner& mainThread);
};

class DevelopmentStreamingBubbleController : public std::enable_shared_from_this<DevelopmentStreamingBubbleController> {
 public:
  enum class PresentationPhase { hidden, listening, history, recovery };

  struct DetachedDestinationLayout {
    platform::Rect visibleFrame;
    platform::Rect controlsFrame;
    bool operator==(const DetachedDestinationLayout&) const = default;
  };

  // The views made at construction.
  struct Views {
    std::shared_ptr<platform::Window> panel, actionHoverPanel, connectorPanelLarge, connectorPanelSmall;
    std::shared_ptr<platform::View> surface, feedbackPromptSurface, actionHoverSurface, connectorLarge, connectorSmall;
    std::shared_ptr<platform::View> outlineHost;
    std::shared_ptr<platform::ImageView> outlineReadyImage;
    std::shared_ptr<platform::View> contentView;
    std::shared_ptr<SpeechBubbleDragRimView> dragRimView;
    std::shared_ptr<platform::View> rowsContainer;
    std::shared_ptr<platform::View> feedbackPromptContentView, feedbackPromptBackdropView, feedbackCategories;
    std::shared_ptr<SpeechBubbleRecoveryActionButton> punctuationFeedbackButton, correctionFeedbackButton;
    std::shared_ptr<platform::TextField> feedbackPromptLabel;
    std::shared_ptr<platform::View> actionHoverContentView;
    std::shared_ptr<platform::TextField> actionHoverLabel;
    std::shared_ptr<platform::View> recoveryActionsContainer;
    std::shared_ptr<SpeechBubbleRecoveryActionButton> recoveryRetryButton, recoveryDiscardButton;
    std::shared_ptr<platform::ProgressIndicator> recoveryProgressIndicator;
    std::shared_ptr<DevelopmentShowAllArrowView> showAllArrowView;
    std::shared_ptr<DevelopmentHistoryCollapseAccessibilityButton> historyCollapseAccessibilityButton;
    std::shared_ptr<platform::View> voiceActivityGlyphContainer;
    std::shared_ptr<DevelopmentLiveStatusView> liveStatusView;
  };

  DevelopmentStreamingBubbleController(DevelopmentStreamingBubbleEnvironment environment,
                                       DevelopmentStreamingBubbleLabConfiguration configuration,
                                       int latestWordStabilizationDelayMilliseconds,
                                       DevelopmentSpeechIndicatorTiming speechIndicatorTiming,
                                       bool enablesMinimumWordDisplayDelay,
                                       std::shared_ptr<SpeechBubbleOutlinePresentation> outlinePresentation);
  ~DevelopmentStreamingBubbleController();
  DevelopmentStreamingBubbleController(const DevelopmentStreamingBubbleController&) = delete;
  DevelopmentStreamingBubbleController& operator=(const DevelopmentStreamingBubbleController&) = delete;

  // The glass background for a rectangle: from system version 26 a regular
  // glass effect view, before it a HUD visual-effect view (behind-window
  // blending, active); either way a capsule (corner radius half the
  // shorter side).
  static std::shared_ptr<platform::View> makeGlassSurface(platform::Rect frame, int osMajorVersion);

  // --- Reports to the owner (absent until set) --------------------------
  std::function<void(const std::string&)> onVisibleTranscriptChange;
  std::function<void(std::optional<std::vector<NetworkQualityMessagePlacement::Obstacle>>)>
      onVisibleConversationGeometryChange;
  std::function<void(bool)> onVisibilityChanged;
  std::function<void()> onRecoveryRetry;
  std::function<void()> onRecoveryDiscard;
  std::function<std::optional<platform::Rect>()> actionFrameForDrag;
  std::function<void(platform::Point)> onDragTranslation;  // a vector
  std::function<void(bool)> onRenderedTranscriptPresenceChange;
  std::function<void(bool)> onFeedbackCategoryChange;

  // --- What it holds -----------------------------------------------------
  const Views& views() const { return views_; }
  const std::shared_ptr<platform::Window>& panel() const { return views_.panel; }
  const std::shared_ptr<SpeechBubbleOutlinePresentation>& outlinePresentation() const { return outline_; }
  const DevelopmentStreamingBubbleLabConfiguration& configuration() const { return configuration_; }
  DevelopmentListeningHeartbeatStrength listeningHeartbeatStrengthForCurrentSession() const {
    return heartbeatStrength_;
  }
  const LocalVoiceActivityDetector& voiceActivityDetector() const { return voiceActivityDetector_; }
  const DevelopmentSpeechIndicatorTiming& speechIndicatorTiming() const { return timing_; }
  int latestWordStabilizationDelayMilliseconds() const { return latestWordStabilizationDelayMilliseconds_; }
  bool enablesMinimumWordDisplayDelay() const { return enablesMinimumWordDisplayDelay_; }
  PresentationPhase phase() const { return phase_; }
  const std::string& activeTraceID() const { return activeTraceID_; }
  DevelopmentBubblePlacement placement() const { return placement_; }
  double retainedTranscriptBubbleWidth() const { return retainedTranscriptBubbleWidth_; }
  int lastObservedLineCount() const { return lastObservedLineCount_; }
  const platform::Color& adaptiveLayerForeground() const { return adaptiveLayerForeground_; }
  const std::vector<std::shared_ptr<DevelopmentGlassToneObservation>>& glassToneObservations() const {
    return glassToneObservations_;
  }
  const std::vector<std::shared_ptr<platform::View>>& voiceActivityDotViews() const { return voiceActivityDotViews_; }
  // The five glass surfaces in their fixed order: surface, feedback prompt,
  // hover prompt, large and small connector.
  std::vector<std::shared_ptr<platform::View>> glassSurfaces() const;

  bool transcriptHistoryExpanded = false;
  bool feedbackSubmissionPending = false;
  const std::shared_ptr<SpeechBubbleRecoveryActionButton> punctuationFeedbackButton;
  const std::shared_ptr<SpeechBubbleRecoveryActionButton> correctionFeedbackButton;
  FeedbackVisibleTranscriptSnapshot renderedVisibleFeedbackSnapshot;

  // Screen frames of the visible panels.
  std::vector<platform::Rect> visibleInteractionFrames() const;
  // The visible speech panel as a speechBubble obstacle (inset by 12 points
  // when an outline is attached); none while hidden.
  std::vector<NetworkQualityMessagePlacement::Obstacle> networkQualityAvoidanceObstacles() const;

  // --- Appearance --------------------------------------------------------
  // From version 26: one observation of the bubble's glass ("transcript_family").
  void configureAdaptiveGlassToneObservations();
  // Tints the five surfaces for the observed tone (or the HUD fill before
  // version 26) and sets the feedback prompt's backdrop.
  void applyGlassAppearance();
  void applyFeedbackPromptBackdrop(DevelopmentGlassBackdropTone tone);
  void applyAdaptiveLayerForeground(DevelopmentGlassBackdropTone tone);

  // --- Presentation ------------------------------------------------------
  // Starts a listening session at the caret point (screen coordinates).
  void begin(platform::Point anchor, const std::string& traceID, std::optional<platform::Rect> dictationPrimaryFrame);
  // Hides every panel and resets the session.
  void hide();
  // A partial transcript (neither flag), the final one, or a history page.
  // Suppressed (and logged) while hidden.
  void updateTranscript(const std::string& transcript, bool isFinal, bool isHistorySnapshot);
  // Lays the bubble out from its words and shows or moves it.
  void render(bool animated, bool materialize, const std::string& answerRenderTrigger = {});
  // The bubble frame (the panel inset by the outline margin) and its setter.
  platform::Rect speechPanelFrame() const;
  void setSpeechPanelFrame(platform::Rect frame, bool display);
  void setFeedbackPromptVisible(bool visible);
  // Whether the listening bubble grows upward; none when not listening or
  // not shown.
  std::optional<bool> dictationSpeechGrowsNorth(const DevelopmentStreamingBubbleLabConfiguration& configuration) const;
  void translateForActionBarResizeBoundary(platform::Point by);
  void setDevelopmentDictationPrimaryFrame(std::optional<platform::Rect> frame);
  void setActionHoverPrompt(std::optional<BubbleActionHoverPrompt> prompt);
  void presentDestinationReturn(platform::Rect visibleFrame, platform::Rect controlsFrame, bool animated);
  void restoreFieldPresentation(platform::Point anchor, bool animated);

  // --- Indicators, outline and recovery ----------------------------------
  // A microphone level (0…1; anything else is clamped, not finite is 0):
  // the live dot's size, the level buckets' log, and voice activity while
  // listening. Ignored while hidden or recovering.
  void consumeAudioLevel(double level);
  // The live provider lane's colour for the dot (red streaming, blue
  // on-device); logged on change.
  void setLiveTranscriptionMode(DictationLiveTranscriptionMode mode);
  enum class VoiceFeedbackState { quiet, hearing, heard };
  void setVoiceFeedbackState(VoiceFeedbackState state);
  // Back to quiet with the detector, hand-off and first-word state cleared.
  void resetVoiceFeedback();
  void showSettledWords(const std::string& text);
  void hideVoiceActivityIndicator();
  void startListeningGlyphAnimation();
  // Housekeeping of the indicator container the transcript layout calls.
  void layoutVoiceActivityGlyphLabelFrames();
  double balancedPulseRunOriginX() const;
  void applyBalancedPulseFrame(int phase, bool animated);
  // The live dot goes live when the bubble listens (or shows history) and
  // plays its first heartbeat once per live period when asked.
  void showLivePulseIfNeeded(bool playsInitialHeartbeat);
  // The dictation service's processing progress, shown by the outline.
  void consumeProcessingEvent(const SpeechBubbleProcessingEvent& event);
  // History navigation: the outline as it stood for the shown entry (a
  // ready or failed event goes straight to ready).
  void restoreProcessingOutline(const SpeechBubbleProcessingEvent& event);
  void setOutlineState(SpeechBubbleOutlineState state, const std::string& status);
  // A stopped outline ignores processing events until a recording restarts it
  // (a history page is shown instead of the live words).
  void setOutlineStopped(bool stopped) { outlineStopped_ = stopped; }
  // An automatic batch attempt: the outline stops and the attempt's message
  // ("Recovering your recording… n/3") takes the transcript's place.
  void showRecoveryAttempt(int number, platform::Point anchor);
  void presentRecovery(const std::string& message, platform::Point anchor, bool showsActions,
                       const std::string& diagnosticState, bool retryInFlight);
  void resetRecoveryPresentation();
  SpeechBubbleOutlineState outlineState() const { return outlineState_; }
  double lastAudioLevel() const { return lastAudioLevel_; }
  VoiceFeedbackState voiceFeedbackState() const { return voiceFeedbackState_; }
  bool recoveryActionsVisible() const { return recoveryActionsVisible_; }
  bool recoveryProgressAnimating() const { return recoveryProgressAnimating_; }
  // The bubble's state on the timeline ("bubble_state", or "bubble_anomaly"
  // for a visible panel while hidden), written when it changed.
  void recordSpeechBubbleTimeline();

  // --- Pointer, rim and dragging -----------------------------------------
  // The pointer in screen coordinates: history expansion, rim hover, cursor.
  void updatePointerLocation(platform::Point point);
  // The panel takes mouse events while the rim drags or hovers, the
  // recovery actions show, or the feedback categories show.
  void refreshMouseInteractivity();
  void beginBubbleDrag(platform::Point point);
  void moveBubbleDrag(platform::Point point);
  // "[SpeechBubbleDrag]" with the drag phase word.
  void recordBubbleDrag(const std::string& phase);
  const std::optional<platform::Rect>& manuallyPlacedFrame() const { return manuallyPlacedFrame_; }
  bool dragWasClamped() const { return dragWasClamped_; }

  // --- Prompts and history controls ---------------------------------------
  void selectFeedbackCategory(DictationFeedbackCategory category);
  void updateFeedbackCategoryAppearance();
  const std::optional<DictationFeedbackCategory>& selectedFeedbackCategory() const { return selectedFeedbackCategory_; }
  bool feedbackPromptPresented() const { return feedbackPromptPresented_; }
  const std::optional<BubbleActionHoverPrompt>& actionHoverPrompt() const { return actionHoverPrompt_; }
  void positionActionHoverPrompt();
  void recordActionHoverPromptVisibility(BubbleActionHoverPrompt prompt, bool visible, const std::string& reason);
  // A retained transcript of the session's history, shown whole.
  void showHistory(const std::string& text, platform::Point anchor);
  void setTranscriptHistoryExpanded(bool expanded, const std::string& reason);

  // Receipt of every render pass.
  std::function<void(const DevelopmentBubbleRenderReceipt&)> onDidRender;

  // --- What the last render left --------------------------------------------
  const std::vector<std::string>& words() const { return words_; }
  const std::set<int>& correctedIndices() const { return correctedIndices_; }
  const std::optional<int>& pendingLatestWordIndex() const { return pendingLatestWordIndex_; }
  bool hasTranscriptHandoff() const { return handoff_.active; }
  platform::Point anchor() const { return anchor_; }
  int visibleLineCount() const { return visibleLineCount_; }
  int retainedTranscriptLineCount() const { return retainedTranscriptLineCount_; }
  int hiddenTranscriptLineCount() const { return hiddenTranscriptLineCount_; }
  int renderRevision() const { return renderRevision_; }
  int renderedTranscriptWordCount() const { return renderedTranscriptWordCount_; }
  double minimumRenderedLineRightClearance() const { return minimumRenderedLineRightClearance_; }
  const std::vector<std::shared_ptr<platform::TextField>>& rowLabels() const { return rowLabels_; }
  DevelopmentTranscriptWrappingMode transcriptWrappingMode() const;
  platform::TextAlignment transcriptAlignment() const;
  // Where each shown row's text lies, in the content view's coordinates.
  std::vector<platform::Rect> visibleTranscriptGlyphFrames() const;

 private:
  void configurePanel();
  void connectDragRim();
  std::shared_ptr<platform::Window> makePanel(const char* identifier);

  DevelopmentStreamingBubbleEnvironment environment_;
  DevelopmentStreamingBubbleLabConfiguration configuration_;
  int latestWordStabilizationDelayMilliseconds_;
  DevelopmentSpeechIndicatorTiming timing_;
  bool enablesMinimumWordDisplayDelay_;
  std::shared_ptr<SpeechBubbleOutlinePresentation> outline_;
  DevelopmentListeningHeartbeatStrength heartbeatStrength_;
  LocalVoiceActivityDetector voiceActivityDetector_;
  Views views_;
  std::vector<std::shared_ptr<DevelopmentGlassToneObservation>> glassToneObservations_;
  platform::Color adaptiveLayerForeground_ = platform::Color::white();
  std::vector<std::shared_ptr<platform::View>> voiceActivityDotViews_;

  // Render pass and its pieces.
  struct Layout;
  void layoutContent(platform::Size size, const std::vector<DevelopmentTranscriptLine>& lines, int reservedRows,
                     double renderedFontSize, bool centersSingleLine);
  platform::TextField& ensureRow(std::size_t index);
  std::vector<platform::TextField::Run> lineRuns(const DevelopmentTranscriptLine& line) const;
  void recordLatestWordUnderlineIfRendered();
  void publishPresence(bool presence);
  void runObservedAnimation(double duration, const std::function<void()>& changes, std::function<void()> completion);
  void resetSessionState();

  // Word reveal.
  void stopVoiceIndicatorForTranscript();
  void startBalancedPulseTranscriptHandoff(const std::vector<std::string>& words);
  void finishTranscriptHandoff(bool isFinal, platform::Duration startedAt);
  void startLaterWordReveal(const std::vector<std::string>& words, bool isFinal);
  void revealStep(uint64_t generation);
  int minimumWordDisplayMilliseconds() const;
  int remainingMinimumWordDisplayMilliseconds() const;
  void applyProviderCorrection(const std::vector<std::string>& providerWords);
  void scheduleCorrectionClear();
  void scheduleLatestWordStabilization(int index, const std::string& reason);
  void resetRetainedTranscriptWidthForAuthoritativeChange();
  void cancelHandoff();
  void logRendered(const DevelopmentTranscriptTokenReceipt& receipt, int linesBefore);
  // The system uptime; elapsed milliseconds are whole milliseconds of it.
  platform::Duration now() const;
  static int64_t elapsedMilliseconds(platform::Duration since, platform::Duration now);
  platform::TimerHandle after(int milliseconds, std::function<void(DevelopmentStreamingBubbleController&)> task);

  void recordVoiceActivity(const char* phase, VoiceFeedbackState indicatorState);
  void endDragForSession();
  void hideActionHoverPrompt(const std::string& reason);

  std::optional<uint64_t> outlineSession_;
  uint64_t outlineRevision_ = 0;
  SpeechBubbleOutlineState outlineState_ = SpeechBubbleOutlineState::off;
  bool outlineStopped_ = true;
  double lastAudioLevel_ = 0;
  std::optional<DevelopmentAudioLevelResponse::Bucket> lastAudioBucket_, lastPulseResponseBucket_;
  VoiceFeedbackState voiceFeedbackState_ = VoiceFeedbackState::quiet;
  platform::TimerHandle heartbeatCompletionTask_;
  platform::TimerHandle voiceActivityAnimationTask_;
  std::vector<std::shared_ptr<platform::TextField>> voiceActivityGlyphLabels_;
  int balancedPulsePhase_ = 0;
  int speechIndicatorCharacterCapacity_ = 0;
  int resolvedFirstWordCharacterCount_ = 0;
  std::optional<platform::Duration> speechIndicatorBeganAt_;
  std::string lastDiagnosticBubbleState_;
  std::optional<platform::Point> dragStartPointer_;
  std::optional<platform::Rect> dragStartFrame_;
  platform::Point dragLastTranslation_;
  bool dragWasClamped_ = false;
  std::optional<DictationFeedbackCategory> selectedFeedbackCategory_;

  PresentationPhase phase_ = PresentationPhase::hidden;
  std::string activeTraceID_ = "unscoped";
  DevelopmentBubblePlacement placement_ = DevelopmentBubblePlacement::northeast;
  double retainedTranscriptBubbleWidth_ = 32;
  int lastObservedLineCount_ = -1;
  std::optional<platform::Rect> primaryFrame_;

  platform::Point anchor_;
  std::optional<platform::Rect> manuallyPlacedFrame_, manualVisibleFrame_;
  bool isTranslatingManualGroup_ = false;
  std::optional<DetachedDestinationLayout> detachedLayout_;
  bool animatesDestinationTransition_ = false;
  platform::TimerHandle connectorRevealTask_;
  bool feedbackPromptPresented_ = false;
  bool recoveryActionsVisible_ = false;
  bool recoveryProgressAnimating_ = false;
  std::optional<BubbleActionHoverPrompt> actionHoverPrompt_;

  std::vector<std::string> words_;
  std::set<int> correctedIndices_;
  platform::TimerHandle correctionClearTask_;
  std::optional<int> pendingLatestWordIndex_;
  platform::TimerHandle latestWordStabilizationTask_;
  uint64_t latestWordDecorationGeneration_ = 0;
  std::optional<uint64_t> reportedLatestWordDecorationGeneration_;
  std::string latestWordDecorationReason_ = "provider_snapshot";
  struct Handoff {
    bool active = false;
    uint64_t generation = 0;
    platform::Duration startedAt{0};
    platform::TimerHandle timer;
  } handoff_;
  std::optional<std::vector<std::string>> pendingTranscriptWords_;
  bool pendingTranscriptIsFinal_ = false;
  std::optional<platform::Duration> newestWordRenderedAt_;
  std::optional<std::string> speechIndicatorTargetWord_;
  bool didReceiveFirstTranscript_ = false;
  std::optional<platform::Duration> listeningBeganAt_;

  int visibleLineCount_ = 0, retainedTranscriptLineCount_ = 0, hiddenTranscriptLineCount_ = 0;
  int renderRevision_ = 0;
  int renderedTranscriptWordCount_ = 0, retainedTranscriptWordCount_ = 0, expectedRenderedTranscriptWordCount_ = 0;
  int lastRenderedLineWordCount_ = 0;
  double lastRenderedLineMeasuredWidth_ = 0, minimumRenderedLineRightClearance_ = 0;
  platform::Rect lastRenderedRowFrame_, transcriptRowsBounds_;
  double showAllArrowClearance_ = 0;
  double lastTranscriptReadingAnchorDeltaX_ = 0;
  std::optional<double> previousTranscriptReadingAnchorX_;
  std::optional<DevelopmentBubblePlacement> lastObservedPlacement_;
  std::optional<std::string> lastTranscriptPresentationSignature_;
  std::string lastAcknowledgedVisibleTranscript_;
  bool lastPublishedTranscriptPresence_ = false;
  std::optional<std::string> lastDictationSpeechAlignmentDiagnostic_;
  std::vector<std::shared_ptr<platform::TextField>> rowLabels_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "hidden", "listening", "history", "recovery".
const char* rawText(DevelopmentStreamingBubbleController::PresentationPhase phase);

}  // namespace rz
