// The dictation controller's watch on the network while it records: the
// quality tracker's verdicts and stalls, and the socket ping that tells a
// stalled alternate-provider connection from a quiet one.
//
// Threading: main thread only, as the rest of the controller.

#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/DictationController.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/NetworkQualitySignals.h"
#include "dictation/SpeechStreamProviderSession.h"
#include "foundation/Diagnostics.h"

namespace rz {

// The tracker's verdicts and stalls reach this controller, and the path
// observer's updates the tracker.
void DictationController::observeNetworkQuality() {
  if (!networkQualityTracker_) return;
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  networkQualityTracker_->onStateChange = [weakSelf](const DictationNetworkQualityState& state) {
    auto self = weakSelf.lock();
    if (!self) return;
    // A verdict about a session that is being repaired would contradict
    // what the repair shows.
    if (self->speechStream_->recoveryPending()) return;
    if (state.kind == DictationNetworkQualityState::Kind::recovered)
      self->cancelNetworkQualityPingProbe("warning_recovered");
    self->observer_->networkQualityChanged(state);
  };
  networkQualityTracker_->onStreamingStall = [weakSelf](uint64_t sessionID) {
    if (auto self = weakSelf.lock()) self->startNetworkQualityPingProbe(sessionID);
  };
  if (networkPathObserver_) {
    std::weak_ptr<DictationNetworkQualityTracker> weakTracker = networkQualityTracker_;
    networkPathObserver_->onUpdate = [weakTracker](const NetworkPathSnapshot& path) {
      if (auto tracker = weakTracker.lock()) tracker->pathChanged(path);
    };
    networkPathObserver_->startIfNeeded();
  }
}

// ---- Network quality ping probe

void DictationController::startNetworkQualityPingProbe(uint64_t sessionID) {
  // Only the alternate provider's socket can be pinged; any other stall
  // would otherwise wait for an answer that never comes.
  if (activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::alternateSpeech) {
    if (networkQualityTracker_) networkQualityTracker_->markStreamingStallUnprobed(sessionID);
    return;
  }
  const std::string session = std::to_string(sessionID);
  if (sessionID != currentSessionID_ || state_ != State::recording) {
    Diagnostics::shared().record("[NetworkQualityProbe] session=" + session +
                                 " phase=unavailable reason=stale_or_inactive_session");
    return;
  }
  if (!alternate_->connection()) {
    handleNetworkQualityPingProbeFailure(sessionID, "Rirerezudu.NetworkQualityProbe", 1);
    return;
  }
  if (pingProbe_.isRunning()) {
    Diagnostics::shared().record("[NetworkQualityProbe] session=" + session + " phase=already_active");
    return;
  }
  // The hooks hold the controller weakly: the probe may outlive neither it
  // nor its session.
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  NetworkQualityPingProbe::Hooks hooks;
  hooks.stillWanted = [weakSelf](uint64_t sessionID, const AlternateSpeechStreamingConnection* connection) {
    auto self = weakSelf.lock();
    return self && sessionID == self->currentSessionID_ && self->state_ == State::recording &&
           self->alternate_->connection().get() == connection && self->networkQualityTracker_ &&
           self->networkQualityTracker_->needsSocketProbe(sessionID);
  };
  hooks.answered = [weakSelf](uint64_t sessionID, int64_t roundTrip) {
    if (auto self = weakSelf.lock()) self->networkQualityTracker_->markSocketResponsive(sessionID, roundTrip);
  };
  hooks.failed = [weakSelf](uint64_t sessionID, const std::string& domain, int64_t code) {
    if (auto self = weakSelf.lock()) self->handleNetworkQualityPingProbeFailure(sessionID, domain, code);
  };
  pingProbe_.start(sessionID, alternate_->connection(), std::move(hooks));
}

void DictationController::cancelNetworkQualityPingProbe(const std::string& reason) {
  if (!pingProbe_.cancel()) return;
  Diagnostics::shared().record("[NetworkQualityProbe] session=" + std::to_string(currentSessionID_) +
                               " phase=cancelled reason=" + reason);
}

void DictationController::handleNetworkQualityPingProbeFailure(uint64_t sessionID, const std::string& domain,
                                                               int64_t code) {
  if (networkQualityTracker_) networkQualityTracker_->markSocketProbeFailed(sessionID, domain, code);
  if (activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::alternateSpeech || state_ != State::recording)
    return;
  const std::string session = std::to_string(sessionID);
  const std::string diagnostic = "health_probe_failed domain=" + domain + " code=" + std::to_string(code);
  if (sessionID != currentSessionID_) {
    const std::string generation = std::to_string(alternate_->transportGeneration());
    Diagnostics::shared().record("[AlternateSpeechTransport] session=" + session +
                                 " phase=stale_failure_ignored eventGeneration=" + generation +
                                 " currentGeneration=" + generation);
    return;
  }
  Diagnostics::shared().record("[AlternateSpeechTransport] session=" + session + " phase=failed " + diagnostic +
                                   " encryptedRecovery=true",
                               DiagnosticLevel::warning);
  // A live repair replaces the connection, which ends the probe.
  // The ping's own error is the evidence, not the stage alone.
  NetworkFailureSignal signal;
  signal.kind = NetworkFailureSignal::kindForDomain(domain);
  signal.stage = NetworkTransportStage::healthProbe;
  signal.code = code;
  handleRecoverableTransportFailure(sessionID, "AlternateSpeech stopped responding to its health check.",
                                    "healthProbe", &signal);
}

}  // namespace rz
