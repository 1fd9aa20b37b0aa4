/*
 * Connects the parent link to one web-interface session per surface. A decoded request comes up
 * from the transport, is matched to a session by its surface and handed over; messages from
 * sessions, state refreshes and onboarding events go down as wire objects tagged with their
 * surface. make() fills the session map before start() lets requests in, and a request whose
 * surface has no session is dropped without an answer.
 */
#include "bridge/ElectronHelperBridgeController.h"

#include <cmath>

#include "foundation/Diagnostics.h"
#include "foundation/UserFacingFailure.h"
#include "platform/application.h"
#include "platform/main_loop.h"

namespace rz {

std::shared_ptr<ElectronHelperBridgeController> ElectronHelperBridgeController::make(
    WebInterfaceStateSource stateSource, const HandlersProvider& handlers, const platform::Clock& clock,
    std::shared_ptr<ElectronHelperTransport> transport) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is still
  // required, because start() calls weak_from_this().
  std::shared_ptr<ElectronHelperBridgeController> controller(new ElectronHelperBridgeController());
  controller->transport_ = std::move(transport);
  for (WebInterfaceSurface surface : kAllWebInterfaceSurfaces) {
    // A session's publisher does not keep the link alive; once the transport is gone, its messages
    // are dropped.
    std::weak_ptr<ElectronHelperTransport> weakTransport = controller->transport_;
    WebInterfaceSession::Publish publish = [weakTransport, surface](WebInterfaceNativeMessage message) {
      if (auto link = weakTransport.lock()) {
        link->send(ElectronHelperWireOutput::nativeMessage(surface, std::move(message)));
      }
    };
    // An empty provider still gives the surface a session, with default handlers.
    controller->sessions_[surface] = std::make_unique<WebInterfaceSession>(
        surface, stateSource, handlers ? handlers(surface) : WebInterfaceActionHandlers{}, std::move(publish),
        clock, controller->transport_->rejectedRequests());
  }
  return controller;
}

void ElectronHelperBridgeController::start(bool audioRecoveryReady) {
  RZ_ASSERT_MAIN_THREAD();
  // The transport stores this callback and the controller owns the transport, so a strong pointer
  // here would form a cycle that frees neither.
  std::weak_ptr<ElectronHelperBridgeController> weak = weak_from_this();
  auto onRequest = [weak](const ElectronHelperDecodedRequest& request) {
    auto self = weak.lock();
    if (!self) return;
    if (auto* session = self->session(request.surface)) session->receive(request.message, request.logged);
  };
  // Captures nothing, so the end of the link terminates the application even if the controller is
  // already gone.
  auto onEnd = [] {
    Diagnostics::shared().record("[ElectronHelperIPC] parentPipe=closed action=terminate");
    platform::Application::shared().terminate();
  };
  transport_->start(std::move(onRequest), std::move(onEnd), audioRecoveryReady);
}

WebInterfaceSession* ElectronHelperBridgeController::session(WebInterfaceSurface surface) {
  auto it = sessions_.find(surface);
  return it == sessions_.end() ? nullptr : it->second.get();
}

void ElectronHelperBridgeController::refreshAll(const std::string& reason) {
  RZ_ASSERT_MAIN_THREAD();
  // Sends through the controller's own publish(), not through the publisher each session was
  // given.
  for (auto& [surface, session] : sessions_) {
    publish(WebInterfaceNativeMessage::makeState(session->observedSharedState(reason)), surface);
  }
}

void ElectronHelperBridgeController::publishToOnboarding(WebInterfaceNativeMessage message) {
  if (!session(WebInterfaceSurface::onboarding)) return;
  publish(std::move(message), WebInterfaceSurface::onboarding);
}

void ElectronHelperBridgeController::publishOnboardingSpeechReady(const std::string& requestID) {
  publishToOnboarding(WebInterfaceNativeMessage::makeOnboardingSpeechReady(requestID));
}

void ElectronHelperBridgeController::publishMicrophoneLevel(double level) {
  // NaN is tested first because it compares false with both bounds and would pass through
  // unchanged. So -0.2 gives 0, 1.7 gives 1 and 0.4 stays 0.4.
  const double clamped = std::isnan(level) ? 0.0 : level < 0 ? 0.0 : level > 1 ? 1.0 : level;
  publishToOnboarding(WebInterfaceNativeMessage::makeMicrophoneLevel(clamped));
}

void ElectronHelperBridgeController::publishOnboardingTranscript(const std::string& text, bool isFinal) {
  publishToOnboarding(WebInterfaceNativeMessage::makeOnboardingTranscript(text, isFinal));
}

void ElectronHelperBridgeController::publishOnboardingSpeechFailure(const std::string& text) {
  publishToOnboarding(WebInterfaceNativeMessage::makeOnboardingSpeechFailure(
      UserFacingFailure::approved(text, UserFacingFailure::dictation)));
}

void ElectronHelperBridgeController::publishOnboardingPracticeSucceeded(OnboardingPracticeExercise exercise) {
  publishToOnboarding(WebInterfaceNativeMessage::makeOnboardingPracticeSucceeded(exercise));
}

void ElectronHelperBridgeController::publish(WebInterfaceNativeMessage message, WebInterfaceSurface surface) {
  transport_->send(ElectronHelperWireOutput::nativeMessage(surface, std::move(message)));
}

}  // namespace rz
