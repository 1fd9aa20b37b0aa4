#pragma once
// The values of the speech-stream session protocol, client side: the capture
// mode of a stream, the provider event text frame, the metadata of a provider
// error frame and the session acknowledgement.
//
// Frames come from the network and are untrusted: every decoder here accepts
// any text and either returns a value, returns nothing or throws the
// `SpeechStreamSessionError` its caller expects. Pure functions; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "speechstream/ReceivedMessage.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

enum class SpeechStreamMode : uint8_t {
  pushToTalk,  // raw "pushToTalk", logs "PUSH_TO_TALK", capture "manual"
  endpointing,  // raw "endpointing", logs "ENDPOINTING", capture "continuous"
};

inline constexpr std::array<SpeechStreamMode, 2> kAllSpeechStreamModes = {SpeechStreamMode::pushToTalk,
                                                                         SpeechStreamMode::endpointing};

const char* rawValue(SpeechStreamMode mode);
// The raw value as a string: the case name.
std::string speechStreamModeName(SpeechStreamMode mode);
// What the logs print after "mode=", "preparedMode=" and "expectedMode=".
const char* logName(SpeechStreamMode mode);
// The "capture" value of the session start message.
const char* captureName(SpeechStreamMode mode);
// Exactly "pushToTalk" or "endpointing"; anything else is no mode.
std::optional<SpeechStreamMode> speechStreamModeFromRawValue(std::string_view raw);

// One decoded provider event.
struct SpeechStreamEvent {
  std::string type;  // never empty
  std::optional<std::string> transcript;
  std::optional<bool> final;
  std::optional<int64_t> audioProcessedMilliseconds;  // wire key "audioProcessedMs"
  std::optional<int64_t> turnID;  // wire key "turnId"

  // One JSON object: "type" a non-empty string; "transcript" (string),
  // "final" (Boolean), "audioProcessedMs" and "turnId" (integers) optional,
  // JSON null counting as absent; other keys ignored. Anything else throws
  // `SpeechStreamSessionError::malformedEvent()`.
  static SpeechStreamEvent decode(std::string_view text);
  // The same rules applied to the value read from the message already, or
  // to its text when none was.
  static SpeechStreamEvent decode(const ReceivedMessage& message);
  static SpeechStreamEvent decode(const ParsedMessage& parsed);

  friend bool operator==(const SpeechStreamEvent&, const SpeechStreamEvent&) = default;
};

// What a provider "error" frame said, without keeping its text.
struct SpeechStreamProviderErrorMetadata {
  std::string reason;  // a reason word of classify()
  int64_t messageCharacters = 0;  // characters of the trimmed message
  std::string messageSHA256Prefix;  // 16 lower-case hex digits
  std::optional<std::string> providerSessionID;

  // Nothing unless `text` is a JSON object with "type" "error" and optional
  // string members "message" and "sessionId". Never throws.
  static std::optional<SpeechStreamProviderErrorMetadata> decode(std::string_view text);
  // The reason word of a provider error message: "pacing_too_slow",
  // "pacing_too_fast", "rate_limit", "audio_format", "session_limit",
  // "provider_budget", "message_missing" or "other".
  static std::string classify(std::string_view message);

  friend bool operator==(const SpeechStreamProviderErrorMetadata&,
                         const SpeechStreamProviderErrorMetadata&) = default;
};

// The session acknowledgement, the first text frame after the session start.
struct SpeechStreamHandshakeAcknowledgement {
  static constexpr std::size_t kMaximumSessionIDBytes = 1024;

  std::string sessionId;

  // A JSON object with a string "sessionId" of 1 to 1024 UTF-8 bytes; any
  // other frame throws `SpeechStreamSessionError::invalidHandshake()`.
  static SpeechStreamHandshakeAcknowledgement decode(std::string_view text);

  friend bool operator==(const SpeechStreamHandshakeAcknowledgement&,
                         const SpeechStreamHandshakeAcknowledgement&) = default;
};

}  // namespace rz
