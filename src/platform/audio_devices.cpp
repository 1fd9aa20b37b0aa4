/*
 * Keeps a scripted set of audio devices in memory and answers property queries about it. Queries
 * copy state out under `mutex_`, so callers hold snapshots that later scripting doesn't alter.
 * Three of them first consult a scripted failure status. Unplugging changes the device state under
 * `mutex_`, then notifies listeners under a separate recursive lock.
 */
#include "platform/audio_devices.h"

#include <algorithm>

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
  if (const OSStatus failed = faults_.status(Query::defaultInput); failed != kNoError)
    return {failed, kAudioObjectUnknown};
  return {kNoError, defaultInput_};
}

PropertyAnswer<uint32_t> AudioHardware::transportType(AudioObjectID device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const OSStatus failed = faults_.status(Query::transportType); failed != kNoError) return {failed, 0};
  // Ids aren't checked for uniqueness; with duplicates the first entry in list order answers.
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
  if (const OSStatus failed = faults_.status(Query::deviceList); failed != kNoError) return {failed, {}};
  return {kNoError, devices_};
}

std::optional<AudioDevice> AudioHardware::device(AudioObjectID id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& d : devices_)
    if (d.id == id) return d;
  return std::nullopt;
}

// Takes no `mutex_`: each status is an atomic of its own, and the stored devices stay untouched
// behind the failure.
void AudioHardware::failDeviceListQuery(OSStatus status) { faults_.fail(Query::deviceList, status); }

void AudioHardware::setDevices(std::vector<AudioDevice> devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The default input is left as it was, even if the new list lacks that id, and listeners aren't
  // told.
  devices_ = std::move(devices);
}

void AudioHardware::setDefaultInputDeviceID(AudioObjectID device) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultInput_ = device;
}

void AudioHardware::failDefaultInputDeviceQuery(OSStatus status) { faults_.fail(Query::defaultInput, status); }

void AudioHardware::failTransportTypeQuery(OSStatus status) { faults_.fail(Query::transportType, status); }

void AudioHardware::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_ = initialDevices();
  defaultInput_ = kBuiltInMicrophoneID;
  faults_.reset();
}

void AudioHardware::unplug(AudioObjectID device, Unplug how) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(devices_.begin(), devices_.end(), [&](const AudioDevice& d) { return d.id == device; });
    // An id not in the list ends here, so listeners hear nothing.
    if (found == devices_.end()) return;
    if (how == Unplug::notAlive) {
      found->alive = false;
    } else {
      devices_.erase(found);
      if (defaultInput_ == device) {
        // Searches after the erase, so the removed device can't be picked again. With inputs 73
        // and 80 and default 73, unplugging 73 makes 80 the default; unplugging 80 next leaves
        // kAudioObjectUnknown. Only `hasInput` counts, not `alive`.
        auto next = std::find_if(devices_.begin(), devices_.end(), [](const AudioDevice& d) { return d.hasInput; });
        defaultInput_ = next == devices_.end() ? kAudioObjectUnknown : next->id;
      }
    }
  }
  // `mutex_` was released with the block above: it isn't recursive, so a listener that queries
  // this object would otherwise deadlock.
  std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
  // A listener may add or remove listeners (an engine told of its device may
  // be destroyed by whoever it tells): each is looked up again before it runs.
  std::vector<ListenerToken> tokens;
  for (const auto& entry : listeners_) tokens.push_back(entry.first);
  for (const ListenerToken token : tokens) {
    const auto found = listeners_.find(token);
    if (found == listeners_.end() || !found->second) continue;
    // A copy, because a listener that removes itself erases the map entry, which would destroy the
    // function while it runs.
    const DeviceListener listener = found->second;
    listener(device);
  }
}

AudioHardware::ListenerToken AudioHardware::addDeviceListener(DeviceListener listener) {
  std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
  // Tokens count up from 1 and aren't reused after removal, so a stale token can't remove a newer
  // listener.
  const ListenerToken token = nextListener_++;
  listeners_.emplace(token, std::move(listener));
  return token;
}

void AudioHardware::removeDeviceListener(ListenerToken token) {
  std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
  listeners_.erase(token);
}

void AudioHardware::setMicrophoneSource(MicrophoneSource source) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A running engine keeps the source it copied at its start, so a change here reaches it at its
  // next start.
  microphone_ = std::move(source);
}

MicrophoneSource AudioHardware::microphoneSource() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return microphone_;
}

}  // namespace rz::platform::audio
