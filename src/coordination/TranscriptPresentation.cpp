/*
 * Holds what is shown and remembered of a dictation's words and passes changes to two optional
 * bubbles. A gesture places the surface, the recording claims it under a new trace id, and the
 * speech bubble then begins with that anchor and id. History takes its own path: one asynchronous
 * load merges stored rows into this session's entries, and each newly recorded entry goes to the
 * store and then to the control bubble. Delivery traces wait in a map until they are taken by
 * attempt id or cut off at the cap.
 */
#include "coordination/TranscriptPresentation.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"
#include "reporting/DictationFeedback.h"
#include "platform/random.h"
#include "ui/bubble/DevelopmentBubblePlacement.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"

namespace rz {

namespace {

// Splits on runs of whitespace, so spacing and line breaks do not count when transcripts are
// compared. Blank text gives no words.
std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

TranscriptPresentation::TranscriptPresentation(std::shared_ptr<DictationController> product,
                                               DevelopmentStreamingBubbleLabConfiguration bubbleConfiguration,
                                               const platform::Clock& clock,
                                               std::shared_ptr<BubbleController> bubble,
                                               std::shared_ptr<DevelopmentStreamingBubbleController> speechBubble)
    : product_(std::move(product)),
      bubbleConfiguration_(std::move(bubbleConfiguration)),
      clock_(clock),
      bubble_(std::move(bubble)),
      speechBubble_(std::move(speechBubble)) {}

// A load still under way then drops its rows: its callback tests this cancellation as well as the
// lifetime token.
TranscriptPresentation::~TranscriptPresentation() { cancelTask(historyRestoreTask_); }

void TranscriptPresentation::acknowledgeVisibleProviderTranscript(const std::string& text) {
  const bool historySelected = history_.selectedIndex.has_value();
  // The rendering is traced even for a history entry or for words that do not match the provider;
  // only the acknowledgement depends on those tests.
  if (product_->feedbackTrace()) {
    product_->feedbackTrace()->append("presentation_rendered",
                                    {{"text", text},
                                     {"verification", "view_callback"},
                                     {"history", historySelected ? "true" : "false"}});
  }
  if (historySelected) return;
  auto visible = wordsOf(text);
  auto provider = wordsOf(currentProviderTranscript_);
  // The size test must come first, because this form of std::equal reads as many provider words as
  // there are visible ones. With "we meet" shown and "we meet today" known, 2 <= 3 and both words
  // match, so it is a prefix; "we mee" is not, since whole words are compared. Empty visible text
  // counts as a prefix.
  const bool prefix = visible.size() <= provider.size() &&
                      std::equal(visible.begin(), visible.end(), provider.begin());
  if (prefix) product_->acknowledgeVisibleTranscript(text);
}

void TranscriptPresentation::productAudioLevel(double level) {
  if (speechBubble_) speechBubble_->indicators().consumeAudioLevel(level);
}

void TranscriptPresentation::prepareTranscriptSurface(platform::Point activationPoint, platform::Rect visibleFrame) {
  activationCursor_ = activationPoint;
  // The words sit by the control's microphone, which faces the screen's
  // middle from the pointer, not by the pointer itself.
  transcriptAnchor_ = DevelopmentCenterFacingGeometry::microphoneCenter(
      activationPoint, bubbleConfiguration_.activationControlDistance, visibleFrame);
  // Opens the surface for one more claim; the previous trace id stays in place until that claim.
  transcriptSurfacePrepared_ = false;
}

bool TranscriptPresentation::claimTranscriptSurface() {
  if (transcriptSurfacePrepared_) return false;
  transcriptSurfacePrepared_ = true;
  // The usual text form of a UUID has its first hyphen after eight characters, so this keeps just
  // the eight hexadecimal digits before it.
  transcriptTraceID_ = platform::makeUUID().substr(0, 8);
  return true;
}

void TranscriptPresentation::beginSpeechBubble(std::optional<platform::Rect> primaryFrame) {
  RZ_ASSERT_MAIN_THREAD();
  // Anchor and trace id are passed as they stand, so the surface must be placed and claimed before
  // this call; otherwise the bubble gets earlier values or "none".
  if (speechBubble_) speechBubble_->begin(transcriptAnchor_, transcriptTraceID_, primaryFrame);
}

void TranscriptPresentation::applyReadingRail() {
  if (!bubble_ || !bubble_->developmentInteractionLabEnabled()) return;
  // The rail is assigned as a plain member, so the two updates after it are needed to apply it.
  bubble_->developmentTranscriptReadingRail = readingRail(bubbleConfiguration_.transcriptCompletedLineAlignment);
  bubble_->updateLayout();
  bubble_->updateAppearance();
}

void TranscriptPresentation::productDictationStateChanged(DictationController::State state) {
  RZ_ASSERT_MAIN_THREAD();
  // The dictation is over (delivered, discarded or failed): the live words
  // go with it.
  if (!speechBubble_ || state != DictationController::State::idle) return;
  // A bubble in another phase is left as it is, even though the dictation is idle.
  if (speechBubble_->phase() == DevelopmentStreamingBubbleController::PresentationPhase::listening) {
    speechBubble_->hide();
  }
}

TaskHandle TranscriptPresentation::startHistoryPersistence(TranscriptHistoryStore& store,
                                                           const std::string& channel) {
  RZ_ASSERT_MAIN_THREAD();
  // The handle is not cleared when the load ends or fails, so a second call never reaches a store.
  if (historyRestoreTask_) return *historyRestoreTask_;
  historyStore_ = &store;
  historyChannel_ = channel;
  // The callback tests its own copy of this handle, so copies must share their cancelled state for
  // the destructor's cancellation to reach it.
  TaskHandle task;
  historyRestoreTask_ = task;
  std::weak_ptr<TranscriptPresentation*> weak = lifetime_;
  store.loadHistory(channel, [weak, task](std::vector<LocalRecordingLog::HistorySnapshot> entries,
                                          std::exception_ptr error) {
    auto self = weak.lock();
    // A presentation that is gone (or gave the load up) drops the rows.
    if (!self || task.isCancelled()) return;
    (*self)->historyLoaded(std::move(entries), error);
  });
  return task;
}

TaskHandle TranscriptPresentation::startHistoryPersistence(LocalRecordingLog& log, const std::string& channel) {
  // Tested before the other overload does so, because replacing the owned store on a second call
  // would destroy the one that historyStore_ still points to.
  if (historyRestoreTask_) return *historyRestoreTask_;
  ownedHistoryStore_ = std::make_unique<RecordingLogTranscriptHistoryStore>(log);
  return startHistoryPersistence(*ownedHistoryStore_, channel);
}

void TranscriptPresentation::historyLoaded(std::vector<LocalRecordingLog::HistorySnapshot> entries,
                                           std::exception_ptr error) {
  RZ_ASSERT_MAIN_THREAD();
  // After a failed load the session's entries stay, and later ones are still handed to the store,
  // since historyStore_ remains set.
  if (error) {
    // Why the store refused is the store's to tell (its health report).
    Diagnostics::shared().record("[TranscriptHistory] action=restore_failed storage=encrypted_local",
                                 DiagnosticLevel::error);
    return;
  }
  // Entries remembered during the load are newer than anything stored
  // before it; the stored rows follow them, each id once.
  history_.restore(entries);
  refreshHistoryPresentation();
  // The count is that of the merged history, so it includes entries remembered while the load ran.
  Diagnostics::shared().record("[TranscriptHistory] action=restored count=" + std::to_string(history_.entries.size()) +
                               " storage=encrypted_local");
}

LocalRecordingLog::HistorySnapshot TranscriptPresentation::historySnapshot(
    const DevelopmentTranscriptHistoryEntry& entry) {
  // The reason and disposition are stored through rawText and not as enum numbers, so reordering
  // the enumerators would not change what stored rows mean.
  return {entry.id, entry.transcript, rawText(entry.reason), rawText(entry.disposition)};
}

void TranscriptPresentation::persistHistoryEntry(const std::optional<DevelopmentTranscriptHistoryEntry>& entry) {
  RZ_ASSERT_MAIN_THREAD();
  // Before persistence starts there is no store and the entry stays in memory; during a load the
  // store is already set, so the entry is saved.
  if (!entry || !historyStore_) return;
  historyStore_->saveHistory(historySnapshot(*entry), historyChannel_);
}

bool TranscriptPresentation::rememberHistoryEntry(const std::string& transcript,
                                                  DevelopmentTranscriptHistoryCaptureReason reason,
                                                  DevelopmentTranscriptHistoryDisposition disposition) {
  RZ_ASSERT_MAIN_THREAD();
  if (!history_.record(transcript, reason, disposition, clock_)) return false;
  // The record call returns only a bool, so the new entry is read back from the front, where a
  // successful record has put it.
  persistHistoryEntry(history_.entries.front());
  refreshHistoryPresentation();
  return true;
}

void TranscriptPresentation::clearContinuation() {
  continuationPrefix_.clear();
  currentProviderTranscript_.clear();
}

void TranscriptPresentation::leaveHistory() {
  historyVisible_ = false;
  // Without a selection, rendered provider text can be acknowledged again. The control bubble is
  // not told here; refreshHistoryPresentation does that.
  history_.selectedIndex.reset();
  clearContinuation();
}

void TranscriptPresentation::resetTranscriptSurface() {
  transcriptAnchor_ = platform::Point{0, 0};
  transcriptTraceID_ = "none";
  transcriptSurfacePrepared_ = false;
}

void TranscriptPresentation::keepDeliveryTrace(const std::string& attemptID,
                                               std::shared_ptr<DictationFeedbackTrace> trace) {
  RZ_ASSERT_MAIN_THREAD();
  // With 64 traces kept, the next call empties the map first, even if its id is already there or
  // its trace is null. The map therefore never holds more than 64.
  if (deliveryTraces_.size() >= kMaximumDeliveryTraces) {
    for (const auto& [id, kept] : deliveryTraces_) {
      kept->append("delivery_outcome", {{"request", id}, {"outcome", "observation_cutoff"}});
    }
    deliveryTraces_.clear();
  }
  if (trace) {
    deliveryTraces_[attemptID] = std::move(trace);
  } else {
    // Removes an earlier trace under the same id, so a later take cannot return one that belongs
    // to a previous use.
    deliveryTraces_.erase(attemptID);
  }
}

std::shared_ptr<DictationFeedbackTrace> TranscriptPresentation::takeDeliveryTrace(const std::string& attemptID) {
  RZ_ASSERT_MAIN_THREAD();
  auto found = deliveryTraces_.find(attemptID);
  if (found == deliveryTraces_.end()) return nullptr;
  // Moved out before the erase, so the caller still owns the trace when its map entry is gone. A
  // second take for the same id gets null.
  auto trace = std::move(found->second);
  deliveryTraces_.erase(found);
  return trace;
}

void TranscriptPresentation::refreshHistoryPresentation() {
  RZ_ASSERT_MAIN_THREAD();
  if (!bubble_) return;
  int count = 0;
  // Zero stands for the live page, where forward also stays false.
  int position = 0;
  bool canGoBack = false;
  bool canGoForward = false;
  const auto page = history_.currentPage();
  if (const auto* live = std::get_if<DevelopmentTranscriptHistoryLivePage>(&page)) {
    count = live->totalCount;
    canGoBack = live->canGoBackAgain;
  } else {
    // A page that is not live must be a selection; std::get would throw on anything else.
    const auto& selection = std::get<DevelopmentTranscriptHistorySelection>(page);
    count = selection.totalCount;
    position = selection.position;
    canGoBack = selection.canGoBackAgain;
    canGoForward = true;
  }
  // No position tells the bubble that history is not being shown. With history visible on the live
  // page the position is 0, which is different from none.
  bubble_->setDevelopmentTranscriptHistory(count, historyVisible_ ? std::optional<int>(position) : std::nullopt,
                                           canGoBack, canGoForward);
}

}  // namespace rz
