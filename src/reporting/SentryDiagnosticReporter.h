#pragma once
// Crash and issue reporting. Without a configured service key (the only state
// until the reporting subsystem is built) it does nothing and every capture
// returns an empty receipt. The logging call reaches it as its remote
// reporter once `registerWithDiagnostics()` ran at start-up.
//
// Thread safety: every member may be called from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/DiagnosticEvent.h"
#include "foundation/DiagnosticSinks.h"

namespace rz {

class SentryDiagnosticReporter : public RemoteDiagnosticReporter {
 public:
  virtual ~SentryDiagnosticReporter() = default;
  static SentryDiagnosticReporter& shared();
  // Tests replace the shared reporter; nullptr restores the default.
  static void setSharedForTesting(SentryDiagnosticReporter* reporter);
  // Makes the logging call capture through the shared reporter (whichever
  // it is at the moment of each capture). Once, at start-up.
  static void registerWithDiagnostics();

  virtual std::optional<std::string> configuredDSN() const { return std::nullopt; }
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
};

}  // namespace rz
