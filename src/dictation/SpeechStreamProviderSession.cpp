#include "dictation/SpeechStreamProviderSession.h"

#include <utility>

#include "dictation/SpeechStreamPreparationTasks.h"
#include "foundation/DiagnosticSinks.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/Diagnostics.h"
#include "platform/cancellation_error.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "recordinglog/DiagnosticAudioArchive.h"
#include "recovery/RecoveryStorage.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "speechstream/SpeechStreamCaughtError.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/SpeechStreamRealtimeSession.h"
#include "speechstream/SpeechStreamRecoveringSession.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"

namespace rz {

namespace {

constexpr const char* kStaleRecordingStartup = "stale Dictation recording startup";
constexpr int kRecoveringSessionRetries = 2;
constexpr platform::Duration kRecoveringAttemptTimeout = std::chrono::seconds(30);

std::string modeLogName(SpeechStreamMode mode) {
  return mode == SpeechStreamMode::pushToTalk ? "PUSH_TO_TALK" : "ENDPOINTING";
}

void cancelStale(const std::shared_ptr<void>& prepared) {
  if (auto connection = SpeechStreamConnectionPreparation::fromOpaque(prepared))
    connection->cancel(kStaleRecordingStartup);
}

}  // namespace

struct SpeechStreamProviderSession::Impl {
  using Weak = std::weak_ptr<SpeechStreamProviderSession>;

  struct Startup {
    Weak session;
    Start start;
    std::shared_ptr<SpeechStreamAudioInput> input;
    SpeechStreamMode mode = SpeechStreamMode::endpointing;
    PreparationFactory preparations;
    DictationTask cancelled;
    platform::CancellationSource cancel;
    StartupWaiters endWaiters = std::make_shared<std::vector<std::function<void()>>>();
    platform::TaskRunner* runner = nullptr;
  };

  // Clears the session's handle of the start-up task when the task ends,
  // unless a newer task took its place, and resumes the waiters.
  struct Release {
    Weak session;
    DictationTask task;
    StartupWaiters waiters;
    platform::TaskRunner* runner;
    ~Release() {
      auto self = session.lock();
      if (self && self->startupTask_ == task) self->startupTask_.reset();
      // Resumed on the next turn: a waiter must not run inside the start-up's
      // own frame while it is being torn down.
      for (auto& resume : std::exchange(*waiters, {})) runner->post(std::move(resume));
    }
  };

  static bool withHost(const Weak& weak, const std::function<void(Host&)>& report) {
    auto self = weak.lock();
    if (!self) return false;
    auto owner = self->owner_.lock();
    if (!owner) return false;
    report(self->host_);
    return true;
  }

  // The start-up still belongs to its recording.
  static bool isCurrent(const Startup& startup) {
    if (startup.cancelled->isCancelled()) return false;
    bool current = false;
    withHost(startup.session, [&](Host& host) { current = host.startupIsCurrent(startup.start.sessionID); });
    return current;
  }

  static platform::Task<std::shared_ptr<void>> takePrepared(Weak weak, SpeechStreamMode mode) {
    std::shared_ptr<void> taken;
    std::function<void(std::function<void()>)> begin = [&](std::function<void()> resume) {
      // Without a host the suspended task is destroyed.
      withHost(weak, [&](Host& host) {
        host.takePreparedConnection(mode, [&taken, resume](std::shared_ptr<void> prepared) {
          taken = std::move(prepared);
          resume();
        });
      });
    };
    co_await platform::awaitCallback(begin);
    co_return taken;
  }

  // Each callback acts only for this session and only while the owner
  // lives.
  static SpeechStreamRealtimeSession::Callbacks callbacksOf(Weak weak, uint64_t sessionID) {
    SpeechStreamRealtimeSession::Callbacks callbacks;
    callbacks.onFailure = [weak, sessionID](const SpeechStreamSessionError& error) {
      withHost(weak, [&](Host& host) { host.consumeFailure(error, sessionID); });
    };
    callbacks.onPartial = [weak, sessionID](const std::string& text) {
      withHost(weak, [&](Host& host) { host.consumePartial(text, sessionID); });
    };
    callbacks.onCheckpoint = [weak, sessionID](const SpeechStreamTurnCheckpoint& checkpoint) {
      withHost(weak, [&](Host& host) { host.consumeCheckpoint(checkpoint, sessionID); });
    };
    callbacks.onObservation = [weak, sessionID](const SpeechStreamTranscriptObservation& observation) {
      withHost(weak, [&](Host& host) { host.consumeObservation(observation, sessionID); });
    };
    return callbacks;
  }

  static SpeechStreamRecoveringSession::Callbacks recoveringCallbacks(
      Weak weak, uint64_t sessionID, const SpeechStreamRealtimeSession::Callbacks& sessionCallbacks) {
    SpeechStreamRecoveringSession::Callbacks callbacks;
    callbacks.onPartial = sessionCallbacks.onPartial;
    callbacks.onCheckpoint = sessionCallbacks.onCheckpoint;
    callbacks.onObservation = sessionCallbacks.onObservation;
    // A reconnect told as under way and then given up ends with the
    // session: "still listening" no longer holds once the stream has
    // failed, so the repair is told over before the failure is handled
    // (a recording kept for Retry must not sit under that message).
    auto reconnectTold = std::make_shared<bool>(false);
    callbacks.onFailure = [weak, sessionID, reconnectTold,
                           onFailure = sessionCallbacks.onFailure](const SpeechStreamSessionError& error) {
      if (std::exchange(*reconnectTold, false)) {
        withHost(weak, [&](Host& host) {
          if (host.isCurrentSession(sessionID)) host.recoveryChanged(false);
        });
      }
      if (onFailure) onFailure(error);
    };
    callbacks.onRecovery = [weak, sessionID, reconnectTold](bool reconnecting) {
      *reconnectTold = reconnecting;
      withHost(weak, [&](Host& host) {
        if (host.isCurrentSession(sessionID)) host.recoveryChanged(reconnecting);
      });
    };
    return callbacks;
  }

  // The attempts of a recovering stream. The first may use the connection
  // prepared ahead of the start; a retry always prepares a fresh one, since
  // a preparation made meanwhile belongs to no attempt.
  static SpeechStreamRecoveringSession::Factory recoveringAttempts(const Startup& startup) {
    const Weak weak = startup.session;
    const auto factory = startup.preparations;
    const auto format = startup.start.format;
    const uint64_t sessionID = startup.start.sessionID;
    const auto mode = startup.mode;
    const auto applicationID = startup.start.applicationID;
    const bool serverOwned = startup.start.serverOwned;
    platform::TaskRunner* runner = startup.runner;
    auto firstAttempt = std::make_shared<bool>(true);
    return [weak, factory, format, sessionID, mode, applicationID, firstAttempt, serverOwned, runner](
               std::shared_ptr<SpeechStreamAudioInput> input, SpeechStreamRealtimeSession::Callbacks callbacks)
               -> platform::Task<std::shared_ptr<SpeechStreamRealtimeSession>> {
      std::shared_ptr<SpeechStreamConnectionPreparation> connection;
      if (std::exchange(*firstAttempt, false)) {
        connection = SpeechStreamConnectionPreparation::fromOpaque(co_await takePrepared(weak, mode));
      }
      if (!connection) {
        // The preparation is filed under the recording's trace as it stands
        // when this attempt opens.
        std::shared_ptr<DictationFeedbackTrace> trace;
        withHost(weak, [&](Host& host) { trace = host.recordingTrace(); });
        auto opaque = co_await makePrepared(factory, sessionID, mode, std::move(trace));
        connection = SpeechStreamConnectionPreparation::fromOpaque(opaque);
        if (!connection) throw SpeechStreamSessionError::invalidHandshake();
      }
      // A server-owned draft lives on the dictation service: the review's
      // mirror follows every connection of the recording.
      if (serverOwned && !withHost(weak, [&](Host& host) { host.bindToRecordingReview(*connection); }))
        throw platform::CancellationError();
      co_return co_await SpeechStreamRealtimeSession::startPrepared(connection, format, sessionID, mode,
                                                                    applicationID, std::move(input),
                                                                    std::move(callbacks), *runner);
    };
  }

  // The attempts of a restored recording's stream, each on a fresh
  // connection: the prepared one belongs to the next recording.
  // Every attempt is filed under the restored recording's own trace.
  static SpeechStreamRecoveringSession::Factory restoredAttempts(Weak weak, PreparationFactory factory,
                                                                 platform::AudioFormat format, uint64_t sessionID,
                                                                 SpeechStreamMode mode, bool serverOwned,
                                                                 std::shared_ptr<DictationFeedbackTrace> trace,
                                                                 platform::TaskRunner* runner) {
    return [weak, factory, format, sessionID, mode, serverOwned, trace, runner](
               std::shared_ptr<SpeechStreamAudioInput> input, SpeechStreamRealtimeSession::Callbacks callbacks)
               -> platform::Task<std::shared_ptr<SpeechStreamRealtimeSession>> {
      auto opaque = co_await makePrepared(factory, sessionID, mode, trace);
      auto connection = connectionOf(opaque);
      // The restored draft lives on the dictation service: the replay's
      // draft must reach the review rather than a mirror left on no
      // connection.
      if (serverOwned && !withHost(weak, [&](Host& host) { host.bindRestoredToRecordingReview(*connection); }))
        throw SpeechStreamSessionError::invalidHandshake();
      co_return co_await SpeechStreamRealtimeSession::startPrepared(connection, format, sessionID, mode, std::nullopt,
                                                                    std::move(input), std::move(callbacks), *runner);
    };
  }

  // An in-memory journal is made at once; a durable one off the main thread.
  // None when the start-up went stale while it was made.
  static platform::Task<std::optional<std::shared_ptr<SpeechStreamRecoveryJournal>>> journalFor(
      std::shared_ptr<Startup> startup) {
    std::shared_ptr<SpeechStreamRecoveryJournal> journal;
    bool durable = false;
    std::function<void(std::function<void()>)> makeJournal = [&](std::function<void()> resume) {
      withHost(startup->session, [&](Host& host) {
        host.makeRecoveryJournal([&journal, resume](std::shared_ptr<SpeechStreamRecoveryJournal> made) {
          journal = std::move(made);
          if (resume) resume();
        });
      });
    };
    withHost(startup->session, [&](Host& host) { durable = host.durableRecoveryEnabled(); });
    if (!durable) {
      makeJournal({});
    } else {
      co_await platform::awaitCallback(makeJournal);
      if (!isCurrent(*startup)) co_return std::nullopt;
      if (journal->durable())
        withHost(startup->session, [&](Host& host) { host.armRecoveryExpiry(journal->durable()); });
    }
    co_return journal;
  }

  static void reportAttached(SpeechStreamProviderSession& self, const Startup& startup) {
    const uint64_t sessionID = startup.start.sessionID;
    self.host_.attached(sessionID, self.recoveryPending());
    Diagnostics::shared().record("[SpeechStream] session=" + std::to_string(sessionID) +
                                 " phase=controller_attached mode=" + modeLogName(startup.mode) +
                                 " appleProvisional=" + (startup.start.appleAvailable ? "true" : "false"));
    DiagnosticTimeline::emit("dictation_attached", "OnboardingSystem", {{"session", std::to_string(sessionID)}},
                             Diagnostics::shared().activeWorkflowID(), DiagnosticHistorySink::shared());
  }

  // The stream the session's factory makes runs at once: it reports to the
  // host as a connected stream does.
  static void attachMadeStream(SpeechStreamProviderSession& self, const Startup& startup) {
    const auto callbacks = callbacksOf(startup.session, startup.start.sessionID);
    self.stream_ = self.streams_(startup.start.sessionID, startup.input,
                                 DictationSpeechStreamReports{callbacks.onPartial, callbacks.onCheckpoint,
                                                              callbacks.onObservation, callbacks.onFailure});
    reportAttached(self, startup);
  }

  // Locks the session for a step that touches it; none when it or its
  // owner is gone or the start-up went stale.
  static std::shared_ptr<SpeechStreamProviderSession> currentSession(const Startup& startup) {
    if (!isCurrent(startup)) return nullptr;
    return startup.session.lock();
  }

  static platform::Task<void> run(std::shared_ptr<Startup> startup) {
    const uint64_t sessionID = startup->start.sessionID;
    // However the task ends, the session no longer counts it as running.
    const Release release{startup->session, startup->cancelled, startup->endWaiters, startup->runner};
    std::shared_ptr<void> prepared;
    bool reviewed = false;
    if (!withHost(startup->session, [&](Host& host) { reviewed = host.recordingReviewed(); })) co_return;
    if (auto self = currentSession(*startup); self && self->streams_) {
      attachMadeStream(*self, *startup);
      co_return;
    }
    if (!reviewed) prepared = co_await takePrepared(startup->session, startup->mode);
    if (!isCurrent(*startup)) {
      cancelStale(prepared);
      co_return;
    }
    const auto sessionCallbacks = callbacksOf(startup->session, sessionID);

    try {
      if (reviewed) {
        const auto made = co_await journalFor(startup);
        if (!made) co_return;
        auto self = startup->session.lock();
        if (!self) co_return;
        auto recovering = SpeechStreamRecoveringSession::make(
            startup->input, sessionID, *made, kRecoveringSessionRetries, kRecoveringAttemptTimeout, "",
            recoveringAttempts(*startup), recoveringCallbacks(startup->session, sessionID, sessionCallbacks),
            self->scheduler_, self->mainRunner_);
        self->stream_ = recovering;
        self.reset();
        co_await recovering->openAttempt();
        if (!isCurrent(*startup)) {
          recovering->cancel();
          co_return;
        }
        // A first attempt that failed has reported it through the stream's
        // failure callback already: a second report would act on it twice.
        if (recovering->failure()) co_return;
      } else {
        if (!prepared) {
          prepared = co_await makePrepared(startup->preparations, sessionID, startup->mode);
          if (!isCurrent(*startup)) {
            cancelStale(prepared);
            co_return;
          }
        }
        auto connection = connectionOf(prepared);
        auto stream = co_await SpeechStreamRealtimeSession::startPrepared(
            connection, startup->start.format, sessionID, startup->mode, startup->start.applicationID,
            startup->input, sessionCallbacks, *startup->runner, startup->cancel.token());
        auto self = currentSession(*startup);
        if (!self) {
          stream->cancel();
          co_return;
        }
        self->stream_ = stream;
      }
    } catch (const platform::CancellationError&) {
      co_return;
    } catch (...) {
      // The stream's own errors say what went wrong; anything else (a local
      // failure, the account) is no connection problem, and must be neither
      // shown nor retried as one.
      const auto error = speechStreamErrorOf(std::current_exception(), SpeechStreamSessionError::Kind::provider);
      // A start the user already called off reports nothing.
      if (isCurrent(*startup)) withHost(startup->session, [&](Host& host) { host.consumeFailure(error, sessionID); });
      co_return;
    }
    if (auto self = currentSession(*startup)) reportAttached(*self, *startup);
  }
};

SpeechStreamProviderSession::SpeechStreamProviderSession(Host& host, std::weak_ptr<void> owner,
                                                         platform::TaskRunner& mainRunner,
                                                         platform::Scheduler& scheduler,
                                                         PreparationFactory preparations,
                                                         DictationControllerConfiguration::SpeechStreamSessionFactory streams)
    : host_(host),
      owner_(std::move(owner)),
      mainRunner_(mainRunner),
      scheduler_(scheduler),
      preparations_(std::move(preparations)),
      streams_(std::move(streams)) {}

// A start-up that outlives the session stops at its next step.
SpeechStreamProviderSession::~SpeechStreamProviderSession() {
  if (startupTask_) startupTask_->cancel();
  startupCancel_.cancel();
}

std::shared_ptr<SpeechStreamAudioInput> SpeechStreamProviderSession::makeAudioInput(
    uint64_t sessionID, const platform::AudioFormat& format,
    std::shared_ptr<SupplementalRecoveryCapture> supplementalCapture,
    const std::shared_ptr<DiagnosticAudioArchive>& diagnosticAudio, const std::string& recording) {
  // None for a signed-out user: nothing is spooled then.
  const std::shared_ptr<DiagnosticAudioArchive::Capture> diagnostic =
      diagnosticAudio ? diagnosticAudio->begin(recording, static_cast<int64_t>(SpeechStreamAudioInput::kSampleRate))
                      : nullptr;
  std::weak_ptr<SpeechStreamProviderSession> weak = weak_from_this();
  auto* runner = &mainRunner_;
  // Called on the capture thread: the failure crosses to the main runner.
  auto onInputFailure = [weak, runner, sessionID, supplementalCapture,
                         diagnostic](const SpeechStreamSessionError& error) {
    // Back-pressure only delays the stream: what was captured still stands.
    // Any other failure leaves the captured audio untrustworthy.
    if (error.kind() != SpeechStreamSessionError::Kind::audioBackpressure) {
      if (supplementalCapture && supplementalCapture->discard) supplementalCapture->discard();
      if (diagnostic) diagnostic->finish(true);
    }
    runner->post([weak, sessionID, error] {
      Impl::withHost(weak, [&](Host& host) { host.consumeFailure(error, sessionID); });
    });
  };
  SpeechStreamAudioInput::Options options;
  const bool feedsSupplemental = supplementalCapture && supplementalCapture->append;
  if (feedsSupplemental || diagnostic) {
    options.onCanonicalAudio = [supplementalCapture, feedsSupplemental, diagnostic](std::span<const uint8_t> chunk) {
      if (feedsSupplemental) supplementalCapture->append(chunk);
      if (diagnostic) diagnostic->append({reinterpret_cast<const char*>(chunk.data()), chunk.size()});
    };
    // When the stream gives up (back-pressure, an update requirement that
    // cancels it), the batch recovery takes the recording over while the
    // user goes on speaking, and the diagnostic copy is of the whole
    // recording: both must keep hearing the microphone.
    options.keepsRecordingAfterTransportEnds = true;
  }
  if (diagnostic) options.onCaptureFinished = [diagnostic] { diagnostic->finish(false); };
  input_ = std::make_shared<SpeechStreamAudioInput>(format, onInputFailure, std::move(options));
  return input_;
}

void SpeechStreamProviderSession::start(Start start) {
  auto startup = std::make_shared<Impl::Startup>();
  startup->session = weak_from_this();
  startup->start = std::move(start);
  startup->input = input_;
  startup->mode = mode_;
  startup->preparations = preparations_;
  startup->runner = &mainRunner_;
  startup->cancelled = makeDictationTask();
  startupTask_ = startup->cancelled;
  startupWaiters_ = startup->endWaiters;
  startupCancel_ = startup->cancel;
  platform::spawnOnMain(Impl::run(startup), [](std::exception_ptr) {});
}

void SpeechStreamProviderSession::adoptRestored(uint64_t sessionID, const RestoredDurableDictation& restored,
                                                bool serverOwned) {
  auto journal = std::make_shared<SpeechStreamRecoveryJournal>(SpeechStreamRecoveryJournal::kRecordingByteLimit,
                                                               scheduler_.clock(), restored.journal);
  journal->restore(restored.audio);
  const platform::AudioFormat format{24000, 1, platform::AudioCommonFormat::int16, true};
  auto input = std::make_shared<SpeechStreamAudioInput>(format, [](const SpeechStreamSessionError&) {});
  input->finish();
  SpeechStreamRecoveringSession::Callbacks callbacks;
  callbacks.onPartial = [](const std::string&) {};
  callbacks.onCheckpoint = [](const SpeechStreamTurnCheckpoint&) {};
  callbacks.onFailure = [](const SpeechStreamSessionError&) {};
  const std::string accepted = restored.accepted ? restored.accepted->raw : restored.prefix;
  stream_ = SpeechStreamRecoveringSession::make(
      input, sessionID, journal, kRecoveringSessionRetries, kRecoveringAttemptTimeout, accepted,
      Impl::restoredAttempts(weak_from_this(), preparations_, format, sessionID, mode_, serverOwned,
                             host_.recordingTrace(), &mainRunner_),
      std::move(callbacks), scheduler_, mainRunner_);
}

void SpeechStreamProviderSession::endInput() {
  if (input_) input_->finish();
}

void SpeechStreamProviderSession::cancelStream() {
  if (!stream_) return;
  stream_->cancel();
  stream_.reset();
}

void SpeechStreamProviderSession::awaitInputSent(std::function<void()> resume) {
  if (!startupTask_) {
    resume();
    return;
  }
  startupWaiters_->push_back(std::move(resume));
}

void SpeechStreamProviderSession::cancel() {
  cancelStream();
  if (input_) {
    input_->finish();
    input_->cancel();
    input_.reset();
  }
  cancelDictationTask(startupTask_);
  startupCancel_.cancel();
  startupCancel_ = platform::CancellationSource();
}

}  // namespace rz
