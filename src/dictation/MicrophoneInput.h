#pragma once
// The microphone choice: the input devices that can be offered, whether a
// device UID may be stored, and binding an engine's input to a device. An
// empty UID means the system default input everywhere.
//
// Stateless; every call asks the (simulated) audio hardware afresh. Safe on
// any thread; `catalog()` may block and belongs off the main thread.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace rz {
namespace platform {
class AudioEngine;
namespace audio {
class AudioHardware;
}
}  // namespace platform

struct MicrophoneInputDevice {
  std::string uid;
  std::string name;
  bool operator==(const MicrophoneInputDevice&) const = default;
};
void to_json(nlohmann::json& json, const MicrophoneInputDevice& device);
// Every key required; throws nlohmann::json::exception otherwise.
void from_json(const nlohmann::json& json, MicrophoneInputDevice& device);

// The microphone section of the state pushed to the web interface.
struct MicrophoneInputState {
  std::string selectedUID;
  std::vector<MicrophoneInputDevice> devices;
  bool canChange = false;
  std::string message;
  bool operator==(const MicrophoneInputState&) const = default;
};
void to_json(nlohmann::json& json, const MicrophoneInputState& state);
void from_json(const nlohmann::json& json, MicrophoneInputState& state);

namespace MicrophoneInput {

inline constexpr const char* kSelectedUIDKey = "RirerezuduMicrophoneInputUID";
inline constexpr std::size_t kMaximumUIDBytes = 1024;

// The one failure of binding or choosing a device.
class Unavailable : public std::runtime_error {
 public:
  static constexpr const char* kUserText =
      "That microphone is unavailable. Reconnect it or choose another microphone in Dictation "
      "settings.";
  Unavailable() : std::runtime_error(kUserText) {}
};

struct CatalogEntry {
  uint32_t id = 0;  // valid only while the device is attached; never stored
  MicrophoneInputDevice device;
};

// Devices with an input stream whose UID is non-empty, at most 1024 UTF-8
// bytes and free of control characters (Cc, Cf) and whose name can be read;
// sorted by name in Finder order (case-insensitive, numbers by value),
// stable. Empty when the device list cannot be read.
std::vector<CatalogEntry> catalog(const platform::audio::AudioHardware& hardware);

// The empty UID is valid; more than 1024 UTF-8 bytes or any control
// character (Cc, Cf; or invalid UTF-8) is not.
bool validUID(const std::string& uid);

// Points the engine's input at the device with this UID, then verifies it.
// Empty UID: returns at once. Throws Unavailable.
void bind(platform::AudioEngine& engine, const std::string& uid);
// Checks that the engine's input uses the device with this UID and that the
// device is alive. Empty UID: returns at once. Throws Unavailable.
void verify(const platform::AudioEngine& engine, const std::string& uid);

}  // namespace MicrophoneInput
}  // namespace rz
