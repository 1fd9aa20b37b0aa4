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
// Threading: pure functions; any thread.

#include <cstdint>
#include <filesystem>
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

}  // namespace rz::platform
