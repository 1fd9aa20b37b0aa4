#pragma once
// The simulated system output: output devices with a main volume scalar
// (0...1), the default output device, and the property answers the system's
// audio code gives for them. Scriptable from tests (devices, volumes,
// failing statuses) and, for a whole-process run, from the scenario file
// (scenario.h). At start one device, id 73, at volume 0.5, is the default.
// Every volume write the program makes is journalled as "outputVolume.set"
// with "device" and "volume" ("%.3f" of the value stored). Scripted changes
// (the user moving the slider) are not journalled.
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio_devices.h"
#include "platform/side_effects.h"

namespace rz::platform::audio {

struct OutputDevice {
  AudioObjectID id = kAudioObjectUnknown;
  float volume = 0.5f;
  // Whether the device has a software main-volume control at all.
  bool hasVolumeControl = true;
  bool settable = true;
  // Read-back quantisation: the device keeps a written volume rounded to
  // the nearest multiple of this step (0: kept as written), as hardware
  // with discrete volume steps does.
  float readBackStep = 0;
};

class OutputVolume {
 public:
  // Each simulated desktop (desktop.h) has one, journalling into its journal.
  explicit OutputVolume(SideEffectJournal& journal = SideEffectJournal::shared());

  // Default-output-device property of the system object.
  PropertyAnswer<AudioObjectID> defaultOutputDevice() const;
  // Whether the device has the main-volume property (unknown device: false).
  bool hasVolumeProperty(AudioObjectID device) const;
  // Settability of the main-volume property; an unknown device answers
  // kAudioHardwareBadObjectError.
  PropertyAnswer<bool> isVolumeSettable(AudioObjectID device) const;
  PropertyAnswer<float> volume(AudioObjectID device) const;
  // Stores the value as given (callers clamp); journalled.
  OSStatus setVolume(AudioObjectID device, float value);

  // Scripting.
  void setDevices(std::vector<OutputDevice> devices);
  void setDefaultOutputDeviceID(AudioObjectID device);
  // The user's own change: not journalled.
  void setVolumeAsUser(AudioObjectID device, float value);
  std::optional<float> currentVolume(AudioObjectID device) const;
  // The device vanishes (unplugged): every query about it answers
  // kAudioHardwareBadObjectError; when it was the default output there is
  // none.
  void removeDevice(AudioObjectID device);
  // A status other than kNoError makes the query fail with it.
  void failDefaultOutputDeviceQuery(OSStatus status);
  void failVolumeRead(OSStatus status);
  void failVolumeWrite(OSStatus status);
  // Back to the initial state.
  void reset();

 private:
  enum class Query { defaultOutput, volumeRead, volumeWrite, count };

  OutputDevice* find(AudioObjectID device);
  const OutputDevice* find(AudioObjectID device) const;

  SideEffectJournal& journal_;
  QueryFaults<Query> faults_;
  mutable std::mutex mutex_;
  std::vector<OutputDevice> devices_;
  AudioObjectID defaultOutput_ = kAudioObjectUnknown;
};

}  // namespace rz::platform::audio
