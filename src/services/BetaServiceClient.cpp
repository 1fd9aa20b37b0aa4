/*
 * Runs the account operations as coroutines on one serial queue. Starting a sign-in yields a
 * checked hand-off, whose token a later poll trades for a session and profile to store; status
 * checks and sign-out then work on those stored credentials. The operations share the credentials,
 * the status cache and a generation counter. Each await lets other operations in, so a reply is
 * compared with the generation read before its request. Callback forms wrap the same coroutines
 * and start them on the main thread.
 */
#include "services/BetaServiceClient.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/Diagnostics.h"
#include "foundation/HandedServices.h"
#include "platform/bundle.h"
#include "platform/coro.h"
#include "platform/https_client.h"
#include "platform/main_loop.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaServiceError.h"
#include "services/TaskTestBootstrap.h"

namespace rz {

namespace asio = boost::asio;
using platform::Task;
using Status = BetaServiceConnectionStatus;

namespace {

Task<void> writeLine(std::string line, DiagnosticLevel level) {
  Diagnostics::shared().record(line, level);
  co_return;
}

// Wraps a plain function as a coroutine so that `onMain` can schedule it. The callback must not be
// empty, since calling an empty `std::function` throws; `signOutOnActor` checks that first.
Task<void> runCallback(std::function<void()> callback) {
  callback();
  co_return;
}

// The operation hops to the handed main thread for its line and comes back;
// with none handed yet it stays where it is.
Task<void> onMain(Task<void> task) {
  // Looked up on every call, so a main loop handed over later is picked up by the next line or
  // callback.
  platform::MainLoop* main = servicesOf<BetaServiceClient>().mainLoop();
  if (!main) {
    co_await std::move(task);
    co_return;
  }
  // `use_awaitable` resumes the operation on its own executor, and an exception from the task is
  // rethrown here. The operation is suspended meanwhile, so even a log line is a point where
  // another operation may change the generation.
  co_await asio::co_spawn(platform::executorOf(*main), std::move(task), asio::use_awaitable);
}

Task<void> logOnMain(std::string line, DiagnosticLevel level = DiagnosticLevel::notice) {
  return onMain(writeLine(std::move(line), level));
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// Passes the reply on whatever its status, leaving callers to tell success from failure. The limit
// handed to `send` is 65,536 bytes unless the constructor was given another.
Task<BetaServiceReply> HTTPSBetaServiceTransport::data(BetaServiceRequest request) {
  platform::HTTPSRequest https;
  https.method = std::move(request.method);
  https.url = std::move(request.url);
  https.headers = std::move(request.headers);
  https.body = std::move(request.body);
  https.timeout = request.timeout;
  platform::HTTPSSession session;
  auto response = co_await session.send(std::move(https), maximumReplyBytes_);
  co_return BetaServiceReply{response.status, std::move(response.body)};
}

StoredBetaAccountCredentials::StoredBetaAccountCredentials(BetaAccountSessionStore& store) : store_(store) {}

std::optional<std::string> StoredBetaAccountCredentials::loadSessionToken() { return store_.cachedToken(); }

void StoredBetaAccountCredentials::saveSessionToken(const std::string& token) { store_.save(token); }

void StoredBetaAccountCredentials::deleteSessionToken() { store_.remove(); }

void StoredBetaAccountCredentials::saveAccountProfile(const BetaAccountProfile& profile) {
  store_.profiles().save(profile);
}

void StoredBetaAccountCredentials::deleteAccountProfile() { store_.profiles().remove(); }

bool StoredBetaAccountCredentials::shouldRevokeSession(const std::string& token) {
  // A session seeded into a test run belongs to the run, not to this user.
  return TaskTestBootstrap::seededSessionToken() != token;
}

BetaServiceClient& BetaServiceClient::shared() {
  // The pointer is never deleted, so the client outlives static destruction and work still running
  // at exit does not find it gone. It has to be a `shared_ptr` because the operations call
  // `shared_from_this`.
  static auto* const client = new std::shared_ptr<BetaServiceClient>(
      make(std::make_shared<HTTPSBetaServiceTransport>(),
           [] { return BetaServiceConfiguration::bundled(platform::Bundle::main()); },
           [] { return servicesOf<BetaServiceClient>().clock().wallNow(); },
           std::make_shared<StoredBetaAccountCredentials>(BetaAccountSessionStore::shared())));
  return **client;
}

std::shared_ptr<BetaServiceClient> BetaServiceClient::make(std::shared_ptr<BetaServiceTransport> transport,
                                                           ConfigurationProvider configuration, Now now,
                                                           std::shared_ptr<BetaAccountCredentials> credentials,
                                                           BetaServiceStatusCache& statusCache) {
  // The constructor is private, which `std::make_shared` cannot reach, hence the plain `new`.
  return std::shared_ptr<BetaServiceClient>(new BetaServiceClient(
      std::move(transport), std::move(configuration), std::move(now), std::move(credentials), statusCache));
}

BetaServiceClient::BetaServiceClient(std::shared_ptr<BetaServiceTransport> transport,
                                     ConfigurationProvider configuration, Now now,
                                     std::shared_ptr<BetaAccountCredentials> credentials,
                                     BetaServiceStatusCache& statusCache)
    : transport_(std::move(transport)),
      configuration_(std::move(configuration)),
      now_(std::move(now)),
      credentials_(std::move(credentials)),
      statusCache_(statusCache) {
  // Tests the members, because the parameters have already been moved from. An empty provider or
  // clock would otherwise show up only when the first operation called it.
  if (!transport_ || !configuration_ || !now_ || !credentials_) {
    throw std::invalid_argument("the account client needs a transport, a configuration, a clock and credentials");
  }
}

ProcessServices BetaServiceClient::attach(ProcessServices services) {
  return servicesOf<BetaServiceClient>().attach(std::move(services));
}

// Runs a private coroutine on the client's queue and resumes the caller where it was. The
// generation may be touched only from coroutines started this way.
template <typename T>
Task<T> BetaServiceClient::onActor(Task<T> task) {
  co_return co_await asio::co_spawn(platform::executorOf(queue_), std::move(task), asio::use_awaitable);
}

// The language requires this specialization to be declared before the first call that would
// instantiate it, which is the one in `signOut`.
template <>
Task<void> BetaServiceClient::onActor(Task<void> task) {
  co_await asio::co_spawn(platform::executorOf(queue_), std::move(task), asio::use_awaitable);
}

// Makes requests in flight stale, since they compare the counter with the value they read before
// sending. It runs on the queue, so a plain increment is enough.
void BetaServiceClient::advanceGeneration() {
  // The access-token slots of the alternate provider are never filled in
  // this system; a change of authorization has nothing else to empty.
  ++authorizationGeneration_;
}

// A `BetaServiceError` passes through unchanged and leaves the status cache alone; any other
// failure becomes `unavailable`. The sign-in steps let it write that status too, while
// `refreshStatusOnActor` and `revoke` pass false because the status is decided after they have
// their answer.
Task<BetaServiceReply> BetaServiceClient::perform(BetaServiceRequest request, bool updateStatusOnFailure) {
  try {
    co_return co_await transport_->data(std::move(request));
  } catch (const BetaServiceError&) {
    throw;
  } catch (...) {
    // The underlying failure is neither logged nor kept.
  }
  if (updateStatusOnFailure) statusCache_.set(Status::unavailable);
  throw BetaServiceError::unavailable(std::nullopt, std::nullopt);
}

// Turns every failure into false, including one while building the request, so callers can go on
// with their cleanup. A 204 gives true, a 302 or a lost connection false. The arguments are
// references and must outlive the await.
Task<bool> BetaServiceClient::revoke(const BetaServiceConfiguration& configuration, const std::string& sessionToken) {
  try {
    const auto reply = co_await perform(BetaServiceProtocol::revokeSessionRequest(configuration, sessionToken), false);
    co_return reply.status >= 200 && reply.status <= 299;
  } catch (...) {
    co_return false;
  }
}

// ---- Sign-in.

Task<BetaGoogleSignInHandoff> BetaServiceClient::beginGoogleSignIn() {
  // The coroutine frame keeps this reference, so the caller may drop its own while the operation
  // runs.
  auto self = shared_from_this();
  co_return co_await self->onActor(self->beginOnActor());
}

Task<BetaGoogleSignInHandoff> BetaServiceClient::beginOnActor() {
  const auto configuration = configuration_();
  if (!configuration) throw BetaServiceError::unconfigured();
  // Built before the line is logged, so a request that cannot be built leaves no `signIn=started`
  // behind.
  auto request = BetaServiceProtocol::googleSignInStartRequest(*configuration);
  co_await logOnMain("[AccountSession] signIn=started provider=google callback=live_https");
  const auto reply = co_await perform(std::move(request), true);
  // Only a 201 carries a hand-off; a 200 is treated as an error as well.
  if (reply.status != 201) throw BetaServiceProtocol::mappedError(reply.body, reply.status);
  const auto start = BetaServiceProtocol::decodeStartResponse(reply.body);
  auto handoff = BetaServiceProtocol::validatedHandoff(start, now_());
  if (!handoff) throw BetaServiceError::invalidResponse();
  co_return std::move(*handoff);
}

Task<bool> BetaServiceClient::completeGoogleSignIn(std::string handoffToken) {
  auto self = shared_from_this();
  co_return co_await self->onActor(self->completeOnActor(std::move(handoffToken)));
}

Task<bool> BetaServiceClient::completeOnActor(std::string handoffToken) {
  // Read before the first await. If it is 4 here and a sign-out makes it 5 during the request, the
  // reply no longer matches and its session is revoked instead of stored.
  const uint64_t expectedGeneration = authorizationGeneration_;
  const auto configuration = configuration_();
  if (!configuration) throw BetaServiceError::unconfigured();
  // Checked before the request is made, so a malformed token is never sent.
  if (!BetaServiceProtocol::isAcceptableHandoffToken(handoffToken)) throw BetaServiceError::invalidResponse();
  const auto reply =
      co_await perform(BetaServiceProtocol::googleSignInStatusRequest(*configuration, handoffToken), true);
  // 202 means the user has not finished: nothing is stored and the caller may poll again with the
  // same token.
  if (reply.status == 202) co_return false;
  if (reply.status != 200) throw BetaServiceProtocol::mappedError(reply.body, reply.status);
  auto payload = BetaServiceProtocol::decodeSignInResponse(reply.body);
  co_await acceptGoogleSignInPayload(std::move(payload), expectedGeneration, *configuration);
  co_return true;
}

Task<void> BetaServiceClient::acceptGoogleSignInPayload(BetaServiceProtocol::GoogleSignInResponse payload,
                                                        uint64_t expectedGeneration,
                                                        BetaServiceConfiguration configuration) {
  const auto profile = BetaServiceProtocol::acceptedSignInProfile(payload, now_());
  if (!profile) throw BetaServiceError::invalidResponse();
  // There is no await between this check and `advanceGeneration` on the success path, so no other
  // operation on the queue can slip in while the credentials are stored. Keep it that way.
  if (authorizationGeneration_ != expectedGeneration) {
    // The user signed out, or another sign-in happened, while this reply
    // was on its way: the session it issued is nobody's.
    (void)co_await revoke(configuration, payload.sessionToken);
    co_await logOnMain("[AccountSession] signIn=discarded reason=session_changed revocation=attempted");
    throw BetaServiceError::signInRequired();
  }
  // The exception is carried out of the handler because `co_await` is not allowed inside a `catch`
  // block, and the rollback has to await.
  std::exception_ptr failure;
  try {
    credentials_->saveSessionToken(payload.sessionToken);
    credentials_->saveAccountProfile(*profile);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await rollbackFailedSignIn(payload.sessionToken, configuration);
    std::rethrow_exception(failure);
  }
  // Moves only after both saves succeeded. A second poll or a status check that was waiting with
  // the old number is now discarded.
  advanceGeneration();
  statusCache_.set(Status::active);
  co_await logOnMain("[AccountSession] signIn=succeeded provider=google");
}

Task<void> BetaServiceClient::rollbackFailedSignIn(std::string sessionToken, BetaServiceConfiguration configuration) {
  advanceGeneration();
  bool profileDeleted = false;
  bool sessionDeleted = false;
  // Each flag is set only after its deletion returned. If the profile deletion throws, the session
  // deletion is not tried and both stay false.
  try {
    credentials_->deleteAccountProfile();
    profileDeleted = true;
    credentials_->deleteSessionToken();
    sessionDeleted = true;
  } catch (...) {
  }
  const bool remoteRevoked = co_await revoke(configuration, sessionToken);
  // The status follows the local deletions alone. With both done but the revocation failed, the
  // user sees `signInRequired` and only the log line rises to a warning.
  statusCache_.set(profileDeleted && sessionDeleted ? Status::signInRequired : Status::unavailable);
  const bool clean = profileDeleted && sessionDeleted && remoteRevoked;
  co_await logOnMain(std::string("[AccountSession] signIn=rolled_back profileDeleted=") + flag(profileDeleted) +
                         " sessionDeleted=" + flag(sessionDeleted) + " remoteRevoked=" + flag(remoteRevoked),
                     clean ? DiagnosticLevel::info : DiagnosticLevel::warning);
}

// ---- Status.

Task<Status> BetaServiceClient::refreshStatus() {
  auto self = shared_from_this();
  co_return co_await self->onActor(self->refreshStatusOnActor());
}

Task<Status> BetaServiceClient::refreshStatusOnActor() {
  const auto configuration = configuration_();
  if (!configuration) {
    statusCache_.set(Status::unconfigured);
    co_return Status::unconfigured;
  }
  const auto token = credentials_->loadSessionToken();
  if (!token) {
    statusCache_.set(Status::signInRequired);
    co_return Status::signInRequired;
  }
  // No await lies between loading the token and this read, so the two belong to the same
  // authorization.
  const uint64_t generation = authorizationGeneration_;
  // Stays empty when the request throws, which ends as `unavailable` below, with the credentials
  // kept.
  std::optional<BetaServiceReply> reply;
  try {
    reply = co_await perform(BetaServiceProtocol::sessionStatusRequest(*configuration, *token), false);
  } catch (...) {
  }
  // The token is compared as well as the generation, because the store can change without this
  // client's counter moving. Without this check a late 401 could delete the credentials of a newer
  // session.
  if (authorizationGeneration_ != generation || credentials_->loadSessionToken() != token) {
    co_await logOnMain("[AccountSession] status=discarded reason=session_changed");
    co_return statusCache_.status();
  }
  // Holds for no reply and for any status but 200 and 401. A 500 therefore leaves the stored
  // session in place.
  Status result = Status::unavailable;
  if (reply && reply->status == 200) {
    result = Status::active;
  } else if (reply && reply->status == 401) {
    // Records the outcome so that the log line can be awaited outside the handler.
    bool cleaned = false;
    try {
      credentials_->deleteAccountProfile();
      credentials_->deleteSessionToken();
      cleaned = true;
    } catch (...) {
    }
    if (!cleaned) {
      co_await logOnMain("[AccountSession] expiryCleanup=failed retry=sign_out", DiagnosticLevel::error);
      statusCache_.set(Status::unavailable);
      co_return Status::unavailable;
    }
    result = Status::revoked;
  }
  statusCache_.set(result);
  co_return result;
}

// ---- Sign-out.

Task<void> BetaServiceClient::signOut(std::function<void()> onLocalCredentialsDeleted) {
  auto self = shared_from_this();
  co_await self->onActor(self->signOutOnActor(std::move(onLocalCredentialsDeleted)));
}

Task<void> BetaServiceClient::signOutOnActor(std::function<void()> onLocalCredentialsDeleted) {
  // From here on a sign-in reply still on its way is discarded and revoked.
  advanceGeneration();
  // Read before the deletion, since the revocation needs the token afterwards. Without a token the
  // credentials are not asked whether to revoke.
  const auto token = credentials_->loadSessionToken();
  const bool revocationWanted = token && credentials_->shouldRevokeSession(*token);
  std::exception_ptr failure;
  try {
    credentials_->deleteAccountProfile();
    if (token) credentials_->deleteSessionToken();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    statusCache_.set(Status::signInRequired);
    // Awaited before the revocation, so the caller learns of the local sign-out without waiting
    // for the network.
    if (onLocalCredentialsDeleted) co_await onMain(runCallback(std::move(onLocalCredentialsDeleted)));
    if (revocationWanted) {
      if (const auto configuration = configuration_()) (void)co_await revoke(*configuration, *token);
    }
    co_return;
  }
  // The token is still in memory, so the session can be ended at the service even though local
  // cleanup failed.
  if (revocationWanted) {
    if (const auto configuration = configuration_()) (void)co_await revoke(*configuration, *token);
  }
  statusCache_.set(Status::unavailable);
  co_await logOnMain(std::string("[AccountSession] signOut=cleanup_failed revocation=") +
                         (revocationWanted ? "attempted" : "not_owned") + " retry=available",
                     DiagnosticLevel::error);
  std::rethrow_exception(failure);
}

// ---- The alternate provider's token.

Task<std::string> BetaServiceClient::accessToken(double) {
  // Ignores the requested validity and always ends in the throw, so no caller receives a token.
  co_await logOnMain("[BetaService] token=not_required route=first_party");
  throw BetaServiceError::unconfigured();
}

uint64_t BetaServiceClient::authorizationGenerationForTesting() {
  uint64_t generation = 0;
  // Reads on the queue, where the counter is written, so the read cannot race with an increment.
  queue_.sync([&] { generation = authorizationGeneration_; });
  return generation;
}

// ---- Callback forms.

void BetaServiceClient::refreshStatus(std::function<void(Status)> completion) {
  // The lambda captures nothing and takes all it needs as parameters, which are copied into the
  // coroutine frame. Captures would dangle, because the lambda is gone once this function returns.
  auto run = [](std::shared_ptr<BetaServiceClient> self, std::function<void(Status)> done) -> Task<void> {
    const auto status = co_await self->refreshStatus();
    if (done) done(status);
  };
  platform::spawnOnMain(run(shared_from_this(), std::move(completion)));
}

void BetaServiceClient::signOut(std::function<void()> onLocalCredentialsDeleted,
                                std::function<void(std::exception_ptr)> completion) {
  auto run = [](std::shared_ptr<BetaServiceClient> self, std::function<void()> deleted,
                std::function<void(std::exception_ptr)> done) -> Task<void> {
    std::exception_ptr failure;
    try {
      co_await self->signOut(std::move(deleted));
    } catch (...) {
      failure = std::current_exception();
    }
    // Called outside the `try`, so an exception from the completion is not taken for a failed
    // sign-out. A null pointer means success.
    if (done) done(failure);
  };
  platform::spawnOnMain(run(shared_from_this(), std::move(onLocalCredentialsDeleted), std::move(completion)));
}

void BetaServiceClient::accessToken(double minimumValiditySeconds,
                                    std::function<void(std::optional<std::string>, std::exception_ptr)> completion) {
  auto run = [](std::shared_ptr<BetaServiceClient> self, double minimum,
                std::function<void(std::optional<std::string>, std::exception_ptr)> done) -> Task<void> {
    std::optional<std::string> token;
    std::exception_ptr failure;
    try {
      token = co_await self->accessToken(minimum);
    } catch (...) {
      failure = std::current_exception();
    }
    // Either the token or the error is set; as `accessToken` stands, it is the error.
    if (done) done(std::move(token), failure);
  };
  platform::spawnOnMain(run(shared_from_this(), minimumValiditySeconds, std::move(completion)));
}

}  // namespace rz
