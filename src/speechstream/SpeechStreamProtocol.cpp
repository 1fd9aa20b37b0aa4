/*
 * Turns text frames of the session protocol into values, and capture modes into their fixed names.
 * Frames given as text go through parseObject, which yields a JSON object or nothing. Events and
 * error metadata then read their members through helpers that treat a missing key and null alike
 * and throw WrongType for anything else unexpected; the acknowledgement checks its single member
 * itself. Each decoder turns a bad frame into the outcome its caller handles: malformedEvent, an
 * empty optional or invalidHandshake.
 */
#include "speechstream/SpeechStreamProtocol.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "platform/crypto.h"
#include "platform/text.h"
#include "speechstream/ParsedMessage.h"

namespace rz {

using nlohmann::json;

const char* rawValue(SpeechStreamMode mode) {
  return mode == SpeechStreamMode::pushToTalk ? "pushToTalk" : "endpointing";
}

std::string speechStreamModeName(SpeechStreamMode mode) { return rawValue(mode); }

const char* logName(SpeechStreamMode mode) {
  return mode == SpeechStreamMode::pushToTalk ? "PUSH_TO_TALK" : "ENDPOINTING";
}

const char* captureName(SpeechStreamMode mode) {
  return mode == SpeechStreamMode::pushToTalk ? "manual" : "continuous";
}

std::optional<SpeechStreamMode> speechStreamModeFromRawValue(std::string_view raw) {
  // The whole string has to match, case included, so the log name "ENDPOINTING" gives no mode.
  for (SpeechStreamMode mode : kAllSpeechStreamModes)
    if (raw == rawValue(mode)) return mode;
  return std::nullopt;
}

namespace {

// A member's value did not have the type its key requires.
struct WrongType {};

// One JSON object from untrusted text, or nothing. The parser is not
// recursive, so deep nesting costs memory in proportion to the frame and
// never the stack; invalid UTF-8 is a parse error.
std::optional<json> parseObject(std::string_view text) {
  json parsed = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// The member `key`, or nothing when it is missing or JSON null.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // The pointer leads into `object` and is valid only as long as that value lives unchanged.
  return &*it;
}

std::optional<std::string> optionalString(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw WrongType{};
  return value->get<std::string>();
}

std::optional<bool> optionalBool(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) throw WrongType{};
  return value->get<bool>();
}

// A whole number that fits a signed 64-bit integer. Written as 12, 12.0 or
// 1.2e1 it is the same number; 12.5, a value out of range or a string is not.
std::optional<int64_t> optionalInteger(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  // is_number_integer() is also true for unsigned values, and the parser stores whole numbers
  // without a minus sign as unsigned. This branch therefore takes the negative ones, which always
  // fit.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    const uint64_t unsignedValue = value->get<uint64_t>();
    // 9223372036854775807 passes and 9223372036854775808 throws; a bare cast would turn the latter
    // negative.
    if (unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw WrongType{};
    return static_cast<int64_t>(unsignedValue);
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // 2^63 is the first double past the int64 range.
    constexpr double kLimit = 9223372036854775808.0;
    // The limits differ on purpose: -2^63 is a valid int64 and 2^63 is not. Converting a double
    // outside the range is undefined behaviour, so the test has to come before the cast. Whole
    // numbers too long for 64 bits are parsed as floating point and are refused here as well.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -kLimit || number >= kLimit)
      throw WrongType{};
    return static_cast<int64_t>(number);
  }
  throw WrongType{};
}

}  // namespace

namespace {

SpeechStreamEvent decodeObject(const json& object) {
  SpeechStreamEvent event;
  try {
    std::optional<std::string> type = optionalString(object, "type");
    if (!type || type->empty()) throw SpeechStreamSessionError::malformedEvent();
    event.type = std::move(*type);
    event.transcript = optionalString(object, "transcript");
    event.final = optionalBool(object, "final");
    event.audioProcessedMilliseconds = optionalInteger(object, "audioProcessedMs");
    event.turnID = optionalInteger(object, "turnId");
  } catch (const WrongType&) {
    // WrongType is private to this file, so it must not escape a decoder.
    throw SpeechStreamSessionError::malformedEvent();
  }
  return event;
}

}  // namespace

SpeechStreamEvent SpeechStreamEvent::decode(std::string_view text) {
  std::optional<json> object = parseObject(text);
  if (!object) throw SpeechStreamSessionError::malformedEvent();
  return decodeObject(*object);
}

SpeechStreamEvent SpeechStreamEvent::decode(const ReceivedMessage& message) {
  // A value parsed earlier saves a second parse but bypasses parseObject, so the object check has
  // to be repeated below.
  if (!message.parsed) return decode(message.text);
  if (!message.parsed->value.is_object()) throw SpeechStreamSessionError::malformedEvent();
  return decodeObject(message.parsed->value);
}

SpeechStreamEvent SpeechStreamEvent::decode(const ParsedMessage& parsed) {
  if (!parsed.value.is_object()) throw SpeechStreamSessionError::malformedEvent();
  return decodeObject(parsed.value);
}

std::optional<SpeechStreamProviderErrorMetadata> SpeechStreamProviderErrorMetadata::decode(std::string_view text) {
  std::optional<json> object = parseObject(text);
  if (!object) return std::nullopt;
  std::optional<std::string> type;
  std::optional<std::string> message;
  std::optional<std::string> sessionID;
  try {
    type = optionalString(*object, "type");
    message = optionalString(*object, "message");
    sessionID = optionalString(*object, "sessionId");
  } catch (const WrongType&) {
    // One member of the wrong type, such as a numeric "message", discards the whole result, not
    // just that member. The session then logs the reason as decode_failed.
    return std::nullopt;
  }
  // An absent type compares unequal to "error" too and returns here.
  if (type != "error") return std::nullopt;

  // The reason, the length and the hash all describe this one trimmed string. A missing message
  // and one of spaces only both become empty, which classify() reports as message_missing.
  const std::string trimmed = platform::trimmingWhitespaceAndNewlines(message.value_or(""));
  SpeechStreamProviderErrorMetadata metadata;
  metadata.reason = classify(trimmed);
  metadata.messageCharacters = static_cast<int64_t>(platform::characterCount(trimmed));
  metadata.messageSHA256Prefix = platform::lowerHexPrefix(platform::sha256(trimmed), 8);
  metadata.providerSessionID = std::move(sessionID);
  return metadata;
}

std::string SpeechStreamProviderErrorMetadata::classify(std::string_view message) {
  struct Rule {
    std::initializer_list<std::string_view> needles;
    const char* reason;
  };
  // The first rule that matches wins.
  static const Rule kRules[] = {
      {{"slow"}, "pacing_too_slow"},
      {{"ahead", "backlog", "too fast"}, "pacing_too_fast"},
      {{"rate", "concurr"}, "rate_limit"},
      {{"format", "encoding"}, "audio_format"},
      {{"duration", "session length"}, "session_limit"},
      {{"budget", "internal"}, "provider_budget"},
  };
  const std::string lower = platform::lowercased(message);
  // Needles match anywhere in the text, even inside a word, so the order of the rules decides.
  // "Sample rate or format not supported" holds both "rate" and "format" and gives rate_limit,
  // because that rule comes first.
  for (const Rule& rule : kRules)
    for (std::string_view needle : rule.needles)
      if (lower.find(needle) != std::string::npos) return rule.reason;
  return message.empty() ? "message_missing" : "other";
}

SpeechStreamHandshakeAcknowledgement SpeechStreamHandshakeAcknowledgement::decode(std::string_view text) {
  std::optional<json> object = parseObject(text);
  if (!object) throw SpeechStreamSessionError::invalidHandshake();
  const json* sessionID = member(*object, "sessionId");
  if (!sessionID || !sessionID->is_string()) throw SpeechStreamSessionError::invalidHandshake();
  // A reference into `object`, which outlives it; size() counts bytes, not characters.
  const auto& value = sessionID->get_ref<const std::string&>();
  if (value.empty() || value.size() > kMaximumSessionIDBytes) throw SpeechStreamSessionError::invalidHandshake();
  return SpeechStreamHandshakeAcknowledgement{value};
}

}  // namespace rz
