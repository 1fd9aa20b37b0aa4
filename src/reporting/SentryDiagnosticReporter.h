#pragma once
// Crash and issue reporting, as the logging call sees it. Without a configured
// service key (the only state until the reporting subsystem is built) it does
// nothing and every capture returns an empty receipt.
//
// Thread safety: every member may be called from any thread.

#include <memory>
#include <optional>
#include <string>

#include "foundation/DiagnosticEvent.h"

namespace rz {

struct RemoteDiagnosticCaptureReceipt {
  bool queuedStructuredLog = false;
  std::optional<std::string> eventID;
};

class SentryDiagnosticReporter {
 public:
  virtual ~SentryDiagnosticReporter() = default;
  static SentryDiagnosticReporter& shared();
  // Tests replace the shared reporter; nullptr restores the default.
  static void setSharedForTesting(SentryDiagnosticReporter* reporter);

  virtual std::optional<std::string> configuredDSN() const { return std::nullopt; }
  virtual RemoteDiagnosticCaptureReceipt capture(const DiagnosticEvent& event, bool includeLog) {
    return {};
  }
};

}  // namespace rz
