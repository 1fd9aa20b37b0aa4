#pragma once
// The per-controller network quality tracker: its thresholds. Tracking comes
// with the network-quality subsystem.
//
// Thread safety: main thread only.

namespace rz {

class DictationNetworkQualityTracker {
 public:
  DictationNetworkQualityTracker(int slowWarningMilliseconds, int streamingStallWarningMilliseconds,
                                 int voicedGapToleranceMilliseconds)
      : slowWarningMilliseconds_(slowWarningMilliseconds),
        streamingStallWarningMilliseconds_(streamingStallWarningMilliseconds),
        voicedGapToleranceMilliseconds_(voicedGapToleranceMilliseconds) {}

  int slowWarningMilliseconds() const { return slowWarningMilliseconds_; }
  int streamingStallWarningMilliseconds() const { return streamingStallWarningMilliseconds_; }
  int voicedGapToleranceMilliseconds() const { return voicedGapToleranceMilliseconds_; }

 private:
  int slowWarningMilliseconds_;
  int streamingStallWarningMilliseconds_;
  int voicedGapToleranceMilliseconds_;
};

}  // namespace rz
