#include "platform/audio_devices.h"

namespace rz::platform::audio {

namespace {

constexpr AudioObjectID kBuiltInMicrophoneID = 73;

std::vector<AudioDevice> initialDevices() {
  return {AudioDevice{kBuiltInMicrophoneID, "BuiltInMicrophoneDevice", "Built-in Microphone",
                      kTransportTypeBuiltIn, true}};
}

}  // namespace

AudioHardware::AudioHardware() { reset(); }

PropertyAnswer<AudioObjectID> AudioHardware::defaultInputDevice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (defaultInputStatus_ != kNoError) return {defaultInputStatus_, kAudioObjectUnknown};
  return {kNoError, defaultInput_};
}

PropertyAnswer<uint32_t> AudioHardware::transportType(AudioObjectID device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (transportStatus_ != kNoError) return {transportStatus_, 0};
  for (const auto& d : devices_)
    if (d.id == device) return {kNoError, d.transportType};
  return {kAudioHardwareBadObjectError, 0};
}

std::vector<AudioDevice> AudioHardware::devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

PropertyAnswer<std::vector<AudioDevice>> AudioHardware::deviceList() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (deviceListStatus_ != kNoError) return {deviceListStatus_, {}};
  return {kNoError, devices_};
}

std::optional<AudioDevice> AudioHardware::device(AudioObjectID id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& d : devices_)
    if (d.id == id) return d;
  return std::nullopt;
}

void AudioHardware::failDeviceListQuery(OSStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  deviceListStatus_ = status;
}

void AudioHardware::setDevices(std::vector<AudioDevice> devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_ = std::move(devices);
}

void AudioHardware::setDefaultInputDeviceID(AudioObjectID device) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultInput_ = device;
}

void AudioHardware::failDefaultInputDeviceQuery(OSStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultInputStatus_ = status;
}

void AudioHardware::failTransportTypeQuery(OSStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  transportStatus_ = status;
}

void AudioHardware::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_ = initialDevices();
  defaultInput_ = kBuiltInMicrophoneID;
  defaultInputStatus_ = kNoError;
  transportStatus_ = kNoError;
  deviceListStatus_ = kNoError;
}

}  // namespace rz::platform::audio
