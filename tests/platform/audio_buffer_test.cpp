// Copying a buffer's frames into a reused buffer: any layout, any earlier
// size of the reused one, and the failures a fresh copy has.

#include "platform/audio_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace rz::platform {
namespace {

// A source of `frames` valid frames in a bigger buffer, every sample distinct.
PCMBuffer source(const AudioFormat& format, uint32_t frames) {
  // The spare 100 frames make capacity and length differ, so a copy that took over the source's
  // capacity would report 1100 instead of 1000.
  auto buffer = PCMBuffer::make(format, frames + 100);
  buffer->frameLength = frames;
  for (uint32_t c = 0; c < format.channelCount; ++c) {
    for (uint32_t f = 0; f < frames; ++f) {
      const std::size_t at = std::size_t{f} * buffer->stride();
      // Each accessor returns null when the format holds the other sample type, so one of these
      // two lines writes. Channel 1, frame 5 becomes 0.100005 as float or 1005 as int16, which
      // keeps channels apart for up to 1000 frames.
      if (float* samples = buffer->floatChannelData(c)) samples[at] = float(c * 100000 + f) * 1e-6f;
      if (int16_t* samples = buffer->int16ChannelData(c)) samples[at] = int16_t(c * 1000 + f);
    }
  }
  return *buffer;
}

// Joins the valid bytes of each channel buffer. The byte size follows frameLength, so unused
// capacity never enters a comparison.
std::vector<uint8_t> audioOf(const PCMBuffer& buffer) {
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < buffer.bufferCount(); ++i)
    bytes.insert(bytes.end(), buffer.bufferData(i), buffer.bufferData(i) + buffer.bufferByteSize(i));
  return bytes;
}

TEST(PCMBufferCopyFramesOf, TakesFormatAndFramesWhateverTheReusedBufferHeld) {
  const AudioFormat formats[] = {AudioFormat::float32NonInterleaved(48000, 2),
                                 AudioFormat::float32Interleaved(44100, 2), AudioFormat::int16Interleaved(24000, 1)};
  for (const auto& format : formats) {
    for (uint32_t earlier : {0u, 10u, 1024u, 4096u}) {
      SCOPED_TRACE(::testing::Message() << format.channelCount << " channels, interleaved " << format.interleaved
                                        << ", earlier capacity " << earlier);
      PCMBuffer reused;
      // Zero keeps the default-constructed buffer, because make refuses a capacity of zero.
      if (earlier) {
        reused = *PCMBuffer::make(AudioFormat::float32NonInterleaved(16000, 1), earlier);
        reused.frameLength = earlier;
        // A recognisable old content, so bytes the copy failed to overwrite would show up in the
        // comparison.
        std::memset(reused.bufferData(0), 0x5a, reused.bufferByteSize(0));
      }
      const PCMBuffer from = source(format, 1000);
      ASSERT_TRUE(reused.copyFramesOf(from));
      EXPECT_EQ(reused.format, format);
      EXPECT_EQ(reused.frameLength, 1000u);
      EXPECT_EQ(reused.frameCapacity(), 1000u);
      EXPECT_EQ(audioOf(reused), audioOf(from));
    }
  }
}

TEST(PCMBufferCopyFramesOf, FailsAsAFreshCopyWouldAndLeavesTheBufferAlone) {
  const PCMBuffer from = source(AudioFormat::float32NonInterleaved(48000, 2), 1024);
  PCMBuffer reused = source(AudioFormat::float32NonInterleaved(48000, 1), 8);
  const auto before = audioOf(reused);

  PCMBuffer::setAllocationFailureForTesting(true);
  EXPECT_FALSE(reused.copyFramesOf(from));
  // The switch is static and reaches beyond this buffer. It goes off here so that the next two
  // refusals come from the empty sources.
  PCMBuffer::setAllocationFailureForTesting(false);

  PCMBuffer noFrames = from;
  noFrames.frameLength = 0;
  EXPECT_FALSE(reused.copyFramesOf(noFrames));
  EXPECT_FALSE(reused.copyFramesOf(PCMBuffer{}));

  // Eight frames and one channel differ from the source's 1024 and two, so a half-done copy would
  // be noticed.
  EXPECT_EQ(reused.frameLength, 8u);
  EXPECT_EQ(reused.format.channelCount, 1u);
  EXPECT_EQ(audioOf(reused), before);
}

}  // namespace
}  // namespace rz::platform
