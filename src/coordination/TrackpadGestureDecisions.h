#pragma once
// What the coordinator does with each decision of the trackpad recogniser: a
// first tap warms up the speech provider and the microphone for the double
// tap that may follow (unless the floating bubbles take the tap), a
// rejection ends both warm-ups with its reason, a double tap asks the
// gesture activation to start a dictation and ends the warm-ups accepted or
// rejected by its answer, and transport signals go to the transport health.
//
// Threads: main thread only; the monitor hands its decisions to the main
// thread before they reach `handle`.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "coordination/DictationCoordination.h"
#include "gestures/TrackpadDoubleTapRecognizer.h"
#include "platform/views.h"

namespace rz::platform {
class Screens;
}

namespace rz {

class TrackpadGestureDecisions {
 public:
  // The collaborators; an empty question answers false, an empty action does
  // nothing.
  struct Collaborators {
    std::function<bool()> dictationIdle;
    // A tap on the field being dictated into (Quartz point).
    std::function<bool(platform::Point quartzPoint)> recordingGestureDestinationMatches;
    // Whether the floating bubbles take a tap at the AppKit point.
    std::function<bool(platform::Point appKitPoint, std::optional<int32_t> clickedWindowPID)> floatingInterfaceTakesTap;
    std::function<void()> resetRecognition;
    std::function<void(const std::string& trigger)> beginSpeechAnticipation;
    std::function<void(bool accepted, const std::string& reason)> finishSpeechAnticipation;
    std::function<void(int64_t fingerCount, int64_t durationMilliseconds)> beginMicrophonePrewarm;
    std::function<void(bool accepted, const std::string& reason)> finishMicrophonePrewarm;
    std::function<void(const std::string& notice)> recordNotice;
    std::function<void(const std::string& logScope, const std::string& reason)> quarantineTransport;
    std::function<void(const std::string& logScope)> promoteTransport;
    std::function<bool(platform::Point appKitPoint, platform::Point quartzPoint, const TrackpadGestureContext& context,
                       GestureActivationTrigger trigger)>
        activate;
  };

  static constexpr const char* kFirstTapTrigger = "trackpad_first_tap";
  static constexpr const char* kLogScope = "TrackpadGesture";
  static constexpr const char* kTransportInvalidNotice = "Trackpad input restarted after a device error.";

  // `screens` converts gesture points and must outlive this object.
  TrackpadGestureDecisions(const platform::Screens& screens, Collaborators collaborators);
  TrackpadGestureDecisions(const TrackpadGestureDecisions&) = delete;
  TrackpadGestureDecisions& operator=(const TrackpadGestureDecisions&) = delete;

  void handleProductionTrackpadEvent(const TrackpadTapEvent& event);

 private:
  void endPrewarms(bool accepted, const std::string& reason);
  void handleFirstTap(const TrackpadTapDecision::FirstTap& tap, const std::optional<TrackpadGestureContext>& context);
  void handleDoubleTap(const TrackpadTapDecision::DoubleTap& tap, const std::optional<TrackpadGestureContext>& context);
  std::optional<platform::Point> appKitPoint(platform::Point quartzPoint) const;

  const platform::Screens& screens_;
  Collaborators collaborators_;
};

}  // namespace rz
