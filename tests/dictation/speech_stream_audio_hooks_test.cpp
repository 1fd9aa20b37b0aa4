// The speech stream's audio hooks, the batch recovery's capture and the
// diagnostic audio copy: what a failing audio input leaves of the captured
// audio.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dictation/DictationController.h"
#include "foundation/UserFacingFailure.h"
#include "foundation/captured_diagnostics.h"
#include "platform/audio_buffer.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/microphone_authorization.h"
#include "platform/text.h"
#include "recordinglog/DiagnosticAudioArchive.h"
#include "recordinglog/evidence_test_support.h"
#include "recovery/RecoveryStorage.h"
#include "reporting/DictationFeedback.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "speechstream/SpeechStreamErrors.h"
#include "support/dictation_controller_fixture.h"
#include "support/engine_capture_starter.h"
#include "platform/coro.h"

namespace rz {
namespace {

using State = DictationController::State;

class CapturingRecovery final : public SupplementalDictationRecovering {
 public:
  CapturingRecovery() {
    capture_->isAvailable = [] { return true; };
    capture_->append = [this](std::span<const uint8_t> chunk) {
      bytes += static_cast<int64_t>(chunk.size());
      ++blocks;
    };
    capture_->discard = [this] { ++discards; };
  }
  std::shared_ptr<SupplementalRecoveryCapture> capture() const override { return capture_; }
  bool ownsPresentation() const override { return owns; }
  void stopMonitoring() override {}
  void cancel() override {}
  void takeOwnership() override {
    owns = true;
    ++takeovers;
  }

  bool owns = false;
  int takeovers = 0;
  std::atomic<int64_t> bytes{0};
  // One per tap buffer the input converted (an input that failed for good
  // converts no more).
  std::atomic<int> blocks{0};
  std::atomic<int> discards{0};

 private:
  std::shared_ptr<SupplementalRecoveryCapture> capture_ = std::make_shared<SupplementalRecoveryCapture>();
};

// A buffer that claims no sample rate, which no converter takes.
platform::PCMBuffer unconvertibleBuffer() {
  auto buffer = platform::PCMBuffer::make(platform::AudioFormat::float32Interleaved(48000, 1), 480);
  buffer->frameLength = 480;
  buffer->format = platform::AudioFormat::float32Interleaved(0, 1);
  return *buffer;
}

// A recording whose stream is stood in and never reads its audio input (the
// test holds the input the recording made), beside a batch recovery that
// captures what the input converts.
class SpeechStreamAudioHooksTest : public test::DictationControllerFixture {
 public:
  class UnreadStream final : public SpeechStreamSessionControlling {
   public:
    platform::Task<std::string> finish() override { co_return ""; }
    platform::Task<std::string> retryRetainedAudio() override { co_return ""; }
    platform::Task<std::shared_ptr<SpeechStreamRecoveryJournal>> detachRecordingForFeedback() override {
      co_return nullptr;
    }
    void cancel() override {}
  };

  void standIn(DictationController::Configuration& configuration, std::shared_ptr<CapturingRecovery> recovery) {
    configuration.supplementalRecoveryFactory = [recovery](const SupplementalRecoveryContext&) { return recovery; };
    configuration.speechStreamSessionFactory = [this](uint64_t, std::shared_ptr<SpeechStreamAudioInput> made,
                                                      DictationSpeechStreamReports) {
      input = std::move(made);
      return std::make_shared<UnreadStream>();
    };
  }

  // The tap's buffers reach the input on the fan-out's queue: waits until
  // the recovery's capture heard `count` converted blocks in all.
  bool captureHeard(const CapturingRecovery& recovery, int count) {
    return eventually([&] { return recovery.blocks.load() >= count; }) && recovery.blocks.load() == count;
  }

  std::shared_ptr<test::ControllerEngine> engine;
  std::shared_ptr<SpeechStreamAudioInput> input;
};

TEST_F(SpeechStreamAudioHooksTest, OnlyBackPressureLeavesTheRecoveryCaptureItsAudioAndItTakesOver) {
  struct Case {
    const char* name;
    int goodBuffers;  // tap buffers; the stream never reads them
    bool thenUnconvertible;
    SpeechStreamSessionError error;
    int discards;
  };
  const Case cases[] = {
      {"back-pressure", 2000, false, SpeechStreamSessionError::audioBackpressure(), 0},
      {"a buffer no converter takes", 10, true, SpeechStreamSessionError::audioConversionFailed(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationController::Configuration configuration;
    configuration.speechStreamPreparationFactory = [](uint64_t, SpeechStreamMode,
                                                      DictationControllerConfiguration::PreparationCompletion) {};
    auto recovery = std::make_shared<CapturingRecovery>();
    standIn(configuration, recovery);
    auto controller = makeController(std::move(configuration));
    engine = std::make_shared<test::ControllerEngine>(controller);
    std::vector<std::string> failures;
    observerOf(controller).onFailure = [&](const std::string& text) { failures.push_back(text); };
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    ASSERT_EQ(controller->state(), State::recording);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(engine->render(c.goodBuffers), static_cast<std::size_t>(c.goodBuffers));
    ASSERT_TRUE(captureHeard(*recovery, c.goodBuffers));
    if (c.thenUnconvertible) input->append(unconvertibleBuffer());
    drain();
    EXPECT_GT(recovery->bytes.load(), 0) << "the capture took the converted audio";
    EXPECT_EQ(recovery->discards.load(), c.discards);
    // The batch recovery, whose capture still works, becomes the live backup:
    // the user keeps dictating and hears of no failure.
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(controller->state(), State::recording);
    EXPECT_EQ(recovery->takeovers, 1);
    const auto takeovers = diagnostics.messages("[PrimarySpeechRecovery]");
    ASSERT_FALSE(takeovers.empty());
    EXPECT_EQ(takeovers.front(), "[PrimarySpeechRecovery] session=" + std::to_string(controller->currentSessionID()) +
                                     " phase=takeover preserved=true isRecording=true partialDelivered=false");
    // After back-pressure the microphone still reaches the capture that took
    // over; a conversion failure made the captured audio untrustworthy.
    const int64_t keptBytes = recovery->bytes.load();
    EXPECT_EQ(engine->render(5), 5u);
    if (c.discards == 0) {
      ASSERT_TRUE(captureHeard(*recovery, c.goodBuffers + 5));
      EXPECT_GT(recovery->bytes.load(), keptBytes);
      // An update requirement cancels the speech stream's session, which
      // cancels its input: the capture that took over still hears the user.
      input->cancel();
      const int64_t beforeCancel = recovery->bytes.load();
      EXPECT_EQ(engine->render(5), 5u);
      ASSERT_TRUE(captureHeard(*recovery, c.goodBuffers + 10));
      EXPECT_GT(recovery->bytes.load(), beforeCancel);
      controller->discard("test");
    } else {
      // The discard's fan-out cancel delivers every buffer handed over
      // before it, and the cancelled input would still convert them: none
      // reached the capture.
      controller->discard("test");
      EXPECT_EQ(recovery->bytes.load(), keptBytes);
      EXPECT_EQ(recovery->blocks.load(), c.goodBuffers);
    }
  }
}

// The sidecars of the captures spooled in `spool`.
std::vector<DiagnosticAudioMetadata> spooledCaptures(const std::filesystem::path& spool) {
  std::vector<DiagnosticAudioMetadata> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(spool, error))
    if (entry.path().extension() == ".json")
      found.push_back(DiagnosticAudioMetadata::decode(test::readBytes(entry.path())));
  return found;
}

TEST_F(SpeechStreamAudioHooksTest, ARecordingSpoolsADiagnosticCopyOfWhatItStreamsUntilItsInputEnds) {
  struct Case {
    const char* name;
    bool signedIn;
    int goodBuffers;  // the stream never reads them
    bool thenUnconvertible;
    bool failed;  // the copy's audio is marked lost
  };
  const Case cases[] = {
      {"the input finishes", true, 10, false, false},
      // Back-pressure loses nothing the copy holds, and does not end it.
      {"back-pressure", true, 2000, false, false},
      {"a buffer no converter takes", true, 10, true, true},
      {"signed out", false, 10, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir spool{"rz-diagnostic-audio"};
    // Nothing is uploaded here: the archive only spools.
    auto environment = std::make_shared<test::LoopbackAudioEnvironment>("https://127.0.0.1:9");
    if (c.signedIn) environment->setToken(std::string("kv_session_0123456789abcdef0123456789abcdef"));
    auto archive = DiagnosticAudioArchive::make(spool.path(), environment, world.scheduler());
    archive->setSuspended(true);
    DictationController::Configuration configuration;
    configuration.speechStreamPreparationFactory = [](uint64_t, SpeechStreamMode,
                                                      DictationControllerConfiguration::PreparationCompletion) {};
    configuration.diagnosticAudioArchive = archive;
    auto recovery = std::make_shared<CapturingRecovery>();
    standIn(configuration, recovery);
    auto controller = makeController(std::move(configuration));
    engine = std::make_shared<test::ControllerEngine>(controller);
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    ASSERT_EQ(controller->state(), State::recording);
    const std::string recording = platform::lowercased(controller->feedbackTrace()->id());
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(engine->render(c.goodBuffers), static_cast<std::size_t>(c.goodBuffers));
    ASSERT_TRUE(captureHeard(*recovery, c.goodBuffers));
    if (c.thenUnconvertible) input->append(unconvertibleBuffer());
    drain();
    ASSERT_TRUE(archive->waitUntilIdle());
    const auto whileRecording = spooledCaptures(spool.path());
    if (c.signedIn) {
      ASSERT_EQ(whileRecording.size(), 1u);
      EXPECT_EQ(whileRecording[0].complete, c.failed) << "open while the input runs, ended by its failure";
    } else {
      EXPECT_TRUE(whileRecording.empty()) << "nothing is spooled for a signed-out user";
    }
    const int64_t heard = recovery->bytes.load();
    controller->discard("test");
    drain();
    ASSERT_TRUE(archive->waitUntilIdle());

    const auto captures = spooledCaptures(spool.path());
    if (!c.signedIn) {
      EXPECT_TRUE(captures.empty());
      continue;
    }
    ASSERT_EQ(captures.size(), 1u);
    const auto& copy = captures[0];
    EXPECT_EQ(copy.recording, recording) << "filed under the dictation's feedback trace";
    EXPECT_EQ(copy.sampleRate, 24000);
    EXPECT_TRUE(copy.complete);
    EXPECT_EQ(copy.failed, c.failed);
    EXPECT_GT(copy.bytes, 0);
    // Every canonical byte the input converted before it ended, as the
    // batch recovery's capture heard it.
    if (!c.failed) {
      EXPECT_EQ(copy.bytes, recovery->bytes.load());
    }
    EXPECT_LE(copy.bytes, recovery->bytes.load());
    EXPECT_GE(recovery->bytes.load(), heard);
  }
}

TEST_F(SpeechStreamAudioHooksTest, ABufferTheTapCannotCopyEndsTheDictationButKeepsTheCapturedAudio) {
  DictationController::Configuration configuration;
  configuration.speechStreamPreparationFactory = [](uint64_t, SpeechStreamMode,
                                                    DictationControllerConfiguration::PreparationCompletion) {};
  auto recovery = std::make_shared<CapturingRecovery>();
  standIn(configuration, recovery);
  auto controller = makeController(std::move(configuration));
  engine = std::make_shared<test::ControllerEngine>(controller);
  std::vector<std::string> failures;
  observerOf(controller).onFailure = [&](const std::string& text) { failures.push_back(text); };
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(controller->state(), State::recording);
  const std::string session = std::to_string(controller->currentSessionID());
  EXPECT_EQ(engine->render(10), 10u);
  ASSERT_TRUE(captureHeard(*recovery, 10));
  EXPECT_GT(recovery->bytes.load(), 0);
  // The tap's copy of the next buffer finds no memory.
  platform::PCMBuffer::setAllocationFailureForTesting(true);
  const std::size_t rendered = engine->render(1);
  platform::PCMBuffer::setAllocationFailureForTesting(false);
  EXPECT_EQ(rendered, 1u);
  drain();
  EXPECT_EQ(failures, std::vector<std::string>{UserFacingFailure::approved(
                          SpeechStreamSessionError::audioBufferUnavailable().userText(), UserFacingFailure::dictation)});
  EXPECT_EQ(diagnostics.messages("[SpeechStream] session=" + session + " phase=audio_copy_failed"),
            std::vector<std::string>{"[SpeechStream] session=" + session + " phase=audio_copy_failed"});
  EXPECT_EQ(recovery->discards.load(), 0);
  EXPECT_EQ(controller->state(), State::idle);
}

}  // namespace
}  // namespace rz
