/*
 * Decides whether a cursor message may be shown again for an application, and remembers
 * presentations and dictation use for that decision. Applications with a bundle identifier are
 * kept in the user defaults under digests; others are kept in memory by process, for as long as
 * the store object lives. A presentation starts with claimFirstPresentation, which weighs the last
 * presentation against the last dictation use, and ends either in a recording call that dates it
 * or in a release that gives the claim back. The global cooldown is separate: claiming does not
 * consult it, so callers ask for it themselves.
 */
#include "ui/controls/CursorMessagePresentationMemory.h"

#include <algorithm>
#include <set>
#include <vector>

#include "platform/crypto.h"
#include "platform/settings_store.h"
#include "platform/text.h"
#include "ui/controls/CursorMessageTiming.h"

namespace rz {

namespace {

using Keys = CursorMessagePresentationKeys;

// Separates the parts of a key before hashing, so that "ab" + "c" and "a" + "bc" stay different.
// It is a char because appending the literal "\0" as a C string would add nothing.
constexpr char kNul = '\0';

// Case and surrounding whitespace must not split one application into two entries. A blank
// identifier counts as none, which sends the callers to the process session instead.
std::optional<std::string> normalizedBundleIdentifier(const std::optional<std::string>& identifier) {
  if (!identifier) return std::nullopt;
  auto normalized = platform::lowercased(platform::trimmingWhitespaceAndNewlines(*identifier));
  if (normalized.empty()) return std::nullopt;
  return normalized;
}

// Bundle identifiers are kept only as digests.
std::string activityKey(const std::string& bundle) {
  // The fixed prefix stands where presentation tokens have the message's diagnosticID, which keeps
  // the two kinds of digest apart for the same bundle.
  return cursorMessageOpaqueToken(std::string("dictation_activity") + kNul + bundle);
}

// Process 412 gives "process:412". Everything without a process identifier shares the one
// "unidentified" entry.
std::string sessionIdentity(std::optional<int32_t> processIdentifier) {
  return processIdentifier ? "process:" + std::to_string(*processIdentifier) : std::string("unidentified");
}

CursorMessageIdentityKind sessionKind(std::optional<int32_t> processIdentifier) {
  return processIdentifier ? CursorMessageIdentityKind::processSession
                           : CursorMessageIdentityKind::unidentifiedSession;
}

// Entries that are not numbers are skipped (and so dropped at the next
// write); anything but a dictionary reads as empty.
std::map<std::string, double> readDates(const platform::UserDefaults& defaults, const std::string& key) {
  std::map<std::string, double> dates;
  auto stored = defaults.object(key);
  if (!stored) return dates;
  const auto* dictionary = stored->get<platform::PlistDictionary>();
  if (!dictionary) return dates;
  for (const auto& [entryKey, value] : *dictionary) {
    // Whole numbers may be stored as integers, so both number types are accepted and widened to
    // double.
    if (const auto* real = value.get<double>()) {
      dates[entryKey] = *real;
    } else if (const auto* integer = value.get<int64_t>()) {
      dates[entryKey] = static_cast<double>(*integer);
    }
  }
  return dates;
}

platform::PlistValue datesValue(const std::map<std::string, double>& dates) {
  platform::PlistDictionary dictionary;
  for (const auto& [entryKey, value] : dates) dictionary.emplace(entryKey, platform::PlistValue(value));
  return platform::PlistValue(std::move(dictionary));
}

// Replaces the whole dictionary under the key. Callers therefore read it first and change that
// copy; an entry missing from `dates` is gone afterwards.
void writeDates(platform::UserDefaults& defaults, const std::string& key, const std::map<std::string, double>& dates) {
  defaults.set(key, datesValue(dates));
}

// Shifts seconds counted from the reference date to the epoch of the wall clock. The cast cuts off
// what is finer than the clock's tick, so a trip back through referenceSeconds can differ by less
// than one tick.
platform::WallTime wallTime(double referenceSeconds) {
  const std::chrono::duration<double> sinceEpoch(referenceSeconds + platform::kReferenceDateOffsetSeconds);
  return platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(sinceEpoch));
}

double referenceSeconds(platform::WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count() - platform::kReferenceDateOffsetSeconds;
}

}  // namespace

// Stored dates are looked up by this token, so a change to the hash, the hex form or the text
// layout of the callers would orphan the entries already saved.
std::string cursorMessageOpaqueToken(std::string_view text) {
  const auto digest = platform::sha256(text);
  return platform::lowerHexPrefix(digest, digest.size());
}

const char* rawText(CursorMessageIdentityKind kind) {
  switch (kind) {
    case CursorMessageIdentityKind::bundleIdentifier: return "bundle_identifier";
    case CursorMessageIdentityKind::processSession: return "process_session";
    case CursorMessageIdentityKind::unidentifiedSession: return "unidentified_session";
  }
  return "unidentified_session";
}

const char* rawText(CursorMessagePresentationEligibility eligibility) {
  switch (eligibility) {
    case CursorMessagePresentationEligibility::firstPresentation: return "first_presentation";
    case CursorMessagePresentationEligibility::inactivityRefresh: return "inactivity_refresh";
    case CursorMessagePresentationEligibility::clockCorrectionRefresh: return "clock_correction_refresh";
    case CursorMessagePresentationEligibility::alreadyPresented: return "already_presented";
  }
  return "already_presented";
}

platform::Duration CursorMessageTiming::presentation(std::string_view text) {
  // A text of n characters has n - 1 gaps between them: five characters wait four intervals. The
  // floor at zero keeps an empty text from subtracting an interval, so it takes as long as a
  // single character.
  const auto characters = static_cast<int64_t>(platform::characterCount(text));
  return kCharacterInterval * std::max<int64_t>(characters - 1, 0) + kHold + kCollapseFrameInterval * kCollapseFrames;
}

// --- Dictation activity ---------------------------------------------------------------

CursorMessageApplicationDictationActivityStore::CursorMessageApplicationDictationActivityStore(
    platform::UserDefaults& defaults, std::string key, const platform::Clock& clock)
    : defaults_(defaults), key_(std::move(key)), clock_(clock) {}

// The bundle identifier wins over the process when both are given. A date later than now, as after
// the clock was set back, is deleted and reported as no use, so this lookup can write to the
// defaults. A date equal to now still counts.
std::optional<double> CursorMessageApplicationDictationActivityStore::lastConfirmedDictationUse(
    const std::optional<std::string>& applicationBundleIdentifier, std::optional<int32_t> processIdentifier) {
  const double now = clock_.referenceDateSeconds();
  if (auto bundle = normalizedBundleIdentifier(applicationBundleIdentifier)) {
    const auto key = activityKey(*bundle);
    auto dates = readDates(defaults_, key_);
    auto found = dates.find(key);
    if (found == dates.end()) return std::nullopt;
    if (found->second <= now) return found->second;
    dates.erase(found);
    writeDates(defaults_, key_, dates);
    return std::nullopt;
  }
  const auto key = sessionIdentity(processIdentifier);
  auto found = sessionLastUseDates_.find(key);
  if (found == sessionLastUseDates_.end()) return std::nullopt;
  if (found->second <= now) return found->second;
  sessionLastUseDates_.erase(found);
  return std::nullopt;
}

CursorMessageApplicationDictationActivityStore::Use
CursorMessageApplicationDictationActivityStore::recordConfirmedDictationUse(
    const std::optional<std::string>& applicationBundleIdentifier, std::optional<int32_t> processIdentifier) {
  const double now = clock_.referenceDateSeconds();
  // Must come before the new date is stored, or the previous use would be the current one.
  const auto previous = lastConfirmedDictationUse(applicationBundleIdentifier, processIdentifier);
  Use use{sessionKind(processIdentifier), std::nullopt};
  if (auto bundle = normalizedBundleIdentifier(applicationBundleIdentifier)) {
    use.identityKind = CursorMessageIdentityKind::bundleIdentifier;
    // Read afresh here because the lookup above may have just erased an entry.
    auto dates = readDates(defaults_, key_);
    dates[activityKey(*bundle)] = now;
    writeDates(defaults_, key_, dates);
  } else {
    sessionLastUseDates_[sessionIdentity(processIdentifier)] = now;
  }
  // The lookup reads the clock a second time, after `now`, so a date it accepts can lie slightly
  // ahead of `now`; the floor keeps the age from going negative.
  if (previous) use.previousUseAgeSeconds = std::max(0.0, now - *previous);
  return use;
}

// --- Presentations ----------------------------------------------------------------------

struct CursorMessageApplicationPresentationStore::Identity {
  CursorMessageIdentityKind kind;
  // The presentation token (persistent) or the session key.
  std::string key;
  // True when the date belongs in the defaults under `key`; false when the claim lives only in
  // sessionClaimDates_.
  bool isPersistent;
  // The normalized identifier, handed to the activity store. When it is empty, that store falls
  // back to the process identifier.
  std::optional<std::string> bundle;
};

// A passed activity store is borrowed and must outlive this object; with null the object makes its
// own from `activityKey`. activityStore_ is initialized from ownedActivityStore_, so the latter
// has to be declared first in the class.
CursorMessageApplicationPresentationStore::CursorMessageApplicationPresentationStore(
    platform::UserDefaults& defaults, std::string key, std::string cooldownKey, std::string activityKey,
    const platform::Clock& clock, CursorMessageApplicationDictationActivityStore* activityStore)
    : defaults_(defaults),
      key_(std::move(key)),
      cooldownKey_(std::move(cooldownKey)),
      clock_(clock),
      ownedActivityStore_(activityStore ? nullptr
                                        : std::make_unique<CursorMessageApplicationDictationActivityStore>(
                                              defaults, std::move(activityKey), clock)),
      activityStore_(activityStore ? activityStore : ownedActivityStore_.get()) {}

std::shared_ptr<CursorMessageApplicationPresentationStore> CursorMessageApplicationPresentationStore::makeStandard(
    platform::UserDefaults& defaults, const platform::Clock& clock) {
  return std::make_shared<CursorMessageApplicationPresentationStore>(
      defaults, Keys::kPresentationDates, Keys::kLastCompletedPresentationDate, Keys::kDictationActivityDates, clock);
}

double CursorMessageApplicationPresentationStore::now() const { return clock_.referenceDateSeconds(); }

CursorMessageApplicationPresentationStore::Identity CursorMessageApplicationPresentationStore::identity(
    const CursorMessage& message, const std::optional<std::string>& applicationBundleIdentifier,
    std::optional<int32_t> processIdentifier) const {
  // Persistent keys are digests since they reach the defaults; session keys stay in plain text
  // because they never leave memory. Both include the diagnosticID, so each message is remembered
  // separately per application.
  if (auto bundle = normalizedBundleIdentifier(applicationBundleIdentifier)) {
    return {CursorMessageIdentityKind::bundleIdentifier, cursorMessageOpaqueToken(message.diagnosticID + kNul + *bundle),
            true, bundle};
  }
  return {sessionKind(processIdentifier), message.diagnosticID + kNul + sessionIdentity(processIdentifier), false,
          std::nullopt};
}

// Returns the seconds left, or nothing when no cooldown runs. A value that is not a date is
// ignored but left in place.
std::optional<double> CursorMessageApplicationPresentationStore::globalCooldownStatus() {
  auto stored = defaults_.object(cooldownKey_);
  if (!stored) return std::nullopt;
  const auto* date = stored->get<platform::PlistDate>();
  if (!date) return std::nullopt;
  const double elapsed = now() - referenceSeconds(date->time);
  // Exactly at the end of the cooldown zero seconds remain, which counts as over. A negative
  // elapsed time means the stored date lies in the future; it is removed below as an expired one
  // is, so a clock set back cannot prolong the cooldown.
  if (elapsed >= 0 && Keys::kGlobalCooldownSeconds - elapsed > 0) return Keys::kGlobalCooldownSeconds - elapsed;
  defaults_.remove(cooldownKey_);
  return std::nullopt;
}

// Takes the token out of the old receipt list and returns true only if it was there, so a receipt
// is used up by its first match. Rewriting the list through a set also drops duplicates and
// entries that are not strings.
bool CursorMessageApplicationPresentationStore::migrateLegacyStationaryReceipt(const std::string& token) {
  auto stored = defaults_.object(Keys::kLegacyPresentationReceipts);
  if (!stored) return false;
  const auto* array = stored->get<platform::PlistArray>();
  if (!array) return false;
  std::set<std::string> receipts;
  for (const auto& value : *array) {
    if (const auto* text = value.get<std::string>()) receipts.insert(*text);
  }
  if (!receipts.erase(token)) return false;
  platform::PlistArray remaining;
  for (const auto& receipt : receipts) remaining.emplace_back(receipt);
  defaults_.set(Keys::kLegacyPresentationReceipts, platform::PlistValue(std::move(remaining)));
  return true;
}

// Grants the message when the application has no date, when the inactivity window has passed, or
// when the date lies in the future. A granted claim must be followed by a recording call or by
// releaseIncompletePresentation; until then a persistent token stays pending and further claims
// for it are refused.
CursorMessageApplicationPresentationClaim CursorMessageApplicationPresentationStore::claimFirstPresentation(
    const CursorMessage& message, const std::optional<std::string>& applicationBundleIdentifier,
    std::optional<int32_t> processIdentifier) {
  using Eligibility = CursorMessagePresentationEligibility;
  const auto id = identity(message, applicationBundleIdentifier, processIdentifier);
  const double current = now();
  CursorMessageApplicationPresentationClaim claim{false, id.kind, Eligibility::alreadyPresented, std::nullopt,
                                                  std::nullopt};

  std::optional<double> reference;
  if (id.isPersistent) {
    auto dates = readDates(defaults_, key_);
    // The migration changes the defaults, so it stands last in the condition and runs only for the
    // standard key and a token without a date.
    if (key_ == Keys::kPresentationDates && !dates.contains(id.key) && migrateLegacyStationaryReceipt(id.key)) {
      // The old receipts carry no date, so the inactivity window starts now and the message counts
      // as already presented.
      dates[id.key] = current;
      writeDates(defaults_, key_, dates);
    }
    // Another presentation of this token is still under way. The refusal carries no inactivity
    // times, as no date was weighed.
    if (pendingPersistentClaimTokens_.contains(id.key)) return claim;
    auto stored = dates.find(id.key);
    if (stored != dates.end()) reference = stored->second;
  } else {
    auto stored = sessionClaimDates_.find(id.key);
    if (stored != sessionClaimDates_.end()) reference = stored->second;
  }

  if (!reference) {
    claim.eligibility = Eligibility::firstPresentation;
  } else {
    if (auto lastUse = activityStore_->lastConfirmedDictationUse(id.bundle, processIdentifier)) {
      // The later of the two dates counts, so continued dictation keeps pushing the next reminder
      // back. Presented at 1000, dictated at 5000 and asked at 6000, the elapsed time is 1000
      // seconds, not 5000.
      reference = std::max(*reference, *lastUse);
    }
    const double elapsed = current - *reference;
    if (elapsed < 0) {
      claim.eligibility = Eligibility::clockCorrectionRefresh;
    } else if (elapsed >= Keys::kInactivityWindowSeconds) {
      claim.eligibility = Eligibility::inactivityRefresh;
      claim.inactivitySeconds = elapsed;
    } else {
      claim.inactivitySeconds = elapsed;
      claim.inactivityRemainingSeconds = Keys::kInactivityWindowSeconds - elapsed;
      return claim;
    }
  }

  claim.claimed = true;
  // A persistent claim is only marked in memory, and its date is written once the presentation is
  // recorded. A session claim is dated at once, and that date is what refuses the next one.
  if (id.isPersistent) {
    pendingPersistentClaimTokens_.insert(id.key);
  } else {
    sessionClaimDates_[id.key] = current;
  }
  return claim;
}

void CursorMessageApplicationPresentationStore::recordCompletedPresentation(
    const CursorMessage& message, const std::optional<std::string>& applicationBundleIdentifier,
    std::optional<int32_t> processIdentifier) {
  // One reading of the clock serves both dates, so the cooldown and the presentation agree.
  const double current = now();
  std::vector<platform::UserDefaults::Change> changes;
  // Written even when no claim is pending, since the cooldown applies across applications. It is
  // stored as a property list date, while the dates per application are plain seconds.
  changes.emplace_back(cooldownKey_, platform::PlistValue(platform::PlistDate{wallTime(current)}));
  // The cooldown and the application's presentation date go in one write.
  if (auto dates = familiarityDates(message, applicationBundleIdentifier, processIdentifier, current)) {
    changes.emplace_back(key_, datesValue(*dates));
  }
  defaults_.apply(std::move(changes));
}

// Gives a claim back; returns false if there was none. A persistent release leaves any older
// stored date untouched, so a refresh can be claimed again as a refresh. A session release erases
// the only date, so the next claim is a first presentation; calling it after a completed session
// presentation would forget that one too.
bool CursorMessageApplicationPresentationStore::releaseIncompletePresentation(
    const CursorMessage& message, const std::optional<std::string>& applicationBundleIdentifier,
    std::optional<int32_t> processIdentifier) {
  const auto id = identity(message, applicationBundleIdentifier, processIdentifier);
  if (id.isPersistent) return pendingPersistentClaimTokens_.erase(id.key) > 0;
  return sessionClaimDates_.erase(id.key) > 0;
}

// Dates the application as recordCompletedPresentation does, but leaves the global cooldown alone.
bool CursorMessageApplicationPresentationStore::recordApplicationFamiliarity(
    const CursorMessage& message, const std::optional<std::string>& applicationBundleIdentifier,
    std::optional<int32_t> processIdentifier) {
  const auto id = identity(message, applicationBundleIdentifier, processIdentifier);
  // Has to be read before familiarityDates, which clears the pending token. For a persistent
  // identity a second call thus returns false, whereas a session entry stays and keeps returning
  // true.
  const bool claimed = id.isPersistent ? pendingPersistentClaimTokens_.contains(id.key)
                                       : sessionClaimDates_.contains(id.key);
  if (auto dates = familiarityDates(message, applicationBundleIdentifier, processIdentifier, now())) {
    writeDates(defaults_, key_, *dates);
  }
  return claimed;
}

// Turns a claim into a date and returns the dictionary for the caller to write, which lets the
// caller combine it with other changes. Nothing is returned when there is nothing to write: no
// persistent claim was pending, or the session entry was updated in place.
std::optional<std::map<std::string, double>> CursorMessageApplicationPresentationStore::familiarityDates(
    const CursorMessage& message, const std::optional<std::string>& applicationBundleIdentifier,
    std::optional<int32_t> processIdentifier, double current) {
  const auto id = identity(message, applicationBundleIdentifier, processIdentifier);
  if (id.isPersistent) {
    // Erasing the token both checks and ends the claim, so one claim yields at most one write.
    if (pendingPersistentClaimTokens_.erase(id.key) == 0) return std::nullopt;
    auto dates = readDates(defaults_, key_);
    dates[id.key] = current;
    return dates;
  }
  auto found = sessionClaimDates_.find(id.key);
  // Only an existing session entry is moved forward; without a claim none is created.
  if (found != sessionClaimDates_.end()) found->second = current;
  return std::nullopt;
}

}  // namespace rz
