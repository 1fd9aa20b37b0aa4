/*
 * Turns provider events for a speech stream into transcript updates, turn completions and failures
 * on the host. Events pass a staleness check, then a request id check, and are then handled
 * according to the host's current mode, manual or automatic turns. Text gathers in one
 * accumulator, and its whole transcript, not the latest piece, is what gets published. Publishing
 * is held back until this transcript has caught up with the on-device one; from then on it is
 * authoritative and the on-device lane is stopped. Accumulator, request id and turn state persist
 * between events until reset() clears them.
 */
#include "dictation/AlternateSpeechEvents.h"

#include <cmath>

#include "dictation/DictationCompletion.h"
#include "dictation/NetworkQualitySignals.h"
#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace rz {

namespace {

std::string boolText(bool value) { return value ? "true" : "false"; }

// Log lines carry counts like this one in place of the transcript text.
std::string characters(const std::string& text) { return std::to_string(platform::characterCount(text)); }

void note(const std::string& line, DiagnosticLevel level = DiagnosticLevel::notice) {
  Diagnostics::shared().record(line, level);
}

}  // namespace

// Either mismatch is enough. If the host has moved from transport generation 3 to 4 within the
// same session, an event tagged 3 is stale.
bool AlternateSpeechEvents::stale(uint64_t sessionID, uint64_t transportGeneration) const {
  return sessionID != host_.currentSessionID() || transportGeneration != host_.transportGeneration();
}

void AlternateSpeechEvents::consume(uint64_t sessionID, uint64_t transportGeneration,
                                    const AlternateSpeechSTTEvent& event) {
  const std::string session = std::to_string(sessionID);
  if (stale(sessionID, transportGeneration)) {
    note("[AlternateSpeechTransport] session=" + session + " phase=stale_event_ignored eventGeneration=" +
         std::to_string(transportGeneration) + " currentGeneration=" + std::to_string(host_.transportGeneration()) +
         " type=" + event.type);
    return;
  }
  const std::string generation = std::to_string(transportGeneration);
  if (event.type == "connected") {
    // Replaces the stored id even when the event has none, which switches off the mismatch check
    // below until an id arrives.
    requestID_ = event.requestID;
    note("[AlternateSpeechTransport] session=" + session + " transportGeneration=" + generation +
         " phase=provider_connected requestIDPresent=" + boolText(event.requestID.has_value()));
    return;
  }
  // Compared only when both sides have an id, so an event without one is accepted.
  if (requestID_ && event.requestID && *event.requestID != *requestID_) {
    note("[AlternateSpeechTransport] session=" + session + " transportGeneration=" + generation +
         " phase=request_id_mismatch_ignored type=" + event.type);
    return;
  }
  const Mode mode = host_.mode();
  const bool automatic = mode == Mode::automaticTurns;
  if (event.type == "transcript") {
    if (!automatic) transcript(sessionID, event);
  } else if (event.type == "turn.start" || event.type == "turn.resume") {
    if (!automatic) return;
    turnInProgress_ = true;
    // A starting or resumed turn updates the accumulator and the trace but publishes nothing;
    // visible text waits for a later update or the end of the turn.
    const auto observation = accumulator_.consume(event, mode);
    traceRevision();
    host_.recordObservation(sessionID, observation);
    note("[AlternateSpeech] session=" + session + " automatic_turn type=" + event.type);
  } else if (event.type == "turn.update" || event.type == "turn.eager_end") {
    if (!automatic) return;
    // Accumulate first: publishing and the summary both read the transcript this call has just
    // changed.
    const auto observation = accumulator_.consume(event, mode);
    turnInProgress_ = true;
    publishIfReady(sessionID, event.type);
    host_.recordObservation(sessionID, observation);
    turnSummary(sessionID, event.type);
  } else if (event.type == "turn.end") {
    if (automatic) turnEnd(sessionID, event);
  } else if (event.type == "error") {
    providerError(sessionID, transportGeneration, event);
  } else if (event.type == "flush_done") {
    // Completes the session only in manual mode and only while the host is finishing; at other
    // times the event has no effect.
    if (automatic || !host_.finishing()) return;
    note("[AlternateSpeech] session=" + session + " flush_done received mode=manual");
    host_.completeFinishedSession(sessionID, "flush_done");
  } else if (event.type == "done") {
    if (!automatic) return;
    // A true result means the receipt did not settle the session, so recovery follows; false needs
    // nothing more here.
    if (host_.applyTerminalReceipt(sessionID, ReceiptSource::done))
      host_.recoverAfterIncompleteReceipt(sessionID, ReceiptSource::done);
  } else {
    note("[AlternateSpeech] ignored event type=" + event.type);
  }
}

// Reached in manual mode only. The order matters: the trace and the publishing step read the
// accumulator after the event has been merged.
void AlternateSpeechEvents::transcript(uint64_t sessionID, const AlternateSpeechSTTEvent& event) {
  const auto observation = accumulator_.consume(event, Mode::manual);
  traceRevision();
  publishIfReady(sessionID, "transcript");
  host_.recordObservation(sessionID, observation);
  note("[AlternateSpeech] session=" + std::to_string(sessionID) +
       " transcript final=" + boolText(event.isFinal.value_or(false)) +
       " deltaCharacters=" + characters(event.text.value_or("")) +
       " totalCharacters=" + characters(accumulator_.transcript()));
}

// Ends the turn with one of three outcomes. An accepted turn marks this session as having a final
// turn and is passed to the host; an empty one clears that mark; anything else is logged as a
// duplicate and leaves the mark as it was. The connection is not closed in any of them.
void AlternateSpeechEvents::turnEnd(uint64_t sessionID, const AlternateSpeechSTTEvent& event) {
  const auto observation = accumulator_.consume(event, Mode::automaticTurns);
  turnInProgress_ = false;
  if (observation.completedTurnAccepted) {
    finalTurnSessionID_ = sessionID;
  } else if (observation.emptyCompletedTurnIgnored) {
    finalTurnSessionID_.reset();
  }
  publishIfReady(sessionID, "turn.end");
  const std::string session = std::to_string(sessionID);
  const std::string continues = boolText(host_.recording());
  if (observation.completedTurnAccepted) {
    // Incremented before the host is told, so turn indexes start at 1 after a reset. Empty and
    // duplicate turns do not use up an index.
    ++acceptedTurns_;
    host_.automaticTurnCompleted(accumulator_.transcript(), sessionID, acceptedTurns_);
    note("[AlternateSpeech] session=" + session + " automatic_turn completed=true turnIndex=" +
         std::to_string(acceptedTurns_) +
         " cumulativeWords=" + std::to_string(DictationCompletion::wordCount(accumulator_.transcript())) +
         " connectionContinues=" + continues);
  } else {
    const char* flag = observation.emptyCompletedTurnIgnored ? "emptyTurnIgnored" : "duplicateFinalIgnored";
    note("[AlternateSpeech] session=" + session + " automatic_turn completed=false " + flag +
         "=true acceptedTurnCount=" + std::to_string(acceptedTurns_) + " connectionContinues=" + continues);
  }
  host_.recordObservation(sessionID, observation);
  turnSummary(sessionID, "turn.end");
}

// Builds a user message and a separate diagnostic. For instance, code "busy" with status 503 gives
// "AlternateSpeech transcription failed (busy)." and "provider_error code=busy status=503";
// without a code the brackets are dropped and the diagnostic says "none".
void AlternateSpeechEvents::providerError(uint64_t sessionID, uint64_t transportGeneration,
                                          const AlternateSpeechSTTEvent& event) {
  std::string message = "AlternateSpeech transcription failed";
  if (event.errorCode) message += " (" + *event.errorCode + ")";
  message += ".";
  const std::string diagnostic = "provider_error code=" + event.errorCode.value_or("none") +
                                 " status=" + (event.statusCode ? std::to_string(*event.statusCode) : "none");
  NetworkFailureSignal signal;
  signal.kind = NetworkFailureSignal::Kind::providerError;
  signal.stage = NetworkTransportStage::providerTerminal;
  if (event.statusCode) signal.code = *event.statusCode;
  // The signal is a local passed by address, so the receiver can use it only during the call. The
  // two flags ask for recovery of the recording and say that this is not a documented server
  // close.
  failure(sessionID, transportGeneration, message, diagnostic, "providerTerminal", true, false, &signal);
}

// Common exit for transport failures. The stage and signal reach the host only when recovery is
// requested; otherwise it receives just the message.
void AlternateSpeechEvents::failure(uint64_t sessionID, uint64_t transportGeneration, const std::string& message,
                                    const std::string& diagnostic, const std::string& stage,
                                    bool recoverCurrentRecording, bool documentedAutomaticServerClose,
                                    const NetworkFailureSignal* signal) {
  const std::string session = std::to_string(sessionID);
  if (stale(sessionID, transportGeneration)) {
    note("[AlternateSpeechTransport] session=" + session + " phase=stale_failure_ignored eventGeneration=" +
         std::to_string(transportGeneration) + " currentGeneration=" + std::to_string(host_.transportGeneration()));
    return;
  }
  // The provider's normal end of an automatic-turns stream is a failure
  // only when the finish cannot prove the transcript drained.
  if (documentedAutomaticServerClose && !host_.applyTerminalReceipt(sessionID, ReceiptSource::documentedServerClose))
    return;
  note("[AlternateSpeechTransport] session=" + session + " phase=failed " + diagnostic +
           " encryptedRecovery=" + boolText(recoverCurrentRecording),
       DiagnosticLevel::warning);
  if (recoverCurrentRecording) {
    host_.handleRecoverableTransportFailure(sessionID, message, stage, signal);
  } else {
    host_.fail(message);
  }
}

void AlternateSpeechEvents::sendReceipt(uint64_t sessionID, uint64_t transportGeneration, int64_t chunks,
                                        int64_t bytes) {
  // Dropped without a log line, unlike stale events and failures. A current receipt is only logged
  // and changes no state.
  if (stale(sessionID, transportGeneration)) return;
  note("[AlternateSpeech] session=" + std::to_string(sessionID) + " transportGeneration=" +
       std::to_string(transportGeneration) + " audio upload drained chunks=" + std::to_string(chunks) +
       " bytes=" + std::to_string(bytes));
}

void AlternateSpeechEvents::publishIfReady(uint64_t sessionID, const std::string& eventType) {
  const std::string& text = accumulator_.transcript();
  // Blank text stops here, so it can neither replace what is shown nor take authority from the
  // on-device lane.
  if (platform::trimmingWhitespaceAndNewlines(text).empty()) return;
  if (!host_.authorityEstablished()) {
    const int64_t appleWords = host_.appleProvisionalWords();
    const int64_t words = DictationCompletion::wordCount(text);
    // Holds the text back while it has fewer words than the on-device transcript. With 12
    // on-device words, 9 are held and 12 take over; with 0 on-device words, the first non-blank
    // text takes over. Once authority is established this comparison is skipped, so a later,
    // shorter transcript is still published.
    if (appleWords > 0 && words < appleWords) {
      note("[HybridTranscription] session=" + std::to_string(sessionID) +
           " phase=transcription_catch_up_held event=" + eventType + " appleWords=" + std::to_string(appleWords) +
           " appleCharacters=" + std::to_string(host_.appleProvisionalCharacters()) +
           " alternateSpeechWords=" + std::to_string(words) + " alternateSpeechCharacters=" + characters(text) +
           " visibleAuthority=apple");
      return;
    }
    establishAuthority(sessionID, eventType, "coverage_catch_up");
  }
  host_.publishPartial(text);
}

void AlternateSpeechEvents::establishAuthority(uint64_t sessionID, const std::string& eventType,
                                               const std::string& authorityReason) {
  // Makes the handover happen once; repeated calls leave the lane and the log alone.
  if (host_.authorityEstablished()) return;
  host_.markAuthorityEstablished();
  // Read before the lane stops: stopping it forgets what it showed.
  const int64_t appleWords = host_.appleProvisionalWords();
  const int64_t appleCharacters = host_.appleProvisionalCharacters();
  host_.stopOnDeviceLane();
  // Stays at -1 when the host has no start time. Otherwise seconds become whole milliseconds with
  // the fraction cut off: 1.2346 seconds logs as 1234.
  int64_t elapsed = -1;
  if (const auto startedAt = host_.hybridStartedAt())
    elapsed = static_cast<int64_t>(
        std::trunc((clock_.referenceDateSeconds() - *startedAt) * 1000.0));
  const std::string& text = accumulator_.transcript();
  note("[HybridTranscription] session=" + std::to_string(sessionID) + " phase=transcription_authoritative event=" +
       eventType + " authorityReason=" + authorityReason + " elapsedMilliseconds=" + std::to_string(elapsed) +
       " replacement=true appleWords=" + std::to_string(appleWords) +
       " appleCharacters=" + std::to_string(appleCharacters) +
       " alternateSpeechWords=" + std::to_string(DictationCompletion::wordCount(text)) +
       " alternateSpeechCharacters=" + characters(text) + " appleStopped=true turnAuthority=alternateSpeech");
}

void AlternateSpeechEvents::turnSummary(uint64_t sessionID, const std::string& type) {
  note("[AlternateSpeech] session=" + std::to_string(sessionID) + " automatic_turn type=" + type +
       " totalCharacters=" + characters(accumulator_.transcript()));
}

// Records the whole accumulated transcript, so it must be called after the accumulator has
// consumed the event.
void AlternateSpeechEvents::traceRevision() { host_.trace("recognition_revision", {{"text", accumulator_.transcript()}}); }

// Forgets the accumulated text, the request id and the turn state together, so that old text is
// not continued and an old id does not reject a new connection's events. Authority is kept by the
// host and is not changed here.
void AlternateSpeechEvents::reset() {
  accumulator_ = AlternateSpeechTranscriptAccumulator();
  requestID_.reset();
  turnInProgress_ = false;
  finalTurnSessionID_.reset();
  acceptedTurns_ = 0;
}

}  // namespace rz
