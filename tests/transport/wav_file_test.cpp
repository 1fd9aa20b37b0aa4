// Recordings read from WAV files: the two sample formats at any rate and
// channel count come back sample for sample; truncated, inconsistent and
// unsupported files are refused with a message that says why.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "platform/wav_file.h"
#include "support/temp_home.h"
#include "support/audio_signal.h"
#include "support/wav_writer.h"

namespace rz {
namespace {

using platform::AudioFormat;
using platform::PCMBuffer;
using platform::WAVFileError;

TEST(WAVFileTest, BothSampleFormatsRoundTrip) {
  const std::vector<AudioFormat> formats = {
      AudioFormat::int16Interleaved(48000, 2),
      AudioFormat::float32Interleaved(16000, 1),
      AudioFormat::float32NonInterleaved(44100, 3),
  };
  for (const auto& format : formats) {
    SCOPED_TRACE(std::to_string(format.sampleRate) + " Hz, " + std::to_string(format.channelCount) + " channels");
    const PCMBuffer written = testing::toneBuffer(format, 1001, 440, 0.5, 0, {1.0, 0.25, -0.5});
    const auto path = test::currentTmp() / "tone.wav";
    testing::writeWAV(path, written);
    const PCMBuffer read = platform::readWAVFile(path);
    ASSERT_EQ(read.format.sampleRate, format.sampleRate);
    ASSERT_EQ(read.format.channelCount, format.channelCount);
    ASSERT_EQ(read.format.commonFormat, format.commonFormat);
    EXPECT_TRUE(read.format.interleaved);
    ASSERT_EQ(read.frameLength, 1001u);
    // Same bytes as what was written, interleaved.
    EXPECT_EQ(testing::wavBytes(read), testing::wavBytes(written));
  }
}

TEST(WAVFileTest, SkipsUnknownChunksAndReadsTheExtensibleFormat) {
  const PCMBuffer tone = testing::toneBuffer(AudioFormat::float32Interleaved(8000, 2), 10, 440, 0.5, 0);
  std::vector<uint8_t> bytes = testing::wavBytes(tone);
  // An odd-sized "LIST" chunk (padded) before the format chunk.
  const std::vector<uint8_t> list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  bytes.insert(bytes.begin() + 12, list.begin(), list.end());
  EXPECT_EQ(testing::wavBytes(platform::decodeWAV(bytes)), testing::wavBytes(tone));

  // The same format declared as WAVE_FORMAT_EXTENSIBLE with the float sub-format.
  std::vector<uint8_t> extensible = testing::wavBytes(tone);
  std::vector<uint8_t> extra(24, 0);
  extra[0] = 22;  // cbSize
  // The sub-format GUID, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT: its first two bytes are the float tag.
  const uint8_t floatGUID[16] = {3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  std::copy(std::begin(floatGUID), std::end(floatGUID), extra.begin() + 8);
  extensible[16] = 40;  // fmt chunk size
  extensible[20] = 0xFE;
  extensible[21] = 0xFF;
  extensible.insert(extensible.begin() + 36, extra.begin(), extra.end());
  EXPECT_EQ(testing::wavBytes(platform::decodeWAV(extensible)), testing::wavBytes(tone));
}

// A reader hands out the file's frames from any position, in any order: runs
// of taps, jumps back, reads across the edge of what it read ahead, reads
// larger than that, the short read at the end. The file has a chunk before
// its format, so the samples do not start where a plain header ends.
TEST(WAVFileTest, AReaderGivesTheFramesOfAnyPositionInAnyOrder) {
  for (const auto& format : {AudioFormat::int16Interleaved(48000, 2), AudioFormat::float32Interleaved(44100, 3)}) {
    SCOPED_TRACE(format.commonFormat == platform::AudioCommonFormat::int16 ? "int16" : "float32");
    const uint32_t total = 300'001;
    const PCMBuffer whole = testing::toneBuffer(format, total, 440, 0.5, 0, {1.0, -0.5, 0.25});
    std::vector<uint8_t> bytes = testing::wavBytes(whole);
    const std::vector<uint8_t> list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
    bytes.insert(bytes.begin() + 12, list.begin(), list.end());
    bytes[4] = uint8_t(bytes.size() - 8);
    bytes[5] = uint8_t((bytes.size() - 8) >> 8);
    bytes[6] = uint8_t((bytes.size() - 8) >> 16);
    bytes[7] = uint8_t((bytes.size() - 8) >> 24);
    const auto path = test::currentTmp() / "long.wav";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const auto reader = platform::WAVFileReader::open(path);
    ASSERT_EQ(reader->frameCount(), total);

    const std::size_t frameBytes = format.bytesPerFrame();
    struct Read {
      uint64_t position;
      uint32_t capacity;
    };
    std::vector<Read> reads;
    for (uint64_t position = 0; position < 70'000; position += 1024) reads.push_back({position, 1024});
    reads.push_back({5, 1024});            // back to the start
    reads.push_back({299'000, 1024});      // the short read at the end
    reads.push_back({100'000, 200'000});   // more than is read ahead at once
    reads.push_back({65'530, 20});         // across an edge of a sequential run
    reads.push_back({total - 1, 4096});
    for (const auto& read : reads) {
      SCOPED_TRACE("position " + std::to_string(read.position));
      auto into = PCMBuffer::make(format, read.capacity);
      const uint32_t got = reader->read(read.position, *into);
      const uint32_t expected = uint32_t(std::min<uint64_t>(read.capacity, total - read.position));
      ASSERT_EQ(got, expected);
      EXPECT_EQ(std::memcmp(into->bufferData(0), whole.bufferData(0) + read.position * frameBytes, got * frameBytes), 0);
    }
    auto into = PCMBuffer::make(format, 16);
    EXPECT_EQ(reader->read(total, *into), 0u);
    auto other = PCMBuffer::make(AudioFormat::float32Interleaved(8000, 1), 16);
    EXPECT_EQ(reader->read(0, *other), 0u);
  }
}

// A file shorter than what a reader reads ahead at once: taps larger than
// the file, reads from the middle, back to the start and at the last frame
// each give exactly the frames there are.
TEST(WAVFileTest, AReaderOfAShortFileGivesEveryFrameFromAnyPosition) {
  for (const uint32_t total : {1u, 700u, 16'385u}) {
    SCOPED_TRACE("frames " + std::to_string(total));
    const auto format = AudioFormat::float32Interleaved(48000, 2);
    const PCMBuffer whole = testing::toneBuffer(format, total, 440, 0.5, 0, {1.0, -0.5});
    const std::vector<uint8_t> bytes = testing::wavBytes(whole);
    const auto path = test::currentTmp() / "short.wav";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const auto reader = platform::WAVFileReader::open(path);
    ASSERT_EQ(reader->frameCount(), total);
    const std::size_t frameBytes = format.bytesPerFrame();
    const std::vector<std::pair<uint64_t, uint32_t>> reads = {
        {0, 1024}, {total / 2, 1024}, {0, 4}, {total - 1, 1024}, {total / 3, 100'000}};
    for (const auto& [position, capacity] : reads) {
      SCOPED_TRACE("position " + std::to_string(position));
      auto into = PCMBuffer::make(format, capacity);
      const uint32_t got = reader->read(position, *into);
      ASSERT_EQ(got, uint32_t(std::min<uint64_t>(capacity, total - position)));
      EXPECT_EQ(std::memcmp(into->bufferData(0), whole.bufferData(0) + position * frameBytes, got * frameBytes), 0);
    }
  }
}

// A file's frames in the taps of a player that goes through it in order:
// runs of taps longer than one read of the file, a tap size that does not
// divide the run, the short last tap, nothing past the end, and jumps back
// or to a position between taps.
TEST(WAVFileTest, TapsGiveEveryFrameInOrderAndAnyPositionAskedFor) {
  struct Case {
    AudioFormat format;
    uint32_t framesPerTap;
    uint32_t total;
  };
  for (const auto& [format, framesPerTap, total] : std::vector<Case>{
           {AudioFormat::int16Interleaved(48000, 2), 1024, 200'001},
           {AudioFormat::float32Interleaved(44100, 3), 1000, 90'000},
           {AudioFormat::float32Interleaved(48000, 2), 1024, 700},
       }) {
    SCOPED_TRACE(std::to_string(framesPerTap) + " frames a tap, " + std::to_string(total) + " frames");
    const PCMBuffer whole = testing::toneBuffer(format, total, 440, 0.5, 0, {1.0, -0.5, 0.25});
    const auto path = test::currentTmp() / "taps.wav";
    testing::writeWAV(path, whole);
    platform::WAVFileTaps taps(platform::WAVFileReader::open(path), framesPerTap);
    const std::size_t frameBytes = format.bytesPerFrame();
    const auto same = [&](const PCMBuffer& tap, uint64_t position) {
      return std::memcmp(tap.bufferData(0), whole.bufferData(0) + position * frameBytes,
                         std::size_t{tap.frameLength} * frameBytes) == 0;
    };

    uint64_t position = 0;
    std::size_t mismatches = 0;
    std::size_t shortTaps = 0;
    while (const PCMBuffer* tap = taps.at(position)) {
      ASSERT_EQ(tap->format, format);
      ASSERT_GT(tap->frameLength, 0u);
      shortTaps += tap->frameLength < framesPerTap;
      mismatches += !same(*tap, position);
      position += tap->frameLength;
    }
    EXPECT_EQ(position, total);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(shortTaps, total % framesPerTap ? 1u : 0u);
    EXPECT_EQ(taps.at(total + 5), nullptr);

    for (const uint64_t jump : {uint64_t{0}, uint64_t{5}, uint64_t{total / 2}, uint64_t{total - 1}}) {
      SCOPED_TRACE("position " + std::to_string(jump));
      const PCMBuffer* tap = taps.at(jump);
      ASSERT_NE(tap, nullptr);
      EXPECT_EQ(tap->frameLength, std::min<uint64_t>(framesPerTap, total - jump));
      EXPECT_TRUE(same(*tap, jump));
    }
  }
}

// One read into several buffers fills each to its capacity before the next
// and stops at the end of the file; a buffer of another format, or a
// position past the end, gets nothing.
TEST(WAVFileTest, AReadIntoSeveralBuffersFillsThemInTurn) {
  const auto format = AudioFormat::int16Interleaved(16000, 1);
  const uint32_t total = 5000;
  const PCMBuffer whole = testing::toneBuffer(format, total, 440, 0.5, 0);
  const auto path = test::currentTmp() / "several.wav";
  testing::writeWAV(path, whole);
  const auto reader = platform::WAVFileReader::open(path);
  struct Case {
    uint64_t position;
    std::vector<uint32_t> capacities;
    std::vector<uint32_t> expected;  // frames into each buffer
  };
  for (const auto& [position, capacities, expected] : std::vector<Case>{
           {0, {3, 1024, 100}, {3, 1024, 100}},
           {123, {4000, 2000, 10}, {4000, 877, 0}},
           {total - 10, {3, 1024}, {3, 7}},
           {total, {16}, {0}},
       }) {
    SCOPED_TRACE("position " + std::to_string(position));
    std::vector<PCMBuffer> buffers;
    for (const uint32_t capacity : capacities) buffers.push_back(*PCMBuffer::make(format, capacity));
    uint64_t expectedTotal = 0;
    for (const uint32_t frames : expected) expectedTotal += frames;
    ASSERT_EQ(reader->read(position, std::span<PCMBuffer>(buffers)), expectedTotal);
    uint64_t at = position;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      EXPECT_EQ(std::memcmp(buffers[i].bufferData(0), whole.bufferData(0) + at * 2, expected[i] * 2), 0) << i;
      at += expected[i];
    }
  }
  std::vector<PCMBuffer> mixed;
  mixed.push_back(*PCMBuffer::make(format, 16));
  mixed.push_back(*PCMBuffer::make(AudioFormat::int16Interleaved(16000, 2), 16));
  EXPECT_EQ(reader->read(0, std::span<PCMBuffer>(mixed)), 0u);
}

// A file cut short while it is open (another program rewriting it): the
// taps give the whole frames still there, exactly, and then nothing, rather
// than stale or invented audio or a crash.
TEST(WAVFileTest, TapsOfAFileCutShortWhileOpenEndWhereItNowEnds) {
  const auto format = AudioFormat::float32Interleaved(48000, 2);
  const uint32_t total = 100'000;
  const PCMBuffer whole = testing::toneBuffer(format, total, 440, 0.5, 0, {1.0, -0.5});
  const auto path = test::currentTmp() / "cut.wav";
  testing::writeWAV(path, whole);
  const std::size_t frameBytes = format.bytesPerFrame();
  const auto header = std::filesystem::file_size(path) - std::size_t{total} * frameBytes;
  platform::WAVFileTaps taps(platform::WAVFileReader::open(path), 1024);
  const uint64_t remaining = 5000;
  std::filesystem::resize_file(path, header + remaining * frameBytes + 3);  // and part of a frame
  uint64_t position = 0;
  while (const PCMBuffer* tap = taps.at(position)) {
    ASSERT_EQ(std::memcmp(tap->bufferData(0), whole.bufferData(0) + position * frameBytes,
                          std::size_t{tap->frameLength} * frameBytes),
              0)
        << "at " << position;
    position += tap->frameLength;
  }
  EXPECT_EQ(position, remaining);
}

// Whether libsndfile is mapped in this process.
bool decoderMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/libsndfile.so") != std::string::npos) return true;
  }
  return false;
}

// The decoder and its codecs stay mapped only while a file is decoded or a
// reader is open (an idle helper keeps none of them), and come back for the
// next file, whole-file reads and readers alike.
TEST(WAVFileTest, TheDecoderIsMappedOnlyWhileAFileIsReadOrOpen) {
  const AudioFormat format = AudioFormat::int16Interleaved(48000, 1);
  const PCMBuffer tone = testing::toneBuffer(format, 4800, 440, 0.5, 0);
  const auto path = test::currentTmp() / "cue.wav";
  testing::writeWAV(path, tone);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(testing::wavBytes(platform::readWAVFile(path)), testing::wavBytes(tone));
    EXPECT_FALSE(decoderMapped()) << "after a whole file was read";
    {
      const auto reader = platform::WAVFileReader::open(path);
      const auto other = platform::WAVFileReader::open(path);
      EXPECT_TRUE(decoderMapped()) << "while readers are open";
      auto into = PCMBuffer::make(format, 4800);
      ASSERT_EQ(reader->read(0, *into), 4800u);
      EXPECT_EQ(std::memcmp(into->bufferData(0), tone.bufferData(0), 4800 * 2), 0);
    }
    EXPECT_FALSE(decoderMapped()) << "after the readers went";
  }
}

TEST(WAVFileTest, MalformedFilesAreRefusedWithTheReason) {
  const std::vector<uint8_t> good =
      testing::wavBytes(testing::toneBuffer(AudioFormat::int16Interleaved(48000, 2), 100, 440, 0.5, 0));
  auto edited = [&](auto edit) {
    std::vector<uint8_t> bytes = good;
    edit(bytes);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "no complete RIFF header"},
      {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 20), "truncated"},
      {"truncated format chunk", std::vector<uint8_t>(good.begin(), good.begin() + 30), "truncated"},
      {"not RIFF", edited([](auto& b) { b[0] = 'X'; }), "not a RIFF/WAVE file"},
      {"not WAVE", edited([](auto& b) { b[8] = 'A'; }), "not a RIFF/WAVE file"},
      {"wrong format tag", edited([](auto& b) { b[20] = 2; }), "unsupported WAV sample format: tag 2"},
      {"24-bit PCM", edited([](auto& b) { b[34] = 24; }), "unsupported WAV sample format"},
      {"no channels", edited([](auto& b) { b[22] = 0; }), "out of range"},
      {"zero rate", edited([](auto& b) { std::memset(&b[24], 0, 4); }), "out of range"},
      {"block alignment", edited([](auto& b) { b[32] = 2; }), "block alignment"},
      {"data shorter than declared", std::vector<uint8_t>(good.begin(), good.end() - 10),
       "data chunk is shorter than declared"},
      {"data ends inside a frame", edited([](auto& b) { b[40] -= 2; }), "inside a frame"},
      {"no format chunk", edited([](auto& b) { std::memcpy(&b[12], "junk", 4); }), "data chunk comes before"},
      {"no data chunk", std::vector<uint8_t>(good.begin(), good.begin() + 36), "no data chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)platform::decodeWAV(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const WAVFileError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }

  // A missing file, and a folder where the file belongs.
  EXPECT_THROW(platform::readWAVFile(test::currentTmp() / "missing.wav"), WAVFileError);
  EXPECT_THROW(platform::readWAVFile(test::currentTmp()), WAVFileError);
}

TEST(WAVFileTest, HugeAndNonPCMFilesAreRefusedClearly) {
  // A sparse file past the size limit is refused before anything is read.
  const auto huge = test::currentTmp() / "huge.wav";
  std::ofstream(huge).put('R');
  std::filesystem::resize_file(huge, (std::uintmax_t{1} << 30) + 1);
  try {
    (void)platform::readWAVFile(huge);
    ADD_FAILURE() << "accepted";
  } catch (const WAVFileError& error) {
    EXPECT_NE(std::string(error.what()).find("is too large"), std::string::npos) << error.what();
  }

  std::vector<uint8_t> good =
      testing::wavBytes(testing::toneBuffer(AudioFormat::int16Interleaved(8000, 1), 16, 440, 0.5, 0));
  const std::vector<std::pair<uint16_t, uint16_t>> formats = {{7, 8}, {6, 8}, {1, 8}, {1, 32}, {3, 64}};
  for (const auto& [tag, bits] : formats) {
    SCOPED_TRACE(std::to_string(tag) + "/" + std::to_string(bits));
    std::vector<uint8_t> bytes = good;
    bytes[20] = static_cast<uint8_t>(tag);
    bytes[34] = static_cast<uint8_t>(bits);
    try {
      (void)platform::decodeWAV(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const WAVFileError& error) {
      EXPECT_NE(std::string(error.what()).find("unsupported WAV sample format"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace rz
