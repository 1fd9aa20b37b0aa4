#pragma once
// What the parent app's web surfaces see of the helper (the state pushed to
// them) and what they may ask of it (the action handlers). The wire format
// belongs to the bridge.
//
// Thread safety: plain values; callbacks run on the main thread.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "dictation/MicrophoneInput.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/controls/ActionHotkeys.h"

namespace rz {

enum class WebInterfaceSurface { onboarding, settings };
const char* rawText(WebInterfaceSurface surface);

enum class OnboardingPracticeExercise { normal, whisper };
const char* rawText(OnboardingPracticeExercise exercise);
std::optional<OnboardingPracticeExercise> onboardingPracticeExerciseFromText(const std::string& text);

// A refusal by a handler; its message reaches the page.
class WebInterfaceActionFailure : public std::runtime_error {
 public:
  explicit WebInterfaceActionFailure(std::string message)
      : std::runtime_error(message), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The session's own refusal of an action it cannot run.
class WebInterfaceBridgeError : public std::runtime_error {
 public:
  enum class Kind { unavailableAction };
  explicit WebInterfaceBridgeError(Kind kind) : std::runtime_error("unavailableAction"), kind_(kind) {}
  Kind kind() const { return kind_; }
  static WebInterfaceBridgeError unavailableAction() { return WebInterfaceBridgeError(Kind::unavailableAction); }

 private:
  Kind kind_;
};

enum class WebPermissionStatus { granted, finishing, notGranted, denied, restricted, notDetermined, unknown };
const char* rawText(WebPermissionStatus status);

struct WebPermissionState {
  WebPermissionStatus status = WebPermissionStatus::unknown;
  std::string label;
  bool operator==(const WebPermissionState&) const = default;
};

struct WebNativeAppState {
  struct LaunchAtLogin {
    bool enabled = false;
    std::string label;
  };
  struct AnonymousDiagnostics {
    bool enabled = false;
    bool configured = false;
    std::string label;
  };
  struct ProductAnalytics {
    bool enabled = false;
    bool configured = false;
    std::string label;
  };
  struct Activation {
    std::string method;
    bool available = false;
    std::string label;
  };
};

// The bubble lab state of the settings page (never supplied by this helper).
struct DevelopmentStreamingBubbleLabState {
  DevelopmentStreamingBubbleLabConfiguration configuration;
};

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
};

// One optional handler per action, in the protocol's order. A handler that
// may fail throws (WebInterfaceActionFailure or its own failure).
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

// Native messages the helper sends to a surface.
struct WebInterfaceNativeMessage {
  enum class Kind {
    updateRestartRequested,
    updateRequired,
    onboardingSpeechReady,
    microphoneLevel,
    onboardingTranscript,
    onboardingSpeechFailure,
    onboardingPracticeSucceeded,
  };
  Kind kind = Kind::updateRestartRequested;
  std::optional<std::string> requestID;  // onboardingSpeechReady
  std::optional<double> level;           // microphoneLevel, 0...1
  std::optional<std::string> text;       // transcript or failure text
  std::optional<bool> isFinal;           // onboardingTranscript
};
const char* rawText(WebInterfaceNativeMessage::Kind kind);

}  // namespace rz
