// The speech-stream audio path as one whole process, for comparing against a
// file converter such as sox by the operating system's own accounting:
//
//   bench_audio_path_file recording.wav > frames.raw
//
// reads the WAV file in the simulated microphone's tap-sized buffers, as its
// file taps read it (a run of taps with one read), hands
// each to a speech-stream audio input (converted to 24 kHz 16-bit mono, cut
// into 3,840-byte wire frames), takes every frame off its stream as the
// sender would and writes it to standard output, the last partial frame and
// the resampler's tail included. The frame count and bytes go to standard
// error, so a run can be checked to have delivered every sample.
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "platform/audio_buffer.h"
#include "platform/audio_engine.h"
#include "platform/wav_file.h"
#include "speechstream/SpeechStreamAudioInput.h"

namespace {

// Frames are kept and written 16 at a time with one gathering write: a write
// per frame would measure the pipe, and copying them into one block first
// cost as much as the path's own 16-bit stores. More frames held at once
// (256) made the allocator give their memory back and take it again from
// the system at every batch.
class Output {
 public:
  Output() { frames_.reserve(kBatch); }
  ~Output() { flush(); }
  void add(std::vector<uint8_t> frame) {
    frames_.push_back(std::move(frame));
    if (frames_.size() == kBatch) flush();
  }
  void flush() {
    std::vector<iovec> pieces;
    pieces.reserve(frames_.size());
    for (auto& frame : frames_) pieces.push_back({frame.data(), frame.size()});
    std::size_t first = 0;
    while (first < pieces.size()) {
      const ssize_t written = ::writev(STDOUT_FILENO, pieces.data() + first, int(pieces.size() - first));
      if (written <= 0) {
        std::perror("write");
        std::exit(1);
      }
      // A short write: skip what went out, part of a frame included.
      auto left = std::size_t(written);
      while (left > 0 && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
      if (left > 0) {
        pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + left;
        pieces[first].iov_len -= left;
      }
    }
    frames_.clear();
  }

 private:
  static constexpr std::size_t kBatch = 16;  // about 60 kB
  std::vector<std::vector<uint8_t>> frames_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s recording.wav > frames.raw\n", argv[0]);
    return 2;
  }
  try {
    const auto reader = rz::platform::WAVFileReader::open(argv[1]);
    bool failed = false;
    rz::SpeechStreamAudioInput input(reader->format(), [&](const rz::SpeechStreamSessionError&) { failed = true; });
    rz::platform::WAVFileTaps taps(reader, rz::platform::AudioEngine::kTapBufferFrames);
    Output output;
    uint64_t frames = 0;
    uint64_t bytes = 0;
    auto take = [&] {
      while (auto frame = input.stream().tryNext()) {
        ++frames;
        bytes += frame->size();
        output.add(std::move(*frame));
      }
    };
    uint64_t position = 0;
    while (const rz::platform::PCMBuffer* tap = taps.at(position)) {
      input.append(*tap);
      take();
      position += tap->frameLength;
    }
    input.finish();
    take();
    output.flush();
    std::fprintf(stderr, "input_frames=%llu wire_frames=%llu bytes=%llu failed=%d\n",
                 static_cast<unsigned long long>(position), static_cast<unsigned long long>(frames),
                 static_cast<unsigned long long>(bytes), failed ? 1 : 0);
    std::fflush(stderr);
    // Every frame is out. The process ends here with the file still open, as
    // the helper keeps its microphone's file for its life: closing it first
    // would unload libsndfile and its eight codec libraries one by one (2-3 %
    // of the run), which the end of the process does at once.
    std::_Exit(failed || position != reader->frameCount() ? 1 : 0);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
