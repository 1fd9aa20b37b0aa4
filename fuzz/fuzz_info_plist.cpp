// A bundle's Info.plist, read as the helper reads its own and other bundles'
// at start: parsed (XML or binary), typed keys read, and written back as XML
// when it parsed. A malformed file is an `infoError`; a crash is a finding.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "fuzz_home.h"
#include "platform/bundle.h"
#include "platform/plist.h"

namespace {

namespace fs = std::filesystem;

fs::path gBundle;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gBundle = fs::path(useTemporaryHome("info-plist")) / "Fuzz.app";
  std::error_code ignored;
  fs::create_directories(gBundle / "Contents" / "MacOS", ignored);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::ofstream(gBundle / "Contents" / "Info.plist", std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const auto bundle = rz::platform::Bundle::at(gBundle);
  (void)bundle.identifier();
  const auto& info = bundle.infoDictionary();
  (void)rz::platform::plistString(info, "CFBundleShortVersionString");
  (void)rz::platform::plistBool(info, "LSUIElement");
  (void)rz::platform::plistInteger(info, "CFBundleVersion");

  try {
    const auto value = rz::platform::parsePlist(bytes);
    const auto xml = rz::platform::serializePlistXML(value);
    (void)rz::platform::parsePlist(xml);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
