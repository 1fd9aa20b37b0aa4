// Restoring a kept draft, waiting for the service to take it back, ending
// the recording, handing the final text over once, and cancelling.

#include <nlohmann/json.hpp>

#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "speechstream/SpeechStreamErrors.h"
#include "transport/ServerDictationConnection.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

namespace {

bool hasVisibleCharacter(const std::string& text) {
  return !platform::trimmingWhitespaceAndNewlines(text).empty();
}

// Words were recognised but the service's draft never arrived to show them:
// handing over the empty presentation would drop them while reporting
// success, so the owner keeps the recording for Retry instead.
bool recognisedWordsNeverShown(const std::optional<ServerDictationCheckpoint>& checkpoint,
                               const std::string& presentation, const SpeechStreamTranscriptAccumulator& raw) {
  return !checkpoint && !hasVisibleCharacter(presentation) && hasVisibleCharacter(raw.transcript());
}

}  // namespace

// --- Recovery ------------------------------------------------------------------

void ServerDictationMirror::restore(const ServerDictationCheckpoint& kept) {
  RZ_ASSERT_MAIN_THREAD();
  checkpoint_ = kept;
  confirmed_ = kept;
  serverAcceptedForEvidence_ = kept.accepted;
  recoveryPending_ = true;
  restoredDraftIsAuthoritative_ = !kept.accepted.text.empty() || (kept.history && kept.history->serial != 0);
  presentation_ = DraftText::compose(kept).value_or(kept.accepted.text);
  emit("recovery", {{"text", presentation_}, {"raw", kept.visible_raw}});
}

platform::Task<void> ServerDictationMirror::waitForRecoveredDraft(platform::CancellationToken cancel) {
  std::weak_ptr<ServerDictationMirror> weak = weak_from_this();
  // The scheduler outlives the mirror, so the wait may go on reading and
  // sleeping on it once the mirror is gone.
  platform::Scheduler& scheduler = scheduler_;
  const platform::Clock& clock = scheduler.clock();
  const platform::Duration deadline = clock.uptime() + kFinishWait;
  while (true) {
    {
      // A mirror released by its owner can no longer complete.
      auto mirror = weak.lock();
      if (!mirror) throw platform::CancellationError();
      if (mirror->terminal_ || mirror->cancelled_) {
        if (!mirror->cancelled_ && !mirror->recoveryPending_ && mirror->command_ == mirror->appliedCommand_)
          co_return;
        break;
      }
    }
    if (clock.uptime() >= deadline) break;
    if (co_await platform::sleepFor(scheduler, kFinishPoll, cancel) == platform::SleepResult::cancelled)
      throw platform::CancellationError();
  }
  throw SpeechStreamSessionError::missingSpeechComplete();
}


// --- Finish --------------------------------------------------------------------

void ServerDictationMirror::beginFinish() {
  RZ_ASSERT_MAIN_THREAD();
  if (!recording_) return;
  recording_ = false;
  undo_.reset();
  history_.withdrawUndo();
  history_.withdrawRedo();
  if (outbox_.empty() && epoch_) enqueue(nlohmann::json{{"type", "draft.stop"}, {"epoch", *epoch_}});
}

std::optional<std::string> ServerDictationMirror::availableTextForExplicitFinish(
    const std::string& openingText) const {
  if (cancelled_ || delivered_) return std::nullopt;
  const bool nothingRecognised = presentation_.empty() && !restoredDraftIsAuthoritative_ &&
                                 (!checkpoint_ || checkpoint_->accepted.raw.empty()) && command_ == 0 &&
                                 outbox_.empty();
  const std::string& candidate = nothingRecognised ? openingText : presentation_;
  if (!hasVisibleCharacter(candidate)) return std::nullopt;
  return candidate;
}

std::optional<std::string> ServerDictationMirror::commitRecognizedTextForExplicitFinish() {
  RZ_ASSERT_MAIN_THREAD();
  if (cancelled_ || delivered_ || recoveryPending_ || rawAccumulator_.hasUnresolvedTurns() || !outbox_.empty() ||
      command_ != appliedCommand_)
    return std::nullopt;
  delivered_ = true;
  explicitFinishCommitted_ = true;
  return presentation_;
}

std::optional<SpeculativeTranscriptDelivery> ServerDictationMirror::delivery(bool sessionRecoveryPending) {
  RZ_ASSERT_MAIN_THREAD();
  if (cancelled_ || delivered_ || sessionRecoveryPending || recoveryPending_ || command_ != appliedCommand_ ||
      recognisedWordsNeverShown(checkpoint_, presentation_, rawAccumulator_))
    return std::nullopt;
  delivered_ = true;
  const bool accepted = hasAccepted();
  return SpeculativeTranscriptDelivery{
      presentation_, accepted ? LocalRecordingSource::primaryRecognizer : LocalRecordingSource::recovery, revision_,
      accepted ? SpeculativeTranscriptDelivery::Disposition::acceptedRewriteWithTail
               : SpeculativeTranscriptDelivery::Disposition::fastProviderOnly};
}

void ServerDictationMirror::cancel() {
  RZ_ASSERT_MAIN_THREAD();
  history_.withdrawRedo();
  ++revision_;
  recording_ = false;
  cancelled_ = true;
  cancelSender();
  controls_.clear();
  undo_.reset();
  (void)history_.showUndo(std::nullopt);
  if (connection_) connection_->cancel();
  connection_.reset();
}

}  // namespace rz
