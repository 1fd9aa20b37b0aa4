/*
 * Finishes the analyzer session that ran beside the server provider and turns its text or error
 * into one outcome for the caller. A request is first filtered on provider, authority and earlier
 * failures, may then wait for the bridge's start-up, and is checked again before the finish
 * begins. The answer is judged once more against the current session before the text reaches the
 * host. The bridge's `fallbackFinalizationStarted` is the shared claim that keeps two requests
 * from finishing the same analyzer.
 */
#include "dictation/HybridAppleFallback.h"

#include "dictation/HybridAppleBridge.h"
#include "foundation/Diagnostics.h"
#include "platform/cancellation.h"
#include "platform/caught_error.h"
#include "platform/main_loop.h"
#include "platform/text.h"

namespace rz {

namespace {

using Provider = DevelopmentTranscriptionProvider;
using Outcome = HybridAppleFallbackOutcome;

bool isServerProvider(Provider provider) {
  return provider == Provider::alternateSpeech || provider == Provider::speechStreamTranscribe;
}

void answer(const std::function<void(Outcome)>& completion, Outcome outcome) {
  if (completion) completion(outcome);
}

}  // namespace

std::string hybridAppleFallbackOutcomeName(HybridAppleFallbackOutcome outcome) {
  switch (outcome) {
    case Outcome::handled: return "handled";
    case Outcome::alreadyFinalizing: return "alreadyFinalizing";
    case Outcome::unavailable: return "unavailable";
  }
  return "unavailable";
}

HybridAppleFallback::HybridAppleFallback(std::shared_ptr<HybridAppleBridge> bridge, Host host, Finisher injected)
    : bridge_(std::move(bridge)), host_(std::move(host)), injected_(std::move(injected)) {}

// Either mark is enough: the host keeps its own, which `finished` sets on an error, and the bridge
// keeps another.
bool HybridAppleFallback::startupFailed() const { return host_.startupFailed() || bridge_->startupFailed(); }

// Both halves are needed: a new session may also be finishing, and the same session may have left
// the finishing state.
bool HybridAppleFallback::stillCurrent(uint64_t sessionID) const {
  return host_.finishing() && host_.currentSessionID() == sessionID;
}

void HybridAppleFallback::run(uint64_t sessionID, const std::string& reason, bool waitForStartup,
                              std::function<void(Outcome)> completion) {
  const Provider provider = host_.provider();
  if (provider == Provider::appleSpeechAnalyzer) return answer(completion, Outcome::unavailable);
  // Once the server's own transcript has taken over, the analyzer's text must not replace it.
  if (isServerProvider(provider) && host_.authorityEstablished()) return answer(completion, Outcome::unavailable);
  if (startupFailed()) return answer(completion, Outcome::unavailable);
  if (bridge_->fallbackFinalizationStarted) return answer(completion, Outcome::alreadyFinalizing);
  if (!waitForStartup) {
    if (!bridge_->session()) return answer(completion, Outcome::unavailable);
    proceed(sessionID, reason, provider, std::move(completion));
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  // Several requests can wait on the same start-up, since none has claimed the finish yet. The
  // first to resume sets the flag in `proceed`; the next finds it set and hears alreadyFinalizing.
  // The alive flag is tested before any member is touched.
  bridge_->whenStartupEnds([this, alive, sessionID, reason, provider, completion = std::move(completion)]() mutable {
    auto lives = alive.lock();
    if (!lives || !*lives) return;
    if (bridge_->fallbackFinalizationStarted) return answer(completion, Outcome::alreadyFinalizing);
    proceed(sessionID, reason, provider, std::move(completion));
  });
}

void HybridAppleFallback::proceed(uint64_t sessionID, const std::string& reason, Provider provider,
                                  std::function<void(Outcome)> completion) {
  // Repeated here because the wait may have let the session end, the server take over, or the
  // start-up end without a session.
  if (!stillCurrent(sessionID) || (isServerProvider(provider) && host_.authorityEstablished()) ||
      !bridge_->session())
    return answer(completion, Outcome::unavailable);
  // The session is compared by identity after the finish: a late answer for
  // a session that was let go, or replaced, delivers nothing.
  std::shared_ptr<void> session = bridge_->session();
  Finisher finisher = injected_;
  if (!finisher) {
    // The version matters only to the analyzer's own finish; an injected finisher skips it.
    // Returning here leaves the finish unclaimed.
    if (host_.operatingSystemMajorVersion() < 26) return answer(completion, Outcome::unavailable);
    auto analyzer = bridge_->session();
    finisher = [analyzer](uint64_t sessionID, TextCompletion done) { analyzer->finish(sessionID, std::move(done)); };
  }
  // Claimed before the finisher is called, so a request arriving while it runs, or an answer given
  // inside the call, already sees the flag.
  bridge_->fallbackFinalizationStarted = true;
  Diagnostics::shared().record("[HybridTranscription] session=" + std::to_string(sessionID) +
                               " phase=apple_fallback_finalizing reason=" + reason +
                               " primaryProvider=" + developmentTranscriptionProviderName(provider) +
                               " primaryAuthoritative=false");
  std::weak_ptr<bool> alive = alive_;
  auto answered = std::make_shared<bool>(false);
  finisher(sessionID, [this, alive, answered, sessionID, provider, session,
                       completion = std::move(completion)](std::optional<std::string> text, std::exception_ptr error) {
    // A finisher that answers twice is heard once.
    if (*answered) return;
    *answered = true;
    auto lives = alive.lock();
    if (!lives || !*lives) return;
    finished(sessionID, provider, session, std::move(text), error, completion);
  });
}

void HybridAppleFallback::finished(uint64_t sessionID, Provider provider, const std::shared_ptr<void>& session,
                                   std::optional<std::string> text, std::exception_ptr error,
                                   const std::function<void(Outcome)>& completion) {
  const std::string id = std::to_string(sessionID);
  if (error) {
    const bool current = stillCurrent(sessionID);
    const platform::CaughtError caught(error);
    // A cancellation leaves the start-up mark alone. If the dictation is still waiting, the caller
    // must keep the recording; if it moved on, nothing is left to do.
    if (caught.isCancellation()) return answer(completion, current ? Outcome::unavailable : Outcome::handled);
    if (!current) return answer(completion, Outcome::handled);
    // With the mark set, a later request stops at the start-up check in `run` with unavailable.
    if (host_.markStartupFailed) host_.markStartupFailed();
    if (const auto* failure = caught.as<AppleSpeechAnalyzerSessionError>()) {
      Diagnostics::shared().record("[HybridTranscription] session=" + id + " phase=apple_fallback_failed category=" +
                                       AppleSpeechAnalyzerSessionError::caseName(failure->errorCase()),
                                   DiagnosticLevel::warning);
    }
    return answer(completion, Outcome::unavailable);
  }
  const std::string transcript = text.value_or("");
  // `session` still holds the finished object, so a replacement cannot share its address and pass
  // the comparison.
  if (!stillCurrent(sessionID) || !bridge_->session() || bridge_->session() != session)
    return answer(completion, Outcome::handled);
  // From here the answer is accepted, so the watchdog is stopped and the session let go before the
  // host completes the dictation.
  if (host_.cancelFinishWatchdog) host_.cancelFinishWatchdog();
  bridge_->releaseSession();
  Diagnostics::shared().record(
      "[HybridTranscription] session=" + id + " phase=apple_fallback_completed primaryProvider=" +
      developmentTranscriptionProviderName(provider) +
      " words=" + std::to_string(platform::whiteSpaceSeparatedPieces(transcript).size()) +
      " characters=" + std::to_string(platform::characterCount(transcript)));
  // A text of only blanks and line breaks, such as " \n", trims to nothing and counts as no
  // transcript. Trimming serves this test alone: the host receives the text untrimmed.
  if (platform::trimmingWhitespaceAndNewlines(transcript).empty()) return answer(completion, Outcome::unavailable);
  host_.complete(transcript, provider == Provider::speechStreamTranscribe
                                 ? "apple_speech_analyzer_primary_fallback"
                                 : "apple_speech_analyzer_transcription_fallback");
  answer(completion, Outcome::handled);
}

}  // namespace rz
