#pragma once
// The simulated system sound player standing in for the target platform's
// sound objects: a WAV file decoded into memory, stopped, rewound and
// played. Nothing is heard; every play is journalled as "sound.play" with
// "name", "from" (the current time, "%.3f" seconds) and "played" ("true" or
// "false"). A scripted failure makes every play answer false.
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/audio_buffer.h"
#include "platform/side_effects.h"

namespace rz::platform {

class SoundSystem;

class Sound {
 public:
  const std::string& name() const { return name_; }
  const PCMBuffer& audio() const { return audio_; }
  double duration() const;
  double currentTime() const;
  // Clamped to 0...duration; not a number counts as 0.
  void setCurrentTime(double seconds);
  void stop();
  bool isPlaying() const;
  // False when already playing or when plays are scripted to fail.
  bool play();

  Sound(SoundSystem& system, std::string name, PCMBuffer audio);

 private:
  SoundSystem& system_;
  const std::string name_;
  const PCMBuffer audio_;
  mutable std::mutex mutex_;
  double currentTime_ = 0;
  bool playing_ = false;
};

class SoundSystem {
 public:
  // Each simulated desktop (desktop.h) has one, journalling into its journal.
  explicit SoundSystem(SideEffectJournal& journal = SideEffectJournal::shared());

  // Decodes the bytes of a WAV file; none, with the reason in `error`, when
  // they are not audio this system reads. `name` is what the journal shows.
  std::shared_ptr<Sound> load(std::span<const uint8_t> bytes, std::string name, std::string* error = nullptr);
  std::shared_ptr<Sound> loadFile(const std::filesystem::path& path, std::string* error = nullptr);

  // The system alert sound, journalled as "sound.beep".
  void beep();

  // Scripting.
  void failPlays(bool fail);
  std::size_t loadCount() const;

 private:
  friend class Sound;
  bool playsFail() const;

  SideEffectJournal& journal_;
  mutable std::mutex mutex_;
  bool failPlays_ = false;
  std::size_t loads_ = 0;
};

}  // namespace rz::platform
