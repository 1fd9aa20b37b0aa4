/*
 * Turns app and dictation events into analytics requests, posts them over HTTPS and logs what
 * became of them. An event passes the channel, preference and configuration checks in `capture`,
 * becomes a JSON body in `makeRequest`, which filters its properties through an allowlist, and
 * goes to the transport, whose answer comes back as a callback. Dictation events first pass
 * through a start time that one terminal call consumes, so an end without a start is logged and
 * not sent. Callbacks reach the reporter through a shared lifetime cell and compare a generation
 * number that changes with the preference, so late answers are ignored.
 */
#include "services/ProductUsageAnalytics.h"

#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "foundation/HandedServices.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/bundle.h"
#include "platform/coro.h"
#include "platform/https_client.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/url.h"

namespace rz {

namespace {

constexpr const char* kProjectTokenPrefix = "phc_";
// Compared with the whole lowercased host, so a subdomain or a host that merely ends in one of
// these names does not match.
const std::set<std::string>& ingestionHosts() {
  static const std::set<std::string> hosts{"us.i.posthog.com", "eu.i.posthog.com"};
  return hosts;
}

// The closed vocabulary of the text properties. A key without an entry gets the empty set, so
// `isAllowed` refuses it: a new property or bucket name must be added here, or it is dropped from
// the event without a log line. The sets are static, so the returned references stay valid.
const std::set<std::string>& allowedValues(const std::string& key) {
  static const std::map<std::string, std::set<std::string>> values{
      {"channel", {"production", "update-canary-qa"}},
      {"duration_bucket", {"under_3s", "3_to_10s", "10_to_30s", "30_to_60s", "over_60s"}},
      {"word_count_bucket", {"1_to_5", "6_to_20", "21_to_50", "over_50"}},
      {"failure_stage",
       {"audio_or_transcription", "insertion_dispatch", "insertion_target", "paste_unconfirmed", "paste_unsafe"}},
  };
  static const std::set<std::string> none;
  auto found = values.find(key);
  return found == values.end() ? none : found->second;
}

// Refuses by default. The two "$" flags pass with one fixed value each, every other property must
// be text, and release identifiers are judged by shape because their values cannot be listed in
// advance. A number or a free-form string under any other key is refused.
bool isAllowed(const std::string& key, const ProductUsagePropertyValue& value) {
  if (key == "$geoip_disable") return value == ProductUsagePropertyValue(true);
  if (key == "$process_person_profile") return value == ProductUsagePropertyValue(false);
  const auto* text = std::get_if<std::string>(&value);
  if (!text) return false;
  if (key == "app_version" || key == "build_number") {
    return ProductUsageAnalyticsPolicy::isBoundedReleaseIdentifier(*text);
  }
  return allowedValues(key).contains(*text);
}

// A value of another type counts as absent, so a numeric plist entry gives the same result as a
// missing one.
std::optional<std::string> infoText(const platform::PlistDictionary& info, const char* key) {
  auto found = info.find(key);
  if (found == info.end()) return std::nullopt;
  if (const auto* text = found->second.get<std::string>()) return *text;
  return std::nullopt;
}

void recordLine(const std::string& line, DiagnosticLevel level = DiagnosticLevel::notice) {
  Diagnostics::shared().record(line, level);
}

// Gives, for example, "[ProductAnalytics] event=app_opened outcome=accepted".
std::string eventLine(ProductUsageEvent event, const std::string& outcome) {
  return "[ProductAnalytics] event=" + logToken(event) + " " + outcome;
}

// The same set the property filter uses, so a stage accepted by `failDictation` also survives
// `safeProperties`.
const std::set<std::string>& failureStages() { return allowedValues("failure_stage"); }

// Upper bounds are exclusive: 2999 ms is "under_3s" and 3000 ms is "3_to_10s". The returned names
// must match the "duration_bucket" entry in `allowedValues`.
std::string durationBucket(int64_t milliseconds) {
  if (milliseconds < 3'000) return "under_3s";
  if (milliseconds < 10'000) return "3_to_10s";
  if (milliseconds < 30'000) return "10_to_30s";
  if (milliseconds < 60'000) return "30_to_60s";
  return "over_60s";
}

// Upper bounds are inclusive: 20 words give "6_to_20" and 21 give "21_to_50".
std::string wordCountBucket(int words) {
  if (words < 6) return "1_to_5";
  if (words <= 20) return "6_to_20";
  if (words <= 50) return "21_to_50";
  return "over_50";
}

// A coroutine that may outlive both the caller and the transport, so it takes everything by value
// and holds no pointer to the transport. Any exception becomes an empty status; `done` therefore
// sees either an HTTP status or none.
platform::Task<void> deliver(std::shared_ptr<bool> alive, std::optional<std::string> origin,
                             ProductUsageAnalyticsRequest request, std::function<void(std::optional<int>)> done) {
  platform::HTTPSRequest https;
  https.method = "POST";
  https.url = std::move(request.url);
  // The override replaces what precedes the path and keeps the path and query. A URL that cannot
  // be parsed is sent as it was.
  if (origin) {
    if (auto parsed = platform::parseURL(https.url)) {
      https.url = *origin + parsed->path + (parsed->query ? "?" + *parsed->query : std::string());
    }
  }
  https.headers = std::move(request.headers);
  https.body = std::move(request.body);
  https.timeout = request.timeout;
  std::optional<int> status;
  try {
    platform::HTTPSSession session;
    // The service's reply body means nothing here; only its status is read.
    auto response = co_await session.sendFollowingRedirects(std::move(https), 64 * 1024);
    status = response.status;
  } catch (...) {
    status = std::nullopt;  // the error itself is dropped
  }
  // Read after the await because the transport may have been destroyed while the request was
  // pending; in that case `done` is dropped without being called.
  if (*alive) done(status);
}

}  // namespace

// These strings are sent as the event's name and are also the source of the log token, so changing
// one changes both.
const char* eventName(ProductUsageEvent event) {
  switch (event) {
    case ProductUsageEvent::appOpened: return "app opened";
    case ProductUsageEvent::onboardingCompleted: return "onboarding completed";
    case ProductUsageEvent::dictationStarted: return "dictation started";
    case ProductUsageEvent::dictationCompleted: return "dictation completed";
    case ProductUsageEvent::dictationDiscarded: return "dictation discarded";
    case ProductUsageEvent::dictationFailed: return "dictation failed";
    case ProductUsageEvent::releaseCanary: return "rirerezudu release canary";
  }
  return "unknown";
}

// "dictation started" becomes "dictation_started", which keeps the space-separated fields of a log
// line intact.
std::string logToken(ProductUsageEvent event) {
  std::string token = eventName(event);
  for (char& c : token) {
    if (c == ' ') c = '_';
  }
  return token;
}

// ---- Policy

ProductUsageProperties ProductUsageAnalyticsPolicy::safeProperties(const ProductUsageProperties& properties) {
  ProductUsageProperties safe;
  for (const auto& [key, value] : properties) {
    // A refused property is left out on its own; the rest of the event is kept.
    if (isAllowed(key, value)) safe.emplace(key, value);
  }
  return safe;
}

// Accepts 1 to 64 bytes of UTF-8 made of letters, marks, numbers, ".", "-" and "_". "1.4.0-beta_2"
// passes; "1.4 (20)" fails at the space. The limit counts bytes, so non-ASCII text reaches it with
// fewer characters.
bool ProductUsageAnalyticsPolicy::isBoundedReleaseIdentifier(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  const std::u16string units = platform::utf16(text);
  // Invalid UTF-8 does not survive the round trip unchanged.
  if (platform::utf8(units) != text) return false;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t scalar = units[i];
    // Joins a surrogate pair so that the character class is asked of the whole scalar: D835 DC00
    // gives 0x10000 + (0x35 << 10) + 0 = 0x1D400. The extra increment steps over the second half.
    if (scalar >= 0xD800 && scalar <= 0xDBFF && i + 1 < units.size()) {
      scalar = 0x10000 + ((scalar - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    if (scalar == '.' || scalar == '-' || scalar == '_') continue;
    if (!platform::isLetterMarkOrNumber(scalar)) return false;
  }
  return true;
}

// ---- Preference

bool ProductUsageAnalyticsPreference::isEnabled(const platform::UserDefaults& defaults) {
  // Enabled unless a stored boolean says false: a missing value and one of another type both count
  // as enabled.
  auto value = defaults.object(kEnabledKey);
  if (!value) return true;
  const bool* flag = value->get<bool>();
  return flag ? *flag : true;
}

// Created on first need and then reused, so events share one random ID until the preference is
// turned off and the ID removed. Enabling again later leads to a new one. An empty stored string
// is replaced.
std::string ProductUsageAnalyticsPreference::anonymousID(platform::UserDefaults& defaults) {
  if (auto stored = defaults.string(kAnonymousIDKey); stored && !stored->empty()) return *stored;
  std::string id = platform::lowercased(platform::makeUUID());
  defaults.set(kAnonymousIDKey, platform::PlistValue(id));
  return id;
}

// Carries over nothing but an explicit "off", and just when `into` holds no value of its own, so a
// choice already stored there wins. The anonymous ID goes too, as it does in `setEnabled(false)`.
// True means the opt-out was copied.
bool ProductUsageAnalyticsPreference::migrateExplicitLegacyOptOut(platform::UserDefaults& into,
                                                                  const platform::UserDefaults* from) {
  if (!from || into.object(kEnabledKey)) return false;
  auto legacy = from->object(kEnabledKey);
  const bool* flag = legacy ? legacy->get<bool>() : nullptr;
  if (!flag || *flag) return false;
  into.set(kEnabledKey, platform::PlistValue(false));
  into.remove(kAnonymousIDKey);
  return true;
}

// ---- Configuration

std::optional<ProductUsageAnalyticsConfiguration> ProductUsageAnalyticsConfiguration::configured(
    const platform::PlistDictionary& info) {
  auto token = infoText(info, kProjectTokenKey);
  // The prefix takes 4 bytes, so at least 8 more must follow: 11 bytes in total are refused, 12
  // are accepted.
  if (!token || !token->starts_with(kProjectTokenPrefix) || token->size() <= 11) return std::nullopt;
  auto host = infoText(info, kHostKey);
  if (!host) return std::nullopt;
  auto url = platform::parseURL(*host);
  if (!url || url->scheme != "https" || !url->host) return std::nullopt;
  // Host names are case-insensitive, so the host is lowercased before the exact comparison.
  if (!ingestionHosts().contains(platform::lowercased(*url->host))) return std::nullopt;
  // Keeps the host text as written, including any path or query, which `makeRequest` builds upon.
  return ProductUsageAnalyticsConfiguration{*token, *host};
}

// ---- Transport

HTTPSProductUsageAnalyticsTransport::HTTPSProductUsageAnalyticsTransport(std::optional<std::string> ingestionOrigin)
    : ingestionOrigin_(std::move(ingestionOrigin)) {}

// Pending deliveries share this flag; clearing it keeps them from calling back after the transport
// is gone.
HTTPSProductUsageAnalyticsTransport::~HTTPSProductUsageAnalyticsTransport() { *alive_ = false; }

void HTTPSProductUsageAnalyticsTransport::send(ProductUsageAnalyticsRequest request,
                                               std::function<void(std::optional<int>)> done) {
  platform::spawnOnMain(deliver(alive_, ingestionOrigin_, std::move(request), std::move(done)));
}

// ---- Reporter

ProcessServices ProductUsageAnalyticsReporter::attach(ProcessServices services) {
  return servicesOf<ProductUsageAnalyticsReporter>().attach(std::move(services));
}

ProductUsageAnalyticsReporter& ProductUsageAnalyticsReporter::shared() {
  // Built on the first call and deliberately not deleted, so no destructor runs at exit while
  // other code may still use it.
  static auto* reporter = [] {
    // Under a task test there is no legacy suite, so the user's real opt-out is neither consulted
    // nor copied.
    auto* legacy = TaskTestRuntime::directory() ? nullptr : &platform::UserDefaults::suite(kLegacySuite);
    const char* smoke = std::getenv(kSmokeTestVariable);
    return new ProductUsageAnalyticsReporter(TaskTestRuntime::defaults(),
                                             std::make_shared<HTTPSProductUsageAnalyticsTransport>(),
                                             platform::Bundle::main().infoDictionary(), legacy,
                                             smoke && std::string(smoke) == "1");
  }();
  return *reporter;
}

// Decides once whether this process can send at all. Production gets a configuration if its plist
// holds a valid one, a canary build needs the smoke flag as well, and any other channel stays
// unconfigured, so its events are skipped. The legacy opt-out is copied here, before a first event
// could be captured.
ProductUsageAnalyticsReporter::ProductUsageAnalyticsReporter(platform::UserDefaults& defaults,
                                                             std::shared_ptr<ProductUsageAnalyticsTransport> transport,
                                                             platform::PlistDictionary info,
                                                             platform::UserDefaults* legacyDefaults,
                                                             bool canarySmokeEnabled)
    : defaults_(defaults),
      transport_(std::move(transport)),
      info_(std::move(info)),
      canarySmokeEnabled_(canarySmokeEnabled),
      lifetime_(std::make_shared<ProductUsageAnalyticsReporter*>(this)) {
  buildChannel_ = infoText(info_, AppBuildPolicy::kBuildChannelKey).value_or(AppBuildPolicy::channel(info_));
  if (buildChannel_ == AppBuildPolicy::kProductionChannel) {
    ProductUsageAnalyticsPreference::migrateExplicitLegacyOptOut(defaults_, legacyDefaults);
    configuration_ = ProductUsageAnalyticsConfiguration::configured(info_);
  } else if (buildChannel_ == kCanaryChannel && canarySmokeEnabled_) {
    configuration_ = ProductUsageAnalyticsConfiguration::configured(info_);
  }
}

// Callbacks hold a weak reference to this cell and check both that it exists and that it is not
// null before they touch the reporter.
ProductUsageAnalyticsReporter::~ProductUsageAnalyticsReporter() { *lifetime_ = nullptr; }

void ProductUsageAnalyticsReporter::setEnabled(bool enabled) {
  defaults_.set(ProductUsageAnalyticsPreference::kEnabledKey, platform::PlistValue(enabled));
  // Turning analytics off forgets the ID and any running dictation, so the end of that dictation
  // is logged as having no start.
  if (!enabled) {
    defaults_.remove(ProductUsageAnalyticsPreference::kAnonymousIDKey);
    dictationStartedAt_.reset();
  }
  // Makes answers to earlier requests stale; the requests themselves are not cancelled. Checking
  // the preference alone would miss a quick off and on: a request sent at generation 4 returns
  // when the generation is 6 and is ignored, though analytics is enabled again.
  ++deliveryGeneration_;
  recordLine(std::string("[ProductAnalytics] preference=") + (enabled ? "enabled" : "disabled") +
             " configured=" + (configuration_ ? "true" : "false"));
}

void ProductUsageAnalyticsReporter::captureAppOpened(const std::optional<std::string>& shellSessionID) {
  if (!shellSessionID || shellSessionID->empty()) {
    recordLine(eventLine(ProductUsageEvent::appOpened, "outcome=skipped reason=missing_shell_session"));
    return;
  }
  // The same session ID means that this process was restarted within a session already counted.
  if (defaults_.string(ProductUsageAnalyticsPreference::kLastShellSessionKey) == *shellSessionID) {
    recordLine(eventLine(ProductUsageEvent::appOpened, "outcome=skipped reason=helper_restart"));
    return;
  }
  // Stored before `capture` decides, so a session whose event is skipped is still marked: enabling
  // analytics later in that session does not send the event.
  defaults_.set(ProductUsageAnalyticsPreference::kLastShellSessionKey, platform::PlistValue(*shellSessionID));
  capture(ProductUsageEvent::appOpened);
}

void ProductUsageAnalyticsReporter::capture(ProductUsageEvent event, const ProductUsageProperties& properties) {
  // Comes before the configuration check because a canary build with the smoke flag may be
  // configured, and ordinary events must still not leave it.
  if (buildChannel_ == kCanaryChannel && event != ProductUsageEvent::releaseCanary) {
    recordLine(eventLine(event, "outcome=skipped reason=canary_isolation"));
    return;
  }
  if (!ProductUsageAnalyticsPreference::isEnabled(defaults_) || !configuration_) {
    recordCaptureSkipped(event);
    return;
  }
  const uint64_t generation = deliveryGeneration_;
  auto request = makeRequest(*configuration_, event, properties);
  // `makeRequest` has already logged the failure.
  if (!request) return;
  std::weak_ptr<ProductUsageAnalyticsReporter*> weak = lifetime_;
  transport_->send(std::move(*request), [weak, generation, event](std::optional<int> status) {
    auto lifetime = weak.lock();
    if (!lifetime || !*lifetime) return;
    auto& self = **lifetime;
    if (self.deliveryGeneration_ != generation || !ProductUsageAnalyticsPreference::isEnabled(self.defaults_)) return;
    self.recordDeliveryOutcome(event, status);
  });
}

void ProductUsageAnalyticsReporter::captureReleaseCanary(std::function<void(bool accepted)> completion) {
  // Refusals are posted instead of calling the completion directly from here. The lambda moves the
  // completion out, so it may be used once; every use returns straight after it.
  auto answer = [&completion](bool accepted) {
    servicesOf<ProductUsageAnalyticsReporter>().post([completion = std::move(completion), accepted] {
      if (completion) completion(accepted);
    });
  };
  if (buildChannel_ != kCanaryChannel || !canarySmokeEnabled_) return answer(false);
  if (!ProductUsageAnalyticsPreference::isEnabled(defaults_) || !configuration_) {
    recordCaptureSkipped(ProductUsageEvent::releaseCanary);
    return answer(false);
  }
  const uint64_t generation = deliveryGeneration_;
  // Fixed sample values taken from the allowed buckets, so they survive the property filter.
  auto request = makeRequest(*configuration_, ProductUsageEvent::releaseCanary,
                             {{"duration_bucket", std::string("under_3s")}, {"word_count_bucket", std::string("1_to_5")}});
  if (!request) return answer(false);
  std::weak_ptr<ProductUsageAnalyticsReporter*> weak = lifetime_;
  transport_->send(std::move(*request),
                   [weak, generation, completion = std::move(completion)](std::optional<int> status) {
                     auto lifetime = weak.lock();
                     bool accepted = false;
                     if (lifetime && *lifetime) {
                       auto& self = **lifetime;
                       if (self.deliveryGeneration_ == generation &&
                           ProductUsageAnalyticsPreference::isEnabled(self.defaults_)) {
                         self.recordDeliveryOutcome(ProductUsageEvent::releaseCanary, status);
                         // Accepted means a 2xx status under an unchanged preference. A 200 that
                         // arrives after the preference was changed answers false.
                         accepted = status && *status >= 200 && *status <= 299;
                       }
                     }
                     // Outside the lifetime check, so the caller gets false even when the reporter
                     // has been destroyed before the transport calls back.
                     if (completion) completion(accepted);
                   });
}

// ---- Dictation timing

void ProductUsageAnalyticsReporter::startDictation(double now) {
  // A second start during a running dictation changes nothing: the first start time stays and no
  // second event is sent. The time is kept even if the event itself is then skipped.
  if (dictationStartedAt_) return;
  dictationStartedAt_ = now;
  capture(ProductUsageEvent::dictationStarted);
}

// Consumes the start time, so one start yields at most one terminal event: a second finish,
// discard or failure gets none. `now` must come from the same clock as the start, in seconds.
std::optional<ProductUsageProperties> ProductUsageAnalyticsReporter::terminalProperties(std::optional<int> wordCount,
                                                                                        double now) {
  if (!dictationStartedAt_) return std::nullopt;
  // Seconds to whole milliseconds: a start at 10.0 and an end at 12.5 give 2500, hence "under_3s".
  const auto milliseconds = static_cast<int64_t>((now - *dictationStartedAt_) * 1000);
  dictationStartedAt_.reset();
  ProductUsageProperties properties{{"duration_bucket", durationBucket(milliseconds)}};
  if (wordCount) properties.emplace("word_count_bucket", wordCountBucket(*wordCount));
  return properties;
}

void ProductUsageAnalyticsReporter::finishDictation(ProductUsageEvent event,
                                                    std::optional<ProductUsageProperties> properties) {
  if (!properties) {
    recordLine(eventLine(event, "outcome=skipped reason=no_active_dictation"));
    return;
  }
  capture(event, *properties);
}

void ProductUsageAnalyticsReporter::completeDictation(int wordCount, double now) {
  finishDictation(ProductUsageEvent::dictationCompleted, terminalProperties(wordCount, now));
}

void ProductUsageAnalyticsReporter::discardDictation(double now) {
  finishDictation(ProductUsageEvent::dictationDiscarded, terminalProperties(std::nullopt, now));
}

void ProductUsageAnalyticsReporter::failDictation(const std::string& stage, double now) {
  auto properties = terminalProperties(std::nullopt, now);
  // An unlisted stage would be stripped by the filter and leave the failure without a stage, so it
  // is reported under the general one.
  if (properties) properties->emplace("failure_stage", failureStages().contains(stage) ? stage : "audio_or_transcription");
  finishDictation(ProductUsageEvent::dictationFailed, std::move(properties));
}

// ---- Requests and outcomes

std::optional<ProductUsageAnalyticsRequest> ProductUsageAnalyticsReporter::makeRequest(
    const ProductUsageAnalyticsConfiguration& configuration, ProductUsageEvent event,
    const ProductUsageProperties& properties) {
  // Filters the caller's properties, lays the fixed ones over them, then filters the result again,
  // since plist values are not known to fit the allowlist either.
  ProductUsageProperties merged = ProductUsageAnalyticsPolicy::safeProperties(properties);
  const ProductUsageProperties fixed{
      {"$geoip_disable", true},
      {"$process_person_profile", false},
      {"app_version", infoText(info_, "CFBundleShortVersionString").value_or("unknown")},
      {"build_number", infoText(info_, "CFBundleVersion").value_or("unknown")},
      {"channel", buildChannel_},
  };
  // Assigning, not just inserting, lets the fixed values win: a "channel" passed by the caller is
  // replaced by the build's own.
  for (const auto& [key, value] : fixed) merged.insert_or_assign(key, value);
  // A version such as "2.0 (7)" is dropped here, and the event goes out without "app_version".
  merged = ProductUsageAnalyticsPolicy::safeProperties(merged);

  std::string body;
  // `dump()` throws on text that is not valid UTF-8, which a stored ID could hold. The event is
  // then given up with a warning. The anonymous ID is read, or created, within this block, after
  // the callers have checked the preference.
  try {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& entry : merged) {
      const std::string& name = entry.first;
      std::visit([&object, &name](const auto& v) { object[name] = v; }, entry.second);
    }
    // nlohmann's objects keep their keys sorted; dump() writes no whitespace.
    const nlohmann::json document{{"api_key", configuration.projectToken},
                                  {"distinct_id", ProductUsageAnalyticsPreference::anonymousID(defaults_)},
                                  {"event", eventName(event)},
                                  {"properties", object}};
    body = document.dump();
  } catch (const nlohmann::json::exception&) {
    recordLine(eventLine(event, "outcome=request_failed"), DiagnosticLevel::warning);
    return std::nullopt;
  }
  ProductUsageAnalyticsRequest request;
  // After the host's own path, before any query it carries.
  request.url = platform::appendingPathComponent(configuration.host, "i/v0/e/");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  return request;
}

// Callers come here when the preference is off or the configuration is missing. If both hold,
// "disabled" is logged.
void ProductUsageAnalyticsReporter::recordCaptureSkipped(ProductUsageEvent event) {
  const bool disabled = !ProductUsageAnalyticsPreference::isEnabled(defaults_);
  recordLine(eventLine(event, std::string("outcome=skipped reason=") + (disabled ? "disabled" : "unconfigured")));
}

// No status gives "network_failed", 204 gives "accepted" and 429 gives "http_429".
void ProductUsageAnalyticsReporter::recordDeliveryOutcome(ProductUsageEvent event, std::optional<int> status) {
  std::string outcome;
  if (!status) {
    outcome = "network_failed";
  } else if (*status >= 200 && *status <= 299) {
    outcome = "accepted";
  } else {
    outcome = "http_" + std::to_string(*status);
  }
  recordLine(eventLine(event, "outcome=" + outcome));
}

}  // namespace rz
