/*
 * Turns the JSON text a page sends into a checked action envelope, writes an envelope back to
 * JSON, and holds the sets that say which surface may ask for which action. Decoding runs in two
 * stages: decodeShape checks presence and JSON types and fills the envelope, then decodeValue
 * checks the version, the identifiers and whether the payload's fields fit its action. Refusals
 * leave as a WebInterfaceBridgeError. Decoding never looks at the surface, so
 * WebInterfaceBridgePolicy::allows is a separate question for whoever knows it.
 */
#include "bridge/WebInterfaceEnvelope.h"

#include <bitset>
#include <limits>

#include <nlohmann/json.hpp>

#include "bridge/BridgeIdentifierText.h"

namespace rz {

namespace {

using nlohmann::json;
using Action = WebInterfaceAction;

constexpr std::size_t kMaximumRequestIDBytes = 128;

using ActionSet = std::bitset<kWebInterfaceActionCount>;

// Each action takes the bit at its enum value. A case beyond kWebInterfaceActionCount makes set
// throw std::out_of_range instead of being dropped.
ActionSet makeSet(std::initializer_list<Action> actions) {
  ActionSet set;
  for (auto action : actions) set.set(static_cast<std::size_t>(action));
  return set;
}

// Allowed from either surface, so the two sets below need not repeat them.
const ActionSet& commonSet() {
  static const ActionSet set = makeSet({Action::ready, Action::refresh});
  return set;
}

// The first five, signing in and the permission actions, are in settingsSet as well; the other
// five are refused from settings.
const ActionSet& onboardingSet() {
  static const ActionSet set = makeSet({Action::signInWithGoogle, Action::requestAccessibility,
                                        Action::openAccessibilitySettings, Action::requestMicrophone,
                                        Action::revealPermissionApp, Action::startOnboardingSpeechTest,
                                        Action::stopOnboardingSpeechTest, Action::openSoundInputSettings,
                                        Action::setOnboardingPracticeActive, Action::completeOnboarding});
  return set;
}

// These 23, the two common ones and the five found only in onboardingSet make up all 30 actions. A
// new action left out of the sets is refused from both surfaces.
const ActionSet& settingsSet() {
  static const ActionSet set = makeSet(
      {Action::signInWithGoogle, Action::signOut, Action::requestAccessibility, Action::openAccessibilitySettings,
       Action::requestMicrophone, Action::revealPermissionApp, Action::restartDevelopmentApp, Action::setLaunchAtLogin,
       Action::setProductAnalytics, Action::setActionHotkeys, Action::setMicrophoneInput,
       Action::setDevelopmentBubbleLabConfiguration, Action::startDevelopmentBubbleLabScriptedPreview,
       Action::stopDevelopmentBubbleLabScriptedPreview, Action::openPrivacy, Action::openSupport, Action::openAbout,
       Action::checkForUpdates, Action::updateAvailable, Action::updateDownloaded, Action::updateHandoffFailed,
       Action::updateCheckFinished, Action::requestUpdateRestart});
  return set;
}

bool contains(const ActionSet& set, Action action) { return set.test(static_cast<std::size_t>(action)); }

// Being noreturn, it lets callers use a value right after its check without an else branch.
[[noreturn]] void malformed() { throw WebInterfaceBridgeError::malformedMessage(); }

// A required member: present and not null.
const json& required(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) malformed();
  // The reference points into the caller's JSON tree and lasts only as long as that tree.
  return *it;
}

// An optional member: absent when missing or null.
const json* optional(const json& object, const char* key) {
  auto it = object.find(key);
  // With null read as absent, "enabled": null passes for refresh, while "enabled": false is
  // refused later as unexpected.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const std::string& requiredText(const json& object, const char* key) {
  const json& value = required(object, key);
  if (!value.is_string()) malformed();
  return value.get_ref<const std::string&>();
}

// Judges only the form of the fields. A field that does not belong to the action is still read
// into the envelope here, and decodeValue refuses it.
WebInterfaceActionEnvelope decodeShape(const json& root) {
  // A discarded value is how decode's parse reports text that is not JSON.
  if (root.is_discarded() || !root.is_object()) malformed();

  WebInterfaceActionEnvelope envelope;
  const json& version = required(root, "bridgeVersion");
  // True for signed and unsigned integers but not for floating point, so 46.0 is refused.
  if (!version.is_number_integer()) malformed();
  // The JSON library keeps non-negative integers as unsigned. Without this test
  // 9223372036854775808 would turn negative in the conversion and be reported as an unsupported
  // version that the page never sent.
  if (version.is_number_unsigned() &&
      version.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    malformed();
  }
  envelope.bridgeVersion = version.get<int64_t>();
  envelope.type = requiredText(root, "type");
  envelope.requestID = requiredText(root, "requestID");

  const json& payload = required(root, "payload");
  if (!payload.is_object()) malformed();
  auto action = webInterfaceActionFromText(requiredText(payload, "action"));
  // An unknown action name is a malformed message; unavailableAction is for names that do exist.
  if (!action) malformed();
  envelope.payload.action = *action;

  if (const json* enabled = optional(payload, "enabled")) {
    if (!enabled->is_boolean()) malformed();
    envelope.payload.enabled = enabled->get<bool>();
  }
  if (const json* exercise = optional(payload, "exercise")) {
    if (!exercise->is_string()) malformed();
    auto value = onboardingPracticeExerciseFromText(exercise->get_ref<const std::string&>());
    if (!value) malformed();
    envelope.payload.exercise = *value;
  }
  if (const json* uid = optional(payload, "microphoneUID")) {
    if (!uid->is_string()) malformed();
    envelope.payload.microphoneUID = uid->get<std::string>();
  }
  if (const json* hotkeys = optional(payload, "actionHotkeys")) {
    if (!hotkeys->is_object()) malformed();
    // The decoder takes text, so the nested object is written out and read again. dump throws on
    // strings that are not valid UTF-8, and decodeValue turns that into a malformed message.
    auto value = ActionHotkeys::decode(hotkeys->dump());
    if (!value) malformed();
    envelope.payload.actionHotkeys = *value;
  }
  if (const json* configuration = optional(payload, "developmentBubbleLabConfiguration")) {
    if (!configuration->is_object()) malformed();
    auto value = DevelopmentStreamingBubbleLabConfiguration::decode(configuration->dump());
    if (!value) malformed();
    envelope.payload.developmentBubbleLabConfiguration = *value;
  }
  return envelope;
}

}  // namespace

WebInterfaceActionEnvelope WebInterfaceActionEnvelope::decode(std::string_view data) {
  // The last two arguments mean no callback and no exceptions: bad text yields a discarded value,
  // which decodeShape refuses.
  return decodeValue(json::parse(data.begin(), data.end(), nullptr, false));
}

WebInterfaceActionEnvelope WebInterfaceActionEnvelope::decodeValue(const nlohmann::json& root) {
  WebInterfaceActionEnvelope envelope;
  try {
    envelope = decodeShape(root);
  } catch (const WebInterfaceBridgeError&) {
    // This handler must come before the general one: the bridge error is itself a std::exception,
    // and its own kind would otherwise be replaced.
    throw;
  } catch (const std::exception&) {
    // Whatever the JSON reader refuses is a malformed message too.
    malformed();
  }
  const auto& payload = envelope.payload;
  const Action action = payload.action;

  // Checked before the other rules, so a well-formed envelope of version 45 is told about its
  // version even if its fields are wrong too. The shape comes first, though: an action name
  // unknown here is malformed whatever the version.
  if (envelope.bridgeVersion != kWebBridgeVersion) {
    throw WebInterfaceBridgeError::unsupportedVersion(envelope.bridgeVersion);
  }
  if (envelope.type != "action") malformed();
  if (!WebInterfaceRequestIDPolicy::allows(envelope.requestID)) malformed();

  // Comparing the two booleans refuses both mistakes at once: setActionHotkeys without hotkeys
  // (false against true) and hotkeys sent with another action (true against false). The other
  // action-specific fields below use the same test.
  if (payload.actionHotkeys.has_value() != (action == Action::setActionHotkeys)) malformed();
  if (payload.actionHotkeys && !payload.actionHotkeys->isValid()) malformed();

  if (payload.microphoneUID.has_value() != (action == Action::setMicrophoneInput)) malformed();
  if (payload.microphoneUID && !MicrophoneInput::validUID(*payload.microphoneUID)) malformed();

  // The enabled value has an error for each direction. Presence is what counts, not the value:
  // setLaunchAtLogin with false is accepted, and signOut with false is unexpected.
  if (WebInterfaceBridgePolicy::carriesEnabled(action)) {
    if (!payload.enabled) throw WebInterfaceBridgeError::missingEnabledValue();
  } else if (payload.enabled) {
    throw WebInterfaceBridgeError::unexpectedEnabledValue();
  }

  // setOnboardingPracticeActive also carries enabled, so it needs both fields, even when it
  // switches practice off.
  if (payload.exercise.has_value() != (action == Action::setOnboardingPracticeActive)) malformed();

  const auto& configuration = payload.developmentBubbleLabConfiguration;
  if (configuration.has_value() != (action == Action::setDevelopmentBubbleLabConfiguration)) malformed();
  // A configuration that is valid in itself is still refused here if it names a transcription
  // provider other than speechStreamTranscribe.
  if (configuration && (!configuration->isValid() ||
                        configuration->transcriptionProvider != DevelopmentTranscriptionProvider::speechStreamTranscribe)) {
    malformed();
  }
  return envelope;
}

// Writes what the envelope holds without checking it. Absent fields are left out rather than
// written as null, and the library sorts the keys, so payload comes before requestID and type.
std::string WebInterfaceActionEnvelope::json() const {
  nlohmann::json body = nlohmann::json::object();
  body["action"] = rawText(payload.action);
  if (payload.enabled) body["enabled"] = *payload.enabled;
  if (payload.exercise) body["exercise"] = rawText(*payload.exercise);
  if (payload.microphoneUID) body["microphoneUID"] = *payload.microphoneUID;
  // Parsed again so that it nests as an object; put in as text it would become a quoted string,
  // which decodeShape refuses.
  if (payload.actionHotkeys) body["actionHotkeys"] = nlohmann::json::parse(payload.actionHotkeys->json());
  if (payload.developmentBubbleLabConfiguration) {
    body["developmentBubbleLabConfiguration"] = nlohmann::json::parse(payload.developmentBubbleLabConfiguration->json());
  }
  nlohmann::json envelope = nlohmann::json::object();
  envelope["bridgeVersion"] = bridgeVersion;
  envelope["type"] = type;
  envelope["requestID"] = requestID;
  envelope["payload"] = std::move(body);
  return envelope.dump();
}

bool WebInterfaceRequestIDPolicy::allows(std::string_view requestID) {
  return isBridgeIdentifierText(requestID, {1, kMaximumRequestIDBytes, "_.-"});
}

bool WebInterfaceBridgePolicy::allows(WebInterfaceAction action, WebInterfaceSurface surface) {
  if (inCommon(action)) return true;
  // From onboarding, signInWithGoogle passes and signOut does not, since only settingsSet has it.
  return surface == WebInterfaceSurface::settings ? inSettings(action) : inOnboarding(action);
}

bool WebInterfaceBridgePolicy::inCommon(WebInterfaceAction action) { return contains(commonSet(), action); }
bool WebInterfaceBridgePolicy::inOnboarding(WebInterfaceAction action) { return contains(onboardingSet(), action); }
bool WebInterfaceBridgePolicy::inSettings(WebInterfaceAction action) { return contains(settingsSet(), action); }

// decodeValue uses this list both ways: actions on it must carry enabled and the others must not.
// A new on/off action has to be added here, or its value is refused as unexpected.
bool WebInterfaceBridgePolicy::carriesEnabled(WebInterfaceAction action) {
  return action == Action::setOnboardingPracticeActive || action == Action::setLaunchAtLogin ||
         action == Action::setProductAnalytics;
}

}  // namespace rz
