// The simulated sound player: a WAV decoded into memory, stopped, rewound and
// played, each play journalled; undecodable bytes refused; scripted failures.

#include "platform/sound.h"

#include <gtest/gtest.h>

#include "platform/output_volume.h"
#include "support/audio_signal.h"
#include "support/wav_writer.h"

namespace rz::platform {
namespace {

// Drives simulated audio output and checks both what the calls return and what the journal holds.
// The sound tests turn a generated tone into WAV bytes and load them through a SoundSystem, which
// also carries the switch that makes plays fail. The volume test needs a device list installed
// before a default is picked and a volume set, then removes the device to see later calls refused.
TEST(SoundTest, LoadStopRewindPlay) {
  SideEffectJournal journal;
  SoundSystem sounds(journal);
  const auto bytes = rz::testing::wavBytes(
      rz::testing::toneBuffer(AudioFormat::int16Interleaved(48000, 1), 4800, 880, 0.3, 0));
  auto sound = sounds.load(bytes, "ListeningCue.wav");
  ASSERT_TRUE(sound);
  EXPECT_EQ(sounds.loadCount(), 1u);
  // 4800 frames at 48000 per second last 0.1 s, which is also where the seek to 5 ends up.
  EXPECT_DOUBLE_EQ(sound->duration(), 0.1);

  EXPECT_TRUE(sound->play());
  EXPECT_FALSE(sound->play());  // already playing
  sound->stop();
  sound->setCurrentTime(5);  // past the end: clamped
  EXPECT_DOUBLE_EQ(sound->currentTime(), 0.1);
  sound->setCurrentTime(0);
  sounds.failPlays(true);
  EXPECT_FALSE(sound->play());
  sounds.failPlays(false);
  EXPECT_TRUE(sound->play());

  const auto plays = journal.entries("sound.play");
  // Refused plays are journalled too: the four calls above leave four entries, told apart by
  // "played".
  ASSERT_EQ(plays.size(), 4u);
  EXPECT_EQ(plays[0].fields, (std::map<std::string, std::string>{
                                 {"name", "ListeningCue.wav"}, {"from", "0.000"}, {"played", "true"}}));
  EXPECT_EQ(plays[1].field("played"), "false");
  EXPECT_EQ(plays[2].field("played"), "false");
  EXPECT_EQ(plays[3].field("played"), "true");
}

TEST(SoundTest, UndecodableBytesAreRefusedWithTheReason) {
  SoundSystem sounds;
  const auto good = rz::testing::wavBytes(
      rz::testing::toneBuffer(AudioFormat::int16Interleaved(48000, 1), 10, 880, 0.3, 0));
  // The cuts reach different checks: 30 bytes end inside the headers, while 44 keep them but none
  // of the samples they declare. The last row is RIFF of another form type.
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
      {{}, "truncated"},
      {std::vector<uint8_t>(good.begin(), good.begin() + 30), "truncated"},
      {std::vector<uint8_t>(good.begin(), good.begin() + 44), "shorter than declared"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, "not a RIFF/WAVE file"},
  };
  for (const auto& [bytes, reason] : cases) {
    std::string error;
    EXPECT_FALSE(sounds.load(bytes, "cue", &error));
    EXPECT_NE(error.find(reason), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(sounds.loadFile("/nonexistent/ListeningCue.wav", &error));
  EXPECT_FALSE(error.empty());
}

TEST(OutputVolumeSimulationTest, ReadBackQuantisationAndVanishing) {
  SideEffectJournal journal;
  audio::OutputVolume output(journal);
  output.setDevices({audio::OutputDevice{41, 0.5f, true, true, 1.0f / 16}});
  output.setDefaultOutputDeviceID(41);
  ASSERT_EQ(output.setVolume(41, 0.02f), audio::kNoError);
  EXPECT_FLOAT_EQ(output.volume(41).value, 0.0f);  // nearest sixteenth
  ASSERT_EQ(output.setVolume(41, 0.1f), audio::kNoError);
  // 0.1 is 1.6 sixteenths, which rounds to 2, or 0.125. The journal carries this rounded value,
  // not the one asked for.
  EXPECT_FLOAT_EQ(output.volume(41).value, 0.125f);
  EXPECT_EQ(journal.entries("outputVolume.set").back().field("volume"), "0.125");

  output.removeDevice(41);
  // Removing the device also clears it as the default, with no further call.
  EXPECT_EQ(output.defaultOutputDevice().value, audio::kAudioObjectUnknown);
  EXPECT_EQ(output.volume(41).status, audio::kAudioHardwareBadObjectError);
  EXPECT_EQ(output.setVolume(41, 0.5f), audio::kAudioHardwareBadObjectError);
}

}  // namespace
}  // namespace rz::platform
