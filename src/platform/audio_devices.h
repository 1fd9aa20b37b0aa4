#pragma once
// The simulated audio hardware: the system object's device list, its default
// input device and the property answers the system's audio code asks for.
// Tests (and the scenario of a whole-process run) script it: devices, the
// default input, and a failing status for either query.
//
// Thread safety: every member may be called from any thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_buffer.h"

namespace rz::platform {
class WAVFileReader;
}

namespace rz::platform::audio {

using OSStatus = int32_t;
using AudioObjectID = uint32_t;

inline constexpr OSStatus kNoError = 0;
// '!obj': the object id names no device.
inline constexpr OSStatus kAudioHardwareBadObjectError = 560947818;
inline constexpr AudioObjectID kAudioObjectUnknown = 0;

constexpr uint32_t fourCharCode(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

// Device transport types.
inline constexpr uint32_t kTransportTypeBuiltIn = fourCharCode("bltn");
inline constexpr uint32_t kTransportTypeUSB = fourCharCode("usb ");
inline constexpr uint32_t kTransportTypeBluetooth = fourCharCode("blue");
inline constexpr uint32_t kTransportTypeVirtual = fourCharCode("virt");

struct AudioDevice {
  AudioObjectID id = kAudioObjectUnknown;
  std::string uid;
  std::string name;
  uint32_t transportType = kTransportTypeBuiltIn;
  bool hasInput = true;
  // Whether the device still answers (the is-alive property).
  bool alive = true;
  // A property read of the UID or the name that fails.
  bool uidReadable = true;
  bool nameReadable = true;
  // The input format the device delivers (32-bit float, one run per
  // channel), unless the microphone plays a WAV file (`MicrophoneSource`).
  double sampleRate = 48000;
  uint32_t channelCount = 1;
};

// What the simulated microphones hear. Silence and a tone follow the bound
// device's format; a WAV file brings its own (rate, channels, sample type)
// and is followed by silence once it ends.
struct MicrophoneSource {
  enum class Kind { silence, tone, wav };
  Kind kind = Kind::silence;
  double toneFrequency = 440;
  double toneAmplitude = 0.25;
  // The decoded file, interleaved (wav only).
  std::shared_ptr<const PCMBuffer> wav;
  // Or the file itself, read as it plays, for a recording of any length
  // (wav only; used when set).
  std::shared_ptr<const WAVFileReader> file;
};

// A property answer: a status and, when the status is kNoError, the value.
template <typename T>
struct PropertyAnswer {
  OSStatus status = kNoError;
  T value{};
};

// The scripted failures of a simulated object's property queries, one status
// per query (`Query` is an enum whose last member is `count`): kNoError lets
// the query answer, any other status makes it fail with that status until
// the next `fail` or `reset`. Each status is read and set on its own, from
// any thread.
template <typename Query>
class QueryFaults {
 public:
  void fail(Query query, OSStatus status) { statuses_[index(query)].store(status); }
  OSStatus status(Query query) const { return statuses_[index(query)].load(); }
  void reset() {
    for (auto& status : statuses_) status.store(kNoError);
  }

 private:
  static constexpr std::size_t index(Query query) { return static_cast<std::size_t>(query); }
  std::array<std::atomic<OSStatus>, index(Query::count)> statuses_{};
};

class AudioHardware {
 public:
  // Starts with one built-in microphone as the default input device. Each
  // simulated desktop (desktop.h) has one.
  AudioHardware();

  // Default-input-device property of the system object.
  PropertyAnswer<AudioObjectID> defaultInputDevice() const;
  // Transport-type property of a device; an unknown id answers
  // kAudioHardwareBadObjectError.
  PropertyAnswer<uint32_t> transportType(AudioObjectID device) const;
  std::vector<AudioDevice> devices() const;
  // The device-list property of the system object; a scripted failure
  // answers its status and no devices.
  PropertyAnswer<std::vector<AudioDevice>> deviceList() const;
  std::optional<AudioDevice> device(AudioObjectID id) const;

  // Scripting.
  void setDevices(std::vector<AudioDevice> devices);
  // kAudioObjectUnknown: no default input device.
  void setDefaultInputDeviceID(AudioObjectID device);
  // A status other than kNoError makes the query fail with it.
  void failDefaultInputDeviceQuery(OSStatus status);
  void failTransportTypeQuery(OSStatus status);
  void failDeviceListQuery(OSStatus status);
  // Back to the initial state (the microphone source and the listeners
  // stay).
  void reset();

  // ---- Unplugging. `gone`: the device leaves the list (and stops being the
  // default input, which falls to the first remaining input device);
  // `notAlive`: it stays listed but answers "not alive". Either way every
  // listener hears of it, on the calling thread.
  enum class Unplug { gone, notAlive };
  void unplug(AudioObjectID device, Unplug how);
  using DeviceListener = std::function<void(AudioObjectID device)>;
  using ListenerToken = uint64_t;
  ListenerToken addDeviceListener(DeviceListener listener);
  // Once this returns the listener is not running and will not run again.
  void removeDeviceListener(ListenerToken token);

  // ---- The microphone: what every input device hears.
  void setMicrophoneSource(MicrophoneSource source);
  MicrophoneSource microphoneSource() const;

 private:
  enum class Query { defaultInput, transportType, deviceList, count };
  QueryFaults<Query> faults_;
  mutable std::mutex mutex_;
  std::vector<AudioDevice> devices_;
  AudioObjectID defaultInput_ = kAudioObjectUnknown;
  MicrophoneSource microphone_;
  // Held while listeners run, so removing one waits for a running call.
  mutable std::recursive_mutex listenersMutex_;
  std::map<ListenerToken, DeviceListener> listeners_;
  ListenerToken nextListener_ = 1;
};

}  // namespace rz::platform::audio
