#pragma once
// Anonymous product-usage analytics, sent to the analytics service's public
// capture endpoint ("<host>/i/v0/e/").
//
// Nothing identifies the user: the distinct id is a random lower-case UUID
// kept in the settings store, the service is told not to resolve a location
// or build a person profile, and every property passes a closed allow-list
// (durations and word counts only as coarse buckets). Sharing is on unless
// the user turned it off; an explicit opt-out stored under the program's
// earlier settings suite is carried over once. Events leave only on the
// production channel and, for the release-canary smoke event alone, on the
// update-canary channel; each is sent at most once, with no queue and no
// retry, and its outcome is only logged ("[ProductAnalytics] event=<token>
// outcome=...").
//
// Thread: main thread only (the reporter and its transport's completions).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/clock.h"
#include "platform/plist.h"
#include "platform/settings_store.h"

namespace rz {

struct ProcessServices;

enum class ProductUsageEvent {
  appOpened,
  onboardingCompleted,
  dictationStarted,
  dictationCompleted,
  dictationDiscarded,
  dictationFailed,
  releaseCanary,
};
// The event name sent as is ("app opened", ..., "rirerezudu release canary").
const char* eventName(ProductUsageEvent event);
// The name with every space replaced by "_", as log lines carry it.
std::string logToken(ProductUsageEvent event);

// A property value: text or boolean (the only types the allow-list keeps).
using ProductUsagePropertyValue = std::variant<std::string, bool, int64_t, double>;
using ProductUsageProperties = std::map<std::string, ProductUsagePropertyValue>;

struct ProductUsageAnalyticsPolicy {
  // Keeps a key only with a value of its type and one of its values.
  static ProductUsageProperties safeProperties(const ProductUsageProperties& properties);
  // A non-empty text of at most 64 UTF-8 bytes of letters, marks, digits,
  // ".", "-" and "_".
  static bool isBoundedReleaseIdentifier(const std::string& text);
};

struct ProductUsageAnalyticsPreference {
  static constexpr const char* kEnabledKey = "RirerezuduShareAnonymousProductUsage";
  static constexpr const char* kAnonymousIDKey = "RirerezuduAnonymousProductUsageID";
  static constexpr const char* kLastShellSessionKey = "RirerezuduLastProductUsageShellSessionID";

  // Absent, or not a boolean, counts as on.
  static bool isEnabled(const platform::UserDefaults& defaults);
  // The stored non-empty id, else a new lower-case UUID stored first.
  static std::string anonymousID(platform::UserDefaults& defaults);
  // Carries an explicit legacy opt-out over once; whether it did.
  static bool migrateExplicitLegacyOptOut(platform::UserDefaults& into, const platform::UserDefaults* from);
};

struct ProductUsageAnalyticsConfiguration {
  static constexpr const char* kProjectTokenKey = "RirerezuduPostHogProjectToken";
  static constexpr const char* kHostKey = "RirerezuduPostHogHost";

  std::string projectToken;
  std::string host;  // an "https" URL on one of the service's ingestion hosts

  // A token with the service's project-token prefix, longer than 11 bytes,
  // and an https host that, lower-cased, is the US or EU ingestion host.
  static std::optional<ProductUsageAnalyticsConfiguration> configured(const platform::PlistDictionary& info);
  bool operator==(const ProductUsageAnalyticsConfiguration&) const = default;
};

struct ProductUsageAnalyticsRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  platform::Duration timeout = std::chrono::seconds(5);
};

// Delivers one capture request; `done` gets the HTTP status, or none when
// there was no HTTP reply. It is called on the main thread, at most once,
// and never after the transport is gone.
class ProductUsageAnalyticsTransport {
 public:
  virtual ~ProductUsageAnalyticsTransport() = default;
  virtual void send(ProductUsageAnalyticsRequest request, std::function<void(std::optional<int> status)> done) = 0;
};

// HTTPS through an ephemeral session per request (no cookies, cache or
// stored credentials). `ingestionOrigin`, when given, is where requests are
// really sent (for example "https://127.0.0.1:<port>"), in place of the
// scheme, host and port of the request's URL; the path stays.
class HTTPSProductUsageAnalyticsTransport final : public ProductUsageAnalyticsTransport {
 public:
  explicit HTTPSProductUsageAnalyticsTransport(std::optional<std::string> ingestionOrigin = std::nullopt);
  ~HTTPSProductUsageAnalyticsTransport() override;
  void send(ProductUsageAnalyticsRequest request, std::function<void(std::optional<int> status)> done) override;

 private:
  const std::optional<std::string> ingestionOrigin_;
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// What a product dictation tells analytics about its life, for the
// coordinator's flows. `now` is wall time in seconds since 2001-01-01, on
// the caller's clock (`Clock::referenceDateSeconds`).
class ProductDictationAnalytics {
 public:
  virtual ~ProductDictationAnalytics() = default;
  // Opens the dictation timing (a start while one is open changes nothing).
  virtual void startDictation(double now) = 0;
  // After a confirmed insertion.
  virtual void completeDictation(int wordCount, double now) = 0;
  // A stage outside the allowed ones is reported as "audio_or_transcription".
  virtual void failDictation(const std::string& stage, double now) = 0;
  // Discarded, or ended only in the transcript history.
  virtual void discardDictation(double now) = 0;
};

class ProductUsageAnalyticsReporter final : public ProductDictationAnalytics {
 public:
  static constexpr const char* kLegacySuite = "com.zazoruzidu.DezodUdividozor.DictationHelper";
  static constexpr const char* kSmokeTestVariable = "RIREREZUDU_POSTHOG_SMOKE_TEST";
  static constexpr const char* kCanaryChannel = "update-canary-qa";

  // The process's reporter: the task-test-aware settings store, HTTPS, the
  // main bundle's Info.plist, the legacy suite (none in a task-test run).
  static ProductUsageAnalyticsReporter& shared();

  // `info` is the Info.plist; `legacyDefaults` the earlier settings suite.
  ProductUsageAnalyticsReporter(platform::UserDefaults& defaults,
                                std::shared_ptr<ProductUsageAnalyticsTransport> transport,
                                platform::PlistDictionary info, platform::UserDefaults* legacyDefaults,
                                bool canarySmokeEnabled);
  ~ProductUsageAnalyticsReporter() override;
  ProductUsageAnalyticsReporter(const ProductUsageAnalyticsReporter&) = delete;
  ProductUsageAnalyticsReporter& operator=(const ProductUsageAnalyticsReporter&) = delete;

  // Hands every reporter the main thread its answers are posted to; returns
  // what was handed before.
  static ProcessServices attach(ProcessServices services);

  platform::UserDefaults& defaults() const { return defaults_; }
  const std::optional<ProductUsageAnalyticsConfiguration>& configuration() const { return configuration_; }
  const std::string& buildChannel() const { return buildChannel_; }

  // The user's choice from the parent app.
  void setEnabled(bool enabled);
  // "app opened" once per parent-app shell session.
  void captureAppOpened(const std::optional<std::string>& shellSessionID);
  void capture(ProductUsageEvent event, const ProductUsageProperties& properties = {});
  // The update-canary smoke event; `completion` (main thread) gets whether
  // the service accepted it. A refusal is answered on the main thread handed
  // by `attach` (it waits for one before that).
  void captureReleaseCanary(std::function<void(bool accepted)> completion);

  void startDictation(double now) override;
  void completeDictation(int wordCount, double now) override;
  void failDictation(const std::string& stage, double now) override;
  void discardDictation(double now) override;

  // The open dictation's buckets, closing it; none when none is open.
  std::optional<ProductUsageProperties> terminalProperties(std::optional<int> wordCount, double now);
  std::optional<double> dictationStartedAt() const { return dictationStartedAt_; }

 private:
  void finishDictation(ProductUsageEvent event, std::optional<ProductUsageProperties> properties);
  std::optional<ProductUsageAnalyticsRequest> makeRequest(const ProductUsageAnalyticsConfiguration& configuration,
                                                          ProductUsageEvent event,
                                                          const ProductUsageProperties& properties);
  void recordCaptureSkipped(ProductUsageEvent event);
  void recordDeliveryOutcome(ProductUsageEvent event, std::optional<int> status);

  platform::UserDefaults& defaults_;
  const std::shared_ptr<ProductUsageAnalyticsTransport> transport_;
  std::optional<ProductUsageAnalyticsConfiguration> configuration_;
  const platform::PlistDictionary info_;
  std::string buildChannel_;
  const bool canarySmokeEnabled_;
  std::optional<double> dictationStartedAt_;
  uint64_t deliveryGeneration_ = 0;
  // Deliveries in flight hold this weakly and drop their outcome once the
  // reporter is gone.
  const std::shared_ptr<ProductUsageAnalyticsReporter*> lifetime_;
};

}  // namespace rz
