/*
 * Translates the bridge's enums to and from their wire text and builds the errors with which
 * bridge requests are refused. Actions and permission statuses go through name tables indexed by
 * the enum's numeric value, so one table serves both directions; surfaces and practice exercises,
 * with two cases each, are compared by hand. Text that matches no name comes back as nullopt,
 * which leaves the caller to choose the refusal. The error factories reuse the same raw texts in
 * their descriptions.
 */
#include "bridge/WebInterface.h"

namespace rz {

namespace {

// A name's position is its enum value, so this order must follow the declaration of
// WebInterfaceAction. A case inserted in the middle needs its name at the same place here, or the
// later actions are read and written under a neighbour's name. Raising the count without adding a
// name leaves a null pointer at the end, which the text comparison cannot take.
constexpr std::array<const char*, kWebInterfaceActionCount> kActionNames = {
    "ready",
    "refresh",
    "requestAccessibility",
    "openAccessibilitySettings",
    "requestMicrophone",
    "restartDevelopmentApp",
    "revealPermissionApp",
    "startOnboardingSpeechTest",
    "stopOnboardingSpeechTest",
    "openSoundInputSettings",
    "setOnboardingPracticeActive",
    "signInWithGoogle",
    "signOut",
    "setLaunchAtLogin",
    "setMicrophoneInput",
    "setActionHotkeys",
    "setProductAnalytics",
    "setDevelopmentBubbleLabConfiguration",
    "startDevelopmentBubbleLabScriptedPreview",
    "stopDevelopmentBubbleLabScriptedPreview",
    "openPrivacy",
    "openSupport",
    "openAbout",
    "checkForUpdates",
    "updateAvailable",
    "updateCheckFinished",
    "updateHandoffFailed",
    "updateDownloaded",
    "requestUpdateRestart",
    "completeOnboarding",
};

// Indexed by WebPermissionStatus in the same way. The size is a literal, so a new status must
// raise it along with its name, or rawText reads past the end.
constexpr std::array<const char*, 7> kPermissionNames = {"granted",    "finishing",     "notGranted", "denied",
                                                         "restricted", "notDetermined", "unknown"};

}  // namespace

const char* rawText(WebInterfaceSurface surface) {
  // Anything but onboarding reads as "settings"; a third surface would need its own branch here
  // and in the parser below.
  return surface == WebInterfaceSurface::onboarding ? "onboarding" : "settings";
}

std::optional<WebInterfaceSurface> webInterfaceSurfaceFromText(std::string_view text) {
  if (text == "onboarding") return WebInterfaceSurface::onboarding;
  if (text == "settings") return WebInterfaceSurface::settings;
  return std::nullopt;
}

const char* rawText(OnboardingPracticeExercise exercise) {
  return exercise == OnboardingPracticeExercise::whisper ? "whisper" : "normal";
}

std::optional<OnboardingPracticeExercise> onboardingPracticeExerciseFromText(std::string_view text) {
  if (text == "normal") return OnboardingPracticeExercise::normal;
  if (text == "whisper") return OnboardingPracticeExercise::whisper;
  return std::nullopt;
}

// The index is not range checked, so the value must be a declared case.
const char* rawText(WebInterfaceAction action) { return kActionNames[static_cast<std::size_t>(action)]; }

std::optional<WebInterfaceAction> webInterfaceActionFromText(std::string_view text) {
  for (std::size_t index = 0; index < kActionNames.size(); ++index) {
    // The matching index is cast straight back to the enum: "signOut" is found at 12 and becomes
    // the case whose value is 12.
    if (text == kActionNames[index]) return static_cast<WebInterfaceAction>(index);
  }
  return std::nullopt;
}

const std::array<WebInterfaceAction, kWebInterfaceActionCount>& allWebInterfaceActions() {
  // Built once, on the first call, by counting up from 0; this relies on the enum having no
  // explicit values or gaps. The reference handed out stays valid between calls.
  static const auto actions = [] {
    std::array<WebInterfaceAction, kWebInterfaceActionCount> all{};
    for (std::size_t index = 0; index < all.size(); ++index) all[index] = static_cast<WebInterfaceAction>(index);
    return all;
  }();
  return actions;
}

const char* rawText(WebPermissionStatus status) { return kPermissionNames[static_cast<std::size_t>(status)]; }

std::optional<WebPermissionStatus> webPermissionStatusFromText(std::string_view text) {
  for (std::size_t index = 0; index < kPermissionNames.size(); ++index) {
    if (text == kPermissionNames[index]) return static_cast<WebPermissionStatus>(index);
  }
  return std::nullopt;
}

WebInterfaceBridgeError WebInterfaceBridgeError::unsupportedVersion(int64_t version) {
  WebInterfaceBridgeError error(Kind::unsupportedVersion,
                                "The interface bridge version " + std::to_string(version) + " is not supported.");
  // The constructor takes only the kind and the text, so the details are set afterwards. Equality
  // compares them: refusals of versions 45 and 47 are different errors.
  error.version_ = version;
  return error;
}

WebInterfaceBridgeError WebInterfaceBridgeError::actionNotAllowed(WebInterfaceAction action,
                                                                  WebInterfaceSurface surface) {
  WebInterfaceBridgeError error(Kind::actionNotAllowed, std::string("The action ") + rawText(action) +
                                                            " is not allowed from " + rawText(surface) + ".");
  error.action_ = action;
  error.surface_ = surface;
  return error;
}

WebInterfaceBridgeError WebInterfaceBridgeError::unavailableAction(WebInterfaceAction action) {
  WebInterfaceBridgeError error(Kind::unavailableAction,
                                std::string("The native action ") + rawText(action) + " is unavailable.");
  error.action_ = action;
  return error;
}

WebInterfaceBridgeError WebInterfaceBridgeError::malformedMessage() {
  return WebInterfaceBridgeError(Kind::malformedMessage, "The interface sent an invalid request.");
}

WebInterfaceBridgeError WebInterfaceBridgeError::missingEnabledValue() {
  return WebInterfaceBridgeError(Kind::missingEnabledValue, "The settings request is missing its enabled value.");
}

WebInterfaceBridgeError WebInterfaceBridgeError::unexpectedEnabledValue() {
  return WebInterfaceBridgeError(Kind::unexpectedEnabledValue,
                                 "This interface action does not accept an enabled value.");
}

}  // namespace rz
