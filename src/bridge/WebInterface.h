#pragma once
// What the parent app's web surfaces see of the helper (the state pushed to
// them) and what they may ask of it (the actions and their handlers). The
// wire forms live beside it: WebInterfaceEnvelope.h (what a page sends),
// WebInterfaceNativeMessage.h (what the helper sends), WebNativeAppState.h (the
// state's JSON form and snapshot), WebInterfaceSession.h (one per surface).
//
// Thread safety: plain values; providers and handlers run on the main thread.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/MicrophoneInput.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabState.h"
#include "ui/controls/ActionHotkeys.h"
#include "ui/controls/WebInterfaceActionFailure.h"

namespace rz {

// The version of the web bridge protocol every envelope, native message and
// pushed state carries.
inline constexpr int64_t kWebBridgeVersion = 46;

enum class WebInterfaceSurface { onboarding, settings };
inline constexpr std::array<WebInterfaceSurface, 2> kAllWebInterfaceSurfaces = {WebInterfaceSurface::onboarding,
                                                                                WebInterfaceSurface::settings};
const char* rawText(WebInterfaceSurface surface);
std::optional<WebInterfaceSurface> webInterfaceSurfaceFromText(std::string_view text);

enum class OnboardingPracticeExercise { normal, whisper };
const char* rawText(OnboardingPracticeExercise exercise);
std::optional<OnboardingPracticeExercise> onboardingPracticeExerciseFromText(std::string_view text);

// The 30 actions a page may ask for, in protocol order; raw text = case name.
enum class WebInterfaceAction {
  ready,
  refresh,
  requestAccessibility,
  openAccessibilitySettings,
  requestMicrophone,
  restartDevelopmentApp,
  revealPermissionApp,
  startOnboardingSpeechTest,
  stopOnboardingSpeechTest,
  openSoundInputSettings,
  setOnboardingPracticeActive,
  signInWithGoogle,
  signOut,
  setLaunchAtLogin,
  setMicrophoneInput,
  setActionHotkeys,
  setProductAnalytics,
  setDevelopmentBubbleLabConfiguration,
  startDevelopmentBubbleLabScriptedPreview,
  stopDevelopmentBubbleLabScriptedPreview,
  openPrivacy,
  openSupport,
  openAbout,
  checkForUpdates,
  updateAvailable,
  updateCheckFinished,
  updateHandoffFailed,
  updateDownloaded,
  requestUpdateRestart,
  completeOnboarding,
};
inline constexpr std::size_t kWebInterfaceActionCount = 30;
const char* rawText(WebInterfaceAction action);
// Exact match of the raw text; anything else is not an action.
std::optional<WebInterfaceAction> webInterfaceActionFromText(std::string_view text);
const std::array<WebInterfaceAction, kWebInterfaceActionCount>& allWebInterfaceActions();

// The refusals of the envelope checks and of the session. The descriptions
// are diagnostic: none is an approved text, so a page sees the fallback.
class WebInterfaceBridgeError : public std::runtime_error {
 public:
  enum class Kind {
    unsupportedVersion,
    actionNotAllowed,
    unavailableAction,
    malformedMessage,
    missingEnabledValue,
    unexpectedEnabledValue,
  };

  static WebInterfaceBridgeError unsupportedVersion(int64_t version);
  static WebInterfaceBridgeError actionNotAllowed(WebInterfaceAction action, WebInterfaceSurface surface);
  static WebInterfaceBridgeError unavailableAction(WebInterfaceAction action);
  static WebInterfaceBridgeError malformedMessage();
  static WebInterfaceBridgeError missingEnabledValue();
  static WebInterfaceBridgeError unexpectedEnabledValue();

  Kind kind() const { return kind_; }
  std::optional<int64_t> version() const { return version_; }
  std::optional<WebInterfaceAction> action() const { return action_; }
  std::optional<WebInterfaceSurface> surface() const { return surface_; }
  // The case's text, e.g. "The interface bridge version 45 is not supported."
  const std::string& errorDescription() const { return description_; }

  // Case and what it carries.
  bool operator==(const WebInterfaceBridgeError& other) const {
    return kind_ == other.kind_ && version_ == other.version_ && action_ == other.action_ &&
           surface_ == other.surface_;
  }

 private:
  WebInterfaceBridgeError(Kind kind, std::string description) : std::runtime_error(description),
      kind_(kind), description_(std::move(description)) {}

  Kind kind_;
  std::string description_;
  std::optional<int64_t> version_;
  std::optional<WebInterfaceAction> action_;
  std::optional<WebInterfaceSurface> surface_;
};

enum class WebPermissionStatus { granted, finishing, notGranted, denied, restricted, notDetermined, unknown };
const char* rawText(WebPermissionStatus status);
std::optional<WebPermissionStatus> webPermissionStatusFromText(std::string_view text);

struct WebPermissionState {
  WebPermissionStatus status = WebPermissionStatus::unknown;
  std::string label;
  bool operator==(const WebPermissionState&) const = default;
};

// Everything a surface shows about the helper; a fresh one per publication.
// Its JSON form and the snapshot are in WebNativeAppState.h.
struct WebNativeAppState {
  struct Onboarding {
    bool completed = false;
    int64_t storedVersion = 0;
    int64_t currentVersion = 8;
    bool operator==(const Onboarding&) const = default;
  };
  struct Activation {
    std::string method;
    bool available = false;
    std::string label;
    bool operator==(const Activation&) const = default;
  };
  struct Permissions {
    WebPermissionState accessibility;
    WebPermissionState microphone;
    bool operator==(const Permissions&) const = default;
  };
  struct TranscriptionService {
    std::string status;
    std::string label;
    bool connectionConfirmed = false;
    bool operator==(const TranscriptionService&) const = default;
  };
  struct Account {
    std::string status;
    std::string label;
    std::optional<std::string> provider;
    std::optional<std::string> displayName;
    std::optional<std::string> email;
    bool operator==(const Account&) const = default;
  };
  struct Updates {
    std::string label;
    bool canCheck = false;
    bool operator==(const Updates&) const = default;
  };
  struct LaunchAtLogin {
    bool enabled = false;
    std::string label;
    bool operator==(const LaunchAtLogin&) const = default;
  };
  struct AnonymousDiagnostics {
    bool enabled = false;
    bool configured = false;
    std::string label;
    bool operator==(const AnonymousDiagnostics&) const = default;
  };
  struct ProductAnalytics {
    bool enabled = false;
    bool configured = false;
    std::string label;
    bool operator==(const ProductAnalytics&) const = default;
  };
  struct Build {
    std::string version;
    std::string buildNumber;
    std::string supportedArchitecture;
    std::string channel;
    bool operator==(const Build&) const = default;
  };

  int64_t bridgeVersion = kWebBridgeVersion;
  WebInterfaceSurface surface = WebInterfaceSurface::onboarding;
  Onboarding onboarding;
  Activation activation;
  Permissions permissions;
  TranscriptionService transcriptionService;
  Account account;
  Updates updates;
  LaunchAtLogin launchAtLogin;
  AnonymousDiagnostics anonymousDiagnostics;
  ProductAnalytics productAnalytics;
  Build build;
  bool developerControls = false;
  MicrophoneInputState microphoneInput;
  ActionHotkeys actionHotkeys;
  std::optional<DevelopmentStreamingBubbleLabState> developmentBubbleLab;
  std::optional<std::string> latestNotice;

  bool operator==(const WebNativeAppState&) const = default;
};

// The twelve providers through which a snapshot reads the coordinator.
struct WebInterfaceStateSource {
  std::function<WebPermissionState()> accessibilityPermission;
  std::function<WebPermissionState()> microphonePermission;
  std::function<std::string()> updateStatus;
  std::function<bool()> canCheckForUpdates;
  std::function<WebNativeAppState::LaunchAtLogin()> launchAtLogin;
  std::function<WebNativeAppState::AnonymousDiagnostics()> anonymousDiagnostics;
  std::function<WebNativeAppState::ProductAnalytics()> productAnalytics;
  std::function<MicrophoneInputState()> microphoneInput;
  std::function<bool()> connectionConfirmed;
  std::function<WebNativeAppState::Activation()> activation;
  std::function<std::optional<DevelopmentStreamingBubbleLabState>()> developmentBubbleLab;
  std::function<std::optional<std::string>()> latestNotice;

  // A fresh state for `surface`, read from the providers and the process-wide
  // stores (WebNativeAppState.cpp). Main thread; never fails. A provider that
  // was left empty yields its coordinator-gone fallback.
  WebNativeAppState snapshot(WebInterfaceSurface surface) const;
};

// One optional handler per action that needs the coordinator, in protocol
// order. An empty slot makes its action unavailable (refresh excepted). A
// handler that may fail throws (WebInterfaceActionFailure or its own error).
struct WebInterfaceActionHandlers {
  std::function<void()> refresh;
  std::function<void()> requestAccessibility;
  std::function<void()> openAccessibilitySettings;
  std::function<void()> requestMicrophone;
  std::function<void()> revealPermissionApp;
  std::function<void(const std::string& attemptID)> startOnboardingSpeechTest;
  std::function<void()> stopOnboardingSpeechTest;
  std::function<void()> openSoundInputSettings;
  std::function<void(bool, OnboardingPracticeExercise)> setOnboardingPracticeActive;
  std::function<void()> signInWithGoogle;
  std::function<void()> signOut;
  std::function<void(const std::string& uid)> setMicrophoneInput;
  std::function<void(const ActionHotkeys&)> setActionHotkeys;
  std::function<std::optional<std::string>(bool)> setLaunchAtLogin;
  std::function<void(bool)> setProductAnalytics;
  std::function<bool(const DevelopmentStreamingBubbleLabConfiguration&)> setDevelopmentBubbleLabConfiguration;
  std::function<void()> startDevelopmentBubbleLabScriptedPreview;
  std::function<void()> stopDevelopmentBubbleLabScriptedPreview;
  std::function<void()> openPrivacy;
  std::function<void()> openSupport;
  std::function<void()> openAbout;
  std::function<void()> checkForUpdates;
  std::function<void()> updateCheckFinished;
  std::function<void()> updateHandoffFailed;
  std::function<void()> updateAvailable;
  std::function<void()> updateDownloaded;
  std::function<void()> requestUpdateRestart;
  std::function<void()> completeOnboarding;
};

}  // namespace rz
