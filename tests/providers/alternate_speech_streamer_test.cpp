// The alternate speech provider's audio streamer and continuity journal:
// what the provider receives of a tone, the chunking and numbering, the
// bounded buffer before the provider accepts audio, the retention limit,
// and the recovery recording beside it (kept at its cap, logged when it
// cannot be finished).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/audio_buffer.h"
#include "platform/main_loop.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "recovery/RecoveryRecording.h"
#include "recovery/RecoveryRecordingWriter.h"
#include "recovery/file_size_limit.h"
#include "support/audio_signal.h"
#include "support/temp_home.h"

namespace rz {
namespace {

using platform::AudioFormat;

// Pairs the two arguments of the streamer's failure callback. The defaulted comparison lets a test
// match the whole list at once, which checks the text, the flag, the order and the number of
// reports together.
struct Failure {
  std::string message;
  // The callback's second argument. The tests expect true when the journal refuses a chunk (full
  // buffer, 30-minute limit) and false when a conversion buffer cannot be allocated.
  bool queueUnavailable = false;
  bool operator==(const Failure&) const = default;
};

// Reading consumes: the const reference does not keep the chunks in the stream, so a second call
// returns only what arrived in between. The loop stops at the first empty answer, which means
// "nothing waiting now" and not "ended"; tests ask isEnded() for that.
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
  // Whole buffers are fed, so the tone runs slightly past `seconds`. Two seconds at 8000 Hz are
  // 16000 frames, which takes 16 buffers or 16384 frames; at 16 kHz that makes 65536 bytes, still
  // within the 3% the caller allows around 64000.
  for (uint64_t frame = 0; frame < total; frame += 1024) {
    // The running frame number is handed on so that each buffer takes up the tone where the last
    // one stopped. A phase jump every 1024 frames would disturb the frequency measured later.
    streamer.append(testing::toneBuffer(format, 1024, 440, 0.5, frame, {1.0, 1.0}));
    for (auto& chunk : takeAll(streamer.outgoing())) sent.push_back(std::move(chunk));
  }
}

TEST(AlternateSpeechStreamerTest, TheProviderReceivesTheToneAt16kHzInNumbered3200ByteChunks) {
  // The three formats differ in sample type, layout, channel count and direction of conversion:
  // 48000 Hz goes down by a whole factor of 3, 44100 Hz by a fractional one with two channels, and
  // 8000 Hz has to go up.
  for (const auto& format : {AudioFormat::float32NonInterleaved(48000, 1), AudioFormat::int16Interleaved(44100, 2),
                             AudioFormat::float32Interleaved(8000, 1)}) {
    SCOPED_TRACE(std::to_string(format.sampleRate) + " Hz x" + std::to_string(format.channelCount));
    // The cap of 57,600,000 bytes is 30 minutes of output: 1800 seconds at 32,000 bytes per
    // second. Two seconds of tone come nowhere near it.
    auto recording = std::make_shared<InMemoryRecoveryRecording>(57'600'000, nullptr, platform::MainLoop::shared());
    std::vector<Failure> failures;
    std::size_t metricBytes = 0;
    std::vector<std::size_t> canonical;
    // The callbacks capture the locals above by reference, so those are declared first and outlive
    // the streamer.
    AlternateSpeechAudioStreamer streamer(
        format, [&](std::span<const uint8_t> block) { metricBytes += block.size(); }, recording,
        [&](const std::vector<uint8_t>& chunk) { canonical.push_back(chunk.size()); },
        [&](const std::string& message, bool queue) { failures.push_back({message, queue}); });
    std::vector<AlternateSpeechAudioChunk> sent;
    feedTone(streamer, format, 2.0, sent);
    // Finishing sends out the remainder that did not fill a chunk, which is why the stream has to
    // be drained once more before it counts as ended.
    streamer.finish();
    for (auto& chunk : takeAll(streamer.outgoing())) sent.push_back(std::move(chunk));
    EXPECT_TRUE(streamer.outgoing().isEnded());
    EXPECT_TRUE(failures.empty());

    // An ASSERT because the steady span further down subtracts 3200 from an unsigned sample count.
    // Six chunks, five of them whole, give at least 8000 samples, so the subtraction cannot wrap
    // round.
    ASSERT_GT(sent.size(), 5u);
    std::vector<uint8_t> audio;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // Numbers start at 1 and have no gaps, so the last sequence equals the chunk count.
      EXPECT_EQ(sent[i].sequence, int64_t(i) + 1);
      // Only the final chunk may be shorter, as it carries what was left at the finish.
      if (i + 1 < sent.size()) {
        EXPECT_EQ(sent[i].data.size(), 3200u);
      }
      audio.insert(audio.end(), sent[i].data.begin(), sent[i].data.end());
    }
    // About two seconds at 32,000 bytes per second, all of it journaled,
    // recorded for recovery and measured.
    EXPECT_NEAR(double(audio.size()), 64000.0, 64000.0 * 0.03);
    // Chunks taken off the stream stay in the journal; draining it does not lower the retained
    // count.
    EXPECT_EQ(streamer.journal().retainedChunkCount(), int64_t(sent.size()));
    EXPECT_EQ(canonical.size(), sent.size());
    EXPECT_EQ(recording->bytes(), audio);
    EXPECT_EQ(metricBytes, audio.size());
    const auto samples = testing::samplesOf(audio);
    // Leaves out 1600 samples (0.1 s, one chunk's worth) at each end, where the converter's start
    // and the cut-off tail would distort the measurements.
    const std::span<const int16_t> steady(samples.data() + 1600, samples.size() - 3200);
    EXPECT_NEAR(testing::zeroCrossingFrequency(steady, 16000), 440, 2.0);
    // A sine with peak 0.5 has an RMS of 0.5 / sqrt(2) = 0.354, or about -9.03 dBFS. A channel mix
    // that added or halved the level would be off by about 6 dB, far outside the tolerance.
    EXPECT_NEAR(testing::rmsDBFS(steady), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.5);

    // Asked for after finish(), so the recording includes the short last chunk and its size
    // matches all the audio sent.
    auto finalized = streamer.finalizedRecoveryRecording();
    ASSERT_NE(finalized, nullptr);
    EXPECT_EQ(finalized->plaintextByteCount(), int64_t(audio.size()));
  }
}

// Overflow touches the outgoing stream alone. The journal, the recording, the metric and the
// canonical callback go on receiving chunks, and that is what allows a later replay to be
// complete.
TEST(AlternateSpeechStreamerTest, AFullBufferStopsOnlyTheSendingEveryChunkStillReachesEveryConsumer) {
  const auto format = AudioFormat::int16Interleaved(16000, 1);
  auto recording = std::make_shared<InMemoryRecoveryRecording>(57'600'000, nullptr, platform::MainLoop::shared());
  std::vector<Failure> failures;
  std::size_t metricBytes = 0;
  std::size_t canonicalChunks = 0;
  AlternateSpeechAudioStreamer streamer(
      format, [&](std::span<const uint8_t> chunk) { metricBytes += chunk.size(); }, recording,
      [&](const std::vector<uint8_t>&) { ++canonicalChunks; },
      [&](const std::string& message, bool queue) { failures.push_back({message, queue}); });
  // Nobody reads. Buffers of 1.6 s (16 chunks): the fourth one fills the
  // five-second buffer in its middle.
  for (uint64_t frame = 0; frame < 16000 * 8; frame += 25600)
    streamer.append(testing::toneBuffer(format, 25600, 440, 0.5, frame));
  EXPECT_EQ(failures,
            (std::vector<Failure>{{"AlternateSpeech could not accept audio before the five-second buffer filled.", true}}));
  // Five seconds at ten chunks per second. The chunks queued before the overflow can still be read
  // after the stream was detached.
  EXPECT_EQ(takeAll(streamer.outgoing()).size(), 50u);
  EXPECT_TRUE(streamer.outgoing().isEnded()) << "the provider stream was detached for a repair";

  // Not one chunk is missing anywhere: a replacement stream replays them all.
  const int64_t chunks = streamer.journal().retainedChunkCount();
  // A lower bound, since a last chunk may still be held back until the finish. The byte checks
  // below multiply this count by 3200, as up to here only whole chunks exist.
  EXPECT_GE(chunks, 79);
  EXPECT_EQ(int64_t(canonicalChunks), chunks);
  EXPECT_EQ(int64_t(metricBytes), chunks * 3200);
  EXPECT_EQ(int64_t(recording->bytes().size()), chunks * 3200);
  // Passing true asks for everything retained. The replay holds more than the 50 chunks that
  // filled the first stream, so that limit does not apply to it.
  auto replacement = streamer.journal().makeReplacementStream(true);
  ASSERT_TRUE(replacement);
  EXPECT_EQ(replacement->replayChunks, chunks);
  std::vector<uint8_t> replayed;
  for (const auto& chunk : takeAll(replacement->stream)) replayed.insert(replayed.end(), chunk.data.begin(), chunk.data.end());
  // Comparing bytes and not just counts proves that the replay has the same chunks in the same
  // order as the recording.
  EXPECT_EQ(replayed, recording->bytes());

  // A later failure is reported only after the repair cleared the report.
  streamer.clearReportedFailure();
  // Reporting is latched: while this flag is set, further failures stay silent, so a repair has to
  // clear it before a new one can be heard.
  EXPECT_FALSE(streamer.didReportFailure());
  streamer.finish();
  // Still the one report from the overflow; the finish found a replacement stream in place and had
  // nothing to refuse.
  EXPECT_EQ(failures.size(), 1u);
  // The streamer's own finish already closed the journal, so a second one answers `finished`.
  EXPECT_EQ(streamer.journal().finish(), AlternateSpeechContinuityAudioJournal::AppendResult::finished);
}

// A reader that leaves is different from a full buffer: the chunks have nowhere to go, but this is
// not a failure to report. The empty braces leave out the canonical callback, which is optional.
TEST(AlternateSpeechStreamerTest, AProviderStreamWhoseReaderWentAwayLosesNoChunkOfTheRecordingOrTheJournal) {
  const auto format = AudioFormat::int16Interleaved(16000, 1);
  auto recording = std::make_shared<InMemoryRecoveryRecording>(57'600'000, nullptr, platform::MainLoop::shared());
  std::vector<Failure> failures;
  std::size_t metricBytes = 0;
  AlternateSpeechAudioStreamer streamer(
      format, [&](std::span<const uint8_t> chunk) { metricBytes += chunk.size(); }, recording, {},
      [&](const std::string& message, bool queue) { failures.push_back({message, queue}); });
  // The sender gave up on its stream before the repair detached it.
  streamer.outgoing().terminate();
  // Two buffers of 0.5 s: five chunks each.
  for (uint64_t frame = 0; frame < 16000; frame += 8000)
    streamer.append(testing::toneBuffer(format, 8000, 440, 0.5, frame));
  EXPECT_TRUE(failures.empty()) << "an ended stream is not reported";
  // The input is already 16 kHz mono, so 16000 frames divide exactly into ten chunks of 1600 and
  // no remainder waits in the chunker.
  EXPECT_EQ(streamer.journal().retainedChunkCount(), 10);
  EXPECT_EQ(metricBytes, 10u * 3200);
  EXPECT_EQ(recording->bytes().size(), 10u * 3200);

  // Once the journal itself is finished, nothing more is taken.
  streamer.finish();
  EXPECT_TRUE(streamer.journal().isFinished());
  streamer.append(testing::toneBuffer(format, 8000, 440, 0.5, 16000));
  // The 8000 frames appended after the finish would have made five more chunks; an unchanged count
  // shows that they were dropped.
  EXPECT_EQ(streamer.journal().retainedChunkCount(), 10);
}

TEST(AlternateSpeechStreamerTest, ARemainderTheJournalRefusesLeavesItOpenForARepair) {
  const auto format = AudioFormat::int16Interleaved(16000, 1);
  std::vector<Failure> failures;
  // The metric callback, the recording and the canonical callback are all null here; the streamer
  // must work with only a format and a failure callback.
  AlternateSpeechAudioStreamer streamer(format, nullptr, nullptr, nullptr, [&](const std::string& message, bool queue) {
    failures.push_back({message, queue});
  });
  // 50 whole chunks fill the buffer; the finish's half chunk overflows it.
  streamer.append(testing::toneBuffer(format, 16000 * 5 + 800, 440, 0.5, 0));
  // 80,800 frames are 50 chunks plus 800 frames. Exactly 50 waiting chunks are accepted, so the
  // limit is reached but not passed, and the 1600 spare bytes wait for the finish.
  ASSERT_TRUE(failures.empty());
  streamer.finish();
  EXPECT_EQ(failures.size(), 1u);
  // The half chunk is refused by the stream but retained as number 51. Had the journal closed at
  // this point, the replacement below would not be given out and the end of the dictation could
  // not be resent.
  EXPECT_EQ(streamer.journal().retainedChunkCount(), 51);
  auto replacement = streamer.journal().makeReplacementStream(true);
  ASSERT_TRUE(replacement) << "the journal was not finished";
  EXPECT_EQ(replacement->replayBytes, 50 * 3200 + 1600);
}

TEST(AlternateSpeechStreamerTest, AtTheThirtyMinuteLimitTheRecordingIsKeptWhole) {
  const auto format = AudioFormat::int16Interleaved(16000, 1);
  std::vector<std::string> recordingFailures;
  // The cap equals the journal's own limit: 18,000 chunks of 3200 bytes are 57,600,000 bytes. The
  // two reach their end on the same chunk.
  auto recording = std::make_shared<InMemoryRecoveryRecording>(
      57'600'000, [&](const std::string& text) { recordingFailures.push_back(text); }, platform::MainLoop::shared());
  std::vector<Failure> failures;
  AlternateSpeechAudioStreamer streamer(format, nullptr, recording, nullptr, [&](const std::string& message, bool queue) {
    failures.push_back({message, queue});
  });
  // Four seconds a buffer, taken off as a sender would: the five-second
  // buffer never fills.
  const auto fourSeconds = testing::toneBuffer(format, 64000, 440, 0.5, 0);
  // 450 buffers of four seconds are exactly 1800 seconds. The 451st brings 40 chunks past the
  // limit, and only the first of them leads to a report.
  for (int i = 0; i < 451; ++i) {
    streamer.append(fourSeconds);
    // The chunks are thrown away on purpose. Each buffer adds 40, so without draining the second
    // one would pass the 50-chunk limit and end the test on the wrong failure.
    takeAll(streamer.outgoing());
  }
  EXPECT_EQ(failures,
            (std::vector<Failure>{{"AlternateSpeech continuity audio reached its 30-minute safety limit.", true}}));
  // The chunk that hit the limit is not kept, unlike one refused for a full buffer.
  EXPECT_EQ(streamer.journal().retainedChunkCount(), 18'000);
  // Reported as recoverable, and it is: the recording holds all 30 minutes.
  EXPECT_TRUE(recordingFailures.empty());
  EXPECT_FALSE(recording->recoveryUnavailable());
  EXPECT_EQ(recording->plaintextByteCount(), 57'600'000);
}

// The log lines are compared in full, so a change to the phase, the wording or the system's error
// text has to be made here as well.
TEST(AlternateSpeechStreamerTest, ARecordingThatCannotBeFinishedIsLoggedWithItsReason) {
  test::CapturedDiagnostics diagnostics;
  const auto format = AudioFormat::int16Interleaved(16000, 1);
  const struct {
    const char* name;
    // Done to the writer once its audio is on disk, before finishing.
    std::function<std::shared_ptr<test::FileSizeLimit>(EncryptedRecoveryRecordingWriter&)> before;
    std::string line;  // empty: a recording comes back and nothing is logged
  } rows[] = {
      {"finished", [](EncryptedRecoveryRecordingWriter&) { return nullptr; }, ""},
      {"discarded",
       [](EncryptedRecoveryRecordingWriter& writer) {
         writer.discard();
         return nullptr;
       },
       "[EncryptedRecovery] phase=finalize_failed error=The encrypted recovery recording became unavailable."},
      {"its footer does not fit on the disk",
       [](EncryptedRecoveryRecordingWriter& writer) {
         // The limit is the file's present length: what is written stays, and the next bytes fail.
         // The shared pointer holds the limit in force until the caller lets go of it.
         return std::make_shared<test::FileSizeLimit>(std::filesystem::file_size(writer.fileURL()));
       },
       "[EncryptedRecovery] phase=finalize_failed error=cannot write the recovery recording: File too large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    // One capture covers all the rows, so the lines already there are counted now and cut off the
    // front after this row has run.
    const auto mark = diagnostics.messages("[EncryptedRecovery]").size();
    // The cap of 1,000,000 bytes is well above the 32,000 written here, so it plays no part in the
    // outcome.
    auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), 1'000'000, nullptr, platform::MainLoop::shared());
    AlternateSpeechAudioStreamer streamer(format, nullptr, writer, nullptr, nullptr);
    streamer.append(testing::toneBuffer(format, 16000, 440, 0.5, 0));
    streamer.finish();
    // Every chunk is written before the snapshot answers.
    std::promise<void> written;
    // The answer's content is ignored; only its timing matters. Waiting blocks this thread without
    // running the main loop, so the writer must answer without the loop's help.
    writer->snapshotData([&](auto, std::exception_ptr) { written.set_value(); });
    written.get_future().wait();
    // Kept in a variable so that the limit still holds while the recording is finalized on the
    // next line.
    auto limit = row.before(*writer);
    auto recording = streamer.finalizedRecoveryRecording();
    // Lifts the size limit before other code in this process has to write.
    limit.reset();
    // Lets work posted to the main loop run before the captured lines are read.
    platform::MainLoop::shared().runUntilIdle();
    auto lines = diagnostics.events("[EncryptedRecovery]");
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(mark));
    if (row.line.empty()) {
      ASSERT_NE(recording, nullptr);
      EXPECT_EQ(recording->plaintextByteCount(), 32000);
      EXPECT_TRUE(lines.empty());
      // The finished recording belongs to the test now, so the test removes it.
      recording->deleteRecording();
    } else {
      EXPECT_EQ(recording, nullptr);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, row.line);
      EXPECT_EQ(lines[0].level, DiagnosticLevel::warning);
      // Both failing rows must leave no file behind, whether it was discarded beforehand or could
      // not be completed.
      EXPECT_FALSE(std::filesystem::exists(writer->fileURL()));
    }
  }
}

TEST(AlternateSpeechStreamerTest, InputsThatCannotBeConvertedAreRefusedAtConstructionOrReportedOnce) {
  // An unusable format, by channel count here and by sample rate in the next check, is refused in
  // the constructor, so no streamer exists that could never convert.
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
  // Both buffers are made before the allocation failure is switched on, so that it strikes the
  // streamer's own allocation inside append() and not the test's input.
  const auto first = testing::toneBuffer(AudioFormat::float32NonInterleaved(48000, 1), 1024, 440, 0.5, 0);
  const auto second = testing::toneBuffer(AudioFormat::float32NonInterleaved(48000, 1), 1024, 440, 0.5, 1024);
  platform::PCMBuffer::setAllocationFailureForTesting(true);
  streamer.append(first);
  platform::PCMBuffer::setAllocationFailureForTesting(false);
  streamer.append(second);
  // The flag is false because the queue is not at fault, and the second append adds no further
  // entry.
  EXPECT_EQ(failures, (std::vector<Failure>{{"Could not allocate a AlternateSpeech audio buffer.", false}}));
  // Every later buffer is dropped.
  EXPECT_EQ(streamer.journal().retainedChunkCount(), 0);
}

using Result = AlternateSpeechContinuityAudioJournal::AppendResult;

// Drains the stream like takeAll(), so each chunk's number can be checked only once.
std::vector<int64_t> sequences(const AlternateSpeechAudioStream& stream) {
  std::vector<int64_t> numbers;
  for (const auto& chunk : takeAll(stream)) numbers.push_back(chunk.sequence);
  return numbers;
}

// Both ends are included: range(1, 3) is 1, 2, 3. A `last` below `first` gives an empty list.
std::vector<int64_t> range(int64_t first, int64_t last) {
  std::vector<int64_t> numbers;
  for (int64_t n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

// A whole chunk filled with the low byte of `n`, so neighbouring chunks differ in content.
std::vector<uint8_t> bytes(int64_t n) { return std::vector<uint8_t>(3200, uint8_t(n)); }

TEST(AlternateSpeechContinuityJournalTest, FiftyWaitingChunksThenBufferFullWithEveryChunkStillRetained) {
  // The first number limits the chunks retained, the second those waiting unread in the first
  // provider stream.
  AlternateSpeechContinuityAudioJournal journal(18'000, 50);
  EXPECT_EQ(journal.append({}), Result::accepted);
  EXPECT_EQ(journal.retainedChunkCount(), 0) << "an empty chunk takes no number";
  for (int64_t n = 1; n <= 50; ++n) ASSERT_EQ(journal.append(bytes(n)), Result::accepted) << n;
  // `bufferFull` speaks of sending only: chunk 51 gets its number and is retained, but does not
  // enter the stream.
  EXPECT_EQ(journal.append(bytes(51)), Result::bufferFull);
  EXPECT_EQ(journal.retainedChunkCount(), 51);

  journal.detachProviderStreamForRepair();
  // Detaching ends the stream without emptying it, so the 50 queued chunks come out and number 51
  // is absent.
  EXPECT_EQ(sequences(journal.providerStream()), range(1, 50));
  EXPECT_TRUE(journal.providerStream().isEnded());
  EXPECT_EQ(journal.append(bytes(52)), Result::accepted) << "kept while the repair is pending";

  auto replacement = journal.makeReplacementStream(true);
  ASSERT_TRUE(replacement);
  EXPECT_EQ(replacement->replayChunks, 52);
  EXPECT_EQ(replacement->replayBytes, 52 * 3200);
  // The next live chunk goes straight into the replacement, behind the 52 replayed ones, so the
  // receiver sees a single unbroken sequence.
  EXPECT_EQ(journal.append(bytes(53)), Result::accepted);
  EXPECT_EQ(sequences(replacement->stream), range(1, 53)) << "no size limit; live chunks follow the replay";
}

TEST(AlternateSpeechContinuityJournalTest, ReplacementStreamsReplayTheWholeDictationOrWhatTheFailedConnectionMissed) {
  AlternateSpeechContinuityAudioJournal journal(18'000, 50);
  for (int64_t n = 1; n <= 40; ++n) journal.append(bytes(n));
  // Empties the first stream as a sender would; what was sent is told to the journal separately,
  // through recordSuccessfulSend().
  takeAll(journal.providerStream());

  // No failure yet: without replay there is nothing to resend.
  auto nothing = journal.makeReplacementStream(false);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->replayChunks, 0);
  EXPECT_EQ(nothing->replayBytes, 0);
  // providerStream() still gives the first stream here, not the replacement.
  EXPECT_TRUE(journal.providerStream().isEnded()) << "the stream it replaced was ended";

  for (int64_t n = 1; n <= 37; ++n) journal.recordSuccessfulSend(n);
  journal.detachProviderStreamForRepair();
  journal.recordSuccessfulSend(40);
  journal.detachProviderStreamForRepair();
  // The start is the last send before the failure plus one, 37 + 1 = 38. The late report of chunk
  // 40 and the second detach must not move it, or chunks 38 and 39 would never be resent.
  EXPECT_EQ(journal.postFailureStartSequence(), std::optional<int64_t>(38)) << "set once, at the first detach";
  EXPECT_EQ(journal.lastSuccessfullySentSequence(), 37);
  // The highest number moves at once even during a repair, while the last successful one stays at
  // the point up to which delivery is certain.
  EXPECT_EQ(journal.highestSuccessfullySentSequence(), 40);

  // False asks for the chunks from the failure start on: 38, 39 and 40.
  auto missed = journal.makeReplacementStream(false);
  ASSERT_TRUE(missed);
  EXPECT_EQ(missed->replayChunks, 3);
  auto whole = journal.makeReplacementStream(true);
  ASSERT_TRUE(whole);
  // The stream was already replaced, but its three queued chunks can still be read.
  EXPECT_EQ(sequences(missed->stream), range(38, 40));
  EXPECT_TRUE(missed->stream.isEnded()) << "replaced by the whole replay";
  journal.append(bytes(41));
  EXPECT_EQ(sequences(whole->stream), range(1, 41));

  journal.recordSuccessfulSend(41);
  EXPECT_EQ(journal.lastSuccessfullySentSequence(), 37);
  // Confirming moves the last successful send up to the highest one, from 37 to 41, and clears the
  // failure start, so a later failure sets a new one.
  journal.confirmRepairedContinuity();
  EXPECT_EQ(journal.lastSuccessfullySentSequence(), 41);
  EXPECT_EQ(journal.postFailureStartSequence(), std::nullopt);
  journal.recordSuccessfulSend(42);
  EXPECT_EQ(journal.lastSuccessfullySentSequence(), 42);
}

TEST(AlternateSpeechContinuityJournalTest, FinishingTwiceEndsTheStreamOnceAndLeavesNothingToRepair) {
  AlternateSpeechContinuityAudioJournal journal(18'000, 50);
  journal.append(bytes(1));
  // The remainder becomes an ordinary last chunk with its own number before the journal closes.
  EXPECT_EQ(journal.finish(std::vector<uint8_t>(100, 9)), Result::accepted);
  // The bytes offered to a second finish are dropped; otherwise a repeated call would send the
  // ending twice.
  EXPECT_EQ(journal.finish(std::vector<uint8_t>(100, 9)), Result::finished);
  EXPECT_EQ(journal.finish(), Result::finished);
  const auto sent = takeAll(journal.providerStream());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].data.size(), 100u);
  EXPECT_TRUE(journal.providerStream().isEnded());
  EXPECT_EQ(journal.retainedChunkCount(), 2);

  EXPECT_EQ(journal.append(bytes(3)), Result::finished);
  journal.detachProviderStreamForRepair();
  // A finished journal takes no note of a detach, so no repair can begin from it.
  EXPECT_EQ(journal.postFailureStartSequence(), std::nullopt);
  EXPECT_FALSE(journal.makeReplacementStream(true));
  EXPECT_FALSE(journal.makeReplacementStream(false));
  EXPECT_EQ(journal.retainedChunkCount(), 2);
}

TEST(AlternateSpeechContinuityJournalTest, AChunkPastTheRetentionLimitIsNotKept) {
  AlternateSpeechContinuityAudioJournal journal(3, 10);
  std::vector<Result> results;
  // With room for ten waiting chunks, the fourth append can only fail on retention.
  for (int64_t n = 1; n <= 4; ++n) results.push_back(journal.append(bytes(n)));
  EXPECT_EQ(results, (std::vector<Result>{Result::accepted, Result::accepted, Result::accepted,
                                          Result::retentionLimitReached}));
  EXPECT_EQ(journal.retainedChunkCount(), 3);
  // The remainder given to a finish is under the same limit and is not kept either.
  EXPECT_EQ(journal.finish(bytes(5)), Result::retentionLimitReached);
  EXPECT_EQ(sequences(journal.providerStream()), range(1, 3));
}

TEST(AlternateSpeechContinuityJournalTest, LimitsBelowOneAreRaisedToOne) {
  struct Case {
    int64_t retained;
    int64_t buffered;
  };
  // The pair {1, 1} is the yardstick: zero and negative limits have to behave just like it.
  for (const auto& c : std::vector<Case>{{0, 0}, {-5, -5}, {1, 1}}) {
    SCOPED_TRACE(std::to_string(c.retained) + "/" + std::to_string(c.buffered));
    AlternateSpeechContinuityAudioJournal journal(c.retained, c.buffered);
    EXPECT_EQ(journal.append(bytes(1)), Result::accepted) << "one chunk is always kept and sent";
    EXPECT_EQ(journal.retainedChunkCount(), 1);
    // With one unread chunk both limits are used up, so the answer shows that retention is checked
    // ahead of the waiting buffer.
    EXPECT_EQ(journal.append(bytes(2)), Result::retentionLimitReached);
    EXPECT_EQ(sequences(journal.providerStream()), range(1, 1));
  }
}

TEST(RecoveryRecordingTest, TheCapIsReportedOnceAndDeletionEmptiesIt) {
  std::vector<std::string> failures;
  auto recording = std::make_shared<InMemoryRecoveryRecording>(6400, [&](const std::string& text) {
    failures.push_back(text);
  }, platform::MainLoop::shared());
  const std::vector<uint8_t> chunk(3200, 1);
  // The 6400 bytes take two chunks. The third and fourth are turned away, and only the first
  // refusal is reported.
  for (int i = 0; i < 4; ++i) recording->append(chunk);
  EXPECT_EQ(recording->chunkCount(), 2);
  EXPECT_EQ(recording->plaintextByteCount(), 6400);
  EXPECT_EQ(failures.size(), 1u);
  // What fitted stays usable for recovery.
  EXPECT_FALSE(recording->recoveryUnavailable());
  // Finalizing in memory gives back the same object and not a copy, so deleting it also affects
  // whoever holds the result.
  EXPECT_EQ(recording->finalizedRecording(), recording);
  recording->deleteRecording();
  EXPECT_TRUE(recording->recoveryUnavailable());
  EXPECT_TRUE(recording->isDeleted());
  EXPECT_EQ(recording->plaintextByteCount(), 0);
  EXPECT_EQ(recording->finalizedRecording(), nullptr);

  auto empty = std::make_shared<InMemoryRecoveryRecording>(6400, nullptr, platform::MainLoop::shared());
  // A recording without audio yields nothing either, even though it was neither deleted nor over
  // its cap.
  EXPECT_EQ(empty->finalizedRecording(), nullptr);
}

}  // namespace
}  // namespace rz
