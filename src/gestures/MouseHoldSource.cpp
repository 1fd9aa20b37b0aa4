/*
 * Decides whether a press came from a mouse, a trackpad or something unknown. It starts at the
 * registry entry that sent the event, climbs through the parents to the first HID device and
 * judges that device by its properties. Signs of a trackpad are tested first, a mouse has to pass
 * every later test, and missing or unclear data gives unknown.
 */
#include "gestures/MouseHoldSource.h"

#include <algorithm>
#include <cctype>


namespace rz {

namespace {

// Counts the entries examined, the sender's own included, so the climb ends even if the parents
// never run out.
constexpr int kWalkLimit = 16;

bool hasUsage(const platform::PropertyDictionary& properties, double page, double usage) {
  auto it = properties.find("DeviceUsagePairs");
  if (it == properties.end() || it->second.kind != platform::PropertyValue::Kind::array) return false;
  // The whole array is checked before any match is looked for, so one malformed element rejects it
  // even when a matching pair comes earlier.
  for (const auto& pair : it->second.array) {
    if (pair.kind != platform::PropertyValue::Kind::dictionary) return false;  // not an array of dictionaries
  }
  for (const auto& pair : it->second.array) {
    if (pair.numberAt("DeviceUsagePage") == page && pair.numberAt("DeviceUsage") == usage) return true;
  }
  return false;
}

// A value of another kind reads as absent, just like a missing key.
std::optional<double> number(const platform::PropertyDictionary& properties, const std::string& key) {
  auto it = properties.find(key);
  if (it == properties.end() || it->second.kind != platform::PropertyValue::Kind::number) return std::nullopt;
  return it->second.number;
}

std::optional<std::string> text(const platform::PropertyDictionary& properties, const std::string& key) {
  auto it = properties.find(key);
  if (it == properties.end() || it->second.kind != platform::PropertyValue::Kind::text) return std::nullopt;
  return it->second.text;
}

std::string lowercased(std::string s) {
  // The unsigned char parameter matters: passing a negative char to tolower is undefined
  // behaviour.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

const char* rawText(MouseHoldSource source) {
  switch (source) {
    case MouseHoldSource::mouse: return "mouse";
    case MouseHoldSource::trackpad: return "trackpad";
    case MouseHoldSource::unknown: return "unknown";
  }
  return "unknown";
}

// Matching is exact and case-sensitive. Unrecognised text gives none, which differs from the valid
// value "unknown".
std::optional<MouseHoldSource> mouseHoldSourceFromRawText(const std::string& text) {
  if (text == "mouse") return MouseHoldSource::mouse;
  if (text == "trackpad") return MouseHoldSource::trackpad;
  if (text == "unknown") return MouseHoldSource::unknown;
  return std::nullopt;
}

MouseHoldSource MouseHoldSourceClassifier::classify(const platform::PropertyDictionary& properties) {
  const std::string product = lowercased(text(properties, "Product").value_or(""));
  // Has to come before the mouse tests: a device listing both 0x0D/0x05 and 0x01/0x02 is a
  // trackpad, and would otherwise go on to be judged as a mouse.
  if (hasUsage(properties, 0x0D, 0x05)) return MouseHoldSource::trackpad;
  if (product.find("trackpad") != std::string::npos) return MouseHoldSource::trackpad;
  if (product.find("touchpad") != std::string::npos) return MouseHoldSource::trackpad;
  if (text(properties, "HIDPointerAccelerationType") == "HIDTrackpadAcceleration") return MouseHoldSource::trackpad;
  if (!hasUsage(properties, 0x01, 0x02)) return MouseHoldSource::unknown;
  if (hasUsage(properties, 0x0D, 0x04) || hasUsage(properties, 0x0D, 0x02)) return MouseHoldSource::unknown;
  // Only a non-zero number rules the device out here and in the next test; an absent property or a
  // zero lets it through.
  if (auto builtIn = number(properties, "Built-In"); builtIn && *builtIn != 0) return MouseHoldSource::unknown;
  if (auto virt = number(properties, "VirtualHIDDevice"); virt && *virt != 0) return MouseHoldSource::unknown;
  const auto transport = text(properties, "Transport");
  // The spelling must match exactly, and a device that names no transport ends as unknown.
  if (transport == "USB" || transport == "Bluetooth" || transport == "Bluetooth Low Energy") {
    return MouseHoldSource::mouse;
  }
  return MouseHoldSource::unknown;
}

MouseHoldSource MouseHoldSourceClassifier::identify(const std::optional<platform::InputEvent>& event,
                                                    const platform::DeviceRegistry& registry) {
  if (!event || event->senderRegistryEntryID == 0) return MouseHoldSource::unknown;
  platform::RegistryEntry entry = registry.matchingService(static_cast<uint64_t>(event->senderRegistryEntryID));
  for (int seen = 0; entry != 0 && seen < kWalkLimit; ++seen) {
    // The first HID device settles the answer: if its properties cannot be read the result is
    // unknown, and no parent is tried.
    if (registry.conformsTo(entry, "IOHIDDevice")) {
      auto properties = registry.properties(entry);
      if (!properties || properties->kind != platform::PropertyValue::Kind::dictionary) {
        return MouseHoldSource::unknown;
      }
      return classify(properties->dictionary);
    }
    entry = registry.parent(entry);
  }
  return MouseHoldSource::unknown;
}

}  // namespace rz
