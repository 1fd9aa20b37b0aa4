/*
 * Brings an on-device analyzer up beside the primary provider of a dictation and connects it to
 * the captured audio. A start uses a prepared analyzer or prepares one, starts a session and
 * attaches it to the fan-out, checking on the way that the dictation still wants it. One startup
 * task stands for the whole asynchronous path: calling it off makes late completions harmless, and
 * ending it releases those who wait. Arming comes before a start, because it clears the previous
 * dictation's state. If the analyzer fails, only this lane stops; the primary provider's audio
 * goes on.
 */
#include "dictation/HybridAppleBridge.h"

#include <mutex>

#include "foundation/Diagnostics.h"
#include "platform/cancellation.h"
#include "platform/caught_error.h"
#include "platform/clock.h"

namespace rz {

namespace {

using Provider = DevelopmentTranscriptionProvider;

// Used only as the role in the attach diagnostic; it does not steer the bridge.
std::string roleOf(Provider primary) {
  return primary == Provider::speechStreamTranscribe ? "first_word_then_background_gpt_context" : "provisional";
}

}  // namespace

// Both callbacks capture their own copy of `platform`, so the analyzer can be used after the
// caller's reference is gone.
HybridAppleAnalyzer HybridAppleAnalyzer::over(const AppleSpeechAnalyzerPlatform& platform) {
  HybridAppleAnalyzer analyzer;
  analyzer.prepare = [platform](uint64_t preparationID, AppleSpeechAnalyzerPreparation::Completion completion) {
    AppleSpeechAnalyzerPreparation::prepare(platform, preparationID, std::move(completion));
  };
  analyzer.start = [platform](const platform::AudioFormat& inputFormat, uint64_t sessionID,
                             std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation, bool prewarmHit,
                             AppleSpeechAnalyzerSession::Handlers handlers,
                             AppleSpeechAnalyzerSession::Completion completion) {
    AppleSpeechAnalyzerSession::start(platform, inputFormat, sessionID, std::move(preparation), prewarmHit,
                                      std::move(handlers), std::move(completion));
  };
  return analyzer;
}

// The bridge has to be owned by a shared_ptr: its callbacks hold it through weak_from_this(), and
// without a shared owner they would find nothing and return silently.
std::shared_ptr<HybridAppleBridge> HybridAppleBridge::make(Host host, Analyzer analyzer,
                                                           platform::TaskRunner& mainThread) {
  return std::make_shared<HybridAppleBridge>(std::move(host), std::move(analyzer), mainThread);
}

HybridAppleBridge::HybridAppleBridge(Host host, Analyzer analyzer, platform::TaskRunner& mainThread)
    : host_(std::move(host)), analyzer_(std::move(analyzer)), mainThread_(mainThread) {}

// The reset comes first because it also drops the fan-out; the other way round it would discard
// the one just given.
void HybridAppleBridge::arm(std::shared_ptr<HybridProviderAudioFanout> fanout) {
  reset();
  fanout_ = std::move(fanout);
}

// The startup is called off before the session is dropped, so an analyzer that is still coming up
// cancels itself when its completion arrives. Waiters are released, not lost. Clearing
// startupFailed_ lets the next dictation start the lane again.
void HybridAppleBridge::reset() {
  cancelTasks();
  if (session_) session_->cancel();
  session_.reset();
  fanout_.reset();
  startupFailed_ = false;
  provisionalWords = 0;
  provisionalCharacters = 0;
  latestProvisionalTranscript.clear();
  latestEvidenceTranscript.clear();
  fallbackFinalizationStarted = false;
}

void HybridAppleBridge::cancelTasks() {
  cancelStartup();
}

// With no startup pending both steps do nothing, so it can be called at any time.
void HybridAppleBridge::cancelStartup() {
  if (startupTask_) startupTask_->cancel();
  endStartup(startupTask_);
}

// Each way a startup can end passes through here. `task` may refer to startupTask_ itself, as in
// cancelStartup, so it must not be read once the slot is reset.
void HybridAppleBridge::endStartup(const DictationTask& task) {
  // Only the current task may end the startup. If start A was replaced by start B, a late
  // completion of A leaves B's slot and waiters alone.
  if (!task || startupTask_ != task) return;
  startupTask_.reset();
  // A waiter may start the next step of the dictation; it runs from the
  // main loop, never inside the bridge's own call.
  for (auto& waiter : std::exchange(startupWaiters_, {})) mainThread_.post(std::move(waiter));
}

// `resume` is posted once the startup ends, whether it succeeded, failed or was called off, so it
// has to check the outcome itself. With no startup pending it is posted at once, which keeps the
// call asynchronous in both cases.
void HybridAppleBridge::whenStartupEnds(std::function<void()> resume) {
  if (!startupTask_) {
    mainThread_.post(std::move(resume));
    return;
  }
  startupWaiters_.push_back(std::move(resume));
}

// Marks the lane failed first, so the eligibility checks refuse any start that is still under way.
// The fan-out is kept, since it also serves the primary provider; only its on-device lane is
// stopped.
void HybridAppleBridge::stopAfterAnalyzerFailure() {
  startupFailed_ = true;
  if (session_) session_->cancel();
  session_.reset();
  if (fanout_) {
    auto& lane = fanout_->appleLane();
    // stopWhileLocked() relies on the caller holding the lane's lock.
    std::lock_guard guard(lane.lock());
    lane.stopWhileLocked();
  }
}

bool HybridAppleBridge::eligibleBeforeStart(uint64_t sessionID, Provider primary) const {
  return sessionID == host_.currentSessionID() && host_.activeProvider() == primary && !startupFailed_ &&
         host_.sessionInProgress();
}

// Stricter than the check before the start, because time has passed while the analyzer came up.
bool HybridAppleBridge::eligibleAfterStart(uint64_t sessionID, Provider primary) const {
  if (sessionID != host_.currentSessionID() || host_.activeProvider() != primary || startupFailed_) return false;
  // With the alternate provider, on-device text is wanted only until that provider has authority;
  // with the speech stream this does not matter. For example, a start that completes after the
  // alternate provider gained authority is dropped, while one beside the speech stream goes on.
  const bool primaryAllows =
      primary == Provider::speechStreamTranscribe ||
      (primary == Provider::alternateSpeech && !host_.alternateAuthorityEstablished());
  return primaryAllows && host_.sessionInProgress();
}

void HybridAppleBridge::start(uint64_t sessionID, const platform::AudioFormat& inputFormat,
                              std::shared_ptr<HybridProviderAudioFanout> fanout, Provider primary) {
  auto task = makeDictationTask();
  // An earlier start is called off before the new task takes the slot, so two starts never compete
  // for it.
  cancelStartup();
  startupTask_ = task;
  // Taken before the eligibility check, so a preparation is used up even when this start goes no
  // further.
  auto prepared = host_.takePreparedAnalyzer ? host_.takePreparedAnalyzer() : nullptr;
  if (!eligibleBeforeStart(sessionID, primary)) {
    // Let go, not cancelled: the preparation is simply released.
    prepared.reset();
    endStartup(task);
    return;
  }
  // A null or foreign preparation gives null here. The `true` records that the session starts from
  // a prewarmed analyzer.
  if (auto preparation = AppleSpeechAnalyzerPreparation::fromOpaque(prepared)) {
    startSession(sessionID, inputFormat, std::move(fanout), primary, std::move(preparation), true, task);
    return;
  }
  // Nothing prepared, or a preparation of another kind: prepare afresh.
  std::weak_ptr<HybridAppleBridge> weakSelf = weak_from_this();
  // The closure holds the bridge weakly, so a slow preparation does not keep it alive, and it owns
  // the fan-out until it is handed on.
  analyzer_.prepare(sessionID, [weakSelf, task, sessionID, inputFormat, fanout = std::move(fanout), primary](
                                   std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation,
                                   std::exception_ptr error) mutable {
    auto self = weakSelf.lock();
    // No endStartup here: whoever cancelled the task has already emptied the slot and released the
    // waiters.
    if (!self || task->isCancelled()) return;
    if (error || !preparation) {
      // The startup ends before the failure is reported, so the host's handler already finds no
      // startup pending.
      self->endStartup(task);
      self->reportStartFailure(error, sessionID);
      return;
    }
    self->startSession(sessionID, inputFormat, std::move(fanout), primary, std::move(preparation), false, task);
  });
}

void HybridAppleBridge::startSession(uint64_t sessionID, const platform::AudioFormat& inputFormat,
                                     std::shared_ptr<HybridProviderAudioFanout> fanout, Provider primary,
                                     std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation, bool prewarmHit,
                                     DictationTask task) {
  std::weak_ptr<HybridAppleBridge> weakSelf = weak_from_this();
  AppleSpeechAnalyzerSession::Handlers handlers;
  // The session ID travels with each text and failure, so the host can tell which dictation a late
  // one belongs to.
  handlers.onPartial = [weakSelf, sessionID](const std::string& text) {
    auto self = weakSelf.lock();
    if (self && self->host_.consumePartial) self->host_.consumePartial(text, sessionID);
  };
  handlers.onFailure = [weakSelf, sessionID](const AppleSpeechAnalyzerSessionError& error) {
    auto self = weakSelf.lock();
    if (self && self->host_.handleFailure) self->host_.handleFailure(error, sessionID);
  };
  analyzer_.start(
      inputFormat, sessionID, std::move(preparation), prewarmHit, std::move(handlers),
      [weakSelf, task, sessionID, fanout = std::move(fanout), primary](
          std::shared_ptr<AppleSpeechAnalyzerSession> session, std::exception_ptr error) mutable {
        auto self = weakSelf.lock();
        if (!self || task->isCancelled()) {
          // The start was called off while the analyzer came up: it must not
          // keep running unattached.
          if (session) session->cancel();
          return;
        }
        if (error || !session) {
          self->endStartup(task);
          self->reportStartFailure(error, sessionID);
          return;
        }
        // The dictation may have ended, changed provider or failed meanwhile. That is no analyzer
        // failure, so the session is cancelled without a report.
        if (!self->eligibleAfterStart(sessionID, primary)) {
          self->endStartup(task);
          session->cancel();
          return;
        }
        // Attached before the startup ends, so a successful start never leaves a gap with neither
        // a session nor a startup task, which the finishing code reads as an absent lane.
        self->attach(sessionID, std::move(fanout), primary, std::move(session));
        self->endStartup(task);
      });
}

void HybridAppleBridge::attach(uint64_t sessionID, std::shared_ptr<HybridProviderAudioFanout> fanout,
                               Provider primary, std::shared_ptr<AppleSpeechAnalyzerSession> session) {
  // The sink holds the session's audio input, not the session or the bridge, so the fan-out keeps
  // neither alive through it.
  const bool attached = fanout && fanout->attachAppleSink([input = session->audioInput()](
                                                              const platform::PCMBuffer& buffer) {
    if (input) input->append(buffer);
  });
  // Without a fan-out, or when it refuses the sink, the analyzer would miss part of the audio, so
  // the lane is given up as an overflow.
  if (!attached) {
    session->cancel();
    handleReplayOverflow(sessionID);
    return;
  }
  // The bridge takes hold of the session before the flush lets buffered audio move towards it.
  session_ = session;
  fanout->flush(primary != Provider::speechStreamTranscribe);
  const auto snapshot = fanout->snapshot();
  Diagnostics::shared().record("[HybridTranscription] session=" + std::to_string(sessionID) +
                               " phase=apple_bridge_ready primaryProvider=" +
                               developmentTranscriptionProviderName(primary) + " role=" + roleOf(primary) +
                               " replayedBuffers=" + std::to_string(snapshot.replayedAppleBuffers) +
                               " capturedBuffers=" + std::to_string(snapshot.capturedBuffers));
}

void HybridAppleBridge::reportStartFailure(std::exception_ptr error, uint64_t sessionID) {
  if (!host_.handleFailure) return;
  const platform::CaughtError caught(std::move(error));
  // A start that was called off is no failure of the analyzer.
  if (caught.isCancellation()) return;
  // A typed error reaches the host unchanged, so it can tell the cases apart.
  if (const auto* analyzerError = caught.as<AppleSpeechAnalyzerSessionError>()) {
    host_.handleFailure(*analyzerError, sessionID);
    return;
  }
  // No error, or a foreign one, says nothing the dictation flow could act on.
  host_.handleFailure(AppleSpeechAnalyzerSessionError(AppleSpeechAnalyzerSessionError::Case::analysisFailed),
                      sessionID);
}

// Gives up the on-device lane when it cannot receive the whole audio, while the primary provider
// continues. The guards let it act once per armed dictation: the first run sets startupFailed_,
// and a repeat returns there.
void HybridAppleBridge::handleReplayOverflow(uint64_t sessionID) {
  const Provider provider = host_.activeProvider();
  if (sessionID != host_.currentSessionID()) return;
  if (provider != Provider::alternateSpeech && provider != Provider::speechStreamTranscribe) return;
  if (!host_.sessionInProgress() || startupFailed_) return;
  std::string reason = BufferedAudioSink::kBoundedOverflow;
  // Read before the lane is stopped below; the general overflow reason stands in when the fan-out
  // names none.
  if (fanout_) reason = fanout_->snapshot().appleFailureReason.value_or(reason);
  startupFailed_ = true;
  if (provider == Provider::speechStreamTranscribe && host_.stopSupplementalMonitoring) {
    host_.stopSupplementalMonitoring();
  }
  // When attach brought us here, this also ends the startup, so the endStartup that follows attach
  // finds an empty slot and does nothing.
  cancelTasks();
  host_.cancelAlternateFallback();
  stopAfterAnalyzerFailure();
  // Copied before the reset so the diagnostic can still report them: 12 abandoned words are logged
  // as 12 even though the field is already 0.
  const int64_t words = provisionalWords;
  const int64_t characters = provisionalCharacters;
  // Beside the speech stream the provisional text and its counts are kept; with the alternate
  // provider they are dropped with the lane.
  if (provider != Provider::speechStreamTranscribe) {
    provisionalWords = 0;
    provisionalCharacters = 0;
    latestProvisionalTranscript.clear();
  }
  Diagnostics::shared().record("[HybridTranscription] session=" + std::to_string(sessionID) +
                                   " phase=apple_replay_abandoned reason=" + reason +
                                   " primaryProvider=" + developmentTranscriptionProviderName(provider) +
                                   " abandonedAppleWords=" + std::to_string(words) +
                                   " abandonedAppleCharacters=" + std::to_string(characters) +
                                   " providerAudioPreserved=true appleFallbackAvailable=false",
                               DiagnosticLevel::warning);
  // Comes last, so what is published again reflects the text after the lane was dropped.
  if (host_.republish) host_.republish(provider, sessionID, kAbandonedEvent);
}

// Captures `speech` by reference, so it must outlive the returned function.
std::function<bool()> appleSpeechAvailability(platform::OnDeviceSpeech& speech) {
  return [&speech] { return speech.isAvailable(); };
}

// Hides the preparation's type behind shared_ptr<void>, so its holder needs no knowledge of the
// analyzer; the bridge's start turns it back with fromOpaque. The cast shares ownership, so
// releasing the opaque pointer still destroys the preparation properly.
std::function<void(uint64_t, std::function<void(std::shared_ptr<void>, std::exception_ptr)>)> appleSpeechPreparation(
    const AppleSpeechAnalyzerPlatform& platform) {
  return [platform](uint64_t generation, std::function<void(std::shared_ptr<void>, std::exception_ptr)> completion) {
    AppleSpeechAnalyzerPreparation::prepare(
        platform, generation,
        [completion = std::move(completion)](std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation,
                                             std::exception_ptr error) {
          completion(std::static_pointer_cast<void>(std::move(preparation)), error);
        });
  };
}

}  // namespace rz
