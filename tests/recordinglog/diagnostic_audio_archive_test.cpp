// The diagnostic audio archive: captures sealed chunk by chunk beside their
// sidecar, the limits of one capture, the spool's single owner, and the
// upload against the loopback evidence archive: the WAV bytes and headers,
// deletion only on an exact echo, retry timing and the seven-day expiry.
#include <gtest/gtest.h>
#include <malloc.h>

#include <set>

#include <nlohmann/json.hpp>

#include "evidence_test_support.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "recordinglog/ArchiveWire.h"
#include "recovery/file_size_limit.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::HTTPSTestReply;
using namespace std::chrono_literals;

constexpr const char* kToken = "kv_session_0123456789abcdef0123456789abcdef";
constexpr const char* kRecording = "0b7f5e0a-3c1d-4a8e-9f21-6d4c2b1a0e09";

uint32_t littleEndian(const std::string& bytes, std::size_t offset, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

std::string pcm(std::size_t bytes, char seed) {
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(seed + i * 7);
  return data;
}

// Bytes the allocator hands out now: the main thread's arena and the blocks
// mapped on their own (every large one, from any thread). Zero where an
// instrumented allocator stands in.
std::size_t heapInUse() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

class DiagnosticAudioArchiveTest : public test::LoopbackTest {
 protected:
  DiagnosticAudioArchiveTest() {
    vt.scheduler().setWallTime(std::chrono::system_clock::now());
    environment->setToken(kToken);
  }
  ~DiagnosticAudioArchiveTest() override {
    for (auto& made : made_) made->waitUntilIdle();
  }
  std::shared_ptr<DiagnosticAudioArchive> make() {
    made_.push_back(DiagnosticAudioArchive::make(spool, environment, vt.scheduler()));
    return made_.back();
  }
  // A finished capture of three 4,800-byte chunks, left in the spool.
  DiagnosticAudioMetadata capture(DiagnosticAudioArchive& archive, const std::string& recording = kRecording) {
    auto capture = archive.begin(recording, 24'000);
    EXPECT_TRUE(capture);
    if (!capture) return {};
    for (char seed : {'a', 'b', 'c'}) capture->append(pcm(4800, seed));
    capture->finish(false);
    archive.waitUntilIdle();
    return sidecars().empty() ? DiagnosticAudioMetadata{} : sidecars().back();
  }
  std::vector<DiagnosticAudioMetadata> sidecars() const {
    std::vector<DiagnosticAudioMetadata> found;
    if (!fs::exists(spool)) return found;
    for (const auto& entry : fs::directory_iterator(spool)) {
      if (entry.path().extension() != ".json") continue;
      found.push_back(DiagnosticAudioMetadata::decode(test::readBytes(entry.path())));
    }
    return found;
  }
  void pass(platform::Duration by, DiagnosticAudioArchive& archive) {
    ASSERT_TRUE(archive.waitUntilIdle());
    vt.scheduler().advance(by, [&] { ASSERT_TRUE(archive.waitUntilIdle()); });
    ASSERT_TRUE(archive.waitUntilIdle());
  }
  // Moves the wall clock and drains at once, as the end of a suspension does.
  void drainAfter(platform::Duration by, DiagnosticAudioArchive& audio) {
    vt.scheduler().setWallTime(vt.scheduler().clock().wallNow() + by);
    audio.setSuspended(true);
    audio.setSuspended(false);
    ASSERT_TRUE(audio.waitUntilIdle());
  }
  bool contains(const std::string& word) const {
    auto words = environment->words();
    return std::find(words.begin(), words.end(), word) != words.end();
  }

  test::TempDir root{"rz-audio"};
  fs::path spool = root.path() / "DiagnosticAudioPending" / "production";
  test::LoopbackEvidenceArchive archive{authority};
  std::shared_ptr<test::LoopbackAudioEnvironment> environment =
      std::make_shared<test::LoopbackAudioEnvironment>(archive.origin());

 private:
  std::vector<std::shared_ptr<DiagnosticAudioArchive>> made_;
};

TEST_F(DiagnosticAudioArchiveTest, ChunksAreSealedOneRecordEachWithTheirIndexBound) {
  auto audio = make();
  audio->setSuspended(true);
  EXPECT_FALSE(audio->begin("not-a-recording", 24'000));
  environment->setToken(std::nullopt);
  EXPECT_FALSE(audio->begin(kRecording, 24'000)) << "nothing is spooled for a signed-out user";
  EXPECT_FALSE(fs::exists(spool));
  environment->setToken(kToken);

  const auto metadata = capture(*audio);
  EXPECT_EQ(metadata.recording, kRecording);
  EXPECT_EQ(metadata.captureSession, ArchiveWire::sessionHash(kToken));
  EXPECT_EQ(metadata.bytes, 14'400);
  EXPECT_TRUE(metadata.complete);
  EXPECT_FALSE(metadata.failed);
  const auto chunkFile = spool / (metadata.file + ".encrypted");
  const auto chunks = test::readBytes(chunkFile);
  ASSERT_EQ(chunks.size(), 14'496u) << "3 x (4 + 4,828)";
  EXPECT_EQ(test::modeOf(chunkFile), 0600u);
  EXPECT_EQ(test::modeOf(spool / (metadata.file + ".json")), 0600u);
  EXPECT_EQ(test::modeOf(spool), 0700u);
  for (int i = 0; i < 3; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * 4832;
    EXPECT_EQ(littleEndian(chunks, at, 4), 4828u);
    const auto box = chunks.substr(at + 4, 4828);
    EXPECT_EQ(platform::aesGCMOpen(environment->secret, box, metadata.file + ":" + std::to_string(i)),
              pcm(4800, static_cast<char>('a' + i)));
    EXPECT_THROW(platform::aesGCMOpen(environment->secret, box, metadata.file + ":" + std::to_string(i + 1)),
                 platform::CryptoBoxError)
        << "a record moved to another place does not open";
  }
}

TEST_F(DiagnosticAudioArchiveTest, ACaptureBeyondItsLimitsIsClosedAsFailed) {
  auto audio = make();
  audio->setSuspended(true);
  struct Case {
    std::string name;
    std::vector<std::size_t> chunks;
    bool failed;
    int64_t bytes;
  };
  const std::vector<Case> cases = {
      {"the largest chunk", {DiagnosticAudioArchive::kMaximumChunkBytes}, false,
       static_cast<int64_t>(DiagnosticAudioArchive::kMaximumChunkBytes)},
      {"one byte more closes the capture", {4800, DiagnosticAudioArchive::kMaximumChunkBytes + 1, 4800}, true, 4800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    environment->clearWords();
    auto capture = audio->begin(kRecording, 24'000);
    for (auto size : c.chunks) capture->append(pcm(size, 'x'));
    capture->finish(false);
    capture->finish(true);  // only the first counts
    audio->waitUntilIdle();
    auto all = sidecars();
    ASSERT_FALSE(all.empty());
    auto found = std::find_if(all.begin(), all.end(), [&](const auto& m) { return m.bytes == c.bytes; });
    ASSERT_NE(found, all.end());
    EXPECT_TRUE(found->complete);
    EXPECT_EQ(found->failed, c.failed);
    EXPECT_EQ(contains("audio_capture_gap"), c.failed);
    if (!c.failed) {
      EXPECT_EQ(littleEndian(test::readBytes(spool / (found->file + ".encrypted")), 0, 4),
                DiagnosticAudioArchive::kMaximumBoxBytes);
    }
    fs::remove(spool / (found->file + ".json"));
  }
}

// The disk fills while the user speaks: a batch of records is cut short and
// the capture marked failed. It keeps only the records its sidecar counts,
// so once space returns it is uploaded, marked incomplete, and removed; it
// never waits out its retention unread.
TEST_F(DiagnosticAudioArchiveTest, ACaptureTheDiskFilledUnderIsUploadedMarkedIncompleteOnceSpaceReturns) {
  auto audio = make();
  audio->setSuspended(true);
  DiagnosticAudioMetadata metadata;
  {
    // The first chunk goes alone (4,832 bytes on file); the next batch of
    // fourteen is cut short by the full disk partway through its records.
    test::FileSizeLimit full(20'000);
    auto capture = audio->begin(kRecording, 24'000);
    ASSERT_TRUE(capture);
    for (int i = 0; i < 20; ++i) capture->append(pcm(4800, static_cast<char>('a' + i)));
    capture->finish(false);
    ASSERT_TRUE(audio->waitUntilIdle());
    ASSERT_EQ(sidecars().size(), 1u);
    metadata = sidecars()[0];
  }
  EXPECT_TRUE(contains("audio_capture_gap"));
  EXPECT_TRUE(metadata.complete);
  EXPECT_TRUE(metadata.failed);
  EXPECT_EQ(metadata.bytes, 4800);
  EXPECT_EQ(fs::file_size(spool / (metadata.file + ".encrypted")), 4832u) << "no record but those counted";

  environment->clearWords();
  audio->setSuspended(false);
  ASSERT_TRUE(audio->waitUntilIdle());
  const auto uploads = archive.requests("audio");
  ASSERT_EQ(uploads.size(), 1u) << testing::PrintToString(environment->words());
  EXPECT_EQ(uploads[0].request.header("x-rirerezudu-audio-complete"), "false");
  EXPECT_EQ(uploads[0].request.body.substr(44), pcm(4800, 'a'));
  EXPECT_EQ(environment->words(), std::vector<std::string>{"audio_uploaded"});
  EXPECT_TRUE(sidecars().empty());
  EXPECT_FALSE(fs::exists(spool / (metadata.file + ".encrypted")));
}

// Chunks reach the chunk file in batches: every accepted chunk lands once, in
// order, under its own index, whether it went in a full batch, the tail a
// finish or an overflow sends, or alone as the capture's first chunk.
TEST_F(DiagnosticAudioArchiveTest, BatchedChunksLandInOrderWithNoneLost) {
  auto audio = make();
  audio->setSuspended(true);
  // The plaintexts of the chunk file's records, opened with their indices.
  auto records = [&](const DiagnosticAudioMetadata& metadata) {
    std::vector<std::string> found;
    const auto bytes = test::readBytes(spool / (metadata.file + ".encrypted"));
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
      const auto length = littleEndian(bytes, at, 4);
      found.push_back(platform::aesGCMOpen(environment->secret, bytes.substr(at + 4, length),
                                           metadata.file + ":" + std::to_string(found.size())));
      at += 4 + length;
    }
    return found;
  };
  const auto batch = static_cast<std::size_t>(DiagnosticAudioArchive::kWriteBatchBytes);
  struct Case {
    std::string name;
    std::vector<std::size_t> chunks;
    bool overflowAtTheEnd;
  };
  const std::vector<Case> cases = {
      {"a single chunk", {1024}, false},
      {"full batches and a tail", std::vector<std::size_t>(150, 1000), false},
      {"a chunk as large as a batch", {1024, batch, 7, 1024}, false},
      {"an overflow sends what came before it", std::vector<std::size_t>(80, 1000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = audio->begin(kRecording, 24'000);
    ASSERT_TRUE(capture);
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      sent.push_back(pcm(c.chunks[i], static_cast<char>(i)));
      capture->append(sent.back());
    }
    if (c.overflowAtTheEnd) capture->append(pcm(DiagnosticAudioArchive::kMaximumChunkBytes + 1, 'o'));
    capture->finish(false);
    ASSERT_TRUE(audio->waitUntilIdle());
    const auto all = sidecars();
    ASSERT_EQ(all.size(), 1u);
    const auto& metadata = all.front();
    int64_t total = 0;
    for (const auto& chunk : sent) total += static_cast<int64_t>(chunk.size());
    EXPECT_EQ(metadata.bytes, total);
    EXPECT_TRUE(metadata.complete);
    EXPECT_EQ(metadata.failed, c.overflowAtTheEnd);
    const auto landed = records(metadata);
    EXPECT_EQ(landed.size(), sent.size());
    EXPECT_TRUE(landed == sent) << "every chunk once, in order";
    fs::remove(spool / (metadata.file + ".json"));
    fs::remove(spool / (metadata.file + ".encrypted"));
  }

  // Before any finish: the first chunk makes the capture's files at once,
  // and no more than a batch waits in memory.
  auto capture = audio->begin(kRecording, 24'000);
  capture->append(pcm(1000, 'f'));
  ASSERT_TRUE(audio->waitUntilIdle());
  ASSERT_EQ(sidecars().size(), 1u);
  const auto open = sidecars().front();
  EXPECT_FALSE(open.complete);
  EXPECT_EQ(records(open).size(), 1u);
  const std::size_t following = batch / 1000 + 1;
  for (std::size_t i = 0; i < following; ++i) capture->append(pcm(1000, 'g'));
  ASSERT_TRUE(audio->waitUntilIdle());
  EXPECT_EQ(records(open).size(), 1 + following);
  capture->finish(false);
}

TEST_F(DiagnosticAudioArchiveTest, EveryRecordHasItsOwnNonceAcrossBatches) {
  auto audio = make();
  audio->setSuspended(true);
  auto capture = audio->begin(kRecording, 24'000);
  ASSERT_TRUE(capture);
  // Several batches' worth of chunks, each batch sealed in one run.
  for (int i = 0; i < 200; ++i) capture->append(pcm(1024, static_cast<char>(i)));
  capture->finish(false);
  ASSERT_TRUE(audio->waitUntilIdle());
  const auto all = sidecars();
  ASSERT_EQ(all.size(), 1u);
  const auto bytes = test::readBytes(spool / (all.front().file + ".encrypted"));
  std::set<std::string> nonces;
  std::size_t records = 0;
  for (std::size_t at = 0; at + 4 <= bytes.size(); ++records) {
    const auto length = littleEndian(bytes, at, 4);
    nonces.insert(bytes.substr(at + 4, 12));
    at += 4 + length;
  }
  EXPECT_EQ(records, 200u);
  EXPECT_EQ(nonces.size(), records) << "a nonce used twice under one key gives the audio away";
}

TEST_F(DiagnosticAudioArchiveTest, ASecondSpoolOwnerWritesNothingAndUploadsNothing) {
  auto owner = make();
  owner->setSuspended(true);
  owner->resume();
  const auto kept = capture(*owner);

  auto second = make();
  second->resume();
  second->waitUntilIdle();
  EXPECT_TRUE(contains("audio_spool_unavailable"));
  auto refused = second->begin(kRecording, 24'000);
  ASSERT_TRUE(refused);
  refused->append(pcm(4800, 'z'));
  refused->finish(false);
  second->setSuspended(false);  // its drain must not touch the owner's capture
  second->waitUntilIdle();
  EXPECT_TRUE(contains("audio_capture_gap"));
  EXPECT_TRUE(contains("audio_finalize_failed"));
  EXPECT_EQ(sidecars().size(), 1u) << "only the owner's capture";
  pass(1min, *second);
  EXPECT_TRUE(archive.requests("audio").empty());
  EXPECT_TRUE(fs::exists(spool / (kept.file + ".encrypted")));
}

TEST_F(DiagnosticAudioArchiveTest, AnUploadSendsTheWAVAndDeletesOnlyOnAnExactEcho) {
  struct Case {
    std::string name;
    std::function<HTTPSTestReply(const test::ArchivedRequest&)> reply;
  };
  auto echo = [](std::function<void(json&)> change) {
    return [change](const test::ArchivedRequest& request) {
      json reply{{"dictation_id", request.request.header("x-rirerezudu-dictation-id").value_or("")},
                 {"file_id", request.request.header("x-rirerezudu-file-id").value_or("")},
                 {"sha256", request.request.header("x-rirerezudu-sha256").value_or("")}};
      change(reply);
      return HTTPSTestReply::with(200, reply.dump());
    };
  };
  const std::vector<Case> refusals = {
      {"an upper-case digest", echo([](json& r) {
         auto text = r["sha256"].get<std::string>();
         std::transform(text.begin(), text.end(), text.begin(), ::toupper);
         r["sha256"] = text;
       })},
      {"another file", echo([](json& r) { r["file_id"] = "00000000-0000-4000-8000-000000000000"; })},
      {"no recording", echo([](json& r) { r.erase("dictation_id"); })},
      {"a number for the digest", echo([](json& r) { r["sha256"] = 1; })},
      {"201", [](const test::ArchivedRequest&) { return HTTPSTestReply::with(201, "{}"); }},
      {"a redirect", [](const test::ArchivedRequest&) {
         return HTTPSTestReply::with(307, "", {{"Location", "https://example.com/audio"}});
       }},
      {"200 that is no JSON", [](const test::ArchivedRequest&) { return HTTPSTestReply::with(200, "stored"); }},
      {"a dropped connection", [](const test::ArchivedRequest&) { return HTTPSTestReply::drop(); }},
  };
  auto audio = make();
  audio->setSuspended(true);
  const auto metadata = capture(*audio);
  const auto chunkFile = spool / (metadata.file + ".encrypted");
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    SCOPED_TRACE(refusals[i].name);
    environment->clearWords();
    // The case by value: the server's thread may still answer while the loop
    // moves on to the next one.
    archive.script([reply = refusals[i].reply](const test::ArchivedRequest& request,
                                               std::size_t) -> std::optional<HTTPSTestReply> {
      if (request.route == "audio") return reply(request);
      return std::nullopt;
    });
    const auto before = archive.requests("audio").size();
    drainAfter(i == 0 ? 0s : 61s, *audio);
    ASSERT_EQ(archive.requests("audio").size(), before + 1);
    EXPECT_EQ(environment->words(), std::vector<std::string>{"audio_retry_pending"});
    EXPECT_TRUE(fs::exists(chunkFile));
    EXPECT_TRUE(fs::exists(spool / (metadata.file + ".json")));
    EXPECT_FALSE(fs::exists(spool / (metadata.file + ".upload.wav")));
    drainAfter(45s, *audio);
    EXPECT_EQ(archive.requests("audio").size(), before + 1) << "not again within 60 s";
  }

  archive.script(nullptr);
  drainAfter(16s, *audio);
  auto uploads = archive.requests("audio");
  const auto& sent = uploads.back().request;
  const auto& wav = sent.body;
  ASSERT_EQ(wav.size(), 14'444u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(littleEndian(wav, 4, 4), 14'436u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(littleEndian(wav, 16, 4), 16u);
  EXPECT_EQ(littleEndian(wav, 20, 2), 1u);
  EXPECT_EQ(littleEndian(wav, 22, 2), 1u);
  EXPECT_EQ(littleEndian(wav, 24, 4), 24'000u);
  EXPECT_EQ(littleEndian(wav, 28, 4), 48'000u);
  EXPECT_EQ(littleEndian(wav, 32, 2), 2u);
  EXPECT_EQ(littleEndian(wav, 34, 2), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(littleEndian(wav, 40, 4), 14'400u);
  EXPECT_EQ(wav.substr(44), pcm(4800, 'a') + pcm(4800, 'b') + pcm(4800, 'c'));
  EXPECT_EQ(sent.header("content-type"), "audio/wav");
  EXPECT_EQ(sent.header("content-length"), "14444");
  EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(sent.header("x-rirerezudu-audio-complete"), "true");
  EXPECT_EQ(sent.header("x-rirerezudu-sample-rate"), "24000");
  EXPECT_EQ(sent.header("x-rirerezudu-dictation-id"), kRecording);
  EXPECT_EQ(sent.header("x-rirerezudu-file-id"), metadata.file);
  EXPECT_EQ(sent.header("x-rirerezudu-capture-session"), ArchiveWire::sessionHash(kToken));
  EXPECT_EQ(sent.header("x-rirerezudu-sha256"), ArchiveWire::digest(wav));
  EXPECT_EQ(archive.storedAudio().size(), 1u);
  EXPECT_TRUE(contains("audio_uploaded"));
  EXPECT_FALSE(fs::exists(chunkFile));
  EXPECT_TRUE(sidecars().empty());
  drainAfter(2min, *audio);
  EXPECT_EQ(archive.requests("audio").size(), uploads.size()) << "sent once";
}

// A capture as long as a long dictation becomes its WAV on disk one record at
// a time while it is hashed: what the making holds in memory stays a couple
// of records' worth, not the capture, and the file holds the header and
// every record in order under the digest it answers.
TEST_F(DiagnosticAudioArchiveTest, AWAVIsWrittenToStorageRecordByRecord) {
  if (heapInUse() == 0) GTEST_SKIP() << "the allocator in use keeps no figures";
  constexpr int kRecords = 24;
  constexpr auto kChunk = DiagnosticAudioArchive::kMaximumChunkBytes;
  auto audio = make();
  audio->setSuspended(true);
  auto capture = audio->begin(kRecording, 24'000);
  ASSERT_TRUE(capture);
  for (int i = 0; i < kRecords; ++i) {
    capture->append(pcm(kChunk, static_cast<char>('a' + i)));
    ASSERT_TRUE(audio->waitUntilIdle());
  }
  capture->finish(false);
  ASSERT_TRUE(audio->waitUntilIdle());
  const auto metadata = sidecars().back();
  ASSERT_EQ(metadata.bytes, static_cast<int64_t>(kRecords * kChunk));

  const auto wavPath = root.path() / "made.wav";
  const std::size_t before = heapInUse();
  std::size_t peak = before;
  int records = 0;
  // Asked once a record, before that record is read.
  const auto digest = DiagnosticAudioArchive::makeWAV(spool / (metadata.file + ".encrypted"), metadata, wavPath,
                                                      environment->secret, [&] {
                                                        ++records;
                                                        peak = std::max(peak, heapInUse());
                                                        return false;
                                                      });
  EXPECT_EQ(records, kRecords);
  EXPECT_LT(peak - before, std::size_t{4} << 20) << "a 24 MiB capture is never in memory whole";

  const auto wav = test::readBytes(wavPath);
  ASSERT_EQ(wav.size(), 44 + kRecords * kChunk);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(littleEndian(wav, 40, 4), kRecords * kChunk);
  for (int i = 0; i < kRecords; ++i)
    EXPECT_TRUE(wav.compare(44 + i * kChunk, kChunk, pcm(kChunk, static_cast<char>('a' + i))) == 0) << "record " << i;
  EXPECT_EQ(digest, ArchiveWire::digest(wav));
  EXPECT_EQ(test::modeOf(wavPath), 0600u);
}

// The upload's WAV is a temporary that no crash may leave to be trusted: one
// a killed upload left behind (cut short, or stale) is removed by the next
// spool, which makes it again from the capture and sends the capture whole.
TEST_F(DiagnosticAudioArchiveTest, AWAVAnUploadLeftBehindIsMadeAgainFromTheCapture) {
  const std::string leftovers[] = {"", "RIFF", std::string(20'000, 'x')};
  for (const auto& leftover : leftovers) {
    SCOPED_TRACE(leftover.size());
    fs::remove_all(spool);
    DiagnosticAudioMetadata metadata;
    {
      auto first = DiagnosticAudioArchive::make(spool, environment, vt.scheduler());
      first->setSuspended(true);
      metadata = capture(*first);
      ASSERT_TRUE(first->waitUntilIdle());
    }
    const auto wavPath = spool / (metadata.file + ".upload.wav");
    ASSERT_FALSE(platform::files::atomicWrite(wavPath, leftover, 0600));
    const auto before = archive.requests("audio").size();
    auto next = make();
    drainAfter(0s, *next);
    const auto uploads = archive.requests("audio");
    ASSERT_EQ(uploads.size(), before + 1);
    const auto& wav = uploads.back().request.body;
    EXPECT_EQ(wav.size(), 14'444u);
    EXPECT_EQ(wav.substr(44), pcm(4800, 'a') + pcm(4800, 'b') + pcm(4800, 'c'));
    EXPECT_EQ(uploads.back().request.header("x-rirerezudu-sha256"), ArchiveWire::digest(wav));
    EXPECT_FALSE(fs::exists(wavPath));
    EXPECT_TRUE(sidecars().empty()) << "the capture was uploaded and let go";
  }
}

TEST_F(DiagnosticAudioArchiveTest, CapturesExpireSevenDaysAfterTheyStartedDamagedOnesToo) {
  auto audio = make();
  audio->setSuspended(true);
  auto kept = capture(*audio);
  fs::create_directories(spool);
  const std::string damagedOld = "3e41702d-6f40-4db1-8c54-90a75e4d3b32";
  const std::string damagedNew = "4f52813e-7051-4ec2-9d65-a1b86f5e4c43";
  for (const auto& id : {damagedOld, damagedNew}) {
    std::ofstream(spool / (id + ".json")) << "{cut";
    std::ofstream(spool / (id + ".encrypted")) << "sealed";
  }
  fs::last_write_time(spool / (damagedOld + ".json"), fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  fs::last_write_time(spool / (damagedNew + ".json"), fs::file_time_type::clock::now() + std::chrono::hours(24 * 2));
  environment->setToken(std::nullopt);  // expiry does not wait for a session

  vt.scheduler().setWallTime(kept.started + DiagnosticAudioArchive::kRetention);
  audio->setSuspended(false);
  audio->waitUntilIdle();
  EXPECT_TRUE(fs::exists(spool / (kept.file + ".json"))) << "exactly seven days old remains";
  EXPECT_FALSE(fs::exists(spool / (damagedOld + ".json")));
  EXPECT_FALSE(fs::exists(spool / (damagedOld + ".encrypted")));
  EXPECT_TRUE(fs::exists(spool / (damagedNew + ".json")));

  vt.scheduler().setWallTime(kept.started + DiagnosticAudioArchive::kRetention + 1s);
  audio->setSuspended(true);
  audio->setSuspended(false);
  audio->waitUntilIdle();
  EXPECT_FALSE(fs::exists(spool / (kept.file + ".json")));
  EXPECT_FALSE(fs::exists(spool / (kept.file + ".encrypted")));
  auto words = environment->words();
  EXPECT_EQ(std::count(words.begin(), words.end(), "audio_expired"), 2);
  EXPECT_TRUE(archive.requests("audio").empty());
}

// This process alone writes in the spool it owns, so a drain that finds no
// sidecar leaves the timer unarmed (an idle helper is not woken every 30 s
// to list an empty folder) until a capture saves one; drains then come back
// on the timer's beat, 2 s after resume and every 30 s from there. The
// expiry of a capture shows when a drain runs.
TEST_F(DiagnosticAudioArchiveTest, WithAnEmptySpoolTheTimerSleepsAndACaptureBringsItBackOnItsBeat) {
  auto audio = make();
  const std::size_t others = vt.scheduler().pendingTimers();
  audio->resume();
  ASSERT_TRUE(audio->waitUntilIdle());
  EXPECT_EQ(vt.scheduler().pendingTimers(), others + 1) << "the first drain, 2 s away";
  pass(2s, *audio);
  EXPECT_EQ(vt.scheduler().pendingTimers(), others) << "an empty spool: no timer armed";
  pass(8s, *audio);  // 10 s after resume

  auto capture = audio->begin(kRecording, 24'000);
  ASSERT_TRUE(capture);
  capture->append(pcm(4800, 'a'));
  environment->setToken(std::nullopt);  // kept, not sent: only expiry can act on it
  capture->finish(false);
  ASSERT_TRUE(audio->waitUntilIdle());
  ASSERT_EQ(sidecars().size(), 1u);
  EXPECT_EQ(vt.scheduler().pendingTimers(), others + 1);

  vt.scheduler().setWallTime(sidecars().front().started + DiagnosticAudioArchive::kRetention + 1s);
  pass(21s + 999ms, *audio);
  EXPECT_FALSE(contains("audio_expired")) << "the beat is 32 s after resume";
  pass(1ms, *audio);
  EXPECT_TRUE(contains("audio_expired"));
  EXPECT_TRUE(sidecars().empty());
  EXPECT_EQ(vt.scheduler().pendingTimers(), others) << "empty again: the timer waits";
}

TEST_F(DiagnosticAudioArchiveTest, AnotherSessionsCaptureWaitsForTheOwnerCheck) {
  auto audio = make();
  audio->setSuspended(true);
  const auto metadata = capture(*audio);
  environment->setToken("kv_session_fedcba9876543210fedcba9876543210");
  archive.setOwnedCaptures({});
  environment->clearWords();
  audio->setSuspended(false);
  audio->waitUntilIdle();
  EXPECT_EQ(archive.requests("owner").size(), 1u);
  EXPECT_TRUE(archive.requests("audio").empty());
  EXPECT_TRUE(environment->words().empty()) << "a refusal is no failure to report";
  EXPECT_TRUE(fs::exists(spool / (metadata.file + ".encrypted")));

  archive.setOwnedCaptures({metadata.captureSession});
  drainAfter(61s, *audio);
  EXPECT_EQ(archive.requests("audio").size(), 1u);
  EXPECT_FALSE(fs::exists(spool / (metadata.file + ".encrypted")));
}

}  // namespace
}  // namespace rz
