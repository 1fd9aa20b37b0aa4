#pragma once
// The control bubble: the floating capsule that accompanies every dictation,
// holding the primary button (start dictation, delete the last word, finish)
// and the action bar (Send, undo, redo, discard, history and last dictation,
// feedback). It owns its panel and view tree on the desktop's window system,
// the activity state that decides what it shows, the send presentation and
// history counters, the rules by which it hides or refuses to hide, and the
// diagnostic description and timeline events it leaves in the log. Its
// placement on the screen, the layout of its surfaces, completion progress,
// hover prompts, action bar and undo and redo offers are parts of their
// own, each behind a host the bubble fills.
//
// Thread safety: main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accessibility/DestinationSendPresentation.h"
#include "platform/clock.h"
#include "platform/views.h"
#include "speechstream/DraftWireTypes.h"
#include "transcript/CorrectionUndo.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/bubble/SpeechBubbleTypes.h"
#include "ui/controls/BubbleControllerObserver.h"
#include "ui/controls/ControlBubbleActionBar.h"
#include "ui/controls/ControlBubbleCompletionProgress.h"
#include "ui/controls/ControlBubbleDraftOffers.h"
#include "ui/controls/ControlBubbleHoverPrompts.h"
#include "ui/controls/ControlBubblePlacement.h"
#include "ui/controls/ControlBubbleViews.h"
#include "ui/controls/ControlBubbleLayout.h"
#include "ui/controls/ControlBubbleSurfaceLayout.h"

namespace rz::platform {
class Announcements;
class DisplaySettings;
class PanelRecorder;
class Screens;
class GlassEffectView;
class TextField;
}  // namespace rz::platform

namespace rz {

class BubbleLiquidHover;
class CorrectionUndoButton;
class DevelopmentGlassToneObservation;
class HoverTrackingButton;
class ToolbarGlassMotion;
enum class DevelopmentGlassBackdropTone;

// Where the bubble's panel lives: the desktop's panels (drawn on its
// screens), the display settings (system version, Reduce Motion) and the
// screens it is kept on. Without a desktop the panel belongs to a recorder
// of the bubble's own and is never clamped to a screen.
struct ControlBubbleEnvironment {
  platform::PanelRecorder* panels = nullptr;
  const platform::DisplaySettings* display = nullptr;
  platform::Screens* screens = nullptr;
  // Where the bubble's announcements are posted; none: a facility of its own.
  platform::Announcements* announcements = nullptr;
};

class BubbleController {
 public:
  // Timers (completion time-out, acknowledgement, motion steps) run on
  // `scheduler` and fire on `mainThread`; both outlive the bubble, and the
  // scheduler's clock dates them.
  BubbleController(bool developmentInteractionLabEnabled, platform::Duration completionTimeout,
                   platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
  BubbleController(ControlBubbleEnvironment environment, bool developmentInteractionLabEnabled,
                   platform::Duration completionTimeout, platform::Scheduler& scheduler,
                   platform::TaskRunner& mainThread);
  ~BubbleController();
  BubbleController(const BubbleController&) = delete;
  BubbleController& operator=(const BubbleController&) = delete;

  // The owner's observer (not owned); nullptr: none, every notice dropped.
  void setObserver(BubbleControllerObserver* observer);
  BubbleControllerObserver& observer() const { return *observer_; }

  // --- Construction-time values ------------------------------------------
  bool developmentInteractionLabEnabled() const { return labEnabled_; }
  const std::shared_ptr<platform::Window>& panel() const { return panel_; }
  platform::Duration completionTimeout() const { return completionTimeout_; }
  const DevelopmentStreamingBubbleLabConfiguration& configuration() const { return configuration_; }

  // --- State the owner and the wiring read and write ----------------------
  std::optional<platform::Point> feedbackModePrimaryAnchor;
  std::optional<double> feedbackModeContentCenterX;
  bool usesCategoryFeedbackMenu = false;
  bool localFeedbackCategorySelected = false;
  bool isFeedbackModePresented = false;
  bool isFeedbackSubmissionPending = false;
  bool retainsFeedbackModeAcrossRecordingBoundary = false;
  // The transcript bubble's placement while a recording shows it, for the
  // diagnostic description only; none otherwise.
  std::optional<DevelopmentBubblePlacement> developmentTranscriptPlacement;
  // The side the transcript is read on, which the primary control keeps
  // clear; the owner sets it from the configuration's completed-line
  // alignment and the layout pass reads it.
  DevelopmentTranscriptReadingRail developmentTranscriptReadingRail = DevelopmentTranscriptReadingRail::right;
  // Motion reduced regardless of the display setting (tests).
  std::optional<bool> reduceToolbarMotionForTesting;
  // The toolbar motions run while the panel is hidden too (tests).
  bool allowsHiddenToolbarMotionForTesting = false;

  BubbleActivityState activityState() const { return activityState_; }
  void setActivityState(BubbleActivityState state);

  // The owner's flags; each change relayouts and refreshes the appearance.
  bool wordDeleteAvailable() const { return wordDeleteAvailable_; }
  void setWordDeleteAvailable(bool available);
  void setOnboardingPracticeCompletion(bool practice);
  bool lastDictationActionAvailable() const { return lastDictationActionAvailable_; }
  void setLastDictationActionAvailable(bool available);

  // --- Completion progress -------------------------------------------------
  // A done or send of a recording shown on screen arms the completion
  // time-out, turns the bubble to finishing and brings it to the front.
  // When the time-out fires with the progress still held, the bubble goes
  // idle and its observer hears of it.
  ControlBubbleCompletionProgress& completionProgress() { return *completion_; }
  const ControlBubbleCompletionProgress& completionProgress() const { return *completion_; }
  // While the completed dictation is pasted.
  void hideWhileCompletedActionSettles();

  // --- Send, offers, history -------------------------------------------
  DestinationSendPresentation destinationSendPresentation() const { return sendPresentation_; }
  // The word the Send control shows for the current destination, if any.
  std::optional<std::string> sendLabel() const { return visibleLabel(sendPresentation_); }
  // Logs "[SendPresentation] mode=<raw>" when it changes.
  void setDestinationSendPresentation(DestinationSendPresentation presentation);
  // Suppressing Send withdraws the undo and redo offers.
  void setSendActionSuppressed(bool suppressed);
  // The undo and redo offers and their buttons.
  ControlBubbleDraftOffers& draftOffers() { return *offers_; }
  const ControlBubbleDraftOffers& draftOffers() const { return *offers_; }

  using HistoryControls = ControlBubbleHistory;
  void setDevelopmentTranscriptHistory(int count, std::optional<int> selectedPosition, bool canGoBackAgain,
                                       bool canGoForward);
  const HistoryControls& developmentTranscriptHistory() const { return history_; }

  // --- Draft, hiding, feedback mode ---------------------------------------
  void setDraftHasVisibleWords(bool hasWords);
  bool draftHasVisibleWords() const { return draftHasVisibleWords_; }
  // Orders the bubble out unless its feedback menu is open or it is
  // starting, recording or finishing (then logs a deferred hide).
  void hide();
  void suppressDevelopmentControlDuringTranscriptStartup();
  // The action bar's buttons and hotkeys (and what they show).
  ControlBubbleActionBar& actionBar() { return *actionBar_; }
  const ControlBubbleActionBar& actionBar() const { return *actionBar_; }
  void realignPresentedFeedbackMenu();
  void dismissFeedbackMode(const std::string& reason);

  // --- Layout and appearance ----------------------------------------------
  void updateLayout(std::optional<BubbleActivityState> state = std::nullopt,
                    std::optional<std::pair<bool, double>> speechFacingEdge = std::nullopt);
  void updateAppearance();
  const std::string& primaryActionSymbolName() const { return primaryActionSymbolName_; }

  // --- Toolbar motion and the hover lens ------------------------------------
  ToolbarGlassMotion& toolbarMotion() { return *motion_; }
  const ToolbarGlassMotion& toolbarMotion() const { return *motion_; }
  // A surface's frame (panel coordinates) once any running motion settles.
  platform::Rect settledToolbarFrame(const platform::View& view) const;
  BubbleLiquidHover& liquidHover() { return *liquidHover_; }
  // One "action_capsule" observation from system version 26 on.
  const std::vector<std::shared_ptr<DevelopmentGlassToneObservation>>& glassToneObservations() const {
    return glassToneObservations_;
  }

  // --- Placement -------------------------------------------------------
  ControlBubblePlacement& placement() { return *placement_; }
  const ControlBubblePlacement& placement() const { return *placement_; }

  // --- Hover prompts and the feedback acknowledgement ----------------------
  ControlBubbleHoverPrompts& hoverPrompts() { return *hoverPrompts_; }
  const ControlBubbleHoverPrompts& hoverPrompts() const { return *hoverPrompts_; }

  // --- Diagnostics ---------------------------------------------------------
  std::string presentationDiagnosticDescription() const;

  // --- Views ---------------------------------------------------------------
  using Views = ControlBubbleViews;
  const Views& views() const { return views_; }

 private:
  struct Hosts;
  void build();
  void configureAdaptiveGlassToneObservations();
  bool reducesMotion() const;
  int osMajorVersion() const;
  ControlBubbleLayoutInput layoutInput(BubbleActivityState state) const;
  void orderOut();
  void recordVisibilityDecision(const std::string& action, const std::string& reason);
  void recordBubbleTimeline();

  ControlBubbleEnvironment environment_;
  std::unique_ptr<platform::PanelRecorder> ownRecorder_;
  std::unique_ptr<platform::Announcements> ownAnnouncements_;
  BubbleControllerObserver* observer_;
  bool labEnabled_;
  platform::Duration completionTimeout_;
  DevelopmentStreamingBubbleLabConfiguration configuration_;
  std::shared_ptr<platform::Window> panel_;
  Views views_;

  BubbleActivityState activityState_ = BubbleActivityState::idle;
  bool wordDeleteAvailable_ = false;
  bool practice_ = false;
  bool draftHasVisibleWords_ = false;
  bool lastDictationActionAvailable_ = false;
  bool sendActionSuppressed_ = false;
  DestinationSendPresentation sendPresentation_ = DestinationSendPresentation::message;
  HistoryControls history_;

  std::unique_ptr<Hosts> hosts_;
  // Before the parts that read its arrangement, so it outlives them.
  std::unique_ptr<ControlBubbleSurfaceLayout> surfaces_;
  std::unique_ptr<ControlBubbleCompletionProgress> completion_;
  std::unique_ptr<ControlBubbleHoverPrompts> hoverPrompts_;
  std::unique_ptr<ControlBubblePlacement> placement_;
  std::unique_ptr<ControlBubbleActionBar> actionBar_;
  std::unique_ptr<ControlBubbleDraftOffers> offers_;

  std::string primaryActionSymbolName_ = "mic.fill";
  std::optional<std::string> lastVisibilityDiagnostic_;
  std::string lastBubbleTimeline_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::unique_ptr<ToolbarGlassMotion> motion_;
  std::unique_ptr<BubbleLiquidHover> liquidHover_;
  std::vector<std::shared_ptr<DevelopmentGlassToneObservation>> glassToneObservations_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rz
