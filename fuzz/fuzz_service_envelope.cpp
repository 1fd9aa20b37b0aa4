// One text message of the dictation service over the persistent connection:
// the envelope ("connection.message" and its kin, addressed by a request id)
// and the service message inside it, taken through the same public steps the
// connection and the server dictation connection take: the request id's
// canonical form, the service event's translation to a provider event, that
// event's decoding, and an audio receipt's intake by the delivery ledger.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fuzz_home.h"
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/SpeechStreamProtocol.h"
#include "transport/AudioDeliveryLedger.h"
#include "transport/DictationRelay.h"
#include "transport/DictationRelayConnection.h"
#include "transport/ServiceEventTranslation.h"

namespace {

using Json = nlohmann::json;

std::optional<std::string> textMember(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A service message as the server dictation connection routes it.
void route(const std::string& text) {
  const Json object = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded() || !object.is_object()) return;
  const auto type = textMember(object, "type");
  if (!type) return;
  if (*type == rz::DictationRelayConnection::kAudioReceiptType) {
    rz::AudioDeliveryLedger ledger;
    ledger.began(4096, 1.0);
    ledger.accepted(4096, 1.5);
    ledger.receive(object, 2.0);
    (void)ledger.fields(3.0);
    return;
  }
  try {
    const std::string event = rz::ServiceEventTranslation::providerEvent(object);
    (void)rz::SpeechStreamEvent::decode(event);
  } catch (const rz::SpeechStreamSessionError&) {
  } catch (const Json::type_error&) {
    // The writer refuses text that is not UTF-8, as the connection's would.
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  useTemporaryHome("service-envelope");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Json envelope = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (envelope.is_discarded() || !envelope.is_object()) {
    // Bare service messages reach the same routing on a relay connection.
    route(text);
    return 0;
  }
  if (auto id = textMember(envelope, "id")) (void)rz::DictationRelay::canonicalUUID(*id);
  if (auto message = textMember(envelope, "message")) {
    route(*message);
  } else {
    route(text);
  }
  if (auto code = envelope.find("code"); code != envelope.end() && code->is_number_integer())
    (void)code->get<int64_t>();
  return 0;
}
