/*
 * Builds the requests that present the account token, installation id and build number to the
 * dictation service, and prepares recording connections on top of them. The persistent request
 * starts as a ticket request and is then rewritten. The preparation overloads that take a relay
 * meet in one coroutine, which sends the "v3/dictation" route to a transport pooled by origin and
 * gives another route its own socket. The overload that takes a transport does the channel,
 * connection and handshake work. The installation id and the pool are process-wide state, each
 * behind its own lock, while preparation runs on the main thread.
 */
#include "transport/DictationRelay.h"

#include "eventhistory/UnifiedEventHistory.h"
#include "platform/coro.h"
#include "transport/DictationConnectionIdentity.h"
#include "transport/PersistentDictationChannel.h"
#include "transport/PersistentDictationTransport.h"
#include "transport/ServerDictationConnection.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

#include "foundation/BuildPolicy.h"
#include "foundation/HandedServices.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/bundle.h"
#include "platform/main_loop.h"
#include "platform/random.h"
#include "platform/settings_store.h"
#include "platform/text.h"
#include "platform/url.h"
#include "reporting/DictationFeedback.h"
#include "services/AppUpdateAdmission.h"
#include "services/BetaAccountSessionStore.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/SpeechStreamWebSocket.h"

namespace rz {

namespace {

// A function-local static is built on first use, so callers running during static initialisation
// still find a constructed mutex.
std::mutex& installationLock() {
  static std::mutex lock;
  return lock;
}

// Touch the returned reference only while holding installationLock(). An empty optional means the
// id has not been worked out in this process yet.
std::optional<std::string>& installationValue() {
  static std::optional<std::string> value;
  return value;
}

std::string lowercased(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The size test must come first: std::equal walks b for as long as a lasts and would read past the
// end of a shorter b.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

struct Pool {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<PersistentDictationTransport>> transports;
};

Pool& pool() {
  // The heap object is never deleted, so no static destructor tears down the mutex or the map at
  // exit while another thread may still be using them.
  static Pool* const instance = new Pool;
  return *instance;
}

}  // namespace

std::string DictationRelay::installationID() {
  // The lock is held across the read and the write of the setting. Otherwise two first callers
  // could each find nothing stored, make different ids, and one would return an id that is then
  // overwritten.
  std::lock_guard<std::mutex> guard(installationLock());
  auto& value = installationValue();
  if (value) return *value;
  auto& defaults = TaskTestRuntime::defaults();
  const auto stored = defaults.string(kInstallationIDKey);
  // A missing setting and one that is not a UUID both end as nullopt here, so malformed stored
  // text is replaced by a new id instead of being sent.
  if (auto parsed = stored ? DictationRelay::canonicalUUID(*stored) : std::nullopt) {
    // An upper-case stored id is lowered only in the cache. The setting keeps its own spelling,
    // and the next process arrives at the same lower-case value.
    value = *parsed;
  } else {
    value = lowercased(platform::makeUUID());
    defaults.set(kInstallationIDKey, platform::PlistValue(*value));
  }
  return *value;
}

void DictationRelay::resetInstallationIDForTesting() {
  std::lock_guard<std::mutex> guard(installationLock());
  // Only the cached value goes. The setting stays, so the next installationID() reads the same id
  // back unless the test also changes the settings.
  installationValue().reset();
}

std::optional<std::string> RelayURLRequest::value(std::string_view name) const {
  for (const auto& [key, text] : headers) {
    if (equalsIgnoringASCIICase(key, name)) return text;
  }
  return std::nullopt;
}

// Replacing in place lets persistentRequest() override the protocol header without sending it
// twice. The entry keeps its position and the spelling of its first name; only the text changes.
void RelayURLRequest::setValue(const std::string& name, std::string value) {
  for (auto& [key, text] : headers) {
    if (equalsIgnoringASCIICase(key, name)) {
      text = std::move(value);
      return;
    }
  }
  headers.emplace_back(name, std::move(value));
}

SpeechStreamWebSocketRequest RelayURLRequest::webSocketRequest() const {
  // Only the URL and headers carry over. The method and time-out of this request are not part of
  // the result.
  return SpeechStreamWebSocketRequest{url, headers};
}

DictationRelay::DictationRelay(std::string origin, AccountSession accountSession,
                               UpdateRequired onUpdateRequired, std::string routePrefix,
                               std::string capabilityPrefix, std::string diagnosticLabel,
                               std::optional<std::string> clientBuild)
    : origin(std::move(origin)),
      accountSession(std::move(accountSession)),
      onUpdateRequired(std::move(onUpdateRequired)),
      routePrefix(std::move(routePrefix)),
      capabilityPrefix(std::move(capabilityPrefix)),
      diagnosticLabel(std::move(diagnosticLabel)),
      clientBuild(std::move(clientBuild)) {}

std::optional<std::string> DictationRelay::bundleClientBuild() {
  return platform::plistString(platform::Bundle::main().infoDictionary(), "CFBundleVersion");
}

std::optional<std::string> DictationRelay::canonicalUUID(std::string_view text) {
  // 36 is 32 hex digits plus the four hyphens at 8, 13, 18 and 23, the 8-4-4-4-12 grouping. Forms
  // with braces or without hyphens fail here, and the version and variant digits are not examined.
  if (text.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  return lowercased(std::string(text));
}

bool DictationRelay::isAcceptableSessionToken(std::string_view token) {
  // Both size limits include the 11-byte prefix, so the shortest accepted token has 21 bytes after
  // it. Refusing white space also keeps a line break out of the Authorization header.
  return token.starts_with(kSessionTokenPrefix) && token.size() >= kMinimumSessionTokenBytes &&
         token.size() <= kMaximumSessionTokenBytes && !platform::containsWhitespaceOrNewline(token);
}

RelayURLRequest DictationRelay::ticketRequest(const std::string& sessionToken) const {
  // The check precedes everything else, so a refused token does not cause an installation id to be
  // created and stored either.
  if (!isAcceptableSessionToken(sessionToken)) throw SpeechStreamSessionError::invalidCredential();
  RelayURLRequest request;
  request.method = "POST";
  request.url = platform::appendingPathComponent(origin, routePrefix + "/ticket");
  request.timeout = kRequestTimeout;
  identifyBuild(request, clientBuild);
  request.setValue("X-Rirerezudu-Protocol", "3");
  request.setValue("X-Rirerezudu-Client-Installation", installationID());
  request.setValue("Authorization", "Bearer " + sessionToken);
  return request;
}

RelayURLRequest DictationRelay::persistentRequest(const std::string& sessionToken) const {
  // This gives the token check, the time-out and the identifying headers in one place. The URL
  // built from routePrefix is discarded below, so the persistent address does not depend on the
  // route.
  RelayURLRequest request = ticketRequest(sessionToken);
  const std::string url = platform::appendingPathComponent(origin, kPersistentConnectionPath);
  // Only a plain https origin may carry the account token; anything else is
  // refused before a byte is sent.
  const auto parsed = platform::parseURL(url);
  if (!parsed || parsed->scheme != "https" || parsed->user || parsed->password || parsed->query) {
    throw SpeechStreamSessionError::invalidCredential();
  }
  request.url = "wss" + url.substr(parsed->scheme.size());
  request.method = "GET";
  // Overwrites the "3" set by ticketRequest(), so the header keeps its place ahead of the
  // installation and the token.
  request.setValue("X-Rirerezudu-Protocol", "4");
  request.setValue("X-Rirerezudu-Generation-Handoff", "1");
  addHistoryHeaders(request, std::nullopt);
  return request;
}

void DictationRelay::identifyBuild(RelayURLRequest& request, const std::optional<std::string>& build) {
  // A refused build is skipped silently and the request still goes out without the header. The
  // leading-zero rule also refuses a plain "0".
  if (!build || build->empty() || build->size() > 16 || build->front() == '0') return;
  for (unsigned char c : *build) {
    // Returning before the header is set means a dotted build such as "1.2.3" is not announced at
    // all, not even its leading digits.
    if (c < '0' || c > '9') return;
  }
  request.setValue("X-Rirerezudu-Build", *build);
}

void DictationRelay::addHistoryHeaders(RelayURLRequest& request,
                                       const std::optional<std::string>& recordingID) {
  if (recordingID) {
    // The id is checked before any header is set, so a throw leaves the request as it was passed
    // in.
    const auto canonical = canonicalUUID(*recordingID);
    if (!canonical) throw std::invalid_argument("recording id is not a UUID");
    request.setValue("X-Rirerezudu-Dictation-ID", *canonical);
  }
  request.setValue("X-Rirerezudu-Diagnostics-Version", "1");
  request.setValue("X-Rirerezudu-Audio-Receipts-Version", "1");
  request.setValue("X-Rirerezudu-Trace-Origin", traceOrigin());
  if (auto revision = platform::plistString(platform::Bundle::main().infoDictionary(),
                                            "RirerezuduSourceRevision")) {
    request.setValue("X-Rirerezudu-App-Revision", *revision);
  }
}

std::string DictationRelay::traceOrigin() {
  const std::string path = platform::Bundle::main().bundlePath().string();
  return path.ends_with(".xctest") ? "synthetic_test" : "app";
}

std::shared_ptr<PersistentDictationTransport> PersistentDictationPool::transport(
    const std::shared_ptr<DictationRelay>& relay) {
  auto& p = pool();
  // The lock covers creation and maintain(), so simultaneous first callers for one origin share a
  // single transport that is started once. The mutex is not recursive: nothing called under it may
  // ask the pool for a transport on the same thread.
  std::lock_guard<std::mutex> guard(p.lock);
  // Only the origin is the key. A second relay with the same origin gets the transport made from
  // the first one, and its own closures and build are not looked at. If make() throws, the slot
  // stays null and the next call tries again.
  auto& slot = p.transports[relay->poolKey()];
  if (!slot) {
    slot = PersistentDictationTransport::make(*relay, DictationConnectionIdentity::shared(),
                                              UnifiedEventHistory::shared(), std::chrono::seconds(3),
                                              servicesOf<PersistentDictationPool>().clock());
    slot->maintain();
  }
  return slot;
}

ProcessServices PersistentDictationPool::attach(ProcessServices services) {
  return servicesOf<PersistentDictationPool>().attach(std::move(services));
}

void PersistentDictationPool::resetForTesting() {
  auto& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  // Drops only the pool's references. A transport that a channel or caller still holds lives on,
  // while the next request for its origin makes a new one.
  p.transports.clear();
}

std::string DictationProductComposition::relayOrigin(const std::string& channel) {
  return channel == "release-test" ? kReleaseTestOrigin : kProductionOrigin;
}

std::shared_ptr<DictationRelay> DictationProductComposition::relay() {
  const auto& bundle = platform::Bundle::main();
  // A fresh relay per call does not mean a fresh connection: relays with equal origins still meet
  // in the same pool slot.
  return std::make_shared<DictationRelay>(
      relayOrigin(AppBuildPolicy::channel(bundle)),
      [] {
        // The cached session only: this may run on any thread and must not
        // touch storage.
        const auto cache = BetaAccountSessionStore::shared().credentialCache();
        std::lock_guard<std::mutex> guard(cache->lock);
        // Until the cache is marked resolved its value is ignored, so the relay answers as if
        // there were no session. The answer is made while the guard is still held.
        return cache->wasResolved ? cache->value : std::nullopt;
      },
      [] {
        // Called from the transport's threads; the admission belongs to the
        // main thread.
        servicesOf<DictationProductComposition>().post([] {
          auto& admission = AppUpdateAdmission::shared();
          // Set before reevaluate() so that the evaluation already sees the demand.
          admission.requiresUpdate = true;
          admission.reevaluate();
        });
      },
      "v3/dictation", "kv_stream_", "DictationRelay");
}

ProcessServices DictationProductComposition::attach(ProcessServices services) {
  return servicesOf<DictationProductComposition>().attach(std::move(services));
}

std::string DictationProductComposition::sessionStartMessage(SpeechStreamMode mode) {
  const char* capture = mode == SpeechStreamMode::pushToTalk ? "manual" : "continuous";
  // Plain concatenation needs no JSON escaping because capture is one of two fixed words.
  return std::string(R"({"type":"session.start","capture":")") + capture + "\"}";
}

namespace {

// The recording id a per-recording relay path sends: the id of the feedback
// trace current for the caller, read while its call runs.
std::optional<std::string> currentTraceID() {
  if (const auto trace = DictationFeedbackTrace::current()) return trace->id();
  return std::nullopt;
}

// The relay is taken by value so that the coroutine frame owns it across suspensions. The
// scheduler and task runner are references and must stay alive until the task has finished.
platform::Task<std::shared_ptr<SpeechStreamConnectionPreparation>> prepareOn(
    std::shared_ptr<DictationRelay> relay, uint64_t recordingID, SpeechStreamMode mode,
    std::optional<std::string> traceID, platform::Scheduler& scheduler, platform::TaskRunner& mainThread) {
  RZ_ASSERT_MAIN_THREAD();
  if (relay->routePrefix == "v3/dictation") {
    // The trace id is not used on this branch; only the per-recording route below passes it on.
    co_return co_await DictationProductComposition::prepare(PersistentDictationPool::transport(relay), recordingID,
                                                            mode, std::nullopt, scheduler, mainThread);
  }
  // Any other route gets a socket of its own per recording.
  DictationRelay::Adapt adapt = [mode, &scheduler, &mainThread](std::shared_ptr<SpeechStreamWebSocketConnecting> socket) {
    return std::shared_ptr<SpeechStreamWebSocketConnecting>(ServerDictationConnection::make(
        std::move(socket), mode, false, UnifiedEventHistory::shared(), std::nullopt, scheduler, mainThread));
  };
  // Awaiting here, instead of returning the inner task, keeps the relay alive in this frame, as
  // relay->prepare() requires.
  co_return co_await relay->prepare(recordingID, mode, DictationProductComposition::sessionStartMessage(mode), adapt,
                                    scheduler, std::move(traceID));
}

}  // namespace

// Not coroutines themselves: the current trace is read while the caller's
// call runs, before the preparation's first step.
platform::Task<std::shared_ptr<SpeechStreamConnectionPreparation>> DictationProductComposition::prepare(
    std::shared_ptr<DictationRelay> relay, uint64_t recordingID, SpeechStreamMode mode, platform::Scheduler& scheduler,
    platform::TaskRunner& mainThread) {
  return prepareOn(std::move(relay), recordingID, mode, currentTraceID(), scheduler, mainThread);
}

platform::Task<std::shared_ptr<SpeechStreamConnectionPreparation>> DictationProductComposition::prepare(
    uint64_t recordingID, SpeechStreamMode mode, platform::Scheduler& scheduler, platform::TaskRunner& mainThread) {
  return prepare(relay(), recordingID, mode, scheduler, mainThread);
}

platform::Task<std::shared_ptr<SpeechStreamConnectionPreparation>> DictationProductComposition::prepare(
    std::shared_ptr<PersistentDictationTransport> transport, uint64_t recordingID, SpeechStreamMode mode,
    std::optional<DictationDeliveryGate> deliveryGate, platform::Scheduler& scheduler,
    platform::TaskRunner& mainThread) {
  RZ_ASSERT_MAIN_THREAD();
  const platform::Clock& clock = scheduler.clock();
  auto channel = PersistentDictationChannel::make(std::move(transport));
  // The channel is copied in, not moved, because its id is still needed on the next step.
  auto connection = ServerDictationConnection::make(channel, mode, true, UnifiedEventHistory::shared(),
                                                    std::move(deliveryGate), scheduler, mainThread);
  // Gives the connection its channel's id before the handshake starts, so both go by the same
  // request id from the first message on.
  connection->setEvidenceRequestID(channel->id());
  // The connect step cancels the connection itself when it fails.
  auto preparation = co_await SpeechStreamConnectionPreparation::prepareConnected(
      recordingID, mode, "", sessionStartMessage(mode), connection, kHandshakeTimeout, clock);
  // Reached only when the handshake succeeded; a failure leaves through the co_await above as an
  // exception.
  preparation->setSupportsApplicationContext(true);
  co_return preparation;
}

void DictationProductComposition::prepare(std::shared_ptr<DictationRelay> relay, uint64_t recordingID,
                                          SpeechStreamMode mode, PrepareCompletion completion,
                                          platform::Scheduler& scheduler, platform::TaskRunner& mainThread) {
  RZ_ASSERT_MAIN_THREAD();
  // The lambda captures nothing and takes all it needs as parameters, which the coroutine frame
  // copies. Captures would live in the lambda object, which is gone once this function returns,
  // and a later resumption would read freed memory.
  auto run = [](std::shared_ptr<DictationRelay> relay, uint64_t id, SpeechStreamMode m,
                std::optional<std::string> traceID, PrepareCompletion done, platform::Scheduler& scheduler,
                platform::TaskRunner& mainThread) -> platform::Task<void> {
    std::shared_ptr<SpeechStreamConnectionPreparation> preparation;
    std::exception_ptr failure;
    try {
      preparation = co_await prepareOn(std::move(relay), id, m, std::move(traceID), scheduler, mainThread);
    } catch (...) {
      // Catching here turns a failure into a value, so success and failure share the one post
      // below. On failure the preparation stays null.
      failure = std::current_exception();
    }
    // Never inline: the caller's frame may still be on the stack.
    mainThread.post([done = std::move(done), preparation, failure] {
      // An empty completion is allowed, and the result is then dropped. The preparation arrives as
      // shared_ptr<void>, so a receiver must cast it back to SpeechStreamConnectionPreparation.
      if (done) done(preparation, failure);
    });
  };
  // This returns while the work is still under way, so the caller must keep the scheduler and task
  // runner alive until the completion has run.
  platform::spawnOnMain(run(std::move(relay), recordingID, mode, currentTraceID(), std::move(completion), scheduler,
                            mainThread));
}

void DictationProductComposition::prepare(uint64_t recordingID, SpeechStreamMode mode,
                                          PrepareCompletion completion, platform::Scheduler& scheduler,
                                          platform::TaskRunner& mainThread) {
  prepare(relay(), recordingID, mode, std::move(completion), scheduler, mainThread);
}

}  // namespace rz
