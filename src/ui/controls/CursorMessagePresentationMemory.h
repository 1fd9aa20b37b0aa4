#pragma once
// Whether the cursor message may speak in an application, and the memory of
// where it spoke: one presentation per message and application, offered
// again only after 48 hours without that message or a confirmed dictation
// there (or when a stored date lies in the future because the clock was set
// back), and never within 5 minutes of any completed presentation.
// Applications with a bundle identifier are remembered in the settings store;
// the others by process identifier (or as unidentified) for the life of the
// process only.
//
// Thread: main thread only. Every settings read and write is synchronous.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "ui/bubble/ControlBubbleTypes.h"

namespace rz {

namespace platform {
class UserDefaults;
}

// 64 lower-case hexadecimal digits of the SHA-256 digest of the UTF-8 text.
std::string cursorMessageOpaqueToken(std::string_view text);

struct CursorMessagePresentationKeys {
  static constexpr const char* kPresentationDates = "CursorMessageApplicationPresentationDatesV5";
  static constexpr const char* kLastCompletedPresentationDate = "CursorMessageLastCompletedPresentationDateV4";
  static constexpr const char* kDictationActivityDates = "CursorMessageApplicationDictationActivityDatesV1";
  static constexpr const char* kLegacyPresentationReceipts = "CursorMessageApplicationPresentationReceiptsV4";
  static constexpr const char* kReceiptRevision = "application_inactivity_refresh_v5";
  static constexpr double kGlobalCooldownSeconds = 300;
  static constexpr double kInactivityWindowSeconds = 172800;
};

enum class CursorMessageIdentityKind { bundleIdentifier, processSession, unidentifiedSession };
// "bundle_identifier", "process_session", "unidentified_session".
const char* rawText(CursorMessageIdentityKind kind);

enum class CursorMessagePresentationEligibility {
  firstPresentation,
  inactivityRefresh,
  clockCorrectionRefresh,
  alreadyPresented,
};
// "first_presentation", "inactivity_refresh", "clock_correction_refresh",
// "already_presented".
const char* rawText(CursorMessagePresentationEligibility eligibility);

struct CursorMessageApplicationPresentationClaim {
  bool claimed = false;
  CursorMessageIdentityKind identityKind = CursorMessageIdentityKind::unidentifiedSession;
  CursorMessagePresentationEligibility eligibility = CursorMessagePresentationEligibility::alreadyPresented;
  std::optional<double> inactivitySeconds;
  std::optional<double> inactivityRemainingSeconds;
  bool operator==(const CursorMessageApplicationPresentationClaim&) const = default;
};

class CursorMessageApplicationDictationActivityStore {
 public:
  struct Use {
    CursorMessageIdentityKind identityKind;
    // Seconds since the previous confirmed dictation there, never negative.
    std::optional<double> previousUseAgeSeconds;
    bool operator==(const Use&) const = default;
  };

  // The wall clock of `clock` gives "now"; `defaults` and `clock` must
  // outlive the store.
  CursorMessageApplicationDictationActivityStore(platform::UserDefaults& defaults, std::string key,
                                                 const platform::Clock& clock);

  Use recordConfirmedDictationUse(const std::optional<std::string>& applicationBundleIdentifier,
                                  std::optional<int32_t> processIdentifier);
  // Seconds since the 2001 reference date. A date in the future is taken for
  // a clock set back: it is forgotten and nothing is answered.
  std::optional<double> lastConfirmedDictationUse(const std::optional<std::string>& applicationBundleIdentifier,
                                                  std::optional<int32_t> processIdentifier);

 private:
  platform::UserDefaults& defaults_;
  const std::string key_;
  const platform::Clock& clock_;
  std::map<std::string, double> sessionLastUseDates_;
};

class CursorMessageApplicationPresentationStore {
 public:
  // Without an activity store of its own, one is built on the same settings
  // store with `activityKey`. Every object given must outlive the store.
  CursorMessageApplicationPresentationStore(platform::UserDefaults& defaults, std::string key, std::string cooldownKey,
                                            std::string activityKey, const platform::Clock& clock,
                                            CursorMessageApplicationDictationActivityStore* activityStore = nullptr);
  CursorMessageApplicationPresentationStore(const CursorMessageApplicationPresentationStore&) = delete;
  CursorMessageApplicationPresentationStore& operator=(const CursorMessageApplicationPresentationStore&) = delete;

  // The application's stores under the keys above, on `defaults`.
  static std::shared_ptr<CursorMessageApplicationPresentationStore> makeStandard(platform::UserDefaults& defaults,
                                                                                 const platform::Clock& clock);

  CursorMessageApplicationDictationActivityStore& activityStore() { return *activityStore_; }

  // Seconds of the global cooldown left, or nothing when none.
  std::optional<double> globalCooldownStatus();
  CursorMessageApplicationPresentationClaim claimFirstPresentation(
      const CursorMessage& message, const std::optional<std::string>& applicationBundleIdentifier,
      std::optional<int32_t> processIdentifier);
  void recordCompletedPresentation(const CursorMessage& message,
                                   const std::optional<std::string>& applicationBundleIdentifier,
                                   std::optional<int32_t> processIdentifier);
  // Gives an unfinished claim back; answers whether there was one.
  bool releaseIncompletePresentation(const CursorMessage& message,
                                     const std::optional<std::string>& applicationBundleIdentifier,
                                     std::optional<int32_t> processIdentifier);
  // Turns a claim into a stored presentation (the user dictated while the
  // message showed); answers whether there was a claim. No cooldown starts.
  bool recordApplicationFamiliarity(const CursorMessage& message,
                                    const std::optional<std::string>& applicationBundleIdentifier,
                                    std::optional<int32_t> processIdentifier);

 private:
  struct Identity;
  Identity identity(const CursorMessage& message, const std::optional<std::string>& applicationBundleIdentifier,
                    std::optional<int32_t> processIdentifier) const;
  double now() const;
  bool migrateLegacyStationaryReceipt(const std::string& token);
  // Turns a claim into its presentation date at `current`: the persistent
  // dates to write (the caller writes them), or nothing when the claim was a
  // session's (its date is kept in memory here) or there was none.
  std::optional<std::map<std::string, double>> familiarityDates(
      const CursorMessage& message, const std::optional<std::string>& applicationBundleIdentifier,
      std::optional<int32_t> processIdentifier, double current);

  platform::UserDefaults& defaults_;
  const std::string key_;
  const std::string cooldownKey_;
  const platform::Clock& clock_;
  std::unique_ptr<CursorMessageApplicationDictationActivityStore> ownedActivityStore_;
  CursorMessageApplicationDictationActivityStore* activityStore_;
  // Claimed and neither recorded nor released: the token's message is not
  // offered again while this process lives, however long ago it was claimed.
  std::set<std::string> pendingPersistentClaimTokens_;
  std::map<std::string, double> sessionClaimDates_;
};

}  // namespace rz
