#include "reporting/SentryDiagnosticReporter.h"

#include <atomic>

namespace rz {

namespace {

std::atomic<SentryDiagnosticReporter*> gOverride{nullptr};

}  // namespace

SentryDiagnosticReporter& SentryDiagnosticReporter::shared() {
  if (auto* reporter = gOverride.load(std::memory_order_acquire)) return *reporter;
  // Never destroyed: records may still be captured while the process exits.
  static auto* defaultReporter = new SentryDiagnosticReporter();
  return *defaultReporter;
}

void SentryDiagnosticReporter::setSharedForTesting(SentryDiagnosticReporter* reporter) {
  gOverride.store(reporter, std::memory_order_release);
}

}  // namespace rz
