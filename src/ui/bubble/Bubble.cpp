#include <algorithm>

#include "foundation/Diagnostics.h"
#include "platform/text.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/bubble/DevelopmentTranscriptHistory.h"
#include "ui/bubble/SpeechBubbleOutlineView.h"
#include "ui/bubble/SpeechBubbleTypes.h"

namespace rz {

const char* rawText(DevelopmentBubblePlacement value) {
  switch (value) {
    case DevelopmentBubblePlacement::automatic: return "auto";
    case DevelopmentBubblePlacement::northeast: return "ne";
    case DevelopmentBubblePlacement::southeast: return "se";
    case DevelopmentBubblePlacement::southwest: return "sw";
    case DevelopmentBubblePlacement::northwest: return "nw";
  }
  return "auto";
}

const char* rawText(DevelopmentTranscriptPresentationStyle value) {
  return value == DevelopmentTranscriptPresentationStyle::fixedLargeOpening ? "fixedLargeOpening" : "adaptive";
}

const char* rawText(DevelopmentBubbleCompletionAction action) {
  switch (action) {
    case DevelopmentBubbleCompletionAction::done: return "done";
    case DevelopmentBubbleCompletionAction::send: return "send";
    case DevelopmentBubbleCompletionAction::cancel: return "cancel";
    case DevelopmentBubbleCompletionAction::historyOnly: return "historyOnly";
  }
  return "done";
}

DevelopmentStreamingBubbleLabConfiguration DevelopmentStreamingBubbleLabConfiguration::startConfiguration() {
  DevelopmentStreamingBubbleLabConfiguration configuration;
  configuration.transcriptPresentationStyle = DevelopmentTranscriptPresentationStyle::fixedLargeOpening;
  return configuration;
}

DevelopmentStreamingBubbleLabConfiguration DevelopmentStreamingBubbleLabStore::recordSelection(
    const DevelopmentStreamingBubbleLabConfiguration& configuration, const std::string& reason) {
  Diagnostics::shared().recordWithRemoteReceipt(
      std::string("[DevelopmentTranscriptPresentation] phase=loaded result=") +
          rawText(configuration.transcriptPresentationStyle) + " reason=" + reason,
      DiagnosticLevel::notice);
  return configuration;
}

// --- Transcript history ---------------------------------------------------

const char* rawText(DevelopmentTranscriptHistoryCaptureReason reason) {
  switch (reason) {
    case DevelopmentTranscriptHistoryCaptureReason::completed: return "completed";
    case DevelopmentTranscriptHistoryCaptureReason::closed: return "closed";
    case DevelopmentTranscriptHistoryCaptureReason::outsideInteraction: return "outside_interaction";
    case DevelopmentTranscriptHistoryCaptureReason::continued: return "continued";
  }
  return "completed";
}

const char* rawText(DevelopmentTranscriptHistoryDisposition disposition) {
  switch (disposition) {
    case DevelopmentTranscriptHistoryDisposition::insertable: return "insertable";
    case DevelopmentTranscriptHistoryDisposition::incompleteRecording: return "incomplete_recording";
    case DevelopmentTranscriptHistoryDisposition::quarantinedFeedbackContinuation:
      return "quarantined_feedback_continuation";
  }
  return "insertable";
}

std::optional<DevelopmentTranscriptHistoryCaptureReason> captureReasonFromText(const std::string& text) {
  for (auto reason : {DevelopmentTranscriptHistoryCaptureReason::completed, DevelopmentTranscriptHistoryCaptureReason::closed,
                      DevelopmentTranscriptHistoryCaptureReason::outsideInteraction,
                      DevelopmentTranscriptHistoryCaptureReason::continued}) {
    if (text == rawText(reason)) return reason;
  }
  return std::nullopt;
}

std::optional<DevelopmentTranscriptHistoryDisposition> dispositionFromText(const std::string& text) {
  for (auto disposition : {DevelopmentTranscriptHistoryDisposition::insertable,
                           DevelopmentTranscriptHistoryDisposition::incompleteRecording,
                           DevelopmentTranscriptHistoryDisposition::quarantinedFeedbackContinuation}) {
    if (text == rawText(disposition)) return disposition;
  }
  return std::nullopt;
}

void DevelopmentTranscriptHistory::restoreOne(std::set<std::string>& ids, const std::string& id,
                                              const std::string& transcript, const std::string& reason,
                                              const std::string& disposition) {
  if (entries.size() >= kMaximumEntries) return;
  if (platform::trimmingWhitespaceAndNewlines(transcript).empty()) return;
  auto parsedReason = captureReasonFromText(reason);
  auto parsedDisposition = dispositionFromText(disposition);
  if (!parsedReason || !parsedDisposition) return;
  if (!ids.insert(id).second) return;
  entries.push_back({id, transcript, 0, *parsedReason, *parsedDisposition});
}

std::optional<DevelopmentTranscriptHistorySelection> DevelopmentTranscriptHistory::selected() const {
  if (!selectedIndex || *selectedIndex >= entries.size()) return std::nullopt;
  const size_t i = *selectedIndex;
  const int n = static_cast<int>(entries.size());
  return DevelopmentTranscriptHistorySelection{entries[i].transcript, static_cast<int>(i) + 1, n,
                                               static_cast<int>(i) + 1 < n, true, entries[i].disposition};
}

DevelopmentTranscriptHistoryPage DevelopmentTranscriptHistory::currentPage() const {
  if (auto selection = selected()) return *selection;
  const int n = static_cast<int>(entries.size());
  return DevelopmentTranscriptHistoryLivePage{n, n > 0};
}

// --- Speech bubble ----------------------------------------------------------

std::shared_ptr<SpeechBubbleOutlineView> SpeechBubbleOutlineView::make(platform::Rect frame) {
  return std::shared_ptr<SpeechBubbleOutlineView>(new SpeechBubbleOutlineView(frame));
}

DevelopmentStreamingBubbleController::DevelopmentStreamingBubbleController(
    DevelopmentStreamingBubbleLabConfiguration configuration, int, DevelopmentSpeechIndicatorTiming speechIndicatorTiming,
    bool, std::shared_ptr<SpeechBubbleOutlinePresentation> outlinePresentation)
    : configuration_(std::move(configuration)),
      timing_(speechIndicatorTiming),
      outline_(std::move(outlinePresentation)),
      panel_(std::make_shared<platform::Window>(platform::Rect{{0, 0}, {340, 120}}, "speechBubble")),
      hoverPanel_(std::make_shared<platform::Window>(platform::Rect{{0, 0}, {200, 32}}, "speechBubbleHover")),
      connectorPanel_(std::make_shared<platform::Window>(platform::Rect{{0, 0}, {40, 40}}, "speechBubbleConnector")) {}

DevelopmentStreamingBubbleController::~DevelopmentStreamingBubbleController() {
  for (auto* window : {panel_.get(), hoverPanel_.get(), connectorPanel_.get()}) window->close();
}

std::vector<platform::Rect> DevelopmentStreamingBubbleController::visibleInteractionFrames() const {
  std::vector<platform::Rect> frames;
  for (auto* window : {panel_.get(), hoverPanel_.get(), connectorPanel_.get()}) {
    if (window->isVisible()) frames.push_back(window->frame);
  }
  return frames;
}

std::vector<NetworkQualityMessagePlacement::Obstacle>
DevelopmentStreamingBubbleController::networkQualityAvoidanceObstacles() const {
  if (!panel_->isVisible()) return {};
  platform::Rect frame = panel_->frame;
  if (outline_ && outline_->isAttached()) {
    frame.origin.x -= 12;
    frame.origin.y -= 12;
    frame.size.width += 24;
    frame.size.height += 24;
  }
  return {{NetworkQualityMessagePlacement::ObstacleKind::speechBubble, frame}};
}

void DevelopmentStreamingBubbleController::updateTranscript(const std::string&, bool, bool) {
  // Nothing is shown until the bubble renders; a hidden bubble ignores
  // transcripts.
}

void DevelopmentStreamingBubbleController::hide() {
  const bool wasVisible = panel_->isVisible();
  for (auto* window : {panel_.get(), hoverPanel_.get(), connectorPanel_.get()}) window->orderOut();
  if (wasVisible && onVisibilityChanged) onVisibilityChanged(false);
}

void DevelopmentStreamingBubbleController::setFeedbackPromptVisible(bool) {}

std::optional<bool> DevelopmentStreamingBubbleController::dictationSpeechGrowsNorth(
    const DevelopmentStreamingBubbleLabConfiguration&) const {
  return std::nullopt;  // never listening on screen yet
}

void DevelopmentStreamingBubbleController::translateForActionBarResizeBoundary(platform::Point by) {
  if (!panel_->isVisible()) return;
  panel_->frame.origin.x += by.x;
  panel_->frame.origin.y += by.y;
}

void DevelopmentStreamingBubbleController::setDevelopmentDictationPrimaryFrame(std::optional<platform::Rect> frame) {
  primaryFrame_ = frame;
}

void DevelopmentStreamingBubbleController::setActionHoverPrompt(std::optional<BubbleActionHoverPrompt> prompt) {
  if (!prompt) hoverPanel_->orderOut();
}

}  // namespace rz
