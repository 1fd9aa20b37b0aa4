// The alternate speech provider's audio streamer and continuity journal:
// what the provider receives of a tone, the chunking and numbering, the
// bounded buffer before the provider accepts audio, the retention limit,
// and the recovery recording beside it.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/audio_buffer.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "recovery/RecoveryRecording.h"
#include "support/audio_signal.h"

namespace rz {
namespace {

using platform::AudioFormat;

struct Failure {
  std::string message;
  bool queueUnavailable = false;
  bool operator==(const Failure&) const = default;
};

std::vector<AlternateSpeechAudioChunk> takeAll(const AlternateSpeechAudioStream& stream) {
  std::vector<AlternateSpeechAudioChunk> chunks;
  while (auto chunk = stream.tryNext()) chunks.push_back(std::move(*chunk));
  return chunks;
}

// `seconds` of a 440 Hz tone at half scale in 1024-frame buffers, each taken
// off the stream as it arrives (as a connected sender would).
void feedTone(AlternateSpeechAudioStreamer& streamer, const AudioFormat& format, double seconds,
              std::vector<AlternateSpeechAudioChunk>& sent) {
  const auto total = static_cast<uint64_t>(seconds * format.sampleRate);
  for (uint64_t frame = 0; frame < total; frame += 1024) {
    streamer.append(testing::toneBuffer(format, 1024, 440, 0.5, frame, {1.0, 1.0}));
    for (auto& chunk : takeAll(streamer.outgoing())) sent.push_back(std::move(chunk));
  }
}

TEST(AlternateSpeechStreamerTest, TheProviderReceivesTheToneAt16kHzInNumbered3200ByteChunks) {
  for (const auto& format : {AudioFormat::float32NonInterleaved(48000, 1), AudioFormat::int16Interleaved(44100, 2),
                             AudioFormat::float32Interleaved(8000, 1)}) {
    SCOPED_TRACE(std::to_string(format.sampleRate) + " Hz x" + std::to_string(format.channelCount));
    auto recording = std::make_shared<InMemoryRecoveryRecording>(57'600'000, nullptr);
    std::vector<Failure> failures;
    std::size_t metricBytes = 0;
    std::vector<std::size_t> canonical;
    AlternateSpeechAudioStreamer streamer(
        format, [&](std::span<const uint8_t> block) { metricBytes += block.size(); }, recording,
        [&](const std::vector<uint8_t>& chunk) { canonical.push_back(chunk.size()); },
        [&](const std::string& message, bool queue) { failures.push_back({message, queue}); });
    std::vector<AlternateSpeechAudioChunk> sent;
    feedTone(streamer, format, 2.0, sent);
    streamer.finish();
    for (auto& chunk : takeAll(streamer.outgoing())) sent.push_back(std::move(chunk));
    EXPECT_TRUE(streamer.outgoing().isEnded());
    EXPECT_TRUE(failures.empty());

    ASSERT_GT(sent.size(), 5u);
    std::vector<uint8_t> audio;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].sequence, int64_t(i) + 1);
      if (i + 1 < sent.size()) EXPECT_EQ(sent[i].data.size(), 3200u);
      audio.insert(audio.end(), sent[i].data.begin(), sent[i].data.end());
    }
    // About two seconds at 32,000 bytes per second, all of it journaled,
    // recorded for recovery and measured.
    EXPECT_NEAR(double(audio.size()), 64000.0, 64000.0 * 0.03);
    EXPECT_EQ(streamer.journal().retainedChunkCount(), int64_t(sent.size()));
    EXPECT_EQ(canonical.size(), sent.size());
    EXPECT_EQ(recording->bytes(), audio);
    EXPECT_EQ(metricBytes, audio.size());
    const auto samples = testing::samplesOf(audio);
    const std::span<const int16_t> steady(samples.data() + 1600, samples.size() - 3200);
    EXPECT_NEAR(testing::zeroCrossingFrequency(steady, 16000), 440, 2.0);
    EXPECT_NEAR(testing::rmsDBFS(steady), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.5);

    auto finalized = streamer.finalizedRecoveryRecording();
    ASSERT_NE(finalized, nullptr);
    EXPECT_EQ(finalized->plaintextByteCount(), int64_t(audio.size()));
  }
}

TEST(AlternateSpeechStreamerTest, AudioThatTheProviderDoesNotTakeFillsTheFiveSecondBufferOnce) {
  const auto format = AudioFormat::float32NonInterleaved(16000, 1);
  std::vector<Failure> failures;
  AlternateSpeechAudioStreamer streamer(format, nullptr, nullptr, nullptr,
                                        [&](const std::string& message, bool queue) {
                                          failures.push_back({message, queue});
                                        });
  // Nobody reads: 50 chunks (5 s) wait, the 51st overflows, later audio is
  // refused without another report.
  for (uint64_t frame = 0; frame < 16000 * 7; frame += 1024)
    streamer.append(testing::toneBuffer(format, 1024, 440, 0.5, frame));
  EXPECT_EQ(failures,
            (std::vector<Failure>{{"AlternateSpeech could not accept audio before the five-second buffer filled.", true}}));
  EXPECT_EQ(takeAll(streamer.outgoing()).size(), 50u);
  EXPECT_EQ(streamer.journal().retainedChunkCount(), 51);  // the refused chunk is kept for a repair
}

TEST(AlternateSpeechStreamerTest, InputsThatCannotBeConvertedAreRefusedAtConstructionOrReportedOnce) {
  EXPECT_THROW(AlternateSpeechAudioStreamer(AudioFormat::float32NonInterleaved(48000, 65), nullptr, nullptr, nullptr,
                                            nullptr),
               AlternateSpeechAudioStreamer::ConverterUnavailable);
  EXPECT_THROW(AlternateSpeechAudioStreamer(AudioFormat::float32NonInterleaved(0, 1), nullptr, nullptr, nullptr,
                                            nullptr),
               AlternateSpeechAudioStreamer::ConverterUnavailable);
  EXPECT_STREQ(AlternateSpeechAudioStreamer::ConverterUnavailable().what(),
               "The selected microphone format cannot be converted for transcription.");

  std::vector<Failure> failures;
  AlternateSpeechAudioStreamer streamer(AudioFormat::float32NonInterleaved(48000, 1), nullptr, nullptr, nullptr,
                                        [&](const std::string& message, bool queue) {
                                          failures.push_back({message, queue});
                                        });
  const auto first = testing::toneBuffer(AudioFormat::float32NonInterleaved(48000, 1), 1024, 440, 0.5, 0);
  const auto second = testing::toneBuffer(AudioFormat::float32NonInterleaved(48000, 1), 1024, 440, 0.5, 1024);
  platform::PCMBuffer::setAllocationFailureForTesting(true);
  streamer.append(first);
  platform::PCMBuffer::setAllocationFailureForTesting(false);
  streamer.append(second);
  EXPECT_EQ(failures, (std::vector<Failure>{{"AlternateSpeech could not allocate an audio buffer.", false}}));
}

TEST(AlternateSpeechContinuityJournalTest, KeepsUpToItsLimitAndTracksWhatWasSent) {
  AlternateSpeechContinuityAudioJournal journal(3, 10);
  using Result = AlternateSpeechContinuityAudioJournal::AppendResult;
  std::vector<Result> results;
  for (int i = 0; i < 4; ++i) results.push_back(journal.append(std::vector<uint8_t>(3200, uint8_t(i))));
  EXPECT_EQ(results, (std::vector<Result>{Result::accepted, Result::accepted, Result::accepted, Result::limitReached}));
  EXPECT_EQ(journal.retainedChunkCount(), 3);

  journal.recordSent(2);
  journal.recordSent(1);
  EXPECT_EQ(journal.highestSuccessfullySentSequence(), 2);
  EXPECT_EQ(journal.lastSuccessfullySentSequence(), 2);
  // After a failure only the highest moves on.
  journal.setPostFailureStartSequence(3);
  journal.recordSent(3);
  EXPECT_EQ(journal.highestSuccessfullySentSequence(), 3);
  EXPECT_EQ(journal.lastSuccessfullySentSequence(), 2);
  const auto replay = journal.chunks(2);
  ASSERT_EQ(replay.size(), 2u);
  EXPECT_EQ(replay[0].sequence, 2);
  EXPECT_EQ(replay[1].data.front(), 2);
}

TEST(RecoveryRecordingTest, TheCapIsReportedOnceAndDeletionEmptiesIt) {
  std::vector<std::string> failures;
  auto recording = std::make_shared<InMemoryRecoveryRecording>(6400, [&](const std::string& text) {
    failures.push_back(text);
  });
  const std::vector<uint8_t> chunk(3200, 1);
  for (int i = 0; i < 4; ++i) recording->append(chunk);
  EXPECT_EQ(recording->chunkCount(), 2);
  EXPECT_EQ(recording->plaintextByteCount(), 6400);
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(recording->finalizedRecording(), recording);
  recording->deleteRecording();
  EXPECT_TRUE(recording->isDeleted());
  EXPECT_EQ(recording->plaintextByteCount(), 0);
  EXPECT_EQ(recording->finalizedRecording(), nullptr);

  auto empty = std::make_shared<InMemoryRecoveryRecording>(6400, nullptr);
  EXPECT_EQ(empty->finalizedRecording(), nullptr);
}

}  // namespace
}  // namespace rz
