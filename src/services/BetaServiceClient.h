#pragma once
// The helper's one client of the account service: it starts a Google
// sign-in and hands back the browser hand-off, polls the hand-off and
// stores the session and profile once the user has finished, asks whether
// the stored session is still active, and signs the user out (local
// credentials first, then the revocation at the service). It keeps the
// shared connection status current and writes the "[AccountSession]" and
// "[BetaService]" lines (never a token, an address or a reply body).
//
// Every change of the user's authorization (a stored sign-in, a rolled-back
// one, a sign-out) advances the authorization generation. A sign-in reply
// or a status reply that arrives after the generation moved is never
// stored or applied: a session issued in such a late reply is revoked at the
// service instead.
//
// The account service's requests carry the session or hand-off token, so,
// like every other credentialed request of the helper, they go through an
// ephemeral session that refuses redirects (a 3xx is the final reply) and
// keeps no cookies or cache.
//
// Threading: an actor on a serial queue of its own. Its coroutines may be
// awaited from any executor; each hops onto the queue and resumes its
// caller on the caller's executor. While an operation awaits the network,
// other operations run, which is why results are checked against the
// generation. Log lines are written on the main thread handed by `attach`
// (the operation hops there and back), so that loop must run for an
// operation to finish; before one is handed they are written where the
// operation runs.
// The callback forms complete on the main thread.
//
// Lifetime: shared; a running operation holds the client.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/task.h"
#include "platform/serial_queue.h"
#include "services/BetaServiceConfiguration.h"
#include "services/BetaServiceProtocol.h"
#include "services/BetaServiceStatusCache.h"

namespace rz {

class BetaAccountSessionStore;

// The network under the client: the reply of a request whatever its status.
// A failure of the network is thrown (anything but a `BetaServiceError`
// counts as the service being unreachable).
class BetaServiceTransport {
 public:
  virtual ~BetaServiceTransport() = default;
  virtual platform::Task<BetaServiceReply> data(BetaServiceRequest request) = 0;
};

// HTTPS through an ephemeral session per request: redirects refused, no
// cookies, no cache, the reply body bounded.
class HTTPSBetaServiceTransport final : public BetaServiceTransport {
 public:
  static constexpr std::size_t kMaximumReplyBytes = 64 * 1024;
  explicit HTTPSBetaServiceTransport(std::size_t maximumReplyBytes = kMaximumReplyBytes)
      : maximumReplyBytes_(maximumReplyBytes) {}
  platform::Task<BetaServiceReply> data(BetaServiceRequest request) override;

 private:
  std::size_t maximumReplyBytes_;
};

// Where the client keeps the user's credentials.
class BetaAccountCredentials {
 public:
  virtual ~BetaAccountCredentials() = default;
  virtual std::optional<std::string> loadSessionToken() = 0;
  virtual void saveSessionToken(const std::string& token) = 0;
  virtual void deleteSessionToken() = 0;
  virtual void saveAccountProfile(const BetaAccountProfile& profile) = 0;
  virtual void deleteAccountProfile() = 0;
  // Whether signing out should revoke `token` at the service.
  virtual bool shouldRevokeSession(const std::string& token) = 0;
};

// The session store's cache and files; a session seeded by a task-test
// run's start-up record is never revoked.
class StoredBetaAccountCredentials final : public BetaAccountCredentials {
 public:
  explicit StoredBetaAccountCredentials(BetaAccountSessionStore& store);
  std::optional<std::string> loadSessionToken() override;
  void saveSessionToken(const std::string& token) override;
  void deleteSessionToken() override;
  void saveAccountProfile(const BetaAccountProfile& profile) override;
  void deleteAccountProfile() override;
  bool shouldRevokeSession(const std::string& token) override;

 private:
  BetaAccountSessionStore& store_;
};

struct ProcessServices;

class BetaServiceClient : public std::enable_shared_from_this<BetaServiceClient> {
 public:
  using ConfigurationProvider = std::function<std::optional<BetaServiceConfiguration>()>;
  using Now = std::function<platform::WallTime()>;

  // The process's client: HTTPS, the main bundle's configuration read anew
  // for every operation, the runtime clock and the shared session store.
  static BetaServiceClient& shared();

  static std::shared_ptr<BetaServiceClient> make(std::shared_ptr<BetaServiceTransport> transport,
                                                 ConfigurationProvider configuration, Now now,
                                                 std::shared_ptr<BetaAccountCredentials> credentials,
                                                 BetaServiceStatusCache& statusCache = BetaServiceStatusCache::shared());
  BetaServiceClient(const BetaServiceClient&) = delete;
  BetaServiceClient& operator=(const BetaServiceClient&) = delete;

  // Hands every client the main thread its log lines and callbacks hop to
  // (and the shared client its clock); returns what was handed before.
  static ProcessServices attach(ProcessServices services);

  // Asks the service for a hand-off. Throws `unconfigured` without a
  // configuration, the mapped error of a failed reply, `invalidResponse`
  // for a hand-off that fails its checks, the decoding error of a 201 that
  // is not the record, and `unavailable` when the service cannot be
  // reached (then the status is `unavailable` too).
  platform::Task<BetaGoogleSignInHandoff> beginGoogleSignIn();
  // Polls the hand-off: false while the user has not finished, true once
  // the session and profile are stored. Throws as `beginGoogleSignIn`, and
  // `signInRequired` for a session that arrived after the authorization
  // changed (it is revoked, nothing is stored); a session or profile the
  // stores refuse rolls the sign-in back and throws the stores' error.
  platform::Task<bool> completeGoogleSignIn(std::string handoffToken);
  // The session's status at the service, written to the status holder
  // (unless the session changed meanwhile: then the holder's value). A 401
  // deletes the local profile and session. Never throws.
  platform::Task<BetaServiceConnectionStatus> refreshStatus();
  // Deletes the local profile and session, runs `onLocalCredentialsDeleted`
  // on the main thread, then asks the service to revoke the session (its
  // answer changes nothing). A failed local deletion still asks for the
  // revocation, leaves the status `unavailable` and throws the deletion's
  // error, without the callback.
  platform::Task<void> signOut(std::function<void()> onLocalCredentialsDeleted);
  // The product's own services take the session token from the session
  // store, and the alternate provider is not served: logs
  // "[BetaService] token=not_required route=first_party" and throws
  // `unconfigured`.
  platform::Task<std::string> accessToken(double minimumValiditySeconds);

  // Callback forms for the coordinator and the dictation controller; the
  // completion runs on the main thread.
  void refreshStatus(std::function<void(BetaServiceConnectionStatus)> completion);
  void signOut(std::function<void()> onLocalCredentialsDeleted, std::function<void(std::exception_ptr)> completion);
  void accessToken(double minimumValiditySeconds,
                   std::function<void(std::optional<std::string> token, std::exception_ptr error)> completion);

  // The authorization generation (tests).
  uint64_t authorizationGenerationForTesting();

 private:
  BetaServiceClient(std::shared_ptr<BetaServiceTransport> transport, ConfigurationProvider configuration, Now now,
                    std::shared_ptr<BetaAccountCredentials> credentials, BetaServiceStatusCache& statusCache);

  template <typename T>
  platform::Task<T> onActor(platform::Task<T> task);

  platform::Task<BetaGoogleSignInHandoff> beginOnActor();
  platform::Task<bool> completeOnActor(std::string handoffToken);
  platform::Task<BetaServiceConnectionStatus> refreshStatusOnActor();
  platform::Task<void> signOutOnActor(std::function<void()> onLocalCredentialsDeleted);
  platform::Task<BetaServiceReply> perform(BetaServiceRequest request, bool updateStatusOnFailure);
  platform::Task<void> acceptGoogleSignInPayload(BetaServiceProtocol::GoogleSignInResponse payload,
                                                 uint64_t expectedGeneration, BetaServiceConfiguration configuration);
  platform::Task<void> rollbackFailedSignIn(std::string sessionToken, BetaServiceConfiguration configuration);
  // Sends the revocation; true when a 2xx reply came back.
  platform::Task<bool> revoke(const BetaServiceConfiguration& configuration, const std::string& sessionToken);
  void advanceGeneration();

  const std::shared_ptr<BetaServiceTransport> transport_;
  const ConfigurationProvider configuration_;
  const Now now_;
  const std::shared_ptr<BetaAccountCredentials> credentials_;
  BetaServiceStatusCache& statusCache_;
  platform::SerialQueue queue_{"com.rirerezudu.account-service"};
  // Confined to the queue.
  uint64_t authorizationGeneration_ = 0;
};

}  // namespace rz
