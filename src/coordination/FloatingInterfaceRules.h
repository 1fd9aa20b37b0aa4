#pragma once
// Small rules of the floating dictation UI that several flows lean on: whether
// a click or tap outside the bubbles is held back (the floating UI is never
// closed by one; it stays until closed explicitly), the sentence a start or
// insertion failure shows, the visible screen frame around a point, the
// account-token prefetch hook, the obstacles the connection message keeps clear of,
// and when two detections name the same target. The send presentation a new
// destination or opaque text-cursor target calls for is in
// DestinationPresentationPolicy.h.
//
// Threads: main thread only (the pure functions: any thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessibility/Detection.h"
#include "coordination/DestinationPresentationPolicy.h"
#include "dictation/DictationController.h"
#include "platform/views.h"
#include "ui/bubble/NetworkQualityMessagePlacement.h"

namespace rz {

class BubbleController;
class DevelopmentStreamingBubbleController;
class NetworkQualityMessageController;
struct DictationNetworkQualityState;

// The user-facing sentence for an internal failure reason. Reasons are
// matched exactly; any other reason (the empty one too) gives the generic
// sentence, so a reason never reaches the screen.
std::string userFacingFailureMessage(const std::string& reason);
inline constexpr const char* kGenericFailureMessage = "The last dictation action could not be completed.";

// The visible frame of the first screen (in order) whose frame holds the
// point; else the main screen's; with no screen, 1000 by 700 centred on it.
platform::Rect visibleFrameContaining(const std::vector<platform::Screen>& screens, platform::Point point);

// Whether two detections name the same target: by element when either has
// one, else by application name and then role (absent equals absent).
bool isSameTarget(const Detection& a, const Detection& b);

// What the rules ask of their owner.
class FloatingInterfaceRulesHost {
 public:
  virtual ~FloatingInterfaceRulesHost() = default;
  virtual DictationController::State dictationState() = 0;
  // Starts the recording's outside-interaction correlation with the
  // process whose window was clicked.
  virtual void correlateRecordingOutsideInteraction(std::optional<int32_t> clickedWindowPID) = 0;
  virtual std::vector<platform::Screen> screens() = 0;
  // The product transcript anchor; the zero point while it is unset.
  virtual platform::Point transcriptAnchor() = 0;
};

class FloatingInterfaceRules {
 public:
  struct Dependencies {
    std::shared_ptr<BubbleController> bubble;                            // required
    std::shared_ptr<DevelopmentStreamingBubbleController> speechBubble;  // may be null
    std::shared_ptr<NetworkQualityMessageController> networkQualityMessage;  // may be null
  };

  // `host` must outlive the rules.
  FloatingInterfaceRules(Dependencies dependencies, FloatingInterfaceRulesHost& host);

  // True when the interaction at `point` (AppKit) belongs to, or is held back
  // by, the floating UI and the caller must not treat it further.
  bool handleOutsideInteraction(const std::string& source, platform::Point point, int64_t durationMilliseconds,
                                std::optional<int32_t> clickedWindowPID);
  platform::Rect productVisibleFrame(platform::Point point) const;
  // The product's own service needs no separately fetched token.
  static void prefetchBetaAccessToken(const std::string& reason);
  // The given obstacles (else the speech bubble's) with the control bubble's
  // visible panel.
  std::vector<NetworkQualityMessagePlacement::Obstacle> activeConversationObstacles(
      const std::optional<std::vector<NetworkQualityMessagePlacement::Obstacle>>& conversationObstacles) const;
  // The speech bubble's geometry changed: a connection message on screen is
  // placed again, and it hides while the history is expanded.
  void conversationGeometryChanged(
      const std::optional<std::vector<NetworkQualityMessagePlacement::Obstacle>>& conversationObstacles);
  // The product transcript anchor; while it is unset, the control bubble's
  // feedback-mode anchor, else the centre of its dictation anchor frame.
  platform::Point resolvedTranscriptAnchor() const;
  // The dictation controller's verdict on the network: the connection
  // message is shown beside the stack, held back, or hidden once the
  // minimum has passed. `keepsRecoveryCapsuleVisible`: a finishing,
  // recovering or recovery-available dictation still shows it.
  void networkQualityChanged(const DictationNetworkQualityState& quality, bool keepsRecoveryCapsuleVisible);
  // A dictation that is no longer recording takes the message down, unless
  // it is one that keeps showing it.
  void dictationStateChangedForNetworkQuality(DictationController::State state, bool keepsRecoveryCapsuleVisible);

 private:
  std::optional<platform::Rect> visibleControlPanelFrame() const;

  Dependencies dependencies_;
  FloatingInterfaceRulesHost& host_;
};

}  // namespace rz
