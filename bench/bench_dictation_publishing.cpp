// Main-thread cost of what the dictation controller publishes: one partial
// (search presentation with its formatting line, the feedback trace's
// entries, the event history's enqueue and the owner's callback) for 20- and
// 500-word partials, and one audio level (session check, speech evidence,
// callback). The event history keeps the queued closures without running
// them, as a real history's queue would run them elsewhere. The trace is
// renewed every 1,000 publishes, outside the timing, so it never fills.
// Also the speech stream's events as they reach the owner: a partial (clean,
// trace, turn text, publication) and a turn checkpoint (clean both texts,
// advance the completed prefix, publish), each at 20 and 500 words, and a
// whole completion from the stream's final answer (the finish's last step,
// clean-up of the session, filler cleaning, the final text to the owner),
// with a fresh recording made and stopped outside the timing.
// And one on-device partial beside the speech stream once its opening word
// is shown (the evidence path: clean, trace, the service draft's evidence,
// the batch recovery's observation, the decision and its line), at 20 and
// 500 words.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "bench_home.h"
#include "dictation/DictationController.h"
#include "dictation/DictationFeedbackPublisher.h"
#include "dictation/HybridAppleBridge.h"
#include "foundation/Diagnostics.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/on_device_speech.h"
#include "providers/AppleSpeechAnalyzerPreparation.h"
#include "providers/AppleSpeechAnalyzerSession.h"
#include "recovery/RecoveryStorage.h"
#include "speechstream/SpeechStreamSession.h"
#include "speechstream/TranscriptAccumulator.h"
#include "transcript/TranscriptReviewing.h"
#include "support/recording_dictation_observer.h"

namespace {

class QueueingHistory final : public rz::DiagnosticHistorySink {
 public:
  bool unavailableLocked() const override { return false; }
  std::string appSessionID() const override { return "bench"; }
  void append(const rz::DiagnosticEvent&, rz::PersistentDiagnosticLog&) override {}
  void appendExternal(const rz::DiagnosticEvent&) override {}
  void enqueueText(const rz::DiagnosticEvent&, rz::PersistentDiagnosticLog&,
                   std::function<rz::HistoryTextValues()> values) override {
    pending = std::move(values);
  }
  void checkpoint(std::function<void()> completion) override {
    if (completion) completion();
  }
  std::function<rz::HistoryTextValues()> pending;
};

struct Fixture {
  Fixture() {
    rz::platform::MainLoop::shared().bindToCurrentThread();
    const auto folder = std::filesystem::temp_directory_path() / "logs";
    diagnostics = std::make_unique<rz::Diagnostics>(
        std::make_shared<rz::PersistentDiagnosticLog>(folder),
        [history = history] { return std::shared_ptr<rz::DiagnosticHistorySink>(history); }, [] { return false; });
    rz::Diagnostics::setSharedForTesting(diagnostics.get());
    controller = rz::DictationController::make(rz::platform::Runtime::scheduler(), rz::platform::MainLoop::shared(), {});
    controller->start(rz::DictationAttempt::startedWithoutGesture(rz::TranscriptDestination::search));
    controller->setObserver(&observer);
    observer.onPartialTranscript = [this](const std::string& text) { delivered += text.size(); };
    observer.onAudioLevel = [this](double level) { delivered += level > 0.5 ? 1 : 0; };
  }
  ~Fixture() {
    controller.reset();
    rz::Diagnostics::setSharedForTesting(nullptr);
  }
  std::shared_ptr<QueueingHistory> history = std::make_shared<QueueingHistory>();
  std::unique_ptr<rz::Diagnostics> diagnostics;
  rz::test::RecordingDictationObserver observer;
  std::shared_ptr<rz::DictationController> controller;
  std::size_t delivered = 0;
};

// The publisher of one search recording, its owner counting what it hears.
struct Publishing final : rz::DictationFeedbackPublisher::Host {
  uint64_t currentSessionID() const override { return 1; }
  rz::TranscriptDestination destination() const override { return rz::TranscriptDestination::search; }
  void audioLevel(double level) override { delivered += level > 0.5 ? 1 : 0; }
  void partialTranscript(const std::string& presented) override { delivered += presented.size(); }
  void finalTranscript(const std::string& presented) override { delivered += presented.size(); }
  std::size_t delivered = 0;
  rz::DictationFeedbackPublisher publisher{*this};
};

std::string partialOf(int64_t words) {
  std::string text;
  for (int64_t i = 0; i < words; ++i) text += (i ? " " : "") + std::string(i % 3 ? "dictated" : "words");
  return text + ".";
}

void BM_PublishPartial(benchmark::State& state) {
  Fixture fixture;
  Publishing publishing;
  publishing.publisher.beginRecordingTrace();
  const std::string partial = partialOf(state.range(0));
  int64_t count = 0;
  for (auto _ : state) {
    publishing.publisher.publishObservedPartial(partial, rz::LocalRecordingSource::unknown, "bench");
    if (++count % 1000 == 0) {
      state.PauseTiming();
      publishing.publisher.beginRecordingTrace();
      state.ResumeTiming();
    }
  }
  benchmark::DoNotOptimize(publishing.delivered);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(partial.size()));
}
BENCHMARK(BM_PublishPartial)->Arg(20)->Arg(500);

void BM_PublishLevel(benchmark::State& state) {
  Fixture fixture;
  Publishing publishing;
  publishing.publisher.beginRecordingTrace();
  const uint64_t session = publishing.currentSessionID();
  double level = 0;
  for (auto _ : state) {
    publishing.publisher.publishAudioLevel(level, session);
    level = level > 0.9 ? 0 : level + 0.07;
  }
  benchmark::DoNotOptimize(publishing.delivered);
}
BENCHMARK(BM_PublishLevel);

// A stream that reports and whose finish answers `transcript` once the
// bench lets it (`answer`).
class ReportingStream final : public rz::SpeechStreamSessionControlling {
 public:
  rz::platform::Task<std::string> finish() override {
    std::function<void(std::function<void()>)> held = [this](std::function<void()> resume) {
      answer = std::move(resume);
    };
    co_await rz::platform::awaitCallback(held);
    co_return transcript;
  }
  rz::platform::Task<std::string> retryRetainedAudio() override { co_return ""; }
  void cancel() override {}
  std::string transcript;
  std::function<void()> answer;
};

// The fixture's controller, made with `c`, its owner the fixture's observer.
void makeController(Fixture& fixture, rz::DictationController::Configuration c) {
  fixture.controller = rz::DictationController::make(rz::platform::Runtime::scheduler(),
                                                     rz::platform::MainLoop::shared(), std::move(c));
  fixture.controller->setObserver(&fixture.observer);
}

// A new search recording, its trace fresh, once it records and `ready`
// holds; throws `failure` when it does not come to that.
void startRecording(Fixture& fixture, const std::function<bool()>& ready, const char* failure) {
  fixture.controller->cleanUp();
  fixture.controller->start(rz::DictationAttempt::startedWithoutGesture(rz::TranscriptDestination::search));
  const bool recording = rz::platform::MainLoop::shared().runUntil(
      [&] { return fixture.controller->state() == rz::DictationController::State::recording && ready(); },
      std::chrono::seconds(5));
  if (!recording) throw std::runtime_error(failure);
}

// A search recording on a stream the bench stands in: what the stream hears
// reaches the controller through `reports`, as a connected stream's do.
struct Streaming {
  explicit Streaming(Fixture& fixture) : fixture(fixture) {
    rz::DictationController::Configuration c;
    c.trailingCaptureMilliseconds = 0;
    c.speechStreamSessionFactory = [this](uint64_t, std::shared_ptr<rz::SpeechStreamAudioInput>,
                                          rz::DictationSpeechStreamReports made) {
      reports = std::move(made);
      stream = std::make_shared<ReportingStream>();
      stream->transcript = transcript;
      return stream;
    };
    makeController(fixture, std::move(c));
    record();
  }
  // A new recording, its trace fresh.
  void record() {
    reports = {};
    startRecording(fixture, [this] { return static_cast<bool>(reports.partial); }, "the recording did not start");
  }
  // A new recording stopped: its stream's finish waits for `answer`.
  void stop() {
    record();
    fixture.controller->finish();
    const bool waiting = rz::platform::MainLoop::shared().runUntil(
        [&] { return stream && stream->answer != nullptr; }, std::chrono::seconds(5));
    if (!waiting) throw std::runtime_error("the stop did not ask the stream to finish");
  }
  Fixture& fixture;
  std::string transcript;
  rz::DictationSpeechStreamReports reports;
  std::shared_ptr<ReportingStream> stream;
};

// A partial of the current session; each iteration alternates between two
// texts so every one is a change.
void BM_SpeechStreamPartialToOwner(benchmark::State& state) {
  Fixture fixture;
  Streaming streaming(fixture);
  const std::string texts[2] = {partialOf(state.range(0)), partialOf(state.range(0) - 1)};
  int64_t count = 0;
  for (auto _ : state) {
    streaming.reports.partial(texts[count & 1]);
    if (++count % 1000 == 0) {
      state.PauseTiming();
      streaming.record();
      state.ResumeTiming();
    }
  }
  benchmark::DoNotOptimize(fixture.delivered);
}
BENCHMARK(BM_SpeechStreamPartialToOwner)->Arg(20)->Arg(500);

// A checkpoint that completes one more word of a transcript of the given
// length; the completed prefix is rolled back outside the timing.
void BM_SpeechStreamCheckpointToOwner(benchmark::State& state) {
  Fixture fixture;
  Streaming streaming(fixture);
  rz::SpeechStreamTurnCheckpoint opening;
  opening.turnID = 1;
  opening.reviewableCompletedTranscript = partialOf(state.range(0) - 1);
  opening.transcript = opening.reviewableCompletedTranscript;
  rz::SpeechStreamTurnCheckpoint next;
  next.turnID = 2;
  next.reviewableCompletedTranscript = opening.reviewableCompletedTranscript + " words";
  next.transcript = "words";
  for (auto _ : state) {
    state.PauseTiming();
    streaming.record();
    streaming.reports.checkpoint(opening);
    state.ResumeTiming();
    streaming.reports.checkpoint(next);
  }
  benchmark::DoNotOptimize(fixture.delivered);
}
BENCHMARK(BM_SpeechStreamCheckpointToOwner)->Arg(20)->Arg(500);

void BM_Complete(benchmark::State& state) {
  Fixture fixture;
  Streaming streaming(fixture);
  fixture.observer.onTranscript = [&fixture](const std::string& text) { fixture.delivered += text.size(); };
  streaming.transcript = "um " + partialOf(state.range(0));
  std::size_t expected = 0;
  for (auto _ : state) {
    state.PauseTiming();
    streaming.stop();
    expected = fixture.delivered + 1;
    state.ResumeTiming();
    std::exchange(streaming.stream->answer, nullptr)();
    // The answer reaches the finish on the main thread's next turn.
    if (!rz::platform::MainLoop::shared().runUntil([&] { return fixture.delivered >= expected; },
                                                   std::chrono::seconds(5))) {
      state.SkipWithError("the final text did not reach the owner");
      break;
    }
  }
  benchmark::DoNotOptimize(fixture.delivered);
}
BENCHMARK(BM_Complete)->Arg(20)->Arg(500);

class SilentReviewer final : public rz::TranscriptReviewing {
 public:
  void review(const rz::SpeculativeTranscriptRewriteRequest&, const std::vector<rz::ProtectedCorrection>&,
              std::function<bool()>, rz::TranscriptReviewContext, Completion) override {}
};

class WatchingRecovery final : public rz::SupplementalDictationRecovering {
 public:
  bool ownsPresentation() const override { return false; }
  void stopMonitoring() override {}
  void cancel() override {}
  void observe(const std::string& apple, const std::string&, double) override { observed += apple.size(); }
  std::size_t observed = 0;
};

// A reviewed search recording on a stream the bench stands in, beside a
// batch recovery that watches the on-device evidence, with an on-device
// analyzer that never comes up: its partials reach the controller through
// the handlers the recording gave it, as a running analyzer's do.
struct OnDevice {
  explicit OnDevice(Fixture& fixture) : fixture(fixture) {
    rz::DictationController::Configuration c;
    c.trailingCaptureMilliseconds = 0;
    c.dictationReviewer = std::make_shared<SilentReviewer>();
    c.serverOwnedDictation = true;
    c.supplementalRecoveryFactory = [this](const rz::SupplementalRecoveryContext&) { return recovery; };
    c.speechStreamSessionFactory = [](uint64_t, std::shared_ptr<rz::SpeechStreamAudioInput>,
                                      rz::DictationSpeechStreamReports) { return std::make_shared<ReportingStream>(); };
    c.appleSpeechAvailabilityProvider = [] { return true; };
    auto analyzer = std::make_shared<rz::HybridAppleAnalyzer>();
    analyzer->prepare = [](uint64_t id, rz::AppleSpeechAnalyzerPreparation::Completion done) {
      done(std::make_shared<rz::AppleSpeechAnalyzerPreparation>(
               id, 0, std::make_shared<rz::platform::OnDeviceSpeech::Preparation>(id, "en_US", false)),
           nullptr);
    };
    analyzer->start = [this](const rz::platform::AudioFormat&, uint64_t,
                             std::shared_ptr<rz::AppleSpeechAnalyzerPreparation>, bool,
                             rz::AppleSpeechAnalyzerSession::Handlers made,
                             rz::AppleSpeechAnalyzerSession::Completion) { handlers = std::move(made); };
    c.hybridAppleAnalyzer = analyzer;
    makeController(fixture, std::move(c));
    record();
  }
  // A new recording, its trace fresh, whose opening word the analyzer has
  // heard.
  void record() {
    handlers = {};
    startRecording(fixture, [this] { return static_cast<bool>(handlers.onPartial); },
                   "the recording did not start its analyzer");
    handlers.onPartial("opening");
  }
  Fixture& fixture;
  std::shared_ptr<WatchingRecovery> recovery = std::make_shared<WatchingRecovery>();
  rz::AppleSpeechAnalyzerSession::Handlers handlers;
};

void BM_OnDevicePartialAsEvidence(benchmark::State& state) {
  Fixture fixture;
  OnDevice onDevice(fixture);
  const std::string texts[2] = {partialOf(state.range(0)), partialOf(state.range(0) - 1)};
  int64_t count = 0;
  for (auto _ : state) {
    onDevice.handlers.onPartial(texts[count & 1]);
    if (++count % 1000 == 0) {
      state.PauseTiming();
      onDevice.record();
      state.ResumeTiming();
    }
  }
  benchmark::DoNotOptimize(onDevice.recovery->observed);
  benchmark::DoNotOptimize(fixture.delivered);
}
BENCHMARK(BM_OnDevicePartialAsEvidence)->Arg(20)->Arg(500);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("dictation-publishing", argc, argv); }
