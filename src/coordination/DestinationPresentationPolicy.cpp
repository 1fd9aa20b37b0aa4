/*
 * Works out which presentation a change of destination calls for, without keeping state. An empty
 * result means leave the current presentation alone, while a default one means prose with no send
 * control.
 */
#include "coordination/DestinationPresentationPolicy.h"

#include <string>

#include "insertion/OpaqueIBeam.h"

namespace rz {

std::optional<DestinationPresentation> DestinationPresentationPolicy::destinationChanged(
    const std::optional<AXElement>& previous, bool hadDestination, const std::optional<AXElement>& next,
    bool hasDestination, const Classify& classify) {
  if (!hasDestination) return DestinationPresentation{};
  // hadDestination matters when neither side has an element: two empty optionals compare equal,
  // yet a destination has just appeared.
  if (hadDestination && previous == next) return std::nullopt;
  if (!next || !classify) return DestinationPresentation{};
  return classify(*next);
}

std::optional<DestinationPresentation> DestinationPresentationPolicy::opaqueTargetChanged(
    bool hasEditableDestination, const std::optional<OpaqueIBeamTarget>& target) {
  if (hasEditableDestination) return std::nullopt;
  // A cleared target gives the resolver an empty bundle rather than skipping the update.
  const std::optional<std::string> bundle = target ? std::optional<std::string>(target->bundleIdentifier) : std::nullopt;
  return DestinationPresentation{TranscriptDestination::prose,
                                 DestinationSendPresentationResolver::resolve(bundle, std::nullopt)};
}

}  // namespace rz
