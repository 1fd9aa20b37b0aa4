#pragma once
// The one object through which the helper uses the parent link: it owns the
// link and one web-interface session per surface, routes each accepted
// surface request to its surface's session, pushes the app state on request,
// forwards the onboarding voice test's messages, sends the update messages to
// the settings page and ends the process when the parent closes the link.
//
// Threads: main thread only. Publishing hands the object to the link's output
// queue and returns at once, so pages receive messages in publish order.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bridge/ElectronHelperTransport.h"
#include "bridge/WebInterfaceEnvelope.h"
#include "bridge/WebInterfaceNativeMessage.h"
#include "bridge/WebInterfaceSession.h"
#include "bridge/WebNativeAppState.h"

namespace rz {

class ElectronHelperBridgeController : public std::enable_shared_from_this<ElectronHelperBridgeController> {
 public:
  using HandlersProvider = std::function<WebInterfaceActionHandlers(WebInterfaceSurface)>;

  // Sends and reads nothing. `transport` is the link to the parent: the
  // process's standard input and output in the helper, pipes in tests.
  // The sessions read `clock`, which outlives the controller.
  static std::shared_ptr<ElectronHelperBridgeController> make(WebInterfaceStateSource stateSource,
                                                              const HandlersProvider& handlers,
                                                              const platform::Clock& clock,
                                                              std::shared_ptr<ElectronHelperTransport> transport);
  ElectronHelperBridgeController(const ElectronHelperBridgeController&) = delete;
  ElectronHelperBridgeController& operator=(const ElectronHelperBridgeController&) = delete;

  // Starts the link; its end logs the closed pipe and terminates the
  // application in the ordinary way.
  void start(bool audioRecoveryReady);
  // One "state" to every surface, whether or not anything changed.
  void refreshAll(const std::string& reason);

  void publishOnboardingSpeechReady(const std::string& requestID);
  void publishMicrophoneLevel(double level);  // clamped to 0...1; not a number -> 0
  void publishOnboardingTranscript(const std::string& text, bool isFinal);
  void publishOnboardingSpeechFailure(const std::string& text);  // approved texts only
  void publishOnboardingPracticeSucceeded(OnboardingPracticeExercise exercise);
  // Straight to the link, without a session and without a log.
  void publish(WebInterfaceNativeMessage message, WebInterfaceSurface surface);

  ElectronHelperTransport& transport() { return *transport_; }
  WebInterfaceSession* session(WebInterfaceSurface surface);

 private:
  ElectronHelperBridgeController() = default;
  void publishToOnboarding(WebInterfaceNativeMessage message);

  std::shared_ptr<ElectronHelperTransport> transport_;
  std::map<WebInterfaceSurface, std::unique_ptr<WebInterfaceSession>> sessions_;
};

}  // namespace rz
