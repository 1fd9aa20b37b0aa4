#pragma once
// The one long-lived signed WebSocket from this process to the dictation
// service of one relay: opening it with a fresh connection id and proof,
// waiting for the service's hello, confirming the account session it serves,
// reading every inbound message and routing the service's envelopes to the
// request they name, keep-alive with a dead-connection test, reopening with
// back-off, replacement for good by a newer connection of the same
// installation, and disconnect, which ends every request with one error.
// The per-request half carries one dictation request at a time over that
// connection: registration ("connection.prepare") and renewal while the
// request is idle, its texts inside "connection.message" envelopes and its
// audio as binary frames prefixed with the 36-byte request id, a record of
// every frame until the service admits the request (so that a generation
// hand-off can replay them in order on a new signed connection), and
// cancellation with the work outcome.
//
// Threading: the transport is an actor confined to one executor (the
// network thread, where its socket's work runs, unless one is given): every
// coroutine below runs there, and the public coroutines hop onto it and
// resume their caller on the caller's own executor (a caller already on it
// runs them in place, without a hop). Nothing on the actor
// blocks; signing a connection request (files under a lock) runs on a pool
// thread while the opening waits. It is re-entrant at every await (connect, hello, socket
// writes), so each step re-reads the state after awaiting, and every socket
// event carries the connection id ("epoch") of the socket it came from;
// events of an older connection are dropped. `connectionConfirmed` and
// `observeConnectionChanges` may be called from any thread: the confirmed
// connection has a lock of its own, never held while its observer runs.
// Log lines are recorded on the main thread.
//
// Lifetime: shared. The opening task holds the transport until it ends; the
// reader and the maintenance loop hold it weakly and end once it is gone.
// Every timer (hello limit, keep-alive, back-off) runs on the runtime
// scheduler, so tests drive them with virtual time.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/cancellation.h"
#include "platform/coro.h"
#include "platform/serial_queue.h"
#include "speechstream/SpeechStreamConnection.h"
#include "speechstream/SpeechStreamErrors.h"
#include "transport/ConnectionBackoff.h"
#include "transport/DictationRelay.h"
#include "transport/DictationWorkOutcome.h"

namespace rz {

class DictationConnectionIdentity;
class DictationFrameQueue;
class UnifiedEventHistory;

class PersistentDictationTransport
    : public std::enable_shared_from_this<PersistentDictationTransport> {
 public:
  static constexpr const char* kConnectionPath = DictationRelay::kPersistentConnectionPath;
  static constexpr int kHelloVersion = 5;
  static constexpr platform::Duration kHelloLimit = std::chrono::seconds(5);
  // A connection whose last pong (or opening) is older than this is dead.
  static constexpr platform::Duration kDeadConnectionAge = std::chrono::seconds(35);
  // The service's close code for a connection replaced by a newer one.
  static constexpr int kReplacedCloseCode = 4001;

  // The account session token the open connection was confirmed for,
  // readable from any thread.
  class ConfirmedConnection {
   public:
    // Stores `credential` when it differs from the one held, then calls the
    // observer (outside the lock). The same value calls nothing.
    void set(std::optional<std::string> credential);
    std::optional<std::string> credential() const;
    // Replaces the observer.
    void setObserver(std::function<void()> observer);

   private:
    mutable std::mutex lock_;
    std::optional<std::string> credential_;
    std::function<void()> observer_;
  };

  // Makes the (unopened) message connection for a signed request.
  using Factory =
      std::function<std::shared_ptr<SpeechStreamWebSocketConnecting>(const RelayURLRequest&)>;
  // The WebSocket connection of the speech-stream client, timed on `clock`.
  static Factory defaultFactory(const platform::Clock& clock);

  // Admission buffer bounds per unadmitted request.
  static constexpr std::size_t kAdmissionFrameLimit = 256;
  static constexpr int64_t kAdmissionByteLimit = 524'288;
  // An audio chunk is 1 to this many bytes, of even length.
  static constexpr std::size_t kMaximumAudioChunk = 16'384;
  // The request id text that prefixes every audio frame.
  static constexpr std::size_t kRequestIDLength = 36;

  // Frames of a request recorded until the service admits it.
  struct PendingAdmission {
    struct Audio {
      std::vector<uint8_t> bytes;
    };
    using EarlyFrame = std::variant<std::string, Audio>;
    std::vector<EarlyFrame> frames;
    int64_t bytes = 0;
    // Admitted while a generation hand-off was running.
    bool ready = false;
    // Already moved to a new connection once.
    bool moved = false;
  };

  // Whether a registered request may be cancelled to make room for another.
  using Preemption = std::function<bool()>;
  // The work outcome a preempted request reports in its cancel envelope:
  // none for a request that only drains its diagnostics; a cancelled one's
  // own outcome, since its own cancel is merely overtaken. Asked on the
  // actor, right after its Preemption said yes.
  using PreemptedOutcome = std::function<std::optional<DictationWorkOutcome>()>;

  // What tests read of the actor's state.
  struct Snapshot {
    bool socketPresent = false;
    bool opening = false;
    bool superseded = false;
    bool maintaining = false;
    int64_t openCount = 0;
    std::string generation;
    std::optional<std::string> token;
    double lastPong = 0;  // seconds of system uptime
    bool supportsWorkReceipts = false;
    bool supportsPreparationRenewal = false;
    bool supportsAudioReceipts = false;
    std::size_t channelCount = 0;
    std::size_t pendingAdmissionCount = 0;
    // The admission entries by request id (frames included).
    std::map<std::string, PendingAdmission> pendingAdmission;
    bool migrating = false;
    std::size_t renewalCount = 0;  // renewal loops running
    bool cancellationWritePending = false;
    std::optional<std::string> lastClosedChannel;
    std::optional<SpeechStreamSessionError> lastClosedError;
    // The maintenance loop sleeps until this continuous-clock time (none
    // while it is not sleeping), after asking for `sleepDelay`.
    std::optional<platform::Duration> sleepingUntil;
    platform::Duration sleepDelay{};
    // Sleeps the maintenance loop has started so far.
    uint64_t sleepCount = 0;
  };

  // `executor` confines the actor; none puts it on the network thread.
  // Pongs and back-offs are timed on `clock`, which outlives the transport;
  // no `factory` means `defaultFactory(clock)`.
  static std::shared_ptr<PersistentDictationTransport> make(
      DictationRelay relay, std::shared_ptr<DictationConnectionIdentity> identity,
      std::shared_ptr<UnifiedEventHistory> diagnosticsHistory,
      platform::Duration preparationRenewalInterval, const platform::Clock& clock, Factory factory = {},
      std::optional<boost::asio::any_io_executor> executor = std::nullopt);
  ~PersistentDictationTransport();
  PersistentDictationTransport(const PersistentDictationTransport&) = delete;
  PersistentDictationTransport& operator=(const PersistentDictationTransport&) = delete;

  // Any thread. True when the relay's account session answers a token now
  // and it is the one the open connection was confirmed for.
  bool connectionConfirmed() const;
  // Any thread. Called after every change of the confirmed connection.
  void observeConnectionChanges(std::function<void()> observer);
  const DictationRelay& relay() const { return relay_; }

  platform::Task<int64_t> openCount();
  platform::Task<bool> isSupersededForTesting();
  platform::Task<Snapshot> snapshotForTesting();

  // Any thread. Starts the maintenance loop unless it runs already (or the
  // transport was replaced): the connection is opened, kept alive and
  // reopened from then on.
  void maintain();
  // Returns once a confirmed connection of the current account exists,
  // opening one if needed; concurrent callers share one opening. Throws a
  // SpeechStreamSessionError (invalidCredential once replaced,
  // notConfigured without an account session), the identity's error, the
  // socket's error or a CancellationError when the opening was called off.
  platform::Task<void> ensureConnected();
  // Tears the connection down and ends every registered request with
  // `error`.
  platform::Task<void> disconnect(std::exception_ptr error);
  // Ends maintenance and the connection (requests end with a cancellation
  // error); the transport may be maintained again later.
  platform::Task<void> stop();

  // --- Requests. Request ids are UUID text in any case; the wire and every
  // map use the lower-case form. A text that is not a UUID is refused with
  // SpeechStreamSessionError invalidHandshake. Errors are
  // SpeechStreamSessionError unless stated.

  // Registers the request and announces it with "connection.prepare",
  // opening the connection first when needed. A registered request whose
  // preemption closure answers true is cancelled (no outcome) to make room;
  // any other registered request makes this throw relayAdmission(429).
  // Throws ensureConnected's error, a CancellationError when the calling
  // task was cancelled, or the prepare write's error (nothing stays
  // registered then; the queue is not finished). Returns whether the
  // connection supports audio receipts. `cancel` stands for the calling
  // task's cancellation; `preemptedOutcome` is kept for the case that this
  // request is itself preempted later.
  platform::Task<bool> prepare(std::string requestID, std::shared_ptr<DictationFrameQueue> queue,
                               Preemption canPreempt, platform::CancellationToken cancel = {},
                               PreemptedOutcome preemptedOutcome = {});
  // One text message of the request, inside "connection.message". Ends the
  // renewal loop. Before admission the text is recorded too, and a text
  // beyond the admission bounds throws invalidHandshake and is not sent.
  platform::Task<void> text(std::string text, std::string requestID);
  // One audio chunk (1 to 16,384 bytes, even length; otherwise
  // invalidHandshake), as one binary message: the 36-byte request id
  // followed by the chunk. Recorded and bounded before admission like text.
  platform::Task<void> audio(std::vector<uint8_t> chunk, std::string requestID);
  // Ends the request with "connection.cancel" (with "outcome" only when the
  // connection supports work receipts and one is given). Cancel envelopes go
  // out in call order; an unregistered id does nothing. During a
  // generation hand-off the whole connection is torn down instead. Never
  // throws; the request's queue is finished with a CancellationError.
  platform::Task<void> cancel(std::string requestID,
                              std::optional<DictationWorkOutcome> outcome = std::nullopt);

  // Registers a request's queue as `prepare` does, without announcing it to
  // the service.
  platform::Task<void> registerRequestForTesting(std::string requestID,
                                                 std::shared_ptr<DictationFrameQueue> queue,
                                                 Preemption canPreempt = {});

 private:
  struct Opening;

  PersistentDictationTransport(DictationRelay relay,
                               std::shared_ptr<DictationConnectionIdentity> identity,
                               std::shared_ptr<UnifiedEventHistory> diagnosticsHistory,
                               platform::Duration preparationRenewalInterval, const platform::Clock& clock,
                               Factory factory, std::optional<boost::asio::any_io_executor> executor);

  // Runs `task` on the actor and resumes the caller on its own executor.
  template <typename T>
  platform::Task<T> onActor(platform::Task<T> task);

  platform::Task<void> ensureConnectedOnActor();
  // Signs `request` on a pool thread and resumes on the actor; returns the
  // identity's refusal, if any.
  platform::Task<std::exception_ptr> signedAwayFromActor(RelayURLRequest& request,
                                                         const std::string& credential,
                                                         const std::string& epoch);
  platform::Task<void> runOpening(std::shared_ptr<Opening> opening,
                                  std::shared_ptr<SpeechStreamWebSocketConnecting> socket,
                                  std::string epoch, std::string credential);
  void didOpen(std::shared_ptr<SpeechStreamWebSocketConnecting> socket, const std::string& epoch,
               const std::string& credential, bool workReceipts, bool preparationRenewal,
               bool audioReceipts);
  platform::Task<void> received(const std::string& text, const std::string& epoch);
  platform::Task<void> failed(std::exception_ptr error, const std::string& epoch);
  platform::Task<void> disconnectOnActor(std::exception_ptr error);
  void removeRequest(const std::string& requestID);
  // The generation hand-off of one unadmitted request.
  platform::Task<void> moveUnadmittedWork(std::string requestID,
                                          platform::CancellationToken cancel);

  // The requests half, on the actor.
  platform::Task<bool> prepareOnActor(std::string id, std::shared_ptr<DictationFrameQueue> queue,
                                      Preemption canPreempt, platform::CancellationToken cancel,
                                      PreemptedOutcome preemptedOutcome);
  platform::Task<void> textOnActor(std::string text, std::string id);
  platform::Task<void> audioOnActor(std::vector<uint8_t> chunk, std::string id);
  platform::Task<void> cancelOnActor(std::string id, std::optional<DictationWorkOutcome> outcome);
  platform::Task<void> send(const std::string& id, const char* type,
                            const std::optional<std::string>& message);
  platform::Task<void> sendAudio(std::vector<uint8_t> chunk, const std::string& id);
  void buffer(PendingAdmission::EarlyFrame frame, int64_t bytes, const std::string& id);
  std::shared_ptr<SpeechStreamWebSocketConnecting> liveSocket(const std::string& id);
  void beginPreparationRenewal(const std::string& id);
  void endPreparationRenewal(const std::string& id);
  platform::Task<bool> renewPreparation(std::string id, std::string epoch,
                                        platform::CancellationToken cancel);
  static platform::Task<void> renewalLoop(std::weak_ptr<PersistentDictationTransport> weak,
                                          std::string id, std::string epoch,
                                          platform::Duration interval,
                                          platform::CancellationToken cancel);

  static platform::Task<void> readLoop(std::weak_ptr<PersistentDictationTransport> weak,
                                       std::shared_ptr<SpeechStreamWebSocketConnecting> socket,
                                       std::string epoch, platform::CancellationToken cancel);
  static platform::Task<void> maintenanceLoop(std::weak_ptr<PersistentDictationTransport> weak,
                                              const platform::Clock& clock, platform::CancellationToken cancel);

  double systemUptime() const;

  // --- constants
  const DictationRelay relay_;
  const std::shared_ptr<ConfirmedConnection> confirmedConnection_;
  const std::shared_ptr<DictationConnectionIdentity> identity_;
  const Factory factory_;
  const std::shared_ptr<UnifiedEventHistory> diagnosticsHistory_;
  const platform::Duration preparationRenewalInterval_;
  const platform::Clock& clock_;
  boost::asio::any_io_executor executor_;

  // --- actor state
  bool superseded_ = false;
  std::shared_ptr<SpeechStreamWebSocketConnecting> socket_;
  std::shared_ptr<Opening> opening_;
  std::optional<platform::CancellationSource> reader_;
  std::optional<platform::CancellationSource> maintenance_;
  std::string generation_;
  std::optional<std::string> token_;
  std::map<std::string, std::shared_ptr<DictationFrameQueue>> channels_;
  std::optional<std::pair<std::string, SpeechStreamSessionError>> lastClosedChannel_;
  std::map<std::string, Preemption> diagnosticPreemption_;
  std::map<std::string, PreemptedOutcome> preemptedOutcome_;
  double lastPong_ = 0;
  int64_t openCount_ = 0;
  bool supportsWorkReceipts_ = false;
  bool supportsPreparationRenewal_ = false;
  bool supportsAudioReceipts_ = false;
  std::map<std::string, platform::CancellationSource> preparationRenewals_;
  std::optional<std::string> renewalWrite_;
  std::map<std::string, PendingAdmission> pendingAdmission_;
  std::optional<platform::CancellationSource> migration_;
  // The most recent cancel-envelope write; later cancels and prepares wait
  // for it.
  struct CancellationWrite;
  std::shared_ptr<CancellationWrite> cancellationWrite_;

  // Maintenance bookkeeping (read by tests).
  std::optional<platform::Duration> sleepingUntil_;
  platform::Duration sleepDelay_{};
  uint64_t sleepCount_ = 0;
};

}  // namespace rz
