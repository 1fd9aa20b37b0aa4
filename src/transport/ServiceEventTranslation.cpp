/*
 * Turns a service event into a provider event in two passes: the type and all keys are checked
 * first, then a new object is built from the rename table. The input is left untouched, and a
 * refused event yields no partial result.
 */
#include "transport/ServiceEventTranslation.h"

#include <nlohmann/json.hpp>

#include "speechstream/SpeechStreamErrors.h"

namespace rz::ServiceEventTranslation {

namespace {

using Json = nlohmann::json;

bool isAllowedKey(std::string_view key) {
  if (key == "type") return true;
  for (const auto& [serviceKey, providerKey] : kKeyRenames) {
    if (key == serviceKey) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> providerType(std::string_view serviceType) {
  for (const auto& [service, provider] : kEventTypes) {
    if (serviceType == service) return provider;
  }
  return std::nullopt;
}

nlohmann::json providerEventValue(const nlohmann::json& event) {
  if (!event.is_object()) throw SpeechStreamSessionError::malformedEvent();
  const auto typeValue = event.find("type");
  if (typeValue == event.end() || !typeValue->is_string()) throw SpeechStreamSessionError::malformedEvent();
  const auto type = providerType(typeValue->get_ref<const std::string&>());
  if (!type) throw SpeechStreamSessionError::malformedEvent();
  // Provider names are not accepted as input: "segment" passes, but "turnId" is refused.
  for (const auto& [key, value] : event.items()) {
    if (!isAllowedKey(key)) throw SpeechStreamSessionError::malformedEvent();
  }

  Json provider = Json::object();
  provider["type"] = std::string(*type);
  // An absent key is simply left out. For example, type "transcript.updated" with segment 3
  // becomes type "transcript" with turnId 3.
  for (const auto& [serviceKey, providerKey] : kKeyRenames) {
    const auto value = event.find(serviceKey);
    if (value != event.end()) provider[std::string(providerKey)] = *value;
  }
  return provider;
}

std::string providerEvent(const nlohmann::json& event) { return providerEventValue(event).dump(); }

}  // namespace rz::ServiceEventTranslation
