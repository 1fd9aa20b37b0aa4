#include "bridge/WebInterfaceNativeMessage.h"

#include <array>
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
  return makeState(std::make_shared<const WebNativeAppState>(std::move(state)));
}

WebInterfaceNativeMessage WebInterfaceNativeMessage::makeState(std::shared_ptr<const WebNativeAppState> state) {
  auto message = ofKind(Kind::state);
  message.state = std::move(state);
  return message;
}

WebInterfaceNativeMessage WebInterfaceNativeMessage::makeActionResult(std::string requestID, bool ok,
                                                                      std::optional<std::string> text,
                                                                      WebNativeAppState state) {
  return makeActionResult(std::move(requestID), ok, std::move(text),
                          std::make_shared<const WebNativeAppState>(std::move(state)));
}

WebInterfaceNativeMessage WebInterfaceNativeMessage::makeActionResult(std::string requestID, bool ok,
                                                                      std::optional<std::string> text,
                                                                      std::shared_ptr<const WebNativeAppState> state) {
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

// Every key of the message but its state.
void encodeFields(nlohmann::json& object, const WebInterfaceNativeMessage& message);

namespace {

// The state is most of a state or action-result message (over a kilobyte)
// and rarely changes from one message to the next, so the texts of the last
// few states (each surface has its own) are kept and reused while a state
// stays equal. Messages are encoded on the main thread and on the link's
// output queue, so each thread keeps its own.
// A state shared by several messages is recognised by its address before
// it is compared.
const std::string& encodedState(const std::shared_ptr<const WebNativeAppState>& state) {
  struct Entry {
    std::shared_ptr<const WebNativeAppState> state;
    std::string text;
  };
  constexpr std::size_t kKept = 4;
  thread_local std::array<std::optional<Entry>, kKept> kept;
  thread_local std::size_t next = 0;
  for (const auto& entry : kept) {
    if (entry && entry->state == state) return entry->text;
  }
  for (auto& entry : kept) {
    if (entry && *entry->state == *state) {
      entry->state = state;
      return entry->text;
    }
  }
  auto& slot = kept[next];
  next = (next + 1) % kKept;
  nlohmann::json value;
  to_json(value, *state);
  slot = Entry{state, value.dump()};
  return slot->text;
}

}  // namespace

std::string WebInterfaceNativeMessage::json() const {
  if ((kind != Kind::state && kind != Kind::actionResult) || !state) {
    // Built in place rather than converted: when the conversion constructor's
    // to_json throws, the half-built object is never destroyed and leaks.
    nlohmann::json object;
    to_json(object, *this);
    return object.dump();
  }
  // The same text as dumping the whole object, its keys in sorted order:
  // the keys and punctuation are fixed text and each value goes through the
  // library's serializer (a JSON object built per answer for its four fields
  // was most of the output queue's work per answer).
  const std::string& stateText = encodedState(state);
  std::string whole;
  whole.reserve(stateText.size() + requestID.size() + (message ? message->size() : 0) + 96);
  nlohmann::detail::serializer<nlohmann::json> serializer(
      nlohmann::detail::output_adapter<char, std::string>(whole), ' ', nlohmann::json::error_handler_t::strict);
  const auto string = [&serializer](const std::string& text) { serializer.dump(nlohmann::json(text), false, false, 0); };
  whole += "{\"bridgeVersion\":";
  whole += std::to_string(kWebBridgeVersion);
  if (kind == Kind::actionResult) {
    if (message) {
      whole += ",\"message\":";
      string(*message);
    }
    whole += ok ? ",\"ok\":true" : ",\"ok\":false";
    whole += ",\"requestID\":";
    string(requestID);
  }
  whole += ",\"state\":";
  whole += stateText;
  whole += ",\"type\":\"";
  whole += rawText(kind);  // plain ASCII names
  whole += "\"}";
  return whole;
}

void to_json(nlohmann::json& object, const WebInterfaceNativeMessage& message) {
  // A message whose payload is missing would otherwise go out half-formed.
  if ((message.kind == Kind::state || message.kind == Kind::actionResult) && !message.state) {
    throw WebInterfaceNativeMessage::EncodingError("The native message has no state.");
  }
  encodeFields(object, message);
  if (message.state && (message.kind == Kind::state || message.kind == Kind::actionResult)) {
    object["state"] = *message.state;
  }
}

void encodeFields(nlohmann::json& object, const WebInterfaceNativeMessage& message) {
  object = nlohmann::json::object();
  object["bridgeVersion"] = kWebBridgeVersion;
  object["type"] = rawText(message.kind);
  switch (message.kind) {
    case Kind::state:
      break;
    case Kind::actionResult:
      object["requestID"] = message.requestID;
      object["ok"] = message.ok;
      if (message.message) object["message"] = *message.message;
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
