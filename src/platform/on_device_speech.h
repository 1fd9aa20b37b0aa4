#pragma once
// The simulated on-device speech analyzer standing in for the target
// platform's speech framework. It proves lifecycles, time bounds and failure
// roads, not recognition: it never listens to the audio. What it models:
//   - availability: the transcriber's own flag and the operating-system
//     version gate (26 or later);
//   - preparation, step by step as the framework offers it: the language,
//     the model's installation request and download (with its own latency),
//     the analyzer's preferred format and the analyzer's own preparation
//     (with a latency); a scripted failure fails the step it names;
//   - session start: a latency and a scripted failure; an invalid microphone
//     format cannot be used;
//   - the analyzer's input stream: bounded, keeping the oldest buffers and
//     refusing newer ones while full; a stalled analyzer takes nothing, so
//     back-pressure can be provoked;
//   - scripted results (volatile or final, with the audio time range they
//     came from), each released once the analyzer has consumed a given
//     number of frames, and a scripted analysis failure;
//   - finalisation through the end of the input: what waits is consumed,
//     the remaining scripted results and the final transcript are released,
//     then the finalisation answers (or fails as scripted);
//   - cancellation.
// Platform errors carry a domain and a code (`speechErrorOf`).
// Every buffer the analyzer consumes is recorded (the first kRecordLimit
// buffers are kept whole, every buffer is counted) so tests can compare what
// it heard with what was captured.
//
// Off by default: a desktop's analyzer is unavailable until a test or a
// scenario turns it on.
//
// Thread safety: every member may be called from any thread. Completions run
// on the runner the caller names; an analysis consumes its input and calls
// its handlers on a serial queue of its own, never under its lock.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_buffer.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"

namespace rz::platform {

enum class OnDeviceSpeechFailure {
  unavailable,
  localeUnavailable,
  assetInstallationFailed,
  audioFormatUnavailable,
  audioBufferUnavailable,
  audioConversionFailed,
  audioBackpressure,
  analysisFailed,
};

// A platform error as the speech framework bridges it.
struct SpeechError {
  std::string domain;
  int64_t code = 0;
  // The framework's cancellation error, distinct from its failures.
  bool cancellation = false;
  bool operator==(const SpeechError&) const = default;
};
inline constexpr const char* kSimulatedSpeechErrorDomain = "rz.simulated-speech";
// The error the simulated framework raises for a scripted failure.
SpeechError speechErrorOf(OnDeviceSpeechFailure failure);

// One result of the transcriber: its text as runs, each with the audio time
// range (seconds on the input's timeline) it came from when it has one.
struct TranscriberResult {
  struct TimeRange {
    double startSeconds = 0;
    double endSeconds = 0;
  };
  struct Run {
    std::string text;
    std::optional<TimeRange> timeRange;
  };
  std::vector<Run> runs;
  TimeRange range;
  bool isFinal = false;
  // The runs' characters.
  std::string text() const;
};

class OnDeviceSpeech {
 public:
  static constexpr int kMinimumOSMajorVersion = 26;
  static constexpr std::size_t kRecordLimit = 8192;

  struct ScriptedPartial {
    // Analyzer-format frames consumed before the text is released.
    int64_t afterFrames = 0;
    std::string text;
    bool isFinal = false;
  };

  struct Settings {
    bool transcriberAvailable = false;
    int osMajorVersion = kMinimumOSMajorVersion;
    std::string localeIdentifier = "en_US";
    // The analyzer's format is mono float at this rate.
    double analyzerSampleRate = 16000;
    Duration preparationLatency{0};
    bool assetsInstalled = true;
    // Added to the preparation when the assets are missing.
    Duration assetInstallLatency{0};
    std::optional<OnDeviceSpeechFailure> preparationFailure;
    Duration startLatency{0};
    std::optional<OnDeviceSpeechFailure> startFailure;
    // False: the analyzer stalls and its input fills up.
    bool consumesAudio = true;
    std::vector<ScriptedPartial> partials;
    // The analysis fails once it has consumed this many frames.
    std::optional<int64_t> analysisFailsAfterFrames;
    // Released as a final result when the analysis is finalised.
    std::optional<std::string> finalTranscript;
    // The finalisation fails (after releasing what it would have).
    bool finishFails = false;
  };

  // A prepared analyzer for one preparation id; one session start takes it.
  class Preparation {
   public:
    Preparation(uint64_t preparationID, std::string localeIdentifier, bool installedAssets,
                AudioFormat format = AudioFormat::float32NonInterleaved(16000, 1))
        : preparationID(preparationID), localeIdentifier(std::move(localeIdentifier)),
          installedAssets(installedAssets), format(format) {}
    const uint64_t preparationID;
    const std::string localeIdentifier;
    // Whether this preparation had to install the language's model.
    const bool installedAssets;
    // The format the analyzer was prepared for and consumes.
    const AudioFormat format;
  };

  // One running analysis: its bounded input stream and what it consumed.
  class Analysis : public std::enable_shared_from_this<Analysis> {
   public:
    // Results and the results' failure, on the analysis's own queue.
    using ResultHandler = std::function<void(const TranscriberResult& result)>;
    using FailureHandler = std::function<void(const SpeechError& error)>;
    // Empty: finalised; otherwise the finalisation's error.
    using FinalizeCompletion = std::function<void(std::optional<SpeechError> error)>;
    enum class YieldResult { enqueued, dropped, terminated };

    Analysis(uint64_t sessionID, AudioFormat format, std::size_t inputLimit, Settings settings,
             ResultHandler onResult, FailureHandler onFailure);

    uint64_t sessionID() const { return sessionID_; }
    const AudioFormat& format() const { return format_; }

    // The input stream: a buffer in the analyzer's format. Dropped while
    // `inputLimit` buffers wait; refused once finished, cancelled or failed.
    YieldResult yield(PCMBuffer buffer);
    // No more input; what waits is still consumed.
    void finishInput();
    // Closes the input, consumes what waits (once the analyzer consumes),
    // releases the remaining scripted results and the final transcript,
    // then answers on `runner`, after every result was handed out. A
    // cancelled analysis answers with an error at once.
    void finalizeAndFinishThroughEndOfInput(TaskRunner& runner, FinalizeCompletion completion);
    // Stops consuming and releases nothing more; a finalisation waiting
    // answers with an error.
    void cancel();
    // Reports `failure` through the failure handler now (an error on demand).
    void fail(OnDeviceSpeechFailure failure);
    // Scripting: the analyzer stalls (false) or resumes consuming (true).
    void setConsumesAudio(bool consumes);
    // Waits until every buffer already accepted was consumed or the
    // analysis stopped consuming.
    void drain();

    bool cancelled() const;
    bool inputFinished() const;
    std::vector<PCMBuffer> received() const;
    int64_t receivedBuffers() const;
    int64_t receivedFrames() const;
    std::size_t waitingBuffers() const;

   private:
    void scheduleConsumeLocked();
    void consume();
    TranscriberResult resultOf(const ScriptedPartial& scripted, bool isFinal);
    // With the lock held: a finalisation is due once nothing waits.
    bool finalizationDueLocked() const;
    void finalize();
    // Answers a waiting finalisation with `error` (none: finalised).
    void abandonFinalization(std::optional<SpeechError> error);

    const uint64_t sessionID_;
    const AudioFormat format_;
    const std::size_t inputLimit_;
    const Settings settings_;
    const ResultHandler onResult_;
    const FailureHandler onFailure_;
    SerialQueue queue_;
    mutable std::mutex lock_;
    std::deque<PCMBuffer> waiting_;
    bool consumeScheduled_ = false;
    bool consumes_;
    bool inputFinished_ = false;
    bool cancelled_ = false;
    bool failed_ = false;
    std::vector<PCMBuffer> received_;
    int64_t receivedBuffers_ = 0;
    int64_t receivedFrames_ = 0;
    std::size_t partialsReleased_ = 0;
    int64_t releasedThroughFrames_ = 0;
    TaskRunner* finalizeRunner_ = nullptr;
    FinalizeCompletion finalizeCompletion_;
  };

  struct AssetCheck {
    // The language's model must be downloaded and installed first.
    bool installationNeeded = false;
    std::optional<SpeechError> error;
  };
  using PrepareCompletion = std::function<void(std::shared_ptr<Preparation>, std::optional<SpeechError>)>;
  using StartCompletion = std::function<void(std::shared_ptr<Analysis>, std::optional<OnDeviceSpeechFailure>)>;

  OnDeviceSpeech() = default;
  OnDeviceSpeech(const OnDeviceSpeech&) = delete;
  OnDeviceSpeech& operator=(const OnDeviceSpeech&) = delete;

  // Scripting; later preparations and starts follow the new settings.
  void configure(Settings settings);
  Settings settings() const;

  // The transcriber is available and the system passes the version gate.
  bool isAvailable() const;

  // The preparation's steps, each answering on `runner`. The transcriber
  // is available (a scripted "unavailable" preparation says it is not).
  bool transcriberIsAvailable() const;
  // The supported locale equivalent to the user's, or none; records the
  // preparation id.
  void supportedLocale(uint64_t preparationID, TaskRunner& runner,
                       std::function<void(std::optional<std::string>)> completion);
  void assetInstallationRequest(TaskRunner& runner, std::function<void(AssetCheck)> completion);
  // After the install latency.
  void downloadAndInstall(TaskRunner& runner, std::function<void(std::optional<SpeechError>)> completion);
  void bestAvailableAudioFormat(TaskRunner& runner, std::function<void(std::optional<AudioFormat>)> completion);
  // After the preparation latency: an analyzer prepared for `format`.
  void prepareToAnalyze(uint64_t preparationID, const std::string& localeIdentifier, const AudioFormat& format,
                        bool installedAssets, TaskRunner& runner, PrepareCompletion completion);
  // Answers on `runner` after the start latency. `inputLimit` bounds the
  // analysis's input stream.
  void start(uint64_t sessionID, const AudioFormat& inputFormat, std::shared_ptr<Preparation> preparation,
             std::size_t inputLimit, Analysis::ResultHandler onResult, Analysis::FailureHandler onFailure,
             TaskRunner& runner, StartCompletion completion);

  // Every preparation id asked for, and every analysis started (the newest
  // 64), oldest first.
  std::vector<uint64_t> preparationRequests() const;
  std::vector<std::shared_ptr<Analysis>> analyses() const;
  std::shared_ptr<Analysis> latestAnalysis() const;

 private:
  static constexpr std::size_t kAnalysesKept = 64;

  // Shared with the delayed starts, which may complete after the analyzer
  // itself is gone.
  struct Started {
    std::mutex lock;
    std::deque<std::shared_ptr<Analysis>> analyses;
  };

  mutable std::mutex lock_;
  Settings settings_;
  std::vector<uint64_t> preparationRequests_;
  std::shared_ptr<Started> started_ = std::make_shared<Started>();
};

}  // namespace rz::platform
