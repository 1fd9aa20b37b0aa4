/*
 * Routes each on-device partial by the session's server provider and records the result on the
 * shared HybridAppleBridge. consumePartial filters and cleans the text, then passes it to
 * consumeAsProvisional, which shows it whole, or to consumeAsEvidence, which forwards it and shows
 * at most an opening word. handleFailure stops the bridge and has the server transcript published
 * again. The controller's state and callbacks arrive in a Context with each call, so the bridge is
 * the only state kept between calls.
 */
#include "dictation/HybridProvisionalText.h"

#include <algorithm>
#include <cmath>

#include "dictation/HybridAppleBridge.h"
#include "foundation/Diagnostics.h"
#include "platform/text.h"
#include "recovery/RecoveryStorage.h"
#include "reporting/DictationFeedback.h"
#include "transcript/TranscriptArtifactFilter.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

namespace {

using Provider = DevelopmentTranscriptionProvider;

// "s01": the system recognizer's short code in the feedback trace.
constexpr const char* kSystemSource = "s01";

std::string boolText(bool value) { return value ? "true" : "false"; }

int64_t words(const std::string& text) {
  return static_cast<int64_t>(platform::whiteSpaceSeparatedPieces(text).size());
}

int64_t characters(const std::string& text) { return static_cast<int64_t>(platform::characterCount(text)); }

// For any other provider, consumePartial and handleFailure return without effect.
bool isServerProvider(Provider provider) {
  return provider == Provider::alternateSpeech || provider == Provider::speechStreamTranscribe;
}

}  // namespace

HybridProvisionalText::HybridProvisionalText(std::shared_ptr<HybridAppleBridge> bridge) : bridge_(std::move(bridge)) {}

// Either mark is enough: the controller's, as it stood when the context was taken, or the bridge's
// own.
bool HybridProvisionalText::failed(const Context& context) const {
  return context.startupFailed || bridge_->startupFailed();
}

int64_t HybridProvisionalText::provisionalWordsShown() const { return bridge_->provisionalWords; }

std::string HybridProvisionalText::latestEvidenceTranscript() const { return bridge_->latestEvidenceTranscript; }

void HybridProvisionalText::clearLatestProvisionalTranscript() { bridge_->latestProvisionalTranscript.clear(); }

std::string HybridProvisionalText::latestProvisionalTranscript() const { return bridge_->latestProvisionalTranscript; }

void HybridProvisionalText::consumePartial(const std::string& text, uint64_t sessionID, const Context& context) {
  // The state is deliberately not tested: evidence that arrives while the
  // session finishes still counts.
  if (sessionID != context.currentSessionID || !isServerProvider(context.provider) || failed(context)) return;
  const std::string cleaned = TranscriptArtifactFilter::cleanProviderText(text);
  // Cleaning can leave nothing. consumeAsEvidence relies on this test, since it takes the first
  // word without checking that there is one. Trimming serves only the test; the cleaned text is
  // passed on untrimmed.
  if (platform::trimmingWhitespaceAndNewlines(cleaned).empty()) return;
  if (context.provider == Provider::alternateSpeech) {
    consumeAsProvisional(cleaned, sessionID, context);
  } else {
    consumeAsEvidence(cleaned, sessionID, context);
  }
}

void HybridProvisionalText::consumeAsProvisional(const std::string& cleaned, uint64_t sessionID,
                                                 const Context& context) {
  // Returning before any write keeps late partials from changing the counts once the server's
  // transcript has authority.
  if (context.authorityEstablished) return;
  // Each partial replaces the one before it, so the counts describe the latest text and are not
  // sums.
  bridge_->provisionalCharacters = characters(cleaned);
  bridge_->provisionalWords = words(cleaned);
  bridge_->latestProvisionalTranscript = cleaned;
  Diagnostics::shared().record("[HybridTranscription] session=" + std::to_string(sessionID) +
                               " phase=apple_provisional primaryProvider=" +
                               developmentTranscriptionProviderName(context.provider) +
                               " words=" + std::to_string(bridge_->provisionalWords) +
                               " characters=" + std::to_string(bridge_->provisionalCharacters));
  if (context.publish) context.publish(cleaned, "source_update");
}

void HybridProvisionalText::consumeAsEvidence(const std::string& cleaned, uint64_t sessionID, const Context& context) {
  const std::string session = std::to_string(sessionID);
  if (context.trace)
    context.trace->append("recognition_evidence", {{"text", cleaned},
                                                   {"source", kSystemSource},
                                                   {"observation_path", "callback"},
                                                   {"session", session}});
  // Stored for every partial that gets here, even after authority is established or a review
  // accepted; those conditions limit only what is shown.
  bridge_->latestEvidenceTranscript = cleaned;
  // Stays 0 without a start time. A start at 100.0 and a wall clock of 101.2345 give 1234
  // milliseconds; a clock set back would give a negative value, which is raised to 0.
  int64_t elapsed = 0;
  if (context.recordingStartedAt)
    elapsed = std::max<int64_t>(0, static_cast<int64_t>(std::floor((context.wallNow - *context.recordingStartedAt) * 1000.0)));
  if (context.review && context.review->remote()) context.review->remote()->consume(cleaned, cleaned, elapsed);
  // The recovery receives the analyzer's text beside the server's, timed by uptime, which unlike
  // the wall time above is not measured from the recording's start.
  if (context.recovery) context.recovery->observe(cleaned, context.speechStreamTranscript, context.uptimeNow);

  const bool reviewAccepted = context.review && context.review->hasAcceptedReview();
  // Storing the opening word below makes this false for later partials until the stored text is
  // cleared. "hello there world" publishes "hello" with 1 word and 5 characters; a following
  // "hello there world again" is supporting evidence only.
  const bool published =
      !context.authorityEstablished && bridge_->latestProvisionalTranscript.empty() && !reviewAccepted;
  if (published) {
    const std::string opening(platform::whiteSpaceSeparatedPieces(cleaned).front());
    bridge_->latestProvisionalTranscript = opening;
    // Given a count of 1, HybridProviderAuthorityPolicy::decision does not hold back a server
    // transcript that has any word, since 1 < 1 is false.
    bridge_->provisionalWords = 1;
    bridge_->provisionalCharacters = characters(opening);
    if (context.publish) context.publish(opening, "opening_word");
  }
  if (context.trace)
    context.trace->append("source_decision", {{"source", kSystemSource},
                                              {"session", session},
                                              {"decision", published ? "selected" : "supporting_only"},
                                              {"reason", published ? "opening_word" : "supporting_only"}});
  // Only counts are logged here, not the text. words covers the whole partial, while visibleWords
  // is the provisional count on the bridge, so a ten-word first partial logs 10 and 1.
  Diagnostics::shared().record("[HybridTranscription] session=" + session +
                               " phase=" + (published ? "apple_first_word" : "apple_gpt_context") +
                               " words=" + std::to_string(words(cleaned)) +
                               " characters=" + std::to_string(characters(cleaned)) +
                               " visibleWords=" + std::to_string(bridge_->provisionalWords) +
                               " textPublished=" + boolText(published) +
                               " backgroundTranscription=true dictationAuthoritative=" +
                               boolText(context.authorityEstablished));
}

void HybridProvisionalText::handleFailure(const AppleSpeechAnalyzerSessionError& error, uint64_t sessionID,
                                          const Context& context) {
  // A failure reported for an earlier session, or after this one has ended, must not stop the
  // current bridge.
  if (sessionID != context.currentSessionID || !isServerProvider(context.provider) || !context.sessionInProgress)
    return;
  if (context.markStartupFailed) context.markStartupFailed();
  // Speech-stream evidence no longer arrives, so the recovery's lag watch
  // would only see a silent analyzer.
  if (context.provider == Provider::speechStreamTranscribe && context.recovery) context.recovery->stopMonitoring();
  bridge_->stopAfterAnalyzerFailure();
  // Read before the branch below clears them, so the log can report seven abandoned words while
  // the bridge already holds zero.
  const int64_t abandonedWords = bridge_->provisionalWords;
  const int64_t abandonedCharacters = bridge_->provisionalCharacters;
  // With the speech stream the opening word and its counts stay on the bridge.
  if (context.provider == Provider::alternateSpeech) {
    // Nothing provisional is shown any more, so the provider's transcript is
    // no longer held back by it.
    bridge_->provisionalWords = 0;
    bridge_->provisionalCharacters = 0;
    bridge_->latestProvisionalTranscript.clear();
  }
  Diagnostics::shared().record(
      "[HybridTranscription] session=" + std::to_string(sessionID) +
          " phase=apple_failed category=" + AppleSpeechAnalyzerSessionError::caseName(error.errorCase()) +
          " primaryProvider=" + developmentTranscriptionProviderName(context.provider) +
          " abandonedAppleWords=" + std::to_string(abandonedWords) +
          " abandonedAppleCharacters=" + std::to_string(abandonedCharacters) + " providerContinues=true",
      DiagnosticLevel::warning);
  // Comes last so that whatever the controller decides while republishing sees the cleared counts;
  // with the old ones a shorter server transcript could still be held back.
  if (context.republish) context.republish("apple_failed");
}

}  // namespace rz
