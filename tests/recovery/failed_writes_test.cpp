// The journal and the recovery recording when the file layer fails on
// purpose: every write and flush of one record (or of finishing) fails in
// turn, with the errors a disk gives. What was stored before stays readable,
// the failure is told once with its cause, and nothing reports success.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "recovery/DurableDictationJournalFile.h"
#include "recovery/RecoveryRecordingWriter.h"
#include "support/faulty_file_system.h"
#include "support/temp_home.h"
#include "recording_failures.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using Journal = DurableDictationJournalFile;
using test::FailurePoint;
using test::FileOperation;

// Each byte is seed + 3i cut to eight bits, so audioOf(480, 1) starts 1, 4, 7 and wraps to 0 at
// index 85. Two different seeds differ at every position, which lets a comparison tell which
// record came back and whether its bytes moved.
std::vector<uint8_t> audioOf(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 3);
  return out;
}

// A path that cannot be opened gives an empty string instead of an error, so compare the result
// with content known to be non-empty.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Looks at one folder level and matches the extension with its dot. The iterator promises no
// order, so the callers compare against at most one expected path or only count. A missing folder
// throws.
std::vector<fs::path> filesIn(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == extension) out.push_back(entry.path());
  return out;
}

// The owner key is the one secret these journals can be reopened with: save and forget do nothing
// and load throws. Whoever reads a folder back must therefore pass the same owner that created it.
DurableJournalKeys keysOf(const platform::AESKey256& owner) {
  DurableJournalKeys keys;
  keys.ownerKey = [owner](bool) { return owner; };
  keys.save = [](const std::string&, const std::string&) {};
  keys.load = [](const std::string&) -> std::string { throw JournalError(JournalError::Kind::unavailable); };
  keys.forget = [](const std::string&) {};
  return keys;
}

// ---- The journal

struct JournalCase {
  // Declared before files, which is built on a reference to it. Members are destroyed in reverse
  // order, so the journal reference goes first, then the folder, and the fault plan last.
  test::FileFaults faults;
  test::FaultyFileSystem files{faults};
  test::TempDir dir;
  platform::AESKey256 owner = platform::aesGenerateKey();
  std::shared_ptr<Journal> journal;

  // A journal with three records on storage.
  void writeEarlierRecords() {
    journal = Journal::create(dir.path(), keysOf(owner), Clock::now(), true, platform::systemScheduler(), files);
    journal->enqueue(DurableDictationJournal::audioChunk, audioOf(480, 1));
    journal->enqueue(DurableDictationJournal::checkpointText, {'H', 'i'});
    journal->enqueue(DurableDictationJournal::audioChunk, audioOf(480, 2));
    // Records are written on a queue shared by all journals. Without the drain the sequence could
    // be read, or the caller could clear the faults, while these three records are still on their
    // way.
    Journal::queue().drain();
    // A fatal assertion in a helper returns from the helper alone; the calling test is marked
    // failed but runs on.
    ASSERT_EQ(journal->sequence(), 3);
  }
  std::vector<RestoredDurableDictation> readBack() {
    // Leaves the member null, so anything asked of the writing journal has to be asked before
    // readBack.
    journal.reset();
    // No faulty file system is passed here, so faults still armed from the writing half cannot
    // disturb the reading. What comes back reflects the stored bytes.
    return Journal::pending(dir.path(), keysOf(owner), Clock::now(), false, platform::systemScheduler());
  }
};

// A dry run counts the writes and flushes one record costs, then each of them is made to fail in a
// fresh folder. Counting first keeps the test valid if a record is later split into more writes.
TEST(JournalFailedWrites, EveryWriteAndFlushOfARecordKeepsTheRecordsBeforeIt) {
  int writes = 0, syncs = 0;
  {
    JournalCase dry;
    dry.writeEarlierRecords();
    // The counts must cover the fourth record alone. With the flushes of the three earlier records
    // still included, the expectation of one sync below would not hold.
    dry.faults.clear();
    dry.journal->enqueue(DurableDictationJournal::audioChunk, audioOf(480, 3));
    Journal::queue().drain();
    writes = dry.faults.count(FileOperation::write);
    syncs = dry.faults.count(FileOperation::sync);
  }
  // The number of writes is left open, but zero would build no write failure points and the loop
  // would pass without testing them.
  ASSERT_GE(writes, 1);
  ASSERT_EQ(syncs, 1);  // one flush per record, no more

  for (const auto& point : test::everyFailurePoint({{FileOperation::write, writes}, {FileOperation::sync, syncs}})) {
    SCOPED_TRACE(test::describe(point));
    JournalCase c;
    test::CapturedDiagnostics diagnostics;
    c.writeEarlierRecords();
    c.faults.clear();
    // Armed after the clear, so that the nth operation is counted from the fourth record and not
    // from the setup.
    c.faults.failAt(point.kind, point.nth, point.error);
    c.journal->enqueue(DurableDictationJournal::audioChunk, audioOf(480, 3));
    // A second record goes in behind the failing one. It shows that the journal stays stopped
    // after a failure: its audio, seed 4, must not turn up when the folder is read.
    c.journal->enqueue(DurableDictationJournal::audioChunk, audioOf(480, 4));
    Journal::queue().drain();
    EXPECT_EQ(c.faults.failed(), 1);
    EXPECT_FALSE(c.journal->writable());
    // The failed record is not counted, so the sequence stays at the three records stored before,
    // whichever write or flush failed.
    EXPECT_EQ(c.journal->sequence(), 3);
    // Diagnostic lines raised on the queue are delivered through the main loop; until it has run,
    // the list compared next may still be empty.
    platform::MainLoop::shared().runUntilIdle();
    // Comparing the whole list also proves the count: a second line for the second lost record
    // would fail here.
    EXPECT_EQ(diagnostics.messages("[DurableRecovery]"),
              std::vector<std::string>{"[DurableRecovery] phase=write_failed retainedInMemory=true"});

    const auto pending = c.readBack();
    ASSERT_EQ(pending.size(), 1u);
    const auto& audio = pending[0].audio;
    // Fatal because the next lines index the first two entries. Three records were stored, but the
    // text checkpoint is returned as the prefix, which leaves two pieces of audio.
    ASSERT_GE(audio.size(), 2u);
    EXPECT_EQ(audio[0], audioOf(480, 1));
    EXPECT_EQ(audio[1], audioOf(480, 2));
    // A failed write leaves at most a torn tail. A flush that failed may
    // still have left its record whole in the file: the journal counts it
    // lost, a reader may find it. Nothing after the failure is written.
    if (point.kind == FileOperation::write) {
      EXPECT_EQ(audio.size(), 2u);
    } else {
      ASSERT_LE(audio.size(), 3u);
      // If a third piece is there, it has to be the record whose flush failed, complete and
      // unchanged. The record queued after it would show as a wrong seed or a fourth entry.
      if (audio.size() == 3) {
        EXPECT_EQ(audio[2], audioOf(480, 3));
      }
    }
    EXPECT_EQ(pending[0].prefix, "Hi");
    EXPECT_TRUE(pending[0].interrupted);
    pending[0].journal->claimAutomaticRecovery();
  }
}

TEST(JournalFailedWrites, ShortWritesAndAFullDiskLoseNothingThatFitted) {
  const struct {
    std::string name;
    std::function<void(test::FileFaults&)> arrange;
    // Counts pieces of audio, not journal records: 2 means just those from the setup, 4 means both
    // later ones arrived as well. The text checkpoint is not included.
    std::size_t recordsKept;
  } cases[] = {
      {"every write goes seven bytes at a time", [](auto& f) { f.cutWritesTo(7); }, 4},
      {"the disk is full before the record", [](auto& f) { f.limitSpace(0); }, 2},
      {"the disk fills inside the length", [](auto& f) { f.limitSpace(2); }, 2},
      {"the disk fills inside the box", [](auto& f) { f.limitSpace(100); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalCase j;
    j.writeEarlierRecords();
    j.faults.clear();
    // Applied once the three earlier records are stored, so the shortage meets the fourth record
    // and not the journal's creation.
    c.arrange(j.faults);
    j.journal->enqueue(DurableDictationJournal::audioChunk, audioOf(480, 3));
    j.journal->enqueue(DurableDictationJournal::audioChunk, audioOf(480, 4));
    Journal::queue().drain();
    const auto pending = j.readBack();
    ASSERT_EQ(pending.size(), 1u);
    std::vector<std::vector<uint8_t>> expected{audioOf(480, 1), audioOf(480, 2), audioOf(480, 3), audioOf(480, 4)};
    // Cuts the full list to its first entries: with recordsKept 2, seeds 1 and 2 remain. The
    // equality below then rejects a torn piece of audio as well as a missing or additional one.
    expected.resize(c.recordsKept);
    EXPECT_EQ(pending[0].audio, expected);
    pending[0].journal->claimAutomaticRecovery();
  }
}

TEST(JournalFailedWrites, AJournalThatCannotBeMadeLeavesNoFileAndSparesItsNeighbour) {
  test::FileFaults faults;
  test::FaultyFileSystem files{faults};
  test::TempDir dir;
  const auto owner = platform::aesGenerateKey();
  // Made without the faulty file system, so the faults armed below can hit nothing but the journal
  // being created beside it.
  auto neighbour = Journal::create(dir.path(), keysOf(owner), Clock::now(), false, platform::systemScheduler());
  neighbour->enqueue(DurableDictationJournal::audioChunk, audioOf(64, 9));
  Journal::queue().drain();
  const std::string neighbourBytes = readBytes(neighbour->url());

  const FailurePoint points[] = {{FileOperation::open, 1, EACCES},
                                 {FileOperation::write, 1, ENOSPC},
                                 {FileOperation::sync, 1, EIO},
                                 {FileOperation::rename, 1, EIO}};
  for (const auto& point : points) {
    SCOPED_TRACE(test::describe(point));
    // One fault plan serves all four points. Clearing it drops the previous fault and its tally,
    // without which the check for exactly one failure would add up over the loop.
    faults.clear();
    faults.failAt(point.kind, point.nth, point.error);
    EXPECT_THROW(Journal::create(dir.path(), keysOf(owner), Clock::now(), false, platform::systemScheduler(), files),
                 JournalError);
    // Proves that the armed operation was really reached, and that the error did not come from
    // something else.
    EXPECT_EQ(faults.failed(), 1);
    // Neither a journal nor its hidden staging file stays behind.
    std::vector<fs::path> entries;
    // directory_iterator also returns names that begin with a dot, so a hidden staging file would
    // appear in this list.
    for (const auto& entry : fs::directory_iterator(dir.path())) entries.push_back(entry.path());
    EXPECT_EQ(entries, std::vector<fs::path>{neighbour->url()});
    EXPECT_EQ(readBytes(neighbour->url()), neighbourBytes);
  }
}

// ---- The recovery recording

TEST(RecoveryRecordingFailedWrites, EveryWriteAndFlushFailsTheRecordingOnceAndNeverAsSuccess) {
  // The step under test: two chunks and the finishing footer and flush.
  const auto record = [](EncryptedRecoveryRecordingWriter& writer) {
    // The lambda is shared by the dry run and the failing runs, so the operation numbers counted
    // in one hold in the other. Changing these steps changes the counts expected below.
    writer.append(audioOf(960, 2));
    writer.append(audioOf(960, 3));
    return writer.finishNow();
  };
  int writes = 0, syncs = 0;
  {
    test::FileFaults faults;
    test::FaultyFileSystem files{faults};
    test::TempDir dir;
    auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), 1'000'000, nullptr, platform::MainLoop::shared(), files);
    // Creating the writer already writes to the file. Clearing afterwards makes write number 1 the
    // first one of the recorded step.
    faults.clear();
    ASSERT_TRUE(record(*writer));
    writes = faults.count(FileOperation::write);
    syncs = faults.count(FileOperation::sync);
  }
  // Three writes, for the two chunks and the footer, and a single flush for the whole recording.
  // Unlike the journal, the recording is not flushed chunk by chunk.
  ASSERT_EQ(writes, 3);
  ASSERT_EQ(syncs, 1);

  for (const auto& point : test::everyFailurePoint({{FileOperation::write, writes}, {FileOperation::sync, syncs}})) {
    SCOPED_TRACE(test::describe(point));
    test::FileFaults faults;
    test::FaultyFileSystem files{faults};
    test::TempDir dir;
    // A recording finished before the failure, in the same folder.
    auto earlier = EncryptedRecoveryRecordingWriter::make(dir.path(), 1'000'000, nullptr, platform::MainLoop::shared(), files);
    earlier->append(audioOf(960, 1));
    const auto kept = earlier->finishNow();
    ASSERT_TRUE(kept);

    // Has to outlive the writer, because the handler keeps a pointer to it. Declared first, it is
    // destroyed after the writer.
    test::RecordingFailures failures;
    auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), 1'000'000, failures.handler(), platform::MainLoop::shared(), files);
    faults.clear();
    faults.failAt(point.kind, point.nth, point.error);
    // The fault may strike while chunks are still being written in the background, yet the caller
    // must learn of it from this sequence at the latest, as a system_error with the original error
    // number.
    try {
      record(*writer);
      ADD_FAILURE() << "finishing reported success";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), point.error);
    }
    EXPECT_EQ(faults.failed(), 1);
    // Told once, with the system's words for the cause.
    const auto seen = failures.seen();
    ASSERT_EQ(seen.size(), 1u);
    // Searches for the system's text inside the message, so the words around it may change freely.
    EXPECT_NE(seen[0].find(std::strerror(point.error)), std::string::npos) << seen[0];
    EXPECT_TRUE(writer->recoveryUnavailable());
    EXPECT_EQ(writer->finalizedRecording(), nullptr);
    // A recording with a hole cannot be transcribed whole, so its file goes;
    // the one finished before reads back untouched.
    EXPECT_EQ(filesIn(dir.path(), ".vtrec"), std::vector<fs::path>{kept->fileURL()});
    EXPECT_EQ(kept->readAll(), audioOf(960, 1));
  }
}

TEST(RecoveryRecordingFailedWrites, ShortWritesStillMakeAWholeRecording) {
  test::FileFaults faults;
  test::FaultyFileSystem files{faults};
  test::TempDir dir;
  // Set before the writer is made, so the eight-byte file header is cut too, into five bytes and
  // three. A short write has to be continued from where it stopped and is no failure.
  faults.cutWritesTo(5);
  test::RecordingFailures failures;
  auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), 1'000'000, failures.handler(), platform::MainLoop::shared(), files);
  writer->append(audioOf(960, 1));
  writer->append(audioOf(333, 2));
  const auto recording = writer->finishNow();
  ASSERT_TRUE(recording);
  auto expected = audioOf(960, 1);
  const auto second = audioOf(333, 2);
  // Chunk borders do not show in what readAll returns: the expected audio is the 960 and 333 bytes
  // joined, 1293 in all.
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(recording->readAll(), expected);
  EXPECT_TRUE(failures.seen().empty());
  recording->deleteRecording();
}

TEST(RecoveryRecordingFailedWrites, AFileThatCannotBeMadeIsRefusedAndLeavesNothing) {
  const FailurePoint points[] = {{FileOperation::open, 1, EACCES}, {FileOperation::write, 1, ENOSPC}};
  for (const auto& point : points) {
    SCOPED_TRACE(test::describe(point));
    test::FileFaults faults;
    test::FaultyFileSystem files{faults};
    test::TempDir dir;
    // Armed before make, whose first write is the file header. The second point thus fails when
    // the file has already been opened, and it still must not remain in the folder.
    faults.failAt(point.kind, point.nth, point.error);
    try {
      EncryptedRecoveryRecordingWriter::make(dir.path(), 1'000'000, nullptr, platform::MainLoop::shared(), files);
      ADD_FAILURE() << "made a writer";
    } catch (const EncryptedRecoveryRecordingError& error) {
      // Both causes reach the caller as the same kind, unlike a failure during recording, which
      // keeps its system error.
      EXPECT_EQ(error.kind(), EncryptedRecoveryRecordingError::Kind::couldNotCreateFile);
    }
    EXPECT_TRUE(filesIn(dir.path(), ".vtrec").empty());
  }
}

// A recording's file in a folder made read-only while it recorded cannot be
// removed: whichever way the recording ends (deleted once its text went
// out, discarded, or failed), the file stays for the next launch's sweep
// and the helper's log says so once; a file already gone says nothing.
TEST(RecoveryRecordingFailedWrites, AFileThatCannotBeRemovedIsToldAndLeftForTheNextLaunch) {
  const struct {
    const char* name;
    std::function<void(std::shared_ptr<EncryptedRecoveryRecordingWriter>&, test::FileFaults&)> end;
  } ends[] = {
      {"deleted once settled",
       [](auto& writer, test::FileFaults&) {
         writer->append(audioOf(960, 1));
         // The recording finishes normally here, so the removal is the first thing to fail.
         writer->finishNow()->deleteRecording();
       }},
      {"discarded while it records",
       [](auto& writer, test::FileFaults&) {
         writer->append(audioOf(960, 1));
         writer->discard();
         EXPECT_THROW(writer->finishNow(), EncryptedRecoveryRecordingError);  // after the discard ran
       }},
      {"failed while it records",
       [](auto& writer, test::FileFaults& faults) {
         // Adds a second fault to the removal fault armed by the loop. The failed write makes the
         // writer drop its file, and that removal fails in turn.
         faults.failAt(FileOperation::write, 1, EIO);
         writer->append(audioOf(960, 1));
         EXPECT_THROW(writer->finishNow(), std::system_error);
       }},
  };
  const struct {
    const char* name;
    int error;
    // A null pointer marks the case that must log nothing at all.
    const char* told;  // none: nothing to tell
  } removals[] = {{"a read-only folder", EACCES, "[EncryptedRecovery] phase=delete result=failed reason=denied"},
                  {"a read-only file system", EROFS, "[EncryptedRecovery] phase=delete result=failed reason=denied"},
                  {"a failing disk", EIO, "[EncryptedRecovery] phase=delete result=failed reason=failure"},
                  {"a file already gone", ENOENT, nullptr}};
  for (const auto& end : ends) {
    for (const auto& removal : removals) {
      SCOPED_TRACE(std::string(end.name) + ", " + removal.name);
      test::CapturedDiagnostics diagnostics;
      test::FileFaults faults;
      test::FaultyFileSystem files{faults};
      test::TempDir dir;
      auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), 1'000'000, nullptr,
                                                           platform::MainLoop::shared(), files);
      // Clears what making the writer counted, then arms the removal fault before the recording
      // ends. The three endings and four errors give twelve runs, each with its own folder.
      faults.clear();
      faults.failAt(FileOperation::remove, 1, removal.error);
      end.end(writer, faults);
      platform::MainLoop::shared().runUntilIdle();  // lines made on the writer's queue
      const auto told = diagnostics.messages("[EncryptedRecovery] phase=delete");
      if (!removal.told) {
        EXPECT_TRUE(told.empty()) << testing::PrintToString(told);
        // The lines below expect a warning and a remaining file, neither of which this case
        // promises.
        continue;
      }
      EXPECT_EQ(told, std::vector<std::string>{removal.told});
      for (const auto& event : diagnostics.events("[EncryptedRecovery] phase=delete"))
        EXPECT_EQ(event.level, DiagnosticLevel::warning);
      ASSERT_EQ(filesIn(dir.path(), ".vtrec").size(), 1u) << "the file stays";
      // A live writer holds the lease on its file and the sweep passes over leased files, so the
      // writer must go before the sweep can count this one. The sweep uses no faulty file system,
      // so its removal is real.
      writer.reset();
      // The next launch's sweep removes it: nobody holds its lease.
      EXPECT_EQ(EncryptedRecoveryRecordingStore::cleanupAbandonedRecordings(dir.path()), 1);
      EXPECT_TRUE(filesIn(dir.path(), ".vtrec").empty());
    }
  }
}

}  // namespace
}  // namespace rz
