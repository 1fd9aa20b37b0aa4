#include "services/ProductUsageAnalytics.h"

#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/main_loop.h"

namespace rz {

const char* rawText(ProductUsageEvent event) {
  switch (event) {
    case ProductUsageEvent::appOpened: return "app_opened";
    case ProductUsageEvent::onboardingCompleted: return "onboarding_completed";
    case ProductUsageEvent::dictationStarted: return "dictation_started";
    case ProductUsageEvent::dictationCompleted: return "dictation_completed";
    case ProductUsageEvent::dictationDiscarded: return "dictation_discarded";
    case ProductUsageEvent::dictationFailed: return "dictation_failed";
    case ProductUsageEvent::releaseCanary: return "release_canary";
  }
  return "unknown";
}

const std::set<std::string>& ProductUsageAnalyticsPolicy::allowedChannels() {
  static const std::set<std::string> channels{"production", "update-canary-qa"};
  return channels;
}

bool ProductUsageAnalyticsPreference::isEnabled(platform::UserDefaults& defaults) {
  auto value = defaults.object(kEnabledKey);
  if (!value) return true;
  const bool* flag = value->get<bool>();
  return flag ? *flag : true;
}

ProductUsageAnalyticsReporter& ProductUsageAnalyticsReporter::shared() {
  static auto* reporter = [] {
    auto* legacy = TaskTestRuntime::directory() ? nullptr : &platform::UserDefaults::suite(kLegacySuite);
    // This build carries no analytics key: events are never sent.
    return new ProductUsageAnalyticsReporter(TaskTestRuntime::defaults(), legacy, std::nullopt,
                                             AppBuildPolicy::channel());
  }();
  return *reporter;
}

ProductUsageAnalyticsReporter::ProductUsageAnalyticsReporter(
    platform::UserDefaults& defaults, platform::UserDefaults* legacyDefaults,
    std::optional<ProductUsageAnalyticsConfiguration> configuration, std::string buildChannel)
    : defaults_(defaults),
      legacyDefaults_(legacyDefaults),
      configuration_(std::move(configuration)),
      buildChannel_(std::move(buildChannel)) {}

void ProductUsageAnalyticsReporter::setEnabled(bool enabled) {
  defaults_.set(ProductUsageAnalyticsPreference::kEnabledKey, platform::PlistValue(enabled));
}

ProductUsageAnalyticsReporter::Skip ProductUsageAnalyticsReporter::skipReason() {
  if (!ProductUsageAnalyticsPolicy::allowedChannels().contains(buildChannel_)) return Skip::notAllowedChannel;
  if (!ProductUsageAnalyticsPreference::isEnabled(defaults_)) return Skip::disabled;
  if (!configuration_) return Skip::notConfigured;
  return Skip::none;
}

namespace {
const char* skipText(int skip) {
  switch (skip) {
    case 1: return "channel_not_allowed";
    case 2: return "disabled";
    case 3: return "not_configured";
  }
  return "none";
}
}  // namespace

void ProductUsageAnalyticsReporter::captureAppOpened(const std::optional<std::string>& shellSessionID) {
  if (!shellSessionID) {
    Diagnostics::shared().record("[ProductAnalytics] event=app_opened outcome=skipped reason=missing_shell_session");
    return;
  }
  {
    std::lock_guard guard(lock_);
    if (lastShellSessionID_ == shellSessionID) {
      Diagnostics::shared().record("[ProductAnalytics] event=app_opened outcome=skipped reason=helper_restart");
      return;
    }
    lastShellSessionID_ = shellSessionID;
  }
  capture(ProductUsageEvent::appOpened);
}

void ProductUsageAnalyticsReporter::capture(ProductUsageEvent event, const std::map<std::string, std::string>&) {
  const auto skip = skipReason();
  // Sending comes with the analytics client; a configured reporter cannot
  // exist before it, so every capture here is a skip.
  Diagnostics::shared().record(std::string("[ProductAnalytics] event=") + rawText(event) +
                               " outcome=skipped reason=" +
                               skipText(skip == Skip::none ? 3 : static_cast<int>(skip)));
}

void ProductUsageAnalyticsReporter::captureReleaseCanary(std::function<void(bool)> completion) {
  if (buildChannel_ == "update-canary-qa") capture(ProductUsageEvent::releaseCanary);
  platform::MainLoop::shared().post([completion = std::move(completion)] {
    if (completion) completion(false);
  });
}

std::optional<std::map<std::string, std::string>> ProductUsageAnalyticsReporter::terminalProperties(
    std::optional<int>, platform::WallTime) {
  return std::nullopt;  // no dictation is opened while nothing is sent
}

}  // namespace rz
