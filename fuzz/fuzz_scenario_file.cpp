// A scenario file as a careless or hostile test author might write it: the
// loader must either take the whole world or refuse it with its file and
// place named, and leave the desktop as it was; a crash or a hang is a
// finding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/desktop.h"
#include "platform/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rz::platform::SimulatedDesktop desktop;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A journal names a file to write, anywhere: the fuzzer must not write
  // over the machine's files.
  if (text.find("journal") != std::string::npos) return 0;
  const auto refusal = rz::platform::scenario::apply(desktop, "fuzz.json", text);
  if (refusal && refusal->file.empty()) __builtin_trap();
  return 0;
}
