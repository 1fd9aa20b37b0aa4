#pragma once
// Reading RIFF/WAVE audio files: 16-bit integer or 32-bit float PCM at any
// rate and channel count (plain or extensible format chunk), into one
// interleaved buffer of the file's own sample type. libsndfile decodes the
// samples; the chunk layout is checked first, because libsndfile reads a
// truncated or inconsistent file as far as it goes, and such a file must be
// refused rather than heard short. Anything else — another sample format, a
// truncated or inconsistent file, more audio than a buffer holds — is
// refused with WAVFileError, whose message says what is wrong.
//
// `WAVFileReader` reads the same files a piece at a time, for audio longer
// than a buffer holds (a simulated microphone playing a long recording), and
// `WAVFileTaps` hands a reader's audio out tap by tap to a player that goes
// through the file in order.
//
// Threading: the functions are pure, and a reader may be used from any
// thread (its reads are serialised); any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio_buffer.h"

namespace rz::platform {

class WAVFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The audio of a WAV file's bytes.
PCMBuffer decodeWAV(std::span<const uint8_t> bytes);
// The audio of the WAV file at `path`; an unreadable file is refused too.
PCMBuffer readWAVFile(const std::filesystem::path& path);

// A WAV file checked as `readWAVFile` checks it, whatever its length, and
// then read on request, never whole.
class WAVFileReader {
 public:
  // Throws WAVFileError for a file `readWAVFile` refuses, except for its
  // length.
  static std::shared_ptr<WAVFileReader> open(const std::filesystem::path& path);
  ~WAVFileReader();
  WAVFileReader(const WAVFileReader&) = delete;
  WAVFileReader& operator=(const WAVFileReader&) = delete;

  // Interleaved, the file's own sample type.
  const AudioFormat& format() const { return format_; }
  uint64_t frameCount() const { return frameCount_; }
  // Reads the frames from `position` on into `into` (of this format), as
  // many as it holds or remain, and answers how many; none past the end, for
  // another format or when the file cannot be read any more. Leaves
  // `into.frameLength` alone.
  uint32_t read(uint64_t position, PCMBuffer& into) const;
  // Reads the frames from `position` on into `into`'s buffers (all of this
  // format) one after another, each filled to its capacity before the next,
  // with one read of the file, and answers how many went into them in all;
  // none past the end, for another format or when the file cannot be read
  // any more. Leaves their frameLength alone.
  uint64_t read(uint64_t position, std::span<PCMBuffer> into) const;

 private:
  struct Open;
  WAVFileReader();
  // Reads up to `count` frames at `position` into `out` through libsndfile,
  // for when the file's bytes cannot be had directly, and answers how many;
  // caller holds `lock_`.
  uint64_t decodeLocked(uint64_t position, uint8_t* out, uint64_t count) const;
  AudioFormat format_;
  uint64_t frameCount_ = 0;
  mutable std::mutex lock_;
  std::unique_ptr<Open> open_;
};

// A WAV file's audio handed out a tap at a time, in the file's own format,
// to a player that goes through the file in order (the simulated
// microphone). A run of taps is read with one read of the file straight into
// the buffers they are handed out in: reading a window of the file and
// copying each tap out of it moved every byte twice. The run is about 256 kB,
// and no longer than the file: each page of it costs a fault when first
// written, a dear one on a virtual machine.
//
// Threading: used by one thread at a time (the engine's render thread). A
// buffer handed out stays as it is until the next `at` or the end of this
// object.
class WAVFileTaps {
 public:
  WAVFileTaps(std::shared_ptr<const WAVFileReader> file, uint32_t framesPerTap);
  WAVFileTaps(const WAVFileTaps&) = delete;
  WAVFileTaps& operator=(const WAVFileTaps&) = delete;

  const std::shared_ptr<const WAVFileReader>& file() const { return file_; }
  // The file's frames from `position` on, as many as a tap holds or remain
  // (its frameLength); null past the end, when the file cannot be read any
  // more or there is no memory for the taps.
  const PCMBuffer* at(uint64_t position);

 private:
  std::shared_ptr<const WAVFileReader> file_;
  uint32_t framesPerTap_;
  std::size_t tapsPerRead_;
  std::vector<PCMBuffer> taps_;
  // The file position of taps_[0], and how many taps hold the file's audio.
  uint64_t first_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace rz::platform
