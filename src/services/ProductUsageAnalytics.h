#pragma once
// Anonymous product-usage analytics. Events are sent only on the allowed
// channels, with the user's preference on and an analytics configuration
// present. This build carries no analytics configuration, so every capture
// is logged as skipped and nothing leaves the machine.
//
// Thread safety: the shared reporter may be used from any thread (one lock).

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <map>

#include "platform/clock.h"
#include "platform/settings_store.h"

namespace rz {

enum class ProductUsageEvent {
  appOpened,
  onboardingCompleted,
  dictationStarted,
  dictationCompleted,
  dictationDiscarded,
  dictationFailed,
  releaseCanary,
};
// "app_opened", "onboarding_completed", "dictation_started", ...
const char* rawText(ProductUsageEvent event);

struct ProductUsageAnalyticsPolicy {
  // "production" and "update-canary-qa".
  static const std::set<std::string>& allowedChannels();
};

struct ProductUsageAnalyticsPreference {
  static constexpr const char* kEnabledKey = "RirerezuduProductAnalyticsEnabled";
  // On unless the user turned it off.
  static bool isEnabled(platform::UserDefaults& defaults);
};

// Where events go (the analytics service's key and host).
struct ProductUsageAnalyticsConfiguration {
  std::string apiKey;
  std::string host;
};

class ProductUsageAnalyticsReporter {
 public:
  static constexpr const char* kLegacySuite = "com.rirerezudu.Rirerezudu";

  static ProductUsageAnalyticsReporter& shared();

  // `legacyDefaults` is the earlier project's settings suite (absent in a
  // task-test run).
  ProductUsageAnalyticsReporter(platform::UserDefaults& defaults, platform::UserDefaults* legacyDefaults,
                                std::optional<ProductUsageAnalyticsConfiguration> configuration,
                                std::string buildChannel);

  platform::UserDefaults& defaults() const { return defaults_; }
  platform::UserDefaults* legacyDefaults() const { return legacyDefaults_; }
  const std::optional<ProductUsageAnalyticsConfiguration>& configuration() const { return configuration_; }

  void setEnabled(bool enabled);

  // Once per shell session: without one logs "[ProductAnalytics]
  // event=app_opened outcome=skipped reason=missing_shell_session", for the
  // same one as last time "... reason=helper_restart".
  void captureAppOpened(const std::optional<std::string>& shellSessionID);
  // Sends one event when enabled and configured, logging
  // "[ProductAnalytics] event=<raw> outcome=...".
  void capture(ProductUsageEvent event, const std::map<std::string, std::string>& properties = {});
  // Sends the release-canary event (only on "update-canary-qa") and
  // completes with whether the service accepted it.
  void captureReleaseCanary(std::function<void(bool accepted)> completion);
  // The terminal properties of the open product dictation; none when none is
  // open.
  std::optional<std::map<std::string, std::string>> terminalProperties(std::optional<int> wordCount,
                                                                       platform::WallTime now);

 private:
  enum class Skip { none, notAllowedChannel, disabled, notConfigured };
  Skip skipReason();

  std::mutex lock_;
  platform::UserDefaults& defaults_;
  platform::UserDefaults* legacyDefaults_;
  std::optional<ProductUsageAnalyticsConfiguration> configuration_;
  std::string buildChannel_;
  std::optional<std::string> lastShellSessionID_;  // guarded by lock_
};

}  // namespace rz
