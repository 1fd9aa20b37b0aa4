#pragma once
// What the application sees of the link to the product's dictation service:
// the installation identifier, the relay that describes the service of this
// build with the request headers every request to it carries, the
// process-wide pooled persistent transport and the composition that prepares
// speech-stream connections over it.
//
// Threading: `DictationRelay` is a value, copied between threads; its two
// closures may be called from any thread, and its request builders keep no
// state. `installationID` and the pool are safe from any thread; the rest is
// main thread only. The pool and the product's relay live as long as the
// process, so they are handed their clock and main thread by `attach` (the
// process entry's), never a caller's.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/https_client.h"
#include "platform/plist.h"
#include "speechstream/SpeechStreamSession.h"
#include "transport/DictationDeliveryGate.h"

namespace rz {

struct ProcessServices;

struct SpeechStreamWebSocketRequest;
class SpeechStreamConnectionPreparation;
class SpeechStreamWebSocketConnecting;

// A request to the dictation service before it goes out: method, URL,
// headers in the order they were first set, and the time-out.
struct RelayURLRequest {
  // What the platform gives a request that sets no time-out of its own.
  static constexpr platform::Duration kDefaultTimeout = std::chrono::seconds(60);

  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  platform::Duration timeout = kDefaultTimeout;

  // The value of a header (names compare without regard to case).
  std::optional<std::string> value(std::string_view name) const;
  // Sets a header, replacing the value of one already there in its place.
  void setValue(const std::string& name, std::string value);

  // The URL and headers as the WebSocket connection opens them.
  SpeechStreamWebSocketRequest webSocketRequest() const;
};

class DictationRelay {
 public:
  static constexpr const char* kInstallationIDKey = "RirerezuduUpdateInstallationID";
  static constexpr const char* kSessionTokenPrefix = "kv_session_";
  static constexpr std::size_t kMinimumSessionTokenBytes = 32;
  static constexpr std::size_t kMaximumSessionTokenBytes = 256;
  static constexpr platform::Duration kRequestTimeout = std::chrono::seconds(5);
  static constexpr const char* kPersistentConnectionPath = "v4/dictation/connection";

  using AccountSession = std::function<std::optional<std::string>()>;
  using UpdateRequired = std::function<void()>;

  // The dictation service's origin; routes are appended as path components.
  std::string origin;
  // The current account session token; none when no session is stored. It
  // answers synchronously, from any thread.
  AccountSession accountSession;
  // Called, from any thread, when the service demands a client update.
  UpdateRequired onUpdateRequired;
  // The route under the origin ("v3/dictation" for the product).
  std::string routePrefix;
  // The prefix every streaming ticket begins with ("kv_stream_").
  std::string capabilityPrefix;
  // The category of the relay's log lines, without the brackets.
  std::string diagnosticLabel;
  // The build announced in "X-Rirerezudu-Build" when it is acceptable.
  std::optional<std::string> clientBuild;

  // `clientBuild` defaults to the main bundle's "CFBundleVersion" when that
  // is a text; pass nullopt to announce no build.
  DictationRelay(std::string origin, AccountSession accountSession, UpdateRequired onUpdateRequired,
                 std::string routePrefix, std::string capabilityPrefix, std::string diagnosticLabel,
                 std::optional<std::string> clientBuild = bundleClientBuild());

  // The main bundle's "CFBundleVersion" when it is a text.
  static std::optional<std::string> bundleClientBuild();

  // The stored lower-cased UUID under "RirerezuduUpdateInstallationID" in the
  // task-test-aware settings, or a new one stored there. Computed once per
  // process; never fails.
  static std::string installationID();
  // Forgets the value computed for this process (tests).
  static void resetInstallationIDForTesting();

  // Whether a session token may be sent: it begins with "kv_session_", is 32
  // to 256 UTF-8 bytes long and holds no Unicode white space or line break.
  static bool isAcceptableSessionToken(std::string_view token);

  // The POST for a streaming ticket at <origin>/<routePrefix>/ticket, with a
  // 5-second time-out and, in this order, the build (when acceptable),
  // "X-Rirerezudu-Protocol: 3", the installation and the bearer token.
  // Throws SpeechStreamSessionError invalidCredential, building nothing, when
  // the token is not acceptable. The origin is not checked here.
  RelayURLRequest ticketRequest(const std::string& sessionToken) const;

  // The unsigned GET for the persistent connection: the ticket request's
  // headers and time-out, URL <origin>/v4/dictation/connection with the
  // scheme "wss", "X-Rirerezudu-Protocol: 4",
  // "X-Rirerezudu-Generation-Handoff: 1" and the history headers without a
  // recording id. Throws SpeechStreamSessionError invalidCredential when the
  // token is not acceptable, or the origin is not "https" or carries a user
  // name, password or query.
  RelayURLRequest persistentRequest(const std::string& sessionToken) const;

  // Sets "X-Rirerezudu-Build" only for a build of 1 to 16 ASCII digits that
  // does not begin with "0"; any other build leaves the request unchanged.
  static void identifyBuild(RelayURLRequest& request, const std::optional<std::string>& build);

  // Sets, in order: "X-Rirerezudu-Dictation-ID" (the recording id in lower
  // case, only when given), "X-Rirerezudu-Diagnostics-Version: 1",
  // "X-Rirerezudu-Audio-Receipts-Version: 1", "X-Rirerezudu-Trace-Origin"
  // and, when the main bundle's "RirerezuduSourceRevision" is a text,
  // "X-Rirerezudu-App-Revision". Throws std::invalid_argument for a recording
  // id that is not a UUID.
  static void addHistoryHeaders(RelayURLRequest& request,
                                const std::optional<std::string>& recordingID);

  // "synthetic_test" when a loaded bundle of this process is a test bundle
  // (its path ends in ".xctest"), else "app". Worked out on every call. The
  // main bundle is the only loaded bundle here.
  static std::string traceOrigin();

  // The canonical lower-case text of a UUID given in either case; none for
  // anything else.
  static std::optional<std::string> canonicalUUID(std::string_view text);

  // The pool keeps one transport per service origin.
  std::string poolKey() const { return origin; }

  // --- The per-recording path (DictationRelayTicket.cpp) -------------------
  // A recording gets a WebSocket of its own: the session token is exchanged
  // for a short-lived streaming ticket, which is the bearer credential of the
  // socket at <origin>/<routePrefix>/realtime. The product's route runs over
  // the persistent connection instead, so it never takes this path.

  static constexpr std::size_t kMaximumTicketReplyBytes = 4096;
  // Busy replies retried before the last one is returned as it is.
  static constexpr int kMaximumBusyRetries = 8;
  static constexpr platform::Duration kBusyRetryPause = std::chrono::milliseconds(250);
  static constexpr platform::Duration kPrewarmHandshakeTimeout = std::chrono::seconds(5);

  // The body of a 201 ticket reply.
  struct Ticket {
    std::string ticket;
    int64_t expiresIn = 0;
    std::optional<bool> supportsAppContext;
  };

  // One ticket request; the pause between attempts.
  using TicketRead = std::function<platform::Task<platform::HTTPSResponse>()>;
  using TicketPause = std::function<platform::Task<void>()>;
  // Wraps the realtime socket for the session that will use it.
  using Adapt = std::function<std::shared_ptr<SpeechStreamWebSocketConnecting>(
      std::shared_ptr<SpeechStreamWebSocketConnecting>)>;

  // Exchanges the session token for a ticket, opens the realtime socket
  // through `adapt` and pre-warms it. `traceID` is the feedback trace of the
  // dictation this works for, sent as its recording id. Main thread; the
  // relay must outlive the call. Throws
  // SpeechStreamSessionError (notConfigured with no session, invalidCredential
  // for a bad or changed token or ticket, the refusals of `decodeTicket`), the
  // ticket request's platform::NativeErrorException, the pre-warm's error, or
  // platform::CancellationError once `cancel` fired. The exchange and the
  // socket are timed, and the busy retries sleep, on `scheduler`, which
  // outlives the preparation.
  [[nodiscard]] platform::Task<std::shared_ptr<SpeechStreamConnectionPreparation>> prepare(
      uint64_t preparationID, SpeechStreamMode mode, std::optional<std::string> handshakeMessage,
      Adapt adapt, platform::Scheduler& scheduler, std::optional<std::string> traceID = std::nullopt,
      platform::CancellationToken cancel = {}) const;

  // Reads the ticket reply, asking again after `pause` while the service
  // still holds the previous recording (429 {"error":"recording_busy"}), at
  // most 8 times; returns the last reply. Errors of `read` and `pause` end it.
  [[nodiscard]] static platform::Task<platform::HTTPSResponse> readTicketAllowingLeaseRelease(
      TicketRead read, TicketPause pause, platform::CancellationToken cancel = {});

  // The ticket of a reply, or the SpeechStreamSessionError its status and
  // body stand for.
  static Ticket decodeTicket(int status, const std::string& data);

  // The realtime socket request for a ticket; invalidCredential unless the
  // ticket is `capabilityPrefix` followed by 64 lower-case hex digits.
  RelayURLRequest socketRequest(const std::string& ticket, const std::optional<std::string>& requestID,
                                const std::optional<std::string>& recordingID) const;
};

// The persistent signed connection of one relay (PersistentDictationTransport.h).
class PersistentDictationTransport;

class PersistentDictationPool {
 public:
  // The process-wide pooled transport for the relay's service, created on
  // first request and reused afterwards. It lives as long as the process, so
  // it is timed on the clock handed by `attach`, never on a caller's: a
  // transport made before a hand-off follows the one handed after it.
  static std::shared_ptr<PersistentDictationTransport> transport(
      const std::shared_ptr<DictationRelay>& relay);
  static void resetForTesting();
  // Hands every pooled transport its clock; returns what was handed before.
  static ProcessServices attach(ProcessServices services);
};

class DictationProductComposition {
 public:
  using PrepareCompletion =
      std::function<void(std::shared_ptr<void> connection, std::exception_ptr error)>;

  static constexpr platform::Duration kHandshakeTimeout = std::chrono::seconds(5);

  static constexpr const char* kProductionOrigin = "https://dictation.rirerezudu.com";
  static constexpr const char* kReleaseTestOrigin = "https://dictation-release-test.rirerezudu.com";

  // The origin of the product's relay on `channel`: the release-test origin
  // on exactly "release-test", the production origin on every other channel,
  // development and QA included. (A loopback service answers for these hosts
  // through the platform's host routes, never through another origin.)
  static std::string relayOrigin(const std::string& channel);

  // The product's relay, made afresh on every call, at `relayOrigin` for the
  // main bundle's channel.
  // Its `accountSession` answers from the session store's in-memory cache
  // only; `onUpdateRequired` returns at once and marks the update admission
  // required on the main thread handed by `attach`. The pooled transport
  // keeps its relay for the life of the process, so the relay reaches that
  // thread through the handed one of the moment, never a caller's.
  static std::shared_ptr<DictationRelay> relay();
  // Hands every product relay the main thread its update-required hook posts
  // to; returns what was handed before.
  static ProcessServices attach(ProcessServices services);

  // {"type":"session.start","capture":"manual"} for push-to-talk,
  // "continuous" for endpointing, exactly these characters.
  static std::string sessionStartMessage(SpeechStreamMode mode);

  // Prepares the connection of a coming recording on `relay`: over the
  // shared persistent transport of its service when its route is
  // "v3/dictation" (the product's relay's always is), otherwise over a
  // socket of its own whose ticket and socket requests carry the id of the
  // feedback trace current when this is called (none without one) as their
  // recording id. Main thread. Errors of the connect step reach the caller
  // unchanged. The connection is timed on `scheduler` and hands its work to
  // `mainThread`; both outlive it.
  [[nodiscard]] static platform::Task<std::shared_ptr<SpeechStreamConnectionPreparation>> prepare(
      std::shared_ptr<DictationRelay> relay, uint64_t recordingID, SpeechStreamMode mode,
      platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
  // The same on the product's relay.
  [[nodiscard]] static platform::Task<std::shared_ptr<SpeechStreamConnectionPreparation>> prepare(
      uint64_t recordingID, SpeechStreamMode mode, platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
  // The same over a given transport: a new request channel wrapped in a
  // server dictation connection that uploads before the provider is ready.
  [[nodiscard]] static platform::Task<std::shared_ptr<SpeechStreamConnectionPreparation>> prepare(
      std::shared_ptr<PersistentDictationTransport> transport, uint64_t recordingID, SpeechStreamMode mode,
      std::optional<DictationDeliveryGate> deliveryGate, platform::Scheduler& scheduler,
      platform::TaskRunner& mainThread);

  // `prepare(relay, recordingID, mode, scheduler, mainThread)` with its
  // outcome handed to a completion on `mainThread`, never inline; the
  // current feedback trace is read before this returns.
  static void prepare(std::shared_ptr<DictationRelay> relay, uint64_t recordingID, SpeechStreamMode mode,
                      PrepareCompletion completion, platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
  // The same on the product's relay.
  static void prepare(uint64_t recordingID, SpeechStreamMode mode, PrepareCompletion completion,
                      platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
};

}  // namespace rz
