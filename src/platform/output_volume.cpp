/*
 * Keeps a list of output devices with their volumes and answers property queries about them with a
 * status and a value. Scripted faults are looked up before the device, so an injected status wins
 * even for an unknown id. A successful setVolume is also written to the side-effect journal,
 * whereas the members that arrange the scene leave no entry. The device list and the default id
 * are guarded by one mutex.
 */
#include "platform/output_volume.h"

#include <cmath>

#include <cstdio>
#include <string>

#include "platform/side_effects.h"

namespace rz::platform::audio {

namespace {

constexpr AudioObjectID kBuiltInOutputID = 73;

// Three decimals give stable journal text: 0.5 becomes 0.500. A value too long for the buffer is
// cut off, not overrun.
std::string volumeText(float value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", static_cast<double>(value));
  return buffer;
}

}  // namespace

OutputVolume::OutputVolume(SideEffectJournal& journal) : journal_(journal) { reset(); }

// Call with the mutex held, and drop the pointer before releasing it: replacing or erasing devices
// invalidates it.
OutputDevice* OutputVolume::find(AudioObjectID device) {
  for (auto& d : devices_)
    if (d.id == device) return &d;
  return nullptr;
}

const OutputDevice* OutputVolume::find(AudioObjectID device) const {
  for (const auto& d : devices_)
    if (d.id == device) return &d;
  return nullptr;
}

PropertyAnswer<AudioObjectID> OutputVolume::defaultOutputDevice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const OSStatus failed = faults_.status(Query::defaultOutput); failed != kNoError)
    return {failed, kAudioObjectUnknown};
  return {kNoError, defaultOutput_};
}

bool OutputVolume::hasVolumeProperty(AudioObjectID device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const OutputDevice* d = find(device);
  return d && d->hasVolumeControl;
}

PropertyAnswer<bool> OutputVolume::isVolumeSettable(AudioObjectID device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const OutputDevice* d = find(device);
  if (!d) return {kAudioHardwareBadObjectError, false};
  // A known device without a volume control is not an error; it is simply not settable.
  return {kNoError, d->hasVolumeControl && d->settable};
}

PropertyAnswer<float> OutputVolume::volume(AudioObjectID device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const OSStatus failed = faults_.status(Query::volumeRead); failed != kNoError) return {failed, 0};
  const OutputDevice* d = find(device);
  if (!d) return {kAudioHardwareBadObjectError, 0};
  return {kNoError, d->volume};
}

OSStatus OutputVolume::setVolume(AudioObjectID device, float value) {
  float stored;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const OSStatus failed = faults_.status(Query::volumeWrite); failed != kNoError) return failed;
    OutputDevice* d = find(device);
    if (!d) return kAudioHardwareBadObjectError;
    // Imitates hardware that stores volume in steps: with a step of 0.1, 0.34 rounds to three
    // steps and reads back as about 0.3. Without a positive step, or for a value that is not
    // finite, the value is stored unchanged.
    d->volume = d->readBackStep > 0 && std::isfinite(value) ? std::round(value / d->readBackStep) * d->readBackStep
                                                            : value;
    // Copied out so the journal is written after the lock is released, with the volume really
    // stored. Failed writes return earlier and leave no entry.
    stored = d->volume;
  }
  journal_.record(
      "outputVolume.set", {{"device", std::to_string(device)}, {"volume", volumeText(stored)}});
  return kNoError;
}

void OutputVolume::setDevices(std::vector<OutputDevice> devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_ = std::move(devices);
}

void OutputVolume::setDefaultOutputDeviceID(AudioObjectID device) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultOutput_ = device;
}

void OutputVolume::setVolumeAsUser(AudioObjectID device, float value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stores the exact value, with no rounding, scripted fault or journal entry; an unknown device
  // is ignored.
  if (OutputDevice* d = find(device)) d->volume = value;
}

// Bypasses the scripted read fault, so the stored volume can be checked while volume() is failing.
std::optional<float> OutputVolume::currentVolume(AudioObjectID device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const OutputDevice* d = find(device);
  if (!d) return std::nullopt;
  return d->volume;
}

void OutputVolume::removeDevice(AudioObjectID device) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(devices_, [&](const OutputDevice& d) { return d.id == device; });
  // Clears the default so it does not name a device that is gone; no other device takes its place.
  if (defaultOutput_ == device) defaultOutput_ = kAudioObjectUnknown;
}

void OutputVolume::failDefaultOutputDeviceQuery(OSStatus status) { faults_.fail(Query::defaultOutput, status); }

void OutputVolume::failVolumeRead(OSStatus status) { faults_.fail(Query::volumeRead, status); }

void OutputVolume::failVolumeWrite(OSStatus status) { faults_.fail(Query::volumeWrite, status); }

// Also run by the constructor, so a fresh object and a reset one start alike. Journal entries
// already written stay.
void OutputVolume::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_ = {OutputDevice{kBuiltInOutputID, 0.5f, true, true}};
  defaultOutput_ = kBuiltInOutputID;
  faults_.reset();
}

}  // namespace rz::platform::audio
