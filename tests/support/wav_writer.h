/*
 * Builds a WAV file in memory, a 44-byte header followed by the samples, and writes it out in one
 * go. `writeWAV` joins the two steps, and every number goes through `appendLE`, so the bytes come
 * out little-endian on any host.
 */
#pragma once
// Writes test audio as RIFF/WAVE files: the buffer's own sample type
// (16-bit PCM or 32-bit float), interleaved on disk whatever the buffer's
// layout.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/audio_buffer.h"

namespace rz::testing {

// Emits the low `bytes` bytes, lowest first: 48000 (0xBB80) in 4 bytes gives 80 BB 00 00.
inline void appendLE(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

inline std::vector<uint8_t> wavBytes(const platform::PCMBuffer& buffer) {
  const auto& format = buffer.format;
  const bool isInt = format.commonFormat == platform::AudioCommonFormat::int16;
  const uint32_t sampleBytes = format.bytesPerSample();
  const uint32_t frameBytes = sampleBytes * format.channelCount;
  const uint32_t dataBytes = frameBytes * buffer.frameLength;
  std::vector<uint8_t> out;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8
  // for the data chunk's header make 36. 57 600 stereo 16-bit frames are 230 400 data bytes, so
  // 230 436 is written.
  appendLE(out, 36 + dataBytes, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  appendLE(out, 16, 4);
  // Format tag 1 is integer PCM, 3 is IEEE float.
  appendLE(out, isInt ? 1 : 3, 2);
  appendLE(out, format.channelCount, 2);
  appendLE(out, static_cast<uint32_t>(format.sampleRate), 4);
  appendLE(out, static_cast<uint32_t>(format.sampleRate) * frameBytes, 4);
  appendLE(out, frameBytes, 2);
  appendLE(out, sampleBytes * 8, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  appendLE(out, dataBytes, 4);
  for (uint32_t f = 0; f < buffer.frameLength; ++f) {
    for (uint32_t c = 0; c < format.channelCount; ++c) {
      const std::size_t index = std::size_t{f} * buffer.stride();
      uint32_t bits;
      if (isInt) {
        bits = uint16_t(buffer.int16ChannelData(c)[index]);
      } else {
        const float sample = buffer.floatChannelData(c)[index];
        // Copies the bit pattern; a cast would turn 0.5 into 0.
        std::memcpy(&bits, &sample, 4);
      }
      appendLE(out, bits, int(sampleBytes));
    }
  }
  return out;
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

inline void writeWAV(const std::filesystem::path& path, const platform::PCMBuffer& buffer) {
  writeBytes(path, wavBytes(buffer));
}

}  // namespace rz::testing
