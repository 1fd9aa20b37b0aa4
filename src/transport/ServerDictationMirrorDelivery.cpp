// Restoring a kept draft, waiting for the service to take it back, ending
// the recording, handing the final text over once, and cancelling.

#include <nlohmann/json.hpp>

#include "platform/coro.h"
#include "platform/main_loop.h"
#include "speechstream/SpeechStreamErrors.h"
#include "transport/ServerDictationConnection.h"
#include "transport/ServerDictationMirror.h"

namespace rz {


// --- Recovery ------------------------------------------------------------------

void ServerDictationMirror::restore(const ServerDictationCheckpoint& kept) {
  // The draft is restored first, because the emitted "text" is the presentation that the draft
  // holds afterwards, while "raw" comes straight from the kept checkpoint.
  RZ_ASSERT_MAIN_THREAD();
  draft_.restore(kept);
  emit("recovery", {{"text", draft_.presentation}, {"raw", kept.visible_raw}});
}

// Polls the draft until it is terminal or cancelled, or until kFinishWait has passed. It returns
// normally only for a terminal draft that is not cancelled, has no recovery pending and whose
// outbox is settled. A terminal draft that misses one of these conditions fails at once rather
// than being polled again.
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
      // The strong reference lives only inside this block, so it is released before the sleep and
      // the wait does not keep the mirror alive between polls.
      if (!mirror) throw platform::CancellationError();
      const DraftValue& draft = mirror->draft_;
      if (draft.terminal || draft.cancelled) {
        if (!draft.cancelled && !draft.recoveryPending && mirror->outbox_.settled()) co_return;
        break;
      }
    }
    // Checked after the draft, so a draft that completes during the last sleep still counts even
    // if the deadline has passed by then.
    if (clock.uptime() >= deadline) break;
    if (co_await platform::sleepFor(scheduler, kFinishPoll, cancel) == platform::SleepResult::cancelled)
      throw platform::CancellationError();
  }
  throw SpeechStreamSessionError::missingSpeechComplete();
}

// --- Finish --------------------------------------------------------------------

void ServerDictationMirror::beginFinish() {
  RZ_ASSERT_MAIN_THREAD();
  // A second call stops here, so the stop message is not sent twice.
  if (!draft_.recording) return;
  draft_.recording = false;
  draft_.legacyUndo.reset();
  history_.withdrawUndo();
  history_.withdrawRedo();
  // With edits still queued, or without an epoch, no stop message is sent from here.
  if (outbox_.empty() && wire_->epoch()) {
    wire_->send(nlohmann::json{{"type", "draft.stop"}, {"epoch", *wire_->epoch()}});
  }
}

std::optional<std::string> ServerDictationMirror::availableTextForExplicitFinish(
    const std::string& openingText) const {
  return draft_.availableTextForExplicitFinish(openingText, outbox_.command() == 0 && outbox_.empty());
}

std::optional<std::string> ServerDictationMirror::commitRecognizedTextForExplicitFinish() {
  RZ_ASSERT_MAIN_THREAD();
  if (draft_.cancelled || draft_.delivered || draft_.recoveryPending || draft_.rawAccumulator.hasUnresolvedTurns() ||
      !outbox_.drained())
    return std::nullopt;
  // Set before returning, so a repeated call gets nothing. delivery() tests and sets the same
  // flag, so whichever of the two succeeds first takes the text.
  draft_.delivered = true;
  draft_.explicitFinishCommitted = true;
  return draft_.presentation;
}

std::optional<SpeculativeTranscriptDelivery> ServerDictationMirror::delivery(bool sessionRecoveryPending) {
  RZ_ASSERT_MAIN_THREAD();
  if (draft_.cancelled || draft_.delivered || sessionRecoveryPending || draft_.recoveryPending ||
      !outbox_.settled() || draft_.recognisedWordsNeverShown())
    return std::nullopt;
  draft_.delivered = true;
  // One test decides both the source and the disposition, which keeps the two consistent in the
  // result.
  const bool accepted = draft_.hasAccepted();
  return SpeculativeTranscriptDelivery{
      draft_.presentation, accepted ? LocalRecordingSource::primaryRecognizer : LocalRecordingSource::recovery,
      draft_.revision,
      accepted ? SpeculativeTranscriptDelivery::Disposition::acceptedRewriteWithTail
               : SpeculativeTranscriptDelivery::Disposition::fastProviderOnly};
}

void ServerDictationMirror::cancel() {
  RZ_ASSERT_MAIN_THREAD();
  history_.withdrawRedo();
  draft_.cancel();
  (void)history_.showUndo(std::nullopt);
  wire_->close();
}

}  // namespace rz
