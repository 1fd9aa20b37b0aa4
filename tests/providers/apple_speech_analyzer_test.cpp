// The on-device analyzer over the simulated platform analyzer: its failure
// texts, preparation handed over opaquely and consumed once, session start,
// and the audio input's conversion, bounds and failure reports.

#include "providers/AppleSpeechAnalyzer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "platform/main_loop.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Case = AppleSpeechAnalyzerSessionError::Case;
using platform::AudioFormat;
using platform::MainLoop;
using platform::PCMBuffer;

// The session tests here run one path: a fixture configures a simulated speech object, makes a
// preparation from it, starts a session from that preparation and appends microphone buffers to
// the session's audio input. Answers, partials and failures come back through the shared main
// loop, so the fixture binds that loop to the test thread and its helpers run it until the
// callback has answered. What the session's handlers deliver collects in two fixture vectors that
// the tests compare. Tests that change the settings do so before they prepare, since preparation
// and session take their behaviour from them.
const AudioFormat kMicrophone = AudioFormat::float32NonInterleaved(48000, 1);

// Zero frames still allocates room for one and then sets the length to 0, which gives an empty
// buffer with real storage. The result of make is dereferenced at once, so simulated allocation
// failure must be off when this runs.
PCMBuffer microphoneBuffer(uint32_t frames = 1024, const AudioFormat& format = kMicrophone) {
  auto buffer = PCMBuffer::make(format, frames == 0 ? 1 : frames);
  buffer->frameLength = frames;
  return *buffer;
}

TEST(AppleSpeechAnalyzerErrorTest, EveryCaseCarriesItsUserText) {
  const std::vector<std::pair<Case, std::string>> cases = {
      {Case::unavailable, "Apple SpeechAnalyzer is unavailable on this Mac."},
      {Case::localeUnavailable, "Apple SpeechAnalyzer does not support the current language on this Mac."},
      {Case::assetInstallationFailed, "Apple could not install the on-device speech model for the current language."},
      {Case::audioFormatUnavailable, "Apple SpeechAnalyzer could not use the selected microphone format."},
      {Case::audioBufferUnavailable, "Apple SpeechAnalyzer could not allocate an audio buffer."},
      {Case::audioConversionFailed, "Apple SpeechAnalyzer could not convert microphone audio."},
      {Case::audioBackpressure, "Apple SpeechAnalyzer could not keep up with microphone audio."},
      {Case::analysisFailed, "Apple SpeechAnalyzer could not finish this transcription."},
  };
  for (const auto& [errorCase, text] : cases) {
    const AppleSpeechAnalyzerSessionError error(errorCase);
    EXPECT_EQ(error.errorCase(), errorCase);
    EXPECT_EQ(error.userText(), text);
    // Compares the characters, not the pointers: what() must carry the same sentence as
    // userText(), so code that knows the error just as an exception shows the same words.
    EXPECT_STREQ(error.what(), text.c_str());
  }
}

class AppleSpeechAnalyzerTest : public testing::Test {
 protected:
  AppleSpeechAnalyzerTest() {
    // The loop is shared by the whole process while the fixture is built anew for each test.
    // Binding comes first because the helpers below run the loop on this thread.
    MainLoop::shared().bindToCurrentThread();
    platform::OnDeviceSpeech::Settings settings;
    // Without this flag a preparation fails as unavailable, as the first row of the platform
    // failure table shows.
    settings.transcriberAvailable = true;
    settings.localeIdentifier = "de_DE";
    speech.configure(settings);
  }
  // The allocation switch is static and outlives the fixture, so it is cleared here in case a test
  // ends while it is still on.
  ~AppleSpeechAnalyzerTest() override { PCMBuffer::setAllocationFailureForTesting(false); }
  AppleSpeechAnalyzerPlatform analyzer() { return {speech, MainLoop::shared(), platform::systemClock()}; }

  // Turns the callback into a plain return value. The callback writes to locals captured by
  // reference, so the wait before the return is what keeps them alive for it.
  std::shared_ptr<AppleSpeechAnalyzerPreparation> prepare(uint64_t id, std::exception_ptr* error = nullptr) {
    std::shared_ptr<AppleSpeechAnalyzerPreparation> result;
    bool answered = false;
    AppleSpeechAnalyzerPreparation::prepare(analyzer(), id, [&](auto preparation, std::exception_ptr failure) {
      // A separate flag is needed because a failed preparation answers with a null pointer too;
      // waiting for a non-null result would not end in that case.
      answered = true;
      result = preparation;
      if (error) *error = failure;
    });
    EXPECT_TRUE(MainLoop::shared().runUntil([&] { return answered; }));
    return result;
  }

  // Works like prepare, but also unpacks the error into its case. The preparation is taken by
  // value, so a caller that passes its own pointer keeps it and can look at the object after the
  // start.
  std::shared_ptr<AppleSpeechAnalyzerSession> start(std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation,
                                                    std::optional<Case>* failure = nullptr,
                                                    const AudioFormat& format = kMicrophone) {
    std::shared_ptr<AppleSpeechAnalyzerSession> result;
    bool answered = false;
    AppleSpeechAnalyzerSession::Handlers handlers;
    // These handlers capture the fixture and not locals, because they are called during the
    // session's life, long after this helper has returned.
    handlers.onPartial = [this](const std::string& text) { partials.push_back(text); };
    handlers.onFailure = [this](const AppleSpeechAnalyzerSessionError& error) { failures.push_back(error.errorCase()); };
    AppleSpeechAnalyzerSession::start(analyzer(), format, 5, std::move(preparation), true, handlers,
                                      [&](auto session, std::exception_ptr error) {
                                        answered = true;
                                        result = session;
                                        // Clears what an earlier start may have left, since a test
                                        // can pass the same optional several times. After a
                                        // successful start it therefore reads as empty.
                                        if (failure) failure->reset();
                                        try {
                                          // An exception_ptr can be inspected just by rethrowing
                                          // it. An error of another type is not caught below and
                                          // leaves the callback.
                                          if (error) std::rethrow_exception(error);
                                        } catch (const AppleSpeechAnalyzerSessionError& e) {
                                          if (failure) *failure = e.errorCase();
                                        }
                                      });
    EXPECT_TRUE(MainLoop::shared().runUntil([&] { return answered; }));
    return result;
  }

  platform::OnDeviceSpeech speech;
  std::vector<std::string> partials;
  // Cases in the order of their arrival; the failure table clears this between rows so that each
  // row sees its own reports alone.
  std::vector<Case> failures;
};

TEST_F(AppleSpeechAnalyzerTest, APreparationIsRecognisedFromItsOpaqueFormAndConsumedOnce) {
  auto preparation = prepare(42);
  ASSERT_TRUE(preparation);
  EXPECT_EQ(preparation->preparationID(), 42u);

  const std::shared_ptr<void> opaque = preparation;
  EXPECT_EQ(AppleSpeechAnalyzerPreparation::fromOpaque(opaque), preparation);
  // The int holds the same number as the preparation's id and is still refused, so recognition
  // rests on the type of the object and not on its value.
  EXPECT_EQ(AppleSpeechAnalyzerPreparation::fromOpaque(std::make_shared<int>(42)), nullptr) << "another kind";
  EXPECT_EQ(AppleSpeechAnalyzerPreparation::fromOpaque(nullptr), nullptr);

  std::optional<Case> failure;
  auto session = start(preparation, &failure);
  ASSERT_TRUE(session);
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_TRUE(preparation->consumed());
  EXPECT_EQ(session->localeIdentifier(), "de_DE");
  EXPECT_EQ(session->analyzerSampleRate(), 16000);
  EXPECT_TRUE(session->prewarmHit());

  // A used preparation and a missing one are told apart: the first gives analysisFailed, the
  // second unavailable.
  EXPECT_EQ(start(preparation, &failure), nullptr);
  EXPECT_EQ(failure, Case::analysisFailed) << "a consumed preparation cannot start again";
  EXPECT_EQ(start(nullptr, &failure), nullptr);
  EXPECT_EQ(failure, Case::unavailable);
  // Needs a fresh preparation: with the consumed one the start would fail for that reason, and the
  // 65 channels would not be what is tested.
  EXPECT_EQ(start(prepare(43), &failure, AudioFormat::float32NonInterleaved(48000, 65)), nullptr);
  EXPECT_EQ(failure, Case::audioFormatUnavailable);
}

TEST_F(AppleSpeechAnalyzerTest, PlatformFailuresArriveAsTheirCases) {
  struct Row {
    const char* name;
    std::function<void(platform::OnDeviceSpeech::Settings&)> script;
    Case expected;
  };
  const Row rows[] = {
      {"not available", [](auto& s) { s.transcriberAvailable = false; }, Case::unavailable},
      {"older system", [](auto& s) { s.osMajorVersion = 15; }, Case::unavailable},
      {"language", [](auto& s) { s.preparationFailure = platform::OnDeviceSpeechFailure::localeUnavailable; },
       Case::localeUnavailable},
      {"install", [](auto& s) {
         // The failure is scripted together with missing assets, so that there is something to
         // install.
         s.assetsInstalled = false;
         s.preparationFailure = platform::OnDeviceSpeechFailure::assetInstallationFailed;
       },
       Case::assetInstallationFailed},
  };
  for (const auto& row : rows) {
    auto settings = speech.settings();
    // Each row starts from default settings with the transcriber available, so the row's script is
    // the one cause of its failure and nothing carries over from the row before.
    platform::OnDeviceSpeech::Settings fresh;
    fresh.transcriberAvailable = true;
    row.script(fresh);
    speech.configure(fresh);
    std::exception_ptr error;
    EXPECT_EQ(prepare(1, &error), nullptr) << row.name;
    try {
      std::rethrow_exception(error);
    } catch (const AppleSpeechAnalyzerSessionError& e) {
      EXPECT_EQ(e.errorCase(), row.expected) << row.name;
    } catch (...) {
      ADD_FAILURE() << row.name << ": not an analyzer error";
    }
    speech.configure(settings);
  }
}

TEST_F(AppleSpeechAnalyzerTest, OutputCapacityLeavesRoomForTheWholeBufferPlusMargin) {
  struct Row {
    uint32_t frames;
    double from, to;
    uint32_t capacity;
  };
  const Row rows[] = {
      {1024, 48000, 16000, 342 + 32},  // 341.33 rounded up
      {1024, 44100, 16000, 372 + 32},  // 371.52 rounded up
      {1024, 16000, 16000, 1024 + 32},
      {1, 48000, 16000, 1 + 32},
      {1024, 0, 16000, 32},
  };
  // The capacity is frames × to / from rounded up, plus 32. For 1024 frames from 48 kHz to 16 kHz
  // that is 341.33, so 342 + 32 = 374; a single frame gives a third, so 1 + 32 = 33. A source rate
  // of 0 cannot be divided by and yields the margin alone.
  for (const auto& row : rows) {
    EXPECT_EQ(AppleSpeechAudioInputStream::outputCapacity(row.frames, row.from, row.to), row.capacity)
        << row.frames << " at " << row.from;
  }
}

TEST_F(AppleSpeechAnalyzerTest, TheAudioInputConvertsToTheAnalyzerAndPartialsReachTheHandler) {
  auto settings = speech.settings();
  settings.partials = {{3000, "guten"}};
  speech.configure(settings);
  auto session = start(prepare(1));
  ASSERT_TRUE(session);
  session->audioInput()->append(microphoneBuffer(0));  // no audio, no failure
  for (int i = 0; i < 20; ++i) session->audioInput()->append(microphoneBuffer());
  session->analysis()->drain();
  // 20 × 1024 frames at 48 kHz is 6826 frames at 16 kHz; the filter keeps a
  // few back since the stream never ends.
  EXPECT_GT(session->analysis()->receivedFrames(), 6000);
  // 20 × 1024 = 20480 frames, divided by three, is 6826.67, so 6827 is the most that rounding up
  // could give.
  EXPECT_LE(session->analysis()->receivedFrames(), 6827);
  // Partials are delivered on the main loop, so draining the analyzer is not enough; the loop has
  // to run before the vector is read.
  EXPECT_TRUE(MainLoop::shared().runUntil([&] { return !partials.empty(); }));
  EXPECT_EQ(partials, std::vector<std::string>{"guten"});
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(session->audioInput()->finished());
}

TEST_F(AppleSpeechAnalyzerTest, AudioInputFailuresFinishTheStreamAndAreReportedOnce) {
  struct Row {
    const char* name;
    std::function<void(AppleSpeechAnalyzerSession&)> provoke;
    Case expected;
  };
  const Row rows[] = {
      {"analyzer cannot keep up",
       [](AppleSpeechAnalyzerSession& s) {
         s.analysis()->setConsumesAudio(false);
         // Runs from 0 to the limit plus one inclusive, which is two buffers more than the limit,
         // while nothing is taken out of the queue.
         for (std::size_t i = 0; i <= AppleSpeechAudioInputStream::kBufferedLimit + 1; ++i) {
           s.audioInput()->append(microphoneBuffer());
         }
       },
       Case::audioBackpressure},
      {"buffer in another format",
       [](AppleSpeechAnalyzerSession& s) {
         // The session was started for 48 kHz mono float, so this buffer does not match the format
         // its converter was set up for.
         s.audioInput()->append(microphoneBuffer(1024, AudioFormat::int16Interleaved(44100, 2)));
       },
       Case::audioConversionFailed},
      {"no memory for the converted buffer",
       [](AppleSpeechAnalyzerSession& s) {
         // Made before the switch is thrown, so that the allocation which fails is the one for the
         // converted audio and not this one.
         const auto buffer = microphoneBuffer();
         PCMBuffer::setAllocationFailureForTesting(true);
         s.audioInput()->append(buffer);
         PCMBuffer::setAllocationFailureForTesting(false);
       },
       Case::audioBufferUnavailable},
  };
  for (const auto& row : rows) {
    failures.clear();
    // A failure finishes the stream for good, so each row needs a session of its own.
    auto session = start(prepare(1));
    ASSERT_TRUE(session) << row.name;
    row.provoke(*session);
    EXPECT_TRUE(session->audioInput()->finished()) << row.name;
    const auto receivedBefore = session->analysis()->receivedBuffers();
    // Sent after the stream has finished: it must neither reach the analyzer nor cause a second
    // report.
    session->audioInput()->append(microphoneBuffer());
    session->analysis()->setConsumesAudio(true);
    session->analysis()->drain();
    EXPECT_TRUE(MainLoop::shared().runUntil([&] { return !failures.empty(); })) << row.name;
    // Gives a second report the chance to arrive. Without this the comparison below could pass
    // before a duplicate had been delivered.
    MainLoop::shared().runUntilIdle();
    EXPECT_EQ(failures, std::vector<Case>{row.expected}) << row.name;
    EXPECT_TRUE(session->analysis()->inputFinished()) << row.name;
    // Buffers queued before the failure may still be consumed, but no more than the queue can
    // hold.
    EXPECT_LE(session->analysis()->receivedBuffers(), receivedBefore + int64_t(AppleSpeechAudioInputStream::kBufferedLimit))
        << row.name;
  }
}

TEST_F(AppleSpeechAnalyzerTest, ACancelledSessionFallsSilentAndCancelsItsAnalyzer) {
  auto settings = speech.settings();
  settings.partials = {{1, "late"}};
  speech.configure(settings);
  auto session = start(prepare(1));
  ASSERT_TRUE(session);
  // Keeps the buffer waiting, so the session is cancelled while audio is still on its way.
  session->analysis()->setConsumesAudio(false);
  session->audioInput()->append(microphoneBuffer());
  session->cancel();
  EXPECT_TRUE(session->isCancelling());
  session->analysis()->setConsumesAudio(true);
  // After the cancel both a partial and a failure are provoked; neither may reach the handlers.
  session->analysis()->fail(platform::OnDeviceSpeechFailure::analysisFailed);
  // isCancelling is set as soon as cancel returns, but the analyzer's own cancellation follows
  // while the loop runs.
  EXPECT_TRUE(MainLoop::shared().runUntil([&] { return session->analysis()->cancelled(); }));
  session->analysis()->drain();
  MainLoop::shared().runUntilIdle();
  EXPECT_TRUE(partials.empty());
  EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace rz
