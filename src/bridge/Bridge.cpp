/*
 * Gives the bridge's enums their fixed text forms, bounds the shell session id, and carries native
 * messages to the onboarding surface. Each publish method fills in one WebInterfaceNativeMessage
 * and hands it to sendToOnboarding, which passes it to the transport's outbox_ only while that
 * surface has an open session. Sending and the refresh count both depend on openSessions_.
 */
#include <algorithm>

#include "bridge/ElectronHelperBridge.h"
#include "bridge/WebInterface.h"
#include "foundation/Diagnostics.h"
#include "foundation/UserFacingFailure.h"

namespace rz {

const char* rawText(WebInterfaceSurface surface) {
  return surface == WebInterfaceSurface::onboarding ? "onboarding" : "settings";
}

const char* rawText(OnboardingPracticeExercise exercise) {
  return exercise == OnboardingPracticeExercise::whisper ? "whisper" : "normal";
}

// Reverses rawText for exercises. The match is exact, so "Whisper" or an empty string gives
// nothing rather than a default. A new exercise must be added in both places, since rawText would
// otherwise write it as "normal".
std::optional<OnboardingPracticeExercise> onboardingPracticeExerciseFromText(const std::string& text) {
  if (text == "normal") return OnboardingPracticeExercise::normal;
  if (text == "whisper") return OnboardingPracticeExercise::whisper;
  return std::nullopt;
}

const char* rawText(WebPermissionStatus status) {
  // There is no default case, so a compiler that checks switches can point out an enumerator left
  // without one. The return below covers values outside the enumeration.
  switch (status) {
    case WebPermissionStatus::granted: return "granted";
    case WebPermissionStatus::finishing: return "finishing";
    case WebPermissionStatus::notGranted: return "notGranted";
    case WebPermissionStatus::denied: return "denied";
    case WebPermissionStatus::restricted: return "restricted";
    case WebPermissionStatus::notDetermined: return "notDetermined";
    case WebPermissionStatus::unknown: return "unknown";
  }
  return "unknown";
}

const char* rawText(WebInterfaceNativeMessage::Kind kind) {
  using Kind = WebInterfaceNativeMessage::Kind;
  switch (kind) {
    case Kind::updateRestartRequested: return "updateRestartRequested";
    case Kind::updateRequired: return "updateRequired";
    case Kind::onboardingSpeechReady: return "onboardingSpeechReady";
    case Kind::microphoneLevel: return "microphoneLevel";
    case Kind::onboardingTranscript: return "onboardingTranscript";
    case Kind::onboardingSpeechFailure: return "onboardingSpeechFailure";
    case Kind::onboardingPracticeSucceeded: return "onboardingPracticeSucceeded";
  }
  return "unknown";
}

// The length counts bytes, 16 and 64 included, and only ASCII letters, digits, "_" and "-" pass.
// The replacement "invalid" is 7 bytes long, below the minimum, so it can never equal an accepted
// id.
std::string ElectronHelperProtocol::boundedShellSessionID(const std::optional<std::string>& value) {
  if (!value || value->size() < 16 || value->size() > 64) return "invalid";
  const bool allowed = std::all_of(value->begin(), value->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return allowed ? *value : "invalid";
}

// Only stores the callbacks and flags; neither callback is called here. A second call replaces the
// earlier callbacks.
void ElectronHelperTransport::start(std::function<void(const Request&)> onRequest, std::function<void()> onEnd,
                                    bool audioRecoveryReady) {
  started_ = true;
  audioRecoveryReady_ = audioRecoveryReady;
  requestDeliveryHandler = std::move(onRequest);
  this->onEnd = std::move(onEnd);
}

void ElectronHelperTransport::send(ElectronHelperWireMessage message) { outbox_.push_back(std::move(message)); }

ElectronHelperBridgeController::ElectronHelperBridgeController(std::string expectedToken,
                                                               WebInterfaceStateSource stateSource,
                                                               HandlersBySurface handlers)
    : expectedToken_(std::move(expectedToken)), stateSource_(std::move(stateSource)), handlers_(std::move(handlers)) {}

// A surface without an entry counts as closed. The map is const here, so find is used where
// operator[] would have to insert.
bool ElectronHelperBridgeController::hasOpenSession(WebInterfaceSurface surface) const {
  auto it = openSessions_.find(surface);
  return it != openSessions_.end() && it->second;
}

void ElectronHelperBridgeController::refreshAll(const std::string& reason) {
  int sessions = 0;
  // An entry can hold false, so the map's size could overcount: onboarding open and settings
  // closed gives sessions=1.
  for (const auto& [surface, open] : openSessions_) sessions += open ? 1 : 0;
  Diagnostics::shared().record("[WebInterface] refresh reason=" + reason + " sessions=" + std::to_string(sessions));
}

// Without an open onboarding session the message is discarded, not held back, so a session opened
// later does not receive it. The caller is not told.
void ElectronHelperBridgeController::sendToOnboarding(WebInterfaceNativeMessage message) {
  if (!hasOpenSession(WebInterfaceSurface::onboarding)) return;
  transport_.send({WebInterfaceSurface::onboarding, std::move(message)});
}

void ElectronHelperBridgeController::publishOnboardingSpeechReady(const std::string& requestID) {
  WebInterfaceNativeMessage message;
  message.kind = WebInterfaceNativeMessage::Kind::onboardingSpeechReady;
  message.requestID = requestID;
  sendToOnboarding(std::move(message));
}

void ElectronHelperBridgeController::publishMicrophoneLevel(double level) {
  WebInterfaceNativeMessage message;
  message.kind = WebInterfaceNativeMessage::Kind::microphoneLevel;
  // Keeps the sent level within 0 and 1: 1.3 goes out as 1.0 and -0.2 as 0.0.
  message.level = std::clamp(level, 0.0, 1.0);
  sendToOnboarding(std::move(message));
}

void ElectronHelperBridgeController::publishOnboardingTranscript(const std::string& text, bool isFinal) {
  WebInterfaceNativeMessage message;
  message.kind = WebInterfaceNativeMessage::Kind::onboardingTranscript;
  message.text = text;
  message.isFinal = isFinal;
  sendToOnboarding(std::move(message));
}

void ElectronHelperBridgeController::publishOnboardingSpeechFailure(const std::string& text) {
  WebInterfaceNativeMessage message;
  message.kind = WebInterfaceNativeMessage::Kind::onboardingSpeechFailure;
  // What goes out is the result of approved, not the text as handed in.
  message.text = UserFacingFailure::approved(text, UserFacingFailure::dictation);
  sendToOnboarding(std::move(message));
}

}  // namespace rz
