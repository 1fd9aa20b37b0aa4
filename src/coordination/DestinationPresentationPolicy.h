#pragma once
// The transcript mode and send control that follow the dictation's
// destination: a new editable field is classified once (the same element
// again changes nothing), no field means prose without a send control, and
// an opaque text-cursor target decides only while no editable field does.
//
// Threads: pure; any thread (the classifier runs on the caller's thread).

#include <functional>
#include <optional>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/DestinationSendPresentation.h"
#include "transcript/TranscriptDestination.h"

namespace rz {

struct OpaqueIBeamTarget;

// The transcript mode and send control a destination calls for.
struct DestinationPresentation {
  TranscriptDestination transcriptDestination = TranscriptDestination::prose;
  DestinationSendPresentation sendPresentation = DestinationSendPresentation::hidden;
  bool operator==(const DestinationPresentation&) const = default;
};

struct DestinationPresentationPolicy {
  using Classify = std::function<DestinationPresentation(const AXElement&)>;
  // After the editable destination's element changed from `previous` to
  // `next`: none when nothing changes (the same element again); prose and no
  // send control when the destination went; else the classification of the
  // new element.
  static std::optional<DestinationPresentation> destinationChanged(const std::optional<AXElement>& previous,
                                                                   bool hadDestination,
                                                                   const std::optional<AXElement>& next,
                                                                   bool hasDestination, const Classify& classify);
  // After the opaque target was set or cleared: none while an editable
  // destination decides; else prose and the send control of the target's
  // application (no site).
  static std::optional<DestinationPresentation> opaqueTargetChanged(bool hasEditableDestination,
                                                                    const std::optional<OpaqueIBeamTarget>& target);
};

}  // namespace rz
