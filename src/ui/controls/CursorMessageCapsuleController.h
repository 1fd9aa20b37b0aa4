#pragma once
// The cursor message capsule: a small pill beside the pointer that teaches
// the activation gesture. It reveals its text one character at a time while
// it widens to fit, holds the whole text for a second, shrinks to nothing in
// eight frames and goes away. It never takes focus or clicks and follows the
// pointer while shown. Its owner decides when to show it (with the
// presentation memory, CursorMessagePresentationMemory.h).
//
// Thread: main thread only. The reveal and the hold-and-collapse are timers
// on the continuous clock of the scheduler it is given; each carries
// the task generation it was started under and does nothing once the
// controller moved on or went away.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "ui/controls/BundleTemplateImageView.h"
#include "platform/clock.h"
#include "platform/views.h"
#include "ui/bubble/ControlBubbleTypes.h"

namespace rz {

namespace platform {
class DisplaySettings;
class PanelRecorder;
class Screens;
}  // namespace platform

class DevelopmentGlassToneObservation;
enum class DevelopmentGlassBackdropTone;

struct CursorMessageBrandIconPolicy {
  static constexpr const char* kResourceName = "RirerezuduMenuBarTemplate@2x.png";
  // The menu-bar template image of the bundle, 18 by 18 points, as a
  // template; none when missing or not a PNG image.
  static std::optional<BundleImage> loadImage(const platform::Bundle& bundle);
};

struct CursorMessageCapsuleMetrics {
  // The width of a one-line label of the text in the capsule's font.
  static double requiredTextWidth(const std::string& text);
  // Text capped at 320 points, plus the 30-point icon column and a 12-point
  // trailing margin.
  static double capsuleWidth(const std::string& text);
};

enum class CursorMessageCapsuleLifecyclePhase { hidden, revealing, holding, collapsing };
const char* rawText(CursorMessageCapsuleLifecyclePhase phase);

struct CursorMessageRevealFrameReceipt {
  int characterCount = 0;
  double capsuleWidth = 0;
  bool operator==(const CursorMessageRevealFrameReceipt&) const = default;
};

struct CursorMessageCollapseFrameReceipt {
  int frameIndex = 0;
  platform::Size capsuleSize;
  bool operator==(const CursorMessageCollapseFrameReceipt&) const = default;
};

struct CursorMessageLifecycleTimingReceipt {
  double holdMilliseconds = 0;
  double collapseMilliseconds = 0;
  std::vector<double> frameRenderMilliseconds;
  std::vector<double> requestedFrameSleepMilliseconds;
  double orderOutMilliseconds = 0;
  bool operator==(const CursorMessageLifecycleTimingReceipt&) const = default;
};

// Where the capsule's panel lives and what it reads of the desktop; every
// pointer must outlive the controller. Without panels the controller keeps a
// recorder of its own.
struct CursorMessageCapsuleEnvironment {
  platform::PanelRecorder* panels = nullptr;
  const platform::DisplaySettings* display = nullptr;
  const platform::Screens* screens = nullptr;
};

class CursorMessageCapsuleController {
 public:
  using Handler = std::function<void()>;

  // `scheduler` and `mainThread` (where its steps run) outlive the
  // controller; the scheduler's clock dates the lifecycle.
  CursorMessageCapsuleController(CursorMessageCapsuleEnvironment environment, int glassStrengthPercent,
                                 std::optional<BundleImage> brandIcon, platform::Scheduler& scheduler,
                                 platform::TaskRunner& mainThread);
  ~CursorMessageCapsuleController();
  CursorMessageCapsuleController(const CursorMessageCapsuleController&) = delete;
  CursorMessageCapsuleController& operator=(const CursorMessageCapsuleController&) = delete;

  // Starts the message beside the pointer, or keeps it going when it is the
  // one already shown (then only moves, raises and registers the panel).
  // Each handler is called at most once for this message.
  void show(const CursorMessage& message, platform::Point pointer, Handler onRevealCompleted,
            Handler onRevealInterrupted, Handler onAutoDismissCompleted);
  // Ends the presentation at once and orders the panel out; an unfinished
  // reveal reports its interruption when asked to.
  void hide(bool reportInterruption);
  void move(platform::Point pointer);
  // As hide, but leaves the panel where it is (the caller orders it out).
  void resetPresentation(bool reportInterruption);

  const std::shared_ptr<platform::Window>& panel() const { return panel_; }
  bool isVisible() const { return panel_->isVisible(); }
  bool isClickThrough() const { return panel_->ignoresMouseEvents; }
  bool hasBrandIconImage() const { return brandIcon_.has_value(); }
  int glassStrengthPercent() const { return glassStrengthPercent_; }
  const std::optional<CursorMessage>& displayedMessage() const { return displayedMessage_; }
  CursorMessageCapsuleLifecyclePhase lifecyclePhase() const { return phase_; }
  int pointerMovementCount() const { return pointerMovementCount_; }
  int revealedCharacterCount() const { return revealedCharacterCount_; }
  int messageCharacterCount() const { return static_cast<int>(characterEnds_.size()); }
  // The text shown so far.
  const std::string& revealedText() const;
  platform::Size finalCapsuleSize() const { return finalCapsuleSize_; }
  const std::vector<CursorMessageRevealFrameReceipt>& messageRevealFrameReceipts() const { return revealReceipts_; }
  const std::vector<CursorMessageCollapseFrameReceipt>& collapseFrameReceipts() const { return collapseReceipts_; }
  const std::optional<CursorMessageLifecycleTimingReceipt>& completedLifecycleTiming() const {
    return completedLifecycleTiming_;
  }
  // The tone the text and icon are drawn for.
  DevelopmentGlassBackdropTone foregroundTone() const { return foregroundTone_; }

 private:
  struct Views;
  void configure(const CursorMessage& message, Handler onRevealCompleted, Handler onRevealInterrupted,
                 Handler onAutoDismissCompleted);
  void applyNewMessage(const CursorMessage& message);
  void revealNextCharacter();
  void reportRevealCompletionIfNeeded();
  void scheduleRemainingCharacterReveal();
  void scheduleCompletedLifecycle();
  void scheduleCollapseFrame(int frameIndex);
  void applyCollapseFrame(int frameIndex);
  void finishAutoDismissal();
  void applyCapsuleSize(platform::Size size);
  void applySpeechBubbleGlassAppearance();
  void applyMessageForeground(DevelopmentGlassBackdropTone tone);
  void cancelMessageTask();
  // Runs `step` after `delay` on the continuous clock unless the task
  // generation moved meanwhile or the controller is gone.
  void after(platform::Duration delay, std::function<void()> step);

  CursorMessageCapsuleEnvironment environment_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::unique_ptr<platform::PanelRecorder> ownRecorder_;
  const int glassStrengthPercent_;
  const std::optional<BundleImage> brandIcon_;
  std::shared_ptr<platform::Window> panel_;
  std::unique_ptr<Views> views_;
  std::shared_ptr<DevelopmentGlassToneObservation> glassToneObservation_;
  DevelopmentGlassBackdropTone foregroundTone_;

  uint64_t taskGeneration_ = 0;
  platform::TimerHandle messageTask_;
  // Per character of the message: the byte its text ends before, and the
  // capsule's width once it shows.
  std::vector<std::size_t> characterEnds_;
  std::vector<double> revealWidths_;
  int revealedCharacterCount_ = 0;
  platform::Size finalCapsuleSize_{30, 30};
  std::optional<platform::Point> latestPointer_;
  int pointerMovementCount_ = 0;
  double requiredMessageWidth_ = 0;
  Handler revealCompletedHandler_, revealInterruptedHandler_, autoDismissCompletedHandler_;
  std::optional<CursorMessage> displayedMessage_;
  std::vector<CursorMessageRevealFrameReceipt> revealReceipts_;
  std::vector<CursorMessageCollapseFrameReceipt> collapseReceipts_;
  CursorMessageCapsuleLifecyclePhase phase_ = CursorMessageCapsuleLifecyclePhase::hidden;
  // System uptime, kept whole so that the logged milliseconds come out exact.
  std::optional<platform::Duration> completedHoldStartedAt_, collapseStartedAt_;
  platform::Duration collapseStartInstant_{};
  std::vector<double> collapseFrameRenderMilliseconds_, collapseRequestedSleepMilliseconds_;
  std::optional<CursorMessageLifecycleTimingReceipt> completedLifecycleTiming_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Every capsule on screen, moved with the pointer by the coordinator.
class CursorMessagePresenter {
 public:
  static CursorMessagePresenter& shared();
  void moveVisibleMessages(platform::Point pointer);
  bool isRegistered(const CursorMessageCapsuleController* controller) const { return visible_.contains(const_cast<CursorMessageCapsuleController*>(controller)); }

 private:
  friend class CursorMessageCapsuleController;
  void add(CursorMessageCapsuleController* controller) { visible_.insert(controller); }
  void remove(CursorMessageCapsuleController* controller) { visible_.erase(controller); }
  std::set<CursorMessageCapsuleController*> visible_;
};

}  // namespace rz
