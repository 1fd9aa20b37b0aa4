#pragma once
// Detection handling and target preparation: the detector that samples the
// field under the pointer, the destination the next dictation goes to, the
// opaque text-cursor target captured by place, the transcript destination
// the prepared field calls for, the delayed provider prewarm and the counter
// that makes every task of a superseded interaction stale.
//
// Threads: main thread only. The detector reports on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "accessibility/Detection.h"
#include "coordination/DestinationPresentationPolicy.h"
#include "coordination/TaskHandle.h"
#include "gestures/GestureTypes.h"
#include "insertion/OpaqueIBeam.h"
#include "platform/views.h"
#include "transcript/TranscriptDestination.h"

namespace rz {

class HybridDetector;

// The field the coordinator will dictate into.
struct EditableDestination {
  Detection detection;
  std::optional<AXElement> target;
  std::optional<platform::Rect> frame;  // AppKit coordinates
  bool allowsNonIBeamCursor = false;    // fixed at creation
  std::optional<int32_t> capturedProcessIdentifier;
  std::optional<uint32_t> windowIdentity;
  std::optional<TrackpadWindowIdentity> windowServerIdentity;
  std::optional<std::pair<int64_t, int64_t>> activationSelection;
};

class TargetTracking {
 public:
  TargetTracking();
  ~TargetTracking();
  TargetTracking(const TargetTracking&) = delete;
  TargetTracking& operator=(const TargetTracking&) = delete;

  // Installs the detector once; a second call leaves the first one in place,
  // so the cursor runtime counts as started from the first installation.
  void installDetector(bool startSampling);
  void handleDetection(const Detection& detection);
  std::optional<std::string> destinationApplicationBundleIdentifier() const;
  // The selection a hold put back into the remembered field; nothing
  // without a destination.
  void setDestinationActivationSelection(std::pair<int64_t, int64_t> range);
  // Termination: sampling ends; the detector object stays for inspection.
  void stop();

  // How a destination's element is classified, and where the send control a
  // new destination or opaque target calls for is shown.
  DestinationPresentationPolicy::Classify classifyDestination;
  std::function<void(DestinationSendPresentation)> onSendPresentationChange;
  // Stores the destination, then follows it with the transcript mode and the
  // send control (the same element again changes neither).
  void setDestination(std::optional<EditableDestination> destination);
  // Stores the opaque target; without an editable destination the mode
  // becomes prose and the send control follows the target's application.
  void setOpaqueIBeamTarget(std::optional<OpaqueIBeamTarget> target);

  const std::shared_ptr<HybridDetector>& detector() const { return detector_; }
  const std::optional<EditableDestination>& destination() const { return destination_; }
  const std::optional<OpaqueIBeamTarget>& opaqueIBeamTarget() const { return opaqueIBeamTarget_; }
  const std::optional<TaskHandle>& preparationTask() const { return preparationTask_; }
  uint64_t interactionGeneration() const { return interactionGeneration_; }
  // Follows the destination and the opaque target as they are stored.
  TranscriptDestination verifiedTranscriptDestination() const { return verifiedTranscriptDestination_; }

 private:
  void apply(const std::optional<DestinationPresentation>& presentation);

  std::shared_ptr<HybridDetector> detector_;
  std::optional<EditableDestination> destination_;
  std::optional<OpaqueIBeamTarget> opaqueIBeamTarget_;
  std::optional<TaskHandle> preparationTask_;
  uint64_t interactionGeneration_ = 0;
  TranscriptDestination verifiedTranscriptDestination_ = TranscriptDestination::prose;
};

}  // namespace rz
