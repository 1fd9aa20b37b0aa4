// The controller's durable recovery on real journal files: the journal a
// recording gets is an encrypted file in the recovery folder, and a journal
// an earlier recording let go of is transcribed from that file, which goes
// only once its text was delivered. On the main loop and virtual time.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "dictation/DictationController.h"
#include "support/dictation_controller_access.h"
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

  platform::AESKey256 owner = platform::aesGenerateKey();
  std::shared_ptr<DurableDictationJournalFileStore> store;
  std::vector<uint8_t> uploaded;
  DictationControllerConfiguration::TextCompletion answer;
};

TEST_F(DurableJournalFilesTest, AnInterruptedJournalIsTranscribedFromItsFileAndGoesOnlyWithItsText) {
  {
    auto recorder = make();
    std::shared_ptr<SpeechStreamRecoveryJournal> journal;
    DictationControllerTestAccess::makeRecoveryJournal(
        *recorder, [&](std::shared_ptr<SpeechStreamRecoveryJournal> made) { journal = made; });
    ASSERT_TRUE(eventually([&] { return journal != nullptr; }));
    auto durable = std::dynamic_pointer_cast<DurableDictationJournalFile>(journal->durable());
    ASSERT_NE(durable, nullptr);
    EXPECT_TRUE(durable->capturesActivity());
    ASSERT_EQ(journals(), std::vector<fs::path>{durable->url()});
    const auto now = platform::Runtime::clock().wallNow();
    durable->enqueue(DurableDictationJournal::timedAudioChunk,
                     DurableDictationJournal::timedPayload(std::vector<uint8_t>(3840, 1), now));
    durable->enqueue(DurableDictationJournal::timedAudioChunk,
                     DurableDictationJournal::timedPayload(std::vector<uint8_t>(3840, 2), now));
    DurableDictationJournalFile::queue().drain();
    // The run ends without an end record: the writer lets go of its file.
  }
  ASSERT_EQ(journals().size(), 1u);
  const fs::path file = journals().front();

  for (bool uploadFails : {true, false}) {
    SCOPED_TRACE(uploadFails ? "the upload fails" : "the text comes back");
    events.clear();
    answer = nullptr;
    auto controller = make();
    std::optional<bool> restored;
    controller->recovery().restorePending(std::nullopt, std::nullopt, [&](bool taken) { restored = taken; });
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(answer); }));
    EXPECT_EQ(uploaded.size(), 7680u);
    EXPECT_EQ(uploaded.front(), 1);
    EXPECT_EQ(uploaded.back(), 2);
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
