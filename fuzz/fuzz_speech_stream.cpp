// One text frame from the speech-stream provider: an event, an error frame or
// the session acknowledgement. Every decoder takes any text and either
// answers or throws SpeechStreamSessionError.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_home.h"
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/SpeechStreamProtocol.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  useTemporaryHome("speech-stream");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)rz::SpeechStreamEvent::decode(text);
  } catch (const rz::SpeechStreamSessionError&) {
  }
  (void)rz::SpeechStreamProviderErrorMetadata::decode(text);
  (void)rz::SpeechStreamProviderErrorMetadata::classify(text);
  try {
    (void)rz::SpeechStreamHandshakeAcknowledgement::decode(text);
  } catch (const rz::SpeechStreamSessionError&) {
  }
  (void)rz::speechStreamModeFromRawValue(text);
  return 0;
}
