#pragma once
// The control bubble's view tree: the capsule, its surfaces and buttons, made
// at construction (the undo and redo controls on first use). The bubble and
// its parts share them.
//
// Thread safety: main thread only (views are the desktop's).

#include <memory>
#include <vector>

#include "platform/views.h"

namespace rz::platform {
class TextField;
}

namespace rz {

class CorrectionUndoButton;
class HoverTrackingButton;
class TrailingActionButton;

struct ControlBubbleViews {
  std::shared_ptr<platform::View> capsuleEnvelope, sharedCapsuleSurface, container;
  std::shared_ptr<platform::View> buttonSurface, discardButtonSurface, sendButtonSurface, feedbackButtonSurface,
      lastDictationButtonSurface;
  std::shared_ptr<HoverTrackingButton> button, discardButton, feedbackButton, lastDictationButton;
  std::shared_ptr<TrailingActionButton> sendButton;
  std::shared_ptr<platform::View> lastDictationContentView;
  std::shared_ptr<HoverTrackingButton> historyBackwardButton, historyForwardButton;
  std::shared_ptr<platform::TextField> historyPositionLabel;
  // Made on first use.
  std::shared_ptr<platform::View> undoSurface, redoSurface;
  std::shared_ptr<CorrectionUndoButton> undoButton, redoButton;
  // Inside the primary button: three dots while a completion runs.
  std::shared_ptr<platform::View> completionProgressView;
  std::vector<std::shared_ptr<platform::View>> completionProgressDots;
};

}  // namespace rz
