/*
 * Keeps a recording on the alternate provider going when its connection fails, without stopping
 * capture. A failure comes in through transportFailedWhileCapturing or beginRepair, which claims a
 * repair, moves the transport generation on and posts the first runAttempt. An attempt takes a
 * replacement stream from the continuity journal, waits for the access token and opens the
 * connection; success ends in connected, failure in another attempt or in deferToBatchRecovery.
 * Task, session id and generation travel along with the callbacks, because a stop or a newer
 * repair can come between two steps.
 */
#include "dictation/AlternateSpeechRepairLadder.h"

#include <utility>

#include "dictation/AlternateSpeechFailureDiagnostic.h"
#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "foundation/Diagnostics.h"
#include "platform/cancellation_error.h"
#include "platform/clock.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "recovery/RecoveryRecording.h"

namespace rz {

namespace {

using Repair = AlternateSpeechLiveRepair;

// Asked of the access-token call before each connection attempt. Only the error of its answer is
// looked at here; the token text is not handed on to openReplacement.
constexpr double kRepairTokenMinimumValiditySeconds = 60.0;

// The diagnostic of a failed repair attempt; none for a cancellation,
// which ends the repair silently.
std::optional<std::string> repairFailureDiagnostic(std::exception_ptr error) {
  if (platform::isCancellationError(error)) return std::nullopt;
  return AlternateSpeechFailureDiagnostic::value(error);
}

// The maximumAttempts=2 in the text is a literal, so it has to be changed together with
// Repair::kAttemptsPerRepair.
void recordReconnecting(const std::string& session, uint64_t generation, int attempt, int64_t replayChunks,
                        int64_t replayBytes) {
  Diagnostics::shared().record("[AlternateSpeechLiveRepair] session=" + session +
                               " phase=reconnecting transportGeneration=" + std::to_string(generation) +
                               " attempt=" + std::to_string(attempt) +
                               " maximumAttempts=2 replayChunks=" + std::to_string(replayChunks) +
                               " replayBytes=" + std::to_string(replayBytes) +
                               " replayScope=whole_session captureContinues=true");
}

}  // namespace

// The ladder must be held by a shared_ptr: its deferred steps reach it through weak_from_this, and
// without such an owner they would find nothing to lock and quietly do nothing.
AlternateSpeechRepairLadder::AlternateSpeechRepairLadder(Host& host, std::weak_ptr<void> owner,
                                                         AlternateSpeechProviderSession& transport,
                                                         platform::Scheduler& scheduler,
                                                         platform::TaskRunner& mainRunner, AccessToken accessToken)
    : host_(host),
      owner_(std::move(owner)),
      transport_(transport),
      scheduler_(scheduler),
      mainRunner_(mainRunner),
      accessToken_(std::move(accessToken)) {}

// Attribution and confidence follow the path, the reason follows `repair`. A repair on an
// unavailable path gives localNetwork, high, liveTranscriptionRepair; a deferral on an available
// path gives transportDegraded, medium, streamingStalled.
DictationNetworkQualityState AlternateSpeechRepairLadder::degradedState(bool repair, const NetworkPathSnapshot& path) {
  auto assessment = NetworkQualityAssessment::warning(NetworkFailureAttribution::transportDegraded,
                                                      NetworkEvidenceConfidence::medium,
                                                      NetworkQualityReason::liveTranscriptionRepair, path);
  if (path.isLocallyUnavailable()) {
    assessment.attribution = NetworkFailureAttribution::localNetwork;
    assessment.confidence = NetworkEvidenceConfidence::high;
  }
  // A repair keeps its own reason even when the path is down; only a deferral names the path or
  // the stall as the reason.
  if (!repair)
    assessment.reason = path.isLocallyUnavailable() ? NetworkQualityReason::localPathUnavailable
                                                    : NetworkQualityReason::streamingStalled;
  return DictationNetworkQualityState::degraded(assessment);
}

bool AlternateSpeechRepairLadder::recoveryRecordingUsable() const {
  const auto streamer = host_.repairAudioStreamer();
  if (!streamer) return false;
  // The reference points into the streamer, which the local shared_ptr keeps alive until the check
  // is done. A streamer without a writer counts as unusable.
  const auto& writer = streamer->recoveryWriter();
  return writer && !writer->recoveryUnavailable();
}

void AlternateSpeechRepairLadder::postWhileOwned(std::function<void(AlternateSpeechRepairLadder&)> step) {
  std::weak_ptr<AlternateSpeechRepairLadder> weakSelf = weak_from_this();
  mainRunner_.post([weakSelf, owner = owner_, step = std::move(step)] {
    auto self = weakSelf.lock();
    // The owner stays locked for the whole step, since host_ is a plain reference that is valid
    // only while the owner lives.
    const auto alive = owner.lock();
    if (!self || !alive) return;
    step(*self);
  });
}

// ---- Entry while capture goes on

void AlternateSpeechRepairLadder::transportFailedWhileCapturing(uint64_t sessionID, const std::string& message) {
  // True also covers a duplicate during a running repair and a stream just deferred at the limit.
  // The code below runs only when a repair was not possible at all, for example because the
  // recovery recording is unusable.
  if (beginRepair(sessionID, message)) return;
  const std::string session = std::to_string(sessionID);
  // The first failure is the one the finish gets to see; later ones on this road neither replace
  // its message nor tear the transport down again.
  if (state_.pendingTransportFailureMessage) {
    Diagnostics::shared().record("[EncryptedRecovery] session=" + session + " duplicate_transport_failure_ignored=true");
    return;
  }
  state_.pendingTransportFailureMessage = message;
  if (const auto streamer = host_.repairAudioStreamer()) streamer->journal().detachProviderStreamForRepair();
  transport_.tearDown();
  Diagnostics::shared().record("[EncryptedRecovery] session=" + session + " phase=transport_failed captureContinues=true");
}

// ---- Starting a live repair

bool AlternateSpeechRepairLadder::beginRepair(uint64_t sessionID, const std::string& message) {
  // Nothing has been changed yet when this returns false, so the caller is free to handle the
  // failure its own way.
  if (!host_.isCurrentSession(sessionID) || !host_.runsOnAlternateSpeech() || !host_.isRecording(sessionID) ||
      !recoveryRecordingUsable())
    return false;
  const std::string session = std::to_string(sessionID);
  // The running repair settles itself through its own callbacks. A second one started here would
  // use up another start and make the first one's generation stale.
  if (state_.inProgress) {
    Diagnostics::shared().record("[AlternateSpeechLiveRepair] session=" + session +
                                 " phase=duplicate_failure_ignored transportGeneration=" +
                                 std::to_string(transport_.transportGeneration()));
    return true;
  }
  // With a limit of 2, the first two failures find 0 and 1 starts and are repaired; the third
  // finds 2 and is deferred. The count is not lowered by a successful repair.
  if (state_.starts >= Repair::kMaximumStarts) {
    deferToBatchRecovery(sessionID, message, "session_repair_limit");
    return true;
  }
  ++state_.starts;
  state_.inProgress = true;
  // From here on, steps left over from an earlier repair fail their generation comparison. The
  // returned number identifies this repair in all its attempts.
  const uint64_t generation = transport_.advanceGeneration();
  host_.repairStarted();
  transport_.tearDown();
  if (const auto streamer = host_.repairAudioStreamer()) streamer->journal().detachProviderStreamForRepair();
  host_.transportDegraded(true);
  Diagnostics::shared().record("[AlternateSpeechLiveRepair] session=" + session +
                               " phase=started repairStart=" + std::to_string(state_.starts) +
                               " maximumStarts=2 transportGeneration=" + std::to_string(generation) +
                               " captureContinues=true");
  // The old task is cancelled before the new one takes its place in the state, because afterwards
  // nothing here could reach it any more. The stored task is what a deferral or the session's end
  // uses to stop this repair.
  state_.cancelTask();
  auto task = makeDictationTask();
  state_.task = task;
  postWhileOwned([sessionID, generation, task, message](AlternateSpeechRepairLadder& self) {
    if (task->isCancelled()) return;
    // Attempt 1 begins only for the session, state and generation it was
    // started for.
    if (!self.host_.isRecording(sessionID) || self.transport_.transportGeneration() != generation) return;
    self.runAttempt(sessionID, generation, task, 1, message);
  });
  return true;
}

// ---- The repair task

void AlternateSpeechRepairLadder::runAttempt(uint64_t sessionID, uint64_t generation, DictationTask task, int attempt,
                                             const std::string& message) {
  const std::string session = std::to_string(sessionID);
  auto streamer = host_.repairAudioStreamer();
  std::optional<AlternateSpeechContinuityAudioJournal::ReplacementStream> replacement;
  if (streamer) {
    // Done for each attempt, so that a second attempt gets a stream of its own and does not go on
    // with the one handed to the failed connection.
    streamer->journal().detachProviderStreamForRepair();
    replacement = streamer->journal().makeReplacementStream(true);
  }
  // Without a streamer or a stream there is nothing to send, and another attempt would not change
  // that, so the remaining attempts are skipped.
  if (!replacement) {
    deferToBatchRecovery(sessionID, message, "continuity_stream_unavailable");
    return;
  }
  // The new connection's failures must be heard again.
  streamer->clearReportedFailure();
  host_.replacementStarting(replacement->replayChunks > 0);
  recordReconnecting(session, generation, attempt, replacement->replayChunks, replacement->replayBytes);
  // Shared so that the nested callbacks, which are copied around, carry the same stream until the
  // connection is opened, long after this method has returned.
  auto stream = std::make_shared<AlternateSpeechReplacement>(
      AlternateSpeechReplacement{replacement->stream, replacement->replayChunks, replacement->replayBytes});
  std::weak_ptr<AlternateSpeechRepairLadder> weakSelf = weak_from_this();
  auto owner = owner_;
  // Common end of a failed attempt, whether the token or the connection failed. It holds the
  // ladder and the owner weakly, so a waiting callback does not keep either alive.
  auto failed = [weakSelf, owner, sessionID, generation, task, attempt, message, session](std::exception_ptr error) {
    auto self = weakSelf.lock();
    const auto alive = owner.lock();
    const auto diagnostic = repairFailureDiagnostic(error);
    if (!self || !alive || task->isCancelled() || !diagnostic) return;
    Diagnostics::shared().record("[AlternateSpeechLiveRepair] session=" + session +
                                     " phase=attempt_failed transportGeneration=" + std::to_string(generation) +
                                     " attempt=" + std::to_string(attempt) + " " + *diagnostic,
                                 DiagnosticLevel::warning);
    // A stale repair ends silently, after either attempt: a stop during the
    // pause must not open a connection for a finishing session.
    const bool current =
        self->host_.isRecording(sessionID) && self->transport_.transportGeneration() == generation;
    // With two attempts per repair, a failure of attempt 1 passes on to the timer below, and a
    // failure of attempt 2 defers the stream, but only while the recording and the generation are
    // still the ones it began with.
    if (attempt >= Repair::kAttemptsPerRepair) {
      if (current) self->deferToBatchRecovery(sessionID, message, "attempts_exhausted");
      return;
    }
    if (!current) return;
    self->scheduler_.schedule(
        Repair::kAttemptSpacing, self->mainRunner_,
        [weakSelf, owner, sessionID, generation, task, attempt, message] {
          auto self = weakSelf.lock();
          const auto alive = owner.lock();
          if (!self || !alive || task->isCancelled()) return;
          // Checked again after the pause, because the recording may have stopped or a newer
          // repair may have begun while the timer ran.
          if (!self->host_.isRecording(sessionID) || self->transport_.transportGeneration() != generation) return;
          // The next attempt keeps task and generation: it belongs to the same repair and does not
          // count towards the limit of starts.
          self->runAttempt(sessionID, generation, task, attempt + 1, message);
        },
        platform::TimerClock::continuous);
  };
  // The token's answer may come on any thread: nothing of the ladder is
  // touched before the hop to the main runner.
  accessToken_(kRepairTokenMinimumValiditySeconds, [weakSelf, owner, runner = &mainRunner_, sessionID, generation,
                                                    task, stream, failed](std::optional<std::string>,
                                                                          std::exception_ptr error) {
    // The runner is captured by pointer, which holds because it outlives the ladder. Locking the
    // ladder on the answering thread just to find the runner could make that thread drop the last
    // reference and destroy it there.
    runner->post([weakSelf, owner, sessionID, generation, task, stream, failed, error] {
      auto self = weakSelf.lock();
      const auto alive = owner.lock();
      if (!self || !alive || task->isCancelled()) return;
      if (error) {
        failed(error);
        return;
      }
      // Streamer and configuration are read from the host at this moment and not carried over from
      // the start of the attempt, as the token may have taken a while.
      self->transport_.openReplacement(
          sessionID, generation, self->host_.repairAudioStreamer(), stream->stream,
          self->host_.repairStreamingConfiguration(),
          [weakSelf, owner, sessionID, generation, task, failed](std::exception_ptr opened) {
            auto self = weakSelf.lock();
            const auto alive = owner.lock();
            if (!self || !alive || task->isCancelled()) return;
            if (opened) {
              failed(opened);
              return;
            }
            self->connected(sessionID, generation, task);
          });
    });
  });
}

// Asks for the current session and not for a recording one, so a connection that comes up while
// the session is already finishing still has its sent audio confirmed.
void AlternateSpeechRepairLadder::connected(uint64_t sessionID, uint64_t generation, const DictationTask& task) {
  if (!host_.isCurrentSession(sessionID) || transport_.transportGeneration() != generation) return;
  // The new stream runs: what it sent counts as sent, later failures may
  // start the next repair, and the shown text's progress ends the visible
  // wait.
  if (const auto streamer = host_.repairAudioStreamer()) streamer->journal().confirmRepairedContinuity();
  state_.inProgress = false;
  // Only its own task is dropped; one stored by a newer repair must stay reachable for cancelling.
  if (state_.task == task) state_.task.reset();
}

// ---- Deferral

void AlternateSpeechRepairLadder::deferToBatchRecovery(uint64_t sessionID, const std::string& message,
                                                       const std::string& reason) {
  // Reached when the starts are used up, no replacement stream can be made or the last attempt
  // failed. A session that is no longer current must not leave its failure behind for the next
  // one.
  if (!host_.isCurrentSession(sessionID)) return;
  // Cancelled first, so that a token answer, a timer or a connection result still under way finds
  // its task cancelled and cannot reopen what is torn down below.
  state_.cancelTask();
  state_.inProgress = false;
  host_.repairWaitEnded();
  // Replaces a message remembered earlier, unlike transportFailedWhileCapturing, which keeps the
  // first.
  state_.pendingTransportFailureMessage = message;
  if (const auto streamer = host_.repairAudioStreamer()) streamer->journal().detachProviderStreamForRepair();
  transport_.tearDown();
  host_.transportDegraded(false);
  Diagnostics::shared().record("[AlternateSpeechLiveRepair] session=" + std::to_string(sessionID) +
                                   " phase=terminal_batch_deferred reason=" + reason +
                                   " repairStarts=" + std::to_string(state_.starts) +
                                   " captureContinues=true encryptedRecoveryContinues=true "
                                   "audioCursorAuthority=no_provider_audio_cursor",
                               DiagnosticLevel::warning);
}

}  // namespace rz
