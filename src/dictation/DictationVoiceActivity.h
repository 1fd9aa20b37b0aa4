#pragma once
// Whether the capture's level counts as voice for the primary-speech batch
// recovery, which uses voice to tell speech the stream lost from silence.
//
// Threading: main thread only (the level reporter publishes there).

namespace rz {

class SupplementalDictationRecovering;

class DictationVoiceActivity {
 public:
  // A level at or above this counts as voice.
  static constexpr double kVoiceThreshold = 0.18;

  // Advances the recovery's voice revision (wrapping) when `level` counts
  // as voice and the recovery is still watching; none: nothing to tell.
  static void observeLevel(double level, SupplementalDictationRecovering* recovery);
};

}  // namespace rz
