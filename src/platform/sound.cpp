/*
 * Decodes WAV data into sounds whose playback is only a flag and a journal entry. Both loaders
 * return a Sound tied to the SoundSystem that made it, which must outlive it because play()
 * reaches the failure switch and the journal through that reference. No clock drives a sound: it
 * counts as playing until stop(), and its current time changes only through setCurrentTime().
 */
#include "platform/sound.h"

#include <cmath>
#include <cstdio>

#include "platform/wav_file.h"

namespace rz::platform {

Sound::Sound(SoundSystem& system, std::string name, PCMBuffer audio)
    : system_(system), name_(std::move(name)), audio_(std::move(audio)) {}

double Sound::duration() const { return double(audio_.frameLength) / audio_.format.sampleRate; }

double Sound::currentTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentTime_;
}

void Sound::setCurrentTime(double seconds) {
  // Negative numbers, NaN and minus infinity become 0; plus infinity becomes the duration. In a
  // 3-second sound, 5 is then cut to 3 below.
  if (!std::isfinite(seconds) || seconds < 0) seconds = std::isinf(seconds) && seconds > 0 ? duration() : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  currentTime_ = std::min(seconds, duration());
}

void Sound::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  playing_ = false;
}

bool Sound::isPlaying() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return playing_;
}

bool Sound::play() {
  // Asked before taking mutex_, so the system's lock and the sound's are not held together.
  const bool fails = system_.playsFail();
  double from;
  bool played;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    from = currentTime_;
    played = !fails && !playing_;
    if (played) playing_ = true;
  }
  char fromText[32];
  std::snprintf(fromText, sizeof fromText, "%.3f", from);
  // Recorded after unlocking, since journal observers run inside record() and may query this
  // sound. Refused plays are journalled too.
  system_.journal_.record("sound.play", {{"name", name_}, {"from", fromText}, {"played", played ? "true" : "false"}});
  return played;
}

SoundSystem::SoundSystem(SideEffectJournal& journal) : journal_(journal) {}

void SoundSystem::beep() { journal_.record("sound.beep", {}); }

std::shared_ptr<Sound> SoundSystem::load(std::span<const uint8_t> bytes, std::string name, std::string* error) {
  {
    // Counted before decoding, so refused bytes count as a load.
    std::lock_guard<std::mutex> lock(mutex_);
    ++loads_;
  }
  try {
    PCMBuffer audio = decodeWAV(bytes);
    if (audio.frameLength == 0) {
      if (error) *error = "the sound holds no audio";
      return nullptr;
    }
    return std::make_shared<Sound>(*this, std::move(name), std::move(audio));
  } catch (const WAVFileError& refused) {
    if (error) *error = refused.what();
    return nullptr;
  }
}

std::shared_ptr<Sound> SoundSystem::loadFile(const std::filesystem::path& path, std::string* error) {
  try {
    PCMBuffer audio = readWAVFile(path);
    {
      // Reached only when the file decoded: one that throws is not counted, one without frames is.
      std::lock_guard<std::mutex> lock(mutex_);
      ++loads_;
    }
    if (audio.frameLength == 0) {
      if (error) *error = "the sound holds no audio";
      return nullptr;
    }
    return std::make_shared<Sound>(*this, path.filename().string(), std::move(audio));
  } catch (const WAVFileError& refused) {
    if (error) *error = refused.what();
    return nullptr;
  }
}

void SoundSystem::failPlays(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  failPlays_ = fail;
}

std::size_t SoundSystem::loadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loads_;
}

bool SoundSystem::playsFail() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failPlays_;
}

}  // namespace rz::platform
