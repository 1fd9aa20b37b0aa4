// The on-device analyzer beside a server provider, as the dictation flow
// uses it: its partials (provisional text or evidence), its failure while
// the server provider goes on, and its transcript as the fallback at the
// finish. The logic lives in HybridProvisionalText and HybridAppleFallback;
// this file lends them the controller's session.

#include "dictation/DictationController.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/HybridAppleBridge.h"
#include "dictation/HybridProvisionalText.h"
#include "platform/clock.h"

namespace rz {

// Lends the controller's state to two helpers that cannot reach it themselves. Each partial or
// failure of the on-device analyzer goes to the provisional-text helper with a context built for
// that one call, a snapshot plus a few callbacks. The fallback helper instead gets a host of
// callbacks that read the controller whenever they are asked, because it is created once and used
// again for later finishes. Both sides share the startup-failed flag: a failure marked through one
// is seen through the other.
bool DictationController::usesAppleProvisionalBridge(DevelopmentTranscriptionProvider provider,
                                                     bool appleSpeechAvailable, bool) {
  return DictationProviderPreparation::usesAppleProvisionalBridge(provider, appleSpeechAvailable);
}

// Being nested in the controller, its static functions may read the controller's non-public
// members, which free functions in this file could not.
struct DictationController::HybridLanes {
  // The plain values are frozen when the context is made, while the callbacks hold the controller
  // by reference and act on it as it is when they run. The context must therefore not outlive the
  // controller, and its trace, review and recovery pointers are borrowed.
  static HybridProvisionalText::Context hybridContext(DictationController& self, uint64_t sessionID) {
    HybridProvisionalText::Context context;
    context.currentSessionID = self.currentSessionID_;
    context.provider = self.activeTranscriptionProvider_;
    // A start still waiting for permission counts as in progress, and so does a finish; the idle
    // and recovery states do not.
    context.sessionInProgress = self.state_ == State::requestingPermission || self.state_ == State::recording ||
                                self.state_ == State::finishing;
    context.authorityEstablished = self.live_.authorityEstablished();
    context.startupFailed = self.hybridAppleStartupFailed_;
    context.trace = self.feedback_.trace().get();
    context.review = self.dictationRecordingReview_.get();
    context.recovery = self.supplementalRecovery_.get();
    context.speechStreamTranscript = self.live_.transcript();
    context.recordingStartedAt = self.recordingStartedAt_;
    context.wallNow = self.clock_.referenceDateSeconds();
    context.uptimeNow = self.clock_.systemUptimeSeconds();
    context.publish = [&self](const std::string& text, const std::string& reason) {
      self.publishFeedbackObservedPartial(text, LocalRecordingSource::systemRecognizer, reason);
    };
    // Copied so that a republish names the provider this context was built for, even if the active
    // one has changed by the time it runs.
    const DevelopmentTranscriptionProvider provider = self.activeTranscriptionProvider_;
    context.republish = [&self, provider, sessionID](const std::string& eventType) {
      self.republishServerTranscript(provider, sessionID, eventType);
    };
    context.markStartupFailed = [&self] { self.hybridAppleStartupFailed_ = true; };
    return context;
  }

  // The controller owns the fallback, so a strong reference kept in these callbacks could hold the
  // controller alive in a cycle. Each callback locks the weak pointer anew and has an answer for a
  // controller that is gone, such as session 0 and not finishing.
  static HybridAppleFallback::Host fallbackHost(const std::weak_ptr<DictationController>& weakSelf) {
    HybridAppleFallback::Host host;
    host.currentSessionID = [weakSelf] {
      auto self = weakSelf.lock();
      return self ? self->currentSessionID_ : 0;
    };
    host.finishing = [weakSelf] {
      auto self = weakSelf.lock();
      return self && self->state_ == State::finishing;
    };
    host.provider = [weakSelf] {
      auto self = weakSelf.lock();
      return self ? self->activeTranscriptionProvider_ : DevelopmentTranscriptionProvider::appleSpeechAnalyzer;
    };
    host.authorityEstablished = [weakSelf] {
      auto self = weakSelf.lock();
      // A controller that is gone reads as having its authority established, and below as having
      // failed its start-up, so these two default to true while finishing defaults to false.
      return !self || self->live_.authorityEstablished();
    };
    host.startupFailed = [weakSelf] {
      auto self = weakSelf.lock();
      return !self || self->hybridAppleStartupFailed_;
    };
    host.markStartupFailed = [weakSelf] {
      if (auto self = weakSelf.lock()) self->hybridAppleStartupFailed_ = true;
    };
    host.cancelFinishWatchdog = [weakSelf] {
      if (auto self = weakSelf.lock()) self->finish_->cancelWatchdog();
    };
    host.complete = [weakSelf](const std::string& transcript, const std::string& source) {
      if (auto self = weakSelf.lock()) self->complete(transcript, source);
    };
    host.operatingSystemMajorVersion = [weakSelf] {
      auto self = weakSelf.lock();
      return self ? self->operatingSystemMajorVersion_ : 0;
    };
    return host;
  }
};

// For a provider other than these two nothing is republished.
void DictationController::republishServerTranscript(DevelopmentTranscriptionProvider provider, uint64_t sessionID,
                                                     const std::string& eventType) {
  // The provisional text was just dropped, so the server's transcript is no
  // longer held back by it.
  if (provider == DevelopmentTranscriptionProvider::alternateSpeech)
    publishAlternateSpeechTranscriptIfReady(sessionID, eventType);
  else if (provider == DevelopmentTranscriptionProvider::speechStreamTranscribe)
    publishSpeechStreamTranscriptIfReady(sessionID, eventType);
}

// The caller's session is passed beside the context, which carries the current one, so the helper
// can tell a late partial from a live one.
void DictationController::consumeHybridApplePartial(const std::string& text, uint64_t sessionID) {
  hybridProvisional_->consumePartial(text, sessionID, HybridLanes::hybridContext(*this, sessionID));
}

void DictationController::handleHybridAppleFailure(const AppleSpeechAnalyzerSessionError& error, uint64_t sessionID) {
  hybridProvisional_->handleFailure(error, sessionID, HybridLanes::hybridContext(*this, sessionID));
}

void DictationController::finishWithHybridAppleFallbackIfAvailable(
    uint64_t sessionID, const std::string& reason, bool waitForStartup,
    std::function<void(HybridAppleFallbackOutcome)> completion) {
  // Built on the first finish and kept, so later calls reuse the bridge and finisher taken here.
  // The session is passed to each run instead of being stored. The weak pointer requires the
  // controller to be owned by a shared pointer.
  if (!hybridFallback_)
    hybridFallback_ = std::make_shared<HybridAppleFallback>(hybridAppleBridge_, HybridLanes::fallbackHost(weak_from_this()),
                                                            hybridAppleFallbackFinisher_);
  hybridFallback_->run(sessionID, reason, waitForStartup, std::move(completion));
}

}  // namespace rz
