// The recovery validator on files the writers made and on damaged copies:
// what it prints of each record and which failure it names.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "recovery/DurableDictationJournalFile.h"
#include "recovery/RecoveryRecordingWriter.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;

// Runs the inspector as a child process on files that the journal and recording writers have just
// made, and compares its exit status and printed lines with what was written. Each test first
// inspects an intact file under its own key, then goes on to damaged bytes or another key to see
// which failure is named. The intact check has to come first for the journal, because its damage
// is done in place and stays.
struct Run {
  int status;
  std::string output;
};

Run inspect(const std::vector<std::string>& arguments) {
  test::ChildProcess child(RZ_RECOVERY_INSPECT, arguments);
  const auto status = child.wait();
  // A wait that yields no status becomes -1, which none of the expectations below accept.
  return {status.value_or(-1), child.standardOutput()};
}

// The offset counts back from the file's size, so 1 means the last byte: in a file of 100 bytes it
// gives position 99.
void flipByte(const fs::path& file, std::size_t fromEnd) {
  std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
  io.seekg(0, std::ios::end);
  const auto at = static_cast<std::streamoff>(io.tellg()) - static_cast<std::streamoff>(fromEnd);
  io.seekg(at);
  char byte = 0;
  io.get(byte);
  // Reading moved the position on by one, so it is set back to overwrite the same byte; a stream
  // also needs a seek between a read and a write.
  io.seekp(at);
  io.put(static_cast<char>(byte ^ 0x01));
}

TEST(RecoveryInspect, NamesEachRecordOfAJournalAndWhereItFails) {
  test::TempDir dir;
  const auto owner = platform::aesGenerateKey();
  DurableJournalKeys keys;
  // The callback ignores its argument and gives the same key each time, so the key passed to the
  // inspector below is the one the journal was given.
  keys.ownerKey = [owner](bool) { return owner; };
  platform::VirtualScheduler time;
  auto journal = DurableDictationJournalFile::create(dir.path(), keys, std::chrono::system_clock::now(), false, time);
  journal->enqueue(DurableDictationJournal::audioChunk, std::vector<uint8_t>(640, 1));
  journal->enqueue(DurableDictationJournal::checkpointText, {'h', 'i'});
  journal->enqueue(DurableDictationJournal::endOfAudio, {});
  // The queue is drained before the child process opens the file, so that the records enqueued
  // above are there to be read.
  DurableDictationJournalFile::queue().drain();
  const std::string key = platform::base64Encode(owner);

  auto good = inspect({"journal", journal->url().string(), "--key", key});
  EXPECT_EQ(good.status, 0);
  EXPECT_NE(good.output.find("record 0: type 1 audio, 640 bytes\nrecord 1: type 2 checkpoint, 2 bytes\n"
                             "record 2: type 3 end, 0 bytes\nverified\n"),
            std::string::npos)
      << good.output;

  // The last byte belongs to record 2, so that is the record named. The file stays damaged for the
  // next check, where another key fails earlier, at the header.
  flipByte(journal->url(), 1);
  auto bad = inspect({"journal", journal->url().string(), "--key", key});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.output.find("fails: record 2: does not authenticate"), std::string::npos) << bad.output;
  auto otherKey = inspect({"journal", journal->url().string(), "--key", platform::base64Encode(platform::aesGenerateKey())});
  EXPECT_NE(otherKey.output.find("fails: header does not authenticate under this key"), std::string::npos);
  EXPECT_EQ(inspect({"journal", journal->url().string(), "--key", "short"}).status, 2);
}

TEST(RecoveryInspect, VerifiesARecordingAndNamesItsError) {
  test::TempDir dir;
  auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), 1'000'000, nullptr, platform::MainLoop::shared());
  writer->appendChunk(std::vector<uint8_t>(3200, 7));
  writer->appendChunk(std::vector<uint8_t>(1600, 8));
  auto recording = writer->finishNow();
  ASSERT_TRUE(recording);
  const std::string key = platform::base64Encode(recording->key());
  auto good = inspect({"recording", recording->fileURL().string(), "--key", key});
  EXPECT_EQ(good.status, 0);
  EXPECT_NE(good.output.find("frame 0: 3200 bytes\nframe 1: 1600 bytes\nfooter: chunks=2 bytes=4800\nverified\n"),
            std::string::npos)
      << good.output;
  const fs::path copy = dir.path() / "copy.vtrec";
  fs::copy_file(recording->fileURL(), copy);
  auto wrong = inspect({"recording", copy.string(), "--key", platform::base64Encode(platform::aesGenerateKey())});
  EXPECT_EQ(wrong.status, 1);
  // The wrong key already fails on the first frame, hence 0 frames.
  EXPECT_NE(wrong.output.find("fails: authenticationFailed after 0 frames"), std::string::npos) << wrong.output;
  {
    // Append mode puts one byte after the footer, so both frames still verify and only the extra
    // byte is reported.
    std::ofstream out(copy, std::ios::binary | std::ios::app);
    out << 'x';
  }
  auto trailing = inspect({"recording", copy.string(), "--key", key});
  EXPECT_EQ(trailing.status, 1);
  EXPECT_NE(trailing.output.find("fails: trailingData after 2 frames"), std::string::npos) << trailing.output;
  EXPECT_EQ(inspect({"recording", (dir.path() / "missing.vtrec").string(), "--key",
                     platform::base64Encode(platform::aesGenerateKey())})
                .status,
            1);
}

}  // namespace
}  // namespace rz
