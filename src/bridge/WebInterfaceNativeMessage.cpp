#include "bridge/WebInterfaceNativeMessage.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "bridge/WebNativeAppState.h"

namespace rz {

using Kind = WebInterfaceNativeMessage::Kind;

const char* rawText(Kind kind) {
  switch (kind) {
    case Kind::state: return "state";
    case Kind::actionResult: return "actionResult";
    case Kind::microphoneLevel: return "microphoneLevel";
    case Kind::onboardingTranscript: return "onboardingTranscript";
    case Kind::onboardingSpeechReady: return "onboardingSpeechReady";
    case Kind::onboardingSpeechFailure: return "onboardingSpeechFailure";
    case Kind::onboardingPracticeSucceeded: return "onboardingPracticeSucceeded";
    case Kind::updateRestartRequested: return "updateRestartRequested";
    case Kind::updateRequired: return "updateRequired";
    case Kind::updateProgressRequested: return "updateProgressRequested";
  }
  return "state";
}

namespace {

WebInterfaceNativeMessage ofKind(Kind kind) {
  WebInterfaceNativeMessage message;
  message.kind = kind;
  return message;
}

}  // namespace

WebInterfaceNativeMessage WebInterfaceNativeMessage::makeState(WebNativeAppState state) {
  auto message = ofKind(Kind::state);
  message.state = std::move(state);
  return message;
}

WebInterfaceNativeMessage WebInterfaceNativeMessage::makeActionResult(std::string requestID, bool ok,
                                                                      std::optional<std::string> text,
                                                                      WebNativeAppState state) {
  auto message = ofKind(Kind::actionResult);
  message.requestID = std::move(requestID);
  message.ok = ok;
  message.message = std::move(text);
  message.state = std::move(state);
  return message;
}

WebInterfaceNativeMessage WebInterfaceNativeMessage::makeMicrophoneLevel(double level) {
  auto message = ofKind(Kind::microphoneLevel);
  message.level = level;
  return message;
}

WebInterfaceNativeMessage WebInterfaceNativeMessage::makeOnboardingTranscript(std::string text, bool isFinal) {
  auto message = ofKind(Kind::onboardingTranscript);
  message.text = std::move(text);
  message.isFinal = isFinal;
  return message;
}

WebInterfaceNativeMessage WebInterfaceNativeMessage::makeOnboardingSpeechReady(std::string requestID) {
  auto message = ofKind(Kind::onboardingSpeechReady);
  message.requestID = std::move(requestID);
  return message;
}

WebInterfaceNativeMessage WebInterfaceNativeMessage::makeOnboardingSpeechFailure(std::string text) {
  auto message = ofKind(Kind::onboardingSpeechFailure);
  message.message = std::move(text);
  return message;
}

WebInterfaceNativeMessage WebInterfaceNativeMessage::makeOnboardingPracticeSucceeded(
    OnboardingPracticeExercise exercise) {
  auto message = ofKind(Kind::onboardingPracticeSucceeded);
  message.exercise = exercise;
  return message;
}

WebInterfaceNativeMessage WebInterfaceNativeMessage::makeUpdateRestartRequested() {
  return ofKind(Kind::updateRestartRequested);
}
WebInterfaceNativeMessage WebInterfaceNativeMessage::makeUpdateRequired() { return ofKind(Kind::updateRequired); }
WebInterfaceNativeMessage WebInterfaceNativeMessage::makeUpdateProgressRequested() {
  return ofKind(Kind::updateProgressRequested);
}

std::string WebInterfaceNativeMessage::json() const {
  // Built in place rather than converted: when the conversion constructor's
  // to_json throws, the half-built object is never destroyed and leaks.
  nlohmann::json object;
  to_json(object, *this);
  return object.dump();
}

void to_json(nlohmann::json& object, const WebInterfaceNativeMessage& message) {
  // A message whose payload is missing would otherwise go out half-formed.
  auto requireState = [&]() -> const WebNativeAppState& {
    if (!message.state) throw WebInterfaceNativeMessage::EncodingError("The native message has no state.");
    return *message.state;
  };
  object = nlohmann::json::object();
  object["bridgeVersion"] = kWebBridgeVersion;
  object["type"] = rawText(message.kind);
  switch (message.kind) {
    case Kind::state:
      object["state"] = requireState();
      break;
    case Kind::actionResult:
      object["requestID"] = message.requestID;
      object["ok"] = message.ok;
      if (message.message) object["message"] = *message.message;
      object["state"] = requireState();
      break;
    case Kind::microphoneLevel:
      if (!std::isfinite(message.level)) {
        throw WebInterfaceNativeMessage::EncodingError("The microphone level is not a finite number.");
      }
      object["level"] = message.level;
      break;
    case Kind::onboardingTranscript:
      object["text"] = message.text;
      object["isFinal"] = message.isFinal;
      break;
    case Kind::onboardingSpeechReady:
      object["requestID"] = message.requestID;
      break;
    case Kind::onboardingSpeechFailure:
      object["message"] = message.message.value_or("");
      break;
    case Kind::onboardingPracticeSucceeded:
      object["exercise"] = rawText(message.exercise);
      break;
    case Kind::updateRestartRequested:
    case Kind::updateRequired:
    case Kind::updateProgressRequested:
      break;
  }
}

}  // namespace rz
