#pragma once
// Crash and issue reporting. Without a configured service key it does
// nothing and every capture returns an empty receipt. The logging call
// reaches it as its remote reporter once `registerWithDiagnostics()` ran at
// start-up. It also delivers user feedback to the service as one envelope
// (reporting/SentryFeedbackEnvelope.h), which needs only the service key.
//
// Thread safety: every member may be called from any thread, except the
// feedback submission (main thread).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/DiagnosticEvent.h"
#include "foundation/DiagnosticSinks.h"
#include "reporting/DictationFeedback.h"

namespace rz {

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

class SentryDiagnosticReporter : public RemoteDiagnosticReporter, public SentryFeedbackSubmitting {
 public:
  // `transport` defaults to an HTTPS transport made at first submission;
  // `feedbackDSNOverride`, when given, is the service key as it is.
  explicit SentryDiagnosticReporter(std::shared_ptr<SentryFeedbackTransporting> transport = nullptr,
                                    std::optional<std::string> feedbackDSNOverride = std::nullopt);
  virtual ~SentryDiagnosticReporter() = default;
  static SentryDiagnosticReporter& shared();
  // Tests replace the shared reporter; nullptr restores the default.
  static void setSharedForTesting(SentryDiagnosticReporter* reporter);
  // Makes the logging call capture through the shared reporter (whichever
  // it is at the moment of each capture). Once, at start-up.
  static void registerWithDiagnostics();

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
  RemoteDiagnosticCaptureReceipt capture(const DiagnosticEvent& event, bool includeLog) override {
    return {};
  }

  // Starts reporting once when a service key is configured and logs
  // "[RemoteDiagnostic] native_started memoryIntrospection=false"; without a
  // key it does nothing. Answers whether reporting runs.
  virtual bool startIfConfigured() { return false; }
  // Flushes the reporting queue, waiting at most `timeoutSeconds`; calls
  // `completion` (on the main thread) when done. With nothing started there
  // is nothing to flush and it completes at once.
  virtual void flushForControlledCanary(double timeoutSeconds, std::function<void()> completion);

  // The reporting client's cache folder: `base` when given, else the
  // task-test folder's "caches" in a task-test run, else the user's caches
  // folder (the temporary folder when there is none); then the bundle
  // identifier and "RirerezuduSentry".
  static std::filesystem::path cacheDirectory(const std::optional<std::filesystem::path>& base = std::nullopt);

 private:
  std::shared_ptr<SentryFeedbackTransporting> transport_;
  std::optional<std::string> feedbackDSNOverride_;
};

}  // namespace rz
