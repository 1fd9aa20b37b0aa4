// The simulated on-device analyzer: the availability gate, preparation and
// start timing with their scripted outcomes, and an analysis's bounded input,
// partial release, failure on demand and cancellation.

#include "platform/on_device_speech.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/main_loop.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;
using Failure = OnDeviceSpeechFailure;

PCMBuffer framesOf(uint32_t frames, float stamp = 0) {
  auto buffer = PCMBuffer::make(AudioFormat::float32NonInterleaved(16000, 1), frames);
  buffer->frameLength = frames;
  buffer->floatChannelData(0)[0] = stamp;
  return *buffer;
}

class OnDeviceSpeechTest : public testing::Test {
 protected:
  OnDeviceSpeechTest() { MainLoop::shared().bindToCurrentThread(); }
  void SetUp() override { MainLoop::shared().runUntilIdle(); }

  OnDeviceSpeech::Settings available() {
    OnDeviceSpeech::Settings settings;
    settings.transcriberAvailable = true;
    return settings;
  }

  struct Prepared {
    bool answered = false;
    std::shared_ptr<OnDeviceSpeech::Preparation> preparation;
    std::optional<Failure> failure;
  };
  std::shared_ptr<Prepared> prepare(uint64_t id) {
    auto result = std::make_shared<Prepared>();
    speech.prepare(id, MainLoop::shared(), [result](auto preparation, auto failure) {
      result->answered = true;
      result->preparation = preparation;
      result->failure = failure;
    });
    return result;
  }

  struct Started {
    bool answered = false;
    std::shared_ptr<OnDeviceSpeech::Analysis> analysis;
    std::optional<Failure> failure;
  };
  std::shared_ptr<Started> start(std::shared_ptr<OnDeviceSpeech::Preparation> preparation,
                                 AudioFormat format = AudioFormat::float32NonInterleaved(48000, 1),
                                 std::size_t limit = 250) {
    auto result = std::make_shared<Started>();
    speech.start(7, format, std::move(preparation), limit, partialSink(), failureSink(), MainLoop::shared(),
                 [result](auto analysis, auto failure) {
                   result->answered = true;
                   result->analysis = analysis;
                   result->failure = failure;
                 });
    return result;
  }

  OnDeviceSpeech::Analysis::PartialHandler partialSink() {
    return [this](const std::string& text) {
      std::lock_guard guard(lock);
      partials.push_back(text);
    };
  }
  OnDeviceSpeech::Analysis::FailureHandler failureSink() {
    return [this](Failure failure) {
      std::lock_guard guard(lock);
      failures.push_back(failure);
    };
  }

  ScopedVirtualTime time;
  OnDeviceSpeech speech;
  std::mutex lock;
  std::vector<std::string> partials;
  std::vector<Failure> failures;
};

TEST_F(OnDeviceSpeechTest, AvailabilityNeedsTheTranscriberAndTheVersionGate) {
  struct Case {
    const char* name;
    bool transcriber;
    int osMajor;
    bool available;
  };
  const Case cases[] = {
      {"the product default", false, 26, false},
      {"an older system", true, 25, false},
      {"the first system with it", true, 26, true},
      {"a later system", true, 27, true},
  };
  EXPECT_FALSE(speech.isAvailable()) << "off unless turned on";
  for (const auto& c : cases) {
    auto settings = available();
    settings.transcriberAvailable = c.transcriber;
    settings.osMajorVersion = c.osMajor;
    speech.configure(settings);
    EXPECT_EQ(speech.isAvailable(), c.available) << c.name;
    auto prepared = prepare(3);
    MainLoop::shared().runUntilIdle();
    ASSERT_TRUE(prepared->answered) << c.name;
    EXPECT_EQ(prepared->preparation != nullptr, c.available) << c.name;
    EXPECT_EQ(prepared->failure, c.available ? std::nullopt : std::optional(Failure::unavailable)) << c.name;
  }
  EXPECT_EQ(speech.preparationRequests(), (std::vector<uint64_t>{3, 3, 3, 3}));
}

TEST_F(OnDeviceSpeechTest, PreparationTakesItsLatencyPlusAnyInstallAndCanFailAsScripted) {
  struct Case {
    const char* name;
    bool assetsInstalled;
    std::optional<Failure> failure;
    Duration answersAt;
  };
  const Case cases[] = {
      {"installed model", true, std::nullopt, 200ms},
      {"model installed on demand", false, std::nullopt, 500ms},
      {"install fails", false, Failure::assetInstallationFailed, 500ms},
      {"language unsupported", true, Failure::localeUnavailable, 200ms},
  };
  for (const auto& c : cases) {
    auto settings = available();
    settings.preparationLatency = 200ms;
    settings.assetInstallLatency = 300ms;
    settings.assetsInstalled = c.assetsInstalled;
    settings.preparationFailure = c.failure;
    settings.localeIdentifier = "fr_FR";
    speech.configure(settings);
    auto prepared = prepare(11);
    time->advance(c.answersAt - 1ms, [] { MainLoop::shared().runUntilIdle(); });
    EXPECT_FALSE(prepared->answered) << c.name;
    time->advance(1ms, [] { MainLoop::shared().runUntilIdle(); });
    ASSERT_TRUE(prepared->answered) << c.name;
    EXPECT_EQ(prepared->failure, c.failure) << c.name;
    if (!c.failure) {
      ASSERT_TRUE(prepared->preparation) << c.name;
      EXPECT_EQ(prepared->preparation->preparationID, 11u);
      EXPECT_EQ(prepared->preparation->localeIdentifier, "fr_FR");
      EXPECT_EQ(prepared->preparation->installedAssets, !c.assetsInstalled) << c.name;
    }
  }
}

TEST_F(OnDeviceSpeechTest, StartTakesItsLatencyAndRefusesWhatCannotRun) {
  auto preparation = std::make_shared<OnDeviceSpeech::Preparation>(1, "en_US", false);
  struct Case {
    const char* name;
    std::shared_ptr<OnDeviceSpeech::Preparation> preparation;
    AudioFormat format;
    std::optional<Failure> scripted;
    std::optional<Failure> expected;
  };
  const Case cases[] = {
      {"runs", preparation, AudioFormat::float32NonInterleaved(48000, 1), std::nullopt, std::nullopt},
      {"no preparation", nullptr, AudioFormat::float32NonInterleaved(48000, 1), std::nullopt, Failure::unavailable},
      {"no microphone format", preparation, AudioFormat{}, std::nullopt, Failure::audioFormatUnavailable},
      {"scripted start failure", preparation, AudioFormat::float32NonInterleaved(48000, 1), Failure::analysisFailed,
       Failure::analysisFailed},
  };
  for (const auto& c : cases) {
    auto settings = available();
    settings.startLatency = 40ms;
    settings.startFailure = c.scripted;
    speech.configure(settings);
    auto started = start(c.preparation, c.format);
    MainLoop::shared().runUntilIdle();
    EXPECT_FALSE(started->answered) << c.name;
    time->advance(40ms, [] { MainLoop::shared().runUntilIdle(); });
    ASSERT_TRUE(started->answered) << c.name;
    EXPECT_EQ(started->failure, c.expected) << c.name;
    EXPECT_EQ(started->analysis != nullptr, !c.expected) << c.name;
  }
  ASSERT_EQ(speech.analyses().size(), 1u);
  EXPECT_EQ(speech.latestAnalysis()->sessionID(), 7u);
  EXPECT_EQ(speech.latestAnalysis()->format(), AudioFormat::float32NonInterleaved(16000, 1));
}

TEST_F(OnDeviceSpeechTest, AnalysisRecordsInOrderAndReleasesPartialsAsAudioIsConsumed) {
  auto settings = available();
  settings.partials = {{1600, "hello"}, {4800, "hello world"}};
  speech.configure(settings);
  auto started = start(std::make_shared<OnDeviceSpeech::Preparation>(1, "en_US", false));
  MainLoop::shared().runUntilIdle();
  auto analysis = started->analysis;
  ASSERT_TRUE(analysis);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(analysis->yield(framesOf(1000, float(i))), OnDeviceSpeech::Analysis::YieldResult::enqueued);
  }
  analysis->drain();
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(partials, std::vector<std::string>{"hello"});
  }
  analysis->yield(framesOf(2000, 3));
  analysis->drain();
  const auto received = analysis->received();
  ASSERT_EQ(received.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(received[i].floatChannelData(0)[0], float(i));
  EXPECT_EQ(analysis->receivedFrames(), 5000);
  std::lock_guard guard(lock);
  EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello world"}));
  EXPECT_TRUE(failures.empty());
}

TEST_F(OnDeviceSpeechTest, AStalledAnalyzerDropsWhatExceedsItsInputAndResumesInOrder) {
  auto settings = available();
  settings.consumesAudio = false;
  speech.configure(settings);
  auto started = start(std::make_shared<OnDeviceSpeech::Preparation>(1, "en_US", false),
                       AudioFormat::float32NonInterleaved(48000, 1), 3);
  MainLoop::shared().runUntilIdle();
  auto analysis = started->analysis;
  ASSERT_TRUE(analysis);
  using Result = OnDeviceSpeech::Analysis::YieldResult;
  EXPECT_EQ(analysis->yield(framesOf(10, 0)), Result::enqueued);
  EXPECT_EQ(analysis->yield(framesOf(10, 1)), Result::enqueued);
  EXPECT_EQ(analysis->yield(framesOf(10, 2)), Result::enqueued);
  EXPECT_EQ(analysis->yield(framesOf(10, 3)), Result::dropped);
  EXPECT_EQ(analysis->waitingBuffers(), 3u);
  EXPECT_EQ(analysis->receivedBuffers(), 0);
  analysis->setConsumesAudio(true);
  analysis->drain();
  EXPECT_EQ(analysis->receivedBuffers(), 3);
  EXPECT_EQ(analysis->received().back().floatChannelData(0)[0], 2.0f);

  analysis->cancel();
  EXPECT_TRUE(analysis->cancelled());
  EXPECT_EQ(analysis->yield(framesOf(10, 4)), Result::terminated);
}

TEST_F(OnDeviceSpeechTest, FailuresOnDemandAndAfterScriptedAudioAreReportedOnce) {
  auto settings = available();
  settings.analysisFailsAfterFrames = 15;
  speech.configure(settings);
  auto started = start(std::make_shared<OnDeviceSpeech::Preparation>(1, "en_US", false));
  MainLoop::shared().runUntilIdle();
  auto scripted = started->analysis;
  scripted->yield(framesOf(10));
  scripted->yield(framesOf(10));
  scripted->yield(framesOf(10));
  scripted->drain();
  EXPECT_EQ(scripted->receivedFrames(), 20) << "nothing consumed after the failure";
  EXPECT_EQ(scripted->yield(framesOf(10)), OnDeviceSpeech::Analysis::YieldResult::terminated)
      << "a failed analyzer takes no more input";
  scripted->fail(Failure::audioBackpressure);
  scripted->drain();

  settings.analysisFailsAfterFrames.reset();
  speech.configure(settings);
  started = start(std::make_shared<OnDeviceSpeech::Preparation>(2, "en_US", false));
  MainLoop::shared().runUntilIdle();
  auto onDemand = started->analysis;
  onDemand->fail(Failure::audioConversionFailed);
  onDemand->fail(Failure::analysisFailed);
  onDemand->drain();
  auto cancelled = start(std::make_shared<OnDeviceSpeech::Preparation>(3, "en_US", false));
  MainLoop::shared().runUntilIdle();
  cancelled->analysis->cancel();
  cancelled->analysis->fail(Failure::analysisFailed);
  cancelled->analysis->drain();

  std::lock_guard guard(lock);
  EXPECT_EQ(failures, (std::vector<Failure>{Failure::analysisFailed, Failure::audioConversionFailed}));
}

}  // namespace
}  // namespace rz::platform
