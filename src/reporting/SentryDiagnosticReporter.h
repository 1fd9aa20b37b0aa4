#pragma once
// Crash and issue reporting. Without a configured service key it does
// nothing and every capture returns an empty receipt. With one it starts the
// crash and issue reporting client once, behind the privacy hooks, and turns
// each record the logging call hands it into a structured log, an issue
// event (at most one per grouping key within the rate limit), both or
// nothing. The logging call reaches it as its remote reporter once
// `registerWithDiagnostics()` ran at start-up. It also delivers user feedback
// to the service as one envelope (reporting/SentryFeedbackEnvelope.h), which
// needs only the service key.
//
// Thread safety: the start, the captures and the feedback submission belong
// to the main thread; the names and the service key may be read anywhere.
// The clock of the rate limit and the feedback's date, and the main thread
// completions come back on, are the ones handed by `attach` (the process
// entry's); before that, the machine's clocks, and completions wait for a
// main thread.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/DiagnosticEvent.h"
#include "foundation/DiagnosticSinks.h"
#include "reporting/CrashReportingClient.h"
#include "reporting/DictationFeedback.h"

namespace rz {

struct ProcessServices;

// Carries one prepared feedback request to the service and answers the HTTP
// status, or the platform error code of a request that failed.
struct SentryFeedbackTransportReply {
  std::optional<int> status;  // none: the request failed
  int64_t errorCode = 0;
};

class SentryFeedbackTransporting {
 public:
  virtual ~SentryFeedbackTransporting() = default;
  // `completion` runs on the main thread.
  virtual void send(PreparedSentryFeedbackRequest request,
                    std::function<void(SentryFeedbackTransportReply)> completion) = 0;
};

// The helper's own HTTPS session for feedback: redirects refused (a 3xx is
// the answer), nothing kept between requests, the reply body not looked at.
class HTTPSSentryFeedbackTransport final : public SentryFeedbackTransporting {
 public:
  void send(PreparedSentryFeedbackRequest request,
            std::function<void(SentryFeedbackTransportReply)> completion) override;
};

// The minimum interval between two accepted issues of one grouping key.
struct RemoteDiagnosticRateLimiter {
  std::map<std::string, double> lastAcceptedAt;  // seconds of system uptime
  // A refusal changes nothing; an acceptance restarts the key's interval.
  bool shouldAccept(const std::string& key, double now, double minimumInterval);
};

class SentryDiagnosticReporter : public RemoteDiagnosticReporter, public SentryFeedbackSubmitting {
 public:
  static constexpr double kWarningRateLimitSeconds = 900;
  static constexpr double kErrorRateLimitSeconds = 60;

  // `transport` defaults to an HTTPS transport made at first submission;
  // `feedbackDSNOverride`, when given, is the service key as it is; `client`
  // defaults to the envelope client (reporting/EnvelopeCrashReportingClient.h).
  explicit SentryDiagnosticReporter(std::shared_ptr<SentryFeedbackTransporting> transport = nullptr,
                                    std::optional<std::string> feedbackDSNOverride = std::nullopt,
                                    std::shared_ptr<CrashReportingClient> client = nullptr);
  virtual ~SentryDiagnosticReporter() = default;
  static SentryDiagnosticReporter& shared();
  // Tests replace the shared reporter; nullptr restores the default.
  static void setSharedForTesting(SentryDiagnosticReporter* reporter);
  // Makes the logging call capture through the shared reporter (whichever
  // it is at the moment of each capture). Once, at start-up.
  static void registerWithDiagnostics();
  // Hands every reporter its clock and main thread; returns what was handed
  // before.
  static ProcessServices attach(ProcessServices services);

  // The service key: the override, else the first of the environment's
  // RIREREZUDU_SENTRY_NATIVE_DSN and the Info.plist's
  // "RirerezuduSentryNativeDSN" that, trimmed, begins with "https://" and
  // holds "@"; none when neither does.
  std::optional<std::string> configuredDSN() const;
  // "<bundle id>@<short version>+<build>", "unknown" for what is missing.
  static std::string releaseName();
  static std::string environmentName();

  // Main thread. Delivers `message` as one feedback envelope and logs
  // "[FeedbackTransport] phase=accepted|rejected|failed".
  void submitFeedback(const std::string& message, const std::optional<std::string>& associatedEventID,
                      const std::string& feedbackEventID,
                      std::function<void(SentryFeedbackSubmissionResult)> completion) override;
  // Main thread. Starts the client first when it has not started; answers
  // what was handed to it for this record.
  RemoteDiagnosticCaptureReceipt capture(const DiagnosticEvent& event, bool includeLog) override;
  // One structured log with the body "Rirerezudu diagnostic".
  void captureLog(DiagnosticLevel level, const std::map<std::string, std::string>& attributes);

  // Main thread. Starts the client once when a service key is configured and
  // logs "[RemoteDiagnostic] native_started memoryIntrospection=false"; a
  // start the client refuses leaves reporting off, is logged as
  // "[RemoteDiagnostic] phase=start_failed reason=sentryUnavailable" and is not tried again in this
  // process. Without a key it does nothing. Answers whether reporting runs.
  virtual bool startIfConfigured();
  bool isStarted() const { return isStarted_; }
  // Flushes the reporting queue off the main thread, waiting at most
  // `timeoutSeconds`; calls `completion` (on the main thread) when done.
  virtual void flushForControlledCanary(double timeoutSeconds, std::function<void()> completion);

  // The client's options: fixed values, the names of this build, the cache
  // folder and the privacy hooks.
  CrashReportingOptions clientOptions(const std::string& dsn) const;
  // Puts the event and log hooks of the privacy policy on `options`.
  static void installPrivacyCallbacks(CrashReportingOptions& options, std::optional<std::string> sourceRevision,
                                      std::optional<std::string> shellSessionID);

  // The reporting client's cache folder: `base` when given, else the
  // task-test folder's "caches" in a task-test run, else the user's caches
  // folder (the temporary folder when there is none); then the bundle
  // identifier and "RirerezuduSentry".
  static std::filesystem::path cacheDirectory(const std::optional<std::filesystem::path>& base = std::nullopt);

 private:
  std::shared_ptr<SentryFeedbackTransporting> transport_;
  std::optional<std::string> feedbackDSNOverride_;
  std::shared_ptr<CrashReportingClient> client_;
  bool isStarted_ = false;
  bool startFailed_ = false;
  RemoteDiagnosticRateLimiter rateLimiter_;
  uint64_t logSequence_ = 0;
};

}  // namespace rz
