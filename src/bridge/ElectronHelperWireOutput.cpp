#include <nlohmann/json.hpp>
#include <string>

#include "bridge/ElectronHelperTransport.h"

namespace rz {

namespace {

const char* rawText(ElectronHelperWireOutput::Kind kind) {
  using Kind = ElectronHelperWireOutput::Kind;
  switch (kind) {
    case Kind::ready: return "helperReady";
    case Kind::historyAvailability: return "historyAvailability";
    case Kind::nativeMessage: return "nativeMessage";
    case Kind::protocolError: return "protocolError";
    case Kind::taskTestBusy: return "taskTestBusy";
  }
  return "protocolError";
}

}  // namespace

// ---- Wire objects

ElectronHelperWireOutput ElectronHelperWireOutput::ready(int32_t pid, bool audioRecoveryReady) {
  ElectronHelperWireOutput output;
  output.kind = Kind::ready;
  output.pid = pid;
  output.audioRecoveryReady = audioRecoveryReady;
  return output;
}

ElectronHelperWireOutput ElectronHelperWireOutput::historyAvailability(bool enabled) {
  ElectronHelperWireOutput output;
  output.kind = Kind::historyAvailability;
  output.eventHistory = enabled;
  return output;
}

ElectronHelperWireOutput ElectronHelperWireOutput::nativeMessage(WebInterfaceSurface surface,
                                                                 WebInterfaceNativeMessage message) {
  ElectronHelperWireOutput output;
  output.kind = Kind::nativeMessage;
  output.surface = surface;
  output.message = std::move(message);
  return output;
}

ElectronHelperWireOutput ElectronHelperWireOutput::protocolError(std::string message) {
  ElectronHelperWireOutput output;
  output.kind = Kind::protocolError;
  output.errorMessage = std::move(message);
  return output;
}

ElectronHelperWireOutput ElectronHelperWireOutput::taskTestBusy() {
  ElectronHelperWireOutput output;
  output.kind = Kind::taskTestBusy;
  return output;
}

namespace {

nlohmann::ordered_json wireHeader(ElectronHelperWireOutput::Kind kind) {
  nlohmann::ordered_json object;
  object["protocolVersion"] = ElectronHelperProtocol::kProtocolVersion;
  object["bridgeVersion"] = kWebBridgeVersion;
  object["type"] = rawText(kind);
  return object;
}

// A native message object's keys before its message are the same for every
// message to a surface; their text is made once (it was a tenth of the
// output queue's work per answer). Never destroyed: a writer still blocked on
// a parent that stopped reading is left running at exit, and may use them
// while statics go.
const std::string& nativeMessagePrefix(WebInterfaceSurface surface) {
  static const auto* const prefixes = [] {
    auto* made = new std::array<std::string, kAllWebInterfaceSurfaces.size()>;
    for (WebInterfaceSurface each : kAllWebInterfaceSurfaces) {
      auto object = wireHeader(ElectronHelperWireOutput::Kind::nativeMessage);
      object["surface"] = rz::rawText(each);
      std::string text = object.dump();
      text.pop_back();
      text += ",\"message\":";
      (*made)[static_cast<std::size_t>(each)] = std::move(text);
    }
    return made;
  }();
  return prefixes->at(static_cast<std::size_t>(surface));
}

}  // namespace

std::string ElectronHelperWireOutput::encodedLine() const {
  if (kind == Kind::nativeMessage) {
    if (!message) throw std::invalid_argument("A native message object needs its message.");
    // The message is compact JSON text already; it goes in as the last key.
    const std::string& prefix = nativeMessagePrefix(surface);
    const std::string nested = message->json();
    std::string line;
    line.reserve(prefix.size() + nested.size() + 2);
    line += prefix;
    line += nested;
    line += "}\n";
    return line;
  }
  nlohmann::ordered_json object = wireHeader(kind);
  switch (kind) {
    case Kind::ready:
      object["pid"] = pid;
      object["audioRecoveryReady"] = audioRecoveryReady;
      break;
    case Kind::historyAvailability:
      object["eventHistory"] = eventHistory;
      break;
    case Kind::nativeMessage:
      break;
    case Kind::protocolError:
      object["message"] = errorMessage;
      break;
    case Kind::taskTestBusy:
      break;
  }
  std::string line = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  line += '\n';
  return line;
}

}  // namespace rz
