/*
 * Joins the analyzer bridge, the provisional text and the fallback finish to one controller.
 * Start-up flows from the prepared analyzer through a short-lived slot into the bridge, whose
 * partials and failures come back here and go on to the provisional text with a fresh picture of
 * the session. The closures given to the bridge and the fallback hold the owner weakly and lock it
 * for the length of each call, so the lane and its host stay reachable while they run. The
 * start-up mark is shared by the provisional text and the fallback.
 */
#include "dictation/HybridOnDeviceLane.h"

#include <utility>

#include "dictation/DictationProviderPreparation.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "platform/clock.h"

namespace rz {

HybridOnDeviceLane::HybridOnDeviceLane(Host& host, std::weak_ptr<void> owner, const platform::Clock& clock,
                                       platform::TaskRunner& mainRunner, HybridAppleBridge::Analyzer analyzer,
                                       HybridAppleFallback::Finisher finisher)
    : host_(host), owner_(std::move(owner)), clock_(clock), mainRunner_(mainRunner), finisher_(std::move(finisher)) {
  // Made in the body, after the initializer list, because `bridgeHost` copies `owner_` into its
  // closures. The provisional text then shares this same bridge.
  bridge_ = HybridAppleBridge::make(bridgeHost(), std::move(analyzer), mainRunner);
  provisional_ = std::make_shared<HybridProvisionalText>(bridge_);
}

// The bridge's closures outlive no owner: each asks for it first and, without
// it, answers as if the session were gone.
HybridAppleBridge::Host HybridOnDeviceLane::bridgeHost() {
  HybridAppleBridge::Host bridge;
  auto owner = owner_;
  bridge.currentSessionID = [this, owner]() -> uint64_t {
    const auto alive = owner.lock();
    return alive ? host_.currentSessionID() : 0;
  };
  bridge.sessionInProgress = [this, owner] {
    const auto alive = owner.lock();
    return alive && host_.sessionInProgress();
  };
  bridge.activeProvider = [this, owner] {
    const auto alive = owner.lock();
    return alive ? host_.activeProvider() : DevelopmentTranscriptionProvider::speechStreamTranscribe;
  };
  // Without an owner the server counts as having taken over, which leaves the analyzer no claim to
  // the transcript.
  bridge.alternateAuthorityEstablished = [this, owner] {
    const auto alive = owner.lock();
    return !alive || host_.serverAuthorityEstablished();
  };
  bridge.takePreparedAnalyzer = [this, owner]() -> std::shared_ptr<void> {
    const auto alive = owner.lock();
    // The exchange empties the slot, so a second call gets null and one prepared analyzer cannot
    // serve two starts.
    return alive ? std::exchange(handedOverAnalyzer_, nullptr) : nullptr;
  };
  bridge.stopSupplementalMonitoring = [this, owner] {
    if (const auto alive = owner.lock()) host_.stopSupplementalMonitoring();
  };
  bridge.cancelAlternateFallback = [this, owner] {
    if (const auto alive = owner.lock()) host_.cancelAlternateAppleFallback();
  };
  bridge.consumePartial = [this, owner](const std::string& text, uint64_t sessionID) {
    if (const auto alive = owner.lock()) consumePartial(text, sessionID);
  };
  bridge.handleFailure = [this, owner](const AppleSpeechAnalyzerSessionError& error, uint64_t sessionID) {
    if (const auto alive = owner.lock()) handleFailure(error, sessionID);
  };
  bridge.republish = [this, owner](DevelopmentTranscriptionProvider provider, uint64_t sessionID,
                                   const std::string& eventType) {
    if (const auto alive = owner.lock()) host_.republishServerTranscript(provider, sessionID, eventType);
  };
  return bridge;
}

// The answers given without an owner all lead the fallback to unavailable: session 0, not
// finishing, and a provider that `run` turns down at its first check.
HybridAppleFallback::Host HybridOnDeviceLane::fallbackHost() {
  HybridAppleFallback::Host host;
  auto owner = owner_;
  host.currentSessionID = [this, owner]() -> uint64_t {
    const auto alive = owner.lock();
    return alive ? host_.currentSessionID() : 0;
  };
  host.finishing = [this, owner] {
    const auto alive = owner.lock();
    return alive && host_.finishing();
  };
  host.provider = [this, owner] {
    const auto alive = owner.lock();
    return alive ? host_.activeProvider() : DevelopmentTranscriptionProvider::appleSpeechAnalyzer;
  };
  host.authorityEstablished = [this, owner] {
    const auto alive = owner.lock();
    return !alive || host_.serverAuthorityEstablished();
  };
  host.startupFailed = [this, owner] {
    const auto alive = owner.lock();
    // This is only the lane's mark; the fallback combines it with the bridge's own.
    return !alive || startupFailed_;
  };
  host.markStartupFailed = [this, owner] {
    if (const auto alive = owner.lock()) startupFailed_ = true;
  };
  host.cancelFinishWatchdog = [this, owner] {
    if (const auto alive = owner.lock()) host_.cancelFinishWatchdog();
  };
  host.complete = [this, owner](const std::string& transcript, const std::string& source) {
    if (const auto alive = owner.lock()) host_.complete(transcript, source);
  };
  host.operatingSystemMajorVersion = [this, owner] {
    const auto alive = owner.lock();
    // 0 is below the 26 that the analyzer's own finish requires, so a lost owner refuses it.
    return alive ? host_.operatingSystemMajorVersion() : 0;
  };
  return host;
}

void HybridOnDeviceLane::armForRecording(bool startupFailed) {
  startupFailed_ = startupFailed;
  startedAt_ = clock_.referenceDateSeconds();
}

void HybridOnDeviceLane::releaseBridge() {
  bridge_->reset();
  // An analyzer still in the slot is dropped as well, so the next session cannot pick it up.
  handedOverAnalyzer_.reset();
}

void HybridOnDeviceLane::start(uint64_t sessionID, const platform::AudioFormat& inputFormat,
                               std::shared_ptr<HybridProviderAudioFanout> fanout,
                               DevelopmentTranscriptionProvider primaryProvider,
                               DictationProviderPreparation& preparation) {
  // Armed before the prepared analyzer is asked for, so the bridge already belongs to this
  // session's fan-out if the hand-over comes later. The request holds the bridge weakly and does
  // not prolong its life.
  bridge_->arm(fanout);
  std::weak_ptr<HybridAppleBridge> weakBridge = bridge_;
  preparation.takePreparedAppleSpeechAnalyzer([this, owner = owner_, weakBridge, sessionID, inputFormat, fanout,
                                               primaryProvider](std::shared_ptr<void> prepared) {
    const auto alive = owner.lock();
    auto bridge = weakBridge.lock();
    if (!alive || !bridge) return;
    // The bridge checks the session itself and lets a stale hand-over go.
    handedOverAnalyzer_ = std::move(prepared);
    // The bridge collects the analyzer through `takePreparedAnalyzer`, so the slot must be filled
    // before this call.
    bridge->start(sessionID, inputFormat, fanout, primaryProvider);
    // Whatever the bridge did not take is let go here; left in the slot, it could be handed to a
    // later session's start.
    handedOverAnalyzer_.reset();
  });
}

// The handler captures the runner and a weak bridge, not the lane, because it is called off the
// main thread. The bridge is locked only inside the posted task, so its last reference is not
// dropped on the fan-out's queue. The runner must outlive the handler.
std::function<void()> HybridOnDeviceLane::replayOverflowHandler(uint64_t sessionID) const {
  std::weak_ptr<HybridAppleBridge> weakBridge = bridge_;
  return [runner = &mainRunner_, weakBridge, sessionID] {
    runner->post([weakBridge, sessionID] {
      if (auto bridge = weakBridge.lock()) bridge->handleReplayOverflow(sessionID);
    });
  };
}

HybridProvisionalText::Context HybridOnDeviceLane::context(uint64_t sessionID) {
  HybridProvisionalText::Context context;
  // The host fills its part first; the fields assigned below then replace anything it wrote to
  // them.
  host_.describeSession(context);
  context.currentSessionID = host_.currentSessionID();
  context.provider = host_.activeProvider();
  context.sessionInProgress = host_.sessionInProgress();
  context.authorityEstablished = host_.serverAuthorityEstablished();
  context.startupFailed = startupFailed_;
  // Wall time uses the same reference clock as `startedAt_`, so the two can be compared: armed at
  // 1000.0 and read at 1002.5 is 2.5 seconds. Uptime is a separate scale and must not be mixed
  // with either.
  context.wallNow = clock_.referenceDateSeconds();
  context.uptimeNow = clock_.systemUptimeSeconds();
  const DevelopmentTranscriptionProvider provider = context.provider;
  // Bound to the provider read above, even if the active one changes later. Unlike the bridge's
  // closures, this one and the next hold `this` without asking for the owner, so they rely on the
  // caller keeping it alive.
  context.republish = [this, provider, sessionID](const std::string& eventType) {
    host_.republishServerTranscript(provider, sessionID, eventType);
  };
  context.markStartupFailed = [this] { startupFailed_ = true; };
  return context;
}

void HybridOnDeviceLane::consumePartial(const std::string& text, uint64_t sessionID) {
  // The context is rebuilt for each partial. It carries the host's current session beside the
  // `sessionID` the partial came with, which lets a stale one be told apart.
  provisional_->consumePartial(text, sessionID, context(sessionID));
}

void HybridOnDeviceLane::handleFailure(const AppleSpeechAnalyzerSessionError& error, uint64_t sessionID) {
  provisional_->handleFailure(error, sessionID, context(sessionID));
}

void HybridOnDeviceLane::finishWithFallback(uint64_t sessionID, const std::string& reason, bool waitForStartup,
                                            std::function<void(HybridAppleFallbackOutcome)> completion) {
  // Kept after the first use, because destroying it would silence a finish still waiting. It can
  // serve later sessions too, since its closures read the host's state at each call.
  if (!fallback_) fallback_ = std::make_shared<HybridAppleFallback>(bridge_, fallbackHost(), finisher_);
  fallback_->run(sessionID, reason, waitForStartup, std::move(completion));
}

}  // namespace rz
