#pragma once
// The link to the parent app (helper mode): the transport over standard
// input and output, and the controller that owns one web-interface session
// per surface.
//
// The wire (envelope, authentication, versions) comes with the bridge
// itself. Until then the transport does not read standard input or write
// standard output: `start` records the callbacks and the messages sent are
// kept in an outbox that nothing drains. So no session is ever opened, and
// the publish operations, which only speak to an open session, send nothing.
//
// Thread safety: main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/WebInterface.h"

namespace rz {

struct ElectronHelperProtocol {
  // The shell session id when it has 16 to 64 UTF-8 bytes, each a letter,
  // digit, "_" or "-"; "invalid" otherwise (also when absent).
  static std::string boundedShellSessionID(const std::optional<std::string>& value);
};

// One message of the wire.
struct ElectronHelperWireMessage {
  WebInterfaceSurface surface = WebInterfaceSurface::settings;
  WebInterfaceNativeMessage nativeMessage;
};

class ElectronHelperTransport {
 public:
  struct Request {
    std::string action;
    std::string requestID;
    WebInterfaceSurface surface = WebInterfaceSurface::settings;
  };

  ElectronHelperTransport() = default;
  ElectronHelperTransport(const ElectronHelperTransport&) = delete;
  ElectronHelperTransport& operator=(const ElectronHelperTransport&) = delete;

  void start(std::function<void(const Request&)> onRequest, std::function<void()> onEnd,
             bool audioRecoveryReady);
  bool isStarted() const { return started_; }
  void send(ElectronHelperWireMessage message);
  const std::vector<ElectronHelperWireMessage>& outbox() const { return outbox_; }

  // Cleared at termination.
  std::function<void()> inputReadabilityHandler;
  std::function<void(const Request&)> requestDeliveryHandler;
  std::function<void()> onEnd;

 private:
  bool started_ = false;
  bool audioRecoveryReady_ = false;
  std::vector<ElectronHelperWireMessage> outbox_;
};

class ElectronHelperBridgeController {
 public:
  using HandlersBySurface = std::map<WebInterfaceSurface, WebInterfaceActionHandlers>;

  ElectronHelperBridgeController(std::string expectedToken, WebInterfaceStateSource stateSource,
                                 HandlersBySurface handlers);
  ElectronHelperBridgeController(const ElectronHelperBridgeController&) = delete;
  ElectronHelperBridgeController& operator=(const ElectronHelperBridgeController&) = delete;

  ElectronHelperTransport& transport() { return transport_; }
  const WebInterfaceStateSource& stateSource() const { return stateSource_; }
  const HandlersBySurface& handlers() const { return handlers_; }
  bool hasOpenSession(WebInterfaceSurface surface) const;

  // Pushes the state to every open surface session; logs the reason.
  void refreshAll(const std::string& reason);
  void publishOnboardingSpeechReady(const std::string& requestID);
  void publishMicrophoneLevel(double level);  // clamped to 0...1
  void publishOnboardingTranscript(const std::string& text, bool isFinal);
  void publishOnboardingSpeechFailure(const std::string& text);

 private:
  void sendToOnboarding(WebInterfaceNativeMessage message);

  std::string expectedToken_;
  WebInterfaceStateSource stateSource_;
  HandlersBySurface handlers_;
  ElectronHelperTransport transport_;
  std::map<WebInterfaceSurface, bool> openSessions_;
};

}  // namespace rz
