// The alternate provider's back half as the controller composes it: the
// event consumer and the finish, with what they borrow from the controller
// and its transport session. The components keep their own state; this file
// only lends them the controller's.

#include "dictation/AlternateSpeechEvents.h"
#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/AudioSpeechMetrics.h"
#include "dictation/AlternateSpeechFinish.h"
#include "dictation/AlternateSpeechRepairLadder.h"
#include "dictation/DictationController.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/HybridAppleBridge.h"
#include "dictation/HybridOnDeviceLane.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "reporting/DictationFeedback.h"

namespace rz {

// The components are owned here and call back only while this controller
// lives; the hooks capture it by reference for that reason.
void DictationController::makeAlternateSpeechFlow() {
  // The two parts need each other: the consumer's receipt hooks call alternateFinish_, and the
  // finish reads alternateEvents_. Both hooks look the member up when they run, not here, so
  // either may be built first, but both must exist before an event is delivered or a finish
  // begins.
  makeAlternateSpeechEvents();
  makeAlternateSpeechFinish();
}

// Fills the consumer's table of hooks. The hooks read the controller's members at the moment of
// the call, so a new session id, state or streaming mode is seen without building the consumer
// again. Copying such a value into a hook would freeze it at construction.
void DictationController::makeAlternateSpeechEvents() {
  AlternateSpeechEvents::Host events;
  events.currentSessionID = [this] { return currentSessionID_; };
  // Read anew from the transport session at each call, so an event stamped with an earlier
  // generation can be told from one of the present connection.
  events.transportGeneration = [this] { return alternate_->transportGeneration(); };
  events.mode = [this] { return activeStreamingConfiguration_.mode; };
  events.recording = [this] { return state_ == State::recording; };
  events.finishing = [this] { return state_ == State::finishing; };
  events.trace = [this](const std::string& kind, const std::map<std::string, std::string>& fields) {
    feedback_.trace()->append(kind, fields);
  };
  events.publishPartial = [this](const std::string& text) {
    publishFeedbackObservedPartial(text, std::nullopt, "application_callback");
  };
  events.recordObservation = [this](uint64_t sessionID, const AlternateSpeechTranscriptObservation& observation) {
    recordTranscriptObservation(sessionID, observation);
  };
  events.automaticTurnCompleted = [this](const std::string& transcript, uint64_t sessionID, int64_t turnIndex) {
    // The callback is optional. With none set, a completed turn ends here and is handed to nobody.
    if (onAutomaticTurnCompleted) onAutomaticTurnCompleted(AutomaticTurnCompletion{transcript, sessionID, turnIndex});
  };
  events.completeFinishedSession = [this](uint64_t sessionID, const std::string& marker) {
    completer_->completeFinishedSession(sessionID, marker);
  };
  // Narrows the finish's verdict to a yes or no: recover gives true, and any other action gives
  // false. The consumer therefore cannot tell the other actions apart, and a new action that needs
  // its attention would need a wider hook.
  events.applyTerminalReceipt = [this](uint64_t sessionID, AlternateSpeechEvents::ReceiptSource source) {
    return alternateFinish_->applyTerminalReceipt(sessionID, source) == AlternateSpeechFinish::ReceiptAction::recover;
  };
  events.recoverAfterIncompleteReceipt = [this](uint64_t sessionID, AlternateSpeechEvents::ReceiptSource source) {
    alternateFinish_->recoverAfterIncompleteReceipt(sessionID, source);
  };
  // The signal is a plain pointer handed straight through and may be null. It is not owned here,
  // so whoever wants it after the call must copy what it points to.
  events.handleRecoverableTransportFailure = [this](uint64_t sessionID, const std::string& message,
                                                    const std::string& stage, const NetworkFailureSignal* signal) {
    handleRecoverableTransportFailure(sessionID, message, stage, signal);
  };
  events.fail = [this](const std::string& message) { fail(message, false); };
  // The flag lives in live_, not in the consumer. Arming the on-device bridge sets it to false,
  // and a recording without a bridge starts with it already true.
  events.authorityEstablished = [this] { return live_.authorityEstablished(); };
  events.markAuthorityEstablished = [this] { live_.setAuthorityEstablished(true); };
  events.appleProvisionalWords = [this] { return onDevice_->bridge()->provisionalWords; };
  events.appleProvisionalCharacters = [this] { return onDevice_->bridge()->provisionalCharacters; };
  events.hybridStartedAt = [this] { return onDevice_->startedAt(); };
  // Stops the on-device side in steps: the startup, then a running session, then its text, then
  // its share of the audio. The fan-out itself stays in place, because its primary sink still
  // carries the microphone's audio to the streamer.
  events.stopOnDeviceLane = [this] {
    // Only the lane stops: an analyzer failure stays known to the finish.
    onDevice_->bridge()->cancelStartup();
    // There may be no session yet, or none at all; the text and the audio lane below are still
    // dealt with in that case.
    if (const auto session = onDevice_->bridge()->session()) {
      // The explicit cancel is limited to major version 26 and later. For example, on 15 the
      // session is released without it, and on 26 it is cancelled first and then released.
      if (operatingSystemMajorVersion_ >= 26) session->cancel();
      onDevice_->bridge()->releaseSession();
    }
    // Cleared so that a later reader does not take the stopped lane's last text for a current one.
    onDevice_->bridge()->latestProvisionalTranscript.clear();
    if (hybridFanout_) {
      // stopWhileLocked relies on its caller holding the lane's lock. The guard takes it first and
      // keeps it until the end of this block. The outer check is needed because a recording
      // without the bridge has no fan-out.
      auto& lane = hybridFanout_->appleLane();
      std::lock_guard guard(lane.lock());
      lane.stopWhileLocked();
    }
  };
  alternateEvents_ = std::make_unique<AlternateSpeechEvents>(std::move(events), clock_);
}

// Lends the finish what it needs to end a recording: waiting for the sender and the connection,
// the ways to complete, and the ways out when the transport fails. As with the consumer, state is
// read when a hook runs.
void DictationController::makeAlternateSpeechFinish() {
  AlternateSpeechFinish::Host finish;
  finish.currentSessionID = [this] { return currentSessionID_; };
  finish.finishing = [this] { return state_ == State::finishing; };
  finish.mode = [this] { return activeStreamingConfiguration_.mode; };
  // The written return type matters: a deduced one would be a value, not a reference to the
  // consumer that goes on receiving events.
  finish.events = [this]() -> const AlternateSpeechEvents& { return *alternateEvents_; };
  finish.pendingTransportFailureMessage = [this] { return repairLadder().pendingTransportFailureMessage(); };
  finish.finishStreamer = [this] {
    // A finish can come when no streamer is held, and there is then nothing to close.
    if (audioStreamer_) audioStreamer_->finish();
  };
  // The finish continues inside resume, not after this call, so anything that depends on the input
  // having been sent belongs in the callback.
  finish.awaitSender = [this](std::function<void()> resume) { alternate_->awaitInputSent(std::move(resume)); };
  finish.awaitConnection = [this](AlternateSpeechFinish::ConnectionReady ready) {
    return alternate_->whenConnected(std::move(ready));
  };
  finish.establishAuthority = [this](uint64_t sessionID, const std::string& eventType, const std::string& reason) {
    establishAlternateSpeechAuthority(sessionID, eventType, reason);
  };
  // This way out takes the text from the live transcript, while the next hook names a session and
  // a marker and leaves the rest to the completer.
  finish.completeWithBestTranscript = [this] { completeWithBestTranscript(); };
  finish.completeFinishedSession = [this](uint64_t sessionID, const std::string& marker) {
    completer_->completeFinishedSession(sessionID, marker);
  };
  finish.finishWithAppleOrRecover = [this](uint64_t sessionID, const std::string& message, const std::string& reason,
                                           int64_t allowance) {
    finishAlternateSpeechWithAppleOrRecover(sessionID, message, reason, allowance);
  };
  // Unlike the consumer's hook of the same name, this one has no signal to pass, so the failure is
  // described by its message and stage alone.
  finish.handleRecoverableTransportFailure = [this](uint64_t sessionID, const std::string& message,
                                                    const std::string& stage) {
    handleRecoverableTransportFailure(sessionID, message, stage);
  };
  finish.transportGeneration = [this] { return alternate_->transportGeneration(); };
  // Gives evidence to the tracker and does not itself start a recovery. The tracker is optional,
  // and without it the report is dropped.
  finish.reportTransportFailure = [this](uint64_t sessionID, const std::string& stage) {
    if (networkQualityTracker_) networkQualityTracker_->transportFailed(sessionID, stage);
  };
  alternateFinish_ = AlternateSpeechFinish::make(std::move(finish), scheduler_);
}

void DictationController::consumeAlternateSpeechEvent(uint64_t sessionID, uint64_t transportGeneration,
                                                      const AlternateSpeechSTTEvent& event) {
  // No check is made here. The session id and generation travel with the event so that the
  // consumer can compare them with its hooks.
  alternateEvents_->consume(sessionID, transportGeneration, event);
}

void DictationController::consumeAlternateSpeechFailure(uint64_t sessionID, uint64_t transportGeneration,
                                                        const std::string& message, const std::string& diagnostic,
                                                        const std::string& stage, bool recoverCurrentRecording,
                                                        bool documentedAutomaticServerClose,
                                                        const NetworkFailureSignal* signal) {
  alternateEvents_->failure(sessionID, transportGeneration, message, diagnostic, stage, recoverCurrentRecording,
                            documentedAutomaticServerClose, signal);
}

void DictationController::publishAlternateSpeechTranscriptIfReady(uint64_t sessionID, const std::string& eventType) {
  alternateEvents_->publishIfReady(sessionID, eventType);
}

void DictationController::establishAlternateSpeechAuthority(uint64_t sessionID, const std::string& eventType,
                                                            const std::string& authorityReason) {
  alternateEvents_->establishAuthority(sessionID, eventType, authorityReason);
}

bool DictationController::applyAutomaticTerminalReceipt(uint64_t sessionID,
                                                        AlternateSpeechFinish::ReceiptSource source) {
  // Must map the verdict as the consumer's hook above does, or the same receipt would be judged
  // differently depending on the route it took.
  return alternateFinish_->applyTerminalReceipt(sessionID, source) ==
         AlternateSpeechFinish::ReceiptAction::recover;
}

void DictationController::recoverAfterIncompleteAutomaticTerminalReceipt(uint64_t sessionID,
                                                                         AlternateSpeechFinish::ReceiptSource source) {
  alternateFinish_->recoverAfterIncompleteReceipt(sessionID, source);
}

void DictationController::completeWithBestTranscript() {
  // Stays empty without a streamer, which keeps "nothing was measured" apart from metrics that
  // measured zero.
  std::optional<AudioSpeechMetrics> metrics;
  if (audioStreamer_) metrics = audioStreamerSpeechMetrics();
  // Trimming can leave an empty transcript, for example from text of spaces and line breaks, and
  // it is passed on as it is. Deciding what that means is left to the completer.
  completer_->complete(platform::trimmingWhitespaceAndNewlines(alternateEvents_->accumulator().transcript()), "live_stream",
           metrics);
}

const std::shared_ptr<AlternateSpeechStreamingConnection>& DictationController::connection() const {
  // Refers to the transport session's own pointer, so it can show a different connection later.
  // Copy the shared pointer to hold on to one particular connection.
  return alternate_->connection();
}

bool DictationController::hasFinishWatchdogTask() const {
  // Either of two separate watchdogs can be guarding a finish, so both are asked.
  return finish_->hasWatchdog() || alternateFinish_->hasWatchdog();
}

}  // namespace rz
