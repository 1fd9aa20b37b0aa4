// One line from the parent app, as the link reads it: a history line, a
// task-test pause line or a surface request, each with the link secret.
// Refusals are the decoder's documented errors; anything else escaping, or
// a crash, is a finding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/ElectronHelperRequestDecoder.h"
#include "bridge/WebInterface.h"
#include "fuzz_home.h"

namespace {
// The seeds carry this secret, so accepted shapes are reached too.
const std::string kToken = "fuzz-parent-link-secret-0123456789abcdef";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  useTemporaryHome("parent-link");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  using Decoder = rz::ElectronHelperRequestDecoder;
  // Keeps every field, so the field contract's values are walked as well.
  const Decoder::HistoryFieldPolicy keepAll = [](const std::string&, const std::string& value) {
    return std::optional<std::string>(value);
  };
  Decoder::consumeHistory(line, kToken, [](const rz::DiagnosticEvent&) {}, [] {}, keepAll);
  try {
    (void)Decoder::history(line, kToken);
  } catch (const rz::ElectronHelperProtocolError&) {
  } catch (const rz::ElectronHelperJSONError&) {
  }
  (void)Decoder::taskTestPause(line, kToken);
  try {
    (void)Decoder::decode(line, kToken);
  } catch (const rz::ElectronHelperProtocolError&) {
  } catch (const rz::ElectronHelperJSONError&) {
  } catch (const rz::WebInterfaceBridgeError&) {
  }
  (void)rz::ElectronHelperProtocol::boundedShellSessionID(std::string(line));
  return 0;
}
