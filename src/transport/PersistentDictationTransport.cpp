/*
 * Carries dictation requests over one long-lived web socket, so that a new request need not open
 * its own connection. The entry points hop onto one executor, and the connection and request state
 * they work on is used there without locks; the confirmed credential has its own lock because
 * other threads read it. prepare() makes room, opens the socket if needed, registers a queue under
 * the request's UUID and announces it; text() and audio() then write on that socket. The read loop
 * passes each incoming text to received(), which finds the queue by id. A new generation id marks
 * each opening, and work from an older one is recognised by it. Requests not yet admitted keep a
 * copy of their frames, so that they can be moved to another connection.
 */
#include "transport/PersistentDictationTransport.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "eventhistory/UnifiedEventHistory.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/Diagnostics.h"
#include "platform/caught_error.h"
#include "platform/coro.h"
#include "platform/native_error.h"
#include "platform/network_thread.h"
#include "platform/random.h"
#include "speechstream/ParsedMessage.h"
#include "speechstream/SpeechStreamHandshake.h"
#include "speechstream/SpeechStreamWebSocket.h"
#include "transport/DictationConnectionIdentity.h"
#include "transport/DictationFrameQueue.h"
#include "transport/PersistentDictationParts.h"

namespace rz {

namespace asio = boost::asio;
using Json = nlohmann::json;
using platform::Task;
using persistent_dictation::textMember;

namespace {

// Arrives as bare text and not as JSON, so received() compares the whole text with it before
// parsing; the parser would refuse it as malformed.
constexpr const char* kPong = "connection.pong";

// The JSON reader's refusal, in the form the platform's reader reports it.
[[noreturn]] void throwParserError() {
  throw platform::NativeErrorException(platform::NativeError{
      "NSCocoaErrorDomain", 3840,
      "The data couldn’t be read because it isn’t in the correct format.", nullptr});
}

// Parsing runs with exceptions off and yields a discarded value on bad input, which is turned into
// the platform error here. Callers therefore do not meet the JSON library's own parse exception.
Json parseJSON(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) throwParserError();
  return parsed;
}

// Gives nullopt for a missing member, a string such as "1" and a floating value such as 1.0, so
// callers can compare the result directly with the value they expect.
std::optional<int64_t> integerMember(const Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  // Without this check 9223372036854775808, one above the int64_t maximum, would turn into a
  // negative number in the conversion below.
  if (found->is_number_unsigned() &&
      found->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return found->get<int64_t>();
}

// A missing member, the number 1 and the string "true" all count as false, so a capability stays
// off unless the service states it as a JSON boolean.
bool isTrue(const Json& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}


}  // namespace

// ---------------------------------------------------------------------------
// ConfirmedConnection

void PersistentDictationTransport::ConfirmedConnection::set(std::optional<std::string> credential) {
  // Declared outside the locked block so that the observer is copied under the lock but called
  // after its release. An observer may then call credential() or setObserver() without running
  // into a lock this thread still holds.
  std::function<void()> observer;
  {
    std::lock_guard guard(lock_);
    // Setting the credential that is already held notifies nobody; the observer hears of changes,
    // not of calls.
    if (credential_ == credential) return;
    credential_ = std::move(credential);
    observer = observer_;
  }
  if (observer) observer();
}

std::optional<std::string> PersistentDictationTransport::ConfirmedConnection::credential() const {
  std::lock_guard guard(lock_);
  return credential_;
}

// The new observer is not called with the present value. A set() on another thread that has
// already copied the previous observer may still call it after this returns.
void PersistentDictationTransport::ConfirmedConnection::setObserver(std::function<void()> observer) {
  std::lock_guard guard(lock_);
  observer_ = std::move(observer);
}

// ---------------------------------------------------------------------------
// Construction

PersistentDictationTransport::Factory PersistentDictationTransport::defaultFactory(const platform::Clock& clock) {
  // The factory holds a reference to the clock, not a copy, so the clock must outlive it.
  return [&clock](const RelayURLRequest& request) -> std::shared_ptr<SpeechStreamWebSocketConnecting> {
    return std::make_shared<SpeechStreamWebSocketConnection>(request.webSocketRequest(), clock);
  };
}

// The entry points call shared_from_this(), which needs a shared_ptr that already owns the object,
// so instances have to be made through here. An empty factory is replaced by the one that makes
// real web socket connections.
std::shared_ptr<PersistentDictationTransport> PersistentDictationTransport::make(
    DictationRelay relay, std::shared_ptr<DictationConnectionIdentity> identity,
    std::shared_ptr<UnifiedEventHistory> diagnosticsHistory,
    platform::Duration preparationRenewalInterval, const platform::Clock& clock, Factory factory,
    std::optional<asio::any_io_executor> executor) {
  if (!factory) factory = defaultFactory(clock);
  return std::shared_ptr<PersistentDictationTransport>(new PersistentDictationTransport(
      std::move(relay), std::move(identity), std::move(diagnosticsHistory),
      preparationRenewalInterval, clock, std::move(factory), std::move(executor)));
}

PersistentDictationTransport::PersistentDictationTransport(
    DictationRelay relay, std::shared_ptr<DictationConnectionIdentity> identity,
    std::shared_ptr<UnifiedEventHistory> diagnosticsHistory,
    platform::Duration preparationRenewalInterval, const platform::Clock& clock, Factory factory,
    std::optional<asio::any_io_executor> executor)
    : relay_(std::move(relay)),
      confirmedConnection_(std::make_shared<ConfirmedConnection>()),
      identity_(std::move(identity)),
      factory_(std::move(factory)),
      diagnosticsHistory_(std::move(diagnosticsHistory)),
      preparationRenewalInterval_(preparationRenewalInterval),
      clock_(clock),
      generation_(platform::makeUUID()) {
  // The actor lives where its socket does: every audio frame, text and
  // acknowledgement would otherwise cross between a queue thread and the
  // network thread twice (in and back) on top of the caller's own hop.
  executor_ = executor ? *executor : platform::networkExecutor();
  // Starts from the present uptime and not from zero, so the field holds a real reading before the
  // first pong.
  lastPong_ = systemUptime();
}

PersistentDictationTransport::~PersistentDictationTransport() {
  // Nothing may outlive the transport holding a live socket.
  if (socket_) socket_->cancel();
  if (maintenance_) maintenance_->cancel();
  // The read loop holds only a weak pointer to the transport, so this destructor can run while the
  // loop is still waiting for a message; the cancelled token tells it to stop.
  if (reader_) reader_->cancel();
}

// A caller already on the actor (the network thread's audio sender and
// acknowledgements) runs the task where it is: a spawn onto the same
// executor would start it there at once anyway, and only add a coroutine
// thread of its own and, for a task that ends without waiting, one more
// turn of the thread before the caller resumes.
// (The caller's executor is read into a named variable: GCC 12 destroys a
// temporary compared inside a co_await expression twice.)
template <typename T>
Task<T> PersistentDictationTransport::onActor(Task<T> task) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  const bool onActorAlready = caller == executor_;
  if (onActorAlready) co_return co_await std::move(task);
  // From another executor the task runs on executor_ while the caller waits. The caller then
  // resumes on its own executor, and an exception from the task is rethrown to it here.
  co_return co_await asio::co_spawn(executor_, std::move(task), asio::use_awaitable);
}

template <>
Task<void> PersistentDictationTransport::onActor(Task<void> task) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  const bool onActorAlready = caller == executor_;
  if (onActorAlready) {
    co_await std::move(task);
    co_return;
  }
  co_await asio::co_spawn(executor_, std::move(task), asio::use_awaitable);
}

double PersistentDictationTransport::systemUptime() const {
  return clock_.systemUptimeSeconds();
}

// ---------------------------------------------------------------------------
// Any thread

bool PersistentDictationTransport::connectionConfirmed() const {
  // Reads no actor state, just the session callback and the locked credential. After a switch from
  // account A to B the confirmed credential is still A, so this gives false even before the old
  // connection is torn down. With no session it is false as well, also when no credential is
  // confirmed.
  std::optional<std::string> current = relay_.accountSession ? relay_.accountSession() : std::nullopt;
  return current && current == confirmedConnection_->credential();
}

void PersistentDictationTransport::observeConnectionChanges(std::function<void()> observer) {
  confirmedConnection_->setObserver(std::move(observer));
}

void PersistentDictationTransport::maintain() {
  auto self = shared_from_this();
  asio::post(executor_, [self] {
    // Checked on the actor and not in the calling thread: of two calls made at the same moment,
    // the second finds maintenance_ set and starts no second loop. A superseded transport starts
    // none either.
    if (self->maintenance_ || self->superseded_) return;
    self->maintenance_.emplace();
    asio::co_spawn(self->executor_, maintenanceLoop(self, self->clock_, self->maintenance_->token()),
                   asio::detached);
  });
}

// ---------------------------------------------------------------------------
// Actor entry points

Task<int64_t> PersistentDictationTransport::openCount() {
  auto self = shared_from_this();
  // Captures nothing and takes self as a parameter, because a coroutine copies its parameters into
  // its own frame while captures stay behind in the lambda object. This keeps the transport alive
  // until the task ends; the other entry points follow the same shape.
  auto read = [](std::shared_ptr<PersistentDictationTransport> self) -> Task<int64_t> {
    co_return self->openCount_;
  };
  co_return co_await onActor(read(self));
}

Task<bool> PersistentDictationTransport::isSupersededForTesting() {
  auto self = shared_from_this();
  auto read = [](std::shared_ptr<PersistentDictationTransport> self) -> Task<bool> {
    co_return self->superseded_;
  };
  co_return co_await onActor(read(self));
}

// The fields are read in one turn of the actor with no wait in between, so they describe a single
// moment and agree with one another.
Task<PersistentDictationTransport::Snapshot> PersistentDictationTransport::snapshotForTesting() {
  auto self = shared_from_this();
  auto read = [](std::shared_ptr<PersistentDictationTransport> self) -> Task<Snapshot> {
    Snapshot snapshot;
    snapshot.socketPresent = self->socket_ != nullptr;
    snapshot.opening = self->opening_ != nullptr;
    snapshot.superseded = self->superseded_;
    snapshot.maintaining = self->maintenance_.has_value();
    snapshot.openCount = self->openCount_;
    snapshot.generation = self->generation_;
    snapshot.token = self->token_;
    snapshot.lastPong = self->lastPong_;
    snapshot.supportsWorkReceipts = self->supportsWorkReceipts_;
    snapshot.supportsPreparationRenewal = self->supportsPreparationRenewal_;
    snapshot.supportsAudioReceipts = self->supportsAudioReceipts_;
    snapshot.channelCount = self->channels_.size();
    snapshot.pendingAdmissionCount = self->pendingAdmission_.size();
    snapshot.pendingAdmission = self->pendingAdmission_;
    snapshot.migrating = self->migration_.has_value();
    snapshot.renewalCount = self->preparationRenewals_.size();
    // cancellationWrite_ may still point at a write that has ended, so its presence alone does not
    // mean that one is pending.
    snapshot.cancellationWritePending =
        self->cancellationWrite_ != nullptr && !self->cancellationWrite_->done;
    if (self->lastClosedChannel_) {
      snapshot.lastClosedChannel = self->lastClosedChannel_->first;
      snapshot.lastClosedError = self->lastClosedChannel_->second;
    }
    snapshot.sleepingUntil = self->sleepingUntil_;
    snapshot.sleepDelay = self->sleepDelay_;
    snapshot.sleepCount = self->sleepCount_;
    co_return snapshot;
  };
  co_return co_await onActor(read(self));
}

Task<void> PersistentDictationTransport::ensureConnected() {
  auto self = shared_from_this();
  auto run = [](std::shared_ptr<PersistentDictationTransport> self) -> Task<void> {
    co_await self->ensureConnectedOnActor();
  };
  co_await onActor(run(self));
}

Task<void> PersistentDictationTransport::disconnect(std::exception_ptr error) {
  auto self = shared_from_this();
  auto run = [](std::shared_ptr<PersistentDictationTransport> self,
                std::exception_ptr error) -> Task<void> {
    co_await self->disconnectOnActor(std::move(error));
  };
  co_await onActor(run(self, std::move(error)));
}

Task<void> PersistentDictationTransport::stop() {
  auto self = shared_from_this();
  auto run = [](std::shared_ptr<PersistentDictationTransport> self) -> Task<void> {
    if (self->maintenance_) {
      self->maintenance_->cancel();
      // Emptying the field, and not just cancelling it, is what lets a later maintain() start a
      // new loop.
      self->maintenance_.reset();
    }
    co_await self->disconnectOnActor(std::make_exception_ptr(platform::CancellationError()));
  };
  co_await onActor(run(self));
}

// Fills the same maps as prepareOnActor() but opens no socket, sends no envelope and starts no
// renewal. An id that is not a UUID is kept as it stands, where prepare() would refuse it.
Task<void> PersistentDictationTransport::registerRequestForTesting(
    std::string requestID, std::shared_ptr<DictationFrameQueue> queue, Preemption canPreempt) {
  auto self = shared_from_this();
  auto run = [](std::shared_ptr<PersistentDictationTransport> self, std::string id,
                std::shared_ptr<DictationFrameQueue> queue, Preemption canPreempt) -> Task<void> {
    self->channels_[id] = std::move(queue);
    self->pendingAdmission_[id] = PendingAdmission{};
    self->diagnosticPreemption_[id] = std::move(canPreempt);
    co_return;
  };
  auto id = DictationRelay::canonicalUUID(requestID).value_or(requestID);
  co_await onActor(run(self, std::move(id), std::move(queue), std::move(canPreempt)));
}

// ---------------------------------------------------------------------------
// Opening

Task<void> PersistentDictationTransport::ensureConnectedOnActor() {
  // Comes first so that a transport the service has replaced does not open a socket again and push
  // out its successor in turn.
  if (superseded_) throw SpeechStreamSessionError::invalidCredential();

  std::optional<std::string> current = relay_.accountSession ? relay_.accountSession() : std::nullopt;
  if (!current) {
    co_await disconnectOnActor(std::make_exception_ptr(SpeechStreamSessionError::notConfigured()));
    throw SpeechStreamSessionError::notConfigured();
  }
  // After the old account's connection is torn down, control goes on below and opens one for the
  // new account in the same call.
  if (token_ && *token_ != *current) {
    // Every request on the old account's connection ends with this.
    co_await disconnectOnActor(
        std::make_exception_ptr(SpeechStreamSessionError::invalidCredential()));
  }

  // Tested before socket_, because socket_ is already set while the handshake is still running;
  // the other order would report a connection that is not ready. The local copy keeps the Opening
  // alive, since didOpen() clears opening_ while callers wait.
  if (auto opening = opening_) {
    co_await opening->wait(opening);
    co_return;
  }
  if (socket_) co_return;

  // The new id does three jobs: it is signed into the request, the service must repeat it in its
  // hello, and received() drops texts that carry an older one.
  generation_ = platform::makeUUID();
  token_ = current;
  const std::string epoch = generation_;
  RelayURLRequest request = relay_.persistentRequest(*current);
  // Callers that arrive while the request is signed join this opening.
  auto opening = std::make_shared<Opening>();
  opening_ = opening;
  std::exception_ptr refused = co_await signedAwayFromActor(request, *current, epoch);
  // The actor runs other work while the request is being signed, so the opening and the generation
  // are compared again before a socket is made from a request that may be out of date.
  if (!refused && (opening_ != opening || generation_ != epoch))
    refused = std::make_exception_ptr(platform::CancellationError());  // torn down meanwhile
  if (refused) {
    // A newer opening may have taken the field by now and must not be cleared. The callers who
    // joined this one are released either way by finish().
    if (opening_ == opening) opening_.reset();
    opening->finish(refused);
    std::rethrow_exception(refused);
  }
  auto socket = factory_(request);
  socket_ = socket;
  // Runs as a task of its own, so the opening does not belong to the caller who began it; that
  // caller waits on it just like those who join later.
  asio::co_spawn(executor_, runOpening(opening, socket, epoch, *current), asio::detached);
  co_await opening->wait(opening);
}

// Hands the failure back as a value so that the caller can settle the Opening before it rethrows.
// Null means that the request was signed.
Task<std::exception_ptr> PersistentDictationTransport::signedAwayFromActor(RelayURLRequest& request,
                                                                        const std::string& credential,
                                                                        const std::string& epoch) {
  // Signing reads and writes the identity's files under a lock another
  // process may hold: never on the network thread, which every socket of the
  // process shares.
  std::exception_ptr refused;
  auto identity = identity_;
  std::function<void(std::function<void()>)> begin = [&](std::function<void()> resume) {
    // The job uses request, credential, epoch and refused by reference. They stay valid because
    // this coroutine is suspended until resume() runs, so the job must not touch them after that
    // call.
    platform::BackgroundPool::detach(
        [&, identity, resume = std::move(resume)] {
          // An exception must not leave the pool job: resume() would be skipped, and this opening
          // with its waiting callers would hang.
          try {
            identity->sign(request, credential, epoch);
          } catch (...) {
            refused = std::current_exception();
          }
          resume();
        },
        platform::QualityOfService::userInitiated);
  };
  co_await platform::awaitCallback(std::move(begin));
  co_return refused;
}

// Connects, waits for the service's hello, checks it and hands over to didOpen(). Success and
// failure both end in opening->finish(), with a null pointer for success, so the waiting callers
// are released in either case.
Task<void> PersistentDictationTransport::runOpening(
    std::shared_ptr<Opening> opening, std::shared_ptr<SpeechStreamWebSocketConnecting> socket,
    std::string epoch, std::string credential) {
  // Holds the transport until the opening ends.
  auto self = shared_from_this();
  Diagnostics::shared().record("[PersistentDictation] phase=connection_attempt connectionID=" + epoch);

  // C++ does not allow co_await inside a catch block, so the exception is carried out in this
  // variable and dealt with afterwards. readLoop() and prepareOnActor() do the same.
  std::exception_ptr failure;
  try {
    co_await socket->connect(0, opening->cancel.token());

    SpeechStreamHandshakeObserver::Receive receive = [socket](platform::CancellationToken cancel) {
      return socket->receiveText(cancel);
    };
    std::string hello =
        co_await SpeechStreamHandshakeObserver::wait(kHelloLimit, receive, opening->cancel.token());

    Json parsed = parseJSON(hello);
    // The hello has to name this very attempt: its id must equal the epoch that was signed into
    // the request. A missing or wrongly typed member reads as nullopt and so fails the comparison
    // too.
    if (!parsed.is_object() || textMember(parsed, "type") != std::optional<std::string>("connection.ready") ||
        integerMember(parsed, "version") != std::optional<int64_t>(kHelloVersion) ||
        textMember(parsed, "id") != std::optional<std::string>(epoch)) {
      throw SpeechStreamSessionError::invalidHandshake();
    }
    const bool workReceipts = isTrue(parsed, "work_receipts");
    const bool preparationRenewal = isTrue(parsed, "preparation_renewal");
    // This capability is given as a version number, not a boolean. A version of 2 reads as
    // unsupported, because 1 is the form accepted here.
    const bool audioReceipts = integerMember(parsed, "audio_receipts_version") == std::optional<int64_t>(1);

    // The account or the generation may have changed while this coroutine waited for the
    // connection and the hello. The socket is then cancelled through the local pointer, since
    // socket_ may no longer refer to it.
    std::optional<std::string> now = relay_.accountSession ? relay_.accountSession() : std::nullopt;
    if (generation_ != epoch || now != credential) {
      socket->cancel();
      throw SpeechStreamSessionError::invalidCredential();
    }
    didOpen(socket, epoch, credential, workReceipts, preparationRenewal, audioReceipts);
  } catch (...) {
    failure = std::current_exception();
  }
  // failed() is awaited before finish(), so that callers woken by the failure resume after its
  // handling and not in the middle of it.
  if (failure) co_await failed(failure, epoch);
  opening->finish(failure);
}

// Contains no wait, so other work on the actor sees the connection either still opening or fully
// open, with flags that belong to it.
void PersistentDictationTransport::didOpen(std::shared_ptr<SpeechStreamWebSocketConnecting> socket,
                                           const std::string& epoch, const std::string& credential,
                                           bool workReceipts, bool preparationRenewal,
                                           bool audioReceipts) {
  // The observer runs inside this call, on the actor, before opening_ is cleared and the support
  // flags are updated.
  confirmedConnection_->set(credential);
  supportsWorkReceipts_ = workReceipts;
  supportsPreparationRenewal_ = preparationRenewal;
  supportsAudioReceipts_ = audioReceipts;
  opening_.reset();
  ++openCount_;
  // A new connection counts from now and not from the last pong on the one before it.
  lastPong_ = systemUptime();
  reader_.emplace();
  // The loop gets a weak pointer; a strong one would keep the transport alive for as long as the
  // socket stays open and silent.
  asio::co_spawn(executor_, readLoop(weak_from_this(), std::move(socket), epoch, reader_->token()),
                 asio::detached);
  Diagnostics::shared().record("[PersistentDictation] phase=connection_open count=" + std::to_string(openCount_) +
      " connectionID=" + epoch);
}

// ---------------------------------------------------------------------------
// Reading

Task<void> PersistentDictationTransport::readLoop(
    std::weak_ptr<PersistentDictationTransport> weak,
    std::shared_ptr<SpeechStreamWebSocketConnecting> socket, std::string epoch,
    platform::CancellationToken cancel) {
  for (;;) {
    if (cancel.isCancelled()) co_return;
    std::string text;
    std::exception_ptr failure;
    try {
      text = co_await socket->receiveText(cancel);
    } catch (...) {
      failure = std::current_exception();
    }
    // Locked only after a text has arrived and released at the end of the round, so the loop does
    // not own the transport while it waits.
    auto self = weak.lock();
    if (failure) {
      if (self) co_await self->failed(failure, epoch);
      co_return;
    }
    // The destructor cancels the reader's token, so the check at the top of the loop ends it on a
    // following round.
    if (!self) continue;  // nobody to hand the text to
    // Whatever received() throws counts against the connection and not just one request: the loop
    // passes it to failed() and reads no further.
    try {
      co_await self->received(text, epoch);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await self->failed(failure, epoch);
      co_return;
    }
  }
}

// Clears what is kept for a request but neither finishes its queue nor tells the service, so
// callers take their own pointer to the queue first. requestID must not refer to a key inside
// these maps, because it is read again after the first erase.
void PersistentDictationTransport::removeRequest(const std::string& requestID) {
  if (auto renewal = preparationRenewals_.find(requestID); renewal != preparationRenewals_.end()) {
    renewal->second.cancel();
    preparationRenewals_.erase(renewal);
  }
  channels_.erase(requestID);
  pendingAdmission_.erase(requestID);
  diagnosticPreemption_.erase(requestID);
  preemptedOutcome_.erase(requestID);
}

Task<void> PersistentDictationTransport::received(const std::string& text, const std::string& epoch) {
  if (epoch != generation_) co_return;  // from a socket that is no longer current
  if (text == kPong) {
    lastPong_ = systemUptime();
    co_return;
  }

  Json envelope = parseJSON(text);
  // Handled before the id is checked, since this notice concerns the whole connection and need not
  // carry a request id.
  if (envelope.is_object() &&
      textMember(envelope, "type") == std::optional<std::string>("connection.replaced")) {
    // Set before the wait in disconnectOnActor(), so that a caller who gets a turn meanwhile is
    // refused by ensureConnectedOnActor() and does not open a new socket.
    superseded_ = true;
    if (maintenance_) {
      maintenance_->cancel();
      maintenance_.reset();
    }
    co_await disconnectOnActor(std::make_exception_ptr(
        SpeechStreamSessionError::connectionClosed(kReplacedCloseCode)));
    co_return;
  }

  if (!envelope.is_object()) throw SpeechStreamSessionError::malformedEvent();
  auto idText = textMember(envelope, "id");
  auto type = textMember(envelope, "type");
  // The map keys are in canonical form, so the service's id is brought to the same form before the
  // lookup.
  std::optional<std::string> id = idText ? DictationRelay::canonicalUUID(*idText) : std::nullopt;
  // An envelope without a valid UUID or type ends the connection, while a valid id that is not
  // registered is passed over below. Messages for a request that was just cancelled are normal and
  // must not cost the connection.
  if (!id || !type) throw SpeechStreamSessionError::malformedEvent();

  auto channel = channels_.find(*id);
  if (channel == channels_.end()) co_return;  // not ours (any more), whatever it says
  // Keeps the queue alive after removeRequest() has erased its map entry, so that it can still be
  // finished with an error.
  std::shared_ptr<DictationFrameQueue> queue = channel->second;

  if (*type == "connection.message") {
    // Taken out of the envelope, which is read no further, not copied.
    auto member = envelope.find("message");
    if (member == envelope.end() || !member->is_string()) throw SpeechStreamSessionError::malformedEvent();
    std::string message = std::move(member->get_ref<std::string&>());
    // Read once here; the request's readers take this value with the text.
    std::shared_ptr<const ParsedMessage> inner = ParsedMessage::parse(message);
    // A message for which there is no parsed value is still delivered to the queue; just the check
    // for admission is skipped.
    if (inner && inner->value.is_object() &&
        textMember(inner->value, "type") == std::optional<std::string>("session.ready")) {
      // The service has admitted the request.
      auto pending = pendingAdmission_.find(*id);
      // During a move the entry stays and is merely marked ready, as its frames still belong to
      // the hand-off. Otherwise admission discards the kept frames: buffer() then stores nothing
      // more for this id, and a later connection.migrate is refused.
      if (migration_) {
        if (pending != pendingAdmission_.end()) pending->second.ready = true;
      } else if (pending != pendingAdmission_.end()) {
        pendingAdmission_.erase(pending);
      }
    }
    queue->push(ReceivedMessage{std::move(message), std::move(inner)});
    co_return;
  }

  if (*type == "connection.migrate") {
    auto pending = pendingAdmission_.find(*id);
    // A request can be moved once, before it is admitted, and while no other move is running.
    // Anything else breaks the protocol and ends the connection through the read loop.
    if (pending == pendingAdmission_.end() || pending->second.ready || pending->second.moved ||
        migration_) {
      throw SpeechStreamSessionError::invalidHandshake();
    }
    pending->second.moved = true;
    // Set in this turn, before the task is spawned: from here on textOnActor() and audioOnActor()
    // keep their frames without sending them, so none can overtake the hand-off.
    migration_.emplace();
    asio::co_spawn(executor_, moveUnadmittedWork(*id, migration_->token()), asio::detached);
    co_return;
  }

  if (*type == "connection.update_required") {
    // The request is removed before outside code runs, so a callback or queue reader that comes
    // back into the transport finds it gone.
    removeRequest(*id);
    if (relay_.onUpdateRequired) relay_.onUpdateRequired();
    queue->finish(SpeechStreamSessionError::updateRequired());
    co_return;
  }

  if (*type == "connection.closed") {
    auto code = integerMember(envelope, "code");
    // The code has to fit an int before the cast below. With a 32-bit int, 4294968296 (2^32 +
    // 1000) would otherwise be cut down to 1000 and pass for a normal closure.
    if (!code || *code < std::numeric_limits<int>::min() || *code > std::numeric_limits<int>::max())
      throw SpeechStreamSessionError::malformedEvent();
    removeRequest(*id);
    auto error = SpeechStreamSessionError::connectionClosed(static_cast<int>(*code));
    // Remembered so that a later text or audio call for this id gets the real close code from
    // liveSocket() and not a plain closed error.
    lastClosedChannel_ = std::make_pair(*id, error);
    queue->finish(error);
    Diagnostics::shared().record("[SpeechStream] phase=connection_closed requestID=" + *id +
        " closeCode=" + std::to_string(*code));
    co_return;
  }

  // Reached for an unknown type on a registered request; for an unregistered id the same envelope
  // was already ignored above.
  throw SpeechStreamSessionError::malformedEvent();
}

// ---------------------------------------------------------------------------
// Requests

namespace {

// The map key and wire form of a request id; anything but a UUID is refused.
std::string requestKey(const std::string& text) {
  auto id = DictationRelay::canonicalUUID(text);
  if (!id) throw SpeechStreamSessionError::invalidHandshake();
  return *id;
}

// One text envelope as the JSON writer makes it. Text that is not UTF-8
// cannot be written and throws here, before anything is recorded or sent.
std::string envelopeText(const char* type, const std::string& id,
                         const std::optional<std::string>& message) {
  Json envelope = Json::object();
  envelope["type"] = type;
  envelope["id"] = id;
  if (message) envelope["message"] = *message;
  return envelope.dump();
}

}  // namespace

// Returns once the prepare envelope has been written, not once the request is admitted; admission
// follows as a session.ready message in the queue. The result tells whether this connection
// supports audio receipts. A bad id throws before anything reaches the actor.
Task<bool> PersistentDictationTransport::prepare(std::string requestID,
                                                 std::shared_ptr<DictationFrameQueue> queue,
                                                 Preemption canPreempt,
                                                 platform::CancellationToken cancel,
                                                 PreemptedOutcome preemptedOutcome) {
  auto self = shared_from_this();
  auto run = [](std::shared_ptr<PersistentDictationTransport> self, std::string id,
                std::shared_ptr<DictationFrameQueue> queue, Preemption canPreempt,
                platform::CancellationToken cancel, PreemptedOutcome outcome) -> Task<bool> {
    co_return co_await self->prepareOnActor(std::move(id), std::move(queue), std::move(canPreempt),
                                            std::move(cancel), std::move(outcome));
  };
  co_return co_await onActor(run(self, requestKey(requestID), std::move(queue), std::move(canPreempt),
                                 std::move(cancel), std::move(preemptedOutcome)));
}

Task<void> PersistentDictationTransport::text(std::string text, std::string requestID) {
  auto self = shared_from_this();
  auto run = [](std::shared_ptr<PersistentDictationTransport> self, std::string text,
                std::string id) -> Task<void> {
    co_await self->textOnActor(std::move(text), std::move(id));
  };
  co_await onActor(run(self, std::move(text), requestKey(requestID)));
}

Task<void> PersistentDictationTransport::audio(std::vector<uint8_t> chunk, std::string requestID) {
  auto self = shared_from_this();
  auto run = [](std::shared_ptr<PersistentDictationTransport> self, std::vector<uint8_t> chunk,
                std::string id) -> Task<void> {
    co_await self->audioOnActor(std::move(chunk), std::move(id));
  };
  co_await onActor(run(self, std::move(chunk), requestKey(requestID)));
}

Task<void> PersistentDictationTransport::cancel(std::string requestID,
                                                std::optional<DictationWorkOutcome> outcome) {
  auto id = DictationRelay::canonicalUUID(requestID);
  if (!id) co_return;  // never registered
  auto self = shared_from_this();
  auto run = [](std::shared_ptr<PersistentDictationTransport> self, std::string id,
                std::optional<DictationWorkOutcome> outcome) -> Task<void> {
    co_await self->cancelOnActor(std::move(id), outcome);
  };
  co_await onActor(run(self, std::move(*id), outcome));
}

Task<bool> PersistentDictationTransport::prepareOnActor(std::string id,
                                                        std::shared_ptr<DictationFrameQueue> queue,
                                                        Preemption canPreempt,
                                                        platform::CancellationToken cancel,
                                                        PreemptedOutcome preemptedOutcome) {
  // The ids are copied first because cancelOnActor() erases from channels_ and also waits, and
  // either could invalidate an iterator into the map.
  std::vector<std::string> registered;
  for (const auto& [other, ignored] : channels_) registered.push_back(other);
  for (const auto& other : registered) {
    auto preemption = diagnosticPreemption_.find(other);
    // A request registered with an empty canPreempt cannot be pushed aside, and the check on
    // channels_ below will then refuse the new one.
    if (preemption == diagnosticPreemption_.end() || !preemption->second) continue;
    Preemption mayPreempt = preemption->second;  // the cancel below drops the entry
    if (!mayPreempt()) continue;
    // A request that was cancelled itself still reports its own verdict;
    // one that only drains its diagnostics reports none.
    std::optional<DictationWorkOutcome> outcome;
    if (auto marked = preemptedOutcome_.find(other);
        marked != preemptedOutcome_.end() && marked->second) {
      PreemptedOutcome read = marked->second;
      outcome = read();
    }
    co_await cancelOnActor(other, outcome);
  }

  // An earlier cancel envelope always reaches the socket before this prepare.
  if (auto write = cancellationWrite_) co_await CancellationWrite::wait(write);

  co_await ensureConnectedOnActor();
  if (cancel.isCancelled()) throw platform::CancellationError();
  // One request holds the connection at a time. The check comes after the waits above, during
  // which another prepare may have registered; no wait lies between it and the registration, so
  // two calls cannot both pass.
  if (!channels_.empty()) throw SpeechStreamSessionError::relayAdmission(429);

  // Registered before the envelope goes out: liveSocket() demands a channel for the id, and the
  // service's answer may be read before the send below resumes.
  channels_[id] = std::move(queue);
  pendingAdmission_[id] = PendingAdmission{};
  diagnosticPreemption_[id] = std::move(canPreempt);
  if (preemptedOutcome) preemptedOutcome_[id] = std::move(preemptedOutcome);

  if (diagnosticsHistory_) {
    DiagnosticTimeline::emit(
        "audio_delivery", "PersistentDictation",
        {{"phase", "channel_open"}, {"requestID", id}, {"connectionID", generation_}}, std::nullopt,
        diagnosticsHistory_);
  }

  std::exception_ptr failure;
  try {
    co_await send(id, "connection.prepare", std::nullopt);
  } catch (...) {
    failure = std::current_exception();
  }
  // The request is taken out again so that it does not block the next prepare. Its queue is not
  // finished here; the caller learns of the failure from the exception.
  if (failure) {
    channels_.erase(id);
    pendingAdmission_.erase(id);
    diagnosticPreemption_.erase(id);
    preemptedOutcome_.erase(id);
    std::rethrow_exception(failure);
  }
  // Starts once the prepare has been written. textOnActor() and cancelOnActor() end it, while
  // audioOnActor() leaves it running.
  beginPreparationRenewal(id);
  co_return supportsAudioReceipts_;
}

Task<void> PersistentDictationTransport::textOnActor(std::string text, std::string id) {
  endPreparationRenewal(id);
  // Built before the text is moved into the buffer below, which would leave nothing to write.
  const std::string envelope = envelopeText("connection.message", id, text);
  // Until admission the text is both kept and sent: usually the sent copy is enough, but if the
  // service asks for a move the kept one is replayed.
  if (pendingAdmission_.count(id) != 0) {
    // Measured in a statement of its own, because the order in which arguments are evaluated is
    // not fixed and the move could otherwise come before size().
    const auto bytes = static_cast<int64_t>(text.size());
    buffer(std::move(text), bytes, id);
  }
  if (migration_) co_return;  // the hand-off sends it in order
  auto socket = liveSocket(id);
  co_await socket->sendText(envelope);
}

Task<void> PersistentDictationTransport::audioOnActor(std::vector<uint8_t> chunk, std::string id) {
  // Checked before anything is kept or sent. The length must be even, so 640 bytes can pass while
  // 641 are refused whatever the limit.
  if (chunk.empty() || chunk.size() > kMaximumAudioChunk || chunk.size() % 2 != 0)
    throw SpeechStreamSessionError::invalidHandshake();
  // Only an unadmitted request pays for a copy.
  if (pendingAdmission_.count(id) != 0)
    buffer(PendingAdmission::Audio{chunk}, static_cast<int64_t>(chunk.size()), id);
  if (migration_) co_return;  // the hand-off replays it
  co_await sendAudio(std::move(chunk), id);
}

void PersistentDictationTransport::buffer(PendingAdmission::EarlyFrame frame, int64_t bytes,
                                          const std::string& id) {
  auto entry = pendingAdmission_.find(id);
  if (entry == pendingAdmission_.end()) return;  // admitted, or not registered
  PendingAdmission& pending = entry->second;
  // The new frame is counted before it is stored: a total of exactly kAdmissionByteLimit is
  // accepted, one byte more is not. Going over throws before the frame is sent, because silently
  // dropping it would leave a gap in a later replay.
  if (pending.bytes + bytes > kAdmissionByteLimit || pending.frames.size() >= kAdmissionFrameLimit)
    throw SpeechStreamSessionError::invalidHandshake();
  pending.frames.push_back(std::move(frame));
  pending.bytes += bytes;
}

Task<void> PersistentDictationTransport::send(const std::string& id, const char* type,
                                              const std::optional<std::string>& message) {
  // The local pointer keeps this socket alive through the write, even if socket_ is cleared or
  // replaced in the meantime.
  auto socket = liveSocket(id);
  co_await socket->sendText(envelopeText(type, id, message));
}

Task<void> PersistentDictationTransport::sendAudio(std::vector<uint8_t> chunk,
                                                   const std::string& id) {
  auto socket = liveSocket(id);
  // The id goes ahead of the audio in the same frame; the audio is written
  // from the buffer it came in.
  co_await socket->sendPrefixedBinary(id, std::move(chunk));
}

// Returns the socket or throws the most telling reason: signed out, account changed, the
// remembered close code of this request, and last a plain closed connection. The account is
// checked first so that nothing is sent on a connection opened for a different one.
std::shared_ptr<SpeechStreamWebSocketConnecting> PersistentDictationTransport::liveSocket(
    const std::string& id) {
  std::optional<std::string> current = relay_.accountSession ? relay_.accountSession() : std::nullopt;
  if (!current) throw SpeechStreamSessionError::notConfigured();
  // The account changed since the connection was opened.
  if (token_ && *token_ != *current) throw SpeechStreamSessionError::invalidCredential();
  if (socket_ && channels_.count(id) != 0) return socket_;
  // Just the latest closed request is remembered, so an earlier one falls through to the plain
  // error.
  if (lastClosedChannel_ && lastClosedChannel_->first == id) throw lastClosedChannel_->second;
  throw SpeechStreamSessionError::connectionClosed();
}

// Takes the request out of the maps before the first wait, so messages that still arrive for it
// are ignored. An id that is not registered, as on a second cancel, sends nothing.
Task<void> PersistentDictationTransport::cancelOnActor(std::string id,
                                                       std::optional<DictationWorkOutcome> outcome) {
  endPreparationRenewal(id);
  auto channel = channels_.find(id);
  if (channel == channels_.end()) co_return;
  std::shared_ptr<DictationFrameQueue> queue = channel->second;
  channels_.erase(channel);
  diagnosticPreemption_.erase(id);
  preemptedOutcome_.erase(id);
  pendingAdmission_.erase(id);

  if (migration_) {
    // Half-moved work cannot be called off on either connection: end both.
    co_await disconnectOnActor(std::make_exception_ptr(platform::CancellationError()));
    // The channel was already erased above, so a teardown that goes through channels_ cannot reach
    // this queue; it has to be finished here.
    queue->finish(platform::CancellationError());
    co_return;
  }

  // Put together by hand, which works because a canonical UUID holds no character that JSON would
  // have to escape.
  std::string text = R"({"type":"connection.cancel","id":")" + id + "\"";
  // The outcome is added only if the service announced work_receipts in its hello; otherwise the
  // envelope carries just type and id.
  if (supportsWorkReceipts_ && outcome)
    text += R"(,"outcome":")" + std::string(rawValue(*outcome)) + "\"";
  text += "}";

  // Cancel writes form a chain whose tail is cancellationWrite_. If B is cancelled while A's
  // envelope is still being written, B waits for A, and a prepare that waits for B has thereby
  // waited for both.
  auto previous = cancellationWrite_;
  auto write = std::make_shared<CancellationWrite>();
  cancellationWrite_ = write;
  // Takes what it needs as parameters, since the task is spawned detached and must not depend on
  // this call's locals or on captures in the lambda.
  auto run = [](std::shared_ptr<CancellationWrite> previous,
                std::shared_ptr<SpeechStreamWebSocketConnecting> socket, std::string text,
                std::shared_ptr<CancellationWrite> write) -> Task<void> {
    if (previous) co_await CancellationWrite::wait(previous);
    if (socket) {
      try {
        co_await socket->sendText(std::move(text));
      } catch (...) {
        // The request has ended either way.
      }
    }
    // Reached after a failed send and with no socket as well; if it were skipped, later cancels
    // and prepares would wait on this write for good.
    write->finish();
  };
  // socket_ is read now and not when the write's turn comes, so the envelope goes to the
  // connection the request was on even if that is replaced while earlier writes finish.
  asio::co_spawn(executor_, run(std::move(previous), socket_, std::move(text), write),
                 asio::detached);
  // Finished before the wait below, so that the queue's readers are released without depending on
  // the network.
  queue->finish(platform::CancellationError());
  co_await CancellationWrite::wait(write);
}

}  // namespace rz
