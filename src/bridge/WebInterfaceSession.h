#pragma once
// One session per web surface for the life of the process: applies the
// surface's allow list, runs the action through the coordinator's handlers
// and answers every envelope with exactly one "actionResult". It also takes
// the states the bridge controller pushes, logging permission and
// onboarding changes as it observes them.
//
// Thread safety: main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/WebInterface.h"
#include "bridge/WebInterfaceEnvelope.h"
#include "bridge/WebInterfaceNativeMessage.h"
#include "platform/clock.h"

namespace rz {

class DiagnosticRateGate;

class WebInterfaceSession {
 public:
  // Takes the message by value: the state inside is over a kilobyte and is
  // handed on to the link, not copied.
  using Publish = std::function<void(WebInterfaceNativeMessage)>;

  // Snapshot durations are measured on `clock`, which outlives the session.
  // `rejections` bounds the records of requests the allow list refuses (a
  // page looping on a refused action must not flood the log); shared by
  // the surfaces, it outlives the session.
  WebInterfaceSession(WebInterfaceSurface surface, WebInterfaceStateSource stateSource,
                      WebInterfaceActionHandlers handlers, Publish publish, const platform::Clock& clock,
                      DiagnosticRateGate& rejections);
  WebInterfaceSession(const WebInterfaceSession&) = delete;
  WebInterfaceSession& operator=(const WebInterfaceSession&) = delete;

  WebInterfaceSurface surface() const { return surface_; }

  // Publishes exactly one "actionResult" for `envelope` before it returns;
  // never throws. `logged` false leaves out the action's own record (the
  // link counts it among a flood's): its failure is logged all the same.
  void receive(const WebInterfaceActionEnvelope& envelope, bool logged = true);
  // A fresh state for this surface; logs what changed since the last
  // observation. Publishes nothing.
  WebNativeAppState observedState(const std::string& reason);
  // The same, shared: while the state stays equal, the one made first is
  // given again, so answers share it and nothing of it is copied.
  std::shared_ptr<const WebNativeAppState> observedSharedState(const std::string& reason);

 private:
  std::optional<std::string> perform(const WebInterfaceActionPayload& payload, const std::string& requestID);

  const WebInterfaceSurface surface_;
  const WebInterfaceStateSource stateSource_;
  const WebInterfaceActionHandlers handlers_;
  const Publish publish_;
  const platform::Clock& clock_;
  DiagnosticRateGate& rejections_;
  std::optional<WebPermissionStatus> lastObservedAccessibilityStatus_;
  std::optional<WebPermissionStatus> lastObservedMicrophoneStatus_;
  std::optional<int64_t> lastObservedOnboardingVersion_;
  bool didLogInitialSnapshotPerformance_ = false;
  std::shared_ptr<const WebNativeAppState> lastState_;
};

}  // namespace rz
