#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "recovery/RecordingDurableDictationJournal.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"

namespace rz {
namespace {

using Bytes = std::vector<uint8_t>;
using Journal = SpeechStreamRecoveryJournal;
using Durable = RecordingDurableDictationJournal;

// The byte at recording offset `i`: depends on the offset, so a replay that
// repeats, skips or reorders bytes no longer matches.
uint8_t patternByte(int64_t i) { return uint8_t((uint64_t(i) * 2654435761u) >> 24); }

Bytes pattern(int64_t from, int64_t count) {
  Bytes bytes(static_cast<size_t>(count));
  for (int64_t k = 0; k < count; ++k) bytes[size_t(k)] = patternByte(from + k);
  return bytes;
}

// Appends chunks of the given sizes continuing the recording pattern.
void appendChunks(Journal& journal, const std::vector<int64_t>& sizes) {
  for (const auto size : sizes) {
    const auto offset = journal.byteCount();
    ASSERT_TRUE(journal.append(pattern(offset, size)));
  }
}

// The index of the first byte of `bytes` that differs from the recording
// read from `start`, or -1.
int64_t firstMismatch(const Bytes& bytes, int64_t start) {
  for (size_t k = 0; k < bytes.size(); ++k) {
    if (bytes[k] != patternByte(start + int64_t(k))) return int64_t(k);
  }
  return -1;
}

struct Drained {
  Bytes bytes;
  bool ended = false;
};

Drained drain(const SpeechStreamReplayStream& stream) {
  Drained drained;
  while (auto piece = stream.tryNext()) drained.bytes.insert(drained.bytes.end(), piece->begin(), piece->end());
  drained.ended = stream.isEnded();
  return drained;
}

Bytes concat(const std::vector<Bytes>& pieces) {
  Bytes all;
  for (const auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

// ---- limits -------------------------------------------------------------

TEST(SpeechStreamRecoveryJournalLimits, RefusesWholeChunksThatDoNotFitAndStaysOpen) {
  auto durable = std::make_shared<Durable>();
  Journal journal(10, platform::systemClock(), durable);
  auto replay = journal.attach();
  ASSERT_TRUE(journal.append(pattern(0, 8)));

  struct Step {
    int64_t size;
    bool accepted;
    int64_t byteCountAfter;
  };
  const Step steps[] = {
      {3, false, 8},   // one byte too many: nothing of it is kept
      {2, true, 10},   // exactly fills the limit
      {1, false, 10},  // full
      {0, true, 10},   // an empty chunk still fits
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.size);
    EXPECT_EQ(journal.append(pattern(journal.byteCount(), step.size)), step.accepted);
    EXPECT_EQ(journal.byteCount(), step.byteCountAfter);
    EXPECT_FALSE(journal.isEnded());
  }

  // Refused chunks reached neither the replay nor the durable journal.
  EXPECT_EQ(drain(replay.stream).bytes, pattern(0, 10));
  EXPECT_EQ(concat(durable->audioPayloads()), pattern(0, 10));
  EXPECT_EQ(durable->audioPayloads().size(), 3u);
}

TEST(SpeechStreamRecoveryJournalLimits, TheRecordingLimitHoldsExactlyThirtyMinutesOfFrames) {
  Journal journal(Journal::kRecordingByteLimit, platform::systemClock());
  const Bytes frame(3840, 0x5a);
  for (int i = 0; i < 22500; ++i) ASSERT_TRUE(journal.append(frame)) << i;
  EXPECT_EQ(journal.byteCount(), 86'400'000);
  EXPECT_FALSE(journal.append(frame));
  EXPECT_FALSE(journal.append(Bytes(1)));
  EXPECT_EQ(journal.byteCount(), 86'400'000);
}

TEST(SpeechStreamRecoveryJournalLimits, EndedJournalRefusesAudioAndMirrorsTheEndOnce) {
  auto durable = std::make_shared<Durable>();
  Journal journal(1000, platform::systemClock(), durable);
  appendChunks(journal, {100});
  journal.markEnded();
  journal.markEnded();

  EXPECT_FALSE(journal.append(pattern(100, 10)));
  EXPECT_EQ(journal.byteCount(), 100);
  const std::vector<Durable::Record> expected{{DurableDictationJournal::audioChunk, pattern(0, 100)},
                                              {DurableDictationJournal::endOfAudio, {}}};
  EXPECT_EQ(durable->records(), expected);
}

// ---- mirroring ------------------------------------------------------------

TEST(SpeechStreamRecoveryJournalMirroring, AudioRecordsCarryATimeStampOnlyWhenActivityIsCaptured) {
  platform::VirtualScheduler time;
  // 1.5 s after the 2001 reference date: the double 1.5 is 0x3FF8000000000000.
  time.setWallTime(platform::WallTime{std::chrono::milliseconds(platform::kReferenceDateOffsetSeconds * 1000 + 1500)});
  const Bytes stamp{0x3f, 0xf8, 0, 0, 0, 0, 0, 0};

  for (const bool capturesActivity : {false, true}) {
    SCOPED_TRACE(capturesActivity);
    auto durable = std::make_shared<Durable>(capturesActivity);
    Journal journal(1000, time.clock(), durable);
    appendChunks(journal, {5});

    Bytes payload = capturesActivity ? stamp : Bytes{};
    const auto audio = pattern(0, 5);
    payload.insert(payload.end(), audio.begin(), audio.end());
    const std::vector<Durable::Record> expected{
        {uint8_t(capturesActivity ? DurableDictationJournal::timedAudioChunk : DurableDictationJournal::audioChunk),
         payload}};
    EXPECT_EQ(durable->records(), expected);
  }
}

// ---- replay start ------------------------------------------------------------

TEST(SpeechStreamRecoveryJournalReplay, StartsAtTheReplayStartWhereverItFalls) {
  // Four frames of 3840 bytes (15,360 bytes) held, then two more appended
  // after the replay was opened.
  struct Case {
    const char* name;
    int64_t replayStart;
    int64_t initialBytes;
  };
  const Case cases[] = {
      {"origin", 0, 15360},
      {"chunk boundary", 3840, 11520},
      {"inside the second chunk", 5000, 10360},
      {"last byte", 15359, 1},
      {"end of contents", 15360, 0},
      {"inside a later chunk", 17000, 0},
      {"beyond everything", 40000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal(1'000'000, platform::systemClock());
    appendChunks(journal, {3840, 3840, 3840, 3840});
    journal.startBranch(c.replayStart);
    EXPECT_EQ(journal.replayStart(), c.replayStart);
    EXPECT_EQ(journal.replayableByteCount(), c.initialBytes);

    auto replay = journal.attach();
    EXPECT_EQ(replay.initialBytes, c.initialBytes);
    auto backlog = drain(replay.stream);
    EXPECT_EQ(int64_t(backlog.bytes.size()), c.initialBytes);
    EXPECT_FALSE(backlog.ended);

    appendChunks(journal, {3840, 3840});
    journal.markEnded();
    auto rest = drain(replay.stream);
    EXPECT_TRUE(rest.ended);
    backlog.bytes.insert(backlog.bytes.end(), rest.bytes.begin(), rest.bytes.end());
    const int64_t total = 6 * 3840;
    EXPECT_EQ(backlog.bytes, pattern(c.replayStart, std::max<int64_t>(total - c.replayStart, 0)));
  }
}

TEST(SpeechStreamRecoveryJournalReplay, AttachingToAnEndedJournalDeliversTheBacklogAndFinishes) {
  Journal journal(1000, platform::systemClock());
  appendChunks(journal, {7, 13, 1});
  journal.markEnded();
  journal.startBranch(10);

  for (int i = 0; i < 2; ++i) {  // any number of later replays
    auto replay = journal.attach();
    EXPECT_EQ(replay.initialBytes, 11);
    const auto drained = drain(replay.stream);
    EXPECT_TRUE(drained.ended);
    EXPECT_EQ(drained.bytes, pattern(10, 11));
  }
}

TEST(SpeechStreamRecoveryJournalReplay, ANewReplayFinishesThePreviousOne) {
  Journal journal(1000, platform::systemClock());
  appendChunks(journal, {10});
  auto first = journal.attach();
  appendChunks(journal, {10});
  auto second = journal.attach();
  appendChunks(journal, {10});

  const auto firstDrained = drain(first.stream);
  EXPECT_TRUE(firstDrained.ended);
  EXPECT_EQ(firstDrained.bytes, pattern(0, 20));

  const auto secondDrained = drain(second.stream);
  EXPECT_FALSE(secondDrained.ended);
  EXPECT_EQ(second.initialBytes, 20);
  EXPECT_EQ(secondDrained.bytes, pattern(0, 30));
}

TEST(SpeechStreamRecoveryJournalReplay, BranchAndCloseDropTheReplayButKeepTheAudio) {
  for (const bool branch : {true, false}) {
    SCOPED_TRACE(branch ? "startBranch" : "closeReplay");
    Journal journal(1000, platform::systemClock());
    appendChunks(journal, {10});
    auto replay = journal.attach();
    if (branch) {
      journal.startBranch(4);
    } else {
      journal.closeReplay();
    }
    appendChunks(journal, {10});

    // The dropped replay ends after what it had; later audio is not its own.
    const auto drained = drain(replay.stream);
    EXPECT_TRUE(drained.ended);
    EXPECT_EQ(drained.bytes, pattern(0, 10));

    EXPECT_EQ(journal.byteCount(), 20);
    EXPECT_EQ(journal.replayStart(), branch ? 4 : 0);
    EXPECT_EQ(drain(journal.attach().stream).bytes, pattern(branch ? 4 : 0, branch ? 16 : 20));
  }
}

TEST(SpeechStreamRecoveryJournalReplay, BranchWithoutAReplayOnlyMovesTheStart) {
  auto durable = std::make_shared<Durable>();
  Journal journal(1000, platform::systemClock(), durable);
  appendChunks(journal, {10});
  journal.startBranch(3);
  EXPECT_EQ(journal.replayStart(), 3);
  EXPECT_EQ(journal.byteCount(), 10);
  EXPECT_FALSE(journal.isEnded());
  EXPECT_TRUE(journal.append(pattern(10, 5)));
  EXPECT_EQ(durable->records().size(), 2u);
}

TEST(SpeechStreamRecoveryJournalReplay, MarkingTheEndLetsTheReplayDrainWhatItWasGiven) {
  Journal journal(1000, platform::systemClock());
  auto replay = journal.attach();
  appendChunks(journal, {10, 5});
  journal.markEnded();
  const auto drained = drain(replay.stream);
  EXPECT_TRUE(drained.ended);
  EXPECT_EQ(drained.bytes, pattern(0, 15));
}

// ---- discard and restore ------------------------------------------------------

TEST(SpeechStreamRecoveryJournalDiscard, DiscardDeletesTheDurableJournalAndIsFinal) {
  auto durable = std::make_shared<Durable>();
  Journal journal(1000, platform::systemClock(), durable);
  appendChunks(journal, {10, 10});
  auto replay = journal.attach();
  journal.discard();

  EXPECT_EQ(durable->deleteCount(), 1);
  EXPECT_TRUE(journal.isDiscarded());
  EXPECT_TRUE(journal.isEnded());
  EXPECT_EQ(journal.byteCount(), 0);
  EXPECT_TRUE(drain(replay.stream).ended);

  EXPECT_FALSE(journal.append(pattern(0, 1)));
  journal.restore({pattern(0, 5)});
  EXPECT_EQ(journal.byteCount(), 0);
  journal.startBranch(0);
  auto later = journal.attach();
  EXPECT_EQ(later.initialBytes, 0);
  const auto drained = drain(later.stream);
  EXPECT_TRUE(drained.ended);
  EXPECT_TRUE(drained.bytes.empty());
  // Nothing after the deletion was written to the durable journal.
  EXPECT_EQ(durable->records().size(), 2u);
}

TEST(SpeechStreamRecoveryJournalRestore, RestoredAudioIsKeptWholeEvenPastTheLimit) {
  auto durable = std::make_shared<Durable>();
  Journal journal(10, platform::systemClock(), durable);
  journal.restore({pattern(0, 8), pattern(8, 8), pattern(16, 4)});

  EXPECT_EQ(journal.byteCount(), 20);
  EXPECT_TRUE(journal.isEnded());
  EXPECT_FALSE(journal.append(pattern(20, 1)));
  EXPECT_TRUE(durable->records().empty());  // read back from it, not written again

  journal.startBranch(9);
  auto replay = journal.attach();
  EXPECT_EQ(replay.initialBytes, 11);
  const auto drained = drain(replay.stream);
  EXPECT_TRUE(drained.ended);
  EXPECT_EQ(drained.bytes, pattern(9, 11));
}

// ---- concurrency ------------------------------------------------------------------

// A producer thread appends chunks of odd sizes while another thread keeps
// opening replays (some after moving the branch point into the middle of the
// recording) and reading them as they fill. Every replay must be a gapless,
// duplicate-free run of the recording from its start, at least as long as its
// initial bytes, and the last one must end with the recording.
TEST(SpeechStreamRecoveryJournalConcurrency, EveryByteReachesTheReplayExactlyOnceWhileAppending) {
  auto durable = std::make_shared<Durable>();
  auto journal = std::make_shared<Journal>(Journal::kRecordingByteLimit, platform::systemClock(), durable);
  constexpr int kChunks = 4000;
  std::atomic<bool> producing{true};
  std::atomic<int> attaches{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  std::thread producer([&] {
    std::mt19937 random(7);
    std::uniform_int_distribution<int64_t> size(1, 3840 * 2);
    int64_t offset = 0;
    for (int i = 0; i < kChunks; ++i) {
      // Let replays be opened all through the recording, however the
      // threads happen to be scheduled.
      if (i % 400 == 0) {
        while (attaches <= i / 400 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      }
      const auto n = size(random);
      if (!journal->append(pattern(offset, n))) ADD_FAILURE() << "refused chunk " << i;
      offset += n;
      if (i % 64 == 0) std::this_thread::yield();
    }
    journal->markEnded();
    producing = false;
  });

  struct Opened {
    int64_t start;
    int64_t initialBytes;
    Bytes received;
    bool ended;
  };
  std::vector<Opened> replays;
  std::mt19937 random(11);
  for (bool last = false; !last;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    last = !producing;  // a replay opened after the end is the final one
    if (random() % 3 == 0) {
      const auto byteCount = journal->byteCount();
      journal->startBranch(std::uniform_int_distribution<int64_t>(0, byteCount)(random));
    }
    const auto start = journal->replayStart();
    auto replay = journal->attach();
    Opened opened{start, replay.initialBytes, {}, false};
    // Read while the producer goes on, then let the next attach cut in.
    const int reads = last ? 0 : int(random() % 200);
    for (int i = 0; i < reads; ++i) {
      auto piece = replay.stream.tryNext();
      if (piece) opened.received.insert(opened.received.end(), piece->begin(), piece->end());
      else std::this_thread::yield();
    }
    if (last) {
      auto drained = drain(replay.stream);
      opened.received.insert(opened.received.end(), drained.bytes.begin(), drained.bytes.end());
      opened.ended = drained.ended;
    } else {
      auto drained = drain(replay.stream);  // an open replay stays unfinished
      opened.received.insert(opened.received.end(), drained.bytes.begin(), drained.bytes.end());
    }
    replays.push_back(std::move(opened));
    ++attaches;
  }
  producer.join();

  const auto total = journal->byteCount();
  ASSERT_GT(replays.size(), size_t(kChunks / 400));
  for (size_t i = 0; i < replays.size(); ++i) {
    const auto& r = replays[i];
    SCOPED_TRACE(::testing::Message() << "replay " << i << " from " << r.start);
    ASSERT_GE(int64_t(r.received.size()), r.initialBytes);
    ASSERT_LE(r.start + int64_t(r.received.size()), total);
    ASSERT_EQ(firstMismatch(r.received, r.start), -1);
  }
  const auto& final = replays.back();
  EXPECT_TRUE(final.ended);
  EXPECT_EQ(final.start + int64_t(final.received.size()), total);

  // The durable journal got every accepted chunk once, in order, then the end.
  const auto records = durable->records();
  ASSERT_EQ(records.size(), size_t(kChunks + 1));
  EXPECT_EQ(records.back().type, DurableDictationJournal::endOfAudio);
  const auto mirrored = concat(durable->audioPayloads());
  EXPECT_EQ(int64_t(mirrored.size()), total);
  EXPECT_EQ(firstMismatch(mirrored, 0), -1);
}

// The replay is opened while another thread is mid-recording and read by a
// third thread as it fills: the reader sees the whole recording exactly once.
TEST(SpeechStreamRecoveryJournalConcurrency, AReplayReadOnItsOwnThreadGetsTheWholeRecording) {
  Journal journal(Journal::kRecordingByteLimit, platform::systemClock());
  constexpr int kChunks = 3000;
  std::atomic<int> appended{0};

  std::thread producer([&] {
    for (int i = 0; i < kChunks; ++i) {
      if (!journal.append(pattern(int64_t(i) * 3840, 3840))) ADD_FAILURE() << "refused chunk " << i;
      appended = i + 1;
    }
    journal.markEnded();
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (appended < kChunks / 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  auto replay = journal.attach();
  Bytes received;
  std::thread reader([&] {
    while (!replay.stream.isEnded() && std::chrono::steady_clock::now() < deadline) {
      if (auto piece = replay.stream.tryNext()) {
        received.insert(received.end(), piece->begin(), piece->end());
      } else {
        std::this_thread::yield();
      }
    }
  });
  producer.join();
  reader.join();

  ASSERT_TRUE(replay.stream.isEnded());
  EXPECT_GE(replay.initialBytes, int64_t(kChunks / 3) * 3840);
  ASSERT_EQ(int64_t(received.size()), int64_t(kChunks) * 3840);
  EXPECT_EQ(firstMismatch(received, 0), -1);
}

}  // namespace
}  // namespace rz
