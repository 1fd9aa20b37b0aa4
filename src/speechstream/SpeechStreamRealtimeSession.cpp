/*
 * Runs one dictation session over an open connection: audio goes out, provider events come in, and
 * finish() waits for the final text. startPrepared takes the connection from a preparation,
 * completes the handshake and only then builds the session and its tasks. The sender and the
 * receiver share the network thread and end one common queue, which a main-thread task drains into
 * receive and receiveFailure. Success, failure and cancellation all meet in conclude, which stores
 * the single result and wakes those waiting in finish(). Session state is changed on the main
 * thread; the tasks share only the sender state, the queue and the connection.
 */
#include "speechstream/SpeechStreamRealtimeSession.h"

#include <mutex>
#include <utility>

#include "foundation/Diagnostics.h"
#include "platform/async_stream.h"
#include "platform/async_stream_task.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/native_error.h"
#include "platform/network_thread.h"
#include "platform/serial_queue.h"
#include "speechstream/SpeechStreamCaughtError.h"
#include "speechstream/SpeechStreamHandshake.h"

namespace rz {

namespace {

// What a failed socket operation becomes when it is not a session error already.
constexpr auto kTransportFailed = SpeechStreamSessionError::Kind::transportFailed;

using platform::CancellationError;

// One received text frame on its way to the main loop.
struct WireEvent {
  // Kept beside the decoded event because handleProviderError reads the frame again for the error
  // metadata.
  std::string text;
  SpeechStreamEvent event;  // decoded once, on the receiver
  double receivedAt = 0;  // wall-clock seconds since the 2001 reference date
  // The amount charged through admitEvent; the same number has to go back through releaseEvent,
  // after the text itself has been moved on.
  int64_t byteCount = 0;
};

// The queue to the main loop carries events, then at most one error that
// ends it; a normal end is the stream's own finish.
using QueueItem = std::variant<WireEvent, SpeechStreamSessionError>;
using EventQueue = platform::AsyncStream<QueueItem>;

// The queue's two producers, the receiver and the sender. An error from
// either ends the queue at once. A quiet end waits for both: a connection
// torn down by someone else (the draft mirror cancels its request when it
// refuses a service frame) ends the receive as if cancelled, and the send
// that fails next is then the only word the session gets of it.
class EventQueueProducers {
 public:
  explicit EventQueueProducers(EventQueue::Continuation events) : events_(std::move(events)) {}

  // The receiver yields its frames through this without taking the lock; only ending the queue is
  // locked.
  const EventQueue::Continuation& events() const { return events_; }

  // One producer has stopped, with the error the queue ends with, if any.
  void stop(const std::optional<SpeechStreamSessionError>& error) {
    // The wake-ups of the queue are posted, so yielding under the lock is
    // safe; it keeps an error from landing behind the other producer's end.
    std::lock_guard guard(lock_);
    // Each producer must call stop exactly once. With no error the count goes 2, 1, 0 and the
    // second call finishes the queue; a missed call would leave the consumer waiting.
    running_ -= 1;
    // The result is ignored: if the other producer's error has already ended the queue, that first
    // error is the one that counts.
    if (error) (void)events_.yield(*error);
    if (error || running_ == 0) events_.finish();
  }

 private:
  std::mutex lock_;
  // Has to equal the number of tasks startTasks gives this object to: one sender and one receiver.
  int running_ = 2;
  EventQueue::Continuation events_;
};

const char* flag(bool value) { return value ? "true" : "false"; }

const char* checkpointAuthority(SpeechStreamMode mode) {
  // Used in log lines only. It matches the errors in completeAfterAcceptedTerminal, where an
  // unresolved push-to-talk turn lacks its final transcript and an unresolved endpointing turn its
  // speechComplete.
  return mode == SpeechStreamMode::pushToTalk ? "finalTranscript" : "speechComplete";
}

// The sender timings shared by the provider-error, failed and normal-close lines.
std::string senderTimings(const SpeechStreamAudioSenderMetrics& m) {
  // Begins and ends without a space, so each caller adds its own separators.
  return "senderElapsedMilliseconds=" + std::to_string(m.senderElapsedMilliseconds) +
         " senderStage=" + m.senderStage + " stageAgeMilliseconds=" + std::to_string(m.stageAgeMilliseconds) +
         " lastSuccessfulSendAgeMilliseconds=" + std::to_string(m.lastSuccessfulSendAgeMilliseconds) +
         " maximumSendDurationMilliseconds=" + std::to_string(m.maximumSendDurationMilliseconds) +
         " latestSenderLagMilliseconds=" + std::to_string(m.latestSenderLagMilliseconds) +
         " maximumSenderLagMilliseconds=" + std::to_string(m.maximumSenderLagMilliseconds) +
         " recoveryPacingActivations=" + std::to_string(m.recoveryPacingActivationCount) +
         " recoveryPacingWaits=" + std::to_string(m.recoveryPacingWaitCount) +
         " maximumRecoveryAudioLeadMilliseconds=" + std::to_string(m.maximumRecoveryAudioLeadMilliseconds);
}

}  // namespace


// The detached tasks' serial lanes. Queued work keeps a lane's strand alive,
// so the session may go before its tasks end. The sender and the receiver
// run on the network thread instead (see startTasks).
struct SpeechStreamRealtimeSession::Lanes {
  // A lane of its own keeps the periodic log work off the main thread and the network thread.
  platform::SerialQueue observation{"com.rirerezudu-app.Rirerezudu.speech-stream-observation",
                                    platform::QualityOfService::standard};
};

// The task bodies. None of the detached ones holds the session.
struct SpeechStreamRealtimeSession::Internals {
  static platform::Task<void> runSender(SpeechStreamAudioStream frames,
                                        std::shared_ptr<SpeechStreamWebSocketConnecting> connection,
                                        std::shared_ptr<SpeechStreamAudioSenderState> state,
                                        SpeechStreamBufferedAudioSnapshot initial,
                                        std::shared_ptr<EventQueueProducers> queue,
                                        std::shared_ptr<TaskHandle> handle) {
    // Declared first and so destroyed last, after the queue has been told how the sender ended.
    // endStreamStep waits on this same handle through whenDone.
    platform::TrackedTaskEnd done{handle};
    std::exception_ptr failure;
    try {
      co_await SpeechStreamAudioSender::sendAudio(frames, *connection, *state, initial, handle->token());
    } catch (const CancellationError&) {
    } catch (...) {
      failure = std::current_exception();
    }
    // A send that failed because the session was already stopping is part
    // of that stop, not a failure of its own.
    if (failure && !handle->cancelled()) {
      // Set before this task counts as done, so that endStreamStep, which continues after it, sees
      // the failure and does not send an end of stream behind incomplete audio.
      state->markSenderFailed();
      queue->stop(speechStreamErrorOf(failure, kTransportFailed));
    } else {
      // Usually means that all audio has been sent. The queue stays open for the receiver, because
      // transcripts still arrive after the last frame.
      queue->stop(std::nullopt);
    }
  }

  static platform::Task<void> receiveMessages(std::shared_ptr<SpeechStreamWebSocketConnecting> connection,
                                              std::shared_ptr<SpeechStreamAudioSenderState> state,
                                              std::shared_ptr<EventQueueProducers> queue,
                                              std::shared_ptr<TaskHandle> handle) {
    platform::TrackedTaskEnd done{handle};
    const auto token = handle->token();
    const EventQueue::Continuation& events = queue->events();
    // Stays empty when the receiver ends quietly: on cancellation, after the provider's own error
    // frame, or when the consumer has gone.
    std::optional<SpeechStreamSessionError> ending;
    bool backpressure = false;
    try {
      while (!token.isCancelled()) {
        ReceivedMessage message = co_await connection->receiveMessage(token);
        // Taken before decoding, so the delay that receive() logs covers decoding as well as the
        // wait in the queue.
        const double receivedAt = state->clock().referenceDateSeconds();
        // The token may have fired while the frame was on its way; such a frame is dropped
        // undecoded.
        if (token.isCancelled()) break;
        SpeechStreamEvent envelope = SpeechStreamEvent::decode(message);
        std::string& text = message.text;
        // Any event type may carry progress, so it is recorded before the type is looked at. Pure
        // progress frames stop at the next line: they cost the main thread nothing and are not
        // charged to the event budget.
        if (envelope.audioProcessedMilliseconds) state->recordProviderProgress(*envelope.audioProcessedMilliseconds);
        if (envelope.type == "audioProgress") continue;
        const auto byteCount = static_cast<int64_t>(text.size());
        // The budget bounds what waits for the main thread. When it is used up the session ends
        // with an error, since dropping one frame could silently lose text.
        if (!state->admitEvent(byteCount)) {
          ending = SpeechStreamSessionError::eventBackpressure();
          backpressure = true;
          break;
        }
        // Read now because the envelope is moved into the queue item on the next line.
        const bool providerError = envelope.type == "error";
        if (events.yield(WireEvent{std::move(text), std::move(envelope), receivedAt, byteCount}) !=
            platform::StreamYieldResult::enqueued) {
          // The consumer has gone.
          state->releaseEvent(byteCount);
          break;
        }
        // The provider's error ends the stream; the main loop handles it.
        if (providerError) break;
      }
    } catch (const CancellationError&) {
    } catch (...) {
      ending = speechStreamErrorOf(std::current_exception(), kTransportFailed);
    }
    // The queue gets its error before the connection is cancelled. In the other order a send
    // failing on the cancelled connection could end the queue first and hide the backpressure
    // behind a transport error.
    queue->stop(ending);
    if (backpressure) connection->cancel();
  }

  static platform::Task<void> deliverEvents(EventQueue queue, std::weak_ptr<SpeechStreamRealtimeSession> weak,
                                            std::shared_ptr<SpeechStreamAudioSenderState> state,
                                            std::shared_ptr<TaskHandle> handle) {
    platform::TrackedTaskEnd done{handle};
    const auto token = handle->token();
    for (;;) {
      std::optional<QueueItem> item;
      try {
        item = co_await platform::nextElement(queue, token);
      } catch (const CancellationError&) {
        co_return;
      }
      // The queue finished without an error, so there is nothing to tell the session.
      if (!item) co_return;
      if (auto* event = std::get_if<WireEvent>(&*item)) {
        // Released as soon as the event leaves the queue and before the cancellation check, so
        // that admitted bytes are given back even if the event is then dropped.
        state->releaseEvent(event->byteCount);
        if (token.isCancelled()) co_return;
        // The session is locked for this one call only. Holding it across the wait for the next
        // element would keep it alive for as long as the connection stays silent.
        if (auto session = weak.lock()) session->receive(event->text, std::move(event->event), event->receivedAt);
        continue;
      }
      if (token.isCancelled()) co_return;
      if (auto session = weak.lock()) session->receiveFailure(std::get<SpeechStreamSessionError>(*item));
      // An error is the last item the queue carries, so there is no point in waiting for another.
      co_return;
    }
  }

  static platform::Task<void> observeDelivery(uint64_t sessionID, std::shared_ptr<SpeechStreamAudioSenderState> state,
                                              std::shared_ptr<SpeechStreamAudioInput> input,
                                              std::shared_ptr<TaskHandle> handle) {
    platform::TrackedTaskEnd done{handle};
    for (;;) {
      auto slept = co_await platform::sleepFor(kObservationInterval, handle->token(), platform::TimerClock::uptime);
      // Any other outcome means the sleep was cut short, which is how conclude and cancelTasks end
      // this loop.
      if (slept != platform::SleepResult::elapsed) co_return;
      const auto m = state->snapshot();
      const int64_t enqueued = input->canonicalBytesAvailable();
      // A wait needs both an old stage and unsent audio. At a stage age of 1200 ms with 3840 of
      // 7680 bytes sent the line says audio_delivery_wait; with all 7680 sent the sender is merely
      // idle, and it says audio_delivery.
      const char* phase =
          m.stageAgeMilliseconds > 999 && m.sentBytes < enqueued ? "audio_delivery_wait" : "audio_delivery";
      std::string line = "[SpeechStream] session=" + std::to_string(sessionID) + " phase=" + phase +
                         " senderStage=" + m.senderStage +
                         " stageAgeMilliseconds=" + std::to_string(m.stageAgeMilliseconds) +
                         " lastSuccessfulSendAgeMilliseconds=" + std::to_string(m.lastSuccessfulSendAgeMilliseconds) +
                         " lastProviderProgressAgeMilliseconds=" +
                         std::to_string(m.lastProviderProgressAgeMilliseconds) +
                         " enqueuedBytes=" + std::to_string(enqueued) + " sentBytes=" + std::to_string(m.sentBytes) +
                         " maximumSendDurationMilliseconds=" + std::to_string(m.maximumSendDurationMilliseconds) +
                         " audioProcessedMilliseconds=" + std::to_string(m.latestProviderProcessedMilliseconds);
      Diagnostics::shared().record(line);
    }
  }

  // Sends the end-of-stream message once the audio is out, then settles what arrived while that
  // send was pending: first a held-back final transcript, then a held-back close. It locks the
  // session only in short stretches, so waiting for the sender or the socket does not keep the
  // session alive.
  static platform::Task<void> endStreamStep(std::weak_ptr<SpeechStreamRealtimeSession> weak,
                                            std::shared_ptr<TaskHandle> sender) {
    if (sender) {
      std::function<void(std::function<void()>)> begin = [sender](std::function<void()> resume) {
        sender->whenDone(std::move(resume));
      };
      // Resumes when the sender task has ended for whatever reason, success or not; the checks
      // below sort out which. Sending earlier could place the end of stream ahead of audio still
      // queued.
      co_await platform::awaitCallback(begin);
    }
    std::shared_ptr<SpeechStreamWebSocketConnecting> connection;
    {
      auto session = weak.lock();
      // The wait may have been long, so each reason not to send is checked afresh: the session
      // gone, cancelled or concluded, the message already sent, or audio that never got out.
      if (!session || session->isCancelled_ || session->finalizationResult_ || session->endStreamSent_ ||
          session->audioSenderState_->senderFailed()) {
        co_return;
      }
      // Set before the await. Together with endStreamSent_ still being false, it tells receive and
      // receiveFailure that the send is suspended and that a final or a close has to be held back.
      session->endStreamSendInitiated_ = true;
      connection = session->connection_;
    }
    std::exception_ptr failure;
    try {
      co_await connection->sendText(kEndStreamMessage);
    } catch (...) {
      failure = std::current_exception();
    }
    // The session may have been freed or concluded during the send, so nothing read before the
    // await can be relied on.
    auto session = weak.lock();
    if (!session) co_return;
    if (failure) {
      session->fail(speechStreamErrorOf(failure, kTransportFailed));
      co_return;
    }
    if (session->finalizationResult_) co_return;
    // Must be set before the close is completed below, and tells receive() that push-to-talk
    // finals arriving from now on can be accepted directly.
    session->endStreamSent_ = true;
    // Applied before the held-back close, because completing with a turn still unresolved would
    // fail the session. exchange empties the slot, so the final is accepted once.
    if (auto final = std::exchange(session->pendingPushToTalkFinalEvent_, std::nullopt)) {
      session->applyProviderEvent(*final, true);
    }
    const auto m = session->audioSenderState_->snapshot();
    Diagnostics::shared().record(session->sessionPrefix() + " phase=end_stream_sent afterAudioDrain=true sentChunks=" +
        std::to_string(m.sentChunks) + " sentBytes=" + std::to_string(m.sentBytes) +
        " audioSenderLane=detached recoveryPacingActivations=" + std::to_string(m.recoveryPacingActivationCount) +
        " recoveryPacingWaits=" + std::to_string(m.recoveryPacingWaitCount) +
        " maximumRecoveryAudioLeadMilliseconds=" + std::to_string(m.maximumRecoveryAudioLeadMilliseconds) +
        " mainThreadSendCount=" + std::to_string(m.mainThreadSendCount));
    // The callbacks run above may have ended the session already; completeAfterAcceptedTerminal
    // and fail both leave an existing result alone.
    if (auto receipt = std::exchange(session->pendingTerminalReceipt_, std::nullopt)) {
      session->completeAfterAcceptedTerminal(*receipt);
    }
  }

  static platform::Task<void> finalizationTimeout(std::weak_ptr<SpeechStreamRealtimeSession> weak,
                                                  std::shared_ptr<TaskHandle> handle) {
    auto slept = co_await platform::sleepFor(kFinalizationTimeout, handle->token(), platform::TimerClock::uptime);
    if (slept != platform::SleepResult::elapsed) co_return;
    auto session = weak.lock();
    // The sleep can elapse just before conclude cancels this task, so an elapsed sleep alone does
    // not prove a timeout.
    if (!session || handle->cancelled() || session->finalizationResult_) co_return;
    session->fail(SpeechStreamSessionError::finalizationTimedOut());
  }
};

// ---------------------------------------------------------------------------
// Start

SpeechStreamRealtimeSession::SpeechStreamRealtimeSession(uint64_t sessionID, std::string providerSessionID,
                                                         SpeechStreamMode mode,
                                                         std::shared_ptr<SpeechStreamWebSocketConnecting> connection,
                                                         std::shared_ptr<SpeechStreamAudioInput> audioInput,
                                                         Callbacks callbacks, const platform::Clock& clock,
                                                         platform::TaskRunner& mainThread)
    : clock_(clock),
      sessionID_(sessionID),
      providerSessionID_(std::move(providerSessionID)),
      mode_(mode),
      connection_(std::move(connection)),
      audioInput_(std::move(audioInput)),
      audioSenderState_(std::make_shared<SpeechStreamAudioSenderState>(clock, mainThread)),
      callbacks_(std::move(callbacks)),
      accumulator_(mode) {}

SpeechStreamRealtimeSession::~SpeechStreamRealtimeSession() = default;

platform::Task<std::shared_ptr<SpeechStreamRealtimeSession>> SpeechStreamRealtimeSession::startPrepared(
    std::shared_ptr<SpeechStreamConnectionPreparation> preparation, platform::AudioFormat inputFormat,
    uint64_t sessionID, SpeechStreamMode mode, std::optional<std::string> applicationID,
    std::shared_ptr<SpeechStreamAudioInput> bufferedAudioInput, Callbacks callbacks,
    platform::TaskRunner& mainThread, platform::CancellationToken cancel) {
  RZ_ASSERT_MAIN_THREAD();
  // A refusal here has touched nothing; it goes to the caller as it is.
  SpeechStreamPreparedTransport transport = preparation->consume(sessionID, mode, applicationID);
  // From here this call is responsible for the connection, and both failure paths below cancel it.
  auto connection = transport.connection;

  std::string providerSessionID;
  std::exception_ptr failure;
  // Cancels the connection as soon as the token fires, so that a pending send or receive need not
  // run its course. The lambda holds its own reference and does not depend on this frame.
  const uint64_t cancelCallback = cancel.onCancel([connection] { connection->cancel(); });
  try {
    // Covers a token that fired before the callback above was registered.
    if (cancel.isCancelled()) throw CancellationError();
    // Checked inside the try block although nothing has been sent yet, because the connection has
    // already been handed over and must be cancelled on this path too.
    if (!transport.handshakeMessage) throw SpeechStreamSessionError::notConfigured();
    co_await connection->sendText(*transport.handshakeMessage);
    SpeechStreamHandshakeObserver::Receive receive = [connection](platform::CancellationToken token) {
      return connection->receiveText(token);
    };
    const std::string acknowledgement =
        co_await SpeechStreamHandshakeObserver::wait(transport.handshakeTimeout, receive, cancel);
    auto decoded = SpeechStreamHandshakeAcknowledgement::decode(acknowledgement);
    // An acknowledgement that arrives together with the cancellation must not start a session.
    if (cancel.isCancelled()) throw CancellationError();
    providerSessionID = std::move(decoded.sessionId);
  } catch (...) {
    failure = std::current_exception();
  }
  // Removed on success as well as on failure; otherwise a token fired after the start would still
  // close the connection of the running session.
  cancel.removeCallback(cancelCallback);
  if (failure) {
    // Audio captured ahead of the session has no consumer after a failed start, so its input is
    // stopped too. It is null when the caller supplied none.
    if (bufferedAudioInput) bufferedAudioInput->cancel();
    connection->cancel();
    // A cancelled start ends with the cancellation however the pending
    // operation noticed it; anything else leaves as a session error.
    if (cancel.isCancelled()) throw CancellationError();
    throw speechStreamErrorOf(failure, kTransportFailed);
  }

  // The session's own input reports through the session, which is made
  // only afterwards.
  auto sessionSlot = std::make_shared<std::weak_ptr<SpeechStreamRealtimeSession>>();
  // An input supplied by the caller is used as it is, with the audio it has collected so far. Only
  // an input made below reports its errors through sessionSlot.
  std::shared_ptr<SpeechStreamAudioInput> audioInput = bufferedAudioInput;
  if (!audioInput) {
    try {
      // mainThread is captured as a pointer, so the task runner has to outlive this input.
      audioInput = std::make_shared<SpeechStreamAudioInput>(
          inputFormat, [sessionSlot, mainThread = &mainThread](const SpeechStreamSessionError& error) {
            // Lost audio cannot be made good: the session fails (once)
            // instead of going on to finish successfully on a truncated
            // recording.
            mainThread->post([sessionSlot, error] {
              // Nothing is awaited between making the input and filling the slot, so a posted
              // error runs on the main thread after the slot is set. If the session has gone by
              // then, the error is dropped.
              if (auto session = sessionSlot->lock()) session->fail(error);
            });
          });
    } catch (...) {
      // This path is reached only without a supplied input, so the connection is all there is to
      // close.
      connection->cancel();
      throw SpeechStreamSessionError::audioFormatUnavailable();
    }
  }

  std::shared_ptr<SpeechStreamRealtimeSession> session(new SpeechStreamRealtimeSession(
      sessionID, std::move(providerSessionID), mode, connection, std::move(audioInput), std::move(callbacks),
      preparation->clock(), mainThread));
  *sessionSlot = session;
  // Runs after the shared_ptr exists, since weak_from_this() inside the constructor would yield an
  // empty reference.
  session->startTasks();

  // The dictation service's adapter acknowledges the start before the
  // provider behind it is ready when it uploads early: the line says which.
  const char* phase = connection->uploadsBeforeProviderReady() ? "upload_ready" : "provider_ready";
  // The audio figures in this line are literals that agree at 48 bytes per millisecond: 80 ms make
  // 3840 bytes and 30000 ms make 1440000. They do not follow a change of format elsewhere.
  Diagnostics::shared().record(session->sessionPrefix() + " phase=" + phase +
      " providerSessionIDPresent=true mode=" + logName(mode) +
      " preparationAgeMilliseconds=" + std::to_string(transport.preparationAgeMilliseconds) +
      " authenticationPhase=recording_start partialMode=CUMULATIVE audioEncoding=PCM_24KHZ wireSampleRateHz=24000 "
      "wireFrameDurationMilliseconds=80 wireFrameBytes=3840 localBufferDurationMilliseconds=30000 "
      "localBufferBytes=1440000 checkpointAuthority=" +
      checkpointAuthority(mode) + " localSilenceAutoFinalize=false zdrOverride=true audioSenderLane=detached");
  co_return session;
}

void SpeechStreamRealtimeSession::startTasks() {
  // Read before the sender is spawned, so it tells the sender how much audio was already buffered
  // when the session began.
  const SpeechStreamBufferedAudioSnapshot snapshot{audioInput_->canonicalBytesAvailable()};
  auto [queue, events] = EventQueue::make();
  // Shared by both producers, since each needs to know whether the other has stopped before it
  // ends the queue quietly.
  auto producers = std::make_shared<EventQueueProducers>(std::move(events));
  lanes_ = std::make_shared<Lanes>();

  // The sender waits for its frames on the network thread, where every frame
  // is written anyway: a frame yielded on the capture's queue wakes that
  // thread once, and the write's completion resumes the sender where it
  // already is. On the capture's queue, each completion woke a pool thread
  // again to resume it. Its pacing sleeps fire on the network thread's own
  // timers. Its turns never block (waits, sleeps and sends are awaited), so
  // it shares the thread with the sockets and the receiver.
  senderTask_ = std::make_shared<TaskHandle>();
  platform::spawnOn(platform::networkExecutor(),
                    Internals::runSender(audioInput_->stream(), connection_, audioSenderState_, snapshot, producers,
                                         senderTask_));

  eventDeliveryTask_ = std::make_shared<TaskHandle>();
  // Gets a weak reference only; the sender state is passed separately so that event bytes can be
  // released even after the session has gone.
  platform::spawnOnMain(Internals::deliverEvents(queue, weak_from_this(), audioSenderState_, eventDeliveryTask_));

  // The receiver waits where the connection's frames arrive: on a queue of
  // its own, every frame the service sent (most of them progress that the
  // receiver drops at once) woke a pool thread to be read. Its turn never
  // blocks (it decodes an envelope the connection has usually read already
  // and yields it to the main thread within the session's byte budget), and
  // one serial thread keeps the frames in the order they came.
  receiverTask_ = std::make_shared<TaskHandle>();
  platform::spawnOn(platform::networkExecutor(),
                    Internals::receiveMessages(connection_, audioSenderState_, producers, receiverTask_));

  transportObservationTask_ = std::make_shared<TaskHandle>();
  platform::spawnOn(platform::executorOf(lanes_->observation),
                    Internals::observeDelivery(sessionID_, audioSenderState_, audioInput_, transportObservationTask_));
}

std::string SpeechStreamRealtimeSession::sessionPrefix() const {
  return "[SpeechStream] session=" + std::to_string(sessionID_);
}

// ---------------------------------------------------------------------------
// Provider events (main loop)

void SpeechStreamRealtimeSession::receive(const std::string& text, SpeechStreamEvent event, double wireReceivedAt) {
  RZ_ASSERT_MAIN_THREAD();
  // Frames queued before the session ended can still arrive here and must not reach the callbacks
  // or change the counters.
  if (isCancelled_ || finalizationResult_) return;
  const double waited = (clock_.referenceDateSeconds() - wireReceivedAt) * 1000;
  // Clamped because the wall clock can step back between the two readings; a wait of 12.5 ms is
  // logged as 12.
  const int64_t wireToMainActor = waited > 0 ? static_cast<int64_t>(waited) : 0;

  receivedEvents_ += 1;
  if (event.type != "audioProgress") {
    Diagnostics::shared().record(sessionPrefix() + " phase=event_received type=" + event.type +
        " wireToMainActorMilliseconds=" + std::to_string(wireToMainActor));
  }
  if (event.type == "error") {
    // Needs the raw frame, because the decoded event does not carry the error message or the
    // provider's session id.
    handleProviderError(text);
    return;
  }
  if (event.type == "speechStart") {
    receivedSpeechStarts_ += 1;
  } else if (event.type == "speechEnd") {
    receivedSpeechEnds_ += 1;
  } else if (event.type == "transcript") {
    // Counts every transcript event, final ones included; record() logs it as the revision.
    receivedPartials_ += 1;
  }

  const bool pushToTalk = mode_ == SpeechStreamMode::pushToTalk;
  if (pushToTalk && event.type == "transcript" && event.final == true && isFinishing_ && endStreamSendInitiated_ &&
      !endStreamSent_) {
    // The final answers an end of stream whose send has not returned yet:
    // show its text now, accept it once the send has returned.
    pendingPushToTalkFinalEvent_ = event;
    // The copy goes in as an ordinary partial, so the text appears without counting as the
    // accepted final. endStreamStep later applies the untouched original with acceptance switched
    // on.
    SpeechStreamEvent partial = event;
    partial.final = false;
    applyProviderEvent(partial, false);
    Diagnostics::shared().record("[SpeechStreamCheckpoint] session=" + std::to_string(sessionID_) +
        " accepted=false reason=end_stream_send_pending authority=finalTranscript checkpointCount=" +
        std::to_string(receivedCheckpoints_));
    return;
  }
  // A push-to-talk final counts only after the end of stream has gone out; an earlier one cannot
  // cover all the audio. In endpointing mode this argument is always false.
  applyProviderEvent(event, pushToTalk && isFinishing_ && endStreamSent_);
}

void SpeechStreamRealtimeSession::handleProviderError(const std::string& text) {
  const auto metadata = SpeechStreamProviderErrorMetadata::decode(text);
  const auto m = audioSenderState_->snapshot();
  // False also when the frame could not be decoded or carries no id. Only the outcome of the
  // comparison is logged, not the ids.
  const bool matches = metadata && metadata->providerSessionID && *metadata->providerSessionID == providerSessionID_;
  Diagnostics::shared().record(sessionPrefix() + " phase=provider_error reason=" + (metadata ? metadata->reason : "decode_failed") +
          " messageCharacters=" + std::to_string(metadata ? metadata->messageCharacters : 0) +
          " messageSHA256Prefix=" + (metadata ? metadata->messageSHA256Prefix : "unavailable") +
          " providerSessionIDMatches=" + flag(matches) +
          " audioProcessedMilliseconds=" + std::to_string(m.latestProviderProcessedMilliseconds) +
          " wireProgressEvents=" + std::to_string(m.wireProgressEvents) +
          " audioProgressLane=detached sentAudioMilliseconds=" +
          std::to_string(speechStreamAudioMilliseconds(m.sentBytes)) + " wireSampleRateHz=24000 " +
          senderTimings(m) + " audioSenderLane=detached mainThreadSendCount=" + std::to_string(m.mainThreadSendCount),
      DiagnosticLevel::warning);
  // The classified reason goes to the log only; callers get the same provider error whatever the
  // message said.
  fail(SpeechStreamSessionError::provider());
}

void SpeechStreamRealtimeSession::applyProviderEvent(const SpeechStreamEvent& event, bool acceptPushToTalkFinal) {
  // A callback may drop the owner's last reference.
  auto self = shared_from_this();
  const std::string before = accumulator_.transcript();
  const SpeechStreamTranscriptObservation observation = accumulator_.consume(event, acceptPushToTalkFinal);
  const std::string after = accumulator_.transcript();
  // Compares the whole visible text, so an event that leaves it unchanged causes no callback. The
  // partial is reported before the checkpoint, so a listener has the text before it is told that
  // it was accepted.
  if (after != before && callbacks_.onPartial) callbacks_.onPartial(after);
  if (observation.checkpoint) {
    receivedCheckpoints_ += 1;
    if (callbacks_.onCheckpoint) callbacks_.onCheckpoint(*observation.checkpoint);
  }
  if (event.type == "audioProgress") return;
  if (callbacks_.onObservation) callbacks_.onObservation(observation);
  // Logged after the callbacks, with a count that already includes this event's checkpoint.
  record(observation);
}

void SpeechStreamRealtimeSession::record(const SpeechStreamTranscriptObservation& o) {
  const std::string id = std::to_string(sessionID_);
  const std::string count = std::to_string(receivedCheckpoints_);
  if (o.eventType == "speechStart") {
    Diagnostics::shared().record("[SpeechStreamTurn] session=" + id + " phase=speech_started turnIDPresent=" + flag(o.turnID.has_value()) +
        " speechStarts=" + std::to_string(receivedSpeechStarts_));
  } else if (o.eventType == "speechEnd") {
    Diagnostics::shared().record("[SpeechStreamTurn] session=" + id + " phase=speech_ended turnIDPresent=" + flag(o.turnID.has_value()) +
        " checkpointAccepted=false speechEnds=" + std::to_string(receivedSpeechEnds_));
  } else if (o.eventType == "transcript") {
    // These lines hold counts, flags and ids, not the transcript text; a new field should keep to
    // that.
    Diagnostics::shared().record("[SpeechStreamPartial] session=" + id + " revision=" + std::to_string(receivedPartials_) +
        " replacement=true accepted=" + flag(o.partialRevisionAccepted) +
        " rewrotePriorText=" + flag(o.partialRewrotePriorText) + " shortened=" + flag(o.partialShortened) +
        " openTurnMissing=" + flag(o.partialWithoutOpenTurnIgnored) +
        " previousCharacters=" + std::to_string(o.previousCharacterCount) +
        " characters=" + std::to_string(o.characterCount));
    // At most one checkpoint line is written for a transcript, and an ordinary partial writes
    // none.
    if (o.checkpoint) {
      Diagnostics::shared().record("[SpeechStreamCheckpoint] session=" + id +
          " accepted=true duplicateIgnored=false authority=finalTranscript turnID=" +
          std::to_string(o.checkpoint->turnID) + " checkpointCount=" + count +
          " characters=" + std::to_string(o.characterCount) + " audioCursorAuthority=none");
    } else if (o.finalBeforeEndStreamIgnored) {
      Diagnostics::shared().record("[SpeechStreamCheckpoint] session=" + id +
          " accepted=false reason=before_end_stream authority=finalTranscript checkpointCount=" + count);
    } else if (o.duplicateCheckpointIgnored) {
      Diagnostics::shared().record("[SpeechStreamCheckpoint] session=" + id +
          " accepted=false duplicateIgnored=true authority=finalTranscript checkpointCount=" + count);
    }
  } else if (o.eventType == "speechComplete") {
    Diagnostics::shared().record("[SpeechStreamCheckpoint] session=" + id + " accepted=" + flag(o.checkpoint.has_value()) +
        " duplicateIgnored=" + flag(o.duplicateCheckpointIgnored) + " turnIDPresent=" + flag(o.turnID.has_value()) +
        " checkpointCount=" + count + " characters=" + std::to_string(o.characterCount) +
        " audioCursorAuthority=none");
  } else if (o.unknownEventIgnored) {
    Diagnostics::shared().record(sessionPrefix() + " phase=unknown_event_ignored");
  }
}

// ---------------------------------------------------------------------------
// Failure and cancellation

void SpeechStreamRealtimeSession::cancelTasks() {
  for (const auto* task : {&senderTask_, &receiverTask_, &eventDeliveryTask_, &transportObservationTask_,
                           &finalizationTimeoutTask_}) {
    // Handles are still empty for tasks that have not been started, such as the time limit before
    // finish() is called. A new task has to be added to this list to be stopped with the others.
    if (*task) (*task)->cancel();
  }
}

void SpeechStreamRealtimeSession::conclude(std::variant<std::string, std::exception_ptr> result) {
  // The callers make sure that no result exists yet, so the first one stands. It is stored before
  // anyone is woken because finish() reads it as soon as it resumes.
  finalizationResult_ = std::move(result);
  if (transportObservationTask_) transportObservationTask_->cancel();
  if (finalizationTimeoutTask_) {
    finalizationTimeoutTask_->cancel();
    finalizationTimeoutTask_.reset();
  }
  // Each continuation resumes its `finish` on the main loop later, never inline.
  auto waiting = std::exchange(finalizationContinuations_, {});
  // The member list is already empty here, and a finish() called from now on finds the result and
  // does not wait.
  for (auto& resume : waiting) resume();
}

void SpeechStreamRealtimeSession::fail(const SpeechStreamSessionError& error) {
  RZ_ASSERT_MAIN_THREAD();
  // The first outcome wins: a failure reported after success, after an earlier failure or after a
  // cancellation changes nothing.
  if (finalizationResult_) return;
  auto self = shared_from_this();
  audioInput_->cancel();
  // Cancelled before the connection is. A send that breaks because the connection is cancelled
  // then finds its handle cancelled and ends quietly, without reporting a second error.
  cancelTasks();
  pendingPushToTalkFinalEvent_.reset();
  connection_->cancel();

  const auto m = audioSenderState_->snapshot();
  Diagnostics::shared().record(sessionPrefix() + " phase=failed category=" + error.diagnosticCategory() +
          " providerSessionIDPresent=" + flag(!providerSessionID_.empty()) +
          " sentChunks=" + std::to_string(m.sentChunks) + " " + error.diagnosticTransportFields() +
          " sentBytes=" + std::to_string(m.sentBytes) + " events=" + std::to_string(receivedEvents_) +
          " checkpoints=" + std::to_string(receivedCheckpoints_) +
          " audioProcessedMilliseconds=" + std::to_string(m.latestProviderProcessedMilliseconds) +
          " wireProgressEvents=" + std::to_string(m.wireProgressEvents) +
          " audioProgressLane=detached sentAudioMilliseconds=" +
          std::to_string(speechStreamAudioMilliseconds(m.sentBytes)) + " " + senderTimings(m) +
          " localBufferDurationMilliseconds=30000 audioSenderLane=detached mainThreadSendCount=" +
          std::to_string(m.mainThreadSendCount),
      DiagnosticLevel::warning);

  // The result is in place before onFailure runs, so a callback that calls back into the session
  // cannot replace it, and a finish() called from there returns the same error.
  conclude(std::make_exception_ptr(error));
  if (!didReportFailure_) {
    didReportFailure_ = true;
    if (callbacks_.onFailure) callbacks_.onFailure(error);
  }
}

void SpeechStreamRealtimeSession::cancel() {
  RZ_ASSERT_MAIN_THREAD();
  if (isCancelled_) return;
  // Kept apart from the result: cancelling a session that has already finished still stops its
  // tasks and closes the connection, but leaves the text it produced.
  isCancelled_ = true;
  auto self = shared_from_this();
  audioInput_->cancel();
  cancelTasks();
  pendingPushToTalkFinalEvent_.reset();
  connection_->cancel();
  // Those waiting in finish() get a CancellationError. onFailure is not called, because a
  // cancellation is not reported as a failure.
  if (!finalizationResult_) conclude(std::make_exception_ptr(CancellationError()));
}

// Has no co_await or co_return in its body and so is not a coroutine: the error is thrown at the
// call itself, not when the task is awaited.
platform::Task<std::string> SpeechStreamRealtimeSession::retryRetainedAudio() {
  RZ_ASSERT_MAIN_THREAD();
  throw SpeechStreamSessionError::provider();
}

platform::Task<std::shared_ptr<SpeechStreamRecoveryJournal>> SpeechStreamRealtimeSession::detachRecordingForFeedback() {
  RZ_ASSERT_MAIN_THREAD();
  // Ends the session for good: a pending finish() gets a CancellationError. Callers have to accept
  // the null journal returned below.
  cancel();
  co_return nullptr;
}

// ---------------------------------------------------------------------------
// Finishing

platform::Task<std::string> SpeechStreamRealtimeSession::finish() {
  RZ_ASSERT_MAIN_THREAD();
  auto self = shared_from_this();
  // May be called more than once. The first call ends the input and starts the closing steps;
  // later calls only wait for the same result, or take it at once if it exists.
  if (!finalizationResult_) {
    const bool first = !isFinishing_;
    std::function<void(std::function<void()>)> begin = [this, first](std::function<void()> resume) {
      // Registered before any closing step begins, so a result that comes early still finds this
      // waiter.
      finalizationContinuations_.push_back(std::move(resume));
      if (!first) return;
      isFinishing_ = true;
      // Ends the audio input so that the sender can run out of frames and complete, which is what
      // endStreamStep waits for.
      audioInput_->finish();
      beginEndStreamAfterAudioDrain();
      // Starts at once rather than after the drain, so one limit covers the remaining audio, the
      // end-of-stream send and the wait for the provider to close.
      beginFinalizationTimeout();
    };
    co_await platform::awaitCallback(begin);
  }
  if (auto* text = std::get_if<std::string>(&*finalizationResult_)) co_return *text;
  // Each waiter rethrows the same stored exception.
  std::rethrow_exception(std::get<std::exception_ptr>(*finalizationResult_));
}

void SpeechStreamRealtimeSession::beginEndStreamAfterAudioDrain() {
  RZ_ASSERT_MAIN_THREAD();
  platform::spawnOnMain(Internals::endStreamStep(weak_from_this(), senderTask_));
}

void SpeechStreamRealtimeSession::beginFinalizationTimeout() {
  RZ_ASSERT_MAIN_THREAD();
  if (finalizationTimeoutTask_) finalizationTimeoutTask_->cancel();
  finalizationTimeoutTask_ = std::make_shared<TaskHandle>();
  platform::spawnOnMain(Internals::finalizationTimeout(weak_from_this(), finalizationTimeoutTask_));
}

bool SpeechStreamRealtimeSession::hasConclusiveSecureTransportAudioReceipt() const {
  const auto m = audioSenderState_->snapshot();
  const int64_t sent = speechStreamAudioMilliseconds(m.sentBytes);
  const int64_t processed = m.latestProviderProcessedMilliseconds;
  // Full coverage is enough by itself: 1000 ms sent and 1000 ms processed. The byte check keeps a
  // session that sent nothing from passing with 0 against 0.
  if (m.sentBytes > 0 && processed >= sent) return true;
  // Otherwise a gap of up to 80 ms, one wire frame, is tolerated, provided the end of stream went
  // out, some progress was reported and no turn is open. With 1000 ms sent, 920 processed passes
  // and 919 does not.
  return endStreamSent_ && processed > 0 && !accumulator_.hasUnresolvedTurns() && sent - processed < 81;
}

void SpeechStreamRealtimeSession::receiveFailure(const SpeechStreamSessionError& error) {
  RZ_ASSERT_MAIN_THREAD();
  // Only a closed connection can be a proper end; any other error fails the session whatever stage
  // it has reached.
  if (error.kind() != SpeechStreamSessionError::Kind::connectionClosed) {
    fail(error);
    return;
  }
  const auto closeCode = error.closeCode();
  Diagnostics::shared().record(sessionPrefix() + " phase=connection_closed closeCode=" + std::to_string(closeCode.value_or(-1)) +
          " isFinishing=" + flag(isFinishing_) + " endStreamSendInitiated=" + flag(endStreamSendInitiated_) +
          " endStreamSent=" + flag(endStreamSent_) +
          " transportDomain=" + error.transportDomain().value_or("none") +
          " transportCode=" + std::to_string(error.transportCode().value_or(0)),
      closeCode == 1000 ? DiagnosticLevel::info : DiagnosticLevel::warning);

  const auto receipt = recognizeTerminalReceipt(error);
  // A close counts as success only after finish() was called and only if it is of a recognised
  // kind. An end of file without a WebSocket close proves less, so it also needs the provider's
  // progress to cover the audio.
  if (!receipt || !isFinishing_ ||
      (*receipt == SpeechStreamTerminalReceipt::secureTransportGracefulEOF &&
       !hasConclusiveSecureTransportAudioReceipt())) {
    fail(error);
    return;
  }
  if (endStreamSent_) {
    completeAfterAcceptedTerminal(*receipt);
  } else if (endStreamSendInitiated_) {
    // The close overtook the return of the end-of-stream send. endStreamStep completes the session
    // once the send succeeds, or fails it if the send does.
    pendingTerminalReceipt_ = *receipt;
    Diagnostics::shared().record(sessionPrefix() + " phase=normal_close_deferred reason=end_stream_send_suspended terminalClose=" +
        rawValue(*receipt));
  } else {
    // The connection closed before the end of stream was even attempted, so audio may still be
    // unsent and the text cannot be complete.
    fail(error);
  }
}

void SpeechStreamRealtimeSession::completeAfterAcceptedTerminal(SpeechStreamTerminalReceipt receipt) {
  RZ_ASSERT_MAIN_THREAD();
  const auto m = audioSenderState_->snapshot();
  const int64_t sent = speechStreamAudioMilliseconds(m.sentBytes);
  const int64_t processed = m.latestProviderProcessedMilliseconds;
  // For the log only and without influence on the outcome. A session that sent no audio is
  // reported as not fully acknowledged.
  const bool fullAudioAcknowledged = m.sentBytes >= 1 && processed >= sent;
  // Progress beyond the sent audio is clamped: 1000 ms sent and 960 processed give 40, while 1040
  // processed gives 0.
  const int64_t shortfall = std::max<int64_t>(0, sent - processed);
  Diagnostics::shared().record(sessionPrefix() + " phase=normal_close closeCode=" +
      (receipt == SpeechStreamTerminalReceipt::webSocketNormal ? "1000" : "-1") + " terminalClose=" +
      rawValue(receipt) + " fullAudioAcknowledged=" + flag(fullAudioAcknowledged) +
      " audioAcknowledgementShortfallMilliseconds=" + std::to_string(shortfall) +
      " sentChunks=" + std::to_string(m.sentChunks) + " sentBytes=" + std::to_string(m.sentBytes) +
      " wireAudioEncoding=PCM_24KHZ wireSampleRateHz=24000 wireFrameDurationMilliseconds=80 wireFrameBytes=3840 mode=" +
      logName(mode_) + " checkpointAuthority=" + checkpointAuthority(mode_) +
      " events=" + std::to_string(receivedEvents_) + " partials=" + std::to_string(receivedPartials_) +
      " speechStarts=" + std::to_string(receivedSpeechStarts_) +
      " speechEnds=" + std::to_string(receivedSpeechEnds_) +
      " checkpoints=" + std::to_string(receivedCheckpoints_) +
      " audioProcessedMilliseconds=" + std::to_string(processed) +
      " wireProgressEvents=" + std::to_string(m.wireProgressEvents) + " audioProgressLane=detached " +
      senderTimings(m) + " audioSenderLane=detached mainThreadSendCount=" + std::to_string(m.mainThreadSendCount));

  // Even an orderly close fails the session while a turn lacks its concluding event, because the
  // text would otherwise be returned as complete with that turn unconfirmed.
  if (accumulator_.hasUnresolvedTurns()) {
    fail(mode_ == SpeechStreamMode::endpointing ? SpeechStreamSessionError::missingSpeechComplete()
                                                : SpeechStreamSessionError::missingFinalTranscript());
    return;
  }
  // Keeps an earlier result, for example from a callback that cancelled the session while the
  // held-back final was being applied.
  if (finalizationResult_) return;
  // The connection has closed by itself; it is not cancelled here.
  conclude(accumulator_.completedTranscript());
}

}  // namespace rz
