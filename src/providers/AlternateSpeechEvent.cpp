/*
 * Turns one JSON text message into a typed event and gives each way the protocol or its socket can
 * fail an exception with a readable text. decode parses the message, then reads one key after
 * another through the same helper, so a single wrongly typed key rejects the whole message. The
 * exceptions compose their text while they are built, which leaves what() with nothing to compute
 * later. Nothing here keeps state between calls.
 */
#include "providers/AlternateSpeechEvent.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "platform/native_error.h"

namespace rz {

namespace {

using Json = nlohmann::json;

[[noreturn]] void malformed() {
  throw AlternateSpeechProtocolError(AlternateSpeechProtocolError::Case::malformedEvent);
}

// A key that is absent or null is no value; one of another type is a
// malformed event, not a silently missing field.
template <typename T, typename Check>
std::optional<T> field(const Json& object, const char* key, Check isType) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!isType(*found)) malformed();
  return found->get<T>();
}

// A receive failure may come without a cause; the fixed phrase then stands in, so nativeError is
// asked only about a real exception.
std::string describeCause(std::exception_ptr error) {
  if (!error) return "the connection ended";
  return platform::nativeError(error).description;
}

}  // namespace

AlternateSpeechSTTEvent AlternateSpeechSTTEvent::decode(const std::string& text) {
  Json object;
  try {
    // The parser refuses text that is not valid UTF-8.
    object = Json::parse(text);
  } catch (const Json::exception&) {
    malformed();
  }
  // Text such as [1] or "x" is valid JSON and parses without throwing, so the shape is checked
  // before a key is looked up.
  if (!object.is_object()) malformed();
  auto isString = [](const Json& value) { return value.is_string(); };
  auto isBool = [](const Json& value) { return value.is_boolean(); };
  // An integer too large for a signed 64-bit value would wrap into another
  // status; it is as unreadable as one of the wrong type.
  auto isInteger = [](const Json& value) {
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
    // too, so the range check has to come first. 9223372036854775807 is accepted and
    // 9223372036854775808 refused; 500.0 is a floating-point value and fails both tests.
    if (value.is_number_unsigned())
      return value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return value.is_number_integer();
  };
  // Integers count as numbers here, so a confidence sent as 1 is read as 1.0.
  auto isNumber = [](const Json& value) { return value.is_number(); };
  AlternateSpeechSTTEvent event;
  auto type = field<std::string>(object, "type", isString);
  // The one required key. An empty string passes, and a type nobody knows is left to the consumer
  // to ignore.
  if (!type) malformed();
  event.type = *type;
  event.requestID = field<std::string>(object, "request_id", isString);
  event.isFinal = field<bool>(object, "is_final", isBool);
  event.text = field<std::string>(object, "text", isString);
  event.transcript = field<std::string>(object, "transcript", isString);
  event.message = field<std::string>(object, "message", isString);
  event.errorCode = field<std::string>(object, "error_code", isString);
  event.statusCode = field<int64_t>(object, "status_code", isInteger);
  event.activeTurnLikelihood = field<double>(object, "active_turn_likelihood", isNumber);
  event.continuationConfidence = field<double>(object, "continuation_confidence", isNumber);
  event.endOfTurnConfidence = field<double>(object, "end_of_turn_confidence", isNumber);
  event.turnEndConfidence = field<double>(object, "turn_end_confidence", isNumber);
  return event;
}

const char* AlternateSpeechProtocolError::caseName(Case errorCase) {
  switch (errorCase) {
    case Case::invalidEndpoint: return "invalidEndpoint";
    case Case::invalidStreamingConfiguration: return "invalidStreamingConfiguration";
    case Case::unexpectedBinaryResponse: return "unexpectedBinaryResponse";
    case Case::malformedEvent: return "malformedEvent";
  }
  // Reached only by a value outside the enumerators; it gives that path a defined result too.
  return "malformedEvent";
}

const char* AlternateSpeechProtocolError::description(Case errorCase) {
  switch (errorCase) {
    case Case::invalidEndpoint: return "Could not construct the transcription endpoint.";
    case Case::invalidStreamingConfiguration:
      return "The selected AlternateSpeech streaming configuration is not supported.";
    case Case::unexpectedBinaryResponse: return "AlternateSpeech returned an unexpected binary response.";
    case Case::malformedEvent: return "AlternateSpeech returned an unreadable transcription event.";
  }
  return "AlternateSpeech returned an unreadable transcription event.";
}

AlternateSpeechProtocolError::AlternateSpeechProtocolError(Case errorCase)
    : std::runtime_error(description(errorCase)), case_(errorCase) {}

AlternateSpeechWebSocketConnectionError::AlternateSpeechWebSocketConnectionError(Case errorCase, std::string domain,
                                                                                 int64_t code, const std::string& text)
    : std::runtime_error(text), case_(errorCase), domain_(std::move(domain)), code_(code) {}

AlternateSpeechWebSocketConnectionError AlternateSpeechWebSocketConnectionError::closedBeforeOpening(int code) {
  return {Case::closedBeforeOpening, "", code,
          "The transcription connection closed before opening (code " + std::to_string(code) + ")."};
}

AlternateSpeechWebSocketConnectionError AlternateSpeechWebSocketConnectionError::handshakeFailed(std::string domain,
                                                                                                 int64_t code) {
  // Built before the return moves domain away; for domain "D" and code 7 the text ends in "(D
  // 7).".
  const std::string text = "The transcription connection failed to open (" + domain + " " + std::to_string(code) + ").";
  return {Case::handshakeFailed, std::move(domain), code, text};
}

AlternateSpeechWebSocketConnectionError AlternateSpeechWebSocketConnectionError::handshakeTimedOut() {
  return {Case::handshakeTimedOut, "", 0, "The transcription connection did not open in time."};
}

AlternateSpeechWebSocketConnectionError AlternateSpeechWebSocketConnectionError::pingTimedOut() {
  return {Case::pingTimedOut, "", 0, "The open transcription connection did not answer its health check in time."};
}

// The base class is initialized first, so describeCause reads the exception pointer before the
// last initializer moves it into the member. Moving it any earlier would leave the text with the
// phrase for a missing cause.
AlternateSpeechWebSocketReceiveFailure::AlternateSpeechWebSocketReceiveFailure(std::optional<int> postOpenCloseCode,
                                                                               std::exception_ptr underlyingError)
    : std::runtime_error(describeCause(underlyingError)),
      closeCode_(postOpenCloseCode),
      underlying_(std::move(underlyingError)) {}

}  // namespace rz
