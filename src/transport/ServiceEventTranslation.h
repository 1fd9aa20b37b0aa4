#pragma once
// The dictation service names its streaming events in its own vocabulary
// ("speech.started", "segment", "processed_ms"); the speech-stream session
// reads provider events ("speechStart", "turnId", "audioProcessedMs"). One
// service event becomes one provider event by two fixed tables: the event
// types and the key renames. Anything outside them is refused, so a service
// that grows a type or a key ends the stream loudly instead of being
// half-understood.
//
// Values are copied unchanged whatever their JSON type: checking them is the
// provider event decoder's job (`SpeechStreamEvent::decode`).
//
// Pure functions with no state and no logging; any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace rz::ServiceEventTranslation {

// (service type, provider type), for every service type that translates.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEventTypes = {{
    {"speech.started", "speechStart"},
    {"speech.ended", "speechEnd"},
    {"speech.completed", "speechComplete"},
    {"transcript.updated", "transcript"},
    {"recording.progress", "audioProgress"},
    {"connection.warning", "warning"},
    {"session.heartbeat", "relayHeartbeat"},
}};

// (service key, provider key), in the order they are applied. Besides
// "type", these are the only keys a service event may carry.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kKeyRenames = {{
    {"segment", "turnId"},
    {"text", "transcript"},
    {"final", "final"},
    {"processed_ms", "audioProcessedMs"},
}};

// The provider type for a service type; nothing outside the table.
std::optional<std::string_view> providerType(std::string_view serviceType);

// The provider event for one parsed service event, as compact JSON text.
// Throws `SpeechStreamSessionError::malformedEvent()` when the event is not
// an object, has no string "type" from the table, or carries any other key;
// an error of the JSON writer (for example a string that is not UTF-8 in an
// object built in code) passes through unchanged.
std::string providerEvent(const nlohmann::json& event);
// The same provider event as a value, before it is written as text.
nlohmann::json providerEventValue(const nlohmann::json& event);

}  // namespace rz::ServiceEventTranslation
