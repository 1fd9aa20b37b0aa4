#pragma once
// The speech bubble: the floating live-transcript bubble shown beside the
// caret while the user dictates. Four non-activating panels of the desktop
// (the bubble, the hover prompt, two connector dots), glass surfaces that
// follow the backdrop's tone, the processing outline between the glass and
// the content, the listening indicators and the prompts. Which words show
// and when is the reveal's, and setting them as lines of text the
// transcript rows' (parts of their own); the bubble runs the session's
// phases and sizes and places the panel around them.
// The coordinator builds exactly one at start-up and keeps it for the life
// of the process; nothing shows until the first render.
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
#include "ui/bubble/DevelopmentBubbleDrag.h"
#include "ui/bubble/DevelopmentBubbleGlass.h"
#include "ui/bubble/DevelopmentBubbleIndicators.h"
#include "ui/bubble/DevelopmentBubbleTimers.h"
#include "ui/bubble/DevelopmentBubbleViews.h"
#include "ui/bubble/DevelopmentStreamingBubbleViews.h"
#include "ui/bubble/DevelopmentGlassTone.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/bubble/DevelopmentTranscriptHistory.h"
#include "ui/bubble/DevelopmentTranscriptLayout.h"
#include "ui/bubble/DevelopmentTranscriptReveal.h"
#include "ui/bubble/DevelopmentTranscriptRows.h"
#include "ui/bubble/NetworkQualityMessagePlacement.h"
#include "ui/bubble/SpeechBubbleDragRim.h"
#include "ui/bubble/SpeechBubbleOutlineProgress.h"
#include "ui/bubble/SpeechBubbleOutlineView.h"
#include "ui/bubble/SpeechBubblePrompts.h"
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
  using Views = DevelopmentStreamingBubbleViews;
  using VoiceFeedbackState = DevelopmentBubbleIndicators::VoiceFeedbackState;

  // What the last render pass measured.
  struct RenderRecord {
    int visibleLineCount = 0, retainedTranscriptLineCount = 0, hiddenTranscriptLineCount = 0;
    int renderRevision = 0;
    int renderedTranscriptWordCount = 0, retainedTranscriptWordCount = 0, expectedRenderedTranscriptWordCount = 0;
    int lastRenderedLineWordCount = 0;
    double lastRenderedLineMeasuredWidth = 0, minimumRenderedLineRightClearance = 0;
    platform::Rect lastRenderedRowFrame, transcriptRowsBounds;
    double showAllArrowClearance = 0;
    double lastTranscriptReadingAnchorDeltaX = 0;
    std::optional<double> previousTranscriptReadingAnchorX;
  };
  // What the render passes last told the log and the owner, so that they
  // tell only changes.
  struct Reported {
    int lineCount = -1;
    std::optional<DevelopmentBubblePlacement> placement;
    std::optional<std::string> presentationSignature;
    std::string visibleTranscript;
    bool transcriptPresence = false;
    std::optional<std::string> alignmentDiagnostic;
    std::string bubbleState;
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
  PresentationPhase phase() const { return phase_; }
  const std::string& activeTraceID() const { return activeTraceID_; }
  DevelopmentBubblePlacement placement() const { return placement_; }
  double retainedTranscriptBubbleWidth() const { return retainedTranscriptBubbleWidth_; }
  int lastObservedLineCount() const { return reported_.lineCount; }

  // Its parts: the glass, the listening indicators, the processing outline,
  // the drag by the rim, the prompts, the reveal of the transcript's words
  // and the rows that draw them.
  const DevelopmentBubbleGlass& glass() const { return *glass_; }
  DevelopmentBubbleIndicators& indicators() { return *indicators_; }
  SpeechBubbleOutlineProgress& outline() { return *outlineProgress_; }
  DevelopmentBubbleDrag& drag() { return *drag_; }
  SpeechBubblePrompts& prompts() { return *prompts_; }
  const DevelopmentTranscriptReveal& reveal() const { return *reveal_; }
  const DevelopmentTranscriptRows& transcriptRows() const { return *rows_; }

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
  // Whether the listening bubble grows upward; none when not listening or
  // not shown.
  std::optional<bool> dictationSpeechGrowsNorth(const DevelopmentStreamingBubbleLabConfiguration& configuration) const;
  void translateForActionBarResizeBoundary(platform::Point by);
  void setDevelopmentDictationPrimaryFrame(std::optional<platform::Rect> frame);
  void presentDestinationReturn(platform::Rect visibleFrame, platform::Rect controlsFrame, bool animated);
  void restoreFieldPresentation(platform::Point anchor, bool animated);

  // --- Recovery ------------------------------------------------------------
  // An automatic batch attempt: the outline stops and the attempt's message
  // ("Recovering your recording… n/3") takes the transcript's place.
  void showRecoveryAttempt(int number, platform::Point anchor);
  void presentRecovery(const std::string& message, platform::Point anchor, bool showsActions,
                       const std::string& diagnosticState, bool retryInFlight);
  void resetRecoveryPresentation();
  bool recoveryActionsVisible() const { return recoveryActionsVisible_; }
  bool recoveryProgressAnimating() const { return recoveryProgressAnimating_; }
  // The bubble's state on the timeline ("bubble_state", or "bubble_anomaly"
  // for a visible panel while hidden), written when it changed.
  void recordSpeechBubbleTimeline();

  // --- Pointer -------------------------------------------------------------
  // The pointer in screen coordinates: history expansion, rim hover, cursor.
  void updatePointerLocation(platform::Point point);
  // The panel takes mouse events while the rim drags or hovers, the
  // recovery actions show, or the feedback categories show.
  void refreshMouseInteractivity();

  // --- History controls ----------------------------------------------------
  // A retained transcript of the session's history, shown whole.
  void showHistory(const std::string& text, platform::Point anchor);
  void setTranscriptHistoryExpanded(bool expanded, const std::string& reason);

  // Receipt of every render pass.
  std::function<void(const DevelopmentBubbleRenderReceipt&)> onDidRender;

  // --- What the last render left --------------------------------------------
  platform::Point anchor() const { return anchor_; }
  const RenderRecord& lastRender() const { return rendered_; }
  DevelopmentTranscriptWrappingMode transcriptWrappingMode() const;
  platform::TextAlignment transcriptAlignment() const;
  // An alignment as the bubble's log lines name it: "left", "center",
  // "right", or "other" for any other value.
  static const char* transcriptAlignmentWord(platform::TextAlignment alignment);

 private:
  struct Hosts;
  void configurePanel();
  void connectDragRim();
  std::shared_ptr<platform::Window> makePanel(const char* identifier);

  DevelopmentStreamingBubbleEnvironment environment_;
  DevelopmentStreamingBubbleLabConfiguration configuration_;
  std::shared_ptr<SpeechBubbleOutlinePresentation> outline_;
  Views views_;
  std::unique_ptr<Hosts> hosts_;
  std::unique_ptr<DevelopmentBubbleGlass> glass_;
  std::unique_ptr<DevelopmentBubbleIndicators> indicators_;
  std::unique_ptr<SpeechBubbleOutlineProgress> outlineProgress_;
  std::unique_ptr<DevelopmentBubbleDrag> drag_;
  std::unique_ptr<SpeechBubblePrompts> prompts_;
  std::unique_ptr<DevelopmentTranscriptReveal> reveal_;
  std::unique_ptr<DevelopmentTranscriptRows> rows_;

  // Render pass and its pieces.
  void layoutContent(platform::Size size, const std::vector<DevelopmentTranscriptLine>& lines, int reservedRows,
                     double renderedFontSize, bool centersSingleLine);
  void publishPresence(bool presence);
  void runObservedAnimation(double duration, const std::function<void()>& changes, std::function<void()> completion);
  void resetSessionState();
  // A text shown whole (history, recovery) in place of the live transcript.
  void showSettledWords(const std::string& text, bool asFirstTranscript);
  void logRendered(const DevelopmentTranscriptTokenReceipt& receipt, int linesBefore);
  platform::TimerHandle after(int milliseconds, std::function<void(DevelopmentStreamingBubbleController&)> task);

  PresentationPhase phase_ = PresentationPhase::hidden;
  std::string activeTraceID_ = "unscoped";
  DevelopmentBubblePlacement placement_ = DevelopmentBubblePlacement::northeast;
  double retainedTranscriptBubbleWidth_ = 32;
  std::optional<platform::Rect> primaryFrame_;

  platform::Point anchor_;
  bool isTranslatingManualGroup_ = false;
  std::optional<DetachedDestinationLayout> detachedLayout_;
  bool animatesDestinationTransition_ = false;
  platform::TimerHandle connectorRevealTask_;
  bool recoveryActionsVisible_ = false;
  bool recoveryProgressAnimating_ = false;

  RenderRecord rendered_;
  Reported reported_;
  DevelopmentBubbleTimers timers_;  // last: its tasks die before the rest
};

// "hidden", "listening", "history", "recovery".
const char* rawText(DevelopmentStreamingBubbleController::PresentationPhase phase);

}  // namespace rz
