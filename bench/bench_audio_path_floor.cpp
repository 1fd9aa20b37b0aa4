// What the audio path cannot do without, as one whole process, for telling
// how far the path's own code is from the least a process doing its work
// could cost:
//
//   bench_audio_path_floor recording.wav > bytes.raw
//
// reads the WAV file through the same taps as bench_audio_path_file, mixes
// 48 kHz stereo float to mono with a bare loop and hands each tap to libsoxr
// with the path's recipe, called directly. It keeps no converter, cuts
// nothing to 16 bits and frames nothing, but writes as many bytes as the
// driver to standard output in writes of the driver's size (the first half
// of each resampled block's float bytes, which are not the audio), so the
// pipe costs it what it costs the driver. Its CPU beside the driver's is the
// path's own share; sox's beside its CPU is the highest ratio any code of
// ours could reach with this reader, this resampler and this pipe.
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "platform/audio_buffer.h"
#include "platform/audio_engine.h"
#include "platform/wav_file.h"

namespace {

// Sixteen 3,840-byte wire frames a write, as the driver writes them.
class Output {
 public:
  void add(const uint8_t* bytes, std::size_t count) {
    while (count > 0) {
      const std::size_t take = std::min(count, batch_.size() - held_);
      std::memcpy(batch_.data() + held_, bytes, take);
      held_ += take;
      bytes += take;
      count -= take;
      if (held_ == batch_.size()) flush();
    }
  }
  void flush() {
    for (std::size_t done = 0; done < held_;) {
      const ssize_t written = ::write(STDOUT_FILENO, batch_.data() + done, held_ - done);
      if (written <= 0) {
        std::perror("write");
        std::exit(1);
      }
      done += std::size_t(written);
    }
    held_ = 0;
  }

 private:
  std::vector<uint8_t> batch_ = std::vector<uint8_t>(16 * 3840);
  std::size_t held_ = 0;
};

// The mix as plain as it can be, built for the same processors as the
// path's own.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void mix(float* __restrict out, const float* __restrict in, std::size_t frames) {
  for (std::size_t f = 0; f < frames; ++f) out[f] = (in[2 * f] + in[2 * f + 1]) * 0.5f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s recording.wav > bytes.raw\n", argv[0]);
    return 2;
  }
  try {
    const auto reader = rz::platform::WAVFileReader::open(argv[1]);
    const auto& format = reader->format();
    if (format.channelCount != 2 || !format.interleaved ||
        format.commonFormat != rz::platform::AudioCommonFormat::float32) {
      std::fprintf(stderr, "the floor is for interleaved stereo float\n");
      return 2;
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(format.sampleRate, 24000, 1, &error, &io, &quality, &runtime);
    if (error) {
      std::fprintf(stderr, "%s\n", error);
      return 1;
    }
    rz::platform::WAVFileTaps taps(reader, rz::platform::AudioEngine::kTapBufferFrames);
    std::vector<float> mono(rz::platform::AudioEngine::kTapBufferFrames);
    std::vector<float> out(mono.size());
    Output output;
    uint64_t position = 0;
    uint64_t produced = 0;
    auto resample = [&](const float* in, std::size_t frames) {
      std::size_t done = 0;
      std::size_t made = 0;
      soxr_process(soxr, in, frames, &done, out.data(), out.size(), &made);
      output.add(reinterpret_cast<const uint8_t*>(out.data()), made * 2);
      produced += made;
    };
    while (const rz::platform::PCMBuffer* tap = taps.at(position)) {
      mix(mono.data(), tap->floatChannelData(0), tap->frameLength);
      resample(mono.data(), tap->frameLength);
      position += tap->frameLength;
    }
    // The tail, as the driver flushes it.
    for (std::size_t before = produced - 1; before != produced;) {
      before = produced;
      resample(nullptr, 0);
    }
    output.flush();
    std::fprintf(stderr, "input_frames=%llu output_frames=%llu\n", static_cast<unsigned long long>(position),
                 static_cast<unsigned long long>(produced));
    std::fflush(stderr);
    std::_Exit(position != reader->frameCount() ? 1 : 0);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
