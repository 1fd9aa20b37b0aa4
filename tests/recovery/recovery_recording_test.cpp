// The encrypted recovery recording: its bytes, its reader's verdicts on
// damaged files, the writer's states (a full disk among them), and the lease
// that keeps a live process's file from the launch sweep.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/cancellation.h"
#include "platform/crypto.h"
#include "platform/main_loop.h"
#include "recovery/RecoveryRecordingFile.h"
#include "recovery/RecoveryRecordingWriter.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "file_size_limit.h"
#include "recording_failures.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
namespace codec = EncryptedRecoveryRecordingCodec;
using Kind = EncryptedRecoveryRecordingError::Kind;

// An unreadable path gives an empty string, not an error. Binary mode keeps the bytes exact.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces what the path held, so a test can reuse one file for many cases. The stream closes on
// return, which puts the bytes in the file before a reader opens it. Zero bytes inside the string
// are written like others.
void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The byte at i is seed + 7i, cut to eight bits: chunkOf(3, 3) is 3, 10, 17. Chunks with different
// seeds differ at every position, so a swapped or repeated chunk shows up in a comparison.
std::vector<uint8_t> chunkOf(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> chunk(size);
  for (std::size_t i = 0; i < size; ++i) chunk[i] = static_cast<uint8_t>(seed + i * 7);
  return chunk;
}

// The outcome of a full read, as the name of the error or "ok".
std::string verdict(const fs::path& file, const platform::AESKey256& key,
                    std::optional<EncryptedRecoveryRecordingSummary> prefix = std::nullopt) {
  // Only the format's own errors become a name. A system error, such as a file that will not open,
  // leaves this function as an exception, and a table using it would stop there.
  try {
    // The null handler discards the audio, but the boxes are still authenticated: a wrong key is
    // reported without any handler.
    codec::read(file, key, prefix, nullptr);
    return "ok";
  } catch (const EncryptedRecoveryRecordingError& error) {
    return EncryptedRecoveryRecordingError::name(error.kind());
  }
}

// Holds the pieces of a recording separately, so that tests can drop, reorder or cut them before
// joining. The key is random for each fixture, so box bytes differ from run to run and only
// lengths and unsealed fields can be compared literally.
struct Fixture {
  platform::AESKey256 key = platform::aesGenerateKey();
  std::vector<std::string> frames;
  std::string footer;
  std::string whole() const {
    std::string out(codec::header);
    for (const auto& frame : frames) out += frame;
    return out + footer;
  }
};

// Three chunks of 5, 7 and 3 bytes, finished.
Fixture threeChunks() {
  Fixture f;
  uint64_t bytes = 0;
  for (std::size_t size : {5u, 7u, 3u}) {
    // The current number of frames serves as the sequence number, giving 0, 1 and 2. The size
    // doubles as the seed, so the seven-byte chunk is chunkOf(7, 7).
    f.frames.push_back(codec::frame(f.key, f.frames.size(), chunkOf(size, uint8_t(size))));
    bytes += size;
  }
  // The footer repeats the totals, here 3 frames and 15 bytes, which the reader compares with what
  // it has counted.
  f.footer = codec::footer(f.key, f.frames.size(), bytes);
  return f;
}

TEST(RecoveryRecordingFormat, FramesAndFooterHaveTheirByteLayoutAndReadBack) {
  test::TempDir dir;
  const auto f = threeChunks();
  // tag, sequence, plaintext length, sealed length (little-endian), then the box.
  EXPECT_EQ(f.frames[1].size(), 17u + 7u + 28u);
  // The explicit length is needed because the literal contains zero bytes and would otherwise end
  // at the first. Read as fields: tag 1, sequence 1, plaintext 7, sealed length 0x23, which is 35
  // = 7 + 28.
  EXPECT_EQ(f.frames[1].substr(0, 17), std::string("\x01\x01\0\0\0\0\0\0\0\x07\0\0\0\x23\0\0\0", 17));
  // The footer's unsealed part is tag 2, the frame count 3, the byte total 15 and the sealed
  // length 28, in 1 + 8 + 8 + 4 = 21 bytes.
  EXPECT_EQ(f.footer.substr(0, 21), std::string("\x02\x03\0\0\0\0\0\0\0\x0f\0\0\0\0\0\0\0\x1c\0\0\0", 21));
  // 21 + 28: the footer's box seals no plaintext at all. It exists to authenticate the totals.
  EXPECT_EQ(f.footer.size(), 49u);
  // The authenticated data is the magic, tag, sequence and plaintext length, 8 + 1 + 8 + 4 = 21
  // bytes. This binds a box to its place in the file, so changing any of these fields makes
  // opening it fail.
  EXPECT_EQ(codec::frameAAD(1, 7), std::string("VTRECOV1\x01\x01\0\0\0\0\0\0\0\x07\0\0\0", 21));
  // For the footer both totals are eight bytes wide: 8 + 1 + 8 + 8 = 25.
  EXPECT_EQ(codec::footerAAD(3, 15).size(), 25u);

  const fs::path file = dir.path() / "r.vtrec";
  writeBytes(file, f.whole());
  std::vector<uint8_t> seen;
  const auto summary =
      codec::read(file, f.key, std::nullopt, [&](std::span<const uint8_t> c) { seen.insert(seen.end(), c.begin(), c.end()); });
  EXPECT_EQ(summary, (EncryptedRecoveryRecordingSummary{3, 15}));
  auto expected = chunkOf(5, 5);
  // Continues with the second and third chunks, using the sizes and seeds of threeChunks, so that
  // the handler's output is checked for order as well as content.
  for (auto [size, seed] : {std::pair{7u, 7}, std::pair{3u, 3}}) {
    const auto c = chunkOf(size, uint8_t(seed));
    expected.insert(expected.end(), c.begin(), c.end());
  }
  EXPECT_EQ(seen, expected);

  // A recording finished with no chunk: header and footer, 57 bytes.
  const fs::path empty = dir.path() / "empty.vtrec";
  writeBytes(empty, std::string(codec::header) + codec::footer(f.key, 0, 0));
  EXPECT_EQ(fs::file_size(empty), 57u);
  EXPECT_EQ(codec::read(empty, f.key, std::nullopt, nullptr), (EncryptedRecoveryRecordingSummary{0, 0}));
}

TEST(RecoveryRecordingFormat, DamagedFilesGiveTheirOwnError) {
  test::TempDir dir;
  const auto f = threeChunks();
  // Without relabelling, the first frame read carries sequence 1 where 0 is due, and is rejected
  // by its plain field. With relabelling the fields run 0, 1, 2 again, but each box was sealed for
  // the other number.
  auto swapped = [&](bool relabel) {
    std::string a = f.frames[0], b = f.frames[1];
    if (relabel) {
      // Swap the sequence fields too: only authentication can tell.
      std::swap_ranges(a.begin() + 1, a.begin() + 9, b.begin() + 1);
    }
    return std::string(codec::header) + b + a + f.frames[2] + f.footer;
  };
  // Overwrites the low byte of the frame count, leaving the box alone. The expected "incomplete"
  // fixes an order in the reader: the totals are compared before the footer is authenticated, or
  // the altered field would give "authenticationFailed".
  auto withFooterTotals = [&](uint8_t count) {
    std::string footer = f.footer;
    footer[1] = static_cast<char>(count);
    return std::string(codec::header) + f.frames[0] + f.frames[1] + f.frames[2] + footer;
  };
  // The sealed length sits at offset 13, after the tag, the sequence and the plaintext length. The
  // file ends after this one frame, so a large value within the limit runs past the end, while one
  // above the limit must be refused first.
  auto withSealedLength = [&](uint32_t length) {
    std::string frame = f.frames[0];
    for (int i = 0; i < 4; ++i) frame[13 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return std::string(codec::header) + frame;
  };
  std::string zeroPlaintext = f.frames[0];
  // Offset 9 is the low byte of the plaintext length. Frame 0 holds five bytes, so the other three
  // are zero already and the length becomes 0.
  zeroPlaintext[9] = 0;
  const struct {
    const char* name;
    std::string bytes;
    // The name matters, not just the failure: "truncated" stands for a file that ends too early,
    // "malformedFrame" for fields that cannot be right, "authenticationFailed" for a box that does
    // not open.
    const char* expected;
  } cases[] = {
      {"empty file", "", "truncated"},
      {"seven bytes", "VTRECOV", "truncated"},
      {"other magic", "VTRECOV2", "malformedHeader"},
      {"header only", std::string(codec::header), "truncated"},
      {"no footer", std::string(codec::header) + f.frames[0] + f.frames[1], "truncated"},
      {"frame cut in its header", std::string(codec::header) + f.frames[0].substr(0, 10), "truncated"},
      {"frame cut in its box", std::string(codec::header) + f.frames[0].substr(0, 30), "truncated"},
      {"unknown tag", std::string(codec::header) + "\x03", "malformedFrame"},
      {"frames swapped", swapped(false), "malformedFrame"},
      {"frames swapped with their sequences", swapped(true), "authenticationFailed"},
      {"frame dropped", std::string(codec::header) + f.frames[0] + f.frames[2] + f.footer, "malformedFrame"},
      {"plaintext length zero", std::string(codec::header) + zeroPlaintext, "malformedFrame"},
      {"sealed length zero", withSealedLength(0), "malformedFrame"},
      {"sealed length past the limit", withSealedLength(1'100'001), "malformedFrame"},
      {"sealed length past the file", withSealedLength(1'000'000), "truncated"},
      {"footer with other totals", withFooterTotals(2), "incomplete"},
      {"byte after the footer", f.whole() + "x", "trailingData"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / "case.vtrec";
    writeBytes(file, c.bytes);
    EXPECT_EQ(verdict(file, f.key), c.expected) << c.name;
  }
  // Another recording's key.
  writeBytes(dir.path() / "other.vtrec", f.whole());
  // The layout is intact, so the length and sequence checks pass and the first box is what fails.
  EXPECT_EQ(verdict(dir.path() / "other.vtrec", platform::aesGenerateKey()), "authenticationFailed");
  // An open failure passes through as the system's error.
  EXPECT_THROW(codec::read(dir.path() / "missing.vtrec", f.key, std::nullopt, nullptr), std::system_error);
}

TEST(RecoveryRecordingFormat, EveryFlippedBitFailsTheRead) {
  test::TempDir dir;
  const auto f = threeChunks();
  const std::string good = f.whole();
  const fs::path file = dir.path() / "flip.vtrec";
  std::size_t authenticationFailures = 0;
  for (std::size_t offset = 0; offset < good.size(); ++offset) {
    // Flips the lowest and the highest bit of each byte, one at a time on a fresh copy. The file
    // has 207 bytes (8 + 50 + 52 + 48 + 49), which makes 414 reads.
    for (int bit : {0, 7}) {
      std::string bad = good;
      bad[offset] = static_cast<char>(bad[offset] ^ (1 << bit));
      writeBytes(file, bad);
      const std::string result = verdict(file, f.key);
      ASSERT_NE(result, "ok") << "offset " << offset << " bit " << bit;
      if (result == "authenticationFailed") ++authenticationFailures;
    }
  }
  // Every flip inside a sealed box is caught by authentication.
  std::size_t boxBytes = 0;
  // Subtracting the 17 unsealed bytes leaves boxes of 33, 35 and 31 bytes, and the footer adds 28:
  // 127 in all, so at least 254 authentication failures.
  for (const auto& frame : f.frames) boxBytes += frame.size() - 17;
  boxBytes += f.footer.size() - 21;
  // A lower bound, because a flip in an unsealed field may also end as an authentication failure.
  EXPECT_GE(authenticationFailures, boxBytes * 2);
}

TEST(RecoveryRecordingFormat, LargestChunkReadsBackAndOneMoreByteIsRefused) {
  test::TempDir dir;
  const auto key = platform::aesGenerateKey();
  // The limit is inclusive: a chunk of exactly this size must pass both the sealing and the
  // reading side.
  const auto largest = chunkOf(codec::kMaximumChunkBytes, 1);
  const fs::path file = dir.path() / "large.vtrec";
  writeBytes(file, std::string(codec::header) + codec::frame(key, 0, largest) +
                       codec::footer(key, 1, largest.size()));
  EXPECT_EQ(verdict(file, key), "ok");
  EXPECT_THROW(codec::frame(key, 0, chunkOf(codec::kMaximumChunkBytes + 1, 1)), EncryptedRecoveryRecordingError);
  // A frame sealed by hand one byte larger is refused on reading.
  const std::string bigger(codec::kMaximumChunkBytes + 1, 'a');
  // The box is valid, with the right key, sequence and length in its authenticated data. Nothing
  // but the reader's size check can refuse it, which is the check wanted here, as codec::frame
  // would not build such a frame.
  const std::string box = platform::aesGCMSeal(key, bigger, codec::frameAAD(0, bigger.size()));
  // Tag 1 and eight zero bytes for sequence 0; the loop below appends the two lengths, four bytes
  // each with the lowest first.
  std::string frame = "\x01" + std::string(8, '\0');
  for (uint64_t v : {uint64_t(bigger.size()), uint64_t(box.size())})
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  writeBytes(file, std::string(codec::header) + frame + box);
  EXPECT_EQ(verdict(file, key), "malformedFrame");
}

TEST(RecoveryRecordingFormat, PrefixReadsStopAtTheirCountAndCheckTheirTotal) {
  test::TempDir dir;
  const auto f = threeChunks();
  const fs::path file = dir.path() / "open.vtrec";
  // Still being written: two whole frames and half of the third.
  writeBytes(file, std::string(codec::header) + f.frames[0] + f.frames[1] + f.frames[2].substr(0, 20));
  // The prefix asks for two frames of 5 + 7 = 12 bytes. The reader stops there, so it neither
  // needs a footer nor looks at the torn third frame.
  EXPECT_EQ(verdict(file, f.key, EncryptedRecoveryRecordingSummary{2, 12}), "ok");
  EXPECT_EQ(verdict(file, f.key, EncryptedRecoveryRecordingSummary{0, 0}), "ok");
  // Both frames are sound, but their 12 bytes do not match the 11 asked for. A caller whose totals
  // disagree with the file gets an error rather than audio.
  EXPECT_EQ(verdict(file, f.key, EncryptedRecoveryRecordingSummary{2, 11}), "metadataMismatch");
  // The third frame is needed this time, and just 20 of its 48 bytes are present.
  EXPECT_EQ(verdict(file, f.key, EncryptedRecoveryRecordingSummary{3, 15}), "truncated");
  // With no prefix the file has to be complete up to its footer, so the file that was accepted
  // above is refused here.
  EXPECT_EQ(verdict(file, f.key), "truncated");
}

TEST(RecoveryRecordingFormat, AChunkHandlerCancellationPassesThroughAndOtherErrorsFailAuthentication) {
  test::TempDir dir;
  const auto f = threeChunks();
  const fs::path file = dir.path() / "r.vtrec";
  writeBytes(file, f.whole());
  EXPECT_THROW(codec::read(file, f.key, std::nullopt, [](auto) { throw platform::CancellationError(); }),
               platform::CancellationError);
  try {
    // Any error from the handler other than a cancellation is reported as a failed verification,
    // and its own text is lost. A handler that must pass on its cause has to keep it elsewhere.
    codec::read(file, f.key, std::nullopt, [](auto) { throw std::runtime_error("full"); });
    FAIL();
  } catch (const EncryptedRecoveryRecordingError& error) {
    EXPECT_EQ(error.kind(), Kind::authenticationFailed);
    EXPECT_STREQ(error.what(), "The encrypted recovery recording could not be verified.");
  }
}

// ---- Writer

using Failures = test::RecordingFailures;

// Returns nothing for a folder that does not exist, where the iterator would throw. The order of
// the entries is unspecified, so tests compare sizes or a single path.
std::vector<fs::path> recordingsIn(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".vtrec") out.push_back(entry.path());
  return out;
}

TEST(RecoveryRecordingWriter, CreatesAPrivateFileAndReadsItsAudioBack) {
  test::TempDir dir;
  // Neither level exists yet: make has to create both.
  const fs::path folder = dir.path() / "a" / "Recovery";
  Failures failures;
  auto writer = EncryptedRecoveryRecordingWriter::make(folder, 1'000'000, failures.handler(), platform::MainLoop::shared());
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(writer->fileURL().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string name = writer->fileURL().filename().string();
  // The name is the prefix of 9 characters, a part of 36 and the extension of 6, 51 in all. The
  // extension is what the sweep tests rely on.
  EXPECT_TRUE(name.starts_with("recovery-") && name.ends_with(".vtrec") && name.size() == 9 + 36 + 6) << name;
  // The header is on disk as soon as make returns, before any chunk.
  EXPECT_EQ(readBytes(writer->fileURL()), "VTRECOV1");

  // A recognisable pattern never reaches the disk in the clear.
  const std::string marker = "PLAINTEXT-AUDIO-MARKER-0123456789";
  std::vector<uint8_t> audio;
  for (int i = 0; i < 20; ++i) {
    const std::vector<uint8_t> chunk(marker.begin(), marker.end());
    EXPECT_EQ(writer->appendChunk(chunk), EncryptedRecoveryRecordingWriter::AppendResult::accepted);
    audio.insert(audio.end(), chunk.begin(), chunk.end());
  }
  auto recording = writer->finishNow();
  ASSERT_TRUE(recording);
  EXPECT_EQ(recording->chunkCount(), 20);
  EXPECT_EQ(recording->plaintextByteCount(), static_cast<int64_t>(audio.size()));
  EXPECT_EQ(readBytes(writer->fileURL()).find(marker), std::string::npos);
  // The marker has 33 bytes and a frame adds 17 + 28 = 45, so the file holds 8 + 20 * 78 + 49 =
  // 1617 bytes. An exact size rules out padding, a lost frame and a second footer.
  EXPECT_EQ(fs::file_size(writer->fileURL()), 8 + 20 * (marker.size() + 45) + 49);
  EXPECT_EQ(recording->readAll(), audio);
  EXPECT_TRUE(failures.seen().empty());

  // Read back on the main loop, as Retry does.
  std::optional<std::vector<uint8_t>> read;
  bool done = false;
  // The callback arrives through the main loop, so this thread must run the loop instead of
  // blocking on a future. The callback writes to locals by reference, which is why the test waits
  // for it before going on.
  recording->decryptedData([&](std::optional<std::vector<uint8_t>> data, std::exception_ptr) {
    read = std::move(data);
    done = true;
  });
  platform::MainLoop::shared().runUntil([&] { return done; }, std::chrono::seconds(10));
  // An optional is compared with a vector, so a read that failed and delivered nothing is unequal
  // too.
  EXPECT_EQ(read, audio);

  recording->deleteRecording();
  EXPECT_FALSE(recording->fileExists());
  EXPECT_TRUE(recordingsIn(folder).empty());
}

TEST(RecoveryRecordingWriter, EveryFolderItMakesOnTheWayIsPrivate) {
  test::TempDir home;
  // Under this mask a plainly created folder would be 0755. Finding 0700 below shows that the
  // writer sets the mode itself. The mask belongs to the whole process and is put back right after
  // make.
  const mode_t previous = ::umask(022);
  // "Library" already exists, as it does in a real home: it keeps its mode.
  fs::create_directories(home.path() / "Library");
  ::chmod((home.path() / "Library").c_str(), 0755);
  auto writer = EncryptedRecoveryRecordingWriter::make(home.path() / "Library/Caches/Rirerezudu/Recovery", 100, nullptr, platform::MainLoop::shared());
  ::umask(previous);
  const struct {
    const char* folder;
    unsigned mode;
  } rows[] = {{"Library", 0755}, {"Library/Caches", 0700}, {"Library/Caches/Rirerezudu", 0700},
              {"Library/Caches/Rirerezudu/Recovery", 0700}};
  for (const auto& row : rows) {
    struct stat info {};
    // Fatal, since the mode read next means nothing if stat failed.
    ASSERT_EQ(::stat((home.path() / row.folder).c_str(), &info), 0) << row.folder;
    EXPECT_EQ(info.st_mode & 0777, row.mode) << row.folder;
  }
  writer->discard();
}

TEST(RecoveryRecordingWriter, NoFolderOnTheWayMayBeALink) {
  const std::vector<std::string> levels = {"Library", "Caches", "Rirerezudu", "Recovery"};
  for (std::size_t at = 0; at < levels.size(); ++at) {
    SCOPED_TRACE("a link in place of " + levels[at]);
    test::TempHome home;
    test::TempDir elsewhere;
    fs::path folder = home.home();
    // Builds the path level by level and places the link at one of them. Levels behind it are only
    // named, not created, so making them would be the writer's doing and would show in elsewhere.
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (i == at) {
        fs::create_directories(folder);
        fs::create_directory_symlink(elsewhere.path(), folder / levels[i]);
      }
      folder /= levels[i];
    }
    try {
      EncryptedRecoveryRecordingWriter::make(folder, 100, nullptr, platform::MainLoop::shared());
      ADD_FAILURE() << "a writer was made behind a link";
    } catch (const EncryptedRecoveryRecordingError& error) {
      EXPECT_EQ(error.kind(), Kind::couldNotCreateDirectory);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing is made behind the link";
    // The launch sweep does not clear a folder reached through a link either.
    if (at + 1 < levels.size()) {
      // This goes through the link and creates the remaining levels inside elsewhere, so it has to
      // come after the check that elsewhere is empty.
      fs::create_directories(folder);
      writeBytes(folder / "recovery-old.vtrec", "VTRECOV1");
      // The planted file has a name the sweep would otherwise remove, so its survival shows that
      // the sweep stopped before deleting.
      EXPECT_THROW(EncryptedRecoveryRecordingStore::sweepAbandonedRecordings(folder), fs::filesystem_error);
      EXPECT_TRUE(fs::exists(folder / "recovery-old.vtrec"));
    }
  }
}

TEST(RecoveryRecordingWriter, TheCapRefusesLaterChunksAndKeepsTheRecordingMadeSoFar) {
  test::TempDir dir;
  using R = EncryptedRecoveryRecordingWriter::AppendResult;
  Failures zeroFailures;
  // A cap of zero is refused when the writer is made, and no file is left from the attempt.
  EXPECT_THROW(EncryptedRecoveryRecordingWriter::make(dir.path(), 0, zeroFailures.handler(), platform::MainLoop::shared()),
               EncryptedRecoveryRecordingError);
  EXPECT_TRUE(recordingsIn(dir.path()).empty());

  Failures failures;
  auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), 10, failures.handler(), platform::MainLoop::shared());
  const struct {
    std::size_t size;
    // With a cap of 10, 4 + 6 fills it exactly and is accepted, and one more byte is refused. An
    // empty chunk is still accepted after that, as it adds nothing, and the last two bytes show
    // that the refusal lasts.
    R expected;
  } steps[] = {{4, R::accepted}, {6, R::accepted}, {1, R::limitReached}, {0, R::accepted}, {2, R::limitReached}};
  for (const auto& step : steps) EXPECT_EQ(writer->appendChunk(chunkOf(step.size, 9)), step.expected) << step.size;
  // Stopped, not broken: recovery may still use what it holds.
  EXPECT_FALSE(writer->recoveryUnavailable());
  auto recording = writer->finishNow();
  ASSERT_TRUE(recording);
  // Two frames, although three chunks were accepted: the empty one makes no frame.
  EXPECT_EQ(recording->chunkCount(), 2);
  EXPECT_EQ(recording->plaintextByteCount(), 10);
  EXPECT_EQ(recording->readAll().size(), 10u);
  // Two chunks were refused but the handler was told once.
  EXPECT_EQ(failures.seen(), std::vector<std::string>{"The encrypted recovery recording reached its safety limit."});
  // The limit still decides the answer after finishing; a finished writer that never reached its
  // cap says notAccepting.
  EXPECT_EQ(writer->appendChunk(chunkOf(1, 1)), R::limitReached);
}

// Chunks reach the file in batches: every accepted chunk lands once, in
// order, as its own frame, whether in a full batch, alone as the first, in
// the tail the finish sends, or before a cap that stops the writer.
TEST(RecoveryRecordingWriter, BatchedChunksLandInOrderWithNoneLost) {
  struct Case {
    std::string name;
    std::vector<std::size_t> chunks;
    int64_t cap;
    // In the last case fifty chunks of 1000 fit in 50,500 bytes and the next would make 51,000.
    // The leftover 500 bytes stay unused, because a chunk is never split.
    std::size_t accepted;  // chunks within the cap
  };
  const std::vector<Case> cases = {
      {"a single chunk", {960}, 1'000'000, 1},
      {"full batches and a tail", std::vector<std::size_t>(200, 960), 1'000'000, 200},
      {"a chunk larger than a batch", {960, 70'000, 3, 960}, 1'000'000, 4},
      {"the cap in the middle of a batch", std::vector<std::size_t>(100, 1000), 50'500, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), c.cap, nullptr, platform::MainLoop::shared());
    std::vector<uint8_t> expected;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const auto chunk = chunkOf(c.chunks[i], uint8_t(i));
      // The result is ignored on purpose, as the last case goes on appending after the cap. The
      // chunks to expect come from the accepted column instead.
      writer->appendChunk(chunk);
      if (i < c.accepted) expected.insert(expected.end(), chunk.begin(), chunk.end());
    }
    auto recording = writer->finishNow();
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->chunkCount(), int64_t(c.accepted));
    EXPECT_EQ(recording->plaintextByteCount(), int64_t(expected.size()));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 192,000 bytes of audio.
    EXPECT_TRUE(recording->readAll() == expected) << "every chunk once, in order";
    recording->deleteRecording();
  }
}

TEST(RecoveryRecordingWriter, EveryBoxOfARecordingHasItsOwnNonceAcrossBatches) {
  test::TempDir dir;
  auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), 1'000'000, nullptr, platform::MainLoop::shared());
  // Several batches' worth of chunks, each batch sealed in one run.
  for (std::size_t i = 0; i < 300; ++i) writer->appendChunk(chunkOf(1024, uint8_t(i)));
  auto recording = writer->finishNow();
  ASSERT_TRUE(recording);
  const std::string bytes = readBytes(recording->fileURL());
  std::set<std::string> nonces;
  std::size_t boxes = 0;
  // Walks the file by its unsealed fields alone, without the key, from one record to the next
  // until the end.
  for (std::size_t at = codec::header.size(); at < bytes.size();) {
    const bool frame = bytes[at] == '\x01';
    // The sealed length follows tag, sequence and plaintext length in a frame (1 + 8 + 4 = 13),
    // and tag and two totals in the footer (1 + 8 + 8 = 17).
    const std::size_t lengthAt = at + (frame ? 13 : 17);
    ASSERT_LE(lengthAt + 4, bytes.size());
    uint32_t sealed = 0;
    // Read from the highest byte down, because the field is stored with its lowest byte first.
    for (int i = 3; i >= 0; --i) sealed = (sealed << 8) | static_cast<uint8_t>(bytes[lengthAt + i]);
    // The box begins with its 12-byte nonce. A set drops duplicates, so any reuse leaves fewer
    // nonces than boxes.
    nonces.insert(bytes.substr(lengthAt + 4, 12));
    ++boxes;
    // The sealed length covers the nonce, ciphertext and tag, so this lands on the next record's
    // tag or on the end of the file.
    at = lengthAt + 4 + sealed;
  }
  EXPECT_EQ(boxes, 301u) << "300 frames and the footer";
  EXPECT_EQ(nonces.size(), boxes) << "a nonce used twice under one key gives the audio away";
  recording->deleteRecording();
}

TEST(RecoveryRecordingWriter, ConcurrentFinishesShareOneFooter) {
  test::TempDir dir;
  Failures failures;
  auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), 1'000'000, failures.handler(), platform::MainLoop::shared());
  for (int i = 0; i < 50; ++i) writer->appendChunk(chunkOf(100, uint8_t(i)));
  std::vector<std::future<std::shared_ptr<EncryptedRecoveryRecording>>> finishes;
  // Four threads and the callback below all ask to finish the same writer. The lambdas borrow the
  // local writer, so their futures are collected before the test returns.
  for (int i = 0; i < 4; ++i) finishes.push_back(std::async(std::launch::async, [&] { return writer->finishNow(); }));
  std::promise<std::shared_ptr<EncryptedRecoveryRecording>> viaCallback;
  writer->finish([&](auto recording, std::exception_ptr) { viaCallback.set_value(recording); });
  auto first = finishes[0].get();
  // Compares pointers: the callers must share one recording object, not equal copies.
  for (std::size_t i = 1; i < finishes.size(); ++i) EXPECT_EQ(finishes[i].get(), first);
  EXPECT_EQ(viaCallback.get_future().get(), first);
  // 50 frames of 100 + 45 bytes, the header and one footer make 7307 bytes. A second footer would
  // add 49.
  EXPECT_EQ(fs::file_size(first->fileURL()), 8 + 50 * 145 + 49);
  EXPECT_EQ(verdict(first->fileURL(), platform::aesGenerateKey()), "authenticationFailed");
  EXPECT_EQ(first->readAll().size(), 5000u);
  EXPECT_EQ(writer->appendChunk(chunkOf(1, 1)), EncryptedRecoveryRecordingWriter::AppendResult::notAccepting);
}

TEST(RecoveryRecordingWriter, DiscardAndFinishFollowTheWritersStates) {
  test::TempDir dir;
  {
    // Discarded, then finished: unavailable, the callback once, no file.
    Failures failures;
    auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), 1000, failures.handler(), platform::MainLoop::shared());
    writer->appendChunk(chunkOf(10, 1));
    writer->discard();
    // Already true when discard returns, without waiting for a finish.
    EXPECT_TRUE(writer->recoveryUnavailable());
    try {
      writer->finishNow();
      FAIL();
    } catch (const EncryptedRecoveryRecordingError& error) {
      EXPECT_EQ(error.kind(), Kind::unavailable);
    }
    // Finishing again fails again, but the handler is not told a second time.
    EXPECT_THROW(writer->finishNow(), EncryptedRecoveryRecordingError);
    EXPECT_EQ(failures.seen(), std::vector<std::string>{"The encrypted recovery recording became unavailable."});
    EXPECT_FALSE(fs::exists(writer->fileURL()));
    EXPECT_EQ(writer->finalizedRecording(), nullptr);
  }
  {
    // Finished, then discarded: the recording kept for Retry stays whole.
    Failures failures;
    auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), 1000, failures.handler(), platform::MainLoop::shared());
    writer->appendChunk(chunkOf(10, 1));
    // Nothing has finished this writer yet: finalizedRecording does so itself and returns the
    // result under a more general type, hence the cast.
    auto recording = std::dynamic_pointer_cast<EncryptedRecoveryRecording>(writer->finalizedRecording());
    ASSERT_TRUE(recording);
    writer->discard();
    // From here the recording alone has to keep the lease. Without it the sweep two lines below
    // would count the file as abandoned and remove it.
    writer.reset();
    EXPECT_EQ(recording->readAll(), chunkOf(10, 1));
    EXPECT_EQ(EncryptedRecoveryRecordingStore::sweepAbandonedRecordings(dir.path()).removed, 0);
    EXPECT_TRUE(failures.seen().empty());
    recording->deleteRecording();
  }
  {
    // A writer with nothing recorded hands out no recording and leaves no file.
    auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), 1000, nullptr, platform::MainLoop::shared());
    EXPECT_EQ(writer->finalizedRecording(), nullptr);
    EXPECT_FALSE(fs::exists(writer->fileURL()));
  }
}

TEST(RecoveryRecordingWriter, SnapshotsReturnTheChunksWrittenSoFar) {
  test::TempDir dir;
  auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), 1'000'000, nullptr, platform::MainLoop::shared());
  // Turns the callback into a return value. The promise is a local, which works because get waits
  // until it is set; the callback must come from another thread, since this one is blocked
  // meanwhile.
  auto snapshot = [&] {
    std::promise<std::pair<std::optional<std::vector<uint8_t>>, std::exception_ptr>> result;
    writer->snapshotData([&](auto data, std::exception_ptr error) { result.set_value({std::move(data), error}); });
    return result.get_future().get();
  };
  std::vector<uint8_t> expected;
  for (int i = 0; i < 3; ++i) {
    const auto chunk = chunkOf(300, uint8_t(i));
    writer->appendChunk(chunk);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
  }
  const auto [data, error] = snapshot();
  ASSERT_FALSE(error);
  EXPECT_EQ(data, expected);
  // Writing goes on while a snapshot reads; each sees a whole prefix.
  std::atomic<bool> stop = false;
  std::thread producer([&] {
    // Ends by itself even if stop is never seen. Together the chunks exceed the cap of 1,000,000
    // bytes, so late ones may be refused, which does no harm since the snapshots check just for
    // whole chunks.
    for (int i = 0; i < 400 && !stop; ++i) writer->appendChunk(chunkOf(3840, uint8_t(i)));
  });
  for (int i = 0; i < 10; ++i) {
    const auto [more, moreError] = snapshot();
    ASSERT_FALSE(moreError);
    ASSERT_TRUE(more);
    // Takes off the three 300-byte chunks written before. What remains must be a multiple of 3840,
    // zero included, or a snapshot has caught part of a chunk.
    EXPECT_EQ(0u, (more->size() - 900) % 3840);
  }
  stop = true;
  producer.join();
  writer->finishNow();
  // Once the writer is finished a snapshot gives an error and no audio; the recording is then the
  // way to read it.
  const auto [after, afterError] = snapshot();
  EXPECT_FALSE(after);
  EXPECT_TRUE(afterError);
}

TEST(RecoveryRecordingWriter, ReadingBackChecksTheRecordingsOwnTotals) {
  test::TempDir dir;
  auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), 1'000'000, nullptr, platform::MainLoop::shared());
  writer->appendChunk(chunkOf(64, 3));
  auto recording = writer->finishNow();
  // Describes the same file with its true totals, one chunk of 64 bytes, but with a fresh key. The
  // totals agree, so the failure comes from authentication.
  EncryptedRecoveryRecording wrongTotals(recording->fileURL(), platform::aesGenerateKey(), 1, 64, nullptr,
                                         platform::MainLoop::shared());
  try {
    wrongTotals.readAll();
    FAIL();
  } catch (const EncryptedRecoveryRecordingError& error) {
    EXPECT_EQ(error.kind(), Kind::authenticationFailed);
  }
  platform::CancellationSource cancel;
  // Cancelled before the read begins, so the outcome does not depend on timing. The recording is
  // still usable afterwards.
  cancel.cancel();
  EXPECT_THROW(recording->readAll(cancel.token()), platform::CancellationError);
  recording->deleteRecording();
  // With the file gone, opening it fails and the system's error comes through unchanged.
  EXPECT_THROW(recording->readAll(), std::system_error);
}

// ---- Lease and launch sweep

// A writer in another process: started by this test binary in the child role.
constexpr const char* kChildFolder = "RZ_RECOVERY_CHILD_FOLDER";

TEST(RecoveryRecordingChild, HoldsAWriterUntilKilled) {
  const char* folder = std::getenv(kChildFolder);
  // In an ordinary run the variable is unset and the test skips. Without this it would pause
  // forever.
  if (!folder) GTEST_SKIP() << "runs only as another test's child process";
  auto writer = EncryptedRecoveryRecordingWriter::make(folder, 1'000'000, nullptr, platform::MainLoop::shared());
  writer->appendChunk(chunkOf(320, 1));
  std::printf("ready %s\n", writer->fileURL().c_str());
  // Output to a pipe is buffered. Without the flush the parent would wait for the ready line while
  // this process sits in pause, holding its writer.
  std::fflush(stdout);
  ::pause();
}

TEST(RecoveryRecordingSweep, SkipsLiveWritersOfAnyProcessAndRemovesWhatADeadOneLeft) {
  test::TempDir dir;
  // Runs this same binary again with a filter for one test. The environment variable tells that
  // test which folder to use.
  test::ChildProcess child("/proc/self/exe", {"--gtest_filter=RecoveryRecordingChild.HoldsAWriterUntilKilled"},
                           {{kChildFolder, dir.path().string()}});
  // Waits for up to 100 rounds of 100 ms, about ten seconds. The ready line means that the child's
  // file exists and its lease is held; sweeping earlier would prove nothing.
  for (int i = 0; i < 100 && child.standardOutput().find("ready") == std::string::npos; ++i)
    child.collect(std::chrono::milliseconds(100));
  ASSERT_NE(child.standardOutput().find("ready"), std::string::npos) << child.standardError();
  auto ownWriter = EncryptedRecoveryRecordingWriter::make(dir.path(), 1000, nullptr, platform::MainLoop::shared());

  EXPECT_EQ(EncryptedRecoveryRecordingStore::sweepAbandonedRecordings(dir.path()),
            (EncryptedRecoveryRecordingStore::SweepCounts{0, 0}));
  EXPECT_EQ(recordingsIn(dir.path()).size(), 2u);
  // The lease cannot be taken twice, even through another descriptor here.
  EXPECT_THROW(RecoveryFileLease{ownWriter->fileURL()}, EncryptedRecoveryRecordingError);

  // SIGKILL runs no destructors, so the file is left as after a crash and the lease has to end
  // with the process. The wait makes sure it has ended before the sweep.
  child.signal(SIGKILL);
  child.wait();
  EXPECT_EQ(EncryptedRecoveryRecordingStore::sweepAbandonedRecordings(dir.path()),
            (EncryptedRecoveryRecordingStore::SweepCounts{1, 0}));
  ASSERT_EQ(recordingsIn(dir.path()), std::vector<fs::path>{ownWriter->fileURL()});

  // A writer dropped without finishing leaves its file to the next sweep.
  const fs::path dropped = ownWriter->fileURL();
  ownWriter.reset();
  EXPECT_EQ(EncryptedRecoveryRecordingStore::cleanupAbandonedRecordings(dir.path()), 1);
  EXPECT_FALSE(fs::exists(dropped));
}

// The launch sweep of another test's folder, as a user that owns none of it:
// root opens every folder, so only someone else meets one it may not read.
constexpr const char* kSweepFolder = "RZ_RECOVERY_SWEEP_FOLDER";

TEST(RecoveryRecordingChild, SweepsAsAnotherUser) {
  const char* folder = std::getenv(kSweepFolder);
  if (!folder) GTEST_SKIP() << "runs only as another test's child process";
  std::string said = "none";
  // Root gives up its rights here. A test run by an ordinary user keeps its identity, and the
  // folder's mode 0111 denies reading to its owner just the same.
  if (::geteuid() == 0 && ::setuid(65534) != 0) {
    said = "cannot become another user";
  } else {
    try {
      EncryptedRecoveryRecordingStore::sweepAbandonedRecordings(folder);
    } catch (const fs::filesystem_error& error) {
      said = error.what();
    }
  }
  // Printed in each case, with "none" if the sweep met no error, so the parent can tell a sweep
  // that succeeded from a child that never got here.
  std::printf("failure %s\n", said.c_str());
  std::fflush(stdout);
}

// The launch line carries the sweep's words: a folder reached through a link
// says so, and one this user may not read says it could not be opened, with
// the system's reason, never that a link was met.
TEST(RecoveryRecordingSweep, AFolderItCannotOpenIsNamedForWhatTheCheckMet) {
  const struct {
    const char* name;
    bool link;
    const char* said;
    const char* reason;
  } rows[] = {
      {"a link on the way", true, "the recovery folder is reached through a link", "Too many levels of symbolic links"},
      {"a folder this user may not read", false, "cannot open the recovery folder", "Permission denied"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    fs::path folder = dir.path() / "Recovery";
    std::string said;
    if (row.link) {
      fs::create_directories(dir.path() / "real" / "Recovery");
      // The link replaces a parent, not the last folder, so a check of the final component alone
      // would miss it.
      fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
      folder = dir.path() / "link" / "Recovery";
      try {
        EncryptedRecoveryRecordingStore::sweepAbandonedRecordings(folder);
      } catch (const fs::filesystem_error& error) {
        said = error.what();
      }
    } else {
      fs::create_directory(folder);
      writeBytes(folder / "recovery-old.vtrec", "VTRECOV1");
      // Searchable on the way (the test's own temporary folders for the
      // while), not readable at the end.
      std::vector<std::pair<fs::path, mode_t>> opened;
      // Goes from the test's folder up to, but not including, the root, gathering the folders
      // another user could not pass through.
      for (fs::path above = dir.path(); above != above.parent_path(); above = above.parent_path()) {
        struct stat info {};
        if (::stat(above.c_str(), &info) != 0 || (info.st_mode & S_IXOTH)) continue;
        // Only the owner may change a folder's mode, so a closed folder of someone else's makes
        // this test impossible here. Nothing has been changed yet at this point.
        if (info.st_uid != ::geteuid()) GTEST_SKIP() << above << " cannot be searched by another user";
        // Keeps the full mode, special bits included, for restoring it.
        opened.emplace_back(above, info.st_mode & 07777);
      }
      // Adds search permission for group and others without read permission. The recovery folder
      // itself then gets 0111, so the child can reach it but not list it.
      for (const auto& [path, mode] : opened) ::chmod(path.c_str(), mode | 0011);
      ::chmod(folder.c_str(), 0111);
      test::ChildProcess child("/proc/self/exe", {"--gtest_filter=RecoveryRecordingChild.SweepsAsAnotherUser"},
                               {{kSweepFolder, folder.string()}});
      child.wait();
      // Restored before any assertion, because the fatal one below returns from the test and would
      // leave the folders open.
      for (const auto& [path, mode] : opened) ::chmod(path.c_str(), mode);
      const std::string out = child.standardOutput();
      const auto at = out.find("failure ");
      ASSERT_NE(at, std::string::npos) << out << child.standardError();
      // Takes the text after the eight characters of "failure " up to the line's end, as the test
      // framework prints lines of its own around it.
      said = out.substr(at + 8, out.find('\n', at) - at - 8);
    }
    EXPECT_NE(said.find(std::string(row.said) + ": " + row.reason), std::string::npos) << said;
    // Holds in both directions: the word has to appear for the link and must not appear for the
    // unreadable folder.
    EXPECT_EQ(said.find("link") == std::string::npos, !row.link) << said;
    if (!row.link) {
      ::chmod(folder.c_str(), 0700);
      EXPECT_TRUE(fs::exists(folder / "recovery-old.vtrec")) << "nothing was removed";
    }
  }
}

TEST(RecoveryRecordingSweep, LeavesEverythingButAbandonedRecordingsAlone) {
  test::TempDir dir;
  // A folder that does not exist counts as having nothing to sweep.
  EXPECT_EQ(EncryptedRecoveryRecordingStore::cleanupAbandonedRecordings(dir.path() / "missing"), 0);
  const fs::path folder = dir.path() / "Recovery";
  // A directory with a matching extension: it must be neither removed nor entered.
  fs::create_directories(folder / "sub.vtrec");
  writeBytes(folder / "sub.vtrec" / "inner.vtrec", "VTRECOV1");
  writeBytes(folder / ".hidden.vtrec", "VTRECOV1");
  writeBytes(folder / "upper.VTREC", "VTRECOV1");
  writeBytes(folder / "note.txt", "keep");
  writeBytes(dir.path() / "target.vtrec", "outside");
  // A link whose name matches but whose target lies outside the folder. Both the link and the
  // target have to survive.
  fs::create_symlink(dir.path() / "target.vtrec", folder / "link.vtrec");
  // The one entry that qualifies: a regular, visible file with the exact extension and no lease on
  // it.
  writeBytes(folder / "recovery-old.vtrec", "VTRECOV1");
  EXPECT_EQ(EncryptedRecoveryRecordingStore::sweepAbandonedRecordings(folder),
            (EncryptedRecoveryRecordingStore::SweepCounts{1, 0}));
  for (const char* kept : {"sub.vtrec/inner.vtrec", ".hidden.vtrec", "upper.VTREC", "note.txt"})
    EXPECT_TRUE(fs::exists(folder / kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(folder / "link.vtrec"));
  EXPECT_EQ(readBytes(dir.path() / "target.vtrec"), "outside");
  EXPECT_FALSE(fs::exists(folder / "recovery-old.vtrec"));
  // A file in place of the folder is an error, not an empty sweep.
  EXPECT_THROW(EncryptedRecoveryRecordingStore::sweepAbandonedRecordings(dir.path() / "target.vtrec"),
               fs::filesystem_error);
}

// A disk that fills while a recording is written.
TEST(RecoveryRecordingDiskFull, ARecordingThatCannotGrowFailsOnceInWordsAndSparesItsNeighbours) {
  test::TempDir dir;
  auto earlier = EncryptedRecoveryRecordingWriter::make(dir.path(), 1'000'000, nullptr, platform::MainLoop::shared());
  earlier->append(chunkOf(960, 1));
  const auto kept = earlier->finishNow();
  ASSERT_TRUE(kept);

  std::mutex lock;
  std::vector<std::string> failures;
  // The handler runs on the writer's queue, hence the lock. It borrows both locals, which are
  // declared before the writer and so outlive it.
  auto writer = EncryptedRecoveryRecordingWriter::make(dir.path(), 1'000'000, [&](const std::string& text) {
    std::lock_guard guard(lock);
    failures.push_back(text);
  }, platform::MainLoop::shared());
  writer->append(chunkOf(960, 2));
  // The snapshot comes after the chunk's write on the writer's queue.
  std::promise<bool> written;
  writer->snapshotData([&](auto audio, auto) { written.set_value(audio.has_value()); });
  ASSERT_TRUE(written.get_future().get());
  {
    // One chunk makes the file 8 + 1005 = 1013 bytes, so the limit is 1113. The next frame also
    // needs 1005 bytes and can only be written in part. The limit covers the whole process, so the
    // block is kept short and lifts it before the results are checked.
    test::FileSizeLimit full(static_cast<rlim_t>(fs::file_size(writer->fileURL())) + 100);
    writer->append(chunkOf(960, 3));
    // Sent after the chunk that cannot fit, to show that later chunks do not cause a second
    // report.
    writer->append(chunkOf(960, 4));
    EXPECT_THROW(writer->finishNow(), std::system_error);
  }
  {
    std::lock_guard guard(lock);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("File too large"), std::string::npos) << failures[0];
  }
  EXPECT_TRUE(writer->recoveryUnavailable());
  // The failed writer turns chunks away by its return value and does not throw.
  EXPECT_EQ(writer->appendChunk(chunkOf(960, 5)), EncryptedRecoveryRecordingWriter::AppendResult::notAccepting);
  EXPECT_EQ(writer->finalizedRecording(), nullptr);
  // A recording with a hole cannot be transcribed whole, so its file goes;
  // the recording finished before the failure reads back untouched.
  EXPECT_FALSE(fs::exists(writer->fileURL()));
  EXPECT_EQ(kept->readAll(), chunkOf(960, 1));
  kept->deleteRecording();
}

}  // namespace
}  // namespace rz
