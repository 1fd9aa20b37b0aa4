/*
 * Sends log records to Sentry as structured logs and issues, and user feedback as envelopes of its
 * own. The capture method starts the client on first need, sanitizes the record, and then decides
 * separately on a log and on a rate-limited issue. Feedback takes another path: it needs a
 * destination key but no started client, and goes through a transport whose reply decides the
 * result. Both paths draw on the same key lookup, release name and environment name. Starting
 * writes log records that come back through capture, so the state flags must be set before those
 * records are made.
 */
#include "reporting/SentryDiagnosticReporter.h"

#include <atomic>

namespace rz {

namespace {

// Not owned. The release store and acquire load make a reporter that was set up on one thread
// visible in full to another that picks it up here.
std::atomic<SentryDiagnosticReporter*> gOverride{nullptr};

// Forwards to the shared reporter of the moment, so a test's replacement is
// the one the logging call reaches.
class SharedReporterForwarder final : public RemoteDiagnosticReporter {
 public:
  RemoteDiagnosticCaptureReceipt capture(const DiagnosticEvent& event, bool includeLog) override {
    return SentryDiagnosticReporter::shared().capture(event, includeLog);
  }
};

}  // namespace

// The replacement is looked up on each call, so callers should not hold on to the reference across
// a change of reporter.
SentryDiagnosticReporter& SentryDiagnosticReporter::shared() {
  if (auto* reporter = gOverride.load(std::memory_order_acquire)) return *reporter;
  // Never destroyed: records may still be captured while the process exits.
  static auto* defaultReporter = new SentryDiagnosticReporter();
  return *defaultReporter;
}

// The given reporter must stay alive for as long as it is set. Null brings back the default one.
void SentryDiagnosticReporter::setSharedForTesting(SentryDiagnosticReporter* reporter) {
  gOverride.store(reporter, std::memory_order_release);
}

// Repeated calls register the same forwarder, since the static is created once.
void SentryDiagnosticReporter::registerWithDiagnostics() {
  // Never destroyed, like the reporter it forwards to.
  static auto* forwarder = new SharedReporterForwarder();
  RemoteDiagnosticReporter::setShared(forwarder);
}

}  // namespace rz

#include "foundation/HandedServices.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/bundle.h"
#include "platform/paths.h"
#include "platform/serial_queue.h"

namespace rz {

// The services given here supply the clock for rate limiting and feedback times, and the post
// through which a flush reports its end.
ProcessServices SentryDiagnosticReporter::attach(ProcessServices services) {
  return servicesOf<SentryDiagnosticReporter>().attach(std::move(services));
}

// Completion is posted through the services on both paths, so a caller sees the same order of
// events whether or not there was a client to flush. An empty completion is allowed.
void SentryDiagnosticReporter::flushForControlledCanary(double timeoutSeconds, std::function<void()> completion) {
  auto finish = [completion = std::move(completion)] {
    servicesOf<SentryDiagnosticReporter>().post([completion] {
      if (completion) completion();
    });
  };
  // With no started client there is nothing to flush, so the wait is skipped and completion is
  // still posted.
  if (!isStarted_ || !client_) return finish();
  // The wait happens on a pool thread so the main thread keeps running.
  platform::BackgroundPool::detach(
      [client = client_, timeoutSeconds, finish = std::move(finish)] {
        // This blocks for up to the timeout. The task holds its own reference to the client and
        // does not use the reporter.
        client->flush(timeoutSeconds);
        finish();
      },
      platform::QualityOfService::utility);
}

// Picks the root in order: the given base, the directory of a test run, the user's caches, then
// the temporary directory if no caches path is known. The bundle identifier keeps apps that share
// a root apart.
std::filesystem::path SentryDiagnosticReporter::cacheDirectory(const std::optional<std::filesystem::path>& base) {
  std::filesystem::path root;
  if (base) {
    root = *base;
  } else if (auto directory = TaskTestRuntime::directory()) {
    root = *directory / "caches";
  } else {
    root = platform::paths::caches();
    if (root.empty()) root = platform::paths::userTemporaryDirectory();
  }
  const auto identifier = platform::Bundle::main().identifier();
  return root / identifier.value_or("com.rirerezudu-app.Rirerezudu.DictationHelper") / "RirerezuduSentry";
}

}  // namespace rz

#include <cstdlib>

#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/https_client.h"
#include "platform/native_error.h"
#include "platform/plist.h"
#include "platform/text.h"
#include "reporting/EnvelopeCrashReportingClient.h"
#include "reporting/NativeSentryPrivacyPolicy.h"
#include "reporting/RemoteDiagnosticPolicy.h"

namespace rz {

namespace {

// Checks only the shape: after trimming, the text must begin with the https scheme and contain an
// @ sign. Anything else counts as absent, which lets the caller try its next source.
std::optional<std::string> usableServiceKey(const std::optional<std::string>& candidate) {
  if (!candidate) return std::nullopt;
  auto trimmed = platform::trimmingWhitespaceAndNewlines(*candidate);
  if (trimmed.rfind("https://", 0) != 0 || trimmed.find('@') == std::string::npos) return std::nullopt;
  return trimmed;
}

// A missing entry becomes unknown, so names built from these texts always have all their parts.
std::string infoText(const char* key) {
  return platform::plistString(platform::Bundle::main().infoDictionary(), key).value_or("unknown");
}

// Takes its arguments by value because they must live in the coroutine while it is suspended;
// references could dangle by the time the reply arrives.
platform::Task<void> deliverFeedback(PreparedSentryFeedbackRequest prepared,
                                     std::function<void(SentryFeedbackTransportReply)> completion) {
  platform::HTTPSRequest request;
  request.method = prepared.method;
  request.url = std::move(prepared.url);
  request.headers = std::move(prepared.headers);
  request.body = std::move(prepared.body);
  request.timeout = prepared.timeout;
  SentryFeedbackTransportReply reply;
  try {
    // One session per request keeps nothing between submissions. Only the
    // status decides the outcome, so the reply's body is not read at all: a
    // long answer to an accepted envelope is still a delivery.
    platform::HTTPSSession session;
    auto response = co_await session.sendForStatus(std::move(request));
    reply.status = response.status;
  } catch (...) {
    // The status stays unset here, which is how the receiver tells a failed exchange from an HTTP
    // answer.
    reply.errorCode = platform::nativeError(std::current_exception()).code;
  }
  // Called outside the try block, so an exception from the completion is not mistaken for a
  // transport error and the completion is not run twice.
  completion(reply);
}

}  // namespace

const char* rawText(SentryFeedbackSubmissionResult::Rejection reason) {
  using Rejection = SentryFeedbackSubmissionResult::Rejection;
  switch (reason) {
    case Rejection::emptyMessage: return "empty_message";
    case Rejection::sentryUnavailable: return "sentry_unavailable";
    case Rejection::invalidDestination: return "invalid_destination";
    case Rejection::deliveryFailed: return "delivery_failed";
    case Rejection::payloadTooLarge: return "payload_too_large";
  }
  // Reached only by a value outside the enumeration, as each named reason returns above.
  return "delivery_failed";
}

void HTTPSSentryFeedbackTransport::send(PreparedSentryFeedbackRequest request,
                                        std::function<void(SentryFeedbackTransportReply)> completion) {
  platform::spawnOnMain(deliverFeedback(std::move(request), std::move(completion)));
}

// Each argument may be empty. The transport is then made at the first feedback and the client at
// the first start, and the destination key is looked up in the environment and the bundle.
SentryDiagnosticReporter::SentryDiagnosticReporter(std::shared_ptr<SentryFeedbackTransporting> transport,
                                                   std::optional<std::string> feedbackDSNOverride,
                                                   std::shared_ptr<CrashReportingClient> client)
    : transport_(std::move(transport)),
      feedbackDSNOverride_(std::move(feedbackDSNOverride)),
      client_(std::move(client)) {}

// The time is stored only on acceptance, so refused calls do not prolong the wait. With an
// interval of 60 and an acceptance at 100, calls at 130 and 159 are refused and one at 160 passes.
// Each key is timed on its own.
bool RemoteDiagnosticRateLimiter::shouldAccept(const std::string& key, double now, double minimumInterval) {
  if (auto last = lastAcceptedAt.find(key); last != lastAcceptedAt.end() && now - last->second < minimumInterval) {
    return false;
  }
  lastAcceptedAt[key] = now;
  return true;
}

void SentryDiagnosticReporter::installPrivacyCallbacks(CrashReportingOptions& options,
                                                       std::optional<std::string> sourceRevision,
                                                       std::optional<std::string> shellSessionID) {
  options.hooks = NativeSentryPrivacyPolicy::hooks(std::move(sourceRevision), std::move(shellSessionID));
}

// Gathers everything the client needs before it starts, including the privacy hooks, so they are
// in place from the first event.
CrashReportingOptions SentryDiagnosticReporter::clientOptions(const std::string& dsn) const {
  CrashReportingOptions options;
  options.dsn = dsn;
  options.environment = environmentName();
  options.release = releaseName();
  options.distribution = infoText("CFBundleVersion");
  options.cacheDirectory = cacheDirectory();
  std::optional<std::string> shellSessionID;
  // getenv answers null for an unset variable, and a std::string must not be built from null.
  if (const char* value = std::getenv("RIREREZUDU_SHELL_SESSION_ID")) shellSessionID = value;
  installPrivacyCallbacks(
      options, platform::plistString(platform::Bundle::main().infoDictionary(), "RirerezuduSourceRevision"),
      shellSessionID);
  return options;
}

// Success and failure are both remembered, so a failed start is not repeated for every record. A
// missing key is not remembered, so a later call can still start once one is configured.
bool SentryDiagnosticReporter::startIfConfigured() {
  if (isStarted_) return true;
  if (startFailed_) return false;
  const auto dsn = configuredDSN();
  if (!dsn) return false;
  // A client passed to the constructor is kept; the default one is made only when there is none.
  if (!client_) client_ = std::make_shared<EnvelopeCrashReportingClient>();
  if (!client_->start(clientOptions(*dsn))) {
    // Marked before logging: the record comes back through capture.
    startFailed_ = true;
    Diagnostics::shared().record("[RemoteDiagnostic] phase=start_failed reason=sentryUnavailable",
                                 DiagnosticLevel::warning);
    return false;
  }
  // Set before logging, for the same reason as the failure flag: the record may come back through
  // capture, which then finds the client running and does not start it again.
  isStarted_ = true;
  Diagnostics::shared().record("[RemoteDiagnostic] native_started memoryIntrospection=false");
  return true;
}

// Levels other than debug, warning and error, such as notice, are sent as info. The body is a
// fixed text, and what sets one log apart is in its attributes.
void SentryDiagnosticReporter::captureLog(DiagnosticLevel level,
                                          const std::map<std::string, std::string>& attributes) {
  if (!client_) return;
  CrashReportLog log;
  log.level = level == DiagnosticLevel::debug     ? "debug"
              : level == DiagnosticLevel::warning ? "warning"
              : level == DiagnosticLevel::error   ? "error"
                                                  : "info";
  log.body = "Rirerezudu diagnostic";
  for (const auto& [name, value] : attributes) log.attributes[name] = value;
  client_->captureLog(std::move(log));
}

// The choice to log or report is made on the original event, but the content sent is taken from
// the sanitized copy. An empty receipt means that nothing was handed to the client.
RemoteDiagnosticCaptureReceipt SentryDiagnosticReporter::capture(const DiagnosticEvent& event, bool includeLog) {
  if (!configuredDSN()) return {};
  startIfConfigured();
  // Tests the flag instead of the result of the call above; it is false after a failed start even
  // though client_ may be set.
  if (!isStarted_) return {};
  const auto sanitized = RemoteDiagnosticPolicy::sanitizedEvent(event);
  RemoteDiagnosticCaptureReceipt receipt;
  if (includeLog && RemoteDiagnosticPolicy::shouldLog(event)) {
    // Advances only for records that are logged, so the others leave no gaps in the numbering.
    ++logSequence_;
    captureLog(event.level, RemoteDiagnosticPolicy::logAttributes(sanitized, logSequence_));
    receipt.queuedStructuredLog = true;
  }
  if (!RemoteDiagnosticPolicy::shouldReport(event)) return receipt;
  const auto safe = RemoteDiagnosticPolicy::safeMetadata(sanitized);
  const auto stage = RemoteDiagnosticPolicy::groupingStage(safe);
  const auto fingerprint = RemoteDiagnosticPolicy::fingerprint(sanitized);
  // Feedback gets an interval of zero and so is not held back. Errors and all other levels have
  // limits of their own.
  const double interval = sanitized.category == "UserFeedback"         ? 0
                          : sanitized.level == DiagnosticLevel::error ? kErrorRateLimitSeconds
                                                                      : kWarningRateLimitSeconds;
  // Intervals are measured on uptime, so a change of the wall clock neither blocks reports nor
  // lets them through early.
  const auto& clock = servicesOf<SentryDiagnosticReporter>().clock();
  const double now = std::chrono::duration<double>(clock.uptime()).count();
  // The receipt may already say that a log was queued; the rate limit holds back only the issue.
  if (!rateLimiter_.shouldAccept(fingerprint, now, interval)) return receipt;

  CrashReportEvent issue;
  issue.level = event.level == DiagnosticLevel::debug     ? "debug"
                : event.level == DiagnosticLevel::warning ? "warning"
                : event.level == DiagnosticLevel::error   ? "error"
                                                          : "info";
  // Left unset when the sanitized event has no usable time, so the word unknown is not sent as a
  // timestamp.
  if (sanitized.timestamp != "unknown") issue.timestamp = sanitized.timestamp;
  issue.message = "Rirerezudu " + sanitized.category;
  issue.logger = NativeSentryPrivacyPolicy::kNativeLogger;
  auto recovered = safe.find("recoverable");
  issue.tags = std::map<std::string, std::string>{
      {"component", "native-helper"},
      {"category", sanitized.category},
      {"stage", stage},
      {"recovered", recovered == safe.end() ? "unknown" : recovered->second}};
  for (const auto& [key, value] : safe) issue.extra[key] = value;
  // Sentry groups events by this list, so reports with the same category and stage land in one
  // issue even if their other metadata differs. The rate limiter uses a separate key, computed by
  // the policy.
  issue.fingerprint = std::vector<std::string>{sanitized.category, stage};
  receipt.eventID = client_->captureEvent(std::move(issue));
  return receipt;
}

// The override wins, then the environment, then the bundle. An environment value of the wrong
// shape does not block the bundle entry.
std::optional<std::string> SentryDiagnosticReporter::configuredDSN() const {
  if (feedbackDSNOverride_) return feedbackDSNOverride_;
  std::optional<std::string> fromEnvironment;
  if (const char* value = std::getenv("RIREREZUDU_SENTRY_NATIVE_DSN")) fromEnvironment = value;
  if (auto key = usableServiceKey(fromEnvironment)) return key;
  return usableServiceKey(platform::plistString(platform::Bundle::main().infoDictionary(), "RirerezuduSentryNativeDSN"));
}

// Joins identifier, short version and build number: version 1.4 with build 212 ends in @1.4+212.
std::string SentryDiagnosticReporter::releaseName() {
  return platform::Bundle::main().identifier().value_or("com.rirerezudu-app.unknown") + "@" +
         infoText("CFBundleShortVersionString") + "+" + infoText("CFBundleVersion");
}

std::string SentryDiagnosticReporter::environmentName() {
  return DiagnosticReportingEnvironment::name(AppBuildPolicy::channel(), infoText("CFBundleShortVersionString"));
}

// Reports a rejection found before sending directly from this call, and the outcome of a delivery
// from the transport's reply. Each path runs completion once.
void SentryDiagnosticReporter::submitFeedback(const std::string& message,
                                              const std::optional<std::string>& associatedEventID,
                                              const std::string& feedbackEventID,
                                              std::function<void(SentryFeedbackSubmissionResult)> completion) {
  using Rejection = SentryFeedbackSubmissionResult::Rejection;
  // Holds completion by reference, so it can be used only before completion is moved into the
  // transport callback below.
  auto reject = [&](Rejection reason) {
    SentryFeedbackSubmissionResult result;
    result.rejection = reason;
    completion(result);
  };
  if (!SentryFeedbackPayloadPolicy::reviewedMessage(message)) return reject(Rejection::emptyMessage);
  const auto dsn = configuredDSN();
  if (!dsn) return reject(Rejection::sentryUnavailable);
  // Wall time, unlike the uptime used for rate limiting, because the envelope states when the
  // feedback was sent.
  const auto sentAt = servicesOf<SentryDiagnosticReporter>().clock().wallNow();
  auto prepared = SentryFeedbackEnvelopePolicy::makeRequest(message, associatedEventID, *dsn, environmentName(),
                                                            releaseName(), sentAt, feedbackEventID, std::nullopt);
  if (!prepared) return reject(Rejection::invalidDestination);
  if (!transport_) transport_ = std::make_shared<HTTPSSentryFeedbackTransport>();
  SentryFeedbackSubmissionResult delivered;
  delivered.associatedEventID = associatedEventID;
  // Must be read before the request is moved into send. The callback gets its own copy of the
  // finished result and does not refer to the reporter.
  delivered.feedbackEventID = prepared->feedbackEventID;
  transport_->send(std::move(*prepared), [delivered, completion = std::move(completion)](
                                             SentryFeedbackTransportReply reply) {
    // No status means that no HTTP answer arrived, so the error code is logged instead.
    if (!reply.status) {
      Diagnostics::shared().recordWithRemoteReceipt("[FeedbackTransport] phase=failed errorCode=" +
                                                    std::to_string(reply.errorCode));
      SentryFeedbackSubmissionResult failed;
      failed.rejection = Rejection::deliveryFailed;
      return completion(failed);
    }
    // Any 2xx status counts as delivered: 202 is accepted, while 302 and 413 are rejected.
    const bool accepted = *reply.status >= 200 && *reply.status <= 299;
    const std::string phase = accepted ? "accepted" : "rejected";
    Diagnostics::shared().recordWithRemoteReceipt(
        "[FeedbackTransport] phase=" + phase, DiagnosticLevel::notice,
        {{"phase", phase}, {"httpStatus", std::to_string(*reply.status)}, {"attachmentOutcome", "none"}});
    if (accepted) return completion(delivered);
    SentryFeedbackSubmissionResult rejected;
    // The caller gets the same reason as when no answer came; only the logged phase and status
    // tell the two apart.
    rejected.rejection = Rejection::deliveryFailed;
    completion(rejected);
  });
}

}  // namespace rz
