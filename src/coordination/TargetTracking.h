#pragma once
// The prepared target of the next dictation: the destination field, the
// opaque text-cursor target captured by place, and the transcript
// destination and send control they call for, kept in step by the setters.
// What gets stored is decided by the target preparation
// (TargetPreparation.h) and the gesture activation.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "accessibility/Detection.h"
#include "coordination/DestinationPresentationPolicy.h"
#include "gestures/GestureTypes.h"
#include "insertion/OpaqueIBeam.h"
#include "platform/views.h"
#include "transcript/TranscriptDestination.h"

namespace rz {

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

// What the tracking asks of its owner: how a field is classified, where the
// send control it calls for is shown, and whose application a field is.
class TargetTrackingHost {
 public:
  virtual ~TargetTrackingHost() = default;
  virtual DestinationPresentation classifyDestination(const AXElement& element) = 0;
  virtual void sendPresentationChanged(DestinationSendPresentation presentation) = 0;
  // None when the field's process or its bundle cannot be read.
  virtual std::optional<std::string> bundleIdentifier(const AXElement& element) = 0;
};

class TargetTracking {
 public:
  // `host` must outlive the tracking.
  explicit TargetTracking(TargetTrackingHost& host);
  ~TargetTracking();
  TargetTracking(const TargetTracking&) = delete;
  TargetTracking& operator=(const TargetTracking&) = delete;

  // The application the text will go to: the destination field's, else the
  // opaque target's; none when neither is known.
  std::optional<std::string> destinationApplicationBundleIdentifier() const;
  // The application the dictation controller is told the text goes to: with
  // a destination field only the field's (none when its process cannot be
  // read: the text does not go to the opaque target then); else the opaque
  // target's.
  std::optional<std::string> dictationDestinationApplicationID() const;
  // The selection a hold put back into the remembered field; nothing
  // without a destination.
  void setDestinationActivationSelection(std::pair<int64_t, int64_t> range);

  // Stores the destination, then follows it with the transcript mode and the
  // send control (the same element again changes neither).
  void setDestination(std::optional<EditableDestination> destination);
  // The destination's own field seen again: its detection and frame are
  // brought up to date in place (the same element changes neither the mode
  // nor the send control). Nothing without a destination.
  void refreshDestination(const Detection& detection, const std::optional<platform::Rect>& frame);
  // Stores the opaque target; without an editable destination the mode
  // becomes prose and the send control follows the target's application.
  void setOpaqueIBeamTarget(std::optional<OpaqueIBeamTarget> target);

  const std::optional<EditableDestination>& destination() const { return destination_; }
  const std::optional<OpaqueIBeamTarget>& opaqueIBeamTarget() const { return opaqueIBeamTarget_; }
  // Follows the destination and the opaque target as they are stored.
  TranscriptDestination verifiedTranscriptDestination() const { return verifiedTranscriptDestination_; }

 private:
  void apply(const std::optional<DestinationPresentation>& presentation);

  TargetTrackingHost& host_;
  std::optional<EditableDestination> destination_;
  std::optional<OpaqueIBeamTarget> opaqueIBeamTarget_;
  TranscriptDestination verifiedTranscriptDestination_ = TranscriptDestination::prose;
};

}  // namespace rz
