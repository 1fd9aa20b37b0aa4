// The durable dictation journal: its bytes, what a reading offers, keeps or
// removes, how much survives a torn write, a full disk or a killed writer,
// and the launch clean-up of journals no live process holds.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <random>

#include <nlohmann/json.hpp>

#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "recovery/DurableDictationJournalFile.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/test_world.h"
#include "file_size_limit.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using Journal = DurableDictationJournalFile;

// Answers an empty string for a file that can't be opened, so callers check sizes or existence
// where that matters.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole content. The stream closes on return, so the bytes are in the file before the
// next reader opens it.
void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A pattern that counts up from the seed and wraps at 256: audioOf(4, 9) is 9, 10, 11, 12. Chunks
// with different seeds differ in every byte, so a swapped or shifted chunk shows.
std::vector<uint8_t> audioOf(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i);
  return out;
}

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Key callbacks around one owner key held in memory. Storing a key does nothing and loading one
// throws, so a journal here can be opened through the owner key only. Two instances have different
// keys, which is how a foreign journal is made.
struct Keys {
  platform::AESKey256 owner = platform::aesGenerateKey();
  std::shared_ptr<std::vector<std::string>> forgotten = std::make_shared<std::vector<std::string>>();
  DurableJournalKeys set() const {
    DurableJournalKeys keys;
    // The key is copied when set() is called. A later change to the owner doesn't reach callbacks
    // handed out before, so the child process puts its key in place first.
    keys.ownerKey = [owner = owner](bool) { return owner; };
    keys.save = [](const std::string&, const std::string&) {};
    keys.load = [](const std::string&) -> std::string { throw JournalError(JournalError::Kind::unavailable); };
    // The list is shared, so ids forgotten through any copy of the callbacks end up in the same
    // place.
    keys.forget = [forgotten = forgotten](const std::string& id) { forgotten->push_back(id); };
    return keys;
  }
};

// Writes the records, waits until they are on storage and lets go of the
// file, as a writer that ended does. Answers the file.
fs::path writtenJournal(const fs::path& folder, const Keys& keys,
                        const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& records,
                        Clock::time_point created = Clock::now()) {
  auto journal = Journal::create(folder, keys.set(), created, false, platform::systemScheduler());
  for (const auto& [type, data] : records) journal->enqueue(type, data);
  // Records are written on the journal's queue. Draining it before the journal goes out of scope
  // puts them all in the file and lets the writer's lock go on return.
  Journal::queue().drain();
  return journal->url();
}

// A missing folder gives an empty list. The result is sorted because directory iteration has no
// fixed order, and a file named just ".journal" is not listed, as it has no extension in
// std::filesystem.
std::vector<fs::path> journalsIn(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".journal") out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Takes the file apart by hand. It starts with eight bytes of magic, a four-byte length and a
// sealed creation time. Each record follows as a four-byte length and a sealed box, whose plain
// text begins with the record's type.
TEST(DurableJournalFormat, HeaderAndRecordsHaveTheirLayout) {
  test::TempDir dir;
  Keys keys;
  const fs::path folder = dir.path() / "Recovery-test";
  const auto created = Clock::now();
  auto journal = Journal::create(folder, keys.set(), created, false, platform::systemScheduler());
  // A second journal with the same folder and creation time still has to get its own id, and so
  // its own file.
  auto other = Journal::create(folder, keys.set(), created, false, platform::systemScheduler());
  EXPECT_NE(journal->id(), other->id());
  EXPECT_EQ(journal->url(), folder / (journal->id() + ".journal"));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(journal->url().c_str(), &info), 0);
  // The folder and file modes give access to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string header = readBytes(journal->url());
  ASSERT_GE(header.size(), 12u);
  EXPECT_EQ(header.substr(0, 8), "KDRFILE1");
  // The length is big-endian. Each char goes through uint8_t first, since a negative one would be
  // sign-extended and spoil the higher bytes.
  const uint32_t h = (uint8_t(header[8]) << 24) | (uint8_t(header[9]) << 16) | (uint8_t(header[10]) << 8) | uint8_t(header[11]);
  EXPECT_EQ(header.size(), 12u + h);
  // The header is sealed together with the journal's id, so it opens only under the id that made
  // it.
  const std::string createdJSON = platform::aesGCMOpen(keys.owner, header.substr(12), journal->id());
  // AES-GCM adds 28 bytes to the plain text, 12 for the nonce and 16 for the tag.
  EXPECT_EQ(h, 28u + createdJSON.size());
  EXPECT_EQ(nlohmann::json::parse(createdJSON).get<double>(), Journal::referenceSeconds(created));

  journal->enqueue(DurableDictationJournal::endOfAudio, {});
  // The file is read right after this call with no drain between. Both the end record queued
  // before it and the closing record must be in the file when it returns.
  journal->markApplicationClosing(created);
  const std::string file = readBytes(journal->url());
  std::size_t offset = header.size();
  // Box length and type of each record. An end record is 28 bytes of sealing plus its type byte,
  // 29. A closing record also carries an eight-byte time, which makes 37.
  const std::pair<std::size_t, uint8_t> expected[] = {{29, 3}, {37, 7}};
  for (std::size_t index = 0; index < 2; ++index) {
    const uint32_t n = (uint8_t(file[offset]) << 24) | (uint8_t(file[offset + 1]) << 16) |
                       (uint8_t(file[offset + 2]) << 8) | uint8_t(file[offset + 3]);
    EXPECT_EQ(n, expected[index].first);
    // Each record is sealed with the journal's id and its position, counted from 0. A record moved
    // to another place or another journal no longer opens.
    const std::string plain =
        platform::aesGCMOpen(keys.owner, file.substr(offset + 4, n), journal->id() + ":" + std::to_string(index));
    EXPECT_EQ(uint8_t(plain[0]), expected[index].second);
    offset += 4 + n;
  }
  // The two records account for every byte after the header, so nothing trails them.
  EXPECT_EQ(offset, file.size());
  EXPECT_EQ(journal->sequence(), 2);
}

TEST(DurableJournalFormat, RecordsUpToTheBoxLimitAreWrittenAndLargerOnesRefused) {
  test::TempDir dir;
  Keys keys;
  test::CapturedDiagnostics diagnostics;
  auto journal = Journal::create(dir.path(), keys.set(), Clock::now(), false, platform::systemScheduler());
  const auto before = fs::file_size(journal->url());
  // With 28 bytes of sealing and one type byte, this box is exactly 1,048,576 bytes, the largest
  // that is accepted. The next payload is one byte longer and its box is refused.
  journal->enqueue(DurableDictationJournal::checkpointText, std::vector<uint8_t>(1'048'576 - 29, 'a'));
  journal->enqueue(DurableDictationJournal::checkpointText, std::vector<uint8_t>(1'048'576 - 28, 'a'));
  // A record refused for its size does not stop the journal, unlike a write that fails on a full
  // disk: this chunk is still stored.
  journal->enqueue(DurableDictationJournal::audioChunk, audioOf(4, 1));
  Journal::queue().drain();
  // The growth is two length prefixes, the full box, and a box of 33 for the four audio bytes (28
  // + 1 + 4).
  EXPECT_EQ(fs::file_size(journal->url()), before + 4 + 1'048'576 + 4 + 33);
  // The refused record takes no sequence number. A gap would seal the next record for a position
  // the reader doesn't expect.
  EXPECT_EQ(journal->sequence(), 2);
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(diagnostics.messages("[DurableRecovery]"),
            std::vector<std::string>{"[DurableRecovery] phase=write_failed retainedInMemory=true"});
}

TEST(DurableJournalReading, OffersWhatAJournalHeldOnceItsWriterLetGo) {
  test::TempDir dir;
  Keys keys;
  // Ten seconds back, so that the timed chunk's time, three seconds after creation, is still in
  // the past when the journal is read.
  const auto created = Clock::now() - std::chrono::seconds(10);
  auto journal = Journal::create(dir.path(), keys.set(), created, true, platform::systemScheduler());
  journal->enqueue(DurableDictationJournal::audioChunk, audioOf(6, 1));
  journal->enqueue(DurableDictationJournal::checkpointText, bytesOf("Hello"));
  journal->enqueue(DurableDictationJournal::timedAudioChunk, Journal::timedPayload(audioOf(4, 9), created + std::chrono::seconds(3)));
  // The later checkpoint replaces "Hello". Its last byte is not valid UTF-8 and comes back as the
  // replacement character, EF BF BD.
  journal->enqueue(DurableDictationJournal::checkpointText, bytesOf("Hello wor\xff"));
  journal->enqueueAccepted("hello world", "Hello world.", R"({"accepted":{"raw":"r","text":"t","protections":[]},"visible_raw":"v"})");
  Journal::queue().drain();
  // The live writer holds its lock: nothing is read, nothing removed.
  EXPECT_TRUE(Journal::pending(dir.path(), keys.set(), Clock::now(), false, platform::systemScheduler()).empty());
  const fs::path file = journal->url();
  // Dropping the last reference lets go of the lock, and only then can a reader take the journal
  // over. No end record was written, so it comes back as interrupted.
  journal.reset();

  auto pending = Journal::pending(dir.path(), keys.set(), Clock::now(), false, platform::systemScheduler());
  ASSERT_EQ(pending.size(), 1u);
  const auto& restored = pending.front();
  // Plain and timed chunks end up in one list in the order they were written, the timed one
  // without its time.
  EXPECT_EQ(restored.audio, (std::vector<std::vector<uint8_t>>{audioOf(6, 1), audioOf(4, 9)}));
  EXPECT_EQ(restored.prefix, "Hello wor\xEF\xBF\xBD");
  ASSERT_TRUE(restored.accepted);
  EXPECT_EQ(restored.accepted->raw, "hello world");
  EXPECT_EQ(restored.accepted->text, "Hello world.");
  ASSERT_TRUE(restored.accepted->serverCheckpoint);
  EXPECT_EQ(nlohmann::json::parse(*restored.accepted->serverCheckpoint)["visible_raw"], "v");
  EXPECT_TRUE(restored.interrupted);
  // The last activity is the timed chunk's time. The expected value goes through the same
  // conversion to a double of seconds and back, as the file can't hold the clock's full precision.
  EXPECT_EQ(restored.lastActivity, Journal::fromReferenceSeconds(Journal::referenceSeconds(created + std::chrono::seconds(3))));
  EXPECT_EQ(restored.journal->id(), file.stem().string());
  // Its lease keeps every other reader away until it is claimed.
  EXPECT_TRUE(Journal::pending(dir.path(), keys.set(), Clock::now(), false, platform::systemScheduler()).empty());
  // Claiming removes the file, so the same recording can be recovered once. A second claim finds
  // no file and throws.
  restored.journal->claimAutomaticRecovery();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THROW(restored.journal->claimAutomaticRecovery(), std::system_error);
}

TEST(DurableJournalReading, AnAcceptedRecordWithTheOlderKeyRestoresItsCheckpoint) {
  test::TempDir dir;
  Keys keys;
  auto journal = Journal::create(dir.path(), keys.set(), Clock::now(), false, platform::systemScheduler());
  journal->enqueue(DurableDictationJournal::audioChunk, audioOf(2, 1));
  // A null under the newer key counts as absent, so the object under "server" is used and handed
  // on as JSON text.
  journal->enqueue(DurableDictationJournal::acceptedText, bytesOf(R"({"raw":"a","text":"b","serverCheckpoint":null,"server":{"x":1}})"));
  Journal::queue().drain();
  journal.reset();
  auto pending = Journal::pending(dir.path(), keys.set(), Clock::now(), false, platform::systemScheduler());
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_TRUE(pending[0].accepted && pending[0].accepted->serverCheckpoint);
  EXPECT_EQ(*pending[0].accepted->serverCheckpoint, R"({"x":1})");
}

// Record boundaries of a finished journal: audio, checkpoint, audio, end.
TEST(DurableJournalReading, AJournalCutAtEveryByteKeepsEveryWholeRecord) {
  test::TempDir dir;
  Keys keys;
  // With 4 bytes of length, 28 of sealing and 1 of type, the four records take 39, 36, 41 and 33
  // bytes.
  const fs::path source = writtenJournal(dir.path() / "source", keys,
                                         {{DurableDictationJournal::audioChunk, audioOf(6, 1)},
                                          {DurableDictationJournal::checkpointText, bytesOf("one")},
                                          {DurableDictationJournal::audioChunk, audioOf(8, 2)},
                                          {DurableDictationJournal::endOfAudio, {}}});
  const std::string whole = readBytes(source);
  const uint32_t h = (uint8_t(whole[8]) << 24) | (uint8_t(whole[9]) << 16) | (uint8_t(whole[10]) << 8) | uint8_t(whole[11]);
  const std::size_t headerEnd = 12 + h;
  std::vector<std::size_t> ends;  // the offset where each record ends
  // Finds the boundaries from the length prefixes alone, without opening a box. Each step skips
  // the prefix and the n bytes after it.
  for (std::size_t at = headerEnd; at < whole.size();) {
    const uint32_t n = (uint8_t(whole[at]) << 24) | (uint8_t(whole[at + 1]) << 16) | (uint8_t(whole[at + 2]) << 8) | uint8_t(whole[at + 3]);
    at += 4 + n;
    ends.push_back(at);
  }
  ASSERT_EQ(ends.size(), 4u);
  ASSERT_EQ(ends.back(), whole.size());

  const fs::path folder = dir.path() / "cut";
  fs::create_directories(folder);
  // The last round cuts nothing and reads the complete file.
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    // The copy keeps its source's name, because the id in the name is needed to open the header
    // and the records.
    const fs::path file = folder / source.filename();
    writeBytes(file, whole.substr(0, cut));
    auto pending = Journal::pending(folder, keys.set(), Clock::now(), false, platform::systemScheduler());
    // A record counts once its last byte is there. A cut one byte before the second end leaves one
    // whole record.
    const std::size_t whole_records = std::count_if(ends.begin(), ends.end(), [&](std::size_t e) { return e <= cut; });
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // Only the header decides here. Fewer than 8 bytes lack the full magic, and from byte 12 on
    // the length is known but the box is incomplete. Between them, at 8 to 11, the length itself
    // is cut, which the next branch expects to be removed.
    if (cut < 8 || (cut >= 12 && cut < headerEnd)) {
      // No magic (older layout without its key) or a header cut short: kept, not offered.
      EXPECT_TRUE(pending.empty());
      EXPECT_TRUE(fs::exists(file));
    } else if (cut < 12 || whole_records == 0) {
      // A broken length field, or no audio: removed.
      EXPECT_TRUE(pending.empty());
      EXPECT_FALSE(fs::exists(file));
    } else {
      ASSERT_EQ(pending.size(), 1u);
      std::vector<std::vector<uint8_t>> audio{audioOf(6, 1)};
      // The second chunk is the third record, so the checkpoint before it comes back one record
      // earlier.
      if (whole_records >= 3) audio.push_back(audioOf(8, 2));
      EXPECT_EQ(pending[0].audio, audio);
      EXPECT_EQ(pending[0].prefix, whole_records >= 2 ? "one" : "");
      // The end record is the last one, so a single missing byte already makes the recording
      // interrupted.
      EXPECT_EQ(pending[0].interrupted, cut != whole.size());
      // A restored journal counts on from its whole records only. The torn one has no place in the
      // sequence.
      EXPECT_EQ(std::dynamic_pointer_cast<Journal>(pending[0].journal)->sequence(),
                static_cast<int64_t>(whole_records));
    }
    // Clears the folder for the next cut. Where the reading has already removed the file this does
    // nothing.
    fs::remove(file);
  }
}

TEST(DurableJournalReading, ADamagedRecordKeepsWhatCameBeforeItAndSparesItsNeighbours) {
  test::TempDir dir;
  Keys keys;
  const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> records = {
      {DurableDictationJournal::audioChunk, audioOf(6, 1)}, {DurableDictationJournal::audioChunk, audioOf(6, 2)}};
  const fs::path a = writtenJournal(dir.path(), keys, records);
  const fs::path b = writtenJournal(dir.path(), keys, records);
  // Taken to show later that reading the folder leaves the undamaged neighbour's bytes as they
  // were.
  const std::string bBefore = readBytes(b);
  std::string bytes = readBytes(a);
  bytes[bytes.size() - 3] ^= 0x10;  // inside the second record's tag
  writeBytes(a, bytes);

  auto pending = Journal::pending(dir.path(), keys.set(), Clock::now(), false, platform::systemScheduler());
  ASSERT_EQ(pending.size(), 1u);
  // One call offers one journal even when several could be read, and it takes the first by name.
  EXPECT_EQ(pending[0].journal->id(), std::min(a, b).stem().string());
  // The ids are random, so either file can come first. If it was b, its lease is still held by the
  // pending list, and a second call therefore moves on to a. The list must stay alive until then.
  const auto restoredA =
      a < b ? pending[0]
            : Journal::pending(dir.path(), keys.set(), Clock::now(), false, platform::systemScheduler()).at(0);
  // The first record is kept although the second no longer opens. The file itself stays until it
  // is claimed.
  EXPECT_EQ(restoredA.audio, std::vector<std::vector<uint8_t>>{audioOf(6, 1)});
  EXPECT_TRUE(restoredA.interrupted);
  EXPECT_EQ(readBytes(b), bBefore);
  EXPECT_TRUE(fs::exists(a));
}

TEST(DurableJournalReading, FilesAreOfferedKeptOrRemovedByWhatTheyHold) {
  test::TempDir dir;
  Keys keys;
  // A whole second: the file keeps its times as seconds in a double, and the
  // rows sit exactly on the day's and the hour's edges.
  const auto now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  const auto audio = std::pair<uint8_t, std::vector<uint8_t>>{DurableDictationJournal::audioChunk, audioOf(4, 1)};
  const auto end = std::pair<uint8_t, std::vector<uint8_t>>{DurableDictationJournal::endOfAudio, {}};
  enum Outcome { offered, kept, removed };
  const auto second = std::chrono::seconds(1);
  // One row per rule. The interrupted field matters for offered rows only and is true unless a row
  // says otherwise. An age of exactly 86,400 seconds is too old while 86,399 is not. A reading for
  // interrupted journals alone already gives up after 3,600 idle seconds.
  const struct {
    const char* name;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> records;
    Clock::duration readAfter;  // since the journal was made
    bool interruptedOnly;
    Outcome outcome;
    bool interrupted = true;
  } cases[] = {
      {"audio then end", {audio, end}, second, false, offered, false},
      {"audio then end, interrupted only", {audio, end}, second, true, removed},
      {"audio only, interrupted only", {audio}, second, true, offered},
      {"no audio", {{DurableDictationJournal::checkpointText, bytesOf("x")}}, second, false, removed},
      {"audio after the end", {audio, end, audio}, second, false, offered},
      {"odd audio", {{DurableDictationJournal::audioChunk, audioOf(3, 1)}}, second, false, removed},
      {"unknown type", {{9, bytesOf("x")}}, second, false, removed},
      {"read a day later", {audio}, std::chrono::seconds(86'400), false, removed},
      {"read just before the day ends", {audio}, std::chrono::seconds(86'399), false, offered},
      {"read before it was made", {audio}, -std::chrono::seconds(60), false, removed},
      {"idle for an hour, interrupted only", {audio}, std::chrono::seconds(3'600), true, removed},
      {"archived for feedback", {audio, end, {DurableDictationJournal::feedbackArchive, {}}}, second, false, kept},
      {"closing record after audio",
       {audio, {DurableDictationJournal::applicationClosing, Journal::timedPayload({}, now)}}, second, true, offered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each row keeps the files apart, since one reading offers a single journal.
    const fs::path folder = dir.path() / c.name;
    const fs::path file = writtenJournal(folder, keys, c.records, now);
    // The reading time is passed in, so a day or an hour passes without waiting, and a time before
    // the journal was made can be tried too.
    auto pending =
        Journal::pending(folder, keys.set(), now + c.readAfter, c.interruptedOnly, platform::systemScheduler());
    EXPECT_EQ(pending.size(), c.outcome == offered ? 1u : 0u);
    // This tells the two unoffered outcomes apart: an archived journal remains on disk, a removed
    // one does not.
    EXPECT_EQ(fs::exists(file), c.outcome != removed);
    if (!pending.empty()) {
      EXPECT_EQ(pending[0].interrupted, c.interrupted);
      // Holds for the row with audio after the end too. The chunk behind the end record is not
      // taken in, but its presence makes the journal interrupted.
      EXPECT_EQ(pending[0].audio.size(), 1u);
    }
  }
}

TEST(DurableJournalReading, BadNamesLinksAndForeignHeadersAreLeftAlone) {
  test::TempDir dir;
  Keys keys;
  const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> records = {{DurableDictationJournal::audioChunk, audioOf(4, 1)}};
  const fs::path real = writtenJournal(dir.path() / "elsewhere", keys, records);
  const fs::path folder = dir.path() / "Recovery";
  fs::create_directories(folder);
  // The link has a well-formed name and leads to a readable journal, so being a link is the one
  // thing against it.
  fs::create_symlink(real, folder / "0a6d8e44-6f40-4cf5-8d27-2f6e7f7b1a11.journal");
  // The content is a good journal here, and the name alone keeps it from being read.
  fs::copy_file(real, folder / "not-a-uuid.journal");
  // Sealed under another owner key: kept for the key that made it.
  Keys otherKeys;
  const fs::path foreign = writtenJournal(folder, otherKeys, records);
  // Length fields out of range make the file broken: removed.
  const fs::path shortLength = writtenJournal(folder, keys, records);
  std::string bytes = readBytes(shortLength);
  // Sets the header's length to 28, which has room for nonce and tag but not for one byte of plain
  // text. The explicit size of 4 is needed because the literal starts with zero bytes.
  writeBytes(shortLength, bytes.substr(0, 8) + std::string("\0\0\0\x1c", 4) + bytes.substr(12));

  EXPECT_TRUE(Journal::pending(folder, keys.set(), Clock::now(), false, platform::systemScheduler()).empty());
  // Looks at the link itself, and the next check at its target. Neither may be removed.
  EXPECT_TRUE(fs::is_symlink(folder / "0a6d8e44-6f40-4cf5-8d27-2f6e7f7b1a11.journal"));
  EXPECT_TRUE(fs::exists(real));
  EXPECT_TRUE(fs::exists(folder / "not-a-uuid.journal"));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_FALSE(fs::exists(shortLength));
  // Giving a file away takes root, so this part is left out for an ordinary user.
  if (::geteuid() == 0) {
    // A file of another user is never read nor removed.
    const fs::path strangers = writtenJournal(dir.path() / "strangers", keys, records);
    ASSERT_EQ(::chown(strangers.c_str(), 65534, 65534), 0);
    // The keys and records are good, so the file's owner is what decides.
    EXPECT_TRUE(
        Journal::pending(strangers.parent_path(), keys.set(), Clock::now(), false, platform::systemScheduler()).empty());
    EXPECT_TRUE(fs::exists(strangers));
  }
}

TEST(DurableJournalLifetime, TheFileGoesAtItsTwentyFourthHourEvenWithoutItsJournal) {
  test::TempDir dir;
  Keys keys;
  test::CapturedDiagnostics diagnostics;
  test::TestWorld world;
  // The journal takes its time and its timer from the test world, so a day passes in an instant.
  auto journal = Journal::create(dir.path(), keys.set(), world.clock().wallNow(), false, world.scheduler());
  const fs::path file = journal->url();
  const auto drain = [] { Journal::queue().drain(); };
  // Stops 100 ms short of 86,400,000 ms, the full day. The journal still accepts a record there.
  world.scheduler().advance(std::chrono::milliseconds(86'399'900), drain);
  journal->enqueue(DurableDictationJournal::audioChunk, audioOf(2, 1));
  drain();
  EXPECT_EQ(journal->sequence(), 1);
  // The deletion must not depend on the journal object: the file outlives it and still goes at its
  // time.
  journal.reset();
  EXPECT_TRUE(fs::exists(file));
  world.scheduler().advance(std::chrono::milliseconds(100));
  // The deletion may run on another thread after the clock has moved, so the file is polled in
  // real time for about a second at most.
  for (int i = 0; i < 100 && fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(file));
}

TEST(DurableJournalLifetime, DeletionRemovesTheFileAtOnceAndRefusesLaterRecords) {
  test::TempDir dir;
  Keys keys;
  test::CapturedDiagnostics diagnostics;
  auto journal = Journal::create(dir.path(), keys.set(), Clock::now(), false, platform::systemScheduler());
  // The file is gone when this returns, as the check follows without a drain.
  journal->enqueueDelete();
  EXPECT_FALSE(fs::exists(journal->url()));
  std::promise<bool> archived;
  journal->enqueueFeedbackArchive([&](bool written) { archived.set_value(written); });
  // This blocks the test's thread before the main loop is run, so the answer must come without the
  // loop. A deleted journal answers false and never stays silent.
  EXPECT_FALSE(archived.get_future().get());
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(diagnostics.messages("[DurableRecovery]"),
            std::vector<std::string>{"[DurableRecovery] phase=feedback_archive_failed retainedInMemory=true"});
}

// A disk that fills while a journal is written: a file size limit cuts the
// record short (or refuses all of it) as a full disk does.
TEST(DurableJournalDiskFull, AJournalThatCannotGrowKeepsEveryRecordItStored) {
  struct Case {
    std::string name;
    // A full record of 640 audio bytes takes 673 (4 + 28 + 1 + 640), so 40 bytes hold its length
    // and just the start of its box.
    std::size_t roomForNextRecord;  // bytes of the refused record that still reach the file
  };
  const std::vector<Case> cases = {{"nothing of the record fits", 0}, {"the record is cut short", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Keys keys;
    test::CapturedDiagnostics diagnostics;
    const auto created = Clock::now() - std::chrono::seconds(5);
    // A neighbour in the same folder, written before the disk fills and still
    // held by its writer.
    auto neighbour = Journal::create(dir.path(), keys.set(), created, false, platform::systemScheduler());
    neighbour->enqueue(DurableDictationJournal::audioChunk, audioOf(32, 7));
    Journal::queue().drain();
    const fs::path neighbourFile = neighbour->url();
    // Compared at the end, to show that the other journal's failure and recovery leave this file
    // untouched.
    const std::string neighbourBytes = readBytes(neighbourFile);

    auto journal = Journal::create(dir.path(), keys.set(), created, true, platform::systemScheduler());
    journal->enqueue(DurableDictationJournal::audioChunk, audioOf(640, 1));
    journal->enqueue(DurableDictationJournal::checkpointText, {'H', 'i'});
    journal->enqueue(DurableDictationJournal::audioChunk, audioOf(640, 2));
    Journal::queue().drain();
    ASSERT_EQ(journal->sequence(), 3);
    // The limit is set from the file's real size, so the three records stored so far fit exactly.
    const auto stored = static_cast<rlim_t>(fs::file_size(journal->url()));
    {
      // The limit holds for this block only. The drain has to be inside it, or the queued writes
      // could run after the limit is gone and succeed.
      test::FileSizeLimit full(stored + c.roomForNextRecord);
      journal->enqueue(DurableDictationJournal::audioChunk, audioOf(640, 3));
      journal->enqueue(DurableDictationJournal::audioChunk, audioOf(640, 4));
      Journal::queue().drain();
    }
    EXPECT_FALSE(journal->writable());
    // The cut record is not counted, although the 40 bytes that reached the disk in the second
    // case stay in the file.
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

    // The neighbour is not offered because its writer still holds it. The torn bytes at the end of
    // the other file cost none of the records before them.
    const auto pending = Journal::pending(dir.path(), keys.set(), Clock::now(), false, platform::systemScheduler());
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].audio, (std::vector<std::vector<uint8_t>>{audioOf(640, 1), audioOf(640, 2)}));
    EXPECT_EQ(pending[0].prefix, "Hi");
    EXPECT_TRUE(pending[0].interrupted);
    // Removes the recovered journal alone. The neighbour in the same folder must still be
    // writable.
    pending[0].journal->claimAutomaticRecovery();
    EXPECT_TRUE(neighbour->writable());
    EXPECT_EQ(readBytes(neighbourFile), neighbourBytes);
  }
}

// ---- The launch clean-up

TEST(DurableJournalCleanUp, WhatStandsWhereTheFolderShouldBeIsCounted) {
  test::TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directories(real);
  // A name the clean-up would remove in a real folder, so its survival shows that the link was not
  // followed.
  writeBytes(real / "kept.journal", "journal");
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
    // The first number counts removed files and the second failures. A missing or empty folder is
    // no failure, while anything else in the folder's place counts as one.
    DurableDictationJournal::RemovalCounts expected;
  } rows[] = {
      {"nothing", [](const fs::path&) {}, {0, 0}},
      {"an empty folder", [](const fs::path& at) { fs::create_directories(at); }, {0, 0}},
      {"a file", [](const fs::path& at) { writeBytes(at, "not a folder"); }, {0, 1}},
      {"a link to a folder", [&](const fs::path& at) { fs::create_directory_symlink(real, at); }, {0, 1}},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(dir.path() / "gone", at); }, {0, 1}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new path for each row, so that nothing planted earlier stands in the way.
    const fs::path at = dir.path() / ("case" + std::to_string(n++));
    row.plant(at);
    EXPECT_EQ(DurableDictationJournal::removePendingFiles(at), row.expected);
  }
  // Nothing behind the link was touched.
  EXPECT_TRUE(fs::exists(real / "kept.journal"));
}

TEST(DurableJournalCleanUp, EachEntryIsRemovedLeftOrCountedAsFailed) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "Recovery-test";
  fs::create_directories(folder);
  writeBytes(dir.path() / "target", "outside");
  // Of these seven entries the clean-up removes two, the plain journal and the link. Hidden names,
  // other extensions, folders and locked journals are passed over without counting as failures.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
    bool stays;
  } rows[] = {
      {"old.journal", [](const fs::path& at) { writeBytes(at, "journal"); }, false},
      {"link.journal", [&](const fs::path& at) { fs::create_symlink(dir.path() / "target", at); }, false},
      {".hidden.journal", [](const fs::path& at) { writeBytes(at, "journal"); }, true},
      {".journal", [](const fs::path& at) { writeBytes(at, "journal"); }, true},
      {"notes.txt", [](const fs::path& at) { writeBytes(at, "notes"); }, true},
      {"sub.journal", [](const fs::path& at) { fs::create_directories(at); }, true},
      {"live.journal", [](const fs::path& at) { writeBytes(at, "journal"); }, true},
  };
  for (const auto& row : rows) row.plant(folder / row.name);
  // Another process's live journal: its lock is taken through another descriptor.
  const int held = ::open((folder / "live.journal").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the open file description, so one taken here conflicts with the
  // clean-up's own open of the file just as another process's lock would.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Another user's journal is not ours to remove, and we say so.
  int64_t foreign = 0;
  if (::geteuid() == 0) {
    writeBytes(folder / "foreign.journal", "journal");
    // Needs root. Under an ordinary user no foreign file is made and the expected number of
    // failures stays 0.
    ASSERT_EQ(::chown((folder / "foreign.journal").c_str(), 4242, 4242), 0);
    foreign = 1;
  }

  // The lock is held until after this call. Released earlier, the live journal would be removed as
  // well and the first count would be 3.
  EXPECT_EQ(DurableDictationJournal::removePendingFiles(folder), (DurableDictationJournal::RemovalCounts{2, foreign}));
  ::close(held);
  // symlink_status looks at the link itself. Following it would report the target, which exists
  // either way.
  for (const auto& row : rows) EXPECT_EQ(fs::exists(fs::symlink_status(folder / row.name)), row.stays) << row.name;
  if (foreign) {
    EXPECT_TRUE(fs::exists(folder / "foreign.journal"));
  }
  // Removing the link must leave the file it pointed to.
  EXPECT_EQ(readBytes(dir.path() / "target"), "outside");
}

TEST(DurableJournalCleanUp, AJournalFolderBehindALinkIsNeitherWrittenReadNorCleared) {
  Keys keys;
  const std::vector<std::string> levels = {"Library", "Application Support", "Rirerezudu", "Recovery-beta"};
  // Each round puts the link at one level of the path, from the first folder down to the journal
  // folder itself. A check of the last level alone would miss three of the four.
  for (std::size_t at = 0; at < levels.size(); ++at) {
    SCOPED_TRACE("a link in place of " + levels[at]);
    test::TempHome home;
    test::TempDir elsewhere;
    fs::path folder = home.home();
    for (std::size_t i = 0; i < levels.size(); ++i) {
      // Makes the real folders above this level and then the link. Levels below it don't exist
      // yet, so a writer that followed the link would have to create them on the other side.
      if (i == at) {
        fs::create_directories(folder);
        fs::create_directory_symlink(elsewhere.path(), folder / levels[i]);
      }
      folder /= levels[i];
    }
    EXPECT_THROW(Journal::create(folder, keys.set(), Clock::now(), false, platform::systemScheduler()),
                 std::system_error);
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing is made behind the link";

    // Journals someone put behind the link are not read back or removed.
    fs::create_directories(elsewhere.path() / "x");
    // A good journal under the right key. Once copied into the folder, nothing but the link in the
    // path stands against reading it.
    const fs::path planted = writtenJournal(elsewhere.path() / "x", keys,
                                            {{DurableDictationJournal::audioChunk, audioOf(640, 1)}});
    fs::create_directories(folder);  // the test itself goes through the link
    fs::copy_file(planted, folder / planted.filename());
    EXPECT_TRUE(Journal::pending(folder, keys.set(), Clock::now(), false, platform::systemScheduler()).empty());
    // The folder as a whole counts as one failure, however many journals lie in it.
    EXPECT_EQ(DurableDictationJournal::removePendingFiles(folder), (DurableDictationJournal::RemovalCounts{0, 1}));
    EXPECT_EQ(journalsIn(folder).size(), 1u);
  }
}

// ---- Another process

constexpr const char* kChildFolder = "RZ_JOURNAL_CHILD_FOLDER";
// The folder and the key reach the child through its environment, the key as base64 text.
constexpr const char* kChildKey = "RZ_JOURNAL_CHILD_KEY";

TEST(DurableJournalChild, WritesUntilKilled) {
  const char* folder = std::getenv(kChildFolder);
  const char* keyText = std::getenv(kChildKey);
  // In an ordinary run the variables are not set and the test skips itself. Without this it would
  // never end.
  if (!folder || !keyText) GTEST_SKIP() << "runs only as another test's child process";
  Keys keys;
  const auto key = platform::base64Decode(keyText);
  // The parent's key replaces the generated one before set() copies it. Otherwise the parent
  // couldn't open what the child wrote.
  std::copy(key->begin(), key->end(), keys.owner.begin());
  auto journal = Journal::create(folder, keys.set(), Clock::now(), false, platform::systemScheduler());
  for (uint32_t k = 0;; ++k) {
    journal->enqueue(DurableDictationJournal::audioChunk, audioOf(640, uint8_t(k)));
    // A checkpoint follows chunks 0, 5, 10 and so on, and it names the chunk it came after.
    if (k % 5 == 0) journal->enqueue(DurableDictationJournal::checkpointText, bytesOf("words " + std::to_string(k)));
    // The order carries the promise. The line for k is printed only once chunks 0 to k are
    // written, and it is flushed at once because output to a pipe is buffered and would be lost in
    // the kill.
    Journal::queue().drain();
    std::printf("flushed %u\n", k);
    std::fflush(stdout);
  }
}

TEST(DurableJournalCrash, AKilledWritersJournalReadsBackEveryFlushedRecord) {
  test::TempDir dir;
  Keys keys;
  std::mt19937 random(std::random_device{}());
  // Several rounds, since each kill strikes at a different point of a write.
  for (int round = 0; round < 4; ++round) {
    const fs::path folder = dir.path() / ("round" + std::to_string(round));
    // Starts this same test program again, limited to the child test.
    test::ChildProcess child("/proc/self/exe", {"--gtest_filter=DurableJournalChild.WritesUntilKilled"},
                             {{kChildFolder, folder.string()}, {kChildKey, platform::base64Encode(keys.owner)}});
    // Killed somewhere after its first records, at a random moment.
    for (int i = 0; i < 100 && child.standardOutput().find("flushed") == std::string::npos; ++i)
      child.collect(std::chrono::milliseconds(50));
    // While it lives, its lock keeps readers and the clean-up away.
    EXPECT_TRUE(Journal::pending(folder, keys.set(), Clock::now(), false, platform::systemScheduler()).empty());
    // A locked journal is neither removed nor counted as a failure.
    EXPECT_EQ(DurableDictationJournal::removePendingFiles(folder), (DurableDictationJournal::RemovalCounts{0, 0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random)));
    child.signal(SIGKILL);
    // The dead writer's lock goes with its process, so the reading below has to wait for its end.
    child.wait();
    const std::string out = child.standardOutput();
    const auto last = out.rfind("flushed ");
    ASSERT_NE(last, std::string::npos) << child.standardError();
    // Skips the eight characters of "flushed " and reads the number after the last of them.
    const int flushed = std::stoi(out.substr(last + 8));

    auto pending = Journal::pending(folder, keys.set(), Clock::now(), false, platform::systemScheduler());
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending[0].interrupted);
    const auto& audio = pending[0].audio;
    // Chunks count from 0, so a last line of 7 promises eight of them. There may be more, as
    // chunks can reach the file before their line is printed.
    ASSERT_GE(static_cast<int>(audio.size()), flushed + 1);
    for (std::size_t k = 0; k < audio.size(); ++k) ASSERT_EQ(audio[k], audioOf(640, uint8_t(k))) << k;
    // The checkpoint after the last audio record may be the one cut off.
    const int lastCheckpoint = static_cast<int>((audio.size() - 1) / 5 * 5);
    EXPECT_TRUE(pending[0].prefix == "words " + std::to_string(lastCheckpoint) ||
                (lastCheckpoint == static_cast<int>(audio.size()) - 1 && lastCheckpoint >= 5 &&
                 pending[0].prefix == "words " + std::to_string(lastCheckpoint - 5)))
        << pending[0].prefix << " after " << audio.size();
    // The restored journal holds its lease until it is dropped, and the clean-up would pass over
    // the file.
    pending.clear();
    // The next launch's clean-up removes what the dead process left.
    EXPECT_EQ(DurableDictationJournal::removePendingFiles(folder), (DurableDictationJournal::RemovalCounts{1, 0}));
    EXPECT_TRUE(journalsIn(folder).empty());
  }
}

}  // namespace
}  // namespace rz
