// The simulated on-device analyzer: the availability gate, preparation
// steps and start timing with their scripted outcomes, and an analysis's
// bounded input, result release, finalisation, failure on demand and
// cancellation.

#include "platform/on_device_speech.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;
using Failure = OnDeviceSpeechFailure;

// Makes a mono 16 kHz buffer with `stamp` in its first sample, by which a test can tell buffers
// apart after they went through an analysis. `frames` must be at least 1, as sample 0 is written.
PCMBuffer framesOf(uint32_t frames, float stamp = 0) {
  auto buffer = PCMBuffer::make(AudioFormat::float32NonInterleaved(16000, 1), frames);
  buffer->frameLength = frames;
  buffer->floatChannelData(0)[0] = stamp;
  return *buffer;
}

// Holds one simulated world and one speech service per test. Answers to requests are addressed to
// world.mainThread() and read without a lock; the two sinks are handed to start() with no thread
// named, so what they store is guarded by `lock`.
class OnDeviceSpeechTest : public testing::Test {
 protected:
  // The test's own thread acts as the world's main thread, so world.drain() can deliver answers to
  // it.
  OnDeviceSpeechTest() { world.mainThread().bindToCurrentThread(); }
  void SetUp() override { world.drain(); }

  // A default OnDeviceSpeech reports itself unavailable, so the tests build their settings from
  // these.
  OnDeviceSpeech::Settings available() {
    OnDeviceSpeech::Settings settings;
    settings.transcriberAvailable = true;
    return settings;
  }

  // `answered` is kept apart because an empty analysis with no failure also describes a start that
  // has not answered yet.
  struct Started {
    bool answered = false;
    std::shared_ptr<OnDeviceSpeech::Analysis> analysis;
    std::optional<Failure> failure;
  };
  // Returns at once with a record that the completion fills in later, so callers must let the
  // world run before they read it. The defaults are a 48 kHz microphone and room for 250 waiting
  // buffers.
  std::shared_ptr<Started> start(std::shared_ptr<OnDeviceSpeech::Preparation> preparation,
                                 AudioFormat format = AudioFormat::float32NonInterleaved(48000, 1),
                                 std::size_t limit = 250) {
    auto result = std::make_shared<Started>();
    // The completion owns a share of the record, which keeps it valid even if the caller has let
    // go of it.
    speech.start(7, format, std::move(preparation), limit, partialSink(), failureSink(), world.mainThread(),
                 [result](auto analysis, auto failure) {
                   result->answered = true;
                   result->analysis = analysis;
                   result->failure = failure;
                 });
    return result;
  }

  // Takes final results as well as partial ones: the texts go to `partials` for short comparisons,
  // and the whole results are kept for their flags and time ranges.
  OnDeviceSpeech::Analysis::ResultHandler partialSink() {
    return [this](const TranscriberResult& result) {
      std::lock_guard guard(lock);
      partials.push_back(result.text());
      results.push_back(result);
    };
  }
  OnDeviceSpeech::Analysis::FailureHandler failureSink() {
    return [this](const SpeechError& error) {
      std::lock_guard guard(lock);
      failures.push_back(error);
    };
  }

  test::TestWorld world;
  OnDeviceSpeech speech;
  std::mutex lock;
  std::vector<std::string> partials;
  std::vector<TranscriberResult> results;
  std::vector<SpeechError> failures;
};

TEST_F(OnDeviceSpeechTest, AvailabilityNeedsTheTranscriberAndTheVersionGate) {
  struct Case {
    const char* name;
    bool transcriber;
    int osMajor;
    bool available;
  };
  // The gate opens at major version 26: 25 is refused with a transcriber present, 26 and 27 pass,
  // and 26 without a transcriber is refused.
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
    EXPECT_EQ(speech.transcriberIsAvailable(), c.available) << c.name;
    // This makes a difference in the last two rows, which were available a moment before; the
    // first two were already off.
    settings.preparationFailure = Failure::unavailable;
    speech.configure(settings);
    EXPECT_FALSE(speech.transcriberIsAvailable()) << c.name << ": a scripted unavailable transcriber";
  }
}

// Each step of a preparation answers for the failure that stands for it,
// and only the download and the analyzer's own preparation take time.
TEST_F(OnDeviceSpeechTest, PreparationStepsAnswerAsScriptedAndTakeTheirLatencies) {
  struct Case {
    const char* name;
    bool assetsInstalled;
    std::optional<Failure> failure;
    bool locale, requestFails, needsDownload, downloadFails, format, prepareFails;
  };
  // The same failure strikes a different step depending on the assets. With the model installed,
  // assetInstallationFailed makes the request fail and leaves the download working; with it
  // absent, the request succeeds, asks for a download, and the download fails.
  const Case cases[] = {
      {"installed model", true, std::nullopt, true, false, false, false, true, false},
      {"model to download", false, std::nullopt, true, false, true, false, true, false},
      {"language unsupported", true, Failure::localeUnavailable, false, false, false, false, true, false},
      {"request fails", true, Failure::assetInstallationFailed, true, true, false, false, true, false},
      {"download fails", false, Failure::assetInstallationFailed, true, false, true, true, true, false},
      {"no format", true, Failure::audioFormatUnavailable, true, false, false, false, false, false},
      {"analyzer preparation fails", true, Failure::analysisFailed, true, false, false, false, true, true},
  };
  for (const auto& c : cases) {
    auto settings = available();
    // The two latencies differ, so a step that used the other's delay would miss its check one
    // millisecond before or at its own deadline.
    settings.preparationLatency = 200ms;
    settings.assetInstallLatency = 300ms;
    settings.assetsInstalled = c.assetsInstalled;
    settings.preparationFailure = c.failure;
    settings.localeIdentifier = "fr_FR";
    settings.analyzerSampleRate = 22050;
    speech.configure(settings);

    // The outer optional says whether the callback ran, the inner one is its answer: an
    // unsupported language fills the outer and leaves the inner empty.
    std::optional<std::optional<std::string>> locale;
    speech.supportedLocale(11, world.mainThread(), [&](auto answer) { locale = answer; });
    std::optional<OnDeviceSpeech::AssetCheck> check;
    speech.assetInstallationRequest(world.mainThread(), [&](auto answer) { check = answer; });
    std::optional<std::optional<AudioFormat>> format;
    speech.bestAvailableAudioFormat(world.mainThread(), [&](auto answer) { format = answer; });
    world.drain();
    ASSERT_TRUE(locale && check && format) << c.name << ": these steps take no time";
    EXPECT_EQ(locale->has_value(), c.locale) << c.name;
    if (c.locale) {
      EXPECT_EQ(**locale, "fr_FR");
    }
    EXPECT_EQ(check->error.has_value(), c.requestFails) << c.name;
    EXPECT_EQ(check->installationNeeded, c.needsDownload) << c.name;
    EXPECT_EQ(format->has_value(), c.format) << c.name;
    if (c.format) {
      EXPECT_EQ(**format, AudioFormat::float32NonInterleaved(22050, 1));
    }

    std::optional<std::optional<SpeechError>> downloaded;
    speech.downloadAndInstall(world.mainThread(), [&](auto error) { downloaded = error; });
    // Simulated time stops 1 ms short of the 300 ms latency. The main loop is drained as part of
    // the advance, so an answer that came too early would already be visible below.
    world.scheduler().advance(299ms, [this] { world.drain(); });
    EXPECT_FALSE(downloaded) << c.name;
    world.scheduler().advance(1ms, [this] { world.drain(); });
    ASSERT_TRUE(downloaded) << c.name;
    EXPECT_EQ(downloaded->has_value(), c.downloadFails) << c.name;

    std::shared_ptr<OnDeviceSpeech::Preparation> prepared;
    std::optional<SpeechError> prepareError;
    bool answered = false;
    // needsDownload is passed on as the record of whether assets were installed, and comes back in
    // the preparation's installedAssets.
    speech.prepareToAnalyze(11, "fr_FR", AudioFormat::float32NonInterleaved(22050, 1), c.needsDownload,
                            world.mainThread(), [&](auto preparation, auto error) {
                              answered = true;
                              prepared = preparation;
                              prepareError = error;
                            });
    // The 200 ms are counted from the call just made; the 300 ms spent on the download do not
    // shorten them.
    world.scheduler().advance(199ms, [this] { world.drain(); });
    EXPECT_FALSE(answered) << c.name;
    world.scheduler().advance(1ms, [this] { world.drain(); });
    ASSERT_TRUE(answered) << c.name;
    EXPECT_EQ(prepareError.has_value(), c.prepareFails) << c.name;
    if (c.prepareFails) {
      EXPECT_EQ(*prepareError, speechErrorOf(Failure::analysisFailed)) << c.name;
      EXPECT_EQ(prepareError->domain, kSimulatedSpeechErrorDomain);
    } else {
      ASSERT_TRUE(prepared) << c.name;
      EXPECT_EQ(prepared->preparationID, 11u);
      EXPECT_EQ(prepared->format, AudioFormat::float32NonInterleaved(22050, 1));
      EXPECT_EQ(prepared->installedAssets, c.needsDownload) << c.name;
    }
  }
  // Each row calls five steps but adds one request, seven in all, and configuring the service
  // again keeps the earlier ones.
  EXPECT_EQ(speech.preparationRequests().size(), std::size(cases));
}

TEST_F(OnDeviceSpeechTest, StartTakesItsLatencyAndRefusesWhatCannotRun) {
  // One preparation serves several rows, so it can be handed to start() more than once.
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
    world.drain();
    // Refusals wait out the latency too: simulated time has not moved yet, so draining alone must
    // bring no answer in any row.
    EXPECT_FALSE(started->answered) << c.name;
    world.scheduler().advance(40ms, [this] { world.drain(); });
    ASSERT_TRUE(started->answered) << c.name;
    EXPECT_EQ(started->failure, c.expected) << c.name;
    // An answer holds either an analysis or a failure, never both and never neither.
    EXPECT_EQ(started->analysis != nullptr, !c.expected) << c.name;
  }
  // Refused starts leave no analysis behind, so of the four rows just the first is listed; 7 is
  // the session number the fixture's start() passes.
  ASSERT_EQ(speech.analyses().size(), 1u);
  EXPECT_EQ(speech.latestAnalysis()->sessionID(), 7u);
  // The microphone format given to start() was 48 kHz, yet the analysis reports 16 kHz.
  EXPECT_EQ(speech.latestAnalysis()->format(), AudioFormat::float32NonInterleaved(16000, 1))
      << "the format the analyzer was prepared for";
}

TEST_F(OnDeviceSpeechTest, AnalysisRecordsInOrderAndReleasesPartialsAsAudioIsConsumed) {
  auto settings = available();
  // Each number is the count of consumed frames at which the text is released. Three buffers of
  // 1000 make 3000, past 1600 but short of 4800; another 2000 make 5000 and release the second
  // text.
  settings.partials = {{1600, "hello"}, {4800, "hello world"}};
  speech.configure(settings);
  auto started = start(std::make_shared<OnDeviceSpeech::Preparation>(1, "en_US", false));
  // With no start latency set, draining is enough for the start to answer.
  world.drain();
  auto analysis = started->analysis;
  ASSERT_TRUE(analysis);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(analysis->yield(framesOf(1000, float(i))), OnDeviceSpeech::Analysis::YieldResult::enqueued);
  }
  // yield() reports just that a buffer was queued, so the analysis is drained before its results
  // are read.
  analysis->drain();
  {
    // The inner scope gives the lock back before more audio goes in, because the sink needs it to
    // store the next result.
    std::lock_guard guard(lock);
    EXPECT_EQ(partials, std::vector<std::string>{"hello"});
  }
  analysis->yield(framesOf(2000, 3));
  analysis->drain();
  const auto received = analysis->received();
  ASSERT_EQ(received.size(), 4u);
  // The stamps 0 to 3 were given in the order of the yields, so equal values at equal positions
  // prove that nothing was swapped.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(received[i].floatChannelData(0)[0], float(i));
  EXPECT_EQ(analysis->receivedFrames(), 5000);
  std::lock_guard guard(lock);
  EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello world"}));
  EXPECT_TRUE(failures.empty());
}

TEST_F(OnDeviceSpeechTest, AStalledAnalyzerDropsWhatExceedsItsInputAndResumesInOrder) {
  auto settings = available();
  // With consumption off, buffers stay queued, which lets the limit of 3 passed to start() be
  // reached exactly.
  settings.consumesAudio = false;
  speech.configure(settings);
  auto started = start(std::make_shared<OnDeviceSpeech::Preparation>(1, "en_US", false),
                       AudioFormat::float32NonInterleaved(48000, 1), 3);
  world.drain();
  auto analysis = started->analysis;
  ASSERT_TRUE(analysis);
  using Result = OnDeviceSpeech::Analysis::YieldResult;
  EXPECT_EQ(analysis->yield(framesOf(10, 0)), Result::enqueued);
  EXPECT_EQ(analysis->yield(framesOf(10, 1)), Result::enqueued);
  EXPECT_EQ(analysis->yield(framesOf(10, 2)), Result::enqueued);
  // A full queue refuses the newest buffer and keeps the older ones, so after resuming the last
  // buffer received is the one stamped 2.
  EXPECT_EQ(analysis->yield(framesOf(10, 3)), Result::dropped);
  EXPECT_EQ(analysis->waitingBuffers(), 3u);
  EXPECT_EQ(analysis->receivedBuffers(), 0);
  analysis->setConsumesAudio(true);
  analysis->drain();
  EXPECT_EQ(analysis->receivedBuffers(), 3);
  EXPECT_EQ(analysis->received().back().floatChannelData(0)[0], 2.0f);

  analysis->cancel();
  EXPECT_TRUE(analysis->cancelled());
  // The queue is empty by now, so this answer comes from the cancellation and not from a lack of
  // room, which would be `dropped`.
  EXPECT_EQ(analysis->yield(framesOf(10, 4)), Result::terminated);
}

TEST_F(OnDeviceSpeechTest, FailuresOnDemandAndAfterScriptedAudioAreReportedOnce) {
  auto settings = available();
  // Falls between two buffers of 10 frames: after the first the count is 10, after the second 20,
  // which passes 15 and fails the analysis. The second buffer counts whole, hence 20 received
  // frames, and the third is never consumed.
  settings.analysisFailsAfterFrames = 15;
  speech.configure(settings);
  auto started = start(std::make_shared<OnDeviceSpeech::Preparation>(1, "en_US", false));
  world.drain();
  auto scripted = started->analysis;
  scripted->yield(framesOf(10));
  scripted->yield(framesOf(10));
  scripted->yield(framesOf(10));
  scripted->drain();
  EXPECT_EQ(scripted->receivedFrames(), 20) << "nothing consumed after the failure";
  EXPECT_EQ(scripted->yield(framesOf(10)), OnDeviceSpeech::Analysis::YieldResult::terminated)
      << "a failed analyzer takes no more input";
  // The analysis has already failed, so this second failure must not reach the sink.
  scripted->fail(Failure::audioBackpressure);
  scripted->drain();

  // Cleared so that the next analyses fail only when told to.
  settings.analysisFailsAfterFrames.reset();
  speech.configure(settings);
  started = start(std::make_shared<OnDeviceSpeech::Preparation>(2, "en_US", false));
  world.drain();
  auto onDemand = started->analysis;
  onDemand->fail(Failure::audioConversionFailed);
  // The first failure stands; this one must leave no trace in `failures`.
  onDemand->fail(Failure::analysisFailed);
  onDemand->drain();
  auto cancelled = start(std::make_shared<OnDeviceSpeech::Preparation>(3, "en_US", false));
  world.drain();
  cancelled->analysis->cancel();
  // Cancelling ends the reporting as well: a failure after it goes unheard.
  cancelled->analysis->fail(Failure::analysisFailed);
  cancelled->analysis->drain();

  std::lock_guard guard(lock);
  // Three analyses and five demanded or scripted failures leave two entries. Their order is fixed
  // because the first analysis is drained before the second one starts.
  EXPECT_EQ(failures, (std::vector<SpeechError>{speechErrorOf(Failure::analysisFailed),
                                                speechErrorOf(Failure::audioConversionFailed)}));
}

// Finalising consumes what waits (once a stalled analyzer resumes), hands
// out the scripted results still owed and the final transcript, and only
// then answers; the results carry the stretch of audio they came from.
TEST_F(OnDeviceSpeechTest, FinalisationReleasesWhatIsOwedBeforeItAnswers) {
  struct Case {
    const char* name;
    bool finishFails;
    bool cancel;
    std::vector<std::string> results;
    std::optional<SpeechError> answer;
  };
  // A failing finalisation still hands out all three texts and differs just in its answer. A
  // cancelled one hands out none, but it does answer, with an error of its own.
  const Case cases[] = {
      {"finalised", false, false, {"hello", "hello wor", "hello world"}, std::nullopt},
      {"finalisation fails", true, false, {"hello", "hello wor", "hello world"}, speechErrorOf(Failure::analysisFailed)},
      {"cancelled while waiting", false, true, {}, SpeechError{kSimulatedSpeechErrorDomain, 0, true}},
  };
  for (const auto& c : cases) {
    {
      // The rows share the fixture, so texts from the row before would otherwise count towards
      // this one.
      std::lock_guard guard(lock);
      partials.clear();
      results.clear();
    }
    auto settings = available();
    settings.consumesAudio = false;
    // 3200 frames are fed in, so "hello" at 1600 is reached by consuming audio, while 1,000,000 is
    // out of reach: "hello wor" can come only from finalisation handing out what is owed.
    settings.partials = {{1600, "hello"}, {1000000, "hello wor"}};
    settings.finalTranscript = "hello world";
    settings.finishFails = c.finishFails;
    speech.configure(settings);
    auto started = start(std::make_shared<OnDeviceSpeech::Preparation>(1, "en_US", false));
    world.drain();
    auto analysis = started->analysis;
    ASSERT_TRUE(analysis) << c.name;
    analysis->yield(framesOf(3200));
    std::optional<std::optional<SpeechError>> answer;
    analysis->finalizeAndFinishThroughEndOfInput(world.mainThread(), [&](auto error) { answer = error; });
    // Asking to finalise closes the input at once, long before the answer arrives.
    EXPECT_EQ(analysis->yield(framesOf(10)), OnDeviceSpeech::Analysis::YieldResult::terminated) << c.name;
    // Draining a stalled analysis has to return although a buffer is still waiting.
    analysis->drain();
    world.drain();
    EXPECT_FALSE(answer) << c.name << ": a stalled analyzer has not heard the end of its input";
    if (c.cancel) {
      analysis->cancel();
    } else {
      analysis->setConsumesAudio(true);
    }
    analysis->drain();
    // The answer is sent to the main thread, so the world is kept running until it gets there.
    EXPECT_TRUE(world.eventually([&] { return answer.has_value(); })) << c.name;
    EXPECT_EQ(*answer, c.answer) << c.name;
    // Taken after the waiting is over, because the sinks need the same lock to deliver.
    std::lock_guard guard(lock);
    EXPECT_EQ(partials, c.results) << c.name;
    if (!c.results.empty()) {
      ASSERT_EQ(results.size(), 3u);
      EXPECT_FALSE(results[0].isFinal);
      EXPECT_TRUE(results[2].isFinal);
      // The final result covers the audio from its very start, not just the part since the last
      // partial. The 10 frames refused after finalising add nothing: 3200 / 16000 is 0.2 s,
      // whereas 3210 would give 0.200625.
      EXPECT_DOUBLE_EQ(results[2].range.startSeconds, 0.0);
      EXPECT_DOUBLE_EQ(results[2].range.endSeconds, 0.2) << "3,200 frames at 16 kHz";
      ASSERT_EQ(results[2].runs.size(), 1u);
      ASSERT_TRUE(results[2].runs[0].timeRange);
      EXPECT_DOUBLE_EQ(results[2].runs[0].timeRange->endSeconds, 0.2);
    }
  }
}

}  // namespace
}  // namespace rz::platform
