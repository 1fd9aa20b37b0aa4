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
#include <optional>
#include <string>

#include "coordination/DictationCoordination.h"
#include "gestures/TrackpadDoubleTapRecognizer.h"
#include "platform/views.h"

namespace rz::platform {
class Screens;
}

namespace rz {

// What the decisions reach in the coordinator. It outlives the decisions.
class TrackpadGestureDecisionsHost {
 public:
  virtual ~TrackpadGestureDecisionsHost() = default;
  virtual bool dictationIdle() = 0;
  // A tap on the field being dictated into (Quartz point).
  virtual bool recordingGestureDestinationMatches(platform::Point quartzPoint) = 0;
  // Whether the floating bubbles take a tap at the AppKit point.
  virtual bool floatingInterfaceTakesTap(platform::Point appKitPoint, std::optional<int32_t> clickedWindowPID) = 0;
  virtual void resetRecognition() = 0;
  virtual void beginSpeechAnticipation(const std::string& trigger) = 0;
  virtual void finishSpeechAnticipation(bool accepted, const std::string& reason) = 0;
  virtual void beginMicrophonePrewarm(int64_t fingerCount, int64_t durationMilliseconds) = 0;
  virtual void finishMicrophonePrewarm(bool accepted, const std::string& reason) = 0;
  virtual void recordNotice(const std::string& notice) = 0;
  virtual void quarantineTransport(const std::string& logScope, const std::string& reason) = 0;
  virtual void promoteTransport(const std::string& logScope) = 0;
  virtual bool activate(platform::Point appKitPoint, platform::Point quartzPoint, const TrackpadGestureContext& context,
                        GestureActivationTrigger trigger) = 0;
};

class TrackpadGestureDecisions {
 public:
  static constexpr const char* kFirstTapTrigger = "trackpad_first_tap";
  static constexpr const char* kLogScope = "TrackpadGesture";
  static constexpr const char* kTransportInvalidNotice = "Trackpad input restarted after a device error.";

  // `screens` converts gesture points; it and `host` must outlive this
  // object.
  TrackpadGestureDecisions(const platform::Screens& screens, TrackpadGestureDecisionsHost& host);
  TrackpadGestureDecisions(const TrackpadGestureDecisions&) = delete;
  TrackpadGestureDecisions& operator=(const TrackpadGestureDecisions&) = delete;

  void handleProductionTrackpadEvent(const TrackpadTapEvent& event);

 private:
  void endPrewarms(bool accepted, const std::string& reason);
  void handleFirstTap(const TrackpadTapDecision::FirstTap& tap, const std::optional<TrackpadGestureContext>& context);
  void handleDoubleTap(const TrackpadTapDecision::DoubleTap& tap, const std::optional<TrackpadGestureContext>& context);
  std::optional<platform::Point> appKitPoint(platform::Point quartzPoint) const;

  const platform::Screens& screens_;
  TrackpadGestureDecisionsHost& host_;
};

}  // namespace rz
