/*
 * Lists the input devices that can be offered, converts the microphone settings to and from JSON,
 * and points an engine's input at a device chosen by UID. `bind` looks the UID up in a fresh
 * `catalog`, sets the device by its current id and then has `verify` read the setting back.
 * Failures of binding or verifying surface as the single `Unavailable` exception, while malformed
 * JSON raises the JSON library's own exceptions.
 */
#include "dictation/MicrophoneInput.h"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>
#include <unicode/coll.h>
#include <unicode/unistr.h>

#include "platform/audio_devices.h"
#include "platform/audio_engine.h"
#include "platform/text.h"

namespace rz {

namespace {

using nlohmann::json;

// Unlike `validUID`, this refuses the empty UID: it stands for the system default, so a device
// carrying it could not be told apart from that choice.
bool offerableUID(const std::string& uid) {
  return !uid.empty() && uid.size() <= MicrophoneInput::kMaximumUIDBytes && !platform::containsControlCharacter(uid);
}

// Finder order: case-insensitive, runs of digits by numeric value.
std::unique_ptr<icu::Collator> makeFinderCollator() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !collator) return nullptr;
  // Secondary strength ignores case but still tells accents apart. With numeric collation, "Mic 2"
  // sorts before "mic 10", where a plain character comparison would put the 1 first.
  collator->setStrength(icu::Collator::SECONDARY);
  collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  return collator;
}

// A missing key makes `at` throw as well, so callers get a JSON exception in both cases and never
// a default value.
const json& requireKey(const json& object, const char* key) {
  if (!object.is_object()) throw json::type_error::create(302, "expected an object", &object);
  return object.at(key);
}

std::string requireString(const json& object, const char* key) {
  const json& value = requireKey(object, key);
  if (!value.is_string()) throw json::type_error::create(302, std::string(key) + " must be a string", &value);
  return value.get<std::string>();
}

}  // namespace

void to_json(json& out, const MicrophoneInputDevice& device) {
  out = json{{"uid", device.uid}, {"name", device.name}};
}

void from_json(const json& in, MicrophoneInputDevice& device) {
  device.uid = requireString(in, "uid");
  device.name = requireString(in, "name");
}

void to_json(json& out, const MicrophoneInputState& state) {
  out = json{{"selectedUID", state.selectedUID},
             {"devices", state.devices},
             {"canChange", state.canChange},
             {"message", state.message}};
}

void from_json(const json& in, MicrophoneInputState& state) {
  state.selectedUID = requireString(in, "selectedUID");
  const json& devices = requireKey(in, "devices");
  if (!devices.is_array()) throw json::type_error::create(302, "devices must be an array", &devices);
  // Cleared first, so decoding into a state already in use replaces its devices instead of adding
  // to them.
  state.devices.clear();
  // One malformed device throws out of the loop and fails the whole decode; no entry is skipped.
  for (const auto& device : devices) state.devices.push_back(device.get<MicrophoneInputDevice>());
  const json& canChange = requireKey(in, "canChange");
  if (!canChange.is_boolean()) throw json::type_error::create(302, "canChange must be a boolean", &canChange);
  state.canChange = canChange.get<bool>();
  state.message = requireString(in, "message");
}

namespace MicrophoneInput {

std::vector<CatalogEntry> catalog(const platform::audio::AudioHardware& hardware) {
  const auto list = hardware.deviceList();
  // An unreadable list looks the same as no devices, so `bind` reports any non-empty UID as
  // unavailable.
  if (list.status != platform::audio::kNoError) return {};
  std::vector<CatalogEntry> entries;
  for (const auto& device : list.value) {
    if (!device.hasInput || !device.uidReadable) continue;
    if (!offerableUID(device.uid)) continue;
    if (!device.nameReadable) continue;
    // The name is taken as it is, except that it must be text: the system
    // hands names over as Unicode strings, so bytes that are not UTF-8 become
    // U+FFFD rather than reaching the JSON of the settings page.
    std::string name;
    icu::UnicodeString::fromUTF8(device.name).toUTF8String(name);
    entries.push_back(CatalogEntry{device.id, MicrophoneInputDevice{device.uid, std::move(name)}});
  }
  // Making the collator loads ICU's collation tables, which cost more than
  // the rest of the catalogue; a list of one (a machine with only its
  // built-in microphone, at every launch and every dictation's binding) has
  // no order to find.
  if (entries.size() < 2) return entries;
  // Without a collator the entries are still returned, in the order the hardware listed them.
  if (auto collator = makeFinderCollator()) {
    std::stable_sort(entries.begin(), entries.end(), [&](const CatalogEntry& a, const CatalogEntry& b) {
      UErrorCode status = U_ZERO_ERROR;
      const auto order = collator->compare(icu::UnicodeString::fromUTF8(a.device.name),
                                           icu::UnicodeString::fromUTF8(b.device.name), status);
      // A failed comparison answers "not less", which leaves the two entries equal, and the stable
      // sort then keeps their listed order.
      return U_SUCCESS(status) && order == UCOL_LESS;
    });
  }
  return entries;
}

// Checks only the form of the UID; a valid one may belong to a device that is not attached.
bool validUID(const std::string& uid) {
  if (uid.empty()) return true;
  return uid.size() <= kMaximumUIDBytes && !platform::containsControlCharacter(uid);
}

void bind(platform::AudioEngine& engine, const std::string& uid) {
  if (uid.empty()) return;
  const auto entries = catalog(engine.hardware());
  // The search runs over the filtered catalogue, so a device whose name cannot be read is
  // unavailable here even if its UID matches.
  const auto match = std::find_if(entries.begin(), entries.end(),
                                  [&](const CatalogEntry& entry) { return entry.device.uid == uid; });
  if (match == entries.end()) throw Unavailable();
  if (!engine.hasInputUnit()) throw Unavailable();
  if (engine.setInputDevice(match->id) != platform::audio::kNoError) throw Unavailable();
  verify(engine, uid);
}

void verify(const platform::AudioEngine& engine, const std::string& uid) {
  if (uid.empty()) return;
  if (!engine.hasInputUnit()) throw Unavailable();
  const auto current = engine.inputDevice();
  if (current.status != platform::audio::kNoError) throw Unavailable();
  const auto device = engine.hardware().device(current.value);
  // Compares UIDs, not ids, because the UID is what the caller chose; an unreadable UID cannot
  // confirm the match and counts as a failure.
  if (!device || !device->uidReadable || device->uid != uid) throw Unavailable();
  if (!device->alive) throw Unavailable();
}

}  // namespace MicrophoneInput
}  // namespace rz
