// Recovery storage when the disk refuses a write part-way: a file size limit
// makes the kernel cut a write short and then fail it, as a full disk does.
// What was stored before the failure stays readable, the failure is reported
// once in words a person can act on, and nothing else in the folder changes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <future>
#include <mutex>

#include "foundation/captured_diagnostics.h"
#include "platform/crypto.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "recovery/DurableDictationJournalFile.h"
#include "recovery/RecoveryRecordingWriter.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using Journal = DurableDictationJournalFile;

std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<uint8_t> audioOf(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i);
  return out;
}

// While it lives, no file of this process grows past `bytes`; the signal the
// kernel would send is ignored, so the write fails with EFBIG instead.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

DurableJournalKeys keysOf(const platform::AESKey256& owner) {
  DurableJournalKeys keys;
  keys.ownerKey = [owner](bool) { return owner; };
  keys.save = [](const std::string&, const std::string&) {};
  keys.load = [](const std::string&) -> std::string { throw JournalError(JournalError::Kind::unavailable); };
  keys.forget = [](const std::string&) {};
  return keys;
}

TEST(RecoveryStorageFaults, AJournalThatCannotGrowKeepsEveryRecordItStored) {
  struct Case {
    std::string name;
    std::size_t roomForNextRecord;  // bytes of the refused record that still reach the file
  };
  const std::vector<Case> cases = {{"nothing of the record fits", 0}, {"the record is cut short", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto owner = platform::aesGenerateKey();
    test::CapturedDiagnostics diagnostics;
    const auto created = Clock::now() - std::chrono::seconds(5);
    // A neighbour in the same folder, written before the disk fills and still
    // held by its writer.
    auto neighbour = Journal::create(dir.path(), keysOf(owner), created, false);
    neighbour->enqueue(DurableDictationJournal::audioChunk, audioOf(32, 7));
    Journal::queue().drain();
    const fs::path neighbourFile = neighbour->url();
    const std::string neighbourBytes = readBytes(neighbourFile);

    auto journal = Journal::create(dir.path(), keysOf(owner), created, true);
    journal->enqueue(DurableDictationJournal::audioChunk, audioOf(640, 1));
    journal->enqueue(DurableDictationJournal::checkpointText, {'H', 'i'});
    journal->enqueue(DurableDictationJournal::audioChunk, audioOf(640, 2));
    Journal::queue().drain();
    ASSERT_EQ(journal->sequence(), 3);
    const auto stored = static_cast<rlim_t>(fs::file_size(journal->url()));
    {
      FileSizeLimit full(stored + c.roomForNextRecord);
      journal->enqueue(DurableDictationJournal::audioChunk, audioOf(640, 3));
      journal->enqueue(DurableDictationJournal::audioChunk, audioOf(640, 4));
      Journal::queue().drain();
    }
    EXPECT_FALSE(journal->writable());
    EXPECT_EQ(journal->sequence(), 3);
    EXPECT_EQ(fs::file_size(journal->url()), stored + c.roomForNextRecord);
    // Reported once, not once per refused record.
    platform::MainLoop::shared().runUntilIdle();
    EXPECT_EQ(diagnostics.messages("[DurableRecovery]"),
              std::vector<std::string>{"[DurableRecovery] phase=write_failed retainedInMemory=true"});
    // Later records are dropped quietly, and the disk having room again does
    // not resume a journal with a hole in it.
    journal->enqueue(DurableDictationJournal::audioChunk, audioOf(640, 5));
    Journal::queue().drain();
    EXPECT_EQ(journal->sequence(), 3);
    journal.reset();

    const auto pending = Journal::pending(dir.path(), keysOf(owner), Clock::now(), false);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].audio, (std::vector<std::vector<uint8_t>>{audioOf(640, 1), audioOf(640, 2)}));
    EXPECT_EQ(pending[0].prefix, "Hi");
    EXPECT_TRUE(pending[0].interrupted);
    pending[0].journal->claimAutomaticRecovery();
    EXPECT_TRUE(neighbour->writable());
    EXPECT_EQ(readBytes(neighbourFile), neighbourBytes);
  }
}

TEST(RecoveryStorageFaults, ARecordingThatCannotGrowFailsOnceInWordsAndSparesItsNeighbours) {
  test::TempDir dir;
  auto earlier = EncryptedRecoveryRecordingWriter::make(dir.path(), 1'000'000, nullptr);
  earlier->append(audioOf(960, 1));
  const auto kept = earlier->finishNow();
  ASSERT_TRUE(kept);

  std::mutex lock;
  std::vector<std::string> failures;
  auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), 1'000'000, [&](const std::string& text) {
    std::lock_guard guard(lock);
    failures.push_back(text);
  });
  writer->append(audioOf(960, 2));
  // The snapshot comes after the chunk's write on the writer's queue.
  std::promise<bool> written;
  writer->snapshotData([&](auto audio, auto) { written.set_value(audio.has_value()); });
  ASSERT_TRUE(written.get_future().get());
  {
    FileSizeLimit full(static_cast<rlim_t>(fs::file_size(writer->fileURL())) + 100);
    writer->append(audioOf(960, 3));
    writer->append(audioOf(960, 4));
    EXPECT_THROW(writer->finishNow(), std::system_error);
  }
  {
    std::lock_guard guard(lock);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("File too large"), std::string::npos) << failures[0];
  }
  EXPECT_TRUE(writer->recoveryUnavailable());
  EXPECT_EQ(writer->appendChunk(audioOf(960, 5)), EncryptedRecoveryRecordingWriter::AppendResult::notAccepting);
  EXPECT_EQ(writer->finalizedRecording(), nullptr);
  // A recording with a hole cannot be transcribed whole, so its file goes;
  // the recording finished before the failure reads back untouched.
  EXPECT_FALSE(fs::exists(writer->fileURL()));
  EXPECT_EQ(kept->readAll(), audioOf(960, 1));
  kept->deleteRecording();
}

}  // namespace
}  // namespace rz
