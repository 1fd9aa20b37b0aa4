// The alternate speech provider's recording start: the connection task (a
// prewarmed connection of the session's streaming configuration, or a fresh
// one), the streamer with its recovery recording and continuity journal, the
// detached sender and receiver, capture after the owner's gate, and the wait
// for the connection once capture runs.

#include <cmath>
#include <utility>

#include "dictation/AlternateSpeechEvents.h"
#include "dictation/AlternateSpeechFailureDiagnostic.h"
#include "dictation/AlternateSpeechLiveRepair.h"
#include "dictation/AudioSpeechMetrics.h"
#include "dictation/DictationController.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/DictationAudioCapture.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "foundation/Diagnostics.h"
#include "platform/caught_error.h"
#include "platform/cancellation_error.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "providers/AlternateSpeechEvent.h"
#include "recovery/RecoveryRecordingWriter.h"
#include "services/BetaServiceError.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

namespace {

constexpr int64_t kRecoveryRecordingMaximumBytes = 57'600'000;
constexpr double kAccessTokenMinimumValiditySeconds = 60.0;
constexpr const char* kConnectFailurePrefix = "Could not connect to transcription: ";

double referenceNow() { return platform::Runtime::clock().referenceDateSeconds(); }

void postToMain(std::function<void()> task) { platform::MainLoop::shared().post(std::move(task)); }

std::string modeName(const AlternateSpeechStreamingConfiguration& configuration) {
  return configuration.mode == AlternateSpeechStreamingConfiguration::Mode::automaticTurns
             ? "automatic_turns_640"
             : "manual_explicit_completion";
}

std::string endpointPath(const AlternateSpeechStreamingConfiguration& configuration) {
  return configuration.mode == AlternateSpeechStreamingConfiguration::Mode::automaticTurns ? "/stt/turns/websocket"
                                                                                           : "/stt/websocket";
}

bool isAccountError(std::exception_ptr error) { return platform::CaughtError(error).is<BetaServiceError>(); }

}  // namespace

// ---- Session sink: how the detached tasks reach the controller.

struct AlternateSpeechSessionSink {
  std::weak_ptr<DictationController> controller;
  uint64_t sessionID = 0;
  uint64_t transportGeneration = 0;

  // Main thread.
  void fail(const std::string& message, const std::string& diagnostic, const std::string& stage,
            bool recoverCurrentRecording, bool documentedAutomaticServerClose = false,
            const std::optional<NetworkFailureSignal>& signal = std::nullopt) const;
  void senderFinished(int64_t chunks, int64_t bytes) const;
};

struct DictationController::AlternateSpeechLanes {
  static void fail(const AlternateSpeechSessionSink& sink, const std::string& message, const std::string& diagnostic,
                   const std::string& stage, bool recover, bool documentedClose,
                   const std::optional<NetworkFailureSignal>& signal) {
    if (auto self = sink.controller.lock())
      self->consumeAlternateSpeechFailure(sink.sessionID, sink.transportGeneration, message, diagnostic, stage,
                                          recover, documentedClose, signal ? &*signal : nullptr);
  }
  static void senderFinished(const AlternateSpeechSessionSink& sink, int64_t chunks, int64_t bytes) {
    if (auto self = sink.controller.lock())
      self->consumeAudioSendReceipt(sink.sessionID, sink.transportGeneration, chunks, bytes);
  }
  static void event(const AlternateSpeechSessionSink& sink, const AlternateSpeechSTTEvent& event) {
    if (auto self = sink.controller.lock())
      self->consumeAlternateSpeechEvent(sink.sessionID, sink.transportGeneration, event);
  }
  static bool automaticTurns(const AlternateSpeechSessionSink& sink) {
    auto self = sink.controller.lock();
    return self && self->activeStreamingConfiguration_.mode == AlternateSpeechStreamingConfiguration::Mode::automaticTurns;
  }
};

void AlternateSpeechSessionSink::fail(const std::string& message, const std::string& diagnostic,
                                      const std::string& stage, bool recoverCurrentRecording,
                                      bool documentedAutomaticServerClose,
                                      const std::optional<NetworkFailureSignal>& signal) const {
  DictationController::AlternateSpeechLanes::fail(*this, message, diagnostic, stage, recoverCurrentRecording,
                                                  documentedAutomaticServerClose, signal);
}

void AlternateSpeechSessionSink::senderFinished(int64_t chunks, int64_t bytes) const {
  DictationController::AlternateSpeechLanes::senderFinished(*this, chunks, bytes);
}

namespace {

using ConnectionTask = DictationPendingValue<DictationController::PreparedConnection>;

// Waits for the connection and its handshake; `ready` gets the connection,
// or nothing when either failed.
void whenConnected(const std::shared_ptr<ConnectionTask>& task,
                   std::function<void(std::shared_ptr<AlternateSpeechStreamingConnection>)> ready) {
  task->whenDone([ready](const DictationController::PreparedConnection* prepared, std::exception_ptr error) {
    if (error || !prepared) {
      ready(nullptr);
      return;
    }
    auto connection = prepared->connection;
    if (!prepared->handshake) {
      ready(connection);
      return;
    }
    prepared->handshake->whenDone([ready, connection](const DictationOutcomeDone*, std::exception_ptr failed) {
      ready(failed ? nullptr : connection);
    });
  });
}

// The sender: every chunk of the streamer's outgoing stream, in order, as
// one binary message, the next only after the last was sent. Runs on the
// background pool; reaches the controller only through the main loop.
class AlternateSpeechSender : public std::enable_shared_from_this<AlternateSpeechSender> {
 public:
  // Sends `stream`: the streamer's provider stream, or a repair's
  // replacement of it; `done` settles when the loop ends, however it ends.
  AlternateSpeechSender(std::shared_ptr<AlternateSpeechAudioStreamer> streamer, AlternateSpeechAudioStream stream,
                        AlternateSpeechSessionSink sink, platform::CancellationToken cancelled,
                        std::shared_ptr<DictationPendingOutcome> done)
      : streamer_(std::move(streamer)),
        stream_(std::move(stream)),
        sink_(std::move(sink)),
        cancelled_(std::move(cancelled)),
        done_(std::move(done)) {}

  void start(const std::shared_ptr<ConnectionTask>& task) {
    auto self = shared_from_this();
    whenConnected(task, [self](std::shared_ptr<AlternateSpeechStreamingConnection> connection) {
      // A connection failure is reported by the start's own wait.
      if (!connection) {
        self->done_->succeed();
        return;
      }
      self->connection_ = std::move(connection);
      platform::BackgroundPool::detach([self] { self->next(); }, platform::QualityOfService::userInitiated);
    });
  }

 private:
  void next() {
    if (cancelled_.isCancelled()) {
      done_->succeed();
      return;
    }
    auto chunk = stream_.tryNext();
    if (!chunk) {
      auto self = shared_from_this();
      if (stream_.isEnded()) {
        const auto sink = sink_;
        const int64_t chunks = chunks_, bytes = bytes_;
        auto done = done_;
        postToMain([sink, chunks, bytes, done] {
          sink.senderFinished(chunks, bytes);
          done->succeed();
        });
        return;
      }
      stream_.whenReady([self] {
        platform::BackgroundPool::detach([self] { self->next(); }, platform::QualityOfService::userInitiated);
      });
      return;
    }
    auto self = shared_from_this();
    const int64_t sequence = chunk->sequence;
    const int64_t size = static_cast<int64_t>(chunk->data.size());
    connection_->sendBinary(std::move(chunk->data), [self, sequence, size](std::exception_ptr error) {
      if (self->cancelled_.isCancelled() || (error && platform::isCancellationError(error))) {
        self->done_->succeed();
        return;
      }
      if (error) {
        const auto sink = self->sink_;
        const std::string message = "AlternateSpeech audio streaming failed: " + AlternateSpeechFailureDiagnostic::description(error);
        const std::string diagnostic = AlternateSpeechFailureDiagnostic::value(error);
        auto done = self->done_;
        const auto signal = NetworkFailureSignal::capture(error, NetworkTransportStage::streamingSend);
        postToMain([sink, message, diagnostic, done, signal] {
          sink.fail(message, diagnostic, "streamingSend", true, false, signal);
          done->succeed();
        });
        return;
      }
      self->streamer_->journal().recordSuccessfulSend(sequence);
      ++self->chunks_;
      self->bytes_ += size;
      platform::BackgroundPool::detach([self] { self->next(); }, platform::QualityOfService::userInitiated);
    });
  }

  std::shared_ptr<AlternateSpeechAudioStreamer> streamer_;
  AlternateSpeechAudioStream stream_;
  AlternateSpeechSessionSink sink_;
  // Called off from the main thread while the loop runs on the pool.
  platform::CancellationToken cancelled_;
  std::shared_ptr<DictationPendingOutcome> done_;
  std::shared_ptr<AlternateSpeechStreamingConnection> connection_;
  int64_t chunks_ = 0;
  int64_t bytes_ = 0;
};

// The receiver: each text message decoded as a provider event and handed to
// the dictation flow on the main loop before the next one is awaited.
class AlternateSpeechReceiver : public std::enable_shared_from_this<AlternateSpeechReceiver> {
 public:
  AlternateSpeechReceiver(AlternateSpeechSessionSink sink, platform::CancellationToken cancelled)
      : sink_(std::move(sink)), cancelled_(std::move(cancelled)) {}

  void start(const std::shared_ptr<ConnectionTask>& task) {
    auto self = shared_from_this();
    whenConnected(task, [self](std::shared_ptr<AlternateSpeechStreamingConnection> connection) {
      if (!connection) return;
      self->connection_ = std::move(connection);
      platform::BackgroundPool::detach([self] { self->next(); }, platform::QualityOfService::userInitiated);
    });
  }

 private:
  void next() {
    if (cancelled_.isCancelled()) {
      end();
      return;
    }
    auto self = shared_from_this();
    connection_->receiveText([self](std::optional<std::string> text, std::exception_ptr error) {
      if (self->cancelled_.isCancelled() || (error && platform::isCancellationError(error))) {
        self->end();
        return;
      }
      std::optional<AlternateSpeechSTTEvent> event;
      if (!error) {
        try {
          event = AlternateSpeechSTTEvent::decode(text.value_or(""));
        } catch (...) {
          error = std::current_exception();
        }
      }
      const auto sink = self->sink_;
      if (error) {
        self->end();
        const std::string message = "AlternateSpeech transcription failed: " + AlternateSpeechFailureDiagnostic::description(error);
        const std::string diagnostic = AlternateSpeechFailureDiagnostic::value(error);
        const bool closeMatches = AlternateSpeechAutomaticServerClosePolicy::matches(error);
        const auto signal = NetworkFailureSignal::capture(error, NetworkTransportStage::streamingReceive);
        postToMain([sink, message, diagnostic, closeMatches, signal] {
          // The mode is the session's, read where it lives.
          const bool documented = closeMatches && DictationController::AlternateSpeechLanes::automaticTurns(sink);
          sink.fail(message, diagnostic, "streamingReceive", true, documented, signal);
        });
        return;
      }
      // The next message is awaited only once this one was handed over.
      postToMain([self, sink, event = std::move(*event)] {
        DictationController::AlternateSpeechLanes::event(sink, event);
        platform::BackgroundPool::detach([self] { self->next(); }, platform::QualityOfService::userInitiated);
      });
    });
  }

  // A connection may keep a completion it was handed, and each completion
  // owns this receiver: holding the connection past the lane's end would
  // keep both alive for good.
  void end() { connection_.reset(); }

  AlternateSpeechSessionSink sink_;
  // Called off from the main thread while the loop runs on the pool.
  platform::CancellationToken cancelled_;
  std::shared_ptr<AlternateSpeechStreamingConnection> connection_;
};

}  // namespace

// ---- Connection task

std::shared_ptr<DictationPendingValue<DictationController::PreparedConnection>>
DictationController::makeActiveConnectionTask(uint64_t sessionID) {
  if (preparedConnection_ && preparedConnection_->streamingConfiguration == activeStreamingConfiguration_) {
    auto prepared = std::move(*preparedConnection_);
    preparedConnection_.reset();
    preparation_->setPreparationState(PreparationState::idle);
    connection_ = prepared.connection;
    const int64_t age = static_cast<int64_t>((referenceNow() - prepared.startedAt) * 1000.0);
    Diagnostics::shared().record("[DictationPrewarm] consumed id=" + prepared.id +
                                 " ageMilliseconds=" + std::to_string(std::max<int64_t>(age, 0)));
    recordStartupPhase("credential_ready", "source=prewarmed_connection");
    auto task = std::make_shared<ConnectionTask>();
    task->resolve(std::move(prepared));
    return task;
  }
  if (preparedConnection_) {
    auto prepared = std::move(*preparedConnection_);
    preparedConnection_.reset();
    if (prepared.handshake) prepared.handshake->cancel();
    if (prepared.connection) prepared.connection->cancel();
    preparation_->setPreparationState(PreparationState::idle);
    Diagnostics::shared().record("[DictationPrewarm] cancelled id=" + prepared.id +
                                 " reason=streaming_configuration_mismatch");
  }
  return makeFreshActiveConnectionTask(sessionID);
}

std::shared_ptr<DictationPendingValue<DictationController::PreparedConnection>>
DictationController::makeFreshActiveConnectionTask(uint64_t sessionID) {
  auto task = std::make_shared<ConnectionTask>();
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  alternateSpeechAccessToken_(kAccessTokenMinimumValiditySeconds,
                              [weakSelf, task, sessionID](std::optional<std::string>, std::exception_ptr error) {
                                postToMain([weakSelf, task, sessionID, error] {
                                  auto self = weakSelf.lock();
                                  if (!self || task->isSettled()) {
                                    task->cancel();
                                    return;
                                  }
                                  if (error) {
                                    task->fail(error);
                                    return;
                                  }
                                  if (sessionID != self->currentSessionID_ ||
                                      (self->state_ != State::requestingPermission &&
                                       self->state_ != State::recording && self->state_ != State::finishing)) {
                                    task->cancel();
                                    return;
                                  }
                                  self->recordStartupPhase("credential_ready", "source=beta_service_parallel");
                                  // No endpoint of this provider is configured.
                                  task->fail(std::make_exception_ptr(SpeechStreamSessionError::notConfigured()));
                                });
                              });
  return task;
}

// ---- Start

std::shared_ptr<RecoveryRecordingWriting> DictationController::makeAlternateSpeechRecoveryWriter(
    uint64_t sessionID) {
  const std::string session = std::to_string(sessionID);
  std::shared_ptr<RecoveryRecordingWriting> writer;
  auto onWriterFailure = [sessionID](const std::string& text) {
    postToMain([text, sessionID] {
      Diagnostics::shared().record("[EncryptedRecovery] session=" + std::to_string(sessionID) +
                                       " phase=writer_failed liveStreamContinues=true error=" + text,
                                   DiagnosticLevel::warning);
    });
  };
  try {
    writer = recoveryRecordingFactory_
                 ? recoveryRecordingFactory_(kRecoveryRecordingMaximumBytes, onWriterFailure)
                 : EncryptedRecoveryRecordingWriter::make(EncryptedRecoveryRecordingWriter::defaultDirectory(),
                                                          kRecoveryRecordingMaximumBytes, onWriterFailure);
    Diagnostics::shared().record("[EncryptedRecovery] session=" + session +
                                 " phase=created encrypted=true keyStorage=memory_only backupExcluded=true");
  } catch (const std::exception& error) {
    writer.reset();
    Diagnostics::shared().record("[EncryptedRecovery] session=" + session +
                                     " phase=create_failed liveStreamContinues=true error=" + error.what(),
                                 DiagnosticLevel::warning);
  }
  return writer;
}

std::shared_ptr<HybridProviderAudioFanout> DictationController::armAlternateSpeechOnDeviceBridge(
    uint64_t sessionID, const platform::AudioFormat& format,
    const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer) {
  const std::string session = std::to_string(sessionID);
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  std::shared_ptr<HybridProviderAudioFanout> fanout;
  if (DictationProviderPreparation::usesAppleProvisionalBridge(activeTranscriptionProvider_,
                                                                appleSpeechAvailabilityProvider_())) {
    HybridProviderAudioFanout::Options options;
    options.inputFormat = format;
    options.awaitsAppleSink = true;
    options.maximumAppleReplaySeconds = 8.0;
    options.primaryProviderSink = [streamer](const platform::PCMBuffer& buffer) { streamer->append(buffer); };
    options.onAppleReplayOverflow = hybridReplayOverflowHandler(sessionID);
    options.onAudioCopyFailure = [weakSelf, sessionID] {
      postToMain([weakSelf, sessionID] {
        auto self = weakSelf.lock();
        if (!self || sessionID != self->currentSessionID_ ||
            self->activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::alternateSpeech)
          return;
        Diagnostics::shared().record("[HybridTranscription] session=" + std::to_string(sessionID) +
                                         " phase=audio_copy_failed primaryProvider=alternateSpeech "
                                         "bothProvidersIncomplete=true",
                                     DiagnosticLevel::error);
        self->fail("We couldn’t use your microphone. Check it’s connected and try again.", false);
      });
    };
    fanout = HybridProviderAudioFanout::make(std::move(options));
    hybridFanout_ = fanout;
    live_.setAuthorityEstablished(false);
    hybridAppleStartupFailed_ = false;
    hybridStartedAt_ = referenceNow();
    Diagnostics::shared().record("[HybridTranscription] session=" + session +
                                 " phase=transcription_bridge_armed appleProvisional=true "
                                 "turnAuthority=alternateSpeech");
    startHybridAppleBridge(sessionID, format, fanout, DevelopmentTranscriptionProvider::alternateSpeech);
  } else {
    hybridFanout_.reset();
    live_.setAuthorityEstablished(true);
    hybridAppleStartupFailed_ = true;
    Diagnostics::shared().record("[HybridTranscription] session=" + session +
                                 " phase=transcription_bridge_unavailable alternateSpeechContinues=true");
  }
  return fanout;
}

void DictationController::startAlternateSpeechRecording(uint64_t sessionID) {
  const std::string session = std::to_string(sessionID);
  Diagnostics::shared().record("[AlternateSpeechEndpointing] session=" + session +
                               " phase=activated mode=" + modeName(activeStreamingConfiguration_) +
                               " endpoint=" + endpointPath(activeStreamingConfiguration_) +
                               " localSilenceAutoFinalize=false");
  beginTransportFailureLadder();
  auto connectionTask = makeActiveConnectionTask(sessionID);
  activeConnectionTask_ = connectionTask;
  const auto format = runMicrophoneStep();
  if (!format) return;
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  const AlternateSpeechSessionSink sink{weakSelf, sessionID, alternateSpeechTransportGeneration_};

  // The recovery recording keeps the session's audio; the live stream does
  // not depend on it.
  auto writer = makeAlternateSpeechRecoveryWriter(sessionID);

  auto metrics = std::make_shared<AudioSpeechMetricsRecorder>();
  // Called off the main thread (the capture thread): hops to the main loop.
  auto onStreamerFailure = [sink](const std::string& message, bool queueUnavailable) {
    postToMain([sink, message, queueUnavailable] {
      sink.fail(message, queueUnavailable ? "audio_queue_unavailable" : "audio_conversion_failed", "streamingSend",
                queueUnavailable);
    });
  };
  std::shared_ptr<AlternateSpeechAudioStreamer> streamer;
  try {
    streamer = std::make_shared<AlternateSpeechAudioStreamer>(
        *format, [metrics](std::span<const uint8_t> block) { metrics->append(block); }, writer, nullptr,
        onStreamerFailure);
  } catch (const AlternateSpeechAudioStreamer::ConverterUnavailable& error) {
    if (writer) writer->discard();
    fail(error.what(), false);
    return;
  }
  audioStreamer_ = streamer;
  auto reporter = std::make_shared<AlternateSpeechAudioLevelReporter>([weakSelf, sessionID](LocalAudioLevelSample sample) {
    auto self = weakSelf.lock();
    if (!self) return;
    if (self->networkQualityTracker_) self->networkQualityTracker_->observeAudioLevel(sessionID, sample.amplitudeLevel);
    self->publishFeedbackAudioLevel(sample.amplitudeLevel, sessionID);
  });
  audioLevelReporter_ = reporter;

  auto fanout = armAlternateSpeechOnDeviceBridge(sessionID, *format, streamer);

  senderTask_ = makeDictationTask();
  receiverTask_ = makeDictationTask();
  senderDone_ = std::make_shared<DictationPendingOutcome>();
  audioStreamerMetrics_ = metrics;
  std::make_shared<AlternateSpeechSender>(streamer, streamer->outgoing(), sink, senderTask_->token(), senderDone_)
      ->start(connectionTask);
  std::make_shared<AlternateSpeechReceiver>(sink, receiverTask_->token())->start(connectionTask);

  recordStartupPhase("listening_cue_started", "network=parallel captureDuringCue=false");
  const platform::AudioFormat inputFormat = *format;
  prepareAudioCaptureForCurrentSession(sessionID, [weakSelf, sessionID, inputFormat, streamer, fanout,
                                                   reporter](bool ok) {
    auto self = weakSelf.lock();
    if (!ok || !self) return;
    self->recordStartupPhase("listening_cue_finished", "network=parallel captureDuringCue=false");
    if (!self->capture_->startAudioCapture(inputFormat, streamer, fanout, reporter, sessionID, "after")) return;
    self->waitForAlternateSpeechConnection(sessionID);
  });
}

void DictationController::waitForAlternateSpeechConnection(uint64_t sessionID) {
  auto task = activeConnectionTask_;
  if (!task) return;
  const double captureStart = recordingStartedAt_.value_or(referenceNow());
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  auto report = [weakSelf, sessionID, captureStart](const PreparedConnection* prepared, std::exception_ptr error) {
    postToMain([weakSelf, sessionID, captureStart, source = prepared ? prepared->source : std::string(),
                configuration = prepared ? prepared->streamingConfiguration : AlternateSpeechStreamingConfiguration{},
                error] {
      auto self = weakSelf.lock();
      if (!self || sessionID != self->currentSessionID_) return;
      if (error) {
        if (platform::isCancellationError(error)) return;
        const auto stage = isAccountError(error) ? NetworkTransportStage::credential : NetworkTransportStage::handshake;
        const auto signal = NetworkFailureSignal::capture(error, stage);
        self->handleRecoverableTransportFailure(sessionID, kConnectFailurePrefix + AlternateSpeechFailureDiagnostic::description(error),
                                                rawText(stage), &signal);
        return;
      }
      // Whole milliseconds, truncated, of the span taken to the microsecond
      // (the reference-date seconds carry rounding below that).
      const int64_t waited = std::max<int64_t>(std::llround((referenceNow() - captureStart) * 1e6) / 1000, 0);
      Diagnostics::shared().record("[AlternateSpeech] session=" + std::to_string(sessionID) +
                                   " connected version=2026-03-01 endpoint=" + endpointPath(configuration) +
                                   " mode=" + modeName(configuration) + " source=" + source +
                                   " waitAfterCaptureMilliseconds=" + std::to_string(waited));
      self->recordStartupPhase("transcription_connected",
                               "source=" + source + " waitAfterCaptureMilliseconds=" + std::to_string(waited));
      if (self->networkQualityTracker_)
        self->networkQualityTracker_->markConnectionOpened(sessionID, waited, source, false);
    });
  };
  task->whenDone([report](const PreparedConnection* prepared, std::exception_ptr error) {
    if (error || !prepared) {
      report(nullptr, error ? error : std::make_exception_ptr(SpeechStreamSessionError::notConfigured()));
      return;
    }
    // The handshake keeps its waiters until it ends: a waiter holding the
    // handshake itself would keep both alive for good if it never ends.
    PreparedConnection copy = *prepared;
    const auto handshake = std::exchange(copy.handshake, nullptr);
    if (!handshake) {
      report(&copy, nullptr);
      return;
    }
    handshake->whenDone([report, copy](const DictationOutcomeDone*, std::exception_ptr failed) {
      report(failed ? nullptr : &copy, failed);
    });
  });
}

// ---- A repaired connection

void DictationController::openRepairedAlternateSpeechConnection(
    uint64_t sessionID, uint64_t generation, std::shared_ptr<AlternateSpeechReplacement> replacement,
    std::function<void(std::exception_ptr)> completion) {
  auto connection = alternateSpeechConnectionFactory_(endpointPath(activeStreamingConfiguration_));
  if (!connection || !audioStreamer_) {
    completion(std::make_exception_ptr(SpeechStreamSessionError::notConfigured()));
    return;
  }
  connection_ = connection;
  auto task = std::make_shared<ConnectionTask>();
  task->resolve(PreparedConnection{"live_repair", connection, nullptr, referenceNow(), "live_repair",
                                   activeStreamingConfiguration_});
  activeConnectionTask_ = task;
  // The new connection's events and failures carry the new generation, so
  // anything the old one still reports is stale.
  const AlternateSpeechSessionSink sink{weak_from_this(), sessionID, generation};
  senderTask_ = makeDictationTask();
  receiverTask_ = makeDictationTask();
  senderDone_ = std::make_shared<DictationPendingOutcome>();
  std::make_shared<AlternateSpeechSender>(audioStreamer_, replacement->stream, sink, senderTask_->token(), senderDone_)
      ->start(task);
  std::make_shared<AlternateSpeechReceiver>(sink, receiverTask_->token())->start(task);
  completion(nullptr);
}

}  // namespace rz
