#include "reporting/SentryDiagnosticReporter.h"

#include <atomic>

namespace rz {

namespace {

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

SentryDiagnosticReporter& SentryDiagnosticReporter::shared() {
  if (auto* reporter = gOverride.load(std::memory_order_acquire)) return *reporter;
  // Never destroyed: records may still be captured while the process exits.
  static auto* defaultReporter = new SentryDiagnosticReporter();
  return *defaultReporter;
}

void SentryDiagnosticReporter::setSharedForTesting(SentryDiagnosticReporter* reporter) {
  gOverride.store(reporter, std::memory_order_release);
}

void SentryDiagnosticReporter::registerWithDiagnostics() {
  // Never destroyed, like the reporter it forwards to.
  static auto* forwarder = new SharedReporterForwarder();
  RemoteDiagnosticReporter::setShared(forwarder);
}

}  // namespace rz

#include "foundation/TaskTestRuntime.h"
#include "platform/bundle.h"
#include "platform/main_loop.h"
#include "platform/paths.h"

namespace rz {

void SentryDiagnosticReporter::flushForControlledCanary(double, std::function<void()> completion) {
  // Nothing was started, so nothing is queued.
  platform::MainLoop::shared().post([completion = std::move(completion)] {
    if (completion) completion();
  });
}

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
  return root / identifier.value_or(platform::Bundle::main().executablePath().filename().string()) /
         "RirerezuduSentry";
}

}  // namespace rz
