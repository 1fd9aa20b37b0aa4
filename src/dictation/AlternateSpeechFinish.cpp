/*
 * Ends one dictation after capture stops. finalize picks one of three ways: complete on the spot,
 * fall back to the on-device text, or drain the queued audio and send a finish command under a
 * timeout. Terminal receipts from the provider enter through applyTerminalReceipt, which weighs
 * them against the initiated_, sent_ and pending_ markers kept by the send path. Waits resume
 * through mainThread_, hold the object weakly and compare the session number again before they
 * carry on. reset clears the markers between dictations.
 */
#include "dictation/AlternateSpeechFinish.h"

#include "dictation/AlternateSpeechFailureDiagnostic.h"
#include "dictation/NetworkQualitySignals.h"
#include "foundation/Diagnostics.h"
#include "platform/cancellation_error.h"
#include "platform/cancellation.h"
#include "platform/text.h"
#include "providers/AlternateSpeechBatchTranscriber.h"
#include "services/BetaServiceError.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

namespace {

std::string boolText(bool value) { return value ? "true" : "false"; }

void note(const std::string& line, DiagnosticLevel level = DiagnosticLevel::notice) {
  Diagnostics::shared().record(line, level);
}

// Used for log lines only; the command sent to the provider is chosen separately in
// sendFinishCommand.
std::string modeName(AlternateSpeechFinish::Mode mode) {
  return mode == AlternateSpeechFinish::Mode::automaticTurns ? "automatic_turns_640" : "manual_explicit_completion";
}

}  // namespace

std::string AlternateSpeechFinish::rawValue(ReceiptSource source) {
  return source == ReceiptSource::done ? "done" : "server_close";
}

std::string AlternateSpeechFinish::rawValue(ReceiptAction action) {
  switch (action) {
    case ReceiptAction::complete: return "complete";
    case ReceiptAction::deferUntilFinishCommandSent: return "defer_until_finish_command_sent";
    case ReceiptAction::recover: return "recover";
  }
  // Reached only for a value outside the enum, which is then logged as the cautious outcome.
  return "recover";
}

std::string AlternateSpeechFinish::rawValue(ExplicitFinishAction action) {
  return action == ExplicitFinishAction::completeImmediately ? "complete_immediately"
                                                             : "continue_existing_finalization";
}

// The object has to be owned by a shared_ptr: the waits take weak_from_this, which is empty for an
// object created any other way, and their callbacks would then return without doing anything.
std::shared_ptr<AlternateSpeechFinish> AlternateSpeechFinish::make(Host host, platform::Scheduler& scheduler,
                                                                   platform::TaskRunner& mainThread) {
  return std::make_shared<AlternateSpeechFinish>(std::move(host), scheduler, mainThread);
}

// Decides without side effects whether the transcript is already complete. Every condition must
// hold: for session 7 the final turn must be recorded for 7, no newer turn may be open, no failure
// or continuity gap may be outstanding, and the text must have more than whitespace. An unset
// final turn compares unequal to any session number, so it leads to the normal finalization.
AlternateSpeechFinish::ExplicitFinishAction AlternateSpeechFinish::explicitFinishAction(
    uint64_t finishingSessionID) const {
  const AlternateSpeechEvents& events = host_.events();
  const bool immediate =
      host_.finishing() && current(finishingSessionID) && host_.mode() == Mode::automaticTurns &&
      !host_.pendingTransportFailureMessage() && !events.accumulator().hasUnresolvedReplacementContinuity() &&
      !events.automaticTurnInProgress() && events.finalAutomaticTurnSessionID() == finishingSessionID &&
      !platform::trimmingWhitespaceAndNewlines(events.accumulator().transcript()).empty();
  return immediate ? ExplicitFinishAction::completeImmediately : ExplicitFinishAction::continueExistingFinalization;
}

void AlternateSpeechFinish::finalize(uint64_t sessionID, int64_t durationMilliseconds) {
  const std::string session = std::to_string(sessionID);
  // The stream has to end first: closeTask waits for the sender loop, which still has the last
  // partial chunk to send.
  host_.finishStreamer();
  note("[AlternateSpeech] session=" + session + " audio ended durationMilliseconds=" +
       std::to_string(durationMilliseconds) + "; flushing queued audio before close");
  const AlternateSpeechEvents& events = host_.events();
  const bool transcriptEmpty = platform::trimmingWhitespaceAndNewlines(events.accumulator().transcript()).empty();
  const auto action = explicitFinishAction(sessionID);
  const auto pendingFailure = host_.pendingTransportFailureMessage();
  note("[AlternateSpeechFinish] session=" + session + " action=" + rawValue(action) +
       " finalTurn=" + boolText(events.finalAutomaticTurnSessionID() == sessionID) +
       " turnInProgress=" + boolText(events.automaticTurnInProgress()) +
       " transcriptEmpty=" + boolText(transcriptEmpty) +
       " replacementContinuityUnresolved=" + boolText(events.accumulator().hasUnresolvedReplacementContinuity()) +
       " pendingTransportFailure=" + boolText(pendingFailure.has_value()));
  if (action == ExplicitFinishAction::completeImmediately) {
    // Set before the host is called, so code that runs inside the two calls below already sees how
    // this dictation ended.
    completedImmediately_ = true;
    note("[AlternateSpeechFinish] session=" + session +
         " action=complete_immediately reason=final_turn_already_committed providerWait=false "
         "transportClose=cleanup");
    host_.establishAuthority(sessionID, "turn.end", "explicit_finish_final_turn");
    host_.completeWithBestTranscript();
    return;
  }
  // A remembered failure also rules out immediate completion in explicitFinishAction, so it always
  // ends up here. No finish command is sent and no watchdog is started on this path.
  if (pendingFailure) {
    host_.finishWithAppleOrRecover(sessionID, *pendingFailure, "pending_transport_failure",
                                   kAppleFallbackAllowanceMilliseconds);
    return;
  }
  closeTask(sessionID);
  // The timeout runs from here, so its 12 seconds cover the sender drain, the connection wait, the
  // send and the provider's answer together, not each step alone.
  startWatchdog(sessionID);
}

// Chains two waits, first for the sender and then for the connection, and posts each continuation
// to the main thread. The callbacks hold only a weak pointer, so a wait that never ends does not
// keep this object alive. The runner is captured by reference because it outlives these waits.
void AlternateSpeechFinish::closeTask(uint64_t sessionID) {
  std::weak_ptr<AlternateSpeechFinish> weakSelf = weak_from_this();
  // Every queued chunk goes out before the finish command.
  platform::TaskRunner& mainThread = mainThread_;
  host_.awaitSender([weakSelf, sessionID, &mainThread] {
    mainThread.post([weakSelf, sessionID, &mainThread] {
      auto self = weakSelf.lock();
      // The dictation may have completed, or a new one begun, while the sender drained; no finish
      // command may go out then.
      if (!self || !self->host_.finishing() || !self->current(sessionID)) return;
      const bool waiting = self->host_.awaitConnection(
          [weakSelf, sessionID, &mainThread](std::shared_ptr<AlternateSpeechStreamingConnection> connection,
                                             std::exception_ptr error) {
            mainThread.post([weakSelf, sessionID, connection, error] {
              auto self = weakSelf.lock();
              if (!self) return;
              if (error || !connection) {
                // A missing connection without an error is turned into a not-configured error, so
                // closingFailed always has something to describe.
                self->closingFailed(sessionID, error ? error
                                                     : std::make_exception_ptr(
                                                           SpeechStreamSessionError::notConfigured()));
                return;
              }
              if (!self->host_.finishing() || !self->current(sessionID)) return;
              self->sendFinishCommand(sessionID, connection);
            });
          });
      // False means the callback will not be called, so the failure has to be raised here;
      // otherwise only the watchdog would end the wait.
      if (!waiting)
        self->closingFailed(sessionID,
                            std::make_exception_ptr(BetaServiceError::unavailable(std::nullopt, std::nullopt)));
    });
  });
}

void AlternateSpeechFinish::sendFinishCommand(uint64_t sessionID,
                                              std::shared_ptr<AlternateSpeechStreamingConnection> connection) {
  const Mode mode = host_.mode();
  const std::string session = std::to_string(sessionID);
  // Marked before the send because a terminal receipt can arrive before the send's completion
  // does. With the marker set, applyTerminalReceipt can defer such a receipt; without it, the
  // receipt would lead to recovery.
  initiated_ = sessionID;
  note("[AlternateSpeech] session=" + session + " finish_command send_started mode=" + modeName(mode) +
       " trigger=explicit_action");
  const std::string command = mode == Mode::automaticTurns ? R"({"type":"close"})" : "finalize";
  std::weak_ptr<AlternateSpeechFinish> weakSelf = weak_from_this();
  platform::TaskRunner& mainThread = mainThread_;
  // The completion uses the mode captured at the send, so it judges the result by the command that
  // went out even if the host's mode has changed since.
  connection->sendCommand(command, [weakSelf, sessionID, mode, session, &mainThread](std::exception_ptr error) {
    mainThread.post([weakSelf, sessionID, mode, session, error] {
      auto self = weakSelf.lock();
      if (!self) return;
      if (error) {
        self->closingFailed(sessionID, error);
        return;
      }
      // sent_ must not be set for a session that is over, so a late confirmation is only logged.
      if (!self->current(sessionID)) {
        note("[AlternateSpeech] session=" + session +
             " finish_command receipt_ignored reason=session_completed_during_send");
        return;
      }
      self->sent_ = sessionID;
      note("[AlternateSpeech] session=" + session + " finish_command sent mode=" + modeName(mode) +
           " trigger=explicit_action");
      // A receipt is held back only until the send is confirmed. Manual mode stops here, as does a
      // receipt deferred for another session.
      if (mode != Mode::automaticTurns || !self->pending_ || self->pending_->sessionID != sessionID) return;
      const ReceiptSource source = self->pending_->source;
      self->pending_.reset();
      note("[AlternateSpeech] session=" + session + " terminal deferred=false source=" + rawValue(source) +
           " reason=finish_command_sent");
      // The receipt is judged afresh, not completed blindly. With sent_ now set it completes if
      // the final turn is still ready, but a turn that opened in the meantime turns it into a
      // recovery, which is left to the caller.
      if (self->applyTerminalReceipt(sessionID, source) == ReceiptAction::recover)
        self->recoverAfterIncompleteReceipt(sessionID, source);
    });
  });
}

// Common exit for a connection or send that failed. A cancellation is not a failure and leaves
// markers and host untouched. Otherwise this session's markers are dropped first, so that a later
// receipt is not deferred for a confirmation that will not come.
void AlternateSpeechFinish::closingFailed(uint64_t sessionID, std::exception_ptr error) {
  if (platform::isCancellationError(error)) return;
  if (pending_ && pending_->sessionID == sessionID) pending_.reset();
  if (initiated_ == sessionID) initiated_.reset();
  if (host_.reportTransportFailure)
    host_.reportTransportFailure(sessionID, NetworkFailureSignal::capture(error, NetworkTransportStage::finalization));
  // Whether the failure still concerns the dictation is the fall-back's
  // own check.
  host_.finishWithAppleOrRecover(sessionID, "Could not finalize AlternateSpeech transcription: " + AlternateSpeechFailureDiagnostic::description(error),
                                 "finish_command_failed", kAppleFallbackAllowanceMilliseconds);
}

void AlternateSpeechFinish::waitForFinishWatchdog(platform::Duration duration, platform::CancellationToken cancelled,
                                                  std::function<void(WatchdogWaitResult)> completion,
                                                  std::shared_ptr<platform::TimerHandle> timer) {
  *timer = scheduler_.schedule(
      duration, mainThread_,
      [cancelled, completion] {
        // The token is read when the timer fires, not when it is armed, so a task already under
        // way at the cancellation reports cancelled instead of elapsed.
        completion(cancelled.isCancelled() ? WatchdogWaitResult::cancelled : WatchdogWaitResult::elapsed);
      },
      platform::TimerClock::continuous);
}

void AlternateSpeechFinish::startWatchdog(uint64_t sessionID) {
  // At most one watchdog is held, so starting a new one ends the previous one.
  cancelWatchdog();
  auto watchdog = std::make_shared<Watchdog>();
  watchdog->sessionID = sessionID;
  watchdog->timer = std::make_shared<platform::TimerHandle>();
  watchdog_ = watchdog;
  std::weak_ptr<AlternateSpeechFinish> weakSelf = weak_from_this();
  // The timer's task holds the watchdog only weakly: the watchdog owns the
  // timer, and a strong hold back would keep both (and this finish's memory)
  // alive whenever the timer is dropped without firing or being cancelled.
  std::weak_ptr<Watchdog> weakWatchdog = watchdog;
  waitForFinishWatchdog(
      kWatchdog, watchdog->cancel.token(),
      [weakSelf, weakWatchdog, sessionID](WatchdogWaitResult result) {
        const std::string session = std::to_string(sessionID);
        if (result == WatchdogWaitResult::cancelled) {
          note("[FinishWatchdog] session=" + session + " action=cancelled");
          return;
        }
        if (result == WatchdogWaitResult::failed) {
          note("[FinishWatchdog] session=" + session + " action=stopped error=unexpected", DiagnosticLevel::warning);
          return;
        }
        auto self = weakSelf.lock();
        auto watchdog = weakWatchdog.lock();
        if (!self || !watchdog) return;
        // Cleared before the fall-back so that hasWatchdog is false and a later cancelWatchdog
        // does not log a cancellation for a timer that fired. The pointer comparison keeps a newer
        // watchdog in place.
        if (self->watchdog_ == watchdog) self->watchdog_.reset();
        if (!self->host_.finishing() || !self->current(sessionID)) return;
        if (self->host_.reportTransportFailure) {
          // No exception exists for a timeout, so the signal is filled in by hand where
          // closingFailed captures one from its error.
          NetworkFailureSignal timedOut;
          timedOut.kind = NetworkFailureSignal::Kind::responseTimeout;
          timedOut.stage = NetworkTransportStage::finalization;
          self->host_.reportTransportFailure(sessionID, timedOut);
        }
        self->host_.finishWithAppleOrRecover(sessionID,
                                             "AlternateSpeech did not finish the transcription in time.",
                                             "finish_timeout", kAppleFallbackAllowanceMilliseconds);
      },
      watchdog->timer);
}

void AlternateSpeechFinish::cancelWatchdog() {
  // Taking the pointer out first makes repeated calls harmless: the second finds nothing, and the
  // cancellation is logged once.
  auto watchdog = std::exchange(watchdog_, nullptr);
  if (!watchdog || watchdog->cancel.isCancelled()) return;
  watchdog->cancel.cancel();
  watchdog->timer->cancel();
  // The cancelled wait ends on a later turn of the main loop, as a
  // cancelled sleep would.
  const uint64_t sessionID = watchdog->sessionID;
  mainThread_.post(
      [sessionID] { note("[FinishWatchdog] session=" + std::to_string(sessionID) + " action=cancelled"); });
}

// Builds the flag part of two log lines. Each pair begins with a space, so the result can be
// appended straight after the source. The style "snake" selects the second names and any other
// value the first.
std::string AlternateSpeechFinish::receiptFlags(uint64_t sessionID, const std::string& style) const {
  const AlternateSpeechEvents& events = host_.events();
  const bool snake = style == "snake";
  const bool transcriptEmpty = platform::trimmingWhitespaceAndNewlines(events.accumulator().transcript()).empty();
  auto pair = [&](const char* camel, const char* snakeName, bool value) {
    return std::string(" ") + (snake ? snakeName : camel) + "=" + boolText(value);
  };
  std::string text = pair("finishCommandInitiated", "finish_command_initiated", initiated_ == sessionID) +
                     pair("finishCommandSent", "finish_command_sent", sent_ == sessionID) +
                     pair("finalTurn", "final_turn", events.finalAutomaticTurnSessionID() == sessionID) +
                     pair("turnInProgress", "turn_in_progress", events.automaticTurnInProgress());
  // The continuity flag is written only in the camel style, so its empty second name is never
  // printed.
  if (!snake)
    text += pair("replacementContinuityUnresolved", "", events.accumulator().hasUnresolvedReplacementContinuity());
  text += pair("transcriptEmpty", "transcript_empty", transcriptEmpty);
  return text;
}

// Weighs a terminal receipt against the finish command's progress. For session 7 with its final
// turn ready, initiated_ 7 and sent_ unset gives a deferral, and sent_ 7 gives completion. With
// neither marker set the result is recover, because the provider ended before it was asked to. An
// open turn or a blank transcript also gives recover. That result only clears the deferred
// receipt; the caller must then call recoverAfterIncompleteReceipt.
AlternateSpeechFinish::ReceiptAction AlternateSpeechFinish::applyTerminalReceipt(uint64_t sessionID,
                                                                                 ReceiptSource source) {
  const AlternateSpeechEvents& events = host_.events();
  const bool transcriptEmpty = platform::trimmingWhitespaceAndNewlines(events.accumulator().transcript()).empty();
  const bool finalTurnReady = events.finalAutomaticTurnSessionID() == sessionID && !events.automaticTurnInProgress() &&
                              !transcriptEmpty;
  ReceiptAction action = ReceiptAction::recover;
  // Tested before the markers, so a continuity gap, a receipt during recording or one for another
  // session can neither complete nor be deferred.
  if (events.accumulator().hasUnresolvedReplacementContinuity() || !host_.finishing() || !current(sessionID)) {
    action = ReceiptAction::recover;
  } else if (sent_ == sessionID && finalTurnReady) {
    action = ReceiptAction::complete;
  } else if (initiated_ == sessionID && sent_ != sessionID && finalTurnReady) {
    action = ReceiptAction::deferUntilFinishCommandSent;
  }
  const std::string session = std::to_string(sessionID);
  note("[AlternateSpeech] terminal received source=" + rawValue(source) + receiptFlags(sessionID, "camel") +
       " action=" + rawValue(action));
  switch (action) {
    case ReceiptAction::recover:
      pending_.reset();
      break;
    case ReceiptAction::deferUntilFinishCommandSent:
      // Only one receipt is kept; a second one that arrives before the send is confirmed replaces
      // it.
      pending_ = PendingReceipt{sessionID, source};
      note("[AlternateSpeech] session=" + session + " terminal deferred=true source=" + rawValue(source) +
           " reason=finish_command_pending");
      break;
    case ReceiptAction::complete:
      // Cleared before the host completes the session, so the completed receipt cannot be applied
      // again when the send is confirmed.
      pending_.reset();
      if (source == ReceiptSource::documentedServerClose)
        note("[AlternateSpeechTransport] session=" + session +
             " phase=server_close_completed action=deliver_live_transcript finalTurn=true");
      host_.completeFinishedSession(sessionID, rawValue(source));
      break;
  }
  return action;
}

void AlternateSpeechFinish::recoverAfterIncompleteReceipt(uint64_t sessionID, ReceiptSource source) {
  const std::string session = std::to_string(sessionID);
  if (!current(sessionID)) {
    // The receipt's own generation is not passed in, so both fields carry the current one; equal
    // numbers in this line do not mean the session was current.
    const std::string generation = std::to_string(host_.transportGeneration());
    note("[AlternateSpeechTransport] session=" + session + " phase=stale_failure_ignored eventGeneration=" +
         generation + " currentGeneration=" + generation);
    return;
  }
  note("[AlternateSpeechTransport] session=" + session + " phase=failed incomplete_terminal_receipt source=" +
           rawValue(source) + receiptFlags(sessionID, "snake") + " encryptedRecovery=true",
       DiagnosticLevel::warning);
  host_.handleRecoverableTransportFailure(sessionID, "AlternateSpeech ended before the Auto-640 transcript drain was proven.",
                                          "providerTerminal");
}

// The watchdog goes first, while its session number is still known for the log. The other markers
// carry a session number, but completedImmediately_ is a plain flag and would otherwise carry over
// into the next dictation.
void AlternateSpeechFinish::reset() {
  cancelWatchdog();
  initiated_.reset();
  sent_.reset();
  pending_.reset();
  completedImmediately_ = false;
}

}  // namespace rz
