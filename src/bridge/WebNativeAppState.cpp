/*
 * Gathers the native app's state into one record and converts that record to and from the JSON
 * used by the web pages. The snapshot fills the record from stored settings, in-memory account and
 * service caches, the bundle's info dictionary and optional provider callbacks, each of which has
 * a fallback for when it is not set. to_json and from_json spell the same keys separately, so a
 * renamed or added key must change in both. Reading goes through the small strict readers at the
 * top, which throw instead of converting a value of the wrong type.
 */
#include "bridge/WebNativeAppState.h"

#include <nlohmann/json.hpp>

#include "foundation/BuildPolicy.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/settings_store.h"
#include "platform/settings_reading.h"
#include "platform/bundle.h"
#include "platform/plist.h"
#include "services/BetaAccountProfileStore.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaServiceStatusCache.h"

namespace rz {

namespace {

using nlohmann::json;

// Strict readers: nlohmann converts between number kinds and to bool
// silently, so every value is checked for its JSON type first.
const json& at(const json& object, const char* key) {
  // A missing key is reported by at() as json::out_of_range, which shares the json::exception base
  // with this type_error, so a caller can catch both as one kind.
  if (!object.is_object()) throw json::type_error::create(302, "a state record must be an object", &object);
  return object.at(key);
}

bool readBool(const json& object, const char* key) {
  const json& value = at(object, key);
  // A 1 or a "true" is refused here instead of being taken for a Boolean.
  if (!value.is_boolean()) throw json::type_error::create(302, std::string(key) + " must be a Boolean", &value);
  return value.get<bool>();
}

int64_t readInteger(const json& object, const char* key) {
  const json& value = at(object, key);
  // is_number_integer also holds for unsigned values, and a number above INT64_MAX would wrap to a
  // negative one in the get below. So 9223372036854775807 passes, 9223372036854775808 throws, and
  // 1.0 throws because it is a floating-point value.
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    throw json::type_error::create(302, std::string(key) + " must be an integer", &value);
  }
  return value.get<int64_t>();
}

std::string readText(const json& object, const char* key) {
  const json& value = at(object, key);
  if (!value.is_string()) throw json::type_error::create(302, std::string(key) + " must be text", &value);
  return value.get<std::string>();
}

std::optional<std::string> readOptionalText(const json& object, const char* key) {
  // Missing and null mean the same, while a present value of another type still throws. Callers
  // read a required key of the same object first, so it is already known to be an object.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw json::type_error::create(302, std::string(key) + " must be text", &*it);
  return it->get<std::string>();
}

// Both pointers refer to string literals, so a row can be copied freely and owns nothing. The
// status is the fixed word for the page's logic, the label is the text to display.
struct ServiceRow {
  const char* status;
  const char* label;
};

ServiceRow serviceRow(BetaServiceConnectionStatus status) {
  // There is no default case, so a compiler can warn when a new enumerator has no row. The return
  // after the switch serves only a value outside the listed ones.
  switch (status) {
    case BetaServiceConnectionStatus::unconfigured: return {"unconfigured", "Service unavailable in this build"};
    case BetaServiceConnectionStatus::signInRequired: return {"signInRequired", "Sign in required"};
    case BetaServiceConnectionStatus::signingIn: return {"signingIn", "Signing in…"};
    case BetaServiceConnectionStatus::active: return {"active", "Connected"};
    case BetaServiceConnectionStatus::unavailable: return {"unavailable", "Temporarily unavailable"};
    case BetaServiceConnectionStatus::revoked: return {"revoked", "Sign-in expired"};
  }
  return {"unconfigured", "Service unavailable in this build"};
}

// Looks at the cache alone and starts no lookup. A cache that has not been resolved yet counts as
// no token, so a snapshot taken that early reports the account as signed out.
bool sessionTokenCached() {
  auto cache = BetaAccountSessionStore::shared().credentialCache();
  std::lock_guard guard(cache->lock);
  return cache->wasResolved && cache->value.has_value();
}

std::optional<BetaAccountProfile> cachedProfile() {
  auto& cache = BetaAccountProfileStore::cache();
  // The returned copy is made while the guard is still held, so the caller works on its own value
  // without the lock.
  std::lock_guard guard(cache.lock);
  return cache.value;
}

// Value is deduced from the fallback and is also the return type, so the fallback must be spelled
// in the result's type: a bare string literal would make it const char*. The fallback is built
// even when the provider is set.
template <typename Value, typename Provider>
Value call(const Provider& provider, Value fallback) {
  return provider ? provider() : fallback;
}

}  // namespace

void to_json(json& object, const WebPermissionState& state) {
  object = json{{"status", rawText(state.status)}, {"label", state.label}};
}

void from_json(const json& object, WebPermissionState& state) {
  auto status = webPermissionStatusFromText(readText(object, "status"));
  // The value is text but not one of the known words, hence std::invalid_argument and not a JSON
  // type error.
  if (!status) throw std::invalid_argument("unknown permission status");
  state.status = *status;
  state.label = readText(object, "label");
}

void to_json(json& object, const WebNativeAppState& state) {
  const auto& account = state.account;
  // Built apart from the rest so that the three optional keys can be added only when they hold a
  // value; an empty one leaves no key behind.
  json accountObject{{"status", account.status}, {"label", account.label}};
  if (account.provider) accountObject["provider"] = *account.provider;
  if (account.displayName) accountObject["displayName"] = *account.displayName;
  if (account.email) accountObject["email"] = *account.email;

  object = json::object();
  object["bridgeVersion"] = state.bridgeVersion;
  object["surface"] = rawText(state.surface);
  // nlohmann makes an object of a brace list when every element is a two-item list that starts
  // with a string. One entry of another shape would turn the whole list into an array.
  object["onboarding"] = {{"completed", state.onboarding.completed},
                          {"storedVersion", state.onboarding.storedVersion},
                          {"currentVersion", state.onboarding.currentVersion}};
  object["activation"] = {{"method", state.activation.method},
                          {"available", state.activation.available},
                          {"label", state.activation.label}};
  // The two values are converted by the to_json for WebPermissionState above.
  object["permissions"] = {{"accessibility", state.permissions.accessibility},
                           {"microphone", state.permissions.microphone}};
  object["transcriptionService"] = {{"status", state.transcriptionService.status},
                                    {"label", state.transcriptionService.label},
                                    {"connectionConfirmed", state.transcriptionService.connectionConfirmed}};
  object["account"] = std::move(accountObject);
  object["updates"] = {{"label", state.updates.label}, {"canCheck", state.updates.canCheck}};
  object["launchAtLogin"] = {{"enabled", state.launchAtLogin.enabled}, {"label", state.launchAtLogin.label}};
  object["anonymousDiagnostics"] = {{"enabled", state.anonymousDiagnostics.enabled},
                                    {"configured", state.anonymousDiagnostics.configured},
                                    {"label", state.anonymousDiagnostics.label}};
  object["productAnalytics"] = {{"enabled", state.productAnalytics.enabled},
                                {"configured", state.productAnalytics.configured},
                                {"label", state.productAnalytics.label}};
  object["build"] = {{"version", state.build.version},
                     {"buildNumber", state.build.buildNumber},
                     {"supportedArchitecture", state.build.supportedArchitecture},
                     {"channel", state.build.channel}};
  object["developerControls"] = state.developerControls;
  object["microphoneInput"] = state.microphoneInput;
  // The hotkeys supply their own JSON text. Parsing it nests them as an object; assigning the text
  // directly would store one quoted string, which from_json refuses.
  object["actionHotkeys"] = json::parse(state.actionHotkeys.json());
  if (state.developmentBubbleLab) object["developmentBubbleLab"] = json::parse(state.developmentBubbleLab->json());
  if (state.latestNotice) object["latestNotice"] = *state.latestNotice;
}

void from_json(const json& object, WebNativeAppState& state) {
  // Everything is decoded into this local record and moved into the caller's at the end, so a
  // throw part way leaves the caller's state as it was.
  WebNativeAppState result;
  result.bridgeVersion = readInteger(object, "bridgeVersion");
  auto surface = webInterfaceSurfaceFromText(readText(object, "surface"));
  if (!surface) throw std::invalid_argument("unknown surface");
  result.surface = *surface;

  const json& onboarding = at(object, "onboarding");
  // These brace lists fill members by position, so their order must match the declaration.
  // Swapping the two versions would still compile and silently exchange them.
  result.onboarding = {readBool(onboarding, "completed"), readInteger(onboarding, "storedVersion"),
                       readInteger(onboarding, "currentVersion")};
  const json& activation = at(object, "activation");
  result.activation = {readText(activation, "method"), readBool(activation, "available"),
                       readText(activation, "label")};
  const json& permissions = at(object, "permissions");
  result.permissions.accessibility = at(permissions, "accessibility").get<WebPermissionState>();
  result.permissions.microphone = at(permissions, "microphone").get<WebPermissionState>();
  const json& service = at(object, "transcriptionService");
  result.transcriptionService = {readText(service, "status"), readText(service, "label"),
                                 readBool(service, "connectionConfirmed")};
  const json& account = at(object, "account");
  result.account = {readText(account, "status"), readText(account, "label"), readOptionalText(account, "provider"),
                    readOptionalText(account, "displayName"), readOptionalText(account, "email")};
  const json& updates = at(object, "updates");
  result.updates = {readText(updates, "label"), readBool(updates, "canCheck")};
  const json& launch = at(object, "launchAtLogin");
  result.launchAtLogin = {readBool(launch, "enabled"), readText(launch, "label")};
  const json& diagnostics = at(object, "anonymousDiagnostics");
  result.anonymousDiagnostics = {readBool(diagnostics, "enabled"), readBool(diagnostics, "configured"),
                                 readText(diagnostics, "label")};
  const json& analytics = at(object, "productAnalytics");
  result.productAnalytics = {readBool(analytics, "enabled"), readBool(analytics, "configured"),
                             readText(analytics, "label")};
  const json& build = at(object, "build");
  result.build = {readText(build, "version"), readText(build, "buildNumber"), readText(build, "supportedArchitecture"),
                  readText(build, "channel")};
  result.developerControls = readBool(object, "developerControls");
  result.microphoneInput = at(object, "microphoneInput").get<MicrophoneInputState>();
  const json& hotkeys = at(object, "actionHotkeys");
  if (!hotkeys.is_object()) throw std::invalid_argument("actionHotkeys must be an object");
  // decode takes text, so the parsed object is written out again first. An empty result becomes an
  // exception, and no default set is put in its place.
  auto decodedHotkeys = ActionHotkeys::decode(hotkeys.dump());
  if (!decodedHotkeys) throw std::invalid_argument("actionHotkeys is not a hotkey set");
  result.actionHotkeys = *decodedHotkeys;
  // Null is treated like a missing key and leaves the lab state empty. For a present value that
  // does not decode, the decoder's own reason is appended to the exception text.
  if (auto it = object.find("developmentBubbleLab"); it != object.end() && !it->is_null()) {
    std::string failure;
    auto decoded = DevelopmentStreamingBubbleLabState::decode(it->dump(), &failure);
    if (!decoded) throw std::invalid_argument("developmentBubbleLab is not a lab state: " + failure);
    result.developmentBubbleLab = std::move(*decoded);
  }
  result.latestNotice = readOptionalText(object, "latestNotice");
  state = std::move(result);
}

WebNativeAppState WebInterfaceStateSource::snapshot(WebInterfaceSurface surface) const {
  // One state answers for one moment of the settings, and its several reads
  // then cost one look at the settings folders, not one each.
  const platform::SettingsReading reading;
  const auto& info = platform::Bundle::main().infoDictionary();

  const bool tokenCached = sessionTokenCached();
  // The profile is read only when a token is cached, so a profile left in its cache without a
  // token never reaches the page.
  const std::optional<BetaAccountProfile> profile = tokenCached ? cachedProfile() : std::nullopt;

  WebNativeAppState state;
  // Only the settings surface asks for the real launch-at-login state. On other surfaces enabled
  // is a fixed false and says nothing about the actual setting.
  if (surface == WebInterfaceSurface::settings) {
    state.launchAtLogin = call(launchAtLogin, WebNativeAppState::LaunchAtLogin{false, "Managed by Rirerezudu"});
  } else {
    state.launchAtLogin = {false, "Available in Settings"};
  }

  auto& defaults = TaskTestRuntime::defaults();
  const int64_t storedVersion = defaults.integer(TaskTestRuntime::kOnboardingVersionKey);
  // Same as storedVersion >= kCurrentOnboardingVersion: with the current version 8, a stored 7 is
  // not completed, while 8 and a later 9 are.
  state.onboarding = {storedVersion > kCurrentOnboardingVersion - 1, storedVersion, kCurrentOnboardingVersion};

  state.activation = call(activation, WebNativeAppState::Activation{
                                          "trackpadDoubleTap", false,
                                          "One-finger trackpad double-tap is temporarily unavailable; retrying"});
  // Without a provider neither permission is ever reported as granted.
  state.permissions.accessibility =
      call(accessibilityPermission, WebPermissionState{WebPermissionStatus::notGranted, "Not allowed yet"});
  state.permissions.microphone =
      call(microphonePermission, WebPermissionState{WebPermissionStatus::notDetermined, "Not requested yet"});

  // Read once, so that the service row and the account status below describe the same connection
  // state. An active connection is not by itself a confirmed one; that comes from its own provider
  // and is false without it.
  const auto connection = BetaServiceStatusCache::shared().status();
  const auto row = serviceRow(connection);
  state.transcriptionService = {row.status, row.label, call(connectionConfirmed, false)};

  auto& account = state.account;
  // A sign-in under way wins over a cached token. With both, the status is signingIn, yet the
  // provider, name and email below are still filled in from the caches.
  if (connection == BetaServiceConnectionStatus::signingIn) {
    account.status = "signingIn";
    account.label = "Signing in with Google…";
  } else if (tokenCached && profile) {
    account.status = "signedIn";
    account.label = profile->email;
  } else if (tokenCached) {
    account.status = "signedIn";
    account.label = "Signed in with Google";
  } else {
    account.status = "signedOut";
    account.label = "Not signed in";
  }
  // Follows the token and not the status, so it is absent whenever no token is cached, even during
  // a first sign-in.
  if (tokenCached) account.provider = "google";
  if (profile) {
    account.displayName = profile->displayName;
    account.email = profile->email;
  }

  state.updates = {call(updateStatus, std::string("Managed by the Rirerezudu desktop app")),
                   call(canCheckForUpdates, false)};
  state.anonymousDiagnostics =
      call(anonymousDiagnostics, WebNativeAppState::AnonymousDiagnostics{false, false, "Unavailable in this build"});
  state.productAnalytics =
      call(productAnalytics, WebNativeAppState::ProductAnalytics{false, false, "Unavailable in this build"});

  // A missing bundle key gives the word "unknown", so both fields remain the text that from_json
  // requires.
  state.build = {platform::plistString(info, "CFBundleShortVersionString").value_or("unknown"),
                 platform::plistString(info, "CFBundleVersion").value_or("unknown"), kSupportedArchitecture,
                 AppBuildPolicy::channel()};

  state.microphoneInput = call(microphoneInput, MicrophoneInputState{"", {}, false, "Loading microphones…"});
  // Loaded from the settings on each snapshot, so a stored change shows up in the next one without
  // any notification.
  state.actionHotkeys = ActionHotkeys::load(defaults);
  // The empty optional is typed to fix the return type of call; when it stays empty, to_json
  // leaves the key out.
  state.developmentBubbleLab =
      call(developmentBubbleLab, std::optional<DevelopmentStreamingBubbleLabState>());
  state.latestNotice = call(latestNotice, std::optional<std::string>());

  state.bridgeVersion = kWebBridgeVersion;
  state.surface = surface;
  // A snapshot reports false on every surface, although from_json accepts either value.
  state.developerControls = false;
  return state;
}

}  // namespace rz
