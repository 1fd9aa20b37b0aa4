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
// than a buffer holds (a simulated microphone playing a long recording).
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

 private:
  struct Open;
  WAVFileReader();
  AudioFormat format_;
  uint64_t frameCount_ = 0;
  mutable std::mutex lock_;
  std::unique_ptr<Open> open_;
};

}  // namespace rz::platform
