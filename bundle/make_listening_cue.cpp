// Writes the bundle's listening cue at build time, so no sound file is
// checked in or fetched: a short rising two-note chime (880 Hz, then
// 1318.5 Hz), 16-bit mono at 48 kHz, each note faded in and out so it starts
// and ends without a click. libsndfile writes the WAV container.
//
// Usage: make_listening_cue <output .wav path>.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output .wav>\n", argv[0]);
    return 2;
  }
  constexpr int kRate = 48000;
  constexpr double kNoteSeconds = 0.075;
  constexpr double kFadeSeconds = 0.008;
  constexpr double kAmplitude = 0.35;
  const double notes[] = {880.0, 1318.5};

  std::vector<short> samples;
  for (double frequency : notes) {
    const int frames = static_cast<int>(kNoteSeconds * kRate);
    const int fade = static_cast<int>(kFadeSeconds * kRate);
    for (int i = 0; i < frames; ++i) {
      const double envelope = std::min({1.0, double(i) / fade, double(frames - 1 - i) / fade});
      const double value = kAmplitude * envelope * std::sin(2 * std::numbers::pi * frequency * i / kRate);
      samples.push_back(static_cast<short>(std::lround(value * 32767)));
    }
  }

  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(argv[1], SFM_WRITE, &info);
  if (!file) {
    std::fprintf(stderr, "make_listening_cue: %s: %s\n", argv[1], sf_strerror(nullptr));
    return 1;
  }
  const auto written = sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  const int closed = sf_close(file);
  if (written != static_cast<sf_count_t>(samples.size()) || closed != 0) {
    std::fprintf(stderr, "make_listening_cue: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
