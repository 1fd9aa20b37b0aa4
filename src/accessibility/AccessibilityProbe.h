#pragma once
// One Accessibility probe: what the detector asks many times a second about
// the element under the pointer, run off the main thread because every call
// into another application may block until the messaging time-out.
//   - AccessibilityProbeLifecycle admits at most one probe at a time, cools a
//     process down after a probe into it timed out, and judges each finished
//     probe (accept, late or timed out, stale context);
//   - AccessibilityProbeWorker hit-tests, resolves the editable target, fuses
//     the verdict with the cursor class and fingerprints the target, every
//     step timed on the probe's recorder;
//   - HybridEditableTargetFingerprint and its half-point frame bucket are how
//     consecutive probes' targets are compared.
//
// Thread safety: the lifecycle is a value the detector keeps on the main
// thread. `AccessibilityProbeWorker::run` runs on the probe's worker thread;
// it shares only the request's recorder (lock-guarded) with the main thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "accessibility/AccessibilityProbeProgress.h"
#include "accessibility/AccessibilitySupport.h"
#include "accessibility/Detection.h"
#include "platform/plist.h"

namespace rz {

struct AccessibilityProbeConfiguration {
  double slowThreshold = 0.25;  // seconds
  double timeout = 1.0;         // seconds; also the messaging time-out
  double cooldown = 2.0;        // seconds
  double resultPointerTolerance = 8;  // points
  bool operator==(const AccessibilityProbeConfiguration&) const = default;
};

enum class AccessibilityProbeMode { ordinaryText, nonTextCursor };
const char* rawText(AccessibilityProbeMode mode);
std::optional<AccessibilityProbeMode> accessibilityProbeMode(const std::string& raw);

struct AccessibilityProbeTicket {
  uint64_t probeID = 0;
  uint64_t contextSequence = 0;
  double startedAt = 0;  // system uptime, seconds
  std::optional<int32_t> expectedProcessIdentifier;
  std::optional<std::string> expectedBundleIdentifier;
  bool operator==(const AccessibilityProbeTicket&) const = default;
};

struct AccessibilityProbeStartDecision {
  struct Started {
    AccessibilityProbeTicket ticket;
    bool operator==(const Started&) const = default;
  };
  struct CoolingDown {
    double remaining = 0;  // seconds
    bool operator==(const CoolingDown&) const = default;
  };
  struct AlreadyInFlight {
    bool operator==(const AlreadyInFlight&) const = default;
  };
  std::variant<Started, CoolingDown, AlreadyInFlight> value;
  bool operator==(const AccessibilityProbeStartDecision&) const = default;
  const AccessibilityProbeTicket* started() const {
    auto* s = std::get_if<Started>(&value);
    return s ? &s->ticket : nullptr;
  }
};

enum class AccessibilityProbeCompletionDisposition { accept, lateOrTimedOut, staleContext };
const char* rawText(AccessibilityProbeCompletionDisposition disposition);

class AccessibilityProbeLifecycle {
 public:
  AccessibilityProbeStartDecision begin(double now, std::optional<int32_t> expectedProcessIdentifier,
                                        std::optional<std::string> expectedBundleIdentifier);
  AccessibilityProbeCompletionDisposition complete(const AccessibilityProbeTicket& ticket);
  // True when the time-out was taken: the probe is abandoned and its process
  // cools down; its worker still holds the slot until it reports back.
  bool timeOut(const AccessibilityProbeTicket& ticket, double now, double cooldown);
  // Every probe begun so far becomes stale.
  void invalidateContext();

  uint64_t contextSequence() const { return contextSequence_; }
  const std::optional<AccessibilityProbeTicket>& activeTicket() const { return activeTicket_; }
  const std::optional<AccessibilityProbeTicket>& workerTicket() const { return workerTicket_; }

 private:
  uint64_t contextSequence_ = 0;
  std::optional<AccessibilityProbeTicket> activeTicket_;
  std::optional<AccessibilityProbeTicket> workerTicket_;
  uint64_t nextProbeID_ = 0;
  std::map<int32_t, double> cooldowns_;
};

struct HybridEditableTargetFingerprint {
  struct FrameBucket {
    static constexpr int64_t kNone = INT64_MIN;
    int64_t x = kNone, y = kNone, width = kNone, height = kNone;
    FrameBucket() = default;
    // On a half-point grid; no frame, a non-finite one or one whose doubled
    // coordinates leave the 64-bit range: four smallest integers.
    explicit FrameBucket(const std::optional<platform::Rect>& frame);
    bool operator==(const FrameBucket&) const = default;
  };
  std::optional<int32_t> processIdentifier;
  uint64_t elementIdentity = 0;
  std::optional<std::string> role;
  FrameBucket frame;
  bool operator==(const HybridEditableTargetFingerprint&) const = default;
  std::string description() const;
};

struct HybridFusionPolicy {
  static DetectorDecision decision(bool isTextCursor, bool accessibilityTrusted,
                                   const std::optional<DetectorDecision>& editability);
};

struct AccessibilityProbeRequest {
  AccessibilityProbeTicket ticket;
  platform::Point point;  // Quartz
  AccessibilityProbeMode mode = AccessibilityProbeMode::ordinaryText;
  std::string previousDecision;
  // The probe's recorder; required.
  std::shared_ptr<AccessibilityProbeProgress> progress;
};

struct AccessibilityProbeResult {
  AccessibilityProbeRequest request;
  std::optional<Detection> detection;
  DetectorDecision decision;
  std::string decisionDescription;
  std::optional<HybridEditableTargetFingerprint> fingerprint;
  std::string detailSuffix;
  int64_t totalMilliseconds = 0;
  std::vector<AccessibilityProbeStageDuration> stageDurations;
};

// What a probe reads beyond the request: the desktop and the Info.plist
// dictionary the generic hover resolver switch is read from (afresh on
// each probe).
struct AccessibilityProbeEnvironment {
  AXFacilities desktop;
  // None: the main bundle's dictionary, read where it lies (a copy of the
  // whole dictionary per probe would cost more than the probe's own reads).
  std::function<platform::PlistDictionary()> infoDictionary;
  bool genericHoverResolverEnabled() const;
};

struct AccessibilityProbeWorker {
  // Binds the request's recorder to the calling thread and runs the probe;
  // never fails, every outcome is a result.
  static AccessibilityProbeResult runWithTimingContext(const AccessibilityProbeEnvironment& environment,
                                                       AccessibilityProbeRequest request);
  // The probe itself, under whatever recorder is bound.
  static AccessibilityProbeResult run(const AccessibilityProbeEnvironment& environment,
                                      AccessibilityProbeRequest request);
};

}  // namespace rz
