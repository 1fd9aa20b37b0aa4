#pragma once
// The alternate provider's audio streamer as the capture tap feeds it: each
// captured buffer is converted to the provider's PCM and fed onwards (speech
// metrics, recovery writer, chunker, continuity journal); failures go to the
// streamer's own failure callback, never back to the tap.
//
// Threads: `append` runs on the audio render thread, one buffer at a time;
// an implementation converts under its own lock and never blocks on a
// consumer.

namespace rz {
namespace platform {
class PCMBuffer;
}

class AlternateSpeechAudioStreamer {
 public:
  virtual ~AlternateSpeechAudioStreamer() = default;
  virtual void append(const platform::PCMBuffer& buffer) = 0;
};

}  // namespace rz
