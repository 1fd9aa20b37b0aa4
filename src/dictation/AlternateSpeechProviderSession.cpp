/*
 * Moves one recording's audio to a streaming speech provider and hands the provider's events to
 * the host. `connect` sets the connection task, `startLanes` hangs a sender loop and a receiver
 * loop on it, and `awaitConnection` reports how the wait went, so `connect` or `openReplacement`
 * has to set the task first. The loops step through the background pool, one pending operation at
 * a time, and every host call goes through `reportToHost` on the main runner. Cancelling only sets
 * tokens and settles the task; a loop notices at its next check.
 */
#include "dictation/AlternateSpeechProviderSession.h"

#include <cmath>
#include <utility>

#include "dictation/AlternateSpeechFailureDiagnostic.h"
#include "dictation/NetworkQualitySignals.h"
#include "foundation/Diagnostics.h"
#include "platform/caught_error.h"
#include "platform/cancellation_error.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "providers/AlternateSpeechEvent.h"
#include "recovery/RecoveryRecordingWriter.h"
#include "services/BetaServiceError.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

namespace {

// About 30 minutes of the provider's 16 kHz 16-bit audio.
constexpr int64_t kRecoveryRecordingMaximumBytes = 57'600'000;

constexpr double kAccessTokenMinimumValiditySeconds = 60.0;
constexpr const char* kConnectFailurePrefix = "Could not connect to transcription: ";

// Picks the stage `awaitConnection` reports: a `BetaServiceError` counts as a credential failure,
// any other error as a handshake failure.
bool isAccountError(std::exception_ptr error) { return platform::CaughtError(error).is<BetaServiceError>(); }

// The loops queue their next step here instead of calling `next()` from a completion, so the step
// does not run on the completion's thread or pile up on its stack.
void detach(std::function<void()> task) {
  platform::BackgroundPool::detach(std::move(task), platform::QualityOfService::userInitiated);
}

using ConnectionTask = AlternateSpeechProviderSession::ConnectionTask;
using PreparedConnection = AlternateSpeechProviderSession::PreparedConnection;

// Waits for the connection and its handshake; `ready` gets the connection,
// or nothing and the error when either failed.
void whenUp(const std::shared_ptr<ConnectionTask>& task, AlternateSpeechProviderSession::ConnectionReady ready) {
  task->whenDone([ready](const PreparedConnection* prepared, std::exception_ptr error) {
    // A task that settled with neither value nor error reaches `ready` as two nulls, so callers
    // have to test the connection, not the error.
    if (error || !prepared) {
      ready(nullptr, error);
      return;
    }
    // `prepared` is a pointer lent for this callback; the copied `shared_ptr` keeps the connection
    // for the handshake's later callback.
    auto connection = prepared->connection;
    // No handshake means nothing is left to wait for. A live repair's connection takes this path.
    if (!prepared->handshake) {
      ready(connection, nullptr);
      return;
    }
    prepared->handshake->whenDone([ready, connection](const DictationOutcomeDone*, std::exception_ptr failed) {
      ready(failed ? nullptr : connection, failed);
    });
  });
}

}  // namespace

// How the detached lanes reach the host: on the main runner, with the
// session and generation they were started for.
struct AlternateSpeechProviderSession::Sink {
  // Weak, so a running lane does not keep the session alive.
  std::weak_ptr<AlternateSpeechProviderSession> session;
  uint64_t sessionID = 0;
  uint64_t generation = 0;

  // The closure carries a copy of the sink. A report posted under generation 1 therefore still
  // says 1 if the session has advanced to 2 before the main runner gets to it.
  void post(std::function<void(Host&, const Sink&)> report) const {
    auto self = session.lock();
    if (!self) return;
    self->reportToHost([report = std::move(report), sink = *this](Host& host) { report(host, sink); });
  }
  // `after` runs on the main runner once the host has consumed the failure. The sender uses it to
  // settle its outcome in that order.
  void fail(const std::string& message, const std::string& diagnostic, const std::string& stage, bool recover,
            bool documentedClose = false, const std::optional<NetworkFailureSignal>& signal = std::nullopt,
            std::function<void()> after = {}) const {
    // Everything is captured by value, because the caller's reference arguments are gone by the
    // time the main runner gets here.
    post([=](Host& host, const Sink& sink) {
      // The signal pointer reaches into this closure's own copy, so the host may use it only
      // during the call.
      host.consumeFailure(sink.sessionID, sink.generation, message, diagnostic, stage, recover, documentedClose,
                          signal ? &*signal : nullptr);
      if (after) after();
    });
  }
};

// The sender: every chunk of the stream, in order, as one binary message,
// the next only after the last was sent. Runs on the background pool.
class AlternateSpeechProviderSession::Sender : public std::enable_shared_from_this<Sender> {
 public:
  // Sends `stream`: the streamer's provider stream, or a repair's
  // replacement of it; `done` settles when the loop ends, however it ends.
  Sender(std::shared_ptr<AlternateSpeechAudioStreamer> streamer, AlternateSpeechAudioStream stream, Sink sink,
         platform::CancellationToken cancelled, std::shared_ptr<DictationPendingOutcome> done)
      : streamer_(std::move(streamer)),
        stream_(std::move(stream)),
        sink_(std::move(sink)),
        cancelled_(std::move(cancelled)),
        done_(std::move(done)) {}

  // The session does not store the sender. Each pending callback holds it through `self`, so it
  // lives as long as a step is outstanding, and it must already be owned by a `shared_ptr` here.
  void start(const std::shared_ptr<ConnectionTask>& task) {
    auto self = shared_from_this();
    whenUp(task, [self](std::shared_ptr<AlternateSpeechStreamingConnection> connection, std::exception_ptr) {
      // A connection failure is reported by the start's own wait.
      if (!connection) {
        // A sender that never started still settles its outcome; otherwise `awaitInputSent` would
        // wait for good.
        self->done_->succeed();
        return;
      }
      self->connection_ = std::move(connection);
      detach([self] { self->next(); });
    });
  }

 private:
  // One step of the loop: take a chunk, send it, and queue the next step from the send's
  // completion. Two messages are thus never in flight together, and the stream's order is kept.
  void next() {
    if (cancelled_.isCancelled()) {
      done_->succeed();
      return;
    }
    auto chunk = stream_.tryNext();
    auto self = shared_from_this();
    if (!chunk) {
      // No chunk means either that the stream is over or that audio is still to come. Only the
      // first sends the receipt; the second parks the loop until the stream calls back.
      if (stream_.isEnded()) {
        const int64_t chunks = chunks_, bytes = bytes_;
        auto done = done_;
        // The receipt goes to the host before `done` settles, so whoever waits in `awaitInputSent`
        // resumes with the totals already delivered.
        sink_.post([chunks, bytes, done](Host& host, const Sink& sink) {
          host.consumeSendReceipt(sink.sessionID, sink.generation, chunks, bytes);
          done->succeed();
        });
        return;
      }
      stream_.whenReady([self] { detach([self] { self->next(); }); });
      return;
    }
    // Sequence and size are read before the data is moved into `sendBinary`; afterwards the size
    // could no longer be relied on.
    const int64_t sequence = chunk->sequence;
    const int64_t size = static_cast<int64_t>(chunk->data.size());
    connection_->sendBinary(std::move(chunk->data), [self, sequence, size](std::exception_ptr error) {
      // The token is checked even when the send succeeded, so a chunk whose completion arrives
      // after a cancel is neither journaled nor counted. A cancellation ends the lane without
      // reporting a failure.
      if (self->cancelled_.isCancelled() || (error && platform::isCancellationError(error))) {
        self->done_->succeed();
        return;
      }
      if (error) {
        const std::string message =
            "AlternateSpeech audio streaming failed: " + AlternateSpeechFailureDiagnostic::description(error);
        auto done = self->done_;
        // Reported as recoverable and not as a documented close. The outcome settles only after
        // the host has consumed the failure, so a waiting finish does not overtake it.
        self->sink_.fail(message, AlternateSpeechFailureDiagnostic::value(error), "streamingSend", true, false,
                         NetworkFailureSignal::capture(error, NetworkTransportStage::streamingSend),
                         [done] { done->succeed(); });
        return;
      }
      // Recorded only after the send succeeded and before the next step is queued, so the journal
      // hears the sequences in sending order.
      self->streamer_->journal().recordSuccessfulSend(sequence);
      ++self->chunks_;
      self->bytes_ += size;
      detach([self] { self->next(); });
    });
  }

  std::shared_ptr<AlternateSpeechAudioStreamer> streamer_;
  AlternateSpeechAudioStream stream_;
  Sink sink_;
  // Called off from the main thread while the loop runs on the pool.
  platform::CancellationToken cancelled_;
  std::shared_ptr<DictationPendingOutcome> done_;
  std::shared_ptr<AlternateSpeechStreamingConnection> connection_;
  // Totals for the end receipt: three sent chunks of 3,200 bytes give 3 and 9,600. Plain integers
  // are enough because the steps never overlap.
  int64_t chunks_ = 0;
  int64_t bytes_ = 0;
};

// The receiver: each text message decoded as a provider event and handed to
// the host on the main runner before the next one is awaited.
class AlternateSpeechProviderSession::Receiver : public std::enable_shared_from_this<Receiver> {
 public:
  Receiver(Sink sink, platform::CancellationToken cancelled) : sink_(std::move(sink)), cancelled_(std::move(cancelled)) {}

  // A connection that fails to come up ends the receiver silently, since `awaitConnection` reports
  // that failure.
  void start(const std::shared_ptr<ConnectionTask>& task) {
    auto self = shared_from_this();
    whenUp(task, [self](std::shared_ptr<AlternateSpeechStreamingConnection> connection, std::exception_ptr) {
      if (!connection) return;
      self->connection_ = std::move(connection);
      detach([self] { self->next(); });
    });
  }

 private:
  // Asks for one message at a time. The following request is queued only from the host report of
  // this one, so events reach the host in the order they arrived.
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
          // A message that does not decode joins the error path below and ends the lane just as a
          // failed receive does.
          event = AlternateSpeechSTTEvent::decode(text.value_or(""));
        } catch (...) {
          error = std::current_exception();
        }
      }
      if (error) {
        // The error texts are built from the exception alone, so the connection can be let go
        // before the report is posted.
        self->end();
        const std::string message =
            "AlternateSpeech transcription failed: " + AlternateSpeechFailureDiagnostic::description(error);
        const std::string diagnostic = AlternateSpeechFailureDiagnostic::value(error);
        // Only half the answer: the close counts as documented when the host also says the
        // recording uses automatic turns. A matching close in manual mode is passed on as false.
        const bool closeMatches = AlternateSpeechAutomaticServerClosePolicy::matches(error);
        const auto signal = NetworkFailureSignal::capture(error, NetworkTransportStage::streamingReceive);
        self->sink_.post([message, diagnostic, closeMatches, signal](Host& host, const Sink& sink) {
          // The mode is the recording's, read where it lives.
          const bool documented = closeMatches && host.automaticTurns();
          host.consumeFailure(sink.sessionID, sink.generation, message, diagnostic, "streamingReceive", true,
                              documented, &signal);
        });
        return;
      }
      // The next message is awaited only once this one was handed over; a
      // session gone by then ends the lane.
      self->sink_.post([self, event = std::move(*event)](Host& host, const Sink& sink) {
        host.consumeEvent(sink.sessionID, sink.generation, event);
        detach([self] { self->next(); });
      });
    });
  }

  // A connection may keep a completion it was handed, and each completion
  // owns this receiver: holding the connection past the lane's end would
  // keep both alive for good.
  void end() { connection_.reset(); }

  Sink sink_;
  // Called off from the main thread while the loop runs on the pool.
  platform::CancellationToken cancelled_;
  std::shared_ptr<AlternateSpeechStreamingConnection> connection_;
};

std::string AlternateSpeechProviderSession::modeName(const AlternateSpeechStreamingConfiguration& configuration) {
  return configuration.mode == AlternateSpeechStreamingConfiguration::Mode::automaticTurns
             ? "automatic_turns_640"
             : "manual_explicit_completion";
}

// More than a log word: `openReplacement` passes this path to the connection factory, so changing
// it changes which endpoint a repair opens.
std::string AlternateSpeechProviderSession::endpointPath(const AlternateSpeechStreamingConfiguration& configuration) {
  return configuration.mode == AlternateSpeechStreamingConfiguration::Mode::automaticTurns ? "/stt/turns/websocket"
                                                                                           : "/stt/websocket";
}

// `owner` and `accessToken` are copied into their members first and moved into the ladder last.
// That relies on `repair_` being declared after both. The ladder receives `*this` during
// construction, when `weak_from_this()` still yields nothing.
AlternateSpeechProviderSession::AlternateSpeechProviderSession(Host& host,
                                                               AlternateSpeechRepairLadder::Host& repairHost,
                                                               std::weak_ptr<void> owner,
                                                               platform::Scheduler& scheduler,
                                                               platform::TaskRunner& mainRunner,
                                                               ConnectionFactory connections, AccessToken accessToken)
    : host_(host),
      owner_(owner),
      scheduler_(scheduler),
      mainRunner_(mainRunner),
      connections_(std::move(connections)),
      accessToken_(accessToken),
      repair_(std::make_shared<AlternateSpeechRepairLadder>(repairHost, std::move(owner), *this, scheduler, mainRunner,
                                                            std::move(accessToken))) {}

// Tasks that outlive the session stop at their next step.
AlternateSpeechProviderSession::~AlternateSpeechProviderSession() { stopLanes(); }

// On the same reference-date scale as `captureStart` and a prepared connection's `startedAt`, so
// the spans can be subtracted directly.
double AlternateSpeechProviderSession::now() const { return scheduler_.clock().referenceDateSeconds(); }

void AlternateSpeechProviderSession::reportToHost(std::function<void(Host&)> report) const {
  std::weak_ptr<const AlternateSpeechProviderSession> weakSelf = weak_from_this();
  mainRunner_.post([weakSelf, report = std::move(report)] {
    // Both locks are taken when the report runs, not when it is posted, so one queued before the
    // session or owner died is dropped. The locals keep both alive through the call, which matters
    // because `host_` is a plain reference.
    auto self = weakSelf.lock();
    if (!self) return;
    auto owner = self->owner_.lock();
    if (!owner) return;
    report(self->host_);
  });
}

// ---- Connection task

void AlternateSpeechProviderSession::connect(uint64_t sessionID,
                                             const AlternateSpeechStreamingConfiguration& configuration) {
  connectionTask_ = takePreparedConnection(configuration);
  // Null covers both cases: nothing was prewarmed, or its configuration did not match and it has
  // just been cancelled.
  if (!connectionTask_) connectionTask_ = freshConnectionTask(sessionID);
}

std::shared_ptr<ConnectionTask> AlternateSpeechProviderSession::takePreparedConnection(
    const AlternateSpeechStreamingConfiguration& configuration) {
  if (!prepared_) return nullptr;
  auto prepared = std::move(*prepared_);
  // Moving out of an optional leaves it engaged, so it is emptied explicitly. This happens before
  // the comparison: match or not, a prewarmed connection is used up by one `connect`.
  prepared_.reset();
  // A connection prewarmed for automatic turns does not fit a manual recording, whose endpoint
  // path differs. Its handshake and connection are both cancelled here because nothing else will
  // take them over.
  if (prepared.streamingConfiguration != configuration) {
    if (prepared.handshake) prepared.handshake->cancel();
    if (prepared.connection) prepared.connection->cancel();
    host_.preparedConnectionReleased();
    Diagnostics::shared().record("[DictationPrewarm] cancelled id=" + prepared.id +
                                 " reason=streaming_configuration_mismatch");
    return nullptr;
  }
  host_.preparedConnectionReleased();
  // Taken before `prepared` is moved into the task. It also lets `tearDown` close the connection
  // while its handshake is still running.
  connection_ = prepared.connection;
  // Truncated to whole milliseconds: 2.3456 seconds logs as 2345. The clamp below logs 0 if the
  // clock was set back in between.
  const int64_t age = static_cast<int64_t>((now() - prepared.startedAt) * 1000.0);
  Diagnostics::shared().record("[DictationPrewarm] consumed id=" + prepared.id +
                               " ageMilliseconds=" + std::to_string(std::max<int64_t>(age, 0)));
  host_.recordStartupPhase("credential_ready", "source=prewarmed_connection");
  auto task = std::make_shared<ConnectionTask>();
  // The task is settled from the start, so its waiters go straight on to the handshake, if there
  // is one.
  task->resolve(std::move(prepared));
  return task;
}

std::shared_ptr<ConnectionTask> AlternateSpeechProviderSession::freshConnectionTask(uint64_t sessionID) {
  auto task = std::make_shared<ConnectionTask>();
  std::weak_ptr<AlternateSpeechProviderSession> weakSelf = weak_from_this();
  auto* runner = &mainRunner_;
  // The callback holds the session weakly and the runner by pointer, since the answer may come
  // after the session is gone; the runner outlives both. The task is settled on the main runner,
  // not on the callback's thread.
  accessToken_(kAccessTokenMinimumValiditySeconds, [weakSelf, runner, task, sessionID](std::optional<std::string>,
                                                                                         std::exception_ptr error) {
    runner->post([weakSelf, task, sessionID, error] {
      auto self = weakSelf.lock();
      auto owner = self ? self->owner_.lock() : nullptr;
      // Covers an answer that came too late: the session or owner is gone, or the task was settled
      // meanwhile, for instance by `stopLanes`. The cancel releases whoever still waits on it.
      if (!owner || task->isSettled()) {
        task->cancel();
        return;
      }
      if (error) {
        task->fail(error);
        return;
      }
      // Checked again because the session may have ended while the token was being fetched. It
      // comes after the error check, so a token error still reaches the waiters, and
      // `awaitConnection` ignores it if the session is no longer current.
      if (!self->host_.sessionIsLive(sessionID)) {
        task->cancel();
        return;
      }
      self->host_.recordStartupPhase("credential_ready", "source=beta_service_parallel");
      // No endpoint of this provider is configured.
      task->fail(std::make_exception_ptr(SpeechStreamSessionError::notConfigured()));
    });
  });
  return task;
}

// ---- Lanes

void AlternateSpeechProviderSession::startLanes(uint64_t sessionID,
                                                const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer) {
  startLanes(sessionID, transportGeneration_, streamer, streamer->outgoing());
}

void AlternateSpeechProviderSession::startLanes(uint64_t sessionID, uint64_t generation,
                                                const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer,
                                                AlternateSpeechAudioStream stream) {
  const Sink sink{weak_from_this(), sessionID, generation};
  // Each start gets new tokens and a new outcome, so a later `awaitInputSent` waits for this
  // sender and not for an earlier one.
  senderTask_ = makeDictationTask();
  receiverTask_ = makeDictationTask();
  senderDone_ = std::make_shared<DictationPendingOutcome>();
  std::make_shared<Sender>(streamer, std::move(stream), sink, senderTask_->token(), senderDone_)
      ->start(connectionTask_);
  // Both lanes wait on the same task by themselves, so they may be started before the connection
  // is up.
  std::make_shared<Receiver>(sink, receiverTask_->token())->start(connectionTask_);
}

void AlternateSpeechProviderSession::awaitConnection(uint64_t sessionID, double captureStart) {
  auto task = connectionTask_;
  if (!task) return;
  std::weak_ptr<AlternateSpeechProviderSession> weakSelf = weak_from_this();
  auto report = [weakSelf, sessionID, captureStart](const PreparedConnection* prepared, std::exception_ptr error) {
    auto self = weakSelf.lock();
    if (!self) return;
    // The raw pointer is enough here: `reportToHost` locks the session before it runs the report.
    // Source and configuration are copied, as `prepared` is only lent for this call.
    self->reportToHost([self = self.get(), sessionID, captureStart,
                        source = prepared ? prepared->source : std::string(),
                        configuration = prepared ? prepared->streamingConfiguration
                                                 : AlternateSpeechStreamingConfiguration{},
                        error](Host& host) {
      if (!host.isCurrentSession(sessionID)) return;
      if (error) {
        // `stopLanes` cancels this very task, and an intended stop must not show up as a failed
        // connection.
        if (platform::isCancellationError(error)) return;
        const auto stage = isAccountError(error) ? NetworkTransportStage::credential : NetworkTransportStage::handshake;
        host.connectionFailed(sessionID, kConnectFailurePrefix + AlternateSpeechFailureDiagnostic::description(error),
                              rawText(stage), NetworkFailureSignal::capture(error, stage));
        return;
      }
      // Whole milliseconds, truncated, of the span taken to the microsecond
      // (the reference-date seconds carry rounding below that).
      const int64_t waited = std::max<int64_t>(std::llround((self->now() - captureStart) * 1e6) / 1000, 0);
      Diagnostics::shared().record("[AlternateSpeech] session=" + std::to_string(sessionID) +
                                   " connected version=2026-03-01 endpoint=" + endpointPath(configuration) +
                                   " mode=" + modeName(configuration) + " source=" + source +
                                   " waitAfterCaptureMilliseconds=" + std::to_string(waited));
      host.connectionOpened(sessionID, waited, source);
    });
  };
  task->whenDone([report](const PreparedConnection* prepared, std::exception_ptr error) {
    if (error || !prepared) {
      // A settled task without value or error is turned into a real error, so the failure branch
      // is taken and the host is not told that a connection opened.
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

// On false, `ready` is never called, so the caller has to carry on by itself. That is also the
// answer after `stopLanes`, which drops the task.
bool AlternateSpeechProviderSession::whenConnected(ConnectionReady ready) const {
  if (!connectionTask_) return false;
  whenUp(connectionTask_, std::move(ready));
  return true;
}

// ---- A repaired connection

void AlternateSpeechProviderSession::openReplacement(uint64_t sessionID, uint64_t generation,
                                                     const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer,
                                                     AlternateSpeechAudioStream stream,
                                                     const AlternateSpeechStreamingConfiguration& configuration,
                                                     std::function<void(std::exception_ptr)> completion) {
  auto connection = connections_(endpointPath(configuration));
  // Leaves before any member changes, so a failed opening keeps the session's current connection
  // and task as they were.
  if (!connection || !streamer) {
    completion(std::make_exception_ptr(SpeechStreamSessionError::notConfigured()));
    return;
  }
  connection_ = connection;
  // Resolved at once and without a handshake, so the lanes need no token and no wait. It has to be
  // in place before `startLanes`, which reads `connectionTask_`.
  connectionTask_ = std::make_shared<ConnectionTask>();
  connectionTask_->resolve(PreparedConnection{"live_repair", connection, nullptr, now(), "live_repair", configuration});
  // The new connection's events and failures carry the new generation, so
  // anything the old one still reports is stale.
  startLanes(sessionID, generation, streamer, std::move(stream));
  // Success means only that the lanes were started. If the connection fails later, the host hears
  // it through `consumeFailure` under the new generation.
  completion(nullptr);
}

// ---- The recovery recording

std::shared_ptr<RecoveryRecordingWriting> AlternateSpeechProviderSession::makeRecoveryWriter(uint64_t sessionID) const {
  const std::string session = std::to_string(sessionID);
  std::shared_ptr<RecoveryRecordingWriting> writer;
  // Called on the capture thread: the line is written on the main runner.
  auto onWriterFailure = [runner = &mainRunner_, sessionID](const std::string& text) {
    // Captures the runner and the id but not the session, so the writer may still report a failure
    // after the session is gone.
    runner->post([text, sessionID] {
      Diagnostics::shared().record("[EncryptedRecovery] session=" + std::to_string(sessionID) +
                                       " phase=writer_failed liveStreamContinues=true error=" + text,
                                   DiagnosticLevel::warning);
    });
  };
  try {
    // The size limit follows from the audio format: 16,000 samples of 2 bytes are 32,000 bytes a
    // second, and 1,800 seconds of that make 57,600,000.
    writer = recoveryRecordingFactory_
                 ? recoveryRecordingFactory_(kRecoveryRecordingMaximumBytes, onWriterFailure)
                 : EncryptedRecoveryRecordingWriter::make(EncryptedRecoveryRecordingWriter::defaultDirectory(),
                                                          kRecoveryRecordingMaximumBytes, onWriterFailure, mainRunner_);
    Diagnostics::shared().record("[EncryptedRecovery] session=" + session +
                                 " phase=created encrypted=true keyStorage=memory_only backupExcluded=true");
  } catch (const std::exception& error) {
    // Creation failure is not passed on: the caller gets null and the live stream goes on without
    // a recovery recording.
    writer.reset();
    Diagnostics::shared().record("[EncryptedRecovery] session=" + session +
                                     " phase=create_failed liveStreamContinues=true error=" + error.what(),
                                 DiagnosticLevel::warning);
  }
  return writer;
}

// ---- Ending

void AlternateSpeechProviderSession::stopLanes() {
  // `senderDone_` is deliberately left in place, so a finish already waiting on it, or asking
  // later, still hears when the sender ends.
  cancelDictationTask(senderTask_);
  cancelDictationTask(receiverTask_);
  if (connectionTask_) connectionTask_->cancel();
  connectionTask_.reset();
}

void AlternateSpeechProviderSession::tearDown() {
  // The lanes are cancelled before the connection closes. Errors caused by the closing then meet a
  // cancelled token and are not reported as streaming failures.
  stopLanes();
  if (connection_) {
    // The connection closes its socket as going away.
    connection_->cancel();
    connection_.reset();
  }
}

void AlternateSpeechProviderSession::awaitInputSent(std::function<void()> resume) {
  // No sender was ever started, so there is nothing to wait for and `resume` runs before this call
  // returns.
  if (!senderDone_) {
    resume();
    return;
  }
  // The outcome is ignored: `resume` runs whether all audio was sent, the send failed or the lane
  // was cancelled. It is no proof that the input arrived.
  senderDone_->whenDone([resume](const DictationOutcomeDone*, std::exception_ptr) { resume(); });
}

void AlternateSpeechProviderSession::cancel() {
  tearDown();
  // Still set only if no `connect` took it. A prewarmed connection that was taken lives in
  // `connection_`, which `tearDown` has just closed.
  if (prepared_) {
    if (prepared_->handshake) prepared_->handshake->cancel();
    if (prepared_->connection) prepared_->connection->cancel();
    prepared_.reset();
  }
}

}  // namespace rz
