/*
 * Offers the last dictation again when the next one starts in the same field, and lets a
 * transcript that stayed recoverable be copied. remember() stores a candidate and starts its
 * expiry timer; prepare() asks the policy whether the newly chosen field matches and, if so,
 * copies the candidate into the offer; useLastDictation() asks again before handing the text to
 * the host. Candidate and offer are separate copies, so dropping one leaves the other in place.
 * remember() and forget() advance the generation, which makes an expiry callback already on its
 * way do nothing.
 */
#include "coordination/LastDictationRecovery.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "coordination/TranscriptPresentation.h"
#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"
#include "platform/pasteboard.h"
#include "platform/text.h"
#include "reporting/DictationFeedback.h"

namespace rz {

namespace {

using Reason = LastDictationRecoveryPolicy::Reason;
using Decision = LastDictationRecoveryPolicy::Decision;

// Must change together with LastDictationRecoveryPolicy::kWindowSeconds: this text goes to the
// logs, while the number sets the timer and the age check.
constexpr const char* kWindowSecondsText = "20";

// Both present and different.
template <typename T>
bool conflicting(const std::optional<T>& a, const std::optional<T>& b) {
  // An absent value is no evidence against a match here, so decision() can leave one-sided
  // identifiers to its later checks.
  return a && b && *a != *b;
}

// Missing on a side counts as a change: without it nothing says the field is
// the same.
template <typename T>
bool missingOrDifferent(const std::optional<T>& a, const std::optional<T>& b) {
  return !a || !b || *a != *b;
}

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// Compares four edges rather than origin and size, so a control that moved or grew too far fails.
// With tolerance 4, a saved span of x 100 to 300 matches one read again as 103 to 304 (differences
// 3 and 4), but not 103 to 305.
bool ActivationTargetRefreshPolicy::framesDescribeSameControl(const std::optional<platform::Rect>& saved,
                                                              const std::optional<platform::Rect>& refreshed,
                                                              double edgeTolerance) {
  if (!saved || !refreshed) return false;
  const double differences[] = {
      saved->minX() - refreshed->minX(),
      saved->minY() - refreshed->minY(),
      saved->maxX() - refreshed->maxX(),
      saved->maxY() - refreshed->maxY(),
  };
  for (double difference : differences) {
    // Written so that a NaN difference (or tolerance) fails the match.
    if (!(std::fabs(difference) <= edgeTolerance)) return false;
  }
  return true;
}

// The first check that settles the case gives the reason, so order matters. Age, process,
// application, role and subrole come before exactElementMatch, which means even the very same
// element is refused once the window has passed. Frames are consulted only when neither side has
// an identifier of either kind.
Decision LastDictationRecoveryPolicy::decision(const DictationFieldIdentity& previous,
                                               const DictationFieldIdentity& current, bool exactElementMatch,
                                               double age) {
  auto refused = [](Reason reason) { return Decision{false, reason}; };
  // NaN is tested by name because both ordered comparisons are false for it, and it would
  // otherwise pass as a fresh age.
  if (std::isnan(age) || age < 0) return refused(Reason::timestampInFuture);
  // An age of exactly 20 seconds is still accepted.
  if (age > kWindowSeconds) return refused(Reason::expired);
  if (missingOrDifferent(previous.processIdentifier, current.processIdentifier)) {
    return refused(Reason::processChanged);
  }
  if (missingOrDifferent(previous.bundleIdentifier, current.bundleIdentifier)) {
    return refused(Reason::applicationChanged);
  }
  if (missingOrDifferent(previous.role, current.role)) return refused(Reason::roleChanged);
  // Compared plainly rather than through missingOrDifferent, so two fields that both lack a
  // subrole pass.
  if (previous.subrole != current.subrole) return refused(Reason::subroleChanged);
  // The checks below are for elements that compare unequal yet may stand for the same field.
  if (exactElementMatch) return {true, Reason::exactElement};
  if (!previous.windowIdentity || !current.windowIdentity) return refused(Reason::windowUnavailable);
  if (*previous.windowIdentity != *current.windowIdentity) return refused(Reason::windowChanged);
  // Conflicts in either identifier are ruled out before a match in one is accepted: equal
  // accessibility identifiers with differing DOM identifiers are refused here instead of being
  // accepted by the next step.
  if (conflicting(previous.accessibilityIdentifier, current.accessibilityIdentifier) ||
      conflicting(previous.domIdentifier, current.domIdentifier)) {
    return refused(Reason::identifierChanged);
  }
  if (previous.accessibilityIdentifier && current.accessibilityIdentifier) {
    return {true, Reason::accessibilityIdentifier};
  }
  if (previous.domIdentifier && current.domIdentifier) return {true, Reason::domIdentifier};
  // No kind of identifier is present on both sides by now. One found on a single side, such as an
  // accessibility identifier before and just a DOM identifier now, is a change that matching
  // frames must not override.
  if (previous.accessibilityIdentifier || current.accessibilityIdentifier || previous.domIdentifier ||
      current.domIdentifier) {
    return refused(Reason::identifierEvidenceChanged);
  }
  // Two fields without identifiers in the same window: position is the last evidence left. A
  // missing frame on either side also ends as geometryChanged.
  if (ActivationTargetRefreshPolicy::framesDescribeSameControl(previous.frame, current.frame,
                                                               ActivationTargetRefreshPolicy::kEdgeTolerance)) {
    return {true, Reason::geometryFallback};
  }
  return refused(Reason::geometryChanged);
}

const char* rawText(LastDictationRecoveryPolicy::Reason reason) {
  switch (reason) {
    case Reason::exactElement:
      return "exact_element";
    case Reason::accessibilityIdentifier:
      return "accessibility_identifier";
    case Reason::domIdentifier:
      return "dom_identifier";
    case Reason::geometryFallback:
      return "geometry_fallback";
    case Reason::expired:
      return "expired";
    case Reason::timestampInFuture:
      return "timestamp_in_future";
    case Reason::processChanged:
      return "process_changed";
    case Reason::applicationChanged:
      return "application_changed";
    case Reason::roleChanged:
      return "role_changed";
    case Reason::subroleChanged:
      return "subrole_changed";
    case Reason::windowChanged:
      return "window_changed";
    case Reason::windowUnavailable:
      return "window_unavailable";
    case Reason::identifierChanged:
      return "identifier_changed";
    case Reason::identifierEvidenceChanged:
      return "identifier_evidence_changed";
    case Reason::geometryChanged:
      return "geometry_changed";
  }
  // Reached only with a value outside the enumeration; the switch returns for the named reasons.
  return "timestamp_in_future";
}

LastDictationRecovery::LastDictationRecovery(TranscriptPresentation& transcript, LastDictationRecoveryHost& host,
                                             platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
    : transcript_(transcript), host_(host), scheduler_(scheduler), mainThread_(mainThread) {}

// Destroying lifetime_ makes the callback's weak pointer fail as well, so a callback that still
// runs later does not touch this object.
LastDictationRecovery::~LastDictationRecovery() { cancelExpiry(); }

DictationFieldIdentity LastDictationRecovery::identityOf(const AXElement& element) const {
  return host_.identityOf(element);
}

void LastDictationRecovery::setActionAvailable(bool available) {
  // Spares the host repeated answers, so the withdrawing paths may call this without checking
  // whether anything was offered.
  if (actionAvailable_ == available) return;
  actionAvailable_ = available;
  host_.setActionAvailable(available);
}

// The timer and the task handle are both cancelled: the callback checks the handle, which covers
// one that runs in spite of the timer's cancellation. Candidate, offer and generation stay as they
// are.
void LastDictationRecovery::cancelExpiry() {
  cancelTask(expiryTask_);
  expiryTimer_.cancel();
}

int64_t LastDictationRecovery::ageMilliseconds(double ageSeconds) {
  // Clamped so that no clock reading, however odd, overflows the cast.
  const double shown = std::min(ageSeconds * 1000, 1e15);
  // Negative and NaN ages are shown as 0, and fractions are cut off: 2.5 seconds gives 2500, -1
  // gives 0.
  return shown > 0 ? static_cast<int64_t>(shown) : 0;
}

void LastDictationRecovery::prepare(const AXElement& element) {
  // Comes before any check, so an offer made for an earlier field never survives into this
  // activation, whatever the policy answers.
  withdrawOffer();
  if (!candidate_) return;
  const double age = scheduler_.clock().systemUptimeSeconds() - candidate_->capturedAtUptime;
  const bool exact = candidate_->target && *candidate_->target == element;
  const auto decision = LastDictationRecoveryPolicy::decision(candidate_->identity, identityOf(element), exact, age);
  if (decision.available) {
    // A copy, so the offer keeps its own text and capture time when the candidate is later
    // replaced or forgotten.
    activeCandidate_ = candidate_;
    setActionAvailable(true);
  } else if (decision.reason == Reason::expired || decision.reason == Reason::timestampInFuture) {
    forget();
  }
  Diagnostics::shared().record("[LastDictationRecovery] action=eligibility available=" + flag(decision.available) +
                               " reason=" + rawText(decision.reason) +
                               " ageMilliseconds=" + std::to_string(ageMilliseconds(age)));
}

void LastDictationRecovery::remember(const std::string& insertionAttemptID, const std::string& transcript,
                                     const std::optional<AXElement>& target) {
  if (transcript.empty()) return;
  // Advanced before the new timer captures it, so the previous candidate's expiry can no longer
  // match.
  ++generation_;
  cancelExpiry();
  LastDictationRecoveryCandidate candidate;
  candidate.insertionAttemptID = insertionAttemptID;
  candidate.transcript = transcript;
  candidate.target = target;
  // Without a target the identity stays at its default and no exact match is possible; a missing
  // process identifier then makes the policy refuse.
  if (target) candidate.identity = identityOf(*target);
  candidate.capturedAtUptime = scheduler_.clock().systemUptimeSeconds();
  // Both flags are read before the move below, which leaves the local candidate's contents
  // unspecified.
  const bool hasAXIdentifier = candidate.identity.accessibilityIdentifier.has_value();
  const bool hasDOMIdentifier = candidate.identity.domIdentifier.has_value();
  candidate_ = std::move(candidate);
  Diagnostics::shared().record(std::string("[LastDictationRecovery] action=remembered windowSeconds=") +
                               kWindowSecondsText +
                               " characters=" + std::to_string(platform::characterCount(transcript)) +
                               " hasAXIdentifier=" + flag(hasAXIdentifier) +
                               " hasDOMIdentifier=" + flag(hasDOMIdentifier));

  // The same handle goes into the member and into the callback, so cancelling through the member
  // is what the callback sees.
  TaskHandle task;
  expiryTask_ = task;
  std::weak_ptr<LastDictationRecovery*> weak = lifetime_;
  const uint64_t generation = generation_;
  expiryTimer_ = scheduler_.schedule(
      std::chrono::duration_cast<platform::Duration>(
          std::chrono::duration<double>(LastDictationRecoveryPolicy::kWindowSeconds)),
      mainThread_,
      [weak, task, generation] {
        // The weak pointer is checked first, because the object must exist before expire() can
        // compare generations.
        auto self = weak.lock();
        if (!self || task.isCancelled()) return;
        (*self)->expire(generation);
      },
      platform::TimerClock::continuous);
}

void LastDictationRecovery::expire(uint64_t generation) {
  // A callback started under generation 3 finds 4 after another remember() and leaves the newer
  // candidate alone.
  if (generation != generation_) return;
  candidate_.reset();
  // The offer is dropped along with the candidate, so the bubble does not keep showing an action
  // the policy would refuse as expired.
  activeCandidate_.reset();
  expiryTask_.reset();
  setActionAvailable(false);
  Diagnostics::shared().record(std::string("[LastDictationRecovery] action=expired windowSeconds=") +
                               kWindowSecondsText);
}

// Leaves activeCandidate_ and the bubble's action alone; a caller that wants those gone as well
// must clear them itself, as useLastDictation() does.
void LastDictationRecovery::forget() {
  ++generation_;
  cancelExpiry();
  expiryTask_.reset();
  candidate_.reset();
}

void LastDictationRecovery::forgetConfirmed(const std::string& attemptID, PasteCompletionAction action) {
  // The id check keeps a late confirmation of an older attempt from erasing a dictation remembered
  // since.
  if (!candidate_ || candidate_->insertionAttemptID != attemptID || !isConfirmedInsertion(action)) return;
  forget();
  Diagnostics::shared().record("[LastDictationRecovery] action=cleared reason=insertion_confirmed id=" + attemptID);
}

// Reduces the detailed outcome words to three. Posted events without confirmation are kept apart
// from failures, and a word not listed here counts as failed.
std::string LastDictationRecovery::traceOutcome(const std::string& outcome) {
  if (outcome == "inserted" || outcome == "inserted_and_submission_requested") return "observed_inserted";
  if (outcome == "terminal_return_posted_without_paste_verification" || outcome == "left_for_user_unconfirmed" ||
      outcome == "paste_unconfirmed") {
    return "events_posted_unconfirmed";
  }
  return "failed";
}

void LastDictationRecovery::recordOutcome(TranscriptInsertionSource source, const std::string& attemptID,
                                          const std::string& outcome) {
  // Taking the trace removes it from the presentation, and an attempt without one is skipped. The
  // trace gets the reduced word, while the log line below keeps the full outcome.
  if (auto trace = transcript_.takeDeliveryTrace(attemptID)) {
    trace->append("delivery_outcome", {{"request", attemptID}, {"outcome", traceOutcome(outcome)}});
  }
  if (source == TranscriptInsertionSource::lastDictationRecovery) {
    Diagnostics::shared().record("[LastDictationRecovery] action=insert_outcome id=" + attemptID +
                                 " outcome=" + outcome);
  }
}

void LastDictationRecovery::withdrawOffer() {
  activeCandidate_.reset();
  setActionAvailable(false);
}

void LastDictationRecovery::useLastDictation() {
  RZ_ASSERT_MAIN_THREAD();
  if (host_.feedbackSubmissionInFlight()) {
    Diagnostics::shared().record("[SentryFeedbackDispatch] status=pending control=history action=rejected");
    return;
  }
  // An offer alone is not enough: the recording may have ended, or its destination gone, since
  // prepare() made it.
  if (!host_.recordingIntoDestination() || !activeCandidate_) {
    Diagnostics::shared().record("[LastDictationRecovery] action=ignored reason=not_available",
                                 DiagnosticLevel::warning);
    return;
  }
  // Copied because activeCandidate_ is reset below, before the transcript is delivered.
  const LastDictationRecoveryCandidate offered = *activeCandidate_;
  // Age and field are judged afresh. An offer made at 19 seconds and used 2 seconds later is 21
  // seconds old and is refused.
  const double age = scheduler_.clock().systemUptimeSeconds() - offered.capturedAtUptime;
  const std::string ageText = " ageMilliseconds=" + std::to_string(ageMilliseconds(age));
  const auto target = host_.focusedEditableTarget();
  if (!target) {
    withdrawOffer();
    Diagnostics::shared().record(
        "[LastDictationRecovery] action=selection_rejected reason=focused_target_unavailable" + ageText,
        DiagnosticLevel::warning);
    return;
  }
  const bool exact = offered.target && *offered.target == *target;
  const auto decision = LastDictationRecoveryPolicy::decision(offered.identity, identityOf(*target), exact, age);
  if (!decision.available) {
    withdrawOffer();
    // withdrawOffer() clears just the offer, so a candidate that is out of time has to be
    // forgotten separately; refusals over the field keep it.
    if (decision.reason == Reason::expired || decision.reason == Reason::timestampInFuture) forget();
    Diagnostics::shared().record(std::string("[LastDictationRecovery] action=selection_rejected reason=") +
                                     rawText(decision.reason) + ageText,
                                 DiagnosticLevel::warning);
    return;
  }
  // Every refusal has returned above with the recording untouched; from here on the use is
  // committed.
  host_.adoptFocusedDestination(*target);
  const auto attempt = DictationAttempt::lastDictationRecovery();
  // Offer and candidate both go before delivery, so the same text is not offered a second time
  // from this remembering. The text lives on in the local copy.
  activeCandidate_.reset();
  forget();
  host_.beginAttempt(attempt, *target);
  Diagnostics::shared().record("[LastDictationRecovery] action=use_requested id=" + attempt.id() +
                               " reason=" + rawText(decision.reason) + ageText);
  host_.discardRecording();
  setActionAvailable(false);
  host_.restoreOutputVolume("last_dictation_recovery_selected");
  host_.insertRecoveredTranscript(offered.transcript, attempt);
}

const std::optional<std::string>& LastDictationRecovery::recoverableTranscript() const {
  return transcript_.recoverableTranscript();
}

void LastDictationRecovery::copyRecoverableTranscript(platform::Pasteboard& pasteboard) {
  // Held by value, so the text does not depend on the stored transcript that is cleared at the
  // end.
  const auto text = transcript_.recoverableTranscript();
  if (!text) return;
  pasteboard.clearContents();
  pasteboard.setString(*text, platform::kPlainTextType);
  Diagnostics::shared().record("[TranscriptRecovery] copied characters=" +
                               std::to_string(platform::characterCount(*text)));
  transcript_.setRecoverableTranscript(std::nullopt);
}

}  // namespace rz
