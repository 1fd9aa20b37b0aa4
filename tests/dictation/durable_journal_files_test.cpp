// The controller's durable recovery on real journal files: the journal a
// reviewed recording gets is an encrypted file in the recovery folder, and
// the journal a recording whose process ended left there is transcribed from
// that file, which goes only once its text was delivered. On the main loop
// and virtual time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>
#include <stdexcept>

#include "dictation/DictationController.h"
#include "support/silent_reviewer.h"
#include "platform/crypto.h"
#include "platform/serial_queue.h"
#include "recovery/DurableDictationJournalFile.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"
#include "saved_recording_fixture.h"

namespace rz {
namespace {

namespace fs = std::filesystem;

class DurableJournalFilesTest : public test::SavedRecordingFixture {
 public:
  static constexpr std::size_t kBuffers = 20;
  DurableJournalFilesTest() {
    DurableJournalKeys keys;
    keys.ownerKey = [owner = owner](bool) { return owner; };
    store = std::make_shared<DurableDictationJournalFileStore>(keys, world.scheduler());
    configure = [this](auto& c) {
      c.durableJournalStore = store;
      c.durableRecoveryEnabled = true;
      c.interruptedBatchTranscribe = [this](std::vector<uint8_t> audio,
                                            DictationControllerConfiguration::TextCompletion done) {
        uploaded = std::move(audio);
        answer = std::move(done);
      };
    };
  }

  std::vector<fs::path> journals() {
    std::vector<fs::path> out;
    const auto folder = DictationRecoveryLane::journalDirectory().value();
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".journal") out.push_back(entry.path());
    return out;
  }

  // The audio the journal `file` holds: each timed chunk's payload, less
  // its 8-byte time stamp.
  std::vector<std::size_t> audioIn(const fs::path& file) {
    std::vector<std::size_t> chunks;
    for (const auto& [type, size] : DurableDictationJournalFile::inspect(file, owner).records)
      if (type == DurableDictationJournal::timedAudioChunk) chunks.push_back(size - 8);
    return chunks;
  }

  platform::AESKey256 owner = platform::aesGenerateKey();
  std::shared_ptr<DurableDictationJournalFileStore> store;
  std::vector<uint8_t> uploaded;
  DictationControllerConfiguration::TextCompletion answer;
};

TEST_F(DurableJournalFilesTest, AnInterruptedJournalIsTranscribedFromItsFileAndGoesOnlyWithItsText) {
  // A reviewed recording keeps its audio in a durable journal file; its
  // process ends while it records, after the termination marked the
  // journal. What that leaves on disk is taken as it is then: the clean-up
  // that runs here as the recorder goes never runs in a process that ended.
  fs::path file;
  std::string leftOnDisk;
  {
    auto recorder = make([](auto& c) { c.dictationReviewer = std::make_shared<test::SilentReviewer>(); });
    recorder->start(DictationAttempt::startedWithoutGesture());
    drain();
    ASSERT_EQ(recorder->state(), State::recording);
    ASSERT_TRUE(eventually([&] { return journals().size() == 1u; }));
    file = journals().front();
    ASSERT_EQ(engine->render(kBuffers), kBuffers);
    ASSERT_TRUE(eventually([&] {
      DurableDictationJournalFile::queue().drain();
      return !audioIn(file).empty();
    }));
    ASSERT_NE(recorder->speechStreamSession(), nullptr);
    recorder->speechStreamSession()->markApplicationClosing();
    DurableDictationJournalFile::queue().drain();
    std::ifstream in(file, std::ios::binary);
    leftOnDisk.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The recorder's teardown ends the journal, as the process that ended
  // never did; its file is put back as it was left then, as a new file, so
  // that nothing of the teardown reaches it.
  ASSERT_TRUE(eventually([&] {
    DurableDictationJournalFile::queue().drain();
    for (const auto& [type, size] : DurableDictationJournalFile::inspect(file, owner).records)
      if (type == DurableDictationJournal::endOfAudio) return true;
    return false;
  }));
  fs::remove(file);
  {
    std::ofstream out(file, std::ios::binary);
    out << leftOnDisk;
  }
  ASSERT_EQ(journals(), std::vector<fs::path>{file});
  const auto chunks = audioIn(file);
  const std::size_t recorded = std::accumulate(chunks.begin(), chunks.end(), std::size_t{0});
  ASSERT_GT(recorded, 0u);

  for (bool uploadFails : {true, false}) {
    SCOPED_TRACE(uploadFails ? "the upload fails" : "the text comes back");
    events.clear();
    answer = nullptr;
    auto controller = make();
    std::optional<bool> restored;
    controller->recovery().restorePending(std::nullopt, std::nullopt, [&](bool taken) { restored = taken; });
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(answer); }));
    EXPECT_EQ(uploaded.size(), recorded);
    // Nothing is removed before the text is in hand.
    EXPECT_TRUE(fs::exists(file));
    if (uploadFails)
      answer(std::nullopt, std::make_exception_ptr(std::runtime_error("offline")));
    else
      answer(std::string("hello world"), nullptr);
    drain();
    EXPECT_EQ(restored, true);
    ASSERT_FALSE(events.empty());
    if (uploadFails) {
      EXPECT_TRUE(events.back().starts_with("failure '")) << events.back();
      EXPECT_TRUE(fs::exists(file));
    } else {
      EXPECT_EQ(events.back(), "transcript 'hello world' state=idle");
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

}  // namespace
}  // namespace rz
